// The player's own catalog entries: adding a server, confirming ownership
// through a code in the server's MOTD, and asking for the card's update.
import { useEffect, useState, type FormEvent } from "react";
import { CheckCircle2, ImagePlus, KeyRound, Plus, RefreshCw } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { confirmOwner, requestModpackUpdate, requestOwnerCode, requestServerUpdate, uploadScreenshots, uploadServerImage, useContentCatalog, useMySubmissions, useOwnServerDetail, useSubCategories, useSubmit } from "./api";
import { ServerIcon } from "./CatalogView";
import type { CatalogServer, UpdateServerCard } from "./types";

const t = ru.servers;

export function SubmissionsView() {
  const mine = useMySubmissions();
  const [adding, setAdding] = useState(false);
  const servers = (mine.data?.Servers ?? []) as CatalogServer[];
  return (
    <div className="servers-results" data-testid="servers-submissions">
      <div className="servers-panel__head">
        <h3>{t.mySubmissions}</h3>
        <Button variant="primary" icon={Plus} onClick={() => setAdding(true)} data-testid="servers-add">{t.addServer}</Button>
      </div>
      {mine.isPending ? (
        <Spinner label={t.loading} />
      ) : mine.isError ? (
        <ErrorState title={t.listFailed} message={errorText(mine.error)} onRetry={() => void mine.refetch()} retryLabel={t.retry} />
      ) : servers.length === 0 ? (
        <EmptyState title={t.noSubmissions}>{t.noSubmissionsHint}</EmptyState>
      ) : (
        <ul className="servers-own-list">
          {servers.map((s) => <OwnServer key={s.id} server={s} />)}
        </ul>
      )}
      {adding && <AddServerDialog onClose={() => setAdding(false)} />}
    </div>
  );
}

function OwnServer({ server: s }: { server: CatalogServer }) {
  const [code, setCode] = useState<string | null>(null);
  const [state, setState] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState(false);
  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    try {
      await f();
    } catch (e) {
      pushToast("error", errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const getCode = () =>
    run(async () => {
      const r = await requestOwnerCode(s.id);
      setCode(r.confirm_code || r.onfirm_code);
      setState(null);
    });
  const check = () =>
    run(async () => {
      const r = await confirmOwner(s.id);
      if (r.ok && r.status === "confirmed") setState(t.ownerConfirmed);
      else if (r.error === "time was ended") setState(t.ownerWait(r.remaining_seconds ?? 0));
      else if (r.error === "error code") setState(t.ownerWrongCode);
      else setState(r.error || String(r.message ?? ""));
    });
  return (
    <li className="servers-own" data-testid="servers-own" data-server-id={s.id}>
      <ServerIcon url={s.icon_src} size={44} />
      <div className="servers-own__body">
        <strong>{s.head_name || s.address}</strong>
        <span className="servers-faint">{s.address}</span>
        {code && (
          <div className="servers-code" data-testid="servers-owner-code">
            {t.ownerCodeHint} <code>{code}</code>
          </div>
        )}
        {state && <div className="servers-faint" role="status" data-testid="servers-owner-state">{state}</div>}
      </div>
      <div className="servers-own__actions">
        <Button icon={KeyRound} busy={busy} onClick={() => void getCode()} data-testid="servers-owner-code-get">{t.ownerGetCode}</Button>
        {code && <Button icon={CheckCircle2} busy={busy} onClick={() => void check()} data-testid="servers-owner-check">{t.ownerCheck}</Button>}
        <Button icon={RefreshCw} onClick={() => setEditing(true)} data-testid="servers-update-open">{t.requestUpdate}</Button>
      </div>
      {editing && <UpdateDialog server={s} onClose={() => setEditing(false)} />}
    </li>
  );
}

const readBase64 = (f: File) =>
  new Promise<string>((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ""));
    r.onerror = () => reject(r.error ?? new Error("read"));
    r.readAsDataURL(f);
  });

function UpdateDialog({ server: s, onClose }: { server: CatalogServer; onClose: () => void }) {
  const [name, setName] = useState(s.head_name ?? "");
  const [summary, setSummary] = useState(s.head_description);
  const [full, setFull] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [icon, setIcon] = useState<File | null>(null);
  const [shots, setShots] = useState<File[]>([]);
  const [pack, setPack] = useState("");
  const own = useOwnServerDetail(s.id, true);
  const packs = useContentCatalog(true);
  const ownFull = own.data?.server?.full_description;
  useEffect(() => {
    if (ownFull) setFull((f) => f || ownFull);
  }, [ownFull]);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      let iconPath = s.icon_src ?? "";
      if (icon) iconPath = (await uploadServerImage(s.id, "icon", icon.name, await readBase64(icon))).path || iconPath;
      if (shots.length > 0) await uploadScreenshots(s.id, await Promise.all(shots.map(readBase64)));
      const card: UpdateServerCard = {
        head_name: name.trim(), head_description: summary.trim(), full_description: full.trim(), ip: s.address,
        version: { id: 0, version: s.version.version }, site_server: "", online_mode: Boolean(s.online_mode), feedback_enable: true,
        banner_src: "", icon_src: iconPath, social: { vk_group: "", telegram_channel: "", youtube: "", rutube: "", discord: "" },
        modes: s.minecraft_types.name ? [s.minecraft_types.name] : [], mini_games: [], options: [], monitoring: true,
        url_launcher: "", language: "ru", slug_deeplink: "", modpack_required: false,
      };
      const r = await requestServerUpdate(s.id, card);
      if (r.error) throw new Error(r.error);
      const chosen = (packs.data ?? []).find((p) => p.id === pack);
      if (chosen) {
        const m = await requestModpackUpdate(s.id, { uuid: chosen.id, name: chosen.title });
        if (!m.ok && m.error) throw new Error(m.error);
      }
      pushToast("success", r.message || t.updateRequested);
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t.requestUpdate} onClose={onClose} closeLabel={t.close} testId="servers-update-dialog">
      <form className="servers-form" onSubmit={(e) => void submit(e)}>
        <Field label={t.serverName}>{({ id }) => <input id={id} className="servers-input" value={name} onChange={(e) => setName(e.target.value)} />}</Field>
        <Field label={t.shortDescription}>{({ id }) => <input id={id} className="servers-input" value={summary} onChange={(e) => setSummary(e.target.value)} />}</Field>
        <Field label={t.fullDescription}>{({ id }) => <textarea id={id} className="servers-input servers-textarea" rows={4} value={full} onChange={(e) => setFull(e.target.value)} />}</Field>
        <Field label={t.serverPack}>
          {({ id }) => (
            <select id={id} className="servers-select" value={pack} onChange={(e) => setPack(e.target.value)}>
              <option value="">{t.noPack}</option>
              {(packs.data ?? []).map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
            </select>
          )}
        </Field>
        <label className="servers-file">
          <ImagePlus size={16} aria-hidden="true" /> {icon ? icon.name : t.pickIcon}
          <input type="file" accept="image/png,image/jpeg" onChange={(e) => setIcon(e.target.files?.[0] ?? null)} />
        </label>
        <label className="servers-file">
          <ImagePlus size={16} aria-hidden="true" /> {shots.length ? t.shotsPicked(shots.length) : t.pickShots}
          <input type="file" accept="image/png,image/jpeg" multiple onChange={(e) => setShots(Array.from(e.target.files ?? []))} />
        </label>
        {error && <div className="servers-error" role="alert">{error}</div>}
        <div className="servers-form__actions">
          <Button onClick={onClose}>{t.cancel}</Button>
          <Button type="submit" variant="primary" busy={busy}>{t.send}</Button>
        </div>
      </form>
    </Dialog>
  );
}

function AddServerDialog({ onClose }: { onClose: () => void }) {
  const submit = useSubmit();
  const subtypes = useSubCategories();
  const [email, setEmail] = useState("");
  const [address, setAddress] = useState("");
  const [summary, setSummary] = useState("");
  const [full, setFull] = useState("");
  const [mode, setMode] = useState("");
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [refusal, setRefusal] = useState<string | null>(null);
  const send = (e: FormEvent) => {
    e.preventDefault();
    const errs: Record<string, string> = {};
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim())) errs.email = t.emailInvalid;
    if (!/^[A-Za-z0-9.-]+(:\d{1,5})?$/.test(address.trim())) errs.address = t.addressInvalid;
    if (summary.trim().length < 10) errs.summary = t.summaryTooShort;
    setErrors(errs);
    if (Object.keys(errs).length > 0) return;
    setRefusal(null);
    submit.mutate(
      { email: email.trim(), address: address.trim(), headDescription: summary.trim(), fullDescription: full.trim(), modes: mode ? [mode] : [] },
      {
        onSuccess: (r) => {
          if (!r.ok) {
            setRefusal(r.message || t.submitFailed);
            return;
          }
          pushToast("success", r.message || t.submitted);
          onClose();
        },
        onError: (err) => setRefusal(errorText(err)),
      },
    );
  };
  return (
    <Dialog title={t.addServer} onClose={onClose} closeLabel={t.close} testId="servers-add-dialog">
      <form className="servers-form" onSubmit={send} noValidate>
        <Field label={t.email} error={errors.email} testId="servers-add-email">
          {({ id, describedBy, invalid }) => <input id={id} type="email" className="servers-input" value={email} onChange={(e) => setEmail(e.target.value)} aria-describedby={describedBy} aria-invalid={invalid} />}
        </Field>
        <Field label={t.address} hint={t.addressHint} error={errors.address} testId="servers-add-address">
          {({ id, describedBy, invalid }) => <input id={id} className="servers-input" value={address} onChange={(e) => setAddress(e.target.value)} aria-describedby={describedBy} aria-invalid={invalid} />}
        </Field>
        <Field label={t.shortDescription} error={errors.summary} testId="servers-add-summary">
          {({ id, describedBy, invalid }) => <input id={id} className="servers-input" value={summary} onChange={(e) => setSummary(e.target.value)} aria-describedby={describedBy} aria-invalid={invalid} />}
        </Field>
        <Field label={t.fullDescription}>{({ id }) => <textarea id={id} className="servers-input servers-textarea" rows={4} value={full} onChange={(e) => setFull(e.target.value)} />}</Field>
        <Field label={t.mode}>
          {({ id }) => (
            <select id={id} className="servers-select" value={mode} onChange={(e) => setMode(e.target.value)}>
              <option value="">{t.modeAny}</option>
              {(subtypes.data ?? []).map((s) => <option key={s.id} value={s.name}>{s.name}</option>)}
            </select>
          )}
        </Field>
        {refusal && <div className="servers-error" role="alert" data-testid="servers-add-error">{refusal}</div>}
        <div className="servers-form__actions">
          <Button onClick={onClose}>{t.cancel}</Button>
          <Button type="submit" variant="primary" busy={submit.isPending} data-testid="servers-add-send">{t.send}</Button>
        </div>
      </form>
    </Dialog>
  );
}
