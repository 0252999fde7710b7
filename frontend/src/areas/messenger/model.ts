// Pure logic of the messenger's pages: rows of the message list, live
// frames folded into the loaded pages, and the safe reading of outside text.
import type { Conversation, LiveFrame, Message, OutboxItem, Reaction } from "./types";

// Messages of one sender within this many seconds share one head.
const groupGapSeconds = 5 * 60;

export type Row =
  | { kind: "day"; key: string; at: number }
  | { kind: "message"; key: string; message: Message; head: boolean }
  | { kind: "pending"; key: string; item: PendingMessage };

// A message of ours that has no server id yet.
export interface PendingMessage {
  client_message_id: string;
  body: string;
  created_at: number;
  state: "sending" | "queued" | "failed";
  error?: string;
  // Whether the outbox holds it (retry and drop go there).
  inOutbox: boolean;
}

export function dayKey(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

// What earlier builds made, for buildRows to hand back rows that still say
// the same: the rows on screen then skip their render when an older page
// comes in, and a message's day is read once.
export class RowReuse {
  readonly messages = new WeakMap<Message, { day: string; head: boolean; row: Row }>();
  readonly others = new Map<string, Row>();
  // The last build, for an older page to be put before its rows: going
  // over every message held again cost each page's arrival more the more
  // pages had come before.
  last: { messages: readonly Message[]; pending: readonly PendingMessage[]; rows: Row[] } | null = null;
}

// Messages oldest first, with a day row before each new day and a head on
// each message that starts a run of one sender; then our pending ones.
// While older messages are still to come, the oldest loaded day may have
// begun before them: it gets its day row once its start is known, and the
// first row stays a message that keeps its place as pages arrive.
export function buildRows(
  messages: readonly Message[],
  pending: readonly PendingMessage[] = [],
  { reuse = new RowReuse(), olderToCome = false }: { reuse?: RowReuse; olderToCome?: boolean } = {},
): Row[] {
  const last = reuse.last;
  const rows = (last && last.pending === pending && withOlder(last.messages, last.rows, messages, reuse, olderToCome)) || allRows(messages, pending, reuse, olderToCome);
  reuse.last = { messages, pending, rows };
  return rows;
}

// The rows of messages that are the last build's with older ones before
// them: those older ones and the last build's first message are built,
// which gives that message its day row and head as they now are; the rest
// of the last build's rows follow as they were. Null when messages are not
// such a list.
function withOlder(before: readonly Message[], beforeRows: Row[], messages: readonly Message[], reuse: RowReuse, olderToCome: boolean): Row[] | null {
  const added = messages.length - before.length;
  if (before.length === 0 || added <= 0) return null;
  for (let i = 0; i < before.length; i++) if (messages[added + i] !== before[i]) return null;
  const first = before[0];
  const at = beforeRows.findIndex((r) => r.kind === "message" && r.message === first);
  if (at < 0) return null;
  const head = allRows(messages.slice(0, added + 1), [], reuse, olderToCome);
  for (let i = at + 1; i < beforeRows.length; i++) head.push(beforeRows[i]!);
  return head;
}

function allRows(messages: readonly Message[], pending: readonly PendingMessage[], reuse: RowReuse, olderToCome: boolean): Row[] {
  const rows: Row[] = [];
  const other = (r: Row): Row => {
    const o = reuse.others.get(r.key);
    const same = o && (o.kind === "day" && r.kind === "day" ? o.at === r.at : o.kind === "pending" && r.kind === "pending" && o.item === r.item);
    if (same) return o;
    reuse.others.set(r.key, r);
    return r;
  };
  let lastDay = "";
  let prev: Message | undefined;
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i]!;
    const seen = reuse.messages.get(m);
    const day = seen?.day ?? dayKey(m.created_at);
    if (day !== lastDay) {
      if (i > 0 || !olderToCome) rows.push(other({ kind: "day", key: `day-${day}`, at: m.created_at }));
      lastDay = day;
      prev = undefined;
    }
    const head = !prev || prev.sender_user_id !== m.sender_user_id || m.created_at - prev.created_at > groupGapSeconds;
    if (seen && seen.head === head) rows.push(seen.row);
    else {
      const row: Row = { kind: "message", key: `m-${m.id}`, message: m, head };
      reuse.messages.set(m, { day, head, row });
      rows.push(row);
    }
    prev = m;
  }
  for (const p of pending) rows.push(other({ kind: "pending", key: `p-${p.client_message_id}`, item: p }));
  return rows;
}

// What decides a row's height before it was laid out: rows of one shape
// come out equally tall, so the first one measured tells the others.
export function rowShape(r: Row, charsPerLine: number): string {
  if (r.kind === "day") return "day";
  if (r.kind === "pending") return `p:${lineCount(r.item.body, charsPerLine)}`;
  const m = r.message;
  if (m.deleted) return `d:${r.head ? 1 : 0}`;
  const media = (m.attachments ?? []).map((a) => `${a.kind}.${a.width ?? 0}x${a.height ?? 0}`).join(",");
  return [
    r.head ? 1 : 0,
    m.kind,
    lineCount(m.body, charsPerLine),
    m.reply_to ? 1 : 0,
    m.reactions?.length ? 1 : 0,
    m.edited_at ? 1 : 0,
    media,
  ].join(":");
}

function lineCount(text: string | undefined, charsPerLine: number): number {
  if (!text) return 0;
  let n = 0;
  for (const line of text.split("\n")) n += Math.max(1, Math.ceil(line.length / Math.max(1, charsPerLine)));
  return n;
}

// The loaded pages of one conversation: pages[0] is the newest, each next
// one older; every page oldest first.
export interface MessagePages {
  pages: { messages: Message[]; has_more: boolean }[];
  pageParams: unknown[];
}

export function flatten(data: MessagePages | undefined): Message[] {
  if (!data) return [];
  const out: Message[] = [];
  for (let i = data.pages.length - 1; i >= 0; i--) out.push(...data.pages[i]!.messages);
  return out;
}

export function setPinned(data: MessagePages, id: number, pinned: boolean): MessagePages {
  return mapMessages(data, (m) => (m.id === id ? { ...m, pinned } : m));
}

function mapMessages(data: MessagePages, fn: (m: Message) => Message): MessagePages {
  return { ...data, pages: data.pages.map((p) => ({ ...p, messages: p.messages.map(fn) })) };
}

function hasMessage(data: MessagePages, id: number, cmid: string): boolean {
  return data.pages.some((p) => p.messages.some((m) => m.id === id || (cmid !== "" && m.client_message_id === cmid)));
}

// A message that arrived (live, or as our own send's answer) joins the
// newest page once; a copy already there is replaced.
export function addMessage(data: MessagePages | undefined, msg: Message): MessagePages | undefined {
  if (!data) return data;
  if (hasMessage(data, msg.id, msg.client_message_id)) {
    return mapMessages(data, (m) => (m.id === msg.id || (msg.client_message_id !== "" && m.client_message_id === msg.client_message_id) ? msg : m));
  }
  const [first, ...rest] = data.pages;
  if (!first) return { pages: [{ messages: [msg], has_more: false }], pageParams: [0] };
  const messages = [...first.messages, msg].sort((a, b) => a.seq - b.seq);
  return { ...data, pages: [{ ...first, messages }, ...rest] };
}

// The newest page read again (after a reconnect) joins what is loaded:
// a message only the cache holds (added live meanwhile) stays, one both
// hold takes the server's copy unless ours is the later change. A page
// that does not reach back to what is loaded leaves a hole: it replaces
// the pages, older ones load again as the player scrolls.
export function mergeNewest(data: MessagePages | undefined, page: { messages: Message[]; has_more: boolean }): MessagePages | undefined {
  if (!data) return data;
  const held = flatten(data);
  const newestHeld = held.length > 0 ? held[held.length - 1]!.seq : 0;
  const oldestFetched = page.messages[0]?.seq ?? Infinity;
  if (held.length > 0 && page.has_more && oldestFetched > newestHeld + 1) {
    return { pages: [page], pageParams: [0] };
  }
  let out: MessagePages = data;
  for (const m of page.messages) {
    const mine = held.find((h) => h.id === m.id);
    if (mine && changedLater(mine, m)) continue;
    out = addMessage(out, m) ?? out;
  }
  return out;
}

// Two copies of one message: whether a holds a change b does not.
function changedLater(a: Message, b: Message): boolean {
  return (a.deleted === true && !b.deleted) || (a.edited_at ?? 0) > (b.edited_at ?? 0);
}

export function patchMessage(data: MessagePages | undefined, id: number, patch: (m: Message) => Message): MessagePages | undefined {
  if (!data) return data;
  return mapMessages(data, (m) => (m.id === id ? patch(m) : m));
}

// Which conversation a live frame concerns, and the change to its pages.
export function applyFrame(data: MessagePages | undefined, frame: LiveFrame, me: number): MessagePages | undefined {
  const p = frame.data.payload;
  switch (frame.type) {
    case "msg_new":
    case "msg_edited":
      return p?.message ? addMessage(data, p.message) : data;
    case "msg_outbox_sent":
      return frame.data.message ? addMessage(data, frame.data.message) : data;
    case "msg_deleted":
      return p?.message_id ? patchMessage(data, p.message_id, (m) => ({ ...m, deleted: true, body: "", attachments: [] })) : data;
    case "msg_reaction":
      return p?.message_id && p.reactions
        ? patchMessage(data, p.message_id, (m) => ({ ...m, reactions: withMe(p.reactions!, me) }))
        : data;
    default:
      return data;
  }
}

// Live frames list who reacted; "me" is ours to work out.
export function withMe(reactions: readonly Reaction[], me: number): Reaction[] {
  return reactions.map((r) => ({ ...r, me: r.users ? r.users.includes(me) : r.me }));
}

export function frameConversation(frame: LiveFrame): number {
  return frame.data.conversation_id ?? frame.data.message?.conversation_id ?? frame.data.payload?.message?.conversation_id ?? 0;
}

// The outbox's items for one conversation, oldest first, as rows.
export function pendingFromOutbox(items: readonly OutboxItem[] | null | undefined, conversationID: number): PendingMessage[] {
  return (items ?? [])
    .filter((i) => i.conversation_id === conversationID)
    .map((i) => ({
      client_message_id: i.client_message_id,
      body: i.body,
      created_at: i.created_at,
      state: i.status === "failed" ? "failed" : "queued",
      error: i.last_error,
      inOutbox: true,
    }));
}

// Our own sends still in flight come after the outbox's; a message both
// know (the outbox took it) is shown once, as the outbox has it.
const noPending: PendingMessage[] = [];

export function mergePending(outbox: PendingMessage[], local: readonly PendingMessage[], sent: readonly Message[]): PendingMessage[] {
  if (outbox.length === 0 && local.length === 0) return noPending;
  const known = new Set(outbox.map((p) => p.client_message_id));
  const delivered = new Set(sent.map((m) => m.client_message_id).filter((c) => c !== ""));
  const out = outbox.filter((p) => !delivered.has(p.client_message_id));
  for (const p of local) if (!known.has(p.client_message_id) && !delivered.has(p.client_message_id)) out.push(p);
  return out;
}

// ---- outside text

export type TextPart = { kind: "text"; text: string } | { kind: "link"; text: string; href: string };

const linkPattern = /\b(?:https?:\/\/|www\.)[^\s<>"']+/gi;

// Whether text may hold a link at all: a quick look before splitLinks.
export function mayHoldLink(text: string | undefined): boolean {
  return !!text && /https?:\/\/|www\./i.test(text);
}

// Only web links open; any other scheme (javascript:, data:, file:) stays
// plain text.
export function safeHref(raw: string): string | null {
  const candidate = /^www\./i.test(raw) ? `https://${raw}` : raw;
  try {
    const u = new URL(candidate);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

// A message's text as plain parts and web links; trailing punctuation is
// not part of a link.
export function splitLinks(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let at = 0;
  for (const match of text.matchAll(linkPattern)) {
    let raw = match[0];
    const trail = /[.,!?;:)\]]+$/.exec(raw);
    if (trail) raw = raw.slice(0, -trail[0].length);
    const start = match.index;
    const href = safeHref(raw);
    if (!href) continue;
    if (start > at) parts.push({ kind: "text", text: text.slice(at, start) });
    parts.push({ kind: "link", text: raw, href });
    at = start + raw.length;
  }
  if (at < text.length) parts.push({ kind: "text", text: text.slice(at) });
  return parts;
}

// ---- conversations

export function conversationTitle(c: Conversation): string {
  if (c.kind === 1 && c.peer) return c.peer.login;
  return c.title;
}

// Our own id: the direct conversations' member who is not the peer.
export function myID(conversations: readonly Conversation[]): number {
  for (const c of conversations) {
    if (c.kind !== 1 || !c.peer || !c.members) continue;
    const other = c.members.find((m) => m.user_id !== c.peer!.user_id);
    if (other) return other.user_id;
  }
  return 0;
}

// Pinned first, then the latest activity.
export function sortConversations(list: readonly Conversation[]): Conversation[] {
  return [...list].sort((a, b) => Number(b.my?.pinned ?? false) - Number(a.my?.pinned ?? false) || b.last_message_at - a.last_message_at);
}

export function filterConversations(list: readonly Conversation[], query: string): Conversation[] {
  const q = query.trim().toLocaleLowerCase("ru");
  if (!q) return [...list];
  return list.filter((c) => conversationTitle(c).toLocaleLowerCase("ru").includes(q));
}

// Whether a is later than b in the conversation: by seq, as the pages
// order them; a message without one yet goes by its time.
function laterMessage(a: Message, b: Message): boolean {
  return a.seq > 0 && b.seq > 0 ? a.seq > b.seq : a.created_at > b.created_at;
}

// A live message moves its conversation up and counts as unread unless
// it is ours or the conversation is open. Only the newest one stands in
// the list: a catch-up or an older page may bring an earlier message
// after a later one. An edit or deletion changes the preview only of the
// message it shows.
export function conversationsAfterFrame(list: readonly Conversation[], frame: LiveFrame, me: number, openID: number): Conversation[] {
  if (frame.type === "msg_edited" || frame.type === "msg_deleted") {
    const edited = frame.type === "msg_edited" ? frame.data.payload?.message : undefined;
    const id = edited?.id ?? frame.data.payload?.message_id ?? 0;
    if (!(id > 0)) return [...list];
    return list.map((c) => {
      const last = c.last_message;
      if (!last || last.id !== id) return c;
      return { ...c, last_message: edited ?? { ...last, deleted: true, body: "", attachments: [] } };
    });
  }
  const msg = frame.type === "msg_new" ? frame.data.payload?.message : frame.type === "msg_outbox_sent" ? frame.data.message : undefined;
  if (!msg) return [...list];
  return list.map((c) => {
    if (c.id !== msg.conversation_id) return c;
    const unread = msg.sender_user_id !== me && c.id !== openID && msg.seq > c.last_seq ? c.unread_count + 1 : c.unread_count;
    const last = c.last_message;
    const newest = !last || (last.id === msg.id ? !changedLater(last, msg) : laterMessage(msg, last));
    return {
      ...c,
      last_message: newest ? msg : last,
      last_message_at: newest ? Math.max(c.last_message_at, msg.created_at) : c.last_message_at,
      last_seq: Math.max(c.last_seq, msg.seq),
      unread_count: unread,
    };
  });
}

// A read or delivery mark that came live: user_id read (or received) the
// conversation up to seq. Ours (read on another device) clears the count
// once it reaches the newest message; a peer's moves the ticks of our
// messages. Marks only move forward.
export function conversationsAfterMark(list: readonly Conversation[], frame: LiveFrame, me: number): Conversation[] {
  const id = frame.data.conversation_id ?? 0;
  const who = frame.data.payload?.user_id ?? 0;
  const seq = frame.data.payload?.seq ?? 0;
  const read = frame.type === "msg_read";
  if (!(id > 0) || !(seq > 0) || !(who > 0)) return [...list];
  return list.map((c) => {
    if (c.id !== id) return c;
    if (who === me) {
      if (!read || !c.my || c.my.last_read_seq >= seq) return c;
      return { ...c, my: { ...c.my, last_read_seq: seq }, unread_count: seq >= c.last_seq ? 0 : c.unread_count };
    }
    const members = read ? c.members?.map((m) => (m.user_id === who && m.last_read_seq < seq ? { ...m, last_read_seq: seq } : m)) : c.members;
    const next = { ...c, members };
    if (c.kind !== 2 && read && (c.peer_read_seq ?? 0) < seq) next.peer_read_seq = seq;
    if (c.kind !== 2 && !read && (c.peer_delivered_seq ?? 0) < seq) next.peer_delivered_seq = seq;
    return next;
  });
}

// The conversation a deep link names: kestrova://chat/open/<id> or
// kestrova://chat/window/<id>.
export function chatLink(data: unknown): { id: number; window: boolean } | null {
  if (typeof data !== "string") return null;
  const m = /^\/?(open|window)\/(\d+)/.exec(data);
  return m ? { id: Number(m[2]), window: m[1] === "window" } : null;
}
