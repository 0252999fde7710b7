import { useState } from "react";
import { ImagePlus, LogOut, ShieldCheck, ShieldOff, UserMinus, UserPlus } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useConversation, useConversationOps } from "./api";
import { ActionDialog, FriendPicker, useGroupLimit } from "./GroupDialogs";
import { Monogram } from "./MessageText";
import { roleAdmin, roleMember, roleOwner, type Conversation, type Member } from "./types";
import "./groups.css";

const t = ru.messenger.groups;
const c = ru.messenger;

// Who may do what in a group: the owner everything, an administrator all
// but roles, and nobody acts on someone of the same or a higher role.
export function groupRights(myRole: number, theirRole: number) {
  const manager = myRole === roleOwner || myRole === roleAdmin;
  return {
    manage: manager,
    remove: manager && theirRole > myRole,
    setRole: myRole === roleOwner && theirRole !== roleOwner,
  };
}

export function GroupAvatar({ conversation, size }: { conversation: Conversation; size: number }) {
  const [broken, setBroken] = useState("");
  const url = conversation.avatar_url;
  if (url && broken !== url)
    return <img className="msgr-grp__avatar" src={url} alt="" width={size} height={size} onError={() => setBroken(url)} data-testid="messenger-group-avatar" />;
  return <Monogram name={conversation.title} id={-conversation.id} size={size} />;
}

function MemberRow({ m, me, myRole, ops }: { m: Member; me: number; myRole: number; ops: ReturnType<typeof useConversationOps> }) {
  const [removing, setRemoving] = useState(false);
  const rights = groupRights(myRole, m.role);
  const fail = (e: unknown) => pushToast("error", errorText(e));
  const admin = m.role === roleAdmin;
  return (
    <li className="msgr-grp__member" data-testid="messenger-member" data-user={m.user_id} data-role={m.role}>
      <Monogram name={m.login} id={m.user_id} size={30} online={m.online} />
      <span className="msgr-grp__member-name">
        {m.login}
        {m.user_id === me && <span className="msgr-grp__note"> · {c.you}</span>}
      </span>
      <span className={`msgr-grp__role msgr-grp__role--${m.role}`} data-testid="messenger-member-role">
        {t.role[m.role] ?? ""}
      </span>
      {m.user_id !== me && rights.setRole && (
        <IconButton
          icon={admin ? ShieldOff : ShieldCheck}
          label={admin ? t.makeMember(m.login) : t.makeAdmin(m.login)}
          onClick={() => ops.setRole(m.user_id, admin ? roleMember : roleAdmin).catch(fail)}
          data-testid="messenger-member-role-toggle"
        />
      )}
      {m.user_id !== me && rights.remove && (
        <IconButton icon={UserMinus} label={t.remove(m.login)} className="msgr-iconbtn--danger" onClick={() => setRemoving(true)} data-testid="messenger-member-remove" />
      )}
      {removing && (
        <ActionDialog
          title={t.removeTitle}
          testId="messenger-member-remove-dialog"
          onClose={() => setRemoving(false)}
          action={c.remove}
          actionTestId="messenger-member-remove-confirm"
          danger
          onAction={() => {
            setRemoving(false);
            ops.remove(m.user_id).catch(fail);
          }}
        >
          <p>{t.removeText(m.login)}</p>
        </ActionDialog>
      )}
    </li>
  );
}

// A group's details beside its chat: name and avatar, members and their
// roles, adding friends, and leaving.
export function MembersPanel({ conversationID, me, onClose }: { conversationID: number; me: number; onClose: () => void }) {
  const conv = useConversation(conversationID);
  const ops = useConversationOps(conversationID);
  const limit = useGroupLimit();
  const [title, setTitle] = useState<string | null>(null);
  const [adding, setAdding] = useState<number[] | null>(null);
  const [leaving, setLeaving] = useState(false);
  const fail = (e: unknown) => pushToast("error", errorText(e));

  if (conv.isPending)
    return (
      <div className="msgr-searchpanel msgr-grp" data-testid="messenger-members-panel">
        <Spinner label={c.loading} />
      </div>
    );
  if (conv.isError)
    return (
      <div className="msgr-searchpanel msgr-grp" data-testid="messenger-members-panel">
        <ErrorState title={c.loadFailed} message={errorText(conv.error)} onRetry={() => void conv.refetch()} retryLabel={c.retry} />
      </div>
    );
  const g = conv.data;
  const members = (g.members ?? []).filter((m) => !m.left);
  const myRole = g.my?.role ?? members.find((m) => m.user_id === me)?.role ?? roleMember;
  const rights = groupRights(myRole, roleMember);
  const max = g.max_members ?? limit;
  const shownTitle = title ?? g.title;
  const rename = () => {
    const name = shownTitle.trim();
    if (!name || name === g.title) return setTitle(null);
    ops
      .rename(name)
      .then(() => {
        setTitle(null);
        pushToast("success", t.renamed);
      })
      .catch(fail);
  };
  return (
    <div className="msgr-searchpanel msgr-grp" data-testid="messenger-members-panel" data-role={myRole}>
      <div className="msgr-grp__top">
        <GroupAvatar conversation={g} size={56} />
        {rights.manage ? (
          <form
            className="msgr-grp__rename"
            onSubmit={(e) => {
              e.preventDefault();
              rename();
            }}
          >
            <input
              type="text"
              aria-label={t.groupName}
              value={shownTitle}
              maxLength={100}
              onChange={(e) => setTitle(e.target.value)}
              data-testid="messenger-group-title"
            />
            <Button type="submit" disabled={title === null || !shownTitle.trim() || shownTitle.trim() === g.title} data-testid="messenger-group-rename">
              {t.rename}
            </Button>
          </form>
        ) : (
          <h3 className="msgr-grp__name">{g.title}</h3>
        )}
        {rights.manage && (
          <Button
            icon={ImagePlus}
            onClick={() =>
              ops
                .avatar()
                .then((r) => r && pushToast("success", t.avatarChanged))
                .catch(fail)
            }
            data-testid="messenger-group-avatar-pick"
          >
            {t.avatar}
          </Button>
        )}
      </div>
      <div className="msgr-grp__section-head">
        <span data-testid="messenger-members-count">{t.membersTitle(members.length)}</span>
        <span className="msgr-grp__note">{t.maxMembers(max)}</span>
        {rights.manage && adding === null && (
          <Button icon={UserPlus} disabled={members.length >= max} onClick={() => setAdding([])} data-testid="messenger-members-add">
            {t.addMembers}
          </Button>
        )}
      </div>
      {adding !== null && (
        <div className="msgr-grp__adding">
          <FriendPicker picked={adding} onChange={setAdding} room={max - members.length} exclude={members.map((m) => m.user_id)} />
          <div className="msgr-grp__row">
            <Button onClick={() => setAdding(null)}>{c.cancel}</Button>
            <Button
              variant="primary"
              disabled={adding.length === 0}
              onClick={() =>
                ops
                  .add(adding)
                  .then(() => setAdding(null))
                  .catch(fail)
              }
              data-testid="messenger-members-add-go"
            >
              {t.add}
            </Button>
          </div>
        </div>
      )}
      <ul className="msgr-grp__members" data-testid="messenger-members">
        {members.map((m) => (
          <MemberRow key={m.user_id} m={m} me={me} myRole={myRole} ops={ops} />
        ))}
      </ul>
      <div className="msgr-grp__row">
        <Button icon={LogOut} variant="danger" onClick={() => setLeaving(true)} data-testid="messenger-group-leave">
          {t.leave}
        </Button>
        <Button onClick={onClose}>{t.close}</Button>
      </div>
      {leaving && (
        <ActionDialog
          title={t.leaveTitle}
          testId="messenger-leave-dialog"
          onClose={() => setLeaving(false)}
          action={t.leave}
          actionTestId="messenger-leave-confirm"
          danger
          onAction={() => {
            setLeaving(false);
            ops.leave().catch(fail);
          }}
        >
          <p>{t.leaveText}</p>
        </ActionDialog>
      )}
    </div>
  );
}
