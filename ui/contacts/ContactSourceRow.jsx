// One account's contact-sync switch with its status; used by the Contacts view and the
// onboarding step.
import { ProviderIcon } from "../app/components/Providers.jsx";
import { describeContactSyncError, formatSyncedAgo } from "./contacts-logic.js";

export function ContactSourceRow({ account, saving, onToggle, onGrantAccess, showAccountEmail = true }) {
  const syncOn = account.contactsSyncEnabled !== false;
  const blocked = syncOn && (account.provider === "gmail" || account.provider === "outlook") && account.contactsScopeGranted === false;
  const lastError = account.contactsLastSyncError;
  const hasError = lastError != null && lastError !== "not_implemented";
  let status = null;
  if (!syncOn) status = "Sync disabled";
  else if (blocked) status = null;
  else if (hasError) status = <span className="contacts-error">Sync error</span>;
  else if (account.contactsLastSyncedAt != null) status = `Last synced ${formatSyncedAgo(account.contactsLastSyncedAt)}`;
  else status = "Not synced yet";
  const message = (status?.type === "span" || blocked) && lastError ? describeContactSyncError(lastError, account.provider) : null;
  return (
    <div className="contact-source-row" onClick={(e) => e.stopPropagation()}>
      <div className="contact-source-main">
        {blocked ? (
          <button
            type="button"
            className="contact-source-blocked"
            aria-label="Sync enabled but blocked. Click to disable sync, or use Grant access to fix."
            disabled={saving}
            onClick={() => onToggle(false)}
          >
            ✕
          </button>
        ) : (
          <input type="checkbox" checked={syncOn} disabled={saving} onChange={(e) => onToggle(e.target.checked)} />
        )}
        <span className="contact-source-label">
          {showAccountEmail ? (
            <>
              Sync contacts from <ProviderIcon provider={account.provider} /> <span className="private">{account.email}</span>
            </>
          ) : (
            "Sync contacts from this account"
          )}
        </span>
        {status ? <span className="contact-source-status">{status}</span> : null}
        {blocked ? (
          <button type="button" className="btn btn-secondary btn-small" onClick={() => onGrantAccess()}>
            Grant access
          </button>
        ) : null}
      </div>
      {message ? <div className="contacts-error">{message}</div> : null}
    </div>
  );
}
