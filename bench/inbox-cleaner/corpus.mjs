// The shared corpus's messages for the Inbox Cleaner benchmarks, as text (latin1 keeps every
// byte), in a stable order; the folder and the message count come from the command line.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";

export function corpusArgs(argv = process.argv) {
  const corpus = resolve(argv[2] ?? "../shared/corpus/eml");
  const count = Number(argv[3] ?? 1500);
  const walk = (dir) => readdirSync(dir).flatMap((f) => (statSync(join(dir, f)).isDirectory() ? walk(join(dir, f)) : [join(dir, f)]));
  const files = walk(corpus).filter((f) => f.endsWith(".eml")).sort();
  if (files.length === 0) throw new Error(`no .eml files in ${corpus}`);
  return { count, texts: files.map((f) => readFileSync(f, "latin1")) };
}
