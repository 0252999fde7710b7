// The generated list of bound methods types the bridge's calls: these
// snippets are compiled against the real generated module and the bridge.
import { describe, expect, it } from "vitest";
import ts from "typescript";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { bound } from "@kx/bound";
import { BridgeError, method } from "./call";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";

const here = dirname(fileURLToPath(import.meta.url));
const boundFile = process.env.KX_BOUND_TS ?? resolve(here, "../../../build/frontend/generated/bound.ts");

function diagnostics(snippet: string): string[] {
  const file = resolve(here, "__snippet__.ts");
  const source = `import { method } from "./call";\n${snippet}\n`;
  const options: ts.CompilerOptions = {
    strict: true,
    noEmit: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    skipLibCheck: true,
    types: [],
    lib: ["lib.es2023.d.ts", "lib.dom.d.ts"],
    paths: { "@kx/bound": [boundFile] },
  };
  const host = ts.createCompilerHost(options);
  const read = host.getSourceFile.bind(host);
  host.getSourceFile = (name, lang, ...rest) =>
    name === file ? ts.createSourceFile(name, source, lang) : read(name, lang, ...rest);
  const program = ts.createProgram([file], options, host);
  return ts
    .getPreEmitDiagnostics(program)
    .filter((d) => d.file?.fileName === file)
    .map((d) => ts.flattenDiagnosticMessageText(d.messageText, "\n"));
}

describe("generated bind list", () => {
  it("holds the settings service's methods with their argument counts", () => {
    expect(bound.launcherconfig.Service.GetSettings).toBe(0);
    expect(bound.launcherconfig.Service.UpdateSettings).toBe(1);
    expect(bound.downloads.Service.StartPush).toBe(2);
    expect(bound.main.App.CheckLauncherUpdate).toBe(0);
  });

  it.each([
    ["a bound method with its arguments", `method("launcherconfig", "Service", "UpdateSettings")({});`, null],
    ["a bound method without arguments", `method("launcherconfig", "Service", "GetSettings")();`, null],
    ["a method that is not bound", `method("launcherconfig", "Service", "DropEverything");`, /DropEverything/],
    ["a type that is not bound", `method("launcherconfig", "Nobody", "GetSettings");`, /Nobody/],
    ["a package that is not bound", `method("nopackage", "Service", "GetSettings");`, /nopackage/],
    ["too few arguments", `method("launcherconfig", "Service", "UpdateSettings")();`, /Expected 1 arguments?, but got 0/],
    ["too many arguments", `method("downloads", "Service", "GetSnapshot")(1, 2);`, /Expected 1 arguments?, but got 2/],
  ])("type-checks %s", (_name, snippet, want) => {
    const found = diagnostics(snippet);
    if (want === null) expect(found).toEqual([]);
    else expect(found.join("\n")).toMatch(want);
  }, 30_000);
});

describe("bound calls", () => {
  it("resolve with the back end's answer and reject with its error text as it came", async () => {
    installFakeBridge({
      "launcherconfig.Service.GetSettings": () => ({ language: "ru_ru" }),
      "launcherconfig.Service.UpdateSettings": () => {
        throw "download_threads must be <= 100";
      },
    });
    try {
      await expect(method("launcherconfig", "Service", "GetSettings")<{ language: string }>()).resolves.toEqual({ language: "ru_ru" });
      const refused = method("launcherconfig", "Service", "UpdateSettings")({});
      await expect(refused).rejects.toBeInstanceOf(BridgeError);
      await expect(refused).rejects.toThrow(/^download_threads must be <= 100$/);
    } finally {
      removeFakeBridge();
    }
  });

  it("reject when the page has no bridge", async () => {
    await expect(method("launcherconfig", "Service", "GetSettings")()).rejects.toThrow(/unknown bound method/);
  });
});
