import { memo, useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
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
} from "./api";
import { SearchPanel } from "./SearchPanel";
import { MediaPanel, PinnedPanel } from "./PinnedPanel";
import { Composer, useDrafts, type ComposerSubmit } from "./Composer";
import { type RowActions } from "./MessageRow";
import { MessageList } from "./MessageList";
import { Monogram } from "./MessageText";
import { conversationTitle, flatten, mergePending, pendingFromOutbox, type PendingMessage } from "./model";
import type { Attachment, Conversation, Message, OutboxItem, Sticker } from "./types";
import { IconButton } from "../../ui/Button";
import { Users } from "lucide-react";
import { GroupAvatar, MembersPanel } from "./MembersPanel";
import { MessageDialogs, type MessageDialog } from "./MessageDialogs";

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
        <h2 data-testid="messenger-title">{title}</h2>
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
}: {
  conversation: Conversation;
  me: number;
  online: boolean;
  headerActions?: ReactNode;
  autoFocus?: boolean;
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
  // The same functions for as long as the view lives: a row compares them
  // to tell whether what it shows changed (see MessageRowView).
  const [delegates] = useState<Pick<RowActions, "onReply" | "onEdit" | "onDelete" | "onReact" | "onPin" | "onForward" | "onReport" | "onRetry" | "onDrop">>(() => ({
    onReply: (m) => handlers.current.onReply(m),
    onEdit: (m) => handlers.current.onEdit(m),
    onDelete: (m) => handlers.current.onDelete(m),
    onReact: (m, emoji, on) => handlers.current.onReact(m, emoji, on),
    onPin: (m, on) => handlers.current.onPin(m, on),
    onForward: (m) => handlers.current.onForward(m),
    onReport: (m) => handlers.current.onReport(m),
    onRetry: (p) => handlers.current.onRetry(p),
    onDrop: (p) => handlers.current.onDrop(p),
  }));
  const act: RowActions = useMemo(
    () => ({ me, peerReadSeq, lastOwnSeq, senderName, showSenders: conversation.kind === 2, ...delegates, foundSeq: found }),
    [me, peerReadSeq, lastOwnSeq, senderName, conversation.kind, found, delegates],
  );

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    drafts.drop(Array.from(e.dataTransfer.files));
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
      <Composer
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
