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
  modpack?: { name?: string; version?: string; author?: string };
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

// ListFriends and GetRequests hand over the server's reply undecoded.
export interface FriendsReply {
  status?: boolean;
  friends?: Friend[];
  message?: string;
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
