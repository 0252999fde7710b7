import { describe, expect, it } from "vitest";
import { ru } from "../../i18n/ru";
import { endedText, joinedOthers, meIn, titleOf } from "./model";
import type { Call, Participant } from "./types";

const person = (user_id: number, login: string, status: string): Participant => ({
  user_id, login, status, peer_id: `peer-${user_id}`, transport: "none", audio: true, video: false, screen: false,
  muted: false, deafened: false, tier: "free",
});
const call = (over: Partial<Call>): Call => ({
  id: "c1", kind: 1, conversation_id: 1, initiator_user_id: 1, status: "ringing", topology: "p2p", media_flags: 1,
  started_at: 0, version: 1, participants: [person(1, "alina", "joined"), person(2, "boris", "ringing")], ...over,
});

describe("call records", () => {
  it("finds this client by the peer id the server gave it", () => {
    const c = call({});
    expect(meIn(c, { call_id: "c1", peer_id: "peer-2", ice_servers: null, ice_transport_policy: "all", topology: "p2p" })?.login).toBe("boris");
    expect(meIn(c, null)).toBeUndefined();
  });

  it("counts only the others who joined, and names them", () => {
    const c = call({ participants: [person(1, "alina", "joined"), person(2, "boris", "ringing"), person(3, "vera", "joined")] });
    expect(joinedOthers(c, 1)).toEqual([3]);
    expect(titleOf(c, 1)).toBe("boris, vera");
  });

  it.each([
    ["active", "", 1, ""],
    ["declined", "declined", 1, ru.calls.declined],
    ["declined", "declined", 2, ru.calls.declinedByYou],
    ["missed", "cancelled", 2, ru.calls.missed],
    ["missed", "cancelled", 1, ru.calls.cancelled],
    ["missed", "timeout", 1, ru.calls.noAnswer],
    ["ended", "hangup", 2, ru.calls.ended],
    ["failed", "", 2, ru.calls.failed],
  ])("a call %s (%s) reads for user %i as %j", (status, reason, me, want) => {
    expect(endedText(call({ status, end_reason: reason }), me)).toBe(want);
  });
});
