import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import ModsPage from "./ModsPage";
import type { ContentCard, ListQuery } from "./types";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";

afterEach(() => removeFakeBridge());

// jsdom lays nothing out: the results' scroller gets a window's size.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get() { return this.classList.contains("kx-paged__list") ? 600 : 0; } });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get() { return this.classList.contains("kx-paged__list") ? 1000 : 0; } });
});

function card(i: number): ContentCard {
  return { provider: "modrinth", projectId: `p${i}`, type: "mod", title: `Мод ${i}`, installed: false, installState: "installable", downloads: 1000 + i };
}

function page(q: ListQuery, total: number) {
  const from = q.offset ?? 0;
  const n = Math.max(0, Math.min(q.limit ?? 20, total - from));
  return { items: Array.from({ length: n }, (_, k) => card(from + k)), total };
}

describe("ModsPage results", () => {
  it("asks for the next page only when the player scrolls to the end, and renders only the rows in view", async () => {
    const bridge = installFakeBridge({
      "modpacks.Service.List": () => [],
      "mods.Front.ModrinthGetConnectivity": () => ({ directAvailable: true, useProxy: false }),
      "mods.Front.ModrinthList": (q) => page(q as ListQuery, 95),
    });
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={qc}>
        <ModsPage intent={null} onIntentHandled={() => {}} navigate={() => {}} />
      </QueryClientProvider>,
    );
    await screen.findByText("Мод 0");
    const listCalls = () => bridge.calls.filter((c) => c.name === "mods.Front.ModrinthList").map((c) => (c.args[0] as ListQuery).offset);
    expect(listCalls()).toEqual([0]);
    expect(screen.getAllByTestId("mods-result").length).toBeLessThan(20);

    const list = screen.getByTestId("mods-results");
    list.scrollTop = 96 * 14;
    fireEvent.scroll(list);
    await waitFor(() => expect(listCalls()).toEqual([0, 20]));
    // Rows far above the view are gone: the list holds a window, not every result.
    await waitFor(() => expect(screen.queryByText("Мод 0")).toBeNull());
    expect(screen.getByTestId("mods-total").textContent).toContain("95");
  });
});
