// Rule packs: ready-made configurations that change built-in rules and add custom rules.
// Packs stack; where two touch the same rule the one higher in the stack wins, and every
// pack that touched it is kept as provenance so the Rules page can say who won. Stored
// rules never keep pack values: they are laid over at read time and taken back out here.
import { ACTION_LABELS, DEFAULT_CUSTOM_RULE_THRESHOLD } from "./vocabulary.js";

export const PACK_FIELDS = Object.freeze(["enabled", "threshold", "action", "folder", "markAsRead"]);

const o = (category, threshold, action, folder) =>
  folder === undefined ? { category, enabled: true, threshold, action } : { category, enabled: true, threshold, action, folder };

const FAMILY_SCHOOL_RULE =
  "School communication about the recipient's child: a message from a school, school district, teacher, principal, counselor, PTA/PTO, or an education/parent portal (e.g. ParentSquare, PowerSchool, Blackbaud, Montessori) about schedules, grades or report cards, testing, registration or enrollment, permission slips, class or team photos, homework, supplies or books, school events, closures, dismissal or bus changes, or reminders. Includes replies within an ongoing school thread. Does NOT include general marketing from education vendors.";

export const RULE_PACKS = Object.freeze([
  {
    id: "clean_inbox_basics",
    name: "Clean Inbox Basics",
    description: "Enables all four core filters at conservative, low false-positive thresholds.",
    audience: "General users who want a cleaner inbox with minimal setup",
    ruleOverrides: [o("cold_email", 85, "archive"), o("newsletter", 75, "archive"), o("spam", 90, "trash"), o("marketing", 80, "archive")],
  },
  {
    id: "recruiter_shield",
    name: "Recruiter Shield",
    description: "Archives job recruiter and headhunter outreach automatically.",
    audience: "Engineers, founders, and professionals who get frequent recruiter spam",
    ruleOverrides: [o("recruiter", 75, "archive")],
  },
  {
    id: "conference_spam_killer",
    name: "Conference Spam Killer",
    description: "Silences conference invitations and academic event marketing.",
    audience: "Academics, physicians, executives, and anyone on conference mailing lists",
    ruleOverrides: [o("conference_spam", 70, "archive")],
  },
  {
    id: "startup_founder",
    name: "Startup Founder Pack",
    description: "Filters AI-generated partnership spam and fundraising solicitations.",
    audience: "Founders, VCs, and startup operators",
    ruleOverrides: [o("fake_personalization", 80, "trash"), o("fundraising", 75, "archive")],
  },
  {
    id: "physician",
    name: "Physician Pack",
    description: "Handles conference invites, pharma affiliate marketing, and recruiter noise.",
    audience: "Physicians, nurses, and healthcare professionals",
    ruleOverrides: [o("conference_spam", 70, "archive"), o("affiliate_marketing", 70, "archive"), o("recruiter", 80, "archive")],
  },
  {
    id: "commerce_organizer",
    name: "Commerce Organizer",
    description: "Moves purchase receipts, invoices, and billing emails to a Commerce folder, out of your inbox.",
    audience: "Online shoppers and anyone who needs to track purchases and billing",
    ruleOverrides: [o("commerce", 70, "move_to_folder", "Commerce")],
  },
  {
    id: "shipping_organizer",
    name: "Shipping Organizer",
    description: "Moves shipping notifications, package tracking, and delivery updates to a Shipping folder, out of your inbox.",
    audience: "Anyone who receives packages and wants tracking emails in one place",
    ruleOverrides: [o("shipping", 70, "move_to_folder", "Shipping")],
  },
  {
    id: "security_organizer",
    name: "Security Organizer",
    description:
      "Moves one-time passwords, login verification codes, and security alerts to a Security folder, out of your inbox.",
    audience: "Anyone who uses two-factor authentication or wants security emails organized",
    ruleOverrides: [o("security_alert", 65, "move_to_folder", "Security")],
  },
  {
    id: "travel_organizer",
    name: "Travel Organizer",
    description:
      "Moves flight confirmations, hotel bookings, car rental reservations, and travel itineraries to a Travel folder, out of your inbox.",
    audience: "Frequent travelers who want all travel bookings in one place",
    ruleOverrides: [o("travel", 70, "move_to_folder", "Travel")],
  },
  {
    id: "finance_organizer",
    name: "Finance Organizer",
    description:
      "Moves bank alerts, transaction notifications, investment updates, and financial account activity to a Finance folder, out of your inbox.",
    audience: "Anyone who wants to keep bank and investment emails organized and quickly accessible",
    ruleOverrides: [o("finance", 72, "move_to_folder", "Finance")],
  },
  {
    id: "legal_organizer",
    name: "Legal Organizer",
    description:
      "Moves terms-of-service and privacy-policy updates, contracts and e-signature requests, and official government or regulatory notices to a Legal folder, out of your inbox.",
    audience: "Anyone who wants legal agreements, policy updates, and official notices kept together",
    ruleOverrides: [o("legal", 70, "move_to_folder", "Legal")],
  },
  {
    id: "health_organizer",
    name: "Health Organizer",
    description:
      "Moves patient-portal messages, medical records and lab results, appointment reminders, and pharmacy notifications to a Health folder, out of your inbox.",
    audience: "Anyone who wants healthcare and medical emails organized and easy to find",
    ruleOverrides: [o("health", 70, "move_to_folder", "Health")],
  },
  {
    id: "social_organizer",
    name: "Social Organizer",
    description:
      "Moves social-network notifications (LinkedIn, X, Instagram, Reddit, and more) to a Social folder, out of your inbox.",
    audience: "Anyone active on social platforms who wants activity alerts out of their primary inbox",
    ruleOverrides: [o("social", 70, "move_to_folder", "Social")],
  },
  {
    id: "developer_organizer",
    name: "Developer Organizer",
    description: "Moves GitHub, CI/CD, error-monitoring, and issue-tracker notifications to a Dev folder, out of your inbox.",
    audience: "Engineers who want code and build notifications organized separately",
    ruleOverrides: [o("dev_notifications", 70, "move_to_folder", "Dev")],
  },
  {
    id: "calendar_organizer",
    name: "Calendar Organizer",
    description: "Moves meeting invitations, RSVPs, and scheduling messages to a Calendar folder, out of your inbox.",
    audience: "Anyone who wants invites and scheduling mail grouped in one place",
    ruleOverrides: [o("calendar", 70, "move_to_folder", "Calendar")],
  },
  {
    id: "developer_pack",
    name: "Developer Pack",
    description:
      "Files GitHub, CI, and monitoring notifications into a Dev folder, and archives recruiter and conference-invite noise.",
    audience: "Software engineers drowning in code notifications and recruiter outreach",
    ruleOverrides: [o("dev_notifications", 70, "move_to_folder", "Dev"), o("recruiter", 75, "archive"), o("conference_spam", 70, "archive")],
  },
  {
    id: "family",
    name: "Family Pack",
    description:
      "Files school mail into a School folder and other family and kids' activity mail into a Family folder, out of your inbox.",
    audience: "Parents managing school, childcare, kids' activities, and family accounts",
    ruleOverrides: [o("family", 70, "move_to_folder", "Family")],
    customRules: [{ description: FAMILY_SCHOOL_RULE, action: "move_to_folder", folder: "School", threshold: 70 }],
  },
  {
    id: "minimalist",
    name: "Minimalist Pack",
    description:
      "Only real people reach your inbox: archives cold outreach, marketing, and newsletters, trashes spam, and files social-network noise into a Social folder.",
    audience: "Inbox-zero seekers who want everything but human mail out of the way",
    ruleOverrides: [
      o("cold_email", 80, "archive"),
      o("marketing", 75, "archive"),
      o("newsletter", 70, "archive"),
      o("spam", 85, "trash"),
      o("social", 70, "move_to_folder", "Social"),
    ],
  },
]);

const PACKS_BY_ID = new Map(RULE_PACKS.map((p) => [p.id, p]));
export const packById = (id) => PACKS_BY_ID.get(id) ?? null;

const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function packFields(rule) {
  const out = {};
  for (const f of PACK_FIELDS) if (rule?.[f] !== undefined) out[f] = rule[f];
  return out;
}

function withoutPackState(rule) {
  if (!isObj(rule) || !("packState" in rule)) return rule;
  const { packState: _dropped, ...rest } = rule;
  return rest;
}

const folderText = (v) => (typeof v === "string" ? v : "");

export function changeTexts(before, after) {
  const out = [];
  if (Boolean(before.enabled) !== Boolean(after.enabled)) out.push(after.enabled ? "enabled" : "disabled");
  if (before.threshold !== after.threshold && after.threshold !== undefined) {
    out.push(Number(after.threshold) > Number(before.threshold) ? "less aggressive filtering" : "more aggressive filtering");
  }
  if (before.action !== after.action && after.action !== undefined) {
    out.push(`action changed to ${ACTION_LABELS[after.action] ?? after.action}`);
  }
  if (folderText(before.folder) !== folderText(after.folder)) {
    out.push(folderText(after.folder) ? `folder set to ${after.folder}` : "folder cleared");
  }
  if (before.markAsRead !== after.markAsRead) {
    if (after.markAsRead === undefined) out.push("mark-as-read reset to global");
    else out.push(after.markAsRead ? "mark as read enabled" : "mark as read disabled");
  }
  return out;
}

export function packRuleSignature(customRule) {
  const description = String(customRule?.description ?? "").trim().toLowerCase();
  const folder = typeof customRule?.folder === "string" ? customRule.folder.trim().toLowerCase() : "";
  return [description, customRule?.action ?? "", folder].join("\u241F");
}

function derivedRule(pack, order, customRule) {
  const signature = packRuleSignature(customRule);
  const rule = {
    id: `pack_${pack.id}_${signature}`,
    description: customRule.description,
    action: customRule.action,
    enabled: true,
    threshold: typeof customRule.threshold === "number" ? customRule.threshold : DEFAULT_CUSTOM_RULE_THRESHOLD,
    sourcePackId: pack.id,
    sourcePackName: pack.name,
    sourcePackOrder: order,
    sourceSignature: signature,
  };
  if (customRule.folder !== undefined) rule.folder = customRule.folder;
  return rule;
}

export function stackOf(appliedPackIds) {
  const out = [];
  for (const id of Array.isArray(appliedPackIds) ? appliedPackIds : []) {
    if (PACKS_BY_ID.has(id) && !out.includes(id)) out.push(id);
  }
  return out;
}

export function applyRulePacks(rules, appliedPackIds) {
  const stack = stackOf(appliedPackIds);
  const working = (Array.isArray(rules) ? rules : []).map(withoutPackState);
  const byCategory = new Map(); // category -> contributions
  const bySignature = new Map(); // signature -> [{packId, order, rule}]

  stack.forEach((packId, order) => {
    const pack = PACKS_BY_ID.get(packId);
    for (const ov of pack.ruleOverrides) {
      const index = working.findIndex((r) => isObj(r) && r.category === ov.category);
      if (index < 0) continue;
      const before = packFields(working[index]);
      const laid = { enabled: ov.enabled };
      for (const f of ["threshold", "action", "folder"]) if (ov[f] !== undefined) laid[f] = ov[f];
      const after = { ...before, ...laid };
      const list = byCategory.get(ov.category) ?? [];
      list.push({ packId, packName: pack.name, order, changes: changeTexts(before, after), before, after });
      byCategory.set(ov.category, list);
      working[index] = { ...working[index], ...laid };
    }
    for (const cr of pack.customRules ?? []) {
      const rule = derivedRule(pack, order, cr);
      const list = bySignature.get(rule.sourceSignature) ?? [];
      list.push({ packId, order, rule });
      bySignature.set(rule.sourceSignature, list);
    }
  });

  const effectiveRules = working.map((rule) => {
    const contributions = isObj(rule) ? byCategory.get(rule.category) : undefined;
    if (!contributions) return rule;
    const first = contributions[0];
    return {
      ...rule,
      ...first.after,
      packState: {
        activePackIds: [...stack],
        winningPackId: first.packId,
        contributions,
        baseline: first.before,
        effective: first.after,
      },
    };
  });

  const derivedCustomRules = [...bySignature.values()].map((list) => list[0].rule);

  const labelOf = (category) => working.find((r) => isObj(r) && r.category === category)?.label ?? category;
  const packSummaries = RULE_PACKS.map((pack) => {
    const order = stack.indexOf(pack.id);
    const active = order >= 0;
    const categories = [];
    const customRules = [];
    if (active) {
      for (const ov of pack.ruleOverrides) {
        const contributions = byCategory.get(ov.category) ?? [];
        const mine = contributions.find((c) => c.packId === pack.id);
        if (!mine || mine.changes.length === 0) continue;
        const winner = contributions[0];
        const applied = winner.packId === pack.id;
        categories.push({
          category: ov.category,
          label: labelOf(ov.category),
          changes: mine.changes,
          status: applied ? "applied" : "overridden",
          overriddenBy: applied ? undefined : winner.packName,
        });
      }
      for (const cr of pack.customRules ?? []) {
        const signature = packRuleSignature(cr);
        const list = bySignature.get(signature) ?? [];
        if (!list.some((c) => c.packId === pack.id)) continue;
        const applied = list[0].packId === pack.id;
        customRules.push({
          signature,
          description: cr.description,
          status: applied ? "applied" : "overridden",
          overriddenBy: applied ? undefined : PACKS_BY_ID.get(list[0].packId).name,
        });
      }
    }
    const parts = [...categories, ...customRules];
    const anyApplied = parts.some((p) => p.status === "applied");
    const anyOverridden = parts.some((p) => p.status === "overridden");
    let state = "inactive";
    if (active) state = anyOverridden ? (anyApplied ? "conflicted" : "overridden") : "applied";
    return {
      id: pack.id,
      name: pack.name,
      description: pack.description,
      audience: pack.audience,
      active,
      order: active ? order + 1 : null,
      state,
      categories,
      customRules,
    };
  });

  const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const stackState = {
    appliedPackIds: [...stack],
    ruleProvenance: [...byCategory.entries()]
      .sort(([a], [b]) => byText(a, b))
      .map(([category, list]) => ({ category, packIds: list.map((c) => c.packId), winningPackId: list[0].packId })),
    customRuleProvenance: [...bySignature.entries()]
      .sort(([a], [b]) => byText(a, b))
      .map(([signature, list]) => ({ signature, packIds: list.map((c) => c.packId), winningPackId: list[0].packId })),
  };

  return { effectiveRules, derivedCustomRules, packSummaries, stackState };
}

// A value still equal to what the pack set goes back to what it was before the pack; a
// value the user changed since stays.
export function stripPackEffects(rules) {
  return (Array.isArray(rules) ? rules : []).map((rule) => {
    if (!isObj(rule) || !isObj(rule.packState)) return withoutPackState(rule);
    const ps = rule.packState;
    const baseline = isObj(ps.baseline) ? ps.baseline : {};
    const effective = isObj(ps.effective) ? ps.effective : isObj(ps.applied) ? ps.applied : baseline;
    const out = withoutPackState(rule);
    for (const f of PACK_FIELDS) {
      if (!(f in effective)) continue;
      if (out[f] === effective[f] && effective[f] !== baseline[f]) {
        if (baseline[f] === undefined) delete out[f];
        else out[f] = baseline[f];
      }
    }
    return out;
  });
}

export function packIdsFromRules(rules) {
  const out = [];
  const add = (id) => {
    if (typeof id === "string" && !out.includes(id)) out.push(id);
  };
  for (const rule of Array.isArray(rules) ? rules : []) {
    const ps = isObj(rule) ? rule.packState : null;
    if (!isObj(ps)) continue;
    if (Array.isArray(ps.activePackIds) && ps.activePackIds.length > 0) ps.activePackIds.forEach(add);
    else if (Array.isArray(ps.contributions) && ps.contributions.length > 0) ps.contributions.forEach((c) => add(c?.packId));
    else add(ps.packId);
  }
  return out;
}

// ---- per-rule overrides, applied after the packs ---------------------------------------

export function normalizeOverrides(overrides) {
  const out = {};
  if (!isObj(overrides)) return out;
  for (const [id, entry] of Object.entries(overrides)) {
    if (!isObj(entry)) continue;
    const kept = packFields(entry);
    if (Object.keys(kept).length > 0) out[id] = kept;
  }
  return out;
}

export function setRuleOverride(overrides, ruleId, fields) {
  const current = isObj(overrides) ? overrides : {};
  return normalizeOverrides({ ...current, [ruleId]: { ...(current[ruleId] ?? {}), ...fields } });
}

export function removeRuleOverride(overrides, ruleId) {
  const next = { ...normalizeOverrides(overrides) };
  delete next[ruleId];
  return next;
}

export function applyRuleOverrides(rules, overrides) {
  const all = isObj(overrides) ? overrides : {};
  return (Array.isArray(rules) ? rules : []).map((rule) => {
    const ov = isObj(rule) ? all[rule.id] : undefined;
    if (!isObj(ov)) return rule;
    const { folder, ...rest } = packFields(ov);
    const merged = { ...rule, ...rest };
    if (folder) merged.folder = folder;
    return merged;
  });
}

// ---- stack edits -----------------------------------------------------------------------

export function movePack(ids, id, direction) {
  const list = [...(Array.isArray(ids) ? ids : [])];
  const i = list.indexOf(id);
  const j = direction === "up" ? i - 1 : direction === "down" ? i + 1 : -1;
  if (i < 0 || j < 0 || j >= list.length) return list;
  [list[i], list[j]] = [list[j], list[i]];
  return list;
}

export function togglePack(ids, id) {
  const list = Array.isArray(ids) ? ids : [];
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

export function removePack(ids, id) {
  return (Array.isArray(ids) ? ids : []).filter((x) => x !== id);
}
