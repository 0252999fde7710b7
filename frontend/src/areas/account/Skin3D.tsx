import { useEffect, useRef, useState } from "react";
import { ru } from "../../i18n/ru";
import { SkinPreview } from "./SkinPreview";

type State = "loading" | "drawn" | "failed";

// The skin on a turning 3D figure (skinview3d, loaded with the page that
// needs it); where the web view has no WebGL, the flat front view.
export function Skin3D({ src, slim, testId, origin }: { src: string; slim: boolean; testId: string; origin: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const [state, setState] = useState<State>("loading");
  const [flat, setFlat] = useState(false);

  useEffect(() => {
    let live = true;
    let viewer: { dispose(): void } | null = null;
    setState("loading");
    void import("skinview3d")
      .then(async ({ SkinViewer, WalkingAnimation }) => {
        if (!live || !ref.current) return;
        const v = new SkinViewer({ canvas: ref.current, width: 240, height: 320 });
        viewer = v;
        v.autoRotate = true;
        v.autoRotateSpeed = 0.6;
        v.animation = new WalkingAnimation();
        v.animation.speed = 0.5;
        v.zoom = 0.85;
        await v.loadSkin(src, { model: slim ? "slim" : "default" });
        if (live) setState("drawn");
      })
      .catch(() => {
        if (live) setFlat(true);
      });
    return () => {
      live = false;
      viewer?.dispose();
    };
  }, [src, slim]);

  if (flat) return <SkinPreview src={src} slim={slim} testId={testId} origin={origin} />;
  return (
    <canvas
      ref={ref}
      className="account-skin__canvas account-skin__canvas--3d"
      width={240}
      height={320}
      role="img"
      aria-label={ru.account.profile.skinCurrent}
      data-testid={testId}
      data-src={origin}
      data-state={state}
      data-kind="3d"
    />
  );
}
