import type { ReactNode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { useToasts } from "../../ui/toasts";
import { keys, linkRetry, useFriends, useLinkError, useLiveFriends } from "./api";
import type { Friend, GameInvite } from "./types";

afterEach(removeFakeBridge);

// The service keeps one listener per window and hands a second start the
// running one's id, as the back end does.
function fakeService() {
  let running: string | null = null;
  let n = 0;
  return installFakeBridge({
    "friends.Service.WSStart": () => (running ??= `ws-${++n}`),
    "friends.Service.WSStop": (id) => {
      const was = running === id;
      if (was) running = null;
      return was;
    },
    "friends.Service.ListFriends": () => ({
      status: true,
      friends: [{ user_id: 2, login: "boris", public_id: 100002, has_license: false, status: "online" }],
    }),
  });
}

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

describe("the live listener", () => {
  it("a start refused while the service is not up is asked again until it runs", async () => {
    let refusals = 2;
    const bridge = installFakeBridge({
      "friends.Service.WSStart": () => {
        if (refusals-- > 0) throw new Error("service not started (ctx is nil)");
        return "ws-late";
      },
      "friends.Service.WSStop": () => true,
      "friends.Service.ListFriends": () => ({ status: true, friends: [] }),
    });
    const was = linkRetry.ms;
    linkRetry.ms = 10;
    try {
      const qc = new QueryClient();
      const live = renderHook(() => useLiveFriends(), { wrapper: wrapper(qc) });
      await waitFor(() => expect(live.result.current).toBe("disconnected"));
      await waitFor(() => expect(bridge.calls.filter((c) => c.name.endsWith("WSStart")).length).toBe(3));
      act(() => bridge.push("velkapi:ws:connected", { id: "ws-late" }));
      expect(live.result.current).toBe("connected");
      live.unmount();
      await waitFor(() => expect(bridge.calls.at(-1)?.name).toBe("friends.Service.WSStop"));
      expect(bridge.calls.at(-1)?.args).toEqual(["ws-late"]);
    } finally {
      linkRetry.ms = was;
    }
  });

  it("a page left and opened again at once keeps a running listener", async () => {
    const bridge = fakeService();
    const qc = new QueryClient();
    const first = renderHook(() => useLiveFriends(), { wrapper: wrapper(qc) });
    first.unmount();
    const second = renderHook(() => useLiveFriends(), { wrapper: wrapper(qc) });
    await waitFor(() => expect(bridge.calls.filter((c) => c.name.endsWith("WSStart")).length).toBeGreaterThan(0));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const names = bridge.calls.map((c) => c.name.split(".")[2]).filter((m) => m !== "ListFriends");
    // Whatever ran, the last word is a start: the open page is heard.
    expect(names.at(-1)).toBe("WSStart");
    second.unmount();
    await waitFor(() => expect(bridge.calls.at(-1)?.name).toBe("friends.Service.WSStop"));
  });

  it("a presence frame changes the list in place; another listener's frames are not ours", async () => {
    const bridge = fakeService();
    const qc = new QueryClient();
    const { result } = renderHook(() => ({ live: useLiveFriends(), friends: useFriends() }), { wrapper: wrapper(qc) });
    await waitFor(() => expect(result.current.friends.data).toHaveLength(1));
    await waitFor(() => expect(bridge.calls.some((c) => c.name.endsWith("WSStart"))).toBe(true));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const frame = (id: string, server: string) => ({
      id,
      data: { type: "friend_playin_updated", data: { user_id: 2, play_in: { server_name: server, version: "1.20.1" } } },
    });
    act(() => bridge.push("velkapi:ws:event", frame("ws-other", "Чужой")));
    expect(qc.getQueryData<Friend[]>(keys.friends)?.[0]?.play_in).toBeFalsy();
    act(() => bridge.push("velkapi:ws:event", frame("ws-1", "Остров")));
    await waitFor(() => expect(qc.getQueryData<Friend[]>(keys.friends)?.[0]?.play_in?.server_name).toBe("Остров"));
    expect(result.current.live).toBe("connected");
  });

  it("applies each frame once for all its users, and off the friends page an invitation comes as a toast", async () => {
    const bridge = fakeService();
    const qc = new QueryClient();
    const toasts = renderHook(() => useToasts());
    const shell = renderHook(() => useLiveFriends({ showsInvites: false }), { wrapper: wrapper(qc) });
    const page = renderHook(() => ({ live: useLiveFriends(), friends: useFriends() }), { wrapper: wrapper(qc) });
    await waitFor(() => expect(page.result.current.friends.data).toHaveLength(1));
    await waitFor(() => expect(bridge.calls.some((c) => c.name.endsWith("WSStart"))).toBe(true));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const said = (text: string) => toasts.result.current.filter((t) => t.text === text).length;
    const invite = (session: string) => ({
      id: "ws-1",
      data: { type: "invite", data: { from_user: { user_id: 2, login: "boris" }, session_id: session, play_in: { server_name: "Остров" } } },
    });

    act(() => bridge.push("velkapi:ws:event", { id: "ws-1", data: { type: "invite_accept", data: { user_id: 2 } } }));
    expect(said("boris принимает приглашение")).toBe(1);
    // The friends page shows the invitation in its place: no toast.
    act(() => bridge.push("velkapi:ws:event", invite("s1")));
    expect(qc.getQueryData<GameInvite[]>(keys.invites)?.map((i) => i.session_id)).toEqual(["s1"]);
    expect(said("boris приглашает вас в свой мир")).toBe(0);

    // The page left, the shell's link still hears it, in a window the
    // player looks at.
    page.unmount();
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    act(() => bridge.push("velkapi:ws:event", invite("s2")));
    focused.mockRestore();
    expect(qc.getQueryData<GameInvite[]>(keys.invites)?.map((i) => i.session_id)).toEqual(["s2"]);
    expect(said("boris приглашает вас в свой мир")).toBe(1);
    expect(bridge.calls.some((c) => c.name === "friends.Service.WSStop")).toBe(false);
    // A page opened while the link runs missed its connection, not its state.
    const again = renderHook(() => useLiveFriends(), { wrapper: wrapper(qc) });
    expect(again.result.current).toBe("connected");
    again.unmount();
    shell.unmount();
    await waitFor(() => expect(bridge.calls.at(-1)?.name).toBe("friends.Service.WSStop"));
  });
});

describe("the live link's failure", () => {
  it("is kept as the back end said it until the link is up again", async () => {
    const bridge = fakeService();
    const { result } = renderHook(() => useLinkError());
    expect(result.current).toBe("");
    act(() => bridge.push("velkapi:ws:error", { id: "ws-9", error: "dial tcp 127.0.0.1:1: connect: connection refused" }));
    await waitFor(() => expect(result.current).toBe("dial tcp 127.0.0.1:1: connect: connection refused"));
    act(() => bridge.push("velkapi:ws:connected", { id: "ws-9" }));
    await waitFor(() => expect(result.current).toBe(""));
  });
});
