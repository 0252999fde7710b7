import { afterEach, describe, expect, it } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { keptFor, readCached, useCachedQuery } from "./reqcache";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";

afterEach(() => removeFakeBridge());

function Page({ fetcher }: { fetcher: () => Promise<string[]> }) {
  const q = useCachedQuery("mods:list:1", ["mods", 1], fetcher);
  return (
    <div data-testid="list" data-placeholder={q.isPlaceholderData} data-error={q.isError || q.failureCount > 0}>
      {q.data?.join(",") ?? ""}
    </div>
  );
}

describe("useCachedQuery", () => {
  it("shows the kept answer until the fresh one comes, then keeps the fresh one", async () => {
    const store: Record<string, string> = { "mods:list:1": JSON.stringify({ expires: Date.now() + 60_000, value: ["old"] }) };
    installFakeBridge({
      "reqcache.Service.Get": (k) => store[k as string] ?? "",
      "reqcache.Service.Set": (k, v) => {
        store[k as string] = v as string;
        return null;
      },
    });
    let answer: (v: string[]) => void = () => {};
    render(
      <QueryClientProvider client={new QueryClient()}>
        <Page fetcher={() => new Promise((r) => (answer = r))} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("list").textContent).toBe("old"));
    expect(screen.getByTestId("list").dataset.placeholder).toBe("true");
    answer(["new", "newer"]);
    await waitFor(() => expect(screen.getByTestId("list").textContent).toBe("new,newer"));
    // Kept with the expiry the service prunes by, a week on.
    const kept = JSON.parse(store["mods:list:1"]!) as { expires: number; value: string[] };
    expect(kept.value).toEqual(["new", "newer"]);
    expect(Number.isInteger(kept.expires)).toBe(true);
    expect(kept.expires - Date.now()).toBeGreaterThan(keptFor - 60_000);
    expect(kept.expires - Date.now()).toBeLessThanOrEqual(keptFor);
  });

  it("keeps showing the kept answer when the fresh one is refused", async () => {
    installFakeBridge({
      "reqcache.Service.Get": () => JSON.stringify({ expires: Date.now() + 60_000, value: ["old"] }),
      "reqcache.Service.Set": () => null,
    });
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <Page fetcher={() => Promise.reject(new Error("GET /api/servers http 503: {}"))} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("list").dataset.error).toBe("true"));
    expect(screen.getByTestId("list").textContent).toBe("old");
    expect(screen.getByTestId("list").dataset.placeholder).toBe("true");
  });

  it.each([
    { what: "an answer past its expiry", text: JSON.stringify({ expires: 1_000, value: ["old"] }) },
    { what: "a bare answer of an older build", text: JSON.stringify(["old"]) },
    { what: "an expiry that is no integer", text: JSON.stringify({ expires: "soon", value: ["old"] }) },
  ])("does not show $what", async ({ text }) => {
    installFakeBridge({ "reqcache.Service.Get": () => text, "reqcache.Service.Set": () => null });
    expect(await readCached("mods:list:1")).toBeNull();
  });

  it("treats an unreadable entry as none", async () => {
    installFakeBridge({
      "reqcache.Service.Get": () => "{broken",
      "reqcache.Service.Set": () => null,
    });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <Page fetcher={() => Promise.resolve(["fresh"])} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("list").textContent).toBe("fresh"));
  });
});
