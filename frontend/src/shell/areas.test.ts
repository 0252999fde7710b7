import { describe, expect, it } from "vitest";
import { findArea } from "./areas";

describe("the share link", () => {
  const open = (link: string) => findArea("modpacks")!.deeplink!(new URL(link), false);
  it.each([
    ["kestrova://modpacks/share?file=/home/p/Downloads/pack.kxshare", "/home/p/Downloads/pack.kxshare"],
    ["kestrova://modpacks/share?file=/home/p/A%20B.KXSHARE", "/home/p/A B.KXSHARE"],
    ["kestrova://modpacks/share?file=/etc/shadow", ""],
    ["kestrova://modpacks/share?file=/dev/zero", ""],
    ["kestrova://modpacks/share?file=relative.kxshare", ""],
    ["kestrova://modpacks/share", ""],
  ])("%s opens %j", (link, file) => {
    expect(open(link)).toEqual({ kind: "share", data: file });
  });
});
