// The inboxes a scan could not read, each with the native text: shown wherever the scan's
// results are, so mail that was never fetched does not pass for mail with nothing to do.
import { readableError } from "../app/errors.js";

export function fetchFailureHeading(n) {
  return n === 1
    ? "1 inbox could not be fetched, so its mail is not in this scan:"
    : `${n} inboxes could not be fetched, so their mail is not in this scan:`;
}

// One line per account, for places that show a single error text.
export function fetchFailureText(failures) {
  return (failures ?? []).map((f) => `Could not fetch ${f.email}: ${readableError(f.error)}`).join("\n");
}

// True when the run read nothing at all: every account of it failed.
export function everyAccountFailed(info) {
  const n = info?.failedAccounts?.length ?? 0;
  return n > 0 && n >= (info?.accountCount ?? 0);
}

export function FetchFailures({ failures }) {
  if (!failures?.length) return null;
  return (
    <div className="notice is-danger fetch-failures" role="alert">
      <p>{fetchFailureHeading(failures.length)}</p>
      <ul>
        {failures.map((f) => (
          <li key={f.accountId}>
            <span className="private">{f.email}</span>: {readableError(f.error)}
          </li>
        ))}
      </ul>
    </div>
  );
}

const count = (n) => Number(n).toLocaleString("en-US");

// True when some mail of the window was not read: a failed inbox, or one read only in part.
// No headline may then call the inbox or the window clean.
export function mailLeftOut(failures, shortfalls) {
  return (failures?.length ?? 0) > 0 || (shortfalls?.length ?? 0) > 0;
}

export function FetchShortfalls({ shortfalls }) {
  if (!shortfalls?.length) return null;
  return (
    <div className="notice is-warning fetch-shortfalls" role="status">
      <ul>
        {shortfalls.map((s) => (
          <li key={s.accountId}>
            {s.total > s.scanned ? (
              <>
                {`Scanned the newest ${count(s.scanned)} of ${count(s.total)} messages in `}
                <span className="private">{s.email}</span>
                {` · ${count(s.total - s.scanned)} older message${s.total - s.scanned === 1 ? " was" : "s were"} left out.`}
              </>
            ) : null}
            {s.unreadable > 0 ? (
              <>
                {s.total > s.scanned ? " " : null}
                {`${count(s.unreadable)} message${s.unreadable === 1 ? "" : "s"} of `}
                <span className="private">{s.email}</span>
                {` could not be read: ${readableError(s.unreadableReason) || "no answer"}`}
              </>
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}
