// The player's friends as the friends service lists them: one list, under
// one key, for every area that shows them, so that the friends page and
// the messenger's pickers never disagree and what the friends link changes
// in it reaches both.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { method } from "./call";

const listFriends = method("friends", "Service", "ListFriends");

export const friendsListKey = ["friends", "list"] as const;

export interface ListedFriend {
  user_id: number;
  login: string;
  status?: string;
  play_in?: unknown;
  // Page-only: when the page saw the shown presence begin (ms).
  since?: number;
}

// A fresh read keeps what the page learnt of a friend whose presence has
// not changed, as same compares it (the friends page: what it shows of it).
export type KeepSince<F> = (before: readonly F[] | undefined, fresh: F[]) => F[];

export function keepSinceWhere<F extends ListedFriend>(same: (a: F, b: F) => boolean): KeepSince<F> {
  return (before, fresh) => {
    if (!before) return fresh;
    const old = new Map(before.map((f) => [f.user_id, f]));
    return fresh.map((f) => {
      const o = old.get(f.user_id);
      return o?.since !== undefined && same(o, f) ? { ...f, since: o.since } : f;
    });
  };
}

const presenceFields = (f: ListedFriend) => JSON.stringify([f.status ?? "", f.play_in ?? null]);
const samePresence = (a: ListedFriend, b: ListedFriend) => presenceFields(a) === presenceFields(b);

export function useFriendsList<F extends ListedFriend>(keep: KeepSince<F> = keepSinceWhere<F>(samePresence)) {
  const qc = useQueryClient();
  return useQuery({
    queryKey: friendsListKey,
    queryFn: async () => {
      const r = await listFriends<{ status?: boolean; message?: string; friends?: F[] | null }>();
      // A refusal the server put in a 2xx body is a failure.
      if (r && r.status === false) throw new Error(r.message || "");
      return keep(qc.getQueryData<F[]>(friendsListKey), r?.friends ?? []);
    },
  });
}
