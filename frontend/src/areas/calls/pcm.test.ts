import { describe, expect, it } from "vitest";
import { FrameChunker, SpeakingGate, level, packFrame, samplesOf, unpackFrame, uplinkGrade } from "./pcm";

describe("hub frames", () => {
  it("round-trips a microphone frame with its id, counter and samples", () => {
    const samples = Int16Array.from([0, 1, -1, 32767, -32768]);
    const buf = packFrame(1, 1, "mic", 0xfffffffe, samples);
    expect(buf.byteLength).toBe(7 + 3 + 10);
    const f = unpackFrame(buf)!;
    expect(f).toMatchObject({ type: 1, flags: 1, id: "mic", u32: 0xfffffffe });
    expect(Array.from(samplesOf(f.payload))).toEqual(Array.from(samples));
  });

  it.each([
    ["two bytes", new Uint8Array([2, 0]), null],
    ["id longer than the frame", new Uint8Array([2, 0, 5, 0x61, 0, 0, 0]), null],
    ["seven bytes, empty id and payload", new Uint8Array([2, 0, 0, 1, 0, 0, 0]), { type: 2, id: "", u32: 1 }],
  ])("%s", (_, bytes, want) => {
    const f = unpackFrame(bytes.buffer);
    if (want === null) expect(f).toBeNull();
    else expect(f).toMatchObject(want);
  });

  it("drops the odd last byte of a payload and cuts long ids to 255 bytes", () => {
    expect(Array.from(samplesOf(new Uint8Array([1, 0, 9])))).toEqual([1]);
    const buf = packFrame(1, 0, "я".repeat(200), 7, new Int16Array(0));
    expect(new Uint8Array(buf)[2]).toBe(255);
    expect(unpackFrame(buf)!.u32).toBe(7);
  });
});

describe("FrameChunker", () => {
  it("cuts 48 kHz blocks into whole frames, keeping the rest for the next block", () => {
    const c = new FrameChunker(48000);
    const frames: Int16Array[] = [];
    c.push(new Float32Array(1500).fill(0.5), (f) => frames.push(f.slice()));
    expect(frames).toHaveLength(1);
    c.push(new Float32Array(420).fill(-0.5), (f) => frames.push(f.slice()));
    expect(frames).toHaveLength(2);
    expect(frames[1]![539]).toBe(Math.round(0.5 * 32767));
    expect(frames[1]![540]).toBe(Math.round(-0.5 * 32767));
  });

  it("resamples 44.1 kHz to the hub's rate: one second gives fifty frames", () => {
    const c = new FrameChunker(44100);
    let n = 0;
    for (let i = 0; i < 10; i++) c.push(new Float32Array(4410).fill(0.1), () => n++);
    expect(n).toBe(50);
  });
});

describe("levels", () => {
  it("measures a full-scale square wave as 1 and silence as 0", () => {
    expect(level(Int16Array.from({ length: 960 }, (_, i) => (i % 2 ? 32767 : -32768)))).toBeCloseTo(1, 3);
    expect(level(new Int16Array(960))).toBe(0);
  });

  it("keeps someone speaking for the hold time after the last loud frame", () => {
    const g = new SpeakingGate(0.02, 500);
    expect(g.feed(0.01, 0)).toBe(false);
    expect(g.feed(0.3, 100)).toBe(true);
    expect(g.feed(0, 600)).toBe(true);
    expect(g.feed(0, 601)).toBe(false);
  });

  it.each([
    [0, "none"],
    [120, "weak"],
    [300, "good"],
    [5000, "great"],
  ])("uplink %i kbit/s is %s", (kbps, want) => expect(uplinkGrade(kbps)).toBe(want));
});
