import { describe, expect, it } from "vitest";
import { addMessage, applyFrame, buildRows, RowReuse, conversationsAfterFrame, flatten, mergeNewest, mergePending, pendingFromOutbox, safeHref, splitLinks, type MessagePages } from "./model";
import type { Conversation, LiveFrame, Message, OutboxItem } from "./types";

const day1 = Date.UTC(2026, 11, 1, 9, 0, 0) / 1000;

function msg(id: number, sender: number, at: number, extra: Partial<Message> = {}): Message {
  return { id, conversation_id: 1, seq: id, sender_user_id: sender, client_message_id: `c${id}`, kind: 1, body: `m${id}`, created_at: at, ...extra };
}

describe("safe links", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["http://example.com", "http://example.com/"],
    ["www.example.com", "https://www.example.com/"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["file:///etc/passwd", null],
    ["not a url", null],
  ])("%s → %s", (raw, want) => expect(safeHref(raw)).toBe(want));

  it("turns only web links into links and keeps everything else as text", () => {
    const text = 'see https://example.com/x, <a href="javascript:alert(1)">click</a> javascript:alert(2) www.test.ru.';
    const parts = splitLinks(text);
    expect(parts.filter((p) => p.kind === "link").map((p) => p.kind === "link" && p.href)).toEqual([
      "https://example.com/x",
      "https://www.test.ru/",
    ]);
    // Nothing is lost or reordered.
    expect(parts.map((p) => p.text).join("")).toBe(text);
  });
});

describe("rows", () => {
  it("puts a day row before each day and a head where the sender or a long pause changes", () => {
    const rows = buildRows([
      msg(1, 1, day1),
      msg(2, 1, day1 + 60),
      msg(3, 2, day1 + 120),
      msg(4, 2, day1 + 120 + 6 * 60),
      msg(5, 2, day1 + 86400),
    ]);
    expect(rows.map((r) => (r.kind === "day" ? "day" : r.kind === "message" ? `${r.message.id}${r.head ? "h" : ""}` : "p"))).toEqual([
      "day", "1h", "2", "3h", "4h", "day", "5h",
    ]);
  });

  it("leaves out the first day's row while older messages are to come, and hands back rows that did not change", () => {
    const older = [msg(1, 1, day1), msg(2, 2, day1 + 60)];
    const newer = [msg(3, 2, day1 + 120), msg(4, 1, day1 + 86400)];
    const reuse = new RowReuse();
    const first = buildRows(newer, [], { reuse, olderToCome: true });
    expect(first.map((r) => r.kind)).toEqual(["message", "day", "message"]);
    expect(first[0]!.key).toBe("m-3");
    const all = buildRows([...older, ...newer], [], { reuse });
    expect(all.map((r) => r.kind)).toEqual(["day", "message", "message", "message", "day", "message"]);
    // m-3 lost its head (the same sender runs on from m-2): a new row; m-4
    // and the second day's row are the very objects of the first build.
    expect(all[3]).not.toBe(first[0]);
    expect(all[4]).toBe(first[1]);
    expect(all[5]).toBe(first[2]);
  });

  // Older pages put before the rows built last come out as a build of the
  // whole list would make them: the boundary message's day row and head
  // follow the page before it.
  const shape = (rows: ReturnType<typeof buildRows>) =>
    rows.map((r) => (r.kind === "day" ? `day@${r.at}` : r.kind === "message" ? `${r.message.id}${r.head ? "h" : ""}` : `p:${r.item.client_message_id}`));
  const pendingOne = [{ client_message_id: "x", body: "x", created_at: day1 + 90000, state: "queued" as const, inOutbox: true }];
  it.each([
    ["a page of the same day and sender runs the head on", [msg(1, 2, day1), msg(2, 2, day1 + 30)], [msg(3, 2, day1 + 60), msg(4, 1, day1 + 90)], true],
    ["a page of the day before gives the boundary its day row", [msg(1, 2, day1 - 86400)], [msg(2, 2, day1), msg(3, 2, day1 + 60)], true],
    ["the last page brings the first day's row", [msg(1, 1, day1), msg(2, 2, day1 + 10)], [msg(3, 2, day1 + 20)], false],
    ["a long pause keeps the boundary's head", [msg(1, 2, day1)], [msg(2, 2, day1 + 600), msg(3, 1, day1 + 86400)], true],
  ])("%s", (_name, older, newer, more) => {
    for (const pending of [[], pendingOne]) {
      const reuse = new RowReuse();
      buildRows(newer, pending, { reuse, olderToCome: true });
      const both = [...older, ...newer];
      const added = buildRows(both, pending, { reuse, olderToCome: more });
      expect(shape(added)).toEqual(shape(buildRows(both, pending, { olderToCome: more })));
    }
  });
});

describe("live frames", () => {
  const pages = (): MessagePages => ({
    pages: [
      { messages: [msg(3, 2, day1 + 3), msg(4, 1, day1 + 4)], has_more: true },
      { messages: [msg(1, 1, day1 + 1), msg(2, 2, day1 + 2)], has_more: false },
    ],
    pageParams: [0, 3],
  });

  it("appends a new message once, and the answer to our own send replaces the live copy", () => {
    let d = applyFrame(pages(), { type: "msg_new", data: { conversation_id: 1, payload: { message: msg(5, 1, day1 + 5) } } }, 1);
    d = applyFrame(d, { type: "msg_outbox_sent", data: { client_message_id: "c5", message: msg(5, 1, day1 + 5, { body: "final" }) } }, 1);
    expect(flatten(d).map((m) => `${m.id}:${m.body}`)).toEqual(["1:m1", "2:m2", "3:m3", "4:m4", "5:final"]);
  });

  it("marks a deleted message and works out our own reactions from the users", () => {
    let d = applyFrame(pages(), { type: "msg_deleted", data: { payload: { message_id: 2 } } }, 1);
    d = applyFrame(d, { type: "msg_reaction", data: { payload: { message_id: 3, reactions: [{ emoji: "👍", count: 2, me: false, users: [1, 2] }] } } }, 1);
    const all = flatten(d);
    expect(all[1]).toMatchObject({ deleted: true, body: "" });
    expect(all[2]!.reactions).toEqual([{ emoji: "👍", count: 2, me: true, users: [1, 2] }]);
  });

  it("keeps an out-of-order arrival in seq order", () => {
    const d = addMessage({ pages: [{ messages: [msg(2, 1, day1)], has_more: false }], pageParams: [0] }, msg(1, 2, day1));
    expect(flatten(d).map((m) => m.seq)).toEqual([1, 2]);
  });

  describe("the newest page read again after a reconnect", () => {
    const page = (...ms: Message[]) => ({ messages: ms, has_more: true });
    it.each([
      // A message that arrived live while the read was under way stays.
      ["keeps what came live meanwhile", page(msg(3, 2, day1 + 3), msg(4, 1, day1 + 4)), [5], "1 2 3 4 5"],
      ["adds what was missed", page(msg(4, 1, day1 + 4), msg(5, 2, day1 + 5), msg(6, 2, day1 + 6)), [], "1 2 3 4 5 6"],
      // Nothing loaded joins the fetched page: older pages read again on scroll.
      ["replaces the pages across a hole", page(msg(40, 2, day1 + 40), msg(41, 2, day1 + 41)), [], "40 41"],
    ])("%s", (_name, fetched, live, want) => {
      let d: MessagePages | undefined = pages();
      for (const id of live) d = addMessage(d, msg(id, 1, day1 + id));
      expect(flatten(mergeNewest(d, fetched)).map((m) => m.id).join(" ")).toBe(want);
    });

    it("takes the server's copy, unless ours holds a later edit or the deletion", () => {
      let d = addMessage(pages(), msg(4, 1, day1 + 4, { body: "edited live", edited_at: day1 + 100 }));
      d = applyFrame(d, { type: "msg_deleted", data: { payload: { message_id: 3 } } }, 1);
      const fetched = page(msg(2, 2, day1 + 2, { body: "server's" }), msg(3, 2, day1 + 3), msg(4, 1, day1 + 4, { body: "old", edited_at: day1 + 50 }));
      expect(flatten(mergeNewest(d, fetched)).map((m) => `${m.id}:${m.deleted ? "deleted" : m.body}`)).toEqual([
        "1:m1", "2:server's", "3:deleted", "4:edited live",
      ]);
    });
  });

  it("counts unread only for others' messages in a conversation that is not open", () => {
    const conv = { id: 1, last_seq: 4, unread_count: 0, last_message_at: 0 } as Conversation;
    const frame = (sender: number) => ({ type: "msg_new", data: { payload: { message: msg(5, sender, day1) } } });
    expect(conversationsAfterFrame([conv], frame(2), 1, 0)[0]!.unread_count).toBe(1);
    expect(conversationsAfterFrame([conv], frame(1), 1, 0)[0]!.unread_count).toBe(0);
    expect(conversationsAfterFrame([conv], frame(2), 1, 1)[0]!.unread_count).toBe(0);
  });

  describe("the chat list's preview", () => {
    // Conversation 1 shows m5; conversation 2 shows m20.
    const list = (): Conversation[] => [
      { id: 1, last_seq: 5, unread_count: 0, last_message: msg(5, 2, day1 + 5), last_message_at: day1 + 5 } as Conversation,
      { id: 2, last_seq: 20, unread_count: 0, last_message: msg(20, 2, day1 + 20, { conversation_id: 2 }), last_message_at: day1 + 20 } as Conversation,
    ];
    const show = (c: Conversation) => `${c.last_message!.id}:${c.last_message!.deleted ? "deleted" : c.last_message!.body}@${c.last_message_at - day1}`;
    const fresh = (m: Message): LiveFrame => ({ type: "msg_new", data: { payload: { message: m } } });
    it.each<[string, LiveFrame[], string, string]>([
      ["an older message after the newer one keeps the newer", [fresh(msg(3, 2, day1 + 3))], "5:m5@5", "20:m20@20"],
      ["our older send answered after a newer one keeps the newer", [{ type: "msg_outbox_sent", data: { message: msg(4, 1, day1 + 4) } }], "5:m5@5", "20:m20@20"],
      ["a newer message after an older one takes its place", [fresh(msg(3, 2, day1 + 3)), fresh(msg(6, 2, day1 + 6))], "6:m6@6", "20:m20@20"],
      ["an edit of the shown message changes it", [{ type: "msg_edited", data: { payload: { message: msg(5, 2, day1 + 5, { body: "fixed", edited_at: day1 + 50 }) } } }], "5:fixed@5", "20:m20@20"],
      ["an edit of an older message leaves it", [{ type: "msg_edited", data: { payload: { message: msg(4, 2, day1 + 4, { body: "fixed", edited_at: day1 + 50 }) } } }], "5:m5@5", "20:m20@20"],
      ["a deletion of the shown message marks it", [{ type: "msg_deleted", data: { payload: { message_id: 5, seq: 5 } } }], "5:deleted@5", "20:m20@20"],
      ["a deletion of another message leaves it", [{ type: "msg_deleted", data: { payload: { message_id: 4, seq: 4 } } }], "5:m5@5", "20:m20@20"],
      ["the shown message's first copy after its edit keeps the edit", [
        { type: "msg_edited", data: { payload: { message: msg(5, 2, day1 + 5, { body: "fixed", edited_at: day1 + 50 }) } } },
        fresh(msg(5, 2, day1 + 5)),
      ], "5:fixed@5", "20:m20@20"],
      ["a message of another conversation moves only that one", [fresh(msg(21, 2, day1 + 21, { conversation_id: 2 }))], "5:m5@5", "21:m21@21"],
    ])("%s", (_name, frames, first, second) => {
      let l = list();
      for (const f of frames) l = conversationsAfterFrame(l, f, 1, 0);
      expect(l.map(show)).toEqual([first, second]);
    });

    it("an older message after a newer one counts no second unread and lowers no seq", () => {
      const [c] = conversationsAfterFrame(list(), fresh(msg(7, 2, day1 + 7)), 1, 0);
      const [after] = conversationsAfterFrame([c!], fresh(msg(6, 2, day1 + 6)), 1, 0);
      expect([after!.last_message!.id, after!.last_seq, after!.unread_count]).toEqual([7, 7, 1]);
    });
  });
});

describe("pending messages", () => {
  const item = (cmid: string, conv: number, status: "pending" | "failed" = "pending"): OutboxItem => ({
    client_message_id: cmid, conversation_id: conv, kind: 1, body: cmid, created_at: 1, attempts: 0, status,
  });

  it("shows the outbox's items of this conversation in order, then our sends in flight, each once", () => {
    const outbox = pendingFromOutbox([item("a", 1), item("x", 2), item("b", 1, "failed")], 1);
    const local = [
      { client_message_id: "b", body: "b", created_at: 1, state: "sending" as const, inOutbox: false },
      { client_message_id: "c", body: "c", created_at: 2, state: "sending" as const, inOutbox: false },
    ];
    const merged = mergePending(outbox, local, [msg(9, 1, day1, { client_message_id: "a" })]);
    expect(merged.map((p) => `${p.client_message_id}:${p.state}`)).toEqual(["b:failed", "c:sending"]);
  });
});
