import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { advance, calls, deferred, makeOverview, scriptBridge, server, withFakeTimers } from "./test/fixtures";
import { useAppState } from "./useAppState";

vi.mock("./invoke", () => ({ invokeCommand: vi.fn() }));

const unavailable = { code: "daemon_unavailable", message: "Failed to connect to daemon at /run/pipe: refused" };

/** A daemon that is up, signed in and disconnected; `commands` adds or replaces answers. */
function bridgeWith(commands: Parameters<typeof scriptBridge>[0] = {}) {
  return scriptBridge({ get_overview: () => makeOverview(), list_servers: () => [], get_autostart: () => false, ...commands });
}

function overviewCalls(mock: ReturnType<typeof scriptBridge>) {
  return calls(mock).filter((n) => n === "get_overview").length;
}

withFakeTimers();

describe("start-up", () => {
  it("runs the three loads together and is initialized once all have settled", async () => {
    const overview = deferred<unknown>();
    const servers = deferred<unknown>();
    const autostart = deferred<unknown>();
    const bridge = bridgeWith({
      get_overview: () => overview.promise,
      list_servers: () => servers.promise,
      get_autostart: () => autostart.promise,
    });
    const { result } = renderHook(() => useAppState());
    expect(calls(bridge)).toEqual(["get_overview", "list_servers", "get_autostart"]);
    expect(bridge.mock.calls[1][1]).toEqual({});

    const ov = makeOverview();
    await act(async () => {
      overview.resolve(ov);
      servers.resolve([server("a", "eu")]);
    });
    expect(result.current.state.overview).toBe(ov);
    expect(result.current.state.initialized).toBe(false);

    await act(async () => autostart.reject({ code: "internal", message: "no autostart" }));
    expect(result.current.state).toMatchObject({
      initialized: true,
      servers: [server("a", "eu")],
      autostart: null,
      error: null,
      serversError: null,
      busyAction: null,
    });
  });

  it("with the daemon unreachable shows its error, an empty list and still initializes", async () => {
    scriptBridge({
      get_overview: () => Promise.reject(unavailable),
      list_servers: () => Promise.reject(unavailable),
      get_autostart: () => true,
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    expect(result.current.state).toMatchObject({
      initialized: true,
      overview: null,
      error: unavailable,
      servers: [],
      serversError: unavailable,
      autostart: true,
    });
  });
});

describe("polling", () => {
  it("polls every second while connecting and every five seconds otherwise", async () => {
    let state = "connecting";
    const bridge = bridgeWith({
      get_overview: () => makeOverview({ connection: { state: state as "connecting" } }),
    });
    renderHook(() => useAppState());
    await advance(0);
    expect(overviewCalls(bridge)).toBe(1);
    await advance(999);
    expect(overviewCalls(bridge)).toBe(1);
    await advance(1);
    expect(overviewCalls(bridge)).toBe(2);
    state = "connected";
    await advance(1000);
    expect(overviewCalls(bridge)).toBe(3);
    await advance(4999);
    expect(overviewCalls(bridge)).toBe(3);
    await advance(1);
    expect(overviewCalls(bridge)).toBe(4);
  });

  it("keeps polling while the daemon is away, backing off up to 30 s, and a success resets the interval", async () => {
    let up = false;
    const bridge = bridgeWith({
      get_overview: () => (up ? makeOverview() : Promise.reject(unavailable)),
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    const times: number[] = [];
    for (let t = 1; t <= 100; t++) {
      const before = overviewCalls(bridge);
      await advance(1000);
      if (overviewCalls(bridge) > before) times.push(t);
    }
    // Failures at start-up and at 5, 15, 35 s; then every 30 s.
    expect(times).toEqual([5, 15, 35, 65, 95]);
    expect(result.current.state.overview).toBeNull();

    up = true;
    await advance(30000);
    expect(result.current.state.overview).not.toBeNull();
    expect(result.current.state.error).toBeNull();
    const after = overviewCalls(bridge);
    await advance(5000);
    expect(overviewCalls(bridge)).toBe(after + 1);
  });

  it("drops a poll that falls due during an action and schedules the next one", async () => {
    const connect = deferred<unknown>();
    const bridge = bridgeWith({
      connect: () => connect.promise,
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    act(() => void result.current.connect());
    await advance(5000);
    expect(overviewCalls(bridge)).toBe(1);
    // The action fails without reading the overview: polling goes on all the same.
    await act(async () => connect.reject({ code: "failed_precondition", message: "Already connected" }));
    expect(result.current.state.error).toEqual({ code: "failed_precondition", message: "Already connected" });
    await advance(5000);
    expect(overviewCalls(bridge)).toBe(2);
    expect(result.current.state.error).toBeNull();
  });

  it("stops when unmounted", async () => {
    const bridge = bridgeWith();
    const { unmount } = renderHook(() => useAppState());
    await advance(0);
    unmount();
    await advance(60000);
    expect(overviewCalls(bridge)).toBe(1);
  });
});

describe("actions", () => {
  it("runs one action at a time: a second request is dropped", async () => {
    const connect = deferred<unknown>();
    const bridge = bridgeWith({
      connect: () => connect.promise,
      disconnect: () => null,
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    act(() => {
      void result.current.connect("nl-1");
      void result.current.disconnect();
    });
    act(() => void result.current.logout());
    expect(result.current.state.busyAction).toBe("connect");
    expect(calls(bridge)).not.toContain("disconnect");
    expect(calls(bridge)).not.toContain("logout");

    // Refreshing the list during the action is carried out and leaves the action alone.
    await act(async () => result.current.refreshServers());
    expect(result.current.state.busyAction).toBe("connect");

    await act(async () => connect.resolve({ serverId: "nl-1", assignedIp: null, externalIp: null }));
    expect(result.current.state.busyAction).toBeNull();
    expect(calls(bridge).slice(3)).toEqual(["connect", "list_servers", "get_overview"]);
  });

  it.each([
    [" nl-1 ", { serverId: "nl-1" }],
    ["   ", {}],
    ["", {}],
    [undefined, {}],
  ])("connect(%j) sends %j", async (id, args) => {
    const bridge = bridgeWith({
      connect: () => ({}),
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    await act(async () => result.current.connect(id));
    expect(bridge.mock.calls.find((c) => c[0] === "connect")![1]).toEqual(args);
  });

  it("keeps the overview when the read after a successful command fails", async () => {
    const held = makeOverview();
    let failRead = false;
    bridgeWith({
      get_overview: () => (failRead ? Promise.reject(unavailable) : held),
      disconnect: () => null,
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    failRead = true;
    await act(async () => result.current.disconnect());
    expect(result.current.state.overview).toBe(held);
    expect(result.current.state.error).toEqual(unavailable);
    expect(result.current.state.busyAction).toBeNull();
  });

  it("after a failed kill-switch apply stores the daemon's overview and keeps the failure", async () => {
    const applyFailed = { code: "internal", message: "Failed to apply policy" };
    let current = makeOverview({ killSwitch: { enabled: false, allowLan: false } });
    let readFails = false;
    const bridge = bridgeWith({
      get_overview: () => (readFails ? Promise.reject(unavailable) : current),
      set_kill_switch: () => Promise.reject(applyFailed),
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);

    current = makeOverview({ killSwitch: { enabled: false, allowLan: false } });
    await act(async () => result.current.applyKillSwitch(true, true));
    expect(bridge.mock.calls.find((c) => c[0] === "set_kill_switch")![1]).toEqual({ enabled: true, allowLan: true });
    expect(calls(bridge).slice(-2)).toEqual(["set_kill_switch", "get_overview"]);
    expect(result.current.state.overview).toBe(current);
    expect(result.current.state.error).toEqual(applyFailed);

    // The read fails as well: the overview already held stays, the apply failure shows.
    readFails = true;
    await act(async () => result.current.applyKillSwitch(true, false));
    expect(result.current.state.overview).toBe(current);
    expect(result.current.state.error).toEqual(applyFailed);
  });

  it("setAutostart takes the returned value and reads no overview", async () => {
    const bridge = bridgeWith({
      set_autostart: () => false,
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    await act(async () => result.current.setAutostart(true));
    expect(bridge.mock.calls.at(-1)).toEqual(["set_autostart", { enabled: true }]);
    expect(result.current.state.autostart).toBe(false);
    expect(overviewCalls(bridge)).toBe(1);
  });
});

describe("overview freshness", () => {
  /**
   * Signed in and disconnected; once held, the next poll's read takes 2.5 s and
   * then answers what the daemon had when the read was sent. Meanwhile Quick
   * Connect succeeds (or is refused) and its own read answers at once.
   */
  function slowPollDuringConnect(connectFails = false) {
    let connection: "disconnected" | "connected" = "disconnected";
    let pollHeld = false;
    const bridge = bridgeWith({
      get_overview: () => {
        const answer = makeOverview({ connection: { state: connection, serverId: connection === "connected" ? "nl-1" : null } });
        if (!pollHeld) return answer;
        pollHeld = false;
        return new Promise((resolve) => setTimeout(() => resolve(answer), 2500));
      },
      connect: () => {
        if (connectFails) return Promise.reject({ code: "failed_precondition", message: "Already connected" });
        connection = "connected";
        return { serverId: "nl-1", assignedIp: null, externalIp: null };
      },
    });
    return {
      bridge,
      holdNextPoll: () => (pollHeld = true),
    };
  }

  it("drops a slow poll's answer that arrives after an action stored a newer overview", async () => {
    const { bridge, holdNextPoll } = slowPollDuringConnect();
    const { result } = renderHook(() => useAppState());
    await advance(0);
    holdNextPoll();
    await advance(5000);
    expect(overviewCalls(bridge)).toBe(2);
    await advance(100);
    await act(async () => result.current.connect());
    expect(result.current.state.overview?.connection.state).toBe("connected");
    // The held poll answers "disconnected" from before the connect: the window keeps "connected".
    for (let t = 0; t < 6000; t += 100) {
      await advance(100);
      expect(result.current.state.overview?.connection.state).toBe("connected");
    }
    // Polling goes on, with the daemon's real state.
    expect(overviewCalls(bridge)).toBeGreaterThanOrEqual(4);
  });

  it("drops a slow poll's failure that arrives after a newer overview was stored", async () => {
    let held = false;
    const bridge = bridgeWith({
      get_overview: () => {
        if (!held) return makeOverview();
        held = false;
        return new Promise((_, reject) => setTimeout(() => reject(unavailable), 2500));
      },
      disconnect: () => null,
    });
    const { result } = renderHook(() => useAppState());
    await advance(0);
    held = true;
    await advance(5000);
    await act(async () => result.current.disconnect());
    await advance(2500);
    expect(overviewCalls(bridge)).toBe(3);
    expect(result.current.state.overview).not.toBeNull();
    expect(result.current.state.error).toBeNull();
  });

  it("a read sent before a failed command is outdated by it; the next poll stores again", async () => {
    const { bridge, holdNextPoll } = slowPollDuringConnect(true);
    const { result } = renderHook(() => useAppState());
    await advance(0);
    const first = result.current.state.overview;
    holdNextPoll();
    await advance(5000);
    await act(async () => result.current.connect());
    expect(result.current.state.error).toEqual({ code: "failed_precondition", message: "Already connected" });
    await advance(2500);
    // The held answer was sent before the command: dropped, so the failure stays in the banner.
    expect(result.current.state.overview).toBe(first);
    expect(result.current.state.error).not.toBeNull();
    await advance(5000);
    expect(overviewCalls(bridge)).toBe(3);
    expect(result.current.state.overview).not.toBe(first);
    expect(result.current.state.error).toBeNull();
  });
});
