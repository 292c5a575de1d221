// A scripted stand-in for the desktop program's command bridge: installs
// window.__qorvane.invoke with a small in-page daemon. The development server
// injects it into the page, and the browser tests inject it before the page
// runs. It must stay self-contained: it is sent to the page as source text.

/**
 * `serverCount` sets the length of the server list (12 by default, spread
 * evenly over 6 regions); `extraServers` are appended to it. Every invocation is
 * recorded in `window.__bridgeCalls` as { name, invokedAt, answeredAt }
 * (performance.now() times). The commands named in `hold` work out their
 * answer when invoked but give it only when a test calls the function that
 * each such call appends to `window.__heldCalls`; `window.__fakeServers` is
 * the server list, which a test may change.
 *
 * @param {{ loggedIn?: boolean, connectedTo?: string | null, hangStartup?: boolean,
 *           delayMs?: number, account?: boolean, serverCount?: number,
 *           extraServers?: object[], hold?: string[] }} [options]
 */
export function installFakeBridge(options = {}) {
  const delayMs = options.delayMs ?? 120;
  const count = options.serverCount ?? 12;
  const regions = ["eu-west", "eu-central", "us-east", "us-west", "ap-south", "ap-east"];
  const servers = regions.flatMap((region, i) =>
    Array.from({ length: Math.floor(count / regions.length) + (i < count % regions.length ? 1 : 0) }, (_, k) => ({
      id: `${region}-${k + 1}`,
      region,
      status: k % 2 && i % 3 === 0 ? "busy" : "online",
      capacity: (i * (17 + 12 * k) + 11 * k) % (k ? 100 : 90),
      publicApiAddress: k === 0 ? `${region}-1.gw.test:443` : null,
    })),
  );
  servers.push(...(options.extraServers ?? []));
  window.__fakeServers = servers;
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
      return region ? servers.filter((s) => s.region === region) : [...servers];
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

  const trace = (window.__bridgeCalls = []);
  const held = (window.__heldCalls = []);
  window.__qorvane = {
    invoke(name, args = {}) {
      const call = { name, invokedAt: performance.now(), answeredAt: null };
      trace.push(call);
      const answered = () => (call.answeredAt = performance.now());
      if (options.hold?.includes(name)) {
        const outcome = new Promise((resolve) => resolve(commands[name](args)));
        outcome.catch(() => {});
        return new Promise((resolve, reject) =>
          held.push(() => outcome.then((v) => (answered(), resolve(v)), (e) => (answered(), reject(e)))),
        );
      }
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          const command = Object.prototype.hasOwnProperty.call(commands, name) ? commands[name] : null;
          if (!command) return reject(`Command ${name} not found`);
          try {
            Promise.resolve(command(args)).then(
              (v) => (answered(), resolve(v)),
              (e) => (answered(), reject(e)),
            );
          } catch (e) {
            reject(e);
          }
        }, delayMs);
      });
    },
  };
}
