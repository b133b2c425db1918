// The Analytics tab: what the assistant did in a chosen range, mailbox and set of actions,
// and the time it is credited with having saved.
import { useEffect, useMemo, useState } from "react";
import { errorText } from "../app/errors.js";
import { maskAddress } from "../app/privacy.jsx";
import { ActivityChart } from "./ActivityChart.jsx";
import { fetchLifetimeSummary, listAccountAliases, queryAnalytics } from "./api.js";
import {
  ANALYTICS_ACTIONS,
  ANALYTICS_RANGES,
  accountMaps,
  actionColor,
  actionLabel,
  byAccountRows,
  formatAverageSaved,
  formatCount,
  formatSavedTime,
  initialFromText,
  legendActions,
  localDateText,
  queryArgs,
  rangeBounds,
  seriesMax,
} from "./model.js";

const ESTIMATE_NOTE = "Estimated, based on action type. We don't time you — we use industry averages for each action.";

export function AnalyticsView({ accounts, isActive, demoMode }) {
  const [rangeId, setRangeId] = useState("30d");
  const [fromText, setFromText] = useState(() => initialFromText());
  const [toText, setToText] = useState(() => localDateText(Date.now()));
  const [accountFilter, setAccountFilter] = useState("all");
  const [selected, setSelected] = useState(() => [...ANALYTICS_ACTIONS]);
  const [result, setResult] = useState(null);
  const [lifetime, setLifetime] = useState(null);
  const [aliases, setAliases] = useState({});
  const [loading, setLoading] = useState(false);
  // Why the range's numbers, or the lifetime ones, could not be read: nothing older is shown
  // as if it were the answer for the current choice.
  const [rangeError, setRangeError] = useState(null);
  const [lifetimeError, setLifetimeError] = useState(null);
  const [hoverBucket, setHoverBucket] = useState(null);

  // Fixed while the selection stays the same; not moved on as time passes.
  const { start, end } = useMemo(() => rangeBounds(rangeId, fromText, toText), [rangeId, fromText, toText]);
  const { idToEmail, emailToIds } = useMemo(() => accountMaps(aliases, accounts), [aliases, accounts]);
  const args = useMemo(
    () => queryArgs({ start, end, accountFilter, selectedActions: selected, accounts, emailToIds }),
    [start, end, accountFilter, selected, accounts, emailToIds],
  );
  const argsKey = JSON.stringify(args);

  useEffect(() => {
    if (!isActive) return;
    listAccountAliases()
      .then((a) => setAliases(a && typeof a === "object" ? a : {}))
      .catch((e) => console.error("account aliases load failed:", e));
  }, [isActive]);

  useEffect(() => {
    if (!isActive) return undefined;
    let live = true;
    setLoading(true);
    Promise.allSettled([queryAnalytics(args), fetchLifetimeSummary()])
      .then(([r, l]) => {
        if (!live) return;
        for (const s of [r, l]) if (s.status === "rejected") console.error("analytics load failed:", s.reason);
        setResult(r.status === "fulfilled" ? r.value : null);
        setRangeError(r.status === "rejected" ? `Could not load the numbers for this range: ${errorText(r.reason)}` : null);
        setLifetime(l.status === "fulfilled" ? l.value : null);
        setLifetimeError(l.status === "rejected" ? `Could not load the lifetime numbers: ${errorText(l.reason)}` : null);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
    // argsKey stands for args: a new object with the same values is no new query. A change
    // of the accounts or the aliases reloads too.
  }, [isActive, argsKey, accounts, aliases]);

  const toggle = (action) => {
    setSelected((cur) => {
      if (cur.includes(action)) return cur.length === 1 ? cur : cur.filter((a) => a !== action);
      return ANALYTICS_ACTIONS.filter((a) => a === action || cur.includes(a));
    });
  };

  const series = result?.series ?? [];
  const legend = legendActions(series);
  const max = seriesMax(series);
  const totalCount = result?.totalCount ?? 0;
  const totalSec = result?.totalSec ?? 0;
  const showEmpty = !loading && !rangeError && totalCount === 0;
  const accountRows = byAccountRows(result?.perAccount, idToEmail, accounts);
  const perAction = result?.perAction ?? [];
  const since = lifetime?.memberSinceMs;

  return (
    <div className="view analytics-view">
      <header className="view-header analytics-header">
        <div>
          <h1>Analytics</h1>
          <p className="view-lede">What Tovrand has done for you, and how much time it has saved.</p>
        </div>
        <div className="analytics-filters card">
          <label className="analytics-field">
            <span>Range</span>
            <select value={rangeId} onChange={(e) => setRangeId(e.target.value)}>
              {ANALYTICS_RANGES.map((r) => (
                <option key={r.id} value={r.id}>
                  {r.label}
                </option>
              ))}
            </select>
          </label>
          {rangeId === "custom" ? (
            <>
              <label className="analytics-field">
                <span>From</span>
                <input type="date" value={fromText} onChange={(e) => setFromText(e.target.value)} />
              </label>
              <label className="analytics-field">
                <span>To</span>
                <input type="date" value={toText} onChange={(e) => setToText(e.target.value)} />
              </label>
            </>
          ) : null}
          <label className="analytics-field">
            <span>Account</span>
            <select value={accountFilter} onChange={(e) => setAccountFilter(e.target.value)}>
              <option value="all">All accounts</option>
              {(accounts ?? []).map((a) => (
                <option key={a.id} value={a.id}>
                  {demoMode ? maskAddress(a.email) : a.email}
                </option>
              ))}
            </select>
          </label>
          <div className="analytics-chips" role="group" aria-label="Actions">
            {ANALYTICS_ACTIONS.map((a) => {
              const on = selected.includes(a);
              return (
                <button
                  key={a}
                  type="button"
                  className={`analytics-chip${on ? " is-on" : ""}`}
                  aria-pressed={on}
                  onClick={() => toggle(a)}
                >
                  <span
                    className="analytics-dot"
                    style={on ? { background: actionColor(a) } : { background: "transparent", border: `1px solid ${actionColor(a)}` }}
                  />
                  {actionLabel(a)}
                </button>
              );
            })}
          </div>
        </div>
      </header>
      <div className="analytics-body">
        {rangeError ? (
          <p className="analytics-error text-danger" role="alert" data-testid="analytics-range-error">
            {rangeError}
          </p>
        ) : null}
        {rangeError ? null : (
          <>
            <div className="analytics-cards">
              <div className="card analytics-card">
                <div className="analytics-card-label">Emails handled</div>
                <div className="analytics-card-value" data-testid="card-count">{formatCount(totalCount)}</div>
              </div>
              <div className="card analytics-card">
                <div className="analytics-card-label">
                  Time saved <span className="analytics-hint" title={ESTIMATE_NOTE}>?</span>
                </div>
                <div className="analytics-card-value" data-testid="card-saved">{formatSavedTime(totalSec)}</div>
              </div>
              <div className="card analytics-card">
                <div className="analytics-card-label">Avg saved / email</div>
                <div className="analytics-card-value" data-testid="card-average">{formatAverageSaved(totalSec, totalCount)}</div>
              </div>
            </div>
            <section className="card analytics-panel">
              <div className="analytics-panel-head">
                <h2>Activity over time</h2>
                {result ? <span className="analytics-bucket">Bucketed by {result.bucket}</span> : null}
              </div>
              {showEmpty ? (
                <div className="analytics-empty" data-testid="analytics-empty">
                  No activity in this range yet.
                </div>
              ) : (
                <ActivityChart
                  series={series}
                  actions={legend}
                  max={max}
                  height={220}
                  paddingTop={10}
                  innerHeight={182}
                  bucket={result?.bucket}
                  hoverBucket={hoverBucket}
                  onHover={setHoverBucket}
                />
              )}
              {legend.length > 0 ? (
                <div className="analytics-legend">
                  {legend.map((a) => (
                    <span key={a} className="analytics-legend-item">
                      <span className="analytics-dot" style={{ background: actionColor(a) }} />
                      {actionLabel(a)}
                    </span>
                  ))}
                </div>
              ) : null}
            </section>
            <div className="analytics-split">
              <section className="card analytics-panel">
                <h2>By action</h2>
                {perAction.length > 0 ? (
                  <table className="analytics-table" data-testid="by-action">
                    <thead>
                      <tr>
                        <th>Action</th>
                        <th>Count</th>
                        <th>Avg sec</th>
                        <th>Total</th>
                      </tr>
                    </thead>
                    <tbody>
                      {perAction.map((row) => (
                        <tr key={row.action}>
                          <td>
                            <span className="analytics-dot" style={{ background: actionColor(row.action) }} /> {actionLabel(row.action)}
                          </td>
                          <td>{formatCount(row.count)}</td>
                          <td>{formatAverageSaved(row.totalSec, row.count)}</td>
                          <td>{formatSavedTime(row.totalSec)}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                ) : (
                  <p className="empty-line">No activity in this range yet.</p>
                )}
              </section>
              <section className="card analytics-panel">
                <h2>By account</h2>
                {accountRows.length > 0 ? (
                  <table className="analytics-table" data-testid="by-account">
                    <thead>
                      <tr>
                        <th>Account</th>
                        <th>Count</th>
                        <th>Time saved</th>
                      </tr>
                    </thead>
                    <tbody>
                      {accountRows.map((row) => (
                        <tr key={row.email}>
                          <td className="private analytics-email">{row.email}</td>
                          <td>{formatCount(row.count)}</td>
                          <td>{formatSavedTime(row.totalSec)}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                ) : (
                  <p className="empty-line">No activity in this range yet.</p>
                )}
              </section>
            </div>
          </>
        )}
        <section className="card analytics-panel" data-testid="lifetime">
          <h2>Lifetime</h2>
          {lifetimeError ? (
            <p className="analytics-error text-danger" role="alert">
              {lifetimeError}
            </p>
          ) : (
            <dl className="analytics-lifetime">
              <div>
                <dt>Emails handled</dt>
                <dd>{formatCount(lifetime?.totalCount ?? 0)}</dd>
              </div>
              <div>
                <dt>Time saved</dt>
                <dd>{formatSavedTime(lifetime?.totalSec ?? 0)}</dd>
              </div>
              <div>
                <dt>Member since</dt>
                <dd>{since ? new Date(since).toLocaleDateString(undefined, { dateStyle: "medium" }) : "—"}</dd>
              </div>
            </dl>
          )}
        </section>
      </div>
    </div>
  );
}
