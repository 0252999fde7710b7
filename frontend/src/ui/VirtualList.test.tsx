import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { VirtualList } from "./VirtualList";

const items = Array.from({ length: 1000 }, (_, i) => `item-${i}`);
const ROW = 20;

function shownRows() {
  return screen.getAllByRole("listitem");
}

function scrollTo(top: number) {
  const list = screen.getByRole("list");
  list.scrollTop = top;
  fireEvent.scroll(list);
}

describe("VirtualList", () => {
  // jsdom lays nothing out: the list's box is given a screenful of ten rows.
  const sizes = { clientHeight: 10 * ROW, clientWidth: 400 } as const;
  const saved = new Map<string, PropertyDescriptor | undefined>();
  beforeAll(() => {
    for (const [name, value] of Object.entries(sizes)) {
      saved.set(name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name));
      Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => value });
    }
  });
  afterAll(() => {
    for (const [name, d] of saved) if (d) Object.defineProperty(HTMLElement.prototype, name, d);
  });

  it.each([false, true])("shows the items of the scrolled-to place in order (recycle %s)", (recycle) => {
    render(<VirtualList items={items} rowHeight={ROW} getKey={(s) => s} renderRow={(s) => <span>{s}</span>} label="list" overscan={2} recycle={recycle} />);
    for (const top of [0, 5000, 5000 + 3 * ROW, 200, 19_000]) {
      scrollTo(top);
      const first = Math.max(0, Math.floor(top / ROW) - 2);
      const rows = shownRows()
        .map((r) => ({ text: r.textContent, y: Number(/translateY\((\d+)px\)/.exec(r.style.transform)?.[1]) }))
        .sort((a, b) => a.y - b.y);
      expect(rows[0]).toEqual({ text: items[first], y: first * ROW });
      rows.forEach((r, i) => expect(r).toEqual({ text: items[first + i], y: (first + i) * ROW }));
    }
  });

  it("keeps the row elements for the items a scroll brings in", () => {
    render(<VirtualList items={items} rowHeight={ROW} getKey={(s) => s} renderRow={(s) => <span>{s}</span>} label="list" overscan={2} recycle />);
    scrollTo(4000);
    const before = new Set(shownRows());
    scrollTo(4000 + 5 * ROW);
    const after = shownRows();
    expect(after.length).toBe(before.size);
    after.forEach((r) => expect(before.has(r)).toBe(true));
    expect(after.map((r) => r.textContent)).toContain(items[4000 / ROW + 5 + 10]);
  });
});
