// The account records as the auth and profile services send them. Tokens
// the services put into some of them are dropped in api.ts before anything
// keeps the record: the page never needs them.

export interface AuthStatus {
  offlineMode: boolean;
  authorized: boolean;
  apiEndpoint: string;
  login?: string;
  avatar?: string;
  username?: string;
  uuid?: string;
  officialAuthorized: boolean;
  officialUsername?: string;
  officialUUID?: string;
  officialNeedsReauth?: boolean;
  officialError?: string;
}

// AuthSimpleResponse without its tokens.
export interface AuthOutcome {
  ok: boolean;
  apiEndpoint: string;
  message?: string;
  code?: string;
}

export interface OfficialStatus {
  authorized: boolean;
  username?: string;
  uuid?: string;
  needsReauth?: boolean;
  error?: string;
}

export interface GameProfile {
  id?: number;
  uuid?: string;
  username?: string;
  skin_hash?: string;
}

export interface ProfileUser {
  id: number;
  login: string;
  avatar: string;
  public_id: number;
  has_license: boolean;
  email: string;
  email_confirmed: boolean;
  reg_type: string;
  oficial_uuid: string;
  balance: string;
  balances: Record<string, string>;
  official: GameProfile;
  unofficial: GameProfile;
  friends: number[];
  max_friends: number;
}

export interface ProfileResponse {
  status: boolean;
  user: ProfileUser;
}

export interface ServiceReply {
  status: boolean;
  message?: string;
  error?: string;
}

export interface PatchLoginResponse extends ServiceReply {
  login: string;
}
export interface PatchYggUsernameResponse extends ServiceReply {
  username: string;
}
export interface UsernameCheck extends ServiceReply {
  valid: boolean;
  available: boolean;
  username?: string;
  reason?: string;
}
export interface YggSkinInfo extends ServiceReply {
  uuid?: string;
  username?: string;
  skin_hash?: string;
  model?: string;
  skin_url?: string;
}
export interface AccountCodeResponse extends ServiceReply {
  email: string;
}
export interface UploadAvatarResponse extends ServiceReply {
  avatar?: string;
}
export interface LinkMicrosoftResponse extends ServiceReply {
  official_uuid: string;
  official_username: string;
}
export interface ModerationBans {
  status: boolean;
  items?: { ban_type?: string; reason?: string; created_at?: number; updated_at?: number }[];
  bans: { review: { active: boolean; reason?: string }; modpack_publish: { active: boolean; reason?: string } };
}

export interface OfficialSkin {
  id: string;
  state: string;
  url: string;
  variant: string;
  alias?: string;
}
export interface OfficialProfile {
  id: string;
  name: string;
  skins?: OfficialSkin[];
  capes?: { id: string; state: string; url: string; alias?: string }[];
}

export interface PartnerToken {
  status: boolean;
  expires_at: number;
  kid: string;
}

export type SkinModel = "classic" | "slim";
