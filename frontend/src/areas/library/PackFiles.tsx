// The pack folder as a file browser: folders to walk, each entry shown in
// the file manager, files and folders from elsewhere copied in (a path or
// a drop), and the owner's other files marked to travel with the pack when
// it is published or shared.
import { useState, type DragEvent } from "react";
import { ArrowUp, ExternalLink, Folder, FolderInput } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatBytes } from "../../i18n/format";
import { Button } from "../../ui/Button";
import { Field } from "../../ui/Field";
import { EmptyState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { packOps, usePackEdits, usePackFolder } from "./api";
import { pathFromDrop } from "./drop";
import type { PackFull } from "./types";

const t = ru.library.pack.files;
const fail = (e: unknown) => pushToast("error", errorText(e));

export function PackFiles({ full }: { full: PackFull }) {
  const id = full.packId;
  const [rel, setRel] = useState("");
  const [source, setSource] = useState("");
  const [over, setOver] = useState(false);
  const list = usePackFolder(id, rel);
  const edits = usePackEdits(id);
  // The record's other files: what already travels with the pack.
  const travels = (full.meta.files ?? []).map((f) => f.path);
  const travelsOf = (path: string, dir: boolean) => travels.some((p) => p === path || (dir && p.startsWith(`${path}/`)));
  const up = rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "";
  const copyIn = async (paths: string[]) => {
    const sources = paths.map((p) => p.trim()).filter(Boolean);
    if (!sources.length) return;
    try {
      await edits.importFiles.mutateAsync([rel, sources]);
      pushToast("success", t.copied(sources.length));
      setSource("");
    } catch (e) {
      fail(e);
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const p = pathFromDrop(e.dataTransfer);
    if (p) void copyIn([p]);
    else pushToast("error", ru.library.importer.dropNoPath);
  };
  return (
    <div
      className={`library-card library-browser${over ? " library-drop--over" : ""}`}
      data-testid="pack-browser"
      data-rel={rel}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={onDrop}
    >
      <div className="library-browser__bar">
        <Button variant="ghost" icon={ArrowUp} disabled={!rel} onClick={() => setRel(up)} data-testid="pack-browser-up">
          {t.up}
        </Button>
        <code className="library-mono" data-testid="pack-browser-path">
          /{rel}
        </code>
        <Button variant="ghost" icon={ExternalLink} onClick={() => packOps.openEntry(id, rel).catch(fail)} data-testid="pack-browser-open-here">
          {t.openHere}
        </Button>
      </div>
      {full.catEdit && (
        <form
          className="library-import__path"
          onSubmit={(e) => {
            e.preventDefault();
            void copyIn([source]);
          }}
        >
          <Field label={t.copyFrom} hint={t.copyHint} testId="pack-browser-source">
            {({ id: fieldId, describedBy }) => (
              <input id={fieldId} className="library-input" aria-describedby={describedBy} value={source} spellCheck={false} onChange={(e) => setSource(e.currentTarget.value)} />
            )}
          </Field>
          <Button type="submit" icon={FolderInput} busy={edits.importFiles.isPending} disabled={!source.trim()} data-testid="pack-browser-copy">
            {t.copy}
          </Button>
        </form>
      )}
      {list.isPending ? (
        <Spinner label={ru.app.loading} />
      ) : list.isError ? (
        <p className="library-refusal" role="alert">
          {errorText(list.error)}
        </p>
      ) : !list.data.length ? (
        <EmptyState title={ru.library.pack.emptyFolder} />
      ) : (
        <ul className="library-simple">
          {list.data.map((f) => {
            const kept = travelsOf(f.path, f.isDir);
            return (
              <li key={f.path} className="library-file" data-testid="pack-entry" data-path={f.path} data-travels={kept}>
                <div className="library-file__name">
                  {f.isDir ? (
                    <button type="button" className="library-link" onClick={() => setRel(f.path)} data-testid="pack-entry-open-dir">
                      <Folder size={16} aria-hidden="true" /> {f.name}
                    </button>
                  ) : (
                    <strong>{f.name}</strong>
                  )}
                  <span className="library-muted">
                    {f.isDir ? t.folder : formatBytes(f.size)}
                    {kept ? ` · ${t.travels}` : ""}
                  </span>
                </div>
                <Button variant="ghost" icon={ExternalLink} onClick={() => packOps.openEntry(id, f.path).catch(fail)} data-testid="pack-entry-show">
                  {t.show}
                </Button>
                {full.catEdit && (
                  <Button
                    variant="ghost"
                    busy={edits.setIncluded.isPending && edits.setIncluded.variables?.[0] === f.path}
                    onClick={() => edits.setIncluded.mutateAsync([f.path, !kept]).catch(fail)}
                    data-testid={kept ? "pack-entry-exclude" : "pack-entry-include"}
                  >
                    {kept ? t.exclude : t.include}
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
