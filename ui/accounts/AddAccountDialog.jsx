// The "Add Account" dialog of the Accounts page: provider choice and the chosen
// provider's panel. Its state lives in the page, which also decides what each way of
// closing clears; closing never cancels a native connect flow.
import { useEffect, useRef } from "react";
import { focusableIn } from "../app/components/Modal.jsx";
import { pushEscapeLayer } from "../app/components/layers.js";
import { ICloudForm, OAuthPanel, ProviderChoice } from "./connect-forms.jsx";

export function AddAccountDialog({
  provider,
  onChooseProvider,
  error,
  icloud,
  googleWaiting,
  microsoftWaiting,
  onConnectGoogle,
  onConnectMicrosoft,
  onClose,
  onCancelMicrosoft,
  onEscape,
}) {
  const dialogRef = useRef(null);
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;

  useEffect(() => {
    const opener = document.activeElement;
    const first = focusableIn(dialogRef.current)[0];
    if (first) first.focus();
    const pop = pushEscapeLayer(escapeRef);
    return () => {
      pop();
      if (opener && opener.isConnected && typeof opener.focus === "function") opener.focus();
    };
  }, []);

  return (
    <div className="overlay overlay-modal" onClick={onClose}>
      <div
        ref={dialogRef}
        className="modal add-account-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="add-account-modal-title"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="modal-header">
          <div>
            <h2 id="add-account-modal-title">Add Account</h2>
            <p className="modal-subtitle">Choose a provider and connect it without leaving the Accounts tab.</p>
          </div>
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="modal-body">
          <ProviderChoice provider={provider} onChoose={onChooseProvider} />
          {provider === "icloud" ? (
            <ICloudForm {...icloud} error={error} onCancel={onClose} showTypeBadge />
          ) : provider === "outlook" ? (
            <OAuthPanel
              provider="outlook"
              waiting={microsoftWaiting}
              error={error}
              onConnect={onConnectMicrosoft}
              onCancel={onCancelMicrosoft}
            />
          ) : (
            <OAuthPanel provider="gmail" waiting={googleWaiting} error={error} onConnect={onConnectGoogle} onCancel={onClose} />
          )}
        </div>
      </div>
    </div>
  );
}
