import type { ReactNode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { isMuted, keys, useConversations, useMuteConversation } from "./api";
import { localKeys, useLocalConversations } from "./LocalStore";
import { directConversation } from "./testing";
import type { Conversation } from "./types";

afterEach(removeFakeBridge);

function conversation(mutedUntil: number): Conversation {
  return directConversation({}, { muted_until: mutedUntil });
}

// The server's membership and the kept copy as the back end holds them. A
// list read takes the server's state when it is asked and answers when
// the test lets it (a read from before the mute answered after it); a
// read while the server is away fails.
function fakeMessenger(keptBefore: Conversation[] = []) {
  let mutedUntil = 0;
  let kept = keptBefore;
  let away = false;
  const held: (() => void)[] = [];
  let holding = false;
  const bridge = installFakeBridge({
    "messenger.Service.ListConversations": () => {
      if (away) throw "сервер недоступен";
      const answer = { status: true, conversations: [conversation(mutedUntil)], has_more: false, cursor: "" };
      if (!holding) return answer;
      return new Promise((resolve) => held.push(() => resolve(answer)));
    },
    "messenger.Service.UpdateMy": (_id, change) => {
      mutedUntil = (change as { muted_until: number }).muted_until;
      return { status: true };
    },
    "messenger.Service.LocalSince": () => 0,
    "messenger.Service.SaveSync": (list) => {
      kept = list as Conversation[];
      return true;
    },
    "messenger.Service.LocalConversations": () => kept,
  });
  return {
    bridge,
    hold: () => void (holding = true),
    release: () => {
      holding = false;
      held.splice(0).forEach((answer) => answer());
    },
    goAway: () => void (away = true),
    kept: () => kept,
  };
}

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

describe("a mute answered by the server", () => {
  it.each([
    [
      "stays over a list read asked for before it and answered after",
      async (qc: QueryClient, world: ReturnType<typeof fakeMessenger>, mute: () => Promise<unknown>) => {
        world.hold();
        void qc.invalidateQueries({ queryKey: keys.conversations });
        await waitFor(() => expect(world.bridge.calls.filter((c) => c.name.endsWith("ListConversations"))).toHaveLength(2));
        const muting = mute();
        await waitFor(() => expect(world.bridge.calls.some((c) => c.name.endsWith("UpdateMy"))).toBe(true));
        world.release();
        await muting;
      },
    ],
    [
      "stays over the kept copy from before it while the server is away",
      async (qc: QueryClient, world: ReturnType<typeof fakeMessenger>, mute: () => Promise<unknown>) => {
        await mute();
        world.goAway();
        await qc.invalidateQueries({ queryKey: keys.conversations });
      },
    ],
  ])("%s", async (_name, between) => {
    const world = fakeMessenger();
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const { result } = renderHook(() => ({ list: useConversations(), mute: useMuteConversation() }), { wrapper: wrapper(qc) });
    await waitFor(() => expect(result.current.list.data).toHaveLength(1));
    expect(world.kept()[0]?.my?.muted_until).toBe(0);

    await act(() => between(qc, world, () => result.current.mute.mutateAsync({ id: 1, muted: true })));
    await waitFor(() => expect(qc.isFetching() + qc.isMutating()).toBe(0));

    expect(isMuted(qc.getQueryData<Conversation[]>(keys.conversations)?.[0])).toBe(true);
    // The next start offline shows the mute too.
    expect(world.kept()[0]?.my?.muted_until).toBeGreaterThan(Date.now() / 1000);
  });

  it("shows at once on a list drawn from the kept copy while the server's first list is on its way", async () => {
    const world = fakeMessenger([conversation(0)]);
    world.hold();
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const { result } = renderHook(() => ({ list: useConversations(), kept: useLocalConversations(), mute: useMuteConversation() }), {
      wrapper: wrapper(qc),
    });
    await waitFor(() => expect(result.current.kept.data).toHaveLength(1));
    await waitFor(() => expect(world.bridge.calls.some((c) => c.name.endsWith("ListConversations"))).toBe(true));

    await act(() => result.current.mute.mutateAsync({ id: 1, muted: true }));
    expect(isMuted(qc.getQueryData<Conversation[]>(localKeys.conversations)?.[0])).toBe(true);
    world.release();
    await waitFor(() => expect(qc.isFetching() + qc.isMutating()).toBe(0));
    expect(isMuted(qc.getQueryData<Conversation[]>(keys.conversations)?.[0])).toBe(true);
  });
});
