// The Contacts tab: synced contacts with their states, the per-account sync switches and
// the progress of a run ("Synchronized"), and the hand-kept sender lists ("Manual").
import { useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../app/native.js";
import { errorText } from "../app/errors.js";
import { KEYS, readStoredText, writeStoredText } from "../app/storage.js";
import { ConfirmDialog } from "../app/components/ConfirmDialog.jsx";
import { ContactSourceRow } from "./ContactSourceRow.jsx";
import { ManualSenders } from "./SenderLists.jsx";
import { contactInitials, isSyncableAccount, manualOverrideFor, progressText, syncPercent, visibleContacts } from "./contacts-logic.js";

export const FADE_MS = 300;
export const FADE_REMOVE_MS = 350;
const FILTERS = ["all", "rules", "allowed", "blocked"];
const FILTER_LABELS = { all: "All", rules: "Rules Apply", allowed: "Allowed", blocked: "Blocked" };
const SORT_KEYS = ["name", "email", "state"];
const SOURCE_LABELS = { gmail: "Gmail", outlook: "Outlook" };
const noun = (n) => (n === 1 ? "contact" : "contacts");

function storedChoice(key, allowed, fallback) {
  const v = readStoredText(key);
  return allowed.includes(v) ? v : fallback;
}

export function ContactSyncProgressPanel({ progress, onCancel, canceling }) {
  const shown = useRef(0);
  const raw = syncPercent(progress);
  shown.current = progress ? Math.max(shown.current, raw) : 0;
  const pct = shown.current;
  return (
    <div className="card contact-sync-progress" role="status">
      <div className="contact-sync-progress-line">
        <span>{progressText(progress, { canceling })}</span>
        <span>{`${pct}%`}</span>
        <button type="button" className="btn btn-secondary btn-small" disabled={canceling} onClick={onCancel}>
          Cancel
        </button>
      </div>
      <div className="progress-track">
        <div className="progress-fill" style={{ width: `${pct}%` }} />
      </div>
    </div>
  );
}

function ContactStateSwitch({ state, onChange }) {
  return (
    <span className="contact-state-switch" role="group" aria-label="State">
      {[
        ["rules", "Rules"],
        ["allowed", "Allow"],
        ["blocked", "Block"],
      ].map(([value, label]) => (
        <button key={value} type="button" className={state === value ? "is-active" : ""} aria-pressed={state === value} onClick={() => onChange(value)}>
          {label}
        </button>
      ))}
    </span>
  );
}

function ContactRow({ contact, selected, fading, onSelect, onState, allowlist, blocked }) {
  const manual = manualOverrideFor(contact, allowlist, blocked);
  return (
    <li className={`contact-row${fading ? " is-fading" : ""}`} style={fading ? { transition: `opacity ${FADE_MS}ms, max-height ${FADE_MS}ms` } : undefined}>
      <input type="checkbox" checked={selected} onChange={() => onSelect(contact.id)} aria-label="Select contact" />
      <span className="contact-avatar">{contact.photo ? <img src={contact.photo} alt="" /> : contactInitials(contact)}</span>
      <span className="contact-main">
        <span className="contact-name private">{contact.name || contact.emails?.[0] || ""}</span>
        {(contact.sources ?? []).map((s, i) => (
          <span key={i} className="contact-source-badge" title={s.account_email}>
            {SOURCE_LABELS[s.kind] ?? "iCloud"}
          </span>
        ))}
        {manual ? (
          <span className="contact-manual-badge" title={`Manual ${manual.kind} of ${manual.entry} overrides this row.`}>
            {manual.kind === "block" ? "Blocked by Manual" : "Allowed by Manual"}
          </span>
        ) : null}
        {(contact.emails ?? []).map((e) => (
          <span key={e} className="contact-email private">
            {e}
          </span>
        ))}
      </span>
      <ContactStateSwitch state={contact.state} onChange={(s) => onState(contact, s)} />
    </li>
  );
}

export function ContactsView({
  accounts,
  allowlist,
  onSaveAllowlist,
  blockedSenders,
  onSaveBlockedSenders,
  contactsState,
  onContactsStateChange,
  syncing,
  canceling,
  syncProgress,
  onCancelingChange,
}) {
  const [tab, setTab] = useState("synchronized");
  // Why the last sync, cancel, state change or switch was refused; cleared by the next try.
  const [actionError, setActionError] = useState(null);
  const refused = (what, e) => setActionError(`${what}: ${errorText(e)}`);
  const [search, setSearch] = useState("");
  const [senderSearch, setSenderSearch] = useState("");
  const [filter, setFilter] = useState(() => storedChoice(KEYS.contactsStateFilter, FILTERS, "all"));
  const [sortKey, setSortKey] = useState(() => storedChoice(KEYS.contactsSortKey, SORT_KEYS, "name"));
  const [sortDir, setSortDir] = useState(() => storedChoice(KEYS.contactsSortDir, ["asc", "desc"], "asc"));
  const [panelPref, setPanelPref] = useState(() => {
    const v = readStoredText(KEYS.contactsSourcesExpanded);
    return v === "true" ? true : v === "false" ? false : null;
  });
  const [selected, setSelected] = useState(() => new Set());
  const [fading, setFading] = useState(() => new Set());
  const [saving, setSaving] = useState(() => new Set());
  const [confirmFor, setConfirmFor] = useState(null);
  const searchRef = useRef(null);
  const senderSearchRef = useRef(null);

  useEffect(() => writeStoredText(KEYS.contactsStateFilter, filter), [filter]);
  useEffect(() => writeStoredText(KEYS.contactsSortKey, sortKey), [sortKey]);
  useEffect(() => writeStoredText(KEYS.contactsSortDir, sortDir), [sortDir]);

  const contacts = contactsState?.contacts ?? [];
  const allAccounts = accounts ?? [];
  const enabledAccounts = allAccounts.filter((a) => a.enabled !== false);
  const anySyncable = allAccounts.some(isSyncableAccount);
  const visible = useMemo(
    () => visibleContacts(contacts, { search, filter, sortKey, sortDir, fading }),
    [contacts, search, filter, sortKey, sortDir, fading],
  );

  const tabRef = useRef(tab);
  tabRef.current = tab;
  useEffect(() => {
    const onKey = (e) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && !e.altKey) {
        if (e.shiftKey && (e.key === "]" || e.key === "}" || e.key === "[" || e.key === "{")) {
          e.preventDefault();
          setTab((t) => (t === "synchronized" ? "manual" : "synchronized"));
        } else if (!e.shiftKey && (e.key === "1" || e.key === "2")) {
          e.preventDefault();
          setTab(e.key === "1" ? "synchronized" : "manual");
        }
        return;
      }
      if (mod || e.altKey || e.key.length !== 1) return;
      const el = document.activeElement;
      if (el && ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName)) return;
      e.preventDefault();
      if (tabRef.current === "synchronized") {
        setSearch((s) => s + e.key);
        searchRef.current?.focus();
      } else {
        setSenderSearch((s) => s + e.key);
        senderSearchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const syncAll = () => {
    if (syncing) return;
    setActionError(null);
    invoke("contacts_sync_all").catch((e) => {
      console.error("contacts_sync_all failed", e);
      refused("Could not start the contact sync", e);
    });
  };
  const cancel = () => {
    if (!syncing || canceling) return;
    onCancelingChange?.(true);
    invoke("contacts_cancel_sync").catch((e) => {
      onCancelingChange?.(false);
      console.error("contacts_cancel_sync failed", e);
      refused("Could not cancel the contact sync", e);
    });
  };

  const setOneState = (contact, state) => {
    const fade = filter !== "all" && state !== filter;
    if (fade) {
      setFading((f) => new Set(f).add(contact.id));
      setTimeout(() => setFading((f) => {
        const n = new Set(f);
        n.delete(contact.id);
        return n;
      }), FADE_REMOVE_MS);
    }
    setActionError(null);
    invoke("contacts_set_state", { ids: [contact.id], state })
      .then((store) => onContactsStateChange?.(store))
      .catch((e) => {
        refused(`Could not change the state of ${contact.name || contact.emails?.[0] || "the contact"}`, e);
        setFading((f) => {
          const n = new Set(f);
          n.delete(contact.id);
          return n;
        });
        console.error("contacts_set_state failed", e);
      });
  };
  const setBulkState = (state) => {
    setActionError(null);
    const count = selected.size;
    invoke("contacts_set_state", { ids: [...selected], state })
      .then((store) => {
        onContactsStateChange?.(store);
        setSelected(new Set());
      })
      .catch((e) => {
        console.error("bulk contacts_set_state failed", e);
        refused(`Could not change the state of ${count} contact${count === 1 ? "" : "s"}`, e);
      });
  };
  const toggleSelected = (id) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  const allVisibleSelected = visible.length > 0 && visible.every((c) => selected.has(c.id));
  const toggleAllVisible = () =>
    setSelected((s) => {
      const n = new Set(s);
      for (const c of visible) {
        if (allVisibleSelected) n.delete(c.id);
        else n.add(c.id);
      }
      return n;
    });

  const switchAccount = async (account, enabled) => {
    if (saving.has(account.email)) return;
    setSaving((s) => new Set(s).add(account.email));
    setActionError(null);
    try {
      const store = await invoke("contacts_set_account_sync_enabled", { accountEmail: account.email, enabled });
      onContactsStateChange?.(store);
      if (enabled) {
        await invoke("contacts_enqueue_sync_account", { accountEmail: account.email }).catch((e) => {
          console.error("contacts_enqueue_sync_account failed:", e);
          refused(`Contact sync was turned on for ${account.email}, but could not be started`, e);
        });
      }
    } catch (e) {
      console.error("contacts_set_account_sync_enabled failed:", e);
      refused(`Could not turn contact sync ${enabled ? "on" : "off"} for ${account.email}`, e);
    } finally {
      setSaving((s) => {
        const n = new Set(s);
        n.delete(account.email);
        return n;
      });
    }
  };
  const onToggle = (account, enabled) => {
    if (saving.has(account.email)) return;
    if (!enabled && account.contactsLastSyncedAt != null) setConfirmFor(account);
    else switchAccount(account, enabled);
  };
  const grantAccess = (account) => {
    const started =
      account.provider === "gmail"
        ? invoke("connect_gmail_account")
        : account.provider === "outlook"
          ? invoke("connect_outlook_account")
          : null;
    setActionError(null);
    started?.catch((e) => {
      console.error("grant access failed", e);
      refused(`Could not start the sign-in for ${account.email}`, e);
    });
  };

  const forcedOpen =
    contacts.length === 0 ||
    enabledAccounts.some(
      (a) =>
        a.contactsSyncEnabled !== false &&
        (((a.provider === "gmail" || a.provider === "outlook") && a.contactsScopeGranted !== true) ||
          (a.contactsLastSyncError != null && a.contactsLastSyncError !== "not_implemented")),
    );
  const panelOpen = forcedOpen || panelPref === true;
  const syncingCount = enabledAccounts.filter((a) => a.contactsSyncEnabled !== false).length;
  const counts = {
    all: contacts.length,
    allowed: contacts.filter((c) => c.state === "allowed").length,
    blocked: contacts.filter((c) => c.state === "blocked").length,
  };
  counts.rules = counts.all - counts.allowed - counts.blocked;
  const hiddenSelected = [...selected].filter((id) => !visible.some((c) => c.id === id)).length;
  const filtered = (search.trim() !== "" || filter !== "all") && visible.length !== contacts.length;

  const sortButton = (key, label) => {
    const active = sortKey === key;
    return (
      <button
        type="button"
        className="contacts-sort"
        onClick={() => {
          if (active) setSortDir((d) => (d === "asc" ? "desc" : "asc"));
          else {
            setSortKey(key);
            setSortDir("asc");
          }
        }}
      >
        {label} <span className={active ? "" : "muted"}>{active ? (sortDir === "asc" ? "↑" : "↓") : "↕"}</span>
      </button>
    );
  };

  return (
    <div className="contacts-view">
      <header className="contacts-header">
        <h1>
          Contacts{tab === "synchronized" && contacts.length > 0 ? ` (${contacts.length})` : ""}
        </h1>
        {tab === "manual" ? (
          <p>
            Allow trusted senders through or block noisy ones before any rule evaluation happens. Allowed senders are delivered to your inbox
            without any rules being applied. Blocked senders are immediately trashed.
          </p>
        ) : (
          <p>
            Tovrand uses your contacts as a signal during rule processing. Imported contacts start in <em>Rules Apply</em>: rules still run,
            but the sender is treated as a known person so cold-email, spam, and similar rules won't flag them. Promote a contact to{" "}
            <em>Allowed</em> to skip rules entirely, or to <em>Blocked</em> to auto-trash before classification.
            <strong> No Tovrand servers ever see your contacts.</strong>
          </p>
        )}
        {tab === "synchronized" ? (
          <button type="button" className="btn btn-secondary" disabled={syncing || !anySyncable} onClick={syncAll}>
            {syncing ? "Syncing…" : "Refresh"}
          </button>
        ) : null}
        {actionError ? (
          <p className="contacts-error" role="alert">
            {actionError}
          </p>
        ) : null}
        <div className="contacts-tabs" role="tablist">
          {[
            ["synchronized", "Synchronized"],
            ["manual", "Manual"],
          ].map(([id, label]) => (
            <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? "is-active" : ""} onClick={() => setTab(id)}>
              {label}
            </button>
          ))}
        </div>
      </header>

      {tab === "manual" ? (
        <ManualSenders
          allowlist={allowlist}
          onSaveAllowlist={onSaveAllowlist}
          blockedSenders={blockedSenders}
          onSaveBlockedSenders={onSaveBlockedSenders}
          search={senderSearch}
          onSearchChange={setSenderSearch}
          searchRef={senderSearchRef}
        />
      ) : (
        <>
          {syncing ? <ContactSyncProgressPanel progress={syncProgress} onCancel={cancel} canceling={canceling} /> : null}
          {enabledAccounts.length > 0 ? (
            <section className="card contacts-accounts">
              {contacts.length > 0 ? (
                <button
                  type="button"
                  className="contacts-accounts-header"
                  aria-expanded={panelOpen}
                  onClick={() => {
                    const next = !panelOpen;
                    setPanelPref(next);
                    writeStoredText(KEYS.contactsSourcesExpanded, String(next));
                  }}
                >
                  <span className={`chevron${panelOpen ? " is-open" : ""}`}>▸</span> Accounts
                </button>
              ) : (
                <h3>Accounts</h3>
              )}
              <span className="muted">{`${syncingCount} of ${enabledAccounts.length} ${enabledAccounts.length === 1 ? "account" : "accounts"} syncing`}</span>
              {panelOpen
                ? enabledAccounts.map((a) => (
                    <ContactSourceRow
                      key={a.id ?? a.email}
                      account={a}
                      saving={saving.has(a.email)}
                      onToggle={(enabled) => onToggle(a, enabled)}
                      onGrantAccess={() => grantAccess(a)}
                    />
                  ))
                : null}
            </section>
          ) : null}

          {contacts.length > 0 ? (
            <div className="contacts-toolbar">
              <input
                ref={searchRef}
                value={search}
                placeholder="Search contacts by name or email..."
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Escape") setSearch("");
                }}
              />
              <button type="button" className="icon-button" aria-label="Clear contact search" onClick={() => setSearch("")}>
                ✕
              </button>
              <div className="contacts-filters">
                {FILTERS.map((f) => (
                  <button key={f} type="button" className={filter === f ? "is-active" : ""} onClick={() => setFilter(f)}>
                    {`${FILTER_LABELS[f]} (${counts[f]})`}
                  </button>
                ))}
              </div>
              <span className="muted">{`${visible.length} of ${contacts.length} shown${filtered ? " (filtered)" : ""}`}</span>
              <label>
                <input type="checkbox" checked={allVisibleSelected} onChange={toggleAllVisible} /> Select all visible
              </label>
            </div>
          ) : null}

          {contacts.length === 0 ? (
            !syncing && anySyncable ? (
              <div className="contacts-empty">
                <p>No contacts synced yet.</p>
                <p className="muted">Click Refresh to pull contacts from your connected accounts.</p>
                <button type="button" className="btn btn-primary" onClick={syncAll}>
                  Refresh now
                </button>
              </div>
            ) : null
          ) : visible.length === 0 ? (
            <p className="contacts-empty">No contacts match the current filters.</p>
          ) : (
            <div className="contact-list">
              <div className="contact-list-header">
                {sortButton("name", "Name")}
                {sortButton("email", "Email")}
                {sortButton("state", "State")}
              </div>
              <ul>
                {visible.map((c) => (
                  <ContactRow
                    key={c.id}
                    contact={c}
                    selected={selected.has(c.id)}
                    fading={fading.has(c.id)}
                    onSelect={toggleSelected}
                    onState={setOneState}
                    allowlist={allowlist}
                    blocked={blockedSenders}
                  />
                ))}
              </ul>
            </div>
          )}

          {selected.size > 0 ? (
            <div className="contacts-selection-bar">
              <span>
                {`${selected.size} ${noun(selected.size)} selected`}
                {hiddenSelected > 0 ? ` (${hiddenSelected} currently not displayed)` : ""}
              </span>
              <button type="button" className="btn btn-secondary" onClick={() => setBulkState("rules")}>
                {`Apply rules to ${selected.size} ${noun(selected.size)}.`}
              </button>
              <button type="button" className="btn btn-secondary" onClick={() => setBulkState("allowed")}>
                {`Allow ${selected.size} ${noun(selected.size)}.`}
              </button>
              <button type="button" className="btn btn-secondary" onClick={() => setBulkState("blocked")}>
                {`Block ${selected.size} ${noun(selected.size)}.`}
              </button>
              <button type="button" className="btn btn-secondary" onClick={() => setSelected(new Set())}>
                Clear
              </button>
            </div>
          ) : null}
        </>
      )}

      <ConfirmDialog
        open={confirmFor != null}
        title="Are you sure?"
        description={
          confirmFor ? (
            <>
              Disabling contact sync for <span className="private">{confirmFor.email}</span> will immediately remove every contact imported from
              that account from your local list. Any per-contact Allow / Block / Rules Apply decisions for those contacts will be lost.
            </>
          ) : null
        }
        confirmLabel="Disable and remove contacts"
        cancelLabel="Keep contacts"
        onCancel={() => setConfirmFor(null)}
        onConfirm={async () => {
          const account = confirmFor;
          await switchAccount(account, false);
          setConfirmFor(null);
        }}
      />
    </div>
  );
}
