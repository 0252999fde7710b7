import { describe, expect, it } from "vitest";
import { gameVersionChoices } from "./model";

describe("the search's game versions", () => {
  it.each([
    [undefined, "", []],
    [undefined, "1.20.1", ["1.20.1"]],
    [["1.21.1", "1.20.1"], "", ["1.21.1", "1.20.1"]],
    [["1.21.1", "1.20.1"], "1.20.1", ["1.21.1", "1.20.1"]],
    [["1.21.1"], "1.12.2", ["1.12.2", "1.21.1"]],
  ])("manifest %j with %j chosen gives %j", (manifest, chosen, want) => {
    expect(gameVersionChoices(manifest, chosen)).toEqual(want);
  });
});
