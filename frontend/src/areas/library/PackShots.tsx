// The Screenshots tab: the pack's own pictures with their previews and a
// viewer, the pack's gallery (pictures and video links, up to ten) that
// goes with its publication, and the screenshots already in the catalog.
// Whatever removes something asks first.
import { useState } from "react";
import { ImagePlus, Link, Trash2 } from "lucide-react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { EmptyState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { shotsApi as mp } from "./api";
import type { PackFull } from "./types";

const t = ru.library.pack.shots;
const fail = (e: unknown) => pushToast("error", errorText(e));


interface LocalShot {
  name: string;
  size: number;
  preview: string;
}
interface GalleryItem {
  index: number;
  type: string;
  path?: string;
  url?: string;
  preview?: string;
}
interface PublishedShot {
  id: number;
  url: string;
  position: number;
}

type Asking = { kind: "item"; index: number } | { kind: "published"; id: number } | null;

export function PackShots({ full }: { full: PackFull }) {
  const id = full.packId;
  const qc = useQueryClient();
  const key = ["library", "pack", id, "shots"];
  const local = useQuery({ queryKey: [...key, "local"], queryFn: async () => (await mp.local<LocalShot[] | null>(id)) ?? [] });
  const gallery = useQuery({ queryKey: [...key, "gallery"], queryFn: async () => (await mp.gallery<GalleryItem[] | null>(id)) ?? [] });
  const published = useQuery({
    queryKey: [...key, "published"],
    enabled: !!full.meta.published,
    retry: false,
    queryFn: async () => (await mp.published<PublishedShot[] | null>(id)) ?? [],
  });
  const setGallery = (items: GalleryItem[] | null) => qc.setQueryData([...key, "gallery"], items ?? []);
  const addShot = useMutation({ mutationFn: (name: string) => mp.addShot<GalleryItem[]>(id, name), onSuccess: setGallery });
  const addVideo = useMutation({ mutationFn: (link: string) => mp.addVideo<GalleryItem[]>(id, link), onSuccess: setGallery });
  const removeItem = useMutation({ mutationFn: (index: number) => mp.removeItem<GalleryItem[]>(id, index), onSuccess: setGallery });
  const deletePublished = useMutation({
    mutationFn: (shot: number) => mp.deletePublished<null>(id, shot),
    onSuccess: () => void qc.invalidateQueries({ queryKey: [...key, "published"] }),
  });
  const [viewing, setViewing] = useState<{ name: string; src: string } | null>(null);
  const [asking, setAsking] = useState<Asking>(null);
  const [link, setLink] = useState("");
  const view = async (name: string) => {
    try {
      setViewing({ name, src: await mp.data<string>(id, name) });
    } catch (e) {
      fail(e);
    }
  };
  const confirm = async () => {
    if (!asking) return;
    try {
      if (asking.kind === "item") await removeItem.mutateAsync(asking.index);
      else await deletePublished.mutateAsync(asking.id);
      pushToast("success", t.removed);
      setAsking(null);
    } catch (e) {
      fail(e);
    }
  };
  const canEdit = full.catEdit;
  return (
    <div className="library-shots">
      <section className="library-card" data-testid="pack-shots-local">
        <h2>{t.local}</h2>
        {local.isPending ? (
          <Spinner label={ru.app.loading} />
        ) : !local.data?.length ? (
          <EmptyState title={t.noLocal} />
        ) : (
          <div className="library-thumbs">
            {local.data.map((s) => (
              <figure key={s.name} className="library-thumb" data-testid="pack-shot" data-name={s.name}>
                <button type="button" className="library-thumb__img" onClick={() => void view(s.name)} aria-label={t.open(s.name)}>
                  <img src={s.preview} alt="" loading="lazy" />
                </button>
                {canEdit && (
                  <Button variant="ghost" icon={ImagePlus} onClick={() => addShot.mutateAsync(s.name).catch(fail)} data-testid="pack-shot-to-gallery">
                    {t.toGallery}
                  </Button>
                )}
              </figure>
            ))}
          </div>
        )}
      </section>
      <section className="library-card" data-testid="pack-gallery">
        <h2>{t.gallery}</h2>
        {canEdit && (
          <form
            className="library-import__path"
            onSubmit={(e) => {
              e.preventDefault();
              addVideo
                .mutateAsync(link.trim())
                .then(() => setLink(""))
                .catch(fail);
            }}
          >
            <Field label={t.video} hint={t.videoHint} testId="pack-gallery-video">
              {({ id: fieldId, describedBy }) => <input id={fieldId} className="library-input" aria-describedby={describedBy} value={link} onChange={(e) => setLink(e.currentTarget.value)} />}
            </Field>
            <Button type="submit" icon={Link} busy={addVideo.isPending} disabled={!link.trim()} data-testid="pack-gallery-video-add">
              {t.addVideo}
            </Button>
          </form>
        )}
        {gallery.isPending ? (
          <Spinner label={ru.app.loading} />
        ) : !gallery.data?.length ? (
          <p className="library-muted">{t.noGallery}</p>
        ) : (
          <ul className="library-simple">
            {gallery.data.map((g) => (
              <li key={`${g.index}:${g.path ?? g.url}`} className="library-file" data-testid="pack-gallery-item" data-type={g.type}>
                {g.preview ? <img className="library-file__icon" src={g.preview} alt="" /> : <span className="library-file__icon library-icon--none" aria-hidden="true" />}
                <div className="library-file__name">
                  <strong>{g.type === "video" ? t.videoItem : t.pictureItem}</strong>
                  <span className="library-muted library-mono">{g.url || g.path}</span>
                </div>
                {canEdit && (
                  <Button variant="ghost" icon={Trash2} onClick={() => setAsking({ kind: "item", index: g.index })} data-testid="pack-gallery-remove">
                    {ru.library.pack.deleteFile}
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
      {full.meta.published && (
        <section className="library-card" data-testid="pack-shots-published">
          <h2>{t.published}</h2>
          {published.isPending ? (
            <Spinner label={ru.app.loading} />
          ) : published.isError ? (
            <p className="library-refusal">{errorText(published.error)}</p>
          ) : !published.data.length ? (
            <p className="library-muted">{t.noPublished}</p>
          ) : (
            <div className="library-thumbs">
              {published.data.map((s) => (
                <figure key={s.id} className="library-thumb" data-testid="pack-shot-published" data-id={s.id}>
                  <img src={s.url} alt="" loading="lazy" />
                  {canEdit && (
                    <Button variant="ghost" icon={Trash2} onClick={() => setAsking({ kind: "published", id: s.id })} data-testid="pack-shot-published-delete">
                      {t.deletePublished}
                    </Button>
                  )}
                </figure>
              ))}
            </div>
          )}
        </section>
      )}
      {viewing && (
        <Dialog title={viewing.name} onClose={() => setViewing(null)} closeLabel={ru.app.close} testId="pack-shot-view">
          <img className="library-shot-big" src={viewing.src} alt={viewing.name} />
        </Dialog>
      )}
      {asking && (
        <Dialog
          title={asking.kind === "item" ? t.removeItemTitle : t.deletePublishedTitle}
          onClose={() => setAsking(null)}
          closeLabel={ru.app.close}
          testId="pack-shots-confirm"
          footer={
            <>
              <Button onClick={() => setAsking(null)}>{ru.app.cancel}</Button>
              <Button variant="danger" icon={Trash2} busy={removeItem.isPending || deletePublished.isPending} onClick={() => void confirm()} data-testid="pack-shots-confirm-yes">
                {ru.library.pack.deleteFile}
              </Button>
            </>
          }
        >
          <p>{asking.kind === "item" ? t.removeItemText : t.deletePublishedText}</p>
        </Dialog>
      )}
    </div>
  );
}
