// The decision engine's trace: one box per step with its mark, label and detail, sub-steps
// indented below, then the final action.
import { traceResultText } from "../../mail/trace-words.js";

const FINAL_LABELS = {
  allowed: "Allowed",
  unsubscribing: "Unsubscribing",
  unsubscribed: "Unsubscribed",
  archived: "Archived",
  trashed: "Trashed",
  moved: "Moved",
  quarantined: "Quarantined",
  labeled: "Labeled",
  error: "Error",
  left: "Left in place",
  archive: "Archive",
  trash: "Trash",
  move_to_folder: "Move",
  label: "Label",
};
export const finalActionLabel = (action) => FINAL_LABELS[action] ?? String(action ?? "").replace(/_/g, " ");

function Steps({ steps }) {
  return (
    <ol className="evaluation-steps">
      {steps.map((s, i) => (
        <li key={`${s.label}-${i}`} className={`evaluation-step is-${s.result}`}>
          {/* A step "fails" when its condition did not hold, which is often good news (a
              sender on no block list): it reads "no", never as a failure mark. */}
          <span className="evaluation-label">{s.label}</span>{" "}
          <span className="evaluation-result">{traceResultText(s.result)}</span>
          {s.detail ? <span className="field-hint private"> {s.detail}</span> : null}
          {Array.isArray(s.subSteps) && s.subSteps.length > 0 ? <Steps steps={s.subSteps} /> : null}
        </li>
      ))}
    </ol>
  );
}

export function EvaluationPath({ trace }) {
  if (!trace || !Array.isArray(trace.steps) || trace.steps.length === 0) return null;
  return (
    <section className="evaluation-path" data-testid="evaluation-path">
      <dl className="dropped-headers">
        <div className="dropped-header-row">
          <dt>From</dt>
          <dd className="private">{trace.from}</dd>
        </div>
        <div className="dropped-header-row">
          <dt>Subject</dt>
          <dd className="private">{trace.subject}</dd>
        </div>
      </dl>
      <h3>Evaluation path</h3>
      <Steps steps={trace.steps} />
      <p className="field-hint">
        {`Final action: ${finalActionLabel(trace.finalAction)}`}
        {trace.folder ? ` to ${trace.folder}` : ""}
      </p>
    </section>
  );
}
