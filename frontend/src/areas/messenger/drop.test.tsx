// Files dropped on a chat: from the desktop any file goes up from its path
// (the service uploads whatever the path holds); a picture without a path
// goes as its bytes; anything else without one is not taken.
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";
import { useDrafts } from "./Composer";

afterEach(removeFakeBridge);

const attachment = (name: string) => ({ status: true, attachment: { id: 7, file_name: name } });

function setUp() {
  return installFakeBridge({
    "messenger.Service.UploadAttachment": (path) => attachment(String(path).split("/").pop()!),
    "messenger.Service.UploadClipboardImage": () => attachment("picture.png"),
  });
}

describe("a drop on the composer", () => {
  it("uploads any file dropped from the desktop by its path", async () => {
    const bridge = setUp();
    const { result } = renderHook(() => useDrafts());
    const notes = new File(["hello"], "notes.txt", { type: "text/plain" });
    const world = new File(["PK"], "world.zip", { type: "application/zip" });
    act(() => result.current.drop([notes, world], ["/home/p/notes.txt", "/home/p/world.zip"]));
    await waitFor(() => expect(result.current.drafts.map((d) => d.state)).toEqual(["ready", "ready"]));
    expect(result.current.drafts.map((d) => [d.name, d.size])).toEqual([["notes.txt", 5], ["world.zip", 2]]);
    expect(bridge.calls.filter((c) => c.name === "messenger.Service.UploadAttachment").map((c) => c.args)).toEqual([
      ["/home/p/notes.txt", ""],
      ["/home/p/world.zip", ""],
    ]);
  });

  it("sends a picture without a path as its bytes and leaves another file", async () => {
    const bridge = setUp();
    const { result } = renderHook(() => useDrafts());
    const picture = new File([new Uint8Array([137, 80, 78, 71])], "picture.png", { type: "image/png" });
    const notes = new File(["hello"], "notes.txt", { type: "text/plain" });
    act(() => result.current.drop([picture, notes]));
    await waitFor(() => expect(result.current.drafts.map((d) => d.state)).toEqual(["ready"]));
    expect(bridge.calls.map((c) => c.name)).toEqual(["messenger.Service.UploadClipboardImage"]);
  });
});
