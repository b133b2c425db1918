// The scan panel: the window and inboxes before a scan, then the fetch and the classifier
// progress while it runs.
import { ProgressBar } from "../../app/components/ProgressBar.jsx";
import { AccountStatusList } from "./AccountStatusList.jsx";
import { ClassifierQueue } from "./Queue.jsx";
import { InboxSelector } from "./InboxSelector.jsx";

export const SCAN_WINDOWS = Object.freeze([1, 7, 30, 60, 90]);
const s = (n) => (n === 1 ? "" : "s");

function fetchTitle(accountStatuses) {
  const fetching = (accountStatuses ?? []).filter((a) => a.status === "fetching");
  if (fetching.length === 1) return `Fetching messages from ${fetching[0].email || "your inbox"}`;
  return "Fetching messages from your enabled inboxes";
}

export function ScanPanel({
  days, onDaysChange, onStartScan, onCancelScan, hasEnabledAccounts, scanning, phase, fetchProgress, classifyProgress,
  classifyingMessages, accountStatuses, scanError, startLabel, noAccountsLabel, title, description, enabledAccounts,
  selectedAccountIds, onSelectedAccountIdsChange, inboxSelectorLabel,
}) {
  const total = classifyProgress?.total ?? 0;
  const done = classifyProgress?.done ?? 0;
  const hasFraction = typeof fetchProgress === "number";
  const rows = Array.isArray(accountStatuses) ? accountStatuses : [];
  return (
    <div className="scan-panel">
      {title ? <div className="scan-panel-title">{title}</div> : null}
      {description ? <div className="scan-muted">{description}</div> : null}
      {!scanning ? (
        <>
          <div className="scan-section-title">Scan window</div>
          <div className="scan-window-buttons" role="group" aria-label="Scan window">
            {SCAN_WINDOWS.map((d) => (
              <button key={d} type="button" className={`btn btn-sm ${d === days ? "btn-primary" : "btn-secondary"}`} aria-pressed={d === days} onClick={() => onDaysChange?.(d)}>
                {d} {d === 1 ? "day" : "days"}
              </button>
            ))}
          </div>
          {enabledAccounts && selectedAccountIds && onSelectedAccountIdsChange ? (
            <InboxSelector enabledAccounts={enabledAccounts} selectedAccountIds={selectedAccountIds} onChange={onSelectedAccountIdsChange} label={inboxSelectorLabel} />
          ) : null}
          {scanError ? <div className="scan-error" role="alert">{scanError}</div> : null}
          <button type="button" className="btn btn-primary scan-start" disabled={scanning || !hasEnabledAccounts} onClick={onStartScan}>
            {hasEnabledAccounts ? startLabel : noAccountsLabel}
          </button>
        </>
      ) : phase === "classifying" ? (
        <>
          <ProgressBar
            compact
            title={`Classifying ${total} messages`}
            description="Tovrand is reading each message to work out what it is."
            current={done}
            total={total}
            caption={total > 0 ? `${total - done} message${s(total - done)} left` : undefined}
          />
          <ClassifierQueue messages={classifyingMessages} />
        </>
      ) : (
        <>
          <ProgressBar
            compact
            title={fetchTitle(rows)}
            description="Tovrand is gathering messages before it classifies anything."
            fraction={hasFraction ? fetchProgress : undefined}
            caption={hasFraction ? "Gathering messages…" : "Connecting…"}
          />
          {rows.length > 0 ? <AccountStatusList title="Currently fetching" accounts={rows} /> : null}
        </>
      )}
      {scanning && onCancelScan ? (
        <button type="button" className="btn btn-secondary scan-cancel" onClick={onCancelScan}>
          Cancel scan
        </button>
      ) : null}
    </div>
  );
}
