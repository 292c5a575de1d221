// Values of the wrong shape from the desktop program: the page keeps showing
// something a person can act on, keeps polling, and recovers by itself.
import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { Recover } from "./components/Recover";
import { advance, calls, makeOverview, scriptBridge, server, withFakeTimers } from "./test/fixtures";

vi.mock("./invoke", () => ({ invokeCommand: vi.fn() }));

withFakeTimers();

/** The page shows a screen with at least one usable control. */
function expectUsable(container: HTMLElement) {
  expect(container.querySelector(".screen")).not.toBeNull();
  expect(container.querySelector("button:enabled, input:enabled")).not.toBeNull();
}

const good = makeOverview();
const wrongOverview = "Unexpected answer to get_overview from the desktop program";
const wrongList = "Unexpected answer to list_servers from the desktop program";

describe("a value of the wrong shape", () => {
  it.each<[string, { overview?: unknown; servers?: unknown; autostart?: unknown }, string]>([
    ["list_servers null", { servers: null }, wrongList],
    ["list_servers {}", { servers: {} }, wrongList],
    ["list_servers [null]", { servers: [null] }, wrongList],
    ["a server without an id", { servers: [{ region: "eu", status: "online", capacity: 1 }] }, wrongList],
    ["get_overview null", { overview: null }, wrongOverview],
    ["get_overview {}", { overview: {} }, wrongOverview],
    ["a null connection", { overview: { ...good, connection: null } }, wrongOverview],
    ["a null auth", { overview: { ...good, auth: null } }, wrongOverview],
    ["a null killSwitch", { overview: { ...good, killSwitch: null } }, wrongOverview],
    ["an account of numbers", { overview: { ...good, account: { email: 1 } } }, wrongOverview],
  ])("at start-up: %s", async (_, bad, message) => {
    let answers: { overview?: unknown; servers?: unknown; autostart?: unknown } = bad;
    const bridge = scriptBridge({
      get_overview: () => ("overview" in answers ? answers.overview : good),
      list_servers: () => ("servers" in answers ? answers.servers : [server("nl-1", "eu-west")]),
      get_autostart: () => false,
    });
    const { container } = render(<App />);
    await advance(0);
    expect(screen.getByText(message)).toBeInTheDocument();
    expectUsable(container);

    // Well-formed values again: the overview comes back with the next poll,
    // the list with Refresh.
    answers = {};
    await advance(5000);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await advance(0);
    expect(screen.getByText("Quick Connect")).toBeInTheDocument();
    expect(screen.getByText("nl-1")).toBeInTheDocument();
    expect(screen.queryByText(message)).toBeNull();
    expect(calls(bridge).filter((n) => n === "get_overview").length).toBeGreaterThanOrEqual(2);
  });

  it("a null region when a filter is typed", async () => {
    scriptBridge({
      get_overview: () => good,
      list_servers: () => [server("nl-1", "eu-west"), { ...server("x", "eu"), region: null }],
      get_autostart: () => false,
    });
    const { container } = render(<App />);
    await advance(0);
    fireEvent.change(screen.getByPlaceholderText("Filter by region..."), { target: { value: "eu" } });
    await advance(0);
    expect(screen.getByText(wrongList)).toBeInTheDocument();
    expectUsable(container);
  });

  it.each<[string, unknown]>([
    ["a null killSwitch", { ...good, killSwitch: null }],
    ["a null connection", { ...good, connection: null }],
    ["an overview of null", null],
  ])("%s while settings is open", async (_, bad) => {
    let overview: unknown = good;
    scriptBridge({ get_overview: () => overview, list_servers: () => [], get_autostart: () => null });
    const { container } = render(<App />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.getByText("Sign Out")).toBeInTheDocument();

    overview = bad;
    await advance(5000);
    expect(screen.getByText(wrongOverview)).toBeInTheDocument();
    expectUsable(container);

    overview = good;
    await advance(5000);
    expect(screen.getByText("Quick Connect")).toBeInTheDocument();
  });

  it("an autostart that is not a boolean leaves Start on boot off and disabled", async () => {
    scriptBridge({ get_overview: () => good, list_servers: () => [], get_autostart: () => "yes" });
    render(<App />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.getByRole("checkbox", { name: "Start on boot" })).toBeDisabled();
    expect(screen.getByRole("checkbox", { name: "Start on boot" })).not.toBeChecked();
  });
});

describe("Recover", () => {
  let broken = true;
  function Fragile() {
    if (broken) throw new Error("render failure");
    return <button type="button">Fine</button>;
  }
  beforeEach(() => {
    broken = true;
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("shows the failure and a usable button in place of a failing screen; Try again renders it anew", async () => {
    const { container } = render(
      <Recover>
        <Fragile />
      </Recover>,
    );
    expect(screen.getByText("Something went wrong while showing this screen.")).toBeInTheDocument();
    expectUsable(container);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("Something went wrong while showing this screen.")).toBeInTheDocument();
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByRole("button", { name: "Fine" })).toBeInTheDocument();
  });

  it("tries again when its key changes", () => {
    const { rerender } = render(
      <Recover resetKey={1}>
        <Fragile />
      </Recover>,
    );
    rerender(
      <Recover resetKey={1}>
        <Fragile />
      </Recover>,
    );
    broken = false;
    rerender(
      <Recover resetKey={1}>
        <Fragile />
      </Recover>,
    );
    expect(screen.queryByText("Fine")).toBeNull();
    rerender(
      <Recover resetKey={2}>
        <Fragile />
      </Recover>,
    );
    expect(screen.getByRole("button", { name: "Fine" })).toBeInTheDocument();
  });

  it("tries again on its own after the retry delay, until the children render", async () => {
    render(
      <Recover retryMs={5000}>
        <Fragile />
      </Recover>,
    );
    await advance(5000);
    expect(screen.queryByText("Fine")).toBeNull();
    broken = false;
    await advance(4999);
    expect(screen.queryByText("Fine")).toBeNull();
    await advance(1);
    expect(screen.getByRole("button", { name: "Fine" })).toBeInTheDocument();
  });
});
