// The confirmation before an account is removed, shared by the Accounts page and the
// onboarding wizard's accounts step.
import { ConfirmDialog } from "../app/components/ConfirmDialog.jsx";
import { markPrivateTokens } from "../app/privacy.jsx";

// A refused removal keeps the confirmation open with the refusal in it.
export function RemoveAccountConfirm({ account, error, onConfirm, onCancel }) {
  return (
    <ConfirmDialog
      open={!!account}
      title="Are you sure?"
      description={
        account ? (
          <>
            {"Remove "}
            {markPrivateTokens(account.email)}
            {" from Tovrand? This will stop monitoring the account until you add it again."}
          </>
        ) : null
      }
      confirmLabel="Remove account"
      cancelLabel="Cancel"
      onConfirm={onConfirm}
      onCancel={onCancel}
    >
      {error ? (
        <p className="confirm-error" role="alert">
          {error}
        </p>
      ) : null}
    </ConfirmDialog>
  );
}
