// The catalog records as mods.Front sends them (camelCase keys; keys marked
// optional are left out when empty).

export type Provider = "modrinth" | "curseforge";
export type ContentKind = "mod" | "resourcepack" | "shaderpack" | "datapack" | "modpack";

export interface ContentCard {
  provider: string;
  projectId: string;
  versionId?: string;
  type: string;
  title: string;
  summary?: string;
  iconUrl?: string;
  projectUrl?: string;
  downloads?: number;
  author?: string;
  allowModDistribution?: boolean;
  minecraftVersions?: string[];
  loaders?: string[];
  installed: boolean;
  // "installed", "incompatible", "update", "" and the like, as the service decides.
  installState: string;
  installedPath?: string;
  // RFC 3339; only where the catalog's search hit names it.
  updatedAt?: string;
}

export interface ContentVersion {
  id: string;
  projectId: string;
  type: string;
  name?: string;
  version?: string;
  publishedAt?: string;
  minecraftVersions?: string[];
  loaders?: string[];
  fileName?: string;
  downloadUrl?: string;
  sha256?: string;
  size?: number;
  releaseType?: string;
  compatible?: boolean;
}

export interface DependencyItem {
  provider: string;
  projectId: string;
  versionId?: string;
  type: string;
  title?: string;
  summary?: string;
  iconUrl?: string;
  // "required" | "optional" | "incompatible" | "embedded"
  relation: string;
  installed: boolean;
  compatible: boolean;
}

export interface ContentDetails extends ContentCard {
  descriptionHtml?: string;
  descriptionMd?: string;
  descriptionLocale?: string;
  descriptionFormat?: string;
  gallery?: string[];
  categories?: string[];
  classId?: number;
  latestFiles?: ContentVersion[];
  dependencies?: DependencyItem[];
  versions?: ContentVersion[];
}

export interface ListQuery {
  packId?: string;
  query?: string;
  minecraftVersion?: string;
  modloader?: string;
  types?: string[];
  categorySlugs?: string[];
  categoryIds?: number[];
  environments?: string[];
  openSourceOnly?: boolean;
  offset?: number;
  limit?: number;
  sort?: string;
}

export interface ListResponse {
  items: ContentCard[] | null;
  total: number;
}

export interface VersionsResponse {
  items: ContentVersion[] | null;
  total: number;
}

export interface InstallRequest {
  packId: string;
  projectId: string;
  versionId?: string;
  depsMode?: string;
  worldName?: string;
}

export interface SkippedMod {
  projectId: string;
  title?: string;
  reason: string;
}

export interface InstallOutcome {
  ok: boolean;
  warnings?: string[];
  skipped?: SkippedMod[];
  notice?: string;
}

export interface Connectivity {
  directAvailable: boolean;
  useProxy: boolean;
}

export interface CfCategory {
  id: number;
  class_id: number;
  parent_category_id: number;
  name: string;
  slug: string;
  is_class: boolean;
}

export interface CfCategoriesResponse {
  class_id: number;
  type: string;
  items: CfCategory[] | null;
  total: number;
}

// The part of modpacks.Service's pack list this area needs: the pack to install into.
export interface PackSummary {
  name: string;
  packId?: string;
  version?: string;
  modloader?: string;
}
