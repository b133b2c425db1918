// The Activity tab: the feed with account and action filters and a search, each item
// opening its explanation.
import { useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../app/native.js";
import { errorText } from "../app/errors.js";
import { formatRelativeTime } from "../app/format.js";
import { isTextField } from "../app/text-fields.js";
import { ActivityDetail } from "./ActivityDetail.jsx";
import { accountEmailOf, badgeText, chipColour, isPreview, statusLine, styleOf } from "./activity-labels.js";

const STOP_TOOLTIP =
  "Stops in-flight automatic unsubscribe attempts (mail:new). Manual unsubscribe runs from the Subscriptions tab are not affected.";
const emails = (n) => `${n} email${n === 1 ? "" : "s"}`;
const isPrintable = (e) => e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey;

export function ActivityRow({ item, accounts, accountAliases, onClick }) {
  const account = accountEmailOf(item, accounts, accountAliases) ?? "Unknown account";
  const s = styleOf(item?.action);
  const status = statusLine(item);
  const body = (
    <>
      <div className="activity-row-fields">
        <div>
          <span className="activity-row-name">From</span> <span className="private">{item?.from || "(no sender)"}</span>
        </div>
        <div>
          <span className="activity-row-name">To</span> <span className="private">{account}</span>
        </div>
        <div>
          <span className="activity-row-name">Subject</span> <span className="private">{item?.subject || "(no subject)"}</span>
        </div>
      </div>
      <div className="activity-row-side">
        <span className={`activity-badge is-${s.colour}${isPreview(item) ? " is-preview" : ""}`}>{badgeText(item)}</span>
        <span className="activity-row-time">{item?.timestamp ? formatRelativeTime(new Date(item.timestamp)) : ""}</span>
        {status ? <span className="activity-row-status">{status}</span> : null}
        {item?.spamhausBlocked ? <span className="activity-chip">Spamhaus DBL</span> : null}
        {onClick ? <span className="activity-row-explain">Explain ›</span> : null}
      </div>
    </>
  );
  if (!onClick) return <div className="activity-row">{body}</div>;
  return (
    <button type="button" className="activity-row is-clickable" onClick={onClick}>
      {body}
    </button>
  );
}

function toggle(set, value) {
  const next = new Set(set);
  if (next.has(value)) next.delete(value);
  else next.add(value);
  return next;
}

function Chips({ title, values, selected, onToggle, onClear, labelOf, colourOf, counts, filtering }) {
  return (
    <div className="activity-chips" role="group" aria-label={title}>
      <span className="activity-chips-title">{title}</span>
      {values.map((v) => {
        const c = counts(v);
        const on = selected.has(v);
        return (
          <button
            key={v}
            type="button"
            aria-pressed={on}
            className={`activity-filter-chip${on ? ` is-selected is-${colourOf(v)}` : ""}`}
            onClick={() => onToggle(v)}
          >
            {labelOf(v)} ({filtering ? `${c.matching} of ${c.count}` : c.count})
          </button>
        );
      })}
      {selected.size > 0 ? (
        <button type="button" className="link-button" onClick={onClear}>
          Clear
        </button>
      ) : null}
    </div>
  );
}

export function ActivityView(props) {
  const { activity, accounts, accountAliases, onClearActivity, isActive } = props;
  const items = Array.isArray(activity) ? activity : [];
  const [query, setQuery] = useState("");
  const [accountFilter, setAccountFilter] = useState(() => new Set());
  const [actionFilter, setActionFilter] = useState(() => new Set());
  const [openId, setOpenId] = useState(null);
  const [stopError, setStopError] = useState(null);
  const searchRef = useRef(null);

  const accountOf = useMemo(() => {
    const map = new Map();
    for (const it of items) map.set(it, accountEmailOf(it, accounts, accountAliases));
    return map;
  }, [items, accounts, accountAliases]);

  const q = query.trim().toLowerCase();
  const matchesSearch = (it) => !q || String(it.from ?? "").toLowerCase().includes(q) || String(it.subject ?? "").toLowerCase().includes(q);
  const passAccount = (it) => accountFilter.size === 0 || (accountOf.get(it) !== null && accountFilter.has(accountOf.get(it)));
  const passAction = (it) => actionFilter.size === 0 || actionFilter.has(it.action);
  const shown = items.filter((it) => passAccount(it) && passAction(it) && matchesSearch(it));
  const filtering = q !== "" || accountFilter.size > 0 || actionFilter.size > 0;

  const accountValues = [...new Set(items.map((it) => accountOf.get(it)).filter((e) => e !== null))];
  const actionValues = [...new Set(items.map((it) => it.action))];
  const accountCounts = (v) => {
    const pool = items.filter((it) => accountOf.get(it) === v && passAction(it));
    return { count: pool.length, matching: pool.filter(matchesSearch).length };
  };
  const actionCounts = (v) => {
    const pool = items.filter((it) => it.action === v && passAccount(it));
    return { count: pool.length, matching: pool.filter(matchesSearch).length };
  };

  const openItem = openId ? items.find((it) => it.id === openId) : null;
  // The detail closes when its item leaves the feed.
  useEffect(() => {
    if (openId && !openItem) setOpenId(null);
  }, [openId, openItem]);

  useEffect(() => {
    if (isActive === false) return undefined;
    const t = setTimeout(() => searchRef.current?.focus(), 50);
    return () => clearTimeout(t);
  }, [isActive]);

  useEffect(() => {
    if (isActive === false) {
      setQuery("");
      setAccountFilter(new Set());
      setActionFilter(new Set());
      setOpenId(null);
    }
  }, [isActive]);

  useEffect(() => {
    if (isActive === false || openId) return undefined;
    const onKey = (e) => {
      if (e.defaultPrevented || e.target === searchRef.current) return;
      if (e.key === "Escape") {
        setQuery("");
        searchRef.current?.blur();
        return;
      }
      if (!isPrintable(e) || isTextField(e.target)) return;
      e.preventDefault();
      setQuery((v) => v + e.key);
      searchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isActive, openId]);

  if (items.length === 0) {
    return (
      <div className="activity-view activity-empty">
        <p className="activity-empty-title">No activity yet.</p>
        <p className="text-muted">Processed emails will appear here as they arrive.</p>
      </div>
    );
  }

  const header =
    shown.length !== items.length
      ? `${shown.length} of ${items.length} emails`
      : items.length >= 100
        ? "Showing the last 100 emails processed."
        : `${emails(items.length)} processed.`;
  const unsubscribing = items.some((it) => it.action === "unsubscribing");

  const stop = async () => {
    setStopError(null);
    try {
      await invoke("cancel_automatic_unsubscribes", {});
    } catch (e) {
      setStopError(errorText(e));
    }
  };

  return (
    <div className="activity-view">
      <div className="activity-header">
        <div>
          <h2>Activity</h2>
          <p className="text-muted">{header}</p>
        </div>
        <div className="activity-header-buttons">
          {unsubscribing ? (
            <button type="button" className="btn btn-secondary" title={STOP_TOOLTIP} onClick={stop}>
              Stop automatic unsubscribes
            </button>
          ) : null}
          <button type="button" className="btn btn-secondary" onClick={() => onClearActivity?.()}>
            Clear all
          </button>
        </div>
      </div>
      {stopError ? <p className="text-danger">{stopError}</p> : null}
      <div className="activity-filters">
        <div className="activity-search-head">
          <span>Search activity</span>
          <span className="text-muted">
            {shown.length} of {items.length} emails shown
          </span>
          {filtering ? (
            <button
              type="button"
              className="link-button"
              onClick={() => {
                setQuery("");
                setAccountFilter(new Set());
                setActionFilter(new Set());
              }}
            >
              Clear all filters
            </button>
          ) : null}
        </div>
        <div className="activity-search">
          <input
            ref={searchRef}
            type="search"
            aria-label="Search activity"
            placeholder="Search sender or subject..."
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                setQuery("");
              }
            }}
          />
          {query ? (
            <button type="button" className="icon-button" aria-label="Clear search" onClick={() => setQuery("")}>
              ✕
            </button>
          ) : null}
        </div>
        {accountValues.length > 1 ? (
          <Chips
            title="By Account:"
            values={accountValues}
            selected={accountFilter}
            onToggle={(v) => setAccountFilter((s) => toggle(s, v))}
            onClear={() => setAccountFilter(new Set())}
            labelOf={(v) => v}
            colourOf={() => "pink"}
            counts={accountCounts}
            filtering={filtering}
          />
        ) : null}
        {actionValues.length > 1 ? (
          <Chips
            title="By Action:"
            values={actionValues}
            selected={actionFilter}
            onToggle={(v) => setActionFilter((s) => toggle(s, v))}
            onClear={() => setActionFilter(new Set())}
            labelOf={(v) => styleOf(v).label}
            colourOf={chipColour}
            counts={actionCounts}
            filtering={filtering}
          />
        ) : null}
      </div>
      {shown.length === 0 ? (
        <p className="text-muted">No results match your filter.</p>
      ) : (
        <ul className="activity-list">
          {shown.map((it) => (
            <li key={it.id}>
              <ActivityRow item={it} accounts={accounts} accountAliases={accountAliases} onClick={() => setOpenId(it.id)} />
            </li>
          ))}
        </ul>
      )}
      {openItem ? <ActivityDetail key={openItem.id} {...props} item={openItem} onClose={() => setOpenId(null)} onUpdateItem={props.onUpdateActivityItem} /> : null}
    </div>
  );
}
