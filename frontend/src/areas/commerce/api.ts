// The only caller of the back end for the wallet, the ad marketplace, the
// support conversation and the secure runtime's status.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { ensureCatalogToken } from "../../bridge/catalogToken";
import type {
  ActiveAd,
  BidResponse,
  BookResponse,
  CalendarResponse,
  FilePreview,
  HistoryResponse,
  MessagesResponse,
  MethodsResponse,
  MyAdsResponse,
  OwnServer,
  PaymentResponse,
  PlacementsResponse,
  SecureEvent,
  SendResponse,
  ThreadResponse,
} from "./types";

const pay = {
  methods: method("payments", "Service", "Methods"),
  topup: method("payments", "Service", "CreateTopup"),
  status: method("payments", "Service", "Status"),
  history: method("payments", "Service", "History"),
};
const ads = {
  active: method("ads", "Service", "Active"),
  placements: method("ads", "Service", "Placements"),
  calendar: method("ads", "Service", "Calendar"),
  book: method("ads", "Service", "Book"),
  bid: method("ads", "Service", "Bid"),
  my: method("ads", "Service", "My"),
};
const support = {
  thread: method("support", "Service", "GetThread"),
  list: method("support", "Service", "ListMessages"),
  send: method("support", "Service", "SendMessage"),
  read: method("support", "Service", "MarkRead"),
  pick: method("support", "Service", "PickAttachments"),
  stat: method("support", "Service", "StatFiles"),
  dataURI: method("support", "Service", "AttachmentDataURI"),
  save: method("support", "Service", "SaveAttachment"),
};
const secure = {
  active: method("secureruntime", "Service", "Active"),
  summary: method("secureruntime", "Service", "Summary"),
  events: method("secureruntime", "Service", "Events"),
  processes: method("secureruntime", "Service", "Processes"),
  network: method("secureruntime", "Service", "Network"),
  files: method("secureruntime", "Service", "Files"),
  alerts: method("secureruntime", "Service", "Alerts"),
  kill: method("secureruntime", "Service", "KillProcess"),
};
const ownServers = method("main", "App", "ServersGet");

export const commerceKeys = {
  history: ["commerce", "history"] as const,
  methods: ["commerce", "methods"] as const,
  placements: ["commerce", "ads", "placements"] as const,
  calendar: (p: string, from: string, to: string) => ["commerce", "ads", "calendar", p, from, to] as const,
  myAds: ["commerce", "ads", "my"] as const,
  messages: ["commerce", "support", "messages"] as const,
};

// ---- wallet

export function useWallet() {
  return useQuery({ queryKey: commerceKeys.history, queryFn: () => pay.history<HistoryResponse>() });
}
export function useMethods() {
  return useQuery({ queryKey: commerceKeys.methods, queryFn: async () => (await pay.methods<MethodsResponse>()).methods ?? [], staleTime: 300_000 });
}
export const createTopup = (provider: string, amount: string) => pay.topup<PaymentResponse>(provider, amount);
export const paymentStatus = (id: string) => pay.status<PaymentResponse>(id);

// ---- ads

export function usePlacements() {
  return useQuery({ queryKey: commerceKeys.placements, queryFn: () => ads.placements<PlacementsResponse>() });
}
export function useCalendar(placement: string, from: string, to: string) {
  return useQuery({ queryKey: commerceKeys.calendar(placement, from, to), queryFn: () => ads.calendar<CalendarResponse>(placement, from, to), enabled: Boolean(placement) });
}
export function useActiveAds(placement: string) {
  return useQuery({ queryKey: ["commerce", "ads", "active", placement], queryFn: async () => ((await ads.active<{ ads: ActiveAd[] | null }>(placement)).ads ?? []), enabled: Boolean(placement) });
}
export function useMyAds() {
  return useQuery({ queryKey: commerceKeys.myAds, queryFn: () => ads.my<MyAdsResponse>() });
}
export function useOwnServers() {
  return useQuery({ queryKey: ["commerce", "own-servers"], queryFn: async () => {
      await ensureCatalogToken();
      return (await ownServers<{ Servers: OwnServer[] | null }>()).Servers ?? [];
    },
  });
}

export interface BookArgs {
  placement: string;
  serverId: number;
  day: string;
  kind: "day" | "hours";
  fromHour: number;
  toHour: number;
}
export function useBook() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (a: BookArgs) => ads.book<BookResponse>(a.placement, a.serverId, a.day, a.kind, a.fromHour, a.toHour),
    onSettled: () => Promise.all([qc.invalidateQueries({ queryKey: ["commerce", "ads"] }), qc.invalidateQueries({ queryKey: commerceKeys.history })]),
  });
}
export function useBid() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (a: { placement: string; serverId: number; day: string; amount: string }) => ads.bid<BidResponse>(a.placement, a.serverId, a.day, a.amount),
    onSettled: () => qc.invalidateQueries({ queryKey: ["commerce", "ads"] }),
  });
}

// ---- support

export const supportThread = () => support.thread<ThreadResponse>();
export const supportPage = (beforeId: number, limit: number) => support.list<MessagesResponse>(beforeId, limit);
export const supportSend = (text: string, paths: string[]) => support.send<SendResponse>(text, paths);
export const supportRead = (lastId: number) => support.read<null>(lastId);
export const pickAttachments = async () => (await support.pick<string[] | null>()) ?? [];
export const statFiles = async (paths: string[]) => (await support.stat<FilePreview[] | null>(paths)) ?? [];
export const attachmentDataURI = (id: number) => support.dataURI<string>(id);
export const saveAttachment = (id: number, name: string) => support.save<string>(id, name);

export function useAttachmentImage(id: number, enabled: boolean) {
  return useQuery({ queryKey: ["commerce", "support", "att", id], queryFn: () => attachmentDataURI(id), enabled, staleTime: Infinity, retry: false });
}

// ---- secure runtime: on Linux it is never active, and every read would
// answer with the same refusal: the page asks whether it runs and, when it
// does not, asks nothing further.

export interface SecureState {
  active: boolean;
  summary: string;
  lists: { key: "events" | "processes" | "network" | "files" | "alerts"; items: SecureEvent[]; error: string }[];
}
const asText = (e: unknown) => (e instanceof Error ? e.message : String(e));
export function useSecureRuntime() {
  return useQuery({
    queryKey: ["commerce", "secureruntime"],
    queryFn: async (): Promise<SecureState> => {
      const active = await secure.active<boolean>();
      if (!active) return { active, summary: "", lists: [] };
      const summary = await secure.summary<unknown>().then((v) => JSON.stringify(v), asText);
      const read = async (key: SecureState["lists"][number]["key"], f: () => Promise<SecureEvent[] | null>) =>
        f().then(
          (items) => ({ key, items: items ?? [], error: "" }),
          (e: unknown) => ({ key, items: [], error: asText(e) }),
        );
      const lists = await Promise.all([
        read("events", () => secure.events<SecureEvent[] | null>()),
        read("processes", () => secure.processes<SecureEvent[] | null>()),
        read("network", () => secure.network<SecureEvent[] | null>()),
        read("files", () => secure.files<SecureEvent[] | null>()),
        read("alerts", () => secure.alerts<SecureEvent[] | null>()),
      ]);
      return { active, summary, lists };
    },
    staleTime: Infinity,
  });
}
export const killProcess = (pid: number) => secure.kill<null>(pid);
