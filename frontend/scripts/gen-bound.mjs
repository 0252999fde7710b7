// node gen-bound.mjs <bind list tool> <bound.ts>
// Runs the tool, which prints the back end's bound methods (package, type,
// method, number of arguments, one a tab-separated line), and turns the
// list into the module the bridge's calls are typed by. Written only when its text changes, so the pages are
// not rebuilt for nothing.
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { execFileSync } from "node:child_process";

const [, , tool, output] = process.argv;
const list = execFileSync(tool, { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
const tree = {};
let count = 0;
for (const line of list.split("\n")) {
  if (!line.trim()) continue;
  const [pkg, type, method, arity] = line.split("\t");
  const n = Number(arity);
  if (!pkg || !type || !method || !Number.isInteger(n)) throw new Error(`bad line from ${tool}: ${JSON.stringify(line)}`);
  ((tree[pkg] ??= {})[type] ??= {})[method] = n;
  count++;
}
if (count === 0) throw new Error(`${tool} lists no bound method`);

const text =
  "// Generated from the back end's bind list by scripts/gen-bound.mjs; do not edit.\n" +
  "// Each bound method with the number of arguments it takes (-1: not known).\n" +
  `export const bound = ${JSON.stringify(tree, null, 2)} as const;\n` +
  "export type Bound = typeof bound;\n";
if (!existsSync(output) || readFileSync(output, "utf8") !== text) writeFileSync(output, text);
