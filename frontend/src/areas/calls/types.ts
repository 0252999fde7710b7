// The call records as the calls service hands them over (the API's own
// keys), and what the page keeps of the media.

export interface Participant {
  user_id: number;
  login: string;
  avatar?: string;
  device_id?: string;
  peer_id: string;
  status: string;
  transport: string;
  audio: boolean;
  video: boolean;
  screen: boolean;
  muted: boolean;
  deafened: boolean;
  tier: string;
  joined_at?: number;
  quality?: string;
}

export interface Call {
  id: string;
  kind: number;
  conversation_id: number;
  initiator_user_id: number;
  status: string;
  topology: string;
  media_flags: number;
  started_at: number;
  answered_at?: number;
  ended_at?: number;
  end_reason?: string;
  participants: Participant[] | null;
  version: number;
}

export interface ICEServer {
  urls: string[];
  username?: string;
  credential?: string;
}

export interface Connect {
  call_id: string;
  peer_id: string;
  ice_servers: ICEServer[] | null;
  ice_transport_policy: string;
  topology: string;
  // The server's limits for this client in the call (the broadcast's caps too).
  quality?: { tier: string; audio_kbps: number; max_width?: number; max_height?: number; max_fps?: number; max_video_kbps?: number };
  ice_expires_at?: number;
}

export interface CallResp {
  status: boolean;
  call: Call;
  connect?: Connect;
  message?: string;
}

export interface Capability {
  uplink_kbps: number;
  cpu_cores: number;
  nat: string;
  can_host: boolean;
  platform: string;
}

// "calls:incoming|state|ended": the frame's payload with the actor on top.
export interface CallEvent {
  call?: Call;
  actor_user_id: number;
  actor_device_id: string;
  event_id: string;
}

export interface WatchState {
  provider: string;
  content_id: string;
  title: string;
  thumb?: string;
  duration?: number;
  playing: boolean;
  // Seconds into the video at `at_ms`.
  position: number;
  at_ms?: number;
  rev?: number;
  by_user_id?: number;
}

export interface WatchEvent extends CallEvent {
  call_id?: string;
  watch?: WatchState | null;
}

export interface WatchItem {
  provider: string;
  content_id: string;
  title: string;
  author?: string;
  duration?: number;
  live?: boolean;
  views?: string;
  published?: string;
  thumb?: string;
}

export type WatchReply =
  | { status: true; items: WatchItem[]; next: string }
  | { status: false; code: string; message: string };

export interface ChildInit {
  kind: string;
  window_id: string;
  conversation_id: number;
  call_id: string;
  call_mode: string;
  ipc: boolean;
}

export interface StreamCapabilities {
  supported: boolean;
  reason?: string;
  platform: string;
  window_capture: boolean;
  monitor_capture: boolean;
  camera_capture: boolean;
  capture_method: string;
}

export type CallMode = "incoming" | "outgoing" | "join";

// The own broadcast's figures, as the broadcast service reports them.
export interface StreamStats {
  state: string;
  width: number;
  height: number;
  fps_encode: number;
  out_kbps: number;
  viewers: number;
  error?: string;
}
