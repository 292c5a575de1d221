import { act } from "@testing-library/react";
import { afterEach, beforeEach, vi, type Mock } from "vitest";
import { invokeCommand } from "../invoke";
import type { ConnectionView, Overview, ServerView } from "../types";

export function makeOverview(
  patch: { connection?: Partial<ConnectionView>; loggedIn?: boolean; killSwitch?: Overview["killSwitch"] } & Partial<
    Pick<Overview, "account">
  > = {},
): Overview {
  const loggedIn = patch.loggedIn ?? true;
  return {
    daemon: { running: true, version: "0.2.0", uptimeSeconds: 12 },
    connection: { state: "disconnected", serverId: null, assignedIp: null, externalIp: null, ...patch.connection },
    auth: { isLoggedIn: loggedIn, username: loggedIn ? "ada" : null, accessExpiresAt: null, refreshExpiresAt: null },
    account:
      patch.account !== undefined
        ? patch.account
        : loggedIn
          ? {
              email: "ada@example.org",
              displayName: "Ada",
              subscriptionPlan: "Plus",
              subscriptionStatus: "active",
              subscriptionRenewsAt: 1900000000,
              subscriptionIsRecurring: true,
            }
          : null,
    killSwitch: patch.killSwitch ?? { enabled: true, allowLan: false },
  };
}

export function server(id: string, region: string, capacity = 40, status = "online"): ServerView {
  return { id, region, status, capacity, publicApiAddress: null };
}

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * Scripts the mocked command bridge: each command answers through its
 * handler (a thrown value becomes the rejection); commands without one
 * reject with "Command {} not found", as the bridge does.
 */
export function scriptBridge(handlers: Record<string, Handler>): Mock {
  const mock = vi.mocked(invokeCommand);
  mock.mockReset();
  mock.mockImplementation(async (name: string, args: Record<string, unknown> = {}) => {
    const handler = handlers[name];
    if (!handler) throw `Command ${name} not found`;
    return handler(args);
  });
  return mock;
}

/** A promise that the test settles by hand. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Names of the commands invoked so far, in order. */
export function calls(mock: Mock): string[] {
  return mock.mock.calls.map((c) => c[0] as string);
}

/** Fake timers for every test of the calling file. */
export function withFakeTimers() {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

/** Lets `ms` of fake time pass, settling the promises that fall due on the way. */
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
