import { useState, type DragEvent } from "react";
import { FileArchive, FolderOpen, Upload } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Markup } from "../../ui/Markup";
import { sanitizeHtml } from "../../ui/markup";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { Progress } from "../../ui/Progress";
import { pushToast } from "../../ui/toasts";
import { ErrorNote } from "../../ui/ErrorNote";
import { imports, useAllVersions, useImportPack, useOwnInstall } from "./api";
import { loaderName } from "./common";
import { pathFromDrop } from "./drop";
import type { ImportPreview, InstallProgress, MMCInstance } from "./types";

const t = ru.library.importer;

export function ImportDialog({ onClose, onImported }: { onClose: () => void; onImported: (packId: string) => void }) {
  const [path, setPath] = useState("");
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [over, setOver] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [version, setVersion] = useState("");
  const versions = useAllVersions(false);
  const run = useImportPack();
  const own = useOwnInstall((p) => {
    if (run.isPending) setProgress(p);
  });

  const show = async (p: string) => {
    const source = p.trim();
    if (!source) return;
    setPath(source);
    setRefusal(null);
    setPreview(null);
    setLoading(true);
    try {
      setPreview(await imports.preview(source));
    } catch (e) {
      setRefusal(errorText(e));
    } finally {
      setLoading(false);
    }
  };
  const pick = async (dir: boolean) => {
    try {
      const chosen = dir ? await imports.pickDirectory() : await imports.pickArchive();
      if (chosen) await show(chosen);
    } catch (e) {
      setRefusal(errorText(e));
    }
  };
  const [instances, setInstances] = useState<MMCInstance[] | null>(null);
  const listInstances = async () => {
    setRefusal(null);
    setInstances(null);
    try {
      setInstances(await imports.instances(path.trim()));
    } catch (e) {
      setRefusal(errorText(e));
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const p = pathFromDrop(e.dataTransfer);
    if (p) void show(p);
    else setRefusal(t.dropNoPath);
  };
  const start = async () => {
    if (!preview) return;
    setRefusal(null);
    setProgress({ stage: "preparing", status: "preparing", message: "" });
    const id = own.begin();
    try {
      const res = await run.mutateAsync([
        { sourcePath: preview.sourcePath || path, name: preview.name, minecraftVersion: preview.needsMinecraftVersion ? version.trim() : undefined, clientTempId: id },
      ]);
      pushToast("success", t.done);
      onClose();
      onImported(res.packId);
    } catch (e) {
      setProgress(null);
      setRefusal(own.failure(e));
    }
  };

  const busy = run.isPending;
  const percent = typeof progress?.percent === "number" ? progress.percent / 100 : null;
  return (
    <Dialog
      title={t.title}
      onClose={() => !busy && onClose()}
      closeLabel={ru.app.close}
      testId="library-import-dialog"
      footer={
        <>
          {busy ? (
            <Button onClick={own.cancel} busy={own.cancelling} data-testid="library-import-cancel">
              {ru.app.cancel}
            </Button>
          ) : (
            <Button onClick={onClose}>{ru.app.cancel}</Button>
          )}
          <Button variant="primary" icon={Upload} disabled={!preview || (preview.needsMinecraftVersion && !version.trim())} busy={busy} onClick={() => void start()} data-testid="library-import-run">
            {t.run}
          </Button>
        </>
      }
    >
      <div
        className={`library-drop${over ? " library-drop--over" : ""}`}
        data-testid="library-import-drop"
        onDragOver={(e) => {
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={onDrop}
      >
        <FileArchive size={32} aria-hidden="true" />
        <p>{t.drop}</p>
        <div className="library-drop__buttons">
          <Button icon={FileArchive} onClick={() => void pick(false)} disabled={busy}>
            {t.pickFile}
          </Button>
          <Button icon={FolderOpen} onClick={() => void pick(true)} disabled={busy}>
            {t.pickFolder}
          </Button>
        </div>
      </div>
      <form
        className="library-import__path"
        onSubmit={(e) => {
          e.preventDefault();
          void show(path);
        }}
      >
        <Field label={t.path} testId="library-import-path">
          {({ id }) => <input id={id} className="library-input" value={path} disabled={busy} onChange={(e) => setPath(e.currentTarget.value)} spellCheck={false} />}
        </Field>
        <Button type="submit" busy={loading} disabled={busy || !path.trim()} data-testid="library-import-preview-button">
          {t.preview}
        </Button>
      </form>
      <div className="library-import__instances">
        <Button icon={FolderOpen} disabled={busy} onClick={() => void listInstances()} data-testid="library-import-instances" title={t.instancesHint}>
          {t.instances}
        </Button>
      </div>
      {instances && (
        <ul className="library-simple" data-testid="library-import-instance-list">
          {instances.length === 0 && <li className="library-muted">{t.instancesNone}</li>}
          {instances.map((i) => (
            <li key={i.dir} className="library-file" data-testid="library-import-instance" data-name={i.name}>
              <div className="library-file__name">
                <strong>{i.name}</strong>
                <span className="library-muted">
                  {[i.minecraftVersion, i.modloaderType ? `${loaderName(i.modloaderType)} ${i.modloaderVersion ?? ""}`.trim() : "", t.instanceMods(i.modCount ?? 0)].filter(Boolean).join(" · ")}
                </span>
              </div>
              <Button
                variant="ghost"
                disabled={busy}
                onClick={() => {
                  setInstances(null);
                  void show(i.dir);
                }}
                data-testid="library-import-instance-take"
              >
                {t.instanceTake}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {refusal && (
        <p className="library-refusal" role="alert" data-testid="library-import-error">
          <ErrorNote message={refusal} />
        </p>
      )}
      {preview && (
        <section className="library-preview" data-testid="library-import-preview" data-format={preview.format}>
          {preview.iconDataUrl && <img src={preview.iconDataUrl} width={64} height={64} alt="" className="library-icon" />}
          <div className="library-preview__body">
            <h3 data-testid="library-import-name">{preview.name}</h3>
            {preview.summary && <p className="library-muted">{preview.summary}</p>}
            <dl className="library-facts">
              <dt>{t.format}</dt>
              <dd data-testid="library-import-format">{preview.formatLabel}</dd>
              <dt>{t.version}</dt>
              <dd>{preview.minecraftVersion || "—"}</dd>
              <dt>{t.loader}</dt>
              <dd>
                {loaderName(preview.modloaderType ?? "")} {preview.modloaderVersion}
              </dd>
              <dt>{t.files}</dt>
              <dd>{t.filesText(preview.modCount, preview.overrideCount)}</dd>
            </dl>
            {preview.needsMinecraftVersion && (
              <Field label={t.needsVersion} testId="library-import-version">
                {({ id }) => (
                  <>
                    <input id={id} className="library-input" list={`${id}-list`} value={version} onChange={(e) => setVersion(e.currentTarget.value)} />
                    <datalist id={`${id}-list`}>
                      {versions.data?.map((v) => <option key={v} value={v} />)}
                    </datalist>
                  </>
                )}
              </Field>
            )}
            {preview.description && (
              <Markup className="library-preview__desc" html={sanitizeHtml(preview.description)} />
            )}
            {preview.warnings?.length ? (
              <div className="library-warnings">
                <strong>{t.warnings}</strong>
                <ul>
                  {preview.warnings.map((w) => (
                    <li key={w}>{w}</li>
                  ))}
                </ul>
              </div>
            ) : null}
          </div>
        </section>
      )}
      {progress && (
        <div className="library-install" data-testid="library-import-progress" data-stage={progress.stage} data-pack-id={progress.packId ?? ""}>
          <div className="library-install__text">
            <span>{progress.message || progress.stage}</span>
          </div>
          <Progress value={percent} label={t.title} />
        </div>
      )}
    </Dialog>
  );
}
