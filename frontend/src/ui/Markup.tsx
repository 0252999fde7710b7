import type { MouseEvent } from "react";
import { windowOps } from "../bridge/window";
import type { SafeHtml } from "./markup";

// A link in outside markup opens in the system browser, never in the
// launcher's own view; one that is not http(s) does nothing.
function openLinksOutside(e: MouseEvent<HTMLElement>) {
  const a = (e.target as HTMLElement).closest("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (/^https?:/i.test(href)) windowOps.openExternal(href);
}

// Outside markup on the page: only what passed the sanitiser's profile.
export function Markup({ html, className, testId }: { html: SafeHtml; className?: string; testId?: string }) {
  return (
    <div
      className={className}
      data-testid={testId}
      dir="auto"
      onClick={openLinksOutside}
      onAuxClick={openLinksOutside}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
