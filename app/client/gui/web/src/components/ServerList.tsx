import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { ServerView } from "../types";
import { ServerRow } from "./ServerRow";

/** One shown row: the server and a key that stays with it across renders. */
export interface ServerEntry {
  server: ServerView;
  key: string;
}

/**
 * Keys for the rows of a list: "<n>:<id>" for the n-th server (from 0) with
 * that id. Ids may repeat in the daemon's list; the count keeps such rows
 * apart, and a key never depends on the position, so rows keep their
 * elements when the list is filtered.
 */
export function serverEntries(servers: ServerView[]): ServerEntry[] {
  const seen = new Map<string, number>();
  return servers.map((server) => {
    const n = seen.get(server.id) ?? 0;
    seen.set(server.id, n + 1);
    return { server, key: `${n}:${server.id}` };
  });
}

/** Rows rendered before the list has been laid out, and beyond each end of the visible part. */
const FIRST_ROWS = 40;
const OVERSCAN = 8;

interface ListProps {
  entries: ServerEntry[];
  /** Shown in place of the rows when there are none. */
  empty: ReactNode;
  /** The id of the server the connection uses; null when none is active. */
  activeId: string | null;
  busy: boolean;
  onConnect: (serverId?: string) => void;
}

interface Layout {
  top: number;
  height: number;
  /** One row's height plus the gap between rows. */
  step: number;
  gap: number;
}

/**
 * The scrolling server list. It holds the rows that can be seen, and a few
 * around them: all rows have the same height (their texts stay on one line),
 * so the rest of the list is two empty blocks of the right height above and
 * below.
 */
export function ServerList({ entries, empty, activeId, busy, onConnect }: ListProps) {
  const list = useRef<HTMLDivElement>(null);
  // All 0 until the list has been laid out (and always in a document without layout).
  const [layout, setLayout] = useState<Layout>({ top: 0, height: 0, step: 0, gap: 0 });

  // Measured after every render (the rows in the page may have changed) and
  // whenever the list scrolls or the window changes size.
  const measure = useRef(() => {});
  measure.current = () => {
    const element = list.current;
    if (!element) return;
    const row = element.querySelector(".server-item");
    const gap = parseFloat(getComputedStyle(element).rowGap) || 0;
    const height = row?.getBoundingClientRect().height ?? 0;
    setLayout((l) => {
      const next = {
        top: element.scrollTop,
        height: element.clientHeight,
        step: height > 0 ? height + gap : l.step,
        gap: height > 0 ? gap : l.gap,
      };
      return next.top === l.top && next.height === l.height && next.step === l.step && next.gap === l.gap ? l : next;
    });
  };
  useLayoutEffect(() => measure.current());
  useEffect(() => {
    const element = list.current;
    const onChange = () => measure.current();
    element?.addEventListener("scroll", onChange, { passive: true });
    window.addEventListener("resize", onChange);
    return () => {
      element?.removeEventListener("scroll", onChange);
      window.removeEventListener("resize", onChange);
    };
  }, []);

  const count = entries.length;
  const { top, height, step, gap } = layout;
  let start = 0;
  let end = Math.min(count, FIRST_ROWS);
  if (step > 0 && height > 0) {
    const visible = Math.ceil(height / step) + 1;
    start = Math.max(0, Math.min(Math.floor(top / step), count - visible) - OVERSCAN);
    end = Math.min(count, start + visible + 2 * OVERSCAN);
  }

  // Each row in the page says where it stands in the whole (filtered) list.
  // Written here rather than passed to the rows, so that a row whose place
  // changes (a filter, a longer list) does not render again.
  useLayoutEffect(() => {
    list.current?.querySelectorAll(":scope > .server-item").forEach((row, i) => {
      row.setAttribute("aria-posinset", String(start + i + 1));
      row.setAttribute("aria-setsize", String(count));
    });
  });

  // A block stands for its rows and the gaps between them; the list adds the gap next to it.
  // Their keys hold no ":", so they never meet a row's key.
  const spacer = (key: string, rows: number) =>
    rows > 0 && step > 0 ? <div key={key} aria-hidden="true" style={{ height: rows * step - gap, flexShrink: 0 }} /> : null;

  return (
    <div className="server-list" ref={list} role={count === 0 ? undefined : "list"}>
      {count === 0
        ? empty
        : [
            spacer("above", start),
            ...entries
              .slice(start, end)
              .map(({ server, key }) => (
                <ServerRow key={key} server={server} active={server.id === activeId} busy={busy} onConnect={onConnect} />
              )),
            spacer("below", count - end),
          ]}
    </div>
  );
}
