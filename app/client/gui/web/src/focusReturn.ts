import { useEffect, useLayoutEffect, useRef } from "react";

const CONTROLS = "button, input, select, textarea, a[href], [tabindex]";

function usable(e: Element | null | undefined): e is HTMLElement {
  return e instanceof HTMLElement && e.isConnected && !(e as HTMLButtonElement).disabled && !e.closest("[hidden]");
}

/** True when the keyboard focus is nowhere a person can use: the page, or a control that went away or was disabled. */
function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !usable(active);
}

/**
 * Gives the keyboard focus back after an action and after a change of screen.
 * A control is disabled while an action runs, or goes away with its screen,
 * and the browser then drops the focus to the page; when that has happened,
 * the focus goes back to the control that was used, or else to the nearest
 * control of those the page had when the action began, or else to the first
 * control of the screen shown. A focus that the person moved elsewhere in the
 * meantime stays where it is.
 */
export function useFocusReturn(busy: boolean, screen: string) {
  const used = useRef<HTMLElement | null>(null);
  const controls = useRef<Element[]>([]);
  const wasBusy = useRef(busy);
  const shownScreen = useRef(screen);

  useEffect(() => {
    const remember = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && e.target !== document.body) used.current = e.target;
    };
    document.addEventListener("focusin", remember);
    return () => document.removeEventListener("focusin", remember);
  }, []);

  useLayoutEffect(() => {
    const began = busy && !wasBusy.current;
    const ended = !busy && wasBusy.current;
    // Not at start-up: the first screen keeps the page's own focus.
    const screenChanged = screen !== shownScreen.current && shownScreen.current !== "loading";
    wasBusy.current = busy;
    shownScreen.current = screen;
    if (began) controls.current = [...document.querySelectorAll(CONTROLS)];
    if (busy || !(ended || screenChanged) || !focusLost()) return;

    const first = () => [...document.querySelectorAll(CONTROLS)].find(usable);
    (nearest(used.current, ended ? controls.current : []) ?? first())?.focus();
  }, [busy, screen]);
}

/** The control itself when it can still be used, else the closest usable one in `order` (the next before the previous). */
function nearest(control: HTMLElement | null, order: Element[]): HTMLElement | null {
  if (usable(control)) return control;
  const at = control ? order.indexOf(control) : -1;
  if (at < 0) return null;
  for (let d = 1; d < order.length; d++) {
    for (const e of [order[at + d], order[at - d]]) if (usable(e)) return e;
  }
  return null;
}
