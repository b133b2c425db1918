// The provider choice and its fields, bound to one configuration: shared by the AI Model
// tab and the onboarding wizard. Edits are handed up; nothing is saved here.
import { useState } from "react";
import { ApiKeyGuide, CopyCommand } from "./ApiKeyGuide.jsx";
import { OpenAiModelPicker } from "./OpenAiModelPicker.jsx";
import { PROVIDERS, costLabel, estimateModelCost, providerById, switchProvider, tokenCountLabel } from "./model-settings.js";

export const PROVIDER_CARDS = Object.freeze({
  anthropic: "Bring your own API key. Good for high-quality results with cloud billing tied to your Anthropic account.",
  openai: "Bring your own API key. A cloud option with GPT models billed through your OpenAI account.",
});

export function ProviderCard({ provider }) {
  if (provider === "ollama") {
    return (
      <div className="provider-card">
        <p className="provider-card-title">🔒 Ultra private, local, and free to run</p>
        <p>
          Ollama runs the model on your Mac, so your emails stay local and nothing is sent to a cloud server. It's free to
          use once installed, though the initial model download can be large.
        </p>
      </div>
    );
  }
  return (
    <div className="provider-card">
      <p className="provider-card-title">{providerById(provider).label}</p>
      <p>{PROVIDER_CARDS[provider]}</p>
    </div>
  );
}

export const usedModelOf = (config) => (config?.provider === "ollama" ? String(config?.ollamaModel ?? "").trim() : config?.model ?? "");

export function usageLine(entry) {
  return `${tokenCountLabel(entry.inputTokens ?? 0)} in / ${tokenCountLabel(entry.outputTokens ?? 0)} out`;
}

export function totalCost(usage) {
  return Object.entries(usage ?? {}).reduce(
    (sum, [model, u]) => sum + estimateModelCost(u?.inputTokens ?? 0, u?.outputTokens ?? 0, model),
    0,
  );
}

export function ProviderButtons({ provider, savedProvider, onChoose }) {
  return (
    <div className="provider-buttons" role="group" aria-label="Provider">
      {PROVIDERS.map((p) => (
        <button
          key={p.id}
          type="button"
          className={`provider-button${p.id === provider ? " is-selected" : ""}`}
          aria-pressed={p.id === provider}
          onClick={() => onChoose(p.id)}
        >
          {p.label}
          {savedProvider === p.id ? <span aria-label="Saved"> ✓</span> : null}
          {p.id === "ollama" ? <span className="provider-badge">Private</span> : null}
        </button>
      ))}
    </div>
  );
}

export function KeyField({ label, value, placeholder, onChange }) {
  const [shown, setShown] = useState(false);
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <span className="key-input">
        <input
          type={shown ? "text" : "password"}
          value={value}
          placeholder={placeholder ?? undefined}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => onChange(e.target.value)}
        />
        <button type="button" className="link-button" onClick={() => setShown((s) => !s)}>
          {shown ? "Hide" : "Show"}
        </button>
      </span>
    </label>
  );
}

export function ModelField({ config, label, onChange }) {
  if (config.provider === "openai") {
    return <OpenAiModelPicker apiKey={config.apiKey} model={config.model} onChange={(model) => onChange({ ...config, model })} />;
  }
  const models = providerById(config.provider).models;
  const choices = models.includes(config.model) ? models : [config.model, ...models].filter(Boolean);
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <select value={config.model} onChange={(e) => onChange({ ...config, model: e.target.value })}>
        {choices.map((m) => (
          <option key={m} value={m}>
            {m}
          </option>
        ))}
      </select>
    </label>
  );
}

function DefaultLocalHelp() {
  return (
    <span className="field-hint">
      Run <CopyCommand command="ollama pull qwen3" label="Copy command ollama pull qwen3" /> to download.
    </span>
  );
}

export function ModelConfigForm({
  config,
  onChange,
  usageConfig = config,
  card = false,
  hideProviderDetails = false,
  apiKeyLabel = "API Key",
  modelLabel = "Model",
  ollamaModelLabel = "Ollama Model",
  ollamaModelHelp,
  showDefaultOllamaHelp = true,
  usage,
  showUsageOverview = false,
  providerNote,
  hideCatalogueDescription = false,
  providerDescription,
  // The wizard places its own guide below the form.
  hideGuide = false,
}) {
  const provider = config.provider;
  const described = providerDescription ? providerDescription(provider) : null;
  const usedModel = usedModelOf(usageConfig);
  const used = usage?.[usedModel];
  const body = (
    <div className="model-config-form">
      {showUsageOverview && usage ? (
        <div className="model-usage-cards">
          <div className="card usage-card">
            <h3>Estimated spend</h3>
            <p className="usage-amount">{costLabel(used ? estimateModelCost(used.inputTokens ?? 0, used.outputTokens ?? 0, usedModel) : 0)}</p>
            <p className="field-hint">{used ? usageLine(used) : "No model selected yet."}</p>
          </div>
        </div>
      ) : null}
      {providerNote ? <div className="provider-note">{providerNote}</div> : null}
      <ProviderButtons provider={provider} onChoose={(p) => onChange(switchProvider(config, p))} />
      {hideProviderDetails ? null : (
        <>
          {described ?? (hideCatalogueDescription ? null : <p className="field-hint">{providerById(provider).description}</p>)}
          {provider === "ollama" ? (
            <label className="field">
              <span className="field-label">{ollamaModelLabel}</span>
              <input type="text" value={config.ollamaModel} placeholder="qwen3" onChange={(e) => onChange({ ...config, ollamaModel: e.target.value })} />
              {ollamaModelHelp ?? (showDefaultOllamaHelp ? <DefaultLocalHelp /> : null)}
            </label>
          ) : (
            <>
              <KeyField label={apiKeyLabel} value={config.apiKey} placeholder={providerById(provider).placeholder} onChange={(apiKey) => onChange({ ...config, apiKey })} />
              <ModelField config={config} label={modelLabel} onChange={onChange} />
              {hideGuide ? null : (
                <ApiKeyGuide provider={provider} apiKey={config.apiKey} startOpen={!config.apiKey.trim()} onSwitchToLocal={() => onChange(switchProvider(config, "ollama"))} />
              )}
            </>
          )}
        </>
      )}
    </div>
  );
  return card ? <div className="card model-config-card">{body}</div> : body;
}
