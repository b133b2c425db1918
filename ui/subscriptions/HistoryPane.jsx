// The Unsubscribed tab: every completed unsubscribe, newest first.
import { parseAddress } from "../mail/subscription-identity.js";
import { SearchBox, noMatches } from "./SearchBox.jsx";

const timeOf = (item) => new Date(item?.timestamp ?? 0).getTime() || 0;

export function HistoryPane({ history, search, onSearch, searchRef }) {
  const list = [...(Array.isArray(history) ? history : [])].sort((a, b) => timeOf(b) - timeOf(a));
  const q = search.trim().toLowerCase();
  const shown = q
    ? list.filter((i) => [i.from, i.subject, i.accountId].some((v) => String(v ?? "").toLowerCase().includes(q)))
    : list;
  return (
    <div className="subs-pane">
      <h3>
        Unsubscribe History <span className="scan-count">{list.length}</span>
      </h3>
      {list.length > 0 ? (
        <SearchBox label="Search history" placeholder="Search by sender, subject, or account…" value={search} onChange={onSearch} shown={shown.length} total={list.length} inputRef={searchRef} />
      ) : null}
      {list.length === 0 ? (
        <p className="scan-muted subs-empty">No unsubscribes recorded yet.</p>
      ) : shown.length === 0 ? (
        <p className="scan-muted subs-empty">{noMatches(search)}</p>
      ) : (
        <ul className="subs-history">
          {shown.map((i) => {
            const sender = parseAddress(i.from);
            return (
              <li key={i.id} className="card subs-history-row">
                <div className="subs-history-head">
                  <span className="scan-badge subs-badge-done">Unsubscribed</span>
                  <span className="scan-muted">{new Date(timeOf(i)).toLocaleString()}</span>
                </div>
                <div className="private">{i.from || sender.display || sender.email}</div>
                <div className="private scan-muted">{i.to || sender.email}</div>
                <div className="private scan-muted">{i.subject ? `"${i.subject}"` : "(no subject)"}</div>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
