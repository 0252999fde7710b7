// The messenger area's only way to the back end: messenger.Service, the
// window hub's chat windows (calls.Service.OpenChatWindow) and a child
// window's own operations.
import { useCallback, useEffect, useRef, useSyncExternalStore } from "react";
import { useInfiniteQuery, useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { emitEvent, useEvent } from "../../bridge/events";
import { useFriendsList } from "../../bridge/friendsList";
import { sentWhileAway } from "./away";
import { changeDuringRead } from "./duringRead";
import { applyFrame, conversationsAfterFrame, conversationsAfterMark, flatten, frameConversation, mergeNewest, setPinned, withMe, type MessagePages } from "./model";
import { dropKept, fromServerAgain, fullSync, keepConversations, keepMessages, localKeys, readLocalConversations } from "./LocalStore";
import type {
  AttachmentResp,
  CatchUpEvent,
  CatchUpResult,
  ChatWindowEntry,
  LocalWindow,
  Prefs,
  PrefsResp,
  StickerPack,
  StickerPackResp,
  StickerPacksResp,
  ChildWindowInit,
  Conversation,
  ConversationsResp,
  FileInfo,
  LiveFrame,
  Message,
  MessageResp,
  MessagesResp,
  OutboxItem,
  ReactionsResp,
  SendAnswer,
  UnreadTotals,
  ConversationResp,
  ForwardResp,
  FriendCard,
  JoinResp,
  MessengerConfig,
} from "./types";

const isReady = method("messenger", "Service", "IsReady");
const listConversations = method("messenger", "Service", "ListConversations");
const listMessages = method("messenger", "Service", "ListMessages");
const markRead = method("messenger", "Service", "MarkRead");
const unread = method("messenger", "Service", "Unread");
const sendMessage = method("messenger", "Service", "SendMessage");
const outbox = method("messenger", "Service", "Outbox");
const retryOutbox = method("messenger", "Service", "RetryOutbox");
const dropOutbox = method("messenger", "Service", "DropOutbox");
const flushOutbox = method("messenger", "Service", "FlushOutbox");
const catchUp = method("messenger", "Service", "CatchUp");
const editMessage = method("messenger", "Service", "EditMessage");
const deleteMessage = method("messenger", "Service", "DeleteMessage");
const react = method("messenger", "Service", "React");
const pickFiles = method("messenger", "Service", "PickFiles");
const statFiles = method("messenger", "Service", "StatFiles");
const uploadAttachment = method("messenger", "Service", "UploadAttachment");
const uploadDataURI = method("messenger", "Service", "UploadClipboardImage");
const cancelUploadOf = method("messenger", "Service", "CancelUpload");
const attachmentURL = method("messenger", "Service", "AttachmentURL");
const saveAttachment = method("messenger", "Service", "SaveAttachment");
const typing = method("messenger", "Service", "Typing");
const openChatWindow = method("calls", "Service", "OpenChatWindow");
const startCallNow = method("calls", "Service", "Start");
const childInit = method("appwindows", "ChildWindowApp", "Init");
const childSend = method("appwindows", "ChildWindowApp", "Send");
const childOpenMain = method("appwindows", "ChildWindowApp", "OpenMain");
const childClose = method("appwindows", "ChildWindowApp", "Close");
const childSetTitle = method("appwindows", "ChildWindowApp", "SetTitle");
const overlayOpenChat = method("appwindows", "OverlayApp", "OpenChat");
const launchOverlay = method("main", "App", "LaunchOverlay");
const localMessages = method("messenger", "Service", "LocalMessages");
const search = method("messenger", "Service", "Search");
const pinMessage = method("messenger", "Service", "Pin");
const pinnedOf = method("messenger", "Service", "Pinned");
const mediaOf = method("messenger", "Service", "Media");
const updateMy = method("messenger", "Service", "UpdateMy");
const getPrefs = method("messenger", "Service", "GetPrefs");
const putPrefs = method("messenger", "Service", "PutPrefs");
const stickerStore = method("messenger", "Service", "StickerStore");
const myStickerPacks = method("messenger", "Service", "MyStickerPacks");
const stickerPack = method("messenger", "Service", "StickerPack");
const installStickerPack = method("messenger", "Service", "InstallStickerPack");
const reorderStickerPacks = method("messenger", "Service", "ReorderStickerPacks");
const cachedImage = method("main", "App", "GetCachedImage");

export const keys = {
  conversations: ["messenger", "conversations"] as const,
  pinned: (id: number) => ["messenger", "pinned", id] as const,
  chatMedia: (id: number) => ["messenger", "chat-media", id] as const,
  messages: (id: number) => ["messenger", "messages", id] as const,
  outbox: ["messenger", "outbox"] as const,
  unread: ["messenger", "unread"] as const,
  windows: ["messenger", "windows"] as const,
  media: (id: number, preview: boolean) => ["messenger", "media", id, preview] as const,
  prefs: ["messenger", "prefs"] as const,
  myPacks: ["messenger", "stickers", "mine"] as const,
  store: ["messenger", "stickers", "store"] as const,
  pack: (id: number) => ["messenger", "stickers", "pack", id] as const,
  search: (q: string, conv: number) => ["messenger", "search", q, conv] as const,
};

const pageSize = 50;
// Older pages come larger: a page placed costs the list a frame that
// holds more than a scrolled one, whatever its size, so a long history
// scrolled back needs fewer of them.
const olderPageSize = 400;

// Mutes asked for so far: a list read that saw one asked for while it ran
// may hold the state from before it.
let listChanges = 0;

export function useConversations() {
  const qc = useQueryClient();
  return useQuery({
    queryKey: keys.conversations,
    queryFn: async () => {
      const changes = listChanges;
      try {
        const list = (await listConversations<ConversationsResp>(false, "", 100)).conversations ?? [];
        // Not kept over the mute's own list; the read after it keeps.
        if (changes === listChanges) await keepConversations(list);
        return list;
      } catch (e) {
        // Without the server, what the page holds already is at least as
        // new as the kept copy (a mute made since is only there); the
        // conversations this computer keeps only when it holds none.
        const held = qc.getQueryData<Conversation[]>(keys.conversations);
        if (held) return held;
        const kept = await readLocalConversations();
        if (kept.length === 0) throw e;
        return kept;
      }
    },
  });
}

export function useUnreadTotals() {
  const qc = useQueryClient();
  useEvent<UnreadTotals>("messenger:unread", (t) => qc.setQueryData(keys.unread, t));
  return useQuery({ queryKey: keys.unread, queryFn: () => unread<UnreadTotals>() });
}

// The server may answer fewer messages than asked (it caps its pages): an
// older page is asked on until it is full or the history ends, so the list
// takes one page in where it would take several. Should a later ask fail,
// the messages come so far are the page.
async function olderPage(conversationID: number, before: number): Promise<{ messages: Message[]; has_more: boolean }> {
  let got: Message[] = [];
  let more = true;
  while (more && got.length < olderPageSize) {
    const from = got.length > 0 ? got[0]!.seq : before;
    let r: MessagesResp;
    try {
      r = await listMessages<MessagesResp>(conversationID, from, 0, 0, olderPageSize - got.length);
    } catch (e) {
      if (got.length === 0) throw e;
      break;
    }
    const page = r.messages ?? [];
    got = got.length === 0 ? page : [...page, ...got];
    more = r.has_more && page.length > 0;
  }
  return { messages: got, has_more: more };
}

// Older pages load as the player scrolls up: each asks for the messages
// before the oldest one held.
export function useMessages(conversationID: number) {
  return useInfiniteQuery({
    queryKey: keys.messages(conversationID),
    enabled: conversationID > 0,
    initialPageParam: 0,
    queryFn: async ({ pageParam }) => {
      try {
        const r = pageParam > 0 ? await olderPage(conversationID, pageParam) : await listMessages<MessagesResp>(conversationID, 0, 0, 0, pageSize);
        // The newest page is kept before it shows, so what the player saw
        // is there the next time the server is away; older ones on the side.
        const kept = keepMessages(r.messages ?? []);
        if (pageParam === 0) await kept;
        return { messages: r.messages ?? [], has_more: r.has_more };
      } catch (e) {
        // Without the server, the copy this computer keeps; nothing kept
        // is the server's failure to show.
        const w = await localMessages<LocalWindow>(conversationID, pageParam, pageParam > 0 ? olderPageSize : pageSize).catch(() => null);
        if (!w || !w.messages?.length) throw e;
        return { messages: w.messages, has_more: !w.local_exhausted, local: true };
      }
    },
    getNextPageParam: (last) => (last.has_more && last.messages.length > 0 ? last.messages[0]!.seq : undefined),
    staleTime: Infinity,
    // Pages only grow or change through setQueryData; comparing thousands
    // of held messages deeply on every older page cost whole frames.
    structuralSharing: false,
  });
}

export function useOutbox() {
  const qc = useQueryClient();
  useEvent<{ pending: OutboxItem[] | null }>("messenger:outbox", (e) => qc.setQueryData(keys.outbox, e.pending ?? []));
  return useQuery({ queryKey: keys.outbox, queryFn: async () => (await outbox<OutboxItem[] | null>()) ?? [] });
}

function updateMessages(qc: QueryClient, conversationID: number, fn: (d: MessagePages | undefined) => MessagePages | undefined) {
  changeDuringRead<MessagePages>(qc, keys.messages(conversationID), fn);
}

// The conversation the messenger page shows in the main window (0: the
// page is open on none; null: the page is not open). The live link runs in
// the shell on every page and reads it: a message there counts as read and
// brings no card while the window is looked at.
let shown: number | null = null;
const shownViews = new Set<() => void>();
function setShown(id: number | null) {
  shown = id;
  shownViews.forEach((f) => f());
}

export function useShowsConversation(id: number) {
  useEffect(() => {
    setShown(id);
    return () => setShown(null);
  }, [id]);
}

export function useShownConversation(): number | null {
  return useSyncExternalStore(
    (f) => {
      shownViews.add(f);
      return () => void shownViews.delete(f);
    },
    () => shown,
  );
}

// The totals are the server's: a frame that changes them has them asked
// again, once for a burst of frames.
let unreadAsk: ReturnType<typeof setTimeout> | null = null;
function askUnreadSoon() {
  if (unreadAsk) return;
  unreadAsk = setTimeout(() => {
    unreadAsk = null;
    void unread().catch(() => undefined);
  }, 300);
}

// Live frames: messages, edits, deletions and reactions land in the loaded
// pages; the list moves and counts unread; a reconnect refetches what the
// socket may have missed.
export function useLiveMessenger(me: number, openID: number, notify = false, readLog = notify) {
  const qc = useQueryClient();
  useEvent<LiveFrame>("messenger:event", (frame) => {
    if (notify && frame.type === "msg_new") notifyAway(qc, frame, me);
    if (notify) confirmDelivered(frame, me);
    if (notify && (frame.type === "msg_new" || frame.type === "msg_read" || frame.type === "msg_deleted" || frame.type === "msg_conversation_removed")) askUnreadSoon();
    applyConversationFrame(qc, frame);
    const conv = frameConversation(frame);
    if (conv) updateMessages(qc, conv, (d) => applyFrame(d, frame, me));
    if (frame.type === "msg_new" || frame.type === "msg_outbox_sent" || frame.type === "msg_edited" || frame.type === "msg_deleted") {
      // Made twice it counts once: a message at or below the list's
      // last_seq is not counted again.
      changeDuringRead<Conversation[]>(qc, keys.conversations, (list) => (list ? conversationsAfterFrame(list, frame, me, openID) : list));
    }
    applyChatFrame(qc, frame, me);
  });
  useEvent("messenger:ready", () => void afterReconnect(qc, me, readLog, notify));
  // A socket already up when the page opened sent its ready before: the
  // log is read once now.
  useEffect(() => {
    if (readLog) void isReady<boolean>().then((up) => (up ? afterReconnect(qc, me, readLog, notify) : undefined), () => undefined);
    // Once per page: later reads follow the socket's own ready.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

// The frames that change what the open chat shows besides its messages:
// read and delivery ticks, who is typing, pins, blocks, and the server
// ending this client's live link.
function applyChatFrame(qc: QueryClient, frame: LiveFrame, me: number) {
  const d = frame.data ?? {};
  switch (frame.type) {
    case "msg_read":
    case "msg_delivered":
      changeDuringRead<Conversation[]>(qc, keys.conversations, (list) => (list ? conversationsAfterMark(list, frame, me) : list));
      if (frame.type === "msg_read") void qc.invalidateQueries({ queryKey: groupKeys.conversation(d.conversation_id ?? 0) });
      return;
    case "msg_typing": {
      const who = d.user_id ?? d.payload?.user_id ?? 0;
      if (who !== me) noteTyping(d.conversation_id ?? 0, who, (d.typing ?? d.payload?.typing) !== false);
      return;
    }
    case "msg_new": {
      const m = d.payload?.message;
      if (m) noteTyping(m.conversation_id, m.sender_user_id, false);
      return;
    }
    case "msg_pinned": {
      const conv = d.conversation_id ?? 0;
      const id = d.message_id ?? d.payload?.message_id ?? d.payload?.message?.id ?? 0;
      const pinned = d.pinned ?? d.payload?.pinned ?? d.payload?.message?.pinned ?? true;
      if (conv > 0 && id > 0) updateMessages(qc, conv, (x) => x && setPinned(x, id, pinned));
      if (conv > 0) void qc.invalidateQueries({ queryKey: keys.pinned(conv) });
      return;
    }
    case "msg_block_changed":
      // Who may write to whom: the cards in the list and the chat's header.
      void qc.invalidateQueries({ queryKey: keys.conversations });
      void qc.invalidateQueries({ queryKey: ["messenger", "conversation"] });
      return;
    case "ws_kick":
      setKicked(true);
      return;
  }
}

// ---- typing

// Who types where: a mark lasts a while after the last one heard (the
// typing side repeats it while typing), or until the typer's message or
// stop comes.
const typingLasts = 6000;
const typingNow = new Map<number, Map<number, number>>();
const typingViews = new Set<() => void>();
let typingSeen = 0;

function noteTyping(conversationID: number, userID: number, on: boolean) {
  if (!(conversationID > 0) || !(userID > 0)) return;
  const users = typingNow.get(conversationID) ?? new Map<number, number>();
  if (!on && !users.has(userID)) return;
  if (on) users.set(userID, Date.now() + typingLasts);
  else users.delete(userID);
  typingNow.set(conversationID, users);
  typingSeen++;
  typingViews.forEach((f) => f());
}

// The members typing in the conversation now.
export function useTypingIn(conversationID: number): number[] {
  const seen = useSyncExternalStore(
    (f) => {
      typingViews.add(f);
      return () => void typingViews.delete(f);
    },
    () => typingSeen,
  );
  const users = typingNow.get(conversationID);
  const now = Date.now();
  const who = [...(users?.entries() ?? [])].filter(([, until]) => until > now).map(([u]) => u);
  const next = Math.min(...[...(users?.values() ?? [])].filter((until) => until > now));
  useEffect(() => {
    if (!Number.isFinite(next)) return;
    const t = setTimeout(() => {
      typingSeen++;
      typingViews.forEach((f) => f());
    }, next - Date.now() + 20);
    return () => clearTimeout(t);
  }, [next, seen]);
  return who;
}

// The player's own typing, as the server hears it: a start at most every
// few seconds while he types, a stop once he sends, clears the field or
// stops for a while.
export const typingTimings = { every: 3000, idle: 5000 };

export function useTypingSender(conversationID: number): (typing: boolean) => void {
  const st = useRef<{ sentAt: number; idle: ReturnType<typeof setTimeout> | null }>({ sentAt: 0, idle: null });
  const stop = useCallback(() => {
    const s = st.current;
    if (s.idle) clearTimeout(s.idle);
    s.idle = null;
    if (s.sentAt > 0) void setTyping(conversationID, false);
    s.sentAt = 0;
  }, [conversationID]);
  useEffect(() => stop, [stop]);
  return useCallback(
    (typing: boolean) => {
      const s = st.current;
      if (!typing) return stop();
      const now = Date.now();
      if (s.sentAt === 0 || now - s.sentAt >= typingTimings.every) {
        s.sentAt = now;
        void setTyping(conversationID, true);
      }
      if (s.idle) clearTimeout(s.idle);
      s.idle = setTimeout(stop, typingTimings.idle);
    },
    [conversationID, stop],
  );
}

// ---- the server ending the live link

let kicked = false;
const kickViews = new Set<() => void>();
function setKicked(on: boolean) {
  if (kicked === on) return;
  kicked = on;
  kickViews.forEach((f) => f());
}

// Whether the server ended this client's live link ("ws_kick"); the
// player connects again on purpose.
export function useKicked(): [boolean, () => void] {
  const on = useSyncExternalStore(
    (f) => {
      kickViews.add(f);
      return () => void kickViews.delete(f);
    },
    () => kicked,
  );
  return [on, () => setKicked(false)];
}

// After the socket (re)connects: what it may have missed is merged into
// the loaded pages, never put in their place. A refetch that replaced
// them could land after the live frames of the outbox's flush, which runs
// at the same moment, and drop the messages those frames had added. The
// outbox needs no read here: every flush ends with its "messenger:outbox".
async function afterReconnect(qc: QueryClient, me: number, readLog: boolean, notify: boolean) {
  void qc.invalidateQueries({ queryKey: keys.conversations });
  if (readLog) {
    // One reader of the update log (its cursor is the account's): the
    // main window; a chat window reads the newest page only.
    const r = await catchUp<CatchUpResult>().catch(() => null);
    for (const ev of r && !r.need_full_sync ? (r.events ?? []) : []) {
      applyLogged(qc, ev, me);
      if (notify && ev.type === "msg_new") notifyAway(qc, { type: ev.type, data: { payload: ev.data?.payload } }, me, true);
    }
    // The log cannot bring the kept copy up to date: it is synced whole;
    // the loaded pages take the newest page below.
    if (r?.need_full_sync) await fullSync().catch(() => null);
  }
  const loaded = qc.getQueriesData<MessagePages>({ queryKey: ["messenger", "messages"] });
  await Promise.all(
    loaded.map(async ([key, data]) => {
      const id = Number(key[2]);
      if (!data || !(id > 0)) return;
      const r = await listMessages<MessagesResp>(id, 0, 0, 0, pageSize).catch(() => null);
      if (!r) return;
      if (notify) notifyNewest(qc, data, r.messages ?? [], me);
      // Kept before it shows, as the first read of a conversation is.
      await keepMessages(r.messages ?? []);
      updateMessages(qc, id, (d) => fromServerAgain(mergeNewest(d, { messages: r.messages ?? [], has_more: r.has_more })));
    }),
  );
  // The list read as the socket came back may have failed (the page then
  // keeps what it held) while the catch-up after it got through: once more,
  // so that the previews and counts follow what came in meanwhile.
  void qc.invalidateQueries({ queryKey: keys.conversations });
}

// An event of the update log as a live frame: messages carry their
// conversation; edits of reactions and deletions name only the message,
// whose id is unique across conversations.
function applyLogged(qc: QueryClient, ev: CatchUpEvent, me: number) {
  const frame: LiveFrame = { type: ev.type, data: { payload: ev.data?.payload } };
  const conv = frameConversation(frame);
  if (conv) {
    updateMessages(qc, conv, (d) => applyFrame(d, frame, me));
    return;
  }
  for (const [key] of qc.getQueriesData<MessagePages>({ queryKey: ["messenger", "messages"] })) {
    updateMessages(qc, Number(key[2]), (d) => applyFrame(d, frame, me));
  }
}

// Messages the card was asked for: the catch-up and the newest page read
// after a reconnect may bring one the live socket brought too.
const notified = new Set<number>();

// A message from someone else while the player is not looking at the
// window: the notification card, unless the conversation is muted. One
// caught up after a reconnect only when it was sent while he was away.
function notifyAway(qc: QueryClient, frame: LiveFrame, me: number, caughtUp = false) {
  const msg = frame.data.payload?.message;
  if (!msg || msg.sender_user_id === me || notified.has(msg.id)) return;
  // Looked at, the messenger page shows it; on another page it is news.
  if (document.visibilityState === "visible" && document.hasFocus() && shown !== null) return;
  if (caughtUp && !sentWhileAway(msg.created_at)) return;
  if (notified.size >= 1000) notified.clear();
  notified.add(msg.id);
  const conv = qc.getQueryData<Conversation[]>(keys.conversations)?.find((c) => c.id === msg.conversation_id);
  if (isMuted(conv) || !notificationsOn(qc.getQueryData<Prefs>(keys.prefs))) return;
  const sender = conv?.members?.find((m) => m.user_id === msg.sender_user_id) ?? (conv?.peer?.user_id === msg.sender_user_id ? conv.peer : undefined);
  void launchOverlay(sender?.login ?? "", conv?.kind === 2 ? conv.title : "", sender?.avatar ?? "", "message", String(msg.conversation_id)).catch(() => undefined);
}

// The newest page read again after a reconnect: the latest message in it
// that the loaded pages did not hold stands for what came meanwhile.
function notifyNewest(qc: QueryClient, held: MessagePages, page: Message[], me: number) {
  const known = new Set(flatten(held).map((m) => m.id));
  let last: Message | undefined;
  for (const m of page) if (!known.has(m.id) && m.sender_user_id !== me && (!last || m.seq > last.seq)) last = m;
  if (last) notifyAway(qc, { type: "msg_new", data: { payload: { message: last } } }, me, true);
}

export function useMessengerReady() {
  return useQuery({ queryKey: ["messenger", "ready"], queryFn: () => isReady<boolean>() });
}

export async function markConversationRead(qc: QueryClient, conversationID: number, seq: number) {
  await markRead(conversationID, seq);
  qc.setQueryData<ReturnType<typeof conversationsAfterFrame>>(keys.conversations, (list) =>
    list?.map((c) => (c.id === conversationID ? { ...c, unread_count: 0, my: c.my ? { ...c.my, last_read_seq: seq } : c.my } : c)),
  );
  // Pushes "messenger:unread" with the new totals.
  await unread();
}

export function send(conversationID: number, clientMessageID: string, kind: number, body: string, payload: unknown, replyTo: number) {
  return sendMessage<SendAnswer>(conversationID, clientMessageID, kind, body, payload === undefined ? "" : JSON.stringify(payload), replyTo);
}

export function addToConversation(qc: QueryClient, msg: Message) {
  updateMessages(qc, msg.conversation_id, (d) => applyFrame(d, { type: "msg_new", data: { payload: { message: msg } } }, 0));
}

export function useOutboxActions() {
  return {
    retry: (cmid: string) => retryOutbox(cmid).then(() => flushOutbox()),
    drop: (cmid: string) => dropOutbox(cmid),
  };
}

export function useEditMessage() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, body }: { id: number; body: string }) => editMessage<MessageResp>(id, body),
    onSuccess: (r) => r.message && addToConversation(qc, r.message),
  });
}

export function useDeleteMessage(conversationID: number) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: number) => deleteMessage(id),
    onSuccess: (_r, id) => {
      dropKept(conversationID, flatten(qc.getQueryData<MessagePages>(keys.messages(conversationID))).find((m) => m.id === id)?.seq ?? 0);
      updateMessages(qc, conversationID, (d) => applyFrame(d, { type: "msg_deleted", data: { payload: { message_id: id } } }, 0));
    },
  });
}

export function useReact(conversationID: number, me: number) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, emoji, on }: { id: number; emoji: string; on: boolean }) => react<ReactionsResp>(id, emoji, on ? 1 : 0),
    onSuccess: (r, { id }) =>
      updateMessages(qc, conversationID, (d) =>
        applyFrame(d, { type: "msg_reaction", data: { payload: { message_id: id, reactions: withMe(r.reactions ?? [], me) } } }, me),
      ),
  });
}

export async function pickAndStat(): Promise<FileInfo[]> {
  const paths = (await pickFiles<string[] | null>(false)) ?? [];
  if (paths.length === 0) return [];
  return (await statFiles<FileInfo[] | null>(paths)) ?? [];
}

export function uploadPath(path: string) {
  return uploadAttachment<AttachmentResp>(path, "");
}

export function uploadDropped(dataURI: string) {
  return uploadDataURI<AttachmentResp>(dataURI);
}

// Stops the upload under way of what it was given (a path or a data URI).
export function cancelUpload(source: string) {
  return cancelUploadOf<boolean>(source);
}

export function saveAttachmentAs(id: number, name: string) {
  return saveAttachment<string>(id, name);
}

export function setTyping(conversationID: number, on: boolean) {
  return typing(conversationID, on).catch(() => undefined);
}

// The "/msgmedia/" address of an attachment, fetched into the media cache
// first.
export function useMediaURL(id: number, preview: boolean) {
  return useQuery({ queryKey: keys.media(id, preview), queryFn: () => attachmentURL<string>(id, preview), staleTime: Infinity });
}

// ---- search

export function useSearch(query: string, conversationID: number) {
  const q = query.trim();
  return useQuery({
    queryKey: keys.search(q, conversationID),
    enabled: q.length >= 2,
    queryFn: async () => (await search<MessagesResp>(q, conversationID, 0, 50)).messages ?? [],
    staleTime: 10_000,
  });
}

// Search over every chat: the newest hits first, older ones asked by the
// oldest hit's id as the player asks for more.
export function useSearchAll(query: string) {
  const q = query.trim();
  return useInfiniteQuery({
    queryKey: ["messenger", "search-all", q],
    enabled: q.length >= 2,
    initialPageParam: 0,
    queryFn: async ({ pageParam }) => {
      const r = await search<MessagesResp>(q, 0, pageParam, 50);
      return { messages: r.messages ?? [], has_more: r.has_more };
    },
    getNextPageParam: (last) => (last.has_more && last.messages.length > 0 ? Math.min(...last.messages.map((m) => m.id)) : undefined),
    staleTime: 10_000,
  });
}

// ---- preferences: the account's (with the page's own "client" part)
// and each conversation's own (muted_until)

export function usePrefs() {
  const qc = useQueryClient();
  useEvent<LiveFrame>("messenger:event", (f) => {
    if (f.type === "msg_prefs_updated") void qc.invalidateQueries({ queryKey: keys.prefs });
  });
  return useQuery({ queryKey: keys.prefs, queryFn: async () => (await getPrefs<PrefsResp>()).prefs ?? { v: 1, hide_ip: false } });
}

export function useSavePrefs() {
  const qc = useQueryClient();
  return useMutation({
    // A read from before the change is not to land over its answer.
    onMutate: () => qc.cancelQueries({ queryKey: keys.prefs }),
    mutationFn: async (change: (p: Prefs) => Prefs) => {
      const now = qc.getQueryData<Prefs>(keys.prefs) ?? (await getPrefs<PrefsResp>()).prefs ?? { v: 1, hide_ip: false };
      return (await putPrefs<PrefsResp>(change(now))).prefs;
    },
    onSuccess: (p) => p && qc.setQueryData(keys.prefs, p),
  });
}

export function notificationsOn(p: Prefs | undefined): boolean {
  return p?.client?.notifications !== false;
}

// Muted for a year counts as "until switched back on".
const muteFor = 365 * 86400;

// A list read under way when the mute is asked for may have been answered
// before the server took it: it is called off, and the list read again
// once the mute is answered, so no answer from before lands over it.
export function useMuteConversation() {
  const qc = useQueryClient();
  return useMutation({
    onMutate: () => {
      listChanges++;
      return qc.cancelQueries({ queryKey: keys.conversations });
    },
    mutationFn: async ({ id, muted }: { id: number; muted: boolean }) => {
      const until = muted ? Math.floor(Date.now() / 1000) + muteFor : 0;
      await updateMy(id, { muted_until: until });
      return until;
    },
    onSuccess: (until, { id }) => {
      const mute = (list: Conversation[] | undefined) =>
        list?.map((c) => (c.id === id && c.my ? { ...c, my: { ...c.my, muted_until: until } } : c));
      // The page draws the kept copy until the server's list is there.
      qc.setQueryData<Conversation[]>(localKeys.conversations, mute);
      const list = qc.setQueryData<Conversation[]>(keys.conversations, mute);
      if (list) void keepConversations(list);
    },
    onSettled: () => void qc.invalidateQueries({ queryKey: keys.conversations }),
  });
}

export function isMuted(c: Conversation | undefined): boolean {
  return !!c?.my && c.my.muted_until * 1000 > Date.now();
}

// ---- stickers

export function useMyStickerPacks() {
  const qc = useQueryClient();
  useEvent<LiveFrame>("messenger:event", (f) => {
    if (f.type === "msg_sticker_packs_updated") void qc.invalidateQueries({ queryKey: ["messenger", "stickers"] });
  });
  return useQuery({ queryKey: keys.myPacks, queryFn: async () => (await myStickerPacks<StickerPacksResp>()).packs ?? [], staleTime: 60_000 });
}

export function useStickerStore(enabled: boolean) {
  return useQuery({ queryKey: keys.store, enabled, queryFn: async () => (await stickerStore<StickerPacksResp>()).packs ?? [] });
}

// A pack's stickers, where the list came without them.
export function useStickerPack(id: number, have: StickerPack | undefined) {
  return useQuery({
    queryKey: keys.pack(id),
    enabled: id > 0 && !have?.stickers?.length,
    queryFn: async () => (await stickerPack<StickerPackResp>(id)).pack,
    initialData: have?.stickers?.length ? have : undefined,
  });
}

export function useStickerPackOps() {
  const qc = useQueryClient();
  const refresh = () => void qc.invalidateQueries({ queryKey: ["messenger", "stickers"] });
  return {
    install: (id: number, on: boolean) => installStickerPack(id, on).then(refresh),
    reorder: (ids: number[]) => reorderStickerPacks(ids).then(refresh),
  };
}

// The picture of a sticker (an outside address) through the launcher's
// image cache, so the page loads nothing from outside itself.
export function useStickerImage(url: string | undefined) {
  return useQuery({
    queryKey: ["messenger", "sticker-image", url],
    enabled: Boolean(url),
    queryFn: () => cachedImage<string>(url),
    staleTime: Infinity,
  });
}

// ---- windows

export function useChatWindows() {
  const qc = useQueryClient();
  useEvent<{ windows: ChatWindowEntry[] | null }>("messenger:windows", (e) => qc.setQueryData(keys.windows, e.windows ?? []));
  useEvent<{ conversation_id: number }>("messenger:window_closed", () => emitEvent("messenger:windows_request"));
  return useQuery({
    queryKey: keys.windows,
    queryFn: () => {
      emitEvent("messenger:windows_request");
      return qc.getQueryData<ChatWindowEntry[]>(keys.windows) ?? [];
    },
    staleTime: Infinity,
  });
}

export const windowsOps = {
  popOut: (conversationID: number) => openChatWindow(conversationID),
  focus: (conversationID: number) => emitEvent("messenger:window_focus", { conversation_id: conversationID }),
  returnHere: (conversationID: number) => emitEvent("messenger:window_return", { conversation_id: conversationID }),
  openViewer: (url: string, name: string, kind: "image" | "video") => emitEvent("messenger:viewer_open", { url, name, kind }),
};

export const childOps = {
  init: () => childInit<ChildWindowInit>(),
  showing: (conversationID: number) => childSend("open_conversation", { conversation_id: conversationID }),
  toMain: (conversationID: number) => childOpenMain(`kestrova://chat/open/${conversationID}`),
  close: () => childClose(),
  setTitle: (title: string) => childSetTitle(title),
};

// A chat window cannot open the call window: it asks the main window to
// start the call.
export const startCall = (conversationID: number) =>
  document.body.dataset.window === "chat"
    ? childSend("start_call", { conversation_id: conversationID, user_id: 0, video: false })
    : startCallNow(conversationID, 0, false);

export const overlayOps = {
  openChat: () => overlayOpenChat(false),
};

// ---- pinned messages

export function usePinned(conversationID: number, enabled: boolean) {
  return useQuery({
    queryKey: keys.pinned(conversationID),
    enabled,
    queryFn: async () => (await pinnedOf<MessagesResp>(conversationID)).messages ?? [],
  });
}

// Pins or unpins a message: the loaded message shows it at once, the
// conversation's pinned list is read again.
export function usePin(conversationID: number) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, on }: { id: number; on: boolean }) => pinMessage(id, on),
    onSuccess: (_r, { id, on }) => {
      updateMessages(qc, conversationID, (d) => d && setPinned(d, id, on));
      void qc.invalidateQueries({ queryKey: keys.pinned(conversationID) });
    },
  });
}

// The chat's messages with pictures, videos and files, newest last.
export function useChatMedia(conversationID: number) {
  return useQuery({
    queryKey: keys.chatMedia(conversationID),
    queryFn: async () => (await mediaOf<MessagesResp>(conversationID, "", 0, 50)).messages ?? [],
  });
}

// ---- groups, members, forwarding and reports

const getConfig = method("messenger", "Service", "GetConfig");
const getConversation = method("messenger", "Service", "GetConversation");
const createDirect = method("messenger", "Service", "CreateDirect");
const createGroup = method("messenger", "Service", "CreateGroup");
const renameConversation = method("messenger", "Service", "RenameConversation");
const uploadGroupAvatar = method("messenger", "Service", "UploadConversationAvatar");
const addMembers = method("messenger", "Service", "AddMembers");
const removeMember = method("messenger", "Service", "RemoveMember");
const setMemberRole = method("messenger", "Service", "SetMemberRole");
const leaveGroup = method("messenger", "Service", "Leave");
const joinByInvite = method("messenger", "Service", "JoinByInvite");
const markDelivered = method("messenger", "Service", "MarkDelivered");
const forwardMessage = method("messenger", "Service", "Forward");
const reportMessage = method("messenger", "Service", "Report");

export const groupKeys = {
  config: ["messenger", "config"] as const,
  conversation: (id: number) => ["messenger", "conversation", id] as const,
};

export function useMessengerConfig() {
  return useQuery({ queryKey: groupKeys.config, queryFn: () => getConfig<MessengerConfig>(), staleTime: 5 * 60_000 });
}

// The whole conversation as the server has it now, members included.
export function useConversation(id: number) {
  return useQuery({
    queryKey: groupKeys.conversation(id),
    queryFn: async () => (await getConversation<ConversationResp>(id)).conversation,
  });
}

// The player's friends, whom chats and groups are made with: the list the
// friends page shows, so that what its live link changes in it (presence,
// an accepted request) shows here too.
export function useFriendCards() {
  return useFriendsList<FriendCard>();
}

// A conversation changed or went away for us: the list and the open
// conversation's details are read again; a removed one leaves the list
// at once.
export function applyConversationFrame(qc: QueryClient, frame: LiveFrame) {
  if (frame.type !== "msg_conversation_updated" && frame.type !== "msg_conversation_removed") return;
  const id = frame.data.conversation_id ?? 0;
  if (frame.type === "msg_conversation_removed") {
    qc.setQueryData<Conversation[]>(keys.conversations, (list) => list?.filter((c) => c.id !== id));
    qc.removeQueries({ queryKey: groupKeys.conversation(id) });
  } else {
    void qc.invalidateQueries({ queryKey: groupKeys.conversation(id) });
  }
  void qc.invalidateQueries({ queryKey: keys.conversations });
}

// A message from someone else that reached this client live: the server
// learns it was delivered (the sender's ticks read it).
export function confirmDelivered(frame: LiveFrame, me: number) {
  const m = frame.type === "msg_new" ? frame.data.payload?.message : undefined;
  if (!m || m.sender_user_id === me || !(m.seq > 0)) return;
  void markDelivered(m.conversation_id, m.seq).catch(() => undefined);
}

function refreshConversation(qc: QueryClient, id: number) {
  void qc.invalidateQueries({ queryKey: groupKeys.conversation(id) });
  void qc.invalidateQueries({ queryKey: keys.conversations });
}

export function useConversationOps(id: number) {
  const qc = useQueryClient();
  const after = () => refreshConversation(qc, id);
  return {
    rename: (title: string) => renameConversation(id, title).then(after),
    avatar: () => uploadGroupAvatar<Record<string, unknown> | null>(id).then((r) => (after(), r)),
    add: (userIDs: number[]) => addMembers(id, userIDs).then(after),
    remove: (userID: number) => removeMember(id, userID).then(after),
    setRole: (userID: number, role: number) => setMemberRole(id, userID, role).then(after),
    leave: () =>
      leaveGroup(id).then(() => {
        qc.setQueryData<Conversation[]>(keys.conversations, (list) => list?.filter((c) => c.id !== id));
        after();
      }),
  };
}

// New chats: each answers the conversation id to open.
export function useStartConversation() {
  const qc = useQueryClient();
  const opened = async (id: number) => {
    await qc.invalidateQueries({ queryKey: keys.conversations });
    return id;
  };
  return {
    direct: async (userID: number) => opened((await createDirect<ConversationResp>(userID)).conversation.id),
    group: async (title: string, userIDs: number[]) => opened((await createGroup<ConversationResp>(title, userIDs)).conversation.id),
    join: async (code: string) => {
      const r = await joinByInvite<JoinResp>(code);
      await opened(r.conversation_id);
      return r;
    },
  };
}

export function forward(messageID: number, conversationIDs: number[]) {
  return forwardMessage<ForwardResp>(messageID, conversationIDs);
}

export function report(m: Message, reason: string, text: string) {
  return reportMessage(m.sender_user_id, m.conversation_id, m.id, reason, text);
}
