import { afterEach, describe, expect, it } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useCachedQuery } from "./reqcache";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";

afterEach(() => removeFakeBridge());

function Page({ fetcher }: { fetcher: () => Promise<string[]> }) {
  const q = useCachedQuery("mods:list:1", ["mods", 1], fetcher);
  return <div data-testid="list" data-placeholder={q.isPlaceholderData}>{q.data?.join(",") ?? ""}</div>;
}

describe("useCachedQuery", () => {
  it("shows the kept answer until the fresh one comes, then keeps the fresh one", async () => {
    const store: Record<string, string> = { "mods:list:1": JSON.stringify(["old"]) };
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
    expect(store["mods:list:1"]).toBe(JSON.stringify(["new", "newer"]));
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
