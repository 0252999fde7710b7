// The friends area's only way to the back end: friends.Service, and the
// shared API WebSocket's frames it relays while the page is open.
import { useEffect, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { applyPresenceFrame, keepSince, touchesRequests } from "./model";
import type { Friend, FriendsReply, RequestsReply, SearchReply, StatusReply, WSEvent } from "./types";

const listFriends = method("friends", "Service", "ListFriends");
const getRequests = method("friends", "Service", "GetRequests");
const search = method("friends", "Service", "Search");
const sendRequest = method("friends", "Service", "SendRequest");
const acceptRequest = method("friends", "Service", "AcceptRequest");
const declineRequest = method("friends", "Service", "DeclineRequest");
const cancelRequest = method("friends", "Service", "CancelRequest");
const wsStart = method("friends", "Service", "WSStart");
const wsStop = method("friends", "Service", "WSStop");

export const keys = {
  friends: ["friends", "list"] as const,
  requests: ["friends", "requests"] as const,
  search: (q: string) => ["friends", "search", q] as const,
};

// A refusal the server put in a 2xx body ("status": false) is a failure.
function refused<T extends { status?: boolean; message?: string }>(r: T, fallback: string): T {
  if (r && r.status === false) throw new Error(r.message || fallback);
  return r;
}

export function useFriends() {
  const qc = useQueryClient();
  return useQuery({
    queryKey: keys.friends,
    queryFn: async () => keepSince(qc.getQueryData<Friend[]>(keys.friends), refused(await listFriends<FriendsReply>(), "").friends ?? []),
  });
}

export function useRequests() {
  return useQuery({
    queryKey: keys.requests,
    queryFn: async () => {
      const r = refused(await getRequests<RequestsReply>(), "");
      return { incoming: r.incoming ?? [], outgoing: r.outgoing ?? [] };
    },
  });
}

export function useSearch(query: string) {
  return useQuery({
    queryKey: keys.search(query),
    enabled: query.length > 0,
    queryFn: async () => refused(await search<SearchReply>(query, 20), "").items ?? [],
  });
}

type Action = "send" | "accept" | "decline" | "cancel";

export function useRequestAction() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async ({ action, id }: { action: Action; id: number }) => {
      const call = { send: sendRequest, accept: acceptRequest, decline: declineRequest, cancel: cancelRequest }[action];
      return refused(await call<StatusReply>(id), "");
    },
    onSettled: (_r, _e, v) => {
      void qc.invalidateQueries({ queryKey: keys.requests });
      void qc.invalidateQueries({ queryKey: ["friends", "search"] });
      if (v.action === "accept") void qc.invalidateQueries({ queryKey: keys.friends });
    },
  });
}

export type LinkState = "connecting" | "connected" | "disconnected";

// One listener serves every mounted user of it. Starts and stops run one
// after another: the service hands a second start the running listener's
// id, so a stop still on its way would otherwise end the new user's too.
let users = 0;
let active: string | null = null;
let queue: Promise<unknown> = Promise.resolve();

function acquire(onFail: () => void) {
  users += 1;
  if (users !== 1) return;
  queue = queue.then(async () => {
    if (users === 0 || active) return;
    try {
      active = await wsStart<string>();
    } catch {
      onFail();
    }
  });
}

function release() {
  users -= 1;
  if (users !== 0) return;
  queue = queue.then(async () => {
    if (users !== 0 || !active) return;
    const id = active;
    active = null;
    await wsStop(id).catch(() => undefined);
  });
}

// Follows the shared WebSocket while mounted: presence frames change the
// list in place, request frames read the requests again.
export function useLiveFriends(): LinkState {
  const qc = useQueryClient();
  const [state, setState] = useState<LinkState>("connecting");
  useEffect(() => {
    let gone = false;
    acquire(() => !gone && setState("disconnected"));
    return () => {
      gone = true;
      release();
    };
  }, []);
  const mine = (e: { id: string }) => active === null || e.id === active;
  useEvent<{ id: string }>("velkapi:ws:connected", (e) => mine(e) && setState("connected"));
  useEvent<{ id: string }>("velkapi:ws:hello", (e) => mine(e) && setState("connected"));
  useEvent<{ id: string }>("velkapi:ws:disconnected", (e) => mine(e) && setState("disconnected"));
  useEvent<WSEvent>("velkapi:ws:event", (e) => {
    if (!mine(e)) return;
    setState("connected");
    const type = e.data?.type ?? "";
    const data = e.data?.data ?? {};
    if (touchesRequests(type)) {
      void qc.invalidateQueries({ queryKey: keys.requests });
      void qc.invalidateQueries({ queryKey: ["friends", "search"] });
      if (type === "friend_request_accepted") void qc.invalidateQueries({ queryKey: keys.friends });
      return;
    }
    const list = qc.getQueryData<Friend[]>(keys.friends);
    if (!list) return;
    const next = applyPresenceFrame(list, type, data, Date.now());
    if (next) qc.setQueryData(keys.friends, next);
  });
  return state;
}
