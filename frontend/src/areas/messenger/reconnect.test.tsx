import type { ReactNode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { useConversations, useLiveMessenger } from "./api";
import { directConversation } from "./testing";
import type { CatchUpResult, Conversation, Message } from "./types";

afterEach(removeFakeBridge);

function message(seq: number, body: string): Message {
  return { id: 100 + seq, conversation_id: 1, seq, sender_user_id: 2, client_message_id: "", kind: 1, body, created_at: 1_700_000_000 + seq };
}

function conversation(last: Message): Conversation {
  return directConversation({ last_seq: last.seq, last_message: last, last_message_at: last.created_at });
}

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

const before = message(7, "Кто с нами в шахту?");
const meanwhile = message(8, "Пока тебя не было");

describe("after the socket is back", () => {
  // How the server answers the list read made as the socket comes back.
  it.each([
    ["fails", () => Promise.reject("сервер не ответил")],
    ["answers as of before the catch-up's message", () => ({ status: true, conversations: [conversation(before)], has_more: false, cursor: "" })],
  ])("the chat list names what the catch-up brought when that read %s", async (_name, atReady) => {
    let reads = 0;
    let caughtUp = false;
    const bridge = installFakeBridge({
      "messenger.Service.IsReady": () => false,
      "messenger.Service.ListConversations": () => {
        reads += 1;
        if (reads === 2) return atReady();
        return { status: true, conversations: [conversation(caughtUp ? meanwhile : before)], has_more: false, cursor: "" };
      },
      "messenger.Service.CatchUp": (): CatchUpResult => {
        caughtUp = true;
        return { events: [{ type: "msg_new", data: { payload: { message: meanwhile } }, ts: 0 }], need_full_sync: false, last_id: 9, applied: 1 };
      },
      "messenger.Service.LocalSince": () => 0,
      "messenger.Service.SaveSync": () => true,
      "messenger.Service.LocalConversations": () => [],
    });
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const { result } = renderHook(
      () => {
        useLiveMessenger(1, 0, false, true);
        return useConversations();
      },
      { wrapper: wrapper(qc) },
    );
    await waitFor(() => expect(result.current.data?.[0]?.last_message?.body).toBe(before.body));

    act(() => bridge.push("messenger:ready", { ts: 0 }));
    await waitFor(() => expect(result.current.data?.[0]?.last_message?.body).toBe(meanwhile.body));
    expect(result.current.data?.[0]?.last_seq).toBe(meanwhile.seq);
  });
});
