import { useEffect, useState } from "react";
import { FolderOpen, HardDrive, Lock, RotateCcw, Trash2, TriangleAlert } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes, formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useCacheInfo, useCacheLimits, useCacheOps, useDeviceFacts, type CacheLimits } from "./LocalStore";
import "./local.css";

const t = ru.messenger.local;
const mb = 1 << 20;

// The limit fields as the player types them: megabytes, days, chats.
interface LimitForm {
  mediaMB: string;
  ttlDays: string;
  maxChats: string;
}

function formOf(l: CacheLimits): LimitForm {
  return { mediaMB: String(Math.round(l.media_limit / mb)), ttlDays: String(l.file_ttl_days), maxChats: String(l.max_chats) };
}

// A field the player left empty or not a whole number keeps the value in
// force; the back end corrects what is out of range.
function limitsOf(f: LimitForm, now: CacheLimits): CacheLimits {
  const n = (s: string, keep: number) => (/^\d+$/.test(s.trim()) ? Number(s.trim()) : keep);
  return {
    ...now,
    media_limit: n(f.mediaMB, Math.round(now.media_limit / mb)) * mb,
    file_ttl_days: n(f.ttlDays, now.file_ttl_days),
    max_chats: n(f.maxChats, now.max_chats),
  };
}

type Confirm = "media" | "all" | null;

// What the messenger keeps on this computer: how much room it takes, the
// limits it is held to, and the ways to clear it or look at it.
export function CacheSettings({ onClose }: { onClose: () => void }) {
  const info = useCacheInfo();
  const limits = useCacheLimits();
  const facts = useDeviceFacts();
  const ops = useCacheOps();
  const [form, setForm] = useState<LimitForm | null>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (limits.data && !form) setForm(formOf(limits.data));
  }, [limits.data, form]);

  const run = async (what: () => Promise<unknown>, done?: string) => {
    setBusy(true);
    try {
      await what();
      if (done) pushToast("success", done);
    } catch (e) {
      pushToast("error", errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const u = info.data;
  const used = (u?.categories ?? []).filter((c) => c.files > 0);
  return (
    <Dialog title={t.title} onClose={onClose} closeLabel={ru.messenger.cancel} testId="messenger-storage-dialog">
      {info.isPending ? (
        <Spinner label={ru.messenger.loading} />
      ) : info.isError ? (
        <ErrorState title={ru.messenger.loadFailed} message={errorText(info.error)} onRetry={() => void info.refetch()} retryLabel={ru.messenger.retry} />
      ) : (
        <div className="msgl-storage">
          {u?.encrypted ? (
            <p className="msgl-status" data-testid="messenger-storage-state" data-state="on">
              <Lock size={16} aria-hidden="true" />
              {t.sealed}
            </p>
          ) : (
            <div className="msgl-status msgl-status--off" data-testid="messenger-storage-state" data-state="off">
              <TriangleAlert size={16} aria-hidden="true" />
              <span>{t.off(u?.unavailable ?? "")}</span>
              <Button icon={RotateCcw} disabled={busy} onClick={() => void run(ops.retry)} data-testid="messenger-storage-retry">
                {t.tryAgain}
              </Button>
            </div>
          )}
          <section className="msgl-usage" aria-label={t.usage}>
            <HardDrive size={28} aria-hidden="true" />
            <div>
              <div className="msgl-usage__total" data-testid="messenger-storage-total" data-bytes={u?.total_bytes ?? 0}>
                {t.used(formatBytes(u?.total_bytes ?? 0))}
              </div>
              <div className="msgl-usage__parts" data-testid="messenger-storage-media-used" data-bytes={u?.media_bytes ?? 0}>
                {t.parts(formatBytes(u?.media_bytes ?? 0), formatBytes(u?.store_bytes ?? 0))}
                {u && u.disk_total > 0 && ` · ${t.diskFree(formatBytes(u.disk_free))}`}
              </div>
            </div>
          </section>
          {used.length > 0 && (
            <ul className="msgl-cats" aria-label={t.byKind}>
              {used.map((c) => (
                <li key={c.category} data-testid="messenger-storage-category" data-category={c.category} data-bytes={c.bytes}>
                  <span>{t.category[c.category as keyof typeof t.category] ?? c.category}</span>
                  <span className="msgl-cats__n">{t.files(c.files)}</span>
                  <span className="msgl-cats__size">{formatBytes(c.bytes)}</span>
                </li>
              ))}
            </ul>
          )}

          {form && limits.data && (
            <form
              className="msgl-limits"
              onSubmit={(e) => {
                e.preventDefault();
                const asked = limitsOf(form, limits.data!);
                void run(async () => {
                  const kept = await ops.setLimits(asked);
                  setForm(formOf(kept));
                }, t.limitsSaved);
              }}
            >
              <h3>{t.limits}</h3>
              <div className="msgl-limits__row">
                <Field label={t.mediaLimit} testId="messenger-storage-media">
                  {({ id, describedBy }) => (
                    <input id={id} aria-describedby={describedBy} inputMode="numeric" value={form.mediaMB} onChange={(e) => setForm({ ...form, mediaMB: e.target.value })} />
                  )}
                </Field>
                <Field label={t.ttl} testId="messenger-storage-ttl">
                  {({ id, describedBy }) => (
                    <input id={id} aria-describedby={describedBy} inputMode="numeric" value={form.ttlDays} onChange={(e) => setForm({ ...form, ttlDays: e.target.value })} />
                  )}
                </Field>
                <Field label={t.maxChats} testId="messenger-storage-chats">
                  {({ id, describedBy }) => (
                    <input id={id} aria-describedby={describedBy} inputMode="numeric" value={form.maxChats} onChange={(e) => setForm({ ...form, maxChats: e.target.value })} />
                  )}
                </Field>
              </div>
              <p className="msgl-hint">{t.limitsHint}</p>
              <Button type="submit" variant="primary" busy={busy} data-testid="messenger-storage-apply">
                {t.apply}
              </Button>
            </form>
          )}

          {confirm ? (
            <div className="msgl-confirm" role="alertdialog" aria-label={t.confirmTitle} data-testid="messenger-storage-confirm" data-what={confirm}>
              <p>{confirm === "media" ? t.confirmMedia : t.confirmAll}</p>
              <div className="msgl-actions">
                <Button onClick={() => setConfirm(null)} data-testid="messenger-storage-confirm-no">
                  {ru.messenger.cancel}
                </Button>
                <Button
                  variant="danger"
                  icon={Trash2}
                  busy={busy}
                  data-testid="messenger-storage-confirm-yes"
                  onClick={() => {
                    const what = confirm;
                    void run(what === "media" ? ops.clearMedia : ops.clearAll, what === "media" ? t.mediaCleared : t.allCleared).then(() => setConfirm(null));
                  }}
                >
                  {t.clear}
                </Button>
              </div>
            </div>
          ) : (
            <div className="msgl-actions">
              <Button icon={FolderOpen} onClick={() => void run(ops.openFolder)} data-testid="messenger-storage-open">
                {t.openFolder}
              </Button>
              <Button icon={Trash2} disabled={busy || !u || u.media_bytes === 0} onClick={() => setConfirm("media")} data-testid="messenger-storage-clear-media">
                {t.clearMedia}
              </Button>
              <Button variant="danger" icon={Trash2} disabled={busy} onClick={() => setConfirm("all")} data-testid="messenger-storage-clear-all">
                {t.clearAll}
              </Button>
            </div>
          )}
          {facts.data && (
            <p className="msgl-facts" data-testid="messenger-storage-facts">
              {t.device(facts.data.device)}
              {facts.data.eventID > 0 && ` · ${t.eventID(formatNumber(facts.data.eventID))}`}
            </p>
          )}
        </div>
      )}
    </Dialog>
  );
}
