// The Dropzone's pure parts: the receiving account of a dropped message, the outcome of a
// decision, its badge and the line that says why nothing acted.
import { ACTION_LABELS, makeDefaultRules } from "./vocabulary.js";
import { angledMatch } from "../mail/header-address.js";

export function deliveryAddressOf(message) {
  const raw = String(message?.deliveredTo || message?.to || "");
  const angled = angledMatch(raw);
  return (angled ? angled[1] : raw).trim().toLowerCase();
}

// {account, byAddress}: the account the message was delivered to, else the first account
// (which is not evidence that the message belongs there).
export function receivingAccount(message, accounts) {
  const list = Array.isArray(accounts) ? accounts : [];
  const address = deliveryAddressOf(message);
  const found = address ? list.find((a) => String(a.email ?? "").trim().toLowerCase() === address) : null;
  if (found) return { account: found, byAddress: true };
  return { account: list[0] ?? null, byAddress: false };
}

export function outcomeOf(decision) {
  if (decision.route === "blocked") return "blocked";
  if (decision.route === "allowlisted" && !decision.resolution) return "allowlisted";
  if (decision.resolution?.activeRule) return "filtered";
  return "inbox";
}

const OUTCOME_LABELS = {
  allowlisted: "Allowed (allowlisted)",
  blocked: "Trashed (blocked domain)",
  inbox: "Allowed to inbox",
};
export const OWN_THREAD_LABEL = "Allowed (your conversation)";

export function badgeOf(result, postUnsubscribeAction) {
  if (result.shouldUnsubscribe && postUnsubscribeAction) return ACTION_LABELS[postUnsubscribeAction] ?? postUnsubscribeAction;
  if (result.outcome === "filtered" && result.ruleAction) return ACTION_LABELS[result.ruleAction];
  if (result.selfThread) return OWN_THREAD_LABEL;
  return OUTCOME_LABELS[result.outcome];
}

const RULE_LABELS = new Map(makeDefaultRules().map((r) => [r.category, r.label]));
export function categoryDisplayLabel(category) {
  if (RULE_LABELS.has(category)) return RULE_LABELS.get(category);
  if (category === "personal") return "Personal";
  if (category === "transactional") return "Transactional";
  if (category === "unknown") return "Unknown";
  return String(category ?? "").replace(/_/g, " ");
}

// Why an allowed message was not acted on, from the rules as they stand.
export function inboxReason(classification, rules) {
  if (!classification) return null;
  const { category: c, confidence: v } = classification;
  const rule = (rules ?? []).find((r) => r.category === c);
  if (v > 0 && rule && !rule.enabled) return `The ${rule.label} rule matches this category but is disabled.`;
  if (v > 0 && rule && rule.enabled && rule.threshold > v) {
    return `The ${rule.label} rule requires ${rule.threshold}% confidence; this email scored ${v}%.`;
  }
  if (c === "personal" || c === "transactional") return `Classified as ${categoryDisplayLabel(c)}; no rule covers this category.`;
  return `No rule covers the "${c}" category. Use "Refine this result" below to add one.`;
}

export function providerName(config) {
  return { anthropic: "Anthropic", openai: "OpenAI", ollama: "Ollama" }[config?.provider] ?? String(config?.provider ?? "");
}

export function analysisLine(config) {
  const model = config?.provider === "ollama" ? config?.ollamaModel : config?.model;
  return `Analyzing with ${providerName(config)} (${model ?? ""})...`;
}

export const OWN_THREAD_MISS =
  "This message replies to a thread you started (its root message was sent from your own account, or it replies to something a service sent on your behalf — e.g. a file or invite you shared), so it's delivered to your inbox and no rules are evaluated.";

// Why a chosen built-in rule did not act on the analysed message, read from the result
// alone. `label` gives the display label of a category.
export function builtinMissExplanation(rule, result, label) {
  const c = result.classification;
  const name = label(rule.category);
  if (!rule.enabled) return "This rule is disabled. Enable it in the Rules tab for it to apply.";
  if (result.selfThread) return OWN_THREAD_MISS;
  if (result.outcome === "allowlisted") {
    return "This sender is on your allowlist, so no rules were evaluated. Allowlisted messages are delivered to your inbox unmodified.";
  }
  if (!c) return "The email was not classified. The model may have timed out or the API key may be missing.";
  if (c.category !== rule.category) {
    return `The model classified this email as "${label(c.category)}" (${c.confidence}% confidence), not "${name}". This rule only triggers on emails in the ${name} category.`;
  }
  if (c.confidence < rule.threshold) {
    return `The model's confidence for ${name} is ${c.confidence}%, which is below this rule's threshold of ${rule.threshold}%. Increase the filter strength slider in the Rules tab to catch lower-confidence emails.`;
  }
  const matched = result.decision?.resolution?.matchedRuleId;
  if (result.outcome === "filtered" && matched && matched !== rule.id) {
    return `This rule's conditions are met (${c.confidence}% confidence ≥ ${rule.threshold}% threshold), but a different rule matched first and took priority.`;
  }
  return `This rule's conditions appear to be met (${c.confidence}% ${name} confidence ≥ ${rule.threshold}% threshold) but the email was not filtered. A custom rule may have intercepted before built-in rules were evaluated. Try clicking "Reclassify this email" to get a fresh result.`;
}

// The rule picker's entries: every built-in rule, then every custom rule.
export function pickerEntries(rules, customRules) {
  const off = (disabled) => (disabled ? " · disabled" : "");
  return [
    ...(rules ?? []).map((r) => ({
      id: r.id,
      label: r.label,
      sourceLabel: "Built-in",
      description: `${String(r.category ?? "").replace(/_/g, " ")} · ${r.threshold}% threshold${off(!r.enabled)}`,
      disabled: !r.enabled,
    })),
    ...(customRules ?? []).map((r) => ({
      id: r.id,
      label: r.title || String(r.description ?? "").slice(0, 50),
      sourceLabel: "Custom",
      description: `${r.description ?? ""}${off(r.enabled === false)}`,
      disabled: r.enabled === false,
    })),
  ];
}

// Why Apply Rule acted on nothing: the dropped file's message is not in the receiving
// account (Gmail does not look in its trash or spam, iCloud only in the inbox), or the
// account could not be asked.
export const dropzoneNotFoundText = (where) => `This email is not in ${where}, so the rule was not applied to anything.`;
export const dropzoneNotLookedUpText = (where, error) => `Could not look this email up in ${where} (${error}), so the rule was not applied.`;
