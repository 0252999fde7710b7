// The friends service's records, as the back end sends them.

// What a friend is doing: the presence record the friend's launcher posts.
export interface PlayIn {
  status?: string;
  online_mod?: string;
  server_name?: string;
  is_local_game?: boolean;
  ip?: string | null;
  version?: string;
  can_connect?: string | boolean;
  // The relay session of a world the friend shares.
  session_id?: string;
  modpack?: { name?: string; version?: string; author?: string; uuid?: string; fingerprint?: string };
}

export interface Friend {
  user_id: number;
  login: string;
  avatar?: string;
  public_id: number;
  has_license: boolean;
  status?: string;
  play_in?: PlayIn | null;
  // Page-only: when this page saw the shown presence begin (ms).
  since?: number;
}

export interface FriendRequest {
  request_id: number;
  user_id: number;
  login: string;
  avatar?: string;
  public_id: number;
  has_license?: boolean;
  status?: string;
  created_at?: number;
}

export interface RequestsReply {
  status?: boolean;
  incoming?: FriendRequest[];
  outgoing?: FriendRequest[];
}

export interface SearchItem {
  user_id: number;
  login: string;
  avatar?: string;
  public_id: number;
  has_license: boolean;
  is_friend: boolean;
  request_status?: "incoming" | "outgoing" | string;
  request_id?: number;
}

export interface SearchReply {
  status: boolean;
  items?: SearchItem[];
  message?: string;
}

export interface StatusReply {
  status: boolean;
  request_id?: number;
  message?: string;
}

// A relayed frame of the shared API WebSocket.
export interface WSEvent {
  id: string;
  data?: { type?: string; data?: Record<string, unknown> } | null;
}

// One member of the play-with group of the world shared or joined now.
export interface PlayWithMember {
  userId: number;
  nickname?: string;
  login?: string;
  avatar?: string;
  hasLicense: boolean;
  // "proxy" (through the relay), "direct_ip", "webrtc_p2p" or empty.
  connectType: string;
  status: string;
  inboundBps?: number;
  outboundBps?: number;
  pingMs?: number;
}

// relay.Service's GetRelayStatus: the play-together session running now.
export interface RelayStatus {
  active: boolean;
  role?: "host" | "join" | string;
  sessionId?: string;
  worldName?: string;
  canConnect?: string;
  networkLimitMbps?: number;
  inboundBps: number;
  outboundBps: number;
  inboundTotal: number;
  outboundTotal: number;
  loadPercent: number;
  connected: number;
  pingMs?: number;
  transport?: string;
  transportLabel?: string;
  peerUserId?: number;
  peerName?: string;
  fallbackReason?: string;
  share?: { enabled: boolean; name?: string; description?: string };
  playWith?: PlayWithMember[];
}

export interface P2PPeer {
  peerId: string;
  userId?: number;
  sessionId: string;
  // "connecting", "direct_connected", "relay_connected", "disconnected", "failed"…
  status: string;
  transport: string;
  lastError?: string;
  bytesIn: number;
  bytesOut: number;
  pingMs?: number;
}

export interface P2PSession {
  active: boolean;
  role?: string;
  roomId?: string;
  status?: string;
  currentPeers?: number;
  peers?: P2PPeer[];
  // Friend connections only.
  localPort?: number;
  currentTransport?: string;
  activeConnections?: number;
}

// p2p.Service's GetStatus.
export interface P2PStatus {
  hosts: Record<string, P2PSession>;
  clients: Record<string, P2PSession>;
}

export interface ConnectResult {
  id: string;
  localPort: number;
  // The route the host's offer prefers: "direct_ip", "webrtc_direct", "relay" or "none".
  transport: string;
  status: P2PSession;
}

// A game invitation as the "invite" frame brings it.
export interface GameInvite {
  from_user: { user_id: number; login: string; avatar?: string };
  session_id: string;
  play_in?: PlayIn | null;
}

// "filesync:status": how the pack sync asked from this launcher goes; the
// details differ by step (null clears it a while after it ended).
export interface SyncStatus {
  status: "waiting" | "downloading" | "completed" | "failed" | "cancelled" | string;
  buildUuid?: string;
  packId?: string;
  error?: string;
  // How the files come: direct, relay, artifact (published files), or a
  // step's own name (meta, overrides, already_synced…).
  mode?: string;
  currentFile?: string;
  transferredBytes?: number;
  totalBytes?: number;
}

// What a friend's launcher asks of this one's pack.
export interface SyncPrompt {
  kind: "meta" | "files";
  requestId: string;
  fromUserId: number;
  buildUuid: string;
  fingerprint?: string;
  files?: unknown[];
}

export interface SyncResult {
  packId: string;
  synced: boolean;
}

// relay.Service's ListSharedWorlds: a world its host lists for everyone.
export interface SharedWorld {
  creator: { user_id: number; login: string; avatar?: string; public_id?: number };
  relay_id?: string;
  session_id?: string;
  server_name: string;
  share_name: string;
  description: string;
  version: string;
  online_mod: string;
  can_connect: string;
  modpack?: { name?: string; version?: string };
  updated_at?: number;
}

export interface RelayJoin {
  id: string;
  sessionId: string;
  localPort: number;
  relayIp?: string;
  joinPort?: number;
}

export interface Me {
  id: number;
  login: string;
  official?: { name?: string; uuid?: string } | null;
  unofficial?: { name?: string; uuid?: string } | null;
}
