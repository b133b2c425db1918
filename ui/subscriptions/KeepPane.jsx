// The Keep tab: the subscriptions the user chose to keep, searchable and removable.
import { SearchBox, noMatches } from "./SearchBox.jsx";

const BADGE = { list: "Mailing List", group: "Group", direct: "Direct" };
const domainOf = (address) => String(address ?? "").slice(String(address ?? "").lastIndexOf("@") + 1);

function showSender(entry) {
  const sender = String(entry.senderEmail ?? "").toLowerCase();
  if (!sender) return false;
  const key = String(entry.key ?? "").toLowerCase();
  if (sender === key || sender === String(entry.name ?? "").toLowerCase()) return false;
  return domainOf(sender) !== (key.includes("@") ? domainOf(key) : key);
}

export function KeepPane({ protection, search, onSearch, onRemove, searchRef }) {
  const list = Array.isArray(protection) ? protection : [];
  const q = search.trim().toLowerCase();
  const shown = q ? list.filter((e) => `${e?.name ?? ""}`.toLowerCase().includes(q) || `${e?.key ?? ""}`.toLowerCase().includes(q)) : list;
  return (
    <div className="subs-pane">
      <SearchBox label="Search subscriptions" placeholder="Search subscriptions…" value={search} onChange={onSearch} shown={shown.length} total={list.length} inputRef={searchRef} />
      {shown.length === 0 ? (
        <p className="scan-muted subs-empty">{q ? noMatches(search) : "No subscriptions marked to keep yet. Use Scan to find subscriptions and mark them Keep."}</p>
      ) : (
        <ul className="subs-keep-list">
          {shown.map((e) => (
            <li key={e.id ?? e.key} className="card subs-keep-row">
              <span className="scan-badge">{BADGE[e.deliveryKind] ?? "Manual"}</span>
              <div className="subs-keep-main">
                <div className="private subs-keep-name">{e.name || e.key}</div>
                {e.key && e.key !== e.name ? <div className="private scan-muted">{e.key}</div> : null}
                {showSender(e) ? <div className="private scan-muted">From: {e.senderEmail}</div> : null}
                {e.sampleSubject ? <div className="private scan-muted">“{e.sampleSubject}”</div> : null}
              </div>
              <button type="button" className="scan-search-clear subs-remove" title="Remove" aria-label="Remove" onClick={() => onRemove(e)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
