// The page's own source files (not tests, fakes or build output), for checks that read
// the code itself.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const SKIP_DIRS = new Set(["node_modules", "dist", "test", "e2e", "test-artifacts", "public"]);

export function pageSources() {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (!SKIP_DIRS.has(entry.name)) walk(full);
      } else if (/\.(js|jsx|mjs)$/.test(entry.name) && !/\.test\.jsx?$/.test(entry.name) && dir !== uiDir) {
        out.push({ path: relative(uiDir, full).split("\\").join("/"), text: readFileSync(full, "utf8") });
      }
    }
  };
  walk(uiDir);
  return out;
}
