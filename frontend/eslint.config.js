// The lint holds the import directions of the source tree:
//   shell/ and windows/ compose areas; an area never imports another area;
//   ui/, bridge/, i18n/ and styles/ import no area, and nothing imports
//   shell/ or windows/ but the entries;
//   only bridge/ touches window.go and window.runtime;
//   only ui/markup.ts cleans outside markup and only ui/Markup shows it;
//   no index files that re-export a folder.
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import { dirname, join, relative, resolve, sep, basename } from "node:path";

const srcDir = resolve(import.meta.dirname, "src");

// "areas/settings/api.ts" → ["areas", "settings"]; "shell/App.tsx" → ["shell"].
function layerOf(file) {
  const rel = relative(srcDir, file).split(sep);
  if (rel[0] === "..") return null;
  if (rel[0] === "areas") return { top: "areas", area: rel[1] };
  return { top: rel.length > 1 ? rel[0] : "root", area: null };
}

function importError(from, to) {
  if (!from || !to) return null;
  if (from.top === "areas" && to.top === "areas" && from.area !== to.area)
    return `the area "${from.area}" imports the area "${to.area}": move what they share into ui/ or bridge/`;
  if (["ui", "bridge", "i18n", "styles"].includes(from.top) && to.top === "areas")
    return `${from.top}/ imports an area`;
  if ((to.top === "shell" || to.top === "windows") && from.top !== to.top && from.top !== "root")
    return `${from.top}/ imports ${to.top}/, which only composes`;
  if (from.top === "areas" && (to.top === "shell" || to.top === "windows"))
    return `an area imports ${to.top}/`;
  return null;
}

const directions = {
  meta: { type: "problem", schema: [] },
  create(context) {
    const file = context.filename;
    const from = layerOf(file);
    function check(node) {
      const specifier = node.source && node.source.value;
      if (specifier === "dompurify" && relative(srcDir, file) !== join("ui", "markup.ts")) {
        context.report({ node, message: "outside markup is cleaned only by ui/markup.ts (sanitizeHtml)" });
        return;
      }
      if (typeof specifier !== "string" || !specifier.startsWith(".")) return;
      const target = resolve(dirname(file), specifier);
      if (/(^|\/)index(\.tsx?)?$/.test(specifier)) {
        context.report({ node, message: "import the file itself, not a folder's index" });
        return;
      }
      const msg = importError(from, layerOf(target));
      if (msg) context.report({ node, message: msg });
    }
    return {
      ImportDeclaration: check,
      ExportNamedDeclaration: check,
      ExportAllDeclaration: check,
      ImportExpression(node) {
        if (node.source.type === "Literal") check({ source: node.source, ...node });
      },
      Program(node) {
        if (/^index\.tsx?$/.test(basename(file)))
          context.report({ node, message: "no index files: they re-export a folder" });
      },
      JSXAttribute(node) {
        // Raw HTML reaches the page only through ui/Markup, which takes
        // nothing but sanitised markup.
        if (node.name.name === "dangerouslySetInnerHTML" && relative(srcDir, file) !== join("ui", "Markup.tsx") && !/\.test\.tsx?$/.test(file))
          context.report({ node, message: "raw HTML is shown only by ui/Markup" });
      },
      MemberExpression(node) {
        // The bridge, and the tests' stand-in for the web view's script.
        if (from && (from.top === "bridge" || from.top === "test")) return;
        // A unit test may set up the bridge it fakes.
        if (/\.test\.tsx?$/.test(file)) return;
        if (node.object.type === "Identifier" && node.object.name === "window" && node.property.type === "Identifier" &&
            (node.property.name === "go" || node.property.name === "runtime"))
          context.report({ node, message: "the back end is reached only through bridge/" });
      },
    };
  },
};

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [tseslint.configs.recommended],
    plugins: { kx: { rules: { directions } }, "react-hooks": reactHooks },
    rules: {
      "kx/directions": "error",
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", ignoreRestSiblings: true }],
    },
  },
);
