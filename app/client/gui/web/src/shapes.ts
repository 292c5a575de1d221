// Checks of the answers the screens read. The desktop program only ever sends
// well-formed view records, so these are a defence: an answer of another shape
// counts as a failed call instead of reaching a screen.
import type { Overview, ServerView } from "./types";

type Fields = Record<string, unknown>;

const isRecord = (v: unknown): v is Fields => typeof v === "object" && v !== null && !Array.isArray(v);
/** A text the screens show through displayValue: a string, null or absent. */
const isOptionalText = (v: unknown) => v === null || v === undefined || typeof v === "string";

export function isOverview(v: unknown): v is Overview {
  if (!isRecord(v)) return false;
  const { connection: c, auth: a, account: acc, killSwitch: k } = v;
  return (
    isRecord(c) &&
    typeof c.state === "string" &&
    [c.serverId, c.assignedIp, c.externalIp].every(isOptionalText) &&
    isRecord(a) &&
    typeof a.isLoggedIn === "boolean" &&
    isOptionalText(a.username) &&
    (acc === null ||
      acc === undefined ||
      (isRecord(acc) && [acc.email, acc.subscriptionPlan, acc.subscriptionStatus].every(isOptionalText))) &&
    isRecord(k) &&
    typeof k.enabled === "boolean" &&
    typeof k.allowLan === "boolean"
  );
}

function isServer(v: unknown): v is ServerView {
  return (
    isRecord(v) &&
    typeof v.id === "string" &&
    typeof v.region === "string" &&
    typeof v.status === "string" &&
    typeof v.capacity === "number"
  );
}

export const isServerList = (v: unknown): v is ServerView[] => Array.isArray(v) && v.every(isServer);

export const isBoolean = (v: unknown): v is boolean => typeof v === "boolean";
