// The local path of a file or folder dropped from the desktop: the window
// gets it as a file:// address in the drop's uri list.
export function pathFromDrop(dt: Pick<DataTransfer, "getData"> | null): string | null {
  if (!dt) return null;
  const list = dt.getData("text/uri-list") || dt.getData("text/plain");
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    if (line.startsWith("/")) return line;
    try {
      const u = new URL(line);
      if (u.protocol === "file:" && (u.host === "" || u.host === "localhost")) return decodeURIComponent(u.pathname);
    } catch {
      // not an address: try the next line
    }
  }
  return null;
}
