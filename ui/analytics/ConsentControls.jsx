// The two places where the user chooses about anonymous usage events: the one-time dialog
// of the onboarding wizard and the switch in the main window's footer.
import { useEffect, useId, useRef, useState } from "react";
import { LAYER, pushEscapeLayer } from "../app/components/layers.js";
import { CHOICE_EVENT, getAnonymousDistinctId, isAnalyticsConsentEnabled, setAnalyticsConsent } from "./product-analytics.js";

export function AnalyticsConsentDialog({ onDecided }) {
  const titleId = useId();
  const swallow = useRef(() => {});
  // The user must choose: Escape reaches neither this dialog nor anything behind it.
  useEffect(() => pushEscapeLayer(swallow, LAYER.confirm), []);
  const decide = (enabled) => {
    setAnalyticsConsent(enabled);
    onDecided?.(enabled);
  };
  return (
    <div className="overlay overlay-modal analytics-consent-layer">
      <div className="modal max-w-lg" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="modal-header">
          <h2 id={titleId}>Help improve Tovrand?</h2>
        </div>
        <div className="modal-body">
          <p>
            Tovrand can send anonymous, non-personalized usage events (bounded feature milestones and counts) so we can
            see where setup gets stuck and what to fix next.
          </p>
          <ul>
            <li>Never sends email content, addresses, subjects, or your API keys.</li>
            <li>Never sends account IDs, rule text, or custom domains.</li>
            <li>Off unless you turn it on, and you can change it any time from the footer of the main window.</li>
          </ul>
        </div>
        <div className="modal-footer">
          <button type="button" className="button secondary" onClick={() => decide(false)}>
            No thanks
          </button>
          <button type="button" className="button primary" onClick={() => decide(true)}>
            Share anonymous usage
          </button>
        </div>
      </div>
    </div>
  );
}

const SWITCH_NOTE =
  "Off by default. When enabled, sends only bounded feature milestones and counts — never email content, addresses, account IDs, API keys, rule text, or custom domains.";

export function AnalyticsOptInSwitch() {
  const read = () => ({ on: isAnalyticsConsentEnabled(), id: getAnonymousDistinctId() });
  const [state, setState] = useState(read);
  useEffect(() => {
    const refresh = () => setState(read());
    window.addEventListener(CHOICE_EVENT, refresh);
    return () => window.removeEventListener(CHOICE_EVENT, refresh);
  }, []);
  const toggle = () => {
    setAnalyticsConsent(!state.on);
    setState(read());
  };
  return (
    <div className="analytics-opt-in">
      <button
        type="button"
        role="switch"
        aria-checked={state.on}
        aria-label={`${state.on ? "Disable" : "Enable"} anonymous product analytics`}
        className={`enabled-switch ${state.on ? "is-on" : "is-off"}`}
        onClick={toggle}
      >
        <span className="enabled-switch-track" aria-hidden="true">
          <span className="enabled-switch-knob" />
        </span>
      </button>
      <span title={SWITCH_NOTE}>Share anonymous usage</span>
      {state.on && state.id ? (
        <span
          className="analytics-distinct-id"
          data-testid="analytics-distinct-id"
          title={`Your anonymous analytics ID. Include it in an access or deletion request before turning analytics off. ${state.id}`}
        >
          {state.id}
        </span>
      ) : null}
    </div>
  );
}
