// Catalogue pages through the request cache service: the last answer shows
// at once (also offline), the fresh one replaces it and is kept for next
// time. Values are stored as JSON text.
import { useQuery, type QueryKey } from "@tanstack/react-query";
import { method } from "./call";

const get = method("reqcache", "Service", "Get");
const set = method("reqcache", "Service", "Set");

export async function readCached<T>(key: string): Promise<T | null> {
  try {
    const text = await get<string>(key);
    return text ? (JSON.parse(text) as T) : null;
  } catch {
    // A missing or unreadable entry is only a slower first view.
    return null;
  }
}

export function writeCached(key: string, value: unknown): Promise<void> {
  return set<null>(key, JSON.stringify(value)).then(
    () => undefined,
    () => undefined,
  );
}

// A query whose last answer, kept under cacheKey, stands in while the
// fresh one is on its way. isPlaceholderData tells the page which it shows.
export function useCachedQuery<T>(cacheKey: string, queryKey: QueryKey, fetcher: () => Promise<T>) {
  const cached = useQuery({ queryKey: ["reqcache", cacheKey], queryFn: () => readCached<T>(cacheKey), staleTime: Infinity });
  return useQuery({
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
}
