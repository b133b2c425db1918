// The explain dialog shared by the activity detail, the inbox cleaner and the Dropzone:
// what was decided and why, the refinements below, and the trace on a second tab.
import { useEffect, useState } from "react";
import { ACTION_LABELS, RULE_ACTIONS } from "../vocabulary.js";
import { ThresholdSlider } from "../RuleEditor.jsx";
import { EvaluationPath } from "./EvaluationPath.jsx";
import { sortRefinementButtons } from "./refinements.js";

function Field({ label, value, personal }) {
  if (value === undefined || value === null || value === "") return null;
  return (
    <div className="dropped-header-row">
      <dt>{label}</dt>
      <dd className={personal ? "private" : undefined}>{value}</dd>
    </div>
  );
}

// A refinement that was refused says so here, in the refusal's own words, and nothing else
// on screen changes.
export function RefinementButtons({ options }) {
  const [refused, setRefused] = useState(null);
  const run = async (o) => {
    setRefused(null);
    const result = await o.onClick?.();
    if (result?.ok === false) setRefused(`“${o.label}” was not done: ${result.error}`);
  };
  return (
    <div className="refinement-buttons">
      {sortRefinementButtons(options ?? []).map((o) => (
        <button key={o.id} type="button" className={`btn btn-sm refinement-${o.tone}`} onClick={() => run(o)}>
          {o.label}
        </button>
      ))}
      {refused ? (
        <p className="text-danger refinement-refused" role="alert">
          {refused}
        </p>
      ) : null}
    </div>
  );
}

export function ExplainModal({
  title = "Explain",
  onClose,
  from,
  to,
  cc,
  subject,
  listId,
  action,
  actionDetail,
  actionStatus,
  category,
  confidence,
  reasoningTitle = "Why",
  reasoning,
  actionCardTitle = "Refine this result",
  options,
  sections,
  children,
  trace,
  explainLabel = "Explain",
  traceLabel = "Trace",
  widthClass = "max-w-3xl",
  resetKey,
}) {
  const [tab, setTab] = useState("explain");
  useEffect(() => setTab("explain"), [resetKey]);
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === "Escape") {
        onClose?.();
        return;
      }
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (e.key === "1") setTab("explain");
      else if (e.key === "2" && trace) setTab("trace");
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose, trace]);

  return (
    <div className="overlay overlay-modal">
      <div className={`modal ${widthClass}`} role="dialog" aria-label={title}>
        <div className="modal-header">
          <h2>{title}</h2>
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        {trace ? (
          <div className="rules-tabs" role="tablist">
            <button type="button" role="tab" aria-selected={tab === "explain"} className={`rules-tab${tab === "explain" ? " is-active" : ""}`} onClick={() => setTab("explain")}>
              {explainLabel}
            </button>
            <button type="button" role="tab" aria-selected={tab === "trace"} className={`rules-tab${tab === "trace" ? " is-active" : ""}`} onClick={() => setTab("trace")}>
              {traceLabel}
            </button>
          </div>
        ) : null}
        <div className="modal-body">
          {tab === "trace" && trace ? (
            <EvaluationPath trace={trace} />
          ) : (
            <>
              <dl className="dropped-headers">
                <Field label="From" value={from || "(no sender)"} personal />
                <Field label="To" value={to} personal />
                <Field label="CC" value={cc} personal />
                <Field label="Subject" value={subject || "(no subject)"} personal />
                <Field label="List-Id" value={listId} personal />
                <Field label="Action" value={[action, actionDetail, actionStatus].filter(Boolean).join(" · ")} />
                <Field label="Category" value={category} />
                <Field label="Confidence" value={confidence > 0 ? `${confidence}%` : null} />
              </dl>
              <section>
                <h3>{reasoningTitle}</h3>
                <p className="private">{reasoning}</p>
              </section>
              {children}
              {options || sections ? (
                <section className="card refine-card">
                  <h3>{actionCardTitle}</h3>
                  {options ? <RefinementButtons options={options} /> : null}
                  {(sections ?? []).map((s) => (
                    <div key={s.title}>
                      <h4>{s.title}</h4>
                      <RefinementButtons options={s.options} />
                    </div>
                  ))}
                </section>
              ) : null}
            </>
          )}
        </div>
      </div>
    </div>
  );
}

export function RulePicker({ rules, selectedId, onSelect, placeholder = "Filter rules...", noMatchText = "No rules match your filter." }) {
  const [filter, setFilter] = useState("");
  const q = filter.trim().toLowerCase();
  const shown = (rules ?? []).filter((r) =>
    [r.label, r.sourceLabel, r.description, r.disabled ? "disabled" : ""].join(" ").toLowerCase().includes(q),
  );
  return (
    <div className="rule-picker">
      <span className="key-input">
        <input
          type="search"
          value={filter}
          placeholder={placeholder}
          onChange={(e) => setFilter(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.stopPropagation();
              setFilter("");
            }
          }}
        />
        {filter ? (
          <button type="button" className="icon-button" aria-label="Clear search" onClick={() => setFilter("")}>
            ✕
          </button>
        ) : null}
      </span>
      <ul className="rule-picker-list">
        {(rules ?? []).length === 0 ? <li className="empty-line">No rules available.</li> : null}
        {(rules ?? []).length > 0 && shown.length === 0 ? <li className="empty-line">{noMatchText}</li> : null}
        {shown.map((r) => (
          <li key={r.id}>
            <button type="button" className={`rule-picker-item${r.id === selectedId ? " is-selected" : ""}`} aria-pressed={r.id === selectedId} onClick={() => onSelect(r.id)}>
              <span className="rule-picker-label">{r.label}</span> <span className="badge">{r.sourceLabel}</span>
              {r.disabled ? <span className="badge"> Disabled</span> : null}
              <span className="field-hint"> {r.description}</span>
              {r.id === selectedId ? <span className="badge"> Selected</span> : null}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function RuleActionEditor({ action, folder, threshold, onChange, labelsSupported = true }) {
  const folderKept = (a) => a === "move_to_folder" || a === "label";
  return (
    <div className="rule-action-editor">
      <div className="action-buttons" role="group" aria-label="Action">
        {RULE_ACTIONS.filter((a) => labelsSupported || a !== "label").map((a) => (
          <button
            key={a}
            type="button"
            className={`action-button${a === action ? " is-selected" : ""}`}
            aria-pressed={a === action}
            onClick={() => onChange({ action: a, folder: folderKept(a) ? folder : undefined, threshold })}
          >
            {ACTION_LABELS[a]}
          </button>
        ))}
      </div>
      {folderKept(action) ? (
        <input
          type="text"
          value={folder ?? ""}
          aria-label="Folder"
          placeholder={action === "label" ? "Label/Category name..." : "Folder name..."}
          onChange={(e) => onChange({ action, folder: e.target.value, threshold })}
        />
      ) : null}
      <p className="field-label">Aggressiveness</p>
      <ThresholdSlider threshold={threshold ?? 70} onChange={(t) => onChange({ action, folder, threshold: t })} />
    </div>
  );
}
