// The catalog's and the publisher's records, with the keys the back end
// sends (the maker's API passes through as it answers: snake_case).

export interface Category {
  id?: string;
  name?: string;
  name_en?: string;
  slug?: string;
  color?: string;
}

export interface Screenshot {
  id: number;
  url: string;
  position: number;
  media_type?: string;
}

export interface PublishedVersion {
  build_id?: number;
  version_label?: string;
  minecraft_version?: string;
  modloader_type?: string;
  modloader_version?: string;
  mod_count?: number;
  total_size?: number;
  current?: boolean;
}

export interface PublishedPack {
  id?: string;
  uuid?: string;
  modpack_uuid?: string;
  name?: string;
  description?: string;
  short_description?: string;
  icon_url?: string;
  author?: string;
  author_name?: string;
  author_id?: string;
  minecraft_version?: string;
  modloader?: string;
  modloader_version?: string;
  pack_version?: string;
  version_label?: string;
  pack_fingerprint?: string;
  fingerprint_hash?: string;
  rating?: number;
  rating_count?: number;
  download_count?: number;
  updated_at?: string;
  published_at?: string;
  categories?: Category[];
  screenshots?: Screenshot[];
  versions?: PublishedVersion[];
  recommended_ram?: number;
  pack_size?: number;
  can_edit?: boolean;
}

export interface ListQuery {
  page?: number;
  perPage?: number;
  search?: string;
  categoryId?: string;
  minecraftVersion?: string;
  sortBy?: string;
  order?: string;
}

export interface ListResponse {
  items?: PublishedPack[];
  page?: number;
  per_page?: number;
  total?: number;
  total_pages?: number;
}

export interface DetailResponse {
  item?: PublishedPack;
  modpack?: PublishedPack;
}

export interface CategoriesResponse {
  items?: Category[];
  categories?: Category[];
}

export interface Review {
  id?: string;
  review_id?: string;
  user_id?: string;
  public_id?: string;
  login?: string;
  username?: string;
  avatar?: string;
  rating?: number;
  comment?: string;
  like_count?: number;
  liked_by_me?: boolean;
  created_at?: string;
  reply?: { comment?: string };
}

export interface ReviewsResponse {
  items?: Review[];
  reviews?: Review[];
  total?: number;
  total_pages?: number;
}

export interface RemoteInstallStatus {
  uuid: string;
  status: string; // not_installed | installed | update_available | owned ...
  localPackId?: string;
}

export interface CreatePackResponse {
  packId?: string;
  dir?: string;
}

export interface InstallProgress {
  stage?: string;
  status?: string;
  packId?: string;
  buildUuid?: string;
  percent?: number | string;
  message?: string;
}

export interface ShareablePack {
  pack_id: string;
  name: string;
  icon?: string;
  minecraft_version: string;
  pack_version?: string;
  modloader?: string;
  published: boolean;
  mod_count: number;
  shareable: boolean;
  reason?: string;
}

export interface PublishResult {
  completed: boolean;
  message?: string;
  uploads?: { uploaded: number; skipped: number; failed: number };
  init?: { suggestedUUID?: string };
}

// What importing a share manifest would make (modpacks.Service.PreviewSharedManifest).
export interface SharePreview {
  name: string;
  short_description?: string;
  minecraft_version: string;
  modloader: string;
  modloader_version?: string;
  pack_version?: string;
  recommended_ram?: number;
  files: { name: string; type: string; source: string; path: string; version?: string }[];
}

// One screenshot in a local pack's "screenshots" folder (preview: a JPEG data URL or "").
export interface LocalScreenshot {
  name: string;
  size: number;
  mod_time: string;
  preview: string;
}
