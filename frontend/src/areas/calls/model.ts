// What the call window reads off a call record.
import { ru } from "../../i18n/ru";
import type { Call, Connect, Participant } from "./types";

const t = ru.calls;

// This client's participant: the one whose peer id the server gave us.
export function meIn(call: Call | null, connect: Connect | null): Participant | undefined {
  if (!call || !connect) return undefined;
  return (call.participants ?? []).find((p) => p.peer_id === connect.peer_id);
}

export function joinedOthers(call: Call, me: number): number[] {
  return (call.participants ?? []).filter((p) => p.user_id !== me && p.status === "joined").map((p) => p.user_id);
}

// The other side's name in a call of two, else the names of everyone else.
export function titleOf(call: Call, me: number): string {
  const others = (call.participants ?? []).filter((p) => p.user_id !== me).map((p) => p.login);
  return others.join(", ") || t.inCall;
}

// The text of a call that is over, or "" while it goes on.
export function endedText(call: Call, me: number): string {
  const caller = call.initiator_user_id === me;
  switch (call.status) {
    case "ringing":
    case "active":
    case "":
      return "";
    case "declined":
      return caller ? t.declined : t.declinedByYou;
    case "missed":
      if (!caller) return t.missed;
      return call.end_reason === "cancelled" ? t.cancelled : t.noAnswer;
    case "failed":
      return t.failed;
    default:
      return t.ended;
  }
}
