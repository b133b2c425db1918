// Local storage access that never throws: a missing key, text that is not JSON or a
// storage error gives the default; a failed write is ignored.

export function readStoredText(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStoredText(key, text) {
  try {
    globalThis.localStorage?.setItem(key, text);
  } catch {
    /* storage full or unavailable: the value lives on in memory only */
  }
}

export function readStoredJson(key, fallback) {
  const text = readStoredText(key);
  if (text == null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function writeStoredJson(key, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  if (text !== undefined) writeStoredText(key, text);
}

export function isPlainObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// The page's local-storage keys.
export const KEYS = Object.freeze({
  modelConfig: "tovrand:modelConfig",
  modelConfigValidated: "tovrand:modelConfigValidated",
  settings: "tovrand:settings",
  rules: "tovrand:rules",
  appliedPackIds: "tovrand:appliedPackIds",
  rulePackState: "tovrand:rulePackState",
  ruleOverrides: "tovrand:ruleOverrides",
  customRules: "tovrand:customRules",
  allowlist: "tovrand:allowlist",
  blockedDomains: "tovrand:blockedDomains",
  unsubscribeProtection: "tovrand:unsubscribeProtection",
  unsubscribedSenders: "tovrand:unsubscribedSenders",
  unsubscribedHistory: "tovrand:unsubscribedHistory",
  onboardingComplete: "tovrand:onboardingComplete",
  diagnosticsEnabled: "tovrand:diagnosticsEnabled",
  briefingsNewBadgeDismissed: "tovrand:briefingsNewBadgeDismissed",
  contactsStateFilter: "tovrand:contacts:stateFilter",
  contactsSortKey: "tovrand:contacts:sortKey",
  contactsSortDir: "tovrand:contacts:sortDir",
  contactsSourcesExpanded: "tovrand:contacts:sourcesExpanded",
});
