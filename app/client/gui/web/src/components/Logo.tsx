// Brand graphics of our own drawing, filled in the current text colour.

const WORDMARK =
  "M4 34h34v126h70v34H4ZM138 194L188 34h36L274 194h-36l-10-32h-44l-10 32ZM194 130h24L206 91.6Z" +
  "M304 194V34h34l60 96V34h34v160h-34l-60-96v96ZM462 34h120v34h-43v126h-34V68H462Z" +
  "M612 194V34h66a45 45 0 0 1 17 86.7L732 194h-38l-32-70h-16v70ZM646 66v26h32a13 13 0 0 0 0-26Z" +
  "M762 34h104v32h-70v31h62v32h-62v31h70v34H762ZM896 34h34v126h70v34H896Z";

const MARK = "M381.85 0L763.69 136V392C763.69 604 604 744 381.85 800C159.69 744 0 604 0 392V136ZM292 212h96v282h154v96H292Z";

/** The wordmark. */
export function Logo({ className }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 1000 227.65" fill="currentColor" aria-hidden="true">
      <path fillRule="evenodd" d={WORDMARK} />
    </svg>
  );
}

/** The brand mark: a shield. */
export function LogoMark({ className }: { className: string }) {
  return (
    <svg className={className} viewBox="0 0 763.69 800" fill="currentColor" aria-hidden="true">
      <path fillRule="evenodd" d={MARK} />
    </svg>
  );
}
