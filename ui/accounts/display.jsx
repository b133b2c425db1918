// How an account looks wherever it appears: its type badge, the enabled switch, the
// status dot, the counters, the mode toggle and the detail view of one account.
import { slotFor } from "../app/plugins.js";
import { ProviderBadge } from "../app/components/Providers.jsx";
import { formatRelativeTime } from "../app/format.js";
import { runMode } from "../app/page-state.js";
import { accountStatusDisplay, accountType, EMPTY_METRICS } from "./account-display.js";
import { providerLabel } from "../app/providers.js";

export function AccountTypeBadge({ type }) {
  const personal = type === "personal";
  return (
    <span className={`account-type-badge ${personal ? "is-personal" : "is-professional"}`}>
      {personal ? "Personal" : "Professional"}
    </span>
  );
}

export function AccountEnabledSwitch({ enabled, saving, onToggle, className = "" }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={!!enabled}
      aria-label={enabled ? "Disable account" : "Enable account"}
      disabled={!!saving}
      className={`enabled-switch ${enabled ? "is-on" : "is-off"}${saving ? " is-saving" : ""} ${className}`.trim()}
      onClick={(e) => {
        e.stopPropagation();
        onToggle?.();
      }}
    >
      <span className="enabled-switch-text">{enabled ? "Enabled" : "Disabled"}</span>
      <span className="enabled-switch-track" aria-hidden="true">
        <span className="enabled-switch-knob" />
      </span>
    </button>
  );
}

export function StatusDot({ colorClass }) {
  return <span className={`account-dot ${colorClass || "dot-none"}`} aria-hidden="true" />;
}

// The dot and label on one line, an error's reason below them (the Accounts page and the
// wizard's rows alike).
export function AccountStatus({ account, display }) {
  const d = display ?? accountStatusDisplay(account);
  return (
    <span className="account-status">
      <span className="account-status-line">
        <StatusDot colorClass={d.colorClass} />
        <span>{d.label}</span>
      </span>
      {d.message ? (
        <span className="account-status-message" title={d.message}>
          {d.message}
        </span>
      ) : null}
    </span>
  );
}

const METRIC_ROWS = [
  [
    ["Rules matched", "ruleMatches"],
    ["Actions taken", "actionsTaken"],
  ],
  [
    ["Marked read", "markAsRead"],
    ["Allowed", "allowed"],
  ],
  [
    ["Unsubs tried", "unsubscribeTried"],
    ["Unsubs completed", "unsubscribeCompleted"],
  ],
  [
    ["Blocked", "blocked"],
    ["Errors", "errors"],
  ],
];

export function AccountMetricsGrid({ metrics, compact = false }) {
  const m = metrics ?? EMPTY_METRICS;
  return (
    <dl className={`metrics-grid${compact ? " is-compact" : ""}`}>
      {METRIC_ROWS.flat().map(([label, key]) => (
        <div key={key} className="metric-cell">
          <dt>{label}</dt>
          <dd>{Number.isFinite(m[key]) ? m[key] : 0}</dd>
        </div>
      ))}
    </dl>
  );
}

export function RunModeToggle({ mode, onSelect }) {
  const choose = (value) => (e) => {
    e.stopPropagation();
    onSelect?.(value);
  };
  return (
    <span className="run-mode-toggle" role="group" aria-label="Mode">
      <button type="button" className={mode === "learning" ? "is-selected" : ""} aria-pressed={mode === "learning"} onClick={choose("learning")}>
        Learning
      </button>
      <button type="button" className={mode === "live" ? "is-selected" : ""} aria-pressed={mode === "live"} onClick={choose("live")}>
        Live
      </button>
    </span>
  );
}

// A row of the activity feed, as the activity area draws it; a plain line until it is
// part of the build.
function ActivityLine({ item, accounts, accountAliases }) {
  const ActivityRow = slotFor("ActivityRow");
  if (ActivityRow) return <ActivityRow item={item} accounts={accounts} accountAliases={accountAliases} />;
  return (
    <div className="activity-line">
      <span className="activity-line-subject private">{item?.subject || "(no subject)"}</span>
      <span className="activity-line-action">{item?.action ?? ""}</span>
      {item?.timestamp ? <span className="activity-line-time">{formatRelativeTime(new Date(item.timestamp))}</span> : null}
    </div>
  );
}

export function AutoReplyCard({ account, onUpdate, compact }) {
  const AutoReplySettings = slotFor("AutoReplySettings");
  if (!AutoReplySettings) return compact ? <span className="muted-dash">—</span> : null;
  return <AutoReplySettings account={account} onUpdate={onUpdate} compact={compact} />;
}

export function AccountDetailView({
  account,
  metrics,
  activity,
  accountAliases,
  onBack,
  onToggleEnabled,
  onSetMode,
  toggling,
  onUpdateAutoReply,
}) {
  const status = accountStatusDisplay(account);
  const mode = runMode(account);
  const items = activity ?? [];
  return (
    <div className="account-detail">
      <button type="button" className="link-button back-link" onClick={onBack}>
        ← Back to accounts
      </button>
      <div className="account-detail-columns">
        <section className="card account-detail-card">
          <div className="account-detail-top">
            <div className="account-detail-identity">
              <div className="account-detail-badges">
                <ProviderBadge provider={account.provider} label={providerLabel(account.provider)} />
                <AccountTypeBadge type={accountType(account.email, account.provider)} />
              </div>
              <h2 className="account-detail-email private">{account.email}</h2>
              <p className="account-detail-note">Showing all activity recorded for this account.</p>
            </div>
            <AccountStatus account={account} />
          </div>
          <AccountMetricsGrid metrics={metrics} />
          <div className="account-detail-switch">
            <AccountEnabledSwitch
              enabled={status.enabled}
              saving={toggling}
              onToggle={() => onToggleEnabled?.(account, !status.enabled)}
            />
          </div>
          <div className="account-detail-section">
            <div className="account-detail-mode">
              <span className="section-label">Mode</span>
              <RunModeToggle mode={mode} onSelect={(m) => onSetMode?.(account, m)} />
            </div>
            <p className="account-detail-mode-text">
              {mode === "learning"
                ? "Learning mode: I show what I'd do with new mail but never touch it. Switch to Live when you trust the results."
                : "Live mode: I apply your rules to new mail automatically as it arrives."}
            </p>
          </div>
          {slotFor("AutoReplySettings") ? (
            <div className="account-detail-section">
              <AutoReplyCard account={account} onUpdate={(changes) => onUpdateAutoReply?.(account, changes)} />
            </div>
          ) : null}
        </section>
        <section className="account-detail-activity">
          <h3>
            Activity <span className="activity-count">{`${items.length} ${items.length === 1 ? "event" : "events"}`}</span>
          </h3>
          {items.length === 0 ? (
            <div className="dashed-box">No activity has been recorded for this account yet.</div>
          ) : (
            <div className="activity-lines">
              {items.map((item, i) => (
                <ActivityLine key={item?.id ?? i} item={item} accounts={[account]} accountAliases={accountAliases} />
              ))}
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
