// A long server list: rows render again only when something they show changes.
import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { App } from "./App";
import { advance, makeOverview, scriptBridge, server, withFakeTimers } from "./test/fixtures";
import type { Overview } from "./types";

vi.mock("./invoke", () => ({ invokeCommand: vi.fn() }));

// Counts the renders of every server row, keeping the row component as it is
// (the memo wrapper and its comparison) and only wrapping what it renders.
const rowRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("./components/ServerRow", async (importOriginal) => {
  const { ServerRow } = await importOriginal<typeof import("./components/ServerRow")>();
  const memoised = ServerRow as unknown as { type: (props: object) => unknown };
  return {
    ServerRow: {
      ...ServerRow,
      type: (props: object) => {
        rowRenders.count += 1;
        return memoised.type(props);
      },
    },
  };
});

withFakeTimers();

it("a poll that changes nothing in the list renders no row; a change renders only the rows it touches", async () => {
  const servers = Array.from({ length: 200 }, (_, i) => server(`s-${i}`, i % 2 ? "eu-west" : "us-east"));
  let overview: Overview = makeOverview({ connection: { state: "connected", serverId: "s-3" } });
  scriptBridge({
    // A new object on every read, as the bridge gives.
    get_overview: () => structuredClone(overview),
    list_servers: () => servers,
    get_autostart: () => false,
  });
  const { container } = render(<App />);
  await advance(0);
  const shown = container.querySelectorAll(".server-item").length;
  expect(shown).toBeGreaterThan(0);
  expect(container.querySelector(".server-active .server-id")).toHaveTextContent("s-3");

  rowRenders.count = 0;
  await advance(5000);
  await advance(5000);
  expect(rowRenders.count).toBe(0);

  // The connection moves to another server: the two rows whose look changes render again.
  overview = makeOverview({ connection: { state: "connected", serverId: "s-5" } });
  await advance(5000);
  expect(container.querySelector(".server-active .server-id")).toHaveTextContent("s-5");
  expect(rowRenders.count).toBe(2);

  // Filtering keeps the rows that stay shown.
  rowRenders.count = 0;
  fireEvent.change(screen.getByPlaceholderText("Filter by region..."), { target: { value: "EU" } });
  await advance(0);
  expect([...container.querySelectorAll(".server-meta")].every((m) => m.textContent!.startsWith("eu-west"))).toBe(true);
  // Only rows newly shown are rendered: the eu-west rows already in the window keep theirs.
  expect(rowRenders.count).toBeLessThan(container.querySelectorAll(".server-item").length);
});
