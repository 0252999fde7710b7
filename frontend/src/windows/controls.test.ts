import { afterEach, describe, expect, it } from "vitest";
import { waitFor } from "@testing-library/react";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { followScreenSharing } from "./controls";

afterEach(removeFakeBridge);

// Every answer already given has run its handlers.
const settled = () => new Promise((r) => setTimeout(r, 0));

const marks = (b: FakeBridge) => b.calls.filter((c) => c.name === "appwindows.ChildWindowApp.SetScreenSharing").map((c) => c.args[0]);

// The call window's mark follows its own broadcast: the state the service
// reports at the start, then each change it announces, each change once.
describe("the screen sharing mark", () => {
  it.each([
    { name: "a broadcast that starts and ends", active: false, states: ["live", "stopped"], want: [true, false] },
    { name: "a broadcast that fails", active: false, states: ["live", "error"], want: [true, false] },
    { name: "one already live when the window opens", active: true, states: [], want: [true] },
    { name: "one that ends after the window opened on it", active: true, states: ["stopped"], want: [true, false] },
    { name: "the same state told twice", active: false, states: ["live", "live", "stopped", "stopped"], want: [true, false] },
    { name: "no broadcast at all", active: false, states: [], want: [] },
  ])("$name", async ({ active, states, want }) => {
    let answered = false;
    const bridge = installFakeBridge({
      "stream.Service.Active": () => ((answered = true), active),
      "appwindows.ChildWindowApp.SetScreenSharing": () => undefined,
    });
    const stop = followScreenSharing();
    await waitFor(() => expect(answered).toBe(true));
    // The answer's own mark goes out before any event is told.
    await settled();
    for (const state of states) bridge.push("stream:state", { state });
    expect(marks(bridge)).toEqual(want);
    stop();
    bridge.push("stream:state", { state: "live" });
    expect(marks(bridge)).toEqual(want);
  });

  it("takes an event heard before the service answered over that answer", async () => {
    let answer: (on: boolean) => void = () => undefined;
    const bridge = installFakeBridge({
      "stream.Service.Active": () => new Promise<boolean>((r) => (answer = r)),
      "appwindows.ChildWindowApp.SetScreenSharing": () => undefined,
    });
    const stop = followScreenSharing();
    bridge.push("stream:state", { state: "stopped" });
    bridge.push("stream:state", { state: "live" });
    answer(false);
    await settled();
    expect(marks(bridge)).toEqual([true]);
    stop();
  });
});
