import type { ReactNode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { useMessages } from "./api";
import { flatten } from "./model";
import type { Message } from "./types";

afterEach(removeFakeBridge);

function message(seq: number): Message {
  return { id: 1000 + seq, conversation_id: 1, seq, sender_user_id: 2, client_message_id: "", kind: 1, body: `Сообщение ${seq}`, created_at: 1_700_000_000 + seq };
}

// A server that answers at most 200 messages whatever is asked; asks
// listed by their bound, and the ones named in failing fail.
function cappedServer(total: number, failing: number[] = []) {
  const history = Array.from({ length: total }, (_, i) => message(i + 1));
  const asked: number[] = [];
  installFakeBridge({
    "messenger.Service.ListMessages": (_conv, before, _after, _around, limit) => {
      asked.push(before as number);
      if (failing.includes(asked.length)) throw new Error("сервер недоступен");
      const older = history.filter((m) => !(before as number) || m.seq < (before as number));
      const messages = older.slice(-Math.min(limit as number, 200));
      return { status: true, messages, has_more: older.length > messages.length };
    },
    "messenger.Service.SaveMessages": () => true,
    "messenger.Service.LocalMessages": () => ({ messages: [], local_exhausted: true }),
  });
  return asked;
}

function open(qc = new QueryClient({ defaultOptions: { queries: { retry: false } } })) {
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
  return renderHook(() => useMessages(1), { wrapper }).result;
}

const oldest = (r: ReturnType<typeof open>) => flatten(r.current.data)[0]?.seq;

describe("an older page from a server that answers less than asked", () => {
  it.each([
    // history, asks for the newest page and the first older one, its oldest, more after it
    [1000, [0, 951, 751], 551, true],
    [300, [0, 251, 51], 1, false],
    [120, [0, 71], 1, false],
  ])("of %i messages is asked on until it is full or the history ends", async (total, asks, first, more) => {
    const asked = cappedServer(total);
    const r = open();
    await waitFor(() => expect(r.current.data?.pages).toHaveLength(1));
    await act(() => r.current.fetchNextPage({ cancelRefetch: false }));
    await waitFor(() => expect(r.current.data?.pages).toHaveLength(2));
    expect(asked).toEqual(asks);
    expect(oldest(r)).toBe(first);
    expect(flatten(r.current.data).map((m) => m.seq)).toEqual(Array.from({ length: total - first + 1 }, (_, i) => first + i));
    expect(r.current.hasNextPage).toBe(more);
  });

  it("keeps what came when a later ask fails, and goes on from there", async () => {
    const asked = cappedServer(1000, [3]);
    const r = open();
    await waitFor(() => expect(r.current.data?.pages).toHaveLength(1));
    await act(() => r.current.fetchNextPage({ cancelRefetch: false }));
    await waitFor(() => expect(r.current.data?.pages).toHaveLength(2));
    expect(oldest(r)).toBe(751);
    expect(r.current.hasNextPage).toBe(true);
    expect(r.current.isError).toBe(false);
    await act(() => r.current.fetchNextPage({ cancelRefetch: false }));
    await waitFor(() => expect(r.current.data?.pages).toHaveLength(3));
    expect(asked.slice(3)).toEqual([751, 551]);
    expect(oldest(r)).toBe(351);
  });
});
