// Why the Inbox Cleaner plans what it plans for one message: its header, the planned
// action, the reason and the decision trace, with the refinements that change how this
// sender or message is treated (each one undoable while the dialog is open).
import { Modal } from "../app/components/Modal.jsx";
import { serviceFor } from "../app/plugins.js";
import { ACTION_LABELS, postActionOf, targetPart, toMarkRead } from "./cleaner-plan.js";

export function explainActionLabel(r, matched, settings) {
  if (!matched) return "Allowed";
  if (r.shouldUnsubscribe) {
    const post = postActionOf(r, settings);
    if (post && ACTION_LABELS[post]) return `UNSUBSCRIBE + ${ACTION_LABELS[post]}${targetPart(post, settings?.postUnsubscribeFolder)}`;
    if (r.ruleAction) return `UNSUBSCRIBE + ${ACTION_LABELS[r.ruleAction]}${targetPart(r.ruleAction, r.folder)}`;
    return "UNSUBSCRIBE";
  }
  if (r.ruleAction) return `${ACTION_LABELS[r.ruleAction]}${targetPart(r.ruleAction, r.folder)}`;
  return toMarkRead(r) ? "Mark as read" : "Allowed";
}

export const isUnsubscribeOnly = (r) => !!r?.shouldUnsubscribe && !r.ruleAction && !toMarkRead(r);

// A record with nothing to do may still have matched a rule (a kept subscription): it says
// which, never that no rule matched.
const matchedButIdle = (r, matched) => !matched && !!r.ruleLabel && r.scanRoute !== "allowlisted";

function reasonOf(r, matched) {
  if (matched) return r.ruleLabel ? `Matched rule: ${r.ruleLabel}` : "";
  if (r.scanRoute === "allowlisted") return "Sender is on your allowlist, so the message was delivered to your inbox without any rules being evaluated.";
  if (matchedButIdle(r, matched)) return `Matched rule: ${r.ruleLabel}. Nothing is planned for this message.${r.reasoning ? ` ${r.reasoning}` : ""}`;
  return r.reasoning || "No active rule matched this message.";
}

const reasonTitle = (r, matched) => (matched ? "Why it matched" : matchedButIdle(r, matched) ? "Why nothing is planned" : "Why it did not match any rules");

// Refinements applied from this dialog, each with its undo.
function AppliedRefinements({ applied, onUndo }) {
  if (!applied?.length) return null;
  return (
    <ul className="cleaner-applied">
      {applied.map((a, i) => (
        <li key={`${a.record.refinementId}-${i}`}>
          <span>Applied: {a.record.label}</span>{" "}
          {a.undone ? (
            <span className="text-muted">Undone</span>
          ) : a.record.undoClass === "none" ? null : (
            <button type="button" className="btn btn-sm btn-secondary" onClick={() => onUndo(i)}>
              Undo
            </button>
          )}
          {a.message ? <span className="text-danger"> {a.message}</span> : null}
        </li>
      ))}
    </ul>
  );
}

export function CleanerExplain({ record: r, matched, settings, options, applied, onUndo, onClose, children }) {
  const t = serviceFor("triage") ?? {};
  const Explain = t.ExplainModal;
  const extra = matched ? (
    <>
      {r.customRuleReasoning ? <p className="private">{r.customRuleReasoning}</p> : null}
      {r.unsubscribeLinks?.[0] ? <p className="private">Selected unsubscribe URL: {r.unsubscribeLinks[0]}</p> : null}
    </>
  ) : null;
  if (Explain) {
    return (
      <Explain
        title={matched ? "Explain match" : "Explain message"}
        onClose={onClose}
        from={r.from}
        to={r.to}
        cc={r.cc}
        subject={r.subject}
        listId={r.listId}
        action={explainActionLabel(r, matched, settings)}
        category={String(r.category ?? "").replace(/_/g, " ")}
        confidence={r.confidence}
        reasoningTitle={reasonTitle(r, matched)}
        reasoning={reasonOf(r, matched)}
        options={options}
        trace={r.debugTrace && Array.isArray(r.debugTrace.steps) ? { from: r.from, subject: r.subject, ...r.debugTrace } : undefined}
        explainLabel={matched ? "Explain" : "Explain / Refine"}
        resetKey={`${r.accountId}:${r.seq}`}
      >
        {extra}
        <AppliedRefinements applied={applied} onUndo={onUndo} />
        {children}
      </Explain>
    );
  }
  // Without the triage area: the explanation alone, with the refinements as plain buttons.
  const steps = Array.isArray(r.debugTrace?.steps) ? r.debugTrace.steps : [];
  return (
    <Modal title={matched ? "Explain match" : "Explain message"} onClose={onClose}>
      <dl className="activity-detail-head">
        {[["From", r.from], ["To", r.to], ["Cc", r.cc], ["Subject", r.subject || "(no subject)"], ["List-Id", r.listId],
          ["Category", String(r.category ?? "").replace(/_/g, " ")], ["Confidence", `${r.confidence ?? 0}%`],
          ["Action", explainActionLabel(r, matched, settings)]]
          .filter(([, v]) => v)
          .map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd className="private">{v}</dd>
            </div>
          ))}
      </dl>
      <h3>{reasonTitle(r, matched)}</h3>
      <p>{reasonOf(r, matched)}</p>
      {extra}
      {(options ?? []).map((o) => (
        <button key={o.id} type="button" className="btn btn-secondary" onClick={o.onClick}>
          {o.label}
        </button>
      ))}
      <AppliedRefinements applied={applied} onUndo={onUndo} />
      {children}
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
