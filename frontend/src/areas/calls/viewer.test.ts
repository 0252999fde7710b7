import { describe, expect, it } from "vitest";
import { clampZoom, nextIndex, viewerItems } from "./viewer";

describe("the viewer's requests", () => {
  it("takes one item or a set, keeping the index inside it", () => {
    expect(viewerItems({ url: "/msgmedia/7", name: "a.png", kind: "image" })).toEqual({ items: [{ url: "/msgmedia/7", name: "a.png", kind: "image", id: undefined }], index: 0 });
    const set = viewerItems({ items: [{ url: "/msgmedia/1" }, { url: "/msgmedia/2", kind: "video", id: 2 }], index: 9 });
    expect(set.index).toBe(1);
    expect(set.items[1]).toMatchObject({ kind: "video", id: 2 });
  });

  it.each([
    ["another site", { url: "https://example.com/x.png" }],
    ["a script address", { url: "javascript:alert(1)" }],
    ["no address", { name: "x" }],
    ["not an object", "x"],
  ])("leaves out %s", (_, data) => expect(viewerItems(data).items).toEqual([]));

  it("goes round the set and keeps the zoom within bounds", () => {
    expect(nextIndex(2, 1, 3)).toBe(0);
    expect(nextIndex(0, -1, 3)).toBe(2);
    expect(nextIndex(0, 1, 0)).toBe(0);
    expect(clampZoom(100)).toBe(8);
    expect(clampZoom(0.01)).toBe(0.25);
  });
});
