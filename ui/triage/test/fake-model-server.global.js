// Starts the native fake model server (Anthropic, OpenAI and Ollama on loopback) once for
// the page tests and hands its address to them as "fakeModelBase" (null when the native
// build is missing: the tests that need it are then skipped with a warning).
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

export default async function setup({ provide }) {
  const bin = process.env.TOVRAND_FAKE_MODEL_SERVER ?? resolve(here, "../../../build/fake_model_server");
  if (!existsSync(bin)) {
    console.warn(`fake model server not built (${bin}): tests against it are skipped`);
    provide("fakeModelBase", null);
    return () => {};
  }
  const child = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("fake model server did not start")), 10_000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /PORT=(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    child.on("exit", (code) => fail(new Error(`fake model server exited with ${code}`)));
  });
  provide("fakeModelBase", `http://127.0.0.1:${port}`);
  return () => {
    child.stdin.end();
    child.kill();
  };
}
