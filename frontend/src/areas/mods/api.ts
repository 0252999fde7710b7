import { useInfiniteQuery, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { method } from "../../bridge/call";
import { writeCached } from "../../bridge/reqcache";
import type {
  CfCategoriesResponse,
  Connectivity,
  ContentDetails,
  ContentVersion,
  DependencyItem,
  InstallOutcome,
  InstallRequest,
  ListQuery,
  ListResponse,
  PackSummary,
  Provider,
  VersionsResponse,
} from "./types";

const allGameVersions = method("system", "Service", "ListAllMinecraftVersions");

const mr = {
  list: method("mods", "Front", "ModrinthList"),
  details: method("mods", "Front", "ModrinthDetails"),
  deps: method("mods", "Front", "ModrinthDependencies"),
  install: method("mods", "Front", "ModrinthInstall"),
  versions: method("mods", "Front", "ModrinthVersions"),
  connectivity: method("mods", "Front", "ModrinthGetConnectivity"),
  setProxy: method("mods", "Front", "ModrinthSetUseProxy"),
};
const cf = {
  list: method("mods", "Front", "CurseForgeList"),
  classes: method("mods", "Front", "CurseForgeClasses"),
  categories: method("mods", "Front", "CurseForgeCategories"),
  details: method("mods", "Front", "CurseForgeDetails"),
  deps: method("mods", "Front", "CurseForgeDependencies"),
  versions: method("mods", "Front", "CurseForgeVersions"),
  install: method("mods", "Front", "CurseForgeInstall"),
};
const content = {
  remove: method("mods", "Front", "DeleteMod"),
  resolve: method("mods", "Front", "ResolveInstalledPath"),
  setEnabled: method("mods", "Front", "SetModEnabled"),
};
const packList = method("modpacks", "Service", "List");

export const PAGE_SIZE = 20;

const keys = {
  all: ["mods"] as const,
  packs: ["mods", "packs"] as const,
  search: (p: Provider, q: ListQuery) => ["mods", "search", p, q] as const,
  details: (p: Provider, pack: string, id: string) => ["mods", "details", p, pack, id] as const,
  versions: (p: Provider, pack: string, id: string) => ["mods", "versions", p, pack, id] as const,
  deps: (p: Provider, pack: string, id: string, version: string) => ["mods", "deps", p, pack, id, version] as const,
  connectivity: ["mods", "connectivity"] as const,
  cfCategories: (type: string) => ["mods", "cf-categories", type] as const,
};

export function usePacks() {
  return useQuery({
    queryKey: keys.packs,
    queryFn: async () => ((await packList<PackSummary[] | null>()) ?? []).filter((p) => !!p.packId),
    refetchOnMount: "always",
  });
}

// One search, paged as the player scrolls. The first page's answer is kept
// in the request cache so that the list shows at once next time.
export function useSearch(provider: Provider, q: ListQuery) {
  return useInfiniteQuery({
    queryKey: keys.search(provider, q),
    initialPageParam: 0,
    queryFn: async ({ pageParam }) => {
      const call = provider === "modrinth" ? mr.list : cf.list;
      const page = await call<ListResponse>({ ...q, offset: pageParam, limit: PAGE_SIZE });
      const items = page.items ?? [];
      if (pageParam === 0) void writeCached(`mods:${provider}:list:${JSON.stringify(q)}:0`, page);
      return { items, total: page.total, next: pageParam + PAGE_SIZE };
    },
    getNextPageParam: (last) => (last.items.length > 0 && last.next < last.total ? last.next : undefined),
  });
}

export function useDetails(provider: Provider, packId: string, projectId: string) {
  return useQuery({
    queryKey: keys.details(provider, packId, projectId),
    queryFn: () => (provider === "modrinth" ? mr.details : cf.details)<ContentDetails>(packId, projectId, ""),
  });
}

export const VERSIONS_PAGE = 50;

// A project's versions a page at a time, each page asked from where the
// last ended, until the catalog's total is reached.
export function useVersions(provider: Provider, packId: string, projectId: string) {
  const q = useInfiniteQuery({
    queryKey: keys.versions(provider, packId, projectId),
    initialPageParam: 0,
    queryFn: async ({ pageParam }) => {
      const call = provider === "modrinth" ? mr.versions : cf.versions;
      const r = await call<VersionsResponse>({ packId, projectId, limit: VERSIONS_PAGE, offset: pageParam });
      const items = r.items ?? [];
      return { items, total: r.total ?? 0, next: pageParam + items.length };
    },
    getNextPageParam: (last) => (last.items.length > 0 && last.next < last.total ? last.next : undefined),
  });
  const data = useMemo(() => q.data?.pages.flatMap((p) => p.items), [q.data]);
  return {
    data,
    isPending: q.isPending,
    hasMore: q.hasNextPage,
    loadingMore: q.isFetchingNextPage,
    loadMore: () => void q.fetchNextPage(),
  };
}

// The game's versions as the manifest lists them (releases only), for the
// search's filter.
export function useGameVersions() {
  return useQuery({
    queryKey: ["mods", "game-versions"],
    queryFn: async () => (await allGameVersions<string[] | null>(false)) ?? [],
    staleTime: 5 * 60_000,
  });
}

// Every dependency of the chosen version, optional ones included: the plan
// shows them all and the player decides whether optional ones come along.
export function useDependencies(provider: Provider, packId: string, projectId: string, versionId: string, enabled: boolean) {
  return useQuery({
    queryKey: keys.deps(provider, packId, projectId, versionId),
    enabled,
    queryFn: async () => ((await (provider === "modrinth" ? mr.deps : cf.deps)<DependencyItem[] | null>(packId, projectId, versionId, "all")) ?? []),
  });
}

export function useInstall(provider: Provider) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (req: InstallRequest): Promise<InstallOutcome> => {
      if (provider === "modrinth") return mr.install<InstallOutcome>(req);
      await cf.install<null>(req);
      return { ok: true };
    },
    onSettled: () => qc.invalidateQueries({ queryKey: keys.all }),
  });
}

export function useConnectivity(enabled: boolean) {
  return useQuery({ queryKey: keys.connectivity, enabled, queryFn: () => mr.connectivity<Connectivity>() });
}

export function useSetProxy() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (on: boolean) => mr.setProxy<null>(on),
    onSuccess: () => qc.invalidateQueries({ queryKey: ["mods"] }),
  });
}

// CurseForge's class slugs for the kinds the page offers.
const cfClassSlug: Record<string, string> = { mod: "mc-mods", resourcepack: "texture-packs", shaderpack: "shaders", datapack: "data-packs", modpack: "modpacks" };

export function useCfCategories(kind: string, enabled: boolean) {
  return useQuery({
    queryKey: keys.cfCategories(kind),
    enabled,
    queryFn: async () => {
      // The class list names the class of the kind; without a match the
      // service derives it from the kind (class id 0).
      const classes = await cf.classes<{ items: { id: number; slug: string }[] | null }>().catch(() => null);
      const cls = (classes?.items ?? []).find((c) => c.slug === cfClassSlug[kind]);
      const r = await cf.categories<CfCategoriesResponse>(kind, cls?.id ?? 0);
      return (r.items ?? []).filter((c) => !c.is_class);
    },
  });
}

// The pack's file a card stands for: the card's own path, else the one the
// service finds by project and title.
export async function installedPathOf(packId: string, provider: string, projectId: string, title: string, known?: string) {
  if (known) return known;
  return content.resolve<string>(packId, provider, projectId, title);
}

export function useContentActions() {
  const qc = useQueryClient();
  const done = () => qc.invalidateQueries({ queryKey: keys.all });
  return {
    remove: useMutation({ mutationFn: (a: { packId: string; path: string }) => content.remove<null>(a.packId, a.path), onSettled: done }),
    setEnabled: useMutation({
      mutationFn: (a: { packId: string; path: string; enabled: boolean }) => content.setEnabled<string>(a.packId, a.path, a.enabled),
      onSettled: done,
    }),
  };
}

export type { ContentVersion };
