// The main window's part of calls: an incoming call shows the notification
// card and rings in the call window; a start asked for by a chat window
// goes out from here, where the call window can be opened.
import { errorText } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { pushToast } from "../../ui/toasts";
import { calls, overlay } from "./api";
import type { CallEvent } from "./types";

const rung = new Set<string>();

export function CallWatcher() {
  useEvent<CallEvent>("calls:incoming", (e) => {
    const c = e.call;
    if (!c?.id || c.status !== "ringing" || rung.has(c.id)) return;
    rung.add(c.id);
    const caller = (c.participants ?? []).find((p) => p.user_id === c.initiator_user_id);
    void overlay.incoming(caller?.login ?? "", caller?.avatar ?? "", c.conversation_id).catch(() => undefined);
    // In the main window this opens the call window in its ringing mode;
    // the answer is given there.
    calls.accept(c.id).catch((err) => pushToast("error", errorText(err)));
  });
  useEvent<{ conversation_id?: number; user_id?: number }>("calls:request_start", (r) => {
    const start = r.conversation_id ? calls.startWithConversation(r.conversation_id) : r.user_id ? calls.startWithUser(r.user_id) : null;
    start?.catch((err) => pushToast("error", errorText(err)));
  });
  return null;
}
