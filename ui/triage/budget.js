// The hourly per-account cap on classification calls, and the accounts paused after three
// straight exhausted hours. Pauses survive a restart; hourly windows do not.
import { useSyncExternalStore } from "react";
import { clearProviderErrorKind, setProviderError } from "./model-calls.js";

export const WINDOW_MS = 3_600_000;
export const PAUSE_MS = 43_200_000;
export const PAUSE_HOURS = 12;
export const PRUNE_INTERVAL_MS = 60_000;
export const PAUSED_KEY = "tovrand:classificationPausedAccounts";
export const DEFAULT_BUDGET_PER_HOUR = 500;
const KILL_SWITCH_WINDOWS = 3;

export function budgetPerHour(value) {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return DEFAULT_BUDGET_PER_HOUR;
  return Math.min(100_000, Math.max(1, Math.round(n)));
}

export class ClassificationRateLimiter {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.windows = new Map();
  }

  check(accountId, limit) {
    const cap = Math.max(0, Math.floor(Number(limit) || 0));
    const t = this.now();
    let w = this.windows.get(accountId);
    if (!w || t - w.windowStart >= WINDOW_MS) {
      // Only a window that ended without running out breaks the chain.
      const chain = w && w.exhaustedThisWindow ? w.consecutiveExhaustedWindows : 0;
      w = { windowStart: t, count: 0, exhaustedThisWindow: false, consecutiveExhaustedWindows: chain };
      this.windows.set(accountId, w);
    }
    if (w.count < cap) {
      w.count += 1;
      return { allowed: true, used: w.count, limit: cap, justExhausted: false, killSwitchTripped: false, consecutiveExhaustedWindows: w.consecutiveExhaustedWindows };
    }
    let justExhausted = false;
    let killSwitchTripped = false;
    if (!w.exhaustedThisWindow) {
      w.exhaustedThisWindow = true;
      w.consecutiveExhaustedWindows += 1;
      justExhausted = true;
      killSwitchTripped = w.consecutiveExhaustedWindows >= KILL_SWITCH_WINDOWS;
    }
    return { allowed: false, used: w.count, limit: cap, justExhausted, killSwitchTripped, consecutiveExhaustedWindows: w.consecutiveExhaustedWindows };
  }

  resetAccount(accountId) {
    this.windows.delete(accountId);
  }

  reset() {
    this.windows.clear();
  }
}

// ---- paused accounts -------------------------------------------------------------------------

function readPaused(storage) {
  try {
    const v = JSON.parse(storage?.getItem(PAUSED_KEY) ?? "null");
    if (!v || typeof v !== "object" || Array.isArray(v)) return new Map();
    return new Map(Object.entries(v).filter(([, at]) => typeof at === "number" && Number.isFinite(at)));
  } catch {
    return new Map();
  }
}

export function createPausedAccountStore({ storage = globalThis.localStorage, now = () => Date.now(), limiter } = {}) {
  const paused = readPaused(storage);
  const listeners = new Set();
  let snapshot = [];
  let timer = null;
  const refresh = () => {
    snapshot = [...paused].map(([accountId, pausedAt]) => ({ accountId, pausedAt }));
  };
  refresh();
  const changed = () => {
    refresh();
    try {
      storage?.setItem(PAUSED_KEY, JSON.stringify(Object.fromEntries(paused)));
    } catch {
      // a failed write is ignored
    }
    for (const fn of [...listeners]) fn();
  };
  const prune = () => {
    const t = now();
    let removed = false;
    for (const [id, at] of [...paused]) {
      if (t - at >= PAUSE_MS) {
        paused.delete(id);
        limiter?.resetAccount(id);
        removed = true;
      }
    }
    if (removed) changed();
  };
  return {
    prune,
    isPaused(accountId) {
      prune();
      return paused.has(accountId);
    },
    pause(accountId) {
      if (paused.has(accountId)) return;
      paused.set(accountId, now());
      changed();
    },
    resume(accountId) {
      limiter?.resetAccount(accountId);
      if (!paused.delete(accountId)) return;
      changed();
    },
    getSnapshot: () => snapshot,
    // Expiry is noticed every minute while a view listens, else at the next check.
    subscribe(fn) {
      listeners.add(fn);
      if (listeners.size === 1) {
        prune();
        timer = setInterval(prune, PRUNE_INTERVAL_MS);
      }
      return () => {
        listeners.delete(fn);
        if (listeners.size === 0 && timer !== null) {
          clearInterval(timer);
          timer = null;
        }
      };
    },
  };
}

// The page-wide instances.
export const classificationLimiter = new ClassificationRateLimiter();
export const pausedAccounts = createPausedAccountStore({ limiter: classificationLimiter });

export const isClassificationPaused = (id) => pausedAccounts.isPaused(id);
export const pauseClassification = (id) => pausedAccounts.pause(id);
export const resumeClassification = (id) => pausedAccounts.resume(id);

export function usePausedAccounts() {
  return useSyncExternalStore(pausedAccounts.subscribe, pausedAccounts.getSnapshot, pausedAccounts.getSnapshot);
}

// The budget function of one live message, asked before every model attempt.
export function makeBudgetFunction({ accountId, accountEmail, modelConfig, limiter = classificationLimiter, store = pausedAccounts }) {
  const who = accountEmail || accountId;
  const provider = modelConfig?.provider;
  const pausedText = (lead) =>
    `Classification for ${who} ${lead} It auto-resumes after ${PAUSE_HOURS}h, or re-enable it now in the AI Model tab.`;
  return () => {
    if (store.isPaused(accountId)) {
      setProviderError(provider, "classification_paused", pausedText("is paused after repeated hourly budget exhaustion."));
      return false;
    }
    const limit = budgetPerHour(modelConfig?.classificationBudgetPerHour);
    const r = limiter.check(accountId, limit);
    if (r.allowed) {
      clearProviderErrorKind("budget_exhausted");
      return true;
    }
    if (r.justExhausted) {
      setProviderError(
        provider,
        "budget_exhausted",
        `The hourly classification budget (${r.limit} model calls) for ${who} is exhausted. Mail received right now stays unclassified in the inbox for good; mail arriving once the window resets will be classified normally again. Raise the limit in the AI Model tab if this happens often.`,
      );
    }
    if (r.killSwitchTripped) {
      store.pause(accountId);
      setProviderError(provider, "classification_paused", pausedText("is now paused after three straight hours of an exhausted budget."));
    }
    return false;
  };
}
