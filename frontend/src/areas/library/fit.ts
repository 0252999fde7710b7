import { useLayoutEffect, useState, type RefObject } from "react";

// The font and width of one line of text, as the page lays it out.
export interface LineBox {
  font: string;
  width: number;
}

const ELLIPSIS = "…";
// Per line box (a new one comes with each new width), name → shown text.
const fitted = new WeakMap<LineBox, Map<string, string>>();
let measurer: CanvasRenderingContext2D | null | undefined;

// A name cut to one line of the box, ending in an ellipsis. The lists clip
// nothing themselves: the web view would paint a clipping box as a layer
// of its own on every scrolled frame. Whole characters are kept (a pair of
// surrogates is one), and the answers are remembered, since the same names
// scroll by again and again.
export function fitLine(text: string, box: LineBox | null, measure: (s: string, font: string) => number = canvasWidth): string {
  if (!box || box.width <= 0 || !text) return text;
  let names = fitted.get(box);
  if (!names) fitted.set(box, (names = new Map()));
  const known = names.get(text);
  if (known !== undefined) return known;
  let out = text;
  if (measure(text, box.font) > box.width) {
    const chars = Array.from(text);
    // The longest start that still fits with its ellipsis.
    let lo = 0;
    let hi = chars.length - 1;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (measure(chars.slice(0, mid).join("").trimEnd() + ELLIPSIS, box.font) <= box.width) lo = mid;
      else hi = mid - 1;
    }
    out = chars.slice(0, lo).join("").trimEnd() + ELLIPSIS;
  }
  names.set(text, out);
  return out;
}

function canvasWidth(s: string, font: string): number {
  if (measurer === undefined) measurer = document.createElement("canvas").getContext("2d");
  if (!measurer) return 0;
  measurer.font = font;
  return measurer.measureText(s).width;
}

// The line box of the first element matching selector inside box, read
// again whenever box changes size (its columns, and so their widths, follow
// it). Every such element is as wide as the first one.
export function useLineBox(box: RefObject<HTMLElement | null>, selector: string): LineBox | null {
  const [line, setLine] = useState<LineBox | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const read = () => {
      const probe = el.querySelector<HTMLElement>(selector);
      if (!probe) return;
      const s = getComputedStyle(probe);
      const font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const width = probe.clientWidth;
      setLine((old) => (old && old.font === font && old.width === width ? old : { font, width }));
    };
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [box, selector]);
  return line;
}
