import { afterEach, describe, expect, it, vi } from "vitest";
import { waitFor } from "@testing-library/react";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";

// The small windows get their data in one event the launcher sends a
// moment after the document is ready, which on a busy machine can be
// before the page's first render has run its effects.
afterEach(() => {
  removeFakeBridge();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

// The page's module as the window loads it: its root, then the script.
async function loadPage(page: () => Promise<unknown>) {
  document.body.innerHTML = '<div id="root"></div>';
  vi.resetModules();
  await page();
}

const pages = [
  {
    name: "the notification card",
    load: () => import("./overlay"),
    event: "init-data",
    data: { login: "ann", serverName: "", avatar: "", kind: "message", conversation: "17" },
    shown: () => document.querySelector("[data-testid=overlay-who]")?.textContent,
    want: "ann",
  },
  {
    name: "the crash window",
    load: () => import("./crash"),
    event: "crash-data",
    data: { path: "java.lang.IllegalStateException: boom\n\tat Main.main" },
    shown: () => document.querySelector(".library-crash-window")?.textContent,
    want: "java.lang.IllegalStateException: boom",
  },
  {
    name: "the media viewer",
    load: () => import("./viewer"),
    event: "window:ipc",
    data: { type: "show_media", data: { url: "/msgmedia/500", name: "screenshot-1.png", kind: "image", id: 500 } },
    shown: () => document.querySelector("[data-testid=viewer-name]")?.textContent,
    want: "screenshot-1.png",
  },
];

describe.each(pages)("$name", ({ load, event, data, shown, want }) => {
  it.each([
    ["before the first render ran its effects", false],
    ["once the page is up", true],
  ])("shows the data that came %s", async (_, settled) => {
    // The viewer names its window after the picture it shows.
    const bridge = installFakeBridge({ "appwindows.ChildWindowApp.SetTitle": () => undefined });
    await loadPage(load);
    if (settled) await waitFor(() => expect(bridge.listenerCount(event)).toBeGreaterThan(0));
    bridge.push(event, data);
    await waitFor(() => expect(shown()).toContain(want));
  });
});

describe("the notification card", () => {
  it("goes away by itself after its data came early", async () => {
    const bridge = installFakeBridge({});
    const quit = vi.fn();
    window.runtime!.Quit = quit;
    const timers = vi.spyOn(window, "setTimeout");
    await loadPage(() => import("./overlay"));
    bridge.push("init-data", pages[0]!.data);
    await waitFor(() => expect(timers.mock.calls.some(([, ms]) => ms === 6000)).toBe(true));
    const [leave] = timers.mock.calls.find(([, ms]) => ms === 6000)!;
    (leave as () => void)();
    expect(quit).toHaveBeenCalledTimes(1);
  });
});
