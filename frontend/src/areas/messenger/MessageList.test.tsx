import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { HELD_MAX, MessageList, nextSlice } from "./MessageList";
import { sameFor, type RowActions } from "./MessageRow";
import type { Message } from "./types";

// jsdom lays nothing out: rows are given heights from what they show (so an
// edit that makes a text longer makes its row taller), one after another
// below the list's top mark, and the list a box of VIEW pixels that
// scrolls within its rows as a web view's does.
const VIEW = 300;
const MARK = 36;
const heightOf = (row: Element) => 30 + (row.textContent ?? "").length;
const listOf = (el: Element) => el.closest<HTMLElement>("[data-testid=messenger-messages]");
const tops = new WeakMap<Element, number>();
function contentHeight(list: Element) {
  let h = MARK;
  list.querySelectorAll(".msgr-row").forEach((r) => (h += heightOf(r)));
  return h;
}
function box(el: Element): { top: number; bottom: number } {
  const list = listOf(el);
  if (!list) return { top: 0, bottom: 0 };
  if (el === list) return { top: 0, bottom: VIEW };
  const rows = [...list.querySelectorAll(".msgr-row")];
  const own = el.closest(".msgr-row");
  const mine = own ? [own] : rows.filter((r) => el.contains(r));
  let y = MARK - list.scrollTop;
  let top = NaN;
  let bottom = NaN;
  for (const r of rows) {
    const h = heightOf(r);
    if (r === mine[0]) top = y;
    if (r === mine[mine.length - 1]) bottom = y + h;
    y += h;
  }
  return { top, bottom };
}

const saved = new Map<string, PropertyDescriptor | undefined>();
beforeAll(() => {
  const fake: Record<string, PropertyDescriptor> = {
    clientHeight: { get(this: HTMLElement) { return listOf(this) === this ? VIEW : 0; } },
    clientWidth: { get: () => 600 },
    scrollHeight: { get(this: HTMLElement) { return listOf(this) === this ? contentHeight(this) : 0; } },
    scrollTop: {
      get(this: HTMLElement) { return tops.get(this) ?? 0; },
      set(this: HTMLElement, v: number) { tops.set(this, Math.max(0, Math.min(v, contentHeight(this) - VIEW))); },
    },
    getBoundingClientRect: {
      value(this: HTMLElement) {
        const b = box(this);
        return { top: b.top, bottom: b.bottom, height: b.bottom - b.top, left: 0, right: 600, width: 600, x: 0, y: b.top } as DOMRect;
      },
    },
  };
  for (const [name, d] of Object.entries(fake)) {
    saved.set(name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name));
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, ...d });
  }
});
// What HTMLElement did not have of its own comes from Element again.
afterAll(() => {
  for (const [name, d] of saved) {
    delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
    if (d) Object.defineProperty(HTMLElement.prototype, name, d);
  }
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const DAY = 1_700_000_000;
function message(seq: number, body = `сообщение ${seq}${"!".repeat(seq % 7)}`): Message {
  return { id: 1000 + seq, conversation_id: 1, seq, sender_user_id: seq % 3 === 0 ? 1 : 2, client_message_id: "", kind: 1, body, created_at: DAY + seq * 60 };
}
const history = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => message(from + i));

const actions: RowActions = {
  me: 1,
  peerReadSeq: 0,
  lastOwnSeq: 0,
  senderName: (id) => `#${id}`,
  showSenders: false,
  onReply: () => {},
  onEdit: () => {},
  onDelete: () => {},
  onReact: () => {},
  onPin: () => {},
  onRetry: () => {},
  onDrop: () => {},
  foundSeq: 0,
};

// The list as the conversation view shows it, its slices made only when
// the test steps a frame.
function mount(messages: Message[], hasOlder = false) {
  installFakeBridge({ "messenger.Service.ListMessages": () => ({ messages: [], has_more: false }) });
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  let queued: (() => void)[] = [];
  const schedule = (f: () => void) => {
    queued.push(f);
    return () => void (queued = queued.filter((g) => g !== f));
  };
  let jumped = 0;
  const view = (m: Message[], older: boolean, jumpTo = 0) => (
    <QueryClientProvider client={qc}>
      <MessageList conversationID={1} messages={m} pending={[]} hasOlder={older} onOlder={() => new Promise(() => {})} act={actions} jumpTo={jumpTo} onJumped={() => jumped++} schedule={schedule} />
    </QueryClientProvider>
  );
  const r = render(view(messages, hasOlder));
  const list = screen.getByTestId("messenger-messages");
  return {
    list,
    update: (m: Message[], older = hasOlder, jumpTo = 0) => r.rerender(view(m, older, jumpTo)),
    jumps: () => jumped,
    // One painted frame: the slice it scheduled is made.
    frame() {
      const now = queued;
      queued = [];
      act(() => now.forEach((f) => f()));
      return now.length > 0;
    },
    settle() {
      for (let i = 0; i < 10_000 && this.frame(); i++);
    },
  };
}

const seqs = (list: HTMLElement) => [...list.querySelectorAll<HTMLElement>("[data-testid=messenger-message]")].map((e) => Number(e.dataset.seq));

// The first row whole in view and where it shows.
function topRow(list: HTMLElement) {
  const row = [...list.querySelectorAll(".msgr-row")].find((r) => r.getBoundingClientRect().top >= 0)!;
  return { text: row.textContent, y: row.getBoundingClientRect().top };
}
const atEnd = (list: HTMLElement) => list.scrollHeight - list.scrollTop - list.clientHeight;

describe("the message list", () => {
  it("opens at the newest and makes the rest a slice a frame, still at the end", () => {
    const l = mount(history(1, 150));
    const first = seqs(l.list).length;
    expect(first).toBeLessThan(60);
    expect(atEnd(l.list)).toBe(0);
    l.frame();
    expect(seqs(l.list).length).toBeGreaterThan(first);
    expect(atEnd(l.list)).toBe(0);
    l.settle();
    expect(seqs(l.list)).toEqual(history(1, 150).map((m) => m.seq));
    expect(atEnd(l.list)).toBe(0);
  });

  // Each change comes while the player reads further up; the row at the
  // top of the view must stay where it was, and a list at its end stays
  // there.
  type Change = { name: string; start: Message[]; at: "end" | number; change: (l: ReturnType<typeof mount>) => void; shown: number[] };
  const changes: Change[] = [
    { name: "the rows not yet made come in above the view", start: history(1, 150), at: 0, change: (l) => l.settle(), shown: history(1, 150).map((m) => m.seq) },
    {
      name: "an older page comes and is made above the view",
      start: history(101, 200),
      at: 1500,
      change: (l) => {
        l.update(history(1, 200), false);
        l.frame();
        l.settle();
      },
      shown: history(1, 200).map((m) => m.seq),
    },
    {
      name: "a message above the view is edited to a longer text",
      start: history(1, 200),
      at: 3000,
      change: (l) => l.update(history(1, 200).map((m) => (m.seq === 20 ? { ...m, body: "Теперь это сообщение куда длиннее, чем было раньше, на много строк" } : m))),
      shown: history(1, 200).map((m) => m.seq),
    },
    { name: "a message arrives while the player reads above", start: history(1, 200), at: 2000, change: (l) => l.update(history(1, 201)), shown: history(1, 201).map((m) => m.seq) },
    { name: "a message arrives while the list is at its end", start: history(1, 200), at: "end", change: (l) => l.update(history(1, 201)), shown: history(1, 201).map((m) => m.seq) },
  ];
  it.each(changes)("keeps the view when $name", ({ start, at, change, shown }) => {
    const l = mount(start, start[0]!.seq > 1);
    if (at !== 0) l.settle();
    l.list.scrollTop = at === "end" ? l.list.scrollHeight : at;
    const before = topRow(l.list);
    change(l);
    if (at === "end") expect(atEnd(l.list)).toBe(0);
    else expect(topRow(l.list)).toEqual(before);
    l.settle();
    expect(seqs(l.list)).toEqual(shown);
  });

  it("brings a message not yet made into view when it is jumped to", () => {
    const l = mount(history(1, 2000));
    expect(seqs(l.list)).not.toContain(700);
    l.update(history(1, 2000), false, 700);
    const el = l.list.querySelector<HTMLElement>("[data-seq='700']")!;
    const r = el.getBoundingClientRect();
    expect(r.top).toBeGreaterThanOrEqual(0);
    expect(r.bottom).toBeLessThanOrEqual(VIEW);
    expect(l.jumps()).toBe(1);
    // The rows around it grow while it stays put.
    const before = topRow(l.list);
    for (let i = 0; i < 5; i++) l.frame();
    expect(seqs(l.list).length).toBeGreaterThan(40);
    expect(topRow(l.list)).toEqual(before);
  });
});

describe("where the next slice goes", () => {
  const near = (top: boolean, bottom: boolean) => ({ top, bottom });
  it.each([
    ["upward through what is loaded", { from: 100, to: 199 }, 200, near(false, false), { from: 92, to: 199 }],
    ["down first when the view nears the end held", { from: 100, to: 150 }, 200, near(false, true), { from: 100, to: 158 }],
    ["down once nothing is left above", { from: 0, to: 150 }, 200, near(false, false), { from: 0, to: 158 }],
    ["not at all when everything is held", { from: 0, to: 199 }, 200, near(true, true), null],
    ["not at all at the bound with the view far from both ends", { from: 1000, to: 999 + HELD_MAX }, HELD_MAX + 2000, near(false, false), null],
    ["upward at the bound near the top, letting the far end go", { from: 1000, to: 999 + HELD_MAX }, HELD_MAX + 2000, near(true, false), { from: 992, to: 991 + HELD_MAX }],
    ["downward at the bound near the end, letting the top go", { from: 1000, to: 999 + HELD_MAX }, HELD_MAX + 2000, near(false, true), { from: 1008, to: 1007 + HELD_MAX }],
  ])("%s", (_name, span, count, where, want) => {
    expect(nextSlice(span, count, 8, where)).toEqual(want);
  });
});

describe("which rows a change of the actions renders again", () => {
  const row = (seq: number, head = false) => ({ kind: "message" as const, key: `m-${seq}`, message: message(seq), head });
  const day = { kind: "day" as const, key: "day-1", at: DAY };
  const base = { ...actions, lastOwnSeq: 30, peerReadSeq: 20, foundSeq: 0 };
  it.each([
    ["the peer reads up to our last: our last", row(30), { peerReadSeq: 30 }, false],
    ["the peer reads up to our last: another", row(29), { peerReadSeq: 30 }, true],
    ["the peer reads, still short of our last", row(30), { peerReadSeq: 25 }, true],
    ["we write again: the last before", row(30), { lastOwnSeq: 33 }, false],
    ["we write again: the new last", row(33), { lastOwnSeq: 33 }, false],
    ["we write again: an older one", row(12), { lastOwnSeq: 33 }, true],
    ["a search finds it", row(7), { foundSeq: 7 }, false],
    ["a search finds another", row(7), { foundSeq: 8 }, true],
    ["the senders' names change", row(7), { senderName: (id: number) => `@${id}` }, false],
    ["a day row, under any read", day, { peerReadSeq: 99, lastOwnSeq: 99, foundSeq: 4 }, true],
    ["a day row, under other handlers", day, { onRetry: () => {} }, false],
  ] as const)("%s shows the same: %s", (_name, r, change, same) => {
    expect(sameFor(r, base, { ...base, ...change })).toBe(same);
  });
});
