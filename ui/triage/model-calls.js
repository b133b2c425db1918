// Every model call of the page: the three provider clients, the one entry point with its
// page-wide gate of four calls and 30 s timer, the retrying wrapper used by
// classification, JSON extraction from free-form replies, the body cap, token usage and
// the provider-error state the banner shows.
import { useSyncExternalStore } from "react";
import { invoke, isNativeShell } from "../app/native.js";
import { launchGlobals } from "../app/launch-globals.js";
import { promptBodyText, readableBodyText } from "../mail/body-text.js";
import { replaceBlocks } from "../mail/header-address.js";

export const MAX_IN_FLIGHT = 4;
export const CALL_TIMEOUT_MS = 30_000;
export const MAX_ATTEMPTS = 3;
export const RETRY_AFTER_CAP_MS = 30_000;
export const BODY_CAP_CHARS = 12_000;
export const TERMINAL_ERROR_NAME = "TerminalModelError";
export const NON_RETRYABLE_STATUSES = new Set([400, 401, 402, 403, 404, 405, 409, 410, 413, 415, 422, 451]);
export const PROVIDER_NAMES = Object.freeze({ openai: "OpenAI", anthropic: "Anthropic", ollama: "Ollama" });
const USAGE_KEY = "tovrand:usageStats";
export const USAGE_EVENT = "tovrand:usageUpdated";

// ---- diagnostic lines -------------------------------------------------------------------

// Diagnostic lines go to the native side, which accepts and drops them; outside the desktop
// shell (a browser preview) there is nobody to send them to.
export function logDebug(line) {
  if (!isNativeShell()) return;
  try {
    invoke("log_debug", { message: String(line) }).catch(() => {});
  } catch {
    // never let a diagnostic line break a call
  }
}

// ---- page-lifetime state ----------------------------------------------------------------

const state = {
  gate: { active: 0, waiters: [] },
  refusesReasoningEffort: new Set(),
  seen: new Map(),
  usageChain: Promise.resolve(),
};

// Tests only.
export function resetModelCallState() {
  state.gate = { active: 0, waiters: [] };
  state.refusesReasoningEffort = new Set();
  state.seen = new Map();
  state.usageChain = Promise.resolve();
  providerError.value = null;
  providerError.listeners.clear();
}

export function gateSnapshot() {
  return { active: state.gate.active, waiting: state.gate.waiters.length };
}

function acquireSlot() {
  if (state.gate.active < MAX_IN_FLIGHT) {
    state.gate.active += 1;
    return Promise.resolve();
  }
  return new Promise((resolve) => state.gate.waiters.push(resolve));
}

// A freed slot passes straight to the longest waiter.
function releaseSlot() {
  const next = state.gate.waiters.shift();
  if (next) next();
  else state.gate.active -= 1;
}

// ---- errors -------------------------------------------------------------------------------

export class ClassifierHttpError extends Error {
  constructor(message, status, retryAfterMs = null) {
    super(message);
    this.status = status;
    this.retryAfterMs = retryAfterMs;
    this.name = status === 401 || status === 403 ? TERMINAL_ERROR_NAME : "ClassifierHttpError";
  }
}

function terminalError(message) {
  const e = new Error(message);
  e.name = TERMINAL_ERROR_NAME;
  return e;
}

// Seconds, from a 429 only; at most 30 s.
export function retryAfterMs(value) {
  if (typeof value !== "string" || !/^\s*\d+(?:\.\d+)?\s*$/.test(value)) return null;
  const seconds = Number(value);
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  return Math.min(RETRY_AFTER_CAP_MS, Math.round(seconds * 1000));
}

async function httpError(provider, res) {
  const body = await res.text().catch(() => "");
  const wait = res.status === 429 ? retryAfterMs(res.headers.get("retry-after")) : null;
  return new ClassifierHttpError(`${provider} ${res.status}: ${body}`, res.status, wait);
}

function isAbort(e) {
  return e?.name === "AbortError" || e?.name === "TimeoutError";
}

// ---- provider clients ---------------------------------------------------------------------

export function modelNameOf(config) {
  return config?.provider === "ollama" ? String(config?.ollamaModel ?? "").trim() : String(config?.model ?? "");
}

const count = (v) => (Number.isFinite(v) ? v : 0);

async function callAnthropic(prompt, config, signal) {
  const res = await fetch(`${launchGlobals().anthropicApiBase}/v1/messages`, {
    method: "POST",
    headers: {
      "x-api-key": config.apiKey ?? "",
      "anthropic-version": "2023-06-01",
      "content-type": "application/json",
      // Required of calls made from a browser page.
      "anthropic-dangerous-direct-browser-access": "true",
    },
    body: JSON.stringify({
      model: config.model,
      max_tokens: 300,
      temperature: 0,
      messages: [{ role: "user", content: prompt }],
    }),
    signal,
  });
  if (!res.ok) throw await httpError("Anthropic", res);
  const data = await res.json();
  const text = data?.content?.[0]?.text;
  if (typeof text !== "string") throw new Error("Anthropic reply has no text content");
  return { text, inputTokens: count(data?.usage?.input_tokens), outputTokens: count(data?.usage?.output_tokens) };
}

function openaiBody(prompt, model) {
  const body = { model, messages: [{ role: "user", content: prompt }] };
  if (model.startsWith("gpt-5")) {
    body.max_completion_tokens = 4000;
    if (!state.refusesReasoningEffort.has(model)) body.reasoning_effort = "low";
  } else {
    body.max_tokens = 300;
    body.temperature = 0;
  }
  return body;
}

async function callOpenAI(prompt, config, signal) {
  const model = String(config.model ?? "");
  const send = (body) =>
    fetch(`${launchGlobals().openaiApiBase}/v1/chat/completions`, {
      method: "POST",
      headers: { Authorization: `Bearer ${config.apiKey ?? ""}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal,
    });
  const body = openaiBody(prompt, model);
  let res = await send(body);
  if (!res.ok) {
    const text = await res.text().catch(() => "");
    if (res.status === 400 && "reasoning_effort" in body && text.includes("reasoning_effort")) {
      logDebug(`[tovrand:classifier] openai_reasoning_effort_unsupported model=${model} retrying_without=reasoning_effort`);
      state.refusesReasoningEffort.add(model);
      delete body.reasoning_effort;
      res = await send(body);
      if (!res.ok) throw await httpError("OpenAI", res);
    } else {
      const wait = res.status === 429 ? retryAfterMs(res.headers.get("retry-after")) : null;
      throw new ClassifierHttpError(`OpenAI ${res.status}: ${text}`, res.status, wait);
    }
  }
  const data = await res.json();
  const choice = Array.isArray(data?.choices) ? data.choices[0] : undefined;
  if (!choice || typeof choice !== "object") throw new Error("OpenAI reply has no choices");
  const content = choice?.message?.content;
  const text = typeof content === "string" ? content : "";
  if (text === "" && choice.finish_reason === "length") {
    const reasoning = count(data?.usage?.completion_tokens_details?.reasoning_tokens);
    throw terminalError(
      `OpenAI returned no content for ${model}: the completion token budget was exhausted before any output` +
        (reasoning ? ` (${reasoning} reasoning tokens)` : "") +
        ". Raise GPT5_MAX_COMPLETION_TOKENS.",
    );
  }
  return { text, inputTokens: count(data?.usage?.prompt_tokens), outputTokens: count(data?.usage?.completion_tokens) };
}

// Thinking models spend their whole budget thinking unless told not to.
const THINKING_MODELS = /qwen3|qwq|deepseek-r1/i;

async function callOllama(prompt, config, signal, numPredict = 96) {
  const model = String(config.ollamaModel ?? "").trim();
  const body = {
    model,
    prompt,
    stream: false,
    keep_alive: "10m",
    options: { temperature: 0, top_p: 0.1, repeat_penalty: 1.1, num_predict: numPredict },
  };
  if (THINKING_MODELS.test(model)) body.think = false;
  const res = await fetch(`${launchGlobals().ollamaBase}/api/generate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal,
  });
  if (!res.ok) throw new ClassifierHttpError(`Ollama ${res.status}`, res.status, null);
  const data = await res.json();
  if (typeof data?.response !== "string") throw new Error("Ollama reply has no response text");
  return { text: data.response, inputTokens: 0, outputTokens: 0 };
}

function callProvider(prompt, config, signal, numPredict) {
  switch (config?.provider) {
    case "anthropic":
      return callAnthropic(prompt, config, signal);
    case "openai":
      return callOpenAI(prompt, config, signal);
    case "ollama":
      return callOllama(prompt, config, signal, numPredict ?? 96);
    default:
      return Promise.reject(new Error(`Unsupported model provider: ${config?.provider}`));
  }
}

// ---- the one entry point --------------------------------------------------------------------

const printedName = (config) => modelNameOf(config) || "(unknown)";

export async function callModel(prompt, config, signal, numPredict, label = "call") {
  const provider = config?.provider;
  logDebug(
    `[tovrand:classifier:prompt] label=${label} provider=${provider} model=${printedName(config)} chars=${prompt.length}\n${prompt}`,
  );
  await acquireSlot();
  // The timer starts once a slot is won: waiting for the gate is not the call's time.
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), CALL_TIMEOUT_MS);
  const onAbort = () => controller.abort();
  if (signal?.aborted) controller.abort();
  else signal?.addEventListener?.("abort", onAbort, { once: true });
  try {
    const reply = await callProvider(prompt, config, controller.signal, numPredict);
    const name = modelNameOf(config);
    if (name && (reply.inputTokens || reply.outputTokens)) recordTokenUsage(name, reply.inputTokens, reply.outputTokens);
    logDebug(
      `[tovrand:classifier:response] label=${label} provider=${provider} model=${printedName(config)} in=${reply.inputTokens} out=${reply.outputTokens} chars=${reply.text.length}\n${reply.text}`,
    );
    return reply;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener?.("abort", onAbort);
    releaseSlot();
  }
}

// ---- retries --------------------------------------------------------------------------------

function seen(key) {
  const n = (state.seen.get(key) ?? 0) + 1;
  state.seen.set(key, n);
  return n;
}

function contextMembers(config, context) {
  const c = context ?? {};
  return (
    ` provider=${config?.provider} model=${printedName(config)} fingerprint=${c.fingerprint ?? ""}` +
    ` subject=${JSON.stringify(c.subject ?? "")} to=${JSON.stringify(c.to ?? "")} account=${JSON.stringify(c.accountEmail ?? "")}` +
    ` body_chars=${c.bodyChars ?? 0} prompt_chars=${c.promptChars ?? 0}`
  );
}

// Resolves true after the delay, false when the signal aborts first.
function wait(ms, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve(false);
    const onAbort = () => {
      clearTimeout(timer);
      resolve(false);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener?.("abort", onAbort);
      resolve(true);
    }, ms);
    signal?.addEventListener?.("abort", onAbort, { once: true });
  });
}

export async function callModelWithRetries(
  prompt,
  config,
  signal,
  pass,
  context,
  numPredict,
  consumeBudget,
  quiet = false,
) {
  const lines = [];
  const fp = context?.fingerprint ?? "";
  const subject = JSON.stringify(context?.subject ?? "");
  const members = contextMembers(config, context);
  const attemptLine = (event, n, detail) =>
    `[tovrand:classifier] ${event} seen=${seen(`${event}:${fp}`)} attempt=${n}/${MAX_ATTEMPTS}${members}${detail}`;
  let status = "failed";
  let attempts = 0;
  for (let n = 1; n <= MAX_ATTEMPTS && !signal?.aborted; n++) {
    // Asked before every attempt, so a retry costs budget too.
    if (consumeBudget && !(await consumeBudget())) {
      status = "budget_exceeded";
      lines.push(`[tovrand:classifier] budget_exceeded pass=${pass} attempt=${n}/${MAX_ATTEMPTS} subject=${subject}`);
      break;
    }
    attempts = n;
    let retryDelay = null;
    let nonRetryable = false;
    try {
      const reply = await callModel(prompt, config, signal, numPredict, pass);
      if (!quiet) clearProviderErrorAfterSuccess();
      const json = extractJsonObject(reply.text);
      if (json !== null) return { parsed: JSON.parse(json), rawText: reply.text };
      status = "parse_failed";
      const preview = reply.text.replace(/\s+/g, " ").trim().slice(0, 300);
      lines.push(
        `[tovrand:classifier] parse_fallback seen=${seen(`parse_fallback:${fp}`)}${members} preview=${JSON.stringify(preview)} json_candidate=null`,
      );
      lines.push(attemptLine("parse_failed", n, ` pass=${pass}`));
    } catch (e) {
      const timedOut = !!signal?.aborted || isAbort(e);
      status = timedOut ? "timed_out" : "failed";
      const message = String(e?.message ?? e);
      const terminal = !timedOut && e?.name === TERMINAL_ERROR_NAME;
      if (e instanceof ClassifierHttpError) {
        nonRetryable = NON_RETRYABLE_STATUSES.has(e.status);
        if (e.status === 429) retryDelay = e.retryAfterMs;
      }
      if (!timedOut && !quiet) {
        const kind = classifyProviderError(message, config?.provider);
        if (kind) setProviderError(config.provider, kind, message);
      }
      const detail = timedOut
        ? ` pass=${pass}`
        : ` pass=${pass} error=${JSON.stringify(message)}${nonRetryable ? " non_retryable=true" : ""}`;
      lines.push(attemptLine(timedOut ? "timeout" : "failure", n, detail));
      if (terminal) {
        lines.push(`[tovrand:classifier] terminal_failure pass=${pass} attempt=${n}/${MAX_ATTEMPTS} not_retrying=deterministic`);
        break;
      }
    }
    if (signal?.aborted || nonRetryable) break;
    if (n < MAX_ATTEMPTS) {
      const delay = retryDelay ?? 1000 * 2 ** (n - 1);
      console.warn(
        `[tovrand:classifier] retrying in ${delay}ms pass=${pass} next_attempt=${n + 1}/${MAX_ATTEMPTS} subject=${subject}`,
      );
      if (!(await wait(delay, signal))) {
        status = "timed_out";
        break;
      }
    }
  }
  lines.push(
    `[tovrand:classifier] final seen=${seen(`final:${fp}:${status}`)} status=${status} attempts=${attempts}${members}`,
  );
  for (const line of lines) logDebug(line);
  return { status };
}

// ---- JSON extraction ------------------------------------------------------------------------

function cleanReply(reply) {
  let text = replaceBlocks(String(reply ?? ""), /<think>/gi, /<\/think>/gi, "").trim();
  if (text.startsWith("```")) {
    text = text.replace(/^```(?:json)?\s*/i, "");
    if (text.endsWith("```")) text = text.slice(0, -3).trimEnd();
    text = text.trim();
  }
  return text;
}

// Index just past the brace that closes the one at `start`, or -1.
function closingBrace(text, start) {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const ch = text[i];
    if (inString) {
      if (ch === "\\") i += 1;
      else if (ch === '"') inString = false;
      continue;
    }
    if (ch === '"') inString = true;
    else if (ch === "{") depth += 1;
    else if (ch === "}") {
      depth -= 1;
      if (depth === 0) return i + 1;
    }
  }
  return -1;
}

// Inside a string, a quote ends it only when what follows (past white space) could follow
// a JSON string; any other quote was meant as text and is escaped.
function repairQuotes(text) {
  let out = "";
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (!inString) {
      out += ch;
      if (ch === '"') inString = true;
      continue;
    }
    if (ch === "\\") {
      out += ch + (text[i + 1] ?? "");
      i += 1;
      continue;
    }
    if (ch === '"') {
      let j = i + 1;
      while (j < text.length && /\s/.test(text[j])) j++;
      const next = text[j];
      if (next === undefined || next === ":" || next === "," || next === "}" || next === "]") {
        out += ch;
        inString = false;
      } else {
        out += '\\"';
      }
      continue;
    }
    out += ch;
  }
  return out;
}

function parses(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

function candidates(reply, all) {
  const text = cleanReply(reply);
  const found = [];
  let from = 0;
  while (from < text.length) {
    const start = text.indexOf("{", from);
    if (start < 0) break;
    const end = closingBrace(text, start);
    if (end < 0) {
      from = start + 1;
      continue;
    }
    const candidate = text.slice(start, end).trim();
    let good = null;
    if (parses(candidate)) good = candidate;
    else {
      const repaired = repairQuotes(candidate);
      if (parses(repaired)) good = repaired;
    }
    if (good === null) {
      from = start + 1;
      continue;
    }
    found.push(good);
    if (!all) break;
    from = end;
  }
  return found;
}

export function extractJsonObject(reply) {
  return candidates(reply, false)[0] ?? null;
}

export function extractAllJsonObjects(reply) {
  return candidates(reply, true).map((text) => JSON.parse(text));
}

export function parseJsonReply(reply) {
  const text = extractJsonObject(reply);
  if (text === null) throw new Error(`Could not parse LLM response: ${reply}`);
  return JSON.parse(text);
}

// ---- body cap and fingerprint ------------------------------------------------------------

function capText(text) {
  if (text.length <= BODY_CAP_CHARS) return { text, wasTruncated: false };
  return { text: `${text.trim().slice(0, BODY_CAP_CHARS)}\n[truncated]`, wasTruncated: true };
}

export function capBodyForModel(raw) {
  const p = promptBodyText(raw);
  const { text, wasTruncated } = capText(p.body);
  return { text, attachments: p.attachments, imageOnly: p.imageOnly, emptyBody: p.emptyBody, wasTruncated };
}

export function capBodyTextForBriefing(raw) {
  return capText(readableBodyText(raw));
}

// 32-bit FNV-1a over the UTF-16 code units, as 8 hex digits.
export function messageFingerprint(from, subject, to, accountEmail, body) {
  const norm = (v) => String(v ?? "").trim().toLowerCase();
  const text = [norm(from), norm(subject), norm(to), norm(accountEmail), String(body ?? "")].join("\u241F");
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

// ---- token usage --------------------------------------------------------------------------

export function readTokenUsage() {
  try {
    const v = JSON.parse(localStorage.getItem(USAGE_KEY) ?? "{}");
    return v !== null && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// One update after another, so overlapping calls never lose an increment.
export function recordTokenUsage(model, inputTokens, outputTokens) {
  if (!inputTokens && !outputTokens) return state.usageChain;
  state.usageChain = state.usageChain.then(() => {
    const usage = readTokenUsage();
    const prev = usage[model] && typeof usage[model] === "object" ? usage[model] : {};
    usage[model] = {
      inputTokens: count(prev.inputTokens) + count(inputTokens),
      outputTokens: count(prev.outputTokens) + count(outputTokens),
    };
    try {
      localStorage.setItem(USAGE_KEY, JSON.stringify(usage));
    } catch {
      // a failed write is not reported
    }
    globalThis.dispatchEvent?.(new Event(USAGE_EVENT));
  });
  return state.usageChain;
}

// ---- provider error state -------------------------------------------------------------------

const BUDGET_KINDS = new Set(["budget_exhausted", "classification_paused"]);
const providerError = { value: null, listeners: new Set() };

function notifyProviderError() {
  for (const fn of [...providerError.listeners]) fn();
}

export function classifyProviderError(text, provider) {
  if (provider === "ollama") return null;
  const lower = String(text ?? "").toLowerCase();
  if (["insufficient_quota", "exceeded your current quota", "credit balance is too low", "billing_hard_limit_reached"].some((s) => lower.includes(s)))
    return "insufficient_quota";
  const says401 = lower.includes(" 401:") || lower.includes("401:");
  if (says401 && ["invalid", "incorrect", "authentication", "unauthorized"].some((s) => lower.includes(s))) return "invalid_key";
  if (["invalid_api_key", "incorrect api key", "invalid x-api-key"].some((s) => lower.includes(s))) return "invalid_key";
  return null;
}

export function getProviderError() {
  return providerError.value;
}

export function subscribeProviderError(fn) {
  providerError.listeners.add(fn);
  return () => providerError.listeners.delete(fn);
}

// The same provider and kind again keeps the first detail.
export function setProviderError(provider, kind, detail) {
  const cur = providerError.value;
  if (cur && cur.provider === provider && cur.kind === kind) return;
  providerError.value = { provider, kind, detail };
  notifyProviderError();
}

export function clearProviderError() {
  if (providerError.value === null) return;
  providerError.value = null;
  notifyProviderError();
}

// A successful call says nothing about budgets: their kinds stay.
export function clearProviderErrorAfterSuccess() {
  if (providerError.value && !BUDGET_KINDS.has(providerError.value.kind)) clearProviderError();
}

export function clearProviderErrorKind(kind) {
  if (providerError.value?.kind === kind) clearProviderError();
}

export function useProviderError() {
  return useSyncExternalStore(subscribeProviderError, getProviderError, getProviderError);
}
