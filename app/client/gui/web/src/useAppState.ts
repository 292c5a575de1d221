import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "./api";
import type { AppError, Overview, ServerView } from "./types";

export type BusyAction = "login" | "logout" | "connect" | "disconnect" | "kill_switch" | "autostart";

export interface AppState {
  initialized: boolean;
  overview: Overview | null;
  servers: ServerView[];
  autostart: boolean | null;
  error: AppError | null;
  serversError: AppError | null;
  busyAction: BusyAction | null;
}

const initialState: AppState = {
  initialized: false,
  overview: null,
  servers: [],
  autostart: null,
  error: null,
  serversError: null,
  busyAction: null,
};

/** Poll intervals in milliseconds. */
const POLL_CONNECTING_MS = 1000;
const POLL_MS = 5000;
const POLL_BACKOFF_MAX_MS = 30000;

/**
 * The delay before the next overview poll: 1 s while a connection is being
 * set up, 5 s otherwise; after failed reads it starts at 5 s and doubles with
 * each further failure, up to 30 s.
 */
function pollDelay(overview: Overview | null, failures: number): number {
  if (failures > 0) return Math.min(POLL_MS * 2 ** (failures - 1), POLL_BACKOFF_MAX_MS);
  return overview?.connection.state === "connecting" ? POLL_CONNECTING_MS : POLL_MS;
}

export function useAppState() {
  const [state, setState] = useState<AppState>(initialState);
  const merge = useCallback((patch: Partial<AppState>) => setState((s) => ({ ...s, ...patch })), []);
  const actionInFlight = useRef(false);
  // Consecutive failed overview reads; any successful read resets it.
  const overviewFailures = useRef(0);
  // Bumped after every poll outcome so that the polling effect schedules the next one.
  const [pollRound, setPollRound] = useState(0);

  const readOverview = useCallback(async (): Promise<Overview> => {
    try {
      const overview = await api.getOverview();
      overviewFailures.current = 0;
      return overview;
    } catch (e) {
      overviewFailures.current += 1;
      throw e;
    }
  }, []);

  const refreshOverview = useCallback(async () => {
    try {
      merge({ overview: await readOverview(), error: null });
    } catch (e) {
      merge({ overview: null, error: e as AppError });
    }
  }, [merge, readOverview]);

  const refreshServers = useCallback(
    async (region?: string) => {
      try {
        merge({ servers: await api.listServers(region || undefined), serversError: null });
      } catch (e) {
        merge({ servers: [], serversError: e as AppError });
      }
    },
    [merge],
  );

  const refreshAutostart = useCallback(async () => {
    try {
      merge({ autostart: await api.getAutostart() });
    } catch {
      merge({ autostart: null });
    }
  }, [merge]);

  const runAction = useCallback(
    async (name: BusyAction, body: () => Promise<void>) => {
      if (actionInFlight.current) return;
      actionInFlight.current = true;
      merge({ busyAction: name, error: null });
      try {
        await body();
      } catch (e) {
        merge({ error: e as AppError });
      } finally {
        actionInFlight.current = false;
        merge({ busyAction: null });
      }
    },
    [merge],
  );

  /** Runs a daemon command, then stores a fresh overview. */
  const commandThenOverview = useCallback(
    (name: BusyAction, command: () => Promise<unknown>) =>
      runAction(name, async () => {
        await command();
        merge({ overview: await readOverview(), error: null });
      }),
    [runAction, merge, readOverview],
  );

  const login = useCallback(
    (username: string, password: string) => commandThenOverview("login", () => api.login(username, password)),
    [commandThenOverview],
  );
  const logout = useCallback(() => commandThenOverview("logout", () => api.logout()), [commandThenOverview]);
  const connect = useCallback(
    (serverId?: string) => {
      const id = typeof serverId === "string" ? serverId.trim() : "";
      return commandThenOverview("connect", () => api.connect(id || undefined));
    },
    [commandThenOverview],
  );
  const disconnect = useCallback(() => commandThenOverview("disconnect", () => api.disconnect()), [commandThenOverview]);

  // A failed apply must not leave the window showing a protection that is not
  // in force: the overview is read once more (keeping the failure in the
  // banner), so the settings toggles follow what the daemon really has.
  const applyKillSwitch = useCallback(
    (enabled: boolean, allowLan: boolean) =>
      runAction("kill_switch", async () => {
        try {
          await api.setKillSwitch(enabled, allowLan);
        } catch (failure) {
          try {
            merge({ overview: await readOverview() });
          } catch {
            // The overview already held stays; the apply failure is what the banner shows.
          }
          throw failure;
        }
        merge({ overview: await readOverview(), error: null });
      }),
    [runAction, merge, readOverview],
  );

  const setAutostart = useCallback(
    (enabled: boolean) =>
      runAction("autostart", async () => {
        merge({ autostart: await api.setAutostart(enabled), error: null });
      }),
    [runAction, merge],
  );

  // Start-up: the three loads run together; the page leaves its loading
  // screen once all have settled.
  useEffect(() => {
    let cancelled = false;
    void Promise.allSettled([refreshOverview(), refreshServers(), refreshAutostart()]).then(() => {
      if (!cancelled) merge({ initialized: true });
    });
    return () => {
      cancelled = true;
    };
  }, [refreshOverview, refreshServers, refreshAutostart, merge]);

  // Polling: one single-shot timer, restarted whenever the overview changes
  // and after every poll, whatever its outcome (also when it was dropped
  // because an action was running).
  const { initialized, overview } = state;
  useEffect(() => {
    if (!initialized) return;
    let cancelled = false;
    const timer = setTimeout(async () => {
      if (!actionInFlight.current) await refreshOverview();
      if (!cancelled) setPollRound((n) => n + 1);
    }, pollDelay(overview, overviewFailures.current));
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [initialized, overview, pollRound, refreshOverview]);

  return { state, refreshOverview, refreshServers, login, logout, connect, disconnect, applyKillSwitch, setAutostart };
}
