import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { FileText, Image as ImageIcon, Paperclip, Pencil, Reply, SendHorizontal, Sticker as StickerIcon, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatBytes } from "../../i18n/format";
import { Progress } from "../../ui/Progress";
import { pushToast } from "../../ui/toasts";
import { cancelUpload, pickAndStat, uploadDropped, uploadPath } from "./api";
import { StickerPanel } from "./Stickers";
import { pasteIsRich, readClipboard, uploadLinkedImage } from "./clipboard";
import type { Attachment, Message, Sticker } from "./types";

const t = ru.messenger;

export interface Draft {
  key: string;
  name: string;
  size: number;
  state: "uploading" | "ready" | "failed" | "cancelled";
  attachment?: Attachment;
  error?: string;
}

export interface ComposerSubmit {
  text: string;
  attachments: Attachment[];
  replyTo: Message | null;
  editing: Message | null;
}

let draftSeq = 0;

function readDataURI(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error(file.name));
    r.readAsDataURL(file);
  });
}

export function useDrafts() {
  const [drafts, setDrafts] = useState<Draft[]>([]);
  const patch = (key: string, p: Partial<Draft>) => setDrafts((ds) => ds.map((d) => (d.key === key ? { ...d, ...p } : d)));
  // A draft removed while it uploads is dropped: its answer finds no draft.
  // What each upload under way was given, for the service to stop it by.
  const sources = useRef(new Map<string, string>());
  const cancelled = useRef(new Set<string>());
  const run = (name: string, size: number, source: () => Promise<string>, upload: (source: string) => Promise<{ attachment: Attachment | null }>) => {
    const key = `d${++draftSeq}`;
    setDrafts((ds) => [...ds, { key, name, size, state: "uploading" }]);
    source()
      .then((src) => {
        if (cancelled.current.has(key)) throw new Error(t.uploadCanceled(name));
        sources.current.set(key, src);
        return upload(src);
      })
      .finally(() => sources.current.delete(key))
      .then(
        (r) => {
          if (cancelled.current.has(key)) return;
          patch(key, r.attachment ? { state: "ready", attachment: r.attachment } : { state: "failed", error: t.loadFailed });
        },
        (e: unknown) => {
          // A cancelled upload ends with the cancellation: no failure to tell.
          if (cancelled.current.has(key)) return;
          patch(key, { state: "failed", error: errorText(e) });
          pushToast("error", t.uploadFailed(name, errorText(e)));
        },
      );
  };
  // The handlers hold nothing but the setter, refs and the drafts themselves.
  return useMemo(() => ({
    drafts,
    clear: () => setDrafts([]),
    // An upload under way is stopped in the service (the server keeps
    // nothing of it) and its draft stays to say so until removed.
    remove: (key: string) => {
      const d = drafts.find((x) => x.key === key);
      if (d?.state === "uploading") {
        cancelled.current.add(key);
        // A cancel that overtook its upload on the way to the service
        // finds nothing yet: asked again until the upload is back.
        const stop = () => {
          const src = sources.current.get(key);
          if (src === undefined) return;
          cancelUpload(src).then(
            (ok) => {
              if (!ok && sources.current.has(key)) window.setTimeout(stop, 50);
            },
            () => undefined,
          );
        };
        stop();
        patch(key, { state: "cancelled" });
        return;
      }
      setDrafts((ds) => ds.filter((x) => x.key !== key));
    },
    pick: async () => {
      try {
        for (const f of await pickAndStat()) run(f.name, f.size, async () => f.path, uploadPath);
      } catch (e) {
        pushToast("error", errorText(e));
      }
    },
    // A paste of files, a picture or a picture's address attaches them.
    paste: async () => {
      try {
        const got = await readClipboard();
        if (got.kind === "files") for (const f of got.files) run(f.name, f.size, async () => f.path, uploadPath);
        else if (got.kind === "image") run(t.pastedImage, Math.round((got.dataURI.length * 3) / 4), async () => got.dataURI, uploadDropped);
        else if (got.kind === "link") run(got.url.split("/").pop() || got.url, 0, async () => got.url, uploadLinkedImage);
      } catch (e) {
        pushToast("error", errorText(e));
      }
    },
    // Files dropped from the desktop come with their paths, and the
    // service uploads any file from its path; a picture without one (from
    // another page) goes as its bytes.
    drop: (files: readonly File[], paths: readonly string[] = []) => {
      if (paths.length > 0) {
        for (const path of paths) {
          const name = path.slice(path.lastIndexOf("/") + 1) || path;
          run(name, files.find((f) => f.name === name)?.size ?? 0, async () => path, uploadPath);
        }
        return;
      }
      for (const f of files) {
        if (!f.type.startsWith("image/")) {
          pushToast("info", t.dropOnlyImages);
          continue;
        }
        run(f.name, f.size, () => readDataURI(f), uploadDropped);
      }
    },
    // run and patch change nothing but their identity from render to render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }), [drafts]);
}

// Memoised with the drafts' handlers below: the composer draws again for
// what it shows, not for each older page the list above takes in.
export const Composer = memo(function Composer({
  drafts,
  replyTo,
  editing,
  replyName,
  onCancelContext,
  onSubmit,
  onSticker,
  recentStickers,
  autoFocus,
  onTyping,
}: {
  drafts: ReturnType<typeof useDrafts>;
  replyTo: Message | null;
  editing: Message | null;
  replyName: string;
  onCancelContext: () => void;
  onSubmit: (s: ComposerSubmit) => void;
  onSticker: (s: Sticker) => void;
  recentStickers: number[];
  autoFocus?: boolean;
  // The player types (true) or sent or cleared what he typed (false).
  onTyping?: (typing: boolean) => void;
}) {
  const [text, setText] = useState("");
  const [stickers, setStickers] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (editing) setText(editing.body);
  }, [editing]);
  useEffect(() => {
    if (replyTo || editing || autoFocus) area.current?.focus();
  }, [replyTo, editing, autoFocus]);

  const uploading = drafts.drafts.some((d) => d.state === "uploading");
  const ready = drafts.drafts.filter((d) => d.state === "ready" && d.attachment).map((d) => d.attachment!);
  const canSend = !uploading && (text.trim() !== "" || (!editing && ready.length > 0));

  const submit = () => {
    if (!canSend) return;
    onSubmit({ text: text.trim(), attachments: editing ? [] : ready, replyTo, editing });
    onTyping?.(false);
    setText("");
    drafts.clear();
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    } else if (e.key === "Escape" && (replyTo || editing)) {
      e.preventDefault();
      setText("");
      onCancelContext();
    }
  };

  return (
    <div className="msgr-composer" data-testid="messenger-composer">
      {stickers && (
        <StickerPanel
          recent={recentStickers}
          onClose={() => setStickers(false)}
          onPick={(s) => {
            setStickers(false);
            onSticker(s);
          }}
        />
      )}
      {(replyTo || editing) && (
        <div className="msgr-composer__context" data-testid="messenger-composer-context">
          {editing ? <Pencil size={16} aria-hidden="true" /> : <Reply size={16} aria-hidden="true" />}
          <span className="msgr-composer__context-main">
            <strong>{editing ? t.editing : t.replyingTo(replyName)}</strong>
            <span className="msgr-composer__context-text">{(editing ?? replyTo)!.body || t.attachment}</span>
          </span>
          <button
            type="button"
            className="msgr-iconbtn"
            aria-label={t.cancel}
            onClick={() => {
              if (editing) setText("");
              onCancelContext();
            }}
          >
            <X size={16} />
          </button>
        </div>
      )}
      {drafts.drafts.length > 0 && (
        <ul className="msgr-drafts" aria-label={t.attachment}>
          {drafts.drafts.map((d) => (
            <li key={d.key} className={`msgr-draft msgr-draft--${d.state}`} data-testid="messenger-draft" data-state={d.state}>
              {d.attachment?.kind === 1 || /\.(png|jpe?g|gif|webp)$/i.test(d.name) ? <ImageIcon size={18} aria-hidden="true" /> : <FileText size={18} aria-hidden="true" />}
              <span className="msgr-draft__main">
                <span className="msgr-draft__name">{d.name}</span>
                {d.state === "uploading" ? (
                  <Progress value={null} label={t.uploading(d.name)} />
                ) : (
                  <span className="msgr-draft__size">{d.state === "failed" ? d.error : d.state === "cancelled" ? t.uploadCanceled(d.name) : formatBytes(d.size)}</span>
                )}
              </span>
              <button
                type="button"
                className="msgr-iconbtn"
                aria-label={d.state === "uploading" ? t.cancelUpload(d.name) : t.removeAttachment(d.name)}
                title={d.state === "uploading" ? t.cancelUpload(d.name) : t.removeAttachment(d.name)}
                onClick={() => drafts.remove(d.key)}
                data-testid="messenger-draft-remove"
              >
                <X size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="msgr-composer__row">
        {!editing && (
          <button type="button" className="msgr-iconbtn msgr-iconbtn--lg" aria-label={t.attach} title={t.attach} onClick={() => void drafts.pick()} data-testid="messenger-attach">
            <Paperclip size={20} />
          </button>
        )}
        <textarea
          ref={area}
          className="msgr-composer__input"
          rows={1}
          value={text}
          placeholder={t.composerPlaceholder}
          aria-label={t.composer}
          onChange={(e) => {
            setText(e.target.value);
            if (!editing) onTyping?.(e.target.value.trim() !== "");
          }}
          onKeyDown={onKey}
          onPaste={(e) => {
            if (editing || !pasteIsRich(Array.from(e.clipboardData.types))) return;
            e.preventDefault();
            void drafts.paste();
          }}
          data-testid="messenger-input"
        />
        {!editing && (
          <button
            type="button"
            className="msgr-iconbtn msgr-iconbtn--lg"
            aria-label={t.stickers}
            title={t.stickers}
            aria-expanded={stickers}
            onClick={() => setStickers((v) => !v)}
            data-testid="messenger-sticker-button"
          >
            <StickerIcon size={20} />
          </button>
        )}
        <button
          type="button"
          className="msgr-send"
          aria-label={editing ? t.save : t.send}
          title={editing ? t.save : t.send}
          disabled={!canSend}
          onClick={submit}
          data-testid="messenger-send"
        >
          <SendHorizontal size={18} />
        </button>
      </div>
    </div>
  );
});
