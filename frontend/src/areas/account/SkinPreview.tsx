import { useEffect, useRef, useState } from "react";
import { ru } from "../../i18n/ru";
import { loadImage } from "./pictures";

// The skin seen from the front, drawn from the game's skin layout: head,
// body, arms and legs with their outer layer. A 64×32 skin has one arm and
// one leg, mirrored.
type Rect = [sx: number, sy: number, w: number, h: number, dx: number, dy: number, mirror?: boolean];

function parts(slim: boolean, legacy: boolean): Rect[] {
  const arm = slim ? 3 : 4;
  const base: Rect[] = [
    [8, 8, 8, 8, 4, 0],
    [20, 20, 8, 12, 4, 8],
    [44, 20, arm, 12, 4 - arm, 8],
    legacy ? [44, 20, arm, 12, 12, 8, true] : [36, 52, arm, 12, 12, 8],
    [4, 20, 4, 12, 4, 20],
    legacy ? [4, 20, 4, 12, 8, 20, true] : [20, 52, 4, 12, 8, 20],
    [40, 8, 8, 8, 4, 0],
  ];
  if (legacy) return base;
  return [
    ...base,
    [20, 36, 8, 12, 4, 8],
    [44, 36, arm, 12, 4 - arm, 8],
    [52, 52, arm, 12, 12, 8],
    [4, 36, 4, 12, 4, 20],
    [4, 52, 4, 12, 8, 20],
  ];
}

// origin: where the picture came from (src may be its data: copy).
export function SkinPreview({ src, slim, scale = 10, testId, origin }: { src: string; slim: boolean; scale?: number; testId?: string; origin?: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const [state, setState] = useState<"loading" | "drawn" | "failed">("loading");
  useEffect(() => {
    let live = true;
    setState("loading");
    loadImage(src)
      .then((img) => {
        const c = ref.current;
        const g = c?.getContext("2d");
        if (!live || !c || !g) return;
        g.clearRect(0, 0, c.width, c.height);
        g.imageSmoothingEnabled = false;
        const legacy = img.naturalHeight === 32;
        for (const [sx, sy, w, h, dx, dy, mirror] of parts(slim, legacy)) {
          const x = (dx + 4) * scale;
          g.save();
          if (mirror) {
            g.translate(x + w * scale, dy * scale);
            g.scale(-1, 1);
            g.drawImage(img, sx, sy, w, h, 0, 0, w * scale, h * scale);
          } else {
            g.drawImage(img, sx, sy, w, h, x, dy * scale, w * scale, h * scale);
          }
          g.restore();
        }
        setState("drawn");
      })
      .catch(() => live && setState("failed"));
    return () => {
      live = false;
    };
  }, [src, slim, scale]);
  return (
    <canvas
      ref={ref}
      className={`account-skin__canvas account-skin__canvas--${state}`}
      width={24 * scale}
      height={32 * scale}
      role="img"
      aria-label={ru.account.profile.skinCurrent}
      data-testid={testId}
      data-src={origin ?? src}
      data-state={state}
      data-kind="2d"
    />
  );
}
