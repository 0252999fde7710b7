import { describe, expect, it } from "vitest";
import { LatePoint, type FrameHost } from "./lateOffset";

// A rendering update as the web view runs it: the scroll event of a move
// made since the last update, then the animation callbacks in the order
// they were asked for (a page's own callback that moves the list, asked
// for after the last update, comes after the ones asked for in it), then
// layout and the resize observers, then the paint.
function webView(start: number, { reports = true } = {}) {
  const el = document.createElement("div");
  el.scrollTop = start;
  let eventDue = false;
  const frames = new Map<number, () => void>();
  let nextID = 1;
  let observer: { target: HTMLElement; width: string; cb: () => void } | null = null;
  const host: FrameHost = {
    requestFrame: (cb) => {
      frames.set(nextID, cb);
      return nextID++;
    },
    cancelFrame: (id) => void frames.delete(id),
    observeResize: (target, cb) => {
      observer = { target: target as HTMLElement, width: (target as HTMLElement).style.width, cb };
      return () => {
        observer = null;
      };
    },
    document,
  };
  const point = new LatePoint(host);
  const handed: [number, boolean][] = [];
  const w = point.watch(el, (offset, scrolling) => handed.push([offset, scrolling]));
  const moveTo = (top: number) => {
    if (top === el.scrollTop) return;
    el.scrollTop = top;
    eventDue = true;
  };
  return {
    el,
    w,
    handed,
    moveTo,
    framesAsked: () => frames.size,
    probe: () => observer?.target ?? null,
    // One update; what the page's own animation callback does, if any.
    update(move?: number) {
      handed.length = 0;
      if (eventDue) {
        eventDue = false;
        w.moved(el.scrollTop, true);
      }
      const due = [...frames];
      frames.clear();
      for (const [, cb] of due) cb();
      if (move !== undefined) moveTo(el.scrollTop + move);
      if (reports && observer && observer.target.style.width !== observer.width) {
        observer.width = observer.target.style.width;
        observer.cb();
      }
      return [...handed];
    },
  };
}

describe("LatePoint", () => {
  it.each([
    {
      // The first move's event comes in the second update: frames are
      // watched only once a list has moved.
      name: "a move made by a later animation callback is handed on in the update that paints it",
      script: [{ move: -400 }, { move: -400 }, { move: -400 }],
      want: [[], [[5200, true]], [[4800, true]]],
    },
    {
      name: "a second update in the frame, for the move already handed on, hands on nothing",
      script: [{ move: -400 }, { move: -400 }, {}, { move: -400 }, {}],
      want: [[], [[5200, true]], [], [[4800, true]], []],
    },
    {
      name: "a list moved before the update (by the player) is handed on in that update",
      script: [{ before: 5000 }, { before: 4000 }, {}],
      want: [[[5000, true]], [[4000, true]], []],
    },
  ])("$name", ({ script, want }) => {
    const v = webView(6000);
    const got = script.map((s: { move?: number; before?: number }) => {
      if (s.before !== undefined) v.moveTo(s.before);
      return v.update(s.move);
    });
    expect(got).toEqual(want);
  });

  it("without a report for the probe, hands a move on in a later update, before its animation callbacks move the list again", () => {
    const v = webView(6000, { reports: false });
    const got = [{ move: -400 }, { move: -400 }, { move: -400 }, {}].map((s: { move?: number }) => v.update(s.move));
    expect(got).toEqual([[], [], [[5200, true]], [[4800, true]]]);
  });

  it("hands on the end of a scroll at once, as not scrolling", () => {
    const v = webView(1000);
    v.w.moved(1000, false);
    expect(v.handed).toEqual([[1000, false]]);
  });

  it("asks for no more frames once the list has been still a while, and takes its probe away when no list is left", () => {
    const v = webView(3000);
    v.moveTo(2000);
    v.update();
    expect(v.framesAsked()).toBe(1);
    let updates = 0;
    while (v.framesAsked() > 0 && updates < 1000) {
      v.update();
      updates++;
    }
    expect(updates).toBeGreaterThan(10);
    expect(updates).toBeLessThan(100);
    // Moving again starts the frames again.
    v.moveTo(1000);
    expect(v.update()).toEqual([[1000, true]]);
    expect(v.framesAsked()).toBe(1);
    expect(v.probe()?.isConnected).toBe(true);
    v.w.stop();
    expect(v.framesAsked()).toBe(0);
    expect(v.probe()).toBeNull();
  });

  it("puts its probe in the moving list while that is in the document, and takes it away with that list", () => {
    const observed: Element[] = [];
    const point = new LatePoint({
      requestFrame: () => 1,
      cancelFrame: () => undefined,
      observeResize: (target) => {
        observed.push(target);
        return () => observed.splice(observed.indexOf(target), 1);
      },
      document,
    });
    const shown = document.createElement("div");
    const other = document.createElement("div");
    document.body.append(shown, other);
    const a = point.watch(shown, () => undefined);
    const b = point.watch(other, () => undefined);
    a.moved(100, true);
    expect(observed).toHaveLength(1);
    expect(observed[0]!.parentNode).toBe(shown);
    // The list that holds it goes: so does it, and the other list's next
    // move brings a new one into that list.
    a.stop();
    expect(observed).toHaveLength(0);
    expect(shown.childElementCount).toBe(0);
    b.moved(50, true);
    expect(observed[0]!.parentNode).toBe(other);
    b.stop();
    shown.remove();
    other.remove();
  });
});
