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

// The server's group size limit, the player included; the seeded default
// when the server names none.
export function useGroupLimit(): number {
  const config = useMessengerConfig();
  return config.data?.limits?.max_group_members ?? 200;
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
    <ul className="msgr-grp__friends" data-testid="messenger-friend-picker">
      {offered.map((f) => {
        const on = picked.includes(f.user_id);
        return (
          <li key={f.user_id}>
            <label className="msgr-grp__friend">
              <input
                type="checkbox"
                checked={on}
                disabled={!on && picked.length >= room}
                onChange={(e) => onChange(e.target.checked ? [...picked, f.user_id] : picked.filter((x) => x !== f.user_id))}
                data-testid="messenger-friend-pick"
                data-user={f.user_id}
              />
              <Monogram name={f.login} id={f.user_id} size={28} />
              <span>{f.login}</span>
            </label>
          </li>
        );
      })}
    </ul>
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
  const [busy, setBusy] = useState(false);
  const pick = (f: FriendCard) => {
    setBusy(true);
    start
      .direct(f.user_id)
      .then((id) => {
        onOpen(id);
        onClose();
      })
      .catch((e: unknown) => {
        setBusy(false);
        pushToast("error", errorText(e));
      });
  };
  let body: ReactNode;
  if (friends.isPending || busy) body = <Spinner label={c.loading} />;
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
    </Dialog>
  );
}

function NewGroupDialog({ onClose, onOpen }: { onClose: () => void; onOpen: (id: number) => void }) {
  const limit = useGroupLimit();
  const start = useStartConversation();
  const [title, setTitle] = useState("");
  const [picked, setPicked] = useState<number[]>([]);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const create = () => {
    const name = title.trim();
    if (!name) return setError(t.nameNeeded);
    if (picked.length === 0) return setError(t.friendsNeeded);
    setBusy(true);
    start
      .group(name, picked)
      .then((id) => {
        onOpen(id);
        onClose();
      })
      .catch((e: unknown) => {
        setBusy(false);
        setError(errorText(e));
      });
  };
  return (
    <Dialog
      title={t.newGroup}
      onClose={onClose}
      closeLabel={c.cancel}
      testId="messenger-group-dialog"
      footer={
        <>
          <Button onClick={onClose}>{c.cancel}</Button>
          <Button variant="primary" busy={busy} onClick={create} data-testid="messenger-group-create">
            {t.create}
          </Button>
        </>
      }
    >
      <div className="msgr-grp__form">
        <Field label={t.groupName} error={error && !title.trim() ? error : undefined}>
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
              setError("");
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
              setError("");
            }}
            room={limit - 1}
          />
          <p className="msgr-grp__hint">{t.maxMembers(limit)}</p>
        </div>
        {error && title.trim() && (
          <p className="msgr-grp__error" role="alert" data-testid="messenger-group-error">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

function JoinDialog({ onClose, onOpen }: { onClose: () => void; onOpen: (id: number) => void }) {
  const start = useStartConversation();
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const join = () => {
    const text = code.trim();
    if (!text) return;
    setBusy(true);
    setError("");
    start
      .join(text)
      .then((id) => {
        pushToast("success", t.joined);
        onOpen(id);
        onClose();
      })
      .catch((e: unknown) => {
        setBusy(false);
        setError(errorText(e));
      });
  };
  return (
    <Dialog
      title={t.join}
      onClose={onClose}
      closeLabel={c.cancel}
      testId="messenger-join-dialog"
      footer={
        <>
          <Button onClick={onClose}>{c.cancel}</Button>
          <Button variant="primary" busy={busy} disabled={!code.trim()} onClick={join} data-testid="messenger-join-go">
            {t.joinGo}
          </Button>
        </>
      }
    >
      <Field label={t.inviteCode} hint={t.joinHint} error={error || undefined} testId="messenger-join-field">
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
    </Dialog>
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
