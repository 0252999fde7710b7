import { useState, type ReactNode } from "react";
import { KeyRound, MessageSquarePlus, UsersRound } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useFriendCards, useMessengerConfig, useStartConversation } from "./api";
import { Monogram } from "./MessageText";
import type { FriendCard } from "./types";
import "./groups.css";

const t = ru.messenger.groups;
const c = ru.messenger;

// A dialog's one action under way: busy while it runs, its failure's text
// after it.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = <T,>(work: () => Promise<T>, done: (v: T) => void) => {
    setBusy(true);
    setError("");
    work().then(
      (v) => {
        setBusy(false);
        done(v);
      },
      (e: unknown) => {
        setBusy(false);
        setError(errorText(e));
      },
    );
  };
  return { busy, error, setError, run };
}

// A dialog that ends in one action beside its cancel.
export function ActionDialog({
  title,
  testId,
  onClose,
  action,
  actionTestId,
  danger,
  busy,
  disabled,
  onAction,
  children,
}: {
  title: string;
  testId: string;
  onClose: () => void;
  action: string;
  actionTestId: string;
  danger?: boolean;
  busy?: boolean;
  disabled?: boolean;
  onAction: () => void;
  children: ReactNode;
}) {
  return (
    <Dialog
      title={title}
      onClose={onClose}
      closeLabel={c.cancel}
      testId={testId}
      footer={
        <>
          <Button onClick={onClose}>{c.cancel}</Button>
          <Button variant={danger ? "danger" : "primary"} busy={busy} disabled={disabled} onClick={onAction} data-testid={actionTestId}>
            {action}
          </Button>
        </>
      }
    >
      {children}
    </Dialog>
  );
}

export function ActionError({ text, testId }: { text: string; testId: string }) {
  if (!text) return null;
  return (
    <p className="msgr-grp__error" role="alert" data-testid={testId}>
      {text}
    </p>
  );
}

// The server's group size limit, the player included; the seeded default
// when the server names none.
export function useGroupLimit(): number {
  const config = useMessengerConfig();
  return config.data?.limits?.max_group_members ?? 200;
}

// Things to tick (friends, chats), each with its picture; at most room of them.
export function PickList({
  items,
  picked,
  onChange,
  room = Infinity,
  testId,
  dataKey,
}: {
  items: readonly { id: number; name: string; mono: number }[];
  picked: readonly number[];
  onChange: (ids: number[]) => void;
  room?: number;
  testId: string;
  dataKey: "user" | "conversation";
}) {
  return (
    <ul className="msgr-grp__friends">
      {items.map((it) => {
        const on = picked.includes(it.id);
        return (
          <li key={it.id}>
            <label className="msgr-grp__friend">
              <input
                type="checkbox"
                checked={on}
                disabled={!on && picked.length >= room}
                onChange={(e) => onChange(e.target.checked ? [...picked, it.id] : picked.filter((x) => x !== it.id))}
                data-testid={testId}
                {...{ [`data-${dataKey}`]: it.id }}
              />
              <Monogram name={it.name} id={it.mono} size={28} />
              <span>{it.name}</span>
            </label>
          </li>
        );
      })}
    </ul>
  );
}

// Friends to tick; at most room of them. Ones in exclude are not offered.
export function FriendPicker({
  picked,
  onChange,
  room,
  exclude = [],
}: {
  picked: readonly number[];
  onChange: (ids: number[]) => void;
  room: number;
  exclude?: readonly number[];
}) {
  const friends = useFriendCards();
  if (friends.isPending) return <Spinner label={c.loading} />;
  if (friends.isError)
    return <ErrorState title={c.loadFailed} message={errorText(friends.error)} onRetry={() => void friends.refetch()} retryLabel={c.retry} />;
  const offered = (friends.data ?? []).filter((f) => !exclude.includes(f.user_id));
  if (offered.length === 0) return <p className="msgr-grp__note">{exclude.length ? t.nobodyToAdd : t.noFriends}</p>;
  return (
    <PickList
      items={offered.map((f) => ({ id: f.user_id, name: f.login, mono: f.user_id }))}
      picked={picked}
      onChange={onChange}
      room={room}
      testId="messenger-friend-pick"
      dataKey="user"
    />
  );
}

function FriendButton({ f, onPick }: { f: FriendCard; onPick: (f: FriendCard) => void }) {
  return (
    <button type="button" className="msgr-grp__friend msgr-grp__friend--button" onClick={() => onPick(f)} data-testid="messenger-direct-pick" data-user={f.user_id}>
      <Monogram name={f.login} id={f.user_id} size={32} />
      <span>{f.login}</span>
    </button>
  );
}

function DirectDialog({ onClose, onOpen }: { onClose: () => void; onOpen: (id: number) => void }) {
  const friends = useFriendCards();
  const start = useStartConversation();
  const act = useAction();
  const pick = (f: FriendCard) =>
    act.run(
      () => start.direct(f.user_id),
      (id) => {
        onOpen(id);
        onClose();
      },
    );
  let body: ReactNode;
  if (friends.isPending || act.busy) body = <Spinner label={c.loading} />;
  else if (friends.isError)
    body = <ErrorState title={c.loadFailed} message={errorText(friends.error)} onRetry={() => void friends.refetch()} retryLabel={c.retry} />;
  else if ((friends.data ?? []).length === 0) body = <EmptyState icon={UsersRound} title={t.noFriends} />;
  else
    body = (
      <div className="msgr-grp__friends">
        {(friends.data ?? []).map((f) => (
          <FriendButton key={f.user_id} f={f} onPick={pick} />
        ))}
      </div>
    );
  return (
    <Dialog title={t.newChat} onClose={onClose} closeLabel={c.cancel} testId="messenger-direct-dialog">
      <p className="msgr-grp__note">{t.newChatHint}</p>
      {body}
      <ActionError text={act.error} testId="messenger-direct-error" />
    </Dialog>
  );
}

function NewGroupDialog({ onClose, onOpen }: { onClose: () => void; onOpen: (id: number) => void }) {
  const limit = useGroupLimit();
  const start = useStartConversation();
  const [title, setTitle] = useState("");
  const [picked, setPicked] = useState<number[]>([]);
  const act = useAction();
  const create = () => {
    const name = title.trim();
    if (!name) return act.setError(t.nameNeeded);
    if (picked.length === 0) return act.setError(t.friendsNeeded);
    act.run(
      () => start.group(name, picked),
      (id) => {
        onOpen(id);
        onClose();
      },
    );
  };
  return (
    <ActionDialog
      title={t.newGroup}
      testId="messenger-group-dialog"
      onClose={onClose}
      action={t.create}
      actionTestId="messenger-group-create"
      busy={act.busy}
      onAction={create}
    >
      <div className="msgr-grp__form">
        <Field label={t.groupName} error={act.error && !title.trim() ? act.error : undefined}>
          {(f) => (
            <input
              id={f.id}
              aria-describedby={f.describedBy}
              aria-invalid={f.invalid}
              type="text"
              value={title}
              maxLength={100}
              placeholder={t.groupNamePlaceholder}
              onChange={(e) => {
                setTitle(e.target.value);
                act.setError("");
              }}
              onKeyDown={(e) => e.key === "Enter" && create()}
              data-testid="messenger-group-name"
            />
          )}
        </Field>
        <div className="msgr-grp__section">
          <div className="msgr-grp__section-head">
            <span>{t.pickFriends}</span>
            <span className="msgr-grp__note" data-testid="messenger-group-count">
              {t.picked(picked.length, limit - 1)}
            </span>
          </div>
          <FriendPicker
            picked={picked}
            onChange={(ids) => {
              setPicked(ids);
              act.setError("");
            }}
            room={limit - 1}
          />
          <p className="msgr-grp__hint">{t.maxMembers(limit)}</p>
        </div>
        <ActionError text={title.trim() ? act.error : ""} testId="messenger-group-error" />
      </div>
    </ActionDialog>
  );
}

function JoinDialog({ onClose, onOpen }: { onClose: () => void; onOpen: (id: number) => void }) {
  const start = useStartConversation();
  const [code, setCode] = useState("");
  const act = useAction();
  const join = () => {
    const text = code.trim();
    if (!text) return;
    act.run(
      () => start.join(text),
      (r) => {
        pushToast("success", r.already ? t.alreadyIn : t.joined);
        onOpen(r.conversation_id);
        onClose();
      },
    );
  };
  return (
    <ActionDialog
      title={t.join}
      testId="messenger-join-dialog"
      onClose={onClose}
      action={t.joinGo}
      actionTestId="messenger-join-go"
      busy={act.busy}
      disabled={!code.trim()}
      onAction={join}
    >
      <Field label={t.inviteCode} hint={t.joinHint} error={act.error || undefined} testId="messenger-join-field">
        {(f) => (
          <input
            id={f.id}
            aria-describedby={f.describedBy}
            aria-invalid={f.invalid}
            type="text"
            value={code}
            spellCheck={false}
            onChange={(e) => setCode(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && join()}
            data-testid="messenger-join-code"
          />
        )}
      </Field>
    </ActionDialog>
  );
}

// The conversation list's way to new conversations: a chat with a friend,
// a group, or a group joined with an invite code.
export function NewConversationButtons({ onOpen }: { onOpen: (id: number) => void }) {
  const [open, setOpen] = useState<"direct" | "group" | "join" | null>(null);
  const close = () => setOpen(null);
  return (
    <>
      <IconButton icon={MessageSquarePlus} label={t.newChat} onClick={() => setOpen("direct")} data-testid="messenger-new-chat" />
      <IconButton icon={UsersRound} label={t.newGroup} onClick={() => setOpen("group")} data-testid="messenger-new-group" />
      <IconButton icon={KeyRound} label={t.join} onClick={() => setOpen("join")} data-testid="messenger-join" />
      {open === "direct" && <DirectDialog onClose={close} onOpen={onOpen} />}
      {open === "group" && <NewGroupDialog onClose={close} onOpen={onOpen} />}
      {open === "join" && <JoinDialog onClose={close} onOpen={onOpen} />}
    </>
  );
}
