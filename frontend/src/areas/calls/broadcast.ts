// A participant's screen broadcast inside a call. The broadcasting window
// (BroadcastHost) answers each viewer's request with an offer from the
// broadcast service, one viewer connection per participant; the watching
// window (BroadcastViewer) answers that offer with a receive-only peer of
// the media bridge and plays what the bridge hands over as media-source
// segments. Everything between the two travels as call signals.
import { onEvent } from "../../bridge/events";
import { calls, rtc, stream, type PeerDesc } from "./api";
import type { CallMedia } from "./media";
import type { HubFrame } from "./pcm";
import type { Connect } from "./types";

export type CastSignal =
  | { call_id: string; t: "stream_join" | "stream_leave" | "stream_none" | "stream_end" }
  | { call_id: string; t: "stream_offer" | "stream_answer"; desc: PeerDesc }
  | { call_id: string; t: "stream_ice"; candidate: unknown }
  | { call_id: string; t: "stream_quality"; profile: string };

export const castProfiles = ["game", "eco", "text"] as const;
export type CastProfile = (typeof castProfiles)[number];

const viewerID = (uid: number) => `u${uid}`;
const viewerUser = (id: string) => (/^u\d+$/.test(id) ? Number(id.slice(1)) : 0);

// ---- the broadcasting side

// A minute before the call's TURN credentials lapse, fresh ones are asked.
const iceAhead = 60_000;
// A refresh that failed is tried again this much later.
const iceRetry = 30_000;

export class BroadcastHost {
  private offs: (() => void)[] = [];
  private viewers = new Set<number>();
  // The ICE settings viewers get: the call's, then each refresh's.
  private ice: Pick<Connect, "ice_servers" | "ice_transport_policy" | "ice_expires_at">;
  private iceTimer: ReturnType<typeof setTimeout> | undefined;
  private refreshing: Promise<void> | null = null;

  constructor(
    private readonly callID: string,
    private readonly connect: Connect,
    private readonly now: () => number = Date.now,
  ) {
    this.ice = { ice_servers: connect.ice_servers, ice_transport_policy: connect.ice_transport_policy, ice_expires_at: connect.ice_expires_at };
  }

  start(): void {
    this.offs.push(
      onEvent<{ from_user_id: number; data: CastSignal }>("calls:signal", (s) => void this.onSignal(s.from_user_id, s.data)),
      onEvent<{ viewer_id: string; candidate: unknown }>("stream:ice", (e) => {
        const uid = viewerUser(e.viewer_id);
        if (uid && this.viewers.has(uid)) void this.send(uid, { call_id: this.callID, t: "stream_ice", candidate: e.candidate });
      }),
      // A stalled viewer gets a new connection under its id; the session
      // closes the old one when the new one comes.
      onEvent<{ viewer_id: string; state: string }>("stream:viewer", (e) => {
        const uid = viewerUser(e.viewer_id);
        if (uid && this.viewers.has(uid) && e.state === "stalled") void this.offer(uid);
      }),
      onEvent<{ state: string }>("stream:state", (e) => {
        if (e.state !== "stopped" && e.state !== "error") return;
        for (const uid of this.viewers) void this.send(uid, { call_id: this.callID, t: "stream_end" });
        this.viewers.clear();
      }),
    );
    this.scheduleICE();
  }

  stop(): void {
    clearTimeout(this.iceTimer);
    this.iceTimer = undefined;
    this.offs.forEach((o) => o());
    this.offs = [];
    for (const uid of this.viewers) stream.removeViewer(viewerID(uid)).catch(() => undefined);
    this.viewers.clear();
  }

  // Fresh TURN credentials from the server, for the viewer connections
  // running (the broadcast service) and those still to come (the offers).
  refreshICE(): Promise<void> {
    this.refreshing ??= (async () => {
      try {
        const r = await calls.ice(this.callID);
        this.ice = { ...this.ice, ice_servers: r.ice_servers, ice_expires_at: r.ice_expires_at };
        await stream.setICE(iceJSON(this.ice)).catch(() => undefined);
        this.scheduleICE();
      } catch (err) {
        rtc.log(`broadcast ice refresh: ${String(err)}`);
        this.scheduleICE(iceRetry);
      } finally {
        this.refreshing = null;
      }
    })();
    return this.refreshing;
  }

  private expiresIn(): number | null {
    const at = this.ice.ice_expires_at ?? 0;
    return at > 0 ? at * 1000 - this.now() : null;
  }

  // The next refresh: after the given wait, or a minute before the
  // credentials lapse; none while the host is stopped or they never lapse.
  private scheduleICE(after?: number): void {
    clearTimeout(this.iceTimer);
    this.iceTimer = undefined;
    const left = this.expiresIn();
    if (!this.started() || (after === undefined && left === null)) return;
    const wait = after ?? Math.max(iceRetry / 3, left! - iceAhead);
    this.iceTimer = setTimeout(() => void this.refreshICE(), Math.min(wait, 2 ** 31 - 1));
  }

  private started(): boolean {
    return this.offs.length > 0;
  }

  async onSignal(from: number, s: CastSignal | null): Promise<void> {
    if (!s || s.call_id !== this.callID || !s.t.startsWith("stream_")) return;
    const id = viewerID(from);
    try {
      switch (s.t) {
        case "stream_join":
          if (!(await stream.active())) {
            await this.send(from, { call_id: this.callID, t: "stream_none" });
            return;
          }
          this.viewers.add(from);
          await this.offer(from);
          break;
        case "stream_answer":
          if (this.viewers.has(from)) await stream.viewerAnswer(id, s.desc.sdp);
          break;
        case "stream_ice":
          if (this.viewers.has(from)) await stream.viewerICE(id, JSON.stringify(s.candidate));
          break;
        case "stream_leave":
          if (this.viewers.delete(from)) await stream.removeViewer(id);
          break;
        case "stream_quality":
          // The broadcaster's plan is one for all: a viewer's wish changes it
          // within the call's caps.
          if (this.viewers.has(from) && castProfiles.includes(s.profile as CastProfile))
            await stream.update({ profile: s.profile, tariff: this.connect.quality ?? {}, audio: "" });
          break;
      }
    } catch (err) {
      rtc.log(`broadcast ${s.t} from ${from}: ${String(err)}`);
    }
  }

  private async offer(uid: number): Promise<void> {
    // A viewer who comes after the credentials lapsed (a refresh that
    // failed, a machine that slept) waits for fresh ones.
    const left = this.expiresIn();
    if (left !== null && left < iceAhead) await this.refreshICE();
    const sdp = await stream.addViewer(viewerID(uid), iceJSON(this.ice));
    await this.send(uid, { call_id: this.callID, t: "stream_offer", desc: { type: "offer", sdp } });
  }

  private send(uid: number, s: CastSignal): Promise<void> {
    return calls.signal(uid, s);
  }
}

function iceJSON(c: Pick<Connect, "ice_servers" | "ice_transport_policy">): string {
  return JSON.stringify({ ice_servers: c.ice_servers ?? [], ice_transport_policy: c.ice_transport_policy });
}

// ---- the watching side

export type CastPhase = "joining" | "connecting" | "live" | "none" | "ended" | "failed";

export interface CastView {
  phase: CastPhase;
  // The request to watch went out: it waits until the broadcaster's
  // window has been heard from.
  asked: boolean;
  error: string;
  // A picture format the web view cannot play (its media type).
  badFormat: string;
  codec: string;
  width: number;
  height: number;
  fps: number;
  kbps: number;
  received: number;
  dropped: number;
  shown: number;
}

export const emptyView: CastView = { phase: "joining", asked: false, error: "", badFormat: "", codec: "", width: 0, height: 0, fps: 0, kbps: 0, received: 0, dropped: 0, shown: 0 };

// Segments wait here while the source buffer is busy; past this many the
// oldest go and the stream starts over at the next keyframe.
const maxQueued = 90;
// How far behind live the picture may fall before it jumps ahead (s).
const maxLag = 1.5;

export class BroadcastViewer {
  private offs: (() => void)[] = [];
  private sinks: (() => void)[] = [];
  private readonly peer: string;
  private remoteSet = false;
  private pending: unknown[] = [];
  private closed = false;
  private view: CastView = { ...emptyView };
  private ms: MediaSource | null = null;
  private sb: SourceBuffer | null = null;
  private mime = "";
  private queue: ArrayBuffer[] = [];
  private videoSink = "";
  private statsTimer: number | undefined;
  private lastBytes = 0;
  private lastAt = 0;

  constructor(
    private readonly callID: string,
    private readonly host: number,
    private readonly media: CallMedia,
    private readonly video: HTMLVideoElement,
    private readonly onChange: (v: CastView) => void,
  ) {
    this.peer = `cast-${host}`;
  }

  async join(): Promise<void> {
    this.offs.push(
      onEvent<{ from_user_id: number; data: CastSignal }>("calls:signal", (s) => {
        if (s.from_user_id === this.host) void this.onSignal(s.data);
      }),
      onEvent<string | Record<string, unknown>>("rtcbridge", (e) => this.onBridge(typeof e === "string" ? JSON.parse(e) : e)),
    );
    this.statsTimer = window.setInterval(() => void this.readStats(), 1000);
    // Asked before the broadcaster's window listens (its socket still on
    // its way), the request would reach only its other windows, which do
    // not answer it, and no offer would ever come.
    await this.media.reached(this.host);
    if (this.closed) return;
    this.set({ asked: true });
    await this.send({ call_id: this.callID, t: "stream_join" });
  }

  leave(): void {
    if (this.closed) return;
    this.closed = true;
    window.clearInterval(this.statsTimer);
    this.offs.forEach((o) => o());
    void this.send({ call_id: this.callID, t: "stream_leave" }).catch(() => undefined);
    this.dropPeer();
  }

  async ask(profile: CastProfile): Promise<void> {
    await this.media.reached(this.host);
    return this.send({ call_id: this.callID, t: "stream_quality", profile });
  }

  private dropPeer(): void {
    this.sinks.forEach((s) => s());
    this.sinks = [];
    void rtc.closePeer(this.peer).catch(() => undefined);
    this.remoteSet = false;
    this.pending = [];
    this.resetPlayer();
  }

  private resetPlayer(): void {
    this.sb = null;
    this.queue = [];
    this.mime = "";
    if (this.ms) {
      URL.revokeObjectURL(this.video.src);
      this.ms = null;
      this.video.removeAttribute("src");
      this.video.load();
    }
  }

  private send(s: CastSignal): Promise<void> {
    return calls.signal(this.host, s);
  }

  private set(patch: Partial<CastView>): void {
    this.view = { ...this.view, ...patch };
    if (!this.closed) this.onChange(this.view);
  }

  private async onSignal(s: CastSignal | null): Promise<void> {
    if (!s || s.call_id !== this.callID || this.closed) return;
    try {
      switch (s.t) {
        case "stream_offer":
          await this.answer(s.desc);
          break;
        case "stream_ice":
          if (!this.remoteSet) this.pending.push(s.candidate);
          else await rtc.addCandidate(this.peer, s.candidate);
          break;
        case "stream_none":
        case "stream_end":
          this.dropPeer();
          this.set({ phase: s.t === "stream_none" ? "none" : "ended" });
          break;
      }
    } catch (err) {
      this.set({ phase: "failed", error: String(err instanceof Error ? err.message : err) });
    }
  }

  // Every offer starts a fresh connection: a second one comes only when
  // the broadcaster replaced a stalled viewer.
  private async answer(offer: PeerDesc): Promise<void> {
    if (this.remoteSet) this.dropPeer();
    this.set({ phase: "connecting", error: "" });
    await rtc.createPeer(this.peer, { ...(this.media.peerConfig() as object), kxVideoCodecs: ["h264", "vp8", "vp9"] });
    const st = await rtc.setRemote(this.peer, offer);
    this.remoteSet = true;
    for (const tr of st.state.transceivers ?? []) if (tr.direction !== "stopped") await rtc.setDirection(this.peer, tr.id, "recvonly");
    const answer = await rtc.createAnswer(this.peer);
    const a = await rtc.setLocal(this.peer, answer.desc ?? null);
    const desc = a.state.localDescription ?? answer.desc;
    if (desc) await this.send({ call_id: this.callID, t: "stream_answer", desc });
    const list = this.pending;
    this.pending = [];
    for (const c of list) await rtc.addCandidate(this.peer, c).catch(() => undefined);
  }

  private onBridge(e: Record<string, unknown>): void {
    if (e.pc !== this.peer || this.closed) return;
    switch (e.type) {
      case "icecandidate":
        if (e.candidate) void this.send({ call_id: this.callID, t: "stream_ice", candidate: e.candidate }).catch(() => undefined);
        break;
      case "track":
        if (typeof e.sink !== "string") break;
        if (e.kind === "video") {
          this.videoSink = e.sink;
          this.sinks.push(this.media.readSink(e.sink, { mode: "mse", frame: (f) => this.onSegment(f), text: (m) => this.onText(m) }));
        } else if (e.kind === "audio") {
          this.sinks.push(this.media.readSink(e.sink, { mode: "pcm" }));
        }
        break;
      case "connectionstatechange":
        if (e.state === "failed") this.set({ phase: "failed", error: "" });
        break;
    }
  }

  // A new picture format: a new player, fed from the init segment on.
  private onText(m: Record<string, unknown>): void {
    if (m.t === "end") {
      this.set({ phase: "ended" });
      return;
    }
    if (m.t !== "video_fmt" || typeof m.mime !== "string") return;
    this.set({ codec: String(m.codec_string ?? m.codec ?? ""), width: Number(m.width) || 0, height: Number(m.height) || 0 });
    if (m.mime === this.mime && this.ms) return;
    this.resetPlayer();
    if (typeof MediaSource === "undefined" || !MediaSource.isTypeSupported(m.mime)) {
      this.set({ phase: "failed", badFormat: m.mime });
      return;
    }
    this.mime = m.mime;
    const ms = new MediaSource();
    this.ms = ms;
    ms.addEventListener("sourceopen", () => {
      if (this.ms !== ms) return;
      this.sb = ms.addSourceBuffer(this.mime);
      this.sb.mode = "sequence";
      this.sb.addEventListener("updateend", () => this.pump());
      this.pump();
    });
    this.video.src = URL.createObjectURL(ms);
    this.video.muted = true;
    void this.video.play().catch(() => undefined);
  }

  private onSegment(f: HubFrame): void {
    if (f.type !== 4 && f.type !== 5) return;
    if (f.type === 4) this.queue = [];
    this.queue.push(f.payload.slice().buffer);
    if (this.queue.length > maxQueued) {
      // The player fell far behind: start again at the next keyframe.
      this.queue = [];
      this.media.askKeyframe(this.videoSink);
      return;
    }
    this.pump();
  }

  private pump(): void {
    const sb = this.sb;
    if (!sb || sb.updating || this.queue.length === 0) return;
    const v = this.video;
    // Live: keep a few seconds behind the playhead and never lag far.
    if (sb.buffered.length > 0) {
      const end = sb.buffered.end(sb.buffered.length - 1);
      if (end - v.currentTime > maxLag) v.currentTime = end - 0.2;
      const start = sb.buffered.start(0);
      if (v.currentTime - start > 10) {
        sb.remove(start, v.currentTime - 5);
        return;
      }
    }
    try {
      sb.appendBuffer(this.queue.shift()!);
    } catch {
      this.queue = [];
      this.media.askKeyframe(this.videoSink);
    }
    if (v.paused) void v.play().catch(() => undefined);
  }

  private async readStats(): Promise<void> {
    if (!this.remoteSet) return;
    const list = await rtc.stats(this.peer).catch(() => []);
    const inbound = list.find((s) => s.type === "inbound-rtp" && s.kind === "video");
    const num = (k: string) => (typeof inbound?.[k] === "number" ? (inbound[k] as number) : 0);
    const now = performance.now();
    const bytes = num("bytesReceived");
    const kbps = this.lastAt && now > this.lastAt ? Math.max(0, Math.round(((bytes - this.lastBytes) * 8) / (now - this.lastAt))) : this.view.kbps;
    this.lastBytes = bytes;
    this.lastAt = now;
    const shown = this.video.getVideoPlaybackQuality?.().totalVideoFrames ?? 0;
    this.set({
      phase: shown > 0 && this.view.phase === "connecting" ? "live" : this.view.phase,
      fps: Math.round(num("framesPerSecond")),
      width: num("frameWidth") || this.view.width,
      height: num("frameHeight") || this.view.height,
      received: num("framesReceived"),
      dropped: num("framesDropped"),
      kbps,
      shown,
    });
  }
}
