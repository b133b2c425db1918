// Why the Inbox Cleaner plans what it plans for one message: its header, the planned
// action, the reason, the decision trace, and for a subscription that is only to be left
// the choice to keep it.
import { Modal } from "../app/components/Modal.jsx";
import { ACTION_LABELS, toMarkRead } from "./cleaner-plan.js";

function targetDetail(action, folder) {
  return (action === "move_to_folder" || action === "label") && String(folder ?? "").trim() ? ` to "${String(folder).trim()}"` : "";
}

export function explainActionLabel(r, matched, settings) {
  if (!matched) return "Allowed";
  if (r.shouldUnsubscribe) {
    const post = settings?.postUnsubscribeAction;
    if (post && ACTION_LABELS[post]) return `UNSUBSCRIBE + ${ACTION_LABELS[post]}${targetDetail(post, settings?.postUnsubscribeFolder)}`;
    if (r.ruleAction) return `UNSUBSCRIBE + ${ACTION_LABELS[r.ruleAction]}${targetDetail(r.ruleAction, r.folder)}`;
    return "UNSUBSCRIBE";
  }
  if (r.ruleAction) return `${ACTION_LABELS[r.ruleAction]}${targetDetail(r.ruleAction, r.folder)}`;
  return toMarkRead(r) ? "Mark as read" : "Allowed";
}

export const isUnsubscribeOnly = (r) => !!r?.shouldUnsubscribe && !r.ruleAction && !toMarkRead(r);

export function CleanerExplain({ record: r, matched, settings, onKeepSubscription, onClose }) {
  const steps = Array.isArray(r.debugTrace?.steps) ? r.debugTrace.steps : [];
  const field = (name, value) =>
    value ? (
      <>
        <dt>{name}</dt>
        <dd className="private">{value}</dd>
      </>
    ) : null;
  return (
    <Modal title={matched ? "Explain match" : "Explain message"} onClose={onClose}>
      <dl className="activity-detail-head">
        {field("From", r.from)}
        {field("To", r.to)}
        {field("Cc", r.cc)}
        {field("Subject", r.subject || "(no subject)")}
        {field("List-Id", r.listId)}
        {field("Category", String(r.category ?? "").replace(/_/g, " "))}
        {field("Confidence", `${r.confidence ?? 0}%`)}
        {field("Action", explainActionLabel(r, matched, settings))}
      </dl>
      {matched ? (
        <>
          <h3>Why it matched</h3>
          {r.ruleLabel ? <p>Matched rule: {r.ruleLabel}</p> : null}
          {r.customRuleReasoning ? <p>{r.customRuleReasoning}</p> : null}
          {r.unsubscribeLinks?.[0] ? <p>Selected unsubscribe URL: {r.unsubscribeLinks[0]}</p> : null}
        </>
      ) : (
        <>
          <h3>Why it did not match any rules</h3>
          <p>
            {r.scanRoute === "allowlisted"
              ? "Sender is on your allowlist, so the message was delivered to your inbox without any rules being evaluated."
              : r.reasoning || "No active rule matched this message."}
          </p>
        </>
      )}
      {matched && isUnsubscribeOnly(r) ? (
        <button type="button" className="btn btn-secondary" onClick={onKeepSubscription}>
          Keep this subscription
        </button>
      ) : null}
      {steps.length > 0 ? (
        <ol className="activity-trace">
          {steps.map((s, i) => (
            <li key={i} className={`is-${s.result}`}>
              <strong>{s.label}</strong> <span className="text-muted">{s.result}</span>
              {s.detail ? <div>{s.detail}</div> : null}
            </li>
          ))}
        </ol>
      ) : null}
    </Modal>
  );
}
