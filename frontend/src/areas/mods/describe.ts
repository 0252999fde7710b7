import { escapeHtml, markdownToHtml, sanitizeHtml, type SafeHtml } from "../../ui/markup";

export { markdownToHtml };

// A project's description as the catalogs give it: Modrinth's Markdown (which
// may carry raw HTML) or CurseForge's HTML. Either way the result goes
// through the sanitiser before it reaches the page: nothing from a catalog runs.

// The description as safe HTML: scripts, frames, forms, event handlers and
// any address that is not http(s) (javascript:, data: links) are dropped.
export function descriptionHtml(d: { descriptionHtml?: string; descriptionMd?: string; descriptionFormat?: string; summary?: string }): SafeHtml {
  let raw = "";
  const html = (d.descriptionHtml ?? "").trim();
  // Modrinth fills descriptionHtml with the body's address when it has one,
  // not with markup: only text that looks like markup is taken as HTML.
  if (html && html.includes("<")) raw = html;
  else if (d.descriptionMd) raw = markdownToHtml(d.descriptionMd);
  else if (d.summary) raw = `<p>${escapeHtml(d.summary)}</p>`;
  return sanitizeHtml(raw);
}
