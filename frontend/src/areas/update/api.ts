// The self-update's state, from the App's update methods and the update
// events: one store, so the banner, the status strip and the page agree.
import { useEffect, useSyncExternalStore } from "react";
import { method } from "../../bridge/call";
import { onEvent } from "../../bridge/events";
import type { LauncherUpdateStatus, UpdateEvent, UpdateProgress } from "./types";

const check = method("main", "App", "CheckLauncherUpdate");
const download = method("main", "App", "DownloadLauncherUpdate");
const install = method("main", "App", "StartLauncherUpdate");

export type Phase = "idle" | "checking" | "available" | "none" | "downloading" | "downloaded" | "installing" | "started" | "failed";

export interface UpdateState {
  phase: Phase;
  status: LauncherUpdateStatus | null;
  progress: UpdateProgress | null;
  error: string | null;
}

let state: UpdateState = { phase: "idle", status: null, progress: null, error: null };
const listeners = new Set<() => void>();
function publish(patch: Partial<UpdateState>) {
  state = { ...state, ...patch };
  listeners.forEach((l) => l());
}

// What a status says of where the update stands.
function phaseOf(st: LauncherUpdateStatus, fallback: Phase): Phase {
  if (!st.status) return "failed";
  if (st.packagePath) return "downloaded";
  if (st.updateAvailable) return "available";
  return fallback;
}

function failure(st: LauncherUpdateStatus): string | null {
  return st.status ? null : (st.message ?? "");
}

export function applyUpdateEvent(e: UpdateEvent) {
  switch (e.step) {
    // A failure's text stays until the player acts again: the back end's
    // own loop may report an older step right after it.
    case "checked":
      publish({ status: e.status, phase: phaseOf(e.status, "none"), error: failure(e.status) ?? state.error });
      break;
    case "not_required":
      publish({ status: e.status, phase: "none" });
      break;
    case "downloading":
      publish({ status: e.status, phase: "downloading" });
      break;
    case "downloaded":
      publish({ status: e.status, phase: "downloaded", progress: null });
      break;
    case "started":
      publish({ status: e.status, phase: "started", error: null });
      break;
    case "check_failed":
    case "start_failed":
      publish({ status: e.status, phase: "failed", error: e.status.message ?? "" });
      break;
  }
}

let subscribed = 0;
let checkedOnce = false;
// The update's events, and one check when the window first shows: the back
// end's own background check may have told its news before the page
// listened.
export function useUpdateEvents() {
  useEffect(() => {
    if (subscribed++ > 0)
      return () => {
        subscribed--;
      };
    const offs = [
      onEvent<UpdateEvent>("launcher:update", applyUpdateEvent),
      onEvent<UpdateProgress>("launcher:update:progress", (p) => publish({ progress: p, phase: "downloading" })),
    ];
    if (!checkedOnce) {
      checkedOnce = true;
      void updateActions.check();
    }
    return () => {
      subscribed--;
      offs.forEach((o) => o());
    };
  }, []);
}

export function useUpdateState(): UpdateState {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => state,
  );
}

async function run(busy: Phase, fn: () => Promise<LauncherUpdateStatus>, done: Phase) {
  publish({ phase: busy, error: null, ...(busy === "downloading" ? { progress: null } : {}) });
  try {
    const st = await fn();
    publish({ status: st, phase: phaseOf(st, done), error: failure(st) });
  } catch (err) {
    publish({ phase: "failed", error: err instanceof Error ? err.message : String(err) });
  }
}

export const updateActions = {
  check: () => run("checking", () => check<LauncherUpdateStatus>(), "none"),
  download: () => run("downloading", () => download<LauncherUpdateStatus>(), "downloaded"),
  install: () =>
    run(
      "installing",
      async () => {
        const st = await install<LauncherUpdateStatus>();
        return st.status ? { ...st, packagePath: undefined, updateAvailable: false } : st;
      },
      "started",
    ),
};
