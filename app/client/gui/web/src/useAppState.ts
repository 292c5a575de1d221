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

/** The outcome of one overview read. */
type OverviewOutcome = { overview: Overview } | { failure: AppError };

export function useAppState() {
  const [state, setState] = useState<AppState>(initialState);
  const merge = useCallback((patch: Partial<AppState>) => setState((s) => ({ ...s, ...patch })), []);
  const actionInFlight = useRef(false);
  // Consecutive failed overview reads; any successful read resets it.
  const overviewFailures = useRef(0);
  // Overview reads are numbered in the order they are sent. `overviewSettled`
  // is the number of the read whose outcome the state holds; a daemon command
  // raises it to the last number sent, since reads sent before the command may
  // describe the state from before it. An outcome whose number is not above it
  // is older than what the window shows and is dropped.
  const overviewSent = useRef(0);
  const overviewSettled = useRef(0);
  // Bumped after every poll outcome so that the polling effect schedules the next one.
  const [pollRound, setPollRound] = useState(0);

  /** Reads the overview and hands the outcome to `store`, unless a newer one has been stored meanwhile. */
  const readOverview = useCallback(async (store: (outcome: OverviewOutcome) => void) => {
    const number = ++overviewSent.current;
    let outcome: OverviewOutcome;
    try {
      outcome = { overview: await api.getOverview() };
    } catch (e) {
      outcome = { failure: e as AppError };
    }
    if (number <= overviewSettled.current) return;
    overviewSettled.current = number;
    overviewFailures.current = "failure" in outcome ? overviewFailures.current + 1 : 0;
    store(outcome);
  }, []);

  /** Called as a daemon command is sent: overview reads sent before it are outdated. */
  const outdateOverviewReads = useCallback(() => {
    overviewSettled.current = overviewSent.current;
  }, []);

  const refreshOverview = useCallback(
    () =>
      readOverview((o) =>
        merge("overview" in o ? { overview: o.overview, error: null } : { overview: null, error: o.failure }),
      ),
    [merge, readOverview],
  );

  /** The overview read that ends an action: a failure goes to the banner and the overview held stays. */
  const actionOverview = useCallback(
    () =>
      readOverview((o) => {
        if ("failure" in o) throw o.failure;
        merge({ overview: o.overview, error: null });
      }),
    [merge, readOverview],
  );

  // Server list reads are numbered as overview reads are: an answer older than
  // the one the state holds is dropped.
  const serversSent = useRef(0);
  const serversSettled = useRef(0);

  const refreshServers = useCallback(
    async (region?: string) => {
      const number = ++serversSent.current;
      let patch: Partial<AppState>;
      try {
        patch = { servers: await api.listServers(region || undefined), serversError: null };
      } catch (e) {
        patch = { servers: [], serversError: e as AppError };
      }
      if (number <= serversSettled.current) return;
      serversSettled.current = number;
      merge(patch);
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
        outdateOverviewReads();
        await command();
        await actionOverview();
      }),
    [runAction, outdateOverviewReads, actionOverview],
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
        outdateOverviewReads();
        try {
          await api.setKillSwitch(enabled, allowLan);
        } catch (failure) {
          // When this read fails too, the overview already held stays; the
          // apply failure is what the banner shows.
          await readOverview((o) => "overview" in o && merge({ overview: o.overview }));
          throw failure;
        }
        await actionOverview();
      }),
    [runAction, merge, readOverview, outdateOverviewReads, actionOverview],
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
