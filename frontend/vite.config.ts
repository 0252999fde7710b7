import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const root = import.meta.dirname;
// The build passes where the generated list of bound methods and the built
// pages go; a plain `vite build` in this folder uses the default build tree.
const bound = process.env.KX_BOUND_TS ?? resolve(root, "../build/frontend/generated/bound.ts");
const outDir = process.env.KX_FRONTEND_OUT ?? resolve(root, "../build/frontend/dist");
const pages = ["index", "chat", "call", "viewer", "overlay", "crash"];

export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@kx/bound": bound } },
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    target: "safari16",
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rolldownOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(root, `${p}.html`)])),
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: [resolve(root, "src/test-setup.ts")],
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // The whole suite runs these beside the page tests on every core: a
    // render that takes 1 s alone took over the default 5 s there. The
    // limit only catches a case that hangs; waits end on their condition.
    testTimeout: 30_000,
  },
});
