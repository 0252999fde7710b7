import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import DownloadsPanel from "./DownloadsPanel";
import { applyUpdate, fromSnapshot, replaceAll } from "./model";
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
  it("replaces the list with a full one, keeping failures the service no longer lists", () => {
    const q = fromSnapshot({ stats: stats(), tasks: [task(1, { Status: "failed", Error: "404" }), task(2), task(3, { Status: "done" })] });
    const r = replaceAll(q, { stats: stats({ Queued: 1 }), tasks: [task(4)] });
    expect(r.tasks.map((t) => [t.Task.Path.slice(-10), t.Status])).toEqual([
      ["file-1.jar", "failed"],
      ["file-4.jar", "queued"],
    ]);
  });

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

  it("keeps the same list and records when a tick or a full read repeats what it holds", () => {
    const q = fromSnapshot({ stats: stats({ Queued: 3 }), tasks: [task(1), task(2), task(3)] });
    // Equal records, but new objects, as every tick brings them.
    const tick = applyUpdate(q, { id: "j", stats: stats({ Queued: 3 }), tasks: [task(1), task(2)] });
    expect(tick.tasks).toBe(q.tasks);
    const full = replaceAll(tick, { stats: stats({ Queued: 3 }), tasks: [task(1), task(2), task(3)] });
    expect(full.tasks).toBe(q.tasks);
    // One record moved: a new list, the others still the same records.
    const moved = replaceAll(full, { stats: stats({ Queued: 2, ActiveDownloads: 1 }), tasks: [task(1), task(2, { Status: "downloading" }), task(3)] });
    expect(moved.tasks).not.toBe(q.tasks);
    expect(moved.tasks[0]).toBe(q.tasks[0]);
    expect(moved.tasks[1]!.Status).toBe("downloading");
    expect(moved.tasks[2]).toBe(q.tasks[2]);
  });
});

describe("DownloadsPanel", () => {
  it("shows 20,000 tasks through a window of rows with live progress, failures' texts and totals; cancel all empties it", async () => {
    let listed = Array.from({ length: 20_000 }, (_, i) => task(i));
    let listedStats = stats({ Queued: 20_000, BytesKnown: 20_000_000 });
    const bridge = installFakeBridge({
      "downloads.Service.GetSnapshot": () => ({ stats: listedStats, tasks: listed }),
      "downloads.Service.Start": (_period, limit) => (limit === 1 ? "strip-1" : "panel-1"),
      "downloads.Service.Stop": () => true,
      "downloads.Service.CancelAll": () => {
        listed = [];
        listedStats = stats({ Failed: 1 });
        return null;
      },
    });
    const view = render(
      <QueryClientProvider client={new QueryClient()}>
        <DownloadsPanel onClose={() => {}} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getAllByTestId("download-row").length).toBeGreaterThan(0));
    expect(screen.getAllByTestId("download-row").length).toBeLessThan(60);
    expect(screen.getByTestId("downloads-totals").textContent).toContain(`В очереди: ${(20_000).toLocaleString("ru-RU")}`);
    const started = bridge.calls.find((c) => c.name === "downloads.Service.Start")!;
    expect(started.args[1]).toBeGreaterThan(0);

    // A tick of the panel's job: the head of the list, live.
    act(() =>
      bridge.push("download:tick", {
        id: "panel-1",
        snapshot: {
          stats: stats({ ActiveDownloads: 1, Queued: 19_998, Failed: 1, BytesKnown: 20_000_000, BytesDone: 500 }),
          tasks: [task(0, { Status: "downloading", BytesDone: 500 }), task(1, { Status: "failed", Error: "hash mismatch (sha1): got=00 want=ff" })],
        },
      }),
    );
    expect((await screen.findByText("Файл пришёл повреждённым: контрольная сумма не совпала")).getAttribute("title")).toBe("hash mismatch (sha1): got=00 want=ff");
    const first = screen.getAllByTestId("download-row")[0]!;
    expect(first.dataset.status).toBe("downloading");
    expect(first.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow")).toBe("50");
    // Another job's tick is not the panel's.
    act(() => bridge.push("download:tick", { id: "other", snapshot: { stats: stats(), tasks: [task(0, { Status: "done" })] } }));
    expect(screen.getAllByTestId("download-row")[0]!.dataset.status).toBe("downloading");

    // After cancel all the service lists nothing; the failure stays in view.
    fireEvent.click(screen.getByTestId("downloads-cancel-all"));
    await waitFor(() => expect(screen.getAllByTestId("download-row")).toHaveLength(1));
    expect(screen.getByTestId("download-row").dataset.status).toBe("failed");
    expect(screen.getByTestId("downloads-totals").textContent).toContain("В очереди: 0");

    view.unmount();
    expect(bridge.calls.filter((c) => c.name === "downloads.Service.Stop").map((c) => c.args)).toEqual([["panel-1"]]);
    expect(bridge.listenerCount("download:tick")).toBe(0);
  });

  it("reads a failure the totals count and no list carries, once per count, and keeps it with its error", async () => {
    // As the service lists them: queued and running, never failed.
    const failure = task(0, { Status: "failed", Error: "bad status 404 Not Found" });
    const bridge = installFakeBridge({
      "downloads.Service.GetSnapshot": () => ({ stats: stats({ Queued: 3 }), tasks: [task(0), task(1), task(2)] }),
      "downloads.Service.GetFailed": () => ({ stats: stats({ Queued: 2, Failed: 1 }), tasks: [failure] }),
      "downloads.Service.Start": () => "panel-1",
      "downloads.Service.Stop": () => true,
    });
    const view = render(
      <QueryClientProvider client={new QueryClient()}>
        <DownloadsPanel onClose={() => {}} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getAllByTestId("download-row")).toHaveLength(3));
    await waitFor(() => expect(bridge.calls.some((c) => c.name === "downloads.Service.Start")).toBe(true));
    const tick = (tasks: TaskSnapshot[], failed: number) =>
      act(() => bridge.push("download:tick", { id: "panel-1", snapshot: { stats: stats({ ActiveDownloads: 1, Queued: 1, Failed: failed }), tasks } }));
    const reads = () => bridge.calls.filter((c) => c.name === "downloads.Service.GetFailed").length;
    expect(reads()).toBe(0);

    tick([task(1, { Status: "downloading" }), task(2)], 1);
    // In words; the downloader's own text is the row's tooltip.
    const error = await screen.findByText("Файла нет на сервере (код 404)");
    expect(error.getAttribute("title")).toBe("bad status 404 Not Found");
    const row = screen.getAllByTestId("download-row")[0]!;
    expect(row.dataset.status).toBe("failed");
    expect(row.textContent).toContain("file-0.jar");
    // Further ticks of the same count read nothing more, and the row stays.
    tick([task(1, { Status: "downloading" })], 1);
    tick([task(2, { Status: "downloading" })], 1);
    expect(reads()).toBe(1);
    expect(screen.getByText("Файла нет на сервере (код 404)")).toBeTruthy();
    view.unmount();
  });

  it("asks for its job again when the service refuses it before it is up, and then follows the job's ticks", async () => {
    let refusals = 2;
    const bridge = installFakeBridge({
      "downloads.Service.GetSnapshot": () => ({ stats: stats(), tasks: [] }),
      "downloads.Service.Start": () => {
        if (refusals-- > 0) throw "context canceled";
        return "panel-1";
      },
      "downloads.Service.Stop": () => true,
    });
    const view = render(
      <QueryClientProvider client={new QueryClient()}>
        <DownloadsPanel onClose={() => {}} />
      </QueryClientProvider>,
    );
    const starts = () => bridge.calls.filter((c) => c.name === "downloads.Service.Start").length;
    await waitFor(() => expect(starts()).toBe(3), { timeout: 10_000 });
    // The id reaches the feed in the answer's own task.
    await act(async () => {});
    act(() =>
      bridge.push("download:tick", {
        id: "panel-1",
        snapshot: { stats: stats({ ActiveDownloads: 1, Queued: 4 }), tasks: [task(0, { Status: "downloading" })] },
      }),
    );
    expect(screen.getAllByTestId("download-row")[0]!.dataset.status).toBe("downloading");
    expect(screen.getByTestId("downloads-totals").textContent).toContain("В очереди: 4");
    view.unmount();
    expect(bridge.calls.filter((c) => c.name === "downloads.Service.Stop").map((c) => c.args)).toEqual([["panel-1"]]);
    // Gone with the panel: no ask after it.
    await new Promise((r) => setTimeout(r, 700));
    expect(starts()).toBe(3);
  }, 20_000);
});
