// The calibration of the onboarding review: the sample's senders grouped by what the rules
// would do, the packs that would catch mail left in the inbox, and threshold moves learned
// from what the user kept or wanted filtered.
import { makeDefaultRules } from "./vocabulary.js";
import { RULE_PACKS } from "./packs.js";
import { angledMatch, firstRunWithInnerAt } from "../mail/header-address.js";

export const TUNING = Object.freeze({
  margin: 3,
  kUp: 2,
  kDownArchive: 6,
  kDownMove: 3,
  raiseStepCap: 10,
  lowerStepCap: 5,
  ceiling: 95,
  floorArchive: 65,
  floorMove: 60,
  minRaiseEvidence: 1,
  minLowerEvidence: 2,
  belowDefaultEvidence: 3,
});
const MAX_SAMPLE_SUBJECTS = 3;
const MAX_SAMPLE_SENDERS = 4;
const MIN_PACK_RECORDS = 3;

const text = (v) => (typeof v === "string" ? v : "");

export function senderAddressOf(from) {
  const raw = text(from);
  const angled = angledMatch(raw);
  const address = angled ? angled[1] : (firstRunWithInnerAt(raw, `<>"',;`));
  return address.trim().toLowerCase();
}

export function senderKeyOf(from) {
  return (senderAddressOf(from) || text(from)).trim().toLowerCase();
}

const domainOf = (from) => {
  const a = senderAddressOf(from);
  const at = a.lastIndexOf("@");
  return at >= 0 ? a.slice(at + 1) : "";
};

// The most frequent value; a tie goes to the value seen first.
function mostFrequent(values) {
  const counts = new Map();
  for (const v of values) counts.set(v, (counts.get(v) ?? 0) + 1);
  let best;
  let bestCount = 0;
  for (const [v, c] of counts) {
    if (c > bestCount) {
      best = v;
      bestCount = c;
    }
  }
  return best;
}

function groupBy(records, filtered) {
  const groups = new Map();
  for (const r of records) {
    const key = senderKeyOf(r.from);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  const out = [...groups.entries()].map(([senderKey, list]) => {
    const group = {
      senderKey,
      senderDomain: domainOf(list[0].from),
      displayFrom: text(list[0].from),
      count: list.length,
      category: mostFrequent(list.map((r) => r.category)),
      sampleSubjects: list.map((r) => text(r.subject)).filter((s) => s.trim() !== "").slice(0, MAX_SAMPLE_SUBJECTS),
      records: list,
    };
    if (filtered) {
      group.action = mostFrequent(list.map((r) => r.ruleAction));
      group.ruleLabel = list.find((r) => text(r.ruleLabel) !== "")?.ruleLabel ?? group.category;
    }
    return group;
  });
  return out.sort((a, b) => b.count - a.count || (a.senderKey < b.senderKey ? -1 : a.senderKey > b.senderKey ? 1 : 0));
}

export const groupFilteredSenders = (records) => groupBy((records ?? []).filter((r) => r?.ruleAction), true);
export const groupAllowedSenders = (records) => groupBy((records ?? []).filter((r) => r && !r.ruleAction), false);

export function suggestRulePacks(records, appliedPackIds) {
  const applied = new Set(appliedPackIds ?? []);
  const byCategory = new Map();
  for (const r of (records ?? []).filter((x) => x && !x.ruleAction)) {
    if (!byCategory.has(r.category)) byCategory.set(r.category, []);
    byCategory.get(r.category).push(r);
  }
  const out = [];
  for (const pack of RULE_PACKS) {
    if (applied.has(pack.id)) continue;
    const categories = [...new Set(pack.ruleOverrides.filter((o) => o.enabled !== false).map((o) => o.category))];
    const collected = [];
    let primary = null;
    let primaryCount = 0;
    for (const c of categories) {
      const list = byCategory.get(c) ?? [];
      collected.push(...list);
      if (list.length > primaryCount) {
        primary = c;
        primaryCount = list.length;
      }
    }
    if (collected.length < MIN_PACK_RECORDS) continue;
    const seen = new Set();
    const sampleSenders = [];
    for (const r of collected) {
      const sender = senderAddressOf(r.from) || text(r.from);
      const key = sender.trim().toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      sampleSenders.push(sender);
      if (sampleSenders.length === MAX_SAMPLE_SENDERS) break;
    }
    out.push({
      packId: pack.id,
      packName: pack.name,
      primaryCategory: primary,
      count: collected.length,
      sampleSenders,
      corrections: collected.map((r) => ({ category: r.category, confidence: r.confidence })),
    });
  }
  return out.sort((a, b) => b.count - a.count || (a.packId < b.packId ? -1 : a.packId > b.packId ? 1 : 0));
}

// Evidence from the review's choices: a filtered message the user kept is a false positive,
// one not kept a true positive; a message of an accepted pack is a false negative.
export function buildThresholdEvidence(filteredGroups, keptSenderKeys, acceptedPackSuggestions) {
  const kept = new Set(keptSenderKeys ?? []);
  const evidence = [];
  for (const g of filteredGroups ?? []) {
    const kind = kept.has(g.senderKey) ? "false_positive" : "true_positive";
    for (const r of g.records) evidence.push({ category: r.category, confidence: r.confidence, kind });
  }
  for (const s of acceptedPackSuggestions ?? []) {
    for (const c of s.corrections) evidence.push({ category: c.category, confidence: c.confidence, kind: "false_negative" });
  }
  return evidence;
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const plural = (n) => (n === 1 ? " message" : " messages");

export function suggestThresholds(evidence, rules) {
  const defaults = new Map(makeDefaultRules().map((r) => [r.category, r.threshold]));
  const out = [];
  for (const rule of rules ?? []) {
    const mine = (evidence ?? []).filter((e) => e.category === rule.category);
    if (mine.length === 0) continue;
    const current = rule.threshold;
    const floor = rule.action === "move_to_folder" ? TUNING.floorMove : TUNING.floorArchive;
    const fp = mine.filter((e) => e.kind === "false_positive").map((e) => e.confidence);
    const tp = mine.filter((e) => e.kind === "true_positive").map((e) => e.confidence);
    const fn = mine.filter((e) => e.kind === "false_negative").map((e) => e.confidence);

    if (fp.length >= TUNING.minRaiseEvidence) {
      const g = Math.max(...fp);
      const b = tp.length > 0 ? Math.min(...tp) : null;
      if (b !== null && b <= g) continue;
      let target = g + TUNING.margin;
      if (b !== null) target = Math.min(target, b - 1);
      const n = fp.length;
      const step = clamp((target - current) * (n / (n + TUNING.kUp)), -TUNING.raiseStepCap, TUNING.raiseStepCap);
      const suggested = clamp(Math.round(current + step), floor, TUNING.ceiling);
      if (suggested > current) {
        out.push({
          category: rule.category,
          currentThreshold: current,
          suggestedThreshold: suggested,
          direction: "raise",
          supportingCount: n,
          reason: `${n}${plural(n)} you kept were classified ${rule.category} at up to ${g}%. Raising the threshold to ${suggested} filters this category less aggressively.`,
        });
      }
      continue;
    }

    if (rule.action !== "trash" && fn.length >= TUNING.minLowerEvidence) {
      const k = rule.action === "move_to_folder" ? TUNING.kDownMove : TUNING.kDownArchive;
      const g = Math.min(...fn);
      const m = fn.length;
      const step = clamp((g - TUNING.margin - current) * (m / (m + k)), -TUNING.lowerStepCap, TUNING.lowerStepCap);
      let suggested = clamp(Math.round(current + step), floor, TUNING.ceiling);
      const shipped = defaults.get(rule.category);
      if (shipped !== undefined && suggested < shipped && m < TUNING.belowDefaultEvidence) suggested = shipped;
      if (suggested < current) {
        out.push({
          category: rule.category,
          currentThreshold: current,
          suggestedThreshold: suggested,
          direction: "lower",
          supportingCount: m,
          reason: `${m}${plural(m)} you wanted filtered were classified ${rule.category} as low as ${g}%. Lowering the threshold to ${suggested} catches more of them.`,
        });
      }
    }
  }
  return out;
}
