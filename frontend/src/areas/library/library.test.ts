import { describe, expect, it } from "vitest";
import { compareVersions, elapsedSeconds, emptyLog, filterAndSort, followLog, gridRows, libraryItems, ownInstallProgress, parseKeywords, statusIsFor } from "./model";
import { createDraftErrors, memoryError } from "./validate";
import { pathFromDrop } from "./drop";
import { fitLine } from "./fit";
import type { PackInfo } from "./types";

const packs: PackInfo[] = [
  { name: "Техномагия", packId: "AAA-1", version: "1.20.1", modloader: "forge", catEdit: true },
  { name: "альфа", packId: "bbb-2", version: "1.20.10", modloader: "fabric", catEdit: false },
  { name: "Без статистики", packId: "ccc-3", version: "1.9", catEdit: true },
  { name: "нет id", catEdit: true },
];
const stats = {
  entries: [
    { kind: "modpack", key: "aaa-1", seconds: 3600, sessions: 2, lastPlayedAt: 200 },
    { kind: "modpack", key: "bbb-2", seconds: 60, sessions: 1, lastPlayedAt: 900 },
    { kind: "vanilla", key: "1.21.1", seconds: 5, sessions: 1, lastPlayedAt: 50 },
  ],
};

describe("library items", () => {
  const items = libraryItems(packs, ["1.21.1", "1.20.1"], stats);

  it("joins the statistics by kind and key whatever the letter case, and skips packs without an id", () => {
    expect(items.map((i) => [i.kind, i.id, i.seconds, i.lastPlayedAt])).toEqual([
      ["pack", "AAA-1", 3600, 200],
      ["pack", "bbb-2", 60, 900],
      ["pack", "ccc-3", 0, 0],
      ["version", "1.21.1", 5, 50],
      ["version", "1.20.1", 0, 0],
    ]);
  });

  it.each([
    ["lastPlayed", ["bbb-2", "AAA-1", "1.21.1", "1.20.1", "ccc-3"]],
    ["playTime", ["AAA-1", "bbb-2", "1.21.1", "1.20.1", "ccc-3"]],
    ["version", ["1.21.1", "bbb-2", "1.20.1", "AAA-1", "ccc-3"]],
    ["name", ["1.20.1", "1.21.1", "bbb-2", "ccc-3", "AAA-1"]],
  ] as const)("sorts by %s", (sort, ids) => {
    expect(filterAndSort(items, "", sort).map((i) => i.id)).toEqual(ids);
  });

  it("searches names, versions and loaders without regard to case", () => {
    expect(filterAndSort(items, "ТЕХНО", "name").map((i) => i.id)).toEqual(["AAA-1"]);
    expect(filterAndSort(items, "fabric", "name").map((i) => i.id)).toEqual(["bbb-2"]);
    expect(filterAndSort(items, " 1.20.1 ", "name").map((i) => i.id)).toEqual(["1.20.1", "bbb-2", "AAA-1"]);
  });
});

describe("versions and grids", () => {
  it("compares version numbers by their parts", () => {
    expect(compareVersions("1.20.10", "1.20.9")).toBeGreaterThan(0);
    expect(compareVersions("1.9", "1.20")).toBeLessThan(0);
    expect(compareVersions("1.20", "1.20")).toBe(0);
  });

  it("splits tiles into full rows and a last partial one", () => {
    expect(gridRows([1, 2, 3, 4, 5], 2)).toEqual([[1, 2], [3, 4], [5]]);
    expect(gridRows([1, 2], 0)).toEqual([[1], [2]]);
  });

  it("ties a status to its pack, or to its version only when no pack runs", () => {
    const pack = { running: true, state: "running" as const, jobId: "mc-1", packId: "AAA-1", version: "1.20.1" };
    expect(statusIsFor(pack, { kind: "pack", id: "aaa-1" })).toBe(true);
    expect(statusIsFor(pack, { kind: "version", id: "1.20.1" })).toBe(false);
    expect(statusIsFor({ running: false, state: "", jobId: "" }, { kind: "pack", id: "" })).toBe(false);
    expect(statusIsFor({ ...pack, packId: "" }, { kind: "version", id: "1.20.1" })).toBe(true);
  });
});

describe("the running game's clock", () => {
  // A launch that installed for a minute first: the clock shows the time
  // played, which is what the statistics record, not the install's.
  it.each([
    { st: { running: true, state: "running" as const, startedAt: 1000, runningAt: 1060 }, now: 1075, want: 15 },
    { st: { running: true, state: "running" as const, startedAt: 1000 }, now: 1075, want: 75 },
    { st: { running: true, state: "launching" as const }, now: 1075, want: 0 },
    { st: undefined, now: 1075, want: 0 },
  ])("$st.startedAt/$st.runningAt at $now gives $want", ({ st, now, want }) => {
    expect(elapsedSeconds(st, now * 1000)).toBe(want);
  });
});

describe("new pack form", () => {
  const ok = { name: "Сборка", minecraftVersion: "1.21.1", modloaderType: "fabric", modloaderVersion: "0.16.5", memory: "0" };
  it.each([
    [{}, []],
    [{ name: "  " }, ["name"]],
    [{ minecraftVersion: "" }, ["minecraftVersion"]],
    [{ modloaderVersion: "" }, ["modloaderVersion"]],
    [{ modloaderType: "vanilla", modloaderVersion: "" }, []],
    [{ memory: "4096" }, []],
    [{ memory: "256" }, ["memory"]],
    [{ memory: "4 ГБ" }, ["memory"]],
    [{ memory: "99999" }, ["memory"]],
  ])("%o refuses %o", (patch, fields) => {
    expect(Object.keys(createDraftErrors({ ...ok, ...patch })).sort()).toEqual(fields);
  });
});

describe("pack memory", () => {
  it.each([
    ["4096", true],
    ["0", true],
    ["4G", false],
    ["4096 МБ", false],
    ["-1", false],
    ["1.5", false],
    ["100", false],
  ])("%s is taken: %s", (text, ok) => {
    expect(memoryError(text) === null).toBe(ok);
  });
});

describe("an install's own progress", () => {
  const mine = { status: "installing", mode: "prepare_pack_base", percent: 25, message: " Установка ", packId: "p-1", tempId: "t-1" };
  it("takes the reports of its own temporary id only", () => {
    expect(ownInstallProgress(mine, "t-1")).toEqual({ stage: "prepare_pack_base", status: "installing", packId: "p-1", mode: "prepare_pack_base", percent: 25, message: "Установка" });
    expect(ownInstallProgress({ ...mine, tempId: "t-2" }, "t-1")).toBeNull();
    expect(ownInstallProgress({ ...mine, tempId: undefined }, "t-1")).toBeNull();
    expect(ownInstallProgress(mine, "")).toBeNull();
    expect(ownInstallProgress(null, "t-1")).toBeNull();
  });
  it("names the stage by the status when the report has no mode", () => {
    expect(ownInstallProgress({ status: "completed", tempId: "t-1" }, "t-1")).toMatchObject({ stage: "completed", mode: null, percent: null, packId: null, message: "" });
  });
});

describe("publication keywords", () => {
  it.each([
    ["", []],
    ["  ,, ", []],
    ["магия, Техно , магия", ["магия", "Техно"]],
    ["Магия\nмагия,МАГИЯ", ["Магия"]],
    ["один,два\nтри", ["один", "два", "три"]],
  ])("%j gives %j", (text, words) => {
    expect(parseKeywords(text)).toEqual(words);
  });
});

describe("dropped paths", () => {
  const dt = (uri: string, plain = "") => ({ getData: (k: string) => (k === "text/uri-list" ? uri : plain) });
  it("takes the first local file address, decoded", () => {
    expect(pathFromDrop(dt("# comment\r\nfile:///home/p/%D0%BF%D0%B0%D0%BA.mrpack\r\nfile:///other"))).toBe("/home/p/пак.mrpack");
    expect(pathFromDrop(dt("", "/home/p/folder"))).toBe("/home/p/folder");
  });
  it("refuses remote addresses and other hosts", () => {
    expect(pathFromDrop(dt("https://example.com/a.mrpack"))).toBeNull();
    expect(pathFromDrop(dt("file://server/share/a.zip"))).toBeNull();
    expect(pathFromDrop(null)).toBeNull();
  });
});

describe("following the game's console", () => {
  const a = "/games/logs/kestrova-minecraft-console-1.log";
  it("appends reads that continue where the last ended and keeps only the newest lines", () => {
    let log = followLog(emptyLog, { path: a, from: 0, next: 12, text: "one\ntwo\n" });
    log = followLog(log, { path: a, from: 12, next: 12, text: "" });
    log = followLog(log, { path: a, from: 12, next: 30, text: "three\nfour\nfive\n" }, 4);
    expect(log).toEqual({ path: a, next: 30, lines: ["two", "three", "four", "five"] });
  });
  it("starts over for a new session's file and for a read that skipped ahead", () => {
    const first = followLog(emptyLog, { path: a, from: 0, next: 4, text: "old\n" });
    expect(followLog(first, { path: a + "2", from: 0, next: 4, text: "new\n" }).lines).toEqual(["new"]);
    expect(followLog(first, { path: a, from: 900, next: 904, text: "far\n" })).toEqual({ path: a, next: 904, lines: ["far"] });
    expect(followLog(first, { path: a, from: 4, next: 4, text: "" })).toBe(first);
  });
});

describe("sorting by name", () => {
  it("puts numbered names in the order of their numbers", () => {
    const numbered = libraryItems(
      ["Сборка 21", "Сборка 209", "сборка 3", "Сборка 100"].map((name, i) => ({ name, packId: `p${i}`, catEdit: true })),
      [],
      undefined,
    );
    expect(filterAndSort(numbered, "", "name").map((i) => i.name)).toEqual(["сборка 3", "Сборка 21", "Сборка 100", "Сборка 209"]);
  });
});

describe("cutting a name to its line", () => {
  // Every character 10 wide, the ellipsis too; a box of 10 characters.
  const measure = (s: string) => Array.from(s).length * 10;
  it.each([
    ["fits whole", "Сборка 12", "Сборка 12"],
    ["exactly as wide as the box", "0123456789", "0123456789"],
    ["cut with an ellipsis", "Очень длинное имя", "Очень дли…"],
    ["no space kept before the ellipsis", "Сборочка номер 5", "Сборочка…"],
    ["a character of two halves kept whole", "🧱🧱🧱🧱🧱🧱🧱🧱🧱🧱🧱🧱", "🧱🧱🧱🧱🧱🧱🧱🧱🧱…"],
  ])("%s", (_, name, shown) => {
    const out = fitLine(name, { font: "16px sans-serif", width: 100 }, measure);
    expect(out).toBe(shown);
    expect(measure(out)).toBeLessThanOrEqual(100);
  });
  it("leaves the name as it is before its box is known", () => {
    expect(fitLine("Очень длинное имя", null, measure)).toBe("Очень длинное имя");
    expect(fitLine("Очень длинное имя", { font: "16px sans-serif", width: 0 }, measure)).toBe("Очень длинное имя");
  });
  it("cuts again for a box of another width", () => {
    const name = "Очень длинное имя";
    expect(fitLine(name, { font: "16px sans-serif", width: 100 }, measure)).toBe("Очень дли…");
    expect(fitLine(name, { font: "16px sans-serif", width: 60 }, measure)).toBe("Очень…");
  });
});
