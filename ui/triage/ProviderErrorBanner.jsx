// Shown above every tab while the provider refuses to classify: what went wrong, where to
// fix it, and a Dismiss. Each new refusal is written to the diagnostics once.
import { useEffect, useRef } from "react";
import { addDiagnostic } from "../app/diagnostics.js";
import { openUrl } from "../app/open-url.js";
import { clearProviderError, useProviderError } from "./model-calls.js";
import { MODEL_LINKS, providerById } from "./model-settings.js";

export function providerErrorText(error) {
  const label = providerById(error.provider).label;
  if (error.kind === "insufficient_quota") {
    return `Your ${label} account is out of credits, so Tovrand can't classify or filter any email. Add credits to resume filtering.`;
  }
  if (error.kind === "invalid_key") {
    return `Your ${label} API key was rejected, so Tovrand can't classify or filter any email. Update your key to resume filtering.`;
  }
  return String(error.detail ?? "");
}

export function providerErrorLink(error) {
  if (error.kind === "budget_exhausted" || error.kind === "classification_paused") return null;
  const quota = error.kind === "insufficient_quota";
  if (error.provider === "openai") {
    return quota
      ? { label: "Open OpenAI billing", address: MODEL_LINKS.openaiBilling }
      : { label: "Open OpenAI API keys", address: MODEL_LINKS.openaiKeys };
  }
  if (error.provider === "anthropic") {
    return quota
      ? { label: "Open Anthropic billing", address: MODEL_LINKS.anthropicBilling }
      : { label: "Open Anthropic API keys", address: MODEL_LINKS.anthropicKeys };
  }
  return null;
}

export function ProviderErrorBanner() {
  const error = useProviderError();
  const reported = useRef("");

  useEffect(() => {
    if (!error) {
      reported.current = "";
      return;
    }
    const pair = `${error.provider}\u0000${error.kind}`;
    if (reported.current === pair) return;
    reported.current = pair;
    addDiagnostic({
      kind: "other",
      status: "error",
      title: `${providerById(error.provider).label} classification disabled`,
      detail: providerErrorText(error),
    });
  }, [error]);

  if (!error) return null;
  const link = providerErrorLink(error);
  return (
    <div className="banner banner-red provider-error-banner" role="alert" data-testid="provider-error-banner">
      <div className="banner-row">
        <span className="banner-text">{providerErrorText(error)}</span>
        {link ? (
          <button type="button" className="btn btn-sm banner-action" onClick={() => openUrl(link.address).catch(() => {})}>
            {link.label}
          </button>
        ) : null}
        <button type="button" className="btn btn-sm banner-action" onClick={clearProviderError}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
