import { afterEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { Shell } from "./Shell";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";

afterEach(() => removeFakeBridge());

function mount(memory: Record<string, string> = {}): { bridge: FakeBridge; memory: Record<string, string> } {
  const bridge = installFakeBridge({
    "uimemory.Service.Get": (k) => memory[k as string] ?? "",
    "uimemory.Service.Set": (k, v) => {
      memory[k as string] = v as string;
      return null;
    },
    "connectivity.Service.Status": () => ({ online: true, internetOnline: true, since: 1, lastOnlineAt: 1, checking: false }),
    "connectivity.Service.CheckNow": () => ({ online: true, internetOnline: true, since: 1, lastOnlineAt: 1, checking: true }),
    "downloads.Service.GetSnapshot": () => ({
      stats: { BytesDone: 0, BytesKnown: 0, SpeedBytesPerS: 0, ActiveDownloads: 0, Queued: 0, Completed: 0, Failed: 0 },
      tasks: [],
    }),
    "downloads.Service.Start": () => "poll-1",
    "downloads.Service.Stop": () => true,
    "launcherconfig.Service.GetSettings": () => new Promise(() => {}),
  });
  render(
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
      <Shell />
    </QueryClientProvider>,
  );
  return { bridge, memory };
}

const names = (b: FakeBridge) => b.emitted.map((e) => e.name);

describe("Shell duties", () => {
  it("answers the watchdog's pings and declares deep links welcome only once it listens for them", async () => {
    const { bridge } = mount();
    expect(names(bridge)).toContain("deeplink:ready");
    // Listening came first: a link sent right after the ready is heard.
    expect(bridge.listenerCount("deeplink:open")).toBe(1);
    const before = names(bridge).filter((n) => n === "launcher:ui:pong").length;
    bridge.push("launcher:ui:ping");
    bridge.push("launcher:ui:ping");
    expect(names(bridge).filter((n) => n === "launcher:ui:pong").length).toBe(before + 2);
    act(() => bridge.push("deeplink:open", { url: "kestrova://settings" }));
    await waitFor(() => expect(screen.getByTestId("shell").dataset.lastDeeplink).toBe("kestrova://settings"));
  });

  it("follows connectivity:changed in the status strip", async () => {
    const { bridge } = mount();
    await waitFor(() => expect(screen.getByTestId("status-connectivity").dataset.state).toBe("online"));
    act(() => bridge.push("connectivity:changed", { online: false, internetOnline: false, since: 2, lastOnlineAt: 1, checking: false }));
    await waitFor(() => expect(screen.getByTestId("status-connectivity").dataset.state).toBe("offline"));
    act(() => bridge.push("connectivity:changed", { online: false, internetOnline: true, since: 2, lastOnlineAt: 1, checking: false }));
    await waitFor(() => expect(screen.getByTestId("status-connectivity").dataset.state).toBe("serviceDown"));
  });

  it("remembers the downloads panel and the theme through the UI memory", async () => {
    const { memory } = mount({ "shell.theme": "light" });
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("light"));
    fireEvent.click(screen.getByTestId("status-downloads"));
    expect(await screen.findByTestId("downloads-panel")).toBeTruthy();
    await waitFor(() => expect(memory["shell.downloadsOpen"]).toBe("1"));
    fireEvent.keyDown(screen.getByTestId("downloads-splitter"), { key: "ArrowUp" });
    await waitFor(() => expect(memory["shell.downloadsHeight"]).toBeDefined());
    fireEvent.click(screen.getByTestId("titlebar-theme"));
    await waitFor(() => expect(memory["shell.theme"]).toBe("dark"));
  });
});

describe("the connectivity status", () => {
  it("keeps a change that arrives while the first status is still on its way", async () => {
    let answer: (v: unknown) => void = () => {};
    const bridge = installFakeBridge({
      "uimemory.Service.Get": () => "",
      "uimemory.Service.Set": () => null,
      "connectivity.Service.Status": () => new Promise((r) => (answer = r)),
      "downloads.Service.GetSnapshot": () => new Promise(() => {}),
      "downloads.Service.Start": () => new Promise(() => {}),
    });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <Shell />
      </QueryClientProvider>,
    );
    act(() => bridge.push("connectivity:changed", { online: false, internetOnline: false, since: 5, lastOnlineAt: 1, checking: false }));
    await act(async () => answer({ online: true, internetOnline: true, since: 1, lastOnlineAt: 1, checking: false }));
    await waitFor(() => expect(screen.getByTestId("status-connectivity").dataset.state).toBe("offline"));
  });
});
