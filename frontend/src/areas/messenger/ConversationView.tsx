import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { measureElement, useVirtualizer } from "@tanstack/react-virtual";
import { Bell, BellOff, HardDrive, Images, MessagesSquare, Phone, Pin, Search, WifiOff } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import {
  addToConversation,
  keys,
  markConversationRead,
  send,
  useDeleteMessage,
  useEditMessage,
  useMessages,
  useOutbox,
  useOutboxActions,
  useReact,
  usePin,
  isMuted,
  useMuteConversation,
  usePrefs,
  useSavePrefs,
  startCall,
  useTypingIn,
  useTypingSender,
} from "./api";
import { SearchPanel } from "./SearchPanel";
import { MediaPanel, PinnedPanel } from "./PinnedPanel";
import { Composer, useDrafts, type ComposerSubmit } from "./Composer";
import { MessageRowView, type RowActions } from "./MessageRow";
import { Monogram } from "./MessageText";
import { buildRows, conversationTitle, flatten, mergePending, pendingFromOutbox, RowReuse, rowShape, type PendingMessage, type Row } from "./model";
import type { Attachment, Conversation, Message, OutboxItem, Sticker } from "./types";
import { IconButton } from "../../ui/Button";
import { pathsFromDrop } from "../../ui/dropPath";
import { Users } from "lucide-react";
import { GroupAvatar, MembersPanel } from "./MembersPanel";
import { MessageDialogs, type MessageDialog } from "./MessageDialogs";
import { observeOffsetLate } from "./lateOffset";
import { useInFrame } from "./inFrame";

const t = ru.messenger;
const noStickers: number[] = [];

interface LocalSend extends PendingMessage {
  kind: number;
  payload: unknown;
  replyTo: number;
}

// The outbox's keys, where crypto.randomUUID is missing (no secure context).
function clientMessageID(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// Only this mark follows an older page's fetch starting: the view above
// renders once a page, when it has come. Memoised, so the list's render on
// each scrolled frame does not read the query again for it.
const OlderMark = memo(function OlderMark({ conversationID, hasOlder, any }: { conversationID: number; hasOlder: boolean; any: boolean }) {
  // Goes with the page it waited for, in the frame that draws it.
  const loading = useInFrame(useMessages(conversationID).isFetchingNextPage);
  return (
    <div className="msgr-messages__top">
      {loading ? <Spinner label={t.loadingOlder} /> : !hasOlder && any ? <span className="msgr-messages__start">{t.historyStart}</span> : null}
    </div>
  );
});

function MessageList({ conversationID, messages: given, pending: givenPending, hasOlder: givenHasOlder, onOlder, act, jumpTo, onJumped }: {
  conversationID: number;
  messages: Message[];
  pending: PendingMessage[];
  hasOlder: boolean;
  // Asked again while a page is on its way, the same fetch answers.
  onOlder: () => Promise<unknown>;
  act: RowActions;
  jumpTo: number;
  onJumped: () => void;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const { messages, pending, hasOlder } = useInFrame(
    useMemo(() => ({ messages: given, pending: givenPending, hasOlder: givenHasOlder }), [given, givenPending, givenHasOlder]),
  );
  const [reuse] = useState(() => new RowReuse());
  const rows = useMemo(() => buildRows(messages, pending, { reuse, olderToCome: hasOlder }), [messages, pending, hasOlder, reuse]);
  // Heights measured so far by the rows' shapes: a row that scrolls in
  // above the view is estimated as tall as it comes out, so the list need
  // not move what is shown to make up the difference.
  const shapes = useRef(new Map<string, number>());
  const charsPerLine = useRef(60);
  // Placing the rows asks for the estimate of every row not yet measured.
  const shapeCache = useRef(new WeakMap<Row, { cpl: number; shape: string }>());
  const shapeOf = useCallback(
    (i: number) => {
      const r = rows[i]!;
      const cpl = charsPerLine.current;
      const c = shapeCache.current.get(r);
      if (c && c.cpl === cpl) return c.shape;
      const shape = rowShape(r, cpl);
      shapeCache.current.set(r, { cpl, shape });
      return shape;
    },
    [rows],
  );
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => parent.current,
    estimateSize: (i) => shapes.current.get(shapeOf(i)) ?? (rows[i]?.kind === "message" && rows[i].head ? 52 : 44),
    // A new function would make the virtualiser place every row again on
    // each render, and a scroll renders.
    getItemKey: useCallback((i: number) => rows[i]!.key, [rows]),
    measureElement: (el, entry, inst) => {
      const size = measureElement(el, entry, inst);
      const i = inst.indexFromElement(el);
      if (i >= 0 && i < rows.length) shapes.current.set(shapeOf(i), size);
      return size;
    },
    // Rows are made for the offset each update paints, once an update, so
    // few beyond the view are needed.
    overscan: 6,
    observeElementOffset: observeOffsetLate,
    initialRect: { width: 800, height: 600 },
    // Older rows come in above: the row at the top of the view keeps its
    // place, already in the render that adds them (moving the view after
    // that render would build every row on screen twice).
    anchorTo: "end",
  });
  useLayoutEffect(() => {
    const el = parent.current;
    if (!el) return;
    // Text of the bubbles' size runs about 8 px a character, and a bubble
    // is at most 72 % of the list (640 px) less its padding.
    const fit = () => {
      charsPerLine.current = Math.max(10, Math.floor((Math.min(el.clientWidth * 0.72, 640) - 24) / 8));
    };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const lastKey = rows[rows.length - 1]?.key;
  const stuck = useRef(true);
  const shownFor = useRef(0);
  // From its opening until the player moves it (or it is a screen away
  // from its end), the list keeps to its end: rows measured taller than
  // estimated move the end away while the list is still brought there,
  // and an older page put before them moves the index it was brought to.
  const opening = useRef(true);

  // Opening shows the newest; a new row follows when the list is at its end.
  useLayoutEffect(() => {
    if (rows.length === 0) return;
    if (shownFor.current !== conversationID || stuck.current) {
      if (shownFor.current !== conversationID) opening.current = stuck.current = true;
      shownFor.current = conversationID;
      v.scrollToIndex(rows.length - 1, { align: "end" });
      const id = requestAnimationFrame(() => v.scrollToIndex(rows.length - 1, { align: "end" }));
      return () => cancelAnimationFrame(id);
    }
  }, [lastKey, conversationID, rows.length, v]);

  // The list's own scroll (not React's synthetic one): whether it sits at
  // its end, and a request for the older page once the top comes near.
  const older = useRef({ hasOlder, onOlder, messages });
  // An older page is asked once for the messages drawn: its answer shows a
  // frame after it came, and a scroll meanwhile would ask for the next.
  const asking = useRef(false);
  const askedFor = useRef<Message[] | null>(null);
  older.current = { hasOlder, onOlder, messages };
  useEffect(() => {
    const el = parent.current;
    if (!el) return;
    const onScroll = () => {
      const fromEnd = el.scrollHeight - el.scrollTop - el.clientHeight;
      if (fromEnd > el.clientHeight) opening.current = false;
      stuck.current = opening.current || fromEnd < 80;
      const o = older.current;
      // A screen and a half ahead, so a fast scroll finds the page there;
      // four once the player has scrolled away from the newest, so the page
      // comes while the rows above the view are still the ones made ahead
      // and its arrival makes none. Not four at the end: a short newest
      // page would pull older ones in as soon as the chat opens.
      if (el.scrollTop < Math.max(400, el.clientHeight * (stuck.current ? 1.5 : 4)) && o.hasOlder && !asking.current && askedFor.current !== o.messages) {
        asking.current = true;
        askedFor.current = o.messages;
        const again = () => {
          asking.current = false;
          askedFor.current = null;
        };
        void o.onOlder().then((r) => {
          // A failed page is asked again by the next scroll.
          if ((r as { isError?: boolean } | undefined)?.isError) again();
          else asking.current = false;
        }, again);
      }
    };
    const moved = () => {
      opening.current = false;
    };
    const input = ["wheel", "keydown", "pointerdown", "touchstart"] as const;
    el.addEventListener("scroll", onScroll, { passive: true });
    for (const e of input) el.addEventListener(e, moved, { passive: true });
    return () => {
      el.removeEventListener("scroll", onScroll);
      for (const e of input) el.removeEventListener(e, moved);
    };
  }, [v]);

  // A found message: older pages load until it is there, then it comes
  // into view and is marked for a moment.
  const jumped = useRef(onJumped);
  jumped.current = onJumped;
  useEffect(() => {
    if (jumpTo <= 0) return;
    const i = rows.findIndex((r) => r.kind === "message" && r.message.seq === jumpTo);
    if (i >= 0) {
      stuck.current = opening.current = false;
      v.scrollToIndex(i, { align: "center" });
      const id = requestAnimationFrame(() => {
        v.scrollToIndex(i, { align: "center" });
        jumped.current();
      });
      return () => cancelAnimationFrame(id);
    }
    if (hasOlder) void older.current.onOlder();
    else jumped.current();
  }, [jumpTo, rows, v, hasOlder]);

  const shown = v.getVirtualItems();
  return (
    <div className="msgr-messages" ref={parent} role="log" aria-label={t.messages} data-testid="messenger-messages" data-oldest={messages[0]?.seq ?? 0} data-has-older={hasOlder} tabIndex={0}>
      <OlderMark conversationID={conversationID} hasOlder={hasOlder} any={rows.length > 0} />
      {/* The rows follow one another after a padding as tall as the rows
          above them: a row placed by a transform is a layer of its own,
          which the web view, painting without compositing, paints apart on
          every scrolled frame. */}
      <div style={{ height: v.getTotalSize(), paddingTop: shown[0]?.start ?? 0 }}>
        {shown.map((it) => (
          <div key={it.key} data-index={it.index} ref={v.measureElement} className="msgr-row">
            <MessageRowView row={rows[it.index]!} act={act} />
          </div>
        ))}
      </div>
    </div>
  );
}

type Panel = "pinned" | "media" | "members";

// Apart and memoised, so what the list alone changes (an older page, a
// message sent) draws none of the header again.
const ConversationHeader = memo(function ConversationHeader({ conversation, linkUp, searching, panel, onSearch, onPanel, headerActions }: {
  conversation: Conversation;
  // Without the messenger's server the peer's presence is not known: the
  // kept conversation's mark is from before, so none is shown.
  linkUp: boolean;
  searching: boolean;
  panel: Panel | null;
  onSearch: () => void;
  onPanel: (p: Panel) => void;
  headerActions?: ReactNode;
}) {
  const id = conversation.id;
  const mute = useMuteConversation();
  const muted = isMuted(conversation);
  const title = conversationTitle(conversation);
  const subtitle =
    conversation.kind === 2 ? t.members(conversation.member_count) : !linkUp ? "" : conversation.peer?.online ? t.online : t.offline;
  return (
    <header className="msgr-head">
      {conversation.kind === 2 ? (
        <GroupAvatar conversation={conversation} size={38} />
      ) : (
        <Monogram name={title} id={conversation.peer?.user_id ?? id} size={38} online={linkUp ? conversation.peer?.online : undefined} />
      )}
      <div className="msgr-head__main">
        <h2 data-testid="messenger-title" dir="auto">{title}</h2>
        {subtitle && <span className="msgr-head__sub" data-testid="messenger-subtitle">{subtitle}</span>}
      </div>
      <div className="msgr-head__actions">
        <IconButton icon={Phone} label={ru.calls.startCall} onClick={() => void startCall(id).catch((e) => pushToast("error", errorText(e)))} data-testid="messenger-call" />
        <IconButton icon={Search} label={t.searchInChat} aria-pressed={searching} onClick={onSearch} data-testid="messenger-search-chat" />
        <IconButton icon={Pin} label={t.pinnedShow} aria-pressed={panel === "pinned"} onClick={() => onPanel("pinned")} data-testid="messenger-pinned-show" />
        <IconButton icon={Images} label={t.mediaShow} aria-pressed={panel === "media"} onClick={() => onPanel("media")} data-testid="messenger-media-show" />
        {conversation.kind === 2 && (
          <IconButton icon={Users} label={t.groups.info} aria-pressed={panel === "members"} onClick={() => onPanel("members")} data-testid="messenger-members-show" />
        )}
        <IconButton
          icon={muted ? BellOff : Bell}
          label={muted ? t.unmute : t.mute}
          aria-pressed={muted}
          onClick={() => mute.mutate({ id, muted: !muted }, { onError: (e) => pushToast("error", errorText(e)) })}
          data-testid="messenger-mute"
          data-muted={muted}
        />
        {headerActions}
      </div>
    </header>
  );
});

export function ConversationView({
  conversation,
  me,
  online,
  headerActions,
  autoFocus,
  bringSeq = 0,
}: {
  conversation: Conversation;
  me: number;
  online: boolean;
  headerActions?: ReactNode;
  autoFocus?: boolean;
  // A message found elsewhere (the search over all chats), brought into view.
  bringSeq?: number;
}) {
  const id = conversation.id;
  const qc = useQueryClient();
  const messages = useMessages(id);
  const outbox = useOutbox();
  const outboxOps = useOutboxActions();
  const edit = useEditMessage();
  const del = useDeleteMessage(id);
  const react = useReact(id, me);
  const pin = usePin(id);
  const [panel, setPanel] = useState<Panel | null>(null);
  const togglePanel = useCallback((p: Panel) => setPanel((v) => (v === p ? null : p)), []);
  const [messageDialog, setMessageDialog] = useState<MessageDialog>(null);
  const bringIntoView = (m: Message) => {
    setFound(m.seq);
    setJumpTo(m.seq);
  };
  const drafts = useDrafts();
  const [local, setLocal] = useState<LocalSend[]>([]);
  const [replyTo, setReplyTo] = useState<Message | null>(null);
  const [editing, setEditing] = useState<Message | null>(null);
  const [removing, setRemoving] = useState<Message | null>(null);
  const [dragging, setDragging] = useState(false);
  const [searching, setSearching] = useState(false);
  const toggleSearch = useCallback(() => setSearching((v) => !v), []);
  const [jumpTo, setJumpTo] = useState(0);
  const [found, setFound] = useState(0);
  useEffect(() => {
    if (bringSeq > 0) {
      setJumpTo(bringSeq);
      setFound(bringSeq);
    }
  }, [bringSeq]);
  const prefs = usePrefs();
  const savePrefs = useSavePrefs();
  const fromLocal = (messages.data?.pages ?? []).some((p) => "local" in p && p.local);

  const list = useMemo(() => flatten(messages.data), [messages.data]);
  const pending = useMemo(
    () => mergePending(pendingFromOutbox(outbox.data, id), local, list),
    [outbox.data, id, local, list],
  );
  const names = useMemo(() => {
    const m = new Map<number, string>();
    for (const x of conversation.members ?? []) m.set(x.user_id, x.login);
    if (conversation.peer) m.set(conversation.peer.user_id, conversation.peer.login);
    return m;
  }, [conversation]);
  const senderName = useCallback((uid: number) => (uid === me ? t.you : (names.get(uid) ?? `#${uid}`)), [names, me]);

  // Read up to the newest message once it is on screen.
  const newest = list[list.length - 1];
  const readSeq = conversation.my?.last_read_seq ?? 0;
  useEffect(() => {
    if (!newest || newest.seq <= readSeq) return;
    markConversationRead(qc, id, newest.seq).catch(() => undefined);
  }, [qc, id, newest, readSeq]);

  const dispatch = useCallback(
    async (item: LocalSend) => {
      setLocal((l) => [...l.filter((x) => x.client_message_id !== item.client_message_id), { ...item, state: "sending", error: undefined }]);
      try {
        const r = await send(id, item.client_message_id, item.kind, item.body, item.payload, item.replyTo);
        if (r.queued) {
          // The outbox's event may have listed it already, in its place
          // among the others: the answer adds only what is missing.
          qc.setQueryData<OutboxItem[]>(keys.outbox, (o) =>
            (o ?? []).some((x) => x.client_message_id === r.outbox.client_message_id) ? o : [...(o ?? []), r.outbox],
          );
        } else if (r.message) {
          addToConversation(qc, r.message);
        }
        setLocal((l) => l.filter((x) => x.client_message_id !== item.client_message_id));
      } catch (e) {
        setLocal((l) => l.map((x) => (x.client_message_id === item.client_message_id ? { ...x, state: "failed", error: errorText(e) } : x)));
      }
    },
    [id, qc],
  );

  const submit = ({ text, attachments, replyTo: reply, editing: ed }: ComposerSubmit) => {
    setReplyTo(null);
    setEditing(null);
    if (ed) {
      edit.mutate({ id: ed.id, body: text }, { onError: (e) => pushToast("error", errorText(e)) });
      return;
    }
    const withFiles = attachments.length > 0;
    void dispatch({
      client_message_id: clientMessageID(),
      body: text,
      created_at: Math.floor(Date.now() / 1000),
      state: "sending",
      inOutbox: false,
      kind: withFiles ? 2 : 1,
      payload: withFiles ? { attachment_ids: attachments.map((a: Attachment) => a.id) } : undefined,
      replyTo: reply?.id ?? 0,
    });
  };

  const sendSticker = (s: Sticker) => {
    void dispatch({
      client_message_id: clientMessageID(),
      body: "",
      created_at: Math.floor(Date.now() / 1000),
      state: "sending",
      inOutbox: false,
      kind: 4,
      payload: { v: 1, sticker_id: s.id },
      replyTo: replyTo?.id ?? 0,
    });
    setReplyTo(null);
    // Recently used first, kept short; a failed save only loses the order.
    savePrefs.mutate((p) => ({ ...p, recent_stickers: [s.id, ...(p.recent_stickers ?? []).filter((x) => x !== s.id)].slice(0, 16) }));
  };

  // The memoised composer is handed the same functions every render; they
  // reach this render's state through the ref.
  const sends = useRef({ submit, sendSticker });
  sends.current = { submit, sendSticker };
  const onSubmit = useCallback((x: ComposerSubmit) => sends.current.submit(x), []);
  const onSticker = useCallback((x: Sticker) => sends.current.sendSticker(x), []);
  const onTyping = useTypingSender(id);
  const cancelContext = useCallback(() => {
    setReplyTo(null);
    setEditing(null);
  }, []);

  const lastOwnSeq = useMemo(() => {
    for (let i = list.length - 1; i >= 0; i--) if (list[i]!.sender_user_id === me) return list[i]!.seq;
    return 0;
  }, [list, me]);
  const peerReadSeq = conversation.kind === 1
    ? (conversation.peer_read_seq ?? 0)
    : Math.max(0, ...(conversation.members ?? []).filter((m) => m.user_id !== me).map((m) => m.last_read_seq));

  // The rows' handlers read the latest state through a ref: a row renders
  // again only when what it shows changes, not on every render here (the
  // mutation and outbox helpers are new objects each time).
  const handlers = useRef<Pick<RowActions, "onReply" | "onEdit" | "onDelete" | "onReact" | "onPin" | "onRetry" | "onDrop"> & Required<Pick<RowActions, "onForward" | "onReport">>>(null!);
  handlers.current = {
    onForward: (m) => setMessageDialog({ kind: "forward", message: m }),
    onReport: (m) => setMessageDialog({ kind: "report", message: m }),
    onReply: (m) => {
      setEditing(null);
      setReplyTo(m);
    },
    onEdit: (m) => {
      setReplyTo(null);
      setEditing(m);
    },
    onDelete: (m) => setRemoving(m),
    onReact: (m, emoji, on) => react.mutate({ id: m.id, emoji, on }, { onError: (e) => pushToast("error", errorText(e)) }),
    onPin: (m, on) => pin.mutate({ id: m.id, on }, { onError: (e) => pushToast("error", errorText(e)) }),
    onRetry: (p) => {
      if (p.inOutbox) void outboxOps.retry(p.client_message_id);
      else {
        const item = local.find((x) => x.client_message_id === p.client_message_id);
        if (item) void dispatch(item);
      }
    },
    onDrop: (p) => {
      if (p.inOutbox) void outboxOps.drop(p.client_message_id);
      else setLocal((l) => l.filter((x) => x.client_message_id !== p.client_message_id));
    },
  };
  const act: RowActions = useMemo(
    () => ({
      me,
      peerReadSeq,
      lastOwnSeq,
      senderName,
      showSenders: conversation.kind === 2,
      onReply: (m) => handlers.current.onReply(m),
      onEdit: (m) => handlers.current.onEdit(m),
      onDelete: (m) => handlers.current.onDelete(m),
      onReact: (m, emoji, on) => handlers.current.onReact(m, emoji, on),
      onPin: (m, on) => handlers.current.onPin(m, on),
      onForward: (m) => handlers.current.onForward(m),
      onReport: (m) => handlers.current.onReport(m),
      onRetry: (p) => handlers.current.onRetry(p),
      onDrop: (p) => handlers.current.onDrop(p),
      foundSeq: found,
    }),
    [me, peerReadSeq, lastOwnSeq, senderName, conversation.kind, found],
  );

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    drafts.drop(Array.from(e.dataTransfer.files), pathsFromDrop(e.dataTransfer));
  };

  return (
    <section
      className={`msgr-conv-view${dragging ? " msgr-conv-view--drag" : ""}`}
      data-testid="messenger-conversation"
      data-conversation={id}
      onDragEnter={(e) => {
        if (e.dataTransfer.types.includes("Files")) setDragging(true);
      }}
      onDragOver={(e) => e.preventDefault()}
      onDragLeave={(e) => {
        if (e.currentTarget === e.target) setDragging(false);
      }}
      onDrop={onDrop}
    >
      <ConversationHeader
        conversation={conversation}
        linkUp={online && !fromLocal}
        searching={searching}
        panel={panel}
        onSearch={toggleSearch}
        onPanel={togglePanel}
        headerActions={headerActions}
      />
      {searching && (
        <SearchPanel
          conversationID={id}
          senderName={senderName}
          onClose={() => setSearching(false)}
          onPick={(m) => {
            setFound(m.seq);
            setJumpTo(m.seq);
          }}
        />
      )}
      {panel === "pinned" && <PinnedPanel conversationID={id} senderName={senderName} onPick={bringIntoView} />}
      {panel === "media" && <MediaPanel conversationID={id} senderName={senderName} onPick={bringIntoView} />}
      {panel === "members" && <MembersPanel conversationID={id} me={me} onClose={() => setPanel(null)} />}
      <MessageDialogs open={messageDialog} onClose={() => setMessageDialog(null)} />
      {fromLocal ? (
        <div className="msgr-offline" role="status" data-testid="messenger-local">
          <HardDrive size={16} aria-hidden="true" /> {online ? t.fromLocal : t.fromLocalNoLink}
        </div>
      ) : (
        !online && (
          <div className="msgr-offline" role="status" data-testid="messenger-offline">
            <WifiOff size={16} aria-hidden="true" /> {t.noLink}
          </div>
        )
      )}
      {messages.isPending ? (
        <div className="msgr-center">
          <Spinner label={t.loading} />
        </div>
      ) : messages.isError ? (
        <div className="msgr-center">
          <ErrorState title={t.loadFailed} message={errorText(messages.error)} onRetry={() => void messages.refetch()} retryLabel={t.retry} />
        </div>
      ) : list.length === 0 && pending.length === 0 ? (
        <div className="msgr-center">
          <EmptyState icon={MessagesSquare} title={t.emptyConversation} />
        </div>
      ) : (
        <MessageList
          conversationID={id}
          messages={list}
          pending={pending}
          hasOlder={messages.hasNextPage}
          onOlder={() => messages.fetchNextPage({ cancelRefetch: false })}
          act={act}
          jumpTo={jumpTo}
          onJumped={() => setJumpTo(0)}
        />
      )}
      <TypingLine conversationID={id} me={me} name={senderName} />
      <Composer
        onTyping={onTyping}
        drafts={drafts}
        replyTo={replyTo}
        editing={editing}
        replyName={replyTo ? senderName(replyTo.sender_user_id) : ""}
        onCancelContext={cancelContext}
        onSubmit={onSubmit}
        onSticker={onSticker}
        recentStickers={prefs.data?.recent_stickers ?? noStickers}
        autoFocus={autoFocus}
      />
      {dragging && <div className="msgr-dropzone">{t.dropHere}</div>}
      {removing && (
        <Dialog
          title={t.removeTitle}
          onClose={() => setRemoving(null)}
          closeLabel={t.cancel}
          testId="messenger-remove-dialog"
          footer={
            <>
              <Button onClick={() => setRemoving(null)}>{t.cancel}</Button>
              <Button
                variant="danger"
                data-testid="messenger-remove-confirm"
                onClick={() => {
                  const m = removing;
                  setRemoving(null);
                  del.mutate(m.id, { onError: (e) => pushToast("error", errorText(e)) });
                }}
              >
                {t.remove}
              </Button>
            </>
          }
        >
          <p>{t.removeText}</p>
        </Dialog>
      )}
    </section>
  );
}

// Who is typing in the chat, under its messages.
function TypingLine({ conversationID, me, name }: { conversationID: number; me: number; name: (id: number) => string }) {
  const who = useTypingIn(conversationID).filter((u) => u !== me);
  return (
    <div className="msgr-typing" aria-live="polite" data-testid="messenger-typing" data-typing={who.length > 0}>
      {who.length === 1 ? t.typing(name(who[0]!)) : who.length > 1 ? t.typingMany(who.length) : null}
    </div>
  );
}
