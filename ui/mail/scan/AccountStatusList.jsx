// The accounts of a running fetch, one row each with its provider and state.
import { ProviderIcon } from "../../app/components/Providers.jsx";
import { RowMessage } from "./provider-wait.jsx";

const PROVIDER_BADGE = { gmail: "Gmail", icloud: "iCloud", outlook: "Outlook" };

export function AccountAvatar({ provider }) {
  return (
    <span className={`scan-avatar scan-avatar-${provider ?? "none"}`}>
      <ProviderIcon provider={provider} className="icon-4" />
    </span>
  );
}

export function AccountStatusList({ title, description, accounts, statusLabel = "Connected" }) {
  if (!Array.isArray(accounts) || accounts.length === 0) return null;
  return (
    <div className="scan-account-list">
      {title ? <div className="scan-section-title">{title}</div> : null}
      {description ? <div className="scan-muted">{description}</div> : null}
      <ul>
        {accounts.map((a) => (
          <li key={a.accountId} className="scan-account-row" data-status={a.status ?? ""}>
            <AccountAvatar provider={a.provider} />
            <div className="scan-account-main">
              <div className="private scan-account-email">{a.email}</div>
              <div className="scan-muted">
                <span className={`provider-badge provider-${a.provider}`}>{PROVIDER_BADGE[a.provider] ?? a.provider}</span>{" "}
                <RowMessage row={a} fallback="Connected" />
              </div>
            </div>
            <span className="scan-status">
              <span className="scan-dot" aria-hidden="true" />
              {a.statusLabel || statusLabel}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}
