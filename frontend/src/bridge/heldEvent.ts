import { useEffect, useState } from "react";
import { onEvent, type EventName } from "./events";

// The launcher hands a small window its data once, a moment after the
// document reports ready. A listener added by the first render's effects
// came after that on a busy machine, and the data was lost for good: the
// notification card then never went away, and the crash window stayed
// blank. Listening from the module's start, which runs before the document
// is ready, the last value waits for the view that asks for it.
// keep: which of the event's values are held (an event that carries many
// kinds of message holds only the one the window opens with).
export function heldEvent<T>(name: EventName, keep: (v: T) => boolean = () => true): () => T | null {
  let last: T | null = null;
  const views = new Set<(v: T) => void>();
  onEvent<T>(name, (v) => {
    if (!keep(v)) return;
    last = v;
    views.forEach((show) => show(v));
  });
  return function useHeld() {
    const [value, setValue] = useState<T | null>(last);
    useEffect(() => {
      views.add(setValue);
      // One that came between the first render and this effect.
      if (last !== null) setValue(last);
      return () => void views.delete(setValue);
    }, []);
    return value;
  };
}
