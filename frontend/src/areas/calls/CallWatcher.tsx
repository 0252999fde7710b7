// The main window's part of calls: an incoming call shows the notification
// card and rings in the call window; a start asked for by a chat window
// goes out from here, where the call window can be opened.
import { useEffect } from "react";
import { errorText } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { calls, overlay } from "./api";
import type { Call, CallEvent } from "./types";

const rung = new Set<string>();

function ring(c: Call | undefined) {
  if (!c?.id || c.status !== "ringing" || rung.has(c.id)) return;
  rung.add(c.id);
  const caller = (c.participants ?? []).find((p) => p.user_id === c.initiator_user_id);
  void overlay.incoming(caller?.login ?? "", caller?.avatar ?? "", c.conversation_id).catch(() => undefined);
  void (async () => {
    // The call window would switch to the new call and drop the one under
    // way: while it is open the new call is only announced.
    if ((await calls.isCallWindowOpen().catch(() => false)) && (await inAnotherCall(c.id))) {
      pushToast("info", ru.calls.busyIncoming(caller?.login ?? ""));
      return;
    }
    // In the main window this opens the call window in its ringing mode;
    // the answer is given there.
    await calls.accept(c.id);
  })().catch((err) => pushToast("error", errorText(err)));
}

// Whether the server has us in a call other than this one; a window that
// shows a call just ended does not count.
async function inAnotherCall(id: string): Promise<boolean> {
  const r = await calls.active().catch(() => null);
  return !!r?.current && r.current.id !== id && (r.current.status === "active" || r.current.status === "ringing");
}

// A call that began to ring while this client was not connected sent its
// frame to nobody here: the server's list of incoming calls is read at
// start and after every connection.
function ringWaiting() {
  calls.active().then(
    (r) => (r.incoming ?? []).forEach(ring),
    () => undefined,
  );
}

export function CallWatcher() {
  useEffect(ringWaiting, []);
  useEvent<{ connected: boolean }>("calls:ws", (s) => {
    if (s.connected) ringWaiting();
  });
  useEvent<CallEvent>("calls:incoming", (e) => ring(e.call));
  useEvent<{ conversation_id?: number; user_id?: number }>("calls:request_start", (r) => {
    const start = r.conversation_id ? calls.startWithConversation(r.conversation_id) : r.user_id ? calls.startWithUser(r.user_id) : null;
    start?.catch((err) => pushToast("error", errorText(err)));
  });
  return null;
}
