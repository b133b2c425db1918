// One activity item explained: what happened and why, its decision trace, a link to the
// message in the provider's web client, a second try of a failed unsubscribe, and further
// actions on the message chosen by hand.
import { useEffect, useRef, useState } from "react";
import { invokeOptional } from "../app/native.js";
import { openUrl } from "../app/open-url.js";
import { serviceFor } from "../app/plugins.js";
import { Modal } from "../app/components/Modal.jsx";
import { matchesAnyEntry } from "../mail/protection.js";
import { dispatchMailAction, requestFieldsOf } from "./dispatch.js";
import { ACTIVITY_WORDS } from "./cleaner-plan.js";
import { senderOf } from "./CleanerRefine.jsx";
import { MessageActionEditor } from "./MessageActionEditor.jsx";
import { accountEmailOf, badgeText, statusLine, styleOf } from "./activity-labels.js";
import { UNSUBSCRIBE_FAILED_REASONING } from "./activity-feed.js";

export const CLOSE_AFTER_MS = 1_200;
export const LEFT_REASONING = "Automated unsubscribe failed. The message was left in place.";
export const TRASHED_REASONING = "Automated unsubscribe failed and the message was trashed instead.";
export const TRASH_FAILED_REASONING = "Automated unsubscribe failed and trashing the message also failed.";

// A build without the unsubscribe command answers as an unsubscribe that did not succeed.
export const NO_UNSUBSCRIBE = Object.freeze({ success: false });
const errorText = (e) => String(e?.message ?? e);
const withFinalAction = (trace, finalAction) => (trace && typeof trace === "object" ? { ...trace, finalAction } : trace);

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
  if (item.action === "error") return <p className="text-danger">{item.error || item.reasoning || "Error"}</p>;
  const url = item.unsubscribeUrl ? <p>Selected unsubscribe URL: {normalisedUrl(item.unsubscribeUrl)}</p> : null;
  if (item.action !== "allowed") {
    const label = ruleLabelOf(item, rules, customRules) ?? item.matchedRuleId;
    return (
      <>
        {label ? <p>Matched rule: {label}</p> : null}
        {item.customRuleReasoning || item.reasoning ? <p>{item.customRuleReasoning || item.reasoning}</p> : null}
        {url}
      </>
    );
  }
  if (allowlisted) return <p>Sender is on your allowlist, so the email was delivered to your inbox without any rules being evaluated.</p>;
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
          <strong>{s.label}</strong> <span className="text-muted">{s.result}</span>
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

  const markAsRead = !!(props.markAsReadNoMatterWhat ?? settings?.markAsReadNoMatterWhat) || !!(props.markAsReadDefault ?? settings?.markAsReadByDefault);
  const update = (changes) => onUpdateItem?.(item.id, changes);

  const retryUnsubscribe = async () => {
    if (retrying || !item.unsubscribeUrl) return;
    setRetrying(true);
    setRetryError(null);
    update({ action: "unsubscribing", error: undefined, reasoning: "Retrying automated unsubscribe..." });
    const release = beginSidebarActivity?.("unsubscribing");
    let reply = null;
    let failure = null;
    try {
      reply = await invokeOptional("auto_unsubscribe", {
        accountId: item.accountId,
        seq: item.seq,
        uid: item.uid,
        uidValidity: item.uidValidity,
        messageId: item.messageId,
        threadId: item.threadId,
        from: item.from,
        subject: item.subject,
        to: item.to,
        cc: item.cc,
        unsubscribeLinks: [item.unsubscribeUrl],
        oneClickUnsubscribeUrl: item.oneClickUnsubscribeUrl,
        markAsRead,
        modelConfig,
        applyToThread: !!settings?.gmailApplyActionsToThread,
        onFailure: settings?.unsubscribeFailureAction,
      }, NO_UNSUBSCRIBE);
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
          update({
            action: reply.finalAction === "trashed" ? "trashed" : "allowed",
            reasoning: reason,
            unsubscribeFailureReason: reason,
            unsubscribeUrl: reply.selectedUrl || item.unsubscribeUrl,
            debugTrace: withFinalAction(item.debugTrace, reply.finalAction),
          });
        } else {
          update({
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
        update({ action: "allowed", reasoning: LEFT_REASONING, unsubscribeFailureReason: LEFT_REASONING, debugTrace: withFinalAction(item.debugTrace, "left") });
        closeSoon();
        return;
      }
      try {
        await dispatchMailAction({ ...item, action: "trash", folder: undefined, labelName: undefined, markAsRead: false, applyToThread: !!settings?.gmailApplyActionsToThread });
      } catch (e) {
        const text = errorText(e);
        update({ action: "error", error: text, reasoning: TRASH_FAILED_REASONING, debugTrace: withFinalAction(item.debugTrace, "error") });
        setRetryError(text);
        return;
      }
      update({ action: "trashed", reasoning: TRASHED_REASONING, unsubscribeFailureReason: TRASHED_REASONING, debugTrace: withFinalAction(item.debugTrace, "trashed") });
      closeSoon();
    } finally {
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
      await dispatchMailAction({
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
    const folder = edit.action === "move_to_folder" || edit.action === "label" ? edit.folder : undefined;
    update({ action: word, folder, error: undefined, debugTrace: withFinalAction(item.debugTrace, word) });
    setEditBusy(false);
    setEditing(false);
    closeSoon();
  };
  const triage = serviceFor("triage") ?? {};
  const options =
    item.action === "summary" || typeof triage.buildRefinementOptions !== "function"
      ? []
      : triage.buildRefinementOptions(
          {
            signals: {
              senderEmail: senderOf(item.from).address,
              senderDomain: senderOf(item.from).domain,
              senderRaw: item.from,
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
          {
            editActionsOnThisMessage: () => {
              setEditError(null);
              setEditing(true);
            },
          },
        );
  const Buttons = triage.RefinementButtons;
  const labelsSupported = !(accounts ?? []).length || !(accounts ?? []).every((a) => a?.provider === "icloud");

  const matched = !!ruleLabelOf(item, rules, customRules);
  const s = styleOf(item.action);
  const status = statusLine(item);
  const category = item.category ? categoryText(item.category) : null;
  const openInProvider = () => {
    const url = item.messageId
      ? `https://mail.google.com/mail/u/0/#all/${encodeURIComponent(String(item.messageId))}`
      : "https://www.icloud.com/mail";
    openUrl(url).catch(() => {});
  };
  const footer = (
    <button type="button" className="btn btn-secondary" onClick={openInProvider}>
      {item.messageId ? "Open in Gmail" : "Open in iCloud Mail"}
    </button>
  );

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
      {(item.action === "error" && item.unsubscribeUrl) || options.length > 0 ? (
        <div className="activity-detail-actions">
          <h3>Refine this result</h3>
          {item.action === "error" && item.unsubscribeUrl ? (
            <>
              <button type="button" className="btn btn-primary" disabled={retrying} onClick={retryUnsubscribe}>
                {retrying ? "Retrying…" : "Retry unsubscribe"}
              </button>
              {retryError ? <p className="text-danger">{retryError}</p> : null}
            </>
          ) : null}
          {options.length > 0 && Buttons ? <Buttons options={options} /> : null}
          {options.length > 0 && !Buttons
            ? options.map((o) => (
                <button key={o.id} type="button" className="btn btn-secondary" onClick={o.onClick}>
                  {o.label}
                </button>
              ))
            : null}
        </div>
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
