// Local paths of files dropped from the desktop: the window gets them as
// file:// addresses in the drop's uri list (a plain path also counts).
export function pathsFromDrop(dt: Pick<DataTransfer, "getData"> | null): string[] {
  if (!dt) return [];
  const out: string[] = [];
  for (const raw of (dt.getData("text/uri-list") || dt.getData("text/plain")).split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    if (line.startsWith("/")) {
      out.push(line);
      continue;
    }
    try {
      const u = new URL(line);
      if (u.protocol === "file:" && (u.host === "" || u.host === "localhost")) out.push(decodeURIComponent(u.pathname));
    } catch {
      // not an address
    }
  }
  return out;
}
