// The media hub's binary frames and the sample arithmetic around them:
// type, flags, id length, id, a little-endian u32, then the payload.

export const HUB_RATE = 48000;
// 20 ms of microphone per frame.
export const FRAME_SAMPLES = 960;

export interface HubFrame {
  type: number;
  flags: number;
  id: string;
  u32: number;
  payload: Uint8Array;
}

const enc = new TextEncoder();
const dec = new TextDecoder();

export function packFrame(type: number, flags: number, id: string, u32: number, samples: Int16Array): ArrayBuffer {
  let idBytes = enc.encode(id);
  if (idBytes.length > 255) idBytes = idBytes.slice(0, 255);
  const out = new ArrayBuffer(7 + idBytes.length + samples.length * 2);
  const v = new DataView(out);
  v.setUint8(0, type);
  v.setUint8(1, flags);
  v.setUint8(2, idBytes.length);
  new Uint8Array(out, 3, idBytes.length).set(idBytes);
  v.setUint32(3 + idBytes.length, u32 >>> 0, true);
  const base = 7 + idBytes.length;
  for (let i = 0; i < samples.length; i++) v.setInt16(base + i * 2, samples[i]!, true);
  return out;
}

export function unpackFrame(buf: ArrayBuffer): HubFrame | null {
  if (buf.byteLength <= 2) return null;
  const v = new DataView(buf);
  const len = v.getUint8(2);
  if (buf.byteLength < 7 + len) return null;
  return {
    type: v.getUint8(0),
    flags: v.getUint8(1),
    id: dec.decode(new Uint8Array(buf, 3, len)),
    u32: v.getUint32(3 + len, true),
    payload: new Uint8Array(buf, 7 + len),
  };
}

// Little-endian 16-bit samples of a payload (an odd last byte is dropped).
export function samplesOf(payload: Uint8Array): Int16Array {
  const n = payload.length >> 1;
  const out = new Int16Array(n);
  const v = new DataView(payload.buffer, payload.byteOffset, n * 2);
  for (let i = 0; i < n; i++) out[i] = v.getInt16(i * 2, true);
  return out;
}

// Root mean square of the samples, 0 (silence) to 1 (full scale).
export function level(samples: Int16Array | Float32Array): number {
  if (samples.length === 0) return 0;
  const scale = samples instanceof Int16Array ? 1 / 32768 : 1;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const s = samples[i]! * scale;
    sum += s * s;
  }
  return Math.min(1, Math.sqrt(sum / samples.length));
}

// Turns blocks of float samples at the capture's rate into 48 kHz frames of
// FRAME_SAMPLES 16-bit samples; what does not fill a frame waits for the
// next block.
export class FrameChunker {
  private buf = new Int16Array(FRAME_SAMPLES);
  private fill = 0;
  private pos = 0;
  constructor(private readonly inputRate: number) {}

  push(block: Float32Array, emit: (frame: Int16Array) => void): void {
    const step = this.inputRate / HUB_RATE;
    // pos runs over the input in input samples; a fraction carries over.
    while (this.pos < block.length) {
      const i = Math.floor(this.pos);
      const frac = this.pos - i;
      const a = block[i]!;
      const b = i + 1 < block.length ? block[i + 1]! : a;
      const s = a + (b - a) * frac;
      this.buf[this.fill++] = Math.max(-32768, Math.min(32767, Math.round(s * 32767)));
      if (this.fill === FRAME_SAMPLES) {
        emit(this.buf);
        this.buf = new Int16Array(FRAME_SAMPLES);
        this.fill = 0;
      }
      this.pos += step;
    }
    this.pos -= block.length;
  }
}

// Whether someone counts as speaking: above the threshold now, or within
// the hold time since they last were.
export class SpeakingGate {
  private lastLoud = -Infinity;
  constructor(
    private readonly threshold = 0.015,
    private readonly holdMs = 700,
  ) {}
  feed(lvl: number, nowMs: number): boolean {
    if (lvl >= this.threshold) this.lastLoud = nowMs;
    return this.speaking(nowMs);
  }
  speaking(nowMs: number): boolean {
    return nowMs - this.lastLoud <= this.holdMs;
  }
}

// The uplink's word for its measured speed.
export function uplinkGrade(kbps: number): "none" | "weak" | "good" | "great" {
  if (kbps <= 0) return "none";
  if (kbps < 300) return "weak";
  if (kbps < 1000) return "good";
  return "great";
}
