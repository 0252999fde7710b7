// The only caller of the back end for the servers area: the server catalog
// (main.App's catalog methods), the hosting service, and the wallet's
// balance and the local packs' worlds that an order and a world transfer
// need. Hosting replies are the API's objects; each reader here picks the
// key it needs.
import { useMutation, useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { ensureCatalogToken } from "../../bridge/catalogToken";
import { useEvent } from "../../bridge/events";
import { useCachedQuery } from "../../bridge/reqcache";
import type {
  Backup,
  CategoryResponse,
  ConfirmOwnerResponse,
  FavoritesReply,
  FileProgress,
  HostedServer,
  HostingCatalog,
  Listing,
  MetricPoint,
  MyServersResponse,
  Order,
  PackSummary,
  PackWorld,
  Quote,
  RemoteFile,
  Resources,
  ResponseVote,
  ReviewsReply,
  ServerDetailResponse,
  ServerPingList,
  ServersResponse,
  SubmitResponse,
  SubType,
  UpdateCodeResponse,
  UpdateServerCard,
  WorldTransferEvent,
} from "./types";

const app = {
  servers: method("main", "App", "GetServers"),
  byCategory: method("main", "App", "GetServersByCategory"),
  categories: method("main", "App", "Getcategories"),
  subCategories: method("main", "App", "GetServerSubCategories"),
  versions: method("main", "App", "GetVersions"),
  detail: method("main", "App", "RequestGetServerDetail"),
  ownDetail: method("main", "App", "ServerGetDetail"),
  history: method("main", "App", "RequestGetOnlineHistory"),
  vote: method("main", "App", "RequestServerAddVote"),
  reviews: method("main", "App", "RequestGetReviews"),
  addReview: method("main", "App", "RequestAddReview"),
  like: method("main", "App", "RequestAddReviewLike"),
  unlike: method("main", "App", "RequestDeleteReviewLike"),
  favorite: method("main", "App", "RequestServerFavorite"),
  favorites: method("main", "App", "RequestServerFavoriteGets"),
  add: method("main", "App", "ServerAddApp"),
  mine: method("main", "App", "ServersGet"),
  updateCode: method("main", "App", "ServerUpdateCode"),
  confirmOwner: method("main", "App", "ServerConfirmOwner"),
  update: method("main", "App", "RequestUpdateServer"),
  updateModpack: method("main", "App", "RequestUpdateServerModpack"),
  uploadImage: method("main", "App", "UploadImage"),
  screenshots: method("main", "App", "UploadServerScreenshots"),
  image: method("main", "App", "GetImageAsBase64"),
  cachedImage: method("main", "App", "GetCachedImage"),
};

const h = {
  catalog: method("hosting", "Service", "Catalog"),
  availability: method("hosting", "Service", "Availability"),
  price: method("hosting", "Service", "Price"),
  loaderVersions: method("hosting", "Service", "LoaderVersions"),
  createOrder: method("hosting", "Service", "CreateOrder"),
  payOrder: method("hosting", "Service", "PayOrder"),
  order: method("hosting", "Service", "Order"),
  cancelOrder: method("hosting", "Service", "CancelOrder"),
  orders: method("hosting", "Service", "Orders"),
  renew: method("hosting", "Service", "RenewSubscription"),
  accessOffer: method("hosting", "Service", "AccessOffer"),
  accessBuy: method("hosting", "Service", "AccessBuy"),
  servers: method("hosting", "Service", "Servers"),
  server: method("hosting", "Service", "Server"),
  resources: method("hosting", "Service", "Resources"),
  status: method("hosting", "Service", "Status"),
  metrics: method("hosting", "Service", "Metrics"),
  power: method("hosting", "Service", "Power"),
  command: method("hosting", "Service", "Command"),
  reinstall: method("hosting", "Service", "Reinstall"),
  settings: method("hosting", "Service", "Settings"),
  updateSettings: method("hosting", "Service", "UpdateSettings"),
  backups: method("hosting", "Service", "Backups"),
  createBackup: method("hosting", "Service", "CreateBackup"),
  backupLink: method("hosting", "Service", "BackupLink"),
  icon: method("hosting", "Service", "ServerIcon"),
  iconGet: method("hosting", "Service", "ServerIconGet"),
  files: method("hosting", "Service", "FilesList"),
  contents: method("hosting", "Service", "FileContents"),
  write: method("hosting", "Service", "FileWrite"),
  ops: method("hosting", "Service", "FileOps"),
  pull: method("hosting", "Service", "FilePull"),
  search: method("hosting", "Service", "FileSearch"),
  domainCheck: method("hosting", "Service", "DomainCheck"),
  domainSet: method("hosting", "Service", "DomainSet"),
  domainRelease: method("hosting", "Service", "DomainRelease"),
  customCheck: method("hosting", "Service", "CustomDomainCheck"),
  customSet: method("hosting", "Service", "CustomDomainSet"),
  customDelete: method("hosting", "Service", "CustomDomainDelete"),
  whitelist: method("hosting", "Service", "Whitelist"),
  whitelistAdd: method("hosting", "Service", "WhitelistAdd"),
  whitelistRemove: method("hosting", "Service", "WhitelistRemove"),
  modpackTargets: method("hosting", "Service", "ModpackTargets"),
  pin: method("hosting", "Service", "PinModpack"),
  unpin: method("hosting", "Service", "UnpinModpack"),
  modpackSync: method("hosting", "Service", "ModpackSync"),
  listing: method("hosting", "Service", "Listing"),
  listingPublish: method("hosting", "Service", "ListingPublish"),
  listingDelete: method("hosting", "Service", "ListingDelete"),
  listingImage: method("hosting", "Service", "ListingImage"),
  contentCatalog: method("hosting", "Service", "ContentCatalog"),
  contentDetail: method("hosting", "Service", "ContentDetail"),
  consoleOpen: method("hosting", "Service", "ConsoleOpen"),
  consoleClose: method("hosting", "Service", "ConsoleClose"),
  consoleSend: method("hosting", "Service", "ConsoleSend"),
  download: method("hosting", "Service", "FileDownload"),
  uploadDialog: method("hosting", "Service", "FileUploadDialog"),
  uploadPaths: method("hosting", "Service", "FileUploadPaths"),
  transferWorld: method("hosting", "Service", "TransferWorld"),
};

const walletHistory = method("payments", "Service", "History");
const packList = method("modpacks", "Service", "List");
const packWorlds = method("modpacks", "Service", "ListWorlds");
const secureActive = method("secureruntime", "Service", "Active");
const secureSummary = method("secureruntime", "Service", "Summary");

type Obj = Record<string, unknown>;

// A catalog method that needs the player's token: the token goes to the
// back end's catalog client first.
function signed<F extends (...args: never[]) => Promise<unknown>>(f: F) {
  return async <R,>(...args: Parameters<F>): Promise<R> => {
    await ensureCatalogToken();
    return (f as unknown as (...a: Parameters<F>) => Promise<R>)(...args);
  };
}

// ---------------------------------------------------------------- catalog

export const catalogKeys = {
  list: (cat: number, version: string, search: string, page: number) => ["servers", "list", cat, version, search, page] as const,
  categories: ["servers", "categories"] as const,
  detail: (id: number) => ["servers", "detail", id] as const,
  history: (id: number) => ["servers", "history", id] as const,
  reviews: (id: number) => ["servers", "reviews", id] as const,
  favorites: ["servers", "favorites"] as const,
  mine: ["servers", "mine"] as const,
};

export function useServerList(category: number, version: string, search: string, page: number) {
  return useCachedQuery<ServersResponse>(
    `servers:list:${category}:${version}:${search}:${page}`,
    catalogKeys.list(category, version, search, page),
    () =>
      category === 0 && !version
        ? app.servers<ServersResponse>(page, [], search)
        : app.byCategory<ServersResponse>(category, "", version || "all", search, page, search),
  );
}

export function useCategories() {
  return useCachedQuery<CategoryResponse>("servers:categories", catalogKeys.categories, () => app.categories<CategoryResponse>());
}

export function useVersions() {
  return useQuery({
    queryKey: ["servers", "versions"],
    queryFn: async () => ((await app.versions<{ Versions: { version: string }[] | null }>()).Versions ?? []).map((v) => v.version),
    staleTime: 600_000,
  });
}

export function useSubCategories() {
  return useQuery({ queryKey: ["servers", "subtypes"], queryFn: async () => (await app.subCategories<SubType[] | null>()) ?? [], staleTime: 600_000 });
}

export function useServerDetail(id: number) {
  return useQuery({ queryKey: catalogKeys.detail(id), queryFn: () => signed(app.detail)<ServerDetailResponse>(String(id)) });
}

export function useOwnServerDetail(id: number, enabled: boolean) {
  return useQuery({ queryKey: ["servers", "own", id], queryFn: () => signed(app.ownDetail)<ServerDetailResponse>(id), enabled });
}

export function useOnlineHistory(id: number) {
  return useQuery({
    queryKey: catalogKeys.history(id),
    queryFn: async () => (await app.history<ServerPingList>(id)).ServerPings ?? [],
  });
}

export function useReviews(id: number) {
  return useQuery({
    queryKey: catalogKeys.reviews(id),
    queryFn: async () => ((await signed(app.reviews)<ReviewsReply | null>(id))?.reviews ?? []),
  });
}

export function useFavorites() {
  return useQuery({
    queryKey: catalogKeys.favorites,
    queryFn: async () => ((await signed(app.favorites)<FavoritesReply | null>())?.servers ?? []),
  });
}

export function useMySubmissions() {
  return useQuery({ queryKey: catalogKeys.mine, queryFn: () => signed(app.mine)<MyServersResponse>() });
}

function useInvalidating<A, R>(fn: (a: A) => Promise<R>, keys: (a: A) => QueryKey[]) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: fn,
    onSuccess: (_r, a) => Promise.all(keys(a).map((k) => qc.invalidateQueries({ queryKey: k }))),
  });
}

export const useVote = () =>
  useInvalidating(
    async ({ id, username }: { id: number; username: string }) => {
      const r = await signed(app.vote)<ResponseVote>(id, username);
      if (!r.ok && r.error) throw new Error(r.error);
      return r;
    },
    ({ id }) => [catalogKeys.detail(id), ["servers", "list"]],
  );

export const useAddReview = () =>
  useInvalidating(
    ({ id, rating, text }: { id: number; rating: number; text: string }) => signed(app.addReview)<Obj>({ server_id: id, rating, text }),
    ({ id }) => [catalogKeys.reviews(id)],
  );

export const useReviewLike = () =>
  useInvalidating(
    ({ review, liked }: { server: number; review: number; liked: boolean }) => (liked ? signed(app.unlike)<Obj>(review) : signed(app.like)<Obj>(review)),
    ({ server }) => [catalogKeys.reviews(server)],
  );

export const useFavorite = () => useInvalidating((id: number) => signed(app.favorite)<Obj>(id), () => [catalogKeys.favorites]);

export interface Submission {
  email: string;
  address: string;
  headDescription: string;
  fullDescription: string;
  modes: string[];
}
export const useSubmit = () =>
  useInvalidating(
    (s: Submission) => signed(app.add)<SubmitResponse>(s.email, s.address, s.headDescription, s.fullDescription, s.modes, [], []),
    () => [catalogKeys.mine],
  );

export const requestOwnerCode = (id: number) => signed(app.updateCode)<UpdateCodeResponse>(id);
export const confirmOwner = (id: number) => signed(app.confirmOwner)<ConfirmOwnerResponse>(id);
export const requestServerUpdate = (id: number, card: UpdateServerCard) => signed(app.update)<{ message: string; error?: string }>(String(id), card);
export const requestModpackUpdate = (id: number, pack: Obj) => signed(app.updateModpack)<{ ok: boolean; error: string; message: string }>(id, pack);
export const uploadServerImage = (id: number, kind: string, name: string, base64: string) =>
  signed(app.uploadImage)<{ path: string }>(String(id), kind, name, base64);
export const uploadScreenshots = (id: number, shots: string[]) => signed(app.screenshots)<{ ok: boolean; files: string[] | null }>(String(id), shots);
export const cachedImage = (url: string) => app.cachedImage<string>(url);
export const imageBase64 = (name: string) => app.image<string>(name, "");

// A remote catalog picture through the launcher's image cache (data: URI).
export function useImage(url: string | undefined) {
  return useQuery({
    queryKey: ["servers", "image", url],
    // The catalog gives some pictures as its own names, not as addresses.
    queryFn: async () => (/^(https?:|data:)/.test(url!) ? cachedImage(url!) : `data:image/png;base64,${await imageBase64(url!)}`),
    enabled: Boolean(url),
    staleTime: Infinity,
    retry: false,
  });
}

// ---------------------------------------------------------------- hosting

export const hostingKeys = {
  all: ["hosting"] as const,
  catalog: ["hosting", "catalog"] as const,
  servers: ["hosting", "servers"] as const,
  orders: ["hosting", "orders"] as const,
  balance: ["hosting", "balance"] as const,
  server: (uuid: string, part: string) => ["hosting", "server", uuid, part] as const,
};

const pick = <T,>(o: Obj | null | undefined, key: string): T | undefined => (o ? (o[key] as T | undefined) : undefined);

export function useHostingCatalog() {
  return useQuery({
    queryKey: hostingKeys.catalog,
    queryFn: async () => {
      const [cat, avail] = await Promise.all([h.catalog<HostingCatalog>(), h.availability<Obj>().catch(() => null)]);
      return { ...cat, available: avail ? pick<boolean>(avail, "available") !== false : true };
    },
    staleTime: 300_000,
  });
}

export const quote = async (planId: string, months: number, promo: string) =>
  pick<Quote>(await h.price<Obj>({ plan_id: planId, months, promo_code: promo.trim() }), "price") ?? {};

export const loaderVersions = async (core: string, mc: string) => pick<string[]>(await h.loaderVersions<Obj>(core, mc), "versions") ?? [];

export function useBalance() {
  return useQuery({
    queryKey: hostingKeys.balance,
    queryFn: async () => {
      const r = await walletHistory<{ balances: Record<string, string> | null }>();
      return r.balances?.RUB ?? Object.values(r.balances ?? {})[0] ?? "0";
    },
    // A top-up happens in the wallet's page: coming back must show it.
    refetchOnMount: "always",
  });
}

export interface OrderForm {
  planId: string;
  months: number;
  name: string;
  core: string;
  version: string;
  promo: string;
}

// An order is placed and paid from the wallet in one go; a refused payment
// leaves the order pending (the list offers to pay or cancel it).
export function useOrder() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (f: OrderForm) => {
      const created = pick<Order>(
        await h.createOrder<Obj>({ plan_id: f.planId, months: f.months, name: f.name.trim(), core: f.core, version: f.version, promo_code: f.promo.trim() }),
        "order",
      );
      if (!created?.id) throw new Error("Заказ не создан");
      const paid = pick<Order>(await h.payOrder<Obj>(created.id), "order");
      return paid ?? created;
    },
    onSettled: () => qc.invalidateQueries({ queryKey: hostingKeys.all }),
  });
}

export function useOrders() {
  return useQuery({ queryKey: hostingKeys.orders, queryFn: async () => pick<Order[]>(await h.orders<Obj>(), "orders") ?? [] });
}

export function useOrderAction() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async ({ id, action }: { id: string; action: "pay" | "cancel" | "read" }) =>
      action === "pay" ? h.payOrder<Obj>(id) : action === "cancel" ? h.cancelOrder<Obj>(id) : h.order<Obj>(id),
    onSettled: () => qc.invalidateQueries({ queryKey: hostingKeys.all }),
  });
}

export function useRenew() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ subscription, months, promo }: { subscription: number; months: number; promo: string }) => h.renew<Obj>(subscription, months, promo),
    onSettled: () => qc.invalidateQueries({ queryKey: hostingKeys.all }),
  });
}

export const accessOffer = async (id: string) => pick<Obj>(await h.accessOffer<Obj>(id.trim()), "offer") ?? null;
export const accessBuy = (id: string, nick: string) => h.accessBuy<Obj>(id, nick);

export function useHostedServers() {
  return useQuery({ queryKey: hostingKeys.servers, queryFn: async () => pick<HostedServer[]>(await h.servers<Obj>(), "servers") ?? [] });
}

export function useHostedServer(uuid: string) {
  return useQuery({ queryKey: hostingKeys.server(uuid, "card"), queryFn: async () => pick<HostedServer>(await h.server<Obj>(uuid), "server") ?? null });
}

export function useResources(uuid: string) {
  return useQuery({
    queryKey: hostingKeys.server(uuid, "resources"),
    queryFn: async () => pick<Resources>(await h.resources<Obj>(uuid), "resources") ?? {},
    refetchInterval: 10_000,
  });
}

export function useMetrics(uuid: string) {
  return useQuery({
    queryKey: hostingKeys.server(uuid, "metrics"),
    queryFn: async () => pick<MetricPoint[]>(await h.metrics<Obj>(uuid), "points") ?? [],
    refetchInterval: 30_000,
  });
}

function useServerMutation<A, R>(uuid: string, fn: (a: A) => Promise<R>, parts: string[]) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: fn,
    onSettled: () => Promise.all(parts.map((p) => qc.invalidateQueries({ queryKey: p === "*" ? hostingKeys.servers : hostingKeys.server(uuid, p) }))),
  });
}

export const usePower = (uuid: string) =>
  useServerMutation(uuid, (action: string) => h.power<Obj>(uuid, action), ["resources", "card", "*"]);
export const useReinstall = (uuid: string) =>
  useServerMutation(uuid, (body: Obj) => h.reinstall<Obj>(uuid, body), ["resources", "files", "card"]);
export const commandOnce = (uuid: string, command: string) => h.command<Obj>(uuid, command);

export function useServerSettings(uuid: string) {
  return useQuery({ queryKey: hostingKeys.server(uuid, "settings"), queryFn: async () => pick<Record<string, string>>(await h.settings<Obj>(uuid), "settings") ?? {} });
}
export const useSaveSettings = (uuid: string) =>
  useServerMutation(uuid, (values: Record<string, string>) => h.updateSettings<Obj>(uuid, values), ["settings"]);

export function useBackups(uuid: string) {
  return useQuery({ queryKey: hostingKeys.server(uuid, "backups"), queryFn: async () => pick<Backup[]>(await h.backups<Obj>(uuid), "backups") ?? [] });
}
export const useCreateBackup = (uuid: string) => useServerMutation(uuid, (name: string) => h.createBackup<Obj>(uuid, name), ["backups"]);
export const backupLink = async (uuid: string, id: string) => pick<string>(await h.backupLink<Obj>(uuid, id), "url") ?? "";

export function useServerIcon(uuid: string) {
  return useQuery({ queryKey: hostingKeys.server(uuid, "icon"), queryFn: async () => pick<string>(await h.iconGet<Obj>(uuid), "icon_base64") ?? "" });
}
export const useSetIcon = (uuid: string) => useServerMutation(uuid, (b64: string) => h.icon<Obj>(uuid, b64), ["icon"]);

export function useFiles(uuid: string, dir: string) {
  return useQuery({ queryKey: [...hostingKeys.server(uuid, "files"), dir], queryFn: async () => pick<RemoteFile[]>(await h.files<Obj>(uuid, dir), "files") ?? [] });
}
export const fileContents = async (uuid: string, path: string) => pick<string>(await h.contents<Obj>(uuid, path), "content") ?? "";
export const useFileWrite = (uuid: string) =>
  useServerMutation(uuid, ({ path, content }: { path: string; content: string }) => h.write<Obj>(uuid, path, content), ["files"]);
export const useFileOp = (uuid: string) => useServerMutation(uuid, (body: Obj) => h.ops<Obj>(uuid, body), ["files"]);
export const useFilePull = (uuid: string) =>
  useServerMutation(uuid, ({ url, dir, name }: { url: string; dir: string; name: string }) => h.pull<Obj>(uuid, url, dir, name), ["files"]);
export const fileSearch = async (uuid: string, dir: string, q: string) => pick<RemoteFile[]>(await h.search<Obj>(uuid, dir, q), "files") ?? [];
export const downloadFile = (uuid: string, path: string) => h.download<string>(uuid, path);
export const useUpload = (uuid: string) =>
  useServerMutation(
    uuid,
    ({ dir, paths }: { dir: string; paths?: string[] }) => (paths ? h.uploadPaths<number>(uuid, dir, paths) : h.uploadDialog<number>(uuid, dir)),
    ["files"],
  );

export function useFileProgress(uuid: string, onProgress: (p: FileProgress) => void) {
  useEvent<FileProgress>("hosting:file:progress", (p) => p.uuid === uuid && onProgress(p));
}
export function useWorldTransferEvents(uuid: string, on: (e: WorldTransferEvent) => void) {
  useEvent<WorldTransferEvent>("hosting:worldtransfer", (e) => e.uuid === uuid && on(e));
}
export const useTransferWorld = (uuid: string) =>
  useServerMutation(uuid, ({ pack, world }: { pack: string; world: string }) => h.transferWorld<null>(uuid, pack, world), ["files"]);

export const domainCheck = (name: string) => h.domainCheck<Obj>(name);
export const customDomainCheck = (uuid: string, host: string) => h.customCheck<Obj>(uuid, host);
export const useDomain = (uuid: string) =>
  useServerMutation(
    uuid,
    ({ kind, value }: { kind: "set" | "release" | "custom" | "customDelete"; value?: string }) =>
      kind === "set" ? h.domainSet<Obj>(uuid, value ?? "")
        : kind === "release" ? h.domainRelease<Obj>(uuid)
          : kind === "custom" ? h.customSet<Obj>(uuid, value ?? "")
            : h.customDelete<Obj>(uuid),
    ["card", "*"],
  );

export function useWhitelist(uuid: string) {
  return useQuery({ queryKey: hostingKeys.server(uuid, "whitelist"), queryFn: async () => pick<string[]>(await h.whitelist<Obj>(uuid), "players") ?? [] });
}
export const useWhitelistEdit = (uuid: string) =>
  useServerMutation(uuid, ({ name, add }: { name: string; add: boolean }) => (add ? h.whitelistAdd<Obj>(uuid, name) : h.whitelistRemove<Obj>(uuid, name)), ["whitelist"]);

export function useContentCatalog(enabled: boolean) {
  return useQuery({
    queryKey: ["hosting", "content", "modpack"],
    queryFn: async () => pick<{ id: string; title: string }[]>(await h.contentCatalog<Obj>({ type: "modpack" }), "items") ?? [],
    enabled,
  });
}
export const contentDetail = async (type: string, id: string) => pick<Obj>(await h.contentDetail<Obj>(type, id), "item") ?? null;
export const modpackTargets = async (pack: string) => pick<{ uuid: string; pinned: boolean }[]>(await h.modpackTargets<Obj>(pack), "servers") ?? [];
export const usePin = (uuid: string) =>
  useServerMutation(
    uuid,
    ({ kind, pack, restart }: { kind: "pin" | "unpin" | "sync"; pack?: string; restart?: boolean }) =>
      kind === "pin" ? h.pin<Obj>(uuid, pack ?? "") : kind === "unpin" ? h.unpin<Obj>(uuid) : h.modpackSync<Obj>(uuid, Boolean(restart)),
    ["card", "*"],
  );

export function useListing(uuid: string) {
  return useQuery({ queryKey: hostingKeys.server(uuid, "listing"), queryFn: async () => pick<Listing | null>(await h.listing<Obj>(uuid), "listing") ?? null });
}
export const useListingEdit = (uuid: string) =>
  useServerMutation(
    uuid,
    ({ kind, body, image }: { kind: "publish" | "delete" | "image"; body?: Obj; image?: { type: string; base64: string } }) =>
      kind === "publish" ? h.listingPublish<Obj>(uuid, body ?? {}) : kind === "delete" ? h.listingDelete<Obj>(uuid) : h.listingImage<Obj>(uuid, image!.type, image!.base64),
    ["listing"],
  );

// The live console: opened while the console view is shown.
export const consoleOpen = (uuid: string) => h.consoleOpen<null>(uuid);
export const consoleClose = (uuid: string) => h.consoleClose<null>(uuid);
export const consoleSend = (uuid: string, command: string) => h.consoleSend<null>(uuid, command);

export function usePacks() {
  return useQuery({
    queryKey: ["hosting", "local-packs"],
    queryFn: async () => ((await packList<PackSummary[] | null>()) ?? []).filter((p) => !!p.packId),
  });
}
export function usePackWorlds(packId: string) {
  return useQuery({
    queryKey: ["hosting", "local-packs", packId, "worlds"],
    queryFn: async () => (await packWorlds<PackWorld[] | null>(packId)) ?? [],
    enabled: Boolean(packId),
  });
}

export function useSecureRuntime() {
  return useQuery({
    queryKey: ["hosting", "secureruntime"],
    queryFn: async () => {
      const active = await secureActive<boolean>();
      const summary = await secureSummary<unknown>().then(
        () => "",
        (e: unknown) => (e instanceof Error ? e.message : String(e)),
      );
      return { active, reason: summary };
    },
    staleTime: Infinity,
  });
}
