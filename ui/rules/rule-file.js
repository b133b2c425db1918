// The rules file: the whole rule configuration in one JSON file that can be shared and
// read back. It is outside input, so every field is checked before anything replaces the
// stored state, and every error names the field that failed.
import { DEFAULT_TRIAGE_SETTINGS, RULE_ACTIONS } from "./vocabulary.js";
import { CONSTRAINT_MEMBERS } from "../app/page-state.js";
import { applyRulePacks, normalizeOverrides, packIdsFromRules, stripPackEffects } from "./packs.js";
import { saveDownload } from "../app/download.js";

export const RULE_FILE_VERSION = 5;
export const RULE_FILE_NAME = "tovrand-rules.json";
export const RULE_FILE_TYPE = "application/json";
const TEXT_LIMIT = 255;
const DESCRIPTION_LIMIT = 2000;

const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export function buildRuleFile(rules, customRules, appliedPackIds, overrides, settings, allowlist, blockedDomains, now = new Date()) {
  const base = stripPackEffects(rules);
  const stack = Array.isArray(appliedPackIds) && appliedPackIds.length > 0 ? appliedPackIds : packIdsFromRules(rules);
  const { stackState } = applyRulePacks(base, stack);
  return {
    version: RULE_FILE_VERSION,
    exportedAt: now.toISOString(),
    rules: base,
    customRules,
    appliedPackIds: stackState.appliedPackIds,
    ruleOverrides: normalizeOverrides(overrides),
    rulePackState: stackState,
    settings,
    allowlist,
    blockedDomains,
  };
}

// The file's text; the caller offers it as a download.
export function exportRuleFile(rules, customRules, appliedPackIds, overrides, settings, allowlist, blockedDomains, now) {
  return JSON.stringify(
    buildRuleFile(rules, customRules, appliedPackIds, overrides, settings, allowlist, blockedDomains, now),
    null,
    2,
  );
}

const fail = (text) => {
  throw new Error(`Invalid rule file: ${text}`);
};

function checkText(value, field, limit = TEXT_LIMIT, allowControl = false) {
  if (value === undefined || value === null) return;
  if (typeof value !== "string") fail(`${field} must be text.`);
  if (!allowControl && CONTROL.test(value)) fail(`${field} contains control characters and was rejected.`);
  if (value.length > limit) fail(`${field} is longer than ${limit} characters.`);
}

function checkAction(value, field) {
  if (value === undefined) return;
  if (!RULE_ACTIONS.includes(value)) fail(`${field} is not a supported action.`);
}

function checkThreshold(value, field) {
  if (value === undefined) return;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || value > 100) {
    fail(`${field} must be a number between 0 and 100.`);
  }
}

const BOOLEAN_SETTINGS = [
  "markAsReadByDefault",
  "markAsReadNoMatterWhat",
  "autoUnsubscribeByDefault",
  "spamhausEnabled",
  "gmailApplyActionsToThread",
];
const FAILURE_ACTIONS = ["leave", "trash"];

// Only the known settings with their own types: a file cannot plant other keys.
function readSettings(settings) {
  if (!isObj(settings)) fail("settings is not an object.");
  const out = { ...DEFAULT_TRIAGE_SETTINGS };
  for (const key of BOOLEAN_SETTINGS) {
    const v = settings[key];
    if (v === undefined) continue;
    if (typeof v !== "boolean") fail(`settings ${key} must be true or false.`);
    out[key] = v;
  }
  const post = settings.postUnsubscribeAction;
  if (post !== undefined) {
    if (post !== null) checkAction(post, "settings postUnsubscribeAction");
    out.postUnsubscribeAction = post;
  }
  checkText(settings.postUnsubscribeFolder, "settings postUnsubscribeFolder");
  if (settings.postUnsubscribeFolder !== undefined) out.postUnsubscribeFolder = settings.postUnsubscribeFolder;
  const onFailure = settings.unsubscribeFailureAction;
  if (onFailure !== undefined) {
    if (!FAILURE_ACTIONS.includes(onFailure)) fail("settings unsubscribeFailureAction is not a supported action.");
    out.unsubscribeFailureAction = onFailure;
  }
  // Thread-wide actions are never switched on by a shared file.
  out.gmailApplyActionsToThread = false;
  return out;
}

function readDomainList(list, name) {
  if (!Array.isArray(list)) fail(`${name} is not a list.`);
  return list.map((entry, i) => {
    if (!isObj(entry)) fail(`${name} entry ${i} is not an object.`);
    checkText(entry.id, `${name} entry ${i} id`);
    checkText(entry.domain, `${name} entry ${i} domain`);
    if (typeof entry.id !== "string" || typeof entry.domain !== "string") fail(`${name} entry ${i} is missing id or domain.`);
    return { id: entry.id, domain: entry.domain };
  });
}

// Constraints are extracted again from the description, and a pack's rule becomes the
// user's own, so none of those fields are taken from the file.
const DROPPED_CUSTOM_MEMBERS = new Set([
  ...CONSTRAINT_MEMBERS,
  "constraintSourceDescription",
  "sourcePackId",
  "sourcePackName",
  "sourcePackOrder",
  "sourceSignature",
]);

function readCustomRule(rule, i) {
  if (!isObj(rule)) throw new Error(`Invalid rule file: custom rule ${i} is not an object.`);
  const field = (name) => `custom rule ${i} ${name}`;
  checkText(rule.folder, field("folder"));
  checkText(rule.id, field("id"));
  checkText(rule.title, field("title"));
  if (typeof rule.description !== "string") fail(`${field("description")} must be text.`);
  checkText(rule.description, field("description"), DESCRIPTION_LIMIT, true);
  checkAction(rule.action, field("action"));
  checkThreshold(rule.threshold, field("threshold"));
  const out = {};
  for (const [k, v] of Object.entries(rule)) if (!DROPPED_CUSTOM_MEMBERS.has(k)) out[k] = v;
  return out;
}

export function parseRuleFile(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new Error("Invalid JSON format.");
  }
  const version = data?.version;
  if (
    !isObj(data) ||
    typeof version !== "number" ||
    !(version >= 1 && version <= RULE_FILE_VERSION) ||
    !Array.isArray(data.rules) ||
    !Array.isArray(data.customRules)
  ) {
    throw new Error("Unrecognized rule export format.");
  }

  data.rules.forEach((rule, i) => {
    if (!isObj(rule)) fail(`rule ${i} is not an object.`);
    for (const name of ["folder", "label", "id", "category"]) checkText(rule[name], `rule ${i} ${name}`);
    checkAction(rule.action, `rule ${i} action`);
    checkThreshold(rule.threshold, `rule ${i} threshold`);
  });
  const customRules = data.customRules.map(readCustomRule);

  let ruleOverrides = {};
  if (data.ruleOverrides !== undefined) {
    if (!isObj(data.ruleOverrides)) fail("ruleOverrides is not an object.");
    for (const [id, entry] of Object.entries(data.ruleOverrides)) {
      if (entry === null) continue;
      if (!isObj(entry)) fail(`ruleOverrides.${id} is not an object.`);
      checkText(entry.folder, `ruleOverrides.${id} folder`);
      checkAction(entry.action, `ruleOverrides.${id} action`);
      checkThreshold(entry.threshold, `ruleOverrides.${id} threshold`);
    }
    ruleOverrides = normalizeOverrides(data.ruleOverrides);
  }

  const result = {
    rules: stripPackEffects(data.rules),
    customRules,
    appliedPackIds:
      Array.isArray(data.appliedPackIds) && data.appliedPackIds.every((id) => typeof id === "string")
        ? [...data.appliedPackIds]
        : packIdsFromRules(data.rules),
    ruleOverrides,
    rulePackState: data.rulePackState,
  };
  if (data.settings !== undefined) result.settings = readSettings(data.settings);
  if (data.allowlist !== undefined) result.allowlist = readDomainList(data.allowlist, "allowlist");
  if (data.blockedDomains !== undefined) result.blockedDomains = readDomainList(data.blockedDomains, "blockedDomains");
  return result;
}

// Offers the text as a file in the Downloads folder; resolves with the name written.
export function downloadRuleFile(text, doc = globalThis.document) {
  return saveDownload(text, RULE_FILE_NAME, RULE_FILE_TYPE, doc);
}
