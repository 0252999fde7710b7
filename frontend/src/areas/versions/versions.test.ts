import { describe, expect, it } from "vitest";
import { orderVersions } from "./model";

describe("versions page order", () => {
  it("puts installed versions first in manifest order, keeps unlisted installed ones, and filters", () => {
    const manifest = ["1.21.4", "1.21.1", "1.20.1", "1.19.2"];
    const installed = ["1.20.1", "fabric-loader-0.16-1.21.1", "1.21.4"];
    expect(orderVersions(manifest, installed, "")).toEqual([
      { id: "1.21.4", installed: true },
      { id: "1.20.1", installed: true },
      { id: "fabric-loader-0.16-1.21.1", installed: true },
      { id: "1.21.1", installed: false },
      { id: "1.19.2", installed: false },
    ]);
    expect(orderVersions(manifest, installed, "1.21").map((v) => v.id)).toEqual(["1.21.4", "fabric-loader-0.16-1.21.1", "1.21.1"]);
  });
});
