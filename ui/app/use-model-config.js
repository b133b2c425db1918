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
  const [modelConfig, setModelConfig] = useState(() => loadModelConfig(readStoredJson(KEYS.modelConfig, null), ""));
  const [validated, setValidated] = useState(() => readStoredJson(KEYS.modelConfigValidated, false) === true);
  const savedSinceStart = useRef(false);

  useEffect(() => {
    let live = true;
    invoke("get_model_api_key")
      .then((key) => {
        if (!live || savedSinceStart.current || typeof key !== "string" || key === "") return;
        setModelConfig((c) => normalizeModelConfig({ ...c, apiKey: key }));
      })
      .catch((e) => console.error("Failed to load the model API key:", e));
    return () => {
      live = false;
    };
  }, []);

  const saveModelConfig = useCallback(async (config) => {
    try {
      await invoke("validate_model_config", { config: modelConfigInput(config) });
    } catch (e) {
      recordModelAccessError(config?.provider, config?.apiKey, config?.model, errorText(e));
      throw e;
    }
    const next = normalizeModelConfig(config);
    savedSinceStart.current = true;
    setModelConfig(next);
    setValidated(true);
    writeStoredJson(KEYS.modelConfig, storableModelConfig(next));
    writeStoredJson(KEYS.modelConfigValidated, true);
    try {
      await invoke("set_model_api_key", { apiKey: next.apiKey });
    } catch (e) {
      console.error("Failed to save the model API key:", e);
    }
    trackEvent("model_saved", { provider: next.provider, has_api_key: next.apiKey.trim() !== "" });
  }, []);

  return { modelConfig, modelConfigValidated: validated, saveModelConfig };
}
