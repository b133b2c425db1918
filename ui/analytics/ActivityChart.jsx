// Stacked bars of activity per bucket, with axis labels and a hover box.
import { actionColor, actionLabel, bucketAxisLabel, bucketTooltipTitle, formatSavedTime } from "./model.js";

const COLUMN = 24;

export function ActivityChart({ series, actions, max, height = 220, paddingTop = 10, innerHeight = 182, bucket, hoverBucket, onHover }) {
  const points = series ?? [];
  if (points.length === 0 || !max) {
    return (
      <div className="analytics-empty" data-testid="analytics-empty">
        No activity in this range yet.
      </div>
    );
  }
  const width = points.length * COLUMN;
  const base = paddingTop + innerHeight;
  const step = Math.max(1, Math.ceil(points.length / 8));
  const hovered = hoverBucket == null ? null : points.find((p) => p.ts === hoverBucket) ?? null;
  return (
    <div className="activity-chart" data-testid="activity-chart">
      <svg
        viewBox={`0 0 ${width} ${base}`}
        preserveAspectRatio="none"
        width="100%"
        height={base}
        role="img"
        aria-label="Activity over time"
      >
        {[0.25, 0.5, 0.75, 1].map((f) => (
          <line key={f} x1={0} x2={width} y1={base - f * innerHeight} y2={base - f * innerHeight} stroke="rgba(0,0,0,0.05)" strokeWidth={1} />
        ))}
        {points.map((p, i) => {
          let y = base;
          const dim = hoverBucket != null && hoverBucket !== p.ts;
          return (
            <g key={p.ts} data-point={i}>
              {actions
                .filter((a) => (p.counts?.[a] ?? 0) > 0)
                .map((a) => {
                  const h = (p.counts[a] / max) * innerHeight;
                  y -= h;
                  return <rect key={a} x={i * COLUMN + 2} y={y} width={20} height={h} fill={actionColor(a)} opacity={dim ? 0.4 : 1} />;
                })}
              <rect
                x={i * COLUMN}
                y={0}
                width={COLUMN}
                height={base}
                fill="transparent"
                data-testid="chart-column"
                onMouseEnter={() => onHover?.(p.ts)}
                onMouseLeave={() => onHover?.(null)}
              />
            </g>
          );
        })}
      </svg>
      <div className="activity-axis" style={{ height: height - paddingTop - innerHeight }}>
        {points.map((p, i) =>
          i % step === 0 ? (
            <span key={p.ts} className="activity-axis-label" style={{ left: `${((i + 0.5) / points.length) * 100}%` }}>
              {bucketAxisLabel(p.ts, bucket)}
            </span>
          ) : null,
        )}
      </div>
      {hovered ? (
        <div className="activity-tooltip" data-testid="activity-tooltip">
          <div className="activity-tooltip-title">{bucketTooltipTitle(hovered.ts, bucket)}</div>
          {actions
            .filter((a) => (hovered.counts?.[a] ?? 0) > 0)
            .map((a) => (
              <div key={a} className="activity-tooltip-row">
                <span className="analytics-dot" style={{ background: actionColor(a) }} />
                <span>{actionLabel(a)}</span>
                <span className="activity-tooltip-count">{hovered.counts[a]}</span>
              </div>
            ))}
          <div className="activity-tooltip-saved">
            <span>Time saved</span>
            <span>{formatSavedTime(hovered.timeSavedSec)}</span>
          </div>
        </div>
      ) : null}
    </div>
  );
}
