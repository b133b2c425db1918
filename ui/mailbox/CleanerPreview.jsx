// The Inbox Cleaner's preview: matched messages beside non-matching and kept ones, each
// pane searchable, the rule filters, the classification errors and the apply button.
import { useEffect, useMemo, useState } from "react";
import { groupByListId, messageKey } from "./scan-records.js";
import {
  applyButtonLabel,
  groupKeyOf,
  groupLabelOf,
  matchedSearchText,
  nonMatchingSearchText,
  plannedActionText,
} from "./cleaner-plan.js";
import { FetchFailures, FetchShortfalls, mailLeftOut } from "./FetchFailures.jsx";
import { UNKNOWN_ACCOUNT, accountEmailFor } from "../app/account-names.js";

const daysText = (days) => `${days} ${Number(days) === 1 ? "day" : "days"}`;

export const SEARCH_DEBOUNCE_MS = 150;
const s = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
const ERROR_STATUSES = new Set(["timed_out", "failed", "parse_failed"]);

export function useDebounced(value, ms = SEARCH_DEBOUNCE_MS) {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

// The list groups of which any message matches, each shown by its first matching message.
// A card stands for its whole group: keeping it, or taking it back, moves every message.
function visibleGroups(records, query, textOf) {
  const q = query.trim().toLowerCase();
  const out = [];
  for (const g of groupByListId(records)) {
    const hit = q ? g.items.find((r) => textOf(r).includes(q)) : g.items[0];
    if (hit) out.push({ record: hit, count: g.listGroupCount, items: g.items });
  }
  return out;
}

// "22 of 22 emails shown": a card stands for every message of its list, so the count is of
// e-mails, not of cards.
const shownLine = (groups, total) => `${groups.reduce((n, g) => n + g.items.length, 0)} of ${s(total, "email")} shown`;

// " · 10 messages of this list" on a card that stands for a list group.
const groupPart = (count) => (count > 1 ? ` · ${count} messages of this list` : "");

function SearchBox({ value, onChange, placeholder, inputRef }) {
  return (
    <input
      ref={inputRef}
      type="search"
      className="cleaner-search"
      aria-label={placeholder}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onChange("");
        }
      }}
    />
  );
}

function MatchedPane({ actions, settings, kept, onKeep, onExplain, search, onSearch, searchRef, filters, onFilters }) {
  const query = useDebounced(search);
  const open = actions.filter((a) => !kept.has(messageKey(a)));
  const groups = useMemo(() => {
    const m = new Map();
    for (const g of groupByListId(open)) {
      const r = g.items[0];
      const k = groupKeyOf(r);
      if (!m.has(k)) m.set(k, { key: k, label: groupLabelOf(r), count: 0 });
      m.get(k).count += g.items.length;
    }
    return [...m.values()];
  }, [open]);
  const filtered = filters.size > 0 ? open.filter((a) => filters.has(groupKeyOf(a))) : open;
  const shown = visibleGroups(filtered, query, matchedSearchText);
  const matchingOf = (key) => visibleGroups(open.filter((a) => groupKeyOf(a) === key), query, matchedSearchText).reduce((n, g) => n + g.items.length, 0);
  const unsubs = groupByListId(open.filter((a) => a.shouldUnsubscribe)).length;
  return (
    <section className="cleaner-pane" aria-label="Matched messages">
      <header>
        <h3>Matched messages</h3>
        <span className="text-muted">{shownLine(shown, open.length)}</span>
        {unsubs > 0 ? <span className="text-muted">{s(unsubs, "unsubscribe")}</span> : null}
      </header>
      <SearchBox value={search} onChange={onSearch} inputRef={searchRef} placeholder="Search sender, subject, rule, action, folder, label, or account" />
      {groups.length > 0 ? (
        <div className="cleaner-filters" role="group" aria-label="Rule Filters">
          <span>Rule Filters</span>
          {groups.map((g) => (
            <button
              key={g.key}
              type="button"
              aria-pressed={filters.has(g.key)}
              className={`activity-filter-chip${filters.has(g.key) ? " is-selected is-pink" : ""}`}
              onClick={() => {
                const next = new Set(filters);
                if (next.has(g.key)) next.delete(g.key);
                else next.add(g.key);
                onFilters(next);
              }}
            >
              {g.label} ({filters.size > 0 || query.trim() ? `${matchingOf(g.key)} of ${g.count}` : g.count})
            </button>
          ))}
        </div>
      ) : null}
      {shown.length === 0 ? <p className="text-muted">No matches fit the selected filter.</p> : null}
      <ul className="cleaner-cards">
        {shown.map(({ record: r, count, items }) => (
          <li key={messageKey(r)} className="cleaner-card">
            <div className="cleaner-card-main">
              <div className="private">{r.from}</div>
              <div className="private">{r.subject || "(no subject)"}</div>
              <div className="text-muted">
                {r.shouldUnsubscribe ? <span className="activity-badge is-amber">Unsubscribe</span> : null} {plannedActionText(r, settings)}
                {groupPart(count)}
              </div>
              {r.ruleLabel ? <div className="text-muted">{r.ruleLabel}</div> : null}
            </div>
            <div className="cleaner-card-buttons">
              <button type="button" className="btn btn-secondary" onClick={() => onKeep(items)}>
                Keep →
              </button>
              <button type="button" className="link-button" onClick={() => onExplain(r)}>
                Explain
              </button>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

function NonMatchingPane({ records, keptRecords, accounts, search, onSearch, onBack, onExplain }) {
  const query = useDebounced(search);
  const emailOf = (id) => (accounts ?? []).find((a) => a.id === id)?.email ?? "";
  // Kept groups and non-matching groups of the same list stay apart: "← Back" returns
  // exactly what was kept.
  const textOf = (r) => nonMatchingSearchText(r, emailOf(r.accountId));
  const shown = [
    ...visibleGroups(keptRecords, query, textOf).map((g) => ({ ...g, kept: true })),
    ...visibleGroups(records, query, textOf),
  ];

  return (
    <section className="cleaner-pane" aria-label="Non-matching messages">
      <header>
        <h3>{keptRecords.length > 0 ? "Non-matching and kept messages" : "Non-matching messages"}</h3>
        <span className="text-muted">{shownLine(shown, keptRecords.length + records.length)}</span>
      </header>
      <SearchBox value={search} onChange={onSearch} placeholder="Search sender, subject, category, body, or account" />
      {shown.length === 0 ? <p className="text-muted">No non-matching messages fit the selected filter.</p> : null}
      <ul className="cleaner-cards">
        {shown.map(({ record: r, count, items, kept }) => (
          <li key={`${kept ? "kept" : "open"}:${messageKey(r)}`} className="cleaner-card">
            <div className="cleaner-card-main">
              <div className="private">{r.from}</div>
              <div className="private">{r.subject || "(no subject)"}</div>
              <div className="text-muted">
                <span className="activity-badge is-gray">{kept ? "KEPT" : "NO ACTION"}</span>
                {groupPart(count)}
              </div>
            </div>
            <div className="cleaner-card-buttons">
              {kept ? (
                <button type="button" className="btn btn-secondary" onClick={() => onBack(items)}>
                  ← Back
                </button>
              ) : null}
              <button type="button" className="link-button" onClick={() => onExplain(r)}>
                Explain
              </button>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

function ErrorPanel({ records, accounts, accountAliases, retry, onRetry }) {
  const failed = records.filter((r) => ERROR_STATUSES.has(r.classificationStatus));
  if (failed.length === 0) return null;
  const emailOf = (id) => accountEmailFor(id, accounts, accountAliases) ?? UNKNOWN_ACCOUNT;
  return (
    <div className="cleaner-card cleaner-errors">
      <h3>{s(failed.length, "classification error")}</h3>
      <button type="button" className="btn btn-secondary" disabled={retry.running} onClick={onRetry}>
        {retry.running ? `Retrying ${retry.done}/${retry.total}` : "Retry errors"}
      </button>
      <ul>
        {failed.slice(0, 5).map((r) => (
          <li key={messageKey(r)} className="private">
            {r.from || "(no sender)"} · "{r.subject || "(no subject)"}" · {emailOf(r.accountId)}
          </li>
        ))}
      </ul>
      {failed.length > 5 ? <p className="text-muted">+ {s(failed.length - 5, "more error")}</p> : null}
    </div>
  );
}

export function CleanerPreview(props) {
  const { records, kept, counts, days, accounts, settings, onApply, onScanAgain, retry, onRetry, errorText, searchRef, fetchFailures, fetchShortfalls } = props;
  const unread = mailLeftOut(fetchFailures, fetchShortfalls);
  const actions = records.filter((r) => r.classificationStatus === "actionable");
  const keptRecords = actions.filter((r) => kept.has(messageKey(r)));
  const nonMatching = records.filter((r) => r.classificationStatus !== "actionable");
  const hasActions = actions.length > 0;
  return (
    <div className="cleaner cleaner-preview">
      {!hasActions ? (
        <div className="cleaner-title">
          <h2>{s(records.length, "message")} classified</h2>
          <p className="text-muted">
            {unread
              ? `No messages from the past ${daysText(days)} matched your rules in the ${fetchFailures?.length > 0 ? "inboxes that were" : "mail that was"} fetched.`
              : `No messages from the past ${daysText(days)} matched your rules.`}
          </p>
        </div>
      ) : null}
      <FetchFailures failures={fetchFailures} />
      <FetchShortfalls shortfalls={fetchShortfalls} />
      {errorText ? <p className="text-danger cleaner-error">{errorText}</p> : null}
      {props.recheck ? <p className="text-muted">{props.recheck}</p> : null}
      <ErrorPanel records={records} accounts={accounts} accountAliases={props.accountAliases} retry={retry} onRetry={onRetry} />
      <div className="cleaner-panes">
        {hasActions ? (
          <MatchedPane
            actions={actions}
            settings={settings}
            kept={kept}
            onKeep={props.onKeep}
            onExplain={props.onExplain}
            search={props.matchedSearch}
            onSearch={props.onMatchedSearch}
            searchRef={searchRef}
            filters={props.filters}
            onFilters={props.onFilters}
          />
        ) : null}
        <NonMatchingPane
          records={nonMatching}
          keptRecords={keptRecords}
          accounts={accounts}
          search={props.nonMatchingSearch}
          onSearch={props.onNonMatchingSearch}
          onBack={props.onBack}
          onExplain={props.onExplain}
        />
      </div>
      <div className="cleaner-footer">
        {hasActions ? (
          <button type="button" className="btn btn-primary" onClick={onApply}>
            {applyButtonLabel(counts)}
          </button>
        ) : null}
        <button type="button" className="btn btn-secondary" onClick={onScanAgain}>
          Scan again
        </button>
      </div>
    </div>
  );
}
