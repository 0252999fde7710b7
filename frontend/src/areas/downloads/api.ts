// The queue through the push job of the downloads service: a full snapshot
// first, then the changed tasks; a resync brings a full snapshot again.
// The job is the page's for as long as one component watches it.
import { useEffect, useSyncExternalStore } from "react";
import { useMutation } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { onEvent } from "../../bridge/events";
import { applyUpdate, emptyStats, fromSnapshot, type Queue } from "./model";
import type { Snapshot, SnapshotEvent, UpdateEvent } from "./types";

const getSnapshot = method("downloads", "Service", "GetSnapshot");
const startPush = method("downloads", "Service", "StartPush");
const stopJob = method("downloads", "Service", "Stop");
const cancelAll = method("downloads", "Service", "CancelAll");

// Every task, not the first few: the panel is virtualised.
const LIMIT = 0;
const PUSH_PERIOD_MS = 250;

let queue: Queue = fromSnapshot({ stats: emptyStats, tasks: [] });
const listeners = new Set<() => void>();
let watchers = 0;
let stopCurrent: (() => void) | null = null;

function publish(next: Queue) {
  queue = next;
  listeners.forEach((l) => l());
}

function start() {
  let jobId: string | null = null;
  let stopped = false;
  const mine = (e: { id: string }) => jobId === null || e.id === jobId;
  const offs = [
    onEvent<SnapshotEvent>("download:init", (e) => mine(e) && publish(fromSnapshot(e.snapshot))),
    onEvent<SnapshotEvent>("download:resync", (e) => mine(e) && publish(fromSnapshot(e.snapshot))),
    onEvent<UpdateEvent>("download:update", (e) => mine(e) && publish(applyUpdate(queue, e))),
  ];
  void getSnapshot<Snapshot>(LIMIT).then((s) => {
    if (!stopped && jobId === null) publish(fromSnapshot(s));
  }, () => {});
  void startPush<string>(PUSH_PERIOD_MS, LIMIT).then(
    (id) => {
      if (stopped) void stopJob(id);
      else jobId = id;
    },
    () => {},
  );
  return () => {
    stopped = true;
    offs.forEach((off) => off());
    if (jobId) void stopJob(jobId).catch(() => {});
  };
}

function watch(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useDownloadQueue(): Queue {
  useEffect(() => {
    if (watchers++ === 0) stopCurrent = start();
    return () => {
      if (--watchers === 0) {
        stopCurrent?.();
        stopCurrent = null;
      }
    };
  }, []);
  return useSyncExternalStore(watch, () => queue);
}

export function useCancelAll() {
  return useMutation({ mutationFn: () => cancelAll<null>() });
}
