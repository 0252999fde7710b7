// Page events: the back end's pushes and the page's own emits. useEvent
// subscribes for as long as the component that asks is mounted.
import { useEffect, useRef } from "react";
import { runtime, type Unsubscribe } from "./runtime";

// Every event the back end pushes to a page. A listener of any other name
// does not compile: a renamed event fails the type check instead of going
// quiet. events.test.ts holds this list against the names the back end's
// own sources emit.
export const pushedEvents = [
  "auth:official",
  "auth:session",
  "connectivity:changed",
  "download:init",
  "download:tick",
  "download:update",
  "download:resync",
  "mc:state",
  "mc:crash",
  "mc:exit",
  "mc:close-required",
  "mc:relay:ready",
  "mc:secure",
  "playstats:updated",
  "modpack:install:progress",
  "modpack:clone:progress",
  "modpack:update-publication:progress",
  "filesync:status",
  "filesync:ws:error",
  "filesync:prompt:meta_request",
  "filesync:prompt:files_request",
  "filesync:channel:event",
  "filesync:session:requested",
  "filesync:session:joined",
  "filesync:session:state",
  "filesync:session:cancelled",
  "relay:host:ready",
  "relay:host:error",
  "relay:lan-join",
  "p2p:session:status",
  "p2p:session:error",
  "p2p:peer:status",
  "playwith:updated",
  "velkapi:ws:connected",
  "velkapi:ws:disconnected",
  "velkapi:ws:hello",
  "velkapi:ws:event",
  "velkapi:ws:error",
  "rtcbridge",
  "stream:state",
  "stream:viewer",
  "stream:ice",
  "stream:stats",
  "stream:warning",
  "stream:sfu",
  "stream:audio_level",
  "messenger:ready",
  "messenger:event",
  "messenger:outbox",
  "messenger:unread",
  "calls:incoming",
  "calls:state",
  "calls:ended",
  "calls:watch",
  "calls:signal",
  "calls:signal_error",
  "calls:ws",
  "hosting:console",
  "hosting:file:progress",
  "hosting:worldtransfer",
  "launcher:update",
  "launcher:update:progress",
  "launcher:channel",
  "launcher:tray:show",
  "launcher:friends:open",
  "launcher:friends:connect",
  "launcher:ui:ping",
  "deeplink:open",
  "window:connected",
  "window:disconnected",
  "calls:request_start",
  "calls:window_closed",
  "messenger:window_closed",
  "messenger:windows",
  "window:init",
  "window:ipc",
  "init-data",
  "crash-data",
  "kx:file-drop",
] as const;

export type PushedEvent = (typeof pushedEvents)[number];

// Pushed events that no page listens to, each with the reason none needs to.
export const unheard: { readonly [K in PushedEvent]?: string } = {
  "mc:relay:ready": "the join proxy opened for a running game is announced to the game as a LAN world; the page learns of it through the session's own status",
  "filesync:session:requested": "a session the host asked for is answered by the back end by itself; the page follows it through filesync:status",
  "filesync:session:joined": "the joined session's progress reaches the page as filesync:status",
  "filesync:session:state": "the session's states reach the page as filesync:status",
  "filesync:session:cancelled": "a cancelled session ends with its filesync:status",
  "relay:host:ready": "the world opened to friends is shown from the relay status the friends page reads",
  "relay:host:error": "the relay status the friends page reads carries the error",
  "launcher:channel": "a tester build's note of its channel; the update banner and page show the release offered on that channel, which is what the player acts on",
  "stream:warning": "the media engine's warnings are logged by the back end; the call window shows the call's state instead",
  "stream:sfu": "the broadcast server's answers are handled inside the media engine",
  "stream:audio_level": "the call window measures levels from its own audio",
  "window:connected": "the window hub's own bookkeeping of child windows",
  "window:disconnected": "the window hub's own bookkeeping of child windows",
  "kx:file-drop": "dispatched by the web view shell's script into the page as a DOM drop, not through the event bridge",
};

// Events a page emits: the back end handles them, or another window of the
// launcher hears them through the window hub.
export const pageEvents = [
  "launcher:ui:pong",
  "deeplink:ready",
  "launcher:tray:show",
  "messenger:windows_request",
  "messenger:window_focus",
  "messenger:window_return",
  "messenger:viewer_open",
  "messenger:viewer_prewarm",
] as const;

export type PageEvent = (typeof pageEvents)[number];

// A child window's message relayed to the main window: "window:" and its type.
export type WindowMessageEvent = `window:${string}`;

export type EventName = PushedEvent | PageEvent | WindowMessageEvent;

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
