import { useCallback, useRef, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import "./ui.css";

// A list that renders only the rows in view, for lists that can grow past a
// screen (thousands of rows). Rows have one fixed height.
//
// With recycle, a row's element is kept for the next item that takes its
// place instead of being dropped and built anew, so a scroll changes the
// texts and attributes of the rows it brings in rather than creating their
// elements. Only for rows whose components hold no state of their own, or
// key it by their item, since a kept row meets a new item.
export function VirtualList<T>({
  items,
  rowHeight,
  getKey,
  renderRow,
  label,
  testId,
  overscan = 8,
  recycle = false,
}: {
  items: readonly T[];
  rowHeight: number;
  getKey: (item: T, index: number) => string | number;
  renderRow: (item: T, index: number) => ReactNode;
  label: string;
  testId?: string;
  overscan?: number;
  recycle?: boolean;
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
  const slots = useRef(1);
  slots.current = Math.max(slots.current, shown.length);
  return (
    <div className="kx-vlist" ref={parent} role="list" aria-label={label} data-testid={testId} tabIndex={0}>
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {shown.map((v) => (
          <div
            // Consecutive indices, no more of them than there are slots, have
            // different remainders, so the slots' keys stay unique; as the
            // count of slots only grows, a row keeps its slot while shown.
            key={recycle ? v.index % slots.current : v.key}
            role="listitem"
            className="kx-vlist__row"
            style={{ position: "absolute", top: 0, left: 0, right: 0, height: rowHeight, transform: `translateY(${v.start}px)` }}
          >
            {renderRow(items[v.index]!, v.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
