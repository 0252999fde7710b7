import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import DownloadsPanel from "./DownloadsPanel";
import { applyUpdate, fromSnapshot } from "./model";
import type { DownloaderStats, TaskSnapshot } from "./types";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";

afterEach(() => removeFakeBridge());

// jsdom lays nothing out: the list's viewport gets the size of a real panel.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get() { return this.classList.contains("kx-vlist") ? 520 : 0; } });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get() { return this.classList.contains("kx-vlist") ? 1000 : 0; } });
});

function task(i: number, patch: Partial<TaskSnapshot> = {}): TaskSnapshot {
  return {
    Task: { URL: `http://127.0.0.1/f/${i}`, Path: `/game/libraries/file-${i}.jar`, HashType: "", Hash: "", Size: 1000 },
    Status: "queued",
    BytesDone: 0,
    BytesTotal: 1000,
    SpeedBps: 0,
    Error: "",
    UpdatedAt: 0,
    ...patch,
  };
}

function stats(patch: Partial<DownloaderStats> = {}): DownloaderStats {
  return { BytesDone: 0, BytesKnown: 0, SpeedBytesPerS: 0, ActiveDownloads: 0, Queued: 0, Completed: 0, Failed: 0, ...patch };
}

describe("the queue model", () => {
  it("merges updates by path, keeps first-seen order and adds new tasks at the end", () => {
    const q = fromSnapshot({ stats: stats({ Queued: 2 }), tasks: [task(1), task(2)] });
    const u = applyUpdate(q, {
      id: "j",
      stats: stats({ ActiveDownloads: 1, Queued: 1 }),
      tasks: [task(2, { Status: "downloading", BytesDone: 500 }), task(3)],
    });
    expect(u.tasks.map((t) => [t.Task.Path.slice(-10), t.Status, t.BytesDone])).toEqual([
      ["file-1.jar", "queued", 0],
      ["file-2.jar", "downloading", 500],
      ["file-3.jar", "queued", 0],
    ]);
    expect(u.stats.ActiveDownloads).toBe(1);
    // The earlier copy is untouched: the list renders from new arrays only.
    expect(q.tasks[1]!.Status).toBe("queued");
  });
});

describe("DownloadsPanel", () => {
  it("shows 20,000 tasks through a window of rows, their live progress, failures' texts and totals, and cancels all", async () => {
    const tasks = Array.from({ length: 20_000 }, (_, i) => task(i));
    const bridge = installFakeBridge({
      "downloads.Service.GetSnapshot": () => ({ stats: stats({ Queued: 20_000, BytesKnown: 20_000_000 }), tasks }),
      "downloads.Service.StartPush": () => "push-1",
      "downloads.Service.Stop": () => true,
      "downloads.Service.CancelAll": () => null,
    });
    const client = new QueryClient();
    const view = render(
      <QueryClientProvider client={client}>
        <DownloadsPanel onClose={() => {}} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getAllByTestId("download-row").length).toBeGreaterThan(0));
    expect(screen.getAllByTestId("download-row").length).toBeLessThan(60);
    expect(screen.getByTestId("downloads-totals").textContent).toContain("В очереди: 20000".replace("20000", (20000).toLocaleString("ru-RU")));

    act(() =>
      bridge.push("download:update", {
        id: "push-1",
        stats: stats({ ActiveDownloads: 1, Queued: 19_998, Failed: 1, BytesKnown: 20_000_000, BytesDone: 500 }),
        tasks: [task(0, { Status: "downloading", BytesDone: 500 }), task(1, { Status: "failed", Error: "sha1 mismatch: got 00, want ff" })],
      }),
    );
    expect(await screen.findByText("sha1 mismatch: got 00, want ff")).toBeTruthy();
    const first = screen.getAllByTestId("download-row")[0]!;
    expect(first.dataset.status).toBe("downloading");
    expect(first.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow")).toBe("50");
    // An update of another push job of the same window is not this panel's.
    act(() => bridge.push("download:update", { id: "other", stats: stats(), tasks: [task(0, { Status: "done" })] }));
    expect(screen.getAllByTestId("download-row")[0]!.dataset.status).toBe("downloading");

    fireEvent.click(screen.getByTestId("downloads-cancel-all"));
    await waitFor(() => expect(bridge.calls.some((c) => c.name === "downloads.Service.CancelAll")).toBe(true));

    view.unmount();
    expect(bridge.calls.filter((c) => c.name === "downloads.Service.Stop").map((c) => c.args)).toEqual([["push-1"]]);
    expect(bridge.listenerCount("download:update")).toBe(0);
  });
});
