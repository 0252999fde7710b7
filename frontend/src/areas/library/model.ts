import type { GameState, InstallProgress, LibraryItem, MinecraftStatus, PackInfo, PlayStats } from "./types";

export type SortKey = "lastPlayed" | "name" | "playTime" | "version";

// Game versions compare by their numeric parts ("1.20.10" after "1.20.9");
// anything that is not a number falls back to text order.
export function compareVersions(a: string, b: string): number {
  const pa = a.split(/[.\-_ ]/);
  const pb = b.split(/[.\-_ ]/);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? "";
    const y = pb[i] ?? "";
    const nx = /^\d+$/.test(x) ? Number(x) : NaN;
    const ny = /^\d+$/.test(y) ? Number(y) : NaN;
    if (!Number.isNaN(nx) && !Number.isNaN(ny)) {
      if (nx !== ny) return nx - ny;
    } else if (x !== y) {
      return x.localeCompare(y, "ru");
    }
  }
  return 0;
}

// The packs and the installed versions as one list of tiles, each with its
// play time and last launch from the statistics (packs keyed by pack id,
// versions by version id, letter case aside).
export function libraryItems(packs: readonly PackInfo[], versions: readonly string[], stats: PlayStats | undefined): LibraryItem[] {
  const byKey = new Map<string, { seconds: number; lastPlayedAt: number }>();
  for (const e of stats?.entries ?? []) byKey.set(`${e.kind}:${e.key.toLowerCase()}`, e);
  const out: LibraryItem[] = [];
  for (const p of packs) {
    if (!p.packId) continue;
    const s = byKey.get(`modpack:${p.packId.toLowerCase()}`);
    out.push({
      kind: "pack",
      id: p.packId,
      name: p.name || p.packId,
      icon: p.icon,
      version: p.version ?? "",
      loader: p.modloader ?? "",
      lastPlayedAt: s?.lastPlayedAt ?? 0,
      seconds: s?.seconds ?? 0,
      canEdit: p.catEdit,
    });
  }
  for (const v of versions) {
    const s = byKey.get(`vanilla:${v.toLowerCase()}`);
    out.push({ kind: "version", id: v, name: v, version: v, loader: "", lastPlayedAt: s?.lastPlayedAt ?? 0, seconds: s?.seconds ?? 0, canEdit: false });
  }
  return out;
}

export function filterAndSort(items: readonly LibraryItem[], query: string, sort: SortKey): LibraryItem[] {
  const q = query.trim().toLowerCase();
  const shown = q
    ? items.filter((i) => i.name.toLowerCase().includes(q) || i.version.toLowerCase().includes(q) || i.loader.toLowerCase().includes(q))
    : [...items];
  const byName = (a: LibraryItem, b: LibraryItem) => a.name.localeCompare(b.name, "ru", { sensitivity: "base", numeric: true });
  const cmp: Record<SortKey, (a: LibraryItem, b: LibraryItem) => number> = {
    name: byName,
    lastPlayed: (a, b) => b.lastPlayedAt - a.lastPlayedAt || byName(a, b),
    playTime: (a, b) => b.seconds - a.seconds || byName(a, b),
    version: (a, b) => compareVersions(b.version, a.version) || byName(a, b),
  };
  return shown.sort(cmp[sort]);
}

// Splits tiles into rows of a grid for a list that renders only the rows
// in view.
export function gridRows<T>(items: readonly T[], columns: number): T[][] {
  const n = Math.max(1, columns);
  const rows: T[][] = [];
  for (let i = 0; i < items.length; i += n) rows.push(items.slice(i, i + n));
  return rows;
}

// Whether a status belongs to the tile: a pack launch by its pack id, a
// version launch by its version without a pack.
export function statusIsFor(st: MinecraftStatus | undefined, item: Pick<LibraryItem, "kind" | "id">): boolean {
  if (!st || !st.jobId) return false;
  if (item.kind === "pack") return (st.packId ?? "").toLowerCase() === item.id.toLowerCase();
  return !st.packId && (st.version ?? "").toLowerCase() === item.id.toLowerCase();
}

export function isActive(state: GameState | undefined): boolean {
  return state === "launching" || state === "starting" || state === "running" || state === "stopping";
}

// Seconds the game has been running: from its first running report, the
// moment play statistics count from (an install before it is not play).
export function elapsedSeconds(st: MinecraftStatus | undefined, nowMs: number): number {
  const from = st?.runningAt || st?.startedAt;
  if (!from) return 0;
  return Math.max(0, Math.floor(nowMs / 1000) - from);
}

// The lines of the game's console the page has read, and where to read on.
export interface FollowedLog {
  path: string;
  next: number;
  lines: string[];
}

export const emptyLog: FollowedLog = { path: "", next: 0, lines: [] };

// Lines kept on the page; the log folder has the rest.
export const kLogLines = 5000;

// Folds one read of the console into what was read before: another file
// (a new session) or a read that did not continue where the last ended
// (the back end skipped ahead of a long log) starts over.
export function followLog(prev: FollowedLog, chunk: { path: string; from: number; next: number; text: string }, keep = kLogLines): FollowedLog {
  const continues = chunk.path === prev.path && chunk.from === prev.next;
  if (continues && chunk.text === "") return prev.next === chunk.next ? prev : { ...prev, next: chunk.next };
  const fresh = chunk.text === "" ? [] : chunk.text.replace(/\n$/, "").split("\n");
  const lines = continues ? prev.lines.concat(fresh) : fresh;
  return { path: chunk.path, next: chunk.next, lines: lines.length > keep ? lines.slice(lines.length - keep) : lines };
}

// The status of one install, read from "filesync:status", whose payload
// carries every detail of the install's report, the page's temporary id
// among them ("modpack:install:progress" has no such key); null for a
// report of another install or the clearing null.
export function ownInstallProgress(payload: unknown, tempId: string): InstallProgress | null {
  if (!tempId || !payload || typeof payload !== "object") return null;
  const d = payload as Record<string, unknown>;
  if (d.tempId !== tempId) return null;
  const status = typeof d.status === "string" ? d.status.trim() : "";
  const mode = typeof d.mode === "string" ? d.mode.trim() : "";
  return {
    stage: mode || status,
    status,
    packId: typeof d.packId === "string" ? d.packId : null,
    mode: mode || null,
    percent: typeof d.percent === "number" ? d.percent : null,
    message: typeof d.message === "string" ? d.message.trim() : "",
  };
}

// Keywords as the player types them: separated by commas or new lines,
// trimmed, each once whatever its letter case.
export function parseKeywords(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const w of text.split(/[,\n]/)) {
    const word = w.trim();
    const key = word.toLocaleLowerCase("ru");
    if (!word || seen.has(key)) continue;
    seen.add(key);
    out.push(word);
  }
  return out;
}
