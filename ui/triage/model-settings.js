// The model choice behind the AI Model tab and the wizard: the provider catalogue, the
// advice for a failed validation or a doubtful key, the OpenAI model list of a key and
// the models a key may not use, and the token usage with its cost estimate. The record
// itself is loaded, normalised and saved by the frame (useModelConfig).
import { useEffect, useState, useSyncExternalStore } from "react";
import { normalizeModelConfig } from "../app/model-config.js";
import { readTokenUsage, USAGE_EVENT } from "./model-calls.js";

export { normalizeModelConfig };

export const ANTHROPIC_KEY_PREFIX = "sk-ant-";
export const OPENAI_KEY_PREFIX = "sk-";
export const MIN_KEY_LENGTH = 20;

export const PROVIDERS = Object.freeze([
  {
    id: "anthropic",
    label: "Anthropic",
    description: "Uses Claude Haiku: fast, cheap, and accurate. ~$0.01 per 1,000 emails.",
    models: ["claude-haiku-4-5-20251001", "claude-sonnet-4-6", "claude-opus-4-8"],
    keyPrefix: ANTHROPIC_KEY_PREFIX,
    placeholder: `${ANTHROPIC_KEY_PREFIX}...`,
  },
  {
    id: "openai",
    label: "OpenAI",
    description: "Uses GPT-5 Mini by default for strong, efficient classification.",
    models: ["gpt-5-mini", "gpt-5", "gpt-4o-mini", "gpt-4o"],
    keyPrefix: OPENAI_KEY_PREFIX,
    placeholder: `${OPENAI_KEY_PREFIX}...`,
  },
  {
    id: "ollama",
    label: "Ollama",
    description: "Runs entirely on your machine. No API key needed.",
    models: [],
    keyPrefix: null,
    placeholder: null,
  },
]);
export const providerById = (id) => PROVIDERS.find((p) => p.id === id) ?? PROVIDERS[0];

// Addresses of the providers' own pages that the advice and the key guide open.
export const MODEL_LINKS = Object.freeze({
  anthropicKeys: "https://console.anthropic.com/settings/keys",
  anthropicBilling: "https://console.anthropic.com/settings/billing",
  openaiKeys: "https://platform.openai.com/api-keys",
  openaiBilling: "https://platform.openai.com/settings/organization/billing/overview",
  openaiKeyPermissions: "https://platform.openai.com/settings/organization/api-keys",
  ollamaDownload: "https://ollama.com/download",
});

// The main link of each provider's key guide.
export const GUIDE_LINKS = Object.freeze({
  anthropic: { label: "Open the Anthropic Console", address: MODEL_LINKS.anthropicKeys },
  openai: { label: "Open the OpenAI dashboard", address: MODEL_LINKS.openaiKeys },
  ollama: { label: "Download Ollama", address: MODEL_LINKS.ollamaDownload },
});

export function switchProvider(config, provider) {
  const models = providerById(provider).models;
  return { ...config, provider, model: models.length > 0 ? models[0] : config.model };
}

// ---- key format and failure advice -----------------------------------------------------

export function checkApiKeyFormat(provider, key) {
  const k = String(key ?? "").trim();
  if (provider === "ollama") return { status: "ok" };
  if (k === "") return { status: "empty" };
  const warn = (message) => ({ status: "warning", message });
  if (provider === "anthropic" && k.startsWith(OPENAI_KEY_PREFIX) && !k.startsWith(ANTHROPIC_KEY_PREFIX)) {
    return warn(`That looks like an OpenAI key. Switch the provider to OpenAI, or paste an Anthropic key (it starts with ${ANTHROPIC_KEY_PREFIX}).`);
  }
  if (provider === "openai" && k.startsWith(ANTHROPIC_KEY_PREFIX)) {
    return warn(`That looks like an Anthropic key. Switch the provider to Anthropic, or paste an OpenAI key (it starts with ${OPENAI_KEY_PREFIX}).`);
  }
  const p = providerById(provider);
  if (!k.startsWith(p.keyPrefix)) return warn(`${p.label} keys start with ${p.keyPrefix}. Double-check you copied the whole key.`);
  if (k.length < MIN_KEY_LENGTH) return warn("That key looks too short — copy the entire value from the provider.");
  if (/\s/.test(k)) return warn("Your key has a space or line break in the middle of it. Copy the key again in one piece.");
  return { status: "ok" };
}

const PERMISSION_MARKERS = [
  "model_not_found",
  "does not have access",
  "model is not permitted",
  "not allowed to use model",
  "not allowed to access model",
  "no access to model",
];
export const isModelPermissionError = (message) => {
  const m = String(message ?? "").toLowerCase();
  return PERMISSION_MARKERS.some((s) => m.includes(s));
};

const has = (m, words) => words.some((w) => m.includes(w));

export function modelErrorAdvice(provider, message) {
  const raw = String(message ?? "");
  const m = raw.toLowerCase();
  if (provider === "ollama") {
    if (has(m, ["connection", "refused", "failed to fetch", "11434"])) {
      return {
        message: "Tovrand couldn't reach Ollama on your machine. Make sure the Ollama app is running, then try again.",
        link: GUIDE_LINKS.ollama,
      };
    }
    if (has(m, ["not found", "no such model", "model"])) {
      return { message: "Ollama doesn't have that model yet. Run `ollama pull qwen3` in Terminal, then use that exact name here." };
    }
    return { message: raw };
  }
  const label = providerById(provider).label;
  const guide = GUIDE_LINKS[provider] ?? GUIDE_LINKS.anthropic;
  if (m.includes("api key is required")) {
    return { message: "Paste your API key above before continuing, or switch to Ollama to run the model locally for free.", link: guide };
  }
  if (has(m, ["credit balance is too low", "insufficient_quota", "exceeded your current quota", "billing"])) {
    return {
      message: `Your ${label} account has no credit. Add a few dollars in the provider's billing settings, then try again.`,
      link:
        provider === "anthropic"
          ? { label: "Open Anthropic billing", address: MODEL_LINKS.anthropicBilling }
          : { label: "Open OpenAI billing", address: MODEL_LINKS.openaiBilling },
    };
  }
  if (isModelPermissionError(m)) {
    return {
      message:
        "This API key is valid, but OpenAI will not let it use the selected model. The model list comes from your organization, while model permissions are set per project and per key, so a listed model can still be blocked. Choose another model above, or enable this one in your OpenAI project’s API-key permissions and use Refresh.",
      link: provider === "openai" ? { label: "Manage OpenAI key permissions", address: MODEL_LINKS.openaiKeyPermissions } : guide,
    };
  }
  if (has(m, ["401", "invalid_api_key", "incorrect api key", "invalid x-api-key", "authentication"])) {
    return {
      message: "That key was rejected. Copy it again from the provider — keys are shown only once, and a partial paste will not work.",
      link: guide,
    };
  }
  if (has(m, ["network", "failed to fetch", "dns", "timed out"])) {
    return { message: "Tovrand couldn't reach the provider. Check your internet connection and try again." };
  }
  return { message: raw };
}

// ---- models a key may not use ----------------------------------------------------------

// A short hash of the key names its entry, so the memory holds no key text.
export function keyFingerprint(key) {
  const k = String(key ?? "").trim();
  if (k === "") return "";
  let h = 5381;
  for (let i = 0; i < k.length; i++) h = (Math.imul(h, 33) + k.charCodeAt(i)) >>> 0;
  return `k${h.toString(36)}`;
}

const blocked = { byKey: new Map(), version: 0, listeners: new Set() };
const notify = () => {
  blocked.version += 1;
  for (const fn of blocked.listeners) fn();
};

export function rememberBlockedModel(provider, key, model, message) {
  if (provider !== "openai" || !isModelPermissionError(message)) return false;
  const fp = keyFingerprint(key);
  const name = String(model ?? "").trim();
  if (!fp || !name) return false;
  const set = blocked.byKey.get(fp) ?? new Set();
  if (set.has(name)) return true;
  blocked.byKey.set(fp, new Set([...set, name]));
  notify();
  return true;
}

export function clearBlockedModels(key) {
  const fp = keyFingerprint(key);
  if (!fp || !blocked.byKey.has(fp)) return;
  blocked.byKey.delete(fp);
  notify();
}

export function blockedModelsFor(key) {
  return blocked.byKey.get(keyFingerprint(key)) ?? new Set();
}

function subscribeBlocked(fn) {
  blocked.listeners.add(fn);
  return () => blocked.listeners.delete(fn);
}

export function useBlockedModels(key) {
  useSyncExternalStore(subscribeBlocked, () => blocked.version);
  return blockedModelsFor(key);
}

export function resetBlockedModels() {
  blocked.byKey.clear();
  notify();
}

// ---- OpenAI model list -----------------------------------------------------------------

const EXCLUDED_MODEL_WORDS = ["audio", "realtime", "transcribe", "tts", "image", "search", "instruct", "codex"];
const PREFERRED_MODELS = ["gpt-5-mini", "gpt-5", "gpt-5-nano", "gpt-4o-mini", "gpt-4o"];
// Made on first use: a collator loads ICU's collation tables, which nothing needs at start.
let natural;
const compareNatural = (a, b) => (natural ??= new Intl.Collator("en", { numeric: true })).compare(a, b);

export function orderOpenAiModels(ids) {
  const kept = [];
  for (const id of Array.isArray(ids) ? ids : []) {
    if (typeof id !== "string") continue;
    const l = id.toLowerCase();
    if (!l.startsWith("gpt-") || EXCLUDED_MODEL_WORDS.some((w) => l.includes(w)) || kept.includes(id)) continue;
    kept.push(id);
  }
  const first = PREFERRED_MODELS.filter((id) => kept.includes(id));
  const rest = kept.filter((id) => !PREFERRED_MODELS.includes(id)).sort((a, b) => compareNatural(b, a));
  return [...first, ...rest];
}

// ---- usage and cost --------------------------------------------------------------------

export const MODEL_PRICES = Object.freeze({
  "claude-haiku-4-5-20251001": [0.8, 4],
  "claude-sonnet-4-6": [3, 15],
  "claude-opus-4-8": [5, 25],
  "gpt-4o-mini": [0.15, 0.6],
  "gpt-4o": [5, 15],
  "gpt-5-mini": [0.25, 2],
  "gpt-5": [1.25, 10],
});

export function estimateModelCost(inputTokens, outputTokens, model) {
  const price = MODEL_PRICES[model];
  if (!price) return 0;
  return (inputTokens / 1_000_000) * price[0] + (outputTokens / 1_000_000) * price[1];
}

export function costLabel(amount) {
  if (amount === 0) return "$0.00";
  if (amount < 0.0001) return "< $0.0001";
  if (amount < 0.01) return `$${amount.toFixed(4)}`;
  if (amount < 1) return `$${amount.toFixed(3)}`;
  return `$${amount.toFixed(2)}`;
}

export function tokenCountLabel(n) {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(2)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
}

export function useUsageStats() {
  const [usage, setUsage] = useState(() => readTokenUsage());
  useEffect(() => {
    const reread = () => setUsage(readTokenUsage());
    reread();
    window.addEventListener(USAGE_EVENT, reread);
    return () => window.removeEventListener(USAGE_EVENT, reread);
  }, []);
  return usage;
}

// The model list of an OpenAI key: loaded 400 ms after the key settles (at once on
// Refresh), never for a key too short to be one, and dropped when the key changes.
export const MODEL_LIST_DELAY_MS = 400;

export function useOpenAiModelList(apiKey, selectedModel, onChange, invokeList) {
  const key = String(apiKey ?? "").trim();
  const [state, setState] = useState({ key: "", models: null, loading: false, failed: false, nonce: 0, immediate: false });
  const blockedSet = useBlockedModels(key);

  // A different key forgets the loaded list.
  const current = state.key === key ? state : { key, models: null, loading: false, failed: false, nonce: state.nonce, immediate: false };
  if (current !== state) setState(current);

  const immediate = current.immediate;
  useEffect(() => {
    if (key.length < MIN_KEY_LENGTH) return undefined;
    let live = true;
    const run = () => {
      setState((s) => (s.key === key ? { ...s, loading: true, failed: false } : s));
      Promise.resolve()
        .then(() => invokeList(key))
        .then((ids) => {
          if (live) setState((s) => (s.key === key ? { ...s, models: orderOpenAiModels(ids), loading: false } : s));
        })
        .catch(() => {
          if (live) setState((s) => (s.key === key ? { ...s, loading: false, failed: true } : s));
        });
    };
    const timer = immediate ? null : setTimeout(run, MODEL_LIST_DELAY_MS);
    if (immediate) run();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
    // Runs for a new key, and again on Refresh.
  }, [key, current.nonce]); // eslint-disable-line react-hooks/exhaustive-deps

  const models = current.models;
  useEffect(() => {
    if (!models || models.length === 0 || models.includes(selectedModel)) return;
    onChange(models.find((m) => !blockedSet.has(m)) ?? models[0]);
  }, [models, selectedModel, blockedSet, onChange]);

  let choices;
  if (models) choices = models;
  else {
    const catalogue = providerById("openai").models;
    choices = selectedModel && !catalogue.includes(selectedModel) ? [selectedModel, ...catalogue] : [...catalogue];
  }

  const canRefresh = key.length >= MIN_KEY_LENGTH && !current.loading;
  const refresh = () => {
    if (!canRefresh) return;
    clearBlockedModels(key);
    setState((s) => ({ key, models: null, loading: false, failed: false, nonce: s.nonce + 1, immediate: true }));
  };

  return {
    choices,
    status: models ? "loaded" : current.loading ? "loading" : current.failed ? "failed" : "not loaded",
    blocked: blockedSet,
    canRefresh,
    refresh,
  };
}
