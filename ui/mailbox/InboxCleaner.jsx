// The Inbox Cleaner tab: scan the inboxes up to 90 days back, preview what the rules would
// do, then apply it: every mail action first, then the unsubscribes. The last scan is kept
// so a preview survives a restart.
import { withAccountEmails } from "../app/account-names.js";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke, invokeOptional } from "../app/native.js";
import { autoUnsubscribeEnabledOf, isEnabledAccount } from "../app/page-state.js";
import { serviceFor } from "../app/plugins.js";
import { trackEvent } from "../app/neighbours.js";
import { isTextField } from "../app/text-fields.js";
import { dispatchMailAction } from "./dispatch.js";
import { buildRefinementHandlers } from "./refinement-handlers.js";
import { buildScanRecord, cleanActionOf, initialStatusOf, messageKey, toClassificationStatus } from "./scan-records.js";
import { evaluationInput, evaluationLimit, triageEngine, useInboxScan } from "./use-inbox-scan.js";
import { applyProtection, planCounts, protectionEntryFor, runApply, summaryErrorText, unchangedCount, withEditedActions } from "./cleaner-plan.js";
import { liveRecordsOf, presentSnapshot, readLastScan, storeScanState, writeLastScan } from "./last-scan-store.js";
import { useMessageRecord } from "./message-record.js";
import { useActionWaits } from "./use-action-waits.js";
import { CleanerApplying, CleanerDone, CleanerIdle, CleanerScanning, CleanerSetupNotice } from "./CleanerScreens.jsx";
import { CleanerPreview } from "./CleanerPreview.jsx";
import { CleanerExplain, isUnsubscribeOnly } from "./CleanerExplain.jsx";
import { everyAccountFailed } from "./FetchFailures.jsx";
import { MessageActionEditor } from "./MessageActionEditor.jsx";
import { CleanerRefinePanel, CleanerRuleForm, outcomePathOf, plannedActionsOf, refiningOffered, senderOf } from "./CleanerRefine.jsx";

const ERROR_STATUSES = ["timed_out", "failed", "parse_failed"];
const NO_UNSUBSCRIBE = Object.freeze({ success: false });
const logLine = (line) => invoke("log_debug", { message: `[tovrand:inbox-cleaner] ${line}` }).catch(() => {});
const ownAddresses = (accounts) => new Set((accounts ?? []).map((a) => String(a?.email ?? "").toLowerCase()).filter(Boolean));

// One line per distinct failed message, and one per message with unsubscribe links or an
// unsubscribe decision, for diagnosing what the scan saw.
function logScanSummary(list, results, accounts, settings) {
  const fingerprint = serviceFor("triage")?.messageFingerprint ?? (() => "");
  const emailOf = (id) => (accounts ?? []).find((a) => a.id === id)?.email ?? "";
  const failed = new Map();
  for (const r of list) {
    if (!ERROR_STATUSES.includes(r.classificationStatus)) continue;
    const fp = fingerprint(r.from, r.subject, r.to, emailOf(r.accountId), r.body);
    const entry = failed.get(fp) ?? { r, seen: 0, timed_out: 0, failed: 0, parse_failed: 0 };
    entry.seen += 1;
    entry[r.classificationStatus] += 1;
    failed.set(fp, entry);
  }
  for (const [fp, e] of failed) {
    logLine(
      `summary fingerprint=${fp} seen=${e.seen} timed_out=${e.timed_out} failed=${e.failed} parse_failed=${e.parse_failed} subject=${JSON.stringify(e.r.subject ?? "")} account=${JSON.stringify(emailOf(e.r.accountId))} from=${JSON.stringify(e.r.from ?? "")} to=${JSON.stringify(e.r.to ?? "")}`,
    );
  }
  const decisions = new Map(results.filter(Boolean).map((res) => [messageKey(res.msg), res.decision]));
  for (const r of list) {
    const decided = !!decisions.get(messageKey(r))?.shouldUnsubscribe;
    if ((r.unsubscribeLinks ?? []).length === 0 && !decided) continue;
    logLine(
      `unsub-trace subject=${JSON.stringify(r.subject ?? "")} fetchedLinks=${(r.unsubscribeLinks ?? []).length} decisionShouldUnsub=${decided} recordShouldUnsub=${r.shouldUnsubscribe} status=${r.classificationStatus} ruleAction=${r.ruleAction ?? "none"} autoUnsub=${autoUnsubscribeEnabledOf((accounts ?? []).find((a) => a.id === r.accountId), settings)}`,
    );
  }
}

export function hasUsableSetup(modelConfig, rules, customRules) {
  const hasModel = modelConfig?.provider === "ollama" || String(modelConfig?.apiKey ?? "").trim() !== "";
  const hasRule = [...(rules ?? []), ...(customRules ?? [])].some((r) => r?.enabled);
  return { hasModel, hasRule };
}

export function InboxCleaner(props) {
  const { accounts, modelConfig, rules, customRules, settings, isActive } = props;
  const [state, setState] = useState("idle");
  const [days, setDays] = useState(1);
  const [selected, setSelected] = useState(() => new Set((accounts ?? []).filter(isEnabledAccount).map((a) => a.id)));
  const [records, setRecords] = useState([]);
  const [kept, setKept] = useState(() => new Set());
  const [errorText, setErrorText] = useState(null);
  // The last scan as stored, and as the present makes it (what its card and Review show).
  const [storedScan, setStoredScan] = useState(null);
  const [saved, setSaved] = useState(null);
  const [applyProgress, setApplyProgress] = useState({ mail: { done: 0, total: 0 }, unsub: { done: 0, total: 0 } });
  const [doneResult, setDoneResult] = useState({ outcome: null, failureCount: 0 });
  const actionWaits = useActionWaits(state === "applying");
  // The accounts the apply still sends to: a wait is shown only for them (not for Live's
  // actions, nor for an account the apply stopped because its provider kept refusing it).
  const [applyAccounts, setApplyAccounts] = useState(() => new Set());
  const shownWaits = actionWaits.filter((w) => applyAccounts.has(w.accountId));
  // The inboxes the current scan could not fetch, with the native text.
  const [fetchFailures, setFetchFailures] = useState([]);
  const fetchFailuresRef = useRef(fetchFailures);
  fetchFailuresRef.current = fetchFailures;
  // Inboxes read only in part (the fetch keeps the newest messages of the window).
  const [fetchShortfalls, setFetchShortfalls] = useState([]);
  const shortfallsRef = useRef(fetchShortfalls);
  shortfallsRef.current = fetchShortfalls;
  const [retry, setRetry] = useState({ running: false, done: 0, total: 0 });
  const [matchedSearch, setMatchedSearch] = useState("");
  const [nonMatchingSearch, setNonMatchingSearch] = useState("");
  const [filters, setFilters] = useState(() => new Set());
  const [explainKey, setExplainKey] = useState(null);
  const runCounter = useRef(0);
  // The plan of one scan, from the scan to its apply. Raised when a scan starts, an apply
  // starts, ends or is cancelled: work on the plan begun before (a re-match, a re-check, a
  // write of the stored plan) is dropped, so an applied plan never comes back.
  const planEpoch = useRef(0);
  const applying = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;
  const searchRef = useRef(null);
  const recordsRef = useRef(records);
  recordsRef.current = records;
  const latest = useRef(props);
  latest.current = props;
  // What every view decided and did, per message: the plan on screen follows it.
  const { record: messageRecord, acted: actedOn } = useMessageRecord();

  const scanInputs = {
    accounts,
    modelConfig,
    rules,
    customRules,
    allowlist: props.allowlist,
    blockedSenders: props.blockedSenders,
    syncedContacts: props.syncedContacts,
    unsubscribeProtection: props.unsubscribeProtection,
    settings,
  };
  const scan = useInboxScan(scanInputs);

  // Accounts that appear later are selected; vanished ones are dropped.
  const knownIds = useRef(new Set(selected));
  useEffect(() => {
    const enabled = (accounts ?? []).filter(isEnabledAccount).map((a) => a.id);
    setSelected((cur) => {
      const next = new Set([...cur].filter((id) => enabled.includes(id)));
      for (const id of enabled) if (!knownIds.current.has(id)) next.add(id);
      knownIds.current = new Set(enabled);
      return next;
    });
  }, [accounts]);

  // The stored scan is read again whenever the tab is shown: another view may have written it.
  useEffect(() => {
    if (!isActive && storedScan !== null) return undefined;
    let live = true;
    const epoch = planEpoch.current;
    readLastScan().then((snap) => {
      if (live && epoch === planEpoch.current && !applying.current) setStoredScan(snap);
    });
    return () => {
      live = false;
    };
  }, [isActive]); // eslint-disable-line react-hooks/exhaustive-deps

  const running = state === "scanning" || state === "applying" || retry.running;
  useEffect(() => {
    props.onRegisterRunState?.(running);
  }, [running]); // eslint-disable-line react-hooks/exhaustive-deps

  const context = () => {
    const p = latest.current;
    return { accountEmails: ownAddresses(p.accounts), unsubscribeProtection: p.unsubscribeProtection, unsubscribedSenders: p.unsubscribedSenders ?? new Set() };
  };

  // Stores the plan as it stands; never while an apply runs (the apply owns the plan then).
  const persist = useCallback(async (list, scanDays) => {
    if (applying.current) return;
    const epoch = planEpoch.current;
    const wanted = () => epoch === planEpoch.current && !applying.current;
    const snap = await storeScanState(list, scanDays, context(), undefined, { isCurrent: wanted, fetchFailures: fetchFailuresRef.current, fetchShortfalls: shortfallsRef.current });
    if (wanted()) setStoredScan(snap);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const setPlan = (list) => {
    recordsRef.current = list;
    setRecords(list);
  };

  const recordOf = (msg, decision, status) => {
    const p = latest.current;
    const account = (p.accounts ?? []).find((a) => a.id === msg.accountId);
    const built = buildScanRecord({
      message: msg,
      decision,
      classificationStatus: status,
      ...context(),
      markAsReadNoMatterWhat: !!p.settings?.markAsReadNoMatterWhat,
      accountAutoUnsubscribeEnabled: autoUnsubscribeEnabledOf(account, p.settings),
    }).scannedMessage;
    // Actions the user chose for this message outlive a re-match; while the message is no
    // longer matched they wait on the record.
    const edit = msg?.actionsEdited;
    if (!edit) return built;
    return built.classificationStatus === "actionable" ? withEditedActions(built, edit) : { ...built, actionsEdited: edit };
  };

  const resetPreview = () => {
    setKept(new Set());
    setMatchedSearch("");
    setNonMatchingSearch("");
    setFilters(new Set());
    setExplainKey(null);
  };

  const startScan = () => {
    const release = props.beginSidebarActivity?.("checking_mail");
    const ids = (accounts ?? []).filter((a) => isEnabledAccount(a) && selected.has(a.id)).map((a) => a.id);
    setState("scanning");
    trackEvent("inbox_cleaner_run_started", {
      days,
      account_count: ids.length,
      enabled_rule_count: [...(rules ?? []), ...(customRules ?? [])].filter((r) => r?.enabled).length,
    });
    planEpoch.current += 1;
    setPlan([]);
    setErrorText(null);
    setFetchFailures([]);
    fetchFailuresRef.current = [];
    setFetchShortfalls([]);
    shortfallsRef.current = [];
    resetPreview();
    const scanDays = days;
    scan
      .run(
        scanDays,
        {
          onComplete: (results, _days, info) => {
            const failures = info?.failedAccounts ?? [];
            setFetchFailures(failures);
            fetchFailuresRef.current = failures;
            const shortfalls = info?.shortfalls ?? [];
            setFetchShortfalls(shortfalls);
            shortfallsRef.current = shortfalls;
            // Nothing was read at all: there is no plan to show, only why.
            if (everyAccountFailed(info)) {
              setState("idle");
              return;
            }
            const list = [];
            for (const res of results) {
              if (!res) continue;
              list.push(recordOf(res.msg, res.decision, initialStatusOf(res.decision, res.msg)));
            }
            logScanSummary(list, results, latest.current.accounts, latest.current.settings);
            setPlan(list);
            persist(list, scanDays);
            setState("preview");
          },
          onError: (message) => {
            setErrorText(message);
            setState("idle");
          },
        },
        { accountIds: ids },
      )
      .finally(() => release?.());
  };

  const cancel = () => {
    if (state !== "scanning" && state !== "applying") return;
    scan.cancel();
    runCounter.current += 1;
    if (state === "applying") {
      // What was applied has already left the plan; what is left is stored as the last scan.
      applying.current = false;
      planEpoch.current += 1;
      persist(recordsRef.current, days);
    }
    setState("idle");
  };

  const loadSaved = () => {
    if (!saved) return;
    planEpoch.current += 1;
    setPlan(saved.scannedMessages);
    setFetchFailures(Array.isArray(saved.fetchFailures) ? saved.fetchFailures : []);
    setFetchShortfalls(Array.isArray(saved.fetchShortfalls) ? saved.fetchShortfalls : []);
    setDays(saved.days ?? days);
    resetPreview();
    setErrorText(null);
    setState("preview");
  };

  const dismissSaved = () => {
    writeLastScan(null);
    setStoredScan(null);
    setSaved(null);
  };
  // After a finished run nothing of its plan is kept: no re-match can store it again.
  const finishPlan = () => {
    applying.current = false;
    planEpoch.current += 1;
    setPlan([]);
    setFetchFailures([]);
    fetchFailuresRef.current = [];
    setFetchShortfalls([]);
    shortfallsRef.current = [];
    dismissSaved();
  };

  const apply = async () => {
    const runId = ++runCounter.current;
    const isCurrent = () => runId === runCounter.current;
    const p = latest.current;
    const actions = records.filter((r) => r.classificationStatus === "actionable");
    const keptRecords = actions.filter((r) => kept.has(messageKey(r)));
    const withLinks = keptRecords.filter((r) => (r.unsubscribeLinks ?? []).length > 0);
    if (withLinks.length > 0) {
      const ctx = context();
      const entries = [...(p.unsubscribeProtection ?? [])];
      for (const r of withLinks) {
        const e = protectionEntryFor(r, ctx.accountEmails);
        if (e && !entries.some((x) => String(x?.key ?? "").toLowerCase() === e.key)) entries.push(e);
      }
      p.onSaveUnsubscribeProtection?.(entries);
    }
    const work = actions.filter((r) => !kept.has(messageKey(r)));
    if (work.length === 0) {
      const leftOut = { failures: fetchFailuresRef.current, shortfalls: shortfallsRef.current };
      finishPlan();
      setDoneResult({ outcome: null, failureCount: 0, leftOut });
      setState("done");
      return;
    }
    // The apply owns the plan from here: the stored copy goes (a crash mid-run must not offer
    // mail already moved), and each record leaves the plan as its change goes through.
    applying.current = true;
    planEpoch.current += 1;
    dismissSaved();
    setApplyAccounts(new Set(work.map((r) => r.accountId)));
    setState("applying");
    setErrorText(null);
    const appliedKeys = new Set();
    const leavePlan = (r) => {
      appliedKeys.add(messageKey(r));
      const rest = recordsRef.current.filter((x) => !appliedKeys.has(messageKey(x)));
      if (rest.length === recordsRef.current.length) return;
      setPlan(rest);
      // A change that went through after a cancel leaves the stored remainder too.
      if (!isCurrent() && stateRef.current !== "scanning") persist(rest, days);
    };
    // No "Watching" while the run goes on, between one call and the next included.
    const releaseRun = p.beginSidebarActivity?.("applying_rules");
    const providerOf = (id) => {
      const provider = (p.accounts ?? []).find((a) => a.id === id)?.provider;
      return provider === "icloud" || provider === "outlook" ? provider : "gmail";
    };
    const result = await runApply(work, {
      runId,
      settings: p.settings ?? {},
      modelConfig: p.modelConfig,
      isCurrent,
      providerOf,
      runPool: triageEngine().runWorkerPool,
      dispatch: dispatchMailAction,
      claim: (r) => messageRecord.claim(r, "inbox-cleaner"),
      release: (r) => messageRecord.release(r, { by: "inbox-cleaner" }),
      autoUnsubscribe: (args) => invokeOptional("auto_unsubscribe", args, NO_UNSUBSCRIBE),
      // The outcome reaches the record in the same step, through the feed when the frame
      // gave one, so the claim ends with it.
      record: (item) => {
        latest.current.onRecordActivityItems?.([item]);
        messageRecord.noteItems([item]);
      },
      onApplied: leavePlan,
      onAccountRefusing: (accountId) =>
        setApplyAccounts((held) => {
          const rest = new Set(held);
          rest.delete(accountId);
          return rest;
        }),
      beginSidebarActivity: p.beginSidebarActivity,
      onProgress: (pr) => {
        if (isCurrent()) setApplyProgress(pr);
      },
      log: logLine,
    }).finally(() => releaseRun?.());
    if (!result || !isCurrent()) return;
    // Failures name accounts by e-mail, also where a native text names the id.
    const failed = summaryErrorText(result);
    setErrorText(failed && withAccountEmails(failed, latest.current.accounts, latest.current.accountAliases));
    trackEvent("inbox_cleaner_run_completed", {
      days,
      scanned_count: records.length,
      actionable_count: actions.length,
      mail_actions_applied: result.applied.mail,
      unsubscribe_actions_applied: result.applied.unsub,
      failure_count: unchangedCount(result),
    });
    setDoneResult({ outcome: result.outcome, failureCount: unchangedCount(result), leftOut: { failures: fetchFailuresRef.current, shortfalls: shortfallsRef.current } });
    // What the provider refused to let us do stays for a later apply, as a last scan.
    const notDoneKeys = new Set(result.notDone.map(messageKey));
    const leftForLater = recordsRef.current.filter((x) => notDoneKeys.has(messageKey(x)));
    finishPlan();
    if (leftForLater.length > 0) persist(leftForLater, days);
    setState("done");
  };

  const retryErrors = async () => {
    if (retry.running) return;
    const failed = records.filter((r) => ERROR_STATUSES.includes(r.classificationStatus));
    if (failed.length === 0) return;
    logLine(`retrying ${failed.length} classification error(s)`);
    const epoch = planEpoch.current;
    setRetry({ running: true, done: 0, total: failed.length });
    const engine = triageEngine();
    const ctx = latest.current;
    const replaced = new Map();
    let done = 0;
    await engine.runWorkerPool(failed, evaluationLimit(ctx.modelConfig), async (r) => {
      try {
        const decision = await engine.evaluateMessage(evaluationInput(r, ctx));
        const status = initialStatusOf(decision, r);
        const next = recordOf(r, decision, status === "actionable" ? status : toClassificationStatus(decision?.classification));
        replaced.set(messageKey(r), next);
        logLine(`retry classification ${next.classificationStatus} account=${r.accountId} from=${r.from} subject=${r.subject} reason=${next.reasoning ?? ""}`);
      } catch (e) {
        logLine(`retry threw account=${r.accountId} from=${r.from} subject=${r.subject} error=${String(e?.message ?? e)}`);
      }
      done += 1;
      setRetry({ running: true, done, total: failed.length });
    });
    setRetry({ running: false, done: 0, total: 0 });
    if (epoch !== planEpoch.current) return;
    const list = recordsRef.current.map((r) => replaced.get(messageKey(r)) ?? r);
    setPlan(list);
    persist(list, days);
  };

  // The plan matched again from the stored classifications, with no model call: after the
  // sender lists, the protection list or a rule's action or state changed.
  // Each record matched again from its stored classification against the present lists,
  // rules and settings; {next, promoted, demoted}.
  const rematchRecords = async (current) => {
    const engine = triageEngine();
    let promoted = 0;
    let demoted = 0;
    const next = [];
    for (const r of current) {
      const cached = {
        category: r.category,
        confidence: r.confidence,
        reasoning: r.reasoning,
        customRuleReasoning: r.customRuleReasoning,
        status: "ok",
      };
      if (String(r.matchedRuleId ?? "").startsWith("custom_")) cached.matchedCustomRuleId = r.matchedRuleId;
      try {
        const decision = await engine.replayEvaluation(evaluationInput(r, latest.current), cached);
        const wasError = ERROR_STATUSES.includes(r.classificationStatus);
        const rebuilt = recordOf(r, decision, wasError ? r.classificationStatus : initialStatusOf(decision, r) === "actionable" ? "actionable" : "allowed");
        if (wasError && rebuilt.classificationStatus !== "actionable") rebuilt.classificationStatus = r.classificationStatus;
        // A sender list that skips the classifier leaves no classification in the replay:
        // the stored one stays, so the next re-match (after an undo) still has it.
        if (decision?.classification?.status !== "ok") {
          rebuilt.category = r.category;
          rebuilt.confidence = r.confidence;
          rebuilt.reasoning = r.reasoning;
          rebuilt.customRuleReasoning = r.customRuleReasoning;
        }
        const before = r.classificationStatus === "actionable";
        const after = rebuilt.classificationStatus === "actionable";
        if (!before && after) promoted += 1;
        if (before && !after) demoted += 1;
        next.push(rebuilt);
      } catch {
        next.push(r);
      }
    }
    return { next, promoted, demoted };
  };

  const rematchRun = useRef(0);
  const cheapRematch = async (reason) => {
    const current = recordsRef.current;
    if (current.length === 0 || !triageEngine().replayEvaluation || applying.current) return;
    const n = ++rematchRun.current;
    const epoch = planEpoch.current;
    const { next, promoted, demoted } = await rematchRecords(current);
    if (n !== rematchRun.current || epoch !== planEpoch.current) return;
    const parts = [promoted ? `promoted ${promoted}` : "", demoted ? `demoted ${demoted}` : ""].filter(Boolean);
    if (parts.length) logLine(`${reason} cheap-rematch: ${parts.join(", ")}`);
    setPlan(next);
    persist(next, days);
  };

  // The stored scan as the present makes it, each time it is read or the present changes:
  // records of accounts no longer connected and of messages a view already acted on leave
  // it (the stored copy too, so they never come back once the feed forgets them), and the
  // rest is matched again against the current sender lists, protection and rules.
  const reconcileRun = useRef(0);
  const accountIdsKey = (accounts ?? []).map((a) => a?.id).join("\n");
  const presentKey = JSON.stringify([
    props.allowlist ?? [], props.blockedSenders ?? [], props.unsubscribeProtection ?? [], [...(props.unsubscribedSenders ?? [])],
    rules ?? [], customRules ?? [], settings ?? {},
  ]);
  useEffect(() => {
    // Only the idle screen shows the card and offers Review; a plan being worked on is the
    // view's own, stored as it changes.
    if (state !== "idle") return;
    const n = ++reconcileRun.current;
    if (!storedScan) {
      setSaved(null);
      return;
    }
    const epoch = planEpoch.current;
    let live = true;
    const accountIds = new Set((latest.current.accounts ?? []).map((a) => a?.id));
    const { records, dropped } = liveRecordsOf(storedScan, { accountIds, actedOn });
    (async () => {
      const judged = triageEngine().replayEvaluation ? (await rematchRecords(records)).next : records;
      if (!live || n !== reconcileRun.current) return;
      const present = presentSnapshot(storedScan, applyProtection(judged, context()), accountIds);
      setSaved(present);
      if (!dropped || epoch !== planEpoch.current || applying.current) return;
      // What left for good leaves the stored copy; what the lists decide stays a matter of
      // the present (an undone allow-list entry brings its records back).
      const kept = { ...storedScan, scannedMessages: records, actions: records.filter((r) => r.classificationStatus === "actionable").map(cleanActionOf) };
      const wanted = () => live && epoch === planEpoch.current && !applying.current;
      await writeLastScan(records.length > 0 ? kept : null, undefined, wanted);
    })();
    return () => {
      live = false;
    };
  }, [state, storedScan, accountIdsKey, actedOn, presentKey]); // eslint-disable-line react-hooks/exhaustive-deps

  // The review on screen follows the record and the account list while it is shown: a
  // message another view acted on meanwhile (the going-live replay, Live) and the mail of a
  // removed account leave it at once, and the stored copy with them.
  useEffect(() => {
    if (state !== "preview") return;
    const accountIds = new Set((latest.current.accounts ?? []).map((a) => a?.id));
    const current = recordsRef.current;
    const { records: rest, dropped } = liveRecordsOf({ scannedMessages: current }, { accountIds, actedOn });
    if (!dropped) return;
    setPlan(rest);
    const connected = (list) => list.filter((f) => accountIds.has(f?.accountId));
    fetchFailuresRef.current = connected(fetchFailuresRef.current);
    setFetchFailures(fetchFailuresRef.current);
    shortfallsRef.current = connected(shortfallsRef.current);
    setFetchShortfalls(shortfallsRef.current);
    persist(rest, days);
  }, [state, accountIdsKey, actedOn]); // eslint-disable-line react-hooks/exhaustive-deps

  // Non-matching records judged again in full (the model included) after a new or reworded
  // rule; `alsoKeys` adds records that matched before (the message a rule was written from).
  const [recheck, setRecheck] = useState(null);
  const recheckNonMatching = async (reason, alsoKeys = new Set()) => {
    const engine = triageEngine();
    const targets = recordsRef.current.filter((r) => r.classificationStatus === "allowed" || alsoKeys.has(messageKey(r)));
    if (targets.length === 0 || !engine.evaluateMessage || applying.current) return;
    const epoch = planEpoch.current;
    const ctx = latest.current;
    const replaced = new Map();
    let done = 0;
    let promoted = 0;
    const publish = () => {
      if (epoch === planEpoch.current) setPlan(recordsRef.current.map((r) => replaced.get(messageKey(r)) ?? r));
    };
    setRecheck({ done: 0, total: targets.length });
    await engine.runWorkerPool(targets, evaluationLimit(ctx.modelConfig), async (r) => {
      try {
        const decision = await engine.evaluateMessage(evaluationInput(r, latest.current));
        const status = initialStatusOf(decision, r);
        const next = recordOf(r, decision, status === "actionable" ? status : toClassificationStatus(decision?.classification));
        if (r.classificationStatus !== "actionable" && next.classificationStatus === "actionable") promoted += 1;
        replaced.set(messageKey(r), next);
      } catch (e) {
        logLine(`${reason} re-check threw account=${r.accountId} from=${r.from} subject=${r.subject} error=${String(e?.message ?? e)}`);
      }
      done += 1;
      if (done % 50 === 0) {
        publish();
        setRecheck({ done, total: targets.length });
      }
    });
    if (promoted) logLine(`${reason} promoted ${promoted} message(s) from non-matching to actionable`);
    setRecheck(null);
    if (epoch !== planEpoch.current) return;
    const list = recordsRef.current.map((r) => replaced.get(messageKey(r)) ?? r);
    setPlan(list);
    persist(list, days);
  };

  // After the sender lists or the protection list change (not at the first display).
  const listsSeen = useRef(null);
  useEffect(() => {
    // Compared by content: a list handed down anew with the same entries is no change.
    const lists = JSON.stringify([props.allowlist ?? [], props.blockedSenders ?? [], props.unsubscribeProtection ?? []]);
    const prev = listsSeen.current;
    listsSeen.current = lists;
    if (prev === null || prev === lists) return;
    cheapRematch("list change");
  }, [props.allowlist, props.blockedSenders, props.unsubscribeProtection]); // eslint-disable-line react-hooks/exhaustive-deps

  // A rule change asked for from this view runs once the frame hands the new rules down.
  const pendingRuleWork = useRef(null);
  const rulesSeen = useRef(null);
  useEffect(() => {
    const text = JSON.stringify([props.rules ?? [], props.customRules ?? []]);
    const prev = rulesSeen.current;
    rulesSeen.current = text;
    const work = pendingRuleWork.current;
    if (prev === null || prev === text || !work) return;
    pendingRuleWork.current = null;
    if (work.kind === "recheck") recheckNonMatching(work.reason, work.keys);
    else cheapRematch(work.reason);
  }, [props.rules, props.customRules]); // eslint-disable-line react-hooks/exhaustive-deps
  const afterRuleChange = (kind, reason, keys) => {
    pendingRuleWork.current = { kind, reason, keys: keys ?? new Set() };
  };

  // Keeping a subscription from the explanation: protect it, and re-plan every record of it.
  const keepSubscription = (r) => {
    const p = latest.current;
    const ctx = context();
    const entry = protectionEntryFor(r, ctx.accountEmails);
    closeExplain();
    if (!entry) return;
    const entries = [...(p.unsubscribeProtection ?? []), entry];
    p.onSaveUnsubscribeProtection?.(entries);
    const list = applyProtection(recordsRef.current, { ...ctx, unsubscribeProtection: entries });
    setPlan(list);
    persist(list, days);
  };

  // ---- refinements from the explain dialog
  const [explainPanel, setExplainPanel] = useState(null); // {kind: "refine", ruleId} | {kind: "create"} | {kind: "edit"}
  const [applied, setApplied] = useState([]);
  const [rulesCreated, setRulesCreated] = useState(() => new Set());
  const openExplain = (r) => {
    setExplainKey(messageKey(r));
    setExplainPanel(null);
    setApplied([]);
  };
  const closeExplain = () => {
    setExplainKey(null);
    setExplainPanel(null);
    setApplied([]);
  };

  const ruleChange = (id, kind, changes) => {
    const p = latest.current;
    const update = kind === "custom" ? p.onUpdateCustomRule : p.onUpdateRule;
    if (typeof update !== "function") return;
    afterRuleChange("cheap", "refined rule (action change)");
    update(id, changes);
  };
  const refinementHandlers = (r) => {
    const p = latest.current;
    const offered = refiningOffered(r, isMatched(r), p.rules, p.customRules);
    const created = rulesCreated.has(messageKey(r));
    return buildRefinementHandlers(() => latest.current, {
      afterRuleChange,
      refineThisRule: offered ? (ruleId) => setExplainPanel({ kind: "refine", ruleId }) : undefined,
      selectAnotherRuleToRefine: offered ? () => setExplainPanel({ kind: "refine", ruleId: null, pick: true }) : undefined,
      openCreate: created ? undefined : () => setExplainPanel({ kind: "create" }),
      editActionsOnThisMessage: isMatched(r) ? () => setExplainPanel({ kind: "edit" }) : undefined,
    });
  };
  const isMatched = (r) => r?.classificationStatus === "actionable" && !kept.has(messageKey(r));
  const refinementOptionsOf = (r) => {
    const p = latest.current;
    const t = serviceFor("triage") ?? {};
    const matched = isMatched(r);
    const keep =
      matched && isUnsubscribeOnly(r)
        ? [{ id: "keep-subscription", label: "Keep this subscription", scope: "future-messages", availableIn: "both", undoClass: "none", onClick: () => keepSubscription(r) }]
        : [];
    if (!t.buildRefinementOptions) return keep;
    const sender = senderOf(r.from);
    const groupKey = protectionEntryFor(r, context().accountEmails)?.key;
    const protectedKey = groupKey || sender.address;
    const handlers = refinementHandlers(r);
    const recorder = (record) => setApplied((list) => [...list, { record }]);
    const options = t.buildRefinementOptions(
      {
        signals: {
          senderEmail: sender.address,
          senderDomain: sender.domain,
          senderRaw: r.from,
          subscriptionGroupKey: groupKey,
          subscriptionProtected: !!protectedKey && (p.unsubscribeProtection ?? []).some((e) => String(e?.key ?? "").toLowerCase() === protectedKey),
          hasUnsubscribeLinks: (r.unsubscribeLinks ?? []).length > 0,
          accountId: r.accountId,
        },
        state: { settings: p.settings ?? {}, allowlist: p.allowlist ?? [], blockedSenders: p.blockedSenders ?? [], unsubscribeProtection: p.unsubscribeProtection ?? [], customRules: p.customRules ?? [] },
        matchedRuleId: r.matchedRuleId ?? null,
        outcomePath: outcomePathOf(r, { allowlist: p.allowlist, blockedSenders: p.blockedSenders, customRules: p.customRules }),
        context: "pre-action",
        plannedActions: matched ? plannedActionsOf(r) : [],
      },
      handlers,
      recorder,
    );
    return [...keep, ...options];
  };
  const undoApplied = async (index) => {
    const t = serviceFor("triage") ?? {};
    const entry = applied[index];
    if (!entry || entry.undone || !t.undoRefinement) return;
    const p = latest.current;
    const result = await t.undoRefinement(entry.record, refinementHandlers(records.find((r) => messageKey(r) === explainKey) ?? {}), {
      settings: p.settings ?? {},
      customRules: p.customRules ?? [],
    });
    setApplied((list) =>
      list.map((a, i) =>
        i !== index ? a : result?.status === "ok" ? { ...a, undone: true, message: null } : { ...a, message: result?.reason ?? `Missing handler: ${result?.handler}` },
      ),
    );
  };
  // The chosen actions take the place of the planned ones for this message alone.
  const editActions = (r) => (edit) => {
    const key = messageKey(r);
    const list = recordsRef.current.map((x) =>
      messageKey(x) === key ? withEditedActions(x, { ruleAction: edit.action, folder: edit.folder, markAsRead: edit.markAsRead, unsubscribe: edit.unsubscribe }) : x,
    );
    setPlan(list);
    persist(list, days);
    setExplainPanel(null);
  };
  const saveRuleFromMessage = (r) => async (rule) => {
    const key = messageKey(r);
    setRulesCreated((s) => new Set(s).add(key));
    setExplainPanel(null);
    afterRuleChange("recheck", "saved rule", new Set([key]));
    latest.current.onAddCustomRule?.(rule);
  };
  const saveWording = async (target, description, title) => {
    const p = latest.current;
    if (target.kind === "custom") {
      const same = String(target.rule.description ?? "").trim() === description;
      afterRuleChange(same ? "cheap" : "recheck", same ? "refined rule (action change)" : "refined rule");
      p.onUpdateCustomRule?.(target.id, title ? { title, description } : { description });
      return;
    }
    const rule = { id: `custom_${Date.now()}`, description, action: target.rule.action ?? "archive", enabled: true };
    if (title) rule.title = title;
    if (target.rule.folder) rule.folder = target.rule.folder;
    if (typeof target.rule.markAsRead === "boolean") rule.markAsRead = target.rule.markAsRead;
    afterRuleChange("recheck", "refined rule");
    p.onAddCustomRule?.(rule);
  };
  const saveBuiltIn = async (id, edit) => {
    const changes = { action: edit.action, folder: edit.folder ?? "" };
    if (Number.isFinite(edit.threshold)) changes.threshold = edit.threshold;
    ruleChange(id, "builtin", changes);
  };
  const labelsSupported = !(accounts ?? []).length || !(accounts ?? []).every((a) => a?.provider === "icloud");

  const actions = useMemo(() => records.filter((r) => r.classificationStatus === "actionable"), [records]);
  const counts = planCounts(actions, kept, settings);
  const savedCounts = useMemo(() => (saved ? planCounts(saved.actions, new Set(), settings) : null), [saved, settings]);

  // Back on the tab after a finished run, or a preview with nothing to do: start over.
  const wasActive = useRef(isActive);
  useEffect(() => {
    if (isActive && !wasActive.current && (state === "done" || (state === "preview" && actions.length === 0))) setState("idle");
    wasActive.current = isActive;
  }, [isActive]); // eslint-disable-line react-hooks/exhaustive-deps

  // Typing anywhere on the preview searches the matched messages.
  useEffect(() => {
    if (!isActive || state !== "preview" || actions.length === 0) return undefined;
    const onKey = (e) => {
      if (e.defaultPrevented || e.key.length !== 1 || e.ctrlKey || e.altKey || e.metaKey || isTextField(e.target)) return;
      e.preventDefault();
      setMatchedSearch((v) => v + e.key);
      searchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isActive, state, actions.length]);

  const setup = hasUsableSetup(modelConfig, rules, customRules);
  if (!setup.hasModel || !setup.hasRule) return <CleanerSetupNotice hasModel={setup.hasModel} />;

  switch (state) {
    case "scanning":
      return <CleanerScanning scan={scan} accounts={accounts} selectedIds={selected} onCancel={cancel} />;
    case "applying":
      return <CleanerApplying progress={applyProgress} waits={shownWaits} onCancel={cancel} />;
    case "done":
      return <CleanerDone outcome={doneResult.outcome} failureCount={doneResult.failureCount} errorText={errorText} leftOut={doneResult.leftOut} accounts={accounts} onAgain={() => {
        setErrorText(null);
        setState("idle");
      }} />;
    case "preview": {
      const explained = explainKey ? records.find((r) => messageKey(r) === explainKey) : null;
      return (
        <>
        <CleanerPreview
          records={records}
          kept={kept}
          counts={counts}
          days={days}
          accounts={accounts}
          accountAliases={props.accountAliases}
          settings={settings}
          errorText={errorText}
          retry={retry}
          onRetry={retryErrors}
          onApply={apply}
          onScanAgain={startScan}
          fetchFailures={fetchFailures}
          fetchShortfalls={fetchShortfalls}
          onKeep={(items) =>
            setKept((k) => {
              const n = new Set(k);
              for (const r of items) n.add(messageKey(r));
              return n;
            })
          }
          onBack={(items) =>
            setKept((k) => {
              const n = new Set(k);
              for (const r of items) n.delete(messageKey(r));
              return n;
            })
          }
          matchedSearch={matchedSearch}
          onMatchedSearch={setMatchedSearch}
          nonMatchingSearch={nonMatchingSearch}
          onNonMatchingSearch={setNonMatchingSearch}
          filters={filters}
          onFilters={setFilters}
          searchRef={searchRef}
          onExplain={openExplain}
          recheck={recheck ? `Re-checking ${recheck.done}/${recheck.total} messages against the updated rule…` : null}
        />
        {explained ? (
          <CleanerExplain
            record={explained}
            matched={isMatched(explained)}
            settings={settings}
            options={explainPanel ? undefined : refinementOptionsOf(explained)}
            applied={applied}
            onUndo={undoApplied}
            onClose={closeExplain}
          >
            {explainPanel?.kind === "refine" ? (
              <CleanerRefinePanel
                record={explained}
                matched={isMatched(explained)}
                rules={rules}
                customRules={customRules}
                modelConfig={modelConfig}
                labelsSupported={labelsSupported}
                pick={!!explainPanel.pick}
                onSaveBuiltIn={saveBuiltIn}
                onSaveWording={saveWording}
                onClose={() => setExplainPanel(null)}
              />
            ) : explainPanel?.kind === "edit" ? (
              <MessageActionEditor
                key={explainKey}
                title="Edit actions on this message"
                submitLabel="Apply to this message"
                initial={{ action: explained.ruleAction, folder: explained.folder, markAsRead: explained.markAsRead, unsubscribe: explained.shouldUnsubscribe }}
                isRead={!!explained.isRead}
                withUnsubscribe={explained.actionsEdited ? !!explained.actionsEdited.planUnsubscribe : !!explained.shouldUnsubscribe}
                labelsSupported={labelsSupported}
                onSubmit={editActions(explained)}
                onCancel={() => setExplainPanel(null)}
              />
            ) : explainPanel?.kind === "create" ? (
              <CleanerRuleForm
                record={explained}
                settings={settings}
                modelConfig={modelConfig}
                labelsSupported={labelsSupported}
                onSave={saveRuleFromMessage(explained)}
                onCancel={() => setExplainPanel(null)}
              />
            ) : null}
          </CleanerExplain>
        ) : null}
        </>
      );
    }
    default:
      return (
        <CleanerIdle
          accounts={accounts}
          days={days}
          onDays={setDays}
          selected={selected}
          onToggleAccount={(id) =>
            setSelected((cur) => {
              const n = new Set(cur);
              if (n.has(id)) n.delete(id);
              else n.add(id);
              return n;
            })
          }
          errorText={errorText}
          fetchFailures={fetchFailures}
          saved={saved}
          savedCounts={savedCounts}
          onScan={startScan}
          onDismissSaved={dismissSaved}
          onReviewSaved={loadSaved}
        />
      );
  }
}

