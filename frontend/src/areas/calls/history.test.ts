import { describe, expect, it } from "vitest";
import { callLength } from "./HistoryPanel";
import type { Call } from "./types";

const call = (answered: number | undefined, ended: number | undefined): Call => ({
  id: "c", kind: 1, conversation_id: 1, initiator_user_id: 1, status: "ended", topology: "p2p", media_flags: 1,
  started_at: 1000, answered_at: answered, ended_at: ended, participants: [], version: 1,
});

describe("callLength", () => {
  it.each([
    ["never answered", undefined, 1100, ""],
    ["still without an end", 1000, undefined, ""],
    ["an end before the answer (clock skew)", 1100, 1000, ""],
    ["seconds", 1000, 1007, "0:07"],
    ["minutes", 1000, 1000 + 12 * 60 + 5, "12:05"],
    ["over an hour", 1000, 1000 + 3600 + 65, "1:01:05"],
  ])("%s", (_what, answered, ended, want) => {
    expect(callLength(call(answered, ended))).toBe(want);
  });
});
