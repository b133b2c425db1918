// The decision engine's trace, one line per step with its result and detail.
const MARK = { pass: "✓", fail: "✗", skip: "–" };

function Steps({ steps }) {
  return (
    <ol className="evaluation-steps">
      {steps.map((s, i) => (
        <li key={`${s.label}-${i}`} className={`evaluation-step is-${s.result}`}>
          <span className="evaluation-mark" aria-label={s.result}>
            {MARK[s.result] ?? "•"}
          </span>{" "}
          <span className="evaluation-label">{s.label}</span>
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
      <h3>Evaluation path</h3>
      <Steps steps={trace.steps} />
      {trace.finalAction ? <p className="field-hint">{`Final action: ${trace.finalAction}`}</p> : null}
    </section>
  );
}
