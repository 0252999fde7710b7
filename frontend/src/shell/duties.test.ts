// Where a kestrova:// link takes the main window: a chat window only when
// the player asked for it in the launcher's own card.
import { describe, expect, it } from "vitest";
import { routeDeeplink } from "./duties";

describe("routeDeeplink", () => {
  it.each([
    ["a chat from outside", "kestrova://chat/open/5", false, { area: "messenger", intent: { kind: "open", data: "/open/5" } }],
    ["a chat window from outside shows the chat here", "kestrova://chat/window/5", false, { area: "messenger", intent: { kind: "open", data: "/open/5" } }],
    ["a chat window the player asked for", "kestrova://chat/window/5", true, { area: "messenger", intent: { kind: "open", data: "/window/5" } }],
    ["a chat the player asked for", "kestrova://chat/open/5", true, { area: "messenger", intent: { kind: "open", data: "/open/5" } }],
    ["another area's link", "kestrova://settings", false, { area: "settings", intent: { kind: "open" } }],
    ["no link", "not a link", false, null],
  ])("%s", (_name, url, asked, want) => {
    expect(routeDeeplink(url, asked)).toEqual(want);
  });
});
