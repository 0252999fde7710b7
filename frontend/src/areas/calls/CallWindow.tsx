import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { AppWindow, Headphones, HeadphoneOff, History, MessageSquare, Mic, MicOff, Minus, MonitorPlay, Phone, PhoneIncoming, PhoneOff, Settings2, Tv, UserMinus, UserPlus, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { ErrorNote } from "../../ui/ErrorNote";
import { ErrorState, Spinner } from "../../ui/States";
import { calls, callWindow, stream } from "./api";
import { BroadcastHost } from "./broadcast";
import { CastPanel } from "./CastPanel";
import { CallAvatar } from "./CallAvatar";
import { CallMedia, type MediaView } from "./media";
import { endedText, joinedOthers, meIn, titleOf } from "./model";
import { uplinkGrade } from "./pcm";
import type { Call, CallEvent, CallMode, Capability, ChildInit, Connect, Participant, StreamCapabilities, StreamStats } from "./types";
import { HistoryPanel } from "./HistoryPanel";
import { useSharedWatch, WatchPanel } from "./WatchPanel";
import "./calls.css";

const t = ru.calls;
// A call that did not happen stays on screen this long with its reason.
const endedShowMs = 4000;
// The server hears how the call goes this often.
const heartbeatMs = 5000;
// A call nobody answers ends this long after it started ringing.
const ringMs = 45000;

type Phase = "ringing" | "calling" | "lobby" | "live" | "ended";

function phaseOf(mode: CallMode): Phase {
  return mode === "incoming" ? "ringing" : mode === "outgoing" ? "calling" : "lobby";
}

export function CallWindow() {
  const [init, setInit] = useState<ChildInit | null>(null);
  const [call, setCall] = useState<Call | null>(null);
  const [connect, setConnect] = useState<Connect | null>(null);
  const [loadError, setLoadError] = useState("");
  const [phase, setPhase] = useState<Phase>("lobby");
  const [ended, setEnded] = useState("");
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState("");
  // The request and code of the last signal the server refused, its details.
  const [signalRefusal, setSignalRefusal] = useState<string | undefined>(undefined);
  const [muted, setMuted] = useState(false);
  const [deafened, setDeafened] = useState(false);
  const [view, setView] = useState<MediaView>({ levels: {}, speaking: {}, links: {}, micError: "", hub: false });
  const [serverUp, setServerUp] = useState(true);
  const [panel, setPanel] = useState<"none" | "devices" | "watch" | "history" | "cast">("none");
  // Whose broadcast the cast panel shows.
  const [castOf, setCastOf] = useState(0);
  // This window's own broadcast runs (started elsewhere; this platform cannot start one).
  const [casting, setCasting] = useState(false);
  const media = useRef<CallMedia | null>(null);

  useEffect(() => {
    callWindow.init().then(setInit, (e) => setLoadError(errorText(e)));
  }, []);
  useEvent<ChildInit>("window:init", (i) => setInit((cur) => cur ?? i));

  const callID = init?.call_id ?? "";
  useEffect(() => {
    if (!callID) return;
    calls.get(callID).then(
      (r) => {
        setCall(r.call);
        setConnect(r.connect ?? null);
        setPhase(phaseOf((init?.call_mode as CallMode) || "join"));
        const over = endedText(r.call, meIn(r.call, r.connect ?? null)?.user_id ?? 0);
        if (over) finish(over);
      },
      (e) => setLoadError(errorText(e)),
    );
    // The call's first record decides; later ones come as events.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [callID]);

  const me = meIn(call, connect);
  const myID = me?.user_id ?? 0;

  useEffect(() => {
    if (call) void callWindow.setTitle(t.windowTitle(titleOf(call, myID)));
  }, [call, myID]);

  const closing = useRef(0);
  const finish = useCallback((text: string) => {
    media.current?.stop();
    media.current = null;
    setPhase("ended");
    setEnded(text);
    window.clearTimeout(closing.current);
    closing.current = window.setTimeout(() => void callWindow.close(), text === t.ended ? 0 : endedShowMs);
  }, []);

  // A call started or answered while this window is open comes to it: the
  // last call's end it may still show, and its own close, give way to it.
  useEvent<{ type?: string; data?: { call_id?: string; mode?: string } | null }>("window:ipc", (m) => {
    const next = m?.type === "switch_call" ? m.data?.call_id : undefined;
    if (!next || next === callID) return;
    window.clearTimeout(closing.current);
    media.current?.stop();
    media.current = null;
    setCall(null);
    setConnect(null);
    setEnded("");
    setLoadError("");
    setActionError("");
    setPanel("none");
    setPhase("lobby");
    setInit((cur) => (cur ? { ...cur, call_id: next, call_mode: m?.data?.mode ?? "" } : cur));
  });

  // The media start once this client is in the call (the caller at once).
  const startMedia = useCallback(
    async (c: Connect, uid: number) => {
      if (media.current || !callID) return;
      const m = new CallMedia(callID, uid, setView);
      media.current = m;
      m.setMuted(muted);
      await m.start(c, localStorage.getItem("kx.calls.input") ?? "");
    },
    [callID, muted],
  );

  useEffect(() => {
    if (!call || !connect || !myID) return;
    if (phase === "calling" || phase === "live") void startMedia(connect, myID);
    media.current?.sync(joinedOthers(call, myID));
  }, [call, connect, myID, phase, startMedia]);

  useEffect(() => () => media.current?.stop(), []);

  const onCall = (e: CallEvent, ended: boolean) => {
    if (!e.call || e.call.id !== callID) return;
    setCall((cur) => (cur && cur.version > e.call!.version ? cur : e.call!));
    if (ended) {
      finish(endedText(e.call, myID) || t.ended);
      return;
    }
    // The one called answered: the caller's ringing is over.
    if (phase === "calling" && joinedOthers(e.call, myID).length > 0) setPhase("live");
  };
  useEvent<CallEvent>("calls:state", (e) => onCall(e, false));
  useEvent<CallEvent>("calls:ended", (e) => onCall(e, true));
  useEvent<{ connected: boolean }>("calls:ws", (s) => setServerUp(s.connected));
  // A signal the server would not pass on: the link it was for may not
  // come up, and the player should know why the call stays silent.
  useEvent<{ request_id?: string; code?: string }>("calls:signal_error", (e) => {
    const code = e?.code ?? "";
    setActionError(code === "rate_limited" ? t.signalLimited : t.signalFailed);
    setSignalRefusal(`${e?.request_id ?? ""}: ${code}`);
  });

  useEffect(() => {
    if (phase !== "calling" || !callID) return;
    const id = window.setTimeout(() => void calls.leave(callID, "timeout").catch(() => undefined), ringMs);
    return () => window.clearTimeout(id);
  }, [phase, callID]);

  // A video someone picks opens the panel for everyone.
  const watch = useSharedWatch(callID, phase === "live");
  const watching = watch?.state.content_id ?? "";
  useEffect(() => {
    if (watching) setPanel("watch");
  }, [watching]);

  // Heartbeats while in the call.
  useEffect(() => {
    if (phase !== "live" && phase !== "calling") return;
    const id = window.setInterval(async () => {
      const m = media.current;
      if (!m) return;
      const q = await m.quality().catch(() => ({ transport: "none", quality: null }));
      void calls.heartbeat(callID, q.transport, m.speakingNow(), q.quality ? JSON.stringify(q.quality) : "", muted, deafened, casting).catch(() => undefined);
    }, heartbeatMs);
    return () => window.clearInterval(id);
  }, [phase, callID, muted, deafened, casting]);

  useEffect(() => {
    void stream.active().then(setCasting, () => undefined);
  }, []);
  useEvent<{ state?: string }>("stream:state", (st) => setCasting(st.state === "live"));
  // Participants see the broadcast on this window's tile.
  useEffect(() => {
    if (phase === "live" && callID) void calls.setMedia(callID, muted, deafened, casting).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [casting, phase, callID]);
  // Viewers' requests are answered whenever this window broadcasts.
  useEffect(() => {
    if (phase !== "live" || !connect || !callID) return;
    const host = new BroadcastHost(callID, connect);
    host.start();
    return () => host.stop();
  }, [phase, connect, callID]);

  const act = async (fn: () => Promise<void>) => {
    setBusy(true);
    setActionError("");
    setSignalRefusal(undefined);
    try {
      await fn();
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const answer = (how: "accept" | "join") =>
    act(async () => {
      const r = how === "accept" ? await calls.accept(callID) : await calls.join(callID);
      if (r.call?.id) setCall(r.call);
      const c = r.connect ?? connect;
      if (c) setConnect(c);
      setPhase("live");
    });
  // A call this client is still in, whose window was closed and is opened
  // again from the main window ("join"): it goes straight back in.
  const rejoined = useRef("");
  useEffect(() => {
    if (phase !== "lobby" || !call || rejoined.current === call.id || call.status !== "active") return;
    if (me?.status !== "joined" || init?.call_mode !== "join") return;
    rejoined.current = call.id;
    void answer("join");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase, call, me?.status, init?.call_mode]);
  const decline = () =>
    act(async () => {
      await calls.decline(callID);
      finish(t.declinedByYou);
    });
  const hangUp = () =>
    act(async () => {
      await calls.leave(callID, phase === "calling" ? "cancelled" : "hangup");
      // "calls:ended" closes the window; a call that goes on without us
      // sends none, so the window goes now.
      if (call && joinedOthers(call, myID).length > 1) finish(t.ended);
    });

  // The state comes back as "calls:state"; the window waits for it.
  const kick = (userID: number) => act(() => calls.kick(callID, userID));
  const invite = (userID: number) => act(() => calls.invite(callID, [userID]));
  // Who started a group call decides who is in it.
  const manages = call?.kind === 2 && call.initiator_user_id === myID && (phase === "live" || phase === "calling");

  const toggleMute = () => {
    const next = !muted;
    setMuted(next);
    media.current?.setMuted(next || deafened);
    void calls.setMedia(callID, next, deafened, casting).catch((e) => setActionError(errorText(e)));
  };
  const toggleDeafen = () => {
    const next = !deafened;
    setDeafened(next);
    media.current?.setDeafened(next);
    media.current?.setMuted(next || muted);
    void calls.setMedia(callID, muted, next, casting).catch((e) => setActionError(errorText(e)));
  };

  if (loadError) return <div className="calls-window calls-center"><ErrorState title={t.loadFailed} message={loadError} /></div>;
  if (!call) return <div className="calls-window calls-center"><Spinner label={t.loading} /></div>;

  const participants = (call.participants ?? []).filter((p) => p.status !== "left" || p.user_id === myID);
  const others = participants.filter((p) => p.user_id !== myID);
  const links = Object.values(view.links);
  const reconnecting = !serverUp || links.includes("reconnecting");
  let status: string;
  if (phase === "ended") status = ended;
  else if (phase === "ringing") status = t.incoming;
  else if (phase === "calling") status = t.outgoing;
  else if (phase === "lobby") status = t.join;
  else if (!serverUp) status = t.serverLost;
  else if (links.includes("reconnecting")) status = t.reconnecting;
  else if (links.length === 0 || links.includes("connecting")) status = t.connecting;
  else status = t.inCall;

  return (
    <div className="calls-window" data-testid="call-window" data-phase={phase} data-call={call.id} data-mode={init?.call_mode ?? ""}>
      <header className="calls-head">
        <div className="calls-head__who">
          <span className="calls-head__title" data-testid="call-title">{titleOf(call, myID)}</span>
          <span className={`calls-head__status${reconnecting ? " calls-head__status--warn" : ""}`} data-testid="call-status" data-reconnecting={reconnecting} role="status">
            {status}
          </span>
        </div>
        {(phase === "live" || phase === "calling") && <CallTimer call={call} />}
        {phase !== "ended" && (
          <IconButton icon={History} label={t.history} aria-pressed={panel === "history"} onClick={() => setPanel(panel === "history" ? "none" : "history")} data-testid="call-history-toggle" />
        )}
        {call.conversation_id > 0 && (
          <IconButton icon={MessageSquare} label={t.openChat} onClick={() => void callWindow.toMain(call.conversation_id).catch((e: unknown) => setActionError(errorText(e)))} data-testid="call-open-chat" />
        )}
        <IconButton icon={AppWindow} label={t.toLauncher} onClick={() => void callWindow.toMain().catch((e: unknown) => setActionError(errorText(e)))} data-testid="call-to-launcher" />
        <IconButton icon={Minus} label={t.minimise} onClick={() => void callWindow.minimise().catch(() => undefined)} data-testid="call-minimise" />
      </header>

      <main className={`calls-main${panel !== "none" && phase !== "ended" ? ` calls-main--side calls-main--${panel}` : ""}`}>
        {phase === "ended" ? (
          <div className="calls-ended" data-testid="call-ended">
            <span className="calls-ended__icon"><PhoneOff size={28} aria-hidden="true" /></span>
            <strong>{ended}</strong>
            <span>{titleOf(call, myID)}</span>
          </div>
        ) : (
        <ul className="calls-grid" data-testid="call-participants" aria-label={t.participants(participants.length)}>
          {participants.map((p) => (
            <ParticipantTile
              key={p.user_id}
              p={p}
              mine={p.user_id === myID}
              level={view.levels[p.user_id] ?? 0}
              speaking={!!view.speaking[p.user_id] && !(p.user_id === myID ? muted || deafened : p.muted)}
              link={p.user_id === myID ? undefined : view.links[p.user_id]}
              ringing={phase === "ringing" && p.user_id === call.initiator_user_id}
              onKick={manages && p.user_id !== myID && (p.status === "joined" || p.status === "ringing") ? () => void kick(p.user_id) : undefined}
              onInvite={manages && p.user_id !== myID && p.status !== "joined" && p.status !== "ringing" ? () => void invite(p.user_id) : undefined}
              onWatchCast={phase === "live" && p.screen && p.user_id !== myID && p.status === "joined" ? () => { setCastOf(p.user_id); setPanel("cast"); } : undefined}
              compact={panel !== "none"}
              busy={busy}
            />
          ))}
        </ul>
        )}
        {panel === "watch" && phase === "live" && <WatchPanel callID={call.id} participants={participants} watch={watch} onClose={() => setPanel("none")} />}
        {panel === "history" && phase !== "ended" && <HistoryPanel conversationID={call.conversation_id} myID={myID} onClose={() => setPanel("none")} />}
        {panel === "devices" && phase !== "ended" && <DevicesPanel media={media.current} connect={connect} onClose={() => setPanel("none")} />}
        {panel === "cast" && phase === "live" && media.current && castOf > 0 && (
          <CastPanel
            key={castOf}
            callID={call.id}
            host={participants.find((p) => p.user_id === castOf) ?? null}
            media={media.current}
            onClose={() => setPanel("none")}
          />
        )}
      </main>

      {view.micError && <p className="calls-error" role="alert" data-testid="call-mic-error">{t.micFailed(view.micError)}</p>}
      {actionError && (
        <p className="calls-error" role="alert" data-testid="call-error">
          <ErrorNote message={actionError} details={signalRefusal} />
        </p>
      )}

      <footer className="calls-bar">
        {phase === "ringing" && (
          <>
            <Button variant="danger" icon={PhoneOff} busy={busy} onClick={() => void decline()} data-testid="call-decline">{t.decline}</Button>
            <Button variant="primary" icon={PhoneIncoming} busy={busy} onClick={() => void answer("accept")} data-testid="call-accept" className="calls-accept">{t.accept}</Button>
          </>
        )}
        {phase === "lobby" && (
          <>
            <Button variant="ghost" icon={X} onClick={() => void callWindow.close()} data-testid="call-close">{t.close}</Button>
            <Button variant="primary" icon={Phone} busy={busy} onClick={() => void answer("join")} data-testid="call-join">{t.joinCall}</Button>
          </>
        )}
        {(phase === "live" || phase === "calling") && (
          <>
            <IconButton
              icon={muted ? MicOff : Mic}
              label={muted ? t.unmute : t.mute}
              aria-pressed={muted}
              className={`calls-round${muted ? " calls-round--off" : ""}`}
              onClick={toggleMute}
              data-testid="call-mute"
            />
            <IconButton
              icon={deafened ? HeadphoneOff : Headphones}
              label={deafened ? t.undeafen : t.deafen}
              aria-pressed={deafened}
              className={`calls-round${deafened ? " calls-round--off" : ""}`}
              onClick={toggleDeafen}
              data-testid="call-deafen"
            />
            <IconButton icon={Settings2} label={t.devices} aria-pressed={panel === "devices"} className="calls-round" onClick={() => setPanel(panel === "devices" ? "none" : "devices")} data-testid="call-devices" />
            {phase === "live" && (
              <IconButton icon={Tv} label={panel === "watch" ? t.closeWatch : t.watch} aria-pressed={panel === "watch"} className="calls-round" onClick={() => setPanel(panel === "watch" ? "none" : "watch")} data-testid="call-watch" />
            )}
            <Button variant="danger" icon={PhoneOff} busy={busy} onClick={() => void hangUp()} data-testid="call-hangup" className="calls-hangup">
              {phase === "calling" && others.every((p) => p.status !== "joined") ? t.cancel : t.hangUp}
            </Button>
          </>
        )}
        {phase === "ended" && <span className="calls-bar__note">{t.closesSoon}</span>}
      </footer>
    </div>
  );
}

function CallTimer({ call }: { call: Call }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(id);
  }, []);
  if (!call.answered_at) return null;
  const s = Math.max(0, Math.floor(now / 1000 - call.answered_at));
  const mm = String(Math.floor(s / 60) % 60).padStart(2, "0");
  const ss = String(s % 60).padStart(2, "0");
  const hh = Math.floor(s / 3600);
  return <span className="calls-head__timer" data-testid="call-timer">{hh ? `${hh}:${mm}:${ss}` : `${mm}:${ss}`}</span>;
}

function ParticipantTile({ p, mine, level, speaking, link, ringing, onKick, onInvite, onWatchCast, compact, busy }: {
  p: Participant;
  mine: boolean;
  level: number;
  speaking: boolean;
  link?: string;
  ringing: boolean;
  onKick?: () => void;
  onInvite?: () => void;
  onWatchCast?: () => void;
  compact: boolean;
  busy: boolean;
}) {
  const statusText = p.status === "joined" ? t.statusJoined : p.status === "ringing" ? t.statusRinging : p.status === "declined" ? t.statusDeclined : p.status === "left" ? t.statusLeft : p.status === "kicked" ? t.statusKicked : p.status;
  return (
    <li
      className={`calls-tile${speaking ? " calls-tile--speaking" : ""}${ringing ? " calls-tile--ringing" : ""}${compact ? " calls-tile--compact" : ""}`}
      data-testid="call-participant"
      data-user={p.user_id}
      data-mine={mine}
      data-status={p.status}
      data-speaking={speaking}
      data-muted={p.muted}
      data-deafened={p.deafened}
      data-screen={p.screen}
      data-link={link ?? ""}
      data-level={level.toFixed(2)}
      style={{ ["--calls-level" as string]: String(Math.min(1, level * 6)) }}
    >
      <span className="calls-tile__ring">
        <CallAvatar name={p.login} id={p.user_id} size={compact ? 40 : 72} />
      </span>
      <span className="calls-tile__name">
        {p.login}
        {mine && <span className="calls-tile__you"> ({t.you})</span>}
      </span>
      <span className="calls-tile__state">
        {p.screen && !speaking ? t.castOn : speaking ? t.speaking : link && p.status === "joined" ? t.link[link as keyof typeof t.link] ?? statusText : statusText}
      </span>
      <span className="calls-tile__icons">
        {p.muted && <MicOff size={14} aria-label={t.muted} data-testid="call-participant-muted" />}
        {p.deafened && <HeadphoneOff size={14} aria-label={t.deafened} />}
      </span>
      {(onKick || onInvite) && (
        <span className="calls-tile__manage">
          {onKick && <IconButton icon={UserMinus} label={t.kick(p.login)} disabled={busy} onClick={onKick} data-testid="call-kick" />}
          {onInvite && <IconButton icon={UserPlus} label={t.invite(p.login)} disabled={busy} onClick={onInvite} data-testid="call-invite" />}
        </span>
      )}
      {onWatchCast && (
        <Button variant="secondary" icon={MonitorPlay} onClick={onWatchCast} className="calls-tile__cast" aria-label={t.castWatchLabel(p.login)} data-testid="call-watch-cast">
          {t.castWatch}
        </Button>
      )}
      <span className="calls-tile__meter" aria-hidden="true">
        <span style={{ transform: `scaleX(${Math.min(1, level * 6)})` }} />
      </span>
    </li>
  );
}

function DevicesPanel({ media, connect, onClose }: { media: CallMedia | null; connect: Connect | null; onClose: () => void }) {
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  const [input, setInput] = useState(() => localStorage.getItem("kx.calls.input") ?? "");
  const [output, setOutput] = useState(() => localStorage.getItem("kx.calls.output") ?? "");
  const [outputFixed, setOutputFixed] = useState(false);
  const [cap, setCap] = useState<Capability | null>(null);
  const [broadcast, setBroadcast] = useState<StreamCapabilities | null>(null);
  // A broadcast this window already runs (one started elsewhere keeps going).
  const [ownStream, setOwnStream] = useState<StreamStats | null>(null);
  useEvent<StreamStats>("stream:stats", (st) => setOwnStream(st));
  useEvent<{ state?: string }>("stream:state", (st) => st.state === "stopped" && setOwnStream(null));

  useEffect(() => {
    const read = () => void navigator.mediaDevices?.enumerateDevices().then(setDevices, () => undefined);
    read();
    navigator.mediaDevices?.addEventListener?.("devicechange", read);
    void stream.capabilities().then(setBroadcast, () => undefined);
    void stream.active().then(async (on) => {
      if (!on) return;
      const [st, who] = await Promise.all([stream.stats(), stream.viewers()]);
      setOwnStream({ ...st, viewers: who?.length ?? st.viewers });
    }, () => undefined);
    return () => navigator.mediaDevices?.removeEventListener?.("devicechange", read);
  }, []);
  useEffect(() => {
    calls.capability().then(setCap, () => undefined);
  }, []);

  // Until the page may list the machine's devices, the microphone in use
  // is the one choice known.
  const inputs = useMemo(() => {
    const listed = devices.filter((d) => d.kind === "audioinput" && d.deviceId);
    if (listed.length) return listed.map((d) => ({ deviceId: d.deviceId, label: d.label }));
    const track = media?.inputTrack();
    return track ? [{ deviceId: track.getSettings().deviceId ?? "", label: track.label }].filter((d) => d.deviceId) : [];
  }, [devices, media]);
  const [link, setLink] = useState<{ transport: string; quality: Record<string, number | string> | null } | null>(null);
  useEffect(() => {
    if (!media) return;
    const read = () => void media.quality().then(setLink, () => undefined);
    read();
    const id = window.setInterval(read, 2000);
    return () => window.clearInterval(id);
  }, [media]);
  const outputs = useMemo(() => devices.filter((d) => d.kind === "audiooutput"), [devices]);
  // This device reports no uplink figure of its own: what the server
  // granted after its probes stands for it.
  const q = connect?.quality;
  const grade = uplinkGrade(q?.max_video_kbps ?? 0);

  return (
    <section className="calls-panel" data-testid="call-devices-panel" aria-label={t.devices}>
      <header className="calls-panel__head">
        <h2>{t.devices}</h2>
        <IconButton icon={X} label={t.close} onClick={onClose} />
      </header>
      <label className="calls-field">
        <span>{t.input}</span>
        <select
          value={input}
          data-testid="call-input"
          onChange={(e) => {
            setInput(e.target.value);
            localStorage.setItem("kx.calls.input", e.target.value);
            void media?.setInput(e.target.value);
          }}
        >
          <option value="">{t.defaultDevice}</option>
          {inputs.map((d, i) => (
            <option key={d.deviceId || i} value={d.deviceId}>{d.label || `${t.input} ${i + 1}`}</option>
          ))}
        </select>
      </label>
      <label className="calls-field">
        <span>{t.output}</span>
        <select
          value={output}
          data-testid="call-output"
          disabled={outputFixed}
          onChange={async (e) => {
            setOutput(e.target.value);
            localStorage.setItem("kx.calls.output", e.target.value);
            const ok = (await media?.setOutput(e.target.value).catch(() => false)) ?? false;
            if (!ok) setOutputFixed(true);
          }}
        >
          <option value="">{t.defaultDevice}</option>
          {outputs.map((d, i) => (
            <option key={d.deviceId || i} value={d.deviceId}>{d.label || `${t.output} ${i + 1}`}</option>
          ))}
        </select>
        {outputFixed && <small className="calls-field__hint">{t.outputFixed}</small>}
      </label>
      <div className="calls-uplink" data-testid="call-uplink" data-grade={grade} data-kbps={q?.max_video_kbps ?? 0}>
        <span>{t.serverQuality}</span>
        <strong>
          {t.uplinkGrade[grade]}
          {q && ` · ${t.serverQualityValue(q.tier, formatNumber(q.audio_kbps), formatNumber(q.max_video_kbps ?? 0))}`}
        </strong>
        {cap && <small>{t.device(formatNumber(cap.cpu_cores), cap.platform)}</small>}
      </div>
      <div className="calls-uplink" data-testid="call-link" data-transport={link?.transport ?? "none"} data-rtt={link?.quality ? String(link.quality.rtt_ms) : ""}>
        <span>{t.linkTitle}</span>
        <strong>
          {link?.quality
            ? t.linkStats(formatNumber(Number(link.quality.rtt_ms)), formatNumber(Number(link.quality.loss_pct)), formatNumber(Number(link.quality.jitter_ms)))
            : t.linkNone}
        </strong>
      </div>
      <div className="calls-broadcast" data-testid="call-broadcast" data-supported={broadcast?.supported ?? false} data-active={!!ownStream}>
        <span>{t.broadcast}</span>
        {ownStream && (
          <>
            <strong data-testid="call-broadcast-stats">
              {t.broadcastStats(`${ownStream.width}×${ownStream.height}`, formatNumber(Math.round(ownStream.fps_encode)), formatNumber(Math.round(ownStream.out_kbps)), formatNumber(ownStream.viewers))}
            </strong>
            <Button variant="danger" icon={X} onClick={() => void stream.stop().then(() => setOwnStream(null), () => undefined)} data-testid="call-broadcast-stop">
              {t.broadcastStop}
            </Button>
          </>
        )}
        {broadcast && !broadcast.supported && (
          <>
            <strong title={broadcast.reason || undefined}>{t.broadcastUnavailable}</strong>
            {/* The capture's own "not implemented here" is what the line above says already. */}
            {broadcast.reason && broadcast.reason !== "native_capture_not_implemented" && <small>{t.broadcastReason(errorText(broadcast.reason))}</small>}
          </>
        )}
      </div>
    </section>
  );
}
