// The Manual sub-tab: the allowed and blocked sender lists with their search.
import { useMemo, useRef, useState } from "react";
import { trackEvent } from "../app/neighbours.js";
import {
  computeSenderRelations,
  isValidSenderEntry,
  newSenderEntryId,
  normalizeSenderEntry,
  relationBadgeText,
} from "./contacts-logic.js";

const EXAMPLES = "example.com, name@example.com";
const INVALID = `Enter a valid email address or domain (${EXAMPLES})`;

export function SenderRelationBadges({ relations }) {
  return (relations ?? []).map((rel, i) => (
    <span key={i} className={`sender-relation is-${rel.role}`}>
      {relationBadgeText(rel)}
    </span>
  ));
}

function EntryText({ entry, onEdit }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(entry.domain);
  const [error, setError] = useState(false);
  const done = useRef(false);
  const close = () => {
    done.current = true;
    setEditing(false);
    setError(false);
  };
  if (!editing) {
    return (
      <button
        type="button"
        className="sender-entry-text private"
        onClick={() => {
          done.current = false;
          setText(entry.domain);
          setEditing(true);
        }}
      >
        {entry.domain}
      </button>
    );
  }
  const save = () => {
    const n = normalizeSenderEntry(text);
    if (n) onEdit(entry.id, n);
  };
  return (
    <span className="sender-entry-edit">
      <input
        autoFocus
        className="private"
        value={text}
        onFocus={(e) => e.target.select()}
        onChange={(e) => {
          setText(e.target.value);
          setError(false);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            if (!isValidSenderEntry(text.trim())) setError(true);
            else {
              save();
              close();
            }
          } else if (e.key === "Escape") {
            e.stopPropagation();
            close();
          }
        }}
        onBlur={() => {
          if (done.current) return;
          if (isValidSenderEntry(text.trim())) save();
          close();
        }}
      />
      {error ? <span className="contacts-error">Enter a valid email address or domain</span> : null}
    </span>
  );
}

export function SenderListEditor({ title, description, entries, input, onInputChange, onAdd, onRemove, onEdit, placeholder, addLabel, emptyLabel, relations }) {
  const trimmed = input.trim();
  const invalid = trimmed !== "" && !isValidSenderEntry(trimmed);
  const add = () => {
    if (!trimmed || invalid) return;
    onAdd(input);
  };
  return (
    <section className="card sender-list">
      <h3>{title}</h3>
      <p className="muted">{description}</p>
      <div className="sender-list-input">
        <input
          className={invalid ? "is-invalid" : ""}
          value={input}
          placeholder={placeholder}
          onChange={(e) => onInputChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") add();
          }}
        />
        <button type="button" className="btn btn-primary" disabled={!trimmed || invalid} onClick={add}>
          {addLabel}
        </button>
      </div>
      {invalid ? <div className="contacts-error">{INVALID}</div> : null}
      {entries.length === 0 ? (
        <p className="muted">{emptyLabel}</p>
      ) : (
        <ul className="sender-entries">
          {entries.map((entry) => (
            <li key={entry.id} className="sender-entry">
              <EntryText entry={entry} onEdit={onEdit} />
              <SenderRelationBadges relations={relations.get(entry.id)} />
              <button type="button" className="icon-button" title="Remove" onClick={() => onRemove(entry.id)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function ManualSenders({ allowlist, onSaveAllowlist, blockedSenders, onSaveBlockedSenders, search, onSearchChange, searchRef }) {
  const [allowInput, setAllowInput] = useState("");
  const [blockInput, setBlockInput] = useState("");
  const allowed = allowlist ?? [];
  const blocked = blockedSenders ?? [];
  const relations = useMemo(() => computeSenderRelations(allowed, blocked), [allowed, blocked]);
  const q = search.trim().toLowerCase();
  const matches = (e) => !q || String(e.domain ?? "").includes(q);
  const shownAllowed = allowed.filter(matches);
  const shownBlocked = blocked.filter(matches);
  const track = (section, change) => trackEvent("rule_updated", { section, change });

  const editorFor = (list, save, section, input, setInput) => ({
    entries: list.filter(matches),
    input,
    onInputChange: setInput,
    onAdd: (text) => {
      const domain = normalizeSenderEntry(text);
      if (!domain) return;
      save([...list, { id: newSenderEntryId(), domain }]);
      setInput("");
      track("domains", "added");
    },
    onRemove: (id) => {
      save(list.filter((e) => e.id !== id));
      track(section, "removed");
    },
    onEdit: (id, domain) => {
      save(list.map((e) => (e.id === id ? { ...e, domain } : e)));
      track(section, "edited");
    },
    placeholder: EXAMPLES,
  });

  return (
    <div className="manual-senders">
      <div className="sender-search">
        <label htmlFor="sender-search">Search senders</label>
        <span className="muted">{`${shownAllowed.length + shownBlocked.length} of ${allowed.length + blocked.length} shown`}</span>
        {search ? (
          <button type="button" className="link-button" onClick={() => onSearchChange("")}>
            Clear all filters
          </button>
        ) : null}
        <input
          id="sender-search"
          ref={searchRef}
          value={search}
          placeholder="Search senders..."
          onChange={(e) => onSearchChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") onSearchChange("");
          }}
        />
        <button type="button" className="icon-button" aria-label="Clear search" onClick={() => onSearchChange("")}>
          ✕
        </button>
      </div>
      <div className="sender-cards">
        <SenderListEditor
          title="Allowed Senders"
          description="Emails from these senders are always delivered to your inbox. No rules apply."
          addLabel="Allow"
          emptyLabel={q ? "No matching allowed senders." : "No allowed senders yet."}
          relations={relations.allowed}
          {...editorFor(allowed, onSaveAllowlist, "allowed", allowInput, setAllowInput)}
        />
        <SenderListEditor
          title="Blocked Senders"
          description="Emails from these senders are automatically trashed before classification. A blocked address overrides an allowed domain."
          addLabel="Block"
          emptyLabel={q ? "No matching blocked senders." : "No blocked senders yet."}
          relations={relations.blocked}
          {...editorFor(blocked, onSaveBlockedSenders, "blocked", blockInput, setBlockInput)}
        />
      </div>
    </div>
  );
}
