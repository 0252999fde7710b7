// The page side of the web view's bridge, as its script defines it on
// window before any of our code runs.

export type Unsubscribe = () => void;

export interface Runtime {
  EventsOn(name: string, cb: (...data: unknown[]) => void): Unsubscribe;
  EventsOnce(name: string, cb: (...data: unknown[]) => void): Unsubscribe;
  EventsEmit(name: string, data?: unknown): void;
  WindowShow(): void;
  WindowHide(): void;
  WindowMinimise(): void;
  WindowUnminimise(): void;
  WindowToggleMaximise(): void;
  WindowSetTitle(title: string): void;
  BrowserOpenURL(url: string): void;
  Quit(): void;
}

type BoundFn = (...args: unknown[]) => Promise<unknown>;
export type GoTree = Record<string, Record<string, Record<string, BoundFn>>>;

declare global {
  interface Window {
    runtime?: Runtime;
    go?: GoTree;
  }
}

export function runtime(): Runtime | undefined {
  return window.runtime;
}

export function goTree(): GoTree | undefined {
  return window.go;
}
