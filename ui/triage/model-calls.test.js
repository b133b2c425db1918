import { afterEach, beforeEach, describe, expect, inject, it, vi } from "vitest";
import { installFakeNative } from "../test/fake-native.js";
import {
  callModel,
  callModelWithRetries,
  capBodyForModel,
  classifyProviderError,
  clearProviderErrorAfterSuccess,
  clearProviderErrorKind,
  extractAllJsonObjects,
  extractJsonObject,
  gateSnapshot,
  getProviderError,
  messageFingerprint,
  parseJsonReply,
  readTokenUsage,
  resetModelCallState,
  retryAfterMs,
  setProviderError,
  subscribeProviderError,
} from "./model-calls.js";
import { fakeModelServer, hangingUntilAborted, stubFetch, wire } from "./test/fake-model.js";

const anthropic = { provider: "anthropic", apiKey: "sk-ant", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" };
const openai = (model) => ({ provider: "openai", apiKey: "sk-openai", model, ollamaModel: "" });
const ollama = (ollamaModel = "qwen3") => ({ provider: "ollama", apiKey: "", model: "", ollamaModel });
const context = { subject: "Hello", to: "me@example.org", accountEmail: "me@example.org", bodyChars: 5, fingerprint: "0badf00d", promptChars: 6 };
const OK_JSON = '{"category":"newsletter","confidence":80,"reasoning":"digest"}';

// Inside the desktop shell: diagnostic lines travel to the fake bridge.
let native;
beforeEach(() => {
  resetModelCallState();
  globalThis.webkit = { messageHandlers: { tovrand: {} } };
  native = installFakeNative({ log_debug: () => null });
  globalThis.__TOVRAND_LAUNCH__ = {
    anthropicApiBase: "https://anthropic.test",
    openaiApiBase: "https://openai.test",
    ollamaBase: "http://localhost:11434",
  };
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete globalThis.webkit;
  delete globalThis.__TOVRAND_LAUNCH__;
});

const debugLines = () => native.calls.filter((c) => c.cmd === "log_debug").map((c) => c.args.message);

describe("retries on a fake clock", () => {
  beforeEach(() => vi.useFakeTimers());

  it("a 401 is terminal: one request, invalid_key set, no retry", async () => {
    const { requests } = stubFetch([{ status: 401, body: wire.openaiInvalidKey }]);
    const result = await callModelWithRetries("p", openai("gpt-4o"), undefined, "builtin", context);
    expect(result).toEqual({ status: "failed" });
    expect(requests).toHaveLength(1);
    expect(getProviderError()).toMatchObject({ provider: "openai", kind: "invalid_key" });
    const lines = debugLines();
    expect(lines.some((l) => l.startsWith("[tovrand:classifier] failure seen=1 attempt=1/3 provider=openai model=gpt-4o fingerprint=0badf00d"))).toBe(true);
    expect(lines.some((l) => l.includes(" non_retryable=true"))).toBe(true);
    expect(lines).toContain("[tovrand:classifier] terminal_failure pass=builtin attempt=1/3 not_retrying=deterministic");
    expect(lines.at(-1)).toBe(
      '[tovrand:classifier] final seen=1 status=failed attempts=1 provider=openai model=gpt-4o fingerprint=0badf00d subject="Hello" to="me@example.org" account="me@example.org" body_chars=5 prompt_chars=6',
    );
  });

  it("a 429 with Retry-After 120 waits the 30,000 ms cap", async () => {
    const { requests } = stubFetch([
      { status: 429, body: wire.anthropicError("rate_limit_error", "slow down"), headers: { "retry-after": "120" } },
      { body: wire.anthropic(OK_JSON) },
    ]);
    const done = callModelWithRetries("p", anthropic, undefined, "builtin", context);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    const result = await done;
    expect(requests).toHaveLength(2);
    expect(result.parsed).toEqual(JSON.parse(OK_JSON));
  });

  it("a 500 is retried after 1,000 ms and again after 2,000 ms, then fails", async () => {
    const err = () => ({ status: 500, body: wire.anthropicError("api_error", "Internal Server Error") });
    const { requests } = stubFetch([err(), err(), err()]);
    const done = callModelWithRetries("p", anthropic, undefined, "builtin", context);
    await vi.advanceTimersByTimeAsync(999);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(await done).toEqual({ status: "failed" });
    expect(requests).toHaveLength(3);
    // Retry-After is read from a 429 only.
    expect(console.warn).toHaveBeenCalledWith('[tovrand:classifier] retrying in 1000ms pass=builtin next_attempt=2/3 subject="Hello"');
  });

  it("the budget is asked before every attempt; a refusal on attempt 2 ends it", async () => {
    const { requests } = stubFetch([{ status: 503, body: "{}" }]);
    const budget = vi.fn().mockReturnValueOnce(true).mockReturnValueOnce(false);
    const done = callModelWithRetries("p", anthropic, undefined, "builtin", context, undefined, budget);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await done).toEqual({ status: "budget_exceeded" });
    expect(budget).toHaveBeenCalledTimes(2);
    expect(requests).toHaveLength(1);
    expect(debugLines()).toContain('[tovrand:classifier] budget_exceeded pass=builtin attempt=2/3 subject="Hello"');
  });

  it("an abort during the back-off is a timeout; an already aborted signal makes no attempt", async () => {
    const { requests } = stubFetch([{ status: 500, body: "{}" }]);
    const controller = new AbortController();
    const done = callModelWithRetries("p", anthropic, controller.signal, "builtin", context);
    await vi.advanceTimersByTimeAsync(400);
    controller.abort();
    expect(await done).toEqual({ status: "timed_out" });
    expect(requests).toHaveLength(1);

    const pre = new AbortController();
    pre.abort();
    expect(await callModelWithRetries("p", anthropic, pre.signal, "builtin", context)).toEqual({ status: "failed" });
    expect(requests).toHaveLength(1);
  });

  it("a reply without a JSON object is parse_failed after three attempts", async () => {
    const prose = () => ({ body: wire.anthropic("I think   this is\n a newsletter.") });
    stubFetch([prose(), prose(), prose()]);
    const done = callModelWithRetries("p", anthropic, undefined, "builtin", context);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(await done).toEqual({ status: "parse_failed" });
    expect(debugLines()).toContain(
      '[tovrand:classifier] parse_fallback seen=1 provider=anthropic model=claude-haiku-4-5-20251001 fingerprint=0badf00d subject="Hello" to="me@example.org" account="me@example.org" body_chars=5 prompt_chars=6 preview="I think this is a newsletter." json_candidate=null',
    );
  });

  it("the fifth call waits for a slot, and its 30 s timer starts only once it has one", async () => {
    const releases = [];
    const held = () => (init) => {
      const aborted = hangingUntilAborted(init);
      return Promise.race([aborted, new Promise((ok) => releases.push(() => ok({ body: wire.anthropic("x") })))]);
    };
    const { requests } = stubFetch([held(), held(), held(), held(), hangingUntilAborted]);
    const first = Promise.allSettled([1, 2, 3, 4].map(() => callModel("p", anthropic)));
    const fifth = callModel("p", anthropic);
    const fifthOutcome = fifth.then(() => "answered", (e) => e.name);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(requests).toHaveLength(4);
    expect(gateSnapshot()).toEqual({ active: 4, waiting: 1 });
    releases[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toHaveLength(5);
    // 20 s in the queue do not count: 29.9 s after winning the slot it is still running.
    await vi.advanceTimersByTimeAsync(29_900);
    let settled = false;
    fifthOutcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(await fifthOutcome).toBe("AbortError");
    // The other three ran into their own timers meanwhile.
    expect((await first).map((r) => r.status)).toEqual(["fulfilled", "rejected", "rejected", "rejected"]);
    expect(gateSnapshot()).toEqual({ active: 0, waiting: 0 });
  });
});

describe("provider clients", () => {
  it("the provider bases come from the launch globals, with the settings' defaults", async () => {
    const { requests } = stubFetch([{ body: wire.anthropic("a") }, { body: wire.openai("b") }, { body: wire.ollama("c") }]);
    globalThis.__TOVRAND_LAUNCH__ = { anthropicApiBase: "http://127.0.0.1:9/", openaiApiBase: 7 };
    await callModel("p", anthropic);
    await callModel("p", openai("gpt-4o"));
    delete globalThis.__TOVRAND_LAUNCH__;
    await callModel("p", ollama());
    expect(requests.map((r) => r.url)).toEqual([
      "http://127.0.0.1:9/v1/messages",
      "https://api.openai.com/v1/chat/completions",
      "http://localhost:11434/api/generate",
    ]);
  });

  it("OpenAI empty output cut by the token budget is terminal with its advice", async () => {
    stubFetch([
      {
        body: wire.openai("", "length", { prompt_tokens: 9, completion_tokens: 4000, completion_tokens_details: { reasoning_tokens: 4000 } }),
      },
    ]);
    const err = await callModel("p", openai("gpt-5-nano")).catch((e) => e);
    expect(err.name).toBe("TerminalModelError");
    expect(err.message).toBe(
      "OpenAI returned no content for gpt-5-nano: the completion token budget was exhausted before any output (4000 reasoning tokens). Raise GPT5_MAX_COMPLETION_TOKENS.",
    );
  });

  it("an Ollama failure names only the status; thinking models are told not to think", async () => {
    const { requests } = stubFetch([{ status: 404, body: { error: "model 'QwQ:32b' not found" } }, { body: wire.ollama("{}") }]);
    const err = await callModel("p", ollama("QwQ:32b")).catch((e) => e);
    expect(err.message).toBe("Ollama 404");
    expect(err.retryAfterMs).toBeNull();
    expect(requests[0].body.think).toBe(false);
    await callModel("p", ollama(" llama3.2 "), undefined, 200);
    expect(requests[1].body).toEqual({
      model: "llama3.2",
      prompt: "p",
      stream: false,
      keep_alive: "10m",
      options: { temperature: 0, top_p: 0.1, repeat_penalty: 1.1, num_predict: 200 },
    });
  });

  it("token usage adds up per model without losing concurrent increments", async () => {
    stubFetch([{ body: wire.anthropic("a") }, { body: wire.anthropic("b") }, { body: wire.ollama("c") }]);
    const updates = vi.fn();
    window.addEventListener("tovrand:usageUpdated", updates);
    await Promise.all([callModel("p", anthropic), callModel("p", anthropic), callModel("p", ollama())]);
    await new Promise((r) => setTimeout(r, 0));
    expect(readTokenUsage()).toEqual({ "claude-haiku-4-5-20251001": { inputTokens: 24, outputTokens: 6 } });
    expect(updates).toHaveBeenCalledTimes(2);
    window.removeEventListener("tovrand:usageUpdated", updates);
  });

  it("prompt and response lines reach log_debug only inside the desktop shell", async () => {
    stubFetch([{ body: wire.anthropic("hi") }, { body: wire.anthropic("hi") }]);
    await callModel("the prompt", anthropic, undefined, undefined, "rules");
    expect(debugLines()).toEqual([
      "[tovrand:classifier:prompt] label=rules provider=anthropic model=claude-haiku-4-5-20251001 chars=10\nthe prompt",
      "[tovrand:classifier:response] label=rules provider=anthropic model=claude-haiku-4-5-20251001 in=12 out=3 chars=2\nhi",
    ]);
    delete globalThis.webkit;
    await callModel("the prompt", anthropic);
    expect(debugLines()).toHaveLength(2);
  });
});

describe("against the fake model server", () => {
  const base = inject("fakeModelBase");
  const server = base ? fakeModelServer(base) : null;
  beforeEach(async () => {
    if (!server) return;
    await server.reset();
    globalThis.__TOVRAND_LAUNCH__ = server.launch();
  });

  it.skipIf(!base)("sends each provider's exact request", async () => {
    await callModel("Classify", anthropic);
    await callModel("Classify", openai("gpt-4o"));
    await callModel("Classify", openai("gpt-5-mini"));
    await callModel("Classify", ollama("qwen3"));
    const reqs = await server.requests();
    expect(reqs.map((r) => r.path)).toEqual(["/v1/messages", "/v1/chat/completions", "/v1/chat/completions", "/api/generate"]);
    expect(reqs[0].headers).toMatchObject({
      "x-api-key": "sk-ant",
      "anthropic-version": "2023-06-01",
      "anthropic-dangerous-direct-browser-access": "true",
    });
    expect(JSON.parse(reqs[0].body)).toEqual({
      model: "claude-haiku-4-5-20251001",
      max_tokens: 300,
      temperature: 0,
      messages: [{ role: "user", content: "Classify" }],
    });
    expect(reqs[1].headers.authorization).toBe("Bearer sk-openai");
    expect(JSON.parse(reqs[1].body)).toMatchObject({ max_tokens: 300, temperature: 0 });
    expect(JSON.parse(reqs[2].body)).toEqual({
      model: "gpt-5-mini",
      messages: [{ role: "user", content: "Classify" }],
      max_completion_tokens: 4000,
      reasoning_effort: "low",
    });
    expect(JSON.parse(reqs[3].body)).toMatchObject({ model: "qwen3", stream: false, think: false, options: { num_predict: 96 } });
  });

  it.skipIf(!base)("a gpt-5 model refusing reasoning_effort costs two requests once, then one", async () => {
    await server.configure({ rejectReasoningEffort: ["gpt-5-nano"] });
    expect((await callModel("p", openai("gpt-5-nano"))).text).toBe("OK");
    expect((await callModel("p", openai("gpt-5-nano"))).text).toBe("OK");
    const bodies = (await server.requests()).map((r) => JSON.parse(r.body));
    expect(bodies.map((b) => "reasoning_effort" in b)).toEqual([true, false, false]);
    expect(debugLines()).toContain(
      "[tovrand:classifier] openai_reasoning_effort_unsupported model=gpt-5-nano retrying_without=reasoning_effort",
    );
  });

  it.skipIf(!base)("a rejected key is terminal and shows the service's error text", async () => {
    await server.configure({ validKey: "sk-right" });
    const result = await callModelWithRetries("p", anthropic, undefined, "builtin", context);
    expect(result).toEqual({ status: "failed" });
    expect(await server.requests()).toHaveLength(1);
    expect(getProviderError()).toMatchObject({ provider: "anthropic", kind: "invalid_key" });
    expect(getProviderError().detail).toContain("Anthropic 401: ");
    expect(getProviderError().detail).toContain("invalid x-api-key");
  });
});

describe("JSON extraction", () => {
  it.each([
    ["think block, then fenced json", '<THINK>\n{"category":"spam"}\n</think>\n```json\n{"category":"commerce","confidence":88}\n```', { category: "commerce", confidence: 88 }],
    ["prose and unescaped quotes", 'Sure! {"category":"marketing","confidence":70,"reasoning":"It says "50% off" today"}', { category: "marketing", confidence: 70, reasoning: 'It says "50% off" today' }],
    ["unbalanced brace, then an object", 'Result: { not closed {"category":"travel","confidence":91}', { category: "travel", confidence: 91 }],
    ["braces inside strings", '{"reasoning":"uses {braces} and \\"quotes\\"","confidence":5}', { reasoning: 'uses {braces} and "quotes"', confidence: 5 }],
    ["first bad candidate skipped", '{oops} then {"a":1}', { a: 1 }],
  ])("%s", (_, reply, expected) => {
    expect(JSON.parse(extractJsonObject(reply))).toEqual(expected);
    expect(parseJsonReply(reply)).toEqual(expected);
  });

  it("finds nothing, or every object", () => {
    expect(extractJsonObject("no json here")).toBeNull();
    expect(() => parseJsonReply("nope")).toThrow("Could not parse LLM response: nope");
    expect(extractAllJsonObjects('{"id":"a"} text {"id":"b","x":{"y":1}} {bad}')).toEqual([{ id: "a" }, { id: "b", x: { y: 1 } }]);
  });
});

describe("small pieces", () => {
  it("reads Retry-After seconds with a cap", () => {
    expect([retryAfterMs("120"), retryAfterMs("1.5"), retryAfterMs("0"), retryAfterMs(null), retryAfterMs("-3"), retryAfterMs("Wed, 21 Oct 2026 07:28:00 GMT")]).toEqual([
      30_000, 1_500, 0, null, null, null,
    ]);
  });

  it.each([
    ["OpenAI 429: You exceeded your current quota, please check your plan", "openai", "insufficient_quota"],
    ['Anthropic 400: {"error":{"message":"Your credit balance is too low"}}', "anthropic", "insufficient_quota"],
    ["OpenAI 401: Incorrect API key provided", "openai", "invalid_key"],
    ["Anthropic 401: invalid x-api-key", "anthropic", "invalid_key"],
    ["OpenAI 401: something else", "openai", null],
    ["Ollama 401", "ollama", null],
    ["OpenAI 500: invalid", "openai", null],
  ])("classifies %j", (text, provider, kind) => {
    expect(classifyProviderError(text, provider)).toBe(kind);
  });

  it("provider error state keeps the first detail and budget kinds survive a success", () => {
    const heard = vi.fn();
    const stop = subscribeProviderError(heard);
    setProviderError("openai", "invalid_key", "first");
    setProviderError("openai", "invalid_key", "second");
    expect(getProviderError()).toEqual({ provider: "openai", kind: "invalid_key", detail: "first" });
    expect(heard).toHaveBeenCalledTimes(1);
    clearProviderErrorAfterSuccess();
    expect(getProviderError()).toBeNull();
    setProviderError("openai", "budget_exhausted", "budget");
    clearProviderErrorAfterSuccess();
    clearProviderErrorKind("invalid_key");
    expect(getProviderError()?.kind).toBe("budget_exhausted");
    clearProviderErrorKind("budget_exhausted");
    expect(getProviderError()).toBeNull();
    stop();
  });

  it("caps the body at 12,000 characters", () => {
    const words = (n) => `${"word ".repeat(n / 5).trim()}x`;
    const exact = capBodyForModel(words(12_000));
    expect(exact).toMatchObject({ wasTruncated: false, attachments: [], imageOnly: false, emptyBody: false });
    expect(exact.text).toHaveLength(12_000);
    const long = capBodyForModel(`${words(12_000)}yz`);
    expect(long.wasTruncated).toBe(true);
    expect(long.text).toBe(`${words(12_000)}\n[truncated]`);
  });

  it("fingerprints ignore case and blanks of headers, not of the body", () => {
    const a = messageFingerprint(" A@X.org ", "Hi", "me@y.org", "Me@y.org", "Body");
    expect(a).toMatch(/^[0-9a-f]{8}$/);
    expect(messageFingerprint("a@x.org", "hi", "ME@Y.ORG", "me@y.org", "Body")).toBe(a);
    expect(messageFingerprint("a@x.org", "hi", "me@y.org", "me@y.org", "body")).not.toBe(a);
    // FNV-1a of four separators alone.
    expect(messageFingerprint("", "", "", "", "")).toBe(fnv("\u241F\u241F\u241F\u241F"));
  });
});

function fnv(text) {
  let h = 0x811c9dc5;
  for (const ch of text) {
    h ^= ch.charCodeAt(0);
    h = Number((BigInt(h) * 16777619n) & 0xffffffffn);
  }
  return h.toString(16).padStart(8, "0");
}
