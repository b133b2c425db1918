// How to get a key (or install Ollama), step by step, with the provider's own pages one
// click away. It folds away once the user has what they need.
import { useEffect, useRef, useState } from "react";
import { openUrl } from "../app/open-url.js";
import { ANTHROPIC_KEY_PREFIX, MODEL_LINKS, OPENAI_KEY_PREFIX, checkApiKeyFormat } from "./model-settings.js";

export const HELP_SITE = "https://tovrand.app/help";
const hostOf = (address) => new URL(address).host;
const ANTHROPIC_HOME = "https://console.anthropic.com/";
const OPENAI_HOME = "https://platform.openai.com/";
const OLLAMA_HOME = "https://ollama.com/";

export const KEY_GUIDES = Object.freeze({
  anthropic: {
    title: "How to get an Anthropic (Claude) API key",
    summary:
      "An API key is a password-like string that lets Tovrand ask Claude to sort your email. You create it once, on Anthropic's website, and paste it here.",
    main: { label: "Open the Anthropic Console", address: MODEL_LINKS.anthropicKeys },
    steps: [
      { text: "Create a free account (or sign in) at", link: { label: hostOf(ANTHROPIC_HOME), address: ANTHROPIC_HOME } },
      {
        text: "Add a small amount of credit under Settings → Billing — Anthropic requires a funded balance before a key will work:",
        link: { label: "Open billing", address: MODEL_LINKS.anthropicBilling },
      },
      { text: "Go to Settings → API Keys and click Create Key:", link: { label: "Open API keys", address: MODEL_LINKS.anthropicKeys } },
      { text: `Copy the key (it starts with ${ANTHROPIC_KEY_PREFIX}) and paste it above. It is shown only once, so copy it before closing the dialog.` },
    ],
    cost: "Claude Haiku costs about $0.01 per 1,000 emails. $5 of credit lasts most people months.",
  },
  openai: {
    title: "How to get an OpenAI API key",
    summary:
      "An API key is a password-like string that lets Tovrand ask GPT to sort your email. You create it once, on OpenAI's website, and paste it here.",
    main: { label: "Open the OpenAI dashboard", address: MODEL_LINKS.openaiKeys },
    steps: [
      { text: "Create a free account (or sign in) at", link: { label: hostOf(OPENAI_HOME), address: OPENAI_HOME } },
      {
        text: "Add a payment method and buy credit — a new OpenAI account has no balance, and keys fail without one:",
        link: { label: "Open billing", address: MODEL_LINKS.openaiBilling },
      },
      { text: "Go to API keys and click Create new secret key:", link: { label: "Open API keys", address: MODEL_LINKS.openaiKeys } },
      {
        text: "When creating or editing the key, allow GPT-5 Mini (recommended). Tovrand will show only the models the finished key can access. If your organization restricts models, ask its owner to enable your preferred model:",
        link: { label: "Open project API keys", address: MODEL_LINKS.openaiKeyPermissions },
      },
      { text: `Copy the key (it starts with ${OPENAI_KEY_PREFIX}) and paste it above. It is shown only once, so copy it before closing the dialog.` },
    ],
    cost: "GPT-5 Mini is Tovrand's recommended balance of classification quality and cost. $5 of credit lasts most people months.",
  },
  ollama: {
    title: "How to install Ollama",
    summary:
      "Ollama runs the AI model on your own Mac. There is no key, no account, and no bill — your email never leaves the machine.",
    main: { label: "Download Ollama", address: MODEL_LINKS.ollamaDownload },
    steps: [
      { text: "Download and install Ollama from", link: { label: hostOf(OLLAMA_HOME), address: OLLAMA_HOME } },
      { text: "Open the Ollama app once — a llama icon appears in your menu bar." },
      { text: "Open Terminal and download a model:", command: "ollama pull qwen3" },
      { text: "Type that same model name (qwen3) in the field above." },
    ],
    cost: "Free. The only cost is the one-time model download (a few GB) and slower classification than the cloud.",
  },
});

const open = (address) => openUrl(address).catch((e) => console.error("Failed to open link:", e));

export function CopyCommand({ command, label = `Copy command ${command}` }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(command);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 1500);
    } catch {
      // Nothing to show when the clipboard refuses.
    }
  };
  return (
    <span className="guide-command">
      <code>{command}</code>
      <button type="button" className="btn btn-sm btn-secondary" aria-label={label} onClick={copy}>
        {copied ? "Copied" : "Copy"}
      </button>
    </span>
  );
}

function Guide({ provider, apiKey, startOpen, onSwitchToLocal }) {
  const [isOpen, setOpen] = useState(!!startOpen);
  const guide = KEY_GUIDES[provider] ?? KEY_GUIDES.anthropic;
  const cloud = provider !== "ollama";
  const format = checkApiKeyFormat(provider, apiKey);
  return (
    <div className="key-guide">
      {format.status === "warning" ? (
        <p className="key-warning" role="status">
          {format.message}
        </p>
      ) : null}
      <button type="button" className="key-guide-toggle" aria-expanded={isOpen} onClick={() => setOpen((o) => !o)}>
        <span>{guide.title}</span>
        <span className="link-button">{isOpen ? "Hide" : "Show me how"}</span>
      </button>
      {isOpen ? (
        <div className="key-guide-body">
          <p>{guide.summary}</p>
          <button type="button" className="btn btn-primary btn-sm" onClick={() => open(guide.main.address)}>
            {`${guide.main.label} →`}
          </button>
          <ol className="key-guide-steps">
            {guide.steps.map((step) => (
              <li key={step.text}>
                {step.text}
                {step.link ? (
                  <>
                    {" "}
                    <button type="button" className="link-button" onClick={() => open(step.link.address)}>
                      {step.link.label}
                    </button>
                  </>
                ) : null}
                {step.command ? (
                  <>
                    {" "}
                    <CopyCommand command={step.command} />
                  </>
                ) : null}
              </li>
            ))}
          </ol>
          <p className="key-guide-note">{guide.cost}</p>
          <button type="button" className="link-button" onClick={() => open(`${HELP_SITE}/getting-an-api-key`)}>
            Read the full walkthrough
          </button>
          {cloud && onSwitchToLocal ? (
            <p>
              <button type="button" className="link-button" onClick={onSwitchToLocal}>
                Or skip the key and run a free local model
              </button>
            </p>
          ) : null}
          {cloud ? (
            <p className="key-guide-note">
              Your key is stored on this Mac and goes straight to the provider. Tovrand has no server and never sees it.
            </p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

// Keyed by provider, so a provider change opens or closes it afresh.
export function ApiKeyGuide({ provider, apiKey = "", startOpen = false, onSwitchToLocal }) {
  return <Guide key={provider} provider={provider} apiKey={apiKey} startOpen={startOpen} onSwitchToLocal={onSwitchToLocal} />;
}
