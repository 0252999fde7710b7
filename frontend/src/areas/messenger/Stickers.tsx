import { useEffect, useRef, useState } from "react";
import { ArrowUp, Plus, Sticker as StickerIcon, Trash2 } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useMyStickerPacks, useStickerImage, useStickerPack, useStickerPackOps, useStickerStore } from "./api";
import type { Sticker, StickerPack } from "./types";

const t = ru.messenger;

export function StickerImage({ sticker, size }: { sticker: Sticker | undefined; size: number }) {
  const img = useStickerImage(sticker?.preview || sticker?.url);
  const label = sticker?.emoji ? t.stickerWith(sticker.emoji) : t.sticker;
  return img.data ? (
    <img src={img.data} alt={label} width={size} height={size} className="msgr-sticker__img" data-testid="messenger-sticker-img" />
  ) : (
    <span className="msgr-sticker__wait" style={{ width: size, height: size }} aria-label={label} role="img">
      {sticker?.emoji ?? ""}
    </span>
  );
}

// A sticker in a message: the message carries only its id; the picture
// comes from the packs the account has (or the one the sticker is from).
export function MessageSticker({ id }: { id: number }) {
  const mine = useMyStickerPacks();
  const sticker = (mine.data ?? []).flatMap((p) => p.stickers ?? []).find((s) => s.id === id);
  return (
    <span className="msgr-sticker" data-testid="messenger-sticker" data-sticker={id}>
      <StickerImage sticker={sticker} size={128} />
    </span>
  );
}

function PackStickers({ pack, onPick }: { pack: StickerPack; onPick: (s: Sticker) => void }) {
  const full = useStickerPack(pack.id, pack);
  if (full.isPending) return <Spinner label={t.loading} />;
  if (full.isError) return <ErrorState title={t.loadFailed} message={errorText(full.error)} onRetry={() => void full.refetch()} retryLabel={t.retry} />;
  return (
    <div className="msgr-stickers__grid" role="group" aria-label={pack.title}>
      {(full.data?.stickers ?? []).map((s) => (
        <button
          key={s.id}
          type="button"
          className="msgr-stickers__item"
          aria-label={s.emoji ? t.stickerWith(s.emoji) : t.sticker}
          onClick={() => onPick(s)}
          data-testid="messenger-sticker-pick"
          data-sticker={s.id}
        >
          <StickerImage sticker={s} size={64} />
        </button>
      ))}
    </div>
  );
}

function Store() {
  const store = useStickerStore(true);
  const ops = useStickerPackOps();
  if (store.isPending) return <Spinner label={t.loading} />;
  if (store.isError) return <ErrorState title={t.loadFailed} message={errorText(store.error)} onRetry={() => void store.refetch()} retryLabel={t.retry} />;
  return (
    <ul className="msgr-stickers__store">
      {(store.data ?? []).map((p) => (
        <li key={p.id} className="msgr-stickers__pack" data-testid="messenger-store-pack" data-pack={p.id} data-installed={p.installed}>
          <span className="msgr-stickers__pack-main">
            <strong>{p.title}</strong>
            <span>{t.stickerCount(p.sticker_count)}</span>
          </span>
          <button
            type="button"
            className="msgr-linkbtn"
            onClick={() => ops.install(p.id, !p.installed).catch((e: unknown) => pushToast("error", errorText(e)))}
            data-testid="messenger-store-install"
          >
            {p.installed ? <Trash2 size={14} aria-hidden="true" /> : <Plus size={14} aria-hidden="true" />} {p.installed ? t.uninstall : t.install}
          </button>
        </li>
      ))}
    </ul>
  );
}

// The composer's sticker panel: the account's packs (recent first), each
// movable to the top, and the store.
export function StickerPanel({ recent, onPick, onClose }: { recent: number[]; onPick: (s: Sticker) => void; onClose: () => void }) {
  const mine = useMyStickerPacks();
  const ops = useStickerPackOps();
  const [tab, setTab] = useState<"mine" | "store">("mine");
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    // The composer's own button toggles the panel itself.
    const onDown = (e: PointerEvent) => {
      const at = e.target as Element;
      if (ref.current && !ref.current.contains(at) && !at.closest?.("[data-testid=messenger-sticker-button]")) onClose();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onDown);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onDown);
    };
  }, [onClose]);
  const packs = [...(mine.data ?? [])].sort((a, b) => (a.position ?? 0) - (b.position ?? 0));
  const all = packs.flatMap((p) => p.stickers ?? []);
  const recentStickers = recent.map((id) => all.find((s) => s.id === id)).filter((s): s is Sticker => !!s);
  return (
    <div className="msgr-stickers" ref={ref} role="dialog" aria-label={t.stickers} data-testid="messenger-stickers">
      <div className="msgr-stickers__tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "mine"} onClick={() => setTab("mine")}>
          {t.myPacks}
        </button>
        <button type="button" role="tab" aria-selected={tab === "store"} onClick={() => setTab("store")} data-testid="messenger-sticker-store">
          {t.stickerStore}
        </button>
      </div>
      <div className="msgr-stickers__body">
        {tab === "store" ? (
          <Store />
        ) : mine.isPending ? (
          <Spinner label={t.loading} />
        ) : mine.isError ? (
          <ErrorState title={t.loadFailed} message={errorText(mine.error)} onRetry={() => void mine.refetch()} retryLabel={t.retry} />
        ) : packs.length === 0 ? (
          <EmptyState icon={StickerIcon} title={t.noPacks} />
        ) : (
          <>
            {recentStickers.length > 0 && (
              <section data-testid="messenger-recent">
                <h3 className="msgr-stickers__title">{t.recentStickers}</h3>
                <div className="msgr-stickers__grid">
                  {recentStickers.map((s) => (
                    <button
                      key={s.id}
                      type="button"
                      className="msgr-stickers__item"
                      aria-label={s.emoji ? t.stickerWith(s.emoji) : t.sticker}
                      onClick={() => onPick(s)}
                      data-sticker={s.id}
                    >
                      <StickerImage sticker={s} size={64} />
                    </button>
                  ))}
                </div>
              </section>
            )}
            {packs.map((p, i) => (
              <section key={p.id} data-testid="messenger-pack" data-pack={p.id}>
                <h3 className="msgr-stickers__title">
                  {p.title}
                  {i > 0 && (
                    <button
                      type="button"
                      className="msgr-iconbtn"
                      aria-label={t.moveUp(p.title)}
                      title={t.moveUp(p.title)}
                      onClick={() => ops.reorder([p.id, ...packs.filter((x) => x.id !== p.id).map((x) => x.id)]).catch((e: unknown) => pushToast("error", errorText(e)))}
                    >
                      <ArrowUp size={14} />
                    </button>
                  )}
                </h3>
                <PackStickers pack={p} onPick={onPick} />
              </section>
            ))}
          </>
        )}
      </div>
    </div>
  );
}
