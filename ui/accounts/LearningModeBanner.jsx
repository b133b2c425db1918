// The amber bar above every tab while enabled accounts are in learning mode, with the
// way to take one or all of them live (the root view confirms first).
import { useState } from "react";
import { ProviderIcon } from "../app/components/Providers.jsx";
import { isEnabledAccount, runMode } from "../app/page-state.js";
import { liveRefusedText } from "../app/errors.js";
import { ChevronIcon, InfoIcon } from "./icons.jsx";

export function learningSummary(accounts) {
  const enabled = (accounts ?? []).filter(isEnabledAccount);
  const learning = enabled.filter((a) => runMode(a) === "learning");
  return { enabled, learning };
}

export function LearningModeBanner({ accounts, onGoLive, onGoLiveAll }) {
  const [open, setOpen] = useState(false);
  // Why the last switch asked for here went back, one line per refused account.
  const [refusals, setRefusals] = useState([]);
  const { enabled, learning } = learningSummary(accounts);
  if (learning.length === 0) return null;
  const ask = (request) => {
    setRefusals([]);
    Promise.resolve(request()).then((failures) => {
      if (Array.isArray(failures)) setRefusals(failures.map(liveRefusedText));
    });
  };
  return (
    <div className="banner banner-amber learning-banner" data-testid="learning-banner">
      <div className="banner-row">
        <InfoIcon className="icon banner-icon" />
        <button type="button" className="banner-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          <ChevronIcon className={`icon banner-chevron${open ? " is-open" : ""}`} />
          <span>
            <strong>{learning.length}</strong>
            {` of ${enabled.length} ${enabled.length === 1 ? "account" : "accounts"} in Learning Mode`}
          </span>
        </button>
        <span className="banner-text banner-wide">Tovrand is only showing what it would do; nothing is being changed yet.</span>
        <button type="button" className="btn btn-sm banner-action" onClick={() => ask(() => onGoLiveAll?.())}>
          Switch all to Live
        </button>
      </div>
      {refusals.length > 0 ? (
        <div className="banner-error" role="alert" data-testid="learning-banner-error">
          <span>{refusals.join("\n")}</span>
          <button type="button" className="link-button" onClick={() => setRefusals([])}>
            Dismiss
          </button>
        </div>
      ) : null}
      {open ? (
        <ul className="banner-list">
          {learning.map((a) => (
            <li key={a.id}>
              <ProviderIcon provider={a.provider} />
              <span className="banner-email private">{a.email}</span>
              <button type="button" className="btn btn-sm banner-action" onClick={() => ask(() => onGoLive?.(a))}>
                Go Live
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
