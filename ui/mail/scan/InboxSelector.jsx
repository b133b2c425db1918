// Choosing which inboxes a scan reads.
import { useCallback, useMemo, useState } from "react";
import { ProviderIcon } from "../../app/components/Providers.jsx";

const idsOf = (accounts) => (Array.isArray(accounts) ? accounts.map((a) => a.id) : []);

export function InboxSelector({ enabledAccounts, selectedAccountIds, onChange, label = "Inboxes to scan" }) {
  const accounts = Array.isArray(enabledAccounts) ? enabledAccounts : [];
  if (accounts.length <= 1) return null;
  const selected = selectedAccountIds ?? new Set();
  const allSelected = accounts.every((a) => selected.has(a.id));
  const noneSelected = !accounts.some((a) => selected.has(a.id));
  const toggle = (id) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    onChange(next);
  };
  return (
    <fieldset className="scan-inbox-selector">
      <div className="scan-inbox-head">
        <legend className="scan-section-title">{label}</legend>
        <button type="button" className="btn btn-sm btn-secondary" disabled={allSelected} onClick={() => onChange(new Set(idsOf(accounts)))}>
          Select all
        </button>
        <button type="button" className="btn btn-sm btn-secondary" disabled={noneSelected} onClick={() => onChange(new Set())}>
          Clear
        </button>
      </div>
      {accounts.map((a) => (
        <label key={a.id} className="scan-inbox-row">
          <input type="checkbox" checked={selected.has(a.id)} onChange={() => toggle(a.id)} />
          <ProviderIcon provider={a.provider} className="icon-4" />
          <span className="private">{a.email}</span>
        </label>
      ))}
    </fieldset>
  );
}

// [selected id set, setter]: every enabled account at first, and again whenever the set of
// enabled accounts changes; the user's own choice is kept while it does not.
export function useInboxSelection(enabledAccounts) {
  const signature = useMemo(() => [...new Set(idsOf(enabledAccounts))].sort().join("\u0000"), [enabledAccounts]);
  const [state, setState] = useState(() => ({ signature, selected: new Set(idsOf(enabledAccounts)) }));
  let current = state;
  if (state.signature !== signature) {
    current = { signature, selected: new Set(idsOf(enabledAccounts)) };
    setState(current);
  }
  const setSelected = useCallback((next) =>
    setState((prev) => ({ signature: prev.signature, selected: typeof next === "function" ? next(prev.selected) : new Set(next) })), []);
  return [current.selected, setSelected];
}
