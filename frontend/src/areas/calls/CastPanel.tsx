import { useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import { formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { Spinner } from "../../ui/States";
import { BroadcastViewer, castProfiles, emptyView, type CastProfile, type CastView } from "./broadcast";
import type { CallMedia } from "./media";
import type { Participant } from "./types";

const t = ru.calls;

// Another participant's screen broadcast, watched for as long as the panel
// is open: closing it leaves the broadcast.
export function CastPanel({ callID, host, media, onClose }: { callID: string; host: Participant | null; media: CallMedia; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const viewer = useRef<BroadcastViewer | null>(null);
  const [view, setView] = useState<CastView | null>(null);
  const [profile, setProfile] = useState<CastProfile>("game");
  const [askError, setAskError] = useState("");
  const hostID = host?.user_id ?? 0;

  useEffect(() => {
    if (!video.current || !hostID) return;
    const v = new BroadcastViewer(callID, hostID, media, video.current, setView);
    viewer.current = v;
    v.join().catch((e) => setView((cur) => ({ ...(cur ?? emptyView), phase: "failed", error: String(e) })));
    return () => {
      v.leave();
      viewer.current = null;
    };
  }, [callID, hostID, media]);

  // The broadcaster stopped showing the screen: the call says so first.
  const gone = host ? !host.screen || host.status !== "joined" : true;
  const phase = gone && view?.phase !== "failed" ? "ended" : (view?.phase ?? "joining");
  const note =
    phase === "joining" ? t.castJoining : phase === "connecting" ? t.castConnecting : phase === "none" ? t.castNone : phase === "ended" ? t.castEnded : phase === "failed" ? t.castFailed : "";

  return (
    <section className="calls-panel calls-cast" data-testid="call-cast-panel" data-phase={phase} data-asked={view?.asked ?? false} data-host={hostID} aria-label={t.castTitle(host?.login ?? "")}>
      <header className="calls-panel__head">
        <h2>{t.castTitle(host?.login ?? "")}</h2>
        <IconButton icon={X} label={t.castLeave} onClick={onClose} data-testid="call-cast-close" />
      </header>
      <div className="calls-cast__screen">
        <video ref={video} className="calls-cast__video" data-testid="call-cast-video" playsInline muted />
        {phase !== "live" && (
          <div className="calls-cast__over" data-testid="call-cast-note">
            {phase === "joining" || phase === "connecting" ? <Spinner label={note} /> : <span>{note}</span>}
            {phase === "failed" && view?.badFormat && <small>{t.castFormat(view.badFormat)}</small>}
            {phase === "failed" && view?.error && <small>{view.error}</small>}
          </div>
        )}
        {phase === "live" && <span className="calls-cast__live">{t.castLive}</span>}
      </div>
      {view && (view.width > 0 || view.received > 0) && (
        <div className="calls-cast__stats" data-testid="call-cast-stats" data-received={view.received} data-shown={view.shown} data-fps={view.fps} data-kbps={view.kbps}>
          <strong>{t.castStats(`${view.width}×${view.height}`, formatNumber(view.fps), formatNumber(view.kbps))}</strong>
          <span>{t.castFrames(formatNumber(view.received), formatNumber(view.shown), formatNumber(view.dropped))}</span>
          {view.codec && <span>{view.codec}</span>}
        </div>
      )}
      <label className="calls-field">
        <span>{t.castQuality}</span>
        <select
          value={profile}
          data-testid="call-cast-quality"
          disabled={phase !== "live"}
          onChange={(e) => {
            const p = e.target.value as CastProfile;
            setProfile(p);
            setAskError("");
            viewer.current?.ask(p).catch((err) => setAskError(String(err)));
          }}
        >
          {castProfiles.map((p) => (
            <option key={p} value={p}>{t.castProfiles[p]}</option>
          ))}
        </select>
        {askError && <small className="calls-field__hint">{askError}</small>}
      </label>
      <Button variant="secondary" icon={X} onClick={onClose} data-testid="call-cast-leave">{t.castLeave}</Button>
    </section>
  );
}
