// The one place that reaches the desktop program's command bridge. Tests
// replace this module; everything else calls through it.

type InvokeFn = (name: string, args?: Record<string, unknown>, options?: unknown) => Promise<unknown>;

declare global {
  interface Window {
    __qorvane?: { invoke?: InvokeFn };
  }
}

/**
 * Hands one command to the bridge that the desktop program injects into the
 * page. The bridge is looked up on every call, so a page that runs before the
 * bridge is installed, or outside the program, fails per call with a text.
 */
export function invokeCommand(name: string, args: Record<string, unknown> = {}, options?: unknown): Promise<unknown> {
  const invoke = window.__qorvane?.invoke;
  if (typeof invoke !== "function") {
    return Promise.reject("The desktop program's command bridge is not available");
  }
  return invoke(name, args, options);
}
