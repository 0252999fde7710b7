import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { CallCardWatcher } from "./CallCardWatcher";

afterEach(removeFakeBridge);

const call = (id: string, status: string) => ({ call: { id, status, conversation_id: 1, initiator_user_id: 2 }, actor_user_id: 2, actor_device_id: "", event_id: "" });

describe("the incoming call's card", () => {
  it.each([
    ["answered (here or on another device)", "calls:state", "active", 1],
    ["declined", "calls:ended", "declined", 1],
    ["still ringing", "calls:state", "ringing", 0],
  ])("goes when the call is %s", (_name, event, status, exits) => {
    const bridge = installFakeBridge({ "main.App.LaunchOverlayExit": () => null });
    render(<CallCardWatcher />);
    act(() => bridge.push("calls:incoming", call("c-1", "ringing")));
    const exited = () => bridge.calls.filter((c) => c.name === "main.App.LaunchOverlayExit").length;
    act(() => bridge.push(event, call("c-1", status)));
    expect(exited()).toBe(exits);
    // Gone once: its end later takes the card if it was still up, and only then.
    act(() => bridge.push("calls:ended", call("c-1", "ended")));
    expect(exited()).toBe(1);
  });

  it("leaves the card of another call alone", () => {
    const bridge = installFakeBridge({ "main.App.LaunchOverlayExit": () => null });
    render(<CallCardWatcher />);
    act(() => bridge.push("calls:incoming", call("c-2", "ringing")));
    act(() => bridge.push("calls:state", call("c-3", "active")));
    act(() => bridge.push("calls:ended", call("c-3", "ended")));
    expect(bridge.calls.filter((c) => c.name === "main.App.LaunchOverlayExit")).toHaveLength(0);
    act(() => bridge.push("calls:ended", call("c-2", "missed")));
    expect(bridge.calls.filter((c) => c.name === "main.App.LaunchOverlayExit")).toHaveLength(1);
  });
});
