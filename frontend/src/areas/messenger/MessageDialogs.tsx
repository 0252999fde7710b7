import { useState } from "react";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { forward, report, useConversations } from "./api";
import { ActionDialog, ActionError, PickList, useAction } from "./GroupDialogs";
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
  const [failures, setFailures] = useState<string[]>([]);
  const act = useAction();
  const list = sortConversations(conversations.data ?? []);
  const titleOf = (id: number) => {
    const conv = list.find((x) => x.id === id);
    return conv ? conversationTitle(conv) : `#${id}`;
  };
  const go = () =>
    act.run(
      () => forward(message.id, picked),
      (r) => {
        // The chats it could not reach stay picked, for another try.
        const failed = (r.results ?? []).filter((x) => x.error);
        setFailures(failed.map((x) => t.forwardFailed(titleOf(x.conversation_id), x.error ?? "")));
        setPicked(failed.map((x) => x.conversation_id));
        if (failed.length > 0) return;
        pushToast("success", t.forwarded);
        onClose();
      },
    );
  return (
    <ActionDialog
      title={t.forwardTitle}
      testId="messenger-forward-dialog"
      onClose={onClose}
      action={t.forwardGo(picked.length)}
      actionTestId="messenger-forward-go"
      busy={act.busy}
      disabled={picked.length === 0}
      onAction={go}
    >
      <div className="msgr-grp__form">
        <blockquote className="msgr-grp__quote">{message.body || c.attachment}</blockquote>
        <span className="msgr-grp__section-head">{t.forwardPick}</span>
        <PickList
          items={list.map((conv) => ({ id: conv.id, name: conversationTitle(conv), mono: conv.kind === 1 ? (conv.peer?.user_id ?? conv.id) : -conv.id }))}
          picked={picked}
          onChange={setPicked}
          testId="messenger-forward-pick"
          dataKey="conversation"
        />
        {[...failures, act.error].filter(Boolean).map((f) => (
          <ActionError key={f} text={f} testId="messenger-forward-error" />
        ))}
      </div>
    </ActionDialog>
  );
}

const reasons = ["spam", "abuse", "scam", "other"] as const;

function ReportDialog({ message, onClose }: { message: Message; onClose: () => void }) {
  const [reason, setReason] = useState<string>("");
  const [text, setText] = useState("");
  const act = useAction();
  const go = () =>
    act.run(
      () => report(message, reason, text.trim()),
      () => {
        pushToast("success", t.reported);
        onClose();
      },
    );
  return (
    <ActionDialog
      title={t.reportTitle}
      testId="messenger-report-dialog"
      onClose={onClose}
      action={t.reportGo}
      actionTestId="messenger-report-go"
      danger
      busy={act.busy}
      disabled={!reason}
      onAction={go}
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
        <ActionError text={act.error} testId="messenger-report-error" />
      </div>
    </ActionDialog>
  );
}

export function MessageDialogs({ open, onClose }: { open: MessageDialog; onClose: () => void }) {
  if (!open) return null;
  return open.kind === "forward" ? <ForwardDialog message={open.message} onClose={onClose} /> : <ReportDialog message={open.message} onClose={onClose} />;
}
