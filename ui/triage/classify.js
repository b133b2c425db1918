// One message to one classification: deterministic signals, signal extraction for small
// local models, the custom-rules pass, the List-Id shortcut, the built-in call and a second
// look at every spam verdict. All model calls of the message share one 45 s deadline (gate
// waits included) and the caller's budget.
import { buildClassificationPrompt, buildSignalExtractionPrompt, newMarkerToken, sanitizeExtractedSignals } from "./prompts.js";
import { callModelWithRetries, capBodyForModel, logDebug, messageFingerprint } from "./model-calls.js";
import { computeColdSignals, computeSpamSignals, countAddresses, listIdIsRecipientDomain, protectedCategoryOverride } from "./signals.js";
import { runCustomRulesPass } from "./custom-rules.js";
import { DEFAULT_CUSTOM_RULE_THRESHOLD, UNCLASSIFIED, normalizeCategory, normalizeConfidence } from "./vocabulary.js";

export const MESSAGE_DEADLINE_MS = 45_000;

export const STATUS_REASONING = Object.freeze({
  timed_out: "The model request timed out, so the email was left unclassified.",
  parse_failed: "The model replied but its response could not be parsed as JSON, so the email was left unclassified.",
  budget_exceeded: "The account's hourly classification budget is exhausted, so the email was left unclassified.",
  failed: "The model request failed, so the email was left unclassified.",
});

const THINKING_MODELS = ["qwen3", "qwq", "deepseek-r1"];
const str = (v) => (typeof v === "string" ? v : "");

export function isThinkingModel(name) {
  const n = str(name).toLowerCase();
  return THINKING_MODELS.some((t) => n.includes(t));
}

export async function classifyEmail(from, subject, modelConfig, options = {}) {
  const o = options ?? {};
  const to = str(o.to);
  const cc = str(o.cc);
  const accountEmail = str(o.accountEmail);
  const rawBody = str(o.body);
  const subj = JSON.stringify(str(subject));
  const customRules = (Array.isArray(o.customRules) ? o.customRules : []).filter((r) => r?.enabled);
  const capped = capBodyForModel(rawBody);
  const isOllama = modelConfig?.provider === "ollama";
  const localSpeed = capped.wasTruncated || isOllama;
  const numRecipients = countAddresses(to) + countAddresses(cc);
  const isAccountRecipient = accountEmail !== "" && to.toLowerCase().includes(accountEmail.toLowerCase());
  const email = {
    from: str(from),
    sender: str(o.sender),
    subject: str(subject),
    to,
    cc,
    listId: str(o.listId),
    inReplyTo: str(o.inReplyTo),
    unsubscribeLinks: Array.isArray(o.unsubscribeLinks) ? o.unsubscribeLinks : [],
    accountEmail,
    body: capped.text,
    attachments: capped.attachments,
    imageOnly: capped.imageOnly,
    emptyBody: capped.emptyBody,
    numRecipients,
    isAccountRecipient,
    inboundAuthenticated: o.inboundAuthenticated === true,
  };
  const spamFlags = computeSpamSignals(email);
  if (spamFlags.length > 0) {
    email.spamFlags = spamFlags;
    logDebug(`[tovrand:classifier] spam_signals count=${spamFlags.length} flags=${JSON.stringify(spamFlags)} subject=${subj}`);
  }
  const coldFlags = computeColdSignals(email);
  if (str(o.replyContextHint)) coldFlags.push(o.replyContextHint);
  if (coldFlags.length > 0) {
    email.coldFlags = coldFlags;
    logDebug(`[tovrand:classifier] cold_signals count=${coldFlags.length} flags=${JSON.stringify(coldFlags)} subject=${subj}`);
  }
  const context = {
    subject: str(subject),
    to,
    accountEmail,
    bodyChars: rawBody.length,
    fingerprint: messageFingerprint(from, subject, to, accountEmail, rawBody),
    promptChars: 0,
  };
  const withPrompt = (prompt) => ({ ...context, promptChars: prompt.length });
  const budget = typeof o.consumeBudget === "function" ? o.consumeBudget : undefined;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), MESSAGE_DEADLINE_MS);
  const signal = controller.signal;
  const replyTokens = localSpeed ? 96 : 300;

  try {
    // Signal extraction: small non-thinking local models classify better from quoted phrases.
    let extracted = null;
    if (isOllama && !isThinkingModel(modelConfig?.ollamaModel)) {
      const prompt = buildSignalExtractionPrompt(email);
      const reply = await callModelWithRetries(prompt, modelConfig, signal, "signal_extraction", withPrompt(prompt), 256, budget);
      if (reply?.parsed) {
        const signals = sanitizeExtractedSignals(reply.parsed);
        if (Object.values(signals).some((v) => v !== null)) {
          extracted = signals;
          logDebug(`[tovrand:classifier] signal_extraction done signals=${JSON.stringify(signals)} subject=${subj}`);
        } else {
          logDebug(`[tovrand:classifier] signal_extraction returned no signals, using raw body subject=${subj}`);
        }
      }
    }

    // Custom rules.
    let custom = { ruleId: null, confidence: 0 };
    if (customRules.length > 0) {
      custom = await runCustomRulesPass(email, customRules, modelConfig, signal, localSpeed, context, budget);
      const rule = custom.ruleId !== null ? customRules.find((r) => String(r.id) === String(custom.ruleId)) : null;
      const threshold = Number.isFinite(rule?.threshold) ? rule.threshold : DEFAULT_CUSTOM_RULE_THRESHOLD;
      logDebug(
        `[tovrand:classifier] custom_rules_pass resolved_id=${JSON.stringify(custom.ruleId ?? null)} resolved_conf=${JSON.stringify(custom.confidence)} threshold=${threshold} subject=${subj}`,
      );
      if (custom.ruleId !== null && custom.confidence >= threshold) {
        logDebug(
          `[tovrand:classifier] skipping built_in pass: custom rule ${JSON.stringify(custom.ruleId)} confidence ${custom.confidence} >= threshold ${threshold} subject=${subj}`,
        );
        return {
          category: UNCLASSIFIED,
          confidence: 0,
          matchedCustomRuleId: custom.ruleId,
          customRuleConfidence: normalizeConfidence(custom.confidence),
          customRuleReasoning: custom.reasoning,
          status: "ok",
        };
      }
    }
    const customFields =
      custom.ruleId !== null
        ? { matchedCustomRuleId: custom.ruleId, customRuleConfidence: normalizeConfidence(custom.confidence), customRuleReasoning: custom.reasoning }
        : {};

    // List-Id shortcut, unless the list is the recipient's own domain (a team list, not a newsletter).
    const listId = str(o.listId).trim();
    if (listId !== "") {
      if (o.inboundAuthenticated === false) {
        // Anyone can write a List-Id; an unauthenticated sender does not get the shortcut.
        logDebug(`[tovrand:classifier] list_id_shortcut skipped: sender not authenticated listId=${JSON.stringify(listId)} subject=${subj}`);
      } else if (listIdIsRecipientDomain(email)) {
        logDebug(`[tovrand:classifier] list_id_shortcut skipped: List-Id derived from recipient domain listId=${JSON.stringify(listId)} subject=${subj}`);
      } else {
        logDebug(`[tovrand:classifier] list_id_shortcut category=newsletter listId=${JSON.stringify(listId)} subject=${subj}`);
        return { category: "newsletter", confidence: 90, reasoning: `List-Id header present: ${listId}`, ...customFields, status: "ok" };
      }
    }

    // Built-in pass.
    const prompt = buildClassificationPrompt(email, localSpeed, extracted);
    const reply = await callModelWithRetries(prompt, modelConfig, signal, "built_in", withPrompt(prompt), replyTokens, budget);
    if (!reply?.parsed) {
      const status = reply?.status ?? "failed";
      return { category: UNCLASSIFIED, confidence: 0, reasoning: STATUS_REASONING[status] ?? STATUS_REASONING.failed, ...customFields, status };
    }
    let category = normalizeCategory(reply.parsed.category, subject);
    let confidence = normalizeConfidence(reply.parsed.confidence);
    let reasoning = typeof reply.parsed.reasoning === "string" && reply.parsed.reasoning !== "" ? reply.parsed.reasoning : undefined;

    // A second look at spam.
    if (category === "spam") {
      const override = protectedCategoryOverride(email);
      if (override) {
        logDebug(`[tovrand:classifier] spam_override category=${override} subject=${subj}`);
        category = override;
        reasoning = `Overrode a spam verdict: this matches ${override} from a plausibly legitimate sender, and ${override} outranks spam.`;
      } else {
        const review = buildClassificationPrompt(email, localSpeed, extracted, true, newMarkerToken());
        const again = await callModelWithRetries(review, modelConfig, signal, "spam_recheck", withPrompt(review), replyTokens, budget);
        if (again?.parsed) {
          const second = again.parsed.category == null ? "spam" : normalizeCategory(again.parsed.category, subject);
          if (second !== "spam" && second !== "unknown") {
            logDebug(`[tovrand:classifier] spam_recheck category=${second} subject=${subj}`);
            category = second;
            confidence = again.parsed.confidence == null ? confidence : normalizeConfidence(again.parsed.confidence);
            if (typeof again.parsed.reasoning === "string" && again.parsed.reasoning !== "") reasoning = again.parsed.reasoning;
          }
        }
      }
    }
    const result = { category, confidence };
    if (reasoning !== undefined) result.reasoning = reasoning;
    return { ...result, ...customFields, status: "ok" };
  } finally {
    clearTimeout(timer);
  }
}
