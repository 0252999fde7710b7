import { useCallback, useEffect, useState, type WheelEvent } from "react";
import { ChevronLeft, ChevronRight, Download, Maximize2, Minus, Plus, X } from "lucide-react";
import { errorText, method } from "../../bridge/call";
import { heldEvent } from "../../bridge/heldEvent";
import { ru } from "../../i18n/ru";
import { IconButton } from "../../ui/Button";
import { EmptyState } from "../../ui/States";
import { callWindow } from "./api";
import { clampZoom, nextIndex, viewerItems, type ViewerItem } from "./viewer";
import "./calls.css";

const t = ru.calls.viewer;
const saveAttachment = method("messenger", "Service", "SaveAttachment");
const hide = method("appwindows", "ChildWindowApp", "Hide");
const toggleFullscreen = method("appwindows", "ChildWindowApp", "ToggleFullscreen");
// The first request comes as the window opens, before the first render on
// a busy machine; it waits here for the view.
const useShownMedia = heldEvent<{ type: string; data: unknown }>("window:ipc", (m) => m?.type === "show_media");

// The media viewer: a picture or a video from the messenger, with zoom,
// the neighbours of a set, and saving a copy. The window stays alive
// hidden between uses, so closing only hides it.
export function MediaViewer() {
  const [items, setItems] = useState<ViewerItem[]>([]);
  const [index, setIndex] = useState(0);
  const [zoom, setZoom] = useState(1);
  const [note, setNote] = useState("");

  const shown = useShownMedia();
  useEffect(() => {
    if (!shown) return;
    const got = viewerItems(shown.data);
    if (!got.items.length) return;
    setItems(got.items);
    setIndex(got.index);
    setZoom(1);
    setNote("");
  }, [shown]);

  const item = items[index];
  useEffect(() => {
    // A title that did not take changes nothing the viewer shows.
    // The window adds the launcher's name itself.
    if (item) void callWindow.setTitle(item.name || t.title).catch(() => undefined);
  }, [item]);

  const step = useCallback((d: number) => {
    setIndex((i) => nextIndex(i, d, items.length));
    setZoom(1);
  }, [items.length]);
  const close = () => void hide<void>().catch(() => undefined);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "ArrowRight") step(1);
      else if (e.key === "ArrowLeft") step(-1);
      else if (e.key === "Escape") close();
      else if (e.key === "+" || e.key === "=") setZoom((z) => clampZoom(z * 1.25));
      else if (e.key === "-") setZoom((z) => clampZoom(z / 1.25));
      else if (e.key === "0") setZoom(1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [step]);

  const save = async () => {
    if (!item?.id) return;
    try {
      const path = await saveAttachment<string>(item.id, item.name);
      if (path) setNote(t.saved(path));
    } catch (e) {
      setNote(errorText(e));
    }
  };
  const onWheel = (e: WheelEvent) => setZoom((z) => clampZoom(z * (e.deltaY < 0 ? 1.1 : 1 / 1.1)));

  return (
    <div className="calls-viewer" data-testid="viewer" data-index={index} data-count={items.length} data-zoom={zoom.toFixed(2)}>
      <header className="calls-viewer__bar">
        <span className="calls-viewer__name" data-testid="viewer-name">{item?.name ?? ""}</span>
        {items.length > 1 && <span className="calls-viewer__count">{t.position(index + 1, items.length)}</span>}
        <span className="calls-viewer__tools">
          {item?.kind === "image" && (
            <>
              <IconButton icon={Minus} label={t.zoomOut} onClick={() => setZoom((z) => clampZoom(z / 1.25))} data-testid="viewer-zoom-out" />
              <span className="calls-viewer__zoom">{Math.round(zoom * 100)}%</span>
              <IconButton icon={Plus} label={t.zoomIn} onClick={() => setZoom((z) => clampZoom(z * 1.25))} data-testid="viewer-zoom-in" />
            </>
          )}
          {item?.id ? <IconButton icon={Download} label={t.save} onClick={() => void save()} data-testid="viewer-save" /> : null}
          <IconButton icon={Maximize2} label={t.fullscreen} onClick={() => void toggleFullscreen<void>().catch(() => undefined)} />
          <IconButton icon={X} label={t.close} onClick={close} data-testid="viewer-close" />
        </span>
      </header>
      <main className="calls-viewer__stage" onWheel={item?.kind === "image" ? onWheel : undefined} onDoubleClick={() => setZoom(1)}>
        {!item && <EmptyState title={t.empty} />}
        {item?.kind === "image" && <img src={item.url} alt={item.name} data-testid="viewer-image" style={{ transform: `scale(${zoom})` }} draggable={false} />}
        {item?.kind === "video" && <video src={item.url} controls autoPlay data-testid="viewer-video" />}
        {items.length > 1 && (
          <>
            <IconButton icon={ChevronLeft} label={t.previous} className="calls-viewer__nav calls-viewer__nav--prev" onClick={() => step(-1)} data-testid="viewer-prev" />
            <IconButton icon={ChevronRight} label={t.next} className="calls-viewer__nav calls-viewer__nav--next" onClick={() => step(1)} data-testid="viewer-next" />
          </>
        )}
      </main>
      {note && <p className="calls-viewer__note" role="status" data-testid="viewer-note">{note}</p>}
    </div>
  );
}
