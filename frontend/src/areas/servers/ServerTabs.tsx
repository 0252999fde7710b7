// The hosted server's quieter tabs: the world transfer, settings and
// reinstall, access (whitelist and addresses), and the catalog listing
// with the pinned pack.
import { useEffect, useState, type FormEvent } from "react";
import { Globe, ImagePlus, Link2, Pin, PinOff, RefreshCw, Trash2, UploadCloud, UserPlus, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { Progress } from "../../ui/Progress";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import {
  contentDetail,
  customDomainCheck,
  domainCheck,
  modpackTargets,
  useContentCatalog,
  useDomain,
  useListing,
  useListingEdit,
  usePackWorlds,
  usePacks,
  usePin,
  useReinstall,
  useSaveSettings,
  useServerIcon,
  useServerSettings,
  useSetIcon,
  useTransferWorld,
  useWhitelist,
  useWhitelistEdit,
  useWorldTransferEvents,
} from "./api";
import type { PowerState } from "./model";
import type { HostedServer, WorldTransferEvent } from "./types";

const t = ru.servers;

export function WorldTab({ uuid, state }: { uuid: string; state: PowerState }) {
  const packs = usePacks();
  const [pack, setPack] = useState("");
  const worlds = usePackWorlds(pack);
  const [world, setWorld] = useState("");
  const [ev, setEv] = useState<WorldTransferEvent | null>(null);
  const transfer = useTransferWorld(uuid);
  useWorldTransferEvents(uuid, setEv);
  useEffect(() => setWorld(""), [pack]);
  const running = state !== "offline";
  return (
    <div className="servers-world" data-testid="hosting-world">
      <p className="servers-faint">{t.worldHint}</p>
      <div className="servers-form__row">
        <Field label={t.pack}>
          {({ id }) => (
            <select id={id} className="servers-select" value={pack} onChange={(e) => setPack(e.target.value)} data-testid="hosting-world-pack">
              <option value="">{t.choose}</option>
              {(packs.data ?? []).map((p) => <option key={p.packId} value={p.packId}>{p.name || p.packId}</option>)}
            </select>
          )}
        </Field>
        <Field label={t.world}>
          {({ id }) => (
            <select id={id} className="servers-select" value={world} onChange={(e) => setWorld(e.target.value)} disabled={!pack} data-testid="hosting-world-name">
              <option value="">{worlds.isPending && pack ? t.loading : t.choose}</option>
              {(worlds.data ?? []).map((w) => <option key={w.name} value={w.name}>{w.name} · {formatBytes(w.size)}</option>)}
            </select>
          )}
        </Field>
      </div>
      {running && <div className="servers-note" data-testid="hosting-world-running">{t.stopFirst}</div>}
      <Button
        variant="primary"
        icon={UploadCloud}
        disabled={!pack || !world || transfer.isPending}
        busy={transfer.isPending}
        onClick={() => {
          setEv(null);
          transfer.mutate({ pack, world }, { onError: (e) => pushToast("error", errorText(e)) });
        }}
        data-testid="hosting-world-send"
      >
        {t.transferWorld}
      </Button>
      {ev && (
        <div className={`servers-transfer${ev.stage === "error" ? " servers-transfer--error" : ""}`} data-testid="hosting-world-progress" data-stage={ev.stage} data-percent={ev.percent}>
          <span>{ev.stage === "error" ? ev.error : ev.message}</span>
          <Progress value={ev.stage === "error" ? 1 : ev.percent / 100} label={t.transferWorld} tone={ev.stage === "error" ? "danger" : "accent"} />
          <span className="servers-faint">{ev.percent}%</span>
        </div>
      )}
      {transfer.isError && !ev && <div className="servers-error" role="alert">{errorText(transfer.error)}</div>}
    </div>
  );
}

const settingKeys = ["motd", "max_players", "difficulty", "pvp", "online_mode", "view_distance"] as const;

export function SettingsTab({ uuid, server }: { uuid: string; server: HostedServer }) {
  const settings = useServerSettings(uuid);
  const save = useSaveSettings(uuid);
  const reinstall = useReinstall(uuid);
  const icon = useServerIcon(uuid);
  const setIcon = useSetIcon(uuid);
  const [draft, setDraft] = useState<Record<string, string> | null>(null);
  const [confirm, setConfirm] = useState(false);
  const values = draft ?? settings.data ?? {};
  const changed = draft !== null && JSON.stringify(draft) !== JSON.stringify(settings.data);
  const keys = Array.from(new Set([...settingKeys, ...Object.keys(settings.data ?? {})]));
  if (settings.isPending) return <Spinner label={t.loading} />;
  if (settings.isError) return <ErrorState title={t.settingsFailed} message={errorText(settings.error)} onRetry={() => void settings.refetch()} retryLabel={t.retry} />;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate(values, { onSuccess: () => { setDraft(null); pushToast("success", t.saved); }, onError: (err) => pushToast("error", errorText(err)) });
  };
  const pickIcon = (f: File | undefined) => {
    if (!f) return;
    const r = new FileReader();
    r.onload = () => setIcon.mutate(String(r.result).replace(/^data:[^,]*,/, ""), { onSuccess: () => pushToast("success", t.iconSet), onError: (e) => pushToast("error", errorText(e)) });
    r.readAsDataURL(f);
  };
  return (
    <div className="servers-columns">
      <form className="servers-panel servers-form" onSubmit={submit} data-testid="hosting-settings">
        <h3>{t.gameSettings}</h3>
        {keys.map((k) => (
          <Field key={k} label={t.settingLabel(k)}>
            {({ id }) =>
              values[k] === "true" || values[k] === "false" ? (
                <select id={id} className="servers-select" value={values[k]} onChange={(e) => setDraft({ ...values, [k]: e.target.value })}>
                  <option value="true">{t.yes}</option>
                  <option value="false">{t.no}</option>
                </select>
              ) : (
                <input id={id} className="servers-input" value={values[k] ?? ""} onChange={(e) => setDraft({ ...values, [k]: e.target.value })} data-testid={`hosting-setting-${k}`} />
              )
            }
          </Field>
        ))}
        <div className="servers-form__actions">
          <Button type="submit" variant="primary" disabled={!changed} busy={save.isPending} data-testid="hosting-settings-save">{t.save}</Button>
        </div>
      </form>
      <div className="servers-stack">
        <section className="servers-panel">
          <h3>{t.icon}</h3>
          <div className="servers-form__row">
            {icon.data ? <img className="servers-icon" src={`data:image/png;base64,${icon.data}`} width={64} height={64} alt={t.icon} /> : <span className="servers-icon servers-icon--none" style={{ width: 64, height: 64 }} />}
            <label className="servers-file">
              <ImagePlus size={16} aria-hidden="true" /> {t.pickIcon}
              <input type="file" accept="image/png" onChange={(e) => pickIcon(e.target.files?.[0])} />
            </label>
          </div>
        </section>
        <section className="servers-panel servers-danger">
          <h3>{t.reinstall}</h3>
          <p className="servers-faint">{t.reinstallHint}</p>
          <Button variant="danger" icon={RefreshCw} onClick={() => setConfirm(true)} data-testid="hosting-reinstall">{t.reinstall}</Button>
        </section>
      </div>
      {confirm && (
        <Dialog
          title={t.reinstallTitle}
          onClose={() => setConfirm(false)}
          closeLabel={t.close}
          testId="hosting-reinstall-dialog"
          footer={
            <>
              <Button onClick={() => setConfirm(false)}>{t.cancel}</Button>
              <Button variant="danger" busy={reinstall.isPending} onClick={() => reinstall.mutate({ core: server.core, version: server.version }, { onSuccess: () => { setConfirm(false); pushToast("success", t.reinstalled); }, onError: (e) => pushToast("error", errorText(e)) })} data-testid="hosting-reinstall-confirm">
                {t.reinstallConfirm}
              </Button>
            </>
          }
        >
          <p>{t.reinstallText(server.name ?? "")}</p>
        </Dialog>
      )}
    </div>
  );
}

export function AccessTab({ uuid, server }: { uuid: string; server: HostedServer }) {
  const wl = useWhitelist(uuid);
  const edit = useWhitelistEdit(uuid);
  const domain = useDomain(uuid);
  const [nick, setNick] = useState("");
  const [sub, setSub] = useState("");
  const [subState, setSubState] = useState<string | null>(null);
  const [host, setHost] = useState("");
  const [hostState, setHostState] = useState<string | null>(null);
  const fail = (e: unknown) => pushToast("error", errorText(e));
  return (
    <div className="servers-columns">
      <section className="servers-panel" data-testid="hosting-whitelist">
        <h3>{t.whitelist}</h3>
        <form className="servers-form__row" onSubmit={(e) => { e.preventDefault(); if (nick.trim()) edit.mutate({ name: nick.trim(), add: true }, { onSuccess: () => setNick(""), onError: fail }); }}>
          <input className="servers-input" value={nick} onChange={(e) => setNick(e.target.value)} placeholder={t.nick} aria-label={t.nick} data-testid="hosting-whitelist-nick" />
          <Button type="submit" icon={UserPlus} busy={edit.isPending} data-testid="hosting-whitelist-add">{t.add}</Button>
        </form>
        <ul className="servers-chips">
          {(wl.data ?? []).map((n) => (
            <li key={n} className="servers-chip servers-chip--big" data-testid="hosting-whitelist-entry">
              {n} <IconButton icon={X} label={t.removeNick(n)} onClick={() => edit.mutate({ name: n, add: false }, { onError: fail })} />
            </li>
          ))}
          {wl.isSuccess && wl.data.length === 0 && <li className="servers-faint">{t.whitelistEmpty}</li>}
        </ul>
      </section>
      <section className="servers-panel" data-testid="hosting-domains">
        <h3>{t.addresses}</h3>
        <p>{t.currentAddress} <code>{server.domain || server.address}</code></p>
        <div className="servers-form__row">
          <input className="servers-input" value={sub} onChange={(e) => { setSub(e.target.value); setSubState(null); }} placeholder={t.subdomain} aria-label={t.subdomain} />
          <Button onClick={() => void domainCheck(sub).then((r) => setSubState(r.available === false ? t.taken : t.free), (e: unknown) => setSubState(errorText(e)))}>{t.check}</Button>
          <Button variant="primary" icon={Globe} busy={domain.isPending} disabled={!sub.trim()} onClick={() => domain.mutate({ kind: "set", value: sub }, { onSuccess: () => pushToast("success", t.domainSet), onError: fail })}>{t.set}</Button>
          {server.domain && <Button variant="ghost" icon={Trash2} onClick={() => domain.mutate({ kind: "release" }, { onError: fail })}>{t.release}</Button>}
        </div>
        {subState && <div className="servers-faint" role="status">{subState}</div>}
        <h4>{t.customDomain}</h4>
        <div className="servers-form__row">
          <input className="servers-input" value={host} onChange={(e) => { setHost(e.target.value); setHostState(null); }} placeholder="play.example.ru" aria-label={t.customDomain} />
          <Button onClick={() => void customDomainCheck(uuid, host).then((r) => setHostState(r.ok ? t.dnsOk : t.dnsMissing), (e: unknown) => setHostState(errorText(e)))}>{t.check}</Button>
          <Button variant="primary" icon={Link2} disabled={!host.trim()} onClick={() => domain.mutate({ kind: "custom", value: host }, { onSuccess: () => pushToast("success", t.domainSet), onError: fail })}>{t.set}</Button>
          {server.custom_domain && <Button variant="ghost" icon={Trash2} onClick={() => domain.mutate({ kind: "customDelete" }, { onError: fail })}>{t.release}</Button>}
        </div>
        {hostState && <div className="servers-faint" role="status">{hostState}</div>}
      </section>
    </div>
  );
}

export function ListingTab({ uuid, server }: { uuid: string; server: HostedServer }) {
  const listing = useListing(uuid);
  const edit = useListingEdit(uuid);
  const pin = usePin(uuid);
  const [pickPack, setPickPack] = useState(false);
  const [title, setTitle] = useState<string | null>(null);
  const [desc, setDesc] = useState<string | null>(null);
  const fail = (e: unknown) => pushToast("error", errorText(e));
  const l = listing.data;
  return (
    <div className="servers-columns">
      <section className="servers-panel servers-form" data-testid="hosting-listing">
        <h3>{t.listing}</h3>
        <p className="servers-faint">{l ? t.listingPublished(l.status ?? "") : t.listingNone}</p>
        <Field label={t.serverName}>{({ id }) => <input id={id} className="servers-input" value={title ?? l?.title ?? server.name ?? ""} onChange={(e) => setTitle(e.target.value)} />}</Field>
        <Field label={t.fullDescription}>{({ id }) => <textarea id={id} className="servers-input servers-textarea" rows={4} value={desc ?? l?.description ?? ""} onChange={(e) => setDesc(e.target.value)} />}</Field>
        <div className="servers-form__actions">
          {l && <Button variant="ghost" icon={Trash2} onClick={() => edit.mutate({ kind: "delete" }, { onError: fail })}>{t.unpublish}</Button>}
          {l && (
            <label className="servers-file">
              <ImagePlus size={16} aria-hidden="true" /> {t.banner}
              <input type="file" accept="image/png,image/jpeg" onChange={(e) => { const f = e.target.files?.[0]; if (!f) return; const r = new FileReader(); r.onload = () => edit.mutate({ kind: "image", image: { type: "banner", base64: String(r.result).replace(/^data:[^,]*,/, "") } }, { onError: fail }); r.readAsDataURL(f); }} />
            </label>
          )}
          <Button variant="primary" busy={edit.isPending} onClick={() => edit.mutate({ kind: "publish", body: { title: (title ?? l?.title ?? server.name ?? "").trim(), description: desc ?? l?.description ?? "" } }, { onSuccess: () => pushToast("success", t.listingSaved), onError: fail })} data-testid="hosting-listing-publish">{t.publish}</Button>
        </div>
      </section>
      <section className="servers-panel" data-testid="hosting-pack">
        <h3>{t.pinnedPack}</h3>
        <p>{server.modpack ? t.pinned(server.modpack_name || server.modpack) : t.noPinned}</p>
        <div className="servers-form__row">
          <Button icon={Pin} onClick={() => setPickPack(true)}>{t.pinPack}</Button>
          {server.modpack && (
            <>
              <Button icon={RefreshCw} busy={pin.isPending} onClick={() => pin.mutate({ kind: "sync", restart: true }, { onSuccess: () => pushToast("success", t.synced), onError: fail })}>{t.syncPack}</Button>
              <Button variant="ghost" icon={PinOff} onClick={() => pin.mutate({ kind: "unpin" }, { onError: fail })}>{t.unpin}</Button>
            </>
          )}
        </div>
      </section>
      {pickPack && <PackPicker onClose={() => setPickPack(false)} onPick={(p) => pin.mutate({ kind: "pin", pack: p }, { onSuccess: () => setPickPack(false), onError: fail })} uuid={uuid} />}
    </div>
  );
}

function PackPicker({ uuid, onClose, onPick }: { uuid: string; onClose: () => void; onPick: (pack: string) => void }) {
  const items = useContentCatalog(true);
  const [about, setAbout] = useState<string>("");
  const [chosen, setChosen] = useState("");
  const [elsewhere, setElsewhere] = useState(0);
  useEffect(() => {
    if (!chosen) return;
    let live = true;
    void contentDetail("modpack", chosen).then((d) => live && setAbout(String(d?.description ?? "")), () => live && setAbout(""));
    void modpackTargets(chosen).then((s) => live && setElsewhere(s.filter((x) => x.pinned && x.uuid !== uuid).length), () => live && setElsewhere(0));
    return () => {
      live = false;
    };
  }, [chosen, uuid]);
  return (
    <Dialog title={t.pinPack} onClose={onClose} closeLabel={t.close}>
      <div className="servers-form">
        {items.isPending ? <Spinner label={t.loading} /> : (
          <select className="servers-select" value={chosen} onChange={(e) => setChosen(e.target.value)} aria-label={t.pack}>
            <option value="">{t.choose}</option>
            {(items.data ?? []).map((i) => <option key={i.id} value={i.id}>{i.title}</option>)}
          </select>
        )}
        {about && <p className="servers-faint servers-prewrap">{about}</p>}
        {elsewhere > 0 && <p className="servers-faint">{t.pinnedElsewhere(elsewhere)}</p>}
        <div className="servers-form__actions">
          <Button onClick={onClose}>{t.cancel}</Button>
          <Button variant="primary" disabled={!chosen} onClick={() => onPick(chosen)}>{t.pinPack}</Button>
        </div>
      </div>
    </Dialog>
  );
}
