import { afterEach, expect, it, vi } from "vitest";
import { invokeCommand } from "./invoke";

afterEach(() => {
  delete window.__qorvane;
});

it("finds the injected invoke at call time and passes name, arguments and options", async () => {
  await expect(invokeCommand("get_overview")).rejects.toMatch(/bridge is not available/);
  const invoke = vi.fn().mockResolvedValue(7);
  window.__qorvane = { invoke };
  await expect(invokeCommand("get_overview")).resolves.toBe(7);
  await invokeCommand("connect", { serverId: "a" }, { x: 1 });
  expect(invoke.mock.calls).toEqual([
    ["get_overview", {}, undefined],
    ["connect", { serverId: "a" }, { x: 1 }],
  ]);
});
