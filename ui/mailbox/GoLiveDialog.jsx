// The greeting after onboarding: every account with its mode, a switch per learning
// account and one for all. Escape belongs to the frame, which closes this dialog.
import { useId, useState } from "react";
import { isLearning } from "./run-mode.js";
import { liveRefusedText } from "../app/errors.js";

const LEARNING_TEXT =
  "Each account starts in Learning Mode, where Tovrand records what it would do without touching your mail yet. Review the previews anytime, or switch an account to Live Mode below whenever you're ready for Tovrand to act on its own.";
const LIVE_TEXT =
  "Every account is now in Live Mode. Tovrand will act on new mail automatically and keep running quietly from your menu bar, so feel free to close this window.";

export function GoLiveDialog({ accounts, onGoLive, onGoLiveAll, onClose }) {
  const titleId = useId();
  const list = Array.isArray(accounts) ? accounts : [];
  const allLive = !list.some((a) => isLearning(a));
  // account id -> why its last switch asked for here went back.
  const [refusals, setRefusals] = useState({});
  const ask = (ids, request) => {
    setRefusals((r) => Object.fromEntries(Object.entries(r).filter(([id]) => !ids.includes(id))));
    Promise.resolve(request()).then((failures) => {
      if (!Array.isArray(failures) || failures.length === 0) return;
      setRefusals((r) => ({ ...r, ...Object.fromEntries(failures.map((f) => [f.account?.id, liveRefusedText(f)])) }));
    });
  };
  return (
    <div className="overlay overlay-modal" data-testid="go-live-backdrop" onClick={() => onClose?.()}>
      <div className="modal max-w-lg go-live-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} onClick={(e) => e.stopPropagation()}>
        <div className="modal-header">
          <h2 id={titleId}>Tovrand is working for you</h2>
          <button type="button" className="icon-button" aria-label="Close" onClick={() => onClose?.()}>
            ✕
          </button>
        </div>
        <div className="modal-body">
          <p className="go-live-text">{allLive ? LIVE_TEXT : LEARNING_TEXT}</p>
          <ul className="go-live-accounts">
            {list.map((account) => {
              const learning = isLearning(account);
              return (
                <li key={account.id} className="go-live-item">
                  <div className="go-live-row">
                    <span className="go-live-email private">{account.email}</span>
                    <span className={learning ? "go-live-mode is-learning" : "go-live-mode is-live"}>
                      {learning ? "Learning Mode" : "Live Mode"}
                    </span>
                    {learning ? (
                      <button type="button" className="btn btn-secondary" onClick={() => ask([account.id], () => onGoLive?.(account))}>
                        Switch to Live
                      </button>
                    ) : null}
                  </div>
                  {refusals[account.id] ? (
                    <p className="go-live-error" role="alert">
                      {refusals[account.id]}
                    </p>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </div>
        <div className="modal-footer">
          {allLive ? null : (
            <button type="button" className="btn btn-secondary" onClick={() => ask(list.map((a) => a.id), () => onGoLiveAll?.())}>
              Switch all to Live
            </button>
          )}
          <button type="button" className="btn btn-primary" onClick={() => onClose?.()}>
            {allLive ? "Done" : "Let's go!"}
          </button>
        </div>
      </div>
    </div>
  );
}
