// The model chooser for OpenAI: the key's own model list once it loads, the catalogue
// until then, with the models this key may not use marked.
import { useCallback } from "react";
import { invoke } from "../app/native.js";
import { useOpenAiModelList } from "./model-settings.js";

const listModels = (apiKey) => invoke("list_openai_models", { apiKey });

export function OpenAiModelPicker({ apiKey, model, onChange, listOpenAiModels = listModels }) {
  const change = useCallback((m) => onChange(m), [onChange]);
  const { choices, status, blocked, canRefresh, refresh } = useOpenAiModelList(apiKey, model, change, listOpenAiModels);
  return (
    <div className="model-picker">
      <label className="field">
        <span className="field-label">Model</span>
        <select value={choices.includes(model) ? model : ""} onChange={(e) => onChange(e.target.value)} disabled={choices.length === 0}>
          {choices.includes(model) ? null : <option value="" disabled />}
          {choices.map((m) => (
            <option key={m} value={m}>
              {blocked.has(m) ? `${m} (blocked for this key)` : m}
            </option>
          ))}
        </select>
      </label>
      <button type="button" className="link-button" onClick={refresh} disabled={!canRefresh}>
        {status === "loading" ? "Loading models…" : "Refresh"}
      </button>
      {status === "failed" ? <p className="field-hint">Could not load this key's models; the usual models are listed.</p> : null}
      {status === "loaded" && choices.length === 0 ? <p className="field-hint">This key has no chat models.</p> : null}
    </div>
  );
}
