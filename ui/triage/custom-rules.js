// Whether a message matches the user's plain-English rules: first the structured
// constraints extracted once from each description, then a deterministic reading of the
// common phrasings, and only for what is left the model, in batches of eight whose answers
// are checked again before they count.
import { isAmbiguousFrom, stripQuotedStrings } from "../mail/addresses.js";
import { atSeparatedAddresses, headerAddress } from "../mail/header-address.js";
import { buildCustomRulesPrompt } from "./prompts.js";
import { callModelWithRetries, extractAllJsonObjects, logDebug } from "./model-calls.js";

export const MODEL_BATCH_SIZE = 8;
export const CUSTOM_RULES_REPLY_TOKENS = 200;

const str = (v) => (typeof v === "string" ? v : v == null ? "" : String(v));
const lower = (v) => str(v).toLowerCase();
const filled = (v) => typeof v === "string" && v.trim() !== "";
const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// ---- the sender of a From header ------------------------------------------------------

// Address and domain of a From header, read without its quoted display parts so a display
// name written like an address cannot pose as the sender.
export function fromAddressOf(from) {
  const address = headerAddress(stripQuotedStrings(from));
  const at = address.indexOf("@");
  return { address, domain: at >= 0 ? address.slice(at + 1) : "" };
}

function displayPartOf(from) {
  const s = str(from);
  const lt = s.indexOf("<");
  let part = (lt >= 0 ? s.slice(0, lt) : s).toLowerCase().trim();
  if (part.length >= 2 && part.startsWith('"') && part.endsWith('"')) part = part.slice(1, -1);
  return part.trim();
}

// Equal, a subdomain, or for a dotless constraint any label equal to it.
export function domainMatches(domain, constraint) {
  const d = lower(domain).trim();
  const c = lower(constraint).trim();
  if (!d || !c) return false;
  if (d === c || d.endsWith(`.${c}`)) return true;
  return !c.includes(".") && d.split(".").includes(c);
}

// ---- the sender constraint ------------------------------------------------------------

const QUOTED_ADDRESS = /'([^'\s@]+@[^'\s@]+)'/;
// ReDoS-checked: QUOTED_DOTTED and FROM_HOST read the user's own rule description.
const QUOTED_DOTTED = /'([^'\s@]*\.[^'\s@]*)'/;
// ReDoS-checked: the user's own rule description, as above.
const FROM_HOST =
  /\bfrom\b[^.'"]{0,60}?(?<![a-z0-9-])([a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+)/i;

export function senderConstraintOf(rule) {
  const sc = rule?.senderConstraint;
  if (sc === null) return null;
  if (isObj(sc) && (filled(sc.email) || filled(sc.domain) || filled(sc.displayName))) {
    return { email: filled(sc.email) ? sc.email : null, domain: filled(sc.domain) ? sc.domain : null, displayName: filled(sc.displayName) ? sc.displayName : null };
  }
  const description = str(rule?.description);
  // A quoted full address would be an e-mail constraint, which is never derived.
  if (QUOTED_ADDRESS.test(description)) return null;
  const dotted = QUOTED_DOTTED.exec(description);
  if (dotted) return { email: null, domain: dotted[1], displayName: null };
  const host = FROM_HOST.exec(description);
  if (host) return { email: null, domain: host[1].toLowerCase(), displayName: null };
  return null;
}

export function hasSenderConstraint(rule) {
  return senderConstraintOf(rule) !== null;
}

function senderFailure(from, sc) {
  if (isAmbiguousFrom(from)) return "sender.ambiguous_from";
  const { address, domain } = fromAddressOf(from);
  if (filled(sc.email) && address !== sc.email.trim().toLowerCase()) return `sender.email!=${sc.email}`;
  if (filled(sc.domain) && !domainMatches(domain, sc.domain)) return `sender.domain!=${sc.domain}`;
  if (filled(sc.displayName) && !displayPartOf(from).includes(sc.displayName.trim().toLowerCase())) {
    return `sender.displayName!=${sc.displayName}`;
  }
  return null;
}

export function senderMatchesRule(from, rule) {
  const sc = senderConstraintOf(rule);
  if (!sc) return true;
  return senderFailure(from, sc) === null;
}

// ---- structured constraints ----------------------------------------------------------

// Every run without blanks, "@", ",", "<" or ">" around one "@".
function addressesIn(header) {
  return atSeparatedAddresses(lower(header), ",<>");
}
const domainOfAddress = (a) => a.slice(a.indexOf("@") + 1);

function recipientFailure(prefix, header, c) {
  if (!isObj(c)) return null;
  if (filled(c.email) && !lower(header).includes(c.email.toLowerCase())) return `${prefix}.email!=${c.email}`;
  if (filled(c.domain)) {
    const d = c.domain.toLowerCase();
    if (!addressesIn(header).some((a) => domainOfAddress(a) === d || domainOfAddress(a).endsWith(`.${d}`))) {
      return `${prefix}.domain!=${c.domain}`;
    }
  }
  return null;
}

const containsFailure = (c, value, label) =>
  isObj(c) && filled(c.contains) && !lower(value).includes(c.contains.toLowerCase()) ? `${label}!~${c.contains}` : null;
const presenceFailure = (c, actual, label) =>
  isObj(c) && typeof c.present === "boolean" && actual !== c.present ? `${label}!=${c.present}` : null;

const attachmentsOf = (m) => (Array.isArray(m?.attachments) ? m.attachments.map(str) : []);
const linksOf = (m) => (Array.isArray(m?.unsubscribeLinks) ? m.unsubscribeLinks.filter(filled) : []);

export function evaluateRuleConstraints(rule, message) {
  const m = message ?? {};
  const checks = [
    () => (isObj(rule?.senderConstraint) && (filled(rule.senderConstraint.email) || filled(rule.senderConstraint.domain) || filled(rule.senderConstraint.displayName))
      ? senderFailure(m.from, rule.senderConstraint)
      : null),
    () => containsFailure(rule?.subjectConstraint, m.subject, "subject"),
    () => recipientFailure("to", m.to, rule?.recipientConstraint),
    () => recipientFailure("cc", m.cc, rule?.ccConstraint),
    () => containsFailure(rule?.listIdConstraint, m.listId, "listId"),
    () => containsFailure(rule?.bodyContainsConstraint, m.body, "body"),
    () => presenceFailure(rule?.hasUnsubscribeLinkConstraint, linksOf(m).length > 0, "unsubscribeLink.present"),
    () => presenceFailure(rule?.hasAttachmentConstraint, attachmentsOf(m).length > 0, "attachment.present"),
    () => {
      const c = rule?.attachmentNameConstraint;
      if (!isObj(c) || !filled(c.contains)) return null;
      const want = c.contains.toLowerCase();
      return attachmentsOf(m).some((a) => a.toLowerCase().includes(want)) ? null : `attachmentName!~${c.contains}`;
    },
    () => presenceFailure(rule?.inReplyToConstraint, str(m.inReplyTo).trim() !== "", "inReplyTo.present"),
    () => {
      const c = rule?.isDirectRecipientConstraint;
      return isObj(c) && typeof c.value === "boolean" && !!m.isAccountRecipient !== c.value ? `isDirectRecipient!=${c.value}` : null;
    },
    () => {
      const c = rule?.numRecipientsConstraint;
      if (!isObj(c)) return null;
      const n = Number(m.numRecipients) || 0;
      if (Number.isFinite(c.greaterThan) && n <= c.greaterThan) return `numRecipients<=${c.greaterThan}`;
      if (Number.isFinite(c.lessThan) && n >= c.lessThan) return `numRecipients>=${c.lessThan}`;
      return null;
    },
  ];
  for (const check of checks) {
    const failed = check();
    if (failed) return { ok: false, failed };
  }
  return { ok: true };
}

export function checkRuleConstraints(rule, message) {
  if (!senderMatchesRule(message?.from, rule)) return { ok: false, failed: "sender (description-derived)" };
  return evaluateRuleConstraints(rule, message);
}

// ---- the deterministic reading ----------------------------------------------------------

const stripEnds = (e) => e.replace(/^["'[]/, "").replace(/["'\]]$/, "");
const match = (confidence, reasoning) => ({ verdict: "match", confidence, reasoning });
const noMatch = (reason) => ({ verdict: "no_match", reason: `description:${reason}` });

// In testing order; the negative direct-recipient phrasings come before the positive ones.
const PATTERNS = [
  [/\bfrom\s+(?:\*\.)?([a-z0-9][a-z0-9.-]+\.[a-z]{2,})\b/i, (e, m) => (lower(m.from).includes(e) ? match(95, `From: ${str(m.from)}`) : noMatch(`from!~${e}`))],
  [/\bsent\s+to\s+([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})\b/i, (e, m) => (lower(m.to).includes(e) ? match(95, `To: ${str(m.to)}`) : noMatch(`to!~${e}`))],
  [/\bcc(?:'d)?(?:\s+to)?\s+([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})\b/i, (e, m) => (lower(m.cc).includes(e) ? match(95, `CC: ${str(m.cc)}`) : noMatch(`cc!~${e}`))],
  [/\bsubject\s+contains?\s+(?:["']([^"']+)["']|([^\s,'"]+))/i, (e, m) => (lower(m.subject).includes(e) ? match(95, `Subject: ${str(m.subject)}`) : noMatch(`subject!~${e}`)), true],
  [/\bbody\s+contains?\s+(?:["']([^"']+)["']|([^"'\s,]+))/i, (e, m) => (lower(m.body).includes(e) ? match(95, `Body contains: ${e}`) : noMatch(`body!~${e}`)), true],
  [/\blist[- ]?id\s+(?:contains?\s+)?["']?([^"'\s,]+)["']?/i, (e, m) => (lower(m.listId).includes(e) ? match(95, `List-ID: ${str(m.listId)}`) : noMatch(`listId!~${e}`))],
  [/\bhas\s+(?:a\s+)?list[- ]?id\b|\bis\s+a\s+mailing\s+list\b/i, (_, m) => (filled(m.listId) ? match(90, `List-ID: ${str(m.listId)}`) : noMatch("listId.present!=true"))],
  [/\bno\s+list[- ]?id\b|\bnot\s+(?:a\s+)?(?:mailing\s+)?list\b/i, (_, m) => (!filled(m.listId) ? match(90, "No List-ID") : noMatch("listId.present!=false"))],
  [/\bhas\s+(?:an?\s+)?unsubscribe\s+link\b|\bunsubscribe\s+link\s+(?:is\s+)?present\b/i, (_, m) => (linksOf(m).length > 0 ? match(90, "Has unsubscribe link") : noMatch("unsubscribeLink.present!=true"))],
  [/\bno\s+unsubscribe\s+link\b|\bwithout\s+(?:an?\s+)?unsubscribe\s+link\b/i, (_, m) => (linksOf(m).length === 0 ? match(90, "No unsubscribe link") : noMatch("unsubscribeLink.present!=false"))],
  [/\b(?:is\s+a\s+reply|in\s+reply\s+to|is\s+a\s+thread\s+reply)\b/i, (_, m) => (filled(m.inReplyTo) ? match(90, `In-Reply-To: ${str(m.inReplyTo)}`) : noMatch("inReplyTo.present!=true"))],
  [/\bnot\s+a\s+reply\b|\bno\s+in[- ]reply[- ]to\b|\boriginal\s+(?:email|message)\b/i, (_, m) => (!filled(m.inReplyTo) ? match(90, "Not a reply") : noMatch("inReplyTo.present!=false"))],
  [/\bhas\s+(?:an?\s+)?attachment\b|\bwith\s+(?:an?\s+)?attachment\b/i, (_, m) => (attachmentsOf(m).length > 0 ? match(90, `Attachments: ${attachmentsOf(m).join(", ")}`) : noMatch("attachment.present!=true"))],
  [/\bno\s+attachment\b|\bwithout\s+(?:an?\s+)?attachment\b/i, (_, m) => (attachmentsOf(m).length === 0 ? match(90, "No attachments") : noMatch("attachment.present!=false"))],
  [
    /\battachment(?:\s+name)?\s+(?:named?\s+|contains?\s+)?["']?([^"'\s,]+)["']?/i,
    (e, m) => {
      const hit = attachmentsOf(m).find((a) => a.toLowerCase().includes(e));
      return hit ? match(95, `Attachment: ${hit}`) : noMatch(`attachmentName!~${e}`);
    },
    false,
    (m) => Array.isArray(m.attachments),
  ],
  [/\bsender\s+(?:display\s+)?name\s+(?:is\s+|contains?\s+)?["']([^"']+)["']|\bfrom\s+["']([^"']+)["']/i, (e, m) => (displayPartOf(m.from).includes(e) ? match(90, `From display name: ${str(m.from)}`) : noMatch(`displayName!~${e}`))],
  [/\bnot\s+(?:sent\s+)?directly\s+to\s+me\b|\bnot\s+a\s+direct\s+recipient\b/i, (_, m) => (!m.isAccountRecipient ? match(90, "Not a direct To: recipient") : noMatch("isDirectRecipient!=false"))],
  [/\bsent\s+directly\s+to\s+me\b|\bdirect\s+recipient\b|\bin\s+(?:the\s+)?to\s+(?:field|header)\b/i, (_, m) => (m.isAccountRecipient ? match(90, "Direct To: recipient") : noMatch("isDirectRecipient!=true"))],
  [/\bmore\s+than\s+(\d+)\s+recipient/i, (e, m) => ((Number(m.numRecipients) || 0) > Number(e) ? match(90, `${Number(m.numRecipients) || 0} recipients`) : noMatch(`numRecipients<=${e}`))],
  [/\bfewer\s+than\s+(\d+)\s+recipient|\bonly\s+(\d+)\s+recipient/i, (e, m) => ((Number(m.numRecipients) || 0) < Number(e) ? match(90, `${Number(m.numRecipients) || 0} recipients`) : noMatch(`numRecipients>=${e}`))],
];

export function matchRuleDescription(rule, message) {
  const m = message ?? {};
  const checked = checkRuleConstraints(rule, m);
  if (!checked.ok) return { verdict: "no_match", reason: `constraint:${checked.failed}` };
  const description = str(rule?.description);
  if (/\bor\b/i.test(description)) return { verdict: "unknown" };
  for (const [pattern, decide, strip, applies] of PATTERNS) {
    if (applies && !applies(m)) continue;
    const hit = pattern.exec(description);
    if (!hit) continue;
    let e = (hit.slice(1).find((g) => g !== undefined) ?? "").toLowerCase();
    if (strip) e = stripEnds(e);
    return decide(e, m);
  }
  return { verdict: "unknown" };
}

// ---- the description shown to the model ---------------------------------------------------

const REPEATED_VERBS = {
  trash: ["trash", "delete", "remove", "discard"],
  archive: ["archive", "file"],
  quarantine: ["quarantine"],
  move_to_folder: ["move", "file", "send"],
  label: ["label", "tag"],
};

export function normalizeRuleDescription(description, action) {
  const text = str(description);
  for (const verb of REPEATED_VERBS[action] ?? []) {
    const m = new RegExp(`^\\s*${verb}\\s+`, "i").exec(text);
    if (m) return text.slice(m[0].length);
  }
  return text;
}

// ---- the pass -------------------------------------------------------------------------------

const NO_MATCH = Object.freeze({ ruleId: null, confidence: 0 });
const clampConfidence = (v) => {
  const n = typeof v === "number" ? v : Number.NaN;
  return Number.isFinite(n) ? Math.min(100, Math.max(0, Math.round(n))) : 0;
};

function echoesHeader(reasoning, message) {
  const r = reasoning.toLowerCase();
  for (const [prefix, value] of [["from: ", message.from], ["to: ", message.to], ["subject: ", message.subject]]) {
    if (r.startsWith(prefix) && r.slice(prefix.length) === lower(value)) return true;
  }
  return false;
}

export async function matchCustomRulesWithModel(message, batch, modelConfig, signal, localSpeed, context, consumeBudget) {
  const prompt = buildCustomRulesPrompt(message, batch, localSpeed);
  const reply = await callModelWithRetries(prompt, modelConfig, signal, "custom_rules", context, CUSTOM_RULES_REPLY_TOKENS, consumeBudget);
  if (!reply || reply.status || typeof reply.rawText !== "string") return { ...NO_MATCH };
  let objects = [];
  try {
    objects = extractAllJsonObjects(reply.rawText);
  } catch {
    objects = reply.parsed ? [reply.parsed] : [];
  }
  const subject = JSON.stringify(str(message.subject));
  let best = { ...NO_MATCH };
  for (const obj of objects) {
    if (!isObj(obj)) continue;
    const id = obj.category == null ? "" : String(obj.category);
    if (id === "" || id === "none") continue;
    const rule = batch.find((r) => String(r.id) === id);
    if (!rule) continue;
    const confidence = clampConfidence(obj.confidence);
    if (confidence <= best.confidence) continue;
    const reasoning = str(obj.reasoning).trim();
    if (matchRuleDescription(rule, message).verdict === "no_match") {
      logDebug(`[tovrand:classifier] custom_match_rejected_by_constraints rule=${id} from=${JSON.stringify(str(message.from))} subject=${subject}`);
      continue;
    }
    if (reasoning.length > 5 && lower(rule.originalDescription ?? rule.description).includes(reasoning.toLowerCase())) {
      logDebug(`[tovrand:classifier] custom_rule_post_validation rejected echo-desc rule=${id} subject=${subject}`);
      continue;
    }
    if (echoesHeader(reasoning, message)) {
      logDebug(`[tovrand:classifier] custom_rule_post_validation rejected header-echo rule=${id} subject=${subject}`);
      continue;
    }
    best = { ruleId: id, confidence, reasoning: reasoning || undefined };
  }
  return best;
}

export async function runCustomRulesPass(message, rules, modelConfig, signal, localSpeed, context, consumeBudget) {
  const enabled = (Array.isArray(rules) ? rules : []).filter((r) => r?.enabled);
  if (enabled.length === 0) return { ...NO_MATCH };
  const subject = JSON.stringify(str(message.subject));
  const remaining = [];
  let eliminated = 0;
  for (const rule of enabled) {
    const verdict = matchRuleDescription(rule, message);
    if (verdict.verdict === "match") {
      logDebug(`[tovrand:classifier] deterministic_match rule=${rule.id} confidence=${verdict.confidence} subject=${subject}`);
      return { ruleId: String(rule.id), confidence: verdict.confidence, reasoning: verdict.reasoning };
    }
    if (verdict.verdict === "no_match") {
      eliminated += 1;
      logDebug(`[tovrand:classifier] deterministic_pre_filter eliminated rule=${rule.id} reason=${verdict.reason} subject=${subject}`);
    } else {
      remaining.push(rule);
    }
  }
  if (eliminated > 0) {
    logDebug(`[tovrand:classifier] deterministic_pre_filter: ${eliminated} eliminated, ${remaining.length} to LLM subject=${subject}`);
  }
  if (remaining.length === 0) return { ...NO_MATCH };
  const batches = [];
  for (let i = 0; i < remaining.length; i += MODEL_BATCH_SIZE) {
    batches.push(remaining.slice(i, i + MODEL_BATCH_SIZE).map((r) => ({
      ...r,
      originalDescription: r.originalDescription ?? r.description,
      description: normalizeRuleDescription(r.description, r.action),
    })));
  }
  const answers = await Promise.all(
    batches.map((batch) =>
      matchCustomRulesWithModel(message, batch, modelConfig, signal, localSpeed, context, consumeBudget).catch(() => ({ ...NO_MATCH })),
    ),
  );
  // A strictly higher confidence replaces the best, so an equal answer keeps the earlier batch.
  let best = { ...NO_MATCH };
  for (const a of answers) if (a.ruleId !== null && a.confidence > best.confidence) best = a;
  if (best.ruleId === null || best.confidence <= 0) return { ...NO_MATCH };
  const winner = enabled.find((r) => String(r.id) === best.ruleId);
  if (winner && !checkRuleConstraints(winner, message).ok) {
    logDebug(`[tovrand:classifier] custom_match_rejected_by_constraints rule=${best.ruleId} from=${JSON.stringify(str(message.from))} subject=${subject}`);
    return { ...NO_MATCH };
  }
  return best;
}
