// The Subscriptions tab: unsubscribe settings, the senders kept, a scan that finds the
// mailing-list senders of the recent inboxes, the run that unsubscribes from the chosen
// ones, and the history. The view stays mounted behind other tabs, so scans and runs go on;
// every result checks its generation before it touches the view.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke, listen } from "../app/native.js";
import { serviceFor } from "../app/plugins.js";
import { runWorkerPool } from "../app/worker-pool.js";
import { isEnabledAccount } from "../app/page-state.js";
import { trackEvent } from "../app/neighbours.js";
import { Icon } from "../app/components/Icons.jsx";
import { useInboxSelection } from "../mail/scan/index.js";
import { subscriptionIdentity } from "../mail/subscription-identity.js";
import { ExplainDialog } from "./ExplainDialog.jsx";
import { HistoryPane } from "./HistoryPane.jsx";
import { KeepPane } from "./KeepPane.jsx";
import { ScanPane } from "./ScanPane.jsx";
import { SettingsPane } from "./SettingsPane.jsx";
import {
  TABS, candidateAccounts, clearSnapshot, dropSendersFromCleanerScan, outcomeOf, protectionEntryFor, readActiveTab, readSnapshot, restoreFlagSet,
  senderMatcher, setRestoreFlag, unsubscribeSubscription, writeActiveTab, writeCleanerScan, writeSnapshot,
} from "./subscription-run.js";
import "./subscriptions.css";
import { errorText } from "../app/errors.js";
import { UNKNOWN_ACCOUNT } from "../app/account-names.js";

const TAB_LABELS = { settings: "Settings", keep: "Keep", scan: "Scan", unsubscribed: "Unsubscribed" };
const NO_PROGRESS = Object.freeze({ done: 0, total: 0, active: [] });

// The row of one account after a fetch event: the Cleaner's rule (an "error" row shows its
// text), through the mailbox area; without that area the row only takes the status.
function fetchRowOf(row, payload) {
  const rule = serviceFor("mailbox")?.fetchEventRow;
  return typeof rule === "function" ? rule(row, payload) : { ...row, status: payload.status };
}
const NO_REPORT = { note() {}, failedAccounts: () => [], shortfalls: () => [] };
// The Cleaner's rule for a run that read nothing at all (without the mailbox area there is
// no fetch report, so no failure either).
function everyInboxFailed(failures, accountCount) {
  const rule = serviceFor("mailbox")?.everyAccountFailed;
  return typeof rule === "function" && rule({ failedAccounts: failures, accountCount });
}


const isTyping = (el) => !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable);

// The scan record of one judged message, through the mailbox area's record builder.
function recordOf(records, msg, decision, ctx) {
  const build = records?.buildScanRecord;
  if (typeof build !== "function") return { unsubscribeLinks: msg.unsubscribeLinks ?? [], scanRoute: decision?.route ?? "evaluated" };
  return build({
    message: msg,
    decision,
    classificationStatus: records.toClassificationStatus?.(decision?.classification) ?? "allowed",
    accountEmails: ctx.accountEmails,
    unsubscribeProtection: ctx.unsubscribeProtection,
    unsubscribedSenders: ctx.unsubscribedSenders ?? new Set(),
    markAsReadNoMatterWhat: !!ctx.settings?.markAsReadNoMatterWhat,
    accountAutoUnsubscribeEnabled: true,
  }).scannedMessage;
}

// The message record of the mailbox area, followed while the view is shown (none: a page
// built without it shows every candidate).
const NO_RECORD = Object.freeze({ acted: new Set() });
const noRecord = () => NO_RECORD;

export function SubscriptionsView(props) {
  const {
    isActive, accounts, settings, unsubscribeProtection, unsubscribedHistory, onSaveSettings, onSaveUnsubscribeProtection,
  } = props;
  const latest = useRef(props);
  latest.current = props;

  const [tab, setTabState] = useState(readActiveTab);
  const setTab = useCallback((t) => {
    setTabState(t);
    writeActiveTab(t);
  }, []);

  const enabledAccounts = useMemo(() => (accounts ?? []).filter(isEnabledAccount), [accounts]);
  const [selectedIds, setSelectedIds] = useInboxSelection(enabledAccounts);
  const [days, setDays] = useState(1);
  const [lastScan, setLastScan] = useState(readSnapshot);
  // Every list on screen is derived from the message record and the account list: a sender
  // whose mail another view (the Inbox Cleaner) already handled is not offered.
  const mailbox = serviceFor("mailbox");
  const { acted } = (mailbox?.useMessageRecord ?? noRecord)();
  const accountIdsKey = (accounts ?? []).map((a) => a?.id).join("\n");
  const accountIds = useMemo(() => new Set((accounts ?? []).map((a) => a?.id)), [accountIdsKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const stillOffered = useCallback(
    (list, actedKeys = acted) => mailbox?.liveCandidatesOf?.(list, { acted: actedKeys, accountIds }) ?? list,
    [mailbox, acted, accountIds],
  );
  const shownLastScan = useMemo(() => (lastScan ? { ...lastScan, scanResults: stillOffered(lastScan.scanResults) } : null), [lastScan, stillOffered]);

  // Results come back after a restart when the view opens on the Scan tab.
  const restored = useMemo(() => (readActiveTab() === "scan" && restoreFlagSet() && lastScan?.scanResults.length > 0 ? lastScan : null), []);
  const [scanning, setScanning] = useState(false);
  const [phase, setPhase] = useState("fetching");
  const [fetchProgress, setFetchProgress] = useState(null);
  const [classifyProgress, setClassifyProgress] = useState({ done: 0, total: 0 });
  const [queue, setQueue] = useState([]);
  const [statuses, setStatuses] = useState([]);
  const [scanError, setScanError] = useState(null);
  // The inboxes the scan could not read, and those it read only in part.
  const [fetchFailures, setFetchFailures] = useState(restored?.fetchFailures ?? []);
  const [fetchShortfalls, setFetchShortfalls] = useState(restored?.fetchShortfalls ?? []);
  const [resultsShown, setResultsShown] = useState(!!restored);
  const [candidates, setCandidates] = useState(restored?.scanResults ?? []);
  // Which scan the results on screen come from, when it is not this tab's own run.
  const [resultSource, setResultSource] = useState(restored ? { source: restored.source, scannedAt: restored.scannedAt } : null);
  const [assignments, setAssignments] = useState(restored?.assignments ?? new Map());
  const [shownDays, setShownDays] = useState(restored?.scanDays ?? 1);
  const [unsubscribing, setUnsubscribing] = useState(false);
  const [progress, setProgress] = useState(NO_PROGRESS);
  const [cancelling, setCancelling] = useState(false);
  const [cancelError, setCancelError] = useState(null);
  const [done, setDone] = useState(null);
  const shownCandidates = useMemo(() => stillOffered(candidates), [candidates, stillOffered]);
  const [explained, setExplained] = useState(null);
  const [keepSearch, setKeepSearch] = useState("");
  const [historySearch, setHistorySearch] = useState("");
  const [columnSearch, setColumnSearch] = useState({ unsub: "", keep: "" });
  const scanGen = useRef(0);
  const unsubGen = useRef(0);
  const keepSearchRef = useRef(null);
  const historySearchRef = useRef(null);
  useEffect(() => () => {
    scanGen.current += 1;
    unsubGen.current += 1;
  }, []);
  useEffect(() => {
    if (restored) setDays(restored.scanDays);
  }, [restored]);

  const running = scanning || unsubscribing;
  useEffect(() => {
    latest.current.onRegisterRunState?.(running);
  }, [running]);

  const changeSettings = (changes) => onSaveSettings?.({ ...(latest.current.settings ?? {}), ...changes });

  const reset = useCallback(() => {
    setScanning(false);
    setResultsShown(false);
    setScanError(null);
    setFetchFailures([]);
    setFetchShortfalls([]);
    setCandidates([]);
    setResultSource(null);
    setAssignments(new Map());
    setQueue([]);
    setColumnSearch((s) => ({ ...s, unsub: "" }));
    setStatuses([]);
    setFetchProgress(null);
    setClassifyProgress({ done: 0, total: 0 });
    setProgress(NO_PROGRESS);
    setCancelling(false);
    setDone(null);
    setPhase("fetching");
    setRestoreFlag(false);
    setTab("scan");
  }, [setTab]);

  // ---- scan -------------------------------------------------------------------------------

  const startScan = async () => {
    const gen = ++scanGen.current;
    const current = () => gen === scanGen.current;
    const ctxProps = latest.current;
    const windowDays = days;
    setShownDays(windowDays);
    const end = ctxProps.beginSidebarActivity?.("scanning_subscriptions");
    const chosen = enabledAccounts.filter((a) => selectedIds.has(a.id));
    setScanning(true);
    setPhase("fetching");
    setFetchProgress(null);
    setClassifyProgress({ done: 0, total: 0 });
    setQueue([]);
    setScanError(null);
    setFetchFailures([]);
    setFetchShortfalls([]);
    setResultsShown(false);
    setCandidates([]);
    setResultSource(null);
    setAssignments(new Map());
    setDone(null);
    setStatuses(chosen.map((a) => ({ accountId: a.id, email: a.email, provider: a.provider, status: "queued", statusLabel: "Queued", message: "Waiting to scan" })));
    setColumnSearch((s) => ({ ...s, unsub: "" }));
    const offs = [];
    const stopListening = () => {
      while (offs.length > 0) offs.pop()?.();
    };
    // The page's fetch gate: an earlier fetch (this tab's abandoned one, the Inbox Cleaner's,
    // an onboarding scan's) answers before this one listens, so its events never land here.
    // Releasing twice is harmless: the turn is a promise that settles once.
    const turn = serviceFor("mailbox")?.takeFetchTurn?.() ?? { ready: Promise.resolve(), release: () => {} };
    const report = serviceFor("mailbox")?.createFetchReport?.(chosen) ?? NO_REPORT;
    try {
      try {
        await turn.ready;
      } catch {
        // an earlier fetch's failure is its own scan's business
      }
      if (!current()) return;
      offs.push(
        await listen("inbox:fetch:account", (e) => {
          if (!current()) return;
          const p = e?.payload ?? {};
          report.note(p);
          setStatuses((rows) => rows.map((r) => (r.accountId === p.accountId ? fetchRowOf(r, p) : r)));
        }),
      );
      offs.push(
        await listen("inbox:fetch:progress", (e) => {
          const f = Number(e?.payload?.fraction);
          if (current() && Number.isFinite(f)) setFetchProgress((old) => Math.max(old ?? 0, f));
        }),
      );
      if (!current()) return;
      let messages;
      try {
        messages = await invoke("fetch_inbox_messages", { days: windowDays, accountIds: selectedIds.size > 0 ? [...selectedIds] : null });
      } finally {
        stopListening();
        turn.release();
      }
      if (!current()) return;
      const failures = report.failedAccounts();
      const shortfalls = report.shortfalls();
      setFetchFailures(failures);
      setFetchShortfalls(shortfalls);
      // Nothing was read at all: there are no results to show, only which inboxes failed.
      if (everyInboxFailed(failures, chosen.length)) return;
      const list = Array.isArray(messages) ? messages : [];
      setPhase("classifying");
      setClassifyProgress({ done: 0, total: list.length });
      const engine = serviceFor("triage");
      if (typeof engine?.evaluateMessage !== "function" || typeof engine?.decisionInputFor !== "function") throw new Error("The triage engine is not loaded.");
      const records = serviceFor("mailbox");
      const p = latest.current;
      const accountEmails = new Set((p.accounts ?? []).map((a) => String(a?.email ?? "").toLowerCase()).filter(Boolean));
      const ctx = { ...p, accountEmails };
      const kept = [];
      const sources = [];
      let finished = 0;
      await runWorkerPool(list, p.modelConfig?.provider === "ollama" ? 1 : 4, async (msg) => {
        if (!current()) return;
        const account = (p.accounts ?? []).find((a) => a?.id === msg.accountId);
        const key = `${msg.accountId ?? ""}:${msg.seq ?? ""}:${msg.uid ?? ""}:${msg.messageId ?? ""}`;
        setQueue((q) => [...q, { key, accountLabel: account?.email || UNKNOWN_ACCOUNT, accountProvider: account?.provider, from: msg.from, subject: msg.subject, to: msg.to, cc: msg.cc }]);
        try {
          const decision = await engine.evaluateMessage(
            engine.decisionInputFor(msg, {
              account, settings: p.settings, allowlist: p.allowlist, blockedSenders: p.blockedSenders, syncedContacts: p.syncedContacts,
              unsubscribeProtection: p.unsubscribeProtection, rules: p.rules, customRules: p.customRules, modelConfig: p.modelConfig,
            }),
          );
          const record = recordOf(records, msg, decision, ctx);
          kept.push(record);
          if ((record.unsubscribeLinks ?? []).length > 0 && record.scanRoute !== "blocked") sources.push(msg);
        } catch {
          // a message that fails to evaluate is left out of the scan
        }
        finished += 1;
        if (current()) setClassifyProgress({ done: Math.min(finished, list.length), total: list.length });
      });
      if (!current()) return;
      const build = records?.buildSubscriptionCandidates;
      if (typeof build !== "function") throw new Error("The mailbox area is not loaded.");
      const now = latest.current;
      const already = now.unsubscribedSenders ?? new Set();
      const found = build(sources, accountEmails).filter(
        (c) => !already.has?.(c.email) && !subscriptionIdentity.resolveSubscriptionScan(c, now.unsubscribeProtection).isProtected,
      );
      // Which accounts each sender's mail came from, so its unsubscribe is counted there.
      const byKey = candidateAccounts(sources, (msgs) => build(msgs, accountEmails));
      for (const c of found) c.accountIds = byKey.get(c.email) ?? [];
      const chosenAssignments = new Map(found.map((c) => [c.email, "unsubscribe"]));
      setCandidates(found);
      setAssignments(chosenAssignments);
      setResultsShown(true);
      const snapshot = { scanResults: found, assignments: chosenAssignments, scanDays: windowDays, scannedAt: new Date().toISOString(), source: "subscriptions" };
      if (failures.length > 0) snapshot.fetchFailures = failures;
      if (shortfalls.length > 0) snapshot.fetchShortfalls = shortfalls;
      writeSnapshot(snapshot);
      setLastScan(found.length > 0 ? snapshot : null);
      // The Cleaner's saved scan carries the inboxes not read, as the Cleaner's own does.
      writeCleanerScan(records.buildSavedScan?.(kept, windowDays, snapshot.scannedAt, { fetchFailures: failures, fetchShortfalls: shortfalls, source: "subscriptions" }) ?? null);
      setRestoreFlag(found.length > 0);
    } catch (e) {
      if (current()) setScanError(errorText(e));
    } finally {
      stopListening();
      turn.release();
      if (current()) {
        setScanning(false);
        // A row whose inbox could not be read keeps its reason.
        setStatuses((rows) => rows.map((r) => (r.status === "error" ? r : { ...r, statusLabel: "Done", message: "Scan complete" })));
      }
      end?.();
    }
  };

  const cancelScan = () => {
    scanGen.current += 1;
    reset();
  };

  const dismissLast = () => {
    clearSnapshot();
    setRestoreFlag(false);
    setLastScan(null);
  };

  const reviewLast = () => {
    if (!lastScan) return;
    scanGen.current += 1;
    setCandidates(lastScan.scanResults);
    setResultSource({ source: lastScan.source, scannedAt: lastScan.scannedAt });
    setAssignments(new Map(lastScan.assignments));
    setFetchFailures(lastScan.fetchFailures ?? []);
    setFetchShortfalls(lastScan.fetchShortfalls ?? []);
    setShownDays(lastScan.scanDays);
    setDays(lastScan.scanDays);
    setResultsShown(true);
    setRestoreFlag(true);
  };

  // ---- sorting ----------------------------------------------------------------------------

  const assign = (c, to) => setAssignments((m) => new Map(m).set(c.email, to));
  const assignAll = (items, to) =>
    setAssignments((m) => {
      const next = new Map(m);
      for (const c of items) next.set(c.email, to);
      return next;
    });

  // ---- apply ------------------------------------------------------------------------------

  const apply = async () => {
    if (unsubscribing) return;
    const gen = ++unsubGen.current;
    const p = latest.current;
    setCancelling(false);
    setCancelError(null);
    setUnsubscribing(true);
    const keep = shownCandidates.filter((c) => assignments.get(c.email) === "keep");
    const toUnsub = shownCandidates.filter((c) => assignments.get(c.email) !== "keep");
    const before = p.unsubscribeProtection ?? [];
    const protection = [...before];
    let added = false;
    for (const c of keep) {
      if (subscriptionIdentity.resolveSubscriptionScan(c, before).isProtected) continue;
      protection.push(protectionEntryFor(c));
      added = true;
    }
    if (added) onSaveUnsubscribeProtection?.(protection);
    if (toUnsub.length === 0) {
      trackEvent("subscription_actioned", { kept_count: keep.length, unsubscribe_count: 0 });
      clearSnapshot();
      setLastScan(null);
      setRestoreFlag(false);
      setUnsubscribing(false);
      setDone({ unsubscribed: 0, kept: keep.length, failures: [], trashFailures: [] });
      return;
    }
    const end = p.beginSidebarActivity?.("unsubscribing");
    const senders = new Set(p.unsubscribedSenders ?? []);
    const items = [];
    const failures = [];
    const trashFailures = [];
    const handled = [];
    const skipped = [];
    const busy = [];
    // Accounts whose provider kept refusing a sender's trash in this run: the later senders
    // pass them over rather than each wait out the same refusal.
    const refusing = new Set();
    let succeeded = 0;
    let finished = 0;
    setProgress({ done: 0, total: toUnsub.length, active: [] });
    try {
      await runWorkerPool(toUnsub, Math.min(4, toUnsub.length), async (c) => {
        if (gen !== unsubGen.current) return;
        // Taken right before acting, in the same step as the check: mail another view
        // handled since the list was shown leaves the sender out, and so does mail another
        // view is acting on right now (the native side trashes the sender's mail whole).
        const record = mailbox?.messageRecord?.();
        const keys = (c.messageKeys ?? []).map((messageKey) => ({ messageKey }));
        if (record && stillOffered([c], record.actedKeys()).length === 0) {
          skipped.push({ email: c.email, sender: c.sampleFrom || c.email });
          finished += 1;
          setProgress((pr) => ({ ...pr, done: finished }));
          return;
        }
        if (record?.isActing && keys.some((k) => record.isActing(k))) {
          busy.push({ email: c.email, sender: c.sampleFrom || c.email });
          finished += 1;
          setProgress((pr) => ({ ...pr, done: finished }));
          return;
        }
        for (const k of keys) record?.claim?.(k, "subscriptions");
        setProgress((pr) => ({ ...pr, active: [...pr.active, c] }));
        let settled;
        try {
          const value = await unsubscribeSubscription({
            senderEmail: c.email, sampleFrom: c.sampleFrom, sampleSubject: c.sampleSubject, unsubscribeLinks: c.unsubscribeLinks, modelConfig: latest.current.modelConfig,
            skipTrashAccountIds: [...refusing],
          });
          for (const id of value?.trashRefusedAccountIds ?? []) refusing.add(id);
          settled = { status: "fulfilled", value };
        } catch (e) {
          console.error("unsubscribe_subscription failed:", e);
          settled = { status: "rejected", reason: e };
        }
        const outcome = outcomeOf(c, settled);
        if (outcome.item) items.push(outcome.item);
        // The sender's mail went to Trash in every inbox: the record holds each message so.
        const value = settled.status === "fulfilled" ? (settled.value ?? {}) : null;
        if (value && Number(value.trashedCount) > 0 && !(Array.isArray(value.trashErrors) && value.trashErrors.length > 0)) {
          mailbox?.messageRecord?.().noteItems((c.messageKeys ?? []).map((messageKey) => ({ messageKey, action: "trashed" })), { force: true });
        }
        if (outcome.unsubscribed) {
          senders.add(c.email);
          handled.push(c);
          succeeded += 1;
        }
        if (outcome.failure) failures.push({ email: c.email, sender: c.sampleFrom || c.email, text: outcome.failure });
        if (outcome.trashFailure) trashFailures.push({ email: c.email, sender: c.sampleFrom || c.email, text: outcome.trashFailure });
        // Mail the run did not trash is given back as it was.
        for (const k of keys) record?.release?.(k, { by: "subscriptions" });
        finished += 1;
        setProgress((pr) => ({ ...pr, done: finished, active: pr.active.filter((x) => x.email !== c.email) }));
      });
    } finally {
      const cancelled = gen !== unsubGen.current;
      const after = latest.current;
      after.onSaveUnsubscribedSenders?.(senders);
      if (items.length > 0) after.onAddActivity?.(items);
      if (handled.length > 0) {
        // The senders this run dealt with are done with: their previews wait for no replay,
        // and the Inbox Cleaner's stored plan no longer offers their mail.
        const own = new Set((after.accounts ?? []).map((a) => String(a?.email ?? "").toLowerCase()).filter(Boolean));
        const build = (msgs) => serviceFor("mailbox")?.buildSubscriptionCandidates?.(msgs, own) ?? [];
        const isHandled = senderMatcher(handled.map((c) => c.email), build);
        serviceFor("mailbox")?.markHandled?.((item) => isHandled({ ...item, listId: item.replay?.listId, unsubscribeLinks: item.replay?.unsubscribeLinks }));
        void dropSendersFromCleanerScan(isHandled, serviceFor("mailbox")?.decodeStoredScan);
      }
      if (!cancelled) {
        trackEvent("subscription_actioned", { kept_count: keep.length, unsubscribe_count: toUnsub.length });
        clearSnapshot();
        setLastScan(null);
        setRestoreFlag(false);
      }
      end?.();
      setUnsubscribing(false);
      if (!cancelled) setDone({ unsubscribed: succeeded, kept: keep.length, failures, trashFailures, skipped, busy });
      else {
        reset();
        setLastScan(readSnapshot());
      }
    }
  };

  // The run counts as cancelled only once the native side took the cancel: a refused cancel
  // leaves the attempts running, so the run goes on to its real outcome and says why.
  const cancelRun = async () => {
    if (cancelling) return;
    const gen = unsubGen.current;
    setCancelling(true);
    setCancelError(null);
    try {
      await invoke("cancel_unsubscribe_subscription", {});
      if (unsubGen.current === gen) unsubGen.current += 1;
    } catch (e) {
      console.error("cancel_unsubscribe_subscription failed:", e);
      if (unsubGen.current !== gen) return;
      setCancelling(false);
      setCancelError(`Could not cancel: ${errorText(e)}. The unsubscribes go on.`);
    }
  };

  // ---- keyboard ---------------------------------------------------------------------------

  useEffect(() => {
    if (!isActive) return undefined;
    const onKey = (e) => {
      if (e.defaultPrevented) return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod && !e.altKey && e.shiftKey && (e.key === "]" || e.key === "[" || e.code === "BracketRight" || e.code === "BracketLeft")) {
        e.preventDefault();
        const step = e.key === "]" || e.code === "BracketRight" ? 1 : -1;
        setTab(TABS[(TABS.indexOf(tab) + step + TABS.length) % TABS.length]);
        return;
      }
      if (mod && !e.altKey && /^[1-4]$/.test(e.key)) {
        e.preventDefault();
        setTab(TABS[Number(e.key) - 1]);
        return;
      }
      if (e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey || isTyping(document.activeElement)) return;
      if (tab === "keep") {
        e.preventDefault();
        setKeepSearch((s) => s + e.key);
        keepSearchRef.current?.focus();
      } else if (tab === "unsubscribed" && (unsubscribedHistory ?? []).length > 0) {
        e.preventDefault();
        setHistorySearch((s) => s + e.key);
        historySearchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isActive, tab, setTab, unsubscribedHistory]);

  const lightning = !!settings?.autoUnsubscribeByDefault || (accounts ?? []).some((a) => a?.autoUnsubscribeEnabled === true);

  return (
    // The tab panel clips its content and lets a ".view" child scroll.
    <div className="view subs-view">
      <h1 className="subs-title">Subscriptions</h1>
      <div className="subs-tabs" role="tablist" aria-label="Subscriptions">
        {TABS.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={`subs-tab${tab === t ? " is-active" : ""}`} onClick={() => setTab(t)}>
            {TAB_LABELS[t]}
            {t === "settings" && lightning ? <Icon name="bolt" className="subs-bolt" /> : null}
          </button>
        ))}
      </div>
      <div role="tabpanel" className="subs-body">
        {tab === "settings" ? <SettingsPane settings={settings} accounts={accounts} onChangeSettings={changeSettings} /> : null}
        {tab === "keep" ? (
          <KeepPane
            protection={unsubscribeProtection}
            search={keepSearch}
            onSearch={setKeepSearch}
            searchRef={keepSearchRef}
            onRemove={(entry) => onSaveUnsubscribeProtection?.((latest.current.unsubscribeProtection ?? []).filter((e) => e !== entry))}
          />
        ) : null}
        {tab === "scan" ? (
          <ScanPane
            done={done}
            days={days}
            onDaysChange={setDays}
            enabledAccounts={enabledAccounts}
            selectedIds={selectedIds}
            onSelectedIdsChange={setSelectedIds}
            onStartScan={startScan}
            onCancelScan={cancelScan}
            scanning={scanning}
            phase={phase}
            fetchProgress={fetchProgress}
            classifyProgress={classifyProgress}
            queue={queue}
            statuses={statuses}
            scanError={scanError}
            fetchFailures={fetchFailures}
            fetchShortfalls={fetchShortfalls}
            lastScan={shownLastScan}
            onDismissLast={dismissLast}
            onReviewLast={reviewLast}
            resultsShown={resultsShown}
            candidates={shownCandidates}
            foundCount={candidates.length}
            resultSource={resultSource}
            assignments={assignments}
            shownDays={shownDays}
            searches={columnSearch}
            onSearch={(side, v) => setColumnSearch((s) => ({ ...s, [side]: v }))}
            onAssign={assign}
            onAssignAll={assignAll}
            onExplain={setExplained}
            onApply={apply}
            onReset={reset}
            unsubscribing={unsubscribing}
            progress={progress}
            cancelling={cancelling}
            cancelError={cancelError}
            onCancelRun={cancelRun}
          />
        ) : null}
        {tab === "unsubscribed" ? <HistoryPane history={unsubscribedHistory} search={historySearch} onSearch={setHistorySearch} searchRef={historySearchRef} /> : null}
      </div>
      {explained ? <ExplainDialog candidate={explained} days={shownDays} onClose={() => setExplained(null)} /> : null}
    </div>
  );
}
