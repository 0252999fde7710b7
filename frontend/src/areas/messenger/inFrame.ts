import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";

// How long a new value waits for a frame before it shows anyway: a hidden
// or covered window gets no animation frames.
const frameWaitMs = 100;

// The value as the page last drew it: a new one shows at the start of the
// next animation frame, in that frame's own rendering update. An answer
// from the server lands in a task of its own; drawn there, a list that is
// scrolling would lay out and paint once more between two of its frames.
export function useInFrame<T>(value: T): T {
  const [held, setHeld] = useState(value);
  const latest = useRef(value);
  latest.current = value;
  useEffect(() => {
    if (Object.is(held, value)) return;
    let done = false;
    const show = () => {
      if (done) return;
      done = true;
      stop();
      flushSync(() => setHeld(latest.current));
    };
    const framed = typeof requestAnimationFrame === "function" && document.visibilityState !== "hidden";
    const raf = framed ? requestAnimationFrame(show) : 0;
    const timer = setTimeout(show, framed ? frameWaitMs : 0);
    const stop = () => {
      if (raf) cancelAnimationFrame(raf);
      clearTimeout(timer);
    };
    return () => {
      done = true;
      stop();
    };
  }, [value, held]);
  return held;
}
