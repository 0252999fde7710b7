import { useState } from "react";
import { Boxes, EyeOff, FileDown, FolderOpen, RefreshCw, Trash2, Upload } from "lucide-react";
import { errorText } from "../../bridge/call";
import { Button } from "../../ui/Button";
import { Progress } from "../../ui/Progress";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { ru } from "../../i18n/ru";
import { packUUID, useMine, usePublishActions, useShareable } from "./api";
import { PackIcon } from "./ModpacksPage";
import { loaderLabel } from "./format";
import { ShotPicker } from "./ShotPicker";
import type { PublishResult, ShareablePack } from "./types";

const t = ru.modpacks;

export function MineView({ onOpen, onOpenShare }: { onOpen: (uuid: string) => void; onOpenShare: (path: string) => void }) {
  const packs = useShareable();
  const mine = useMine();
  const actions = usePublishActions();
  const [sharePath, setSharePath] = useState("");

  const openShare = () => {
    onOpenShare(sharePath.trim());
    setSharePath("");
  };

  return (
    <div className="mp-mine" data-testid="modpacks-mine">
      <section className="mp-section">
        <h2 className="mp-section__title">{t.mineTitle}</h2>
        <p className="mp-muted">{t.mineHint}</p>
        {packs.isPending ? (
          <Spinner label={t.loading} />
        ) : packs.isError ? (
          <ErrorState title={t.listError} message={errorText(packs.error)} onRetry={() => void packs.refetch()} retryLabel={ru.app.retry} />
        ) : !packs.data?.length ? (
          <EmptyState icon={Boxes} title={t.mineEmpty}>{t.mineEmptyHint}</EmptyState>
        ) : (
          <ul className="mp-local">
            {packs.data.map((p) => <LocalPack key={p.pack_id} pack={p} />)}
          </ul>
        )}
      </section>
      <section className="mp-section">
        <h2 className="mp-section__title">{t.openShare}</h2>
        <form className="mp-share-open" onSubmit={(e) => { e.preventDefault(); openShare(); }}>
          <input className="mp-input" value={sharePath} placeholder="/home/…/pack.kxshare" aria-label={t.openSharePath} onChange={(e) => setSharePath(e.target.value)} data-testid="modpacks-share-path" />
          <Button type="submit" icon={FolderOpen} disabled={!sharePath.trim()} data-testid="modpacks-share-open">{t.openShare}</Button>
        </form>
      </section>
      <section className="mp-section">
        <h2 className="mp-section__title">{t.myPublished}</h2>
        {mine.isPending ? (
          <Spinner label={t.loading} />
        ) : mine.isError ? (
          <ErrorState title={t.listError} message={errorText(mine.error)} onRetry={() => void mine.refetch()} retryLabel={ru.app.retry} />
        ) : !mine.data?.length ? (
          <p className="mp-muted">{t.myPublishedEmpty}</p>
        ) : (
          <ul className="mp-local" data-testid="modpacks-my-published">
            {mine.data.map((p) => (
              <li key={packUUID(p)} className="mp-local__row" data-testid="modpacks-my-pack" data-uuid={packUUID(p)}>
                <PackIcon url={p.icon_url} size={48} />
                <button type="button" className="mp-local__name mp-linkish" onClick={() => onOpen(packUUID(p))}>{p.name}</button>
                <span className="mp-muted">{p.minecraft_version} · {p.modloader ? loaderLabel(p.modloader, p.modloader_version) : ""}</span>
                <Button variant="danger" icon={Trash2} busy={actions.unpublish.isPending} onClick={() => void actions.unpublish.mutateAsync(packUUID(p)).catch((err: unknown) => pushToast("error", errorText(err)))}>{t.unpublish}</Button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

function LocalPack({ pack }: { pack: ShareablePack }) {
  const actions = usePublishActions();
  const [result, setResult] = useState<PublishResult | null>(null);
  const [error, setError] = useState("");
  const [shared, setShared] = useState("");
  const [shots, setShots] = useState<string[]>([]);
  const [shotsDone, setShotsDone] = useState<number | null>(null);
  const busy = actions.publish.isPending || actions.updateBuild.isPending || actions.shots.isPending;
  const publish = async (hidden: boolean) => {
    setError("");
    setResult(null);
    setShotsDone(null);
    try {
      const r = await actions.publish.mutateAsync({ packId: pack.pack_id, hidden });
      setResult(r);
      if (!r.completed) {
        setError(r.message || t.publishFailed);
        return;
      }
      // The catalog entry exists only now: its screenshots follow it.
      if (shots.length) {
        setShotsDone(0);
        await actions.shots.mutateAsync({ packId: pack.pack_id, names: shots, onEach: setShotsDone });
        setShots([]);
      }
    } catch (err) {
      setError(errorText(err));
    }
  };
  const updateBuild = async () => {
    setError("");
    try {
      const r = await actions.updateBuild.mutateAsync(pack.pack_id);
      if (!r.completed) setError(r.message || t.publishFailed);
      else pushToast("success", r.message || t.updated2);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const share = async () => {
    try {
      setShared(await actions.share.mutateAsync(pack.pack_id));
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };
  return (
    <li className="mp-local__row" data-testid="modpacks-local" data-pack={pack.pack_id} data-published={pack.published}>
      <PackIcon url={pack.icon} size={48} />
      <div className="mp-local__text">
        <span className="mp-local__name">{pack.name}</span>
        <span className="mp-muted">
          {pack.minecraft_version}
          {pack.modloader ? ` · ${loaderLabel(pack.modloader)}` : ""} · {t.mods(pack.mod_count)}
          {pack.published ? ` · ${t.published}` : ""}
        </span>
        {!pack.shareable && pack.reason && <span className="mp-muted" data-testid="modpacks-not-shareable">{t.notShareable}: {pack.reason}</span>}
        {busy && <Progress value={null} label={t.publishing} />}
        {actions.shots.isPending && shotsDone !== null && <span className="mp-muted" data-testid="modpacks-shots-progress">{t.shotsUploading(shotsDone, shots.length)}</span>}
        {!actions.shots.isPending && actions.shots.data && <span className="mp-ok" data-testid="modpacks-shots-uploaded">{t.shotsUploaded(actions.shots.data.length)}</span>}
        {result?.completed && <span className="mp-ok" data-testid="modpacks-published">{t.publishedOk(result.uploads?.uploaded ?? 0, result.uploads?.skipped ?? 0)}</span>}
        {error && <span className="mp-error" role="alert" data-testid="modpacks-publish-error">{error}</span>}
        {shared && <code className="mp-path" data-testid="modpacks-shared">{t.shared(shared)}</code>}
      </div>
      <div className="mp-local__actions">
        {pack.published ? (
          <Button icon={RefreshCw} busy={actions.updateBuild.isPending} onClick={() => void updateBuild()} data-testid="modpacks-update-build">{t.updateBuild}</Button>
        ) : (
          <>
            <Button variant="primary" icon={Upload} busy={actions.publish.isPending} onClick={() => void publish(false)} data-testid="modpacks-publish">{t.publish}</Button>
            <Button icon={EyeOff} disabled={busy} onClick={() => void publish(true)} data-testid="modpacks-publish-hidden">{t.publishHidden}</Button>
          </>
        )}
        <Button variant="ghost" icon={FileDown} disabled={!pack.shareable} busy={actions.share.isPending} onClick={() => void share()} data-testid="modpacks-share">{t.share}</Button>
      </div>
      {!pack.published && <ShotPicker packId={pack.pack_id} chosen={shots} onChange={setShots} disabled={busy} />}
    </li>
  );
}
