// A stand-in for the web view's bridge script in unit tests: bound methods
// answered by the test, events both ways recorded.
import type { Runtime } from "../bridge/runtime";

type Handler = (...args: unknown[]) => unknown;

export interface FakeBridge {
  emitted: { name: string; data: unknown }[];
  calls: { name: string; args: unknown[] }[];
  // Delivers a back-end event to the page.
  push(name: string, data?: unknown): void;
  listenerCount(name: string): number;
}

// methods: "package.Type.Method" → handler; a handler that throws a
// string rejects the call with it, as the bridge does with the back end's
// error text.
export function installFakeBridge(methods: Record<string, Handler>): FakeBridge {
  const listeners = new Map<string, Set<(...d: unknown[]) => void>>();
  const fake: FakeBridge = {
    emitted: [],
    calls: [],
    push(name, data) {
      listeners.get(name)?.forEach((cb) => cb(data));
    },
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0;
    },
  };
  const on = (name: string, cb: (...d: unknown[]) => void) => {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(cb);
    return () => void set.delete(cb);
  };
  const noop = () => {};
  const runtime: Runtime = {
    EventsOn: on,
    EventsOnce: on,
    EventsEmit: (name, data) => void fake.emitted.push({ name, data }),
    WindowShow: noop,
    WindowHide: noop,
    WindowMinimise: noop,
    WindowUnminimise: noop,
    WindowToggleMaximise: noop,
    WindowSetTitle: noop,
    BrowserOpenURL: noop,
    Quit: noop,
  };
  const go: Record<string, Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>> = {};
  for (const [full, handler] of Object.entries(methods)) {
    const [p, t, m] = full.split(".") as [string, string, string];
    ((go[p] ??= {})[t] ??= {})[m] = (...args: unknown[]) => {
      fake.calls.push({ name: full, args });
      try {
        return Promise.resolve(handler(...args));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }
  window.runtime = runtime;
  window.go = go;
  return fake;
}

export function removeFakeBridge() {
  delete window.runtime;
  delete window.go;
}
