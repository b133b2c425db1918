// The Diagnostics tab: the background record with search and filters.
import { useEffect, useRef, useState } from "react";
import {
  clearDiagnostics,
  isSummedKind,
  kindLabel,
  setDiagnosticsEnabled,
  useDiagnostics,
} from "../diagnostics.js";
import { diagnosticsViewModel } from "../diagnostics-view-model.js";
import { formatClock, formatRelativeTime, plural } from "../format.js";
import { ProviderIcon } from "../components/Providers.jsx";
import { Icon } from "../components/Icons.jsx";
import { isTextField } from "../text-fields.js";
import { UNKNOWN_ACCOUNT, accountEmailFor, withAccountEmails } from "../account-names.js";

function toggle(set, key) {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

function DiagnosticRow({ entry, providerOf }) {
  const provider = entry.accountEmail ? providerOf(entry.accountEmail) : null;
  const summedMany = isSummedKind(entry.kind) && (entry.pollCount ?? 1) > 1;
  return (
    <li className={`diag-row status-${entry.status}`} data-entry-id={entry.id}>
      <span className={`status-dot dot-${entry.status}`} aria-hidden="true" />
      <div className="diag-main">
        <div className="diag-meta">
          <span className="diag-kind">{kindLabel(entry.kind)}</span>
          <span className={`diag-status text-${entry.status}`}>{entry.status}</span>
          {entry.accountEmail ? (
            <span className="diag-account">
              {provider ? <ProviderIcon provider={provider} className="icon-3" /> : null}
              <span className="private">{entry.accountEmail}</span>
            </span>
          ) : null}
          {summedMany ? (
            <span className="diag-count">
              × {entry.pollCount}
              {entry.errorCount > 0 ? ` · ${plural(entry.errorCount, "error")}` : ""}
            </span>
          ) : null}
          <span className="diag-time">
            {formatClock(entry.timestamp)} · {formatRelativeTime(entry.timestamp)}
          </span>
        </div>
        <div className="diag-title">{entry.title}</div>
        {entry.detail ? <div className="diag-detail">{entry.detail}</div> : null}
        {summedMany ? (
          <div className="diag-first">
            first {entry.kind === "sweep" ? "sweep" : "poll"} at {formatClock(entry.firstPollAt ?? entry.timestamp)}
          </div>
        ) : null}
      </div>
    </li>
  );
}

// Each entry names its account by e-mail, never by id: an entry recorded with the id alone
// gets the account's e-mail (a removed account's from the aliases), and ids in its texts too.
function namedEntries(entries, accounts, aliases) {
  return entries.map((e) => {
    const accountEmail = e.accountEmail || (e.accountId ? (accountEmailFor(e.accountId, accounts, aliases) ?? UNKNOWN_ACCOUNT) : undefined);
    const title = withAccountEmails(e.title, accounts, aliases);
    const detail = e.detail ? withAccountEmails(e.detail, accounts, aliases) : e.detail;
    if (accountEmail === e.accountEmail && title === e.title && detail === e.detail) return e;
    return { ...e, accountEmail, title, detail };
  });
}

export function DiagnosticsView({ isActive, accounts, accountAliases }) {
  const entries = namedEntries(useDiagnostics(), accounts, accountAliases);
  const [search, setSearch] = useState("");
  const [kinds, setKinds] = useState(() => new Set());
  const [accountFilter, setAccountFilter] = useState(() => new Set());
  const [, setTick] = useState(0);
  const searchRef = useRef(null);

  const narrowing = search !== "" || kinds.size > 0 || accountFilter.size > 0;
  const clearAll = () => {
    setSearch("");
    setKinds(new Set());
    setAccountFilter(new Set());
  };

  // Relative times stay current while the tab is shown.
  useEffect(() => {
    if (!isActive) return undefined;
    const t = setInterval(() => setTick((n) => n + 1), 30000);
    return () => clearInterval(t);
  }, [isActive]);

  useEffect(() => {
    if (!isActive) return undefined;
    const onKey = (e) => {
      const input = searchRef.current;
      if (e.key === "Escape") {
        if (document.activeElement === input) {
          setSearch("");
          return;
        }
        clearAll();
        return;
      }
      if (e.key.length !== 1 || e.key.trim() === "" || e.ctrlKey || e.altKey || e.metaKey) return;
      if (isTextField(document.activeElement)) return;
      input?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isActive]);

  const model = diagnosticsViewModel(entries, search, kinds, accountFilter);
  const providerOf = (email) =>
    accounts?.find((a) => typeof a.email === "string" && a.email.toLowerCase() === email.toLowerCase())?.provider ??
    null;

  return (
    <div className="view diagnostics-view">
      <header className="view-header">
        <div>
          <h1>Diagnostics</h1>
          <p className="view-lede">
            System activity for debugging — connectivity, polls, wake events, unsubscribe attempts. Keeps the most
            recent 200 records.
          </p>
        </div>
        <div className="view-actions">
          <button type="button" className="btn btn-secondary" onClick={clearDiagnostics}>
            Clear Records
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => setDiagnosticsEnabled(false)}>
            Hide Diagnostics
          </button>
        </div>
      </header>

      <div className="diag-toolbar">
        <div className="search-box">
          <Icon name="search" className="icon search-icon" />
          <input
            ref={searchRef}
            type="text"
            value={search}
            aria-label="Search records"
            placeholder="Search title, detail, account, kind, or status"
            onChange={(e) => setSearch(e.target.value)}
          />
          {search ? (
            <button type="button" className="search-clear" aria-label="Clear search" onClick={() => setSearch("")}>
              <Icon name="close" />
            </button>
          ) : null}
        </div>
        <span className="diag-counter">
          {model.rows.length} of {model.total} records shown
        </span>
        {narrowing ? (
          <button type="button" className="link-button" onClick={clearAll}>
            Clear all filters
          </button>
        ) : null}
      </div>

      <div className="chip-row">
        <span className="chip-row-label">By Account:</span>
        {model.accountChips.map((chip) => {
          const provider = chip.key ? providerOf(chip.key) : null;
          return (
            <button
              key={chip.key || "(none)"}
              type="button"
              className={`chip${accountFilter.has(chip.key) ? " is-on" : ""}`}
              aria-pressed={accountFilter.has(chip.key)}
              onClick={() => setAccountFilter((s) => toggle(s, chip.key))}
            >
              {provider ? <ProviderIcon provider={provider} className="icon-3" /> : null}
              <span className={chip.key ? "private" : undefined}>{chip.label}</span>
              <span className="chip-count">{chip.count}</span>
            </button>
          );
        })}
        {accountFilter.size > 0 ? (
          <button type="button" className="link-button" onClick={() => setAccountFilter(new Set())}>
            Clear
          </button>
        ) : null}
      </div>
      <div className="chip-row">
        <span className="chip-row-label">By Kind:</span>
        {model.kindChips.map((chip) => (
          <button
            key={chip.key}
            type="button"
            className={`chip${kinds.has(chip.key) ? " is-on" : ""}`}
            aria-pressed={kinds.has(chip.key)}
            onClick={() => setKinds((s) => toggle(s, chip.key))}
          >
            <span>{chip.label}</span>
            <span className="chip-count">{chip.count}</span>
          </button>
        ))}
        {kinds.size > 0 ? (
          <button type="button" className="link-button" onClick={() => setKinds(new Set())}>
            Clear
          </button>
        ) : null}
      </div>

      {model.empty === "none" ? (
        <p className="empty-line">No records yet.</p>
      ) : model.empty === "search" ? (
        <p className="empty-line">No matches for "{search}"</p>
      ) : model.empty === "filters" ? (
        <p className="empty-line">No records match the selected filters.</p>
      ) : (
        <ul className="diag-list card">
          {model.rows.map((entry) => (
            <DiagnosticRow key={entry.id} entry={entry} providerOf={providerOf} />
          ))}
        </ul>
      )}
    </div>
  );
}
