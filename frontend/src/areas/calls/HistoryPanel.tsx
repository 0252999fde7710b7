import { useEffect, useState } from "react";
import { PhoneIncoming, PhoneMissed, PhoneOutgoing, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { IconButton } from "../../ui/Button";
import { Spinner } from "../../ui/States";
import { calls } from "./api";
import { endedText } from "./model";
import type { Call } from "./types";

const t = ru.calls;
const when = new Intl.DateTimeFormat("ru", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

// How long a call that was answered lasted, "м:сс" or "ч:мм:сс".
export function callLength(c: Call): string {
  if (!c.answered_at || !c.ended_at || c.ended_at < c.answered_at) return "";
  const s = c.ended_at - c.answered_at;
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return hh ? `${hh}:${String(mm).padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
}

// The calls this conversation had before, newest first, as the server keeps them.
export function HistoryPanel({ conversationID, myID, onClose }: { conversationID: number; myID: number; onClose: () => void }) {
  const [list, setList] = useState<Call[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    calls
      .history(conversationID)
      .then((r) => live && setList((r.calls ?? []).filter((c) => c.status !== "ringing" && c.status !== "active")))
      .catch((e: unknown) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [conversationID]);
  return (
    <section className="calls-panel" data-testid="call-history-panel" aria-label={t.history}>
      <header className="calls-panel__head">
        <h2>{t.history}</h2>
        <IconButton icon={X} label={t.close} onClick={onClose} />
      </header>
      {error ? (
        <p className="calls-error" role="alert" data-testid="call-history-error">{error}</p>
      ) : !list ? (
        <Spinner label={t.historyLoading} />
      ) : list.length === 0 ? (
        <p className="calls-history__empty" data-testid="call-history-empty">{t.historyEmpty}</p>
      ) : (
        <ul className="calls-history" data-testid="call-history">
          {list.map((c) => {
            const mine = c.initiator_user_id === myID;
            const answered = !!c.answered_at;
            const Icon = !answered ? PhoneMissed : mine ? PhoneOutgoing : PhoneIncoming;
            const length = callLength(c);
            return (
              <li key={c.id} className="calls-history__item" data-testid="call-history-item" data-call={c.id} data-status={c.status}>
                <Icon size={16} aria-hidden="true" className={answered ? "" : "calls-history__missed"} />
                <span className="calls-history__text">
                  <strong>{mine ? t.historyOutgoing : t.historyIncoming}</strong>
                  <small data-testid="call-history-status">{answered ? t.historyLasted(length || "0:00") : endedText(c, myID)}</small>
                </span>
                <time dateTime={new Date(c.started_at * 1000).toISOString()}>{when.format(new Date(c.started_at * 1000))}</time>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
