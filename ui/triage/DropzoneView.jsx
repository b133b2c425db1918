// The Dropzone tab: drop one message file and see what Tovrand would do with it: the
// model's classification, the rule that would act and the action, with the decision's
// trace. From here the action can be applied to the real message and a rule added.
import { useEffect, useRef, useState } from "react";
import { listen } from "../app/native.js";
import { errorText, goneOf } from "../app/errors.js";
import { serviceFor } from "../app/plugins.js";
import { inboundVerdictOf, openDroppedMessage } from "../mail/drop.js";
import { evaluateMessage } from "./decision.js";
import { decisionInputFor } from "./decision-input.js";
import { autoUnsubscribeEnabledOf } from "../app/page-state.js";
import { withAccountEmails } from "../app/account-names.js";
import { ACTION_LABELS } from "./vocabulary.js";
import { promptBodyText } from "../mail/body-text.js";
import { explainRuleMismatch, generateRuleTitle } from "./rule-tools.js";
import { RuleEditorDialog, needsFolder, nextMarkAsRead } from "../rules/RuleEditor.jsx";
import { EvaluationPath } from "../rules/explain/EvaluationPath.jsx";
import { ExplainModal, RulePicker } from "../rules/explain/ExplainModal.jsx";
import { buildRefinementOptions, describeEmailGroup } from "../rules/explain/refinements.js";
import { evaluateRuleConstraints, fromAddressOf } from "./custom-rules.js";
import {
  analysisLine,
  badgeOf,
  builtinMissExplanation,
  categoryDisplayLabel,
  dropzoneNotFoundText,
  dropzoneNotLookedUpText,
  inboxReason,
  outcomeOf,
  pickerEntries,
  receivingAccount,
} from "./dropzone-model.js";
import "./DropzoneView.css";

const DRAG_EVENTS = ["webview:drag-enter", "webview:drag-over", "webview:drag-leave", "webview:drag-drop"];
const EMPTY_SET = new Set();
const CLASSIFY_FAILED = "Classification failed. Check your API key and model settings.";
const PICK_A_RULE = "Pick a rule below to get an explanation for why this email did not match it.";
const EXPLAIN_FAILED = "Explanation failed. Check your model settings.";

function categoryText(category) {
  const label = serviceFor("categoryLabel");
  const viaService = typeof label === "function" ? label(category) : null;
  return typeof viaService === "string" && viaService ? viaService : categoryDisplayLabel(category);
}

function DropArea({ dragging, error }) {
  return (
    <div className={`drop-target${dragging ? " is-dragging" : ""}`} data-testid="drop-area">
      <span className="drop-emoji drop-target-emoji" aria-hidden="true" data-testid="drop-cue">
        {dragging ? "📬" : "📧"}
      </span>
      <p>{dragging ? "Release to analyze" : "Drop a .eml file here"}</p>
      <p className="field-hint">
        Most mail clients support drag-and-drop. Gmail web is the exception, so download the message as a .eml first.
      </p>
      <div className="card gmail-steps">
        <p className="field-label">If you're using Gmail web</p>
        <ol>
          <li>Open the email in Gmail on the web.</li>
          <li>Click the three-dot More menu in the message header.</li>
          <li>
            Select <strong>Download message</strong>.
          </li>
          <li>
            Drag the downloaded <strong>.eml</strong> file here.
          </li>
        </ol>
      </div>
      {error ? (
        <p className="drop-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function DropzoneView(props) {
  const {
    modelConfig,
    rules = [],
    customRules = [],
    storedCustomRules = [],
    allowlist = [],
    blockedSenders = [],
    syncedContacts = [],
    unsubscribeProtection = [],
    unsubscribedSenders = EMPTY_SET,
    accounts = [],
    accountAliases = {},
    settings = {},
    onSaveCustomRules,
    beginSidebarActivity,
    onAddToAllowlist,
    onRemoveFromAllowlist,
    onAddToBlockedSenders,
    onRemoveFromBlockedSenders,
    onAddToUnsubscribeProtection,
    onRemoveFromUnsubscribeProtection,
    onUpdateRule,
    onSaveSettings,
    onNavigateToModel,
  } = props;
  const [explainOpen, setExplainOpen] = useState(false);
  const [status, setStatus] = useState("idle");
  const [error, setError] = useState(null);
  const [result, setResult] = useState(null);
  const [apply, setApply] = useState({ state: "idle" });
  const [ruleAdded, setRuleAdded] = useState(false);
  const [form, setForm] = useState(null);
  const [savingRule, setSavingRule] = useState(false);
  // The rule picker of the explanation: {selectedId, explanation, error, thinking}, or null.
  const [picker, setPicker] = useState(null);
  const run = useRef(0);
  const statusRef = useRef(status);
  statusRef.current = status;
  const message = useRef(null);

  // dropped: {record, raw}, the parsed file and its text.
  const analyze = async (dropped) => {
    const n = ++run.current;
    message.current = dropped;
    const end = beginSidebarActivity?.("analyzing_email");
    setStatus("loading");
    setError(null);
    setApply({ state: "idle" });
    setForm(null);
    setPicker(null);
    try {
      const { account, byAddress } = receivingAccount(dropped.record, accounts);
      // The file carries the receiving service's verdict only as headers: the account's
      // provider reads it as it does for the account's own copy, so this decides as live did.
      const inbound = await inboundVerdictOf(dropped.raw, account, dropped.record.messageId);
      if (n !== run.current) return;
      const record = { ...dropped.record, ...inbound.flags };
      const autoUnsubscribe = autoUnsubscribeEnabledOf(account, settings);
      const decision = await evaluateMessage(
        decisionInputFor(record, { account, settings, allowlist, blockedSenders, syncedContacts, unsubscribeProtection, rules, customRules, modelConfig }),
      );
      if (n !== run.current) return;
      // The same record the Inbox Cleaner and the onboarding review make of a decision, so
      // the three views agree on the action, its label and the unsubscribe.
      const buildScanRecord = serviceFor("mailbox")?.buildScanRecord;
      if (typeof buildScanRecord !== "function") throw new Error(CLASSIFY_FAILED);
      const { scannedMessage } = buildScanRecord({
        message: {
          accountId: account?.id ?? "",
          seq: 0,
          uid: null,
          messageId: record.messageId,
          threadId: record.threadId,
          isRead: false,
          from: record.from,
          sender: record.sender,
          to: record.to,
          cc: record.cc,
          subject: record.subject,
          body: record.body,
          unsubscribeLinks: record.unsubscribeLinks,
          listId: record.listId,
        },
        decision,
        classificationStatus: decision.route === "allowlisted" && !decision.resolution ? "allowed" : "actionable",
        accountEmails: new Set(accounts.map((a) => String(a?.email ?? "").trim().toLowerCase()).filter(Boolean)),
        unsubscribeProtection,
        unsubscribedSenders,
        markAsReadNoMatterWhat: !!settings.markAsReadNoMatterWhat,
        accountAutoUnsubscribeEnabled: autoUnsubscribe,
      });
      setResult({
        ...scannedMessage,
        email: record,
        decision,
        account,
        byAddress,
        outcome: outcomeOf(decision),
        classification: decision.classification?.status === "ok" ? decision.classification : null,
        selfThread: decision.allowlistMatched?.id === "self-thread",
        verdictError: inbound.error ? withAccountEmails(inbound.error, accounts, accountAliases) : null,
        // The account's own message this file is a copy of, as its provider names it.
        found: inbound.found,
        lookupError: inbound.lookupError ? withAccountEmails(inbound.lookupError, accounts, accountAliases) : null,
      });
      setStatus("done");
    } catch (e) {
      if (n !== run.current) return;
      setError(errorText(e) || CLASSIFY_FAILED);
      setStatus("error");
    } finally {
      end?.();
    }
  };
  const analyzeRef = useRef(analyze);
  analyzeRef.current = analyze;

  // One subscription for the life of the view; it always calls the latest analysis.
  useEffect(() => {
    let alive = true;
    const unlisteners = [];
    const onEvent = async (event, payload) => {
      if (event === "webview:drag-enter" || event === "webview:drag-over") {
        if (statusRef.current !== "loading") setStatus("dragging");
        return;
      }
      if (event === "webview:drag-leave") {
        if (statusRef.current === "dragging") setStatus("idle");
        return;
      }
      const n = ++run.current;
      setStatus("loading");
      setError(null);
      setRuleAdded(false);
      setApply({ state: "idle" });
      const opened = await openDroppedMessage(payload);
      if (!alive || n !== run.current) return;
      if (opened.status !== "ok") {
        setError(opened.reason);
        setStatus("error");
        return;
      }
      analyzeRef.current(opened);
    };
    for (const event of DRAG_EVENTS) {
      Promise.resolve(listen(event, ({ payload }) => onEvent(event, payload)))
        .then((u) => (alive ? unlisteners.push(u) : u?.()))
        .catch((e) => console.error(`Failed to listen for ${event}:`, e));
    }
    return () => {
      alive = false;
      unlisteners.forEach((u) => u?.());
    };
  }, []);

  const cancel = () => {
    run.current += 1;
    setStatus("idle");
  };
  const clear = () => {
    run.current += 1;
    setStatus("idle");
    setResult(null);
    setRuleAdded(false);
    setApply({ state: "idle" });
    setPicker(null);
  };

  const applyRule = async () => {
    const mailbox = serviceFor("mailbox");
    if (!mailbox?.dispatchWithActivity || !mailbox?.requestFieldsOf || !result?.account) return;
    // The rule acts on the account's own message, found at its provider when the file was
    // analysed; a file whose message the account does not hold names nothing to act on.
    const where = result.account.email || "this account";
    if (result.lookupError) {
      setApply({ state: "error", message: dropzoneNotLookedUpText(where, result.lookupError) });
      return;
    }
    if (!result.found) {
      setApply({ state: "error", message: dropzoneNotFoundText(where) });
      return;
    }
    // The message is taken in the record right before acting, in the same step as the
    // check: mail another view already acted on or is acting on now (Live, the replay, the
    // Inbox Cleaner) is left alone, and the row says why.
    const ref = { ...result.found, accountId: result.account.id };
    const record = mailbox.messageRecord?.();
    const taken = record?.claim ? record.claim(ref, "dropzone") : { ok: record?.entryOf(ref)?.state !== "acted", entry: record?.entryOf(ref) };
    if (!taken.ok) {
      setApply({ state: "skipped", message: mailbox.alreadyActedReason(taken.entry) });
      return;
    }
    setApply({ state: "applying" });
    try {
      // The sidebar shows "Deleting" or "Applying rules" while the call runs, as for every view.
      await mailbox.dispatchWithActivity({
        accountId: result.account.id,
        provider: result.account.provider,
        email: result.email,
        seq: 0,
        uid: ref.uid,
        uidValidity: ref.uidValidity,
        messageId: ref.messageId,
        threadId: ref.threadId,
        // A move carries its folder, quarantine the fixed folder, a label its name.
        ...mailbox.requestFieldsOf({ type: result.ruleAction, folder: result.folder, label: result.folder }),
        markAsRead: result.markAsRead,
        origin: "dropzone",
        applyToThread: !!settings.gmailApplyActionsToThread,
      }, beginSidebarActivity);
      // The record holds what was done; a preview waiting for its account to go live is
      // settled, else Activity gets an item of its own for it.
      const done = mailbox.handledFieldsFor?.(result.ruleAction, result.folder) ?? {};
      const item = mailbox.activityItemOf?.({ ...result, ...ref }, done.action, {
        id: `dropzone-${ref.accountId}-${ref.uid ?? ref.messageId}-${done.action}`,
        folder: done.folder,
      });
      mailbox.noteOutcome?.(ref, done, item);
      // The claim ends in the record that holds it, with what was done.
      record?.noteItems([{ ...ref, ...done }], { force: true });
      setApply({ state: "applied" });
    } catch (e) {
      record?.noteItems([{ ...ref, action: "error", error: errorText(e), ...goneOf(e) }]);
      setApply({ state: "error", message: errorText(e) || "Failed to apply rule. Check the console for details." });
    } finally {
      record?.release?.(ref, { by: "dropzone" });
    }
  };

  const openRuleForm = () =>
    setForm({
      description: describeEmailGroup({ from: result.email.from, subject: result.email.subject, category: result.classification?.category, action: "archive" }),
      action: "archive",
      folder: "",
      markAsRead: undefined,
    });
  const saveRule = async () => {
    setSavingRule(true);
    const description = form.description.trim();
    let title;
    try {
      title = (await generateRuleTitle(modelConfig, description)).title;
    } catch {
      title = undefined;
    }
    const rule = { id: `custom_${Date.now()}`, description, action: form.action, enabled: true };
    if (title) rule.title = title;
    if (needsFolder(form.action)) rule.folder = form.folder.trim();
    if (form.markAsRead !== undefined) rule.markAsRead = form.markAsRead;
    onSaveCustomRules?.([...storedCustomRules.filter((r) => !r.sourcePackId), rule]);
    setSavingRule(false);
    setRuleAdded(true);
    setForm(null);
  };

  // Why the chosen rule did not act: a built-in rule from the result alone, a custom rule by
  // its constraints and the model.
  const explainMiss = async () => {
    const id = picker?.selectedId;
    if (!id || !result) return;
    const builtin = rules.find((r) => r.id === id && r.category && r.threshold != null);
    if (builtin) {
      setPicker((p) => ({ ...p, explanation: builtinMissExplanation(builtin, result, categoryText), error: null }));
      return;
    }
    const rule = customRules.find((r) => r.id === id);
    if (!rule) return;
    const n = run.current;
    const end = beginSidebarActivity?.("analyzing_email");
    setPicker((p) => ({ ...p, thinking: true, error: null }));
    const email = result.email;
    const c = result.classification;
    try {
      const body = promptBodyText(email.body ?? "").body;
      const check = evaluateRuleConstraints(rule, {
        from: email.from,
        subject: email.subject,
        to: email.to,
        cc: email.cc,
        body,
        listId: email.listId,
        unsubscribeLinks: email.unsubscribeLinks,
        inReplyTo: email.inReplyTo,
      });
      const { reasoning } = await explainRuleMismatch(modelConfig, {
        ruleId: rule.id,
        ruleLabel: rule.title || String(rule.description ?? "").slice(0, 50),
        ruleDescription: rule.description,
        ruleAction: rule.action,
        ruleFolder: rule.folder,
        isCustomRule: true,
        isEnabled: rule.enabled !== false,
        from: email.from,
        subject: email.subject,
        to: email.to,
        body,
        classificationCategory: c?.category,
        classificationConfidence: c?.confidence,
        classificationReasoning: c?.reasoning,
        allowlisted: result.outcome === "allowlisted",
        deterministicFailReason: check.ok ? undefined : check.failed,
      });
      if (n === run.current) setPicker((p) => (p?.selectedId === id ? { ...p, thinking: false, explanation: reasoning } : p));
    } catch (e) {
      if (n === run.current) setPicker((p) => (p?.selectedId === id ? { ...p, thinking: false, error: errorText(e) || EXPLAIN_FAILED } : p));
    } finally {
      end?.();
    }
  };

  const outcomePath = () => {
    const sender = fromAddressOf(result.email.from);
    const entryHit = (list, addresses) =>
      list.some((e) => String(e?.domain ?? "").includes("@") === addresses && String(e?.domain ?? "").toLowerCase() === (addresses ? sender.address : sender.domain));
    if (result.outcome === "blocked") return result.decision.spamhausBlocked ? "spamhaus-blocked" : entryHit(blockedSenders, true) ? "email-block" : "domain-block";
    if (result.outcome === "allowlisted" && !result.selfThread) return entryHit(allowlist, true) ? "email-allowlist" : "domain-allowlist";
    if (result.outcome === "filtered" && result.decision.resolution?.matchedRuleId) {
      return customRules.some((r) => r.id === result.decision.resolution.matchedRuleId) ? "custom-rule-matched" : "builtin-rule-matched";
    }
    if (result.outcome === "inbox") return result.classification ? "no-rule-matched" : "cannot-classify";
    return "no-rule-matched";
  };
  const refinementOptions = () => {
    const sender = fromAddressOf(result.email.from);
    const matchedRuleId = result.decision.resolution?.matchedRuleId ?? null;
    const isCustom = customRules.some((r) => r.id === matchedRuleId);
    const ownRules = storedCustomRules.filter((r) => !r.sourcePackId);
    const protectionKey = sender.address || String(result.email.from ?? "");
    const lower = (v) => String(v ?? "").trim().toLowerCase();
    const has = (f) => typeof f === "function";
    return buildRefinementOptions(
      {
        signals: {
          senderEmail: sender.address,
          senderDomain: sender.domain,
          senderRaw: result.email.from,
          listId: result.email.listId,
          hasUnsubscribeLinks: (result.email.unsubscribeLinks ?? []).length > 0,
          // The protection and unsubscribe options follow what this message would meet.
          subscriptionProtected: unsubscribeProtection.some((e) => lower(e?.key) === lower(protectionKey)),
          accountId: result.account?.id,
        },
        state: { settings, allowlist, blockedSenders, unsubscribeProtection, customRules: ownRules },
        matchedRuleId,
        outcomePath: outcomePath(),
        context: "pre-action",
        plannedActions: result.decision.plannedActions ?? [],
      },
      {
        addToAllowlist: onAddToAllowlist,
        removeFromAllowlist: onRemoveFromAllowlist,
        addToBlockedSenders: onAddToBlockedSenders,
        removeFromBlockedSenders: onRemoveFromBlockedSenders,
        moveBlockedToAllowlist:
          has(onRemoveFromBlockedSenders) && has(onAddToAllowlist)
            ? (v) => {
                onRemoveFromBlockedSenders(v);
                onAddToAllowlist(v);
              }
            : undefined,
        moveAllowlistToBlocked:
          has(onRemoveFromAllowlist) && has(onAddToBlockedSenders)
            ? (v) => {
                onRemoveFromAllowlist(v);
                onAddToBlockedSenders(v);
              }
            : undefined,
        addToUnsubscribeProtection: onAddToUnsubscribeProtection,
        removeFromUnsubscribeProtection: onRemoveFromUnsubscribeProtection,
        changePostUnsubscribeAction: onSaveSettings ? () => onSaveSettings({ ...settings, postUnsubscribeAction: null }) : undefined,
        selectAnotherRuleToRefine: () => setPicker({ selectedId: null, explanation: null, error: null, thinking: false }),
        disableSpamhaus: onSaveSettings ? () => onSaveSettings({ ...settings, spamhausEnabled: false }) : undefined,
        disableMarkAsReadNoMatterWhat: onSaveSettings ? () => onSaveSettings({ ...settings, markAsReadNoMatterWhat: false }) : undefined,
        disableAutoUnsubscribeGlobal: onSaveSettings ? () => onSaveSettings({ ...settings, autoUnsubscribeByDefault: false }) : undefined,
        configureModel: onNavigateToModel,
        disableThisRule: (id) =>
          isCustom
            ? onSaveCustomRules?.(ownRules.map((r) => (r.id === id ? { ...r, enabled: false } : r)))
            : onUpdateRule?.(id, { enabled: false }),
        deleteThisRule: isCustom ? (id) => onSaveCustomRules?.(ownRules.filter((r) => r.id !== id)) : undefined,
        createCustomRule: () => {
          setExplainOpen(false);
          openRuleForm();
        },
        overrideWithCustomRule: () => {
          setExplainOpen(false);
          openRuleForm();
        },
      },
    );
  };

  const dragging = status === "dragging";
  const badge = result ? badgeOf(result, settings.postUnsubscribeAction) : null;
  const c = result?.classification;

  return (
    <div className="view dropzone-view">
      {result && status !== "loading" ? (
        <div className="drop-bar">
          <span className="drop-emoji" aria-hidden="true" data-testid="drop-cue">
            {dragging ? "📬" : "📧"}
          </span>
          <span>{dragging ? "Release to analyze" : "Drop another email to analyze it"}</span>
          <button type="button" className="link-button" onClick={clear}>
            Clear
          </button>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => analyze(message.current)}>
            Classify this email again
          </button>
        </div>
      ) : (
        <header className="view-header">
          <div>
            <h1>Dropzone</h1>
            <p className="view-lede">Drop an email here to see how Tovrand would handle it.</p>
          </div>
        </header>
      )}

      {status === "loading" ? (
        <div className="card drop-loading" role="status">
          <p>{analysisLine(modelConfig)}</p>
          <button type="button" className="btn btn-sm btn-secondary" onClick={cancel}>
            Cancel
          </button>
        </div>
      ) : null}

      {status === "idle" || status === "dragging" || status === "error" ? (
        result && status !== "error" ? null : <DropArea dragging={dragging} error={status === "error" ? error : null} />
      ) : null}

      {result && status === "done" ? (
        <div className="drop-result" data-testid="drop-result">
          <section className="card">
            <h2>Analyzed</h2>
            <dl className="dropped-headers">
              <div className="dropped-header-row">
                <dt>From</dt>
                <dd className="private">{result.email.from || "not found; check email client"}</dd>
              </div>
              <div className="dropped-header-row">
                <dt>Subject</dt>
                <dd className="private">{result.email.subject || "not found"}</dd>
              </div>
              {result.email.to ? (
                <div className="dropped-header-row">
                  <dt>To</dt>
                  <dd className="private">{result.email.to}</dd>
                </div>
              ) : null}
            </dl>
          </section>

          {c ? (
            <section className="card">
              <h2>AI Classification</h2>
              {c.confidence === 0 ? (
                <p>The model returned no confidence in its classification. No rules were applied.</p>
              ) : (
                <>
                  <p className="drop-category">{categoryText(c.category)}</p>
                  <p>{`${c.confidence}% confidence`}</p>
                  {c.reasoning ? <p className="field-hint">{`"${c.reasoning}"`}</p> : null}
                </>
              )}
            </section>
          ) : null}

          <section className="card">
            <h2>What Tovrand would do</h2>
            <p>
              <span className="badge" data-testid="drop-badge">
                {badge}
              </span>
              {result.shouldUnsubscribe ? <span className="badge"> Unsubscribe</span> : null}
              {result.outcome === "filtered" && result.ruleAction && result.ruleLabel ? <span>{` matched by "${result.ruleLabel}"`}</span> : null}
            </p>
            {result.outcome === "filtered" && result.ruleAction ? (
              result.email.messageId && result.byAddress ? (
                <div className="apply-row">
                  <button type="button" className="btn btn-primary btn-sm" disabled={apply.state === "applying"} onClick={applyRule}>
                    {apply.state === "applying" ? "Applying..." : "Apply Rule"}
                  </button>
                  {apply.state === "applied" ? <span className="text-success">Rule applied.</span> : null}
                  {apply.state === "error" ? <span className="text-danger">{apply.message}</span> : null}
                  {apply.state === "skipped" ? <span className="text-muted">{apply.message}</span> : null}
                </div>
              ) : null
            ) : result.shouldUnsubscribe && settings.postUnsubscribeAction ? (
              <p>
                {`This email has an unsubscribe link, so I unsubscribe and then ${(ACTION_LABELS[settings.postUnsubscribeAction] ?? settings.postUnsubscribeAction).toLowerCase()} it per your After-Unsubscribe setting.`}
              </p>
            ) : result.outcome === "inbox" && c ? (
              <p>{inboxReason(c, rules)}</p>
            ) : null}
            {result.verdictError ? (
              <p className="text-danger" role="alert">
                {`The sender's authentication could not be checked (${result.verdictError}), so this email was judged as unverified.`}
              </p>
            ) : null}
            <button type="button" className="btn btn-sm btn-secondary" onClick={() => setExplainOpen(true)}>
              Explain
            </button>
            {ruleAdded ? (
              <button type="button" className="btn btn-sm btn-secondary" onClick={() => analyze(message.current)}>
                Reclassify this email
              </button>
            ) : null}
          </section>

          {form ? (
            <RuleEditorDialog
              mode="create"
              description={form.description}
              onDescriptionChange={(description) => setForm((f) => ({ ...f, description }))}
              action={form.action}
              onActionChange={(action) => setForm((f) => ({ ...f, action }))}
              folder={form.folder}
              onFolderChange={(folder) => setForm((f) => ({ ...f, folder }))}
              markAsRead={form.markAsRead}
              markAsReadGlobal={!!settings.markAsReadByDefault}
              onToggleMarkAsRead={() => setForm((f) => ({ ...f, markAsRead: nextMarkAsRead(f.markAsRead) }))}
              submitLabel={savingRule ? "Saving…" : "Save rule"}
              submitDisabled={savingRule || form.description.trim() === ""}
              onSubmit={saveRule}
              onCancel={() => setForm(null)}
              onClose={() => setForm(null)}
              labelsSupported={accounts.length === 0 || accounts.some((a) => a.provider !== "icloud")}
            />
          ) : null}

          <EvaluationPath trace={result.decision.trace} />
          {explainOpen ? (
            <ExplainModal
              title={result.outcome === "filtered" ? "Explain match" : "Explain message"}
              onClose={() => {
                setExplainOpen(false);
                setPicker(null);
              }}
              from={result.email.from}
              to={result.email.to}
              cc={result.email.cc}
              subject={result.email.subject}
              listId={result.email.listId}
              category={c ? categoryText(c.category) : { allowlisted: "Allowlisted", blocked: "Blocked" }[result.outcome] ?? "Not classified"}
              confidence={c?.confidence ?? 0}
              action={badge}
              reasoningTitle={result.outcome === "inbox" || result.outcome === "allowlisted" ? "Why it did not match any rules" : "Explanation"}
              reasoning={
                picker
                  ? (picker.explanation ?? PICK_A_RULE)
                  : result.outcome === "filtered" && result.ruleLabel
                    ? `Matched by "${result.ruleLabel}".`
                    : c?.reasoning || "Use the actions below to refine this result."
              }
              options={refinementOptions()}
              trace={result.decision.trace}
              resetKey={result}
            >
              {picker ? (
                <section className="drop-rule-picker" data-testid="drop-rule-picker">
                  <RulePicker
                    rules={pickerEntries(rules, customRules)}
                    selectedId={picker.selectedId}
                    onSelect={(id) => setPicker((p) => ({ ...p, selectedId: id, explanation: null, error: null }))}
                    placeholder="Search rules..."
                    noMatchText="No rules match your search."
                  />
                  <button type="button" className="btn btn-sm btn-primary" disabled={!picker.selectedId || picker.thinking} onClick={explainMiss}>
                    {picker.thinking ? "Thinking..." : "Explain why it missed"}
                  </button>
                  {picker.error ? (
                    <p className="text-danger" role="alert">
                      {picker.error}
                    </p>
                  ) : null}
                </section>
              ) : null}
            </ExplainModal>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
