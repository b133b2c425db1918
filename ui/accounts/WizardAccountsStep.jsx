// Step 1 of the onboarding wizard: connect accounts, switch them on and off, remove them.
// The rows follow the root's account list; this step only sends commands.
import { withAccountEmails } from "../app/account-names.js";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../app/native.js";
import { RemoveAccountConfirm } from "./RemoveAccountConfirm.jsx";
import { ProviderBadge } from "../app/components/Providers.jsx";
import { isEnabledAccount } from "../app/page-state.js";
import { wizardStatusDisplay } from "./account-display.js";
import { providerLabel } from "../app/providers.js";
import { AccountEnabledSwitch, AccountStatus } from "./display.jsx";
import { ICloudForm, OAuthPanel, ProviderChoice } from "./connect-forms.jsx";
import { useNativeEvents } from "./use-native-events.js";
import { startOAuthConnect } from "./changes.js";
import { errorText } from "../app/errors.js";

export function WizardAccountsStep({ accounts }) {
  const list = accounts ?? [];
  const [formOpen, setFormOpen] = useState(list.length === 0);
  const [provider, setProvider] = useState("gmail");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [connecting, setConnecting] = useState(false);
  const [googleWaiting, setGoogleWaiting] = useState(false);
  const [microsoftWaiting, setMicrosoftWaiting] = useState(false);
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState([]);
  const savingIds = useRef(new Set());
  const [removeTarget, setRemoveTarget] = useState(null);
  const [changeError, setChangeError] = useState(null);
  const [removeError, setRemoveError] = useState(null);

  // The form closes when an account arrives.
  const count = list.length;
  const previousCount = useRef(count);
  useEffect(() => {
    if (count !== previousCount.current && count > 0) setFormOpen(false);
    previousCount.current = count;
  }, [count]);

  useNativeEvents({
    "gmail:error": (p) => {
      setError(errorText(p));
      setGoogleWaiting(false);
    },
    "outlook:error": (p) => {
      setError(errorText(p));
      setMicrosoftWaiting(false);
    },
    "account:added": () => {
      setGoogleWaiting(false);
      setMicrosoftWaiting(false);
      setFormOpen(false);
    },
  });

  const openForm = () => {
    setProvider("gmail");
    setError(null);
    setFormOpen(true);
  };
  const cancel = () => {
    setFormOpen(false);
    setError(null);
    if (provider === "gmail") setGoogleWaiting(false);
    if (provider === "outlook") setMicrosoftWaiting(false);
  };

  const toggle = async (account) => {
    const value = !isEnabledAccount(account);
    if (savingIds.current.has(account.id)) return;
    savingIds.current.add(account.id);
    setSaving([...savingIds.current]);
    setChangeError(null);
    try {
      await invoke("update_account_preferences", {
        id: account.id,
        enabled: value,
        autoUnsubscribeEnabled: account.autoUnsubscribeEnabled ?? null,
      });
    } catch (e) {
      console.error("Failed to update account preferences:", e);
      setChangeError(`Could not ${value ? "enable" : "disable"} ${account.email || "this account"}: ${withAccountEmails(errorText(e), [account])}`);
    } finally {
      savingIds.current.delete(account.id);
      setSaving([...savingIds.current]);
    }
  };

  const confirmRemove = async () => {
    if (!removeTarget) return;
    setRemoveError(null);
    try {
      await invoke("remove_account", { id: removeTarget.id });
      setRemoveTarget(null);
    } catch (e) {
      console.error("Failed to remove account:", e);
      setRemoveError(`Could not remove the account: ${errorText(e)}`);
    }
  };

  const connectICloud = async (e) => {
    e.preventDefault();
    setError(null);
    setConnecting(true);
    try {
      await invoke("connect_icloud_account", { email, password });
      setEmail("");
      setPassword("");
      setFormOpen(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setConnecting(false);
    }
  };
  const startOAuth = (provider, setWaiting) => startOAuthConnect(provider, { setError, setWaiting });

  const anyEnabled = list.some(isEnabledAccount);

  return (
    <div className="wizard-step wizard-accounts">
      <h2>Connect an email account</h2>
      <p className="wizard-lede">
        Tovrand monitors your inbox in real time. Connect at least one account to get started. Don't worry, you can
        add more later if you just want to get through this setup wizard quickly.
      </p>

      {list.length > 0 ? (
        <div className="wizard-account-rows">
          {list.map((account) => {
            const status = wizardStatusDisplay(account);
            return (
              <div key={account.id} className="wizard-account-row" data-account-id={account.id}>
                <ProviderBadge provider={account.provider} label={providerLabel(account.provider)} size="md" />
                <span className="wizard-account-email private">{account.email}</span>
                <AccountStatus display={status} />
                <AccountEnabledSwitch
                  enabled={isEnabledAccount(account)}
                  saving={saving.includes(account.id)}
                  onToggle={() => toggle(account)}
                />
                <button type="button" className="link-button danger-link" onClick={() => setRemoveTarget(account)}>
                  Remove
                </button>
              </div>
            );
          })}
          {changeError ? (
            <p className="wizard-warning" role="alert">
              {changeError}
            </p>
          ) : null}
          {!anyEnabled ? <p className="wizard-warning">Enable at least one account to continue.</p> : null}
          {!formOpen ? (
            <button type="button" className="link-button add-another" onClick={openForm}>
              + Add another account
            </button>
          ) : null}
        </div>
      ) : null}

      {list.length === 0 && !formOpen ? (
        <div className="dashed-box">
          <p>No accounts connected yet.</p>
          <button type="button" className="btn btn-primary" onClick={openForm}>
            + Add Account
          </button>
        </div>
      ) : null}

      {formOpen ? (
        <div className="wizard-connect card">
          <ProviderChoice
            provider={provider}
            onChoose={(p) => {
              setProvider(p);
              setError(null);
            }}
          />
          {provider === "icloud" ? (
            <ICloudForm
              email={email}
              password={password}
              onEmail={setEmail}
              onPassword={setPassword}
              connecting={connecting}
              error={error}
              onSubmit={connectICloud}
              onCancel={cancel}
            />
          ) : provider === "outlook" ? (
            <OAuthPanel
              provider="outlook"
              waiting={microsoftWaiting}
              error={error}
              onConnect={() => startOAuth("outlook", setMicrosoftWaiting)}
              onCancel={cancel}
            />
          ) : (
            <OAuthPanel
              provider="gmail"
              waiting={googleWaiting}
              error={error}
              onConnect={() => startOAuth("gmail", setGoogleWaiting)}
              onCancel={cancel}
            />
          )}
        </div>
      ) : null}

      <RemoveAccountConfirm
        account={removeTarget}
        error={removeError}
        onConfirm={confirmRemove}
        onCancel={() => {
          setRemoveTarget(null);
          setRemoveError(null);
        }}
      />
    </div>
  );
}
