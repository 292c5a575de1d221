import { useMemo, useState } from "react";
import type { AppError, Overview, ServerView } from "../types";
import { displayValue, ErrorBanner } from "./common";
import { GearIcon } from "./icons";
import { LogoMark } from "./Logo";
import { ServerList, serverEntries, type ServerEntry } from "./ServerList";

interface Props {
  overview: Overview;
  servers: ServerView[];
  serversError: AppError | null;
  busy: boolean;
  error: AppError | null;
  onConnect: (serverId?: string) => void;
  onDisconnect: () => void;
  onRefreshServers: () => void;
  onSettings: () => void;
}

const STATUS_TEXT: Readonly<Record<string, string>> = {
  connected: "Connected",
  connecting: "Connecting...",
  disconnected: "Not connected",
};

/** The status heading for a connection state; "Not connected" for any state the table does not hold itself. */
function statusText(state: string): string {
  return Object.hasOwn(STATUS_TEXT, state) ? STATUS_TEXT[state] : STATUS_TEXT.disconnected;
}

/** A line of the status details, cut at the window's edge: its title holds the whole value. */
function Detail({ label, value }: { label: string; value: string | null }) {
  return (
    <span title={value || undefined}>
      {label}: {displayValue(value)}
    </span>
  );
}

/** Rows whose server's region contains the filter text, ignoring case; all of them for an empty filter. */
export function filterServers(entries: ServerEntry[], filter: string): ServerEntry[] {
  if (filter === "") return entries;
  const needle = filter.toLowerCase();
  return entries.filter((e) => e.server.region.toLowerCase().includes(needle));
}

export function Dashboard(props: Props) {
  const { overview, servers, serversError, busy, error, onConnect, onDisconnect, onRefreshServers, onSettings } = props;
  const [filter, setFilter] = useState("");
  const { state, serverId, assignedIp, externalIp } = overview.connection;
  const connected = state === "connected";
  const entries = useMemo(() => serverEntries(servers), [servers]);
  const shown = useMemo(() => filterServers(entries, filter), [entries, filter]);

  return (
    <div className="screen">
      <header className="app-header">
        <div className="header-brand">
          <LogoMark className="header-icon" />
          <span className="header-title">Lantrel</span>
        </div>
        <button type="button" className="btn-icon" aria-label="Settings" onClick={() => onSettings()}>
          <GearIcon />
        </button>
      </header>
      <ErrorBanner error={error} />
      <section className="status-section">
        <div className={`status-indicator status-${state}`}>
          <div className="status-dot" />
        </div>
        <h2 className="status-text">{statusText(state)}</h2>
        {connected && (
          <div className="status-details">
            <Detail label="Server" value={serverId} />
            <Detail label="IP" value={assignedIp} />
            <Detail label="External" value={externalIp} />
          </div>
        )}
        <div className="status-action">
          {connected ? (
            <button type="button" className="btn btn-outline btn-full" disabled={busy} onClick={() => onDisconnect()}>
              Disconnect
            </button>
          ) : (
            <button type="button" className="btn btn-primary btn-full" disabled={busy} onClick={() => onConnect()}>
              {state === "connecting" ? "Connecting..." : "Quick Connect"}
            </button>
          )}
        </div>
      </section>
      <section className="server-section">
        <div className="section-header">
          <h3>Servers</h3>
          <button type="button" className="btn-text" disabled={busy} onClick={() => onRefreshServers()}>
            Refresh
          </button>
        </div>
        <input
          type="text"
          className="server-filter"
          placeholder="Filter by region..."
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        {serversError && <p className="error-text">{serversError.message}</p>}
        <ServerList
          entries={shown}
          empty={<p className="empty-text">{servers.length === 0 ? "No servers available" : "No servers match filter"}</p>}
          activeId={connected ? serverId : null}
          busy={busy}
          onConnect={onConnect}
        />
      </section>
    </div>
  );
}
