import { describe, expect, it } from "vitest";
import { applyPresenceFrame, canJoin, keepSince, ladder, presenceOf, sortFriends, syncFailure, syncState } from "./model";
import { errorText } from "../../bridge/call";
import { errorWords } from "../../bridge/errorWords";
import type { Friend } from "./types";

const boris: Friend = { user_id: 2, login: "boris", public_id: 100002, has_license: false, status: "online", play_in: null };
const vera: Friend = {
  user_id: 3,
  login: "vera",
  public_id: 100003,
  has_license: true,
  status: "online",
  play_in: { server_name: "DevWorld SMP", version: "1.20.1", modpack: { name: "Сборка", version: "2.0" } },
};
const gleb: Friend = { user_id: 4, login: "gleb", public_id: 100004, has_license: false, status: "offline" };

describe("presence", () => {
  it.each([
    [gleb, { kind: "offline", game: "", place: "" }],
    [boris, { kind: "online", game: "", place: "" }],
    [vera, { kind: "playing", game: "Сборка 2.0 · 1.20.1", place: "DevWorld SMP" }],
    [{ ...gleb, play_in: { server_name: "X", version: "1.21" } }, { kind: "playing", game: "1.21", place: "X" }],
    [{ ...boris, play_in: { server_name: "Техно", version: "1.20.1", modpack: { name: "Техно", version: "v1.0.0" } } },
      { kind: "playing", game: "Техно v1.0.0 · 1.20.1", place: "" }],
  ])("%#", (f, want) => expect(presenceOf(f)).toEqual(want));

  it("lists players first, then the online, then the rest by name", () => {
    expect(sortFriends([gleb, boris, vera]).map((f) => f.login)).toEqual(["vera", "boris", "gleb"]);
  });
});

describe("live frames", () => {
  const list = [boris, vera];
  it("a launch of a pack starts the friend's since; an unchanged presence keeps it", () => {
    const play = { server_name: "Мир", version: "1.20.1" };
    const a = applyPresenceFrame(list, "friend_playin_updated", { user_id: 2, play_in: play }, 1000)!;
    expect(presenceOf(a[0]!).kind).toBe("playing");
    expect(a[0]!.since).toBe(1000);
    expect(a[1]).toBe(vera);
    const b = applyPresenceFrame(a, "friend_online", { user_id: 2 }, 2000)!;
    expect(b[0]!.since).toBe(1000);
  });
  it("going offline clears what the friend played", () => {
    const a = applyPresenceFrame(list, "friend_offline", { user_id: 3, status: "offline" }, 5)!;
    expect(presenceOf(a[1]!)).toEqual({ kind: "offline", game: "", place: "" });
    expect(a[1]!.since).toBe(5);
  });
  it("ignores frames about strangers and of other kinds", () => {
    expect(applyPresenceFrame(list, "friend_online", { user_id: 9 }, 1)).toBeNull();
    expect(applyPresenceFrame(list, "msg_new", { user_id: 2 }, 1)).toBeNull();
  });
  it("a fresh read keeps since only where the presence is the same", () => {
    const before = [{ ...boris, since: 7 }, { ...vera, since: 8 }];
    const fresh = [boris, { ...vera, play_in: null }];
    expect(keepSince(before, fresh).map((f) => f.since)).toEqual([7, undefined]);
  });
});

describe("joining a friend", () => {
  it.each([
    [vera, false],
    [{ ...vera, play_in: { ...vera.play_in, session_id: "relay-sess-1" } }, true],
    [{ ...boris, play_in: { is_local_game: true, server_name: "Мир", version: "1.8.8", ip: "10.77.0.1:40123" } }, true],
    // In a world of his own that is not open to the network: nothing to join.
    [{ ...boris, play_in: { is_local_game: true, server_name: "Мир", version: "1.8.8", ip: null } }, false],
    // A presence record outweighs a status read before it.
    [{ ...gleb, play_in: { is_local_game: true, server_name: "Мир", ip: "10.77.0.1:40123" } }, true],
    [{ ...boris, play_in: { session_id: "relay-sess-1" } }, false],
  ])("%#", (f, want) => expect(canJoin(f)).toBe(want));

  it.each([
    [undefined, undefined, { direct_ip: "waiting", webrtc_direct: "waiting", relay: "waiting" }],
    [undefined, "failed", { direct_ip: "failed", webrtc_direct: "failed", relay: "failed" }],
    ["direct_ip", "direct_connected", { direct_ip: "used", webrtc_direct: "unused", relay: "unused" }],
    ["relay", "relay_connected", { direct_ip: "passed", webrtc_direct: "passed", relay: "used" }],
    ["relay", "failed", { direct_ip: "passed", webrtc_direct: "passed", relay: "failed" }],
    ["webrtc_direct", "disconnected", { direct_ip: "passed", webrtc_direct: "used", relay: "unused" }],
  ])("route %s with the peer %s", (current, peer, want) => expect(ladder(current, peer)).toEqual(want));
});

describe("pack sync", () => {
  it.each([
    [{}, "running"],
    [{ status: { status: "waiting" } }, "running"],
    [{ status: { status: "completed" } }, "completed"],
    [{ status: { status: "cancelled" } }, "failed"],
    // The call's own end outweighs a status that came before it.
    [{ status: { status: "waiting" }, error: "meta request denied" }, "failed"],
    [{ status: { status: "failed" }, result: { synced: true } }, "completed"],
  ])("%j is %s", (s, want) => expect(syncState(s)).toBe(want));

  it("reads a host's refusal as one and other failures in words, the back end's text kept", () => {
    const denied = "filesync: meta request denied";
    expect(syncFailure(denied)).toEqual({ words: "Друг не разрешил получить сборку.", raw: denied });
    // Worded on its way from the bridge: the refusal is still told by its text.
    expect(syncFailure(errorText(new Error(denied)))).toEqual({ words: "Друг не разрешил получить сборку.", raw: denied });
    const late = "meta_request timeout";
    expect(syncFailure(late)).toEqual({ words: errorWords(late), raw: late });
    expect(syncFailure(late).words).not.toContain("meta_request");
  });
});
