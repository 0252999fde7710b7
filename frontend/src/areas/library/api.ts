import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { errorText, method } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { useEvent } from "../../bridge/events";
import { ownInstallProgress } from "./model";
import type {
  CloseRequired,
  ConsoleChunk,
  CreatePackRequest,
  CreatePackResponse,
  ExitEvent,
  ImportPreview,
  ImportRequest,
  CatalogCategories,
  InstallProgress,
  MinecraftCrashInfo,
  MinecraftStatus,
  MMCInstance,
  ModloaderEntry,
  ModloaderVersionInfo,
  ModpackPageState,
  MultiplayerServer,
  PackFolderEntry,
  PackFull,
  PackInfo,
  PackJavaSettings,
  PackVerifyResult,
  PackWorldEntry,
  PlaySessionLog,
  PlayStats,
  PublicationEdit,
  PublishLocalResult,
  SecureEvent,
  ServerPing,
  StageProgress,
  StartData,
  UpdatePublishedBuildResult,
} from "./types";

const sys = {
  start: method("system", "Service", "SmartStartAsync"),
  cancel: method("system", "Service", "CancelMinecraft"),
  status: method("system", "Service", "MinecraftStatus"),
  crashInfo: method("system", "Service", "MinecraftCrashInfo"),
  crashDetails: method("system", "Service", "MinecraftCrashDetails"),
  archive: method("system", "Service", "CreateMinecraftDiagnosticArchive"),
  openLogs: method("system", "Service", "OpenMinecraftLogsDir"),
  consoleLog: method("system", "Service", "MinecraftConsoleLog"),
  canConnect: method("system", "Service", "SetCurrentCanConnect"),
  installed: method("system", "Service", "ListInstalledVersions"),
  allVersions: method("system", "Service", "ListAllMinecraftVersions"),
  stats: method("system", "Service", "PlayStats"),
  history: method("system", "Service", "PlayHistory"),
  ping: method("system", "Service", "PingMinecraftServer"),
};

const mp = {
  list: method("modpacks", "Service", "List"),
  loaders: method("modpacks", "Service", "ListAvailableModloaders"),
  loaderVersions: method("modpacks", "Service", "ListAvailableModloaderVersions"),
  createAndInstall: method("modpacks", "Service", "CreateAndInstall"),
  setName: method("modpacks", "Service", "SetMetaName"),
  setDescription: method("modpacks", "Service", "SetMetaDescription"),
  setShort: method("modpacks", "Service", "SetMetaShortDescription"),
  setRam: method("modpacks", "Service", "SetMetaRecommendedRam"),
  setPackVersion: method("modpacks", "Service", "SetMetaPackVersion"),
  setIcon: method("modpacks", "Service", "SetPackIconBase64"),
  java: method("modpacks", "Service", "GetPackJavaSettings"),
  setJava: method("modpacks", "Service", "SetPackJavaSettings"),
  verify: method("modpacks", "Service", "VerifyPack"),
  full: method("modpacks", "Service", "GetFull"),
  pageState: method("modpacks", "Service", "GetPageState"),
  openFolder: method("modpacks", "Service", "OpenFolder"),
  openEntry: method("modpacks", "Service", "OpenEntry"),
  listFolder: method("modpacks", "Service", "ListFolder"),
  worlds: method("modpacks", "Service", "ListWorlds"),
  removeWorld: method("modpacks", "Service", "RemoveWorld"),
  rescanFiles: method("modpacks", "Service", "RescanFiles"),
  rescan: method("modpacks", "Service", "Rescan"),
  clone: method("modpacks", "Service", "Clone"),
  cloneWithMeta: method("modpacks", "Service", "CloneWithMeta"),
  remove: method("modpacks", "Service", "Delete"),
  importPreview: method("modpacks", "Service", "ImportPreview"),
  importPack: method("modpacks", "Service", "ImportPack"),
  pickArchive: method("modpacks", "Service", "PickImportArchive"),
  pickDirectory: method("modpacks", "Service", "PickImportDirectory"),
  mmcInstances: method("modpacks", "Service", "ListMMCInstances"),
  removeServer: method("modpacks", "Service", "RemovePackServer"),
  addServer: method("modpacks", "Service", "AddPackServer"),
  updateServer: method("modpacks", "Service", "UpdatePackServer"),
  addWorld: method("modpacks", "Service", "AddWorld"),
  importFiles: method("modpacks", "Service", "ImportFiles"),
  setIncluded: method("modpacks", "Service", "SetPackFileIncluded"),
  categories: method("modpacks", "Service", "ListRemoteCategories"),
  publish: method("modpacks", "Service", "PublishLocal"),
  updatePublication: method("modpacks", "Service", "UpdatePublishedBuild"),
  unpublish: method("modpacks", "Service", "DeleteRemotePublished"),
  ensureCurrent: method("modpacks", "Service", "EnsurePublishedPackCurrent"),
  updateStatuses: method("modpacks", "Service", "ResolveLocalPublishedUpdateStatuses"),
  updateRemote: method("modpacks", "Service", "UpdateRemote"),
  updateRemoteLogo: method("modpacks", "Service", "UpdateRemoteLogo"),
};

const cancelOne = method("modpacks", "Service", "CancelInstall");
// Ends the one create or import started under this temporary id; other
// installs and the downloads of other work go on.
export const cancelInstall = (tempId: string) => cancelOne<boolean>(tempId);

// The id a dialog gives its install, so the install's status events and
// its cancel name it among others running at the same time.
export function newInstallTempId(): string {
  return `install-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

const mods = {
  setEnabled: method("mods", "Front", "SetModEnabled"),
  remove: method("mods", "Front", "DeleteMod"),
};

export const keys = {
  status: ["library", "status"] as const,
  crash: ["library", "crash"] as const,
  packs: ["library", "packs"] as const,
  installed: ["library", "installed"] as const,
  all: (includeAll: boolean) => ["library", "all-versions", includeAll] as const,
  stats: ["library", "stats"] as const,
  history: ["library", "history"] as const,
  pack: (id: string) => ["library", "pack", id] as const,
  folder: (id: string, rel: string) => ["library", "pack", id, "folder", rel] as const,
  worlds: (id: string) => ["library", "pack", id, "worlds"] as const,
  loaders: (mc: string) => ["library", "loaders", mc] as const,
  loaderVersions: (mc: string, loader: string) => ["library", "loader-versions", mc, loader] as const,
};

// ----------------------------------------------------------- the game

// Counts the status events heard, so a status read that was asked for
// before an event does not replace what the event brought.
let statusEvents = 0;

export function useGameStatus() {
  const qc = useQueryClient();
  useEvent<MinecraftStatus>("mc:state", (st) => {
    statusEvents++;
    qc.setQueryData(keys.status, st);
  });
  return useQuery({
    queryKey: keys.status,
    queryFn: async () => {
      const before = statusEvents;
      const st = await sys.status<MinecraftStatus>();
      return statusEvents === before ? st : (qc.getQueryData<MinecraftStatus>(keys.status) ?? st);
    },
    staleTime: Infinity,
  });
}

export function useCrashInfo() {
  const qc = useQueryClient();
  useEvent<MinecraftCrashInfo>("mc:crash", (c) => qc.setQueryData(keys.crash, c));
  return useQuery({ queryKey: keys.crash, queryFn: () => sys.crashInfo<MinecraftCrashInfo>(), staleTime: Infinity });
}

// What the session's other events mean for the page: an ended game
// changes the statistics; the callers get the events themselves.
export function useGameEvents(handlers: {
  onExit?: (e: ExitEvent) => void;
  onCrash?: (c: MinecraftCrashInfo) => void;
  onCloseRequired?: (c: CloseRequired) => void;
  onSecure?: (e: SecureEvent) => void;
}) {
  const qc = useQueryClient();
  useEvent<ExitEvent>("mc:exit", (e) => {
    refreshAfterGame(qc);
    handlers.onExit?.(e);
  });
  useEvent<MinecraftCrashInfo>("mc:crash", (c) => {
    refreshAfterGame(qc);
    handlers.onCrash?.(c);
  });
  useEvent<CloseRequired>("mc:close-required", (c) => handlers.onCloseRequired?.(c));
  useEvent<SecureEvent>("mc:secure", (e) => handlers.onSecure?.(e));
  useEvent("playstats:updated", () => {
    void qc.invalidateQueries({ queryKey: keys.stats });
    void qc.invalidateQueries({ queryKey: keys.history });
  });
}

function refreshAfterGame(qc: QueryClient) {
  void qc.invalidateQueries({ queryKey: keys.stats });
  void qc.invalidateQueries({ queryKey: keys.history });
  void qc.invalidateQueries({ queryKey: keys.installed });
}

export const game = {
  start: (req: StartData) => sys.start<string>(req),
  cancel: () => sys.cancel<boolean>(),
  crashDetails: () => sys.crashDetails<string>(),
  archive: () => sys.archive<string>(),
  openLogs: () => sys.openLogs<null>(),
  consoleLog: (from: number) => sys.consoleLog<ConsoleChunk>(from),
  setCanConnect: (who: string) => sys.canConnect<boolean>(who),
  crashInfo: () => sys.crashInfo<MinecraftCrashInfo>(),
};

export function useServerPing(address: string) {
  return useQuery({
    queryKey: ["library", "ping", address],
    queryFn: () => sys.ping<ServerPing>({ address, timeoutMs: 5000 }),
    enabled: address !== "",
    retry: false,
    staleTime: 30_000,
  });
}

export function usePlayStats() {
  return useQuery({ queryKey: keys.stats, queryFn: () => sys.stats<PlayStats>(), refetchOnMount: "always" });
}

export function usePlayHistory() {
  return useQuery({ queryKey: keys.history, queryFn: () => sys.history<{ entries: PlaySessionLog[] }>() });
}

export function useInstalledVersions() {
  return useQuery({
    queryKey: keys.installed,
    queryFn: async () => (await sys.installed<string[] | null>()) ?? [],
    refetchOnMount: "always",
  });
}

export function useAllVersions(includeAll: boolean) {
  return useQuery({
    queryKey: keys.all(includeAll),
    queryFn: async () => (await sys.allVersions<string[] | null>(includeAll)) ?? [],
    staleTime: 5 * 60_000,
  });
}

// ----------------------------------------------------------- packs

export function usePacks() {
  // Other pages install and remove packs too: the library reads the store
  // each time it is shown.
  return useQuery({ queryKey: keys.packs, queryFn: async () => (await mp.list<PackInfo[] | null>()) ?? [], refetchOnMount: "always" });
}

// Which of the given local copies of catalog packs have a newer build in
// the catalog; asked for the packs of other authors only, as the player's
// own are published, not updated, from here.
export function useUpdateStatuses(ids: string[]) {
  return useQuery({
    queryKey: ["library", "updates", ids.join(",")],
    enabled: ids.length > 0,
    queryFn: async () => {
      const list = (await mp.updateStatuses<{ uuid: string; status: string; localPackId?: string }[] | null>(ids)) ?? [];
      return new Set(list.filter((s) => s.status === "update_available").map((s) => s.localPackId || s.uuid));
    },
    staleTime: 60_000,
  });
}

export function usePack(id: string) {
  // The folder changes outside the page (the game, the file manager): the
  // pack is read again each time its page opens.
  return useQuery({ queryKey: keys.pack(id), queryFn: () => mp.full<PackFull>(id), refetchOnMount: "always" });
}

export function usePackJava(id: string) {
  return useQuery({ queryKey: [...keys.pack(id), "java"], queryFn: () => mp.java<PackJavaSettings>(id) });
}

export function useSavePackJava(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ args, runtime }: { args: string; runtime: string }) => mp.setJava<PackJavaSettings>(id, args, runtime),
    onSuccess: (stored) => qc.setQueryData([...keys.pack(id), "java"], stored),
  });
}

export function usePackState(id: string) {
  // The state follows the folder and the catalog, both changed elsewhere:
  // read again each time the page opens.
  return useQuery({ queryKey: [...keys.pack(id), "state"], queryFn: () => mp.pageState<ModpackPageState>(id), refetchOnMount: "always" });
}

export function usePackFolder(id: string, rel: string, enabled = true) {
  return useQuery({
    queryKey: keys.folder(id, rel),
    queryFn: async () => (await mp.listFolder<PackFolderEntry[] | null>(id, rel)) ?? [],
    enabled,
    retry: false,
  });
}

export function usePackWorlds(id: string, enabled = true) {
  return useQuery({
    queryKey: keys.worlds(id),
    queryFn: async () => (await mp.worlds<PackWorldEntry[] | null>(id)) ?? [],
    enabled,
  });
}

export function useLoaders(mc: string) {
  return useQuery({
    queryKey: keys.loaders(mc),
    queryFn: async () => (await mp.loaders<ModloaderEntry[] | null>(mc)) ?? [],
    enabled: mc !== "",
    staleTime: 5 * 60_000,
  });
}

export function useLoaderVersions(mc: string, loader: string) {
  return useQuery({
    queryKey: keys.loaderVersions(mc, loader),
    queryFn: async () => (await mp.loaderVersions<ModloaderVersionInfo[] | null>(mc, loader)) ?? [],
    enabled: mc !== "" && loader !== "" && loader !== "vanilla",
    staleTime: 5 * 60_000,
  });
}

// One dialog's install among others: the id it runs under, its progress
// (the reports under that id only, heard from the moment the id is made),
// its cancel, and the refusal to show when it fails, the cancel's own
// words when the player asked for it.
export function useOwnInstall(onProgress: (p: InstallProgress) => void) {
  const id = useRef("");
  const asked = useRef(false);
  const [cancelling, setCancelling] = useState(false);
  useEvent<unknown>("filesync:status", (payload) => {
    const p = ownInstallProgress(payload, id.current);
    if (p) onProgress(p);
  });
  return {
    cancelling,
    begin: () => {
      id.current = newInstallTempId();
      asked.current = false;
      setCancelling(false);
      return id.current;
    },
    failure: (e: unknown) => {
      setCancelling(false);
      return asked.current ? ru.library.create.cancelled : errorText(e);
    },
    cancel: () => {
      setCancelling(true);
      asked.current = true;
      void cancelInstall(id.current).catch((e: unknown) => {
        asked.current = false;
        setCancelling(false);
        pushToast("error", errorText(e));
      });
    },
  };
}

// Every change of a pack reloads it and the library.
function usePackMutation<A extends unknown[], R>(id: string | null, fn: (...a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (a: A) => fn(...a),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: keys.packs });
      if (id) void qc.invalidateQueries({ queryKey: keys.pack(id) });
    },
  });
}

export function useCreatePack() {
  return usePackMutation(null, (req: CreatePackRequest) => mp.createAndInstall<CreatePackResponse>(req));
}

export function useImportPack() {
  return usePackMutation(null, (req: ImportRequest) => mp.importPack<CreatePackResponse>(req));
}

export const imports = {
  preview: (path: string) => mp.importPreview<ImportPreview>(path),
  pickArchive: () => mp.pickArchive<string>(),
  pickDirectory: () => mp.pickDirectory<string>(),
  instances: async (dir: string) => (await mp.mmcInstances<MMCInstance[] | null>(dir)) ?? [],
};

export function usePackEdits(id: string) {
  return {
    name: usePackMutation(id, (v: string) => mp.setName<null>(id, v)),
    description: usePackMutation(id, (v: string) => mp.setDescription<null>(id, v)),
    shortDescription: usePackMutation(id, (v: string) => mp.setShort<null>(id, v)),
    ram: usePackMutation(id, (mb: number | null) => mp.setRam<null>(id, mb)),
    packVersion: usePackMutation(id, (v: string) => mp.setPackVersion<null>(id, v)),
    icon: usePackMutation(id, (b64: string) => mp.setIcon<string>(id, b64)),
    verify: usePackMutation(id, () => mp.verify<PackVerifyResult>(id)),
    rescan: usePackMutation(id, async () => {
      await mp.rescanFiles<string>(id);
      return mp.rescan<string>(id);
    }),
    clone: usePackMutation(id, (name?: string) =>
      name ? mp.cloneWithMeta<PackInfo>(id, name, "") : mp.clone<PackInfo>(id),
    ),
    remove: usePackMutation(id, () => mp.remove<boolean>(id)),
    removeWorld: usePackMutation(id, (rel: string) => mp.removeWorld<PackWorldEntry[]>(id, rel)),
    addWorld: usePackMutation(id, (rel: string) => mp.addWorld<PackWorldEntry[]>(id, rel)),
    removeServer: usePackMutation(id, (index: number) => mp.removeServer<unknown>(id, index)),
    addServer: usePackMutation(id, (server: MultiplayerServer) => mp.addServer<MultiplayerServer[]>(id, server)),
    updateServer: usePackMutation(id, (index: number, server: MultiplayerServer) => mp.updateServer<MultiplayerServer[]>(id, index, server)),
    importFiles: usePackMutation(id, (rel: string, sources: string[]) => mp.importFiles<PackFolderEntry[]>(id, rel, sources)),
    setIncluded: usePackMutation(id, (rel: string, include: boolean) => mp.setIncluded<unknown>(id, rel, include)),
  };
}

export function useContentEdits(id: string, rel: string) {
  const qc = useQueryClient();
  const after = () => {
    void qc.invalidateQueries({ queryKey: keys.folder(id, rel) });
    void qc.invalidateQueries({ queryKey: keys.pack(id) });
  };
  return {
    setEnabled: useMutation({
      mutationFn: ({ path, enabled }: { path: string; enabled: boolean }) => mods.setEnabled<string>(id, path, enabled),
      onSuccess: after,
    }),
    remove: useMutation({ mutationFn: (path: string) => mods.remove<null>(id, path), onSuccess: after }),
  };
}

export const packOps = {
  openFolder: (id: string) => mp.openFolder<null>(id),
  openEntry: (id: string, rel: string) => mp.openEntry<null>(id, rel),
};

// ----------------------------------------------------------- publication

export function useCatalogCategories(enabled: boolean) {
  return useQuery({
    queryKey: ["library", "catalog-categories"],
    enabled,
    queryFn: async () => {
      const r = await mp.categories<CatalogCategories>();
      return r.categories ?? r.items ?? [];
    },
    staleTime: 5 * 60_000,
  });
}

// The publication's steps change the pack's record (published, its
// fingerprint) and its state: both are read again after each.
export function usePublication(id: string) {
  const qc = useQueryClient();
  const after = () => {
    void qc.invalidateQueries({ queryKey: keys.pack(id) });
    void qc.invalidateQueries({ queryKey: keys.packs });
    void qc.invalidateQueries({ queryKey: ["library", "updates"] });
  };
  return {
    publish: useMutation({
      mutationFn: (a: { categoryIds: number[]; keywords: string[] }) =>
        mp.publish<PublishLocalResult>({ packId: id, categoryIds: a.categoryIds, keywords: a.keywords }),
      onSettled: after,
    }),
    update: useMutation({ mutationFn: () => mp.updatePublication<UpdatePublishedBuildResult>(id), onSettled: after }),
    unpublish: useMutation({ mutationFn: (uuid: string) => mp.unpublish<null>(uuid), onSettled: after }),
    bringCurrent: useMutation({ mutationFn: () => mp.ensureCurrent<{ status: string }>(id), onSettled: after }),
    // The catalog entry's own text, categories and keywords, and its logo
    // from the pack's icon.
    edit: useMutation({
      mutationFn: async (a: { uuid: string; entry: PublicationEdit; logo: string }) => {
        await mp.updateRemote<unknown>(a.uuid, a.entry);
        if (a.logo) await mp.updateRemoteLogo<unknown>(a.uuid, { iconBase64: a.logo });
      },
      onSettled: after,
    }),
  };
}

// "modpack:clone:progress" names no pack either: it is this page's while
// its own copy runs.
export function useCloneProgress(active: boolean, onProgress: (p: StageProgress) => void) {
  useEvent<StageProgress>("modpack:clone:progress", (p) => {
    if (active) onProgress(p);
  });
}

// "modpack:update-publication:progress" names no pack: it is this page's
// while its own update runs.
export function usePublicationProgress(active: boolean, onProgress: (p: StageProgress) => void) {
  useEvent<StageProgress>("modpack:update-publication:progress", (p) => {
    if (active) onProgress(p);
  });
}

// An update of a local copy of a catalog pack installs under that pack's
// id, which its reports carry as buildUuid.
export function usePackInstallProgress(id: string, active: boolean, onProgress: (p: InstallProgress) => void) {
  useEvent<InstallProgress & { buildUuid?: string | null }>("modpack:install:progress", (p) => {
    if (active && (p.buildUuid === id || p.packId === id)) onProgress(p);
  });
}

// The Screenshots tab's calls: local pictures, the gallery, the catalog's.
export const shotsApi = {
  local: method("modpacks", "Service", "ListPackScreenshots"),
  data: method("modpacks", "Service", "PackScreenshotData"),
  gallery: method("modpacks", "Service", "ListPackGallery"),
  addShot: method("modpacks", "Service", "AddPackGalleryScreenshot"),
  addVideo: method("modpacks", "Service", "AddPackGalleryVideo"),
  removeItem: method("modpacks", "Service", "RemovePackGalleryItem"),
  published: method("modpacks", "Service", "PublishedPackScreenshots"),
  deletePublished: method("modpacks", "Service", "DeletePublishedPackScreenshot"),
};
