// The page's copy of the queue: tasks by their target path, in the order
// first seen, kept current from snapshots and updates.
import { ru } from "../../i18n/ru";
import type { DownloaderStats, Snapshot, TaskSnapshot, UpdateEvent } from "./types";

export interface Queue {
  stats: DownloaderStats;
  // Where each task stands in tasks, by its target path. Shared by the
  // copies made from one another and changed in place: only the newest
  // copy is ever read, and copying a map of 20,000 tasks on every tick
  // cost the panel's scrolling a frame each time.
  at: Map<string, number>;
  // In the order first seen; a new array whenever a task changes, for the
  // list to render from, and the same one (and the same records) when a
  // tick brought nothing new, so nothing renders again.
  tasks: TaskSnapshot[];
}

export const emptyStats: DownloaderStats = {
  BytesDone: 0,
  BytesKnown: 0,
  SpeedBytesPerS: 0,
  ActiveDownloads: 0,
  Queued: 0,
  Completed: 0,
  Failed: 0,
};

// A record the service sent again unchanged.
function same(a: TaskSnapshot, b: TaskSnapshot): boolean {
  return (
    a.Status === b.Status &&
    a.BytesDone === b.BytesDone &&
    a.BytesTotal === b.BytesTotal &&
    a.SpeedBps === b.SpeedBps &&
    a.Error === b.Error &&
    a.UpdatedAt === b.UpdatedAt &&
    a.Task.Size === b.Task.Size &&
    a.Task.URL === b.Task.URL &&
    a.Task.context?.title === b.Task.context?.title &&
    a.Task.context?.detail === b.Task.context?.detail
  );
}

export function fromSnapshot(s: Snapshot): Queue {
  const at = new Map<string, number>();
  const tasks: TaskSnapshot[] = [];
  for (const t of s.tasks) {
    const i = at.get(t.Task.Path);
    if (i === undefined) {
      at.set(t.Task.Path, tasks.length);
      tasks.push(t);
    } else {
      tasks[i] = t;
    }
  }
  return { stats: s.stats, at, tasks };
}

export function taskAt(q: Queue, path: string): TaskSnapshot | undefined {
  const i = q.at.get(path);
  return i === undefined ? undefined : q.tasks[i];
}

// A full list of what is worth showing replaces the page's copy; a failed
// task stays, with its error, after the service has stopped listing it.
// Records that did not change are the page's own, so their rows do not
// render again, and an unchanged list is the same list.
export function replaceAll(q: Queue, s: Snapshot): Queue {
  const listed = fromSnapshot(s);
  const kept = q.tasks.filter((t) => t.Status === "failed" && !listed.at.has(t.Task.Path));
  const next = kept.length === 0 ? listed : fromSnapshot({ stats: s.stats, tasks: [...kept, ...listed.tasks] });
  let changed = next.tasks.length !== q.tasks.length;
  for (let i = 0; i < next.tasks.length; i++) {
    const mine = q.tasks[i];
    const t = next.tasks[i]!;
    if (mine && mine.Task.Path === t.Task.Path && same(mine, t)) next.tasks[i] = mine;
    else changed = true;
  }
  return changed ? next : { ...q, stats: s.stats };
}

// The head of the list, or the tasks that changed: merged into the copy.
export function applyUpdate(q: Queue, u: UpdateEvent): Queue {
  let tasks: TaskSnapshot[] | null = null;
  for (const t of u.tasks) {
    const i = q.at.get(t.Task.Path);
    if (i === undefined) {
      tasks ??= q.tasks.slice();
      q.at.set(t.Task.Path, tasks.length);
      tasks.push(t);
    } else if (!same((tasks ?? q.tasks)[i]!, t)) {
      tasks ??= q.tasks.slice();
      tasks[i] = t;
    }
  }
  return { stats: u.stats, at: q.at, tasks: tasks ?? q.tasks };
}

// Failed tasks read on their own, since neither snapshots nor ticks list
// them: each takes its place in the copy, a new one goes first.
export function mergeFailed(q: Queue, failed: TaskSnapshot[]): Queue {
  const fresh = failed.filter((t) => t.Status === "failed" && taskAt(q, t.Task.Path)?.Status !== "failed");
  if (fresh.length === 0) return q;
  const added = fresh.filter((t) => !q.at.has(t.Task.Path));
  const known = fromSnapshot({ stats: q.stats, tasks: [...added, ...q.tasks] });
  for (const t of fresh) known.tasks[known.at.get(t.Task.Path)!] = t;
  return known;
}

export function isRunning(s: DownloaderStats): boolean {
  return s.ActiveDownloads > 0 || s.Queued > 0;
}

// Overall share done, or null while no size is known.
export function overallShare(s: DownloaderStats): number | null {
  return s.BytesKnown > 0 ? Math.min(1, s.BytesDone / s.BytesKnown) : null;
}

export function taskTitle(t: TaskSnapshot): string {
  const c = t.Task.context;
  if (c?.title) {
    const title = ru.downloads.titles[c.title] ?? c.title;
    return c.detail ? `${title} · ${c.detail}` : title;
  }
  const path = t.Task.Path;
  return path.slice(path.lastIndexOf("/") + 1) || path;
}

// The downloader's errors read as its own (English, with the address and
// hashes in them); the row says what happened in a few words. The texts
// matched are the downloader's and its HTTP layer's.
export function failureText(error: string): string {
  const f = ru.downloads.failures;
  const status = /\b(?:http|status)\s+(\d{3})\b/i.exec(error)?.[1];
  if (status) {
    const text = status === "404" || status === "410" ? f.notFound : status === "401" || status === "403" ? f.denied : status.startsWith("5") ? f.serverDown : f.status;
    return f.code(text, status);
  }
  const is = (re: RegExp) => re.test(error);
  if (is(/mismatch/i)) return f.damaged;
  if (is(/no space left/i)) return f.noSpace;
  if (is(/permission denied|read-only file system/i)) return f.noAccess;
  if (is(/^(?:create file|mkdir|rename):/i)) return f.disk;
  if (is(/timeout|deadline exceeded/i)) return f.slow;
  if (is(/tls:|x509|certificate/i)) return f.secure;
  if (is(/connection refused|no such host|network is unreachable|no route to host/i)) return f.offline;
  if (is(/connection reset|broken pipe|unexpected EOF|\bEOF\b/)) return f.cut;
  return f.other;
}
