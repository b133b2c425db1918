// Where the page benchmarks find the shared corpus, as the native ones do (common/corpus.hpp):
// the folder given (an argument or $TOVRAND_CORPUS_DIR), else "shared/corpus/eml" beside the
// checkout, else /work/shared/corpus/eml. None that holds .eml files is an error: a figure
// measured on other messages than the ones its line names means nothing.
import { readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const top = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

// Every .eml file under `dir`, sorted; empty when there is none or no such folder.
export function emlFiles(dir) {
  let names;
  try {
    names = readdirSync(dir);
  } catch {
    return [];
  }
  return names
    .flatMap((f) => {
      const p = join(dir, f);
      return statSync(p).isDirectory() ? emlFiles(p) : p.endsWith(".eml") ? [p] : [];
    })
    .sort();
}

export function corpusDir(given) {
  const env = process.env.TOVRAND_CORPUS_DIR;
  const tried = given ? [resolve(given)] : env ? [resolve(env)] : [resolve(top, "../shared/corpus/eml"), "/work/shared/corpus/eml"];
  const found = tried.find((d) => emlFiles(d).length > 0);
  if (!found) throw new Error(`no corpus: no .eml files in ${tried.join(", ")} (name the folder in TOVRAND_CORPUS_DIR)`);
  return found;
}
