// The Rules page's pure parts: search texts, group and action counts, pack phrases and the
// pack operations with the overrides they clear.
import { ACTION_LABELS, RULE_ACTIONS, makeDefaultRules } from "./vocabulary.js";
import { RULE_PACKS, packById, removeRuleOverride } from "./packs.js";
import { strengthOfThreshold } from "./strength.js";

export const SYSTEM_RULE_IDS = Object.freeze(["cold", "newsletter", "spam", "marketing"]);
export const groupOfRule = (rule) => (SYSTEM_RULE_IDS.includes(rule.id) ? "system" : "advanced");
export const spaced = (category) => String(category ?? "").replace(/_/g, " ");

function markText(value, globalOn) {
  if (value === true) return "mark as read";
  if (value === false) return "use global default";
  return globalOn === undefined ? "" : globalOn ? "mark as read" : "use global default";
}

export function builtInSearchText(rule) {
  return [
    rule.id,
    spaced(rule.category),
    rule.label,
    rule.threshold,
    rule.action,
    ACTION_LABELS[rule.action] ?? "",
    rule.folder ?? "",
    rule.enabled ? "enabled" : "disabled",
    markText(rule.markAsRead),
  ]
    .join(" ")
    .toLowerCase();
}

export function customSearchText(rule, globalMarkAsRead) {
  return [
    rule.id,
    rule.title ?? "",
    rule.description ?? "",
    rule.action,
    ACTION_LABELS[rule.action] ?? "",
    rule.folder ?? "",
    rule.enabled ? "enabled" : "disabled",
    markText(rule.markAsRead, !!globalMarkAsRead),
  ]
    .join(" ")
    .toLowerCase();
}

// What the Rules tab shows for a search, a group filter and an action filter.
export function filterRules({ builtIn, custom, query, groups, actions, globalMarkAsRead }) {
  const q = String(query ?? "").trim().toLowerCase();
  const matchesQuery = (text) => q === "" || text.includes(q);
  const actionOk = (r) => actions.size === 0 || actions.has(r.action);
  const groupOk = (g) => groups.size === 0 || groups.has(g);
  const shownBuiltIn = builtIn.filter((r) => groupOk(groupOfRule(r)) && actionOk(r) && matchesQuery(builtInSearchText(r)));
  const shownCustom = groupOk("custom") ? custom.filter((r) => actionOk(r) && matchesQuery(customSearchText(r, globalMarkAsRead))) : [];

  const groupTotals = {
    system: builtIn.filter((r) => groupOfRule(r) === "system").length,
    advanced: builtIn.filter((r) => groupOfRule(r) === "advanced").length,
    custom: custom.filter((r) => r.enabled !== false).length,
  };
  const shownInGroup = (g) =>
    g === "custom"
      ? custom.filter((r) => r.enabled !== false && actionOk(r) && matchesQuery(customSearchText(r, globalMarkAsRead))).length
      : builtIn.filter((r) => groupOfRule(r) === g && actionOk(r) && matchesQuery(builtInSearchText(r))).length;
  const groupCounts = Object.fromEntries(Object.keys(groupTotals).map((g) => [g, { shown: shownInGroup(g), total: groupTotals[g] }]));

  const inGroups = [...builtIn.filter((r) => groupOk(groupOfRule(r))), ...(groupOk("custom") ? custom : [])];
  const actionCounts = Object.fromEntries(
    RULE_ACTIONS.map((a) => {
      const all = inGroups.filter((r) => r.action === a);
      const shown = all.filter((r) => matchesQuery(r.description !== undefined ? customSearchText(r, globalMarkAsRead) : builtInSearchText(r)));
      return [a, { shown: shown.length, total: all.length }];
    }),
  );
  return { shownBuiltIn, shownCustom, groupCounts, actionCounts, total: builtIn.length + custom.length };
}

const ACTION_PHRASES = {
  archive: "archives it",
  trash: "moves it to trash",
  move_to_folder: "moves it to a folder",
  quarantine: "quarantines it",
  label: "applies a label",
};

export function packRulePhrase(override, ruleFolder) {
  const parts = [];
  if (typeof override.threshold === "number") parts.push(`filters at ${strengthOfThreshold(override.threshold)}%`);
  if (override.action) {
    let phrase = ACTION_PHRASES[override.action];
    if ((override.action === "quarantine" || override.action === "label") && ruleFolder) phrase += ` called ${ruleFolder}`;
    parts.push(phrase);
  }
  return parts.length > 0 ? parts.join(" and ") : "has no explicit threshold or action";
}

export function userOverridePhrase(override) {
  const parts = [];
  if (override.enabled !== undefined) parts.push(override.enabled ? "enabled" : "disabled");
  if (typeof override.threshold === "number") parts.push(`filters at ${strengthOfThreshold(override.threshold)}%`);
  if (override.action) parts.push(ACTION_PHRASES[override.action]);
  if (override.folder) parts.push(`folder "${override.folder}"`);
  if (override.markAsRead !== undefined) parts.push(override.markAsRead ? "mark as read" : "leave unread");
  return parts.join(", ");
}

// The rule ids whose category a pack configures.
export function ruleIdsOfPack(packId, rules) {
  const pack = packById(packId);
  if (!pack) return [];
  const categories = new Set(pack.ruleOverrides.map((o) => o.category));
  return rules.filter((r) => categories.has(r.category)).map((r) => r.id);
}

export function clearPackOverrides(overrides, packId, rules) {
  return ruleIdsOfPack(packId, rules).reduce((o, id) => removeRuleOverride(o, id), overrides);
}

export const defaultFolderOf = (ruleId) => makeDefaultRules().find((r) => r.id === ruleId)?.folder || "Tovrand";

export function packMatches(pack, query) {
  const q = String(query ?? "").trim().toLowerCase();
  return q === "" || `${pack.name} ${pack.description} ${pack.audience}`.toLowerCase().includes(q);
}

export const PACK_STATE_TEXT = {
  applied: "applied",
  conflicted: "partially overridden",
  overridden: "overridden by higher pack",
  inactive: "inactive",
};

export { RULE_PACKS };
