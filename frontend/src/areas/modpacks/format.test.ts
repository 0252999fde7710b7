import { describe, expect, it } from "vitest";
import { formatDate, loaderLabel, progressFraction, starsOf } from "./format";

describe("catalog formatting", () => {
  it.each([
    [4.6, 4, true],
    [4.8, 5, false],
    [4.5, 4, true],
    [4.24, 4, false],
    [3.8, 4, false],
    [0, 0, false],
    [-2, 0, false],
    [9, 5, false],
    [Number.NaN, 0, false],
  ])("rating %s shows %s full stars, half: %s", (rating, full, half) => {
    expect(starsOf(rating)).toEqual({ full, half });
  });

  it.each([
    [50, 0.5],
    ["75", 0.75],
    [" 100 ", 1],
    [140, 1],
    [-5, 0],
    ["", null],
    ["много", null],
    [undefined, null],
  ])("progress %j is %s", (percent, want) => {
    expect(progressFraction(percent)).toBe(want);
  });

  it("names the loader with its version and dates in Russian", () => {
    expect(loaderLabel("neoforge", "21.1.57")).toBe("NeoForge 21.1.57");
    expect(loaderLabel("liteloader")).toBe("liteloader");
    expect(formatDate("2025-11-20T10:00:00Z")).toBe("20 ноября 2025 г.");
    expect(formatDate("вчера")).toBe("вчера");
  });
});
