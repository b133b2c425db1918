// A yes/no question over everything else, including an open Modal.
import { useEffect, useId, useRef } from "react";
import { LAYER, pushEscapeLayer } from "./layers.js";

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel = "Confirm",
  cancelLabel = "Cancel",
  onConfirm,
  onCancel,
  children,
  busy = false,
}) {
  const onCancelRef = useRef(onCancel);
  onCancelRef.current = onCancel;
  const titleId = useId();

  useEffect(() => {
    if (!open) return undefined;
    return pushEscapeLayer(onCancelRef, LAYER.confirm);
  }, [open]);

  if (!open) return null;
  return (
    <div className="overlay overlay-confirm" onClick={() => onCancelRef.current?.()}>
      <div
        className="confirm-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="confirm-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-button" aria-label="Close" onClick={() => onCancelRef.current?.()}>
            ✕
          </button>
        </div>
        {description ? <div className="confirm-description">{description}</div> : null}
        {children}
        <div className="confirm-actions">
          <button type="button" className="btn btn-secondary" onClick={() => onCancelRef.current?.()}>
            {cancelLabel}
          </button>
          <button type="button" className="btn btn-danger" onClick={onConfirm} disabled={busy}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
