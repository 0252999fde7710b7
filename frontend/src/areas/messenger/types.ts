// The messenger's records as messenger.Service sends them (the API's own
// keys), typed by hand. Optional keys are the ones the back end leaves out
// when empty.

export interface UserCard {
  user_id: number;
  login: string;
  avatar: string;
  public_id: number;
  is_premium: boolean;
  online: boolean;
  is_friend?: boolean;
  blocked_by_me?: boolean;
  blocked_me?: boolean;
  deleted?: boolean;
}

export interface Member extends UserCard {
  role: number;
  joined_at: number;
  last_read_seq: number;
  left?: boolean;
}

export interface MyMembership {
  role: number;
  last_read_seq: number;
  last_delivered_seq: number;
  muted_until: number;
  archived: boolean;
  pinned: boolean;
  draft: string;
}

export interface ReplyRef {
  id: number;
  sender_user_id: number;
  kind: number;
  body: string;
  deleted?: boolean;
}

export interface Reaction {
  emoji: string;
  count: number;
  me: boolean;
  users?: number[];
}

// kind: 1 image, 2 video, 3 file, 4 voice.
export interface Attachment {
  id: number;
  kind: number;
  mime: string;
  file_name?: string;
  size: number;
  width?: number;
  height?: number;
  duration_ms?: number;
  url: string;
  preview_url?: string;
  scan_status: number;
}

export interface Message {
  id: number;
  conversation_id: number;
  seq: number;
  sender_user_id: number;
  client_message_id: string;
  kind: number;
  body: string;
  payload?: unknown;
  reply_to?: ReplyRef;
  forward_of_id?: number;
  edited_at?: number;
  deleted?: boolean;
  pinned?: boolean;
  created_at: number;
  reactions?: Reaction[];
  attachments?: Attachment[];
}

// kind: 1 direct, 2 group.
export interface Conversation {
  id: number;
  kind: number;
  title: string;
  avatar_url?: string;
  owner_user_id: number;
  member_count: number;
  max_members?: number;
  last_seq: number;
  last_message?: Message;
  last_message_at: number;
  unread_count: number;
  peer_read_seq?: number;
  // The page's own, from live "msg_delivered" frames: how far the peer's
  // clients have received.
  peer_delivered_seq?: number;
  peer?: UserCard;
  members?: Member[];
  my: MyMembership | null;
  created_at: number;
  updated_at: number;
  deleted?: boolean;
}

export interface ConversationsResp {
  status: boolean;
  conversations: Conversation[] | null;
  has_more: boolean;
  cursor: string;
}

export interface MessagesResp {
  status: boolean;
  messages: Message[] | null;
  has_more: boolean;
}

export interface MessageResp {
  status: boolean;
  message: Message | null;
  created: boolean;
}

export interface ReactionsResp {
  status: boolean;
  reactions: Reaction[] | null;
}

export interface UnreadTotals {
  unread: number;
  conversations: number;
}

export interface OutboxItem {
  client_message_id: string;
  conversation_id: number;
  kind: number;
  body: string;
  payload?: unknown;
  reply_to_id?: number;
  created_at: number;
  attempts: number;
  last_error?: string;
  status: "pending" | "failed";
}

// SendMessage's answer: sent at once, or kept in the outbox.
export type SendAnswer =
  | { created: boolean; message: Message | null; queued: false }
  | { outbox: OutboxItem; queued: true };

export interface FileInfo {
  path: string;
  name: string;
  size: number;
}

export interface AttachmentResp {
  status: boolean;
  attachment: Attachment | null;
}

// A live frame as "messenger:event" carries it.
export interface LiveFrame {
  type: string;
  data: {
    conversation_id?: number;
    update_id?: number;
    payload?: { message?: Message; message_id?: number; seq?: number; reactions?: Reaction[]; user_id?: number; pinned?: boolean; typing?: boolean };
    // msg_typing
    user_id?: number;
    typing?: boolean;
    pinned?: boolean;
    message_id?: number;
    // msg_outbox_sent
    client_message_id?: string;
    message?: Message | null;
  };
  ts?: number;
}

// CatchUp's answer: the update log after the account's cursor, each event
// shaped as the payload of a live frame; without a cursor (first start, or
// the log lost it), need_full_sync.
export interface CatchUpEvent {
  type: string;
  data: { payload?: LiveFrame["data"]["payload"] } | null;
  ts: number;
}

export interface CatchUpResult {
  events: CatchUpEvent[] | null;
  need_full_sync: boolean;
  last_id: number;
  applied: number;
}

// LocalMessages' answer: a window of the encrypted local copy.
export interface LocalWindow {
  messages: Message[] | null;
  first_seq: number;
  last_seq: number;
  local_exhausted: boolean;
}

export interface Sticker {
  id: number;
  pack_id: number;
  emoji?: string;
  format: string;
  url: string;
  preview?: string;
  width: number;
  height: number;
  size: number;
}

export interface StickerPack {
  id: number;
  slug: string;
  title: string;
  description?: string;
  cover_url?: string;
  animated: boolean;
  vip_only: boolean;
  sticker_count: number;
  install_count: number;
  installed: boolean;
  position?: number;
  stickers?: Sticker[];
}

export interface StickerPacksResp {
  status: boolean;
  packs: StickerPack[] | null;
}

export interface StickerPackResp {
  status: boolean;
  pack: StickerPack | null;
}

// The account's messenger preferences; "client" is the page's own part.
export interface Prefs {
  v: number;
  recent_emoji?: string[];
  favorite_emoji?: string[];
  recent_stickers?: number[];
  favorite_stickers?: number[];
  hide_ip: boolean;
  client?: { notifications?: boolean } & Record<string, unknown>;
}

export interface PrefsResp {
  status: boolean;
  prefs: Prefs | null;
}

export interface ChatWindowEntry {
  window: string;
  conversation_id: number;
  connected: boolean;
}

// "init-data" of the overlay.
export interface OverlayInfo {
  login: string;
  serverName: string;
  avatar: string;
  kind: string;
  conversation: string;
}

export interface ChildWindowInit {
  kind: string;
  window_id: string;
  conversation_id: number;
  ipc: boolean;
}

export interface ConversationResp {
  status: boolean;
  conversation: Conversation;
}

export interface JoinResp {
  status: boolean;
  conversation_id: number;
  already?: boolean;
}

export interface ForwardResult {
  conversation_id: number;
  message_id?: number;
  error?: string;
}

export interface ForwardResp {
  status: boolean;
  results: ForwardResult[] | null;
}

// GetConfig's answer; limits are the server's own keys, passed through.
export interface MessengerConfig {
  status: boolean;
  enabled: boolean;
  upgrade_required: boolean;
  limits: { max_group_members?: number; max_attachment_bytes?: number; max_message_length?: number } | null;
}

// A friend as the friends service lists them (the server's reply, undecoded).
export interface FriendCard {
  user_id: number;
  login: string;
  avatar?: string;
}

// Member roles.
export const roleOwner = 1;
export const roleAdmin = 2;
export const roleMember = 3;
