// What the main window's page owes the back end: the watchdog's pongs, the
// deep links once the page can take them, and the tray's and a second
// start's requests.
import { useEffect, useRef } from "react";
import { emitEvent, onEvent } from "../bridge/events";
import { windowOps } from "../bridge/window";
import { areas, type AreaIntent, type IntentEvent } from "./areas";

export type Navigate = (area: string, intent?: AreaIntent) => void;

// The area and intent a kestrova:// link asks for, if an area takes it.
export function routeDeeplink(raw: string, asked = false): { area: string; intent: AreaIntent } | null {
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return null;
  }
  for (const a of areas) {
    const intent = a.deeplink?.(url, asked);
    if (intent) return { area: a.id, intent };
  }
  return null;
}

export function useShellDuties(navigate: Navigate, onDeeplink: (url: string) => void) {
  const nav = useRef(navigate);
  const link = useRef(onDeeplink);
  useEffect(() => {
    nav.current = navigate;
    link.current = onDeeplink;
  });

  useEffect(() => {
    const offs = [
      // The watchdog pings on its own schedule; a pong tells it the page
      // still runs its event loop.
      onEvent("launcher:ui:ping", () => emitEvent("launcher:ui:pong")),
      onEvent<{ url?: string; asked?: boolean }>("deeplink:open", (d) => {
        const url = d?.url ?? "";
        link.current(url);
        const route = routeDeeplink(url, d?.asked === true);
        if (route) nav.current(route.area, route.intent);
      }),
      onEvent("launcher:tray:show", () => windowOps.show()),
      ...(["launcher:friends:open", "launcher:friends:connect"] as IntentEvent[]).map((name) =>
        onEvent(name, (data) => {
          windowOps.show();
          const a = areas.find((x) => x.intents?.[name]);
          const make = a?.intents?.[name];
          if (a && make) nav.current(a.id, make(data));
        }),
      ),
    ];
    // The first pong at once, then the links held since start.
    emitEvent("launcher:ui:pong");
    emitEvent("deeplink:ready");
    return () => offs.forEach((off) => off());
  }, []);
}
