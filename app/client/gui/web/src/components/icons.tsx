import type { ReactNode } from "react";

function LineIcon({ children }: { children: ReactNode }) {
  return (
    <svg
      width="22"
      height="22"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export function GearIcon() {
  return (
    <LineIcon>
      <path d="M19.5 12.7L21.8 14.2L20.5 17.3L17.8 16.8L16.8 17.8L17.3 20.5L14.2 21.8L12.7 19.5L11.3 19.5L9.8 21.8L6.7 20.5L7.2 17.8L6.2 16.8L3.5 17.3L2.2 14.2L4.5 12.7L4.5 11.3L2.2 9.8L3.5 6.7L6.2 7.2L7.2 6.2L6.7 3.5L9.8 2.2L11.3 4.5L12.7 4.5L14.2 2.2L17.3 3.5L16.8 6.2L17.8 7.2L20.5 6.7L21.8 9.8L19.5 11.3Z" />
      <circle cx="12" cy="12" r="3" />
    </LineIcon>
  );
}

export function ChevronLeftIcon() {
  return (
    <LineIcon>
      <polyline points="15 18 9 12 15 6" />
    </LineIcon>
  );
}
