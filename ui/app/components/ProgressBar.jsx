// A progress bar with a title, a right-hand label and a caption; indeterminate when no
// value is known.

const isNum = (v) => typeof v === "number" && !Number.isNaN(v);

export function progressModel({ current, total, fraction, rightLabel, caption }) {
  let determinate = false;
  let value = 0;
  if (fraction !== undefined && fraction !== null) {
    determinate = true;
    value = Number(fraction);
  } else if (isNum(current) && isNum(total) && total > 0) {
    determinate = true;
    value = current / total;
  }
  if (!Number.isFinite(value)) value = 0;
  value = Math.min(1, Math.max(0, value));
  const percent = `${Math.round(value * 100)}%`;
  let right = null;
  if (rightLabel !== undefined && rightLabel !== null) right = rightLabel;
  else if (isNum(current) && isNum(total) && total > 0) right = `${current} / ${total}`;
  else if (determinate) right = percent;
  const captionText = caption ?? (determinate ? percent : "Working…");
  return { determinate, value, right, caption: captionText };
}

export function ProgressBar({
  title,
  description,
  current,
  total,
  fraction,
  rightLabel,
  caption,
  children,
  className = "",
  compact = false,
}) {
  const m = progressModel({ current, total, fraction, rightLabel, caption });

  return (
    <div className={`progress ${compact ? "is-compact" : "progress-card"} ${className}`}>
      {title || description || m.right !== null ? (
        <div className="progress-head">
          <div>
            {title ? <div className="progress-title">{title}</div> : null}
            {description ? <div className="progress-description">{description}</div> : null}
          </div>
          {m.right !== null ? <div className="progress-right">{m.right}</div> : null}
        </div>
      ) : null}
      {children}
      <div
        className="progress-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={m.determinate ? Math.round(m.value * 100) : undefined}
      >
        {m.determinate ? (
          // The fill follows the numbers it stands beside: drawn at the value itself, eased
          // between values, never a frame behind them (a busy run that sends a value every
          // frame used to cancel each pending frame and leave the bar trailing). A return to
          // 0 is immediate.
          <div className={`progress-fill${m.value > 0 ? " is-animated" : ""}`} style={{ transform: `scaleX(${m.value})` }} />
        ) : (
          <div className="progress-slider" />
        )}
      </div>
      <div className="progress-caption">{m.caption}</div>
    </div>
  );
}
