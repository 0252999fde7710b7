// The copy of conversations and messages this computer keeps, sealed in
// the account's store: shown at once when the messenger opens and while
// the server is away, and filled with what the server gives. The server
// stays the truth; a failed write here only means less to show offline.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import type { Conversation, Message } from "./types";

const localConversations = method("messenger", "Service", "LocalConversations");
const saveSync = method("messenger", "Service", "SaveSync");
const saveMessages = method("messenger", "Service", "SaveMessages");
const dropLocalMessage = method("messenger", "Service", "DropLocalMessage");
const knownSeqs = method("messenger", "Service", "KnownSeqs");
const localSince = method("messenger", "Service", "LocalSince");
const sync = method("messenger", "Service", "Sync");

export interface SyncDelta {
  conversation_id: number;
  messages: Message[] | null;
  has_more: boolean;
  last_seq: number;
}

export interface SyncResp {
  status: boolean;
  server_time: number;
  conversations: Conversation[] | null;
  deltas: SyncDelta[] | null;
}

// Messages a conversation asks the server for in one full sync.
const syncLimit = 100;

export const localKeys = {
  conversations: ["messenger", "local", "conversations"] as const,
};

export async function readLocalConversations(): Promise<Conversation[]> {
  return (await localConversations<Conversation[] | null>().catch(() => null)) ?? [];
}

// The conversations kept here, for the list to stand on before (or
// without) the server's answer.
export function useLocalConversations() {
  return useQuery({ queryKey: localKeys.conversations, queryFn: readLocalConversations, staleTime: Infinity });
}

// The conversation list as the server gave it, kept with the sync
// position the store already had: only a full sync moves that.
export async function keepConversations(list: Conversation[]): Promise<void> {
  if (list.length === 0) return;
  const since = await localSince<number>().catch(() => 0);
  await saveSync(list, [], since).catch(() => undefined);
}

export function keepMessages(messages: readonly Message[]): Promise<void> {
  if (messages.length === 0) return Promise.resolve();
  return saveMessages(messages).then(
    () => undefined,
    () => undefined,
  );
}

export function dropKept(conversationID: number, seq: number): void {
  if (seq > 0) void dropLocalMessage(conversationID, seq).catch(() => undefined);
}

// Pages read from the kept copy while the server was away stop saying so
// once the server's newest page joined them: what they hold was the
// server's, and the live link is back.
export function fromServerAgain<T extends { pages: { messages: Message[]; has_more: boolean; local?: boolean }[] }>(d: T | undefined): T | undefined {
  if (!d || !d.pages.some((p) => p.local)) return d;
  return { ...d, pages: d.pages.map((p) => (p.local ? { messages: p.messages, has_more: p.has_more } : p)) };
}

// When the update log cannot bring the store up to date (no cursor yet,
// or the log no longer reaches back that far): everything since the
// store's position, each conversation from past its newest kept message,
// is read and kept.
export async function fullSync(): Promise<SyncResp> {
  const [since, known] = await Promise.all([localSince<number>().catch(() => 0), knownSeqs<Record<string, number>>().catch(() => ({}))]);
  const r = await sync<SyncResp>(since, known, syncLimit);
  const messages = (r.deltas ?? []).flatMap((d) => d.messages ?? []);
  await saveSync(r.conversations ?? [], messages, r.server_time).catch(() => undefined);
  return r;
}

// ---- the storage panel: room taken, limits, clearing

export interface CategoryUsage {
  category: string;
  bytes: number;
  files: number;
}

export interface CacheUsage {
  categories: CategoryUsage[] | null;
  media_bytes: number;
  store_bytes: number;
  total_bytes: number;
  disk_total: number;
  disk_free: number;
  root: string;
  encrypted: boolean;
  store_enabled: boolean;
  unavailable?: string;
}

export interface CacheLimits {
  max_chats: number;
  msg_window: number;
  total_limit: number;
  media_limit: number;
  file_ttl_days: number;
}

const ensureCache = method("messenger", "Service", "EnsureCache");
const cacheInfo = method("messenger", "Service", "CacheInfo");
const cacheLimitsInfo = method("messenger", "Service", "CacheLimitsInfo");
const setCacheLimits = method("messenger", "Service", "SetCacheLimits");
const clearCache = method("messenger", "Service", "ClearCache");
const openCacheFolder = method("messenger", "Service", "OpenCacheFolder");
const clearLocal = method("messenger", "Service", "ClearLocal");
const deviceID = method("messenger", "Service", "DeviceID");
const localEventID = method("messenger", "Service", "LocalEventID");

const cacheKeys = {
  info: ["messenger", "local", "info"] as const,
  limits: ["messenger", "local", "limits"] as const,
  device: ["messenger", "local", "device"] as const,
};

export function useCacheInfo() {
  return useQuery({ queryKey: cacheKeys.info, queryFn: () => cacheInfo<CacheUsage>() });
}

export function useCacheLimits() {
  return useQuery({ queryKey: cacheKeys.limits, queryFn: () => cacheLimitsInfo<CacheLimits>() });
}

// Which installation this is, and how far the kept copy has read the
// server's update log.
export function useDeviceFacts() {
  return useQuery({
    queryKey: cacheKeys.device,
    queryFn: async () => ({ device: await deviceID<string>(), eventID: await localEventID<number>() }),
  });
}

export function useCacheOps() {
  const qc = useQueryClient();
  const setInfo = (u: CacheUsage) => qc.setQueryData(cacheKeys.info, u);
  return {
    // Asks the cache to open again (after the secret store came back).
    retry: async () => {
      await ensureCache<string>();
      await qc.invalidateQueries({ queryKey: cacheKeys.info });
    },
    // The back end keeps what it can of the asked limits and says what.
    setLimits: async (l: CacheLimits) => {
      const kept = await setCacheLimits<CacheLimits>(l);
      qc.setQueryData(cacheKeys.limits, kept);
      return kept;
    },
    clearMedia: async () => setInfo(await clearCache<CacheUsage>([], false)),
    // Everything this computer holds of the messenger: media, kept
    // conversations and messages, and the messages still waiting to go.
    clearAll: async () => {
      const u = await clearCache<CacheUsage>([], true);
      await clearLocal();
      setInfo(u);
      await qc.invalidateQueries({ queryKey: localKeys.conversations });
      await qc.invalidateQueries({ queryKey: ["messenger", "outbox"] });
    },
    openFolder: () => openCacheFolder(),
  };
}
