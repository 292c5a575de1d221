// A scripted stand-in for the desktop program's command bridge: installs
// window.__qorvane.invoke with a small in-page daemon. The development server
// injects it into the page, and the browser tests inject it before the page
// runs. It must stay self-contained: it is sent to the page as source text.

/**
 * @param {{ loggedIn?: boolean, connectedTo?: string | null, hangStartup?: boolean,
 *           delayMs?: number, account?: boolean }} [options]
 */
export function installFakeBridge(options = {}) {
  const delayMs = options.delayMs ?? 120;
  const regions = ["eu-west", "eu-central", "us-east", "us-west", "ap-south", "ap-east"];
  const servers = regions.flatMap((region, i) => [
    { id: `${region}-1`, region, status: "online", capacity: (i * 17) % 90, publicApiAddress: `${region}-1.gw.test:443` },
    { id: `${region}-2`, region, status: i % 3 ? "online" : "busy", capacity: (i * 29 + 11) % 100, publicApiAddress: null },
  ]);
  const daemon = {
    loggedIn: options.loggedIn ?? false,
    username: "demo",
    connection: { state: "disconnected", serverId: null, assignedIp: null, externalIp: null },
    killSwitch: { enabled: true, allowLan: false },
    autostart: false,
  };
  if (options.connectedTo) connectTo(options.connectedTo);

  function connectTo(serverId) {
    daemon.connection = { state: "connected", serverId, assignedIp: "10.64.0.2", externalIp: "203.0.113.7" };
  }
  const fail = (code, message) => ({ code, message });
  const account = () =>
    options.account === false
      ? null
      : {
          email: "demo.user.with.a.long.address@example.org",
          displayName: "Demo",
          subscriptionPlan: "Plus",
          subscriptionStatus: "active",
          subscriptionRenewsAt: 1900000000,
          subscriptionIsRecurring: true,
        };

  const commands = {
    get_overview() {
      if (options.hangStartup) return new Promise(() => {});
      return {
        daemon: { running: true, version: "0.2.0", uptimeSeconds: 42 },
        connection: { ...daemon.connection },
        auth: {
          isLoggedIn: daemon.loggedIn,
          username: daemon.loggedIn ? daemon.username : null,
          accessExpiresAt: null,
          refreshExpiresAt: null,
        },
        account: daemon.loggedIn ? account() : null,
        killSwitch: { ...daemon.killSwitch },
      };
    },
    login({ username, password }) {
      if (typeof username !== "string" || typeof password !== "string") throw "argument error: login needs username and password";
      if (password === "wrong") throw fail("unauthenticated", "Login failed: invalid credentials");
      daemon.loggedIn = true;
      daemon.username = username;
      return { accessExpiresAt: 1900000000, refreshExpiresAt: 1900086400 };
    },
    logout() {
      daemon.loggedIn = false;
      return null;
    },
    list_servers({ region }) {
      return region ? servers.filter((s) => s.region === region) : servers;
    },
    connect({ serverId }) {
      if (!daemon.loggedIn) throw fail("unauthenticated", "Not logged in");
      if (daemon.connection.state !== "disconnected") throw fail("failed_precondition", "Already connected");
      const id = serverId ?? servers[0].id;
      if (!servers.some((s) => s.id === id)) throw fail("invalid_argument", `Unknown gateway ID: ${id}`);
      connectTo(id);
      const { assignedIp, externalIp } = daemon.connection;
      return { serverId: id, assignedIp, externalIp };
    },
    disconnect() {
      if (daemon.connection.state === "disconnected") throw fail("failed_precondition", "Not connected");
      daemon.connection = { state: "disconnected", serverId: null, assignedIp: null, externalIp: null };
      return null;
    },
    set_kill_switch({ enabled, allowLan }) {
      if (typeof enabled !== "boolean" || typeof allowLan !== "boolean") throw "argument error: set_kill_switch needs booleans";
      daemon.killSwitch = { enabled, allowLan };
      return { ...daemon.killSwitch };
    },
    get_autostart() {
      return daemon.autostart;
    },
    set_autostart({ enabled }) {
      if (typeof enabled !== "boolean") throw "argument error: set_autostart needs a boolean";
      daemon.autostart = enabled;
      return daemon.autostart;
    },
  };

  window.__qorvane = {
    invoke(name, args = {}) {
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          const command = Object.prototype.hasOwnProperty.call(commands, name) ? commands[name] : null;
          if (!command) return reject(`Command ${name} not found`);
          try {
            Promise.resolve(command(args)).then(resolve, reject);
          } catch (e) {
            reject(e);
          }
        }, delayMs);
      });
    },
  };
}
