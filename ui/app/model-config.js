// The model configuration as the frame loads, normalises and stores it. The API key is
// never written to local storage: it lives in the credential store behind the commands
// set_model_api_key and get_model_api_key.

export const defaultModelConfig = Object.freeze({
  provider: "anthropic",
  apiKey: "",
  model: "claude-haiku-4-5-20251001",
  ollamaModel: "qwen3",
  classificationBudgetPerHour: 500,
});

const text = (v) => (typeof v === "string" ? v.trim() : "");

export function normalizeModelConfig(config) {
  const c = { ...config };
  c.apiKey = text(c.apiKey);
  c.model = text(c.model);
  c.ollamaModel = text(c.ollamaModel);
  // A typed "40" is the number 40; 2.6 rounds to 3; empty, zero or negative is the default.
  const budget = Number(c.classificationBudgetPerHour);
  c.classificationBudgetPerHour =
    Number.isFinite(budget) && budget > 0 ? Math.min(100000, Math.max(1, Math.round(budget))) : 500;
  return c;
}

// The form kept in "tovrand:modelConfig": everything but the key.
export function storableModelConfig(config) {
  const { apiKey: _dropped, ...rest } = config ?? {};
  return rest;
}

// What the commands take as ModelConfigInput.
export function modelConfigInput(config) {
  return {
    provider: config.provider,
    apiKey: config.apiKey ?? "",
    model: config.model ?? "",
    ollamaModel: config.ollamaModel ?? "",
  };
}

// The stored configuration overlaid on the defaults, with the key from the credential store.
export function loadModelConfig(stored, apiKey = "") {
  const base = stored !== null && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  return normalizeModelConfig({ ...defaultModelConfig, ...storableModelConfig(base), apiKey: apiKey ?? "" });
}

// The name the sidebar shows for the model in use.
export function modelBadgeText(config) {
  if (config?.provider === "ollama") return config.ollamaModel ? config.ollamaModel : "no model set";
  return config?.model ?? "";
}
