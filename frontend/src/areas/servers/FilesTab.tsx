// The server's files: folders, upload with progress, download, rename,
// delete, a small text editor, search and a pull from a link.
import { useEffect, useState } from "react";
import { ChevronRight, Download, FileText, Folder, FolderPlus, Link2, Pencil, Search, Trash2, Upload } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Progress } from "../../ui/Progress";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { downloadFile, fileContents, fileSearch, useFileOp, useFilePull, useFileProgress, useFiles, useFileWrite, useUpload } from "./api";
import { isEditable, joinPath, parentPath, validFileName } from "./model";
import type { FileProgress, RemoteFile } from "./types";

const t = ru.servers;

export function FilesTab({ uuid }: { uuid: string }) {
  const [dir, setDir] = useState("");
  const files = useFiles(uuid, dir);
  const upload = useUpload(uuid);
  const op = useFileOp(uuid);
  const [progress, setProgress] = useState<FileProgress | null>(null);
  const [renaming, setRenaming] = useState<RemoteFile | null>(null);
  const [deleting, setDeleting] = useState<RemoteFile | null>(null);
  const [editing, setEditing] = useState<RemoteFile | null>(null);
  const [pulling, setPulling] = useState(false);
  const [making, setMaking] = useState(false);
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<RemoteFile[] | null>(null);
  useFileProgress(uuid, setProgress);

  const crumbs = dir ? dir.split("/") : [];
  const doUpload = () =>
    upload.mutate(
      { dir: "/" + dir },
      {
        onSuccess: (n) => n > 0 && pushToast("success", t.uploaded(n)),
        onError: (e) => pushToast("error", errorText(e)),
      },
    );
  const doDownload = (f: RemoteFile) =>
    void downloadFile(uuid, f.path).then(
      (local) => local && pushToast("success", t.downloaded(local)),
      (e: unknown) => pushToast("error", errorText(e)),
    );
  const search = async () => {
    if (!query.trim()) return setFound(null);
    try {
      setFound(await fileSearch(uuid, "/" + dir, query.trim()));
    } catch (e) {
      pushToast("error", errorText(e));
    }
  };
  const shown = found ?? files.data ?? [];
  const running = progress && (upload.isPending || progress.done < progress.total);

  return (
    <div className="servers-files" data-testid="hosting-files" data-dir={dir}>
      <div className="servers-files__bar">
        <nav className="servers-crumbs" aria-label={t.path}>
          <button type="button" onClick={() => { setDir(""); setFound(null); }} data-testid="hosting-files-root">/</button>
          {crumbs.map((c, i) => (
            <span key={i}>
              <ChevronRight size={14} aria-hidden="true" />
              <button type="button" onClick={() => { setDir(crumbs.slice(0, i + 1).join("/")); setFound(null); }}>{c}</button>
            </span>
          ))}
        </nav>
        <form className="servers-searchbox servers-searchbox--small" onSubmit={(e) => { e.preventDefault(); void search(); }}>
          <Search size={14} aria-hidden="true" />
          <input type="search" value={query} onChange={(e) => setQuery(e.target.value)} placeholder={t.fileSearch} aria-label={t.fileSearch} />
        </form>
        <Button icon={FolderPlus} onClick={() => setMaking(true)}>{t.newFolder}</Button>
        <Button icon={Link2} onClick={() => setPulling(true)}>{t.pull}</Button>
        <Button variant="primary" icon={Upload} busy={upload.isPending} onClick={doUpload} data-testid="hosting-upload">{t.upload}</Button>
      </div>
      {progress && (
        <div className="servers-transfer" data-testid="hosting-file-progress" data-op={progress.op} data-done={progress.done} data-total={progress.total} data-finished={!running}>
          <span>{t.transfer(progress.op, progress.name, progress.index, progress.count)}</span>
          <Progress value={progress.total > 0 ? progress.done / progress.total : null} label={progress.name} />
          <span className="servers-faint">{formatBytes(progress.done)}{progress.total > 0 ? ` / ${formatBytes(progress.total)}` : ""}</span>
        </div>
      )}
      {files.isPending ? (
        <Spinner label={t.loading} />
      ) : files.isError ? (
        <ErrorState title={t.filesFailed} message={errorText(files.error)} onRetry={() => void files.refetch()} retryLabel={t.retry} />
      ) : (
        <ul className="servers-filelist" data-testid="hosting-file-list">
          {dir && !found && (
            <li className="servers-file-row">
              <button type="button" className="servers-file-name" onClick={() => setDir(parentPath(dir))}>
                <Folder size={16} aria-hidden="true" /> ..
              </button>
            </li>
          )}
          {shown.length === 0 && <li className="servers-faint servers-file-empty">{found ? t.nothingFound : t.emptyFolder}</li>}
          {shown.map((f) => (
            <li key={f.path} className="servers-file-row" data-testid="hosting-file" data-name={f.name} data-dir={f.is_dir ? "true" : "false"}>
              <button
                type="button"
                className="servers-file-name"
                onClick={() => (f.is_dir ? (setDir(f.path.replace(/^\/+/, "")), setFound(null)) : isEditable(f.name, f.size) ? setEditing(f) : doDownload(f))}
              >
                {f.is_dir ? <Folder size={16} aria-hidden="true" /> : <FileText size={16} aria-hidden="true" />} {found ? f.path : f.name}
              </button>
              <span className="servers-faint">{f.is_dir ? "" : formatBytes(f.size ?? 0)}</span>
              <span className="servers-file-actions">
                {!f.is_dir && isEditable(f.name, f.size) && <IconButton icon={Pencil} label={t.edit} onClick={() => setEditing(f)} />}
                {!f.is_dir && <IconButton icon={Download} label={t.download} onClick={() => doDownload(f)} data-testid="hosting-file-download" />}
                <IconButton icon={FileText} label={t.rename} onClick={() => setRenaming(f)} data-testid="hosting-file-rename" />
                <IconButton icon={Trash2} label={t.delete} onClick={() => setDeleting(f)} data-testid="hosting-file-delete" />
              </span>
            </li>
          ))}
        </ul>
      )}
      {making && (
        <RenameDialog
          file={{ name: "", path: "" }}
          title={t.newFolder}
          onClose={() => setMaking(false)}
          onRename={(name) => op.mutate({ op: "mkdir", root: "/" + dir, name }, { onSuccess: () => setMaking(false), onError: (e) => pushToast("error", errorText(e)) })}
        />
      )}
      {renaming && <RenameDialog file={renaming} onClose={() => setRenaming(null)} onRename={(to) => op.mutate({ op: "rename", root: "/" + parentPath(renaming.path), from: renaming.name, to }, { onSuccess: () => setRenaming(null), onError: (e) => pushToast("error", errorText(e)) })} />}
      {deleting && (
        <Dialog
          title={t.deleteTitle}
          onClose={() => setDeleting(null)}
          closeLabel={t.close}
          testId="hosting-delete-dialog"
          footer={
            <>
              <Button onClick={() => setDeleting(null)}>{t.cancel}</Button>
              <Button variant="danger" busy={op.isPending} onClick={() => op.mutate({ op: "delete", root: "/" + parentPath(deleting.path), files: [deleting.name] }, { onSuccess: () => setDeleting(null), onError: (e) => pushToast("error", errorText(e)) })} data-testid="hosting-delete-confirm">{t.delete}</Button>
            </>
          }
        >
          <p>{t.deleteText(deleting.name)}</p>
        </Dialog>
      )}
      {editing && <EditDialog uuid={uuid} file={editing} onClose={() => setEditing(null)} />}
      {pulling && <PullDialog uuid={uuid} dir={dir} onClose={() => setPulling(false)} />}
    </div>
  );
}

function RenameDialog({ file, title = t.rename, onClose, onRename }: { file: RemoteFile; title?: string; onClose: () => void; onRename: (to: string) => void }) {
  const [name, setName] = useState(file.name);
  const ok = validFileName(name) && name.trim() !== file.name;
  return (
    <Dialog title={title} onClose={onClose} closeLabel={t.close} testId="hosting-rename-dialog">
      <form className="servers-form" onSubmit={(e) => { e.preventDefault(); if (ok) onRename(name.trim()); }}>
        <input className="servers-input" value={name} onChange={(e) => setName(e.target.value)} aria-label={t.newName} aria-invalid={!validFileName(name)} data-testid="hosting-rename-input" />
        {!validFileName(name) && <div className="servers-error" role="alert">{t.badName}</div>}
        <div className="servers-form__actions">
          <Button onClick={onClose}>{t.cancel}</Button>
          <Button type="submit" variant="primary" disabled={!ok} data-testid="hosting-rename-save">{t.save}</Button>
        </div>
      </form>
    </Dialog>
  );
}

function EditDialog({ uuid, file, onClose }: { uuid: string; file: RemoteFile; onClose: () => void }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const write = useFileWrite(uuid);
  useEffect(() => {
    let live = true;
    fileContents(uuid, file.path).then(
      (c) => live && setText(c),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [uuid, file.path]);
  return (
    <Dialog title={file.path} onClose={onClose} closeLabel={t.close} testId="hosting-edit-dialog">
      <div className="servers-form">
        {error ? <div className="servers-error" role="alert">{error}</div> : text === null ? <Spinner label={t.loading} /> : (
          <textarea className="servers-input servers-editor" value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} aria-label={file.name} data-testid="hosting-edit-text" />
        )}
        <div className="servers-form__actions">
          <Button onClick={onClose}>{t.cancel}</Button>
          <Button variant="primary" busy={write.isPending} disabled={text === null} onClick={() => write.mutate({ path: file.path, content: text ?? "" }, { onSuccess: () => { pushToast("success", t.saved); onClose(); }, onError: (e) => setError(errorText(e)) })} data-testid="hosting-edit-save">{t.save}</Button>
        </div>
      </div>
    </Dialog>
  );
}

function PullDialog({ uuid, dir, onClose }: { uuid: string; dir: string; onClose: () => void }) {
  const pull = useFilePull(uuid);
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const valid = /^https?:\/\/\S+$/.test(url.trim());
  return (
    <Dialog title={t.pull} onClose={onClose} closeLabel={t.close}>
      <form className="servers-form" onSubmit={(e) => { e.preventDefault(); if (valid) pull.mutate({ url: url.trim(), dir: "/" + joinPath(dir, ""), name: name.trim() }, { onSuccess: () => { pushToast("success", t.pulled); onClose(); } }); }}>
        <input className="servers-input" value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://…" aria-label={t.pullUrl} />
        <input className="servers-input" value={name} onChange={(e) => setName(e.target.value)} placeholder={t.pullName} aria-label={t.pullName} />
        {pull.isError && <div className="servers-error" role="alert">{errorText(pull.error)}</div>}
        <div className="servers-form__actions">
          <Button onClick={onClose}>{t.cancel}</Button>
          <Button type="submit" variant="primary" disabled={!valid} busy={pull.isPending}>{t.pullGo}</Button>
        </div>
      </form>
    </Dialog>
  );
}
