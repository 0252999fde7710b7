import { describe, expect, it } from "vitest";
import { pathsFromDrop } from "./dropPath";

const dt = (types: Record<string, string>) => ({ getData: (t: string) => types[t] ?? "" });

describe("pathsFromDrop", () => {
  it.each([
    ["a file manager's list", { "text/uri-list": "file:///home/a/%D0%BE%D1%82%20%D0%B4%D1%80%D1%83%D0%B3%D0%B0.kxshare\r\n" }, ["/home/a/от друга.kxshare"]],
    ["several, with a comment", { "text/uri-list": "# dragged\r\nfile:///a/1.kxshare\r\nfile://localhost/b/2.kxshare" }, ["/a/1.kxshare", "/b/2.kxshare"]],
    ["another host's file", { "text/uri-list": "file://server/a.kxshare" }, []],
    ["a web address", { "text/uri-list": "https://example.org/a.kxshare" }, []],
    ["a plain path as text", { "text/plain": "/tmp/a.kxshare" }, ["/tmp/a.kxshare"]],
    ["words", { "text/plain": "просто текст" }, []],
    ["nothing", {}, []],
  ])("%s", (_name, data, want) => {
    expect(pathsFromDrop(dt(data))).toEqual(want);
  });
});
