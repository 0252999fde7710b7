// The notification card of an incoming call goes once the call stops
// ringing: answered here or on another device, declined, missed or ended.
// A card left up would offer to answer a call that is no longer there.
import { method } from "../bridge/call";
import { useEvent } from "../bridge/events";
import type { CallEvent } from "../areas/calls/types";

const overlayExit = method("main", "App", "LaunchOverlayExit");

// Calls whose card is up: the incoming ones heard ringing.
const ringing = new Set<string>();

export function withdrawOnChange(e: CallEvent | null | undefined, ended: boolean): boolean {
  const c = e?.call;
  if (!c?.id) return false;
  if (!ended && c.status === "ringing") {
    ringing.add(c.id);
    return false;
  }
  if (!ringing.delete(c.id)) return false;
  void overlayExit().catch(() => undefined);
  return true;
}

export function CallCardWatcher() {
  useEvent<CallEvent>("calls:incoming", (e) => withdrawOnChange(e, false));
  useEvent<CallEvent>("calls:state", (e) => withdrawOnChange(e, false));
  useEvent<CallEvent>("calls:ended", (e) => withdrawOnChange(e, true));
  return null;
}
