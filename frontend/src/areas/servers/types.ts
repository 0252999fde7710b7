// The server catalog's and the hosting service's records as the back end
// hands them over. The catalog's are the launcher's own records; the
// hosting replies are the maker's API objects passed through unchanged, so
// only the keys the pages read are typed, all of them optional.

export interface CatalogServer {
  id: number;
  head_name?: string;
  head_description: string;
  icon_src?: string;
  favicon?: string;
  online_mode?: boolean;
  address: string;
  players_online: number;
  max_players: number;
  stars_count: number;
  minecraft_types: { name: string };
  version: { version: string };
  motd: string;
  modpack: unknown;
}

export interface Pagination {
  currentPage: number;
  hasNext: boolean;
  hasPrev: boolean;
  totalPages: number;
}

export interface ServersResponse {
  pagination: Pagination;
  servers: CatalogServer[] | null;
  total: number;
}

export interface CategorySubType {
  id: number;
  name: string;
  key_code: string;
  translate: string;
  servers: CatalogServer[] | null;
}

export interface Category extends Omit<CategorySubType, "servers"> {
  subtypes: CategorySubType[] | null;
}

export interface CategoryResponse {
  categories: Category[] | null;
}

// The catalog's full card of one server.
export interface ServerDetail extends CatalogServer {
  full_description?: string;
  ip?: string;
  site_server?: string;
  banner_src?: string;
  screenshots?: string[] | null;
  social?: Record<string, string>;
}

export interface ServerDetailResponse {
  ok: boolean;
  status: number;
  error?: string;
  server: ServerDetail | null;
  can_edit?: boolean;
}

export interface ServerPing {
  id: number;
  server_id: number;
  status: boolean;
  online: number;
  created_at: number;
}

export interface ServerPingList {
  ServerPings: ServerPing[] | null;
}

export interface ResponseVote {
  ok: boolean;
  code: number;
  message: string;
  error: string;
}

export interface Review {
  id: number;
  user_id?: number;
  login?: string;
  rating?: number;
  text?: string;
  created_at?: number | string;
  likes?: number;
  liked?: boolean;
}

export interface ReviewsReply {
  ok?: boolean;
  reviews?: Review[] | null;
}

export interface FavoritesReply {
  ok?: boolean;
  servers?: CatalogServer[] | null;
}

export interface SubmitResponse {
  ok: boolean;
  code: number;
  message: string;
  id: number;
}

export interface MyServersResponse {
  ok: boolean;
  code: number;
  Servers: CatalogServer[] | null;
  message: unknown;
  error: string;
}

export interface UpdateCodeResponse {
  ok: boolean;
  status: number;
  message: string;
  confirm_code: string;
  onfirm_code: string;
  time_remaining: number;
  error?: string;
}

export interface ConfirmOwnerResponse {
  ok: boolean;
  code: number;
  status: string;
  server_id: number;
  message: unknown;
  error?: string;
  remaining_seconds?: number;
}

export interface SubType {
  id: number;
  name: string;
  category_id: number;
}

export interface UpdateServerCard {
  head_name: string;
  head_description: string;
  full_description: string;
  ip: string;
  version: { id: number; version: string };
  site_server: string;
  online_mode: boolean;
  feedback_enable: boolean;
  banner_src: string;
  icon_src: string;
  social: { vk_group: string; telegram_channel: string; youtube: string; rutube: string; discord: string };
  modes: string[];
  mini_games: string[];
  options: string[];
  monitoring: boolean;
  url_launcher: string;
  language: string;
  slug_deeplink: string;
  modpack_required: boolean;
}

// ---- hosting

export interface Plan {
  id: string;
  name: string;
  ram_mb?: number;
  cpu?: number;
  disk_gb?: number;
  players?: number;
  price?: string;
}

export interface HostingCatalog {
  plans?: Plan[];
  cores?: { id: string; title?: string }[];
  versions?: string[];
  periods?: number[];
}

export interface Quote {
  months?: number;
  monthly?: string;
  full?: string;
  discount_percent?: number;
  total?: string;
}

export interface Order {
  id: string;
  status?: string;
  plan_name?: string;
  months?: number;
  amount?: string;
  name?: string;
  server_uuid?: string;
  created_at?: number;
}

export interface Backup {
  id: string;
  name?: string;
  size?: number;
  created_at?: number;
  status?: string;
}

export interface HostedServer {
  uuid: string;
  name?: string;
  status?: string;
  core?: string;
  version?: string;
  ram_mb?: number;
  plan_name?: string;
  address?: string;
  domain?: string;
  custom_domain?: string;
  expires_at?: number;
  subscription_id?: number;
  modpack?: string;
  modpack_name?: string;
}

export interface Resources {
  state?: string;
  memory_bytes?: number;
  memory_limit_bytes?: number;
  cpu_absolute?: number;
  disk_bytes?: number;
  uptime?: number;
}

export interface MetricPoint {
  t: number;
  cpu?: number;
  memory_mb?: number;
  players?: number;
}

export interface RemoteFile {
  name: string;
  path: string;
  size?: number;
  is_dir?: boolean;
}

export interface ConsoleEvent {
  uuid: string;
  type: "connected" | "line" | "install" | "status" | "stats" | "error" | "disconnected" | "closed";
  data: string;
}

export interface FileProgress {
  uuid: string;
  op: "download" | "upload";
  name: string;
  done: number;
  total: number;
  index: number;
  count: number;
}

export interface WorldTransferEvent {
  uuid: string;
  stage: "zip" | "upload" | "apply" | "done" | "error";
  message: string;
  percent: number;
  error: string;
}

export interface Listing {
  title?: string;
  description?: string;
  status?: string;
}

export interface PackSummary {
  packId: string;
  name?: string;
}

export interface PackWorld {
  name: string;
  path: string;
  size: number;
}
