// The calls area's only way to the back end: the calls service, the media
// bridge, the broadcast service and the call window's own operations.
import { method } from "../../bridge/call";
import type { Call, CallResp, Capability, ChildInit, ICEServer, StreamCapabilities, StreamStats, WatchReply } from "./types";

const c = {
  capability: method("calls", "Service", "Capability"),
  start: method("calls", "Service", "Start"),
  accept: method("calls", "Service", "Accept"),
  join: method("calls", "Service", "Join"),
  decline: method("calls", "Service", "Decline"),
  leave: method("calls", "Service", "Leave"),
  heartbeat: method("calls", "Service", "Heartbeat"),
  setMedia: method("calls", "Service", "SetMedia"),
  get: method("calls", "Service", "Get"),
  ice: method("calls", "Service", "ICE"),
  active: method("calls", "Service", "Active"),
  history: method("calls", "Service", "History"),
  invite: method("calls", "Service", "Invite"),
  kick: method("calls", "Service", "Kick"),
  watchGet: method("calls", "Service", "WatchGet"),
  watchPost: method("calls", "Service", "WatchPost"),
  watchSearch: method("calls", "Service", "WatchSearch"),
  watchRelated: method("calls", "Service", "WatchRelated"),
  sendSignal: method("calls", "Service", "SendSignal"),
  focusMain: method("calls", "Service", "FocusMain"),
  openCallWindow: method("calls", "Service", "OpenCallWindow"),
  openChatWindow: method("calls", "Service", "OpenChatWindow"),
  isCallWindowOpen: method("calls", "Service", "IsCallWindowOpen"),
};

export const calls = {
  capability: () => c.capability<Capability>(),
  startWithConversation: (conversationID: number) => c.start<CallResp>(conversationID, 0, false),
  startWithUser: (userID: number) => c.start<CallResp>(0, userID, false),
  accept: (callID: string) => c.accept<CallResp>(callID, false, false),
  join: (callID: string) => c.join<CallResp>(callID, false, false),
  decline: (callID: string) => c.decline<void>(callID),
  leave: (callID: string, reason: string) => c.leave<void>(callID, reason),
  heartbeat: (callID: string, transport: string, speaking: boolean, quality: string, muted: boolean, deafened: boolean, screen = false) =>
    c.heartbeat<unknown>(callID, transport, speaking, quality, true, false, screen, muted, deafened),
  setMedia: (callID: string, muted: boolean, deafened: boolean, screen = false) => c.setMedia<void>(callID, true, false, screen, muted, deafened),
  get: (callID: string) => c.get<CallResp>(callID),
  ice: (callID: string) => c.ice<{ ice_servers: ICEServer[] | null; ice_expires_at: number }>(callID),
  active: () => c.active<{ current: CallResp["call"] | null; incoming: CallResp["call"][] | null }>(),
  history: (conversationID: number) => c.history<{ calls: Call[] | null }>(conversationID, 0),
  invite: (callID: string, userIDs: number[]) => c.invite<void>(callID, userIDs),
  kick: (callID: string, userID: number) => c.kick<void>(callID, userID),
  watchGet: async (callID: string) => JSON.parse(await c.watchGet<string>(callID)) as Record<string, unknown>,
  watchPost: async (callID: string, state: unknown) => JSON.parse(await c.watchPost<string>(callID, JSON.stringify(state))) as Record<string, unknown>,
  watchSearch: async (provider: string, query: string, cursor: string) => JSON.parse(await c.watchSearch<string>(provider, query, cursor)) as WatchReply,
  watchRelated: async (provider: string, id: string) => JSON.parse(await c.watchRelated<string>(provider, id)) as WatchReply,
  signal: (userID: number, data: unknown) => c.sendSignal<void>(userID, JSON.stringify(data)),
  focusMain: () => c.focusMain<void>(),
  openCallWindow: (callID: string, mode: string) => c.openCallWindow<void>(callID, mode),
  isCallWindowOpen: () => c.isCallWindowOpen<boolean>(),
  openChat: (conversationID: number) => c.openChatWindow<void>(conversationID),
};

const r = {
  info: method("rtcbridge", "Service", "Info"),
  log: method("rtcbridge", "Service", "Log"),
  createPeer: method("rtcbridge", "Service", "CreatePeer"),
  closePeer: method("rtcbridge", "Service", "ClosePeer"),
  setConfiguration: method("rtcbridge", "Service", "SetConfiguration"),
  addTransceiver: method("rtcbridge", "Service", "AddTransceiver"),
  setTrack: method("rtcbridge", "Service", "SetTrack"),
  setDirection: method("rtcbridge", "Service", "SetDirection"),
  createOffer: method("rtcbridge", "Service", "CreateOffer"),
  createAnswer: method("rtcbridge", "Service", "CreateAnswer"),
  setParameters: method("rtcbridge", "Service", "SetParameters"),
  setLocalDescription: method("rtcbridge", "Service", "SetLocalDescription"),
  setRemoteDescription: method("rtcbridge", "Service", "SetRemoteDescription"),
  addICECandidate: method("rtcbridge", "Service", "AddICECandidate"),
  restartICE: method("rtcbridge", "Service", "RestartICE"),
  getStats: method("rtcbridge", "Service", "GetStats"),
};

export interface PeerDesc {
  type: string;
  sdp: string;
}
export interface TransceiverState {
  id: string;
  kind: string;
  mid: string | null;
  direction: string;
}
export interface PeerResult {
  desc?: PeerDesc;
  state: { signalingState: string; localDescription?: PeerDesc | null; transceivers?: TransceiverState[] };
}

const peerResult = async (p: Promise<string>) => JSON.parse(await p) as PeerResult;

export const rtc = {
  info: async () => JSON.parse(await r.info<string>()) as { version: number; opus: boolean; opus_version: string; ws?: string },
  log: (line: string) => void r.log<void>(line).catch(() => undefined),
  createPeer: (id: string, config: unknown) => peerResult(r.createPeer<string>(id, JSON.stringify(config))),
  closePeer: (id: string) => r.closePeer<void>(id),
  setConfiguration: (id: string, config: unknown) => peerResult(r.setConfiguration<string>(id, JSON.stringify(config))),
  addTransceiver: (id: string, tr: string, kind: string, init: unknown) => peerResult(r.addTransceiver<string>(id, tr, kind, JSON.stringify(init))),
  setTrack: (id: string, tr: string, track: unknown) => peerResult(r.setTrack<string>(id, tr, JSON.stringify(track))),
  setDirection: (id: string, tr: string, dir: string) => peerResult(r.setDirection<string>(id, tr, dir)),
  createOffer: (id: string, restart: boolean) => peerResult(r.createOffer<string>(id, JSON.stringify({ iceRestart: restart }))),
  createAnswer: (id: string) => peerResult(r.createAnswer<string>(id, "{}")),
  setParameters: (id: string, tr: string, params: unknown) => peerResult(r.setParameters<string>(id, tr, JSON.stringify(params))),
  setLocal: (id: string, desc: PeerDesc | null) => peerResult(r.setLocalDescription<string>(id, desc ? JSON.stringify(desc) : "")),
  setRemote: (id: string, desc: PeerDesc) => peerResult(r.setRemoteDescription<string>(id, JSON.stringify(desc))),
  addCandidate: (id: string, cand: unknown) => peerResult(r.addICECandidate<string>(id, JSON.stringify(cand))),
  restartICE: (id: string) => peerResult(r.restartICE<string>(id)),
  stats: async (id: string) => JSON.parse(await r.getStats<string>(id)) as Record<string, unknown>[],
};

const s = {
  capabilities: method("stream", "Service", "Capabilities"),
  active: method("stream", "Service", "Active"),
  stats: method("stream", "Service", "Stats"),
  viewers: method("stream", "Service", "Viewers"),
  addViewer: method("stream", "Service", "AddViewer"),
  viewerAnswer: method("stream", "Service", "ViewerAnswer"),
  viewerICE: method("stream", "Service", "ViewerICE"),
  removeViewer: method("stream", "Service", "RemoveViewer"),
  setICE: method("stream", "Service", "SetICE"),
  update: method("stream", "Service", "Update"),
  stop: method("stream", "Service", "Stop"),
};

export const stream = {
  capabilities: () => s.capabilities<StreamCapabilities>(),
  active: () => s.active<boolean>(),
  stats: () => s.stats<StreamStats>(),
  viewers: () => s.viewers<string[] | null>(),
  // The offer for a viewer connection; its SDP goes to that viewer.
  addViewer: (id: string, iceJSON: string) => s.addViewer<string>(id, iceJSON),
  viewerAnswer: (id: string, sdp: string) => s.viewerAnswer<void>(id, sdp),
  viewerICE: (id: string, candidateJSON: string) => s.viewerICE<void>(id, candidateJSON),
  removeViewer: (id: string) => s.removeViewer<void>(id),
  setICE: (iceJSON: string) => s.setICE<void>(iceJSON),
  update: (req: { profile: string; tariff: object; audio: string }) => s.update<StreamStats>(req),
  stop: () => s.stop<void>(),
};

const w = {
  init: method("appwindows", "ChildWindowApp", "Init"),
  close: method("appwindows", "ChildWindowApp", "Close"),
  minimise: method("appwindows", "ChildWindowApp", "Minimise"),
  setTitle: method("appwindows", "ChildWindowApp", "SetTitle"),
  openMain: method("appwindows", "ChildWindowApp", "OpenMain"),
};

export const callWindow = {
  init: () => w.init<ChildInit>(),
  close: () => w.close<void>(),
  minimise: () => w.minimise<void>(),
  setTitle: (t: string) => w.setTitle<void>(t),
  // The main window brought up: with a conversation's link it opens that
  // chat there. A call window has no window manager of its own, so this
  // goes through the window hub (the calls service's FocusMain does
  // nothing in this process).
  toMain: (conversationID = 0) => w.openMain<void>(conversationID ? `kestrova://chat/open/${conversationID}` : ""),
};

const launchOverlay = method("main", "App", "LaunchOverlay");
export const overlay = {
  incoming: (login: string, avatar: string, conversationID: number) =>
    launchOverlay<void>(login, "", avatar, "call", String(conversationID)),
};
