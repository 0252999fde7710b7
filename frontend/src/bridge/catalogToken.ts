// The server catalog's requests carry the player's launcher token, which
// the back end's catalog client is given by the page: read once from the
// partner service and handed to main.App.SetToken, never kept in the page.
// Every area that calls the catalog's signed-in methods awaits this first.
import { method } from "./call";

const getJWT = method("partner", "Service", "GetJWT");
const setToken = method("main", "App", "SetToken");
const partnerRead = method("main", "App", "CallPartnerAPI");

let pending: Promise<void> | null = null;

export function ensureCatalogToken(): Promise<void> {
  pending ??= (async () => {
    const r = await getJWT<{ token?: string; kid?: string }>("servers");
    const token = (r.token ?? "").trim();
    if (!token) throw new Error("empty launcher bearer token (not authorized)");
    await setToken<null>(token);
    // The catalog learns who the player is; its answer is not needed here.
    await partnerRead<unknown>(token, r.kid ?? "", "").catch(() => undefined);
  })().catch((e: unknown) => {
    pending = null;
    throw e;
  });
  return pending;
}

// After a sign-out or another player's sign-in the next call reads the
// token again.
export function forgetCatalogToken(): void {
  pending = null;
}
