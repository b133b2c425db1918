// Test helpers for model calls: the control path of the native fake model server, and a
// fetch stub that answers with the same wire format (statuses, bodies, Retry-After) for
// tests that run on a fake clock.
import { vi } from "vitest";

export function fakeModelServer(base) {
  const post = (what, body) =>
    fetch(`${base}/__control/${what}`, { method: "POST", body: JSON.stringify(body ?? {}) }).then((r) => r.json());
  return {
    base,
    reset: () => post("reset"),
    script: (route, answer) => post("script", { route, ...answer }),
    configure: (settings) => post("config", settings),
    requests: () => fetch(`${base}/__control/requests`).then((r) => r.json()),
    launch: () => ({ anthropicApiBase: base, openaiApiBase: base, ollamaBase: base }),
  };
}

export const wire = {
  anthropic: (text, usage = { input_tokens: 12, output_tokens: 3 }) => ({
    id: "msg_01FakeModelServer",
    type: "message",
    role: "assistant",
    content: [{ type: "text", text }],
    stop_reason: "end_turn",
    usage,
  }),
  openai: (content, finishReason = "stop", usage = { prompt_tokens: 20, completion_tokens: 4 }) => ({
    id: "chatcmpl-FakeModelServer",
    object: "chat.completion",
    choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: finishReason }],
    usage,
  }),
  ollama: (response) => ({ model: "qwen3", response, done: true, done_reason: "stop" }),
  openaiInvalidKey: {
    error: {
      message: "Incorrect API key provided: sk-b*****1234. You can find your API key at https://platform.openai.com/account/api-keys.",
      type: "invalid_request_error",
      param: null,
      code: "invalid_api_key",
    },
  },
  anthropicError: (type, message) => ({ type: "error", error: { type, message } }),
};

// Answers fetches in order from `answers` ({status, body, headers} or a function returning a
// promise of one); records each request's url and parsed JSON body.
export function stubFetch(answers) {
  const requests = [];
  const queue = [...answers];
  const fn = vi.fn(async (url, init = {}) => {
    requests.push({ url: String(url), init, body: init.body ? JSON.parse(init.body) : null });
    let a = queue.shift();
    if (typeof a === "function") a = await a(init);
    if (!a) throw new TypeError("fetch failed");
    if (init.signal?.aborted) throw new DOMException("The operation was aborted.", "AbortError");
    const body = typeof a.body === "string" ? a.body : JSON.stringify(a.body ?? {});
    return new Response(body, { status: a.status ?? 200, headers: a.headers ?? { "content-type": "application/json" } });
  });
  vi.stubGlobal("fetch", fn);
  return { fn, requests };
}

// A fetch that never answers until its signal aborts (a stalled server).
export function hangingUntilAborted(init) {
  return new Promise((_, reject) => {
    init.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
  });
}
