import { SearchField } from "../mail/scan/index.js";

// A search field with its count line and a clear button; Escape or "✕" clears it.
export function SearchBox({ label, value, onChange, placeholder, shown, total, inputRef }) {
  const clear = () => onChange("");
  return (
    <div className="subs-search">
      <div className="subs-search-head">
        <span className="subs-search-label">{label}</span>
        {value ? (
          <>
            <span className="scan-muted">
              {shown} of {total} shown
            </span>
            <button type="button" className="link-button" onClick={clear}>
              Clear all filters
            </button>
          </>
        ) : null}
      </div>
      <SearchField inputRef={inputRef} label={label} placeholder={placeholder} value={value} onChange={onChange} />
    </div>
  );
}

export const noMatches = (text) => `No matches for "${text}"`;
