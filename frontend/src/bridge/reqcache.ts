// Catalogue pages through the request cache service: the last answer shows
// at once (also offline, and while the server refuses), the fresh one
// replaces it and is kept for next time. An entry is the JSON object
// {"expires": <Unix ms>, "value": <the answer>}: the service reads its
// "expires" and throws away at start whatever has none or has passed.
import { useQuery, type QueryKey, type UseQueryResult } from "@tanstack/react-query";
import { method } from "./call";

const get = method("reqcache", "Service", "Get");
const set = method("reqcache", "Service", "Set");

// How long a kept answer may stand in for a fresh one.
export const keptFor = 7 * 24 * 60 * 60 * 1000;

interface Entry {
  expires: number;
  value: unknown;
}

function entryOf(text: string): Entry | null {
  const e = JSON.parse(text) as unknown;
  if (typeof e !== "object" || e === null || Array.isArray(e)) return null;
  const { expires } = e as { expires?: unknown };
  return Number.isInteger(expires) && "value" in e ? (e as Entry) : null;
}

export async function readCached<T>(key: string, now = Date.now()): Promise<T | null> {
  try {
    const text = await get<string>(key);
    const e = text ? entryOf(text) : null;
    return e && e.expires >= now ? (e.value as T) : null;
  } catch {
    // A missing or unreadable entry is only a slower first view.
    return null;
  }
}

export function writeCached(key: string, value: unknown, ttlMs = keptFor, now = Date.now()): Promise<void> {
  const entry: Entry = { expires: Math.floor(now + ttlMs), value };
  return set<null>(key, JSON.stringify(entry)).then(
    () => undefined,
    () => undefined,
  );
}

// A query whose last answer, kept under cacheKey, stands in while the
// fresh one is on its way, and stays when the fresh one fails (the page
// shows the last answer, not an error, while one is kept).
// isPlaceholderData tells the page which it shows.
export function useCachedQuery<T>(cacheKey: string, queryKey: QueryKey, fetcher: () => Promise<T>): UseQueryResult<T> {
  const cached = useQuery({ queryKey: ["reqcache", cacheKey], queryFn: () => readCached<T>(cacheKey), staleTime: Infinity });
  const q = useQuery({
    queryKey,
    queryFn: async () => {
      const fresh = await fetcher();
      await writeCached(cacheKey, fresh);
      return fresh;
    },
    // What JSON gives back is never a function, which the option rules out.
    // eslint-disable-next-line @typescript-eslint/no-unsafe-function-type -- the option's own guard
    placeholderData: (cached.data ?? undefined) as (T extends Function ? never : T) | undefined,
  });
  if (q.isError && cached.data != null) {
    return { ...q, data: cached.data, isError: false, isSuccess: true, status: "success", isPlaceholderData: true } as unknown as UseQueryResult<T>;
  }
  return q;
}
