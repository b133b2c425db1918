// Which rule acts on a classified message, with what action, folder and read flag, whether
// an automatic unsubscribe is due, and the ordered planned actions the executor carries out.
import { entryMatches, matchesAnyEntry, matchesProtection } from "../mail/protection.js";
import { checkRuleConstraints, evaluateRuleConstraints, hasSenderConstraint, matchRuleDescription, senderMatchesRule } from "./custom-rules.js";
import { ACTIVITY_ACTION_WORDS, ALLOWED_ACTION_WORD, DEFAULT_CUSTOM_RULE_THRESHOLD, isUnsubscribeEligible } from "./vocabulary.js";

export { entryMatches, matchesAnyEntry, matchesProtection };
export const QUARANTINE_FOLDER = "Tovrand Quarantine";

const isCustom = (rule) => !!rule && (rule.category === undefined || rule.category === null);
const trimmed = (v) => String(v ?? "").trim();

// A sender-only match applies a rule to every message of that sender, so it must pass the
// rule's own stored constraints and not be ruled out by its description.
export function senderOnlyRuleApplies(rule, message) {
  if (!hasSenderConstraint(rule) || !senderMatchesRule(message?.from, rule)) return false;
  if (!evaluateRuleConstraints(rule, message).ok) return false;
  return matchRuleDescription(rule, message).verdict !== "no_match";
}

export function resolveCustomRule({ from, classification, customRules, message }) {
  const rules = Array.isArray(customRules) ? customRules : [];
  const msg = message ?? { from };
  const named = classification?.matchedCustomRuleId;
  let candidate = null;
  if (named === undefined || named === null || named === "") {
    candidate = rules.find((r) => r?.enabled && senderOnlyRuleApplies(r, { ...msg, from })) ?? null;
  } else {
    candidate = rules.find((r) => r?.enabled && String(r.id) === String(named)) ?? null;
  }
  if (candidate && hasSenderConstraint(candidate) && !senderMatchesRule(from, candidate)) candidate = null;
  const threshold = Number.isFinite(candidate?.threshold) ? candidate.threshold : DEFAULT_CUSTOM_RULE_THRESHOLD;
  const conf = classification?.customRuleConfidence;
  const passes = !candidate || conf === undefined || conf === null || conf >= threshold;
  const out = { ...classification };
  if (passes && candidate) {
    out.matchedCustomRuleId = candidate.id;
    return { classification: out, activeCustomRule: candidate };
  }
  delete out.matchedCustomRuleId;
  return { classification: out, activeCustomRule: null };
}

export function ruleTarget(action, folder) {
  if (action === "quarantine") return QUARANTINE_FOLDER;
  if (action === "move_to_folder" || action === "label") return trimmed(folder) || undefined;
  return undefined;
}

export function decideRule(classification, builtInRules, customRules, { markAsReadDefault = false, markAsReadNoMatterWhat = false } = {}) {
  const c = classification ?? {};
  const custom =
    c.matchedCustomRuleId != null
      ? (customRules ?? []).find((r) => r?.enabled && String(r.id) === String(c.matchedCustomRuleId)) ?? null
      : null;
  const builtIn =
    (builtInRules ?? []).find((r) => r?.enabled && r.category === c.category && r.threshold <= (c.confidence ?? 0)) ?? null;
  let active = null;
  if (custom && builtIn) active = (c.customRuleConfidence ?? 0) >= (c.confidence ?? 0) ? custom : builtIn;
  else active = custom ?? builtIn;
  const ruleAction = active?.action ?? null;
  let markAsRead = !!markAsReadNoMatterWhat;
  if (active) markAsRead = !!markAsReadNoMatterWhat || (typeof active.markAsRead === "boolean" ? active.markAsRead : !!markAsReadDefault);
  return {
    activeRule: active,
    matchedRuleId: active?.id ?? null,
    activityAction: ruleAction ? (ACTIVITY_ACTION_WORDS[ruleAction] ?? ALLOWED_ACTION_WORD) : ALLOWED_ACTION_WORD,
    ruleAction,
    folder: ruleAction ? ruleTarget(ruleAction, active.folder) : undefined,
    markAsRead,
  };
}

export function actionThreshold(activeRule) {
  if (!activeRule) return 0;
  if (!isCustom(activeRule)) return activeRule.threshold ?? 0;
  return Number.isFinite(activeRule.threshold) ? activeRule.threshold : DEFAULT_CUSTOM_RULE_THRESHOLD;
}

export function actionConfidence(activeRule, classification) {
  if (isCustom(activeRule)) return classification?.customRuleConfidence ?? actionThreshold(activeRule);
  return classification?.confidence ?? 0;
}

// facts: {autoUnsubscribeEnabled, classification, resolution, unsubscribeLinks, from,
// groupKey, unsubscribeProtection}
export function shouldAutoUnsubscribe(f) {
  if (!f?.autoUnsubscribeEnabled) return false;
  if (!isUnsubscribeEligible(f.classification?.category)) return false;
  if (!f.resolution?.ruleAction) return false;
  if (actionConfidence(f.resolution.activeRule, f.classification) < actionThreshold(f.resolution.activeRule)) return false;
  if (!(Array.isArray(f.unsubscribeLinks) && f.unsubscribeLinks.some((l) => trimmed(l) !== ""))) return false;
  if (f.groupKey && matchesProtection(f.groupKey, f.unsubscribeProtection)) return false;
  return !matchesProtection(f.from, f.unsubscribeProtection);
}

export function toMailAction(ruleAction, folder) {
  if (ruleAction === "trash" || ruleAction === "archive" || ruleAction === "quarantine") return { type: ruleAction };
  if (ruleAction === "move_to_folder") return trimmed(folder) ? { type: ruleAction, folder: trimmed(folder) } : null;
  if (ruleAction === "label") return trimmed(folder) ? { type: "label", label: trimmed(folder) } : null;
  return null;
}

export function planActions({ ruleAction, folder, markAsRead, shouldUnsubscribe, postUnsubscribeAction, postUnsubscribeFolder }) {
  const plan = [];
  const post = shouldUnsubscribe && postUnsubscribeAction ? toMailAction(postUnsubscribeAction, postUnsubscribeFolder) : null;
  // A post-unsubscribe action that names no usable target leaves the rule's own action in place.
  const ruleMail = toMailAction(ruleAction, folder);
  if (!post && ruleMail) plan.push(ruleMail);
  if (markAsRead) plan.push({ type: "mark_as_read" });
  if (shouldUnsubscribe) plan.push(post ? { type: "unsubscribe", postAction: post } : { type: "unsubscribe" });
  return plan;
}

export { isCustom as isCustomRule, checkRuleConstraints };
