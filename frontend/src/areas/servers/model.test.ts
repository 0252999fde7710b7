import { describe, expect, it } from "vitest";
import { appendLines, CONSOLE_LINES, historySeries, isEditable, joinPath, parentPath, powerState, validFileName } from "./model";

describe("historySeries", () => {
  it("orders points by time, reads milliseconds as seconds, keeps the last of a time and shows a failed ping as nobody", () => {
    const s = historySeries([
      { id: 3, server_id: 1, status: true, online: 30, created_at: 1_700_000_200 },
      { id: 1, server_id: 1, status: true, online: 10, created_at: 1_700_000_000_000 },
      { id: 2, server_id: 1, status: false, online: 99, created_at: 1_700_000_100 },
      { id: 4, server_id: 1, status: true, online: 40, created_at: 1_700_000_200 },
      { id: 5, server_id: 1, status: true, online: 7, created_at: 0 },
    ]);
    expect(s.times).toEqual([1_700_000_000, 1_700_000_100, 1_700_000_200]);
    expect(s.online).toEqual([10, 0, 40]);
  });
});

describe("file paths", () => {
  it.each([
    ["", "world", "world"],
    ["world", "region", "world/region"],
    ["/world/", "../x", "world/x"],
    ["a//b", "./c", "a/b/c"],
  ])("joins %j and %j", (dir, name, want) => expect(joinPath(dir, name)).toBe(want));
  it("goes up one folder, and stays at the root", () => {
    expect(parentPath("world/region")).toBe("world");
    expect(parentPath("world")).toBe("");
    expect(parentPath("")).toBe("");
  });
  it.each([
    ["server.properties", true],
    ["  ", false],
    ["a/b", false],
    ["a\\b", false],
    ["..", false],
    ["x".repeat(256), false],
  ])("a new name %j is valid: %s", (name, ok) => expect(validFileName(name)).toBe(ok));
  it("opens small text files in the editor only", () => {
    expect(isEditable("server.properties", 100)).toBe(true);
    expect(isEditable("latest.LOG", 100)).toBe(true);
    expect(isEditable("level.dat", 100)).toBe(false);
    expect(isEditable("big.txt", 600 * 1024)).toBe(false);
  });
});

describe("console", () => {
  it("keeps the last lines only", () => {
    const full = Array.from({ length: CONSOLE_LINES }, (_, i) => `l${i}`);
    const out = appendLines(full, ["new1", "new2"]);
    expect(out).toHaveLength(CONSOLE_LINES);
    expect(out[0]).toBe("l2");
    expect(out.at(-1)).toBe("new2");
  });
  it.each([
    ["running", "running"],
    ["Online", "running"],
    ["installing", "starting"],
    ["stopping", "stopping"],
    ["", "offline"],
    ["suspended", "offline"],
  ])("reads the state %j as %s", (s, want) => expect(powerState(s)).toBe(want));
});
