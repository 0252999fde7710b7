import { useCallback, useEffect, useMemo, useRef, type ReactNode } from "react";
import type { InfiniteData, UseInfiniteQueryResult } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { PackageSearch, type LucideIcon } from "lucide-react";
import { errorText } from "../bridge/call";
import { EmptyState, ErrorState, Spinner } from "./States";
import "./pagedList.css";

export interface Page<T> {
  items: T[];
  total: number;
}

export type PagedQuery<T> = UseInfiniteQueryResult<InfiniteData<Page<T>>>;

// The results of every page read so far, in order, and the total the first
// page names (later pages may count differently while the index changes).
export function usePagedItems<T>(query: PagedQuery<T>): { items: T[]; total: number } {
  const { data } = query;
  return useMemo(() => ({ items: (data?.pages ?? []).flatMap((p) => p.items), total: data?.pages[0]?.total ?? 0 }), [data]);
}

export interface PagedListTexts {
  loading: string;
  errorTitle: string;
  retry: string;
  emptyTitle: string;
  emptyText?: string;
  loadingMore: string;
  label: string;
  total: (n: number) => string;
}

// Results of a paged search that reads the next page once the player
// scrolls to the end; only the rows in view are in the document. Test ids
// are `<testId>-results`, `<testId>-total` and `<testId>-empty`.
export function PagedList<T>({
  query,
  rowHeight,
  getKey,
  renderRow,
  texts,
  testId,
  className,
  emptyIcon = PackageSearch,
}: {
  query: PagedQuery<T>;
  rowHeight: number;
  getKey: (item: T) => string;
  renderRow: (item: T, index: number) => ReactNode;
  texts: PagedListTexts;
  testId: string;
  className?: string;
  emptyIcon?: LucideIcon;
}) {
  const { items, total } = usePagedItems(query);
  const { hasNextPage, isFetchingNextPage, fetchNextPage } = query;
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length + (hasNextPage ? 1 : 0),
    getScrollElement: () => parent.current,
    estimateSize: () => rowHeight,
    // A key function that changes on every render would have every row
    // measured again on each scroll event.
    getItemKey: useCallback((i: number) => (i < items.length ? getKey(items[i]!) : "\u0000more"), [getKey, items]),
    overscan: 6,
    initialRect: { width: 800, height: rowHeight * 8 },
  });
  const virtual = virtualizer.getVirtualItems();
  const lastIndex = virtual.length ? virtual[virtual.length - 1]!.index : -1;
  // The next page is asked for once the row after the last loaded one comes into view.
  useEffect(() => {
    if (hasNextPage && !isFetchingNextPage && lastIndex >= items.length - 1) void fetchNextPage();
  }, [lastIndex, items.length, hasNextPage, isFetchingNextPage, fetchNextPage]);

  if (query.isPending) return <div className="kx-paged__center"><Spinner label={texts.loading} /></div>;
  if (query.isError) {
    return (
      <div className="kx-paged__center">
        <ErrorState title={texts.errorTitle} message={errorText(query.error)} onRetry={() => void query.refetch()} retryLabel={texts.retry} />
      </div>
    );
  }
  if (!items.length) {
    return (
      <div className="kx-paged__center" data-testid={`${testId}-empty`}>
        <EmptyState icon={emptyIcon} title={texts.emptyTitle}>{texts.emptyText}</EmptyState>
      </div>
    );
  }
  return (
    <section className="kx-paged">
      <div className="kx-paged__total" data-testid={`${testId}-total`}>{texts.total(total)}</div>
      <div
        className={`kx-paged__list${className ? ` ${className}` : ""}`}
        ref={parent}
        role="list"
        aria-label={texts.label}
        data-testid={`${testId}-results`}
        tabIndex={0}
        aria-busy={query.isFetching}
      >
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtual.map((v) => {
            const item = v.index < items.length ? items[v.index] : undefined;
            return (
              <div key={v.key} role="listitem" className="kx-paged__row" style={{ height: rowHeight, transform: `translateY(${v.start}px)` }}>
                {item !== undefined ? renderRow(item, v.index) : <div className="kx-paged__more">{texts.loadingMore}</div>}
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}
