import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { expect, it, vi } from "vitest";
import { App } from "./App";
import { calls, deferred, makeOverview, scriptBridge, server } from "./test/fixtures";

vi.mock("./invoke", () => ({ invokeCommand: vi.fn() }));

it("shows the loading screen until the three start-up loads have settled", async () => {
  const autostart = deferred<unknown>();
  scriptBridge({
    get_overview: () => makeOverview(),
    list_servers: () => [server("nl-ams-1", "eu-west")],
    get_autostart: () => autostart.promise,
  });
  const { container } = render(<App />);
  await act(async () => {});
  expect(screen.getByText("Loading...")).toHaveClass("loading-text");
  expect(container.querySelector(".loading-screen .loading-icon")).toHaveAttribute("viewBox", "0 0 763.69 800");
  await act(async () => autostart.resolve(true));
  expect(screen.getByText("nl-ams-1")).toBeInTheDocument();
});

it("without a daemon shows the sign-in screen with its message, and sign-in still invokes login", async () => {
  const unavailable = { code: "daemon_unavailable", message: "Failed to connect to daemon at /run/pipe/clientd: refused" };
  const bridge = scriptBridge({
    get_overview: () => Promise.reject(unavailable),
    list_servers: () => Promise.reject(unavailable),
    get_autostart: () => false,
    login: () => Promise.reject(unavailable),
  });
  render(<App />);
  expect(await screen.findByText(unavailable.message)).toBeInTheDocument();
  await userEvent.type(screen.getByLabelText("Username"), "ada");
  await userEvent.type(screen.getByLabelText("Password"), "pw");
  await userEvent.click(screen.getByRole("button", { name: "Sign in" }));
  expect(calls(bridge)).toContain("login");
  expect(screen.getByText(unavailable.message)).toBeInTheDocument();
  expect(screen.getByLabelText("Username")).toHaveValue("ada");
});

it("after signing out from settings, the next sign-in lands on the main screen", async () => {
  let loggedIn = true;
  const bridge = scriptBridge({
    get_overview: () => makeOverview({ loggedIn }),
    list_servers: () => [],
    get_autostart: () => false,
    logout: () => {
      loggedIn = false;
      return null;
    },
    login: () => {
      loggedIn = true;
      return { accessExpiresAt: 1, refreshExpiresAt: 2 };
    },
  });
  render(<App />);
  await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
  await userEvent.click(screen.getByRole("button", { name: "Sign Out" }));
  expect(await screen.findByText("Sign in to your account")).toBeInTheDocument();

  await userEvent.type(screen.getByLabelText("Username"), " ada ");
  await userEvent.type(screen.getByLabelText("Password"), "pw");
  await userEvent.click(screen.getByRole("button", { name: "Sign in" }));
  expect(await screen.findByText("Quick Connect")).toBeInTheDocument();
  expect(bridge.mock.calls.find((c) => c[0] === "login")![1]).toEqual({ username: "ada", password: "pw" });
  // Signing in did not reload the server list.
  expect(calls(bridge).filter((n) => n === "list_servers")).toHaveLength(1);
});

it("returning from settings shows the whole list with an empty filter", async () => {
  scriptBridge({
    get_overview: () => makeOverview(),
    list_servers: () => [server("a", "eu"), server("b", "us")],
    get_autostart: () => false,
  });
  render(<App />);
  await userEvent.type(await screen.findByPlaceholderText("Filter by region..."), "us");
  expect(screen.queryByText("a")).toBeNull();
  await userEvent.click(screen.getByRole("button", { name: "Settings" }));
  await userEvent.click(screen.getByRole("button", { name: "Back" }));
  expect(screen.getByPlaceholderText("Filter by region...")).toHaveValue("");
  expect(screen.getByText("a")).toBeInTheDocument();
});

it("a failed kill-switch apply leaves the toggles showing what the daemon has", async () => {
  scriptBridge({
    get_overview: () => makeOverview({ killSwitch: { enabled: false, allowLan: false } }),
    list_servers: () => [],
    get_autostart: () => false,
    set_kill_switch: () => Promise.reject({ code: "internal", message: "Failed to apply the firewall policy" }),
  });
  render(<App />);
  await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
  const killSwitch = screen.getByRole("checkbox", { name: "Kill Switch" });
  await userEvent.click(killSwitch);
  expect(await screen.findByText("Failed to apply the firewall policy")).toBeInTheDocument();
  // The banner comes with the failed apply; the toggles follow once the same
  // action has read the overview again and ended.
  await waitFor(() => {
    expect(killSwitch).not.toBeChecked();
    expect(killSwitch).toBeEnabled();
  });
  expect(screen.getByRole("checkbox", { name: "Allow LAN" })).toBeDisabled();
});
