import { describe, expect, it } from "vitest";
import { clock, positionAt, watchURL } from "./watch";
import type { WatchState } from "./types";

const w = (over: Partial<WatchState>): WatchState => ({ provider: "youtube", content_id: "dQw4w9WgXcQ", title: "x", playing: false, position: 0, ...over });

describe("the shared video's clock", () => {
  it.each([
    ["paused stays put", w({ position: 30 }), 5000, 30],
    ["playing runs on", w({ position: 30, playing: true }), 5000, 35],
    ["stops at the end", w({ position: 750, playing: true, duration: 754 }), 10000, 754],
    ["a clock behind the known moment does not go back", w({ position: 30, playing: true }), -2000, 30],
  ])("%s", (_, state, dt, want) => expect(positionAt(state, 1000, 1000 + dt)).toBe(want));

  it.each([
    [0, "0:00"],
    [754, "12:34"],
    [3723, "1:02:03"],
  ])("%i s reads %s", (s, want) => expect(clock(s)).toBe(want));

  it("opens the video on its own site at the position, its id kept inside the address", () => {
    expect(watchURL(w({}), 61.7)).toBe("https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=61s");
    expect(watchURL(w({ provider: "rutube", content_id: "a/b?c" }), 3)).toBe("https://rutube.ru/video/a%2Fb%3Fc/?t=3");
  });
});
