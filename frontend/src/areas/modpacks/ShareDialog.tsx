import { useState } from "react";
import { Check, FolderOpen, Library, PackagePlus, TriangleAlert } from "lucide-react";
import { errorText } from "../../bridge/call";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Spinner } from "../../ui/States";
import { formatMegabytes } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { usePublishActions, useSharePreview } from "./api";
import { loaderLabel } from "./format";

const t = ru.modpacks;

// A share manifest from a drop, a deep link or a typed path: what it would
// make first, then, on the player's word, the new pack in the library.
export function ShareDialog({ path, onClose, onOpenPack }: { path: string; onClose: () => void; onOpenPack: (packId: string) => void }) {
  const preview = useSharePreview(path);
  const { open } = usePublishActions();
  const [made, setMade] = useState<{ pack_id: string; name: string } | null>(null);
  const p = preview.data;
  const footer = made ? (
    <>
      <Button onClick={onClose}>{t.close}</Button>
      <Button variant="primary" icon={Library} onClick={() => onOpenPack(made.pack_id)} data-testid="modpacks-share-go">{t.shareGo}</Button>
    </>
  ) : (
    <>
      <Button onClick={onClose} disabled={open.isPending}>{t.cancel}</Button>
      <Button variant="primary" icon={PackagePlus} disabled={!p} busy={open.isPending} data-testid="modpacks-share-add"
        onClick={() => open.mutate(path, { onSuccess: setMade })}>
        {t.shareAdd}
      </Button>
    </>
  );
  return (
    <Dialog title={t.shareTitle} closeLabel={ru.app.close} onClose={() => { if (!open.isPending) onClose(); }} footer={footer} testId="modpacks-share-dialog">
      <div className="mp-share" data-testid="modpacks-share-preview" data-state={made ? "added" : preview.isError ? "refused" : p ? "ready" : "loading"}>
        <p className="mp-muted mp-share__path"><FolderOpen size={14} aria-hidden="true" /> {path}</p>
        {preview.isPending ? (
          <Spinner label={t.shareReading} />
        ) : preview.isError ? (
          <p className="mp-error" role="alert" data-testid="modpacks-share-refused">
            <TriangleAlert size={14} aria-hidden="true" /> {t.shareRefused}: {errorText(preview.error)}
          </p>
        ) : p ? (
          <>
            <h3 className="mp-share__name" data-testid="modpacks-share-name">{p.name}</h3>
            {p.short_description && <p className="mp-muted">{p.short_description}</p>}
            <div className="mp-card__meta">
              <span className="mp-chip">{p.minecraft_version}</span>
              <span className="mp-chip">{loaderLabel(p.modloader, p.modloader_version)}</span>
              {p.pack_version && <span className="mp-chip">{t.sharePackVersion(p.pack_version)}</span>}
              {p.recommended_ram ? <span className="mp-chip">{t.shareRam(formatMegabytes(p.recommended_ram))}</span> : null}
            </div>
            <h4 className="mp-share__h">{t.shareFiles(p.files.length)}</h4>
            {p.files.length ? (
              <ul className="mp-share__files" data-testid="modpacks-share-files">
                {p.files.map((f) => (
                  <li key={f.path} className="mp-share__file" data-testid="modpacks-share-file" data-path={f.path}>
                    <span className="mp-share__file-name">{f.name || f.path}</span>
                    <span className="mp-muted">{[f.version, t.kinds[f.type] ?? f.type, t.sources[f.source.toLowerCase()] ?? f.source].filter(Boolean).join(" · ")}</span>
                  </li>
                ))}
              </ul>
            ) : (
              <p className="mp-muted">{t.shareNoFiles}</p>
            )}
            <p className="mp-muted">{t.shareHint}</p>
          </>
        ) : null}
        {open.isError && <p className="mp-error" role="alert" data-testid="modpacks-share-error">{errorText(open.error)}</p>}
        {made && (
          <p className="mp-ok mp-share__done" data-testid="modpacks-share-added">
            <Check size={16} aria-hidden="true" /> {t.opened(made.name)}
          </p>
        )}
      </div>
    </Dialog>
  );
}
