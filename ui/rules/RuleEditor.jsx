// The strength slider and the one rule editor, shared by the Rules page, the Dropzone, the
// explain views and the onboarding calibration.
import { useRef, useState } from "react";
import { ACTION_LABELS, RULE_ACTIONS } from "./vocabulary.js";
import { strengthOfThreshold, thresholdOfStrength } from "./strength.js";
import { needsFolder, nextMarkAsRead } from "../mail/rule-action.js";
import "./rules.css";

export function strengthLine(level) {
  if (level <= 25) return "Only filters emails it's highly confident about - conservative, low chance of catching legitimate email.";
  if (level <= 50) return "Filters cautiously - catches clear-cut cases with few mistakes.";
  if (level <= 75) return "Balanced - catches most emails in this category, occasional false positives possible.";
  return "Aggressive - catches nearly everything here, but some legitimate email may be filtered too.";
}

export function ThresholdSlider({ threshold = 70, onChange, disabled = false }) {
  const [dragged, setDragged] = useState(null);
  const level = dragged ?? strengthOfThreshold(threshold);
  const drop = () => setDragged(null);
  return (
    <div className="threshold-slider">
      <input
        type="range"
        min={0}
        max={100}
        value={Math.min(100, Math.max(0, level))}
        disabled={disabled}
        aria-label="Filter strength"
        onChange={(e) => {
          const next = Number(e.target.value);
          setDragged(next);
          onChange?.(thresholdOfStrength(next));
        }}
        onPointerUp={drop}
        onPointerCancel={drop}
        onKeyUp={drop}
        onBlur={drop}
      />
      <div className="slider-ends">
        <span>Less filtering</span>
        <span>More filtering</span>
      </div>
      <p className="field-hint">{strengthLine(level)}</p>
    </div>
  );
}

export function markAsReadText(value, globalOn) {
  if (value === undefined || value === null) return globalOn ? "🌐 Mark as Read" : "Don't Mark as Read";
  return value ? "Mark as Read" : "Don't Mark as Read";
}

export { needsFolder, nextMarkAsRead };

export function ActionButtons({ action, onChange, disabled = false, labelsSupported = true, folderRef }) {
  return (
    <div className="action-buttons" role="group" aria-label="Action">
      {RULE_ACTIONS.filter((a) => labelsSupported || a !== "label").map((a) => (
        <button
          key={a}
          type="button"
          className={`action-button${a === action ? " is-selected" : ""}`}
          aria-pressed={a === action}
          disabled={disabled}
          onClick={() => {
            onChange(a);
            if (needsFolder(a)) setTimeout(() => folderRef?.current?.focus(), 0);
          }}
        >
          {ACTION_LABELS[a]}
        </button>
      ))}
    </div>
  );
}

export function RuleEditorDialog({
  mode = "create",
  title,
  description = "",
  onDescriptionChange,
  onDescriptionBlur,
  descriptionPlaceholder,
  autoFocus = false,
  action = "archive",
  onActionChange,
  folder = "",
  onFolderChange,
  onFolderBlur,
  markAsRead,
  onToggleMarkAsRead,
  markAsReadGlobal = false,
  threshold,
  onThresholdChange,
  submitLabel,
  onSubmit,
  submitDisabled = false,
  submitPrimary = true,
  onCancel,
  cancelLabel = "Cancel",
  onClose,
  bare = false,
  labelsSupported = true,
}) {
  const folderRef = useRef(null);
  const personal = mode === "edit" ? "private" : undefined;
  const body = (
    <div className="rule-editor">
      <textarea
        rows={3}
        className={personal}
        value={description}
        placeholder={descriptionPlaceholder}
        autoFocus={autoFocus}
        aria-label="Rule description"
        onChange={(e) => onDescriptionChange?.(e.target.value)}
        onBlur={(e) => {
          const t = e.target.value.trim();
          if (t) onDescriptionBlur?.(t);
        }}
      />
      {onThresholdChange ? <ThresholdSlider threshold={threshold ?? 70} onChange={onThresholdChange} /> : null}
      <ActionButtons action={action} onChange={(a) => onActionChange?.(a)} labelsSupported={labelsSupported} folderRef={folderRef} />
      {onToggleMarkAsRead ? (
        <>
          <hr />
          <button type="button" className="btn btn-sm btn-secondary mark-read-button" onClick={onToggleMarkAsRead}>
            {markAsReadText(markAsRead, markAsReadGlobal)}
          </button>
        </>
      ) : null}
      {needsFolder(action) ? (
        <input
          ref={folderRef}
          type="text"
          className={personal}
          value={folder ?? ""}
          aria-label="Folder"
          placeholder={action === "label" ? "Label/Category name..." : "Folder name..."}
          onChange={(e) => onFolderChange?.(e.target.value)}
          onBlur={(e) => onFolderBlur?.(e.target.value.trim() === "" ? "" : e.target.value)}
        />
      ) : null}
      {onSubmit || onCancel ? (
        <div className="rule-editor-buttons">
          {onCancel ? (
            <button type="button" className="btn btn-secondary" onClick={onCancel}>
              {cancelLabel}
            </button>
          ) : null}
          {onSubmit ? (
            <button type="button" className={`btn ${submitPrimary ? "btn-primary" : "btn-secondary"}`} disabled={submitDisabled} onClick={onSubmit}>
              {submitLabel ?? (mode === "edit" ? "Save changes" : "Save rule")}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
  if (bare) return body;
  return (
    <div className="card rule-editor-dialog">
      <div className="rule-editor-title">
        <h2>{title ?? (mode === "edit" ? "Edit rule" : "Create rule")}</h2>
        {onClose ? (
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        ) : null}
      </div>
      {body}
    </div>
  );
}
