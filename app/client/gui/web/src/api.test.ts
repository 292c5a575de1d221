import { afterEach, describe, expect, it, vi } from "vitest";
import { api, normalizeError } from "./api";
import { invokeCommand } from "./invoke";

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

  it.each([
    ["getOverview", () => api.getOverview(), "get_overview", undefined],
    ["login", () => api.login(" ada ", " pw "), "login", { username: " ada ", password: " pw " }],
    ["logout", () => api.logout(), "logout", undefined],
    ["listServers with a region", () => api.listServers("eu"), "list_servers", { region: "eu" }],
    ["listServers without a region", () => api.listServers(), "list_servers", {}],
    ["connect with a server", () => api.connect("nl-1"), "connect", { serverId: "nl-1" }],
    ["connect without a server", () => api.connect(), "connect", {}],
    ["disconnect", () => api.disconnect(), "disconnect", undefined],
    ["setKillSwitch", () => api.setKillSwitch(true, false), "set_kill_switch", { enabled: true, allowLan: false }],
    ["getAutostart", () => api.getAutostart(), "get_autostart", undefined],
    ["setAutostart", () => api.setAutostart(false), "set_autostart", { enabled: false }],
  ])("%s", async (_, call, name, args) => {
    invoke.mockResolvedValue("value");
    await expect(call()).resolves.toBe("value");
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0]).toEqual([name, args]);
    if (args) expect(Object.keys(invoke.mock.calls[0][1]!)).toEqual(Object.keys(args));
  });

  it("rejects with the normalised error", async () => {
    invoke.mockRejectedValueOnce({ code: "daemon_unavailable", message: "Failed to connect" });
    await expect(api.getOverview()).rejects.toEqual({ code: "daemon_unavailable", message: "Failed to connect" });
    invoke.mockRejectedValueOnce("Command get_overview not found");
    await expect(api.getOverview()).rejects.toEqual({ code: "internal", message: "Command get_overview not found" });
  });
});
