// The Inbox Cleaner's screens other than the preview: missing setup, idle, scanning,
// applying and done.
import { memo } from "react";
import { ProgressBar } from "../app/components/ProgressBar.jsx";
import { isEnabledAccount, runMode } from "../app/page-state.js";
import { FetchFailures, FetchShortfalls, mailLeftOut } from "./FetchFailures.jsx";
import { lastScanText } from "./scan-records.js";
import { ProviderWaitText, RowMessage } from "../mail/scan/provider-wait.jsx";

export const DAY_CHOICES = [1, 7, 30, 60, 90];
const s = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function scannedAtText(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${MONTHS[d.getMonth()]} ${d.getDate()} at ${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export function CleanerTitle({ children }) {
  return (
    <div className="cleaner-title">
      <h2>Inbox Cleaner</h2>
      {children}
    </div>
  );
}

export function CleanerSetupNotice({ hasModel }) {
  return (
    <div className="cleaner">
      <CleanerTitle>
        <p className="text-muted">Apply your rules to messages already sitting in your inbox, going back up to 90 days.</p>
      </CleanerTitle>
      <p className="notice is-warning">
        {hasModel ? "Go back and enable at least one rule to use Inbox Cleaner." : "Go back and configure an AI model to use Inbox Cleaner."}
      </p>
    </div>
  );
}

export function CleanerIdle({ accounts, days, onDays, selected, onToggleAccount, errorText, fetchFailures, saved, savedCounts, onScan, onDismissSaved, onReviewSaved }) {
  const enabled = (accounts ?? []).filter(isEnabledAccount);
  const chosen = enabled.filter((a) => selected.has(a.id));
  const scanLabel = enabled.length === 0 ? "No enabled accounts" : chosen.length === 0 ? "Select at least one inbox" : "Scan Inbox";
  return (
    <div className="cleaner">
      <CleanerTitle>
        <p className="text-muted">
          Apply your rules to messages already sitting in your inbox. Use this to perform a manual historical scan and get your inbox in a clean
          state. Tovrand automatically monitors for <em>new</em> mail, but if you want to classify your old mail, this is where you do it.
        </p>
      </CleanerTitle>
      <div className="cleaner-section">
        <h3>How far back to scan</h3>
        <div className="cleaner-days" role="group" aria-label="How far back to scan">
          {DAY_CHOICES.map((d) => (
            <button key={d} type="button" aria-pressed={d === days} className={`btn btn-secondary${d === days ? " is-selected" : ""}`} onClick={() => onDays(d)}>
              {d} {d === 1 ? "day" : "days"}
            </button>
          ))}
        </div>
      </div>
      {enabled.length > 1 ? (
        <div className="cleaner-section">
          <h3>Inboxes to clean</h3>
          {enabled.map((a) => (
            <label key={a.id} className="cleaner-inbox">
              <input type="checkbox" checked={selected.has(a.id)} onChange={() => onToggleAccount(a.id)} />
              <span className="private">{a.email}</span>
            </label>
          ))}
        </div>
      ) : null}
      {errorText ? <p className="text-danger cleaner-error">{errorText}</p> : null}
      <FetchFailures failures={fetchFailures} />
      <button type="button" className="btn btn-primary" disabled={chosen.length === 0} onClick={onScan}>
        {scanLabel}
      </button>
      {saved ? (
        <div className="cleaner-card cleaner-last-scan">
          <h3>Last scan</h3>
          <p className="text-muted">{lastScanText(saved.source, "inboxCleaner")}</p>
          <p>
            {s(savedCounts.messages, "actionable message")} found · {s(savedCounts.emails, "mail action")} · {s(savedCounts.unsubscribes, "unsubscribe")} ·
            scanned {scannedAtText(saved.scannedAt)}
          </p>
          <button type="button" className="btn btn-secondary" onClick={onDismissSaved}>
            Dismiss
          </button>
          <button type="button" className="btn btn-primary" onClick={onReviewSaved}>
            Review Last Scan
          </button>
        </div>
      ) : null}
    </div>
  );
}

// Drawn again only when a message enters the classifier, not on every answer: with a
// thousand entries a redraw per answer would hold up the page between model calls.
const ClassifyingList = memo(function ClassifyingList({ messages }) {
  return (
    <ul className="cleaner-classifying">
      {messages.map((m) => (
        <li key={m.key} className="private">
          {m.from} · {m.subject || "(no subject)"} · {m.accountLabel}
        </li>
      ))}
    </ul>
  );
});

export function CleanerScanning({ scan, accounts, selectedIds, onCancel }) {
  const involved = (accounts ?? []).filter((a) => isEnabledAccount(a) && selectedIds.has(a.id));
  const st = scan.state;
  return (
    <div className="cleaner">
      <CleanerTitle />
      {st.phase === "classifying" ? (
        <>
          <ProgressBar
            title={`Classifying ${st.classifyProgress.total} messages`}
            description="Tovrand is reading each message and deciding what should happen next."
            current={st.classifyProgress.done}
            total={st.classifyProgress.total}
            caption={`${s(st.classifyProgress.total - st.classifyProgress.done, "message")} left`}
          />
          <ClassifyingList messages={st.classifyingMessages} />
        </>
      ) : (
        <>
          <ProgressBar
            title={involved.length === 1 ? `Fetching messages from ${involved[0].email}` : "Fetching messages from your inbox"}
            description="Tovrand is gathering messages before it classifies or cleans anything."
            fraction={st.fetchProgress ? st.fetchProgress.fraction : null}
            caption={st.fetchProgress ? "Gathering messages…" : "Connecting…"}
          />
          <div className="cleaner-section">
            <h3>Currently fetching</h3>
            <ul className="cleaner-accounts">
              {st.accountStatuses.map((r) => (
                <li key={r.accountId} data-status={r.status}>
                  <span className="private">{r.email}</span> <strong>{r.statusLabel}</strong>{" "}
                  <span className={r.status === "error" ? "text-danger" : "text-muted"}>
                    <RowMessage row={r} />
                  </span>
                </li>
              ))}
            </ul>
          </div>
        </>
      )}
      <button type="button" className="btn btn-secondary" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

// The accounts whose actions wait out their provider's request to slow down, counting down.
function ActionWaits({ waits }) {
  if (!waits?.length) return null;
  return (
    <ul className="cleaner-accounts cleaner-waits" role="status">
      {waits.map((w) => (
        <li key={w.accountId} data-status="waiting">
          <span className="private">{w.email}</span>:{" "}
          <span className="text-muted">
            <ProviderWaitText wait={w.wait} />
          </span>
        </li>
      ))}
    </ul>
  );
}

export function CleanerApplying({ progress, waits, onCancel }) {
  const mailLeft = progress.mail.total - progress.mail.done;
  const unsubLeft = progress.unsub.total - progress.unsub.done;
  return (
    <div className="cleaner">
      <CleanerTitle />
      {progress.mail.total > 0 ? (
        <ProgressBar
          title="Applying rules"
          description="Tovrand is filing or archiving the messages matched by your rules."
          current={progress.mail.done}
          total={progress.mail.total}
          caption={mailLeft > 0 ? `${s(mailLeft, "email")} left` : "Wrapping up…"}
        />
      ) : null}
      <ActionWaits waits={waits} />
      {progress.unsub.total > 0 ? (
        mailLeft > 0 && progress.unsub.done === 0 ? (
          <p className="text-muted">Unsubscribes will begin after rules are applied</p>
        ) : (
          <ProgressBar
            title="Unsubscribing"
            description="Tovrand is following unsubscribe links for senders that should be removed."
            current={progress.unsub.done}
            total={progress.unsub.total}
            caption={unsubLeft > 0 ? `${s(unsubLeft, "sender")} left` : "Wrapping up…"}
          />
        )
      ) : null}
      <button type="button" className="btn btn-secondary" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

// The headline tells what the run did: a run whose every change was refused cleaned nothing.
// Mail the scan never read (an inbox that failed, or the older part of a window cut at the
// fetch's cap) keeps it from calling the inbox clean.
export function doneHeadline(outcome, failureCount, leftOut) {
  if (!failureCount) return mailLeftOut(leftOut?.failures, leftOut?.shortfalls) ? "✓ Scanned mail cleaned" : "✓ Inbox cleaned";
  const changed = (outcome?.filtered ?? 0) + (outcome?.unsubscribed ?? 0) + (outcome?.trashedInstead ?? 0);
  return changed > 0 ? "Inbox partly cleaned" : "Nothing was cleaned";
}

// What happens to new mail after the run, as the accounts' modes make it: an account in
// Learning mode only shows what it would do.
export function newMailLine(accounts) {
  const enabled = (accounts ?? []).filter(isEnabledAccount);
  if (enabled.length === 0) return "No account is enabled, so Tovrand is not watching for new emails.";
  const learning = enabled.filter((a) => runMode(a) === "learning").length;
  if (learning === 0) return "From now on, Tovrand handles new emails automatically.";
  if (learning === enabled.length) {
    return `${enabled.length === 1 ? "Your account is" : "Your accounts are"} in Learning mode: Tovrand only shows what it would do with new emails until you switch to Live.`;
  }
  return "From now on, Tovrand handles new emails automatically in your Live accounts; in Learning mode it only shows what it would do.";
}

export function CleanerDone({ outcome, failureCount, errorText, leftOut, onAgain, accounts }) {
  const o = outcome ?? { filtered: 0, unsubscribed: 0, trashedInstead: 0 };
  return (
    <div className="cleaner cleaner-done">
      <h2>{doneHeadline(o, failureCount, leftOut)}</h2>
      <FetchFailures failures={leftOut?.failures} />
      <FetchShortfalls shortfalls={leftOut?.shortfalls} />
      {o.filtered > 0 ? <p>{s(o.filtered, "email")} filtered by rules</p> : null}
      {o.unsubscribed > 0 ? <p>{s(o.unsubscribed, "sender")} unsubscribed</p> : null}
      {o.trashedInstead > 0 ? <p>{s(o.trashedInstead, "sender")} could not be unsubscribed; their mail was trashed instead</p> : null}
      {o.skipped > 0 ? <p>{s(o.skipped, "email")} skipped: already handled since the scan</p> : null}
      {o.busy > 0 ? <p>{s(o.busy, "email")} skipped: another view was acting on {o.busy === 1 ? "it" : "them"} at the same time (see Activity)</p> : null}
      <p className="text-muted">{newMailLine(accounts)}</p>
      {errorText ? <p className="text-danger cleaner-error">{errorText}</p> : null}
      <button type="button" className="btn btn-primary" onClick={onAgain}>
        Clean again
      </button>
    </div>
  );
}
