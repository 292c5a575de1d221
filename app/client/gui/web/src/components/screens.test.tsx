import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { makeOverview, server } from "../test/fixtures";
import type { Overview } from "../types";
import { displayValue } from "./common";
import { Dashboard, filterServers } from "./Dashboard";
import { LoginScreen } from "./LoginScreen";
import { serverEntries } from "./ServerList";
import { SettingsScreen } from "./SettingsScreen";

const failure = { code: "unauthenticated", message: "Login failed: wrong password" };

it.each([
  [null, "-"],
  [undefined, "-"],
  ["", "-"],
  [0, "0"],
  [25, "25"],
  ["x", "x"],
])("displayValue(%j) is %j", (value, text) => {
  expect(displayValue(value)).toBe(text);
});

describe("LoginScreen", () => {
  function setup(props: Partial<Parameters<typeof LoginScreen>[0]> = {}) {
    const onLogin = vi.fn();
    const view = render(<LoginScreen error={null} busy={false} onLogin={onLogin} {...props} />);
    return {
      onLogin,
      view,
      user: screen.getByLabelText("Username"),
      password: screen.getByLabelText("Password"),
      submit: screen.getByRole("button"),
    };
  }

  it("shows its texts, inputs and the banner", () => {
    const { user, password, submit, view } = setup({ error: failure });
    expect(screen.getByText("Sign in to your account")).toHaveClass("login-subtitle");
    expect(user).toHaveAttribute("id", "login-username");
    expect(user).toHaveAttribute("placeholder", "Enter your username");
    expect(user).toHaveAttribute("autocomplete", "username");
    expect(password).toHaveAttribute("id", "login-password");
    expect(password).toHaveAttribute("type", "password");
    expect(password).toHaveAttribute("placeholder", "Enter your password");
    expect(password).toHaveAttribute("autocomplete", "current-password");
    expect(submit).toHaveTextContent("Sign in");
    expect(submit).toHaveClass("btn", "btn-primary", "btn-full");
    expect(view.container.querySelector(".error-banner")).toHaveTextContent(failure.message);
    expect(view.container.querySelector(".error-banner")).not.toHaveTextContent(failure.code);
    expect(view.container.querySelector(".login-logo svg")).toHaveAttribute("viewBox", "0 0 1000 227.65");
    expect(view.container.querySelector("svg text")).toBeNull();
  });

  it("sends the trimmed user name and the password as typed", async () => {
    const { onLogin, user, password, submit } = setup();
    await userEvent.type(user, "  ada \n");
    expect(submit).toBeDisabled();
    await userEvent.type(password, " secret ");
    expect(submit).toBeEnabled();
    await userEvent.click(submit);
    expect(onLogin).toHaveBeenCalledWith("ada", " secret ");
  });

  it("does nothing for a blank user name or an empty password, also on Enter", async () => {
    const { onLogin, user, password, submit } = setup();
    await userEvent.type(user, "   ");
    await userEvent.type(password, "pw{Enter}");
    expect(submit).toBeDisabled();
    await userEvent.clear(user);
    await userEvent.clear(password);
    await userEvent.type(user, "ada{Enter}");
    expect(onLogin).not.toHaveBeenCalled();
  });

  it("while busy disables everything and reads Signing in...", () => {
    const { user, password, submit } = setup({ busy: true });
    expect(user).toBeDisabled();
    expect(password).toBeDisabled();
    expect(submit).toBeDisabled();
    expect(submit).toHaveTextContent("Signing in...");
  });
});

describe("Dashboard", () => {
  const servers = [server("de-fra-1", "eu-central", 0), server("nl-ams-1", "eu-west", 35), server("us-nyc-1", "us-east")];

  type DashboardProps = Partial<Parameters<typeof Dashboard>[0]>;
  function setup(overview: Overview, props: DashboardProps = {}) {
    const handlers = {
      onConnect: vi.fn(),
      onDisconnect: vi.fn(),
      onRefreshServers: vi.fn(),
      onSettings: vi.fn(),
    };
    const element = (p: DashboardProps) => (
      <Dashboard overview={overview} servers={servers} serversError={null} busy={false} error={null} {...handlers} {...p} />
    );
    const view = render(element(props));
    return { ...handlers, view, rerender: (p: DashboardProps) => view.rerender(element(p)) };
  }
  const rows = (view: ReturnType<typeof render>) => Array.from(view.container.querySelectorAll(".server-item"));

  it("disconnected: heading, Quick Connect without an argument, rows and their meta lines", async () => {
    const { view, onConnect, onRefreshServers, onSettings } = setup(makeOverview());
    expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent("Not connected");
    expect(view.container.querySelector(".status-indicator")).toHaveClass("status-disconnected");
    expect(view.container.querySelector(".status-details")).toBeNull();
    expect(screen.getByText("Lantrel")).toHaveClass("header-title");
    expect(view.container.querySelector(".header-icon")).toHaveAttribute("viewBox", "0 0 763.69 800");
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Servers");
    expect(rows(view).map((r) => r.querySelector(".server-meta")!.textContent)).toEqual([
      "eu-central · online · 0% load",
      "eu-west · online · 35% load",
      "us-east · online · 40% load",
    ]);

    await userEvent.click(screen.getByRole("button", { name: "Quick Connect" }));
    expect(onConnect).toHaveBeenCalledWith();
    await userEvent.click(within(rows(view)[1] as HTMLElement).getByRole("button", { name: "Connect nl-ams-1" }));
    expect(onConnect).toHaveBeenLastCalledWith("nl-ams-1");
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(onRefreshServers).toHaveBeenCalledWith();
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(onSettings).toHaveBeenCalledWith();
  });

  it("connected to a listed server: details, Disconnect, the active row", async () => {
    const overview = makeOverview({
      connection: { state: "connected", serverId: "nl-ams-1", assignedIp: "10.8.0.2", externalIp: "" },
    });
    const { view, onDisconnect } = setup(overview);
    expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent("Connected");
    expect(Array.from(view.container.querySelectorAll(".status-details span")).map((s) => s.textContent)).toEqual([
      "Server: nl-ams-1",
      "IP: 10.8.0.2",
      "External: -",
    ]);
    expect(screen.queryByRole("button", { name: "Quick Connect" })).toBeNull();
    const [first, active] = rows(view);
    expect(active).toHaveClass("server-active");
    expect(first).not.toHaveClass("server-active");
    const activeButton = within(active as HTMLElement).getByRole("button");
    expect(activeButton).toHaveTextContent("Active");
    expect(activeButton).toHaveClass("btn-sm", "btn-sm-active");
    expect(activeButton).toBeDisabled();
    expect(within(first as HTMLElement).getByRole("button", { name: "Connect de-fra-1" })).toBeEnabled();
    await userEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(onDisconnect).toHaveBeenCalledWith();
  });

  it.each([
    ["connected without a server", { state: "connected" as const, serverId: null }, "Connected", "Server: -"],
    ["connected, case differs", { state: "connected" as const, serverId: "NL-AMS-1" }, "Connected", "Server: NL-AMS-1"],
    ["connecting", { state: "connecting" as const, serverId: "nl-ams-1" }, "Connecting...", null],
  ])("%s: no active row", (_, connection, heading, detail) => {
    const { view } = setup(makeOverview({ connection }));
    expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent(heading);
    expect(view.container.querySelector(".server-active")).toBeNull();
    expect(view.container.querySelector(".status-details span")?.textContent ?? null).toBe(detail);
    if (connection.state === "connecting") {
      expect(view.container.querySelector(".status-indicator")).toHaveClass("status-connecting");
      expect(screen.getByRole("button", { name: "Connecting..." })).toBeEnabled();
    }
  });

  it.each(["toString", "constructor", "__proto__", "hasOwnProperty"])(
    "a state named like an object property (%s) reads Not connected",
    (state) => {
      const { view } = setup(makeOverview({ connection: { state: state as "disconnected" } }));
      expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent(/^Not connected$/);
      expect(view.container.querySelector(".status-details")).toBeNull();
    },
  );

  it("while busy disables the commands but not the filter or Settings", () => {
    const { view } = setup(makeOverview({ connection: { state: "connected", serverId: "nl-ams-1" } }), { busy: true });
    for (const name of ["Disconnect", "Refresh", /^Active /, /^Connect /]) {
      for (const b of screen.getAllByRole("button", { name })) expect(b).toBeDisabled();
    }
    expect(screen.getByRole("button", { name: "Settings" })).toBeEnabled();
    expect(screen.getByPlaceholderText("Filter by region...")).toBeEnabled();
    expect(rows(view)).toHaveLength(3);
  });

  it("filters by region, ignoring case, and says why the list is empty", async () => {
    const { view, rerender } = setup(makeOverview(), { serversError: { code: "internal", message: "list failed" } });
    expect(screen.getByText("list failed")).toHaveClass("error-text");
    const filter = screen.getByPlaceholderText("Filter by region...");
    await userEvent.type(filter, "EU");
    expect(rows(view).map((r) => r.querySelector(".server-id")!.textContent)).toEqual(["de-fra-1", "nl-ams-1"]);
    await userEvent.clear(filter);
    await userEvent.type(filter, "nyc");
    expect(screen.getByText("No servers match filter")).toHaveClass("empty-text");
    rerender({ servers: [] });
    expect(screen.getByText("No servers available")).toBeInTheDocument();
  });

  it("matches only the region, keeps the order and does not trim the filter", () => {
    const list = serverEntries([server("eu-1", "us"), server("b", "west-eu"), server("c", "EU-north")]);
    expect(filterServers(list, "eu").map((e) => e.server.id)).toEqual(["b", "c"]);
    expect(filterServers(list, "").map((e) => e.server.id)).toEqual(["eu-1", "b", "c"]);
    expect(filterServers(list, " eu")).toEqual([]);
  });

  it("keeps rows with the same id apart", () => {
    const twins = [server("dup", "eu", 10), server("dup", "eu", 20)];
    const errors = vi.spyOn(console, "error");
    const { view, rerender } = setup(makeOverview(), { servers: twins });
    expect(rows(view).map((r) => r.querySelector(".server-meta")!.textContent)).toEqual([
      "eu · online · 10% load",
      "eu · online · 20% load",
    ]);
    rerender({ servers: [twins[1]] });
    expect(rows(view).map((r) => r.querySelector(".server-meta")!.textContent)).toEqual(["eu · online · 20% load"]);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("SettingsScreen", () => {
  function setup(overview: Overview, props: Partial<Parameters<typeof SettingsScreen>[0]> = {}) {
    const handlers = { onBack: vi.fn(), onLogout: vi.fn(), onApplyKillSwitch: vi.fn(), onSetAutostart: vi.fn() };
    const element = (o: Overview, p = props) => (
      <SettingsScreen overview={o} autostart={true} busy={false} error={null} {...handlers} {...p} />
    );
    const view = render(element(overview));
    return { ...handlers, view, rerender: (o: Overview, p = props) => view.rerender(element(o, p)) };
  }
  const toggle = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
  const rowTexts = (view: ReturnType<typeof render>) =>
    Array.from(view.container.querySelectorAll(".setting-row")).map((r) => r.textContent);

  it("shows the account rows, with '-' for empty values", () => {
    const overview = makeOverview();
    overview.account!.subscriptionPlan = "";
    overview.account!.subscriptionStatus = null;
    const { view } = setup(overview);
    expect(screen.getByText("Settings")).toHaveClass("header-title");
    expect(Array.from(view.container.querySelectorAll(".section-label")).map((l) => l.textContent)).toEqual([
      "Account",
      "VPN",
      "App",
    ]);
    expect(rowTexts(view)).toEqual([
      "Usernameada",
      "Emailada@example.org",
      "Plan-",
      "Status-",
      "Kill Switch",
      "Allow LAN",
      "Start on boot",
    ]);
    expect(view.container.querySelector(".settings-content")!.lastElementChild).toHaveTextContent("Sign Out");
  });

  it("without account details shows the user name alone", () => {
    const { view } = setup(makeOverview({ account: null }));
    expect(view.container.querySelector(".settings-card")!.textContent).toBe("Usernameada");
  });

  it("switching the kill switch off sends allowLan false and disables Allow LAN at once", async () => {
    const { onApplyKillSwitch } = setup(makeOverview({ killSwitch: { enabled: true, allowLan: true } }));
    expect(toggle("Allow LAN")).toBeEnabled();
    await userEvent.click(toggle("Kill Switch"));
    expect(onApplyKillSwitch).toHaveBeenCalledWith(false, false);
    expect(toggle("Kill Switch").checked).toBe(false);
    expect(toggle("Allow LAN")).toBeDisabled();
  });

  it("Allow LAN sends the local kill-switch value with the new position", async () => {
    const { onApplyKillSwitch } = setup(makeOverview({ killSwitch: { enabled: true, allowLan: false } }));
    await userEvent.click(toggle("Allow LAN"));
    expect(onApplyKillSwitch).toHaveBeenCalledWith(true, true);
    expect(toggle("Allow LAN").checked).toBe(true);
  });

  it("after an action the toggles show the daemon's values, also when they did not change", async () => {
    const held = makeOverview({ killSwitch: { enabled: false, allowLan: false } });
    const { rerender } = setup(held);
    await userEvent.click(toggle("Kill Switch"));
    expect(toggle("Kill Switch").checked).toBe(true);
    rerender(held, { busy: true });
    expect(toggle("Kill Switch").checked).toBe(true);
    // The apply failed: the daemon still reports the kill switch off.
    rerender(makeOverview({ killSwitch: { enabled: false, allowLan: false } }), {
      busy: false,
      error: { code: "internal", message: "Failed to apply policy" },
    });
    expect(toggle("Kill Switch").checked).toBe(false);
    expect(screen.getByText("Failed to apply policy")).toBeInTheDocument();
  });

  it("follows a change of the daemon's kill-switch values", () => {
    const { rerender } = setup(makeOverview({ killSwitch: { enabled: false, allowLan: false } }));
    rerender(makeOverview({ killSwitch: { enabled: true, allowLan: true } }));
    expect(toggle("Kill Switch").checked).toBe(true);
    expect(toggle("Allow LAN").checked).toBe(true);
  });

  it("Start on boot moves only with the returned value and is disabled while unknown", async () => {
    const { onSetAutostart, rerender } = setup(makeOverview(), { autostart: false });
    fireEvent.click(toggle("Start on boot"));
    expect(onSetAutostart).toHaveBeenCalledWith(true);
    expect(toggle("Start on boot").checked).toBe(false);
    rerender(makeOverview(), { autostart: null });
    expect(toggle("Start on boot")).toBeDisabled();
    expect(toggle("Start on boot").checked).toBe(false);
  });

  it("while busy disables the toggles and Sign Out but not Back", async () => {
    const { onBack, onLogout, rerender } = setup(makeOverview(), { busy: true });
    for (const name of ["Kill Switch", "Allow LAN", "Start on boot"]) expect(toggle(name)).toBeDisabled();
    expect(screen.getByRole("button", { name: "Sign Out" })).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(onBack).toHaveBeenCalledWith();
    rerender(makeOverview(), { busy: false });
    await userEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    expect(onLogout).toHaveBeenCalledWith();
  });
});
