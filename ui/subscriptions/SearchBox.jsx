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
      <div className="scan-search">
        <input
          ref={inputRef}
          type="search"
          aria-label={label}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape" && value) {
              e.stopPropagation();
              clear();
            }
          }}
        />
        {value ? (
          <button type="button" className="scan-search-clear" aria-label="Clear search" onClick={clear}>
            ✕
          </button>
        ) : null}
      </div>
    </div>
  );
}

export const noMatches = (text) => `No matches for "${text}"`;
