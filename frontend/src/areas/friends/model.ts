// Presence as the page shows it, and how live frames change the list.
import { errorDetails, errorWords } from "../../bridge/errorWords";
import { keepSinceWhere } from "../../bridge/friendsList";
import { ru } from "../../i18n/ru";
import type { Friend, PlayIn } from "./types";

export type PresenceKind = "offline" | "online" | "playing";

export interface Presence {
  kind: PresenceKind;
  // Pack or version, then the server or world; empty when not in a game.
  game: string;
  place: string;
}

export function presenceOf(f: Pick<Friend, "status" | "play_in">): Presence {
  const p: PlayIn | null | undefined = f.play_in;
  const online = f.status === "online" || !!p;
  if (!online) return { kind: "offline", game: "", place: "" };
  if (!p || (!p.server_name && !p.version && !p.modpack?.name)) return { kind: "online", game: "", place: "" };
  const pack = p.modpack?.name ? [p.modpack.name, p.modpack.version].filter(Boolean).join(" ") : "";
  const game = pack ? (p.version ? `${pack} · ${p.version}` : pack) : p.version ?? "";
  // Until the game is on a server or in a named world, its launcher gives
  // the pack's name as the place: said once is enough.
  const place = p.server_name && p.server_name !== p.modpack?.name ? p.server_name : "";
  return { kind: "playing", game, place };
}

// A stable key of what is shown, so "since" moves only when it changes.
export function presenceKey(p: Presence): string {
  return `${p.kind}|${p.game}|${p.place}`;
}

const order: Record<PresenceKind, number> = { playing: 0, online: 1, offline: 2 };

export function sortFriends(list: readonly Friend[]): Friend[] {
  return [...list].sort(
    (a, b) => order[presenceOf(a).kind] - order[presenceOf(b).kind] || a.login.localeCompare(b.login, "ru"),
  );
}

// A frame's change to the friends list; null when the frame is not about
// a friend's presence (the list is then left as it is). A change of what is
// shown starts that friend's "since" at now.
export function applyPresenceFrame(
  list: readonly Friend[],
  type: string,
  data: Record<string, unknown>,
  now: number,
): Friend[] | null {
  const id = Number(data["user_id"]);
  if (!Number.isFinite(id) || !list.some((f) => f.user_id === id)) return null;
  let change: (f: Friend) => Friend;
  switch (type) {
    case "friend_online":
      change = (f) => ({ ...f, status: "online" });
      break;
    case "friend_offline":
      change = (f) => ({ ...f, status: "offline", play_in: null });
      break;
    case "friend_playin_updated": {
      const play = (data["play_in"] as PlayIn | null | undefined) ?? null;
      change = (f) => ({ ...f, play_in: play, status: play ? "online" : f.status });
      break;
    }
    default:
      return null;
  }
  return list.map((f) => {
    if (f.user_id !== id) return f;
    const next = change(f);
    return presenceKey(presenceOf(next)) === presenceKey(presenceOf(f)) ? { ...next, since: f.since } : { ...next, since: now };
  });
}

// A fresh read keeps the "since" of every friend whose shown presence is
// the same as before.
export const keepSince = keepSinceWhere<Friend>((a, b) => presenceKey(presenceOf(a)) === presenceKey(presenceOf(b)));

// Frames after which the requests (and maybe the friends) must be read again.
export function touchesRequests(type: string): boolean {
  return type === "friend_request" || type.startsWith("friend_request_");
}

// A friend whose world can be joined now: one shared through the relay, or
// a local world opened to the network. A game says it is in a local world
// as soon as the player enters one; only its address says it is open.
export function canJoin(f: Pick<Friend, "status" | "play_in">): boolean {
  const p = f.play_in;
  return !!p && (!!p.session_id || (p.is_local_game === true && !!p.ip)) && presenceOf(f).kind === "playing";
}

export type Rung = "direct_ip" | "webrtc_direct" | "relay";
export const rungs: readonly Rung[] = ["direct_ip", "webrtc_direct", "relay"];
export type RungState = "waiting" | "passed" | "used" | "failed" | "unused";

// How far the route search of the game's last connection went: every rung
// before the one in use was tried and left; a failed link marks the last
// rung tried. Nothing runs before the game first connects.
export function ladder(current: string | undefined, peerStatus: string | undefined): Record<Rung, RungState> {
  const at = rungs.indexOf(current as Rung);
  const failed = peerStatus === "failed";
  const out = {} as Record<Rung, RungState>;
  rungs.forEach((r, i) => {
    if (at < 0) out[r] = failed ? "failed" : "waiting";
    else if (i < at) out[r] = "passed";
    else if (i === at) out[r] = failed ? "failed" : "used";
    else out[r] = "unused";
  });
  return out;
}

export type SyncState = "running" | "completed" | "failed";

// Where a pack sync stands: the call's own end wins over the last status.
// The ways a pack's files reach this launcher, as the sync's status names them.
export type SyncRoute = "direct" | "relay" | "artifact";
export function syncRoute(mode?: string): SyncRoute | undefined {
  return mode === "direct" || mode === "relay" || mode === "artifact" ? mode : undefined;
}

export function syncState(s: { status?: { status: string } | undefined; result?: { synced: boolean } | undefined; error?: string | undefined }): SyncState {
  if (s.error) return "failed";
  if (s.result) return "completed";
  const st = s.status?.status;
  if (st === "completed") return "completed";
  if (st === "failed" || st === "cancelled") return "failed";
  return "running";
}

// A failed sync: a host's refusal reads as one, any other failure in the
// words it was given (or in words of its own when it came as the back end
// wrote it), and the back end's text stays for the details.
export function syncFailure(error: string): { words: string; raw: string } {
  const raw = errorDetails(error) ?? error;
  if (/denied/i.test(raw)) return { words: ru.friends.play.syncDenied, raw };
  return { words: raw === error ? errorWords(raw) : error, raw };
}
