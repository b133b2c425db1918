// A search field; Escape or "✕" clears it.
export function SearchField({ value, onChange, onClear, placeholder = "Search…", label, inputRef }) {
  return (
    <div className="scan-search">
      <input
        ref={inputRef}
        type="search"
        value={value}
        placeholder={placeholder}
        aria-label={label ?? placeholder}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && value) {
            e.stopPropagation();
            (onClear ?? (() => onChange("")))();
          }
        }}
      />
      {value ? (
        <button type="button" className="scan-search-clear" aria-label="Clear search" onClick={() => (onClear ?? (() => onChange("")))()}>
          ✕
        </button>
      ) : null}
    </div>
  );
}

// Two columns that candidates are moved between, each with its own search.
export function SortColumn({
  title, count, items, searchValue, onSearchChange, onClearSearch, searchPlaceholder = "Search…", moveAllLabel, moveAllTitle,
  onMoveAll, emptyLabel, renderItem, className = "", listClassName = "",
}) {
  const list = Array.isArray(items) ? items : [];
  return (
    <section className={`scan-column ${className}`} aria-label={title}>
      <header className="scan-column-head">
        <span className="scan-column-title">{title}</span>
        <span className="scan-count">{count}</span>
        {onMoveAll && moveAllLabel && count > 0 ? (
          <button type="button" className="btn btn-sm btn-secondary scan-move-all" title={moveAllTitle} onClick={onMoveAll}>
            {moveAllLabel}
          </button>
        ) : null}
      </header>
      {typeof searchValue === "string" && onSearchChange ? (
        <SearchField value={searchValue} onChange={onSearchChange} onClear={onClearSearch} placeholder={searchPlaceholder} label={`Search ${title}`} />
      ) : null}
      <div className={`scan-column-list ${listClassName}`}>
        {list.length === 0 ? <div className="scan-muted scan-empty">{emptyLabel}</div> : list.map((item) => <div key={item.email}>{renderItem(item)}</div>)}
      </div>
    </section>
  );
}

export function TwoColumnSorter({ summary, sharedSearch, left, right }) {
  return (
    <div className="scan-sorter">
      {summary ? <div className="scan-sorter-summary">{summary}</div> : null}
      {sharedSearch ? (
        <SearchField value={sharedSearch.value} onChange={sharedSearch.onChange} onClear={sharedSearch.onClear} placeholder={sharedSearch.placeholder ?? "Search…"} />
      ) : null}
      <div className="scan-sorter-columns">
        <SortColumn {...left} />
        <SortColumn {...right} />
      </div>
    </div>
  );
}
