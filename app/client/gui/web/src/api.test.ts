import { afterEach, describe, expect, it, vi } from "vitest";
import { api, normalizeError } from "./api";
import { invokeCommand } from "./invoke";
import { makeOverview, server } from "./test/fixtures";

vi.mock("./invoke", () => ({ invokeCommand: vi.fn() }));

describe("normalizeError", () => {
  it.each([
    ["an error record, extra members kept", { code: "unauthenticated", message: "Login failed: bad", extra: 1 }, null],
    ["a bridge text", "Command nope not found", { code: "internal", message: "Command nope not found" }],
    ["the empty text", "", { code: "internal", message: "" }],
    ["a code that is not a string", { code: 5, message: "x" }, { code: "internal", message: "Unknown error" }],
    ["a missing message", { code: "internal" }, { code: "internal", message: "Unknown error" }],
    ["a script exception", new TypeError("boom"), { code: "internal", message: "Unknown error" }],
    ["null", null, { code: "internal", message: "Unknown error" }],
    ["undefined", undefined, { code: "internal", message: "Unknown error" }],
    ["a number", 42, { code: "internal", message: "Unknown error" }],
  ])("%s", (_, value, expected) => {
    const result = normalizeError(value);
    if (expected === null) expect(result).toBe(value);
    else expect(result).toEqual(expected);
  });
});

describe("wrappers", () => {
  const invoke = vi.mocked(invokeCommand);
  afterEach(() => invoke.mockReset());

  const overview = makeOverview();
  const servers = [server("nl-1", "eu-west")];
  it.each([
    ["getOverview", () => api.getOverview(), "get_overview", undefined, overview],
    ["login", () => api.login(" ada ", " pw "), "login", { username: " ada ", password: " pw " }, "value"],
    ["logout", () => api.logout(), "logout", undefined, null],
    ["listServers with a region", () => api.listServers("eu"), "list_servers", { region: "eu" }, servers],
    ["listServers without a region", () => api.listServers(), "list_servers", {}, []],
    ["connect with a server", () => api.connect("nl-1"), "connect", { serverId: "nl-1" }, "value"],
    ["connect without a server", () => api.connect(), "connect", {}, "value"],
    ["disconnect", () => api.disconnect(), "disconnect", undefined, null],
    ["setKillSwitch", () => api.setKillSwitch(true, false), "set_kill_switch", { enabled: true, allowLan: false }, "value"],
    ["getAutostart", () => api.getAutostart(), "get_autostart", undefined, true],
    ["setAutostart", () => api.setAutostart(false), "set_autostart", { enabled: false }, false],
  ])("%s", async (_, call, name, args, answer) => {
    invoke.mockResolvedValue(answer);
    await expect(call()).resolves.toBe(answer);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0]).toEqual([name, args]);
    if (args) expect(Object.keys(invoke.mock.calls[0][1]!)).toEqual(Object.keys(args));
  });

  const noAccount = makeOverview({ account: null });
  const { account: _, ...accountAbsent } = makeOverview();
  it.each([
    ["an overview with no account", () => api.getOverview(), noAccount],
    ["an overview without the account member", () => api.getOverview(), accountAbsent],
    ["an overview with null texts", () => api.getOverview(), makeOverview({ connection: { state: "connected" } })],
  ])("takes %s", async (_, call, answer) => {
    invoke.mockResolvedValue(answer);
    await expect(call()).resolves.toBe(answer);
  });

  const good = makeOverview();
  const wrong = (name: string) => ({ code: "internal", message: `Unexpected answer to ${name} from the desktop program` });
  it.each([
    ["overview null", () => api.getOverview(), null, "get_overview"],
    ["overview {}", () => api.getOverview(), {}, "get_overview"],
    ["overview []", () => api.getOverview(), [], "get_overview"],
    ["connection null", () => api.getOverview(), { ...good, connection: null }, "get_overview"],
    ["connection state missing", () => api.getOverview(), { ...good, connection: { serverId: null } }, "get_overview"],
    ["server id an object", () => api.getOverview(), { ...good, connection: { ...good.connection, serverId: {} } }, "get_overview"],
    ["auth null", () => api.getOverview(), { ...good, auth: null }, "get_overview"],
    ["isLoggedIn a string", () => api.getOverview(), { ...good, auth: { ...good.auth, isLoggedIn: "true" } }, "get_overview"],
    ["username a number", () => api.getOverview(), { ...good, auth: { ...good.auth, username: 5 } }, "get_overview"],
    ["account a string", () => api.getOverview(), { ...good, account: "x" }, "get_overview"],
    ["email an array", () => api.getOverview(), { ...good, account: { ...good.account, email: ["a"] } }, "get_overview"],
    ["killSwitch null", () => api.getOverview(), { ...good, killSwitch: null }, "get_overview"],
    ["allowLan missing", () => api.getOverview(), { ...good, killSwitch: { enabled: true } }, "get_overview"],
    ["server list null", () => api.listServers(), null, "list_servers"],
    ["server list {}", () => api.listServers(), {}, "list_servers"],
    ["server list [null]", () => api.listServers(), [null], "list_servers"],
    ["a null region", () => api.listServers(), [{ ...server("a", "eu"), region: null }], "list_servers"],
    ["a capacity as text", () => api.listServers(), [{ ...server("a", "eu"), capacity: "40" }], "list_servers"],
    ["autostart null", () => api.getAutostart(), null, "get_autostart"],
    ["autostart as text", () => api.setAutostart(true), "true", "set_autostart"],
  ])("refuses %s", async (_, call, answer, name) => {
    invoke.mockResolvedValue(answer);
    await expect(call()).rejects.toEqual(wrong(name));
  });

  it("rejects with the normalised error", async () => {
    invoke.mockRejectedValueOnce({ code: "daemon_unavailable", message: "Failed to connect" });
    await expect(api.getOverview()).rejects.toEqual({ code: "daemon_unavailable", message: "Failed to connect" });
    invoke.mockRejectedValueOnce("Command get_overview not found");
    await expect(api.getOverview()).rejects.toEqual({ code: "internal", message: "Command get_overview not found" });
  });
});
