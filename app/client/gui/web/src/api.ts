import { invokeCommand } from "./invoke";
import { isBoolean, isOverview, isServerList } from "./shapes";
import type {
  AppError,
  ConnectResultView,
  KillSwitchView,
  LoginResultView,
  Overview,
  ServerView,
} from "./types";

/** Turns any rejection value into an error record. */
export function normalizeError(value: unknown): AppError {
  if (typeof value === "object" && value !== null) {
    const { code, message } = value as Record<string, unknown>;
    if (typeof code === "string" && typeof message === "string") return value as AppError;
  } else if (typeof value === "string") {
    return { code: "internal", message: value };
  }
  return { code: "internal", message: "Unknown error" };
}

/** Members whose value is undefined are left out, so the command sees the key as absent. */
function definedOnly(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined));
}

export async function callCommand<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await invokeCommand(name, args && definedOnly(args))) as T;
  } catch (e) {
    throw normalizeError(e);
  }
}

/** As callCommand, for an answer that a screen reads: one of another shape is a failure. */
async function callChecked<T>(name: string, isExpected: (v: unknown) => v is T, args?: Record<string, unknown>) {
  const value = await callCommand<unknown>(name, args);
  if (!isExpected(value)) throw { code: "internal", message: `Unexpected answer to ${name} from the desktop program` };
  return value;
}

export const api = {
  getOverview: () => callChecked<Overview>("get_overview", isOverview),
  login: (username: string, password: string) => callCommand<LoginResultView>("login", { username, password }),
  logout: () => callCommand<null>("logout"),
  listServers: (region?: string) => callChecked<ServerView[]>("list_servers", isServerList, { region }),
  connect: (serverId?: string) => callCommand<ConnectResultView>("connect", { serverId }),
  disconnect: () => callCommand<null>("disconnect"),
  setKillSwitch: (enabled: boolean, allowLan: boolean) =>
    callCommand<KillSwitchView>("set_kill_switch", { enabled, allowLan }),
  getAutostart: () => callChecked<boolean>("get_autostart", isBoolean),
  setAutostart: (enabled: boolean) => callChecked<boolean>("set_autostart", isBoolean, { enabled }),
};
