// The shared corpus's messages for the Inbox Cleaner benchmarks, as text (latin1 keeps every
// byte), in a stable order; the folder (else found as every benchmark finds it) and the
// message count come from the command line.
import { readFileSync } from "node:fs";
import { corpusDir, emlFiles } from "../common/corpus.mjs";

export function corpusArgs(argv = process.argv) {
  const corpus = corpusDir(argv[2]);
  const count = Number(argv[3] ?? 1500);
  return { count, texts: emlFiles(corpus).map((f) => readFileSync(f, "latin1")) };
}
