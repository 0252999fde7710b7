import { useCallback, useRef, type ReactNode } from "react";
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
export function VirtualList<T>({
  items,
  rowHeight,
  getKey,
  renderRow,
  label,
  testId,
  overscan = 8,
  flow = false,
}: {
  items: readonly T[];
  rowHeight: number;
  getKey: (item: T, index: number) => string | number;
  renderRow: (item: T, index: number) => ReactNode;
  label: string;
  testId?: string;
  overscan?: number;
  flow?: boolean;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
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
  const place = flow
    ? () => ({ height: rowHeight })
    : (start: number) => ({ position: "absolute", top: 0, left: 0, right: 0, height: rowHeight, transform: `translateY(${start}px)` }) as const;
  return (
    <div className={flow ? "kx-vlist kx-vlist--flow" : "kx-vlist"} ref={parent} role="list" aria-label={label} data-testid={testId} tabIndex={0}>
      <div style={flow ? { height: virtualizer.getTotalSize(), paddingTop: shown[0]?.start ?? 0 } : { height: virtualizer.getTotalSize(), position: "relative" }}>
        {shown.map((v) => (
          <div key={flow ? v.index - shown[0]!.index : v.key} role="listitem" className="kx-vlist__row" style={place(v.start)}>
            {renderRow(items[v.index]!, v.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
