import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ArrowLeft, Copy, FolderOpen, ImagePlus, Pencil, Plus, RefreshCw, ShieldCheck, Trash2 } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatBytes } from "../../i18n/format";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { Progress } from "../../ui/Progress";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { VirtualList } from "../../ui/VirtualList";
import { pushToast } from "../../ui/toasts";
import {
  packOps,
  useCloneProgress,
  useContentEdits,
  usePack,
  usePackEdits,
  usePackFolder,
  usePackJava,
  usePackWorlds,
  usePlayHistory,
  useSavePackJava,
  useServerPing,
} from "./api";
import { loaderName, usePlay } from "./common";
import { PackFiles } from "./PackFiles";
import { PackShots } from "./PackShots";
import { Publication } from "./Publication";
import { fitLine, useLineBox } from "./fit";
import type { MultiplayerServer, PackFile, PackFolderEntry, PackFull, StageProgress } from "./types";
import { memoryError } from "./validate";

const t = ru.library.pack;
type Tab = keyof typeof t.tabs;
const tabs: Tab[] = ["overview", "mods", "resourcepacks", "shaderpacks", "worlds", "screenshots", "servers", "files", "settings"];
const fail = (e: unknown) => pushToast("error", errorText(e));
const sessionFmt = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" });

export function PackPage({ id, onBack, onOpen }: { id: string; onBack: () => void; onOpen: (id: string) => void }) {
  const pack = usePack(id);
  const [tab, setTab] = useState<Tab>("overview");
  if (pack.isPending) return <Spinner label={ru.app.loading} />;
  if (pack.isError)
    return (
      <div className="library-pack">
        <Button variant="ghost" icon={ArrowLeft} onClick={onBack}>
          {t.back}
        </Button>
        <ErrorState title={t.notFound} message={errorText(pack.error)} onRetry={() => void pack.refetch()} retryLabel={ru.app.retry} />
      </div>
    );
  const full = pack.data;
  const canEdit = full.catEdit;
  return (
    <div className="library-pack" data-testid="pack-page" data-pack-id={id} data-can-edit={canEdit}>
      <PackHeader full={full} onBack={onBack} onOpen={onOpen} />
      {!canEdit && (
        <p className="library-readonly" data-testid="pack-readonly">
          {t.readOnly}
        </p>
      )}
      <nav className="library-tabs" role="tablist" aria-label={full.meta.name}>
        {tabs.map((x) => (
          <button key={x} role="tab" aria-selected={tab === x} className="library-tab" onClick={() => setTab(x)} data-testid={`pack-tab-${x}`}>
            {t.tabs[x]}
          </button>
        ))}
      </nav>
      <div className="library-pack__body" role="tabpanel">
        {tab === "overview" && (
          <>
            <Publication full={full} />
            <Overview full={full} />
          </>
        )}
        {tab === "screenshots" && <PackShots full={full} />}
        {(tab === "mods" || tab === "resourcepacks" || tab === "shaderpacks") && (
          <Content id={id} rel={tab} canEdit={canEdit} toggles={tab === "mods"} records={full.meta.files} />
        )}
        {tab === "files" && <PackFiles full={full} />}
        {tab === "worlds" && <Worlds id={id} canEdit={canEdit} />}
        {tab === "servers" && <Servers full={full} canEdit={canEdit} />}
        {tab === "settings" && (
          <div className="library-settings">
            {canEdit && <PackSettings full={full} />}
            <JavaSettings id={id} />
          </div>
        )}
      </div>
    </div>
  );
}

function PackHeader({ full, onBack, onOpen }: { full: PackFull; onBack: () => void; onOpen: (id: string) => void }) {
  const play = usePlay();
  const edits = usePackEdits(full.packId);
  const [confirm, setConfirm] = useState(false);
  const [cloneProgress, setCloneProgress] = useState<StageProgress | null>(null);
  useCloneProgress(edits.clone.isPending, setCloneProgress);
  const m = full.meta;
  const icon = m.icon ? (m.icon.startsWith("data:") ? m.icon : `data:image/webp;base64,${m.icon}`) : null;
  const clone = async () => {
    try {
      setCloneProgress({ stage: "prepare", percent: 0, message: "" });
      const copy = await edits.clone.mutateAsync([t.copyName(m.name)]);
      pushToast("success", t.cloned(copy.name));
      if (copy.packId) onOpen(copy.packId);
    } catch (e) {
      fail(e);
    } finally {
      setCloneProgress(null);
    }
  };
  const verify = async () => {
    try {
      const r = await edits.verify.mutateAsync([]);
      const drift = (r.unknownFiles?.length ?? 0) + (r.missingFiles?.length ?? 0) + (r.modifiedFiles?.length ?? 0);
      pushToast(drift ? "info" : "success", drift ? t.drift(r.unknownFiles?.length ?? 0, r.missingFiles?.length ?? 0, r.modifiedFiles?.length ?? 0) : t.verified);
    } catch (e) {
      fail(e);
    }
  };
  const rescan = async () => {
    try {
      await edits.rescan.mutateAsync([]);
      pushToast("success", t.rescanned);
    } catch (e) {
      fail(e);
    }
  };
  const remove = async () => {
    try {
      await edits.remove.mutateAsync([]);
      pushToast("success", t.removed);
      setConfirm(false);
      onBack();
    } catch (e) {
      fail(e);
    }
  };
  return (
    <header className="library-pack__head">
      <Button variant="ghost" icon={ArrowLeft} onClick={onBack} data-testid="pack-back">
        {t.back}
      </Button>
      <div className="library-pack__hero">
        {icon ? <img src={icon} alt="" width={88} height={88} className="library-icon" /> : <div className="library-icon library-icon--none library-icon--big">{m.name.slice(0, 1).toUpperCase()}</div>}
        <div className="library-pack__title">
          <h1 data-testid="pack-name">{m.name}</h1>
          <p className="library-muted">
            {m.minecraft_version} · {loaderName(m.modloader?.type ?? "")} {m.modloader?.version}
          </p>
          {m.short_description && <p>{m.short_description}</p>}
        </div>
        <Button variant="primary" className="library-play library-play--big" onClick={() => void play({ kind: "pack", id: full.packId })} data-testid="pack-play">
          {ru.library.play}
        </Button>
      </div>
      <div className="library-pack__actions">
        <Button icon={FolderOpen} onClick={() => packOps.openFolder(full.packId).catch(fail)} data-testid="pack-open-folder">
          {t.openFolder}
        </Button>
        <Button icon={Copy} busy={edits.clone.isPending} onClick={() => void clone()} data-testid="pack-clone">
          {t.clone}
        </Button>
        <Button icon={ShieldCheck} busy={edits.verify.isPending} onClick={() => void verify()} data-testid="pack-verify">
          {t.verify}
        </Button>
        {full.catEdit && (
          <>
            <Button icon={RefreshCw} busy={edits.rescan.isPending} onClick={() => void rescan()} data-testid="pack-rescan">
              {t.rescan}
            </Button>
            <Button variant="danger" icon={Trash2} onClick={() => setConfirm(true)} data-testid="pack-delete">
              {t.remove}
            </Button>
          </>
        )}
      </div>
      {cloneProgress && (
        <div className="library-install" data-testid="pack-clone-progress" data-stage={cloneProgress.stage}>
          <span>{cloneProgress.message || t.cloning}</span>
          <Progress value={cloneProgress.percent / 100} label={t.cloning} />
        </div>
      )}
      {confirm && (
        <Dialog
          title={t.removeTitle}
          onClose={() => setConfirm(false)}
          closeLabel={ru.app.close}
          testId="pack-delete-dialog"
          footer={
            <>
              <Button onClick={() => setConfirm(false)}>{ru.app.cancel}</Button>
              <Button variant="danger" icon={Trash2} busy={edits.remove.isPending} onClick={() => void remove()} data-testid="pack-delete-confirm">
                {t.removeConfirm}
              </Button>
            </>
          }
        >
          <p>{t.removeText(m.name)}</p>
          <p className="library-muted">{full.dir}</p>
        </Dialog>
      )}
    </header>
  );
}

function Overview({ full }: { full: PackFull }) {
  const m = full.meta;
  const history = usePlayHistory();
  const sessions = (history.data?.entries ?? []).filter((e) => e.kind === "modpack" && e.key.toLowerCase() === full.packId.toLowerCase()).slice(0, 5);
  return (
    <div className="library-overview">
      <section className="library-card">
        <h2>{t.description}</h2>
        <p className="library-overview__desc">{m.description || t.noDescription}</p>
      </section>
      <section className="library-card">
        <dl className="library-facts" data-testid="pack-facts">
          <dt>{t.gameVersion}</dt>
          <dd>{m.minecraft_version}</dd>
          <dt>{t.loader}</dt>
          <dd>
            {loaderName(m.modloader?.type ?? "")} {m.modloader?.version}
          </dd>
          <dt>{t.packVersion}</dt>
          <dd>{m.pack_version || "—"}</dd>
          <dt>{t.size}</dt>
          <dd>{formatBytes(full.sizeBytes)}</dd>
          <dt>{t.author}</dt>
          <dd>{m.author || "—"}</dd>
          <dt>{t.fingerprint}</dt>
          <dd className="library-mono">{m.pack_fingerprint || "—"}</dd>
          <dt>{t.folder}</dt>
          <dd className="library-mono">{full.dir}</dd>
        </dl>
      </section>
      {sessions.length > 0 && (
        <section className="library-card" data-testid="pack-history">
          <h2>{t.history}</h2>
          <ul className="library-simple">
            {sessions.map((s) => (
              <li key={s.at} className="library-muted">
                {sessionFmt.format(s.at * 1000)} · {ru.library.duration(s.seconds)}
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

function Content({ id, rel, canEdit, toggles, records }: { id: string; rel: string; canEdit: boolean; toggles: boolean; records: PackFile[] | null }) {
  const list = usePackFolder(id, rel);
  const edits = useContentEdits(id, rel);
  // What the pack's record says of each file, by its path with or without
  // the switched-off suffix.
  const byPath = useMemo(() => new Map((records ?? []).map((f) => [f.path.replace(/\.disabled$/, ""), f])), [records]);
  if (list.isPending) return <Spinner label={ru.app.loading} />;
  const files = (list.data ?? []).filter((f) => !f.isDir || rel !== "mods");
  if (list.isError || files.length === 0) return <EmptyState title={t.emptyFolder} />;
  return <FileList files={files} rel={rel} canEdit={canEdit} toggles={toggles} edits={edits} records={byPath} />;
}

const fileKey = (f: PackFolderEntry) => f.path;

// The rows follow one another and keep their elements while the files move
// through them, as the library's grid does.
function FileList({
  files,
  rel,
  canEdit,
  toggles,
  edits,
  records,
}: {
  files: PackFolderEntry[];
  rel: string;
  canEdit: boolean;
  toggles: boolean;
  edits: ReturnType<typeof useContentEdits>;
  records: Map<string, PackFile>;
}) {
  const box = useRef<HTMLDivElement>(null);
  const name = useLineBox(box, ".library-file__name strong");
  const row = useCallback((f: PackFolderEntry) => {
    const off = f.name.endsWith(".disabled");
    const file = off ? f.name.slice(0, -".disabled".length) : f.name;
    const rec = records.get(f.path.replace(/\.disabled$/, ""));
    const shown = rec?.name?.trim() || file;
    return (
      <div className={`library-file${off ? " library-file--off" : ""}`} data-testid="pack-file" data-name={f.name} data-disabled={off}>
        {rec?.icon_url && /^https?:/i.test(rec.icon_url) ? (
          <img className="library-file__icon" src={rec.icon_url} alt="" width={32} height={32} loading="lazy" />
        ) : (
          <span className="library-file__icon library-icon--none" aria-hidden="true" />
        )}
        <div className="library-file__name">
          <strong title={shown} data-testid="pack-file-title">
            {fitLine(shown, name)}
            {rec?.version ? <span className="library-muted" data-testid="pack-file-version"> {rec.version}</span> : null}
          </strong>
          <span className="library-muted" title={rec?.description || undefined}>
            {rec && shown !== file ? `${file} · ` : ""}
            {f.isDir ? "" : formatBytes(f.size)}
            {off ? ` · ${t.disabled}` : ""}
            {rec?.description ? ` · ${rec.description}` : ""}
          </span>
        </div>
        {canEdit && (
          <div className="library-file__actions">
            {toggles && (
              <Button
                variant="ghost"
                onClick={() => edits.setEnabled.mutateAsync({ path: f.path, enabled: off }).catch(fail)}
                data-testid={off ? "pack-file-enable" : "pack-file-disable"}
              >
                {off ? t.enable : t.disable}
              </Button>
            )}
            <Button variant="ghost" icon={Trash2} onClick={() => edits.remove.mutateAsync(f.path).catch(fail)} data-testid="pack-file-delete">
              {t.deleteFile}
            </Button>
          </div>
        )}
      </div>
    );
  }, [name, canEdit, toggles, edits, records]);
  return (
    <div className="library-files" ref={box}>
      <VirtualList items={files} rowHeight={56} label={rel} testId="pack-files" getKey={fileKey} renderRow={row} overscan={2} flow />
    </div>
  );
}

function Worlds({ id, canEdit }: { id: string; canEdit: boolean }) {
  const worlds = usePackWorlds(id);
  const edits = usePackEdits(id);
  if (worlds.isPending) return <Spinner label={ru.app.loading} />;
  if (worlds.isError || !worlds.data.length) return <EmptyState title={t.emptyFolder} />;
  return (
    <ul className="library-simple">
      {worlds.data.map((w) => (
        <li key={w.path} className="library-file" data-testid="pack-world" data-name={w.name} data-included={w.included}>
          <div className="library-file__name">
            <strong>{w.name}</strong>
            <span className="library-muted">{formatBytes(w.size)}</span>
          </div>
          {w.included && <span className="library-badge" data-testid="pack-world-included">{t.inPack}</span>}
          {canEdit &&
            (w.included ? (
              <Button variant="ghost" icon={Trash2} busy={edits.removeWorld.isPending} onClick={() => edits.removeWorld.mutateAsync([w.path]).catch(fail)} data-testid="pack-world-exclude">
                {t.excludeWorld}
              </Button>
            ) : (
              <Button variant="ghost" icon={Plus} busy={edits.addWorld.isPending} onClick={() => edits.addWorld.mutateAsync([w.path]).catch(fail)} data-testid="pack-world-include">
                {t.includeWorld}
              </Button>
            ))}
        </li>
      ))}
    </ul>
  );
}

function Ping({ address }: { address: string }) {
  const ping = useServerPing(address);
  if (ping.isPending) return <span className="library-muted">{t.pinging}</span>;
  if (ping.isError)
    return (
      <span className="library-error library-ping" title={errorText(ping.error)} data-testid="pack-server-ping" data-ok="false">
        {t.offline}
      </span>
    );
  const p = ping.data;
  return (
    <span className="library-ping" data-testid="pack-server-ping" data-ok="true" title={p.motd}>
      {t.players(p.players.online, p.players.max)} · {t.latency(p.latencyMs)}
    </span>
  );
}

function Servers({ full, canEdit }: { full: PackFull; canEdit: boolean }) {
  const edits = usePackEdits(full.packId);
  const play = usePlay();
  const servers = full.meta.multiplayer?.servers ?? [];
  // The server being written: -1 a new one, else the index of the one edited.
  const [editing, setEditing] = useState<number | null>(null);
  const save = async (server: MultiplayerServer) => {
    try {
      if (editing === -1) await edits.addServer.mutateAsync([server]);
      else if (editing !== null) await edits.updateServer.mutateAsync([editing, server]);
      setEditing(null);
    } catch (e) {
      fail(e);
    }
  };
  return (
    <div className="library-servers">
      {canEdit && editing === null && (
        <Button icon={Plus} onClick={() => setEditing(-1)} data-testid="pack-server-add">
          {t.addServer}
        </Button>
      )}
      {editing !== null && (
        <ServerForm initial={editing >= 0 ? servers[editing] : undefined} busy={edits.addServer.isPending || edits.updateServer.isPending} onSave={(v) => void save(v)} onCancel={() => setEditing(null)} />
      )}
      {!servers.length ? (
        <EmptyState title={t.noServers} />
      ) : (
        <ul className="library-simple">
          {servers.map((s, i) => (
            <li key={`${s.ip}:${s.port}:${i}`} className="library-file" data-testid="pack-server">
              <div className="library-file__name">
                <strong>{s.name || s.ip}</strong>
                <span className="library-muted library-mono">
                  {s.ip}
                  {s.port ? `:${s.port}` : ""}
                </span>
              </div>
              <Ping address={s.port ? `${s.ip}:${s.port}` : s.ip} />
              <Button variant="ghost" onClick={() => void play({ kind: "pack", id: full.packId }, `${s.ip}${s.port ? `:${s.port}` : ""}`)}>
                {t.join}
              </Button>
              {canEdit && (
                <>
                  <Button variant="ghost" icon={Pencil} onClick={() => setEditing(i)} data-testid="pack-server-edit">
                    {t.editServer}
                  </Button>
                  <Button variant="ghost" icon={Trash2} onClick={() => edits.removeServer.mutateAsync([i]).catch(fail)}>
                    {t.deleteFile}
                  </Button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ServerForm({ initial, busy, onSave, onCancel }: { initial?: MultiplayerServer; busy: boolean; onSave: (s: MultiplayerServer) => void; onCancel: () => void }) {
  const [name, setName] = useState(initial?.name ?? "");
  const [ip, setIp] = useState(initial?.ip ?? "");
  const [port, setPort] = useState(initial?.port ? String(initial.port) : "");
  const [error, setError] = useState<string | null>(null);
  const submit = () => {
    const p = port.trim();
    if (!ip.trim()) return setError(t.serverAddressRequired);
    if (p && (!/^\d+$/.test(p) || Number(p) < 1 || Number(p) > 65535)) return setError(t.serverPortRange);
    onSave({ name: name.trim(), ip: ip.trim(), port: p ? Number(p) : 0 });
  };
  return (
    <form
      className="library-card library-form"
      data-testid="pack-server-form"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <Field label={t.serverName} testId="pack-server-name">
        {({ id }) => <input id={id} className="library-input" value={name} onChange={(e) => setName(e.currentTarget.value)} />}
      </Field>
      <Field label={t.serverAddress} testId="pack-server-ip" error={error ?? undefined}>
        {({ id, describedBy, invalid }) => <input id={id} className="library-input" aria-describedby={describedBy} aria-invalid={invalid} value={ip} onChange={(e) => setIp(e.currentTarget.value)} />}
      </Field>
      <Field label={t.serverPort} testId="pack-server-port">
        {({ id }) => <input id={id} className="library-input" inputMode="numeric" value={port} onChange={(e) => setPort(e.currentTarget.value)} />}
      </Field>
      <div className="library-pack__actions">
        <Button onClick={onCancel}>{ru.app.cancel}</Button>
        <Button type="submit" variant="primary" busy={busy} data-testid="pack-server-save">
          {ru.app.save}
        </Button>
      </div>
    </form>
  );
}

function PackSettings({ full }: { full: PackFull }) {
  const m = full.meta;
  const edits = usePackEdits(full.packId);
  const [name, setName] = useState(m.name);
  const [short, setShort] = useState(m.short_description ?? "");
  const [desc, setDesc] = useState(m.description ?? "");
  const [ram, setRam] = useState(String(m.recommended_ram || ""));
  const [version, setVersion] = useState(m.pack_version ?? "");
  const [saving, setSaving] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  // The stored record replaces the form once a save has ended, not between
  // its steps (each step reloads the pack).
  useEffect(() => {
    if (saving) return;
    setName(m.name);
    setShort(m.short_description ?? "");
    setDesc(m.description ?? "");
    setRam(String(m.recommended_ram || ""));
    setVersion(m.pack_version ?? "");
  }, [m, saving]);
  const save = async () => {
    setRefusal(null);
    // A memory the back end cannot take stops the whole save before any
    // field is written: the stored value stays as it was.
    const ramError = ram.trim() ? memoryError(ram) : null;
    if (ramError) {
      setRefusal(`${t.memory}: ${ramError}`);
      return;
    }
    setSaving(true);
    try {
      if (name !== m.name) await edits.name.mutateAsync([name]);
      if (short !== (m.short_description ?? "")) await edits.shortDescription.mutateAsync([short]);
      if (desc !== (m.description ?? "")) await edits.description.mutateAsync([desc]);
      if (version !== (m.pack_version ?? "")) await edits.packVersion.mutateAsync([version]);
      if (ram !== String(m.recommended_ram || "")) await edits.ram.mutateAsync([ram.trim() ? Number(ram) : null]);
      pushToast("success", t.saved);
    } catch (e) {
      setRefusal(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const pickIcon = (file: File | undefined) => {
    if (!file) return;
    const r = new FileReader();
    r.onload = () => {
      const data = String(r.result);
      edits.icon
        .mutateAsync([data.slice(data.indexOf(",") + 1)])
        .then(() => pushToast("success", t.iconSaved))
        .catch(fail);
    };
    r.readAsDataURL(file);
  };
  return (
    <form
      className="library-card library-form"
      data-testid="pack-settings"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <Field label={t.name} testId="pack-settings-name">
        {({ id }) => <input id={id} className="library-input" value={name} onChange={(e) => setName(e.currentTarget.value)} />}
      </Field>
      <Field label={t.shortDescription} testId="pack-settings-short">
        {({ id }) => <input id={id} className="library-input" value={short} onChange={(e) => setShort(e.currentTarget.value)} />}
      </Field>
      <Field label={t.description} testId="pack-settings-description">
        {({ id }) => <textarea id={id} className="library-input" rows={5} value={desc} onChange={(e) => setDesc(e.currentTarget.value)} />}
      </Field>
      <Field label={t.packVersion} testId="pack-settings-version">
        {({ id }) => <input id={id} className="library-input" value={version} onChange={(e) => setVersion(e.currentTarget.value)} />}
      </Field>
      <Field label={t.memory} testId="pack-settings-ram">
        {({ id }) => <input id={id} className="library-input" inputMode="numeric" value={ram} onChange={(e) => setRam(e.currentTarget.value)} />}
      </Field>
      <Field label={t.icon} testId="pack-settings-icon">
        {({ id }) => (
          <label className="kx-button kx-button--secondary library-file-pick">
            <ImagePlus size={16} aria-hidden="true" />
            {t.iconPick}
            <input id={id} type="file" accept="image/png,image/jpeg,image/webp" className="library-hidden" onChange={(e) => pickIcon(e.currentTarget.files?.[0])} />
          </label>
        )}
      </Field>
      {refusal && (
        <p className="library-refusal" role="alert" data-testid="pack-settings-error">
          {refusal}
        </p>
      )}
      <div>
        <Button type="submit" variant="primary" busy={saving} data-testid="pack-settings-save">
          {ru.app.save}
        </Button>
      </div>
    </form>
  );
}

// The player's own launch settings: open on every pack, his or not, since
// they stay on this machine.
function JavaSettings({ id }: { id: string }) {
  const tj = t.java;
  const stored = usePackJava(id);
  const save = useSavePackJava(id);
  const [args, setArgs] = useState("");
  const [runtime, setRuntime] = useState("");
  useEffect(() => {
    if (!stored.data) return;
    setArgs(stored.data.args);
    setRuntime(stored.data.runtime);
  }, [stored.data]);
  if (stored.isPending) return <Spinner label={ru.app.loading} />;
  if (stored.isError) return <ErrorState title={tj.title} message={errorText(stored.error)} onRetry={() => void stored.refetch()} retryLabel={ru.app.retry} />;
  const refusal = save.isError ? errorText(save.error) : null;
  return (
    <form
      className="library-card library-form"
      data-testid="pack-java"
      onSubmit={(e) => {
        e.preventDefault();
        save.mutate({ args, runtime }, { onSuccess: () => pushToast("success", tj.saved) });
      }}
    >
      <div>
        <h2>{tj.title}</h2>
        <p className="library-muted">{tj.hint}</p>
      </div>
      <Field label={tj.args} hint={tj.argsHint} error={refusal ?? undefined} testId="pack-java-args">
        {({ id: fieldId, describedBy, invalid }) => (
          <textarea
            id={fieldId}
            aria-describedby={describedBy}
            aria-invalid={invalid || undefined}
            className="library-input library-input--code"
            rows={3}
            spellCheck={false}
            placeholder="-Xmx4G -XX:+UseG1GC"
            value={args}
            onChange={(e) => setArgs(e.currentTarget.value)}
          />
        )}
      </Field>
      <Field label={tj.runtime} testId="pack-java-runtime">
        {({ id: fieldId }) => (
          <select id={fieldId} className="library-select" value={runtime} onChange={(e) => setRuntime(e.currentTarget.value)}>
            <option value="">{tj.auto}</option>
            {stored.data.runtimes.map((r) => (
              <option key={r} value={r}>
                {tj.major(r)}
              </option>
            ))}
          </select>
        )}
      </Field>
      <div>
        <Button type="submit" variant="primary" busy={save.isPending} data-testid="pack-java-save">
          {ru.app.save}
        </Button>
      </div>
    </form>
  );
}
