// A read's answer replaces what the page holds: the chat list as the
// server had it when asked, a conversation's pages built on the pages the
// read began from (an older page goes after them). A change put in while
// the read was on its way — a live message, an edit, a deletion — would be
// gone once it lands. Such changes are kept until the read lands and made
// again, in their order, over its answer, before anything draws it. Every
// change given here can be made twice: it puts a message in by id or sets
// what it changes.
import type { Query, QueryCache, QueryClient, QueryKey } from "@tanstack/react-query";

export type PagesChange<T> = (d: T | undefined) => T | undefined;

const held = new WeakMap<Query, PagesChange<unknown>[]>();
const watched = new WeakSet<QueryCache>();

export function changeDuringRead<T>(qc: QueryClient, key: QueryKey, change: PagesChange<T>) {
  qc.setQueryData<T>(key, change);
  const query = qc.getQueryCache().find({ queryKey: key, exact: true });
  // A paused read is on its way too: it goes on where it stopped.
  if (!query || query.state.fetchStatus === "idle") return;
  watch(qc);
  let changes = held.get(query);
  if (!changes) held.set(query, (changes = []));
  changes.push(change as PagesChange<unknown>);
}

function watch(qc: QueryClient) {
  const cache = qc.getQueryCache();
  if (watched.has(cache)) return;
  watched.add(cache);
  cache.subscribe((e) => {
    if (e.type !== "updated" || e.query.state.fetchStatus !== "idle") return;
    const changes = held.get(e.query);
    if (!changes) return;
    held.delete(e.query);
    // A failed or called-off read leaves the pages as the changes made
    // them; only a read's own answer stands on the pages it began from.
    if (e.action.type !== "success" || e.action.manual) return;
    qc.setQueryData(e.query.queryKey, (d: unknown) => changes.reduce((out, change) => change(out), d));
  });
}
