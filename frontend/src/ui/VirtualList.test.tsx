import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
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

  describe("within wholeUpTo", () => {
    const texts = () => shownRows().map((r) => r.textContent);
    const track = () => screen.getByRole("list").firstElementChild as HTMLElement;
    const frames = (n: number) =>
      act(async () => {
        for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
      });
    // The list grows in the page's idle time. Here the test runs each idle
    // period itself, so the growth is counted in steps rather than waited
    // for by a clock that a loaded machine slows.
    let pending = new Map<number, IdleRequestCallback>();
    let lastId = 0;
    beforeEach(() => {
      pending = new Map();
      globalThis.requestIdleCallback = (f) => {
        pending.set(++lastId, f);
        return lastId;
      };
      globalThis.cancelIdleCallback = (id) => void pending.delete(id);
    });
    afterEach(() => {
      // The lists unmount first: unmounting calls their idle work off.
      cleanup();
      Reflect.deleteProperty(globalThis, "requestIdleCallback");
      Reflect.deleteProperty(globalThis, "cancelIdleCallback");
    });
    const idle = () =>
      act(() => {
        const due = [...pending.values()];
        pending.clear();
        for (const f of due) f({ didTimeout: false, timeRemaining: () => 50 });
      });
    // Idle periods until check holds; the list must get there within steps.
    const grows = (check: () => void, steps = 100) => {
      for (let i = 0; ; i++) {
        try {
          check();
          return;
        } catch (e) {
          if (i >= steps) throw e;
        }
        idle();
      }
    };

    it("shows the rows in view first, then comes to hold every row in order, and a scroll then renders nothing", async () => {
      const some = items.slice(0, 60);
      let rendered = 0;
      const renderRow = (s: string) => {
        rendered++;
        return <span>{s}</span>;
      };
      render(<VirtualList items={some} rowHeight={ROW} getKey={(s) => s} renderRow={renderRow} label="list" overscan={2} wholeUpTo={60} />);
      const atFirst = texts();
      expect(atFirst.length).toBeLessThan(20);
      expect(atFirst).toEqual(some.slice(0, atFirst.length));
      grows(() => expect(texts()).toEqual(some));
      expect(track().style.paddingTop).toBe("0px");
      expect(track().style.height).toBe(`${60 * ROW}px`);
      const before = shownRows();
      rendered = 0;
      scrollTo(30 * ROW);
      await frames(3);
      idle();
      expect(rendered).toBe(0);
      expect(shownRows()).toEqual(before);
    });

    it("starts again at a view scrolled away from the rows held, without making the rows between", async () => {
      const some = items.slice(0, 200);
      render(<VirtualList items={some} rowHeight={ROW} getKey={(s) => s} renderRow={(s) => <span>{s}</span>} label="list" overscan={2} wholeUpTo={200} />);
      scrollTo(150 * ROW);
      const first = 148;
      expect(texts()[0]).toBe(some[first]);
      expect(shownRows().length).toBeLessThan(20);
      expect(track().style.paddingTop).toBe(`${first * ROW}px`);
      // It grows both ways from there, the rows in view kept in place.
      grows(() => expect(texts()[0]).toBe(some[first - 4]));
      const shown = texts();
      expect(shown).toEqual(some.slice(first - 4, first - 4 + shown.length));
      expect(track().style.paddingTop).toBe(`${(first - 4) * ROW}px`);
    });

    it("starts from the view again with other items, and past the bound holds only the view", async () => {
      const some = items.slice(0, 40);
      const view = (list: readonly string[], bound: number) => (
        <VirtualList items={list} rowHeight={ROW} getKey={(s) => s} renderRow={(s) => <span>{s}</span>} label="list" overscan={2} wholeUpTo={bound} />
      );
      const { rerender } = render(view(some, 40));
      grows(() => expect(texts()).toEqual(some));
      const reversed = [...some].reverse();
      rerender(view(reversed, 40));
      const atFirst = texts();
      expect(atFirst.length).toBeLessThan(20);
      expect(atFirst).toEqual(reversed.slice(0, atFirst.length));
      grows(() => expect(texts()).toEqual(reversed));
      rerender(view(items.slice(0, 41), 40));
      const past = texts();
      expect(past).toEqual(items.slice(0, past.length));
      expect(past.length).toBeLessThan(20);
      await frames(6);
      expect(pending.size).toBe(0);
      expect(texts()).toEqual(past);
    });
  });
});
