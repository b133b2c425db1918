// What briefings use of the triage engine's model access: the model call with its retries,
// the untrusted-text markers, the body preparation, the fingerprint and the budget
// counters. The triage area registers them under the service "triage"; briefings reach them
// only there, and answer "no model" while they are missing.
import { serviceFor } from "../app/plugins.js";
import { invoke } from "../app/native.js";
import { KEYS, readStoredJson } from "../app/storage.js";
import { loadModelConfig } from "../app/model-config.js";

const HOUR_MS = 3_600_000;

export function triageService() {
  return serviceFor("triage") ?? {};
}

// The model functions, or null when the triage engine does not offer them all.
export function modelAccess() {
  const t = triageService();
  const needed = ["callModelWithRetries", "newMarkerToken", "wrapUntrusted", "untrustedMarkerNotice", "messageFingerprint"];
  return needed.every((k) => t[k] != null) ? t : null;
}

export function isClassificationPaused(accountId) {
  const fn = triageService().isClassificationPaused;
  return typeof fn === "function" ? fn(accountId) === true : false;
}

// Calls per key in fixed one-hour windows. The triage engine's counter is used when it is
// offered; this stand-in counts the same way, so a budget holds either way.
class HourlyCounter {
  constructor(clock = Date.now) {
    this.clock = clock;
    this.windows = new Map();
  }
  check(key, limit) {
    const now = this.clock();
    let w = this.windows.get(key);
    if (!w || now - w.start >= HOUR_MS) {
      w = { start: now, used: 0 };
      this.windows.set(key, w);
    }
    const cap = Math.floor(limit);
    if (w.used < cap) {
      w.used += 1;
      return { allowed: true, used: w.used, limit: cap };
    }
    return { allowed: false, used: w.used, limit: cap };
  }
}

export function newRateLimiter(clock) {
  const Limiter = triageService().ClassificationRateLimiter;
  return typeof Limiter === "function" ? new Limiter(clock) : new HourlyCounter(clock);
}

// The configuration as the frame keeps it, with the key from the credential store.
export async function currentModelConfig() {
  let key = "";
  try {
    const k = await invoke("get_model_api_key");
    if (typeof k === "string") key = k;
  } catch (e) {
    console.error("Failed to load the model API key for a briefing:", e);
  }
  return loadModelConfig(readStoredJson(KEYS.modelConfig, null), key);
}

export function needsKeyButLacksIt(config) {
  return config?.provider !== "ollama" && String(config?.apiKey ?? "").trim() === "";
}
