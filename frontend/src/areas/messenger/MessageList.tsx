import { Component, memo, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { ru } from "../../i18n/ru";
import { Spinner } from "../../ui/States";
import { afterPaint } from "../../ui/VirtualList";
import { useMessages } from "./api";
import { MessageRowView, type RowActions } from "./MessageRow";
import { buildRows, RowReuse, type PendingMessage, type Row } from "./model";
import type { Message } from "./types";

const t = ru.messenger;

// The list holds the rows it has made, one after another in flow, as tall
// as the web view lays them out: scrolling through them then only paints,
// where making and placing the rows that scroll in cost every frame that
// brought them as much again. The rows loaded but not yet made come in a
// slice at a time after a frame has painted, so no frame pays for many;
// those above the view push it down, and the list scrolls by as much in
// the same frame (the web view does not keep the view still by itself).
//
// HELD_MAX bounds what a conversation holds: a long history read back
// through stays about as large as a page of that many bubbles, which the
// web view scrolls as smoothly, and a change of the list's width lays out
// no more than that in one frame. Past it the far end is let go.
export const HELD_MAX = 6000;
// What an opened conversation makes at once: more than a screen of the
// shortest rows, so the first frame shows a full view.
const FIRST_ROWS = 30;
// The slice's size follows what a slice costs: about this much a frame
// leaves the frame's paint its time.
const SLICE_MS = 3;
const SLICE_MIN = 2;
const SLICE_MAX = 60;
// Rows are grouped in blocks: a slice added above lays out its block and
// the blocks' column, not every row held, and a render passes over the
// blocks it did not change.
const BLOCK = 48;
// An older page is asked for while the view is within this many screens
// of the oldest loaded message, rows not yet made counted at about this
// height, so that a quick scroll finds it there.
const OLDER_AHEAD_SCREENS = 8;
const ROW_GUESS = 48;
// Within this much of the end the list counts as at its end, and follows
// new messages.
const STUCK_PX = 80;

// Where what the list holds starts and ends, by the rows' keys: pages
// coming in above and messages below move the indices, not the rows held.
// toEnd holds what arrives at the end as well.
export interface Held {
  fromKey: string;
  toKey: string;
  toEnd: boolean;
  // The row the blocks are counted from, so that rows added at either
  // end do not move the others into other blocks.
  originKey: string;
}

export interface Span {
  from: number;
  to: number;
}

export function resolveHeld(held: Held | null, index: ReadonlyMap<string, number>, count: number): Span | null {
  if (!held || count === 0) return null;
  const from = index.get(held.fromKey);
  const to = held.toEnd ? count - 1 : index.get(held.toKey);
  if (from === undefined || to === undefined || from > to) return null;
  return { from, to };
}

// The rows of the view's neighbourhood, made afresh: the opened list's
// newest, or those around a message jumped to.
export function freshHeld(rows: readonly Row[], around: number): Held {
  const n = rows.length;
  const to = around < 0 ? n - 1 : Math.min(n - 1, around + FIRST_ROWS / 2);
  const from = Math.max(0, (around < 0 ? n : to + 1) - FIRST_ROWS);
  return { fromKey: rows[from]!.key, toKey: rows[to]!.key, toEnd: to === n - 1, originKey: rows[from]!.key };
}

// Where the next slice goes: toward an end of the rows held that the view
// is near, else upward through what is loaded while the bound allows.
export function nextSlice(span: Span, count: number, size: number, near: { top: boolean; bottom: boolean }): Span | null {
  const held = span.to - span.from + 1;
  const up = span.from > 0;
  const down = span.to < count - 1;
  let { from, to } = span;
  if (down && near.bottom) to = Math.min(count - 1, to + size);
  else if (up && (near.top || held < HELD_MAX)) from = Math.max(0, from - size);
  else if (down && held < HELD_MAX) to = Math.min(count - 1, to + size);
  else return null;
  const over = to - from + 1 - HELD_MAX;
  if (over > 0) {
    if (from < span.from) to -= over;
    else from += over;
  }
  return { from, to };
}

// Whether the view is within three screens of the top or the end of the
// rows held.
function nearEnds(el: HTMLElement) {
  const screen = 3 * Math.max(el.clientHeight, 1);
  return { top: el.scrollTop < screen, bottom: el.scrollHeight - el.scrollTop - el.clientHeight < screen };
}

function heldOf(rows: readonly Row[], s: Span, originKey: string): Held {
  return { fromKey: rows[s.from]!.key, toKey: rows[s.to]!.key, toEnd: s.to === rows.length - 1, originKey };
}

// Only this mark follows an older page's fetch starting: the view above
// renders once a page, when it has come.
function OlderMark({ conversationID, hasOlder, any }: { conversationID: number; hasOlder: boolean; any: boolean }) {
  const loading = useMessages(conversationID).isFetchingNextPage;
  return (
    <div className="msgr-messages__top">
      {loading ? <Spinner label={t.loadingOlder} /> : !hasOlder && any ? <span className="msgr-messages__start">{t.historyStart}</span> : null}
    </div>
  );
}

const Block = memo(function Block({ rows, act }: { rows: readonly Row[]; act: RowActions }) {
  return (
    <div className="msgr-block">
      {rows.map((r) => (
        <div key={r.key} className="msgr-row" data-key={r.key}>
          <MessageRowView row={r} act={act} />
        </div>
      ))}
    </div>
  );
});

// The row at the top of the view and how far below the list's top edge it
// sits, or that the list sits at its end.
export type Anchor = { end: true } | { end: false; el: Element; y: number };

function topOf(el: Element, list: Element): number {
  return el.getBoundingClientRect().top - list.getBoundingClientRect().top;
}

// The first row whose bottom is below the list's top edge: the blocks in
// order, then the rows in that block, each halved.
function firstInView(list: Element, track: Element): Element | null {
  const edge = list.getBoundingClientRect().top;
  const below = (e: Element) => e.getBoundingClientRect().bottom > edge;
  const search = (items: HTMLCollection): Element | null => {
    let lo = 0;
    let hi = items.length - 1;
    let found: Element | null = null;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (below(items[mid]!)) {
        found = items[mid]!;
        hi = mid - 1;
      } else lo = mid + 1;
    }
    return found;
  };
  const block = search(track.children);
  return block && search(block.children);
}

// Read before React changes the rows (the layout then is the painted one)
// and put back after, in the same frame: the row that was at the top of
// the view stays where it was, or the list stays at its end.
class KeepView extends Component<{ list: () => HTMLElement | null; track: () => HTMLElement | null; children: ReactNode }> {
  override getSnapshotBeforeUpdate(): Anchor | null {
    const list = this.props.list();
    const track = this.props.track();
    return list && track ? anchorOf(list, track) : null;
  }
  override componentDidUpdate(_p: unknown, _s: unknown, anchor: Anchor | null) {
    const list = this.props.list();
    if (list && anchor) restoreView(list, anchor);
  }
  override render() {
    return this.props.children;
  }
}

function atEnd(list: HTMLElement) {
  return list.scrollHeight - list.scrollTop - list.clientHeight < STUCK_PX;
}

function anchorOf(list: HTMLElement, track: Element): Anchor | null {
  if (atEnd(list)) return { end: true };
  const el = firstInView(list, track);
  return el ? { end: false, el, y: topOf(el, list) } : null;
}

export function restoreView(list: HTMLElement, anchor: Anchor) {
  kept.set(list, anchor);
  if (anchor.end) {
    list.scrollTop = list.scrollHeight;
    keptTop.set(list, list.scrollTop);
    return;
  }
  if (!anchor.el.isConnected) return;
  const moved = topOf(anchor.el, list) - anchor.y;
  if (moved !== 0) {
    list.scrollTop += moved;
    keptTop.set(list, list.scrollTop);
  }
}

// Where the list last scrolled itself to keep its view: the scroll events
// that brings are not the player's.
const keptTop = new WeakMap<Element, number>();
// The view as the list last saw it: a row that grows by itself later (a
// link's preview that came) moves what is below it, and the list puts the
// view back as its track's size changes.
const kept = new WeakMap<Element, Anchor>();

// The rows of the open conversation, grouped into blocks by their place
// counted from the origin row; a block whose rows are those it had keeps
// its array, so its render is skipped.
function useBlocks(rows: readonly Row[], span: Span | null, origin: number) {
  const last = useRef(new Map<number, Row[]>());
  return useMemo(() => {
    const out: { id: number; rows: Row[] }[] = [];
    if (!span) return out;
    const next = new Map<number, Row[]>();
    let cur: Row[] = [];
    let id = Math.floor((span.from - origin) / BLOCK);
    const flush = () => {
      const old = last.current.get(id);
      const same = old && old.length === cur.length && old.every((r, i) => r === cur[i]);
      const keep = same ? old : cur;
      next.set(id, keep);
      out.push({ id, rows: keep });
    };
    for (let i = span.from; i <= span.to; i++) {
      const b = Math.floor((i - origin) / BLOCK);
      if (b !== id) {
        flush();
        cur = [];
        id = b;
      }
      cur.push(rows[i]!);
    }
    flush();
    last.current = next;
    return out;
  }, [rows, span, origin]);
}

export function MessageList({ conversationID, messages, pending, hasOlder, onOlder, act, jumpTo, onJumped, schedule = afterPaint }: {
  conversationID: number;
  messages: Message[];
  pending: PendingMessage[];
  hasOlder: boolean;
  // Asked again while a page is on its way, the same fetch answers.
  onOlder: () => Promise<unknown>;
  act: RowActions;
  jumpTo: number;
  onJumped: () => void;
  // When the next slice of rows is made; a test steps it by hand.
  schedule?: (f: () => void) => () => void;
}) {
  const [reuse] = useState(() => new RowReuse());
  const rows = useMemo(() => buildRows(messages, pending, { reuse, olderToCome: hasOlder }), [messages, pending, hasOlder, reuse]);
  const index = useMemo(() => new Map(rows.map((r, i) => [r.key, i])), [rows]);
  const parent = useRef<HTMLDivElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const [tick, rerender] = useReducer((n: number) => n + 1, 0);

  const held = useRef<Held | null>(null);
  const heldFor = useRef(0);
  if (heldFor.current !== conversationID) {
    heldFor.current = conversationID;
    held.current = null;
  }
  let span = resolveHeld(held.current, index, rows.length);
  if (!span && rows.length > 0) {
    held.current = freshHeld(rows, -1);
    span = resolveHeld(held.current, index, rows.length);
  }
  // A fresh span object only when it changed, for the blocks' memo.
  const spanRef = useRef<Span | null>(null);
  if (!span || !spanRef.current || span.from !== spanRef.current.from || span.to !== spanRef.current.to) spanRef.current = span;
  span = spanRef.current;
  // A block counted from a row that went away would move every row held
  // into another block: the count starts again from the first row held.
  if (held.current && span && !index.has(held.current.originKey)) held.current = { ...held.current, originKey: rows[span.from]!.key };
  const origin = held.current ? (index.get(held.current.originKey) ?? 0) : 0;
  const blocks = useBlocks(rows, span, origin);

  const sliceSize = useRef(8);
  const asked = useRef(false);
  const latest = useRef({ rows, index, hasOlder, onOlder });
  latest.current = { rows, index, hasOlder, onOlder };

  // An older page once the view comes near the oldest loaded message, or
  // once the player scrolls to near the top of the rows made: on the way
  // up, those not yet made come within a few frames.
  const older = () => {
    const el = parent.current;
    const l = latest.current;
    const s = resolveHeld(held.current, l.index, l.rows.length);
    if (!el || !s || !l.hasOlder) return;
    const screen = Math.max(el.clientHeight, 1);
    nearTop.current = Math.max(400, screen * 1.5);
    if (asked.current) return;
    if (!wanted.current && el.scrollTop + s.from * ROW_GUESS > OLDER_AHEAD_SCREENS * screen) return;
    asked.current = true;
    wanted.current = false;
    void l.onOlder().finally(() => {
      asked.current = false;
      // A wish made while the page was on its way is looked at again once
      // the page has rendered: asked at once, the fetch would see the list
      // from before it and answer at once again, without end.
      if (wanted.current) requestAnimationFrame(() => olderRef.current());
    });
  };
  const wanted = useRef(false);
  const nearTop = useRef(900);
  const sliced = useRef(false);
  const olderRef = useRef(older);
  olderRef.current = older;

  // The list's geometry is read once a frame, at its start, before anything
  // changes it: not in the scroll event, which may come right after a
  // render and would have the web view lay out twice.
  useEffect(() => {
    const el = parent.current;
    if (!el) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      const a = track.current && anchorOf(el, track.current);
      if (a) kept.set(el, a);
      olderRef.current();
      // Past the bound the slices stop until the view comes near an end
      // of the rows held; then they start again.
      const l = latest.current;
      const s = resolveHeld(held.current, l.index, l.rows.length);
      if (!sliced.current && s && nextSlice(s, l.rows.length, 1, nearEnds(el))) rerender();
    };
    const onScroll = () => {
      // The player's own scroll near the top asks for the page even if the
      // list moves the view again before the next frame; asked while a
      // page is on its way, the wish waits for that page. Nothing renders
      // in this handler, so the position read here costs no layout.
      const top = el.scrollTop;
      if (top !== keptTop.get(el) && top < nearTop.current) wanted.current = true;
      if (!frame) frame = requestAnimationFrame(read);
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    kept.set(el, { end: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(() => {
      const a = kept.get(el);
      if (a) restoreView(el, a);
    }) : null;
    if (track.current) ro?.observe(track.current);
    return () => {
      ro?.disconnect();
      el.removeEventListener("scroll", onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  // Opening shows the newest.
  const shownFor = useRef(0);
  useLayoutEffect(() => {
    const el = parent.current;
    if (!el || rows.length === 0 || shownFor.current === conversationID) return;
    shownFor.current = conversationID;
    el.scrollTop = el.scrollHeight;
    kept.set(el, { end: true });
  }, [conversationID, rows.length]);

  // The next slice, after the frame this render goes into has painted.
  const from = span?.from ?? 0;
  const to = span?.to ?? -1;
  useEffect(() => {
    const el = parent.current;
    if (!el || to < 0) return;
    if (!nextSlice({ from, to }, rows.length, 1, { top: true, bottom: true })) {
      olderRef.current();
      return;
    }
    sliced.current = true;
    const cancel = schedule(() => {
      sliced.current = false;
      const l = latest.current;
      const s = resolveHeld(held.current, l.index, l.rows.length);
      const next = s && nextSlice(s, l.rows.length, sliceSize.current, nearEnds(el));
      if (!s || !next || !held.current) return;
      const started = performance.now();
      held.current = heldOf(l.rows, next, held.current.originKey);
      flushSync(rerender);
      const took = performance.now() - started;
      sliceSize.current = Math.round(Math.min(SLICE_MAX, Math.max(SLICE_MIN, took < SLICE_MS / 2 ? sliceSize.current * 1.5 : took > SLICE_MS ? sliceSize.current * 0.6 : sliceSize.current)));
      olderRef.current();
    });
    return () => {
      sliced.current = false;
      cancel();
    };
    // tick: a render asked for to start the slices again.
  }, [from, to, rows.length, schedule, tick]);

  // A found message: older pages load until it is there, then it comes
  // into view and is marked for a moment; one the list does not hold has
  // the rows around it made first.
  const jumped = useRef(onJumped);
  jumped.current = onJumped;
  useLayoutEffect(() => {
    if (jumpTo <= 0) return;
    const i = rows.findIndex((r) => r.kind === "message" && r.message.seq === jumpTo);
    if (i < 0) {
      if (hasOlder) void latest.current.onOlder();
      else jumped.current();
      return;
    }
    if (!span || i < span.from || i > span.to) {
      held.current = freshHeld(rows, i);
      rerender();
      return;
    }
    const list = parent.current;
    const el = track.current?.querySelector(`[data-key="${rows[i]!.key}"]`);
    if (list && el) {
      list.scrollTop += topOf(el, list) - (list.clientHeight - el.getBoundingClientRect().height) / 2;
      const a = track.current && anchorOf(list, track.current);
      if (a) kept.set(list, a);
    }
    jumped.current();
  }, [jumpTo, rows, hasOlder, span]);

  return (
    <div className="msgr-messages" ref={parent} role="log" aria-label={t.messages} data-testid="messenger-messages" data-oldest={messages[0]?.seq ?? 0} data-has-older={hasOlder} tabIndex={0}>
      <OlderMark conversationID={conversationID} hasOlder={hasOlder} any={rows.length > 0} />
      <KeepView list={() => parent.current} track={() => track.current}>
        <div ref={track}>
          {blocks.map((b) => (
            <Block key={b.id} rows={b.rows} act={act} />
          ))}
        </div>
      </KeepView>
    </div>
  );
}
