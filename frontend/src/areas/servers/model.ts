// Pure helpers of the servers area: what the pages compute from records.
import type { ServerPing } from "./types";

// The catalog's ping times are Unix seconds; some answers carry
// milliseconds. The chart wants seconds, in time order, one point a time.
export function historySeries(pings: readonly ServerPing[]): { times: number[]; online: number[] } {
  const byTime = new Map<number, number>();
  for (const p of pings) {
    if (!Number.isFinite(p.created_at) || p.created_at <= 0) continue;
    const t = p.created_at > 1e11 ? Math.floor(p.created_at / 1000) : p.created_at;
    byTime.set(t, p.status === false ? 0 : Math.max(0, p.online));
  }
  const times = [...byTime.keys()].sort((a, b) => a - b);
  return { times, online: times.map((t) => byTime.get(t)!) };
}

export function peak(values: readonly number[]): number {
  return values.reduce((m, v) => (v > m ? v : m), 0);
}

// A directory path as the file browser keeps it: no leading or trailing
// slash, no empty or dot segments ("" is the root).
export function joinPath(dir: string, name: string): string {
  return [...dir.split("/"), ...name.split("/")].filter((p) => p && p !== "." && p !== "..").join("/");
}

export function parentPath(dir: string): string {
  const parts = dir.split("/").filter(Boolean);
  parts.pop();
  return parts.join("/");
}

// A file name the player typed for a rename: one segment, no separators.
export function validFileName(name: string): boolean {
  const n = name.trim();
  return n.length > 0 && n.length <= 255 && !/[/\\]/.test(n) && n !== "." && n !== "..";
}

// Small text files open in the editor; the rest download.
const textExt = /\.(txt|properties|json|ya?ml|toml|cfg|conf|ini|log|md|sk|js|mcmeta|csv|xml|sh)$/i;
export function isEditable(name: string, size: number | undefined): boolean {
  return textExt.test(name) && (size ?? 0) <= 512 * 1024;
}

// A server's state word as the daemon and the API spell it, folded to the
// four the page shows.
export type PowerState = "running" | "starting" | "stopping" | "offline";
export function powerState(s: string | undefined): PowerState {
  switch ((s ?? "").toLowerCase()) {
    case "running":
    case "online":
      return "running";
    case "starting":
    case "installing":
      return "starting";
    case "stopping":
      return "stopping";
    default:
      return "offline";
  }
}

// The console keeps the last lines only, so a chatty server cannot grow
// the page without bound.
export const CONSOLE_LINES = 1000;
export function appendLines(lines: readonly string[], more: readonly string[]): string[] {
  const out = lines.concat(more);
  return out.length > CONSOLE_LINES ? out.slice(out.length - CONSOLE_LINES) : out;
}
