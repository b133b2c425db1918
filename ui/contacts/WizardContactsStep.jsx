// Onboarding step 2: choose the accounts whose contacts to import and start a sync.
import { useState } from "react";
import { invoke } from "../app/native.js";
import { Spinner } from "../app/components/Icons.jsx";
import { ContactSourceRow } from "./ContactSourceRow.jsx";
import { progressText } from "./contacts-logic.js";

const message = (e) => (e instanceof Error ? e.message : String(e));

export function WizardContactsStep({ accounts, syncedContacts, syncing, syncProgress }) {
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(() => new Set());
  const enabled = (accounts ?? []).filter((a) => a.enabled !== false);
  const count = (syncedContacts ?? []).length;
  const syncOnCount = enabled.filter((a) => a.contactsSyncEnabled !== false).length;

  const toggle = async (account, value) => {
    if (saving.has(account.email)) return;
    setSaving((s) => new Set(s).add(account.email));
    try {
      await invoke("contacts_set_account_sync_enabled", { accountEmail: account.email, enabled: value });
    } catch (e) {
      setError(message(e));
    } finally {
      setSaving((s) => {
        const n = new Set(s);
        n.delete(account.email);
        return n;
      });
    }
  };
  const grant = (account) => {
    const started =
      account.provider === "gmail"
        ? invoke("connect_gmail_account")
        : account.provider === "outlook"
          ? invoke("connect_outlook_account")
          : null;
    started?.catch((e) => {
      console.error("grant access failed", e);
      setError(message(e));
    });
  };
  const sync = () => {
    setError(null);
    invoke("contacts_sync_all").catch((e) => setError(message(e)));
  };

  return (
    <div className="wizard-contacts-step">
      <h2>Import your contacts</h2>
      <p>
        I'll use your contacts to recognize people you know, so I never filter or flag mail from them. This is optional, and your contacts
        never leave your machine.
      </p>
      <div className="card">
        <p>
          {count > 0 ? (
            <>
              <strong>{count}</strong>
              {count === 1 ? " contact" : " contacts"} synced.
            </>
          ) : (
            "No contacts synced yet."
          )}
        </p>
        {enabled.length > 0 ? (
          <>
            <h3>Sync contacts from</h3>
            {enabled.map((a) => (
              <ContactSourceRow key={a.id ?? a.email} account={a} saving={saving.has(a.email)} onToggle={(v) => toggle(a, v)} onGrantAccess={() => grant(a)} />
            ))}
          </>
        ) : null}
        {syncing ? (
          <p className="wizard-contacts-progress">
            <Spinner label="Syncing" /> {progressText(syncProgress, { scanned: false })}
          </p>
        ) : null}
        <div className="wizard-contacts-actions">
          <button type="button" className="btn btn-primary" disabled={syncing || enabled.length === 0 || syncOnCount === 0} onClick={sync}>
            {syncing ? "Syncing…" : count > 0 ? "Sync again" : "Sync my contacts"}
          </button>
          {enabled.length === 0 ? (
            <span className="muted">Connect an account first.</span>
          ) : syncOnCount === 0 ? (
            <span className="muted">Select at least one account to sync.</span>
          ) : null}
        </div>
        {error ? <p className="contacts-error">{error}</p> : null}
      </div>
      <p className="muted">You can skip this and sync anytime from the Contacts tab.</p>
    </div>
  );
}
