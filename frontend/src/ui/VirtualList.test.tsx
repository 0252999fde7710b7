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

  it("shows the items of each scrolled-to place in order, where they belong", () => {
    render(<VirtualList items={items} rowHeight={ROW} getKey={(s) => s} renderRow={(s) => <span>{s}</span>} label="list" overscan={2} />);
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

  it("in flow shows the items of each scrolled-to place in order after a padding of the rows above, in the same row elements", () => {
    render(<VirtualList items={items} rowHeight={ROW} getKey={(s) => s} renderRow={(s) => <span>{s}</span>} label="list" overscan={2} flow />);
    const track = screen.getByRole("list").firstElementChild as HTMLElement;
    let before: HTMLElement[] | null = null;
    for (const top of [0, 5000, 5000 + 3 * ROW, 200, 19_000]) {
      scrollTo(top);
      const first = Math.max(0, Math.floor(top / ROW) - 2);
      const rows = shownRows();
      expect(track.style.paddingTop).toBe(`${first * ROW}px`);
      expect(rows.map((r) => r.textContent)).toEqual(items.slice(first, first + rows.length));
      rows.forEach((r) => expect(r.style.position).toBe(""));
      // Rows scrolled into view take over the elements of those scrolled out.
      if (before) expect(rows.filter((r) => before!.includes(r))).toHaveLength(Math.min(rows.length, before.length));
      before = rows;
    }
  });

  // Keys are asked afresh for every item when the virtualiser's options
  // change, which on a list of thousands made each scroll event slow.
  it("asks a scroll for the keys of the rows it shows, not of every item", () => {
    let asked = 0;
    const getKey = (s: string) => {
      asked++;
      return s;
    };
    render(<VirtualList items={items} rowHeight={ROW} getKey={getKey} renderRow={(s) => <span>{s}</span>} label="list" overscan={2} />);
    scrollTo(5000);
    asked = 0;
    scrollTo(5000 + 4 * ROW);
    expect(shownRows().map((r) => r.textContent)).toContain(items[5000 / ROW + 4 + 9]);
    expect(asked).toBeLessThan(3 * shownRows().length);
  });
});
