// The greeting after onboarding: every account with its mode, a switch per learning
// account and one for all. Escape belongs to the frame, which closes this dialog.
import { isLearning } from "./run-mode.js";

const LEARNING_TEXT =
  "Each account starts in Learning Mode, where Tovrand records what it would do without touching your mail yet. Review the previews anytime, or switch an account to Live Mode below whenever you're ready for Tovrand to act on its own.";
const LIVE_TEXT =
  "Every account is now in Live Mode. Tovrand will act on new mail automatically and keep running quietly from your menu bar, so feel free to close this window.";

export function GoLiveDialog({ accounts, onGoLive, onGoLiveAll, onClose }) {
  const list = Array.isArray(accounts) ? accounts : [];
  const allLive = !list.some((a) => isLearning(a));
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" data-testid="go-live-backdrop" onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="go-live-title"
        className="w-full max-w-lg rounded-xl bg-white p-6 shadow-xl"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-start justify-between">
          <h2 id="go-live-title" className="text-lg font-semibold">
            Tovrand is working for you
          </h2>
          <button type="button" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <p className="mt-3 text-sm text-gray-600">{allLive ? LIVE_TEXT : LEARNING_TEXT}</p>
        <ul className="mt-4 space-y-2">
          {list.map((account) => {
            const learning = isLearning(account);
            return (
              <li key={account.id} className="flex items-center justify-between gap-3">
                <span className="private truncate">{account.email}</span>
                <span className={learning ? "text-gray-500" : "text-brand-600"}>{learning ? "Learning Mode" : "Live Mode"}</span>
                {learning ? (
                  <button type="button" onClick={() => onGoLive?.(account)}>
                    Switch to Live
                  </button>
                ) : null}
              </li>
            );
          })}
        </ul>
        <div className="mt-6 flex justify-end gap-2">
          {allLive ? null : (
            <button type="button" onClick={() => onGoLiveAll?.()}>
              Switch all to Live
            </button>
          )}
          <button type="button" className="btn-primary" onClick={onClose}>
            {allLive ? "Done" : "Let's go!"}
          </button>
        </div>
      </div>
    </div>
  );
}
