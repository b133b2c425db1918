// Bundles the page into dist/: the entry script (an ES module) and one style sheet under
// assets/, the chunks that load only on demand (the product analytics client) under
// assets/chunks/, the images they use, and the pages.
import { build } from "esbuild";
import { cpSync, mkdirSync, readFileSync, rmSync } from "node:fs";

// The application's version has one source: the project's VERSION in CMakeLists.txt.
const cmake = readFileSync("../CMakeLists.txt", "utf8");
const version = /^project\(\s*tovrand\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)\b/m.exec(cmake)?.[1];
if (!version) throw new Error("CMakeLists.txt has no project(tovrand VERSION x.y.z) line");

rmSync("dist", { recursive: true, force: true });
mkdirSync("dist/assets", { recursive: true });
await build({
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
});
cpSync("public", "dist", { recursive: true });
