// Page events: the back end's pushes and the page's own emits. useEvent
// subscribes for as long as the component that asks is mounted.
import { useEffect, useRef } from "react";
import { runtime, type Unsubscribe } from "./runtime";

// Every event the pages hear or send, by name.
export type EventName =
  | "launcher:ui:ping"
  | "launcher:ui:pong"
  | "deeplink:open"
  | "deeplink:ready"
  | "launcher:tray:show"
  | "launcher:friends:open"
  | "launcher:friends:connect"
  | "connectivity:changed"
  | "download:init"
  | "download:tick"
  | "download:update"
  | "download:resync"
  | "launcher:update"
  | "launcher:update:progress"
  | "window:init"
  | "window:ipc"
  | "window:connected"
  | "window:disconnected"
  | "messenger:ready"
  | "messenger:event"
  | "messenger:windows"
  | "calls:state"
  | "calls:ended"
  | "init-data"
  | "crash-data"
  | "velkapi:ws:connected"
  | "velkapi:ws:disconnected"
  | "velkapi:ws:hello"
  | "velkapi:ws:event"
  | "velkapi:ws:error"
  | (string & { readonly __event?: never });

export function onEvent<T = unknown>(name: EventName, cb: (data: T) => void): Unsubscribe {
  const rt = runtime();
  if (!rt) return () => {};
  return rt.EventsOn(name, (data) => cb(data as T));
}

export function emitEvent(name: EventName, data?: unknown): void {
  runtime()?.EventsEmit(name, data);
}

// The handler may change between renders; the subscription stays.
export function useEvent<T = unknown>(name: EventName, handler: (data: T) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => onEvent<T>(name, (d) => latest.current(d)), [name]);
}
