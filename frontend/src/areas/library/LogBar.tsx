import type { ReactNode } from "react";
import { ru } from "../../i18n/ru";

// A log's heading with its search box and, while searching, the number of
// matching lines; children are the log's own buttons.
export function LogBar({
  title,
  query,
  onQuery,
  matches,
  testId,
  children,
}: {
  title: string;
  query: string;
  onQuery: (q: string) => void;
  matches: number;
  testId?: string;
  children?: ReactNode;
}) {
  const label = ru.library.crash.logSearch;
  return (
    <div className="library-crash__logbar">
      <h3>{title}</h3>
      <input type="search" className="library-input" placeholder={label} aria-label={label} value={query} onChange={(e) => onQuery(e.currentTarget.value)} data-testid={testId} />
      {query.trim() && <span className="library-muted">{ru.library.crash.matches(matches)}</span>}
      {children}
    </div>
  );
}

