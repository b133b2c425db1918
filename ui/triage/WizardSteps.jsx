// Steps 3 and 4 of the onboarding wizard: choosing the AI model, and the first filters
// (the four core rules and the rule packs). The wizard frame saves what they edit.
import { useState } from "react";
import { openUrl } from "../app/open-url.js";
import { RULE_PACKS, applyRulePacks } from "../rules/packs.js";
import { ModelConfigForm, ProviderCard } from "./ModelConfigForm.jsx";
import { ApiKeyGuide } from "./ApiKeyGuide.jsx";
import { modelErrorAdvice, switchProvider } from "./model-settings.js";
import "./WizardSteps.css";

export function WizardModelStep({ config, onChange, saveError }) {
  const needed = config.provider === "ollama" ? config.ollamaModel : config.apiKey;
  const advice = saveError ? modelErrorAdvice(config.provider, saveError) : null;
  return (
    <div className="wizard-step">
      <h2>Choose an AI model</h2>
      <p className="wizard-lede">
        Your email content is sent to whichever provider you pick.
        <br />
        You bring your own account with the AI provider, so you pay them directly and Tovrand never sees your key.
      </p>
      <ModelConfigForm
        config={config}
        onChange={onChange}
        showDefaultOllamaHelp={false}
        hideCatalogueDescription
        providerDescription={(provider) => <ProviderCard provider={provider} />}
        hideGuide
      />
      <ApiKeyGuide
        provider={config.provider}
        apiKey={config.provider === "ollama" ? "" : config.apiKey}
        startOpen={!String(needed ?? "").trim()}
        onSwitchToLocal={() => onChange(switchProvider(config, "ollama"))}
      />
      {advice ? (
        <div className="model-error" role="alert">
          <p>{advice.message}</p>
          {advice.link ? (
            <button type="button" className="btn btn-sm btn-secondary" onClick={() => openUrl(advice.link.address).catch(() => {})}>
              {advice.link.label}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

const CORE_RULES = [
  ["cold", "Unsolicited outreach from people or companies you don't know"],
  ["newsletter", "Email newsletters and digests"],
  ["spam", "Clear spam and junk mail"],
  ["marketing", "Promotional and advertising emails"],
];
const FIRST_PACKS = 4;

export function WizardFiltersStep({ rules, appliedPackIds, onChangeRules, onChangePackIds }) {
  const [showAll, setShowAll] = useState(false);
  const effective = applyRulePacks(rules, appliedPackIds).effectiveRules;
  const packs = showAll ? RULE_PACKS : RULE_PACKS.slice(0, FIRST_PACKS);
  const flip = (id) => onChangeRules(rules.map((r) => (r.id === id ? { ...r, enabled: !r.enabled } : r)));
  const togglePack = (id) =>
    onChangePackIds(appliedPackIds.includes(id) ? appliedPackIds.filter((x) => x !== id) : [...appliedPackIds, id]);
  return (
    <div className="wizard-step">
      <h2>Set up your filters</h2>
      <p className="wizard-lede">
        Toggle the email categories you want Tovrand to filter. When a rule or rule pack is enabled, Tovrand filters out
        matching emails. You can fine-tune these anytime in the Rules tab.
      </p>
      <ul className="wizard-rule-list">
        {CORE_RULES.map(([id, line]) => {
          const rule = effective.find((r) => r.id === id);
          if (!rule) return null;
          return (
            <li key={id} className="wizard-rule">
              <label>
                <input type="checkbox" role="switch" checked={!!rule.enabled} onChange={() => flip(id)} />
                <span className="wizard-rule-label">{rule.label}</span>
              </label>
              <span className="field-hint">{line}</span>
            </li>
          );
        })}
      </ul>
      <h3>Rule packs</h3>
      <p className="field-hint">
        Packs are pre-tuned filter presets for specific types of inboxes. Applying one turns on a set of rules that filter out
        matching emails for you. Pick the one that best matches you, or skip this and stick with the toggles above.
      </p>
      <ul className="wizard-pack-list">
        {packs.map((pack) => {
          const on = appliedPackIds.includes(pack.id);
          return (
            <li key={pack.id}>
              <button type="button" className={`wizard-pack${on ? " is-selected" : ""}`} aria-pressed={on} onClick={() => togglePack(pack.id)}>
                <span className="wizard-pack-name">{pack.name}</span>
                <span className="field-hint">{pack.audience}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {!showAll && RULE_PACKS.length > FIRST_PACKS ? (
        <button type="button" className="link-button" onClick={() => setShowAll(true)}>
          Show all rule packs →
        </button>
      ) : null}
    </div>
  );
}
