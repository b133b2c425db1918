// The provider panels of the add-account dialog and of the wizard's first step: the
// iCloud app-password form and the browser sign-in panels of Google and Microsoft.
import { ProviderButton } from "../app/components/Providers.jsx";
import { PROVIDER_IDS, providerLabel } from "../app/providers.js";
import { openUrl } from "../app/open-url.js";
import { AccountTypeBadge } from "./display.jsx";
import { accountType } from "./account-display.js";


export const APPLE_APP_PASSWORDS_URL = "https://account.apple.com/account/manage";

export function ProviderChoice({ provider, onChoose }) {
  return (
    <div className="provider-choice" role="group" aria-label="Provider">
      {PROVIDER_IDS.map((id) => (
        <ProviderButton key={id} provider={id} label={providerLabel(id)} selected={provider === id} onClick={() => onChoose(id)} />
      ))}
    </div>
  );
}

export function ErrorBox({ error }) {
  if (!error) return null;
  return (
    <div className="connect-error" role="alert">
      {String(error)}
    </div>
  );
}

export function ICloudForm({
  email,
  password,
  onEmail,
  onPassword,
  connecting,
  error,
  onSubmit,
  onCancel,
  passwordVisible = false,
  onTogglePassword,
  showTypeBadge = false,
}) {
  const openApplePage = (e) => {
    e.preventDefault();
    openUrl(APPLE_APP_PASSWORDS_URL).catch((err) => console.error("Failed to open Apple's account page:", err));
  };
  return (
    <form className="connect-panel" onSubmit={onSubmit}>
      <p className="connect-text">
        Enter your iCloud email and an app-specific password. Your regular Apple ID password won't work here.
      </p>
      <label className="field">
        <span className="field-label">iCloud email</span>
        <span className="field-input-wrap">
          <input
            type="email"
            required
            autoComplete="off"
            spellCheck={false}
            placeholder="name@icloud.com"
            value={email}
            onChange={(e) => onEmail(e.target.value)}
          />
          {showTypeBadge && email.includes("@") ? (
            <span className="field-adornment">
              <AccountTypeBadge type={accountType(email, "icloud")} />
            </span>
          ) : null}
        </span>
      </label>
      <label className="field">
        <span className="field-label">App-specific password</span>
        <span className="field-input-wrap">
          <input
            type={passwordVisible ? "text" : "password"}
            required
            autoComplete="off"
            spellCheck={false}
            placeholder="App-specific password (xxxx-xxxx-xxxx-xxxx)"
            value={password}
            onChange={(e) => onPassword(e.target.value)}
          />
          {onTogglePassword ? (
            <button type="button" className="field-adornment link-button" onClick={onTogglePassword}>
              {passwordVisible ? "Hide" : "Show"}
            </button>
          ) : null}
        </span>
      </label>
      <a className="connect-link" href={APPLE_APP_PASSWORDS_URL} target="_blank" rel="noreferrer" onClick={openApplePage}>
        Create an app-specific password at Apple ↗
      </a>
      <ErrorBox error={error} />
      <div className="connect-actions">
        <button type="submit" className="btn btn-primary" disabled={connecting}>
          {connecting ? "Connecting…" : "Connect iCloud"}
        </button>
        <button type="button" className="btn btn-secondary" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

const OAUTH = {
  gmail: { company: "Google", button: "Connect with Google" },
  outlook: { company: "Microsoft", button: "Connect with Microsoft" },
};

export function OAuthPanel({ provider, waiting, error, onConnect, onCancel }) {
  const o = OAUTH[provider];
  return (
    <div className="connect-panel">
      <p className="connect-text">
        {`Click below to sign in with ${o.company}. A browser window will open to complete authentication.`}
      </p>
      {waiting ? (
        <p className="connect-waiting" role="status">
          <span className="account-dot dot-yellow dot-pulse" aria-hidden="true" />
          {`Waiting for ${o.company} sign-in…`}
        </p>
      ) : null}
      <ErrorBox error={error} />
      <div className="connect-actions">
        <button type="button" className="btn btn-primary" disabled={waiting} onClick={onConnect}>
          {waiting ? "Waiting…" : o.button}
        </button>
        <button type="button" className="btn btn-secondary" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
