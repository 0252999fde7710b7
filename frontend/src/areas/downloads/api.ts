// The queue through polling jobs of the downloads service. Its push jobs
// send an update for every burst of the manager's events, each with the
// whole list up to their limit: hundreds a second while files download,
// megabytes each for a long queue, more than the window can take. A
// polling job sends one snapshot a period instead. The panel polls the
// head of the list, where downloads run, and reads the whole list now and
// then for what lies behind it. Failed tasks are in neither, so each time
// the totals count a new failure the panel reads the failed tasks.
import { useEffect, useSyncExternalStore } from "react";
import { useMutation } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { onEvent } from "../../bridge/events";
import { applyUpdate, emptyStats, fromSnapshot, mergeFailed, replaceAll, type Queue } from "./model";
import type { DownloaderStats, Snapshot, SnapshotEvent } from "./types";

const getSnapshot = method("downloads", "Service", "GetSnapshot");
const getFailed = method("downloads", "Service", "GetFailed");
const startPoll = method("downloads", "Service", "Start");
const stopJob = method("downloads", "Service", "Stop");
const cancelAll = method("downloads", "Service", "CancelAll");

interface FeedOptions {
  // Tasks per tick, from the head of the list.
  head: number;
  periodMs: number;
  // How often the whole list is read; 0: never.
  fullEveryMs: number;
  // At most this many failed tasks read at each new failure count; 0: never.
  failedLimit: number;
}

function sameStats(a: DownloaderStats, b: DownloaderStats): boolean {
  return (
    a.BytesDone === b.BytesDone &&
    a.BytesKnown === b.BytesKnown &&
    a.SpeedBytesPerS === b.SpeedBytesPerS &&
    countsOf(a) === countsOf(b)
  );
}

function countsOf(s: DownloaderStats): string {
  return `${s.ActiveDownloads}/${s.Queued}/${s.Completed}/${s.Failed}`;
}

// One polling job shared by every component that watches the feed, stopped
// when the last one goes away.
function makeFeed({ head, periodMs, fullEveryMs, failedLimit }: FeedOptions) {
  let queue: Queue = fromSnapshot({ stats: emptyStats, tasks: [] });
  const listeners = new Set<() => void>();
  let watchers = 0;
  let stop: (() => void) | null = null;
  let refresh: () => void = () => {};

  // The failure count the last read of the failed tasks was made for: one
  // read for each new count, whether or not it brought every failure.
  let failedReadFor = 0;
  let failedReading = false;
  let live = false;

  // A tick that brought nothing new (a queue waiting on the network)
  // leaves the copy as it is, so nothing on the page renders again.
  const publish = (next: Queue) => {
    if (next.tasks === queue.tasks && sameStats(next.stats, queue.stats)) return;
    queue = next;
    listeners.forEach((l) => l());
    readFailures();
  };

  const readFailures = () => {
    const counted = queue.stats.Failed;
    // A new batch counts from 0 again.
    if (counted === 0) failedReadFor = 0;
    if (failedLimit <= 0 || !live || failedReading || counted === failedReadFor) return;
    failedReading = true;
    failedReadFor = counted;
    void getFailed<Snapshot>(failedLimit)
      .then(
        (s) => live && publish(mergeFailed(queue, s.tasks)),
        () => {
          failedReadFor = 0;
        },
      )
      .finally(() => {
        failedReading = false;
      });
  };

  const start = () => {
    let jobId: string | null = null;
    let stopped = false;
    live = true;
    failedReadFor = 0;
    // The window's other jobs tick too; until this one's id is known its
    // ticks cannot be told apart and wait for the next one.
    const off = onEvent<SnapshotEvent>("download:tick", (e) => {
      if (e.id === jobId) publish(applyUpdate(queue, { id: e.id, stats: e.snapshot.stats, tasks: e.snapshot.tasks }));
    });
    // Behind the head only a change of the counts (one more done, failed
    // or started) can move a task, and done tasks leave the service's list
    // a few seconds after; so the whole list is read again only when the
    // counts differ from those of the last whole read or the copy holds
    // done tasks: parsing 20,000 records every few seconds while nothing
    // moved cost the scrolling its frames.
    let readFor = "";
    const readAll = (always: boolean) => {
      if (!always && countsOf(queue.stats) === readFor && !queue.tasks.some((t) => t.Status === "done")) return;
      void getSnapshot<Snapshot>(fullEveryMs > 0 ? 0 : head).then(
        (s) => {
          if (stopped) return;
          readFor = countsOf(s.stats);
          publish(fullEveryMs > 0 ? replaceAll(queue, s) : fromSnapshot(s));
        },
        () => {},
      );
    };
    refresh = () => readAll(true);
    readAll(true);
    const timer = fullEveryMs > 0 ? setInterval(() => readAll(false), fullEveryMs) : undefined;
    // The page loads while the back end starts its services, and a job
    // asked for before the downloads service is up is refused; without
    // another ask the feed would stand at its first read for the whole
    // session (a queue of thousands never showed as running).
    let retry: ReturnType<typeof setTimeout> | undefined;
    const begin = () => {
      retry = undefined;
      void startPoll<string>(periodMs, head).then(
        (id) => {
          if (stopped) void stopJob(id).catch(() => {});
          else jobId = id;
        },
        () => {
          if (!stopped) retry = setTimeout(begin, periodMs);
        },
      );
    };
    begin();
    return () => {
      stopped = true;
      live = false;
      off();
      clearTimeout(retry);
      clearInterval(timer);
      refresh = () => {};
      if (jobId) void stopJob(jobId).catch(() => {});
    };
  };

  const subscribe = (l: () => void) => {
    listeners.add(l);
    return () => listeners.delete(l);
  };

  function useFeed(): Queue {
    useEffect(() => {
      if (watchers++ === 0) stop = start();
      return () => {
        if (--watchers === 0) {
          stop?.();
          stop = null;
        }
      };
    }, []);
    return useSyncExternalStore(subscribe, () => queue);
  }
  return { useFeed, refresh: () => refresh() };
}

// Every task, for the panel's virtualised list.
const panelFeed = makeFeed({ head: 300, periodMs: 500, fullEveryMs: 4000, failedLimit: 300 });
export const useDownloadQueue = panelFeed.useFeed;

// The totals alone, for the status strip: one task a tick.
const totalsFeed = makeFeed({ head: 1, periodMs: 1000, fullEveryMs: 0, failedLimit: 0 });
export function useDownloadTotals(): DownloaderStats {
  return totalsFeed.useFeed().stats;
}

export function useCancelAll() {
  return useMutation({
    mutationFn: () => cancelAll<null>(),
    // What is left shows at once, not at the next full read.
    onSettled: () => {
      panelFeed.refresh();
      totalsFeed.refresh();
    },
  });
}
