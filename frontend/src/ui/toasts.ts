// The toasts' store: errors and finished work, shown by the shell. Any part
// of the page may push one; they leave on their own after a while, errors
// later than the rest.
import { useSyncExternalStore } from "react";
import { errorDetails } from "../bridge/errorWords";

export type ToastTone = "info" | "success" | "error";
export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
  // An error's back-end text, kept from the moment it was shown.
  details?: string;
}

const LIFETIME_MS: Record<ToastTone, number> = { info: 4000, success: 4000, error: 8000 };
const MAX = 4;

let toasts: readonly Toast[] = [];
let nextId = 1;
const listeners = new Set<() => void>();

function publish(next: readonly Toast[]) {
  toasts = next;
  listeners.forEach((l) => l());
}

export function dismissToast(id: number) {
  publish(toasts.filter((t) => t.id !== id));
}

export function pushToast(tone: ToastTone, text: string, details?: string): number {
  const id = nextId++;
  const raw = details ?? (tone === "error" ? errorDetails(text) : undefined);
  publish([...toasts, { id, tone, text, ...(raw ? { details: raw } : {}) }].slice(-MAX));
  setTimeout(() => dismissToast(id), LIFETIME_MS[tone]);
  return id;
}

export function useToasts(): readonly Toast[] {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => toasts,
  );
}
