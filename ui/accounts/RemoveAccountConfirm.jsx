// The confirmation before an account is removed, shared by the Accounts page and the
// onboarding wizard's accounts step.
import { ConfirmDialog } from "../app/components/ConfirmDialog.jsx";
import { markPrivateTokens } from "../app/privacy.jsx";

export function RemoveAccountConfirm({ account, onConfirm, onCancel }) {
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
    />
  );
}
