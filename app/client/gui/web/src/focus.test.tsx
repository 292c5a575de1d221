// Keyboard use: after an action, or a change of screen, the focus is on a
// control again, never left on the page itself.
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { expect, it, vi } from "vitest";
import { App } from "./App";
import { deferred, makeOverview, scriptBridge, server } from "./test/fixtures";

vi.mock("./invoke", () => ({ invokeCommand: vi.fn() }));

function daemon(loggedIn = true) {
  const state = { loggedIn, serverId: null as string | null };
  const connect = { gate: null as ReturnType<typeof deferred<unknown>> | null };
  scriptBridge({
    get_overview: () =>
      makeOverview({
        loggedIn: state.loggedIn,
        connection: state.serverId ? { state: "connected", serverId: state.serverId } : {},
      }),
    list_servers: () => [server("a-1", "eu"), server("b-1", "eu"), server("c-1", "us")],
    get_autostart: () => false,
    login: () => ((state.loggedIn = true), { accessExpiresAt: 1, refreshExpiresAt: 2 }),
    logout: () => ((state.loggedIn = false), null),
    connect: async ({ serverId }) => {
      await connect.gate?.promise;
      state.serverId = (serverId as string) ?? "a-1";
      return { serverId: state.serverId, assignedIp: null, externalIp: null };
    },
    disconnect: () => ((state.serverId = null), null),
    set_kill_switch: () => ({ enabled: false, allowLan: false }),
  });
  return connect;
}

it("a row's Connect turns into the disabled Active: the focus moves to the nearest row's Connect", async () => {
  daemon();
  render(<App />);
  const rowButton = (id: string) => screen.getByText(id).closest(".server-item")!.querySelector("button")!;
  await screen.findByText("b-1");
  rowButton("b-1").focus();
  await userEvent.keyboard("{Enter}");
  await screen.findByText("Active");
  expect(rowButton("b-1")).toBeDisabled();
  expect(document.activeElement).toBe(rowButton("c-1"));
});

it("signing in with the keyboard puts the focus on the main screen's first control; signing out on the user name", async () => {
  daemon(false);
  render(<App />);
  await userEvent.type(await screen.findByLabelText("Username"), "ada");
  await userEvent.type(screen.getByLabelText("Password"), "pw{Enter}");
  await screen.findByText("Quick Connect");
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Settings" }));

  await userEvent.keyboard("{Enter}");
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Back" }));
  screen.getByRole("button", { name: "Sign Out" }).focus();
  await userEvent.keyboard("{Enter}");
  await screen.findByText("Sign in to your account");
  expect(document.activeElement).toBe(screen.getByLabelText("Username"));
});

it("Back puts the focus on the Settings button that opened the settings", async () => {
  daemon();
  render(<App />);
  await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
  await userEvent.click(screen.getByRole("button", { name: "Back" }));
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Settings" }));
});

it("a focus the person moved elsewhere during the action stays there", async () => {
  const connect = daemon();
  connect.gate = deferred();
  render(<App />);
  await userEvent.click(await screen.findByText("Quick Connect"));
  const filter = screen.getByPlaceholderText("Filter by region...");
  await userEvent.click(filter);
  await act(async () => connect.gate!.resolve(null));
  await screen.findByText("Disconnect");
  expect(document.activeElement).toBe(filter);
});
