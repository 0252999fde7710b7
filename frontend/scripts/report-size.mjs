// node report-size.mjs <dist>
// Prints the gzipped size of the main page's largest script and fails the
// build when it passes the budget.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const BUDGET = 300 * 1024;
const dist = process.argv[2];
const html = readFileSync(join(dist, "index.html"), "utf8");
// The entry script and every chunk it preloads.
const scripts = new Set();
for (const m of html.matchAll(/(?:src|href)="\/?(assets\/[^"]+\.js)"/g)) scripts.add(m[1]);
if (scripts.size === 0) {
  for (const f of readdirSync(join(dist, "assets"))) if (f.endsWith(".js")) scripts.add(`assets/${f}`);
}
let largest = { name: "", size: 0 };
for (const s of scripts) {
  const size = gzipSync(readFileSync(join(dist, s)), { level: 9 }).length;
  if (size > largest.size) largest = { name: s, size };
}
console.log(`frontend: main page's largest script ${largest.name}: ${(largest.size / 1024).toFixed(1)} KB gzipped (budget ${BUDGET / 1024} KB)`);
if (largest.size > BUDGET) {
  console.error("frontend: the main page's largest script is over its budget");
  process.exit(1);
}
