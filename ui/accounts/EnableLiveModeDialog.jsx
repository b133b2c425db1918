// The confirmation before accounts go live, with the previewed backlog each will replay.
import { useId, useRef, useEffect } from "react";
import { LAYER, pushEscapeLayer } from "../app/components/layers.js";
import { plural } from "../app/format.js";

function Email({ children }) {
  return <span className="private live-email">{children}</span>;
}

export const COUNTING_BACKLOG_TEXT = "Counting the previewed backlog…";

function Summary({ accounts }) {
  // The backlog is judged again against today's rules before it is counted.
  if (accounts.some((a) => !a.summary)) return <p>{COUNTING_BACKLOG_TEXT}</p>;
  if (accounts.length === 1) {
    const { email, summary } = accounts[0];
    if ((summary?.messageCount ?? 0) > 0) {
      return (
        <p>
          {"About to enable Live Mode for "}
          <Email>{email}</Email>
          {`. Tovrand will execute ${plural(summary.ruleCount, "rule")} across ${plural(summary.messageCount, "message")} in the background, then keep acting on new mail automatically.`}
        </p>
      );
    }
    return (
      <p>
        {"About to enable Live Mode for "}
        <Email>{email}</Email>
        {". There's no previewed backlog to run; Tovrand will start acting on new mail automatically."}
      </p>
    );
  }
  const total = accounts.reduce((n, a) => n + (a.summary?.messageCount ?? 0), 0);
  return (
    <>
      <p>
        {`About to enable Live Mode for ${plural(accounts.length, "account")}. Tovrand will execute the previewed backlog (${plural(total, "message")} total) in the background, then keep acting on new mail automatically.`}
      </p>
      <ul className="live-list">
        {accounts.map(({ email, summary }, i) => (
          <li key={`${email}-${i}`}>
            <span className="private live-list-email">{email}</span>
            <span className="live-list-count">
              {(summary?.messageCount ?? 0) > 0
                ? `${plural(summary.ruleCount, "rule")} · ${plural(summary.messageCount, "message")}`
                : "no backlog"}
            </span>
          </li>
        ))}
      </ul>
    </>
  );
}

export function EnableLiveModeDialog({ accounts, onConfirm, onCancel }) {
  const titleId = useId();
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;
  useEffect(() => pushEscapeLayer(cancelRef, LAYER.confirm), []);
  const list = accounts ?? [];
  return (
    <div className="overlay overlay-confirm" onClick={() => cancelRef.current?.()}>
      <div className="confirm-card live-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} onClick={(e) => e.stopPropagation()}>
        <div className="confirm-head">
          <h2 id={titleId}>Enable Live Mode</h2>
          <button type="button" className="icon-button" aria-label="Close" onClick={() => cancelRef.current?.()}>
            ✕
          </button>
        </div>
        <div className="confirm-description live-summary">
          <Summary accounts={list} />
        </div>
        <div className="confirm-actions">
          <button type="button" className="btn btn-secondary" onClick={() => cancelRef.current?.()}>
            Not yet
          </button>
          <button type="button" className="btn btn-primary" onClick={onConfirm}>
            Enable Live Mode
          </button>
        </div>
      </div>
    </div>
  );
}
