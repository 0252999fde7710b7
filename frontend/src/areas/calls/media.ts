// The call's media: the microphone goes to the back end's media hub as
// 20 ms PCM frames, one back-end peer connection per other participant
// carries it (Opus), and what they send comes back through the hub as PCM
// that is played and measured here. Offers, answers and candidates travel
// as call signals; the participant with the smaller user id offers, once
// the other has said it is there.
import { onEvent } from "../../bridge/events";
import { calls, rtc, type PeerDesc } from "./api";
import { FRAME_SAMPLES, FrameChunker, HUB_RATE, SpeakingGate, level, packFrame, samplesOf, unpackFrame, type HubFrame } from "./pcm";
import type { Connect, ICEServer } from "./types";

export type PeerLink = "connecting" | "connected" | "reconnecting" | "failed";

export interface MediaView {
  levels: Record<number, number>;
  speaking: Record<number, boolean>;
  links: Record<number, PeerLink>;
  micError: string;
  hub: boolean;
}

interface Signal {
  call_id: string;
  t: "offer" | "answer" | "ice" | "bye" | "hello";
  desc?: PeerDesc;
  candidate?: unknown;
}

interface Peer {
  uid: number;
  id: string;
  offerer: boolean;
  remoteSet: boolean;
  pending: unknown[];
  sinks: Set<string>;
  link: PeerLink;
  restarting: boolean;
}

const MIC = "mic";

// A sink someone else in the window reads through the call's one hub
// connection (the hub takes one page at a time): its binary frames and its
// text messages; PCM of a routed sink is played here like a participant's.
export interface SinkReader {
  mode: string;
  frame?: (f: HubFrame) => void;
  text?: (m: Record<string, unknown>) => void;
}

export class CallMedia {
  private ws: WebSocket | null = null;
  private wsURL = "";
  private closed = false;
  private peers = new Map<number, Peer>();
  private greeted = new Set<number>();
  private heard = new Set<number>();
  private hearing = new Map<number, (() => void)[]>();
  private bySink = new Map<string, number>();
  private routed = new Map<string, SinkReader>();
  private offs: (() => void)[] = [];
  private ctx: AudioContext | null = null;
  private mic: MediaStream | null = null;
  private proc: ScriptProcessorNode | null = null;
  private counter = 0;
  private playAt = new Map<string, number>();
  private gates = new Map<number, SpeakingGate>();
  private localGate = new SpeakingGate();
  private view: MediaView = { levels: {}, speaking: {}, links: {}, micError: "", hub: false };
  private config: unknown = {};
  private tick: number | undefined;
  private iceTimer: number | undefined;
  private audioKbps = 0;
  muted = false;
  deafened = false;

  constructor(
    private readonly callID: string,
    private readonly me: number,
    private readonly onChange: (v: MediaView) => void,
  ) {}

  async start(connect: Connect, inputDevice: string): Promise<void> {
    this.audioKbps = connect.quality?.audio_kbps ?? 0;
    this.applyICE(connect.ice_servers ?? [], connect.ice_transport_policy, connect.ice_expires_at ?? 0);
    this.offs.push(onEvent<string | Record<string, unknown>>("rtcbridge", (e) => this.onBridge(typeof e === "string" ? JSON.parse(e) : e)));
    this.offs.push(onEvent<{ from_user_id: number; data: Signal }>("calls:signal", (s) => void this.onSignal(s.from_user_id, s.data)));
    const info = await rtc.info();
    this.wsURL = info.ws ?? "";
    this.openHub();
    await this.openMic(inputDevice);
    // Levels decay when nothing arrives.
    this.tick = window.setInterval(() => this.decay(), 250);
  }

  // Without STUN or TURN only host routes exist; loopback is one of them.
  private applyICE(ice: ICEServer[], policy: string, expiresAt: number): void {
    this.config = {
      iceServers: ice.map((s) => ({ urls: s.urls, username: s.username, credential: s.credential })),
      iceTransportPolicy: policy === "relay" ? "relay" : "all",
      kxLoopback: ice.length === 0,
    };
    window.clearTimeout(this.iceTimer);
    // TURN credentials lapse: fresh ones a minute before, for every peer.
    if (expiresAt > 0) {
      const inMs = Math.max(10_000, expiresAt * 1000 - Date.now() - 60_000);
      this.iceTimer = window.setTimeout(() => void this.refreshICE(policy), Math.min(inMs, 2 ** 31 - 1));
    }
  }

  private async refreshICE(policy: string): Promise<void> {
    if (this.closed) return;
    try {
      const r = await calls.ice(this.callID);
      this.applyICE(r.ice_servers ?? [], policy, r.ice_expires_at);
      for (const p of this.peers.values()) await rtc.setConfiguration(p.id, this.config);
    } catch (err) {
      rtc.log(`ice refresh: ${String(err)}`);
      this.iceTimer = window.setTimeout(() => void this.refreshICE(policy), 30_000);
    }
  }

  stop(): void {
    this.closed = true;
    window.clearInterval(this.tick);
    window.clearTimeout(this.iceTimer);
    this.offs.forEach((o) => o());
    for (const p of this.peers.values()) void rtc.closePeer(p.id).catch(() => undefined);
    this.peers.clear();
    this.ws?.close();
    this.proc?.disconnect();
    this.mic?.getTracks().forEach((t) => t.stop());
    void this.ctx?.close().catch(() => undefined);
  }

  // The participants in the call besides me: peers for newcomers, none
  // for those who left.
  sync(others: number[]): void {
    const want = new Set(others);
    for (const [uid, p] of this.peers) {
      if (!want.has(uid)) {
        this.peers.delete(uid);
        void rtc.closePeer(p.id).catch(() => undefined);
        delete this.view.links[uid];
        delete this.view.levels[uid];
        delete this.view.speaking[uid];
      }
    }
    for (const uid of this.greeted)
      if (!want.has(uid)) {
        this.greeted.delete(uid);
        // Back in the call, theirs is another window.
        this.heard.delete(uid);
      }
    for (const uid of want) if (!this.greeted.has(uid)) this.hello(uid);
    this.emit();
  }

  // A signal reaches only the sockets open when the server passes it on:
  // sent to a window whose own socket is still on its way (a call answered
  // at once, a busy machine), an offer is lost for good. A hello goes out
  // on this window's socket once that is up and this window listens, so
  // the offer follows it; each side sends one, as either may be late.
  private hello(uid: number): void {
    this.greeted.add(uid);
    void calls.signal(uid, { call_id: this.callID, t: "hello" } satisfies Signal).catch((err) => {
      rtc.log(`hello to ${uid}: ${String(err)}`);
      this.greeted.delete(uid);
    });
  }

  // Resolves once a signal has come from uid's call window. Its socket is
  // up then, so what goes to that window from now on arrives; the first
  // request of anything else between two windows (a broadcast's viewer
  // asking for it) waits for this as the offer waits for a hello.
  reached(uid: number): Promise<void> {
    if (this.heard.has(uid)) return Promise.resolve();
    return new Promise((resolve) => this.hearing.set(uid, [...(this.hearing.get(uid) ?? []), resolve]));
  }

  private hear(uid: number): void {
    if (this.heard.has(uid)) return;
    this.heard.add(uid);
    const waiting = this.hearing.get(uid) ?? [];
    this.hearing.delete(uid);
    waiting.forEach((w) => w());
  }

  setMuted(on: boolean): void {
    this.muted = on;
    this.mic?.getAudioTracks().forEach((t) => (t.enabled = !on));
  }

  setDeafened(on: boolean): void {
    this.deafened = on;
  }

  async setInput(deviceId: string): Promise<void> {
    this.proc?.disconnect();
    this.mic?.getTracks().forEach((t) => t.stop());
    await this.openMic(deviceId);
  }

  async setOutput(deviceId: string): Promise<boolean> {
    const c = this.ctx as (AudioContext & { setSinkId?: (id: string) => Promise<void> }) | null;
    if (!c?.setSinkId) return false;
    await c.setSinkId(deviceId);
    return true;
  }

  inputTrack(): MediaStreamTrack | undefined {
    return this.mic?.getAudioTracks()[0];
  }

  speakingNow(): boolean {
    return !this.muted && this.localGate.speaking(performance.now());
  }

  // Round trip, jitter, loss and bit rate of the first connected peer, for
  // the heartbeat's quality report.
  async quality(): Promise<{ transport: string; quality: Record<string, number | string> | null }> {
    const p = [...this.peers.values()].find((x) => x.link === "connected");
    if (!p) return { transport: "none", quality: null };
    const stats = await rtc.stats(p.id);
    const num = (o: Record<string, unknown> | undefined, k: string) => (typeof o?.[k] === "number" ? (o[k] as number) : 0);
    const pair = stats.find((s) => s.type === "candidate-pair" && s.state === "succeeded");
    const inbound = stats.find((s) => s.type === "inbound-rtp" && s.kind === "audio");
    const outbound = stats.find((s) => s.type === "outbound-rtp" && s.kind === "audio");
    const lost = num(inbound, "packetsLost");
    const got = num(inbound, "packetsReceived");
    return {
      transport: "direct",
      quality: {
        rtt_ms: Math.round(num(pair, "currentRoundTripTime") * 1000),
        jitter_ms: Math.round(num(inbound, "jitter") * 1000),
        loss_pct: got + lost > 0 ? Math.round((lost * 1000) / (got + lost)) / 10 : 0,
        bitrate_kbps: Math.round(num(pair, "availableOutgoingBitrate") / 1000) || Math.round((num(outbound, "bytesSent") * 8) / 1000 / 60),
        codec: "opus",
      },
    };
  }

  // ---- microphone

  private async openMic(deviceId: string): Promise<void> {
    try {
      this.mic = await navigator.mediaDevices.getUserMedia({ audio: deviceId ? { deviceId: { exact: deviceId } } : true, video: false });
    } catch (err) {
      this.view.micError = err instanceof Error ? `${err.name}: ${err.message}` : String(err);
      this.emit();
      return;
    }
    this.view.micError = "";
    this.setMuted(this.muted);
    const ctx = this.audio();
    const src = ctx.createMediaStreamSource(this.mic);
    const proc = ctx.createScriptProcessor(2048, 1, 1);
    const chunker = new FrameChunker(ctx.sampleRate);
    proc.onaudioprocess = (e) => {
      const block = e.inputBuffer.getChannelData(0);
      chunker.push(block, (frame) => this.sendMic(frame));
      e.outputBuffer.getChannelData(0).fill(0);
    };
    src.connect(proc);
    // A processor runs only while it leads somewhere; it writes silence.
    proc.connect(ctx.destination);
    this.proc = proc;
    this.emit();
  }

  private audio(): AudioContext {
    if (!this.ctx) {
      try {
        this.ctx = new AudioContext({ sampleRate: HUB_RATE });
      } catch {
        this.ctx = new AudioContext();
      }
    }
    if (this.ctx.state === "suspended") void this.ctx.resume();
    return this.ctx;
  }

  private sendMic(frame: Int16Array): void {
    const quiet = this.muted || this.mic?.getAudioTracks().every((t) => !t.enabled || t.readyState === "ended");
    const lvl = quiet ? 0 : level(frame);
    this.localGate.feed(lvl, performance.now());
    this.setLevel(this.me, lvl);
    if (this.ws?.readyState !== WebSocket.OPEN) return;
    this.ws.send(packFrame(1, quiet ? 1 : 0, MIC, ++this.counter, quiet ? new Int16Array(FRAME_SAMPLES) : frame));
  }

  // ---- hub

  private openHub(): void {
    if (!this.wsURL || this.closed) return;
    const ws = new WebSocket(this.wsURL);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => {
      this.view.hub = true;
      for (const sink of this.bySink.keys()) ws.send(JSON.stringify({ t: "sub", id: sink, mode: "pcm" }));
      for (const [sink, r] of this.routed) ws.send(JSON.stringify({ t: "sub", id: sink, mode: r.mode }));
      this.emit();
    };
    ws.onmessage = (m) => {
      if (m.data instanceof ArrayBuffer) this.onHubFrame(m.data);
      else if (typeof m.data === "string") this.onHubText(m.data);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.view.hub = false;
      this.emit();
      // The hub takes the page back at any time; a second later is soon enough.
      window.setTimeout(() => this.openHub(), 1000);
    };
    this.ws = ws;
  }

  // Reads a sink until the returned function is called.
  readSink(sink: string, reader: SinkReader): () => void {
    this.routed.set(sink, reader);
    this.hubSend({ t: "sub", id: sink, mode: reader.mode });
    return () => {
      if (this.routed.get(sink) !== reader) return;
      this.routed.delete(sink);
      this.hubSend({ t: "unsub", id: sink });
    };
  }

  // A keyframe for a video sink (the page's decoder lost its place).
  askKeyframe(sink: string): void {
    this.hubSend({ t: "pli", id: sink });
  }

  peerConfig(): unknown {
    return this.config;
  }

  private hubSend(cmd: Record<string, string>): void {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(cmd));
  }

  private onHubText(text: string): void {
    let m: unknown;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m !== "object") return;
    const msg = m as Record<string, unknown>;
    this.routed.get(String(msg.id ?? ""))?.text?.(msg);
  }

  private onHubFrame(buf: ArrayBuffer): void {
    const f = unpackFrame(buf);
    if (!f) return;
    const reader = this.routed.get(f.id);
    if (reader) {
      if (f.type === 2 && !this.deafened) this.play(f.id, samplesOf(f.payload), (f.flags & 2) !== 0);
      else reader.frame?.(f);
      return;
    }
    if (f.type !== 2) return;
    const uid = this.bySink.get(f.id);
    if (uid === undefined) return;
    const samples = samplesOf(f.payload);
    const stereo = (f.flags & 2) !== 0;
    this.setLevel(uid, level(samples));
    if (!this.deafened) this.play(f.id, samples, stereo);
  }

  private play(sink: string, samples: Int16Array, stereo: boolean): void {
    const ctx = this.audio();
    const channels = stereo ? 2 : 1;
    const n = Math.floor(samples.length / channels);
    if (n === 0) return;
    const buf = ctx.createBuffer(channels, n, HUB_RATE);
    for (let ch = 0; ch < channels; ch++) {
      const data = buf.getChannelData(ch);
      for (let i = 0; i < n; i++) data[i] = samples[i * channels + ch]! / 32768;
    }
    const node = ctx.createBufferSource();
    node.buffer = buf;
    node.connect(ctx.destination);
    // A little delay absorbs the jitter of the hub's delivery.
    const at = Math.max(ctx.currentTime + 0.06, this.playAt.get(sink) ?? 0);
    node.start(at);
    this.playAt.set(sink, at + buf.duration);
  }

  private setLevel(uid: number, lvl: number): void {
    const now = performance.now();
    let gate = uid === this.me ? this.localGate : this.gates.get(uid);
    if (!gate) this.gates.set(uid, (gate = new SpeakingGate()));
    if (uid !== this.me) gate.feed(lvl, now);
    const prev = this.view.levels[uid] ?? 0;
    const next = Math.max(lvl, prev * 0.85);
    const speaking = gate.speaking(now);
    if (Math.abs(next - prev) < 0.01 && this.view.speaking[uid] === speaking) return;
    this.view.levels[uid] = next;
    this.view.speaking[uid] = speaking;
    this.emit();
  }

  private decay(): void {
    const now = performance.now();
    let changed = false;
    for (const k of Object.keys(this.view.levels)) {
      const uid = Number(k);
      const gate = uid === this.me ? this.localGate : this.gates.get(uid);
      const speaking = gate?.speaking(now) ?? false;
      const cur = this.view.levels[uid] ?? 0;
      const lvl = cur * 0.6;
      if (speaking !== this.view.speaking[uid] || cur > 0.005) {
        this.view.levels[uid] = lvl < 0.005 ? 0 : lvl;
        this.view.speaking[uid] = speaking;
        changed = true;
      }
    }
    if (changed) this.emit();
  }

  // ---- peers

  private peerID(uid: number): string {
    return `call-${uid}`;
  }

  private newPeer(uid: number, offerer: boolean): Peer {
    const p: Peer = { uid, id: this.peerID(uid), offerer, remoteSet: false, pending: [], sinks: new Set(), link: "connecting", restarting: false };
    this.peers.set(uid, p);
    this.view.links[uid] = "connecting";
    return p;
  }

  private async offer(uid: number, restart: boolean): Promise<void> {
    let p = this.peers.get(uid);
    try {
      if (!p) {
        p = this.newPeer(uid, true);
        await rtc.createPeer(p.id, this.config);
        await rtc.addTransceiver(p.id, "mic", "audio", { direction: "sendrecv", track: { id: MIC, kind: "audio", streams: [`kx-${this.me}`] } });
        if (this.audioKbps > 0) await rtc.setParameters(p.id, "mic", { encodings: [{ maxBitrate: this.audioKbps * 1000 }] });
      }
      const r = await rtc.createOffer(p.id, restart);
      if (!r.desc) return;
      await rtc.setLocal(p.id, r.desc);
      await calls.signal(uid, { call_id: this.callID, t: "offer", desc: r.desc } satisfies Signal);
    } catch (err) {
      rtc.log(`offer to ${uid}: ${String(err)}`);
      this.setLink(uid, "failed");
    }
  }

  private async onSignal(from: number, s: Signal | null): Promise<void> {
    if (!s || s.call_id !== this.callID || this.closed) return;
    this.hear(from);
    try {
      if (s.t === "hello") {
        // The offer waits for the other side; the side that answers says
        // hello again while no offer has come, in case its first was lost.
        // After the two sides had come to terms, a hello is a new window of
        // theirs (its last one closed while the call went on, and opened
        // again): the old connection leads nowhere, and a new one is made.
        const known = this.peers.get(from);
        if (known?.remoteSet) {
          this.peers.delete(from);
          delete this.view.links[from];
          this.emit();
          // The new one takes the same name in the bridge.
          await rtc.closePeer(known.id).catch(() => undefined);
        } else if (known) return;
        if (this.me < from) await this.offer(from, false);
        else void calls.signal(from, { call_id: this.callID, t: "hello" } satisfies Signal).catch(() => undefined);
      } else if (s.t === "offer" && s.desc) {
        let p = this.peers.get(from);
        if (!p) {
          p = this.newPeer(from, false);
          await rtc.createPeer(p.id, this.config);
        }
        const st = await rtc.setRemote(p.id, s.desc);
        p.remoteSet = true;
        for (const tr of st.state.transceivers ?? []) {
          if (tr.kind !== "audio" || tr.direction === "stopped") continue;
          await rtc.setTrack(p.id, tr.id, { id: MIC, kind: "audio", streams: [`kx-${this.me}`] });
          await rtc.setDirection(p.id, tr.id, "sendrecv");
          if (this.audioKbps > 0) await rtc.setParameters(p.id, tr.id, { encodings: [{ maxBitrate: this.audioKbps * 1000 }] });
        }
        const answer = await rtc.createAnswer(p.id);
        const a = await rtc.setLocal(p.id, answer.desc ?? null);
        const desc = a.state.localDescription ?? answer.desc;
        if (desc) await calls.signal(from, { call_id: this.callID, t: "answer", desc } satisfies Signal);
        await this.flush(p);
      } else if (s.t === "answer" && s.desc) {
        const p = this.peers.get(from);
        if (!p) return;
        await rtc.setRemote(p.id, s.desc);
        p.remoteSet = true;
        p.restarting = false;
        await this.flush(p);
      } else if (s.t === "ice") {
        const p = this.peers.get(from);
        if (!p) return;
        if (!p.remoteSet) p.pending.push(s.candidate);
        else await rtc.addCandidate(p.id, s.candidate);
      }
    } catch (err) {
      rtc.log(`signal ${s.t} from ${from}: ${String(err)}`);
    }
  }

  private async flush(p: Peer): Promise<void> {
    const list = p.pending;
    p.pending = [];
    for (const c of list) await rtc.addCandidate(p.id, c).catch(() => undefined);
  }

  private onBridge(e: Record<string, unknown>): void {
    const pc = String(e.pc ?? "");
    const p = [...this.peers.values()].find((x) => x.id === pc);
    if (!p) return;
    switch (e.type) {
      case "icecandidate":
        if (e.candidate) void calls.signal(p.uid, { call_id: this.callID, t: "ice", candidate: e.candidate } satisfies Signal).catch(() => undefined);
        break;
      case "track":
        if (e.kind === "audio" && typeof e.sink === "string") {
          this.bySink.set(e.sink, p.uid);
          p.sinks.add(e.sink);
          if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ t: "sub", id: e.sink, mode: "pcm" }));
        }
        break;
      case "connectionstatechange": {
        const st = String(e.state);
        if (st === "connected") this.setLink(p.uid, "connected");
        else if (st === "disconnected") this.reconnect(p);
        else if (st === "failed") this.reconnect(p, true);
        break;
      }
    }
  }

  // A lost route comes back through an ICE restart offered by the side
  // that offers; the other side waits for it.
  private reconnect(p: Peer, failed = false): void {
    this.setLink(p.uid, "reconnecting");
    if (!p.offerer || p.restarting) return;
    p.restarting = true;
    window.setTimeout(
      () => {
        if (this.peers.get(p.uid) !== p || p.link === "connected") {
          p.restarting = false;
          return;
        }
        void rtc.restartICE(p.id).then(() => this.offer(p.uid, true));
      },
      failed ? 0 : 2000,
    );
  }

  private setLink(uid: number, link: PeerLink): void {
    const p = this.peers.get(uid);
    if (p) p.link = link;
    this.view.links[uid] = link;
    this.emit();
  }

  private emitTimer: number | undefined;

  // Levels change every frame; the page hears of them ten times a second.
  private emit(): void {
    if (this.emitTimer !== undefined || this.closed) return;
    this.emitTimer = window.setTimeout(() => {
      this.emitTimer = undefined;
      this.emitNow();
    }, 100);
  }

  private emitNow(): void {
    this.onChange({
      levels: { ...this.view.levels },
      speaking: { ...this.view.speaking },
      links: { ...this.view.links },
      micError: this.view.micError,
      hub: this.view.hub,
    });
  }
}
