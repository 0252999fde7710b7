import type { ReactNode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { useConversations, useLiveMessenger, useMessages } from "./api";
import { flatten } from "./model";
import { directConversation } from "./testing";
import type { LiveFrame, Message } from "./types";

afterEach(removeFakeBridge);

const me = 1;
const friend = 2;

function message(seq: number, body = `Сообщение ${seq}`): Message {
  return { id: 1000 + seq, conversation_id: 1, seq, sender_user_id: friend, client_message_id: "", kind: 1, body, created_at: 1_700_000_000 + seq * 10 };
}

// Conversation 1 on the server: 500 messages, so the chat opens on the
// newest 50 and two older pages (400, asked as two of the server's 200 at
// most, then 50) are left. A read takes the history as it is when asked;
// while holding, its answer waits for the test to let it go.
function fakeServer() {
  const history = Array.from({ length: 500 }, (_, i) => message(i + 1));
  const held: (() => void)[] = [];
  let holding = false;
  const bridge = installFakeBridge({
    "messenger.Service.ListMessages": (_conv, before, _after, _around, limit) => {
      const older = history.filter((m) => !(before as number) || m.seq < (before as number));
      const messages = older.slice(-Math.min(limit as number, 200));
      const answer = { status: true, messages, has_more: older.length > messages.length };
      if (!holding) return answer;
      return new Promise((resolve) => held.push(() => resolve(answer)));
    },
    "messenger.Service.SaveMessages": () => true,
  });
  return {
    bridge,
    history,
    held,
    hold: () => void (holding = true),
    release: () => {
      holding = false;
      held.splice(0).forEach((answer) => answer());
    },
  };
}

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

describe("live changes while a read of the pages is on its way", () => {
  it.each([
    ["an older page", 51],
    ["the newest page, at the chat's opening", 451],
  ])("stay once the read of %s lands", async (what, oldestShown) => {
    const server = fakeServer();
    const opening = what !== "an older page";
    if (opening) server.hold();
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    // What each rendering drew: none after the live message came may miss it.
    const drawn: number[][] = [];
    const { result } = renderHook(
      () => {
        useLiveMessenger(me, 1);
        const pages = useMessages(1);
        drawn.push(flatten(pages.data).map((m) => m.seq));
        return pages;
      },
      { wrapper: wrapper(qc) },
    );
    if (!opening) {
      await waitFor(() => expect(flatten(result.current.data)).toHaveLength(50));
      server.hold();
      void result.current.fetchNextPage({ cancelRefetch: false });
    }
    await waitFor(() => expect(server.held).toHaveLength(1));

    // A friend writes and corrects it; another message goes, one gets a
    // reaction. The held answer is the history from before all of it.
    const live = message(501, "Я у портала");
    const corrected = { ...live, body: "Я у портала в Незер", edited_at: live.created_at + 5 };
    const frames: LiveFrame[] = [
      { type: "msg_new", data: { conversation_id: 1, payload: { message: live } } },
      { type: "msg_edited", data: { conversation_id: 1, payload: { message: corrected } } },
      { type: "msg_deleted", data: { conversation_id: 1, payload: { message_id: message(460).id } } },
      { type: "msg_reaction", data: { conversation_id: 1, payload: { message_id: message(470).id, reactions: [{ emoji: "🔥", count: 2, me: false, users: [me, friend] }] } } },
    ];
    act(() => frames.forEach((f) => server.bridge.push("messenger:event", f)));
    server.history.push(corrected);
    const sinceLive = drawn.length;

    act(() => server.release());
    await waitFor(() => expect(flatten(result.current.data)[0]?.seq).toBe(oldestShown));
    const shown = () => flatten(result.current.data);
    expect(shown().map((m) => m.seq)).toEqual(range(oldestShown, 501));
    const bySeq = (seq: number) => shown().find((m) => m.seq === seq);
    expect(bySeq(501)?.body).toBe(corrected.body);
    expect(bySeq(460)).toMatchObject({ deleted: true, body: "" });
    expect(bySeq(470)?.reactions).toEqual([{ emoji: "🔥", count: 2, me: true, users: [me, friend] }]);
    expect(drawn.slice(sinceLive).filter((seqs) => seqs.length > 0 && !seqs.includes(501))).toEqual([]);

    // What was made again over that answer is not made again over the next
    // one: a later correction made with no read on its way stands.
    const again = { ...live, body: "Я уже в Незере", edited_at: live.created_at + 60 };
    act(() => server.bridge.push("messenger:event", { type: "msg_edited", data: { conversation_id: 1, payload: { message: again } } }));
    await act(() => result.current.fetchNextPage({ cancelRefetch: false }));
    await waitFor(() => expect(result.current.isFetching).toBe(false));
    expect(shown()[0]?.seq).toBeLessThan(oldestShown);
    expect(bySeq(501)?.body).toBe(again.body);
  });
});

describe("a live message while the chat list is read", () => {
  it("stays its conversation's preview and counts as unread once", async () => {
    const before = message(7, "Кто с нами в шахту?");
    const listed = directConversation({ last_seq: before.seq, last_message: before, last_message_at: before.created_at });
    const held: (() => void)[] = [];
    let holding = false;
    const bridge = installFakeBridge({
      "messenger.Service.ListConversations": () => {
        const answer = { status: true, conversations: [listed], has_more: false, cursor: "" };
        return holding ? new Promise((resolve) => held.push(() => resolve(answer))) : answer;
      },
      "messenger.Service.SaveSync": () => true,
    });
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    // The chat is not open: the message counts as unread.
    const { result } = renderHook(
      () => {
        useLiveMessenger(me, 0);
        return useConversations();
      },
      { wrapper: wrapper(qc) },
    );
    await waitFor(() => expect(result.current.data?.[0]?.last_seq).toBe(7));
    holding = true;
    void result.current.refetch();
    await waitFor(() => expect(held).toHaveLength(1));

    const live = message(8, "Я у портала");
    act(() => bridge.push("messenger:event", { type: "msg_new", data: { conversation_id: 1, payload: { message: live } } }));
    await waitFor(() => expect(result.current.data?.[0]?.last_message?.body).toBe(live.body));
    act(() => held.splice(0).forEach((answer) => answer()));
    await waitFor(() => expect(result.current.isFetching).toBe(false));
    expect(result.current.data?.[0]).toMatchObject({ last_message: live, last_seq: 8, unread_count: 1 });
  });
});
