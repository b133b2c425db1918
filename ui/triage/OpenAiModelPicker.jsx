// The model chooser for OpenAI: the key's own model list once it loads, the catalogue
// until then, with the models this key may not use marked.
import { useCallback } from "react";
import { invoke } from "../app/native.js";
import { MIN_KEY_LENGTH, useOpenAiModelList } from "./model-settings.js";

const listModels = (apiKey) => invoke("list_openai_models", { apiKey });

const PERMISSIONS_NOTE =
  "This list comes from your OpenAI organization; per-project and per-key model permissions are separate, so a listed model can still be blocked for this key.";

export function pickerStatusLine({ status, choices, blocked, model }) {
  if (status === "loading") return "Checking which models this key can use…";
  if (blocked.has(model)) {
    return `OpenAI refused this model for this API key. ${PERMISSIONS_NOTE} Pick another model, or enable this one in your OpenAI project’s API-key permissions and refresh.`;
  }
  if (status === "loaded" && choices.length > 0) {
    return `${choices.length} models available to this API key. GPT-5 Mini is recommended when available. ${PERMISSIONS_NOTE}`;
  }
  if (status === "loaded") {
    return `This key has no compatible GPT models. Enable GPT-5 Mini in the OpenAI project’s key permissions, then refresh. ${PERMISSIONS_NOTE}`;
  }
  if (status === "failed") {
    return `Could not load this key’s models. You can still choose a common model and validate it, or refresh to try again. ${PERMISSIONS_NOTE}`;
  }
  return "Paste an API key to load the models that account allows.";
}

export function OpenAiModelPicker({ apiKey, model, onChange, label = "Model", listOpenAiModels = listModels }) {
  const change = useCallback((m) => onChange(m), [onChange]);
  const { choices, status, blocked, canRefresh, refresh } = useOpenAiModelList(apiKey, model, change, listOpenAiModels);
  const loading = status === "loading";
  const emptyList = status === "loaded" && choices.length === 0;
  const shortKey = String(apiKey ?? "").trim().length < MIN_KEY_LENGTH;
  return (
    <div className="field model-picker">
      <span className="field-label">{label}</span>
      <div className="key-input">
        <select aria-label={label} value={emptyList ? "" : model} disabled={emptyList} onChange={(e) => onChange(e.target.value)}>
          {emptyList ? <option value="">No compatible models allowed</option> : null}
          {choices.map((m) => (
            <option key={m} value={m}>
              {blocked.has(m) ? `${m} (blocked for this key)` : m}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="btn btn-sm btn-secondary"
          aria-label="Refresh model list"
          title={shortKey ? "Paste an API key first to load its models" : "Reload the model list from OpenAI"}
          disabled={!canRefresh}
          onClick={refresh}
        >
          <span className={loading ? "spin" : undefined} aria-hidden="true">
            ⟳
          </span>{" "}
          {loading ? "Refreshing…" : "Refresh"}
        </button>
      </div>
      <p className="field-hint" data-testid="model-picker-status">
        {pickerStatusLine({ status, choices, blocked, model })}
      </p>
    </div>
  );
}
