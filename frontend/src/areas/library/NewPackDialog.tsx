import { useEffect, useMemo, useState } from "react";
import { Plus } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatPercent } from "../../i18n/format";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field, Switch } from "../../ui/Field";
import { Progress } from "../../ui/Progress";
import { pushToast } from "../../ui/toasts";
import { ErrorNote } from "../../ui/ErrorNote";
import { useAllVersions, useCreatePack, useLoaders, useLoaderVersions, useOwnInstall } from "./api";
import { loaderName } from "./common";
import { createDraftErrors, type CreateDraft } from "./validate";
import type { InstallProgress } from "./types";

const t = ru.library.create;

export function NewPackDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (packId: string) => void }) {
  const [draft, setDraft] = useState<CreateDraft>({ name: "", minecraftVersion: "", modloaderType: "vanilla", modloaderVersion: "", memory: "0" });
  const [showAll, setShowAll] = useState(false);
  const [touched, setTouched] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const versions = useAllVersions(showAll);
  const loaders = useLoaders(draft.minecraftVersion);
  const loaderVersions = useLoaderVersions(draft.minecraftVersion, draft.modloaderType);
  const create = useCreatePack();
  // Each run gets its own id: the events and the cancel of this dialog's
  // install, not of another one running beside it.
  const own = useOwnInstall((p) => {
    if (create.isPending) setProgress(p);
  });
  const set = (patch: Partial<CreateDraft>) => setDraft((d) => ({ ...d, ...patch }));

  // The newest version is the default; a loader the new version lacks falls
  // back to none; the loader's recommended (else newest) version is chosen.
  useEffect(() => {
    if (!draft.minecraftVersion && versions.data?.length) set({ minecraftVersion: versions.data[0]! });
  }, [versions.data, draft.minecraftVersion]);
  useEffect(() => {
    if (loaders.data && !loaders.data.some((l) => l.type === draft.modloaderType)) set({ modloaderType: "vanilla", modloaderVersion: "" });
  }, [loaders.data, draft.modloaderType]);
  useEffect(() => {
    const list = loaderVersions.data;
    if (!list || list.some((v) => v.version === draft.modloaderVersion)) return;
    set({ modloaderVersion: (list.find((v) => v.recommended) ?? list[0])?.version ?? "" });
  }, [loaderVersions.data, draft.modloaderVersion]);

  const errors = useMemo(() => createDraftErrors(draft), [draft]);
  const shownErrors = touched ? errors : {};
  const submit = async () => {
    setTouched(true);
    setRefusal(null);
    if (Object.keys(errors).length) return;
    setProgress({ stage: "preparing", status: "preparing", message: "" });
    const id = own.begin();
    try {
      const res = await create.mutateAsync([
        {
          clientTempId: id,
          name: draft.name.trim(),
          minecraftVersion: draft.minecraftVersion,
          modloaderType: draft.modloaderType === "vanilla" ? "" : draft.modloaderType,
          modloaderVersion: draft.modloaderType === "vanilla" ? "" : draft.modloaderVersion,
          recommendedRam: Number(draft.memory) || 0,
        },
      ]);
      pushToast("success", t.done);
      onClose();
      onCreated(res.packId);
    } catch (e) {
      setProgress(null);
      setRefusal(own.failure(e));
    }
  };

  const installing = create.isPending;
  const percent = typeof progress?.percent === "number" ? progress.percent / 100 : null;
  return (
    <Dialog
      title={t.title}
      onClose={() => !installing && onClose()}
      closeLabel={ru.app.close}
      testId="library-new-dialog"
      footer={
        installing ? (
          <Button onClick={own.cancel} busy={own.cancelling} data-testid="library-new-cancel">
            {ru.app.cancel}
          </Button>
        ) : (
          <>
            <Button onClick={onClose}>{ru.app.cancel}</Button>
            <Button variant="primary" icon={Plus} onClick={() => void submit()} data-testid="library-new-create">
              {t.create}
            </Button>
          </>
        )
      }
    >
      <form
        className="library-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <fieldset disabled={installing} className="library-form__fields">
          <Field label={t.name} error={shownErrors.name} testId="library-new-name">
            {({ id, describedBy, invalid }) => (
              <input
                id={id}
                className="library-input"
                placeholder={t.namePlaceholder}
                aria-describedby={describedBy}
                aria-invalid={invalid}
                value={draft.name}
                maxLength={80}
                onChange={(e) => set({ name: e.currentTarget.value })}
              />
            )}
          </Field>
          <Field label={t.gameVersion} error={versions.isError ? `${t.versionsFailed}: ${errorText(versions.error)}` : shownErrors.minecraftVersion} testId="library-new-version">
            {({ id, describedBy }) => (
              <select id={id} className="library-select" aria-describedby={describedBy} value={draft.minecraftVersion} onChange={(e) => set({ minecraftVersion: e.currentTarget.value })}>
                {versions.isPending && <option value="">{t.loading}</option>}
                {versions.data?.map((v) => (
                  <option key={v} value={v}>
                    {v}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Switch label={t.snapshots} checked={showAll} onChange={setShowAll} testId="library-new-all" />
          <Field label={t.loader} testId="library-new-loader" error={loaders.isError ? errorText(loaders.error) : null}>
            {({ id }) => (
              <div className="library-segments" id={id} role="radiogroup" aria-label={t.loader}>
                {(loaders.data ?? [{ type: "vanilla" }]).map((l) => (
                  <button
                    type="button"
                    role="radio"
                    aria-checked={draft.modloaderType === l.type}
                    key={l.type}
                    className="library-segment"
                    data-testid={`library-new-loader-${l.type}`}
                    onClick={() => set({ modloaderType: l.type, modloaderVersion: "" })}
                  >
                    {loaderName(l.type)}
                  </button>
                ))}
              </div>
            )}
          </Field>
          {draft.modloaderType !== "vanilla" && (
            <Field label={t.loaderVersion} error={loaderVersions.isError ? errorText(loaderVersions.error) : shownErrors.modloaderVersion} testId="library-new-loader-version">
              {({ id, describedBy }) => (
                <select id={id} className="library-select" aria-describedby={describedBy} value={draft.modloaderVersion} onChange={(e) => set({ modloaderVersion: e.currentTarget.value })}>
                  {loaderVersions.isPending && <option value="">{t.loading}</option>}
                  {loaderVersions.data?.map((v) => (
                    <option key={v.version} value={v.version}>
                      {v.version}
                      {v.recommended ? ` (${t.recommended})` : ""}
                    </option>
                  ))}
                </select>
              )}
            </Field>
          )}
          <Field label={t.memory} hint={t.memoryHint} error={shownErrors.memory} testId="library-new-memory">
            {({ id, describedBy, invalid }) => (
              <input id={id} className="library-input" inputMode="numeric" aria-describedby={describedBy} aria-invalid={invalid} value={draft.memory} onChange={(e) => set({ memory: e.currentTarget.value })} />
            )}
          </Field>
        </fieldset>
        {refusal && (
          <p className="library-refusal" role="alert" data-testid="library-new-error">
            <ErrorNote message={refusal} />
          </p>
        )}
        {progress && (
          <div className="library-install" data-testid="library-new-progress" data-stage={progress.stage} data-pack-id={progress.packId ?? ""}>
            <div className="library-install__text">
              <strong>{t.installing}</strong>
              <span>{progress.message || progress.stage}</span>
              {percent !== null && <span>{formatPercent(percent)}</span>}
            </div>
            <Progress value={percent} label={t.installing} />
          </div>
        )}
      </form>
    </Dialog>
  );
}
