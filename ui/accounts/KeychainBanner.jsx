// Shown when the credential store cannot be used: sign-ins then live for this run only.
import { useState } from "react";
import { addDiagnostic } from "../app/diagnostics.js";
import { Icon } from "../app/components/Icons.jsx";
import { useNativeEvents } from "./use-native-events.js";

export const DEFAULT_KEYCHAIN_MESSAGE =
  "Tovrand couldn't access your keychain, so your sign-ins can't be saved securely. You may need to sign in again next launch. You can grant access in System Settings / Keychain.";

export function KeychainBanner() {
  const [text, setText] = useState(null);
  useNativeEvents({
    "keychain:unavailable": (payload) => {
      const message = typeof payload?.message === "string" && payload.message !== "" ? payload.message : DEFAULT_KEYCHAIN_MESSAGE;
      setText(message);
      addDiagnostic({ kind: "other", status: "warning", title: "Keychain unavailable", detail: message });
    },
  });
  if (text == null) return null;
  return (
    <div className="banner banner-amber keychain-banner" role="alert">
      <div className="banner-row">
        <Icon name="warning" className="icon banner-icon" />
        <span className="banner-text">{text}</span>
        <button type="button" className="btn btn-sm banner-action" onClick={() => setText(null)}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
