import { useCallback, useRef, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import "./ui.css";

// A list that renders only the rows in view, for lists that can grow past a
// screen (thousands of rows). Rows have one fixed height.
export function VirtualList<T>({
  items,
  rowHeight,
  getKey,
  renderRow,
  label,
  testId,
  overscan = 8,
}: {
  items: readonly T[];
  rowHeight: number;
  getKey: (item: T, index: number) => string | number;
  renderRow: (item: T, index: number) => ReactNode;
  label: string;
  testId?: string;
  overscan?: number;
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
  return (
    <div className="kx-vlist" ref={parent} role="list" aria-label={label} data-testid={testId} tabIndex={0}>
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((v) => (
          <div
            key={v.key}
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
