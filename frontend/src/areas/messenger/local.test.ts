import { describe, expect, it } from "vitest";
import { pasteIsRich } from "./clipboard";
import { firstLink, mayHoldLink, previewImageKey } from "./LinkPreview";
import { fromServerAgain } from "./LocalStore";
import type { Message } from "./types";

const key = "a".repeat(64);

describe("link preview pictures", () => {
  it.each([
    [`http://127.0.0.1:1/api/msg/link-previews/${key}/image`, key],
    [`https://api.example/api/msg/link-previews/${key}/image?v=2`, key],
    // Only the preview service's own key, whole: nothing is loaded from a
    // site's own address, and a key of another length is no key.
    ["https://site.example/picture.png", null],
    [`https://api.example/api/msg/link-previews/${key}b/image`, null],
    [`https://api.example/api/msg/link-previews/${key.slice(1)}/image`, null],
    [`https://api.example/api/msg/link-previews/${key}/image/more`, null],
    [undefined, null],
  ])("%s → %s", (url, want) => expect(previewImageKey(url)).toBe(want));

  it("previews the first web link only, never another scheme", () => {
    expect(firstLink("javascript:alert(1) потом https://a.example/x и https://b.example")).toBe("https://a.example/x");
    expect(firstLink("без ссылок")).toBeNull();
    expect(mayHoldLink("без ссылок")).toBe(false);
    expect(mayHoldLink("смотри www.a.example")).toBe(true);
  });
});

describe("paste", () => {
  it.each([
    [["text/plain"], false],
    [["text/plain", "text/html"], false],
    [[], true],
    [["Files"], true],
    [["text/uri-list"], true],
    [["image/png"], true],
  ])("%j is more than text: %s", (types, want) => expect(pasteIsRich(types)).toBe(want));
});

describe("pages from the kept copy", () => {
  const m = (seq: number): Message => ({ id: seq, conversation_id: 1, seq, sender_user_id: 2, client_message_id: "", kind: 1, body: `m${seq}`, created_at: seq });
  it("stop saying so once the server's newest page joined them, their messages kept", () => {
    const data = { pages: [{ messages: [m(3)], has_more: true, local: true }, { messages: [m(1), m(2)], has_more: false, local: true }], pageParams: [0, 3] };
    const out = fromServerAgain(data)!;
    expect(out.pages.map((p) => "local" in p)).toEqual([false, false]);
    expect(out.pages.map((p) => p.messages.map((x) => x.seq))).toEqual([[3], [1, 2]]);
    expect(out.pageParams).toEqual([0, 3]);
  });
  it("leaves pages the server gave as they are", () => {
    const data = { pages: [{ messages: [m(1)], has_more: false }], pageParams: [0] };
    expect(fromServerAgain(data)).toBe(data);
  });
});
