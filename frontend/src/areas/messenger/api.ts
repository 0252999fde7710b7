// The messenger area's only way to the back end: messenger.Service, the
// window hub's chat windows (calls.Service.OpenChatWindow) and a child
// window's own operations.
import { useInfiniteQuery, useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { emitEvent, useEvent } from "../../bridge/events";
import { applyFrame, conversationsAfterFrame, frameConversation, withMe, type MessagePages } from "./model";
import type {
  AttachmentResp,
  ChatWindowEntry,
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
const editMessage = method("messenger", "Service", "EditMessage");
const deleteMessage = method("messenger", "Service", "DeleteMessage");
const react = method("messenger", "Service", "React");
const pickFiles = method("messenger", "Service", "PickFiles");
const statFiles = method("messenger", "Service", "StatFiles");
const uploadAttachment = method("messenger", "Service", "UploadAttachment");
const uploadDataURI = method("messenger", "Service", "UploadClipboardImage");
const attachmentURL = method("messenger", "Service", "AttachmentURL");
const saveAttachment = method("messenger", "Service", "SaveAttachment");
const typing = method("messenger", "Service", "Typing");
const openChatWindow = method("calls", "Service", "OpenChatWindow");
const childInit = method("appwindows", "ChildWindowApp", "Init");
const childSend = method("appwindows", "ChildWindowApp", "Send");
const childOpenMain = method("appwindows", "ChildWindowApp", "OpenMain");
const childClose = method("appwindows", "ChildWindowApp", "Close");
const childSetTitle = method("appwindows", "ChildWindowApp", "SetTitle");
const overlayOpenChat = method("appwindows", "OverlayApp", "OpenChat");
const launchOverlay = method("main", "App", "LaunchOverlay");

export const keys = {
  conversations: ["messenger", "conversations"] as const,
  messages: (id: number) => ["messenger", "messages", id] as const,
  outbox: ["messenger", "outbox"] as const,
  unread: ["messenger", "unread"] as const,
  windows: ["messenger", "windows"] as const,
  media: (id: number, preview: boolean) => ["messenger", "media", id, preview] as const,
};

const pageSize = 50;

export function useConversations() {
  return useQuery({
    queryKey: keys.conversations,
    queryFn: async () => (await listConversations<ConversationsResp>(false, "", 100)).conversations ?? [],
  });
}

export function useUnreadTotals() {
  const qc = useQueryClient();
  useEvent<UnreadTotals>("messenger:unread", (t) => qc.setQueryData(keys.unread, t));
  return useQuery({ queryKey: keys.unread, queryFn: () => unread<UnreadTotals>() });
}

// Older pages load as the player scrolls up: each asks for the messages
// before the oldest one held.
export function useMessages(conversationID: number) {
  return useInfiniteQuery({
    queryKey: keys.messages(conversationID),
    enabled: conversationID > 0,
    initialPageParam: 0,
    queryFn: async ({ pageParam }) => {
      const r = await listMessages<MessagesResp>(conversationID, pageParam, 0, 0, pageSize);
      return { messages: r.messages ?? [], has_more: r.has_more };
    },
    getNextPageParam: (last) => (last.has_more && last.messages.length > 0 ? last.messages[0]!.seq : undefined),
    staleTime: Infinity,
  });
}

export function useOutbox() {
  const qc = useQueryClient();
  useEvent<{ pending: OutboxItem[] | null }>("messenger:outbox", (e) => qc.setQueryData(keys.outbox, e.pending ?? []));
  return useQuery({ queryKey: keys.outbox, queryFn: async () => (await outbox<OutboxItem[] | null>()) ?? [] });
}

function updateMessages(qc: QueryClient, conversationID: number, fn: (d: MessagePages | undefined) => MessagePages | undefined) {
  qc.setQueryData<MessagePages>(keys.messages(conversationID), (d) => fn(d));
}

// Live frames: messages, edits, deletions and reactions land in the loaded
// pages; the list moves and counts unread; a reconnect refetches what the
// socket may have missed.
export function useLiveMessenger(me: number, openID: number, notify = false) {
  const qc = useQueryClient();
  useEvent<LiveFrame>("messenger:event", (frame) => {
    if (notify && frame.type === "msg_new") notifyAway(qc, frame, me);
    const conv = frameConversation(frame);
    if (conv) updateMessages(qc, conv, (d) => applyFrame(d, frame, me));
    if (frame.type === "msg_new" || frame.type === "msg_outbox_sent") {
      qc.setQueryData<ReturnType<typeof conversationsAfterFrame>>(keys.conversations, (list) =>
        list ? conversationsAfterFrame(list, frame, me, openID) : list,
      );
    }
  });
  useEvent("messenger:ready", () => {
    void qc.invalidateQueries({ queryKey: keys.conversations });
    void qc.invalidateQueries({ queryKey: ["messenger", "messages"] });
    void qc.invalidateQueries({ queryKey: keys.outbox });
  });
}

// A message from someone else while the player is not looking at the
// window: the notification card, unless the conversation is muted.
function notifyAway(qc: QueryClient, frame: LiveFrame, me: number) {
  const msg = frame.data.payload?.message;
  if (!msg || msg.sender_user_id === me) return;
  if (document.visibilityState === "visible" && document.hasFocus()) return;
  const conv = qc.getQueryData<Conversation[]>(keys.conversations)?.find((c) => c.id === msg.conversation_id);
  if (conv?.my && conv.my.muted_until * 1000 > Date.now()) return;
  const sender = conv?.members?.find((m) => m.user_id === msg.sender_user_id) ?? (conv?.peer?.user_id === msg.sender_user_id ? conv.peer : undefined);
  void launchOverlay(sender?.login ?? "", conv?.kind === 2 ? conv.title : "", sender?.avatar ?? "", "message", String(msg.conversation_id)).catch(() => undefined);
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
    onSuccess: (_r, id) => updateMessages(qc, conversationID, (d) => applyFrame(d, { type: "msg_deleted", data: { payload: { message_id: id } } }, 0)),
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
  openViewer: (url: string, name: string) => emitEvent("messenger:viewer_open", { url, name }),
};

export const childOps = {
  init: () => childInit<ChildWindowInit>(),
  showing: (conversationID: number) => childSend("open_conversation", { conversation_id: conversationID }),
  toMain: (conversationID: number) => childOpenMain(`kestrova://chat/open/${conversationID}`),
  close: () => childClose(),
  setTitle: (title: string) => childSetTitle(title),
};

export const overlayOps = {
  openChat: () => overlayOpenChat(false),
};
