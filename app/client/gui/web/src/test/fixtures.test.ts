import { renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { invokeCommand } from "../invoke";
import { advance, TestEnded, withFakeTimers } from "./fixtures";

vi.mock("../invoke", () => ({ invokeCommand: vi.fn() }));

// Taken before any test puts the fake timers in place.
const realSetTimeout = globalThis.setTimeout;

withFakeTimers();

// A body that outlives its test (as one that ran out of time does) must not
// run on into the next test: it ends at its next step, and the next test
// starts on a clock and a bridge of its own.
describe("a test body left running", () => {
  const leaked = { steps: 0, error: null as unknown, done: null as Promise<void> | null };

  it("leaves a loop of steps running as it ends", async () => {
    vi.mocked(invokeCommand).mockResolvedValue("from the first test");
    leaked.done = (async () => {
      for (;;) {
        await advance(1000);
        leaked.steps++;
      }
    })().catch((e: unknown) => {
      leaked.error = e;
    });
    await Promise.resolve();
  });

  it("is stopped at its next step and leaves this test its own clock, bridge and renders", async () => {
    // No render scope of the left body is open: a hook shows its value at once.
    const { result } = renderHook(() => "rendered");
    expect(result.current).toBe("rendered");
    // The left body's step ends on the clock it started on: waited for in real time.
    await Promise.race([leaked.done, new Promise((resolve) => realSetTimeout(resolve, 10000))]);
    expect(leaked.error).toBeInstanceOf(TestEnded);
    const start = Date.now();
    const steps = leaked.steps;
    await advance(5000);
    expect(Date.now() - start).toBe(5000);
    expect(leaked.steps).toBe(steps);
    expect(vi.mocked(invokeCommand).getMockImplementation()).toBeUndefined();
    await expect(Promise.resolve(invokeCommand("get_overview", {}))).resolves.toBeUndefined();
  });
});
