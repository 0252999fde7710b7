import { afterEach, expect, it, vi } from "vitest";

const start = Date.parse("2026-12-19T20:00:00.700Z");
const second = Math.floor(start / 1000);

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

// The window as the player leaves it and comes back, step by step: the
// event the page hears, and which message stamps (seconds after the start's
// second) then count as sent while he was away.
it("counts the messages sent from the second the window went away, and none while it is looked at", async () => {
  vi.useFakeTimers({ now: start, toFake: ["Date"] });
  let visible = true;
  let focused = true;
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (visible ? "visible" : "hidden"));
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
  vi.resetModules();
  const { sentWhileAway } = await import("./away");

  const steps: { what: string; afterMs: number; change: () => void; away: number[]; not: number[] }[] = [
    { what: "looked at", afterMs: 0, change: () => undefined, away: [], not: [-1, 0, 5] },
    { what: "focus lost", afterMs: 0, change: () => ((focused = false), window.dispatchEvent(new Event("blur"))), away: [0, 1], not: [-1] },
    { what: "still away later", afterMs: 4000, change: () => undefined, away: [0, 4], not: [-1] },
    { what: "back", afterMs: 1000, change: () => ((focused = true), window.dispatchEvent(new Event("focus"))), away: [], not: [0, 5] },
    {
      what: "hidden in the tray",
      afterMs: 2000,
      change: () => ((visible = false), (focused = false), document.dispatchEvent(new Event("visibilitychange"))),
      away: [7, 8],
      not: [0, 5, 6],
    },
  ];
  for (const s of steps) {
    vi.advanceTimersByTime(s.afterMs);
    s.change();
    for (const at of s.away) expect(sentWhileAway(second + at), `${s.what}: +${at} s`).toBe(true);
    for (const at of s.not) expect(sentWhileAway(second + at), `${s.what}: +${at} s`).toBe(false);
  }
});

it("a page that starts hidden counts from its start", async () => {
  vi.useFakeTimers({ now: start, toFake: ["Date"] });
  vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
  vi.spyOn(document, "hasFocus").mockReturnValue(false);
  vi.resetModules();
  const { sentWhileAway } = await import("./away");
  vi.advanceTimersByTime(30_000);
  expect(sentWhileAway(second - 60)).toBe(false);
  expect(sentWhileAway(second)).toBe(true);
});
