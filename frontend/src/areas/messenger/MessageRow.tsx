import { memo, useState } from "react";
import { AlertCircle, Check, CheckCheck, Clock, CornerUpLeft, Download, FileText, Maximize2, Pencil, Pin, PinOff, RotateCw, SmilePlus, Trash2, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatBytes } from "../../i18n/format";
import { showBidiControls } from "../../ui/bidi";
import { pushToast } from "../../ui/toasts";
import { saveAttachmentAs, useMediaURL, windowsOps } from "./api";
import { formatDay, formatTime } from "./format";
import { MessageText } from "./MessageText";
import { LinkPreview, mayHoldLink } from "./LinkPreview";
import { ResendButton } from "./ResendButton";
import { OpenFileButton } from "./OpenFileButton";
import { MessageSticker } from "./Stickers";
import type { PendingMessage, Row } from "./model";
import type { Attachment, Message } from "./types";
import { Flag, Forward } from "lucide-react";

const t = ru.messenger;
export const quickReactions = ["👍", "❤️", "😂", "😮", "😢", "🔥"];

export interface RowActions {
  me: number;
  peerReadSeq: number;
  lastOwnSeq: number;
  senderName: (id: number) => string;
  showSenders: boolean;
  onReply: (m: Message) => void;
  onEdit: (m: Message) => void;
  onDelete: (m: Message) => void;
  onReact: (m: Message, emoji: string, on: boolean) => void;
  onPin: (m: Message, on: boolean) => void;
  onForward?: (m: Message) => void;
  onReport?: (m: Message) => void;
  onRetry: (p: PendingMessage) => void;
  onDrop: (p: PendingMessage) => void;
  // The message a search result brought into view.
  foundSeq: number;
}

function MediaImage({ a }: { a: Attachment }) {
  const url = useMediaURL(a.id, false);
  const w = Math.min(a.width || 320, 320);
  const h = a.width && a.height ? Math.round((w * a.height) / a.width) : 180;
  const name = showBidiControls(a.file_name ?? t.image);
  if (url.isError) return <FileCard a={a} />;
  return (
    <button
      type="button"
      className="msgr-media"
      style={{ width: w, height: h }}
      aria-label={name}
      title={name}
      onClick={() => url.data && windowsOps.openViewer(url.data, name, "image")}
      data-testid="messenger-open-media"
    >
      {url.data ? <img src={url.data} alt={name} width={w} height={h} data-testid="messenger-image" /> : <span className="msgr-media__wait" />}
    </button>
  );
}

// A video plays in the message; the button beside it opens it large in
// the viewer window.
function MediaVideo({ a }: { a: Attachment }) {
  const url = useMediaURL(a.id, false);
  const name = showBidiControls(a.file_name ?? t.video);
  const w = Math.min(a.width || 360, 360);
  const h = a.width && a.height ? Math.round((w * a.height) / a.width) : 202;
  if (url.isError) return <FileCard a={a} />;
  return (
    <div className="msgr-video" style={{ width: w }}>
      {url.data ? (
        <video src={url.data} controls preload="metadata" width={w} height={h} aria-label={name} data-testid="messenger-video" />
      ) : (
        <span className="msgr-media__wait" style={{ width: w, height: h }} />
      )}
      <button
        type="button"
        className="msgr-iconbtn msgr-video__open"
        aria-label={t.openMedia(name)}
        title={t.openMedia(name)}
        disabled={!url.data}
        onClick={() => url.data && windowsOps.openViewer(url.data, name, "video")}
        data-testid="messenger-open-media"
      >
        <Maximize2 size={14} />
      </button>
    </div>
  );
}

function FileCard({ a, conversation }: { a: Attachment; conversation?: number }) {
  const name = a.file_name ?? t.file;
  const shown = showBidiControls(name);
  return (
    <div className="msgr-file" data-testid="messenger-file">
      <FileText size={22} aria-hidden="true" />
      <span className="msgr-file__main">
        <bdi className="msgr-file__name" data-testid="messenger-file-name">
          {shown}
        </bdi>
        <span className="msgr-file__size">{formatBytes(a.size)}</span>
      </span>
      <button
        type="button"
        className="msgr-iconbtn"
        aria-label={t.download}
        title={t.download}
        onClick={() =>
          saveAttachmentAs(a.id, name).then(
            (path) => path && pushToast("success", t.saved(path)),
            (e: unknown) => pushToast("error", errorText(e)),
          )
        }
      >
        <Download size={16} />
      </button>
      <OpenFileButton a={a} />
      {conversation ? <ResendButton a={a} conversation={conversation} /> : null}
    </div>
  );
}

function Reactions({ m, act }: { m: Message; act: RowActions }) {
  if (!m.reactions?.length) return null;
  return (
    <div className="msgr-reactions">
      {m.reactions.map((r) => (
        <button
          key={r.emoji}
          type="button"
          className={`msgr-reaction${r.me ? " msgr-reaction--me" : ""}`}
          aria-pressed={r.me}
          data-testid="messenger-reaction"
          onClick={() => act.onReact(m, r.emoji, !r.me)}
        >
          {t.reactionCount(r.emoji, r.count)}
        </button>
      ))}
    </div>
  );
}

function Actions({ m, mine, act }: { m: Message; mine: boolean; act: RowActions }) {
  const [picking, setPicking] = useState(false);
  return (
    <div className={`msgr-actions${picking ? " msgr-actions--open" : ""}`}>
      {picking ? (
        <span className="msgr-picker" role="group" aria-label={t.react}>
          {quickReactions.map((e) => (
            <button
              key={e}
              type="button"
              className="msgr-picker__emoji"
              aria-label={t.reactWith(e)}
              onClick={() => {
                setPicking(false);
                act.onReact(m, e, !(m.reactions ?? []).some((r) => r.emoji === e && r.me));
              }}
            >
              {e}
            </button>
          ))}
          <button type="button" className="msgr-iconbtn" aria-label={t.cancel} onClick={() => setPicking(false)}>
            <X size={14} />
          </button>
        </span>
      ) : (
        <>
          <button type="button" className="msgr-iconbtn" aria-label={t.react} title={t.react} onClick={() => setPicking(true)} data-testid="messenger-react">
            <SmilePlus size={16} />
          </button>
          <button type="button" className="msgr-iconbtn" aria-label={t.reply} title={t.reply} onClick={() => act.onReply(m)} data-testid="messenger-reply">
            <CornerUpLeft size={16} />
          </button>
          <button
            type="button"
            className="msgr-iconbtn"
            aria-label={m.pinned ? t.unpin : t.pin}
            title={m.pinned ? t.unpin : t.pin}
            aria-pressed={!!m.pinned}
            onClick={() => act.onPin(m, !m.pinned)}
            data-testid="messenger-pin"
          >
            {m.pinned ? <PinOff size={16} /> : <Pin size={16} />}
          </button>
          {act.onForward && (
            <button type="button" className="msgr-iconbtn" aria-label={t.groups.forward} title={t.groups.forward} onClick={() => act.onForward?.(m)} data-testid="messenger-forward">
              <Forward size={16} />
            </button>
          )}
          {!mine && act.onReport && (
            <button type="button" className="msgr-iconbtn" aria-label={t.groups.report} title={t.groups.report} onClick={() => act.onReport?.(m)} data-testid="messenger-report">
              <Flag size={16} />
            </button>
          )}
          {mine && m.kind === 1 && (
            <button type="button" className="msgr-iconbtn" aria-label={t.edit} title={t.edit} onClick={() => act.onEdit(m)} data-testid="messenger-edit">
              <Pencil size={16} />
            </button>
          )}
          {mine && (
            <button type="button" className="msgr-iconbtn msgr-iconbtn--danger" aria-label={t.remove} title={t.remove} onClick={() => act.onDelete(m)} data-testid="messenger-delete">
              <Trash2 size={16} />
            </button>
          )}
        </>
      )}
    </div>
  );
}

function DeliveryMark({ m, act }: { m: Message; act: RowActions }) {
  if (m.seq !== act.lastOwnSeq) return null;
  const read = act.peerReadSeq >= m.seq;
  return (
    <span className="msgr-state" data-testid="messenger-state" data-state={read ? "read" : "sent"} title={read ? t.state.read : t.state.sent}>
      {read ? <CheckCheck size={14} aria-label={t.state.read} /> : <Check size={14} aria-label={t.state.sent} />}
    </span>
  );
}

function MessageBubble({ m, head, act }: { m: Message; head: boolean; act: RowActions }) {
  // The actions come once the pointer or the focus reaches the message:
  // built for every row, they were more than half of what a row scrolling
  // in cost.
  const [armed, setArmed] = useState(false);
  const arm = () => setArmed(true);
  const mine = m.sender_user_id === act.me;
  const images = (m.attachments ?? []).filter((a) => a.kind === 1);
  const videos = (m.attachments ?? []).filter((a) => a.kind === 2);
  const files = (m.attachments ?? []).filter((a) => a.kind !== 1 && a.kind !== 2);
  const stickerID = m.kind === 4 ? stickerOf(m.payload) : 0;
  return (
    <div
      className={`msgr-msg${mine ? " msgr-msg--mine" : ""}${head ? " msgr-msg--head" : ""}${armed ? " msgr-msg--armed" : ""}${act.foundSeq === m.seq ? " msgr-msg--found" : ""}`}
      data-testid="messenger-message"
      data-seq={m.seq}
      data-id={m.id}
      data-mine={mine}
      tabIndex={0}
      onPointerOver={armed ? undefined : arm}
      onFocus={armed ? undefined : arm}
    >
      <div className="msgr-msg__col">
        {head && !mine && act.showSenders && <div className="msgr-msg__sender"><bdi>{act.senderName(m.sender_user_id)}</bdi></div>}
        <div className={`msgr-bubble${stickerID && !m.deleted ? " msgr-bubble--sticker" : ""}`}>
          {m.deleted ? (
            <span className="msgr-bubble__deleted">{t.deleted}</span>
          ) : (
            <>
              {m.forward_of_id ? (
                <div className="msgr-forwarded" data-testid="messenger-forwarded">
                  <Forward size={12} aria-hidden="true" /> {t.groups.forwardedMark}
                </div>
              ) : null}
              {m.reply_to && (
                <div className="msgr-quote">
                  <span className="msgr-quote__who">{act.senderName(m.reply_to.sender_user_id)}</span>
                  <span className="msgr-quote__text">{m.reply_to.deleted ? t.deleted : m.reply_to.body || t.attachment}</span>
                </div>
              )}
              {images.length > 0 && (
                <div className="msgr-media-grid">
                  {images.map((a) => (
                    <MediaImage key={a.id} a={a} />
                  ))}
                </div>
              )}
              {stickerID > 0 && <MessageSticker id={stickerID} />}
              {videos.map((a) => (
                <MediaVideo key={a.id} a={a} />
              ))}
              {files.map((a) => (
                <FileCard key={a.id} a={a} conversation={m.conversation_id} />
              ))}
              {m.body && (
                <div className="msgr-bubble__body" data-testid="messenger-text">
                  <MessageText text={m.body} />
                </div>
              )}
              {mayHoldLink(m.body) && <LinkPreview text={m.body} />}
            </>
          )}
          <span className="msgr-bubble__meta">
            {m.pinned && !m.deleted ? (
              <span className="msgr-bubble__pinned" title={t.pinnedMark} data-testid="messenger-pinned-mark">
                <Pin size={12} aria-label={t.pinnedMark} />
              </span>
            ) : null}
            {m.edited_at && !m.deleted ? <span className="msgr-bubble__edited">{t.edited}</span> : null}
            <time>{formatTime(m.created_at)}</time>
            {mine && <DeliveryMark m={m} act={act} />}
          </span>
        </div>
        {!m.deleted && <Reactions m={m} act={act} />}
      </div>
      {armed && !m.deleted && <Actions m={m} mine={mine} act={act} />}
    </div>
  );
}

function stickerOf(payload: unknown): number {
  const id = (payload as { sticker_id?: unknown } | null)?.sticker_id;
  return typeof id === "number" ? id : 0;
}

function PendingBubble({ p, act }: { p: PendingMessage; act: RowActions }) {
  return (
    <div className="msgr-msg msgr-msg--mine msgr-msg--pending" data-testid="messenger-pending" data-state={p.state} data-cmid={p.client_message_id}>
      <div className="msgr-msg__col">
        <div className="msgr-bubble">
          {p.body && (
            <div className="msgr-bubble__body" data-testid="messenger-text">
              <MessageText text={p.body} />
            </div>
          )}
          <span className="msgr-bubble__meta">
            <time>{formatTime(p.created_at)}</time>
            <span className="msgr-state" data-state={p.state} title={t.state[p.state]}>
              {p.state === "failed" ? <AlertCircle size={14} aria-label={t.state.failed} /> : <Clock size={14} aria-label={t.state[p.state]} />}
            </span>
          </span>
        </div>
        <div className={`msgr-pending__note msgr-pending__note--${p.state}`}>
          <span>{p.state === "failed" && p.error ? `${t.state.failed}: ${p.error}` : t.state[p.state]}</span>
          {p.state === "failed" && (
            <>
              <button type="button" className="msgr-linkbtn" onClick={() => act.onRetry(p)} data-testid="messenger-retry">
                <RotateCw size={12} aria-hidden="true" /> {t.retrySend}
              </button>
              <button type="button" className="msgr-linkbtn" onClick={() => act.onDrop(p)}>
                {t.dropSend}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}

export const MessageRowView = memo(function MessageRowView({ row, act }: { row: Row; act: RowActions }) {
  if (row.kind === "day") {
    return (
      <div className="msgr-day" role="separator">
        <span>{formatDay(row.at)}</span>
      </div>
    );
  }
  if (row.kind === "pending") return <PendingBubble p={row.item} act={act} />;
  return <MessageBubble m={row.message} head={row.head} act={act} />;
});
