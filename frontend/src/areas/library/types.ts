// Records of the game session and of the local packs, with the keys the
// back end sends.

export type GameState = "" | "launching" | "starting" | "running" | "stopping" | "idle" | "error";

export interface MinecraftStatus {
  running: boolean;
  state: GameState;
  jobId?: string;
  pid?: number;
  profile?: string;
  version?: string;
  packId?: string;
  packFingerprint?: string;
  secureRuntime?: boolean;
  startedAt?: number;
  runningAt?: number;
  lastExitAt?: number;
  lastError?: string;
}

export interface MinecraftCrashInfo {
  available: boolean;
  jobId?: string;
  error?: string;
  exitCode?: number;
  logPath?: string;
  logContent?: string;
  consoleLogPath?: string;
  crashViewPath?: string;
  detailAvailable?: boolean;
  logsDir?: string;
  timestamp?: number;
}

// A piece of the game's console log, from byte from up to next.
export interface ConsoleChunk {
  path: string;
  from: number;
  next: number;
  text: string;
}

export interface CloseRequired {
  message: string;
  current: MinecraftStatus;
  target: { version: string; packId: string; profile: string; relay: boolean };
}

export interface ExitEvent {
  id: string;
  cancelled?: boolean;
}

export interface SecureEvent {
  phase?: string;
  step?: string;
  message?: string;
  percent?: number;
  [key: string]: unknown;
}

export interface LaunchTarget {
  vanilla?: string;
  modpack?: string;
}

export interface StartData {
  launch: LaunchTarget;
  profile: string;
  nickname?: string;
  server_data?: string;
  world_name?: string;
}

export interface PlayTargetStat {
  kind: string;
  key: string;
  name?: string;
  seconds: number;
  sessions: number;
  lastPlayedAt: number;
}

export interface PlayStatEntry {
  kind: string;
  key: string;
  seconds: number;
  sessions: number;
  lastPlayedAt: number;
  lastVersion?: string;
  targets?: PlayTargetStat[];
}

export interface PlayStats {
  entries: PlayStatEntry[] | null;
}

export interface PlaySessionLog {
  at: number;
  seconds: number;
  kind: string;
  key: string;
  version?: string;
}

export interface PackInfo {
  name: string;
  icon?: string;
  version?: string;
  packVersion?: string;
  modloader?: string;
  author?: string;
  packId?: string;
  catEdit: boolean;
  shortDescription?: string;
}

export interface PackFile {
  type: string;
  name: string;
  description: string;
  version: string;
  icon_url?: string;
  path: string;
  size: number;
  source: string;
  disabled?: boolean;
}

export interface MultiplayerServer {
  name: string;
  ip: string;
  port: number;
}

export interface Modpack {
  name: string;
  short_description?: string;
  description: string;
  icon: string;
  author: string;
  minecraft_version: string;
  pack_id: string;
  pack_version: string;
  pack_fingerprint: string;
  recommended_ram: number;
  modloader: { type: string; version: string };
  files: PackFile[] | null;
  published?: boolean;
  multiplayer?: { servers: MultiplayerServer[] | null };
}

export interface PackFull {
  packId: string;
  dir: string;
  meta: Modpack;
  sizeBytes: number;
  catEdit: boolean;
}

// modpacks PackJavaSettingsView: the player's Java settings of a pack.
export interface PackJavaSettings {
  args: string;
  runtime: string;
  runtimes: string[];
}

export interface PackFolderEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modTime?: string;
}

export interface PackWorldEntry {
  name: string;
  path: string;
  included: boolean;
  size: number;
  icon?: string;
}

export interface PackVerifyResult {
  verified: boolean;
  unknownFiles?: string[];
  missingFiles?: string[];
  modifiedFiles?: string[];
}

export interface ModloaderEntry {
  type: string;
}

export interface ModloaderVersionInfo {
  version: string;
  releaseTime?: string;
  recommended?: boolean;
  channel?: string;
  latestRelease?: boolean;
  latest?: boolean;
}

export interface CreatePackRequest {
  name: string;
  shortDescription?: string;
  description?: string;
  minecraftVersion: string;
  modloaderType?: string;
  modloaderVersion?: string;
  recommendedRam?: number;
  clientTempId?: string;
}

export interface CreatePackResponse {
  packId: string;
  dir: string;
}

export interface InstallProgress {
  stage: string;
  status: string;
  packId?: string | null;
  mode?: string | null;
  percent?: number | null;
  message: string;
}

export interface ImportPreview {
  format: "mrpack" | "curseforge" | "mmc" | "plain" | string;
  formatLabel: string;
  sourcePath: string;
  isDirectory: boolean;
  name: string;
  packVersion?: string;
  summary?: string;
  description?: string;
  iconDataUrl?: string;
  iconUrl?: string;
  minecraftVersion?: string;
  modloaderType?: string;
  modloaderVersion?: string;
  modCount: number;
  overrideCount: number;
  needsMinecraftVersion: boolean;
  needsModloader: boolean;
  warnings?: string[];
}

export interface MMCInstance {
  dir: string;
  name: string;
  minecraftVersion?: string;
  modloaderType?: string;
  modloaderVersion?: string;
  modCount?: number;
}

export interface ImportRequest {
  sourcePath: string;
  name?: string;
  minecraftVersion?: string;
  modloaderType?: string;
  modloaderVersion?: string;
  recommendedRam?: number;
  clientTempId?: string;
}

export interface ModpackPageState {
  kind: string;
  canEdit: boolean;
  canPublish: boolean;
  canEditPublication: boolean;
  canDeletePublication: boolean;
  isPublished: boolean;
  isInstalledLocal: boolean;
  localPackId?: string;
  remoteUuid?: string;
  remoteStatus?: string;
  publishBlockReason?: string;
  publishWarning?: string;
  hasCustomMods: boolean;
  customModsCount: number;
  localFingerprint?: string;
  remoteFingerprint?: string;
  publicationOutdated: boolean;
  remoteUpdateAvailable: boolean;
  installStatus?: string;
}

export interface CatalogCategory {
  id?: string | number;
  name?: string;
  name_en?: string;
  slug?: string;
}

export interface CatalogCategories {
  items?: CatalogCategory[];
  categories?: CatalogCategory[];
}

// The catalog entry's fields its owner changes (empty ones stay).
export interface PublicationEdit {
  name?: string;
  short_description?: string;
  description?: string;
  category_ids?: number[];
  keywords?: string[];
}

export interface PublishLocalResult {
  completed: boolean;
  message?: string;
  init?: { error?: string; message?: string; session?: { modpack_uuid?: string } };
}

export interface UpdatePublishedBuildResult {
  completed: boolean;
  message?: string;
}

// The progress of a publication's update or a copy: a stage word, 0-100.
export interface StageProgress {
  stage: string;
  percent: number;
  message: string;
}

// One tile of the library: a local pack or an installed game version,
// with its play statistics.
export interface LibraryItem {
  kind: "pack" | "version";
  id: string;
  name: string;
  icon?: string;
  version: string;
  loader: string;
  lastPlayedAt: number;
  seconds: number;
  canEdit: boolean;
  // A catalog pack whose catalog has a newer build than this copy.
  updateAvailable?: boolean;
}

export interface ServerPing {
  address: string;
  latencyMs: number;
  version: { name: string; protocol: number };
  players: { online: number; max: number };
  motd: string;
  favicon?: string;
}
