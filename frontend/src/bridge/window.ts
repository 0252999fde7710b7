// The window's own operations: the frameless window's buttons and the
// tray's "show".
import { runtime } from "./runtime";

export const windowOps = {
  minimise: () => runtime()?.WindowMinimise(),
  toggleMaximise: () => runtime()?.WindowToggleMaximise(),
  // Closing keeps the process in the tray; the back end decides.
  close: () => runtime()?.WindowHide(),
  show: () => {
    runtime()?.WindowShow();
    runtime()?.WindowUnminimise();
  },
  openExternal: (url: string) => runtime()?.BrowserOpenURL(url),
  setTitle: (title: string) => runtime()?.WindowSetTitle(title),
  // Ends this window's process: a notification card that has had its time.
  quit: () => runtime()?.Quit(),
};

export function hasBridge(): boolean {
  return runtime() !== undefined && window.go !== undefined;
}
