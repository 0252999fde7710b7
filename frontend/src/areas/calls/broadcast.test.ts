import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { BroadcastHost, BroadcastViewer, type CastSignal, type CastView } from "./broadcast";
import type { CallMedia } from "./media";
import type { Connect } from "./types";

const connect: Connect = {
  call_id: "c1",
  peer_id: "p1",
  ice_servers: [{ urls: ["turn:turn.example:3478"], username: "u", credential: "p" }],
  ice_transport_policy: "relay",
  topology: "p2p",
  quality: { tier: "free", audio_kbps: 32, max_width: 1280, max_height: 720, max_fps: 30, max_video_kbps: 1500 },
};

let live = true;
let offers = 0;
// What the calls service answers for fresh ICE servers, and how often.
const fresh = [{ urls: ["turn:turn.example:3478"], username: "u2", credential: "p2" }];
let iceAsked = 0;
let bridge: FakeBridge;
let host: BroadcastHost;

beforeEach(() => {
  live = true;
  offers = 0;
  iceAsked = 0;
  bridge = installFakeBridge({
    "calls.Service.ICE": () => {
      iceAsked++;
      return { ice_servers: fresh, ice_expires_at: Math.floor(Date.now() / 1000) + 3600 };
    },
    "stream.Service.SetICE": () => undefined,
    "stream.Service.Active": () => live,
    "stream.Service.AddViewer": () => `v=0 offer ${++offers}`,
    "stream.Service.ViewerAnswer": () => undefined,
    "stream.Service.ViewerICE": () => undefined,
    "stream.Service.RemoveViewer": () => undefined,
    "stream.Service.Update": () => ({ state: "live" }),
    "calls.Service.SendSignal": () => undefined,
    "rtcbridge.Service.Log": () => undefined,
    "rtcbridge.Service.ClosePeer": () => undefined,
  });
  host = new BroadcastHost("c1", connect);
  host.start();
});

afterEach(() => {
  host.stop();
  removeFakeBridge();
});

const sent = () =>
  bridge.calls.filter((c) => c.name === "calls.Service.SendSignal").map((c) => ({ to: c.args[0], ...(JSON.parse(String(c.args[1])) as CastSignal) }));
const asked = (method: string) => bridge.calls.filter((c) => c.name === `stream.Service.${method}`).map((c) => c.args);
const from = (uid: number, s: Partial<CastSignal> & { t: CastSignal["t"] }) => host.onSignal(uid, { call_id: "c1", ...s } as CastSignal);

// The call's TURN credentials lapse; viewers get fresh ones, both those
// watching (the service's connections) and those who come later.
describe("the broadcasting window's ICE servers", () => {
  afterEach(() => vi.useRealTimers());

  it("gives a viewer who comes after the credentials lapsed fresh ones", async () => {
    host.stop();
    const now = Date.now();
    host = new BroadcastHost("c1", { ...connect, ice_expires_at: Math.floor(now / 1000) - 5 }, () => now);
    host.start();
    await from(2, { t: "stream_join" });
    expect(iceAsked).toBe(1);
    expect(asked("AddViewer")).toEqual([["u2", JSON.stringify({ ice_servers: fresh, ice_transport_policy: "relay" })]]);
    expect(asked("SetICE")).toEqual([[JSON.stringify({ ice_servers: fresh, ice_transport_policy: "relay" })]]);
  });

  it("hands the running connections fresh ones a minute before they lapse", async () => {
    vi.useFakeTimers();
    host.stop();
    host = new BroadcastHost("c1", { ...connect, ice_expires_at: Math.floor(Date.now() / 1000) + 180 });
    host.start();
    await vi.advanceTimersByTimeAsync(110_000);
    expect(iceAsked).toBe(0);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(iceAsked).toBe(1);
    expect(asked("SetICE")).toEqual([[JSON.stringify({ ice_servers: fresh, ice_transport_policy: "relay" })]]);
    // A stopped host asks no more.
    host.stop();
    await vi.advanceTimersByTimeAsync(7200_000);
    expect(iceAsked).toBe(1);
  });

  it("asks nothing for credentials that do not lapse", async () => {
    await from(2, { t: "stream_join" });
    expect(iceAsked).toBe(0);
  });
});

describe("the broadcasting window", () => {
  it("answers a viewer's request with an offer for a connection of its own, on the call's ICE settings", async () => {
    await from(2, { t: "stream_join" });
    expect(asked("AddViewer")).toEqual([["u2", JSON.stringify({ ice_servers: connect.ice_servers, ice_transport_policy: "relay" })]]);
    expect(sent()).toEqual([{ to: 2, call_id: "c1", t: "stream_offer", desc: { type: "offer", sdp: "v=0 offer 1" } }]);
  });

  it("tells a viewer when there is nothing to watch, and makes no viewer", async () => {
    live = false;
    await from(2, { t: "stream_join" });
    expect(asked("AddViewer")).toEqual([]);
    expect(sent()).toEqual([{ to: 2, call_id: "c1", t: "stream_none" }]);
  });

  it.each([
    ["an answer", { t: "stream_answer", desc: { type: "answer", sdp: "v=0 answer" } }, "ViewerAnswer", ["u3", "v=0 answer"]],
    ["a candidate", { t: "stream_ice", candidate: { candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host", sdpMid: "0" } }, "ViewerICE", ["u3", JSON.stringify({ candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host", sdpMid: "0" })]],
    ["a leave", { t: "stream_leave" }, "RemoveViewer", ["u3"]],
    ["a wish for the text profile", { t: "stream_quality", profile: "text" }, "Update", [{ profile: "text", tariff: connect.quality, audio: "" }]],
  ] as const)("passes %s of a joined viewer on, and ignores it from one who never joined", async (_, signal, method, args) => {
    await from(4, signal);
    expect(asked(method)).toEqual([]);
    await from(3, { t: "stream_join" });
    await from(3, signal);
    expect(asked(method)).toEqual([args]);
  });

  it("leaves the plan alone for a profile it does not know, and signals of another call alone", async () => {
    await from(3, { t: "stream_join" });
    await from(3, { t: "stream_quality", profile: "ultra" });
    await host.onSignal(3, { call_id: "other", t: "stream_leave" });
    expect(asked("Update")).toEqual([]);
    expect(asked("RemoveViewer")).toEqual([]);
  });

  it("sends its candidates to their viewer only, offers a stalled viewer a new connection and ends everyone's when it stops", async () => {
    await from(2, { t: "stream_join" });
    bridge.push("stream:ice", { viewer_id: "u2", candidate: { candidate: "candidate:2" } });
    bridge.push("stream:ice", { viewer_id: "self", candidate: { candidate: "candidate:3" } });
    bridge.push("stream:viewer", { viewer_id: "u2", state: "stalled" });
    await Promise.resolve();
    await Promise.resolve();
    bridge.push("stream:state", { state: "stopped" });
    expect(sent().map((s) => [s.to, s.t])).toEqual([
      [2, "stream_offer"],
      [2, "stream_ice"],
      [2, "stream_offer"],
      [2, "stream_end"],
    ]);
    expect(sent()[2]).toMatchObject({ desc: { sdp: "v=0 offer 2" } });
  });
});

// The call's media say when the broadcaster's window has been heard from.
function heardLater() {
  let hear = () => {};
  const reached = new Promise<void>((r) => (hear = r));
  const media = { reached: () => reached, peerConfig: () => ({}), readSink: () => () => undefined, askKeyframe: () => undefined };
  return { media: media as unknown as CallMedia, hear };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("the watching window", () => {
  it("asks for the broadcast, and for another quality, only once the broadcaster's window has been heard from", async () => {
    const { media, hear } = heardLater();
    const views: CastView[] = [];
    const v = new BroadcastViewer("c1", 1, media, document.createElement("video"), (x) => views.push(x));
    const joined = v.join();
    const wish = v.ask("eco");
    await settle();
    expect(sent()).toEqual([]);
    expect(views.some((x) => x.asked)).toBe(false);
    hear();
    await joined;
    await wish;
    expect(sent()).toEqual([
      { to: 1, call_id: "c1", t: "stream_join" },
      { to: 1, call_id: "c1", t: "stream_quality", profile: "eco" },
    ]);
    expect(views.at(-1)).toMatchObject({ phase: "joining", asked: true });
    v.leave();
  });

  it("never asks once it has left while it waited", async () => {
    const { media, hear } = heardLater();
    const v = new BroadcastViewer("c1", 1, media, document.createElement("video"), () => undefined);
    const joined = v.join();
    v.leave();
    hear();
    await joined;
    expect(sent().map((s) => s.t)).not.toContain("stream_join");
  });
});
