// The Accounts tab: the connected mailboxes with their status, switch, mode and
// auto-reply; adding, reconnecting and removing accounts; the detail view of one account.
// The page keeps its own copy of the list (loaded at every mount, kept in step by the
// account events); each change shows at once and is replaced by the record the native
// side returns, or undone when the command fails.
import { useEffect, useRef, useState } from "react";
import { invoke, invokeOptional } from "../app/native.js";
import { slotFor } from "../app/plugins.js";
import { RemoveAccountConfirm } from "./RemoveAccountConfirm.jsx";
import { ProviderIcon } from "../app/components/Providers.jsx";
import { Icon } from "../app/components/Icons.jsx";
import { pushEscapeLayer } from "../app/components/layers.js";
import { trackEvent } from "../app/neighbours.js";
import { isEnabledAccount, removeAccount, replaceAccount, runMode, setAccountStatus, upsertAccount } from "../app/page-state.js";
import { accountType, activityForAccount, EMPTY_METRICS, preferenceArgs } from "./account-display.js";
import { providerLabel } from "../app/providers.js";
import { AccountDetailView, AccountEnabledSwitch, AccountStatus, AccountTypeBadge, AutoReplyCard, RunModeToggle } from "./display.jsx";
import { AddAccountDialog } from "./AddAccountDialog.jsx";
import { useNativeEvents } from "./use-native-events.js";
import { restoreMembers, startOAuthConnect } from "./changes.js";
import { errorText, liveRefusedText, refusedChangeText } from "../app/errors.js";

const AUTO_REPLY_MEMBERS = ["autoReplyEnabled", "autoReplyCategories", "autoReplyTemplate"];
const REAUTH_PROVIDERS = new Set(["gmail", "outlook"]);

function Discovery({ schedules, loadFailed, onNavigateToBriefings }) {
  const Card = slotFor("BriefingsDiscoveryCard");
  if (!Card) return null;
  return <Card schedules={schedules} loadFailed={loadFailed} onNavigateToBriefings={onNavigateToBriefings} />;
}

export function AccountsPage({
  accountMetrics,
  activity,
  accountAliases,
  accountsLoadError,
  onContactsStateChange,
  onRequestGoLive,
  onNavigateToBriefings,
}) {
  const [accounts, setAccounts] = useState([]);
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState(null);
  const [removeTarget, setRemoveTarget] = useState(null);
  const [addOpen, setAddOpen] = useState(false);
  const [provider, setProvider] = useState("gmail");
  const [icloudEmail, setIcloudEmail] = useState("");
  const [icloudPassword, setIcloudPassword] = useState("");
  const [passwordVisible, setPasswordVisible] = useState(false);
  const [icloudConnecting, setIcloudConnecting] = useState(false);
  const [googleWaiting, setGoogleWaiting] = useState(false);
  const [microsoftWaiting, setMicrosoftWaiting] = useState(false);
  const [error, setError] = useState(null);
  const [toggling, setToggling] = useState([]);
  const [schedules, setSchedules] = useState(null);
  const [schedulesFailed, setSchedulesFailed] = useState(false);
  // Why the list could not be read (then it is not "no accounts"), why the last change was
  // refused and undone, and why the removal in the open confirmation was refused.
  const [listError, setListError] = useState(null);
  const [changeError, setChangeError] = useState(null);
  const [removeError, setRemoveError] = useState(null);

  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;
  const togglingIds = useRef(new Set());
  // "connect:" + address and "remove:" + id, each "pending" until its product event was
  // sent, then "sent" until the other half (call answer or event) has arrived too.
  const marks = useRef(new Map());

  const currentOf = (account) => accountsRef.current.find((a) => a.id === account.id) ?? account;
  const patch = (id, fn) => setAccounts((l) => l.map((a) => (a.id === id ? fn(a) : a)));

  // An iCloud connect is counted by whichever of its answer and its event comes first.
  const connectedOnce = (key, providerId) => {
    const mark = marks.current.get(key);
    if (mark === "pending") {
      marks.current.set(key, "sent");
      trackEvent("account_connected", { provider: providerId });
    } else if (mark === "sent") {
      marks.current.delete(key);
    } else {
      trackEvent("account_connected", { provider: providerId });
    }
  };

  useEffect(() => {
    let alive = true;
    invokeOptional("list_briefing_schedules", {}, [])
      .then((list) => {
        if (alive) setSchedules(Array.isArray(list) ? list : []);
      })
      .catch((e) => {
        console.error("Failed to load briefing schedules for the Accounts discovery card:", e);
        if (alive) setSchedulesFailed(true);
      });
    loadAccounts(() => alive);
    return () => {
      alive = false;
    };
  }, []);

  function loadAccounts(isAlive = () => true) {
    invoke("get_accounts")
      .then((list) => {
        if (!isAlive()) return;
        if (Array.isArray(list)) setAccounts(list);
        setListError(null);
      })
      .catch((e) => {
        console.error("Failed to load accounts:", e);
        if (isAlive()) setListError(`Could not load your accounts: ${errorText(e)}`);
      })
      .finally(() => isAlive() && setLoaded(true));
  }
  const refused = (what, account, e) => setChangeError(refusedChangeText(what, account, e));
  // The switch to Live runs in the root after its confirmation; its refusals come back here.
  const goLive = (list) => {
    setChangeError(null);
    Promise.resolve(onRequestGoLive?.(list)).then((failures) => {
      if (Array.isArray(failures) && failures.length > 0) setChangeError(failures.map(liveRefusedText).join("\n"));
    });
  };

  useNativeEvents({
    "account:status": (p) => {
      if (p?.id) setAccounts((l) => setAccountStatus(l, p.id, p.status, p.message));
    },
    "account:added": (p) => {
      if (!p?.id) return;
      connectedOnce(`connect:${String(p.email ?? "").trim().toLowerCase()}`, p.provider);
      setAccounts((l) => upsertAccount(l, p));
      setAddOpen(false);
      setGoogleWaiting(false);
      setMicrosoftWaiting(false);
    },
    "account:updated": (p) => {
      if (p?.id) setAccounts((l) => replaceAccount(l, p));
    },
    "account:removed": (p) => setAccounts((l) => removeAccount(l, p?.id)),
    "gmail:error": (p) => {
      setError(errorText(p));
      setGoogleWaiting(false);
    },
    "outlook:error": (p) => {
      setError(errorText(p));
      setMicrosoftWaiting(false);
    },
  });

  const selectedAccount = selected ? accounts.find((a) => a.id === selected) ?? null : null;
  useEffect(() => {
    if (selected && !selectedAccount) setSelected(null);
  }, [selected, selectedAccount]);

  const closeDetailRef = useRef(() => setSelected(null));
  useEffect(() => (selectedAccount ? pushEscapeLayer(closeDetailRef) : undefined), [!!selectedAccount]);

  // ---- dialog -------------------------------------------------------------------------
  const openDialog = () => {
    setProvider("gmail");
    setError(null); // a Reconnect failure shown on the page is not the new dialog's
    setAddOpen(true);
  };
  const closeDialog = () => {
    setAddOpen(false);
    setError(null);
    setPasswordVisible(false);
    setIcloudConnecting(false);
    setGoogleWaiting(false);
  };
  const cancelMicrosoft = () => {
    setAddOpen(false);
    setError(null);
    setMicrosoftWaiting(false);
  };
  const escapeDialog = () => {
    closeDialog();
    setMicrosoftWaiting(false);
  };
  const chooseProvider = (p) => {
    setProvider(p);
    setError(null);
  };

  const connectICloud = async (e) => {
    e.preventDefault();
    setError(null);
    setIcloudConnecting(true);
    const key = `connect:${icloudEmail.trim().toLowerCase()}`;
    marks.current.set(key, "pending");
    try {
      const account = await invoke("connect_icloud_account", { email: icloudEmail, password: icloudPassword });
      connectedOnce(key, account?.provider ?? "icloud");
      if (account?.id) setAccounts((l) => upsertAccount(l, account));
      setAddOpen(false);
      setIcloudEmail("");
      setIcloudPassword("");
    } catch (err) {
      marks.current.delete(key);
      setError(errorText(err));
    } finally {
      setIcloudConnecting(false);
    }
  };

  const startOAuth = (provider, setWaiting) => startOAuthConnect(provider, { setError, setWaiting });
  const connectGoogle = () => startOAuth("gmail", setGoogleWaiting);
  const connectMicrosoft = () => startOAuth("outlook", setMicrosoftWaiting);

  // ---- changes ------------------------------------------------------------------------
  const toggleEnabled = async (account, value) => {
    const current = currentOf(account);
    const id = current.id;
    if (isEnabledAccount(current) === value || togglingIds.current.has(id)) return;
    togglingIds.current.add(id);
    setToggling([...togglingIds.current]);
    patch(id, (a) => ({ ...a, enabled: value }));
    setChangeError(null);
    try {
      const updated = await invoke("update_account_preferences", preferenceArgs(current, { enabled: value }));
      if (updated?.id) setAccounts((l) => replaceAccount(l, updated));
    } catch (e) {
      console.error("Failed to update account preferences:", e);
      patch(id, (a) => restoreMembers(a, current, ["enabled"]));
      refused(value ? "enable the account" : "disable the account", current, e);
    } finally {
      togglingIds.current.delete(id);
      setToggling([...togglingIds.current]);
    }
  };

  const setMode = async (account, mode) => {
    const current = currentOf(account);
    if (runMode(current) === mode) return;
    if (mode === "live") {
      goLive([current]);
      return;
    }
    patch(current.id, (a) => ({ ...a, mode: "learning" }));
    setChangeError(null);
    try {
      const updated = await invoke("update_account_preferences", preferenceArgs(current, { mode: "learning" }));
      if (updated?.id) setAccounts((l) => replaceAccount(l, updated));
    } catch (e) {
      console.error("Failed to update account mode:", e);
      patch(current.id, (a) => restoreMembers(a, current, ["mode"]));
      refused("switch to Learning mode", current, e);
    }
  };

  const updateAutoReply = async (account, changes) => {
    const current = currentOf(account);
    const given = Object.fromEntries(AUTO_REPLY_MEMBERS.filter((k) => changes?.[k] !== undefined).map((k) => [k, changes[k]]));
    patch(current.id, (a) => ({ ...a, ...given }));
    setChangeError(null);
    try {
      const updated = await invoke("update_account_preferences", preferenceArgs(current, given));
      if (updated?.id) setAccounts((l) => replaceAccount(l, updated));
    } catch (e) {
      console.error("Failed to update auto-reply preferences:", e);
      patch(current.id, () => current);
      refused("save the auto-reply settings", current, e);
    }
  };

  const enabledAccounts = accounts.filter(isEnabledAccount);
  const liveCount = enabledAccounts.filter((a) => runMode(a) === "live").length;
  const allLive = enabledAccounts.length > 0 && liveCount === enabledAccounts.length;
  const onLiveForAll = (checked) => {
    if (checked) {
      goLive(enabledAccounts.filter((a) => runMode(a) === "learning"));
    } else {
      for (const a of enabledAccounts) setMode(a, "learning");
    }
  };

  const confirmRemove = async () => {
    const target = removeTarget;
    if (!target) return;
    const key = `remove:${target.id}`;
    marks.current.set(key, "pending");
    setRemoveError(null);
    try {
      await invoke("remove_account", { id: target.id });
      if (marks.current.has(key)) {
        marks.current.delete(key);
        trackEvent("account_removed", { provider: target.provider });
      }
      setAccounts((l) => removeAccount(l, target.id));
      if (onContactsStateChange) {
        invokeOptional("contacts_load_cached", {}, null)
          .then((state) => state && onContactsStateChange(state))
          .catch((e) => console.error("contacts_load_cached after remove_account failed:", e));
      }
      setRemoveTarget(null);
    } catch (e) {
      marks.current.delete(key);
      console.error("Failed to remove account:", e);
      setRemoveError(`Could not remove the account: ${errorText(e)}`);
    }
  };

  const dialog = addOpen ? (
    <AddAccountDialog
      provider={provider}
      onChooseProvider={chooseProvider}
      error={error}
      icloud={{
        email: icloudEmail,
        password: icloudPassword,
        onEmail: setIcloudEmail,
        onPassword: setIcloudPassword,
        connecting: icloudConnecting,
        onSubmit: connectICloud,
        passwordVisible,
        onTogglePassword: () => setPasswordVisible((v) => !v),
      }}
      googleWaiting={googleWaiting}
      microsoftWaiting={microsoftWaiting}
      onConnectGoogle={connectGoogle}
      onConnectMicrosoft={connectMicrosoft}
      onClose={closeDialog}
      onCancelMicrosoft={cancelMicrosoft}
      onEscape={escapeDialog}
    />
  ) : null;

  const changeLine = changeError ? (
    <div className="accounts-error" role="alert" data-testid="accounts-change-error">
      <span>{changeError}</span>
      <button type="button" className="link-button" onClick={() => setChangeError(null)}>
        Dismiss
      </button>
    </div>
  ) : null;

  if (selectedAccount) {
    return (
      <div className="view accounts-view">
        {changeLine}
        <AccountDetailView
          account={selectedAccount}
          metrics={accountMetrics?.[selectedAccount.id] ?? EMPTY_METRICS}
          activity={activityForAccount(activity, selectedAccount, accounts, accountAliases)}
          accountAliases={accountAliases}
          onBack={() => setSelected(null)}
          onToggleEnabled={toggleEnabled}
          onSetMode={setMode}
          toggling={toggling.includes(selectedAccount.id)}
          onUpdateAutoReply={updateAutoReply}
        />
      </div>
    );
  }

  return (
    <div className="view accounts-view">
      <header className="view-header">
        <div>
          <h1>Email Accounts</h1>
          <p className="view-lede">
            Connect your email accounts. Tovrand monitors them for new mail and filters automatically.
          </p>
        </div>
        {accounts.length > 0 && !addOpen ? (
          <div className="view-actions">
            <button type="button" className="btn btn-primary" onClick={openDialog}>
              + Add Account
            </button>
          </div>
        ) : null}
      </header>

      {accountsLoadError ? (
        <p className="accounts-error" role="alert" data-testid="accounts-load-error">
          {accountsLoadError}
        </p>
      ) : null}
      {listError ? (
        <div className="accounts-error" role="alert" data-testid="accounts-list-error">
          <span>{listError}</span>
          <button type="button" className="link-button" onClick={() => loadAccounts()}>
            Retry
          </button>
        </div>
      ) : null}
      {changeLine}
      {/* A connect started from a row (Reconnect) has no open dialog to show its failure in. */}
      {error && !addOpen ? (
        <div className="accounts-error" role="alert" data-testid="accounts-connect-error">
          <span>{error}</span>
          <button type="button" className="link-button" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      ) : null}

      {loaded && !listError && accounts.length === 0 && !addOpen ? (
        <div className="dashed-box accounts-empty">
          <Icon name="accounts" className="icon empty-state-icon" />
          <p>No accounts connected yet.</p>
          <button type="button" className="btn btn-primary" onClick={openDialog}>
            + Add Account
          </button>
        </div>
      ) : null}

      {enabledAccounts.length > 0 ? (
        <label className="live-for-all">
          <input type="checkbox" checked={allLive} onChange={(e) => onLiveForAll(e.target.checked)} />
          <span>Enable Live mode for all accounts</span>
          <span className="live-for-all-count">{`(${liveCount} of ${enabledAccounts.length} Live)`}</span>
        </label>
      ) : null}

      {accounts.length > 0 ? (
        <div className="accounts-table-wrap card">
          <table className="accounts-table">
            <thead>
              <tr>
                <th scope="col" className="col-account">
                  Account
                </th>
                <th scope="col">Status</th>
                <th scope="col">Enabled</th>
                <th scope="col">Mode</th>
                <th scope="col">Auto-reply</th>
                <th scope="col" className="col-actions">
                  Actions
                </th>
              </tr>
            </thead>
            <tbody>
              {accounts.map((account) => (
                <tr key={account.id} data-account-id={account.id}>
                  <td className="col-account">
                    <div className="account-cell">
                      <span className={`provider-avatar account-avatar provider-${account.provider}`}>
                        <ProviderIcon provider={account.provider} />
                      </span>
                      <div className="account-cell-text">
                        <button
                          type="button"
                          className="account-email private"
                          title={account.email}
                          onClick={() => setSelected(account.id)}
                        >
                          {account.email}
                        </button>
                        <div className="account-meta">
                          <span>{providerLabel(account.provider)}</span>
                          <AccountTypeBadge type={accountType(account.email, account.provider)} />
                        </div>
                      </div>
                    </div>
                  </td>
                  <td>
                    {account.status === "needs_reauth" && REAUTH_PROVIDERS.has(account.provider) ? (
                      <button
                        type="button"
                        className="btn btn-sm reconnect-button"
                        onClick={() => (account.provider === "outlook" ? connectMicrosoft() : connectGoogle())}
                      >
                        <Icon name="warning" /> Reconnect
                      </button>
                    ) : (
                      <AccountStatus account={account} />
                    )}
                  </td>
                  <td>
                    <AccountEnabledSwitch
                      enabled={isEnabledAccount(account)}
                      saving={toggling.includes(account.id)}
                      onToggle={() => toggleEnabled(account, !isEnabledAccount(account))}
                    />
                  </td>
                  <td>
                    <RunModeToggle mode={runMode(account)} onSelect={(m) => setMode(account, m)} />
                  </td>
                  <td>
                    <AutoReplyCard account={account} onUpdate={(changes) => updateAutoReply(account, changes)} compact />
                  </td>
                  <td className="col-actions">
                    <div className="row-actions">
                      <button type="button" className="btn btn-secondary btn-sm" onClick={() => setSelected(account.id)}>
                        Details
                      </button>
                      <button type="button" className="btn btn-sm btn-quiet-danger" onClick={() => setRemoveTarget(account)}>
                        Remove
                      </button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}

      <Discovery schedules={schedules} loadFailed={schedulesFailed} onNavigateToBriefings={onNavigateToBriefings} />

      <RemoveAccountConfirm
        account={removeTarget}
        error={removeError}
        onConfirm={confirmRemove}
        onCancel={() => {
          setRemoveTarget(null);
          setRemoveError(null);
        }}
      />
      {dialog}
    </div>
  );
}
