// The friends area's only way to the back end: friends.Service, and the
// shared API WebSocket's frames it relays while signed in.
import { useCallback, useEffect, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText, method } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { friendsListKey, useFriendsList } from "../../bridge/friendsList";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { applyPresenceFrame, keepSince, syncRoute, touchesRequests } from "./model";
import type { SyncRoute } from "./model";
import type {
  ConnectResult,
  Friend,
  GameInvite,
  Me,
  RelayJoin,
  SharedWorld,
  P2PStatus,
  RelayStatus,
  RequestsReply,
  SearchReply,
  StatusReply,
  SyncPrompt,
  SyncResult,
  SyncStatus,
  WSEvent,
} from "./types";

const getRequests = method("friends", "Service", "GetRequests");
const search = method("friends", "Service", "Search");
// A friend's row opens a chat and starts a call: the messenger makes (or
// finds) the conversation of two, the calls service opens the call window.
const createDirect = method("messenger", "Service", "CreateDirect");
const startCall = method("calls", "Service", "Start");
const sendRequest = method("friends", "Service", "SendRequest");
const acceptRequest = method("friends", "Service", "AcceptRequest");
const declineRequest = method("friends", "Service", "DeclineRequest");
const cancelRequest = method("friends", "Service", "CancelRequest");
const wsStart = method("friends", "Service", "WSStart");
const wsStop = method("friends", "Service", "WSStop");
const inviteGame = method("friends", "Service", "InviteGame");
const acceptGameInvite = method("friends", "Service", "AcceptGameInvite");
const declineGameInvite = method("friends", "Service", "DeclineGameInvite");
const relayStatus = method("relay", "Service", "GetRelayStatus");
const relayStopAll = method("relay", "Service", "StopAll");
const relayOptions = method("relay", "Service", "UpdateCurrentRelayOptions");
const sharedWorlds = method("relay", "Service", "ListSharedWorlds");
const relayJoin = method("relay", "Service", "JoinStart");
const relayLeave = method("relay", "Service", "JoinStop");
const getProfile = method("profile", "Service", "GetProfile");
const connectFriend = method("p2p", "Service", "ConnectFriend");
const clientStop = method("p2p", "Service", "ClientStop");
const p2pStatus = method("p2p", "Service", "GetStatus");
const p2pStopAll = method("p2p", "Service", "StopAll");
const kickPeerUser = method("p2p", "Service", "KickPeerUser");
const p2pHostStart = method("p2p", "Service", "HostStart");
const p2pHostStop = method("p2p", "Service", "HostStop");
const launchOverlay = method("main", "App", "LaunchOverlay");
const ensureRemotePack = method("filesync", "Service", "EnsureRemotePack");
const respondMeta = method("filesync", "Service", "RespondMeta");
const respondFiles = method("filesync", "Service", "RespondFiles");
const incomingPolicy = method("filesync", "Service", "GetIncomingRequestPolicy");
const cancelChannel = method("filesync", "Service", "CancelChannel");
const rescanPack = method("modpacks", "Service", "Rescan");
const blocks = method("messenger", "Service", "Blocks");
const block = method("messenger", "Service", "Block");
const unblock = method("messenger", "Service", "Unblock");
const getSettings = method("launcherconfig", "Service", "GetSettings");
const updateSettings = method("launcherconfig", "Service", "UpdateSettings");

export const keys = {
  friends: friendsListKey,
  requests: ["friends", "requests"] as const,
  search: (q: string) => ["friends", "search", q] as const,
  relay: ["friends", "relay"] as const,
  p2p: ["friends", "p2p"] as const,
  join: ["friends", "join"] as const,
  invites: ["friends", "invites"] as const,
  sync: ["friends", "sync"] as const,
  prompts: ["friends", "prompts"] as const,
  blocks: ["friends", "blocks"] as const,
  shared: ["friends", "shared"] as const,
  relayJoin: ["friends", "relay-join"] as const,
  me: ["friends", "me"] as const,
};

// A refusal the server put in a 2xx body ("status": false) is a failure;
// one without a text of its own still says that it was refused.
export function refused<T extends { status?: boolean; message?: string }>(r: T): T {
  if (r && r.status === false) throw new Error(r.message?.trim() || ru.friends.refusedSilently);
  return r;
}

export function useFriends() {
  return useFriendsList<Friend>(keepSince);
}

export function useRequests() {
  return useQuery({
    queryKey: keys.requests,
    queryFn: async () => {
      const r = refused(await getRequests<RequestsReply>());
      return { incoming: r.incoming ?? [], outgoing: r.outgoing ?? [] };
    },
  });
}

// The service answers one page of at most limit people, from the first; a
// longer page is asked for the next ones, and what was found stays shown
// meanwhile.
export const searchPage = 20;

export function useSearch(query: string, limit = searchPage) {
  return useQuery({
    queryKey: [...keys.search(query), limit],
    enabled: query.length > 0,
    queryFn: async () => refused(await search<SearchReply>(query, limit)).items ?? [],
    placeholderData: (previous, previousQuery) => (previousQuery?.queryKey[2] === query ? previous : undefined),
  });
}

export function useWriteTo() {
  return useMutation({
    mutationFn: async (friend: Friend) => {
      const r = await createDirect<{ status?: boolean; conversation?: { id: number } | null }>(friend.user_id);
      const id = r.conversation?.id;
      if (!id) throw new Error(ru.friends.refusedSilently);
      return id;
    },
  });
}

export function useCallFriend() {
  return useMutation({ mutationFn: (friend: Friend) => startCall<unknown>(0, friend.user_id, false) });
}

type Action = "send" | "accept" | "decline" | "cancel";

export function useRequestAction() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async ({ action, id }: { action: Action; id: number }) => {
      const call = { send: sendRequest, accept: acceptRequest, decline: declineRequest, cancel: cancelRequest }[action];
      return refused(await call<StatusReply>(id));
    },
    onSettled: (_r, _e, v) => {
      void qc.invalidateQueries({ queryKey: keys.requests });
      void qc.invalidateQueries({ queryKey: ["friends", "search"] });
      if (v.action === "accept") void qc.invalidateQueries({ queryKey: keys.friends });
    },
  });
}

export type LinkState = "connecting" | "connected" | "disconnected";

// One listener serves every mounted user of it. Starts and stops run one
// after another: the service hands a second start the running listener's
// id, so a stop still on its way would otherwise end the new user's too.
let users = 0;
let active: string | null = null;
let queue: Promise<unknown> = Promise.resolve();

// A start refused (the service not up yet, a start-up that took long) is
// asked again while someone still holds the link: a link given up at the
// first refusal stayed down for the whole session.
// The wait between asks (tests shorten it).
export const linkRetry = { ms: 3000 };

function acquire(onFail: () => void) {
  users += 1;
  if (users !== 1) return;
  const attempt = () => {
    queue = queue.then(async () => {
      if (users === 0 || active) return;
      try {
        active = await wsStart<string>();
      } catch {
        onFail();
        setTimeout(() => {
          if (users > 0 && !active) attempt();
        }, linkRetry.ms);
      }
    });
  };
  attempt();
}

function release() {
  users -= 1;
  if (users !== 0) return;
  linkNow = "connecting";
  queue = queue.then(async () => {
    if (users !== 0 || !active) return;
    const id = active;
    active = null;
    await wsStop(id).catch(() => undefined);
  });
}

// The mounted users of the live link, in the order they came: the first
// applies each frame, once for all of them; the pages among them that show
// the invitations themselves are counted apart.
const followers: object[] = [];
let invitesShown = 0;
// The link's state as its users last heard it: one that comes while the
// link runs was not there for its connection.
let linkNow: LinkState = "connecting";

// Why the live link last failed ("" once it is up again): the page shows
// it beside the link's state.
let linkError = "";

export function useLinkError(): string {
  const [error, setHeard] = useState(linkError);
  const set = (e: string) => {
    linkError = e;
    setHeard(e);
  };
  const mine = (e: { id: string }) => active === null || e.id === active;
  useEvent<{ id: string; error?: string }>("velkapi:ws:error", (e) => mine(e) && set(e.error?.trim() || ru.friends.refusedSilently));
  useEvent<{ id: string }>("velkapi:ws:connected", (e) => mine(e) && set(""));
  useEvent<{ id: string }>("velkapi:ws:hello", (e) => mine(e) && set(""));
  return error;
}

// Follows the shared WebSocket while mounted: presence frames change the
// list in place, request frames read the requests again. The shell holds
// it for the whole session, so presence and invitations come on every
// page; the friends page shows invitations in its own place.
export function useLiveFriends({ showsInvites = true }: { showsInvites?: boolean } = {}): LinkState {
  const qc = useQueryClient();
  const [state, setHeard] = useState<LinkState>(() => (users > 0 ? linkNow : "connecting"));
  const setState = useCallback((s: LinkState) => {
    linkNow = s;
    setHeard(s);
  }, []);
  const [me] = useState(() => ({}));
  useEffect(() => {
    let gone = false;
    followers.push(me);
    if (showsInvites) invitesShown += 1;
    acquire(() => !gone && setState("disconnected"));
    return () => {
      gone = true;
      followers.splice(followers.indexOf(me), 1);
      if (showsInvites) invitesShown -= 1;
      release();
    };
  }, [me, showsInvites, setState]);
  const mine = (e: { id: string }) => active === null || e.id === active;
  useEvent<{ id: string }>("velkapi:ws:connected", (e) => mine(e) && setState("connected"));
  useEvent<{ id: string }>("velkapi:ws:hello", (e) => mine(e) && setState("connected"));
  useEvent<{ id: string }>("velkapi:ws:disconnected", (e) => mine(e) && setState("disconnected"));
  useEvent<WSEvent>("velkapi:ws:event", (e) => {
    if (!mine(e)) return;
    setState("connected");
    if (followers[0] !== me) return;
    const type = e.data?.type ?? "";
    const data = e.data?.data ?? {};
    if (type === "invite_accept" || type === "invite_decline") {
      const who = qc.getQueryData<Friend[]>(keys.friends)?.find((f) => f.user_id === Number(data["user_id"]))?.login;
      if (who) pushToast("info", type === "invite_accept" ? ru.friends.play.inviteTaken(who) : ru.friends.play.inviteRefused(who));
      return;
    }
    if (type === "invite") {
      const inv = data as unknown as GameInvite;
      if (inv?.from_user?.user_id && inv.session_id) {
        qc.setQueryData<GameInvite[]>(keys.invites, (l) => addInvite(l, inv));
        if (!notifyInviteAway(inv) && invitesShown === 0) pushToast("info", ru.friends.play.inviteIn(inv.from_user.login));
      }
      return;
    }
    if (touchesRequests(type)) {
      void qc.invalidateQueries({ queryKey: keys.requests });
      void qc.invalidateQueries({ queryKey: ["friends", "search"] });
      if (type === "friend_request_accepted") void qc.invalidateQueries({ queryKey: keys.friends });
      return;
    }
    const list = qc.getQueryData<Friend[]>(keys.friends);
    if (!list) return;
    const next = applyPresenceFrame(list, type, data, Date.now());
    if (next) qc.setQueryData(keys.friends, next);
  });
  // What another user heard between this one's first render and its
  // listening above.
  useEffect(() => setHeard(linkNow), []);
  return state;
}

// An invitation while the player is not looking at the window: the
// notification card, whose join hands the invitation back to this page.
// Whether the card was asked for.
function notifyInviteAway(inv: GameInvite): boolean {
  if (document.visibilityState === "visible" && document.hasFocus()) return false;
  void launchOverlay<void>(inv.from_user.login, inv.play_in?.server_name ?? "", inv.from_user.avatar ?? "", "invite", "").catch(() => undefined);
  return true;
}

function addInvite(list: GameInvite[] | undefined, inv: GameInvite): GameInvite[] {
  const rest = (list ?? []).filter((i) => i.from_user.user_id !== inv.from_user.user_id);
  return [...rest, inv];
}

// Game invitations heard while the page was open (the server lists none).
export function useInvites(): GameInvite[] {
  const qc = useQueryClient();
  return useQuery({ queryKey: keys.invites, queryFn: () => qc.getQueryData<GameInvite[]>(keys.invites) ?? [], staleTime: Infinity }).data ?? [];
}

export function useInviteAnswer() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async ({ invite, accept }: { invite: GameInvite; accept: boolean }) => {
      const call = accept ? acceptGameInvite : declineGameInvite;
      return refused(await call<StatusReply & { session_id?: string }>(invite.from_user.user_id, invite.session_id));
    },
    onSettled: (_r, _e, v) =>
      qc.setQueryData<GameInvite[]>(keys.invites, (l) => (l ?? []).filter((i) => i.from_user.user_id !== v.invite.from_user.user_id)),
  });
}

export function useInviteFriend() {
  return useMutation({
    mutationFn: async ({ friend, sessionId }: { friend: Friend; sessionId: string }) =>
      refused(await inviteGame<StatusReply & { session_id?: string }>(friend.user_id, sessionId)),
  });
}

// The play-together session of this launcher (a world it shares, or a
// friend's it joined), read every second while the page shows it.
export function useRelayStatus() {
  return useQuery({ queryKey: keys.relay, queryFn: () => relayStatus<RelayStatus>(), refetchInterval: 1000 });
}

export function useStopSharing() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async () => {
      await relayStopAll();
      await p2pStopAll();
    },
    onSettled: () => void qc.invalidateQueries({ queryKey: keys.relay }),
  });
}

export function useKick() {
  return useMutation({ mutationFn: (userId: number) => kickPeerUser<void>(userId) });
}

// The friend connection this page started: whom it joins and what the
// service answered.
export interface Join {
  friend: Friend;
  result?: ConnectResult;
  error?: string;
}

export function useJoin() {
  return useQuery({ queryKey: keys.join, queryFn: () => null as Join | null, staleTime: Infinity, initialData: null }).data;
}

export function useP2PStatus(enabled: boolean) {
  return useQuery({ queryKey: keys.p2p, queryFn: () => p2pStatus<P2PStatus>(), refetchInterval: 1000, enabled });
}

export function useConnectFriend() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (friend: Friend) => {
      const before = qc.getQueryData<Join | null>(keys.join);
      if (before?.result) await clientStop(before.result.id).catch(() => undefined);
      qc.setQueryData<Join | null>(keys.join, { friend });
      const me = await qc.fetchQuery({ queryKey: keys.me, queryFn: readMe, staleTime: 60_000 }).catch(() => null);
      return connectFriend<ConnectResult>({
        hostUserId: friend.user_id,
        userId: me?.id ?? 0,
        onlineMod: friend.play_in?.online_mod || "online",
        localPort: 0,
      });
    },
    onSuccess: (result, friend) => qc.setQueryData<Join | null>(keys.join, { friend, result }),
    onError: (e, friend) => qc.setQueryData<Join | null>(keys.join, { friend, error: errorText(e) }),
    onSettled: () => void qc.invalidateQueries({ queryKey: keys.p2p }),
  });
}

export function useLeave() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async () => {
      const j = qc.getQueryData<Join | null>(keys.join);
      if (j?.result) await clientStop(j.result.id);
    },
    onSettled: () => {
      qc.setQueryData<Join | null>(keys.join, null);
      void qc.invalidateQueries({ queryKey: keys.relay });
    },
  });
}

// A proxy failure of the friend connection (the game's connection ended
// hard): kept on the join so the page shows what happened.
export function useJoinErrors() {
  const qc = useQueryClient();
  useEvent<{ error?: string; hostUserId?: number }>("p2p:session:error", (e) => {
    const j = qc.getQueryData<Join | null>(keys.join);
    if (!j || !e?.error || (e.hostUserId && e.hostUserId !== j.friend.user_id)) return;
    qc.setQueryData<Join | null>(keys.join, { ...j, error: e.error });
  });
  useEvent("p2p:session:status", () => void qc.invalidateQueries({ queryKey: keys.p2p }));
}

// The pack sync this launcher asked for: the friend, and how it went.
export interface Sync {
  friend: Friend;
  // The relay file channel carrying the files, once the server made one.
  channel?: string;
  status?: SyncStatus;
  // The last way files came (a later step's status names no route).
  route?: SyncRoute;
  result?: SyncResult;
  error?: string;
}

export function useSync() {
  return useQuery({ queryKey: keys.sync, queryFn: () => null as Sync | null, staleTime: Infinity, initialData: null }).data;
}

export function useSyncPack() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (friend: Friend) => {
      const pack = friend.play_in?.modpack ?? {};
      qc.setQueryData<Sync | null>(keys.sync, { friend });
      return ensureRemotePack<SyncResult>({
        targetUserId: friend.user_id,
        buildUuid: pack.uuid ?? "",
        buildFingerprint: pack.fingerprint ?? "",
        buildAuthor: pack.author ?? "",
      });
    },
    onSuccess: (result, friend) => qc.setQueryData<Sync | null>(keys.sync, (s) => ({ ...s, friend, result })),
    onError: (e, friend) => qc.setQueryData<Sync | null>(keys.sync, (s) => ({ ...s, friend, error: errorText(e) })),
  });
}

// The fingerprint this launcher computes over the copy a sync brought: the
// record that came with it carries the friend's, which proves nothing.
export function useLocalFingerprint(packId?: string) {
  return useQuery({
    queryKey: ["friends", "sync", "fingerprint", packId],
    enabled: !!packId,
    staleTime: Infinity,
    queryFn: async () => (await rescanPack<string>(packId)) ?? "",
  });
}

export function useCancelSync() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (channel?: string) => {
      if (channel) await cancelChannel(channel);
    },
    onSettled: () => qc.setQueryData<Sync | null>(keys.sync, null),
  });
}

// Pack-sync events while the page is open: the status of the sync asked
// here, and the questions a friend's launcher puts to this one.
export function useSyncEvents() {
  const qc = useQueryClient();
  useEvent<SyncStatus | null>("filesync:status", (st) => {
    const s = qc.getQueryData<Sync | null>(keys.sync);
    if (s && st) qc.setQueryData<Sync | null>(keys.sync, { ...s, status: st, route: syncRoute(st.mode) ?? s.route });
  });
  useEvent<{ type?: string; event?: { channel_id?: string; status?: string } }>("filesync:channel:event", (e) => {
    const s = qc.getQueryData<Sync | null>(keys.sync);
    const id = e?.event?.channel_id;
    if (s && id) qc.setQueryData<Sync | null>(keys.sync, { ...s, channel: id });
  });
  const ask = (kind: SyncPrompt["kind"]) => (p: Omit<SyncPrompt, "kind">) =>
    qc.setQueryData<SyncPrompt[]>(keys.prompts, (l) => [...(l ?? []).filter((x) => x.requestId !== p.requestId), { ...p, kind }]);
  useEvent<Omit<SyncPrompt, "kind">>("filesync:prompt:meta_request", ask("meta"));
  useEvent<Omit<SyncPrompt, "kind">>("filesync:prompt:files_request", ask("files"));
}

export function usePrompts(): SyncPrompt[] {
  const qc = useQueryClient();
  return useQuery({ queryKey: keys.prompts, queryFn: () => qc.getQueryData<SyncPrompt[]>(keys.prompts) ?? [], staleTime: Infinity }).data ?? [];
}

export function useIncomingPolicy(fromUserId: number) {
  return useQuery({ queryKey: ["friends", "policy", fromUserId], queryFn: () => incomingPolicy<{ auto: boolean; allow: boolean }>(fromUserId) });
}

// The host's answer; with always set, friends' later requests are answered
// yes without asking (the launcher's "who may get my packs" setting).
export function useAnswerPrompt() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async ({ prompt, allow, always }: { prompt: SyncPrompt; allow: boolean; always: boolean }) => {
      if (always) {
        const settings = await getSettings<Record<string, unknown>>();
        await updateSettings({ ...settings, modpackGet: "friends" });
      }
      if (prompt.kind === "meta") await respondMeta(prompt.requestId, prompt.fromUserId, prompt.buildUuid, allow);
      else await respondFiles(prompt.requestId, prompt.fromUserId, prompt.buildUuid, allow, prompt.files ?? []);
    },
    onSettled: (_r, _e, v) =>
      qc.setQueryData<SyncPrompt[]>(keys.prompts, (l) => (l ?? []).filter((x) => x.requestId !== v.prompt.requestId)),
  });
}

// Players this account blocked (the messenger keeps the list: a blocked
// player can no longer write); the server offers no way to end a friendship.
export function useBlocked() {
  return useQuery({
    queryKey: keys.blocks,
    queryFn: async () => new Set(((await blocks<{ blocks?: { user?: { user_id?: number } }[] }>()).blocks ?? []).map((b) => b.user?.user_id ?? 0)),
  });
}

export function useBlock() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ userId, on }: { userId: number; on: boolean }) => (on ? block(userId, "") : unblock(userId)),
    onSettled: () => void qc.invalidateQueries({ queryKey: keys.blocks }),
  });
}

async function readMe(): Promise<Me | null> {
  return (await getProfile<{ user?: Me }>()).user ?? null;
}

// Who may join the world shared now, and whether it is listed for everyone.
export function useRelayOptions() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (o: { canConnect: string; share?: { enabled: boolean; name: string; description: string } }) => relayOptions<RelayStatus>(o),
    onSuccess: (st) => qc.setQueryData(keys.relay, st),
  });
}

export function useSharedWorlds() {
  return useQuery({ queryKey: keys.shared, queryFn: async () => (await sharedWorlds<SharedWorld[] | null>(20)) ?? [], refetchInterval: 10_000 });
}

// A listed world joined through the relay: the game enters it at the
// local port the join opens.
export function useRelayJoin() {
  return useQuery({ queryKey: keys.relayJoin, queryFn: () => null as (RelayJoin & { world: SharedWorld }) | null, staleTime: Infinity, initialData: null }).data;
}

export function useJoinShared() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (w: SharedWorld) => {
      const before = qc.getQueryData<RelayJoin | null>(keys.relayJoin);
      if (before) await relayLeave(before.id).catch(() => undefined);
      const me = await qc.fetchQuery({ queryKey: keys.me, queryFn: readMe, staleTime: 60_000 });
      const game = w.online_mod === "velkapi" ? me?.unofficial : me?.official ?? me?.unofficial;
      const r = await relayJoin<RelayJoin>({
        sessionId: w.session_id ?? "",
        username: game?.name ?? me?.login ?? "",
        uuid: game?.uuid ?? "",
        onlineMod: w.online_mod,
        localPort: 0,
      });
      return { ...r, world: w };
    },
    onSuccess: (r) => qc.setQueryData(keys.relayJoin, r),
  });
}

export function useLeaveShared() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async () => {
      const j = qc.getQueryData<RelayJoin | null>(keys.relayJoin);
      if (j) await relayLeave(j.id);
    },
    onSettled: () => qc.setQueryData(keys.relayJoin, null),
  });
}

// A game server on this machine opened to friends by its address: a room
// friends reach over a direct link or WebRTC (the page gives it no relay).
export function useOpenServer() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (address: string) => {
      const me = await qc.fetchQuery({ queryKey: keys.me, queryFn: readMe, staleTime: 60_000 });
      return p2pHostStart<{ id: string; roomId: string }>({ userId: me?.id ?? 0, maxPeers: 8, minecraftAddr: address, minecraftPort: 0, roomId: "", relayId: "" });
    },
    onSettled: () => void qc.invalidateQueries({ queryKey: keys.p2p }),
  });
}

export function useCloseServer() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => p2pHostStop<boolean>(id),
    onSettled: () => void qc.invalidateQueries({ queryKey: keys.p2p }),
  });
}
