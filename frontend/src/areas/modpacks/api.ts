import { useMemo } from "react";
import { useInfiniteQuery, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { writeCached } from "../../bridge/reqcache";
import { useEvent } from "../../bridge/events";
import type {
  CategoriesResponse,
  CreatePackResponse,
  DetailResponse,
  InstallProgress,
  ListQuery,
  ListResponse,
  PublishResult,
  PublishedPack,
  RemoteInstallStatus,
  Review,
  ReviewsResponse,
  ShareablePack,
  SharePreview,
  LocalScreenshot,
  Screenshot,
} from "./types";

const svc = {
  list: method("modpacks", "Service", "ListRemote"),
  statuses: method("modpacks", "Service", "ResolveRemoteInstallStatuses"),
  get: method("modpacks", "Service", "GetRemote"),
  mine: method("modpacks", "Service", "ListMineRemote"),
  categories: method("modpacks", "Service", "ListRemoteCategories"),
  install: method("modpacks", "Service", "InstallRemotePublished"),
  ensureCurrent: method("modpacks", "Service", "EnsurePublishedPackCurrent"),
  reviews: method("modpacks", "Service", "ListRemoteReviews"),
  upsertReview: method("modpacks", "Service", "UpsertRemoteReview"),
  deleteReview: method("modpacks", "Service", "DeleteRemoteReview"),
  like: method("modpacks", "Service", "LikeRemoteReview"),
  unlike: method("modpacks", "Service", "UnlikeRemoteReview"),
  report: method("modpacks", "Service", "ReportRemoteModpack"),
  reportReview: method("modpacks", "Service", "ReportRemoteReview"),
  shareable: method("modpacks", "Service", "ListShareablePacks"),
  publish: method("modpacks", "Service", "PublishPack"),
  publishHidden: method("modpacks", "Service", "PublishPackHidden"),
  updateBuild: method("modpacks", "Service", "UpdatePublishedBuild"),
  exportShare: method("modpacks", "Service", "ExportShareManifest"),
  importShare: method("modpacks", "Service", "ImportSharedManifest"),
  previewShare: method("modpacks", "Service", "PreviewSharedManifest"),
  localShots: method("modpacks", "Service", "ListPackScreenshots"),
  openShots: method("modpacks", "Service", "OpenScreenshotsFolder"),
  publishShot: method("modpacks", "Service", "PublishPackScreenshot"),
  rescan: method("modpacks", "Service", "RescanFiles"),
  deletePublished: method("modpacks", "Service", "DeleteRemotePublished"),
  pageState: method("modpacks", "Service", "GetPageState"),
  installBuild: method("modpacks", "Service", "InstallRemotePublishedBuild"),
  metaPack: method("modpacks", "Service", "GetRemoteMetaPack"),
  reply: method("modpacks", "Service", "UpsertRemoteReviewReply"),
  deleteReply: method("modpacks", "Service", "DeleteRemoteReviewReply"),
};

export const PER_PAGE = 20;

export const packUUID = (p: PublishedPack) => p.uuid || p.modpack_uuid || p.id || "";

const keys = {
  list: (q: ListQuery) => ["modpacks", "list", q] as const,
  statuses: (ids: string) => ["modpacks", "statuses", ids] as const,
  detail: (uuid: string) => ["modpacks", "detail", uuid] as const,
  reviews: (uuid: string) => ["modpacks", "reviews", uuid] as const,
  categories: ["modpacks", "categories"] as const,
  mine: ["modpacks", "mine"] as const,
  shareable: ["modpacks", "shareable"] as const,
};

// The catalog, paged as the player scrolls; the first page is kept in the
// request cache.
export function useCatalog(q: ListQuery) {
  return useInfiniteQuery({
    queryKey: keys.list(q),
    initialPageParam: 1,
    queryFn: async ({ pageParam }) => {
      const r = await svc.list<ListResponse>({ ...q, page: pageParam, perPage: PER_PAGE });
      if (pageParam === 1) void writeCached(`modpacks:list:${JSON.stringify(q)}:1`, r);
      return { items: r.items ?? [], total: r.total ?? 0, page: pageParam, pages: r.total_pages ?? 1 };
    },
    getNextPageParam: (last) => (last.page < last.pages ? last.page + 1 : undefined),
  });
}

// Whether each listed pack is already in the library (or has a newer build).
export function useInstallStatuses(packs: PublishedPack[]) {
  const qs = packs
    .map((p) => ({ uuid: packUUID(p), fingerprint: p.fingerprint_hash || p.pack_fingerprint || "", authorId: p.author_id ?? "" }))
    .filter((q) => q.uuid);
  const id = qs.map((q) => q.uuid).join(",");
  return useQuery({
    queryKey: keys.statuses(id),
    enabled: qs.length > 0,
    queryFn: async () => {
      const list = (await svc.statuses<RemoteInstallStatus[] | null>(qs)) ?? [];
      return new Map(list.map((s) => [s.uuid, s]));
    },
  });
}

export function useCategories() {
  return useQuery({
    queryKey: keys.categories,
    queryFn: async () => {
      const r = await svc.categories<CategoriesResponse>();
      return r.categories ?? r.items ?? [];
    },
    staleTime: 5 * 60_000,
  });
}

export function usePack(uuid: string) {
  return useQuery({
    queryKey: keys.detail(uuid),
    queryFn: async () => {
      const r = await svc.get<DetailResponse>(uuid);
      return r.item?.name ? r.item : (r.modpack ?? r.item ?? {});
    },
  });
}

export const REVIEWS_PAGE = 20;

// The reviews a page at a time in the chosen order ("new" or "popular");
// the next page is asked once the player wants it.
export function useReviews(uuid: string, sort: "new" | "popular") {
  const q = useInfiniteQuery({
    queryKey: [...keys.reviews(uuid), sort],
    initialPageParam: 1,
    queryFn: async ({ pageParam }) => {
      const r = await svc.reviews<ReviewsResponse>(uuid, pageParam, REVIEWS_PAGE, sort);
      const items = (r.items?.length ? r.items : r.reviews) ?? [];
      return { items, total: r.total ?? 0, page: pageParam, pages: r.total_pages ?? 1 };
    },
    getNextPageParam: (last) => (last.items.length > 0 && last.page < last.pages ? last.page + 1 : undefined),
    // Others answer and remove reviews meanwhile: read again on each opening.
    refetchOnMount: "always",
  });
  const items = useMemo(() => q.data?.pages.flatMap((p) => p.items) ?? [], [q.data]);
  return { ...q, items, total: q.data?.pages[0]?.total ?? 0 };
}

// Who looks at a catalog pack: whether he owns its entry, and his public id.
export function useViewer(uuid: string) {
  return useQuery({
    queryKey: ["modpacks", "viewer", uuid],
    queryFn: async () => {
      const s = await svc.pageState<{ canEditPublication: boolean; currentPublicId?: string }>(uuid);
      return { owner: s.canEditPublication, me: s.currentPublicId ?? "" };
    },
    staleTime: 60_000,
  });
}

export function useMine() {
  return useQuery({ queryKey: keys.mine, queryFn: async () => (await svc.mine<ListResponse>()).items ?? [] });
}

export function useShareable() {
  return useQuery({ queryKey: keys.shareable, queryFn: async () => (await svc.shareable<ShareablePack[] | null>()) ?? [], refetchOnMount: "always" });
}

// The progress of the install of one catalog pack: its reports name the
// catalog id as buildUuid (an update of a local copy, as its pack id).
export function useInstallProgress(ids: string[], onProgress: (p: InstallProgress) => void) {
  useEvent<InstallProgress>("modpack:install:progress", (p) => {
    if (ids.some((id) => id !== "" && (p.buildUuid === id || p.packId === id))) onProgress(p);
  });
}

export const reviewId = (r: Review) => r.id || r.review_id || "";

export function useCatalogActions(uuid: string) {
  const qc = useQueryClient();
  const refreshReviews = () => qc.invalidateQueries({ queryKey: keys.reviews(uuid) });
  const refreshState = () => qc.invalidateQueries({ queryKey: ["modpacks"] });
  return {
    install: useMutation({
      // Build 0 (or none) is the current one; another is the player's choice.
      mutationFn: (build?: number) => (build ? svc.installBuild<CreatePackResponse>(uuid, build) : svc.install<CreatePackResponse>(uuid)),
      onSettled: refreshState,
    }),
    update: useMutation({ mutationFn: (localId: string) => svc.ensureCurrent<RemoteInstallStatus>(localId), onSettled: refreshState }),
    review: useMutation({
      mutationFn: (r: { rating: number; comment: string }) => svc.upsertReview<unknown>(uuid, r),
      onSettled: () => {
        void refreshReviews();
        void qc.invalidateQueries({ queryKey: keys.detail(uuid) });
      },
    }),
    deleteReview: useMutation({ mutationFn: () => svc.deleteReview<null>(uuid), onSettled: refreshReviews }),
    like: useMutation({
      mutationFn: (r: Review) => (r.liked_by_me ? svc.unlike<null>(uuid, reviewId(r)) : svc.like<unknown>(uuid, reviewId(r))),
      onSettled: refreshReviews,
    }),
    report: useMutation({
      mutationFn: (r: { reason: string; details: string }) => svc.report<unknown>(uuid, { reason: r.reason, details: r.details }),
    }),
    reportReview: useMutation({
      mutationFn: (r: { review: string; reason: string; details?: string }) => svc.reportReview<unknown>(uuid, r.review, { reason: r.reason, details: r.details }),
    }),
    reply: useMutation({ mutationFn: (r: { review: string; comment: string }) => svc.reply<unknown>(uuid, r.review, { comment: r.comment }), onSettled: refreshReviews }),
    deleteReply: useMutation({ mutationFn: (review: string) => svc.deleteReply<null>(uuid, review), onSettled: refreshReviews }),
  };
}

export function usePublishActions() {
  const qc = useQueryClient();
  const refresh = () => qc.invalidateQueries({ queryKey: ["modpacks"] });
  return {
    publish: useMutation({
      mutationFn: (a: { packId: string; hidden: boolean }) =>
        a.hidden ? svc.publishHidden<PublishResult>(a.packId) : svc.publish<PublishResult>(a.packId),
      onSettled: refresh,
    }),
    updateBuild: useMutation({ mutationFn: (packId: string) => svc.updateBuild<{ completed: boolean; message?: string }>(packId), onSettled: refresh }),
    share: useMutation({ mutationFn: (packId: string) => svc.exportShare<string>(packId) }),
    // The chosen screenshots, one after another so the catalog keeps their order.
    shots: useMutation({
      mutationFn: async (a: { packId: string; names: string[]; onEach: (done: number) => void }) => {
        const out: Screenshot[] = [];
        for (const name of a.names) {
          out.push(await svc.publishShot<Screenshot>(a.packId, name));
          a.onEach(out.length);
        }
        return out;
      },
      onSettled: refresh,
    }),
    open: useMutation({ mutationFn: (path: string) => svc.importShare<{ pack_id: string; name: string }>(path), onSettled: refresh }),
    unpublish: useMutation({ mutationFn: (uuid: string) => svc.deletePublished<null>(uuid), onSettled: refresh }),
  };
}

// A share manifest read as an import would take it; nothing is made. A
// refusal is the import's own text, shown as it comes: no retry.
export function useSharePreview(path: string) {
  return useQuery({ queryKey: ["modpacks", "share-preview", path], queryFn: () => svc.previewShare<SharePreview>(path), retry: false, gcTime: 0 });
}

export function useLocalShots(packId: string) {
  return useQuery({ queryKey: ["modpacks", "local-shots", packId], queryFn: async () => (await svc.localShots<LocalScreenshot[] | null>(packId)) ?? [] });
}

export function useOpenShotsFolder() {
  return useMutation({ mutationFn: (packId: string) => svc.openShots<null>(packId) });
}

// The fingerprint computed here over the installed copy's files, to hold
// against the one the publisher's build names.
export function useCopyFingerprint(localPackId: string) {
  return useQuery({
    queryKey: ["modpacks", "copy-fingerprint", localPackId],
    enabled: !!localPackId,
    // Computed afresh each time the page shows: the files may have changed.
    staleTime: 0,
    refetchOnMount: "always",
    queryFn: async () => (await svc.rescan<string | null>(localPackId)) ?? "",
  });
}

// What the current build holds, from its published record: its mods (and
// other files), before anything is installed.
export function useBuildContents(uuid: string, enabled: boolean) {
  return useQuery({
    queryKey: ["modpacks", "build-contents", uuid],
    enabled,
    queryFn: async () => {
      const meta = await svc.metaPack<{ files?: { type?: string; name?: string; version?: string; path?: string }[] | null }>(uuid);
      return (meta.files ?? []).filter((f) => f.type === "mod" || (f.path ?? "").startsWith("mods/"));
    },
    staleTime: 5 * 60_000,
  });
}
