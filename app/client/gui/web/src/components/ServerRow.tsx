import { memo } from "react";
import type { ServerView } from "../types";

interface RowProps {
  server: ServerView;
  active: boolean;
  busy: boolean;
  onConnect: (serverId?: string) => void;
}

/**
 * A server row; it renders again only when one of its properties changes. Its
 * place in the list (aria-posinset, aria-setsize) is written by the list.
 */
export const ServerRow = memo(function ServerRow({ server, active, busy, onConnect }: RowProps) {
  const label = active ? "Active" : "Connect";
  return (
    <div className={active ? "server-item server-active" : "server-item"} role="listitem">
      <div className="server-info">
        <span className="server-id" title={server.id}>
          {server.id}
        </span>
        <span className="server-meta">
          {server.region} · {server.status} · {server.capacity}% load
        </span>
      </div>
      <button
        type="button"
        className={active ? "btn-sm btn-sm-active" : "btn-sm"}
        disabled={busy || active}
        aria-label={`${label} ${server.id}`}
        onClick={() => onConnect(server.id)}
      >
        {label}
      </button>
    </div>
  );
});
