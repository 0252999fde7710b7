import { useState } from "react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { pushToast } from "../../ui/toasts";
import { forward, report, useConversations } from "./api";
import { Monogram } from "./MessageText";
import { conversationTitle, sortConversations } from "./model";
import type { Message } from "./types";
import "./groups.css";

const t = ru.messenger.groups;
const c = ru.messenger;

// What a message's menu opened: forwarding it or reporting it.
export type MessageDialog = { kind: "forward" | "report"; message: Message } | null;

function ForwardDialog({ message, onClose }: { message: Message; onClose: () => void }) {
  const conversations = useConversations();
  const [picked, setPicked] = useState<number[]>([]);
  const [busy, setBusy] = useState(false);
  const [failures, setFailures] = useState<string[]>([]);
  const list = sortConversations(conversations.data ?? []);
  const go = () => {
    setBusy(true);
    forward(message.id, picked)
      .then((r) => {
        const failed = (r.results ?? []).filter((x) => x.error);
        if (failed.length === 0) {
          pushToast("success", t.forwarded);
          onClose();
          return;
        }
        const title = (id: number) => {
          const conv = list.find((x) => x.id === id);
          return conv ? conversationTitle(conv) : `#${id}`;
        };
        setFailures(failed.map((x) => t.forwardFailed(title(x.conversation_id), x.error ?? "")));
        setPicked(failed.map((x) => x.conversation_id));
        setBusy(false);
      })
      .catch((e: unknown) => {
        setFailures([errorText(e)]);
        setBusy(false);
      });
  };
  return (
    <Dialog
      title={t.forwardTitle}
      onClose={onClose}
      closeLabel={c.cancel}
      testId="messenger-forward-dialog"
      footer={
        <>
          <Button onClick={onClose}>{c.cancel}</Button>
          <Button variant="primary" busy={busy} disabled={picked.length === 0} onClick={go} data-testid="messenger-forward-go">
            {t.forwardGo(picked.length)}
          </Button>
        </>
      }
    >
      <div className="msgr-grp__form">
        <blockquote className="msgr-grp__quote">{message.body || c.attachment}</blockquote>
        <span className="msgr-grp__section-head">{t.forwardPick}</span>
        <ul className="msgr-grp__friends">
          {list.map((conv) => {
            const title = conversationTitle(conv);
            const on = picked.includes(conv.id);
            return (
              <li key={conv.id}>
                <label className="msgr-grp__friend">
                  <input
                    type="checkbox"
                    checked={on}
                    onChange={(e) => setPicked((p) => (e.target.checked ? [...p, conv.id] : p.filter((x) => x !== conv.id)))}
                    data-testid="messenger-forward-pick"
                    data-conversation={conv.id}
                  />
                  <Monogram name={title} id={conv.kind === 1 ? (conv.peer?.user_id ?? conv.id) : -conv.id} size={28} />
                  <span>{title}</span>
                </label>
              </li>
            );
          })}
        </ul>
        {failures.map((f) => (
          <p key={f} className="msgr-grp__error" role="alert" data-testid="messenger-forward-error">
            {f}
          </p>
        ))}
      </div>
    </Dialog>
  );
}

const reasons = ["spam", "abuse", "scam", "other"] as const;

function ReportDialog({ message, onClose }: { message: Message; onClose: () => void }) {
  const [reason, setReason] = useState<string>("");
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const go = () => {
    setBusy(true);
    report(message, reason, text.trim())
      .then(() => {
        pushToast("success", t.reported);
        onClose();
      })
      .catch((e: unknown) => {
        setBusy(false);
        setError(errorText(e));
      });
  };
  return (
    <Dialog
      title={t.reportTitle}
      onClose={onClose}
      closeLabel={c.cancel}
      testId="messenger-report-dialog"
      footer={
        <>
          <Button onClick={onClose}>{c.cancel}</Button>
          <Button variant="danger" busy={busy} disabled={!reason} onClick={go} data-testid="messenger-report-go">
            {t.reportGo}
          </Button>
        </>
      }
    >
      <div className="msgr-grp__form">
        <blockquote className="msgr-grp__quote">{message.body || c.attachment}</blockquote>
        <fieldset className="msgr-grp__reasons">
          <legend>{t.reportReason}</legend>
          {reasons.map((r) => (
            <label key={r} className="msgr-grp__friend">
              <input type="radio" name="report-reason" value={r} checked={reason === r} onChange={() => setReason(r)} data-testid="messenger-report-reason" data-reason={r} />
              <span>{t.reasons[r]}</span>
            </label>
          ))}
        </fieldset>
        <label className="msgr-grp__textlabel">
          <span>{t.reportText}</span>
          <textarea value={text} rows={3} maxLength={1000} onChange={(e) => setText(e.target.value)} data-testid="messenger-report-text" />
        </label>
        {error && (
          <p className="msgr-grp__error" role="alert" data-testid="messenger-report-error">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

export function MessageDialogs({ open, onClose }: { open: MessageDialog; onClose: () => void }) {
  if (!open) return null;
  return open.kind === "forward" ? <ForwardDialog message={open.message} onClose={onClose} /> : <ReportDialog message={open.message} onClose={onClose} />;
}
