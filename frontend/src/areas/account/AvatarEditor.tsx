import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { ImageUp } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { pushToast } from "../../ui/toasts";
import { useUploadAvatar } from "./api";
import { FileDrop } from "./FileDrop";
import { blobToBase64, cropFor, keepsOriginal, loadImage, renderCrop } from "./pictures";

const VIEW = 220;

interface Picked {
  file: File;
  url: string;
  img: HTMLImageElement;
}

// Choose a picture, frame a square of it (drag to move, slider to zoom),
// send the square; a small square picture left as it is goes unchanged.
export function AvatarEditor({ current, name }: { current?: string; name: string }) {
  const [picked, setPicked] = useState<Picked | null>(null);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const [error, setError] = useState<string | null>(null);
  const upload = useUploadAvatar();
  const drag = useRef<{ x: number; y: number; pan: { x: number; y: number } } | null>(null);

  useEffect(() => () => {
    if (picked) URL.revokeObjectURL(picked.url);
  }, [picked]);

  const choose = async (file: File) => {
    setError(null);
    const url = URL.createObjectURL(file);
    try {
      const img = await loadImage(url);
      setPicked({ file, url, img });
      setZoom(1);
      setPan({ x: 0, y: 0 });
    } catch {
      URL.revokeObjectURL(url);
      setError(ru.account.profile.avatarNotImage);
    }
  };

  const w = picked?.img.naturalWidth ?? 1;
  const h = picked?.img.naturalHeight ?? 1;
  const crop = cropFor(w, h, zoom, pan.x, pan.y);
  const k = VIEW / crop.side;

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { x: e.clientX, y: e.clientY, pan };
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const roomX = (w - crop.side) / 2 || 1;
    const roomY = (h - crop.side) / 2 || 1;
    setPan({ x: d.pan.x - (e.clientX - d.x) / k / roomX, y: d.pan.y - (e.clientY - d.y) / k / roomY });
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = 0.1;
    const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const m = moves[e.key];
    if (!m) return;
    e.preventDefault();
    setPan((p) => ({ x: Math.max(-1, Math.min(1, p.x + m[0])), y: Math.max(-1, Math.min(1, p.y + m[1])) }));
  };

  const send = async () => {
    if (!picked) return;
    setError(null);
    try {
      const blob = keepsOriginal(w, h, crop) ? picked.file : await renderCrop(picked.img, crop);
      const r = await upload.mutateAsync({ data: await blobToBase64(blob) });
      if (!r.status) throw new Error(r.message || r.error || ru.account.profile.uploadFailed);
      pushToast("success", ru.account.profile.avatarUploaded);
      setPicked(null);
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="account-avatar-editor">
      {picked ? (
        <div className="account-avatar-editor__crop">
          <div
            className="account-avatar-editor__view"
            style={{ width: VIEW, height: VIEW }}
            onPointerDown={onDown}
            onPointerMove={onMove}
            onPointerUp={() => (drag.current = null)}
            onKeyDown={onKey}
            tabIndex={0}
            role="img"
            aria-label={ru.account.profile.avatar}
            data-testid="profile-avatar-crop"
          >
            <img
              src={picked.url}
              alt=""
              draggable={false}
              style={{ width: w * k, height: h * k, transform: `translate(${-crop.x * k}px, ${-crop.y * k}px)` }}
            />
          </div>
          <label className="account-avatar-editor__zoom">
            {ru.account.profile.avatarZoom}
            <input
              type="range"
              min={1}
              max={4}
              step={0.05}
              value={zoom}
              onChange={(e) => setZoom(Number(e.currentTarget.value))}
              data-testid="profile-avatar-zoom"
            />
          </label>
          <div className="account__row">
            <Button variant="primary" icon={ImageUp} busy={upload.isPending} onClick={() => void send()} data-testid="profile-avatar-send">
              {ru.account.profile.avatarSend}
            </Button>
            <Button variant="ghost" onClick={() => setPicked(null)}>
              {ru.app.cancel}
            </Button>
          </div>
        </div>
      ) : (
        <FileDrop
          accept="image/png,image/jpeg"
          label={ru.account.profile.avatarDrop}
          button={ru.account.profile.avatarPick}
          onFile={(f) => void choose(f)}
          testId="profile-avatar-drop"
        >
          <img className="account-avatar-editor__current" src={current || undefined} alt={name} data-testid="profile-avatar-image" hidden={!current} />
        </FileDrop>
      )}
      {error && (
        <div className="kx-field__error" role="alert" data-testid="profile-avatar-error">
          {error}
        </div>
      )}
    </div>
  );
}
