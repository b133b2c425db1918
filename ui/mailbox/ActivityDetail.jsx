// One activity item explained: what happened and why, its decision trace, a link to the
// message in the provider's web client, a second try of a failed unsubscribe, and further
// actions on the message chosen by hand.
import { useEffect, useRef, useState } from "react";
import { invokeOptional } from "../app/native.js";
import { errorText, goneOf, readableError } from "../app/errors.js";
import { openUrl } from "../app/open-url.js";
import { serviceFor } from "../app/plugins.js";
import { Modal } from "../app/components/Modal.jsx";
import { matchesAnyEntry } from "../mail/protection.js";
import { dispatchWithActivity, requestFieldsOf } from "./dispatch.js";
import { ACTIVITY_WORDS } from "./cleaner-plan.js";
import { needsFolder } from "../mail/rule-action.js";
import { CleanerRefinePanel, CleanerRuleForm, senderOf } from "./CleanerRefine.jsx";
import { buildRefinementHandlers } from "./refinement-handlers.js";
import { MessageActionEditor } from "./MessageActionEditor.jsx";
import { accountEmailOf, badgeText, statusLine, styleOf, webClientLinkOf } from "./activity-labels.js";
import { HANDLED_FIELDS, UNSUBSCRIBE_FAILED_REASONING } from "./activity-feed.js";
import { alreadyActedReason, currentMessageRecord } from "./message-record.js";
import { messageRef } from "../mail/message-ref.js";
import { autoUnsubscribeArgs } from "../mail/auto-unsubscribe.js";
import { traceResultText, tracedRuleName } from "../mail/trace-words.js";

export const CLOSE_AFTER_MS = 1_200;
export const LEFT_REASONING = "Automated unsubscribe failed. The message was left in place.";
export const TRASHED_REASONING = "Automated unsubscribe failed and the message was trashed instead.";
export const TRASH_FAILED_REASONING = "Automated unsubscribe failed and trashing the message also failed.";

// A build without the unsubscribe command answers as an unsubscribe that did not succeed.
export const NO_UNSUBSCRIBE = Object.freeze({ success: false });
const withFinalAction = (trace, finalAction) => (trace && typeof trace === "object" ? { ...trace, finalAction } : trace);

// The id of one applied refinement kept on the item.
export function freshRefinementId() {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  let tail = "";
  while (tail.length < 7) tail += Math.floor(Math.random() * 36).toString(36);
  return `ar_${Date.now()}_${tail}`;
}

// The activity word and the rule action the create form starts its summary from.
const RULE_ACTION_OF_ITEM = Object.freeze({ trashed: "trash", moved: "move_to_folder", quarantined: "quarantine", labeled: "label" });
const RULE_KINDS = new Set(["refine-this-rule", "select-another-rule-to-refine", "select-rule-that-should-have-matched"]);
const CREATE_KINDS = new Set(["create-custom-rule", "override-with-custom-rule"]);

function normalisedUrl(url) {
  try {
    return new URL(url).toString();
  } catch {
    return url;
  }
}

export function categoryText(category) {
  if (!category) return "";
  const label = serviceFor("categoryLabel");
  return (typeof label === "function" ? label(category) : null) || category;
}

function ruleLabelOf(item, rules, customRules) {
  const id = item?.matchedRuleId;
  if (!id) return null;
  const builtIn = (rules ?? []).find((r) => r?.id === id);
  if (builtIn) return builtIn.label ?? id;
  const custom = (customRules ?? []).find((r) => r?.id === id);
  if (custom) return custom.title || custom.description || id;
  return null;
}

function WhyText({ item, rules, customRules, allowlist }) {
  const allowlisted = matchesAnyEntry(item?.from, allowlist);
  if (item.action === "summary") return <p>{item.reasoning || "Inbox Cleaner summary."}</p>;
  if (item.action === "error") return <p className="text-danger">{readableError(item.error || item.reasoning || "Error")}</p>;
  const url = item.unsubscribeUrl ? <p>Selected unsubscribe URL: {normalisedUrl(item.unsubscribeUrl)}</p> : null;
  if (item.action !== "allowed") {
    const label = ruleLabelOf(item, rules, customRules) ?? (item.matchedRuleId || tracedRuleName(item.debugTrace));
    const reasoning = item.customRuleReasoning || item.reasoning;
    return (
      <>
        {label ? <p>Matched rule: {label}</p> : null}
        {reasoning ? <p>{reasoning}</p> : null}
        {/* An item that recorded neither (an action the user picked by hand, say) still says so
            under its heading rather than leave it empty. */}
        {!label && !reasoning ? <p>No rule or reasoning was recorded for this action.</p> : null}
        {url}
      </>
    );
  }
  if (allowlisted) return <p>Sender is on your allowlist, so the email was delivered to your inbox without any rules being evaluated.</p>;
  // A rule matched but nothing was done (a kept subscription, an unsubscribe left in place,
  // a replay that found the message gone): say which rule, not that none is configured.
  const matched = ruleLabelOf(item, rules, customRules) ?? (item.matchedRuleId || tracedRuleName(item.debugTrace));
  if (matched) {
    return (
      <>
        <p>
          Matched rule: {matched}. {item.skippedReason || "The message was left in place."}
        </p>
        {item.customRuleReasoning || item.reasoning ? <p>{item.customRuleReasoning || item.reasoning}</p> : null}
        {url}
      </>
    );
  }
  if (Number(item.confidence) > 0) {
    return (
      <>
        <p>
          Classified as {categoryText(item.category)} with {item.confidence}% confidence, but no active rule is configured to filter this
          category.
        </p>
        {item.reasoning ? <p>{item.reasoning}</p> : null}
        {url}
      </>
    );
  }
  return <p>No API key configured. Email was allowed without classification.</p>;
}

// Which way the decision went, as the refinement catalogue names it.
export function activityOutcomePath(item, { allowlist, blockedSenders, customRules } = {}) {
  const { address } = senderOf(item?.from);
  const addressEntry = (list) => !!address && (list ?? []).some((e) => String(e?.domain ?? "").includes("@") && String(e.domain).trim().toLowerCase() === address);
  if (item?.spamhausBlocked) return "spamhaus-blocked";
  if (item?.action === "trashed" && item?.category === "blocked") return addressEntry(blockedSenders) ? "email-block" : "domain-block";
  if (item?.matchedRuleId) {
    const id = String(item.matchedRuleId);
    return id.startsWith("custom_") || (customRules ?? []).some((r) => r?.id === id) ? "custom-rule-matched" : "builtin-rule-matched";
  }
  if (matchesAnyEntry(item?.from, allowlist)) return addressEntry(allowlist) ? "email-allowlist" : "domain-allowlist";
  if (item?.action === "allowed" && !(Number(item?.confidence) > 0)) return "cannot-classify";
  return "no-rule-matched";
}

function Trace({ trace }) {
  const steps = Array.isArray(trace?.steps) ? trace.steps : [];
  if (steps.length === 0) return null;
  return (
    <ol className="activity-trace">
      {steps.map((s, i) => (
        <li key={i} className={`is-${s.result}`}>
          <strong>{s.label}</strong> <span className="text-muted">{traceResultText(s.result)}</span>
          {s.detail ? <div>{s.detail}</div> : null}
        </li>
      ))}
    </ol>
  );
}

export function ActivityDetail(props) {
  const { item, accounts, accountAliases, rules, customRules, allowlist, settings, modelConfig, onClose, onUpdateItem, beginSidebarActivity } = props;
  const [retrying, setRetrying] = useState(false);
  const [retryError, setRetryError] = useState(null);
  const closeTimer = useRef(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => () => clearTimeout(closeTimer.current), []);
  const closeSoon = () => {
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => closeRef.current?.(), CLOSE_AFTER_MS);
  };

  // Acting by hand from the item still acts on a message another view already acted on, but
  // never beside another view's claim on it: the message is taken first, and the text of a
  // refusal shows beside the button, as any failure does.
  const record = currentMessageRecord();
  const take = () => {
    const taken = record.claim(item, "activity-explain", { override: true });
    if (!taken.ok && taken.entry?.by !== "activity-explain") throw new Error(alreadyActedReason(taken.entry));
  };
  const sendAction = async (request) => {
    take();
    try {
      await dispatchWithActivity(request, beginSidebarActivity);
    } catch (e) {
      record.release(item, { error: errorText(e), by: "activity-explain" });
      throw e;
    }
    // What was done ends the claim, also where no item update follows.
    record.noteItems([{ ...messageRef(item), action: ACTIVITY_WORDS[request.action] ?? "labeled" }], { force: true });
  };
  const markAsRead = !!(props.markAsReadNoMatterWhat ?? settings?.markAsReadNoMatterWhat) || !!(props.markAsReadDefault ?? settings?.markAsReadByDefault);
  const update = (changes) => onUpdateItem?.(item.id, changes);
  // Once this detail has acted on the message, a preview of it is no longer replayed.
  const settle = (changes) => update({ ...changes, ...HANDLED_FIELDS });

  const retryUnsubscribe = async () => {
    if (retrying || !item.unsubscribeUrl) return;
    try {
      take();
    } catch (e) {
      setRetryError(errorText(e));
      return;
    }
    setRetrying(true);
    setRetryError(null);
    update({ action: "unsubscribing", error: undefined, reasoning: "Retrying automated unsubscribe..." });
    const release = beginSidebarActivity?.("unsubscribing");
    let reply = null;
    let failure = null;
    try {
      reply = await invokeOptional(
        "auto_unsubscribe",
        autoUnsubscribeArgs(item, {
          unsubscribeLinks: [item.unsubscribeUrl],
          markAsRead,
          modelConfig,
          applyToThread: settings?.gmailApplyActionsToThread,
          onFailure: settings?.unsubscribeFailureAction,
        }),
        NO_UNSUBSCRIBE,
      );
      if (!reply?.success) failure = "Unable to unsubscribe";
    } catch (e) {
      failure = errorText(e);
    } finally {
      release?.();
    }
    try {
      if (!failure) {
        if (reply.finalAction === "trashed" || reply.finalAction === "left") {
          const reason = reply.reason || UNSUBSCRIBE_FAILED_REASONING;
          settle({
            action: reply.finalAction === "trashed" ? "trashed" : "allowed",
            reasoning: reason,
            unsubscribeFailureReason: reason,
            unsubscribeUrl: reply.selectedUrl || item.unsubscribeUrl,
            debugTrace: withFinalAction(item.debugTrace, reply.finalAction),
          });
        } else {
          settle({
            action: "unsubscribed",
            reasoning: reply.reason || item.reasoning,
            unsubscribeUrl: reply.selectedUrl || item.unsubscribeUrl,
            debugTrace: withFinalAction(item.debugTrace, "unsubscribed"),
          });
        }
        closeSoon();
        return;
      }
      if (settings?.unsubscribeFailureAction !== "trash") {
        settle({ action: "allowed", reasoning: LEFT_REASONING, unsubscribeFailureReason: LEFT_REASONING, debugTrace: withFinalAction(item.debugTrace, "left") });
        closeSoon();
        return;
      }
      try {
        await sendAction({ ...item, action: "trash", folder: undefined, labelName: undefined, markAsRead: false, applyToThread: !!settings?.gmailApplyActionsToThread });
      } catch (e) {
        const text = errorText(e);
        settle({ action: "error", error: text, ...goneOf(e), reasoning: TRASH_FAILED_REASONING, debugTrace: withFinalAction(item.debugTrace, "error") });
        setRetryError(text);
        return;
      }
      settle({ action: "trashed", reasoning: TRASHED_REASONING, unsubscribeFailureReason: TRASHED_REASONING, debugTrace: withFinalAction(item.debugTrace, "trashed") });
      closeSoon();
    } finally {
      record.release(item, { by: "activity-explain" });
      setRetrying(false);
    }
  };

  // "Apply additional actions to this message": the chosen action goes out at once through
  // the one mail-action road; the item then shows what was done.
  const [editing, setEditing] = useState(false);
  const [editBusy, setEditBusy] = useState(false);
  const [editError, setEditError] = useState(null);
  const applyActions = async (edit) => {
    if (editBusy) return;
    setEditBusy(true);
    setEditError(null);
    const fields = edit.action ? requestFieldsOf({ type: edit.action, folder: edit.folder, label: edit.folder }) : { action: "label" };
    try {
      await sendAction({
        ...item,
        folder: undefined,
        labelName: undefined,
        ...fields,
        markAsRead: !!edit.markAsRead,
        applyToThread: !!settings?.gmailApplyActionsToThread,
      });
    } catch (e) {
      setEditError(errorText(e));
      setEditBusy(false);
      return;
    }
    const word = edit.action ? ACTIVITY_WORDS[edit.action] : "label";
    const folder = needsFolder(edit.action) ? edit.folder : undefined;
    settle({ action: word, folder, error: undefined, debugTrace: withFinalAction(item.debugTrace, word) });
    setEditBusy(false);
    setEditing(false);
    closeSoon();
  };
  const triage = serviceFor("triage") ?? {};
  const labelsSupported = !(accounts ?? []).length || !(accounts ?? []).every((a) => a?.provider === "icloud");
  const isSummary = item.action === "summary";
  const canRetry = item.action === "error" && !!item.unsubscribeUrl;
  const anyRuleEnabled = [...(rules ?? []), ...(customRules ?? [])].some((r) => r?.enabled);

  // The panel open under the explanation: {kind: "refine", ruleId, pick} | {kind: "create"}.
  const [panel, setPanel] = useState(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  // Refinements recorded before the feed hands the item back still count.
  const appliedRef = useRef(item.appliedRefinements ?? []);
  appliedRef.current = item.appliedRefinements ?? [];
  const setApplied = (list) => {
    appliedRef.current = list;
    update({ appliedRefinements: list });
  };
  const handlers = buildRefinementHandlers(() => propsRef.current, {
    refineThisRule: anyRuleEnabled ? (ruleId) => setPanel({ kind: "refine", ruleId, pick: false }) : undefined,
    selectAnotherRuleToRefine: anyRuleEnabled ? () => setPanel({ kind: "refine", ruleId: null, pick: true }) : undefined,
    openCreate: isSummary ? undefined : () => setPanel({ kind: "create" }),
    editActionsOnThisMessage: isSummary
      ? undefined
      : () => {
          setEditError(null);
          setEditing(true);
        },
    reconnectMailbox: props.onNavigateToAccounts,
    attemptUnsubscribeNow: canRetry ? retryUnsubscribe : undefined,
  });
  const recorder = (record) => setApplied([...appliedRef.current, { ...record, id: freshRefinementId(), appliedAt: new Date().toISOString() }]);
  const undo = async (entry) => {
    if (typeof triage.undoRefinement !== "function") return;
    let result;
    try {
      result = await triage.undoRefinement(entry, handlers, { settings: settings ?? {}, customRules: customRules ?? [] });
    } catch (e) {
      result = { status: "error", reason: errorText(e) };
    }
    if (result?.status === "ok") {
      setApplied(appliedRef.current.filter((a) => a.id !== entry.id));
      return;
    }
    window.alert(result?.status === "missing-handler" ? `Cannot undo: missing handler (${result.handler}).` : `Cannot undo: ${result?.reason ?? "unknown error"}`);
  };

  const sender = senderOf(item.from);
  const protectionKey = sender.address || String(item.from ?? "").trim().toLowerCase();
  const options =
    typeof triage.buildRefinementOptions !== "function"
      ? []
      : triage
          .buildRefinementOptions(
            {
              signals: {
                senderEmail: sender.address,
                senderDomain: sender.domain,
                senderRaw: item.from,
                subscriptionProtected: !!protectionKey && (props.unsubscribeProtection ?? []).some((e) => String(e?.key ?? "").toLowerCase() === protectionKey),
                hasUnsubscribeLinks: !!item.unsubscribeUrl,
                accountId: item.accountId,
              },
              state: { settings: settings ?? {}, allowlist: allowlist ?? [], blockedSenders: props.blockedSenders ?? [], unsubscribeProtection: props.unsubscribeProtection ?? [], customRules: customRules ?? [] },
              matchedRuleId: item.matchedRuleId ?? null,
              outcomePath: activityOutcomePath(item, { allowlist, blockedSenders: props.blockedSenders, customRules }),
              context: "post-action",
              actionResults: [],
              plannedActions: [],
            },
            handlers,
            recorder,
          )
          .filter((o) => (anyRuleEnabled || !RULE_KINDS.has(o.id)) && (!isSummary || !CREATE_KINDS.has(o.id)));
  const Buttons = triage.RefinementButtons;
  const sorted = typeof triage.sortRefinementButtons === "function" ? triage.sortRefinementButtons(options) : options;

  // A rule made or changed from this detail acts on this message at once; the item then
  // names the rule and shows what was done.
  const actByRule = async (rule, ruleId, markRead) => {
    const action = rule?.action ?? "archive";
    await sendAction({
      ...item,
      folder: undefined,
      labelName: undefined,
      ...requestFieldsOf({ type: action, folder: rule?.folder, label: rule?.folder }),
      markAsRead: markRead,
      applyToThread: !!settings?.gmailApplyActionsToThread,
    });
    const word = ACTIVITY_WORDS[action] ?? "archived";
    const folder = needsFolder(action) ? String(rule?.folder ?? "").trim() || undefined : undefined;
    settle({ action: word, folder, matchedRuleId: ruleId, error: undefined, debugTrace: withFinalAction(item.debugTrace, word) });
    closeSoon();
  };
  // A failed send after the rule was stored must not store it twice on a second try.
  const ruleSaved = useRef(null);
  const saveNewRule = async (rule) => {
    const saved = ruleSaved.current ?? rule;
    if (!ruleSaved.current) {
      propsRef.current.onAddCustomRule?.(saved);
      ruleSaved.current = saved;
    }
    await actByRule(saved, saved.id, typeof saved.markAsRead === "boolean" ? saved.markAsRead : markAsRead);
  };
  const saveBuiltIn = async (id, edit) => {
    const changes = { action: edit.action, folder: edit.folder ?? "" };
    if (Number.isFinite(edit.threshold)) changes.threshold = edit.threshold;
    propsRef.current.onUpdateRule?.(id, changes);
    await actByRule(changes, id, markAsRead);
  };
  const saveWording = async (target, description, title) => {
    if (target.kind === "custom") {
      propsRef.current.onUpdateCustomRule?.(target.id, title ? { title, description } : { description });
      await actByRule(target.rule, target.id, markAsRead);
      return;
    }
    const rule = ruleSaved.current ?? { id: `custom_${Date.now()}`, description, action: target.rule.action ?? "archive", enabled: true };
    if (!ruleSaved.current) {
      if (title) rule.title = title;
      if (target.rule.folder) rule.folder = target.rule.folder;
      propsRef.current.onAddCustomRule?.(rule);
      ruleSaved.current = rule;
    }
    await actByRule(rule, rule.id, markAsRead);
  };

  const matched = !!ruleLabelOf(item, rules, customRules);
  const s = styleOf(item.action);
  const status = statusLine(item);
  const category = item.category ? categoryText(item.category) : null;
  const webLink = webClientLinkOf(item, accounts, accountAliases);
  const footer = webLink ? (
    <button type="button" className="btn btn-secondary" onClick={() => openUrl(webLink.url).catch(() => {})}>
      {webLink.label}
    </button>
  ) : null;

  return (
    <Modal title={matched ? "Explain match" : "Explain message"} onClose={onClose} footer={footer}>
      <dl className="activity-detail-head">
        <dt>From</dt>
        <dd className="private">{item.from || "(no sender)"}</dd>
        <dt>To</dt>
        <dd className="private">{accountEmailOf(item, accounts, accountAliases) ?? "Unknown account"}</dd>
        <dt>Subject</dt>
        <dd className="private">{item.subject || "(no subject)"}</dd>
        {category ? (
          <>
            <dt>Category</dt>
            <dd>{category}</dd>
          </>
        ) : null}
        {Number.isFinite(item.confidence) ? (
          <>
            <dt>Confidence</dt>
            <dd>{item.confidence}%</dd>
          </>
        ) : null}
        <dt>Action</dt>
        <dd className={`activity-text is-${s.colour}`}>
          {badgeText(item)}
          {item.action === "moved" && item.folder && !badgeText(item).includes(item.folder) ? ` to ${item.folder}` : ""}
          {status ? <div className="text-muted">{status}</div> : null}
        </dd>
      </dl>
      <h3>{item.action === "allowed" || item.action === "summary" || item.action === "error" ? "Why" : "Why it matched"}</h3>
      <WhyText item={item} rules={rules} customRules={customRules} allowlist={allowlist} />
      <Trace trace={item.debugTrace} />
      {(item.appliedRefinements ?? []).length > 0 ? (
        <section className="activity-applied" aria-label="Applied refinements">
          <h3>Applied refinements</h3>
          <ul>
            {item.appliedRefinements.map((a) => (
              <li key={a.id}>
                <span>{a.label}</span>{" "}
                {a.undoClass === "none" ? (
                  <span className="text-muted">No undo</span>
                ) : (
                  <button type="button" className="btn btn-sm btn-secondary" onClick={() => undo(a)}>
                    Undo
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {canRetry || sorted.length > 0 ? (
        <div className="activity-detail-actions">
          <h3>Refine this result</h3>
          {canRetry ? (
            <>
              <button type="button" className="btn btn-primary" disabled={retrying} onClick={retryUnsubscribe}>
                {retrying ? "Retrying…" : "Retry unsubscribe"}
              </button>
              {retryError ? <p className="text-danger">{retryError}</p> : null}
            </>
          ) : null}
          {sorted.length > 0 && Buttons ? <Buttons options={sorted} /> : null}
          {sorted.length > 0 && !Buttons
            ? sorted.map((o) => (
                <button key={o.id} type="button" className="btn btn-secondary" onClick={o.onClick}>
                  {o.label}
                </button>
              ))
            : null}
        </div>
      ) : null}
      {panel?.kind === "refine" ? (
        <CleanerRefinePanel
          key={`${panel.ruleId ?? ""}:${panel.pick}`}
          record={item}
          matched={!!item.matchedRuleId && matched && !panel.pick}
          rules={rules}
          customRules={customRules}
          modelConfig={modelConfig}
          labelsSupported={labelsSupported}
          pick={!!panel.pick}
          builtInInPlace
          onSaveBuiltIn={saveBuiltIn}
          onSaveWording={saveWording}
          onClose={() => setPanel(null)}
        />
      ) : panel?.kind === "create" ? (
        <CleanerRuleForm
          record={item}
          settings={settings}
          modelConfig={modelConfig}
          labelsSupported={labelsSupported}
          describeAction={RULE_ACTION_OF_ITEM[item.action] ?? "archive"}
          newId={() => `custom_${Date.now()}`}
          onSave={saveNewRule}
          onCancel={() => setPanel(null)}
        />
      ) : null}
      {editing ? (
        <MessageActionEditor
          title="Apply additional actions to this message"
          submitLabel={editBusy ? "Applying…" : "Apply to this message"}
          initial={{ action: null, markAsRead }}
          isRead={false}
          labelsSupported={labelsSupported}
          busy={editBusy}
          error={editError}
          onSubmit={applyActions}
          onCancel={() => setEditing(false)}
        />
      ) : null}
    </Modal>
  );
}
