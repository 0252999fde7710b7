// The lint rule that holds the source tree's import directions, run on
// small texts as if they sat at the given places.
import { describe, expect, it } from "vitest";
import { ESLint } from "eslint";
import { resolve } from "node:path";

const root = resolve(import.meta.dirname, "..");
const eslint = new ESLint({ cwd: root, overrideConfigFile: resolve(root, "eslint.config.js") });

async function problems(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: resolve(root, "src", file) });
  return (result?.messages ?? []).filter((m) => m.ruleId === "kx/directions").map((m) => m.message);
}

describe("import directions", () => {
  it.each([
    ["an area using its own files, ui/ and the bridge", "areas/library/LibraryPage.tsx",
      `import { a } from "./api"; import { Button } from "../../ui/Button"; import { method } from "../../bridge/call"; export const x = [a, Button, method];`, []],
    ["an area importing another area", "areas/library/LibraryPage.tsx",
      `import { useSettings } from "../settings/api"; export const x = useSettings;`, [/the area "library" imports the area "settings"/]],
    ["ui/ importing an area", "ui/Thing.tsx", `import { x } from "../areas/mods/api"; export const y = x;`, [/ui\/ imports an area/]],
    ["bridge/ importing an area", "bridge/extra.ts", `export { x } from "../areas/mods/api";`, [/bridge\/ imports an area/]],
    ["an area importing the shell", "areas/mods/ModsPage.tsx", `import { areas } from "../../shell/areas"; export const y = areas;`, [/imports shell\//]],
    ["the shell composing areas", "shell/Other.tsx", `import P from "../areas/mods/ModsPage"; export const y = P;`, []],
    ["an index import", "shell/Other.tsx", `import { x } from "../ui/index"; export const y = x;`, [/not a folder's index/]],
    ["an index file", "ui/index.ts", `export const y = 1;`, [/no index files/]],
    ["a component reaching the back end itself", "areas/mods/ModsPage.tsx", `export const y = window.go;`, [/only through bridge\//]],
    ["the bridge reaching the back end", "bridge/more.ts", `export const y = window.runtime;`, []],
    ["an area cleaning markup itself", "areas/servers/ServerPage.tsx", `import DOMPurify from "dompurify"; export const y = DOMPurify;`, [/only by ui\/markup.ts/]],
    ["the one sanitiser", "ui/markup.ts", `import DOMPurify from "dompurify"; export const y = DOMPurify;`, []],
    ["an area showing raw HTML", "areas/library/Thing.tsx", `export const y = <div dangerouslySetInnerHTML={{ __html: "" }} />;`, [/only by ui\/Markup/]],
    ["the one place that shows it", "ui/Markup.tsx", `export const y = <div dangerouslySetInnerHTML={{ __html: "" }} />;`, []],
  ] as const)("%s", async (_name, file, code, want) => {
    const got = await problems(file, code);
    expect(got).toHaveLength(want.length);
    want.forEach((re, i) => expect(got[i]).toMatch(re));
  }, 30_000);
});
