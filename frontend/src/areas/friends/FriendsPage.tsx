import { useEffect, useState, type FormEvent } from "react";
import { createPortal } from "react-dom";
import { Ban, Check, Download, Gamepad2, MessageSquare, Phone, Search, Send, ShieldOff, UserPlus, Users, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import type { AreaProps } from "../../ui/area";
import { Button, IconButton } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { VirtualList } from "../../ui/VirtualList";
import {
  useBlock,
  useBlocked,
  useConnectFriend,
  useFriends,
  useInviteAnswer,
  useInviteFriend,
  useInvites,
  useJoinErrors,
  useLiveFriends,
  useRelayStatus,
  useRequestAction,
  useRequests,
  searchPage,
  useCallFriend,
  useLinkError,
  useSearch,
  useWriteTo,
  useSyncPack,
  type LinkState,
} from "./api";
import { canJoin, presenceOf, sortFriends } from "./model";
import { PlayPanel, SharedWorlds } from "./PlayPanel";
import { SyncCard } from "./SyncPanel";
import type { Friend, FriendRequest, GameInvite, SearchItem } from "./types";
import "./friends.css";

const t = ru.friends;
const time = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });
const date = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

interface ConnectInvite {
  login?: string;
  serverName?: string;
}

export default function FriendsPage({ intent, onIntentHandled, navigate }: AreaProps) {
  const link = useLiveFriends();
  const linkError = useLinkError();
  useJoinErrors();
  const [invite, setInvite] = useState<ConnectInvite | null>(null);
  useEffect(() => {
    if (!intent) return;
    if (intent.kind === "connect" && intent.data && typeof intent.data === "object") setInvite(intent.data as ConnectInvite);
    onIntentHandled();
  }, [intent, onIntentHandled]);

  return (
    <div className="friends-page" data-testid="friends-page">
      <header className="friends-page__head">
        <h1 className="friends-page__title">{t.title}</h1>
        <LinkBadge state={link} error={linkError} />
      </header>
      {invite && (
        <div className="friends-invite" role="status" data-testid="friends-invite">
          <Gamepad2 size={18} aria-hidden="true" />
          <span>{t.invite(invite.login ?? "", invite.serverName ?? "")}</span>
          <JoinByLogin login={invite.login ?? ""} onStarted={() => setInvite(null)} />
          <button type="button" className="friends-invite__close" aria-label={ru.app.close} onClick={() => setInvite(null)}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
      )}
      <GameInvites />
      <div className="friends-page__body">
        <FriendsList navigate={navigate} />
        <aside className="friends-side">
          <SyncCard />
          <PlayPanel />
          <SharedWorlds />
          <RequestsPanel />
          <SearchPanel />
        </aside>
      </div>
    </div>
  );
}

function LinkBadge({ state, error }: { state: LinkState; error: string }) {
  return (
    <span className={`friends-link friends-link--${state}`} data-testid="friends-link" data-state={state}>
      <span className="friends-dot" aria-hidden="true" />
      {t.link[state]}
      {error && state !== "connected" && (
        <span className="friends-link__error" data-testid="friends-link-error">
          <ErrorNote message={errorText(error)} />
        </span>
      )}
    </span>
  );
}

function Avatar({ src, login }: { src?: string; login: string }) {
  const [broken, setBroken] = useState(false);
  if (!src || broken) return <span className="friends-avatar friends-avatar--letter" aria-hidden="true">{login.slice(0, 1).toUpperCase()}</span>;
  return <img className="friends-avatar" src={src} alt="" onError={() => setBroken(true)} />;
}

function FriendsList({ navigate }: { navigate: AreaProps["navigate"] }) {
  const friends = useFriends();
  if (friends.isPending) return <section className="friends-list"><Spinner label={t.loading} /></section>;
  if (friends.isError)
    return (
      <section className="friends-list">
        <ErrorState title={t.loadFailed} message={errorText(friends.error)} onRetry={() => void friends.refetch()} retryLabel={t.retry} />
      </section>
    );
  const list = sortFriends(friends.data);
  const online = list.filter((f) => presenceOf(f).kind !== "offline").length;
  return (
    <section className="friends-list" aria-label={t.listLabel}>
      <div className="friends-list__count" data-testid="friends-count">{t.count(list.length, online)}</div>
      {list.length === 0 ? (
        <EmptyState icon={Users} title={t.empty}>
          <p className="friends-muted">{t.emptyHint}</p>
        </EmptyState>
      ) : (
        <VirtualList
          items={list}
          rowHeight={72}
          getKey={(f) => f.user_id}
          renderRow={(f) => <FriendRow friend={f} navigate={navigate} />}
          label={t.listLabel}
          testId="friends-list"
        />
      )}
    </section>
  );
}

// The friend a hand-over names, joined with the same flow as from the list.
function JoinByLogin({ login, onStarted }: { login: string; onStarted: () => void }) {
  const friends = useFriends();
  const connect = useConnectFriend();
  const friend = friends.data?.find((f) => f.login.toLowerCase() === login.toLowerCase());
  if (!friend || !canJoin(friend)) return null;
  return (
    <Button
      variant="primary"
      icon={Gamepad2}
      busy={connect.isPending}
      data-testid="friends-invite-join"
      onClick={() => {
        connect.mutate(friend);
        onStarted();
      }}
    >
      {t.play.join}
    </Button>
  );
}

function GameInvites() {
  const invites = useInvites();
  const answer = useInviteAnswer();
  const connect = useConnectFriend();
  const friends = useFriends();
  if (invites.length === 0) return null;
  const respond = (inv: GameInvite, accept: boolean) =>
    answer.mutate(
      { invite: inv, accept },
      {
        onSuccess: (r) => {
          if (!accept) return;
          const known = friends.data?.find((f) => f.user_id === inv.from_user.user_id);
          const playIn = (r as { play_in?: Friend["play_in"] }).play_in;
          connect.mutate({
            user_id: inv.from_user.user_id,
            login: inv.from_user.login,
            avatar: inv.from_user.avatar,
            public_id: known?.public_id ?? 0,
            has_license: known?.has_license ?? false,
            status: "online",
            play_in: (playIn && Object.keys(playIn).length ? playIn : inv.play_in) ?? known?.play_in ?? null,
          });
        },
        onError: (e) => pushToast("error", errorText(e)),
      },
    );
  return (
    <ul className="friends-invites">
      {invites.map((inv) => (
        <li key={inv.from_user.user_id} className="friends-invite" role="status" data-testid="invite-in" data-user={inv.from_user.login}>
          <Gamepad2 size={18} aria-hidden="true" />
          <span>{t.play.inviteIn(inv.from_user.login)}</span>
          <Button variant="primary" busy={answer.isPending} data-testid="invite-accept" onClick={() => respond(inv, true)}>
            {t.play.inviteAccept}
          </Button>
          <Button variant="ghost" disabled={answer.isPending} data-testid="invite-decline" onClick={() => respond(inv, false)}>
            {t.play.inviteDecline}
          </Button>
        </li>
      ))}
    </ul>
  );
}

function FriendActions({ friend, navigate }: { friend: Friend; navigate: AreaProps["navigate"] }) {
  const connect = useConnectFriend();
  const write = useWriteTo();
  const call = useCallFriend();
  const invite = useInviteFriend();
  const sync = useSyncPack();
  const relay = useRelayStatus();
  const blocked = useBlocked().data?.has(friend.user_id) ?? false;
  const blocking = useBlock();
  const [confirm, setConfirm] = useState(false);
  const setBlock = (on: boolean) =>
    blocking.mutate(
      { userId: friend.user_id, on },
      {
        onSuccess: () => pushToast("success", on ? t.blocked(friend.login) : t.unblocked(friend.login)),
        onError: (e) => pushToast("error", errorText(e)),
        onSettled: () => setConfirm(false),
      },
    );
  const session = relay.data?.active && relay.data.role === "host" ? relay.data.sessionId : undefined;
  return (
    <div className="friends-row__actions">
      <IconButton
        icon={MessageSquare}
        label={t.write}
        disabled={write.isPending}
        data-testid="friend-write"
        onClick={() =>
          write.mutate(friend, {
            onSuccess: (id) => navigate("messenger", { kind: "open", data: `/open/${id}` }),
            onError: (e) => pushToast("error", errorText(e)),
          })
        }
      />
      <IconButton
        icon={Phone}
        label={t.callFriend}
        disabled={call.isPending}
        data-testid="friend-call"
        onClick={() => call.mutate(friend, { onError: (e) => pushToast("error", errorText(e)) })}
      />
      {friend.play_in?.modpack?.uuid && (
        <IconButton icon={Download} label={t.play.syncPack} disabled={sync.isPending} data-testid="friend-sync" onClick={() => sync.mutate(friend)} />
      )}
      {canJoin(friend) && (
        <Button variant="primary" icon={Gamepad2} busy={connect.isPending} data-testid="friend-join" onClick={() => connect.mutate(friend)}>
          {t.play.join}
        </Button>
      )}
      {session && presenceOf(friend).kind !== "offline" && (
        <Button
          icon={Send}
          busy={invite.isPending}
          data-testid="friend-invite"
          onClick={() =>
            invite.mutate(
              { friend, sessionId: session },
              { onSuccess: () => pushToast("success", t.play.invited(friend.login)), onError: (e) => pushToast("error", errorText(e)) },
            )
          }
        >
          {t.play.inviteFriend}
        </Button>
      )}
      {blocked ? (
        <IconButton icon={ShieldOff} label={t.unblock} disabled={blocking.isPending} data-testid="friend-unblock" onClick={() => setBlock(false)} />
      ) : (
        <IconButton icon={Ban} label={t.block} disabled={blocking.isPending} data-testid="friend-block" onClick={() => setConfirm(true)} />
      )}
      {confirm &&
        // Out of the list's row: its transform would hold a fixed overlay inside it.
        createPortal(
        <Dialog
          title={t.blockTitle(friend.login)}
          closeLabel={t.cancel}
          onClose={() => setConfirm(false)}
          testId="block-confirm"
          footer={
            <>
              <Button variant="ghost" onClick={() => setConfirm(false)}>
                {t.cancel}
              </Button>
              <Button variant="danger" icon={Ban} busy={blocking.isPending} data-testid="block-confirm-go" onClick={() => setBlock(true)}>
                {t.block}
              </Button>
            </>
          }
        >
          <p>{t.blockText}</p>
        </Dialog>,
        document.body,
      )}
    </div>
  );
}

function FriendRow({ friend, navigate }: { friend: Friend; navigate: AreaProps["navigate"] }) {
  const p = presenceOf(friend);
  const blocked = useBlocked().data?.has(friend.user_id) ?? false;
  const state = p.kind === "offline" ? t.offline : p.kind === "playing" ? t.playing : t.inLauncher;
  const place = friend.play_in?.is_local_game && !p.place ? t.localWorld : p.place;
  return (
    <div className="friends-row" data-testid="friend-row" data-user={friend.login} data-presence={p.kind} data-blocked={blocked || undefined}>
      <div className="friends-row__avatar">
        <Avatar src={friend.avatar} login={friend.login} />
        <span className={`friends-dot friends-dot--${p.kind}`} aria-hidden="true" />
      </div>
      <div className="friends-row__main">
        <div className="friends-row__name">
          <bdi>{friend.login}</bdi>
          {blocked && <span className="friends-tag friends-tag--blocked">{t.isBlocked}</span>}
        </div>
        <div className="friends-row__presence" data-testid="friend-presence">
          <span className={`friends-state friends-state--${p.kind}`}>{state}</span>
          {friend.since !== undefined && <span className="friends-muted" data-testid="friend-since">{t.since(time.format(friend.since))}</span>}
        </div>
        {(p.game || place) && (
          <div className="friends-row__presence friends-row__playing" title={[p.game, place].filter(Boolean).join(" · ")}>
            {p.game && <span className="friends-row__game">{p.game}</span>}
            {place && <span className="friends-row__place">{place}</span>}
          </div>
        )}
      </div>
      <FriendActions friend={friend} navigate={navigate} />
    </div>
  );
}

function RequestsPanel() {
  const requests = useRequests();
  const action = useRequestAction();
  const act = (kind: "accept" | "decline" | "cancel", r: FriendRequest) =>
    action.mutate(
      { action: kind, id: r.request_id },
      {
        onSuccess: () => pushToast("success", { accept: t.accepted, decline: t.declined, cancel: t.cancelled }[kind](r.login)),
        onError: (e) => pushToast("error", errorText(e)),
      },
    );
  const busy = (r: FriendRequest) => action.isPending && action.variables?.id === r.request_id;
  return (
    <section className="friends-card" aria-labelledby="friends-requests-title" data-testid="friends-requests">
      <h2 id="friends-requests-title" className="friends-card__title">{t.requests}</h2>
      {requests.isPending ? (
        <Spinner label={t.loading} />
      ) : requests.isError ? (
        <ErrorState title={t.requestsFailed} message={errorText(requests.error)} onRetry={() => void requests.refetch()} retryLabel={t.retry} />
      ) : (
        <>
          <h3 className="friends-card__sub">{t.incoming}</h3>
          {requests.data.incoming.length === 0 ? (
            <p className="friends-muted">{t.noIncoming}</p>
          ) : (
            <ul className="friends-people">
              {requests.data.incoming.map((r) => (
                <li key={r.request_id} className="friends-person" data-testid="request-in" data-user={r.login}>
                  <Avatar src={r.avatar} login={r.login} />
                  <PersonText login={r.login} line={r.created_at ? t.sentAt(date.format(r.created_at * 1000)) : t.publicId(r.public_id)} />
                  <Button variant="primary" icon={Check} busy={busy(r)} data-testid="request-accept" onClick={() => act("accept", r)}>
                    {t.accept}
                  </Button>
                  <IconButton icon={X} label={t.decline} disabled={busy(r)} data-testid="request-decline" onClick={() => act("decline", r)} />
                </li>
              ))}
            </ul>
          )}
          <h3 className="friends-card__sub">{t.outgoing}</h3>
          {requests.data.outgoing.length === 0 ? (
            <p className="friends-muted">{t.noOutgoing}</p>
          ) : (
            <ul className="friends-people">
              {requests.data.outgoing.map((r) => (
                <li key={r.request_id} className="friends-person" data-testid="request-out" data-user={r.login}>
                  <Avatar src={r.avatar} login={r.login} />
                  <PersonText login={r.login} line={r.created_at ? t.sentAt(date.format(r.created_at * 1000)) : t.publicId(r.public_id)} />
                  <Button variant="ghost" busy={busy(r)} data-testid="request-cancel" onClick={() => act("cancel", r)}>
                    {t.cancel}
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

function PersonText({ login, line }: { login: string; line: string }) {
  return (
    <div className="friends-person__text">
      <div className="friends-row__name"><bdi>{login}</bdi></div>
      <div className="friends-muted">{line}</div>
    </div>
  );
}

function SearchPanel() {
  const [text, setText] = useState("");
  const [query, setQuery] = useState("");
  const [limit, setLimit] = useState(searchPage);
  const found = useSearch(query, limit);
  const action = useRequestAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setQuery(text.trim());
    setLimit(searchPage);
  };
  const send = (item: SearchItem) =>
    action.mutate(
      { action: "send", id: item.public_id },
      { onSuccess: () => pushToast("success", t.sent(item.login)), onError: (e) => pushToast("error", errorText(e)) },
    );
  return (
    <section className="friends-card" aria-labelledby="friends-search-title" data-testid="friends-search">
      <h2 id="friends-search-title" className="friends-card__title">{t.search}</h2>
      <form className="friends-search__form" role="search" onSubmit={submit}>
        <label className="friends-sr" htmlFor="friends-search-input">{t.searchLabel}</label>
        <input
          id="friends-search-input"
          className="friends-search__input"
          data-testid="friends-search-input"
          type="search"
          value={text}
          placeholder={t.searchPlaceholder}
          onChange={(e) => setText(e.target.value)}
        />
        <Button type="submit" icon={Search} data-testid="friends-search-go" disabled={!text.trim()}>
          {t.find}
        </Button>
      </form>
      {query && (found.isPending ? (
        <Spinner label={t.searching} />
      ) : found.isError ? (
        <ErrorState title={t.searchFailed} message={errorText(found.error)} />
      ) : found.data.length === 0 ? (
        <p className="friends-muted" data-testid="friends-search-empty">{t.noResults}</p>
      ) : (
        <ul className="friends-people" data-testid="friends-search-results">
          {found.data.map((item) => (
            <li key={item.user_id} className="friends-person" data-testid="search-result" data-user={item.login}>
              <Avatar src={item.avatar} login={item.login} />
              <PersonText login={item.login} line={item.has_license ? `${t.publicId(item.public_id)} · ${t.license}` : t.publicId(item.public_id)} />
              {item.is_friend ? (
                <span className="friends-tag">{t.isFriend}</span>
              ) : item.request_status === "outgoing" ? (
                <span className="friends-tag" data-testid="search-sent">{t.requestOut}</span>
              ) : item.request_status === "incoming" ? (
                <span className="friends-tag">{t.requestIn}</span>
              ) : (
                <Button
                  variant="primary"
                  icon={UserPlus}
                  busy={action.isPending && action.variables?.id === item.public_id}
                  data-testid="search-add"
                  onClick={() => send(item)}
                >
                  {t.add}
                </Button>
              )}
            </li>
          ))}
          {/* A full page may have more behind it. */}
          {found.data.length >= limit && (
            <li className="friends-person friends-person--more">
              <Button variant="ghost" busy={found.isFetching} data-testid="friends-search-more" onClick={() => setLimit(limit + searchPage)}>
                {t.moreResults}
              </Button>
            </li>
          )}
        </ul>
      ))}
    </section>
  );
}
