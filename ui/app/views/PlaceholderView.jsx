// Shown for a tab whose view is not part of this build.
import { Icon } from "../components/Icons.jsx";

export function PlaceholderView({ tabId, label }) {
  return (
    <div className="view placeholder-view" data-placeholder-tab={tabId}>
      <header className="view-header">
        <div>
          <h1>{label}</h1>
        </div>
      </header>
      <div className="empty-state card">
        <Icon name={tabId} className="icon empty-state-icon" />
        <p className="empty-state-title">Nothing to show here</p>
        <p className="empty-state-text">This section is not included in this build of Tovrand.</p>
      </div>
    </div>
  );
}
