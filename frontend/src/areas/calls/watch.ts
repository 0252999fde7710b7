// The shared video's clock: a position known at one moment runs on while
// the video plays.
import type { WatchState } from "./types";

export function positionAt(w: WatchState, knownAtMs: number, nowMs: number): number {
  const run = w.playing ? Math.max(0, nowMs - knownAtMs) / 1000 : 0;
  const p = (w.position || 0) + run;
  return w.duration ? Math.min(w.duration, p) : p;
}

export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const mm = String(Math.floor(s / 60) % 60).padStart(h ? 2 : 1, "0");
  const ss = String(s % 60).padStart(2, "0");
  return h ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

// The video on its own site, at the shared position.
export function watchURL(w: WatchState, at: number): string {
  const t = Math.floor(Math.max(0, at));
  if (w.provider === "rutube") return `https://rutube.ru/video/${encodeURIComponent(w.content_id)}/?t=${t}`;
  return `https://www.youtube.com/watch?v=${encodeURIComponent(w.content_id)}&t=${t}s`;
}
