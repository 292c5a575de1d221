import { act, cleanup } from "@testing-library/react";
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

/** Counts the starts and ends of tests that run on the fake timers below. */
let testTurn = 0;
/** The `advance` under way, if any. */
let stepUnderWay: Promise<void> | null = null;
/** Taken before any test puts the fake timers in place. */
const realSetTimeout = globalThis.setTimeout;

/** What a test body still running after its test has ended meets at its next step. */
export class TestEnded extends Error {
  constructor() {
    super("the test this step belongs to has ended");
  }
}

/**
 * Fake timers for every test of the calling file, and a fresh start for each:
 * nothing rendered, no timer and no scripted bridge answer is left from the
 * test before, also when that one failed or ran out of time. A body that a
 * time-out left running ends at its next `advance` (with TestEnded) instead
 * of moving the next test's clock.
 */
export function withFakeTimers() {
  beforeEach(() => {
    testTurn++;
    cleanup();
    if (vi.isMockFunction(invokeCommand)) vi.mocked(invokeCommand).mockReset();
    vi.useFakeTimers();
  });
  afterEach(async () => {
    testTurn++;
    // A step that a time-out left under way holds React's act() scope open,
    // which would keep every later render from showing: it is let finish
    // first (on the clock it started on; at most 10 s of real time).
    const step = stepUnderWay;
    if (step) await Promise.race([step.catch(() => {}), new Promise((resolve) => realSetTimeout(resolve, 10000))]);
    // Unmounted while the fake timers are in place, so that their timers go with them.
    cleanup();
    vi.clearAllTimers();
    vi.useRealTimers();
  });
}

/** Lets `ms` of fake time pass, settling the promises that fall due on the way. */
export async function advance(ms: number) {
  const turn = testTurn;
  const step = Promise.resolve(
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    }),
  );
  stepUnderWay = step;
  try {
    await step;
  } finally {
    if (stepUnderWay === step) stepUnderWay = null;
  }
  if (turn !== testTurn) throw new TestEnded();
}
