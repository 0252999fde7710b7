import type { ReactNode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { keys, useKicked, useLiveMessenger, useShowsConversation, useTypingIn, useTypingSender } from "./api";
import { conversationsAfterMark, type MessagePages } from "./model";
import { directConversation } from "./testing";
import type { Conversation, LiveFrame, Message } from "./types";

afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

function wrapper(qc: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

const me = 1;
const mark = (type: string, user_id: number, seq: number, conversation_id = 1): LiveFrame => ({ type, data: { conversation_id, payload: { user_id, seq } } });

describe("read and delivery marks that come live", () => {
  const direct = directConversation({ last_seq: 10, unread_count: 3, peer_read_seq: 4 }, { last_read_seq: 7 });
  const group: Conversation = {
    ...directConversation({ id: 2, kind: 2, last_seq: 10 }),
    members: [
      { user_id: 2, login: "boris", avatar: "", public_id: 2, is_premium: false, online: true, role: 3, joined_at: 0, last_read_seq: 5 },
      { user_id: 3, login: "vera", avatar: "", public_id: 3, is_premium: false, online: true, role: 3, joined_at: 0, last_read_seq: 9 },
    ],
  };
  it.each([
    ["the peer read further: our ticks move", mark("msg_read", 2, 8), { peer_read_seq: 8, unread_count: 3, read: 7 }],
    ["the peer's older read: nothing moves back", mark("msg_read", 2, 3), { peer_read_seq: 4, unread_count: 3, read: 7 }],
    ["we read the newest on another device: the count is gone", mark("msg_read", me, 10), { peer_read_seq: 4, unread_count: 0, read: 10 }],
    ["we read part of it elsewhere: the count stays", mark("msg_read", me, 9), { peer_read_seq: 4, unread_count: 3, read: 9 }],
    ["the peer received up to 9", mark("msg_delivered", 2, 9), { peer_read_seq: 4, unread_count: 3, read: 7, peer_delivered_seq: 9 }],
    ["another chat's mark", mark("msg_read", 2, 9, 5), { peer_read_seq: 4, unread_count: 3, read: 7 }],
  ])("%s", (_name, frame, want) => {
    const [c] = conversationsAfterMark([direct], frame, me);
    expect({ peer_read_seq: c!.peer_read_seq, unread_count: c!.unread_count, read: c!.my?.last_read_seq, ...(c!.peer_delivered_seq ? { peer_delivered_seq: c!.peer_delivered_seq } : {}) }).toEqual(want);
  });

  it("in a group, moves only that member's mark", () => {
    const [c] = conversationsAfterMark([{ ...group }], mark("msg_read", 2, 8, 2), me);
    expect(c!.members?.map((m) => m.last_read_seq)).toEqual([8, 9]);
    expect(c!.peer_read_seq).toBeUndefined();
  });
});

function live(qc: QueryClient) {
  return renderHook(
    () => {
      useLiveMessenger(me, 0);
      return { typing: useTypingIn(1), kicked: useKicked()[0] };
    },
    { wrapper: wrapper(qc) },
  );
}

describe("the chat's live frames", () => {
  const frame = (f: LiveFrame) => f;
  it("shows who types until the mark lapses, his message comes or he stops", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = installFakeBridge({ "messenger.Service.IsReady": () => false, "messenger.Service.MarkDelivered": () => null, "messenger.Service.Unread": () => ({ unread: 0, conversations: 0 }) });
    const qc = new QueryClient();
    const { result } = live(qc);
    const typing = (on: boolean) => act(() => bridge.push("messenger:event", frame({ type: "msg_typing", data: { conversation_id: 1, user_id: 2, typing: on } })));

    typing(true);
    expect(result.current.typing).toEqual([2]);
    typing(false);
    expect(result.current.typing).toEqual([]);

    typing(true);
    const msg: Message = { id: 9, conversation_id: 1, seq: 9, sender_user_id: 2, client_message_id: "", kind: 1, body: "всё", created_at: 0 };
    act(() => bridge.push("messenger:event", frame({ type: "msg_new", data: { conversation_id: 1, payload: { message: msg } } })));
    expect(result.current.typing).toEqual([]);

    typing(true);
    await act(async () => void (await vi.advanceTimersByTimeAsync(7000)));
    expect(result.current.typing).toEqual([]);
  });

  it("marks a message pinned by the other side, and a kick ends the live link", async () => {
    const bridge = installFakeBridge({ "messenger.Service.IsReady": () => false });
    const qc = new QueryClient();
    const held: Message = { id: 40, conversation_id: 1, seq: 4, sender_user_id: 2, client_message_id: "", kind: 1, body: "база тут", created_at: 0 };
    qc.setQueryData<MessagePages>(keys.messages(1), { pages: [{ messages: [held], has_more: false }], pageParams: [0] });
    const { result } = live(qc);
    act(() => bridge.push("messenger:event", frame({ type: "msg_pinned", data: { conversation_id: 1, payload: { message_id: 40, pinned: true } } })));
    await waitFor(() => expect(qc.getQueryData<MessagePages>(keys.messages(1))?.pages[0]?.messages[0]?.pinned).toBe(true));
    act(() => bridge.push("messenger:event", frame({ type: "msg_pinned", data: { conversation_id: 1, payload: { message_id: 40, pinned: false } } })));
    await waitFor(() => expect(qc.getQueryData<MessagePages>(keys.messages(1))?.pages[0]?.messages[0]?.pinned).toBe(false));

    expect(result.current.kicked).toBe(false);
    act(() => bridge.push("messenger:event", frame({ type: "ws_kick", data: {} })));
    expect(result.current.kicked).toBe(true);
  });
});

describe("the player's own typing", () => {
  it("goes to the server at most every few seconds while he types, and stops once he pauses or sends", async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge({ "messenger.Service.Typing": () => null });
    const sent = () => bridge.calls.filter((c) => c.name === "messenger.Service.Typing").map((c) => c.args[1]);
    const { result, unmount } = renderHook(() => useTypingSender(1));
    for (let i = 0; i < 10; i++) {
      act(() => result.current(true));
      await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    }
    // Five seconds of typing: a start, and one more after three seconds.
    expect(sent()).toEqual([true, true]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(5000)));
    expect(sent()).toEqual([true, true, false]);

    act(() => result.current(true));
    act(() => result.current(false));
    expect(sent()).toEqual([true, true, false, true, false]);
    // Nothing typed since: leaving the chat sends nothing more.
    unmount();
    expect(sent()).toEqual([true, true, false, true, false]);
  });
});

describe("the card of a message that comes live", () => {
  const fromBoris = (id: number): LiveFrame => ({
    type: "msg_new",
    data: { conversation_id: 1, payload: { message: { id, conversation_id: 1, seq: id, sender_user_id: 2, client_message_id: "", kind: 1, body: "в шахте", created_at: 0 } } },
  });
  // The window looked at, on the messenger page (showing: the chat on
  // screen) or on another page (showing: null).
  it.each([
    ["on another page", null, 1, 501],
    ["on the messenger page, another chat open", 3, 0, 502],
    ["on the messenger page, the chat open", 1, 0, 503],
  ])("comes %s when the window is looked at", (_name, showing, cards, id) => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const bridge = installFakeBridge({
      "messenger.Service.IsReady": () => false,
      "messenger.Service.MarkDelivered": () => null,
      "messenger.Service.Unread": () => ({ unread: 0, conversations: 0 }),
      "main.App.LaunchOverlay": () => null,
    });
    const qc = new QueryClient();
    qc.setQueryData(keys.conversations, [directConversation()]);
    renderHook(() => useLiveMessenger(me, showing ?? 0, true, false), { wrapper: wrapper(qc) });
    const page = showing === null ? null : renderHook(() => useShowsConversation(showing));
    act(() => bridge.push("messenger:event", fromBoris(id)));
    expect(bridge.calls.filter((c) => c.name === "main.App.LaunchOverlay")).toHaveLength(cards);
    page?.unmount();
    vi.restoreAllMocks();
  });
});
