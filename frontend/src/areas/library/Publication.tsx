// The pack's place in the catalog, as its page state tells it: publish,
// bring the publication up to date, take it down (after asking), or the
// reason none of that is offered; for another author's pack, the update
// the catalog has for the local copy.
import { useState } from "react";
import { CloudUpload, Download, Pencil, RefreshCw, Trash2, TriangleAlert } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { Progress } from "../../ui/Progress";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useCatalogCategories, usePackInstallProgress, usePackState, usePublication, usePublicationProgress } from "./api";
import { parseKeywords } from "./model";
import type { PackFull } from "./types";

const t = ru.library.pack.publication;

export function Publication({ full }: { full: PackFull }) {
  const id = full.packId;
  const state = usePackState(id);
  const ops = usePublication(id);
  const [dialog, setDialog] = useState<"publish" | "unpublish" | "edit" | null>(null);
  const [progress, setProgress] = useState<{ percent: number | null; message: string } | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  usePublicationProgress(ops.update.isPending, (p) => setProgress({ percent: p.percent, message: p.message || p.stage }));
  usePackInstallProgress(id, ops.bringCurrent.isPending, (p) =>
    setProgress({ percent: typeof p.percent === "number" ? p.percent : null, message: p.message || p.stage }),
  );

  if (state.isPending) return <Spinner label={t.loading} />;
  if (state.isError)
    return <ErrorState title={t.failed} message={errorText(state.error)} onRetry={() => void state.refetch()} retryLabel={ru.app.retry} />;
  const s = state.data;
  const run = async (work: () => Promise<{ completed?: boolean; message?: string } | unknown>, done: string) => {
    setRefusal(null);
    setProgress({ percent: null, message: "" });
    try {
      const r = (await work()) as { completed?: boolean; message?: string } | null;
      if (r && r.completed === false) setRefusal(r.message || t.notCompleted);
      else pushToast("success", done);
      void state.refetch();
    } catch (e) {
      setRefusal(errorText(e));
    } finally {
      setProgress(null);
    }
  };
  const busy = ops.publish.isPending || ops.update.isPending || ops.unpublish.isPending || ops.bringCurrent.isPending;
  const own = s.canEdit;
  const status = !s.isPublished ? t.unpublished : s.remoteStatus === "hidden" ? t.hidden : t.published;
  return (
    <section className="library-card library-publication" data-testid="pack-publication" data-kind={s.kind}>
      <h2>{t.title}</h2>
      {own ? (
        <p data-testid="pack-publication-status">
          {status}
          {s.isPublished && (s.publicationOutdated ? ` ${t.outdated}` : s.localFingerprint && s.remoteFingerprint ? ` ${t.current}` : "")}
        </p>
      ) : s.remoteUpdateAvailable ? (
        <p className="library-update" data-testid="pack-update-available">
          <strong>{ru.library.updateAvailable}</strong> {t.updateText}
        </p>
      ) : (
        <p className="library-muted">{s.isPublished ? t.fromCatalog : t.otherAuthor}</p>
      )}
      {s.publishWarning && (
        <p className="library-warning" data-testid="pack-publish-warning">
          <TriangleAlert size={16} aria-hidden="true" /> {s.publishWarning}
        </p>
      )}
      {own && !s.isPublished && !s.canPublish && s.publishBlockReason && (
        <p className="library-refusal" data-testid="pack-publish-blocked">
          {t.blocked}: {s.publishBlockReason}
        </p>
      )}
      <div className="library-pack__actions">
        {own && s.canPublish && !s.isPublished && (
          <Button variant="primary" icon={CloudUpload} disabled={busy} onClick={() => setDialog("publish")} data-testid="pack-publish">
            {t.publish}
          </Button>
        )}
        {own && s.isPublished && s.publicationOutdated && (
          <Button
            variant="primary"
            icon={RefreshCw}
            busy={ops.update.isPending}
            disabled={busy}
            onClick={() => void run(() => ops.update.mutateAsync(), t.republished)}
            data-testid="pack-republish"
          >
            {t.republish}
          </Button>
        )}
        {own && s.isPublished && s.canEditPublication && (
          <Button icon={Pencil} disabled={busy} onClick={() => setDialog("edit")} data-testid="pack-publication-edit">
            {t.edit}
          </Button>
        )}
        {own && s.isPublished && s.canDeletePublication && (
          <Button variant="danger" icon={Trash2} disabled={busy} onClick={() => setDialog("unpublish")} data-testid="pack-unpublish">
            {t.unpublish}
          </Button>
        )}
        {!own && s.remoteUpdateAvailable && (
          <Button
            variant="primary"
            icon={Download}
            busy={ops.bringCurrent.isPending}
            disabled={busy}
            onClick={() => void run(() => ops.bringCurrent.mutateAsync(), t.updated)}
            data-testid="pack-update"
          >
            {t.update}
          </Button>
        )}
      </div>
      {progress && (
        <div className="library-install" data-testid="pack-publication-progress">
          <span>{progress.message || t.working}</span>
          <Progress value={progress.percent === null ? null : progress.percent / 100} label={t.working} />
        </div>
      )}
      {refusal && (
        <p className="library-refusal" role="alert" data-testid="pack-publication-error">
          {refusal}
        </p>
      )}
      {dialog === "publish" && (
        <PublishDialog
          full={full}
          warning={s.publishWarning}
          busy={ops.publish.isPending}
          onClose={() => setDialog(null)}
          onPublish={(categoryIds, keywords) => {
            setDialog(null);
            void run(() => ops.publish.mutateAsync({ categoryIds, keywords }), t.publishedToast);
          }}
        />
      )}
      {dialog === "edit" && (
        <PublishDialog
          full={full}
          edit
          busy={ops.edit.isPending}
          onClose={() => setDialog(null)}
          onPublish={(categoryIds, keywords, text) => {
            setDialog(null);
            const icon = full.meta.icon?.startsWith("data:") ? full.meta.icon.slice(full.meta.icon.indexOf(",") + 1) : "";
            void run(
              () =>
                ops.edit.mutateAsync({
                  uuid: s.remoteUuid || id,
                  entry: { name: text.name, short_description: text.short, description: text.description, category_ids: categoryIds, keywords },
                  logo: text.logo ? icon : "",
                }),
              t.edited,
            );
          }}
        />
      )}
      {dialog === "unpublish" && (
        <Dialog
          title={t.unpublishTitle}
          onClose={() => setDialog(null)}
          closeLabel={ru.app.close}
          testId="pack-unpublish-dialog"
          footer={
            <>
              <Button onClick={() => setDialog(null)}>{ru.app.cancel}</Button>
              <Button
                variant="danger"
                icon={Trash2}
                onClick={() => {
                  setDialog(null);
                  void run(() => ops.unpublish.mutateAsync(s.remoteUuid || id), t.unpublishedToast);
                }}
                data-testid="pack-unpublish-confirm"
              >
                {t.unpublishConfirm}
              </Button>
            </>
          }
        >
          <p>{t.unpublishText(full.meta.name)}</p>
        </Dialog>
      )}
    </section>
  );
}

interface EntryText {
  name: string;
  short: string;
  description: string;
  logo: boolean;
}

function PublishDialog({
  full,
  warning,
  busy,
  edit = false,
  onClose,
  onPublish,
}: {
  full: PackFull;
  warning?: string;
  busy: boolean;
  edit?: boolean;
  onClose: () => void;
  onPublish: (categoryIds: number[], keywords: string[], text: EntryText) => void;
}) {
  const categories = useCatalogCategories(true);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [words, setWords] = useState("");
  const [text, setText] = useState<EntryText>({ name: full.meta.name, short: full.meta.short_description ?? "", description: full.meta.description ?? "", logo: false });
  const keywords = parseKeywords(words);
  const tooMany = keywords.length > MAX_KEYWORDS;
  const toggle = (id: string) =>
    setChosen((was) => {
      const next = new Set(was);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  return (
    <Dialog
      title={edit ? t.editTitle(full.meta.name) : t.dialogTitle(full.meta.name)}
      onClose={onClose}
      closeLabel={ru.app.close}
      testId="pack-publish-dialog"
      footer={
        <>
          <Button onClick={onClose}>{ru.app.cancel}</Button>
          <Button
            variant="primary"
            icon={CloudUpload}
            busy={busy}
            disabled={tooMany}
            onClick={() => onPublish([...chosen].map(Number).filter((n) => Number.isFinite(n)), keywords, text)}
            data-testid="pack-publish-confirm"
          >
            {edit ? ru.app.save : t.publish}
          </Button>
        </>
      }
    >
      {edit && (
        <>
          <Field label={ru.library.pack.name} testId="pack-edit-name">
            {({ id }) => <input id={id} className="library-input" value={text.name} onChange={(e) => setText({ ...text, name: e.currentTarget.value })} />}
          </Field>
          <Field label={ru.library.pack.shortDescription} testId="pack-edit-short">
            {({ id }) => <input id={id} className="library-input" value={text.short} onChange={(e) => setText({ ...text, short: e.currentTarget.value })} />}
          </Field>
          <Field label={ru.library.pack.description} testId="pack-edit-description">
            {({ id }) => <textarea id={id} className="library-input" rows={4} value={text.description} onChange={(e) => setText({ ...text, description: e.currentTarget.value })} />}
          </Field>
          <label className="library-chip" data-testid="pack-edit-logo">
            <input type="checkbox" checked={text.logo} disabled={!full.meta.icon?.startsWith("data:")} onChange={(e) => setText({ ...text, logo: e.currentTarget.checked })} />
            {t.logoFromIcon}
          </label>
        </>
      )}
      <fieldset className="library-form__fields">
        <legend>{t.categories}</legend>
        {categories.isPending && <Spinner label={ru.app.loading} />}
        {categories.isError && <p className="library-refusal">{errorText(categories.error)}</p>}
        {categories.data && categories.data.length === 0 && <p className="library-muted">{t.noCategories}</p>}
        <div className="library-chips" data-testid="pack-publish-categories">
          {categories.data?.map((c) => {
            const cid = String(c.id ?? "");
            return (
              <label key={cid} className="library-chip" data-testid="pack-publish-category" data-id={cid}>
                <input type="checkbox" checked={chosen.has(cid)} onChange={() => toggle(cid)} />
                {c.name || c.name_en || c.slug || cid}
              </label>
            );
          })}
        </div>
      </fieldset>
      <Field label={t.keywords} hint={t.keywordsHint(MAX_KEYWORDS)} error={tooMany ? t.keywordsTooMany(MAX_KEYWORDS) : undefined} testId="pack-publish-keywords">
        {({ id, describedBy, invalid }) => (
          <input id={id} className="library-input" aria-describedby={describedBy} aria-invalid={invalid} value={words} onChange={(e) => setWords(e.currentTarget.value)} />
        )}
      </Field>
      {warning && (
        <p className="library-warning">
          <TriangleAlert size={16} aria-hidden="true" /> {warning}
        </p>
      )}
    </Dialog>
  );
}

const MAX_KEYWORDS = 10;
