import type { AppError } from "../types";

/** "-" for null, absent and the empty string; otherwise the value as text. */
export function displayValue(value: string | number | null | undefined): string {
  return value === null || value === undefined || value === "" ? "-" : String(value);
}

export function ErrorBanner({ error }: { error: AppError | null }) {
  if (!error) return null;
  return (
    <div className="error-banner">
      <span>{error.message}</span>
    </div>
  );
}
