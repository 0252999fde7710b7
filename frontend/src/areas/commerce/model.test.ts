import { describe, expect, it } from "vitest";
import { dayRange, freeHours, hoursFree, isFinal, parseAmount } from "./model";

describe("parseAmount", () => {
  it.each([
    ["500", "500.00"],
    ["1 500,50", "1500.50"],
    ["1\u00a0000", "1000.00"],
    ["10", "10.00"],
    ["50000", "50000.00"],
    ["9.99", null],
    ["50000.01", null],
    ["10,555", null],
    ["-20", null],
    ["", null],
    ["1e3", null],
    ["abc", null],
  ])("%j within 10..50000 gives %j", (text, want) => expect(parseAmount(text, "10", "50000")).toBe(want));
  it("takes any positive sum when the method names no bounds", () => {
    expect(parseAmount("0.01", "", "")).toBe("0.01");
    expect(parseAmount("0", "", "")).toBeNull();
  });
});

describe("payment states", () => {
  it.each([
    ["pending", false],
    ["succeeded", true],
    ["Canceled", true],
    ["waiting_for_capture", false],
  ])("%s is final: %s", (s, want) => expect(isFinal(s)).toBe(want));
});

describe("calendar", () => {
  it("spans n days across a month's end", () => {
    expect(dayRange(new Date(2026, 0, 25), 14)).toEqual({ from: "2026-01-25", to: "2026-02-07" });
  });
  it("finds the free hours and whether a span is free", () => {
    expect(freeHours([0, 1, 2, 23])).toHaveLength(20);
    expect(freeHours(null)).toHaveLength(24);
    expect(hoursFree([5, 6], 3, 5)).toBe(true);
    expect(hoursFree([5, 6], 4, 6)).toBe(false);
    expect(hoursFree([], 6, 6)).toBe(false);
    expect(hoursFree([], 20, 25)).toBe(false);
  });
});
