// Bundles the page into dist/: the entry script (an ES module) and one style sheet under
// assets/, the chunks under assets/chunks/ (the code the entry shares with the views that
// load when their tab opens, those views, and the product analytics client, loaded only on
// demand), the images they use, and the pages.
import { build } from "esbuild";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";

// The application's version has one source: the project's VERSION in CMakeLists.txt.
const cmake = readFileSync("../CMakeLists.txt", "utf8");
const version = /^project\(\s*tovrand\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)\b/m.exec(cmake)?.[1];
if (!version) throw new Error("CMakeLists.txt has no project(tovrand VERSION x.y.z) line");

rmSync("dist", { recursive: true, force: true });
mkdirSync("dist/assets", { recursive: true });
const result = await build({
  entryPoints: { app: "app/main.jsx" },
  bundle: true,
  minify: true,
  jsx: "automatic",
  format: "esm",
  splitting: true,
  chunkNames: "chunks/[name]-[hash]",
  target: "es2022",
  define: { "process.env.NODE_ENV": '"production"', __APP_VERSION__: JSON.stringify(version) },
  outdir: "dist/assets",
  publicPath: "/assets",
  assetNames: "[name]-[hash]",
  loader: { ".png": "file", ".svg": "file" },
  logLevel: "warning",
  metafile: true,
});
cpSync("public", "dist", { recursive: true });

// The chunks the entry imports at start (code it shares with views that load later) are
// named in the page as module preloads, so they are fetched beside the entry script, not
// only once it has been parsed.
const outputs = result.metafile.outputs;
const atStart = new Set();
const pending = ["dist/assets/app.js"];
while (pending.length > 0) {
  for (const { path, kind } of outputs[pending.pop()]?.imports ?? []) {
    if (kind !== "import-statement" || atStart.has(path)) continue;
    atStart.add(path);
    pending.push(path);
  }
}
const preloads = [...atStart]
  .sort()
  .map((path) => `<link rel="modulepreload" href="/${path.replace(/^dist\//, "")}">`)
  .join("\n");
const page = readFileSync("dist/index.html", "utf8");
const entryTag = '<script type="module" src="/assets/app.js"></script>';
if (!page.includes(entryTag)) throw new Error("index.html does not load /assets/app.js as a module");
writeFileSync("dist/index.html", preloads ? page.replace(entryTag, `${entryTag}\n${preloads}`) : page);
