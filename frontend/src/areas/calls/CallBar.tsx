// The main window's way back into a call whose window was closed while the
// call goes on: a strip above the status line that opens the call window
// again, which takes this client straight back in.
import { useCallback, useEffect, useState } from "react";
import { PhoneCall } from "lucide-react";
import { errorText } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { pushToast } from "../../ui/toasts";
import { calls } from "./api";
import { meIn, titleOf } from "./model";
import type { Call } from "./types";
import "./callbar.css";

const t = ru.calls;

export function CallBar() {
  // The call this client is in, while its window is not open.
  const [left, setLeft] = useState<{ call: Call; me: number } | null>(null);

  const read = useCallback(async () => {
    const [open, active] = await Promise.all([calls.isCallWindowOpen().catch(() => true), calls.active().catch(() => null)]);
    const current = active?.current;
    if (open || !current || current.status !== "active") return setLeft(null);
    const r = await calls.get(current.id).catch(() => null);
    const me = r ? meIn(r.call, r.connect ?? null) : undefined;
    setLeft(r && me?.status === "joined" && r.call.status === "active" ? { call: r.call, me: me.user_id } : null);
  }, []);

  useEffect(() => void read(), [read]);
  useEvent("calls:window_closed", () => void read());
  useEvent("calls:state", () => void read());
  useEvent("calls:ended", () => void read());
  useEvent<{ connected: boolean }>("calls:ws", (s) => s.connected && void read());

  if (!left) return null;
  const back = () => {
    setLeft(null);
    calls.openCallWindow(left.call.id, "join").catch((e: unknown) => {
      pushToast("error", errorText(e));
      void read();
    });
  };
  return (
    <div className="callbar" role="status" data-testid="call-bar" data-call={left.call.id}>
      <PhoneCall size={16} aria-hidden="true" />
      <span className="callbar__who">{t.callGoesOn(titleOf(left.call, left.me))}</span>
      <Button variant="primary" onClick={back} data-testid="call-bar-return">
        {t.returnToCall}
      </Button>
    </div>
  );
}
