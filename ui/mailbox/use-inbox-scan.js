// One inbox scan at a time per view: fetch the chosen inboxes, optionally sample them, and
// judge every message with the decision engine. A newer run or a cancel makes every
// callback of the older run a no-op, so a slow run never overwrites a newer one.
import { UNKNOWN_ACCOUNT } from "../app/account-names.js";
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "../app/native.js";
import { errorText, readableError } from "../app/errors.js";
import { serviceFor } from "../app/plugins.js";
import { runWorkerPool } from "../app/worker-pool.js";
import { isEnabledAccount } from "../app/page-state.js";
import { messageKey, sampleBySender } from "./scan-records.js";
import { providerWaitText, waitFrom } from "../mail/scan/provider-wait.jsx";

export const IDLE_SCAN_STATE = Object.freeze({
  phase: "idle",
  fetchProgress: null,
  classifyProgress: { done: 0, total: 0 },
  classifyingMessages: [],
  accountStatuses: [],
});

export function triageEngine() {
  const t = serviceFor("triage") ?? {};
  return { evaluateMessage: t.evaluateMessage, replayEvaluation: t.replayEvaluation, decisionInputFor: t.decisionInputFor, runWorkerPool };
}

export const evaluationLimit = (modelConfig) => (modelConfig?.provider === "ollama" ? 1 : 4);

// The inputs of evaluateMessage for one fetched message or stored record: the triage
// area's one builder, which live triage uses too, so a scan decides as Live would.
export function evaluationInput(msg, ctx) {
  const build = serviceFor("triage")?.decisionInputFor;
  if (typeof build !== "function") throw new Error("The triage engine is not loaded.");
  return build(msg, {
    account: (ctx.accounts ?? []).find((a) => a?.id === msg?.accountId),
    settings: ctx.settings ?? {},
    allowlist: ctx.allowlist,
    blockedSenders: ctx.blockedSenders,
    syncedContacts: ctx.syncedContacts,
    unsubscribeProtection: ctx.unsubscribeProtection,
    rules: ctx.rules,
    customRules: ctx.customRules,
    modelConfig: ctx.modelConfig,
  });
}


const fetchingRow = (row, provider) => ({
  ...row,
  wait: undefined,
  status: "fetching",
  statusLabel: "Fetching",
  message: `Fetching mailbox data · ${(provider ?? "gmail") === "gmail" || !["outlook", "icloud"].includes(provider) ? "using API" : "using IMAP"}`,
});

// The row of an account whose fetch ended: "ok" reads as done, "error" shows its text, so a
// failed inbox never passes for an empty one.
export function endedRow(row, payload) {
  row = { ...row, wait: undefined };
  if (payload.status === "error") {
    return { ...row, status: "error", statusLabel: "Failed", message: readableError(String(payload.error ?? "").trim()) || "Fetch failed" };
  }
  const short = fetchShortfallOf(payload);
  if (short?.unreadable) {
    return { ...row, status: payload.status, statusLabel: "Done", message: unreadableText(short) };
  }
  if (short) {
    // Read in part: the newest messages only, up to the fetch's cap.
    return { ...row, status: payload.status, statusLabel: "Done", message: `Fetched the newest ${short.scanned.toLocaleString("en-US")} of ${short.total.toLocaleString("en-US")} messages` };
  }
  return { ...row, status: payload.status, statusLabel: "Done", message: "Fetch complete" };
}

// Listed mail the fetch could not read, with the first reason.
export function unreadableText(short) {
  const n = short.unreadable;
  const reason = readableError(short.unreadableReason) || "no answer";
  return `${n.toLocaleString("en-US")} message${n === 1 ? "" : "s"} of ${short.email} could not be read: ${reason}`;
}

// The row counts its wait down (`wait`); `message` is the text as it was told.
const waitingRow = (row, payload) => ({
  ...row,
  status: "waiting",
  statusLabel: "Waiting",
  message: providerWaitText(payload.provider ?? row.provider, payload.retryInSeconds),
  wait: waitFrom(payload.provider ?? row.provider, payload.retryInSeconds),
});

// The row of one account after a fetch event, by the rules above.
export function fetchEventRow(row, payload) {
  if (payload?.status === "fetching") return fetchingRow(row, payload.provider ?? row.provider);
  if (payload?.status === "waiting") return waitingRow(row, payload);
  return endedRow(row, payload ?? {});
}

// The failure entry of an account whose fetch ended in "error", with the native text.
export function fetchFailureOf(payload, accounts) {
  const acc = (accounts ?? []).find((a) => a?.id === payload.accountId);
  return {
    accountId: payload.accountId,
    email: payload.email ?? acc?.email ?? UNKNOWN_ACCOUNT,
    provider: payload.provider ?? acc?.provider,
    error: String(payload.error ?? "").trim() || "Fetch failed",
  };
}

// An account that was read only in part: the fetch keeps the newest messages of the window
// and says how many the window held ("windowTotal") beside how many it read ("listed"), and
// how many listed messages could not be read ("unreadable") and why. Null when nothing was
// left out.
export function fetchShortfallOf(payload, accounts) {
  if (payload?.status !== "ok") return null;
  const total = Number(payload.windowTotal);
  const listed = Number(payload.listed);
  const unreadable = Number(payload.unreadable) > 0 ? Number(payload.unreadable) : 0;
  const capped = Number.isFinite(total) && Number.isFinite(listed) && total > listed;
  if (!capped && !unreadable) return null;
  const acc = (accounts ?? []).find((a) => a?.id === payload.accountId);
  const scanned = Number.isFinite(listed) ? listed : 0;
  const short = { accountId: payload.accountId, email: payload.email ?? acc?.email ?? UNKNOWN_ACCOUNT, scanned, total: capped ? total : scanned, leftOut: capped ? total - listed : 0 };
  if (unreadable) Object.assign(short, { unreadable, unreadableReason: String(payload.unreadableReason ?? "").trim() });
  return short;
}

// What the fetch events of one run say about its accounts: which could not be read and
// which were read only in part, in the order they were reported.
export function createFetchReport(accounts) {
  const failed = new Map();
  const short = new Map();
  return {
    note(payload) {
      const p = payload ?? {};
      if (p.status === "fetching" || p.status === "waiting") return;
      if (p.status === "error") {
        failed.set(p.accountId, fetchFailureOf(p, accounts));
        short.delete(p.accountId);
        return;
      }
      failed.delete(p.accountId);
      const s = fetchShortfallOf(p, accounts);
      if (s) short.set(p.accountId, s);
      else short.delete(p.accountId);
    },
    failedAccounts: () => [...failed.values()],
    shortfalls: () => [...short.values()],
  };
}

// One native inbox fetch at a time for the whole page (this view's scans, the onboarding
// scans, and through the mailbox service the Subscriptions scan). The native fetch cannot
// be stopped and its events carry no run of their own, so a scan started after a cancel
// waits until the abandoned fetch has answered: its events all arrive before its answer,
// and none of them can reach the new scan's rows or bar. The taker listens to the fetch
// events only once `ready` has settled, and calls `release` once, after the answer (or
// when it gives up before invoking).
let fetchTail = Promise.resolve();
export function takeFetchTurn() {
  const before = fetchTail;
  let release;
  const mine = new Promise((resolve) => (release = resolve));
  fetchTail = before.then(() => mine);
  return { ready: before, release };
}

export function useInboxScan(inputs) {
  const [state, setState] = useState(IDLE_SCAN_STATE);
  const generation = useRef(0);
  const latest = useRef(inputs);
  latest.current = inputs;
  useEffect(() => () => {
    generation.current += 1;
  }, []);

  const cancel = useCallback(() => {
    generation.current += 1;
    setState(IDLE_SCAN_STATE);
  }, []);

  const run = useCallback(async (days, { onComplete, onError } = {}, options = {}) => {
    const gen = ++generation.current;
    const current = () => gen === generation.current;
    const ctx = latest.current;
    const wanted = Array.isArray(options.accountIds) && options.accountIds.length > 0 ? new Set(options.accountIds) : null;
    const accounts = (ctx.accounts ?? []).filter((a) => isEnabledAccount(a) && (!wanted || wanted.has(a.id)));
    setState({
      ...IDLE_SCAN_STATE,
      phase: "fetching",
      accountStatuses: accounts.map((a) => ({
        accountId: a.id,
        email: a.email,
        provider: a.provider,
        status: "queued",
        statusLabel: "Queued",
        message: "Waiting to fetch",
      })),
    });
    const update = (fn) => {
      if (current()) setState(fn);
    };
    const turn = takeFetchTurn();
    try {
      await turn.ready;
    } catch {
      // an earlier fetch's failure is its own run's business
    }
    if (!current()) {
      turn.release();
      return;
    }
    // Accounts whose fetch failed or was cut short, in the order they were reported.
    const report = createFetchReport(accounts);
    const unlisten = [];
    const subscribe = async (event, handler) => {
      try {
        const off = await listen(event, (e) => handler(e?.payload ?? {}));
        unlisten.push(off);
      } catch {
        // a view without events still gets the final list
      }
    };
    await subscribe("inbox:fetch:account", (p) => {
      if (!current()) return;
      report.note(p);
      update((s) => {
        const rows = [...s.accountStatuses];
        const i = rows.findIndex((r) => r.accountId === p.accountId);
        if (p.status === "fetching" || p.status === "waiting") {
          const acc = accounts.find((a) => a.id === p.accountId);
          const base = i >= 0 ? rows[i] : { accountId: p.accountId, email: p.email ?? acc?.email ?? UNKNOWN_ACCOUNT, provider: p.provider ?? acc?.provider };
          const row = fetchEventRow(base, p);
          if (i >= 0) rows[i] = row;
          else rows.push(row);
        } else if (i >= 0) {
          rows[i] = endedRow(rows[i], p);
        }
        return { ...s, accountStatuses: rows };
      });
    });
    await subscribe("inbox:fetch:progress", (p) =>
      update((s) => {
        const f = Number(p.fraction);
        if (!Number.isFinite(f)) return s;
        return { ...s, fetchProgress: { fraction: Math.max(s.fetchProgress?.fraction ?? 0, f) } };
      }),
    );
    if (!current()) {
      for (const off of unlisten) off?.();
      turn.release();
      return;
    }
    let messages;
    try {
      messages = await invoke("fetch_inbox_messages", { days, accountIds: wanted ? [...wanted] : null });
    } catch (e) {
      if (current()) {
        setState(IDLE_SCAN_STATE);
        onError?.(errorText(e));
      }
      return;
    } finally {
      for (const off of unlisten) off?.();
      turn.release();
    }
    if (!current()) return;
    let list = Array.isArray(messages) ? messages : [];
    if (options.sample) {
      const s = sampleBySender(list, (m) => m?.from, options.sample);
      list = s.sampled;
      options.sample.onSampled?.({
        sampledCount: s.sampledCount,
        totalSenders: s.totalSenders,
        coveredSenders: s.coveredSenders,
        totalMessages: s.totalMessages,
      });
    }
    const n = list.length;
    update((s) => ({ ...s, phase: "classifying", classifyProgress: { done: 0, total: n } }));
    const engine = triageEngine();
    const results = new Array(n).fill(null);
    const entered = new Set();
    await engine.runWorkerPool(list, evaluationLimit(ctx.modelConfig), async (msg, i) => {
      if (!current()) return;
      const key = messageKey(msg);
      if (!entered.has(key)) {
        entered.add(key);
        const account = accounts.find((a) => a.id === msg.accountId);
        update((s) => ({
          ...s,
          classifyingMessages: [
            ...s.classifyingMessages,
            { key, accountLabel: account?.email || UNKNOWN_ACCOUNT, accountProvider: account?.provider, from: msg.from, to: msg.to, cc: msg.cc, subject: msg.subject },
          ],
        }));
      }
      try {
        const decision = await engine.evaluateMessage(evaluationInput(msg, ctx));
        results[i] = { msg, decision };
      } catch {
        results[i] = null;
      }
      update((s) => ({ ...s, classifyProgress: { done: Math.min(n, s.classifyProgress.done + 1), total: n } }));
    });
    if (!current()) return;
    setState(IDLE_SCAN_STATE);
    onComplete?.(results, days, { failedAccounts: report.failedAccounts(), shortfalls: report.shortfalls(), accountCount: accounts.length });
  }, []);

  return { state, run, cancel };
}
