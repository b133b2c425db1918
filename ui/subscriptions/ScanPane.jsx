// The Scan tab: start a scan or review the last one, sort the senders found, and follow the
// unsubscribe run to its summary.
import { ProgressBar } from "../app/components/ProgressBar.jsx";
import { Stamp } from "../app/components/Stamp.jsx";
import { QueuePanel, SaveSelectionsBar, ScanPanel, SubscriptionRow, TwoColumnSorter } from "../mail/scan/index.js";
import { matchesSubscriptionSearch } from "../mail/subscription-identity.js";
import { noMatches } from "./SearchBox.jsx";
import { serviceFor, slotFor } from "../app/plugins.js";
import { plural } from "./subscription-run.js";

export function formatScannedAt(iso) {
  const d = new Date(iso ?? "");
  if (Number.isNaN(d.getTime())) return "";
  return `${d.toLocaleDateString(undefined, { month: "short", day: "numeric" })} at ${d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })}`;
}

function saveLabelOf(unsub, keep) {
  if (unsub === 0) return `Keep ${keep} Selection${keep === 1 ? "" : "s"}`;
  return `Unsubscribe From ${unsub} List${unsub === 1 ? "" : "s"}${keep > 0 ? ` · Keep ${keep}` : ""}`;
}

// The heading of a finished run: a failed unsubscribe, then a sender whose mail could not be
// trashed, come before any "Done".
function doneHeading(done) {
  const failed = done.failures.length;
  const tried = done.unsubscribed + failed;
  if (failed > 0) return `${failed} of ${tried} unsubscribe${tried === 1 ? "" : "s"} failed`;
  const trash = done.trashFailures?.length ?? 0;
  if (trash > 0) return `Unsubscribed, but the trash failed for ${plural(trash, "sender")}`;
  return "✓ Done";
}

// A run in which anything failed says so in its heading and gets no stamp.
function DoneCard({ done, onScanAgain }) {
  const failed = done.failures.length;
  const trashFailures = done.trashFailures ?? [];
  const anyFailure = failed > 0 || trashFailures.length > 0;
  return (
    <section className={`card subs-card subs-done${anyFailure ? " has-failures" : ""}`}>
      <h3>{doneHeading(done)}</h3>
      {done.unsubscribed > 0 ? <p>{plural(done.unsubscribed, "sender")} unsubscribed</p> : null}
      {done.kept > 0 ? <p>{plural(done.kept, "subscription")} kept</p> : null}
      {done.skipped?.length > 0 ? <p>{plural(done.skipped.length, "sender")} skipped: their mail was already handled</p> : null}
      {done.busy?.length > 0 ? <p>{plural(done.busy.length, "sender")} skipped: another view was handling their mail at the same time</p> : null}
      {done.failures.length > 0 ? (
        <ul className="subs-failures">
          {done.failures.map((f) => (
            // The failure text names hosts and addresses too.
            <li key={f.email} className="private">
              {f.sender}: {f.text}
            </li>
          ))}
        </ul>
      ) : null}
      {trashFailures.length > 0 ? (
        <ul className="subs-failures">
          {trashFailures.map((f) => (
            <li key={f.email} className="private">
              {f.sender}: {f.text}
            </li>
          ))}
        </ul>
      ) : null}
      <button type="button" className="btn btn-primary" onClick={onScanAgain}>
        Scan again
      </button>
      {anyFailure ? null : <Stamp />}
    </section>
  );
}

function Sorter({ candidates, assignments, searches, onSearch, onAssign, onAssignAll, onExplain, onApply, onReset, shownDays }) {
  const unsub = candidates.filter((c) => assignments.get(c.email) !== "keep");
  const keep = candidates.filter((c) => assignments.get(c.email) === "keep");
  const column = (side, title, list, tone, emptyLabel, moveTo, one, all, allN) => {
    const q = searches[side];
    const items = list.filter((c) => matchesSubscriptionSearch(c, q));
    const searching = q.trim() !== "";
    return {
      title,
      count: list.length,
      items,
      searchValue: q,
      onSearchChange: (v) => onSearch(side, v),
      onClearSearch: () => onSearch(side, ""),
      moveAllLabel: searching ? allN(items.length) : all,
      onMoveAll: items.length > 0 ? () => onAssignAll(items, moveTo) : undefined,
      emptyLabel: searching && list.length > 0 ? noMatches(q) : emptyLabel,
      renderItem: (c) => (
        <SubscriptionRow
          candidate={c}
          tone={tone}
          primaryLabel={one}
          onPrimaryAction={() => onAssign(c, moveTo)}
          onExplain={side === "unsub" ? onExplain : undefined}
        />
      ),
    };
  };
  return (
    <>
      <TwoColumnSorter
        summary={`${plural(candidates.length, "subscription")} found. Sort them into Keep or Auto-unsubscribe:`}
        left={column("unsub", "Auto-unsubscribe", unsub, "unsubscribe", "Nothing to auto-unsubscribe", "keep", "Keep →", "Keep all →", (n) => `Keep ${n} →`)}
        right={column("keep", "Keep", keep, "keep", "None yet. Move items here to protect.", "unsubscribe", "← Unkeep", "← Unsubscribe all", (n) => `← Unsubscribe ${n}`)}
      />
      <SaveSelectionsBar onSaveSelections={onApply} onScanAgain={onReset} saveLabel={saveLabelOf(unsub.length, keep.length)} />
    </>
  );
}

// The inboxes the scan could not read or read only in part, as the Inbox Cleaner shows them.
function FetchNotes({ failures, shortfalls }) {
  const Failures = slotFor("FetchFailures");
  const Shortfalls = slotFor("FetchShortfalls");
  return (
    <>
      {Failures ? <Failures failures={failures} /> : null}
      {Shortfalls ? <Shortfalls shortfalls={shortfalls} /> : null}
    </>
  );
}

// The mailbox area's rule; without it nothing is called clean.
function leftOut(failures, shortfalls) {
  const rule = serviceFor("mailbox")?.mailLeftOut;
  return typeof rule === "function" ? rule(failures, shortfalls) : true;
}

export function ScanPane(p) {
  if (p.done) return <DoneCard done={p.done} onScanAgain={p.onReset} />;
  const unread = leftOut(p.fetchFailures, p.fetchShortfalls);
  const enabledCount = p.enabledAccounts.length;
  const showLast = !p.resultsShown && !p.scanning && p.lastScan && p.lastScan.scanResults.length > 0;
  return (
    <div className="subs-pane">
      {!p.resultsShown ? (
        <section className="card subs-card">
          <ScanPanel
            title="Scan for Subscriptions"
            description={`Finds mailing list senders from the past ${plural(p.days, "day")}${enabledCount > 1 ? " across the inboxes you choose." : "."}`}
            days={p.days}
            onDaysChange={p.onDaysChange}
            onStartScan={p.onStartScan}
            onCancelScan={p.onCancelScan}
            hasEnabledAccounts={enabledCount > 0 && p.selectedIds.size > 0}
            scanning={p.scanning}
            phase={p.phase}
            fetchProgress={p.fetchProgress}
            classifyProgress={p.classifyProgress}
            classifyingMessages={p.queue}
            accountStatuses={p.statuses}
            startLabel="Start Scanning"
            noAccountsLabel={enabledCount === 0 ? "No enabled accounts" : "Select at least one inbox"}
            enabledAccounts={p.enabledAccounts}
            selectedAccountIds={p.selectedIds}
            onSelectedAccountIdsChange={p.onSelectedIdsChange}
            inboxSelectorLabel="Inboxes to scan"
          />
        </section>
      ) : null}
      {showLast ? (
        <section className="card subs-card subs-last-scan">
          <h3>Last scan</h3>
          <p className="scan-muted">{serviceFor("mailbox")?.lastScanText?.(p.lastScan.source, "subscriptions")}</p>
          <p>
            {plural(p.lastScan.scanResults.length, "subscription")} found · {plural(p.lastScan.scanDays, "day")} back · scanned {formatScannedAt(p.lastScan.scannedAt)}
          </p>
          <div className="subs-actions">
            <button type="button" className="btn btn-secondary" onClick={p.onDismissLast}>
              Dismiss
            </button>
            <button type="button" className="btn btn-primary" onClick={p.onReviewLast}>
              Review Last Scan
            </button>
          </div>
        </section>
      ) : null}
      {p.scanError ? <p className="scan-error" role="alert">{p.scanError}</p> : null}
      {!p.scanning ? <FetchNotes failures={p.fetchFailures} shortfalls={p.fetchShortfalls} /> : null}
      {p.resultsShown && p.resultSource?.source === "inboxCleaner" ? (
        <p className="scan-muted" data-testid="result-source">
          {`These senders come from the Inbox Cleaner's scan of ${formatScannedAt(p.resultSource.scannedAt)}, not from a scan of this tab.`}
        </p>
      ) : null}
      {p.resultsShown && p.candidates.length === 0 && !(p.foundCount > 0) && !p.scanError && unread ? (
        // Mail was left out: nothing found in what was read is not a clean inbox.
        <section className="card subs-card">
          <h3>No subscriptions found in the mail that was read</h3>
          <p className="scan-muted">Not every message of the past {plural(p.shownDays, "day")} could be read, so this is not the whole inbox.</p>
          <button type="button" className="btn btn-primary" onClick={p.onReset}>
            Scan again
          </button>
        </section>
      ) : null}
      {p.resultsShown && p.candidates.length === 0 && (p.foundCount ?? 0) > 0 && !p.scanError ? (
        // Found, but another view (the Inbox Cleaner) already handled their mail: nobody was
        // unsubscribed, so the inbox is not called clean.
        <section className="card subs-card">
          <h3>No subscriptions left to review</h3>
          <p className="scan-muted">
            {`The ${plural(p.foundCount, "subscription")} found had their mail handled already (archived or trashed by another view). Nobody was unsubscribed.`}
          </p>
          <button type="button" className="btn btn-primary" onClick={p.onReset}>
            Scan again
          </button>
        </section>
      ) : null}
      {p.resultsShown && p.candidates.length === 0 && !(p.foundCount > 0) && !p.scanError && !unread ? (
        <section className="card subs-card subs-done">
          <h3>No subscriptions found</h3>
          <p className="scan-muted">Your inbox is already clean for the past {plural(p.shownDays, "day")}.</p>
          <button type="button" className="btn btn-primary" onClick={p.onReset}>
            Scan again
          </button>
          <Stamp />
        </section>
      ) : null}
      {p.resultsShown && p.candidates.length > 0 ? (
        p.unsubscribing ? (
          <section className="subs-running">
            <ProgressBar
              title="Unsubscribing"
              description="Tovrand is following unsubscribe links and cleaning up each sender across your connected inboxes."
              current={p.progress.done}
              total={p.progress.total}
              caption={p.cancelling ? "Cancelling…" : p.progress.total - p.progress.done > 0 ? `${plural(p.progress.total - p.progress.done, "sender")} left` : "Finishing up…"}
            />
            <QueuePanel title="Currently unsubscribing" subtitle={`${plural(p.progress.active.length, "unsubscribe")} in progress`}>
              {p.progress.active.length === 0 ? <div className="scan-muted">Waiting for the next subscription.</div> : null}
              {p.progress.active.slice(0, 4).map((c) => (
                <div key={c.email} className="subs-active">
                  <span className="scan-badge">{p.cancelling ? "Cancelling…" : "Unsubscribing"}</span>
                  <SubscriptionRow candidate={c} mode="compact" tone="unsubscribe" />
                </div>
              ))}
            </QueuePanel>
            <button type="button" className="btn btn-secondary" disabled={p.cancelling} onClick={p.onCancelRun}>
              {p.cancelling ? "Cancelling…" : "Cancel"}
            </button>
            {p.cancelError ? (
              <p className="scan-error" role="alert">
                {p.cancelError}
              </p>
            ) : null}
          </section>
        ) : (
          <Sorter
            candidates={p.candidates}
            assignments={p.assignments}
            searches={p.searches}
            onSearch={p.onSearch}
            onAssign={p.onAssign}
            onAssignAll={p.onAssignAll}
            onExplain={p.onExplain}
            onApply={p.onApply}
            onReset={p.onReset}
            shownDays={p.shownDays}
          />
        )
      ) : null}
    </div>
  );
}
