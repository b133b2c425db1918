// Bundles the page into dist/: one script and one style sheet under assets/, plus the pages.
import { build } from "esbuild";
import { cpSync, mkdirSync, rmSync } from "node:fs";

rmSync("dist", { recursive: true, force: true });
mkdirSync("dist/assets", { recursive: true });
await build({
  entryPoints: { app: "app/main.jsx" },
  bundle: true,
  minify: true,
  jsx: "automatic",
  format: "iife",
  target: "es2022",
  define: { "process.env.NODE_ENV": '"production"' },
  outdir: "dist/assets",
  loader: { ".png": "file", ".svg": "file" },
  logLevel: "warning",
});
cpSync("public", "dist", { recursive: true });
