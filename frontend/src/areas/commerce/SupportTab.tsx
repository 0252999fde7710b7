// The one conversation with support: messages with their attachments,
// earlier messages on demand, and a reply with files picked from disk.
// The secure runtime's state sits beside it: a protected launch that the
// player asks about is answered here first.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Download, FileText, Paperclip, Send, ShieldAlert, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { ErrorNote } from "../../ui/ErrorNote";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { killProcess, pickAttachments, saveAttachment, statFiles, supportPage, supportRead, supportSend, supportThread, useAttachmentImage, useSecureRuntime } from "./api";
import type { FilePreview, SupportAttachment, SupportMessage, SupportThread } from "./types";

const t = ru.commerce;
const PAGE = 50;
const when = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

export function SupportTab() {
  const [thread, setThread] = useState<SupportThread | null>(null);
  const [messages, setMessages] = useState<SupportMessage[]>([]);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [text, setText] = useState("");
  const [files, setFiles] = useState<FilePreview[]>([]);
  const [sending, setSending] = useState(false);
  const list = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const th = await supportThread();
      const page = await supportPage(0, PAGE);
      setThread(page.thread ?? th.thread);
      const msgs = page.messages ?? [];
      setMessages(msgs);
      setMore(page.has_more);
      const last = msgs[msgs.length - 1];
      if (last && (page.thread ?? th.thread).unread_by_user > 0) void supportRead(last.id).catch(() => undefined);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages.length]);

  const earlier = async () => {
    const first = messages[0];
    if (!first) return;
    try {
      const page = await supportPage(first.id, PAGE);
      setMessages((m) => [...(page.messages ?? []), ...m]);
      setMore(page.has_more);
    } catch (e) {
      pushToast("error", errorText(e));
    }
  };
  const attach = async () => {
    try {
      const paths = await pickAttachments();
      if (paths.length === 0) return;
      const stats = await statFiles(paths);
      setFiles((f) => [...f, ...stats.filter((s) => !f.some((x) => x.path === s.path))]);
    } catch (e) {
      pushToast("error", errorText(e));
    }
  };
  const send = async (e: FormEvent) => {
    e.preventDefault();
    if (!text.trim() && files.length === 0) return;
    setSending(true);
    try {
      const r = await supportSend(text, files.map((f) => f.path));
      setMessages((m) => [...m, r.message]);
      setText("");
      setFiles([]);
    } catch (err) {
      pushToast("error", errorText(err));
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="commerce-support">
      <section className="commerce-chat" data-testid="support">
        <header className="commerce-chat__head">
          <h3>{t.supportTitle}</h3>
          {thread && <span className={`commerce-status commerce-status--${thread.status}`} data-testid="support-status">{t.threadStatus(thread.status)}</span>}
        </header>
        {loading ? (
          <Spinner label={t.loading} />
        ) : error ? (
          <ErrorState title={t.supportFailed} message={error} onRetry={() => void load()} retryLabel={t.retry} />
        ) : (
          <div className="commerce-chat__list" ref={list} data-testid="support-messages" tabIndex={0} aria-label={t.supportTitle}>
            {more && <Button variant="ghost" onClick={() => void earlier()}>{t.earlier}</Button>}
            {messages.length === 0 && <div className="commerce-faint commerce-chat__empty">{t.supportEmpty}</div>}
            {messages.map((m) => (
              <article key={m.id} className={`commerce-msg commerce-msg--${m.sender === "user" ? "mine" : "theirs"}`} data-testid="support-message" data-sender={m.sender}>
                <div className="commerce-msg__meta">
                  <strong>{m.sender === "user" ? t.you : m.admin_name || t.supportName}</strong>
                  <span className="commerce-faint">{when.format(new Date(m.created_at * 1000))}</span>
                </div>
                {m.body && <p className="commerce-msg__body">{m.body}</p>}
                {(m.attachments ?? []).map((a) => <Attachment key={a.id} att={a} />)}
              </article>
            ))}
          </div>
        )}
        <form className="commerce-compose" onSubmit={(e) => void send(e)}>
          {files.length > 0 && (
            <ul className="commerce-files" data-testid="support-picked">
              {files.map((f) => (
                <li key={f.path} className="commerce-chip commerce-chip--file">
                  <FileText size={14} aria-hidden="true" /> {f.name} · {formatBytes(f.size)}
                  <IconButton icon={X} label={t.removeFile(f.name)} onClick={() => setFiles((x) => x.filter((y) => y.path !== f.path))} />
                </li>
              ))}
            </ul>
          )}
          <div className="commerce-compose__row">
            <IconButton icon={Paperclip} label={t.attach} onClick={() => void attach()} data-testid="support-attach" />
            <textarea
              className="commerce-input commerce-compose__text"
              rows={2}
              value={text}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.shiftKey) {
                  e.preventDefault();
                  e.currentTarget.form?.requestSubmit();
                }
              }}
              placeholder={t.writePlaceholder}
              aria-label={t.writePlaceholder}
              data-testid="support-text"
            />
            <Button type="submit" variant="primary" icon={Send} busy={sending} disabled={!text.trim() && files.length === 0} data-testid="support-send">{t.sendMsg}</Button>
          </div>
        </form>
      </section>
      <SecurePanel />
    </div>
  );
}

function Attachment({ att }: { att: SupportAttachment }) {
  const image = att.kind === "image" || att.mime.startsWith("image/");
  const img = useAttachmentImage(att.id, image);
  const save = () =>
    void saveAttachment(att.id, att.file_name).then(
      (p) => p && pushToast("success", t.saved(p)),
      (e: unknown) => pushToast("error", errorText(e)),
    );
  if (image && img.data) return <img className="commerce-att-img" src={img.data} alt={att.file_name} data-testid="support-attachment" />;
  return (
    <div className="commerce-att" data-testid="support-attachment" data-name={att.file_name}>
      <FileText size={18} aria-hidden="true" />
      <span className="commerce-att__name">{att.file_name}</span>
      <span className="commerce-faint">{formatBytes(att.size)}</span>
      <IconButton icon={Download} label={t.saveFile(att.file_name)} onClick={save} />
    </div>
  );
}

function SecurePanel() {
  const s = useSecureRuntime();
  return (
    <aside className="commerce-panel commerce-secure" data-testid="secure-runtime" data-active={s.data?.active ? "true" : "false"}>
      <h3><ShieldAlert size={18} aria-hidden="true" /> {t.secureTitle}</h3>
      {s.isPending ? <Spinner label={t.loading} /> : s.isError ? <div className="commerce-error"><ErrorNote message={errorText(s.error)} /></div> : !s.data.active ? (
        <>
          <p className="commerce-secure__state" data-testid="secure-runtime-state">{t.secureUnavailable}</p>
          <p className="commerce-faint">{t.secureExplain}</p>
        </>
      ) : (
        <>
          <p>{t.secureActive}</p>
          <details>
            <summary className="commerce-faint">{t.secureDetails}</summary>
            <ul className="commerce-rows">
              {s.data.lists.map((l) => (
                <li key={l.key} className="commerce-row">
                  <span className="commerce-row__main">{t.secureList[l.key]}</span>
                  <span className="commerce-faint">{l.error ? <ErrorNote message={errorText(l.error)} details={l.error} /> : t.secureCount(l.items.length)}</span>
                  {l.key === "processes" && l.items.map((p) => p.pid ? <Button key={p.pid} variant="danger" onClick={() => void killProcess(p.pid!).catch((e: unknown) => pushToast("error", errorText(e)))}>{t.kill(p.process ?? String(p.pid))}</Button> : null)}
                </li>
              ))}
            </ul>
          </details>
        </>
      )}
    </aside>
  );
}
