// The model configuration of the root view. The key is read back from the credential
// store at start and stored there after each successful validation; local storage only
// ever holds the configuration without it.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "./native.js";
import { errorText } from "./errors.js";
import { KEYS, readStoredJson, writeStoredJson } from "./storage.js";
import { loadModelConfig, modelConfigInput, normalizeModelConfig, storableModelConfig } from "./model-config.js";
import { recordModelAccessError, trackEvent } from "./neighbours.js";


export function useModelConfig() {
  // A record written before the key moved to the credential store still carries it.
  const [legacyKey] = useState(() => {
    const stored = readStoredJson(KEYS.modelConfig, null);
    return typeof stored?.apiKey === "string" ? stored.apiKey.trim() : "";
  });
  const [modelConfig, setModelConfig] = useState(() => loadModelConfig(readStoredJson(KEYS.modelConfig, null), legacyKey));
  const [validated, setValidated] = useState(() => readStoredJson(KEYS.modelConfigValidated, false) === true);
  const savedSinceStart = useRef(false);

  useEffect(() => {
    let live = true;
    if (legacyKey) {
      // The key leaves local storage only once the credential store holds it.
      invoke("set_model_api_key", { apiKey: legacyKey })
        .then(() => writeStoredJson(KEYS.modelConfig, storableModelConfig(readStoredJson(KEYS.modelConfig, {}))))
        .catch((e) => console.error("Failed to move the model API key to the credential store:", e));
      return undefined;
    }
    invoke("get_model_api_key")
      .then((key) => {
        if (!live || savedSinceStart.current || typeof key !== "string" || key === "") return;
        setModelConfig((c) => normalizeModelConfig({ ...c, apiKey: key }));
      })
      .catch((e) => console.error("Failed to load the model API key:", e));
    return () => {
      live = false;
    };
  }, [legacyKey]);

  const saveModelConfig = useCallback(async (config) => {
    try {
      await invoke("validate_model_config", { config: modelConfigInput(config) });
    } catch (e) {
      recordModelAccessError(config?.provider, config?.apiKey, config?.model, errorText(e));
      throw e;
    }
    const next = normalizeModelConfig(config);
    // Without the key stored nothing is written: the previous configuration stays.
    await invoke("set_model_api_key", { apiKey: next.apiKey });
    savedSinceStart.current = true;
    setModelConfig(next);
    setValidated(true);
    writeStoredJson(KEYS.modelConfig, storableModelConfig(next));
    writeStoredJson(KEYS.modelConfigValidated, true);
    trackEvent("model_saved", { provider: next.provider, has_api_key: next.apiKey.trim() !== "" });
  }, []);

  return { modelConfig, modelConfigValidated: validated, saveModelConfig };
}
