import { observeElementOffset, type Virtualizer } from "@tanstack/react-virtual";

type Deliver = (offset: number, isScrolling: boolean) => void;

export interface FrameHost {
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  observeResize(target: Element, cb: () => void): () => void;
  document: Document;
}

interface Watched {
  el: Element;
  deliver: Deliver;
  last: number;
}

// Frames the late point is kept after the last move of a list.
const quietFrames = 30;

// A list's scroll event comes at the start of a rendering update, while the
// frame's animation callbacks may move the list again after it; that move's
// own event then comes in the next update, often a second one within the
// same frame. Rows made in the scroll event are made for the offset before
// the paint's, and made once more in that second update: two renders, two
// layouts and two paints in one frame. The offset is handed on instead after
// every animation callback and layout of the update, before its paint, where
// a resize observer is called back: a hidden probe changes its width in each
// frame while a list moves, so the observer has something to report.
export class LatePoint {
  private readonly watched = new Set<Watched>();
  private probe: HTMLElement | null = null;
  private unobserve: (() => void) | null = null;
  // The probe's width its observer last reported.
  private reported = 0;
  private frame = 0;
  private quiet = 0;
  // Frames since the observer last reported the probe.
  private unreported = 0;

  constructor(private readonly host: FrameHost) {}

  // The list's scroll events go to moved; deliver is given the list's
  // offset once an update, only when it changed.
  watch(el: Element, deliver: Deliver): { moved: (offset: number, isScrolling: boolean) => void; stop: () => void } {
    const w: Watched = { el, deliver, last: el.scrollTop };
    this.watched.add(w);
    return {
      moved: (offset, isScrolling) => {
        if (!isScrolling) {
          // The scroll's end: the list measures its rows again at once.
          w.last = offset;
          deliver(offset, false);
          return;
        }
        this.nudge(el);
        this.keepFrames();
      },
      stop: () => {
        this.watched.delete(w);
        if (this.watched.size === 0 || this.probe?.parentNode === el) this.close();
      },
    };
  }

  private late = () => {
    let movedAny = false;
    for (const w of this.watched) {
      const now = w.el.scrollTop;
      if (now === w.last) continue;
      w.last = now;
      movedAny = true;
      w.deliver(now, true);
    }
    if (movedAny) this.quiet = 0;
  };

  // The probe sits in the moving list, when that is in the document: its
  // change of width each frame then lays out only what the list contains,
  // not the page around it.
  private nudge(el?: Element) {
    if (!this.probe) {
      const p = this.host.document.createElement("div");
      p.setAttribute("aria-hidden", "true");
      p.style.cssText = "position:absolute;left:0;top:0;width:0;height:0;visibility:hidden;pointer-events:none";
      (el?.isConnected ? el : this.host.document.body).appendChild(p);
      this.probe = p;
      this.unobserve = this.host.observeResize(p, () => {
        this.reported = parseFloat(p.style.width);
        this.unreported = 0;
        this.late();
      });
    }
    // Unlike the width reported last, however often it is asked for within
    // an update: changed there and back again, the observer would see none.
    this.probe.style.width = this.reported === 1 ? "2px" : "1px";
  }

  private keepFrames() {
    this.quiet = 0;
    if (this.frame !== 0) return;
    const tick = () => {
      this.frame = 0;
      if (this.watched.size === 0 || ++this.quiet > quietFrames) return;
      // Should the observer not report the probe, a move still reaches the
      // list, an update late.
      if (++this.unreported > 1) this.late();
      this.nudge();
      this.frame = this.host.requestFrame(tick);
    };
    this.frame = this.host.requestFrame(tick);
  }

  private close() {
    if (this.frame !== 0) this.host.cancelFrame(this.frame);
    this.frame = 0;
    this.unobserve?.();
    this.unobserve = null;
    this.probe?.remove();
    this.probe = null;
  }
}

let shared: LatePoint | null = null;

function windowPoint(): LatePoint {
  shared ??= new LatePoint({
    requestFrame: (cb) => requestAnimationFrame(cb),
    cancelFrame: (id) => cancelAnimationFrame(id),
    observeResize: (target, cb) => {
      const ro = new ResizeObserver(cb);
      ro.observe(target);
      return () => ro.disconnect();
    },
    document,
  });
  return shared;
}

// The virtualiser's observeElementOffset with the offset handed on at the
// late point of each rendering update.
export function observeOffsetLate(instance: Virtualizer<HTMLDivElement, Element>, cb: Deliver): (() => void) | undefined {
  const el = instance.scrollElement;
  if (!el) return undefined;
  const w = windowPoint().watch(el, cb);
  const off = observeElementOffset(instance, w.moved);
  return () => {
    off?.();
    w.stop();
  };
}
