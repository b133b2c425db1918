// Shared pieces of the triage engine's tests: the model configurations, a fetch stub that
// answers Anthropic requests by what the prompt asks, and a fake native side inside the
// desktop shell (so diagnostic lines are recorded).
import { vi } from "vitest";
import { installFakeNative } from "../../test/fake-native.js";
import { resetModelCallState } from "../model-calls.js";
import { stubFetch, wire } from "./fake-model.js";

export const anthropic = { provider: "anthropic", apiKey: "sk-ant", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" };
export const ollama = (ollamaModel) => ({ provider: "ollama", apiKey: "", model: "", ollamaModel });

export function setUpShell(handlers = {}) {
  resetModelCallState();
  globalThis.webkit = { messageHandlers: { tovrand: {} } };
  globalThis.__TOVRAND_LAUNCH__ = { anthropicApiBase: "https://anthropic.test", openaiApiBase: "https://openai.test", ollamaBase: "http://ollama.test" };
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const native = installFakeNative({ log_debug: () => null, ...handlers });
  native.debugLines = () => native.calls.filter((c) => c.cmd === "log_debug").map((c) => c.args.message);
  return native;
}

export function tearDownShell() {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete globalThis.webkit;
  delete globalThis.__TOVRAND_LAUNCH__;
}

// The prompt text of a recorded model request, whatever the provider.
export function promptOf(request) {
  const b = request.body ?? {};
  return b.messages?.[0]?.content ?? b.prompt ?? "";
}

// Every model request is answered by `reply(prompt, request)`: a reply text (wrapped in the
// provider's wire format), an {status, body} answer, or a promise of either.
export function modelByPrompt(reply, count = 64) {
  const answer = async (init) => {
    const body = JSON.parse(init.body);
    const prompt = body.messages?.[0]?.content ?? body.prompt ?? "";
    const out = await reply(prompt, body, init);
    if (out === undefined || out === null) return undefined;
    if (typeof out === "string") {
      return { body: body.prompt !== undefined ? wire.ollama(out) : wire.anthropic(out) };
    }
    return out;
  };
  return stubFetch(Array.from({ length: count }, () => answer));
}

export const json = (category, confidence, reasoning = "quoted phrase") => JSON.stringify({ category, confidence, reasoning });

// A fake model server of this test file's own: the shared one is reset by other files
// running at the same time. Null when the native build is missing. `args` are the launcher's
// flags ("--classify" answers prompts by the message's keywords).
export async function startOwnFakeModelServer(args = []) {
  const { spawn } = await import("node:child_process");
  const { existsSync } = await import("node:fs");
  const { dirname, resolve } = await import("node:path");
  const { fileURLToPath } = await import("node:url");
  const here = dirname(fileURLToPath(import.meta.url));
  const bin = process.env.TOVRAND_FAKE_MODEL_SERVER ?? resolve(here, "../../../build/fake_model_server");
  if (!existsSync(bin)) return null;
  const child = spawn(bin, args, { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((ok, fail) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /PORT=(\d+)/.exec(out);
      if (m) ok(Number(m[1]));
    });
    child.on("exit", (code) => fail(new Error(`fake model server exited with ${code}`)));
  });
  return {
    base: `http://127.0.0.1:${port}`,
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}
