// The live pipeline for new mail: every "mail:new" event goes through a bounded queue
// served by three handlers, is de-duplicated, judged by the decision engine under the
// account's hourly budget, recorded for briefings, acted on (live accounts) or previewed
// (learning accounts), and reported in the activity feed. Going live replays the previews.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { invoke, listen, missingCommandText } from "../app/native.js";
import { serviceFor } from "../app/plugins.js";
import { addDiagnostic } from "../app/diagnostics.js";
import { runMode } from "../app/page-state.js";
import { evaluateMessage, runWorkerPool } from "./decision.js";
import { decisionInputFor } from "./decision-input.js";
import { makeBudgetFunction } from "./budget.js";
import { createHandOver } from "./hand-over.js";
import { messageRef, replayFieldsOf, unsubscribeLinksOf } from "../mail/message-ref.js";

export const QUEUE_CONCURRENCY = 3;
export const QUEUE_MAX_LENGTH = 2_000;
export const WATCHDOG_MS = 135_000;
export const PROCESSED_KEY = "tovrand:processedMessages";
export const PROCESSED_VERSION = 3;
export const PROCESSED_TTL_MS = 48 * 3_600_000;
export const PROCESSED_MAX = 5_000;

const str = (v) => (typeof v === "string" ? v : "");
// While setup is in progress an account that was never given a mode is in learning too: the
// wizard promises to touch nothing until the user goes live, and finishing it makes every
// account a learning one, so mail that arrives meanwhile waits as a preview.
const hasMode = (account) => account?.mode !== undefined && account?.mode !== null;
const learningIn = (inputs, account) => runMode(account) === "learning" || (inputs.setupInProgress === true && !hasMode(account));

// The mail-action dispatcher and the activity feed belong to the mailbox area.
function mailbox() {
  const svc = serviceFor("mailbox");
  if (!svc) throw new Error("the mailbox area is not loaded: the live pipeline needs its dispatcher and activity feed");
  return svc;
}
const has = (v) => v !== undefined && v !== null && v !== "";

// ---- bounded queue ----------------------------------------------------------------------

// Never drops an item: above the limit it only warns, once until the queue comes back down.
// A handler that runs past the watchdog loses its slot but goes on in the background.
export function createBoundedQueue(handler, { concurrency = QUEUE_CONCURRENCY, maxLength = QUEUE_MAX_LENGTH, watchdogMs = WATCHDOG_MS, onOverflow, onError, onWatchdogTimeout } = {}) {
  const waiting = [];
  let running = 0;
  let warned = false;
  const startNext = () => {
    while (running < concurrency && waiting.length > 0) {
      const item = waiting.shift();
      running += 1;
      let freed = false;
      let timer;
      const free = () => {
        if (freed) return;
        freed = true;
        clearTimeout(timer);
        running -= 1;
        startNext();
      };
      timer = setTimeout(() => {
        onWatchdogTimeout?.(item);
        free();
      }, watchdogMs);
      Promise.resolve()
        .then(() => handler(item))
        .catch((e) => onError?.(e, item))
        .finally(free);
    }
  };
  return {
    push(item) {
      waiting.push(item);
      if (waiting.length > maxLength) {
        if (!warned) {
          warned = true;
          onOverflow?.(waiting.length);
        }
      } else {
        warned = false;
      }
      startNext();
    },
    size: () => waiting.length + running,
  };
}

// ---- processed-message store --------------------------------------------------------------

const TRUSTED_MESSAGE_ID = new Set(["gmail", "outlook"]);

// iCloud Message-IDs are not trusted as keys: without uid and uidValidity such a message is
// never de-duplicated.
export function processedKeyOf(payload, provider) {
  const p = payload ?? {};
  if (has(p.uid) && has(p.uidValidity)) return `${p.accountId} uid ${p.uidValidity} ${p.uid}`;
  if (TRUSTED_MESSAGE_ID.has(provider) && has(p.messageId)) return `${p.accountId} mid ${p.messageId}`;
  return null;
}

export function createProcessedStore(storage = globalThis.localStorage, now = () => Date.now()) {
  let entries = null;
  const load = () => {
    if (entries) return entries;
    entries = new Map();
    try {
      const v = JSON.parse(storage?.getItem(PROCESSED_KEY) ?? "null");
      if (v && typeof v === "object" && !Array.isArray(v)) {
        const t = now();
        for (const [k, e] of Object.entries(v)) {
          if (e?.version === PROCESSED_VERSION && Number.isFinite(e.processedAtMs) && t - e.processedAtMs < PROCESSED_TTL_MS) entries.set(k, e);
        }
      }
    } catch {
      // unreadable: nothing was processed
    }
    return entries;
  };
  const save = () => {
    const t = now();
    for (const [k, e] of entries) if (t - e.processedAtMs >= PROCESSED_TTL_MS) entries.delete(k);
    if (entries.size > PROCESSED_MAX) {
      const oldest = [...entries].sort((a, b) => a[1].processedAtMs - b[1].processedAtMs).slice(0, entries.size - PROCESSED_MAX);
      for (const [k] of oldest) entries.delete(k);
    }
    try {
      storage?.setItem(PROCESSED_KEY, JSON.stringify(Object.fromEntries(entries)));
    } catch {
      // kept in memory for this page
    }
  };
  return {
    isMessageProcessed: (key) => key !== null && load().has(key),
    markMessageProcessed(key) {
      if (key === null) return;
      load().set(key, { processedAtMs: now(), version: PROCESSED_VERSION });
      save();
    },
    unmarkMessageProcessed(key) {
      if (key === null || !load().delete(key)) return;
      save();
    },
  };
}

// ---- planned actions -------------------------------------------------------------------------

// The subscriptions area carries plans out; a page built without it acts on nothing rather
// than on a second, diverging copy of its rules.
function planNotCarriedOut(actions) {
  return actions.map((action) => ({ action, status: "skipped", reason: "The planned-action executor is not loaded" }));
}

function executorOf(deps) {
  if (deps.executePlannedActions) return deps.executePlannedActions;
  const svc = serviceFor("unsubscribe");
  return typeof svc?.executePlannedActions === "function" ? svc.executePlannedActions : planNotCarriedOut;
}

async function runPlan(deps, actions, ctx) {
  try {
    const results = await executorOf(deps)(actions, ctx);
    return Array.isArray(results) ? results : [];
  } catch (e) {
    return [{ action: actions[0], status: "error", error: String(e?.message ?? e) }];
  }
}

const firstError = (results) => results.find((r) => r.status === "error");
const STEP_WORDS = { mark_as_read: "Mark as read", trash: "Trash", archive: "Archive", move_to_folder: "Move", quarantine: "Quarantine", label: "Label", unsubscribe: "Unsubscribe" };
const failedStepText = (action) => STEP_WORDS[action?.type] ?? "The planned action";
const unsubscribeResultOf = (results) => results.find((r) => r.action?.type === "unsubscribe");

// ---- briefings and replies (other areas) -------------------------------------------------------

function briefing() {
  return serviceFor("briefingCapture") ?? null;
}

// The schedule gate of the briefings area: capture runs only while a schedule is enabled.
// Until its first refresh the gate has no answer and reads closed, so a read made before
// then (mail caught up right at launch) waits for that first answer; the hooks that read it
// are not waited for by the pipeline. A gate that cannot be read counts as closed.
async function scheduleGateOpen(deps) {
  try {
    const gate = briefing()?.briefingScheduleGate;
    if (!gate) return false;
    if (gate.lastRefresh === 0) await gate.refresh();
    return gate.isOpen() === true;
  } catch {
    return false;
  }
}

// A briefing write the native side refused (the record, its text, the model's reading of
// it, an outcome) shows in Diagnostics and, through onRefused, on the message's item.
// what: "record", "body", "extraction" or "outcome".
function briefingRefusalReporter(payload, onRefused) {
  return (what) => (text) => {
    addDiagnostic({ kind: "other", status: "error", accountId: payload.accountId, title: `Briefing ${what} not saved`, detail: `from: ${payload.from} · error: ${text}` });
    onRefused?.(text);
  };
}
// The reporter of each stored record, for the outcomes written later.
const briefingReporters = new WeakMap();

// The message's record for briefings (stored before anything else is sent for its key),
// then the model's reading of what it asks and its text, both left to run on their own.
async function recordBriefing(deps, payload, account, decision, body, modelConfig = deps.inputs().modelConfig, onRefused = undefined) {
  const b = briefing();
  const report = briefingRefusalReporter(payload, onRefused);
  if (!b || typeof b.recordBriefingForDecision !== "function" || typeof b.briefingMessageKey !== "function") return null;
  const id = b.briefingMessageKey({
    accountId: payload.accountId,
    uid: payload.uid,
    uidValidity: payload.uidValidity,
    messageId: payload.messageId,
    // An account no longer listed counts as untrusted.
    messageIdTrusted: !!account?.provider && account.provider !== "icloud",
  });
  if (!id) return null;
  const record = await b.recordBriefingForDecision({
    id,
    ts: deps.now(),
    accountId: payload.accountId,
    messageId: payload.messageId,
    threadId: payload.threadId,
    uid: payload.uid,
    uidValidity: payload.uidValidity,
    from: payload.from,
    subject: payload.subject,
    decision,
    onRefused: report("record"),
  });
  if (!record) return null;
  briefingReporters.set(record, report);
  // Neither is waited for: the pipeline never waits for or fails because of them.
  Promise.resolve()
    .then(async () =>
      b.maybeExtractBriefingSignals({
        record,
        scheduleGateOpen: await scheduleGateOpen(deps),
        accountId: account?.id ?? payload.accountId,
        from: payload.from,
        subject: payload.subject,
        to: payload.to,
        accountEmail: account?.email ?? "",
        body,
        modelConfig,
        onRefused: report("extraction"),
      }),
    )
    .catch((e) => console.error("maybeExtractBriefingSignals failed:", e));
  Promise.resolve()
    .then(async () => b.maybeCaptureBriefingBody({ record, scheduleGateOpen: await scheduleGateOpen(deps), body, onRefused: report("body") }))
    .catch((e) => console.error("maybeCaptureBriefingBody failed:", e));
  return record;
}

function briefingOutcome(deps, record, kind, note) {
  const b = briefing();
  if (!record || typeof b?.recordBriefingActionOutcome !== "function") return;
  Promise.resolve()
    .then(() => b.recordBriefingActionOutcome(record, { kind, note }, briefingReporters.get(record)?.("outcome")))
    .catch((e) => console.error("recordBriefingActionOutcome failed:", e));
}

// The activity item of new mail before anything was decided for it.
function newItemOf(p, now) {
  return {
    id: has(p.messageId) ? `${p.accountId}-${p.messageId}` : `${p.accountId}-${p.seq}-${now}`,
    ...messageRef(p),
    from: p.from,
    to: p.to,
    cc: p.cc,
    subject: p.subject,
    category: "unclassified",
    confidence: 0,
    action: "allowed",
    timestamp: new Date(now),
  };
}

// ---- the core ----------------------------------------------------------------------------------

// deps: inputs() (the latest pipeline inputs), feed (the activity feed store), now,
// and optionally executePlannedActions, autoReply, dispatchMailAction (tests).
export function createPipelineCore(deps0) {
  const deps = { now: () => Date.now(), ...deps0 };
  const processed = deps.processed ?? createProcessedStore(deps.storage ?? globalThis.localStorage, deps.now);
  const handOver = deps.handOver ?? createHandOver();
  let disposed = false;
  const accounts = () => (Array.isArray(deps.inputs().accounts) ? deps.inputs().accounts : []);
  const isLearning = (account) => learningIn(deps.inputs(), account);
  // The frame fills its list from its own get_accounts answer, which can land after the
  // watchers' first reports: mail that came while the app was closed is reported right after
  // frontend_ready. An id the list does not know yet is looked up in the native registry
  // before the message is dropped as belonging to an unknown account.
  async function findAccount(id) {
    const known = accounts().find((a) => a?.id === id);
    if (known) return known;
    try {
      const list = await invoke("get_accounts");
      return (Array.isArray(list) ? list : []).find((a) => a?.id === id);
    } catch {
      return undefined; // no registry to ask: the frame's list is all there is
    }
  }
  // The same race for the model key: the frame completes its configuration from its own
  // get_model_api_key answer, and a keychain that is slow to answer (or asks to be unlocked)
  // would let every caught-up message through unclassified. While the frame still holds the
  // configuration it started with, one that needs a key and has none takes the stored key;
  // the store is asked once. Once the frame has a configuration of its own (the key applied,
  // or the user saved or cleared it) that one holds as it is.
  const startConfig = deps.inputs().modelConfig;
  let storedKey = null;
  async function completeModelConfig(config) {
    const mc = config ?? {};
    if (config !== startConfig || str(mc.provider) === "ollama" || str(mc.apiKey).trim() !== "") return config;
    storedKey ??= invoke("get_model_api_key").then(
      (key) => (typeof key === "string" ? key.trim() : ""),
      () => "", // no store to ask: the frame's configuration is all there is
    );
    const key = await storedKey;
    return key !== "" ? { ...mc, apiKey: key } : config;
  }
  const rawDispatch = deps.dispatchMailAction ?? mailbox().createMailActionDispatcher(accounts, "live");
  // In the live handler a learning account is never touched: its actions succeed as no-ops.
  // `handled` is the account the handler found, for an id the frame's list lacks.
  const liveDispatchFor = (handled) => async (request) => {
    const account = accounts().find((a) => a?.id === request?.accountId) ?? (handled?.id === request?.accountId ? handled : undefined);
    if (isLearning(account)) return;
    return await rawDispatch(request);
  };
  const begin = (kind) => {
    const fn = deps.inputs().beginSidebarActivity;
    try {
      return typeof fn === "function" ? (fn(kind) ?? (() => {})) : () => {};
    } catch {
      return () => {};
    }
  };
  const feed = deps.feed;

  const listsOf = (i) => ({
    allowlist: i.allowlist,
    blockedSenders: i.blockedSenders,
    syncedContacts: i.syncedContacts,
    unsubscribeProtection: i.unsubscribeProtection,
    rules: i.rules,
    customRules: i.customRules,
    modelConfig: i.modelConfig,
  });
  // Every path builds the decision's input with the one builder the scans use too.
  function decisionInput(message, account, options) {
    const i = deps.inputs();
    return decisionInputFor(message, { account, settings: i, ...listsOf(i) }, options);
  }

  function executionContext(item, links) {
    const i = deps.inputs();
    return {
      ...messageRef(item),
      from: item.from,
      subject: item.subject,
      to: item.to,
      cc: item.cc,
      unsubscribeLinks: links,
      oneClickUnsubscribeUrl: item.oneClickUnsubscribeUrl,
      markAsReadDefault: !!i.markAsReadByDefault,
      markAsReadNoMatterWhat: !!i.markAsReadNoMatterWhat,
      modelConfig: i.modelConfig,
      applyToThread: !!i.gmailApplyActionsToThread,
      unsubscribeFailureAction: i.unsubscribeFailureAction ?? "leave",
    };
  }

  async function handle(payload) {
    if (disposed) return;
    const end = begin("checking_mail");
    try {
      // Judged and recorded, or passed over as handled before: the watcher's hand-over
      // ends. A handler that threw, mail of an account not watched, or a message whose first
      // handling is still running decided nothing.
      if ((await handleInner(payload ?? {})) !== false) handOver.decided(payload);
    } finally {
      end();
    }
  }

  // The messages being handled now, by their processed key: a message handed over again
  // while its first handling runs is left to that one.
  const inFlight = new Set();
  // A message marked processed but holding no outcome in the record was still being judged
  // when the page last stopped: its hand-over never ended, and it is judged now.
  const handledBefore = (key, p) => {
    if (!processed.isMessageProcessed(key)) return false;
    if (!feed.record) return true;
    const entry = feed.record.entryOf(p);
    return !!entry && entry.state !== "acting";
  };

  async function handleInner(p) {
    const account = await findAccount(p.accountId);
    if (!account || account.enabled === false) return false;
    const key = processedKeyOf(p, account.provider);
    if (key !== null && inFlight.has(key)) return false;
    if (handledBefore(key, p)) return;
    if (key !== null) inFlight.add(key);
    try {
      return await judge(p, account, key);
    } finally {
      if (key !== null) inFlight.delete(key);
      // A claim of this handling whose outcome was never written (it threw) is given back.
      feed.record?.release(p, { by: "live" });
    }
  }

  async function judge(p, account, key) {
    processed.markMessageProcessed(key);

    const learning = isLearning(account);
    // A message another view already acted on (the Inbox Cleaner moved it, the Dropzone
    // trashed it) is not acted on again: its item says so, and nothing is judged or sent.
    if (!learning && feed.hasActedOn(p)) {
      feed.addActivityItems([{ ...newItemOf(p, deps.now()), skippedReason: mailbox().alreadyActedReason(feed.record?.entryOf(p)) }]);
      return;
    }
    const links = unsubscribeLinksOf(p);
    const modelConfig = await completeModelConfig(deps.inputs().modelConfig);
    let decision;
    try {
      decision = await evaluateMessage({
        ...decisionInput({ ...p, unsubscribeLinks: links }, account, { autoReply: true }),
        modelConfig,
        consumeBudget: makeBudgetFunction({ accountId: account.id, accountEmail: account.email, modelConfig }),
      });
    } catch (e) {
      processed.unmarkMessageProcessed(key);
      throw e;
    }

    let record = null;
    let briefingError = null;
    // A refusal can come after the item was made (the text and the model's reading are not
    // waited for): it is written on the item then.
    let shown = null;
    const briefingRefused = (text) => {
      briefingError = text;
      if (!shown) return;
      shown.briefingError = text;
      feed.updateActivityItem(shown.id, { briefingError: text });
    };
    if (!learning) record = await recordBriefing(deps, p, account, decision, str(p.body), modelConfig, briefingRefused);

    const item = {
      ...newItemOf(p, deps.now()),
      oneClickUnsubscribeUrl: p.oneClickUnsubscribeUrl,
      previewed: learning,
      ...(briefingError ? { briefingError } : {}),
    };
    shown = item;
    const replay = (classification) => replayFieldsOf(p, classification);
    const ctx = { ...executionContext(item, links), modelConfig, dispatchMailAction: liveDispatchFor(account) };
    const failed = (error) => briefingOutcome(deps, record, "failed", `Action attempt failed: ${error || "unknown error"}`);
    // Live takes the message in the same step as it decides to act on it: a view that took
    // it meanwhile (the replay, the Cleaner's apply) keeps it, and Live says so instead.
    // A learning account is never acted on, so it takes nothing.
    const take = () => {
      if (learning) return true;
      const taken = feed.record?.claim(p, "live") ?? { ok: true };
      if (taken.ok) return true;
      feed.addActivityItems([{ ...item, action: "allowed", skippedReason: mailbox().alreadyActedReason(taken.entry) }]);
      return false;
    };

    if (decision.route === "blocked") {
      Object.assign(item, {
        category: "blocked",
        confidence: 100,
        reasoning: decision.spamhausBlocked ? "Sender domain is listed in Spamhaus DBL." : "Sender domain is on your blocked list.",
        action: "trashed",
        spamhausBlocked: !!decision.spamhausBlocked,
        debugTrace: decision.trace,
      });
      if (!take()) return;
      const err = firstError(await runPlan(deps, decision.plannedActions, ctx));
      if (err) {
        item.action = "error";
        item.error = err.error;
        if (err.gone) item.gone = true;
        failed(err.error);
      }
      if (learning) item.replay = replay(null);
      feed.addActivityItems([item]);
      return;
    }

    if (!decision.classification || !decision.resolution) {
      item.debugTrace = decision.trace;
      if (decision.classification) {
        item.category = decision.classification.category;
        item.reasoning = decision.classification.reasoning;
      }
      if (decision.plannedActions.length > 0) {
        if (!take()) return;
        const err = firstError(await runPlan(deps, decision.plannedActions, ctx));
        if (err) {
          // The message was let through, but what was to be done to it was not: the item
          // keeps "allowed" and says which step failed.
          item.error = `${failedStepText(err.action)} failed: ${err.error || "unknown error"}`;
          feed.bumpMetric(item.accountId, "errors");
          failed(err.error);
        }
      }
      feed.addActivityItems([item]);
      return;
    }

    const { classification, resolution } = decision;
    Object.assign(item, {
      category: classification.category,
      confidence: classification.confidence,
      reasoning: classification.reasoning,
      customRuleReasoning: classification.customRuleReasoning,
      action: resolution.activityAction,
      folder: resolution.folder,
      matchedRuleId: resolution.matchedRuleId ?? undefined,
      debugTrace: decision.trace,
    });

    if (learning) {
      item.replay = replay(classification);
      feed.addActivityItems([item]);
      return;
    }

    if (decision.shouldUnsubscribe) {
      if (!take()) return;
      feed.addActivityItems([{ ...item, action: "unsubscribing" }]);
      const endUnsub = begin("unsubscribing");
      let results;
      try {
        results = await runPlan(deps, decision.plannedActions, ctx);
      } finally {
        endUnsub();
      }
      const outcome = unsubscribeOutcome(unsubscribeResultOf(results), item, record);
      feed.updateActivityItem(item.id, outcome);
      // The outcome ends Live's claim even when its item has left the feed meanwhile.
      feed.record?.noteItems([{ ...item, ...outcome }], { force: true });
      return;
    }

    if (decision.plannedActions.length > 0) {
      if (!take()) return;
      const kind = decision.plannedActions.some((a) => a.type === "trash") ? "deleting" : "applying_rules";
      const endActs = begin(kind);
      try {
        const err = firstError(await runPlan(deps, decision.plannedActions, ctx));
        if (err) {
          item.action = "error";
          item.error = err.error;
          if (err.gone) item.gone = true;
          failed(err.error);
        }
      } finally {
        endActs();
      }
    }
    feed.addActivityItems([item]);

    if (decision.autoReply?.shouldReply) await sendReply(p, account, item, decision.autoReply.category);
  }

  // What an unsubscribe run did to the item, the diagnostics and the briefing outcome.
  function unsubscribeOutcome(result, item, record) {
    const from = str(item.from);
    const trace = item.debugTrace ? { ...item.debugTrace } : undefined;
    const diag = (status, title, detail) => addDiagnostic({ kind: "unsubscribe", status, accountId: item.accountId, title, detail });
    if (result?.status === "success") {
      const url = result.unsubscribeUrl;
      const detail = `from: ${from}${url ? ` · url: ${url}` : ""}${result.reason ? ` · ${result.reason}` : ""}`;
      const fields = { unsubscribeUrl: url || item.unsubscribeUrl };
      if (trace) fields.debugTrace = { ...trace, finalAction: result.finalAction || "unsubscribed" };
      if (result.finalAction === "trashed") {
        diag("warning", "Unsubscribe fell back to trash", detail);
        briefingOutcome(deps, record, "fellBackToTrash", result.reason ? `Unsubscribe fell back to trash: ${result.reason}` : "Unsubscribe fell back to trash");
        return { ...fields, action: "trashed", unsubscribeFailureReason: result.reason || "Automated unsubscribe failed." };
      }
      if (result.finalAction === "left") {
        diag("warning", "Unsubscribe failed, message left in place", detail);
        briefingOutcome(deps, record, "leftInPlace", `Unsubscribe failed, message left in place${result.reason ? `: ${result.reason}` : ""}`);
        return { ...fields, action: "allowed", unsubscribeFailureReason: result.reason || "Automated unsubscribe failed." };
      }
      if (result.postActionStatus === "error") {
        // Unsubscribed, but the message was not archived, trashed or moved as planned.
        diag("error", "Unsubscribed, but the follow-up action failed", `${detail} · error: ${result.postActionError}`);
        feed.bumpMetric(item.accountId, "errors");
        briefingOutcome(deps, record, "failed", `Action attempt failed: ${result.postActionError || "unknown error"}`);
        return { ...fields, action: "error", error: followUpFailedText(result.postActionError) };
      }
      diag("success", "Unsubscribe succeeded", detail);
      return { ...fields, action: "unsubscribed" };
    }
    if (result?.status === "skipped") {
      diag("info", "Unsubscribe skipped", `from: ${from}${result.reason ? ` · ${result.reason}` : ""}`);
      briefingOutcome(deps, record, "skipped", `Unsubscribe skipped${result.reason ? `: ${result.reason}` : ""}`);
      return { action: "allowed", unsubscribeSkippedReason: result.reason };
    }
    const error = result?.error;
    diag("error", "Unsubscribe failed", `from: ${from} · error: ${error}`);
    feed.bumpMetric(item.accountId, "errors");
    briefingOutcome(deps, record, "failed", `Unsubscribe attempt failed: ${error || "unknown error"}`);
    return { action: "error", error };
  }

  async function sendReply(p, account, item, category) {
    const svc = deps.autoReply ?? serviceFor("autoReply");
    if (typeof svc?.sendAutoReply !== "function") return;
    const diag = (status, title, detail) => addDiagnostic({ kind: "auto_reply", status, accountId: account.id, accountEmail: account.email, title, detail });
    try {
      const r = await svc.sendAutoReply({ accountId: account.id, from: p.from, messageId: p.messageId, threadId: p.threadId, template: account.autoReplyTemplate });
      if (r?.status === "sent") {
        feed.updateActivityItem(item.id, { autoReplied: true });
        diag("success", "Auto-reply sent", `to: ${p.from} · category: ${category}`);
      } else if (r?.status === "error") {
        // The item says so too: the Activity row is where the user looks, not Diagnostics.
        feed.updateActivityItem(item.id, { autoReplyError: String(r.error ?? "unknown error") });
        diag("error", "Auto-reply failed", `to: ${p.from} · error: ${r.error}`);
      } else if (r?.status === "skipped" && r.reason === "cap") {
        diag("warning", "Auto-reply daily cap reached", `Skipped reply to ${p.from}`);
      }
    } catch (e) {
      feed.updateActivityItem(item.id, { autoReplyError: String(e?.message ?? e) });
      diag("error", "Auto-reply failed", `to: ${p.from} · error: ${String(e?.message ?? e)}`);
    }
  }

  // The learning backlog of an account, from the message record's previews (not the feed's
  // newest items): each preview judged again against today's rules and lists with the
  // classification it was shown with, so no model is asked. `act` holds what the replay will
  // carry out, `idle` the previews that would now do nothing. The go-live dialog counts
  // `act` and the replay acts on it, so the two always agree.
  async function learningBacklog(accountId) {
    const previews = feed.record?.previewsOf?.(accountId) ?? [];
    const account = accounts().find((a) => a?.id === accountId) ?? { id: accountId };
    const judged = new Array(previews.length);
    await runWorkerPool(previews, 8, async (pv, i) => {
      const r = pv.replay ?? {};
      try {
        judged[i] = {
          preview: pv,
          decision: await evaluateMessage({
            ...decisionInput(
              {
                from: pv.from,
                sender: r.sender,
                subject: pv.subject,
                to: pv.to,
                cc: r.cc ?? pv.cc,
                body: "",
                listId: r.listId,
                inReplyTo: r.inReplyTo,
                references: r.references,
                unsubscribeLinks: r.unsubscribeLinks,
                autoSubmitted: r.autoSubmitted,
                bulk: r.bulk,
                inboundAuthenticated: r.inboundAuthenticated,
              },
              account,
            ),
            cachedClassification: r.classification,
          }),
        };
      } catch (e) {
        judged[i] = { preview: pv, error: String(e?.message ?? e) };
      }
    });
    const act = judged.filter((j) => j.decision && j.decision.plannedActions.length > 0);
    const idle = judged.filter((j) => !j.decision || j.decision.plannedActions.length === 0);
    return { act, idle };
  }

  // What the go-live dialog shows for an account: the messages the replay will act on and
  // the distinct rules (else categories, else actions) that decided them.
  async function learningBacklogSummary(accountId) {
    const { act } = await learningBacklog(accountId);
    const keys = new Set(act.map(({ decision: d }) => d.resolution?.matchedRuleId || (d.route === "blocked" ? "blocked" : d.classification?.category) || d.resolution?.activityAction || "action"));
    return { messageCount: act.length, ruleCount: keys.size };
  }

  // Carries out the backlog: several messages at once within the account's limits, as the
  // Inbox Cleaner's apply sends, each message taken in the record right before its first
  // call and its outcome written there.
  async function replayLearningBacklog(accountId) {
    settleActedPreviews(accountId);
    const { act, idle } = await learningBacklog(accountId);
    for (const j of idle) {
      if (!["previewed", "failed"].includes(feed.record?.entryOf(j.preview)?.state)) continue;
      const d = j.decision;
      settlePreview(j.preview, j.error ? { action: "error", error: j.error } : { action: d.route === "blocked" ? "trashed" : (d.resolution?.activityAction ?? "allowed"), folder: d.resolution?.folder, matchedRuleId: d.resolution?.matchedRuleId ?? undefined });
      if (j.error) feed.bumpMetric(accountId, "errors");
    }
    if (act.length === 0) return;
    const end = begin("applying_rules");
    const providerOf = (id) => {
      const provider = accounts().find((a) => a?.id === id)?.provider;
      return provider === "icloud" || provider === "outlook" ? provider : "gmail";
    };
    try {
      const windows = serviceFor("mailbox")?.runMailWindows ?? ((items, { runPool }, fn) => runPool(items, 4, fn));
      await windows(
        act.map((j) => ({ ...j, accountId: j.preview.accountId })),
        { providerOf, runPool: runWorkerPool },
        (j) => replayOne(j.preview, j.decision),
      );
    } finally {
      end();
    }
  }

  // A preview the feed still shows for mail the record holds as acted on (another view
  // acted on it since) has nothing left to replay and must not look waiting: it leaves the
  // feed when another item shows what was done, else it shows what the record holds.
  function settleActedPreviews(accountId) {
    const key = serviceFor("mailbox")?.feedMessageKey;
    for (const item of [...feed.items]) {
      if (item?.previewed !== true || item.accountId !== accountId) continue;
      const entry = feed.record?.entryOf(item);
      if (entry?.state !== "acted") continue;
      const k = key?.(item) ?? null;
      const shown = k !== null && feed.items.some((i) => i !== item && i.previewed !== true && key(i) === k);
      feed.markHandled((i) => i.id === item.id, shown ? null : { action: entry.action });
    }
  }

  // A preview's outcome: on its item when the feed still shows it, else as an item of its
  // own (the feed keeps only its newest items), so Activity shows what was done and the
  // record holds it.
  function settlePreview(pv, fields) {
    const settled = { previewed: false, replay: undefined, ...fields };
    if (feed.items.some((i) => i.id === pv.id)) feed.updateActivityItem(pv.id, settled);
    else feed.addActivityItems([{ ...pv, timestamp: new Date(pv.timestamp ?? deps.now()), ...settled }]);
    // Another preview of the same message (the onboarding scan's and new mail's) waits for
    // nothing more: the feed shows the message once.
    feed.markHandled(messageRef(pv));
    // The record holds it even when the item had left the feed meanwhile.
    feed.record?.noteItems([{ ...messageRef(pv), ...settled }], { force: true });
  }

  async function replayOne(pv, decision) {
    // Taken in the same step as the check: another view that acted on the message since, or
    // is acting on it now, keeps it, and the preview waits for no replay.
    const taken = feed.record?.claim(pv, "replay") ?? { ok: true };
    if (!taken.ok) {
      if (taken.entry?.state === "acted") feed.markHandled((i) => i.id === pv.id);
      return;
    }
    try {
      await replayDecided(pv, decision);
    } finally {
      feed.record?.release(pv, { by: "replay" });
    }
  }

  async function replayDecided(pv, decision) {
    const account = accounts().find((a) => a?.id === pv.accountId);
    const r = pv.replay ?? {};
    const item = { ...pv, timestamp: new Date(pv.timestamp ?? deps.now()) };
    const record = await recordBriefing(deps, { ...item }, account, decision, "", undefined, (briefingError) => feed.updateActivityItem(pv.id, { briefingError }));
    const base = decision.route === "blocked" ? "trashed" : (decision.resolution?.activityAction ?? "allowed");
    const folder = decision.resolution?.folder;
    const matchedRuleId = decision.resolution?.matchedRuleId ?? undefined;
    const links = Array.isArray(r.unsubscribeLinks) ? r.unsubscribeLinks : [];
    const results = await runPlan(deps, decision.plannedActions, { ...executionContext(item, links), dispatchMailAction: rawDispatch });
    const err = firstError(results);
    const unsub = unsubscribeResultOf(results);
    const trace = { ...decision.trace };
    let fields;
    if (err && serviceFor("mailbox")?.isGoneError?.(err)) {
      // The message already left the mailbox (another view or the user moved it): nothing
      // was done, and nothing failed.
      fields = { action: "allowed", error: undefined, skippedReason: `Skipped: the message is no longer in the mailbox (${err.error}).` };
      briefingOutcome(deps, record, "skipped", "Message no longer in the mailbox");
    } else if (err) {
      fields = { action: "error", error: err.error };
      feed.bumpMetric(pv.accountId, "errors");
      briefingOutcome(deps, record, "failed", `Action attempt failed: ${err.error || "unknown error"}`);
    } else if (unsub?.status === "skipped") {
      fields = { action: "allowed", unsubscribeSkippedReason: unsub.reason };
      briefingOutcome(deps, record, "skipped", `Unsubscribe skipped${unsub.reason ? `: ${unsub.reason}` : ""}`);
    } else if (unsub?.finalAction === "trashed") {
      fields = { action: "trashed" };
      briefingOutcome(deps, record, "fellBackToTrash", unsub.reason ? `Unsubscribe fell back to trash: ${unsub.reason}` : "Unsubscribe fell back to trash");
    } else if (unsub?.finalAction === "left") {
      fields = { action: "allowed", unsubscribeFailureReason: unsub.reason || "Automated unsubscribe failed." };
      briefingOutcome(deps, record, "leftInPlace", `Unsubscribe failed, message left in place${unsub.reason ? `: ${unsub.reason}` : ""}`);
    } else if (unsub?.postActionStatus === "error") {
      fields = { action: "error", error: followUpFailedText(unsub.postActionError) };
      feed.bumpMetric(pv.accountId, "errors");
      briefingOutcome(deps, record, "failed", `Action attempt failed: ${unsub.postActionError || "unknown error"}`);
    } else if (unsub) {
      fields = { action: "unsubscribed" };
    } else {
      fields = { action: base };
    }
    if (unsub?.status === "success") trace.finalAction = unsub.finalAction || "unsubscribed";
    settlePreview(pv, { ...fields, folder, matchedRuleId, debugTrace: trace });
  }

  return {
    handle,
    replayLearningBacklog,
    learningBacklog,
    learningBacklogSummary,
    processed,
    dispose() {
      disposed = true;
    },
  };
}

// The item's error when the unsubscribe went through and its follow-up mail action did not.
export const followUpFailedText = (error) => `Unsubscribed, but the follow-up action failed: ${error || "unknown error"}`;

// ---- the hook ------------------------------------------------------------------------------------

const INPUT_NAMES = [
  "modelConfig", "rules", "customRules", "allowlist", "blockedSenders", "syncedContacts", "accounts",
  "markAsReadByDefault", "markAsReadNoMatterWhat", "autoUnsubscribeByDefault", "unsubscribeProtection",
  "beginSidebarActivity", "spamhausEnabled", "postUnsubscribeAction", "postUnsubscribeFolder",
  "gmailApplyActionsToThread", "unsubscribeFailureAction", "setupInProgress",
];

export function useLiveMailPipeline(...args) {
  const inputsRef = useRef({});
  inputsRef.current = Object.fromEntries(INPUT_NAMES.map((n, i) => [n, args[i]]));
  const [feed] = useState(() => mailbox().createActivityFeed());
  const [core] = useState(() => createPipelineCore({ inputs: () => inputsRef.current, feed }));
  const snap = useSyncExternalStore(feed.subscribe, feed.getSnapshot, feed.getSnapshot);

  // The feed this pipeline holds is the page's: views without a handle settle previews on it.
  useEffect(() => mailbox().adoptPageFeed?.(feed), [feed]);

  useEffect(() => {
    let live = true;
    const unlisteners = [];
    // Handlers still queued when this mount ends return at once (a remount gets its own queue).
    const queue = createBoundedQueue((payload) => (live ? core.handle(payload) : undefined), {
      onOverflow: (n) => console.warn(`[tovrand] mail:new event queue exceeded ${QUEUE_MAX_LENGTH} items (currently ${n})`),
      onError: (e) => console.error("mail:new handler failed:", e),
      onWatchdogTimeout: (p) =>
        console.warn(
          `[tovrand] mail:new handler exceeded the ${WATCHDOG_MS}ms watchdog and was abandoned, freeing its queue slot: accountId=${p?.accountId} seq=${p?.seq}`,
        ),
    });
    // Subscribed first, ready second: the native side starts watchers only once nothing
    // they report can be missed.
    listen("mail:new", (e) => queue.push(e?.payload))
      .then((off) => {
        if (!live) return off?.();
        unlisteners.push(off);
        return invoke("frontend_ready").catch((e) => console.error("Failed to report the page ready:", e));
      })
      .catch((e) => console.error("Failed to listen for new mail:", e));
    listen("account:metric", (e) => feed.applyMetricEvent(e?.payload))
      .then((off) => (live ? unlisteners.push(off) : off?.()))
      .catch((e) => console.error("Failed to listen for account metrics:", e));
    return () => {
      live = false;
      for (const off of unlisteners) off?.();
    };
  }, [core, feed]);

  return {
    activity: snap.items,
    accountMetrics: snap.metrics,
    addActivityItems: feed.addActivityItems,
    updateActivityItem: feed.updateActivityItem,
    clearActivity: feed.clearActivity,
    replayLearningBacklog: core.replayLearningBacklog,
    learningBacklogSummary: core.learningBacklogSummary,
  };
}
