// The "Add Account" dialog of the Accounts page: provider choice and the chosen
// provider's panel. Its state lives in the page, which also decides what each way of
// closing clears (Escape clears more than the backdrop or "✕"); closing never cancels a
// native connect flow.
import { Modal } from "../app/components/Modal.jsx";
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
  return (
    <Modal
      title="Add Account"
      subtitle="Choose a provider and connect it without leaving the Accounts tab."
      titleId="add-account-modal-title"
      maxWidthClassName="add-account-modal"
      onClose={onClose}
      onEscape={onEscape}
    >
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
    </Modal>
  );
}
