import { useCallback, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import "./ui.css";

// A list that renders only the rows in view, for lists that can grow past a
// screen (thousands of rows). Rows have one fixed height.
//
// Each row is placed where it belongs on a layer of its own, unless flow is
// given: then the rows follow one another after a padding as tall as the
// rows above them, and each place on screen keeps its row element, which
// shows whichever item comes there. A web view without compositing paints
// every layer in view on each scrolled frame, a layer a row costing about
// as much as the row itself, and rows made anew for the items scrolling in
// cost their frame as much again; but a flow row is no containing block
// for anything placed absolutely inside it, and what a row's component
// keeps belongs to its place, not to its item.
//
// A list of at most wholeUpTo items comes to hold all its rows, in flow:
// the rows in view show first, and the rest are added a few at a time
// after frames have painted. Scrolling it then only paints, as a page
// that holds the whole list does, where making the rows that scroll in
// cost a frame as much as painting it; what it holds grows with the list,
// so the bound is what the page can keep and render again at once.
export function VirtualList<T>({
  items,
  rowHeight,
  getKey,
  renderRow,
  label,
  testId,
  overscan = 8,
  flow = false,
  wholeUpTo = 0,
}: {
  items: readonly T[];
  rowHeight: number;
  getKey: (item: T, index: number) => string | number;
  renderRow: (item: T, index: number) => ReactNode;
  label: string;
  testId?: string;
  overscan?: number;
  flow?: boolean;
  wholeUpTo?: number;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const count = items.length;
  const growing = wholeUpTo > 0 && count <= wholeUpTo;
  const held = useRef<Span | null>(null);
  const heldItems = useRef(items);
  const [, grown] = useReducer((n: number) => n + 1, 0);
  // Other items (a search, another order) start from the rows in view
  // again: rendering every row held anew would cost the change its frames.
  if (heldItems.current !== items) {
    heldItems.current = items;
    held.current = null;
  }
  const whole = growing && covers(held.current, count);
  const virtualizer = useVirtualizer({
    // A list that holds every row has nothing to follow on a scroll; the
    // virtualiser still keeps the place scrolled to, for when it has again.
    count: whole ? 0 : count,
    getScrollElement: () => parent.current,
    estimateSize: () => rowHeight,
    // A new function would make the virtualiser measure every item again
    // on each scroll event.
    getItemKey: useCallback((i: number) => getKey(items[i]!, i), [getKey, items]),
    overscan,
    // Before the first layout (and in tests) the list shows a screenful.
    initialRect: { width: 800, height: rowHeight * 12 },
  });
  const shown = virtualizer.getVirtualItems();
  const span = growing ? join(held.current, shown.length ? { from: shown[0]!.index, to: shown[shown.length - 1]!.index } : null, count) : null;
  held.current = span;
  const spanFrom = span?.from ?? 0;
  const spanTo = span?.to ?? -1;
  useEffect(() => {
    if (!growing || covers({ from: spanFrom, to: spanTo }, count)) return;
    return afterPaint(() => {
      held.current = widen(held.current, count);
      grown();
    });
  }, [growing, spanFrom, spanTo, count]);
  // The same elements when the rows held are: the virtualiser renders the
  // list again as a scroll starts and ends.
  const rows = useMemo(() => {
    if (!growing) return null;
    const out: ReactNode[] = [];
    for (let i = spanFrom; i <= spanTo; i++)
      out.push(
        <div key={flow ? i : getKey(items[i]!, i)} role="listitem" className="kx-vlist__row" style={{ height: rowHeight }}>
          {renderRow(items[i]!, i)}
        </div>,
      );
    return out;
  }, [growing, spanFrom, spanTo, flow, getKey, items, rowHeight, renderRow]);
  const place = flow
    ? () => ({ height: rowHeight })
    : (start: number) => ({ position: "absolute", top: 0, left: 0, right: 0, height: rowHeight, transform: `translateY(${start}px)` }) as const;
  return (
    <div className={flow || span ? "kx-vlist kx-vlist--flow" : "kx-vlist"} ref={parent} role="list" aria-label={label} data-testid={testId} tabIndex={0}>
      {span ? (
        <div style={{ height: count * rowHeight, paddingTop: span.from * rowHeight }}>{rows}</div>
      ) : (
        <div style={flow ? { height: virtualizer.getTotalSize(), paddingTop: shown[0]?.start ?? 0 } : { height: virtualizer.getTotalSize(), position: "relative" }}>
          {shown.map((v) => (
            <div key={flow ? v.index - shown[0]!.index : v.key} role="listitem" className="kx-vlist__row" style={place(v.start)}>
              {renderRow(items[v.index]!, v.index)}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

// The rows a growing list holds, first to last.
interface Span {
  from: number;
  to: number;
}

function covers(s: Span | null, count: number) {
  return s !== null && s.from <= 0 && s.to >= count - 1;
}

// The rows held joined with those in view. A view that neither meets nor
// touches them starts the rows afresh: the rows between would all be made
// in the one frame.
function join(held: Span | null, view: Span | null, count: number): Span | null {
  const h = held && { from: held.from, to: Math.min(held.to, count - 1) };
  const kept = h && h.from <= h.to ? h : null;
  if (!kept) return view;
  if (!view) return kept;
  if (view.from > kept.to + 1 || view.to < kept.from - 1) return view;
  return { from: Math.min(kept.from, view.from), to: Math.max(kept.to, view.to) };
}

// Rows a growing list adds at a time: about what a scrolled frame of a
// list that only renders its view makes anyway.
const GROW_ROWS = 2;

function widen(s: Span | null, count: number): Span | null {
  if (!s) return s;
  let { from, to } = s;
  for (let n = 0; n < GROW_ROWS; n++) {
    if (to < count - 1 && (n % 2 === 0 || from <= 0)) to++;
    else if (from > 0) from--;
  }
  return { from, to };
}

// Runs f once the page is idle, or else once a frame has painted, so that
// it does not hold up the next frame; gives the means to call it off.
function afterPaint(f: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(f);
    return () => cancelIdleCallback(id);
  }
  let on = true;
  const raf = requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      if (on) f();
    };
    ch.port2.postMessage(0);
  });
  return () => {
    on = false;
    cancelAnimationFrame(raf);
  };
}
