/** The error record every failure turns into; screens show only `message`. */
export interface AppError {
  code: string;
  message: string;
}

export type ConnectionState = "disconnected" | "connecting" | "connected";

export interface DaemonView {
  running: boolean;
  version: string;
  uptimeSeconds: number;
}

export interface ConnectionView {
  state: ConnectionState;
  serverId: string | null;
  assignedIp: string | null;
  externalIp: string | null;
}

export interface AuthView {
  isLoggedIn: boolean;
  username: string | null;
  accessExpiresAt: number | null;
  refreshExpiresAt: number | null;
}

export interface AccountView {
  email: string | null;
  displayName: string | null;
  subscriptionPlan: string | null;
  subscriptionStatus: string | null;
  subscriptionRenewsAt: number | null;
  subscriptionIsRecurring: boolean;
}

export interface KillSwitchView {
  enabled: boolean;
  allowLan: boolean;
}

export interface Overview {
  daemon: DaemonView;
  connection: ConnectionView;
  auth: AuthView;
  account: AccountView | null;
  killSwitch: KillSwitchView;
}

export interface ServerView {
  id: string;
  region: string;
  status: string;
  capacity: number;
  publicApiAddress: string | null;
}

export interface LoginResultView {
  accessExpiresAt: number | null;
  refreshExpiresAt: number | null;
}

export interface ConnectResultView {
  serverId: string | null;
  assignedIp: string | null;
  externalIp: string | null;
}
