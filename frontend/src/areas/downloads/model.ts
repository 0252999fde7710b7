// The page's copy of the queue: tasks by their target path, in the order
// first seen, kept current from snapshots and updates.
import type { DownloaderStats, Snapshot, TaskSnapshot, UpdateEvent } from "./types";

export interface Queue {
  stats: DownloaderStats;
  order: string[];
  byPath: Map<string, TaskSnapshot>;
  // A new array whenever a task changes, for the list to render from.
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

export function fromSnapshot(s: Snapshot): Queue {
  const byPath = new Map<string, TaskSnapshot>();
  const order: string[] = [];
  for (const t of s.tasks) {
    if (!byPath.has(t.Task.Path)) order.push(t.Task.Path);
    byPath.set(t.Task.Path, t);
  }
  return { stats: s.stats, order, byPath, tasks: order.map((p) => byPath.get(p)!) };
}

// A full list of what is worth showing replaces the page's copy; a failed
// task stays, with its error, after the service has stopped listing it.
export function replaceAll(q: Queue, s: Snapshot): Queue {
  const next = fromSnapshot(s);
  const kept = q.tasks.filter((t) => t.Status === "failed" && !next.byPath.has(t.Task.Path));
  if (kept.length === 0) return next;
  return fromSnapshot({ stats: s.stats, tasks: [...kept, ...s.tasks] });
}

// The head of the list, or the tasks that changed: merged into the copy.
export function applyUpdate(q: Queue, u: UpdateEvent): Queue {
  if (u.tasks.length === 0) return { ...q, stats: u.stats };
  const byPath = new Map(q.byPath);
  const order = q.order.slice();
  let added = false;
  for (const t of u.tasks) {
    if (!byPath.has(t.Task.Path)) {
      order.push(t.Task.Path);
      added = true;
    }
    byPath.set(t.Task.Path, t);
  }
  const tasks = added ? order.map((p) => byPath.get(p)!) : q.tasks.map((t) => byPath.get(t.Task.Path)!);
  return { stats: u.stats, order, byPath, tasks };
}

// Failed tasks read on their own, since neither snapshots nor ticks list
// them: each takes its place in the copy, a new one goes first.
export function mergeFailed(q: Queue, failed: TaskSnapshot[]): Queue {
  const fresh = failed.filter((t) => t.Status === "failed" && q.byPath.get(t.Task.Path)?.Status !== "failed");
  if (fresh.length === 0) return q;
  const byPath = new Map(q.byPath);
  const added = fresh.filter((t) => !byPath.has(t.Task.Path)).map((t) => t.Task.Path);
  for (const t of fresh) byPath.set(t.Task.Path, t);
  const order = added.length > 0 ? [...added, ...q.order] : q.order;
  return { ...q, order, byPath, tasks: order.map((p) => byPath.get(p)!) };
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
  if (c?.title) return c.detail ? `${c.title} · ${c.detail}` : c.title;
  const path = t.Task.Path;
  return path.slice(path.lastIndexOf("/") + 1) || path;
}
