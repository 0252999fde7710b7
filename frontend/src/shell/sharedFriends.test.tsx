import type { ReactNode } from "react";
import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { useFriends, useLiveFriends } from "../areas/friends/api";
import { FriendPicker } from "../areas/messenger/GroupDialogs";

afterEach(removeFakeBridge);

const boris = { user_id: 2, login: "boris", public_id: 100002, has_license: false, status: "online" };
const gleb = { user_id: 4, login: "gleb", public_id: 100004, has_license: true, status: "online" };

// The friends service with one listener and the list as the server has it.
function fakeFriends() {
  let friends = [boris];
  const bridge = installFakeBridge({
    "friends.Service.WSStart": () => "ws-1",
    "friends.Service.WSStop": () => true,
    "friends.Service.ListFriends": () => ({ status: true, friends }),
  });
  return { bridge, set: (list: (typeof boris)[]) => void (friends = list) };
}

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

describe("the friends a chat is started with", () => {
  it("are the friends area's list: shown from it at once and changed by what its live link hears", async () => {
    const world = fakeFriends();
    const qc = new QueryClient();
    const area = renderHook(() => ({ live: useLiveFriends(), friends: useFriends() }), { wrapper: wrapper(qc) });
    await waitFor(() => expect(area.result.current.friends.data).toHaveLength(1));
    await waitFor(() => expect(area.result.current.live).not.toBe("disconnected"));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });

    // boris leaves: the friends page learns since when.
    world.set([{ ...boris, status: "offline" }]);
    act(() => world.bridge.push("velkapi:ws:event", { id: "ws-1", data: { type: "friend_offline", data: { user_id: 2, status: "offline" } } }));
    await waitFor(() => expect(area.result.current.friends.data?.[0]?.since).toBeGreaterThan(0));
    const since = area.result.current.friends.data?.[0]?.since;

    const reads = () => world.bridge.calls.filter((c) => c.name === "friends.Service.ListFriends").length;
    const before = reads();
    render(<FriendPicker picked={[]} onChange={() => undefined} room={10} />, { wrapper: wrapper(qc) });
    // No read of its own to wait for.
    expect(screen.getByText("boris")).toBeTruthy();
    expect(screen.queryByText("gleb")).toBeNull();
    // The picker's read of the list keeps what the friends page learnt.
    await waitFor(() => expect(reads()).toBeGreaterThan(before));
    await waitFor(() => expect(qc.isFetching({ queryKey: ["friends", "list"] })).toBe(0));
    expect(area.result.current.friends.data?.[0]?.since).toBe(since);

    // alina takes gleb's request.
    world.set([{ ...boris, status: "offline" }, gleb]);
    act(() => world.bridge.push("velkapi:ws:event", { id: "ws-1", data: { type: "friend_request_accepted", data: { user_id: 4 } } }));
    await waitFor(() => expect(screen.getByText("gleb")).toBeTruthy());
    expect(area.result.current.friends.data?.map((f) => f.login)).toEqual(["boris", "gleb"]);
  });
});
