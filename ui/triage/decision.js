// What happens to one message: blocked before anything else (domain block list, blocked
// senders and contacts), delivered untouched (allowed senders and contacts, verified replies
// to the user's own threads), or classified and judged by the rules; the planned actions,
// the automatic unsubscribe and reply, and a trace of every step for the Explain view.
import { invoke } from "../app/native.js";
import { serviceFor } from "../app/plugins.js";
import { isAmbiguousFrom, stripQuotedStrings } from "../mail/addresses.js";
import { entryMatches, matchesProtection } from "../mail/protection.js";
import { fromAddressOf, senderConstraintOf, senderMatchesRule } from "./custom-rules.js";
import { classifyEmail } from "./classify.js";
import { decideRule, planActions, ruleTarget, resolveCustomRule, senderOnlyRuleApplies, shouldAutoUnsubscribe } from "./resolution.js";
import { capBodyForModel } from "./model-calls.js";
import { countAddresses, detectMassDocShareLure, detectPhishing, findDangerousAttachment } from "./signals.js";
import { angledMatch, angledMatches, trimEndWhere } from "../mail/header-address.js";

const str = (v) => (typeof v === "string" ? v : "");
const q = (v) => `"${v}"`;
const step = (label, result, detail, subSteps) => (subSteps ? { label, result, detail, subSteps } : { label, result, detail });

// ---- domain block list ----------------------------------------------------------------

export const SPAMHAUS_ZONE = "dbl.spamhaus.org";
export const SPAMHAUS_TIMEOUT_MS = 1_000;
export const SPAMHAUS_PAUSE_MS = 60_000;
const DEFAULT_DOH_BASE = "https://cloudflare-dns.com";
const spamhaus = { cache: new Map(), pausedUntil: 0 };

function dohBase() {
  const g = globalThis.__TOVRAND_LAUNCH__;
  const v = g && typeof g === "object" ? g.dohResolverBase : undefined;
  // ReDoS-checked: a launch setting of the app, not outside text.
  return typeof v === "string" && v.trim() ? v.trim().replace(/\/+$/, "") : DEFAULT_DOH_BASE;
}

// Listed or not, answers are kept for the page's lifetime; a failure is never kept, counts
// as not listed and pauses every lookup for a minute so a dead resolver never slows mail.
export async function checkSpamhausDbl(domain) {
  const d = str(domain).trim().toLowerCase();
  if (!d) return false;
  if (spamhaus.cache.has(d)) return spamhaus.cache.get(d);
  if (Date.now() < spamhaus.pausedUntil) return false;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), SPAMHAUS_TIMEOUT_MS);
  try {
    const url = `${dohBase()}/dns-query?name=${encodeURIComponent(`${d}.${SPAMHAUS_ZONE}`)}&type=A`;
    const res = await fetch(url, { headers: { Accept: "application/dns-json" }, signal: controller.signal });
    if (!res.ok) throw new Error(`DoH ${res.status}`);
    const body = await res.json();
    const listed =
      body?.Status === 0 && Array.isArray(body.Answer) && body.Answer.some((a) => typeof a?.data === "string" && a.data.startsWith("127.0.1."));
    spamhaus.cache.set(d, listed);
    return listed;
  } catch {
    spamhaus.pausedUntil = Date.now() + SPAMHAUS_PAUSE_MS;
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// ---- Sent lookup ------------------------------------------------------------------------

export const SENT_CACHE_MAX = 1_000;
export const SENT_NEGATIVE_MS = 60_000;
export const SENT_LOOKUP_LIMIT_MS = 15_000;
const sent = { found: new Map(), missing: new Map(), inFlight: new Map() };

export async function verifySentThread(accountId, rootMessageId) {
  const id = str(accountId).trim();
  const root = str(rootMessageId).trim();
  if (!id || !root) return { status: "unavailable" };
  const key = `${id}:${root}`;
  if (sent.found.has(key)) {
    const recipients = sent.found.get(key);
    sent.found.delete(key);
    sent.found.set(key, recipients);
    return { status: "found", recipients };
  }
  const missingAt = sent.missing.get(key);
  if (missingAt !== undefined && Date.now() - missingAt < SENT_NEGATIVE_MS) return { status: "not_found" };
  if (sent.inFlight.has(key)) return sent.inFlight.get(key);
  const lookup = (async () => {
    let timer;
    try {
      const limit = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error("Sent lookup timed out")), SENT_LOOKUP_LIMIT_MS);
      });
      const answer = await Promise.race([invoke("message_exists_in_sent", { accountId: id, rfc822MessageId: root }), limit]);
      if (answer === null || answer === undefined) {
        sent.missing.set(key, Date.now());
        return { status: "not_found" };
      }
      const recipients = (Array.isArray(answer) ? answer : []).map((r) => str(r).trim().toLowerCase()).filter(Boolean);
      sent.missing.delete(key);
      sent.found.set(key, recipients);
      if (sent.found.size > SENT_CACHE_MAX) sent.found.delete(sent.found.keys().next().value);
      return { status: "found", recipients };
    } catch {
      return { status: "unavailable" };
    } finally {
      clearTimeout(timer);
      sent.inFlight.delete(key);
    }
  })();
  sent.inFlight.set(key, lookup);
  return lookup;
}

// Tests only.
export function resetDecisionCaches() {
  spamhaus.cache.clear();
  spamhaus.pausedUntil = 0;
  sent.found.clear();
  sent.missing.clear();
  sent.inFlight.clear();
}

// ---- worker pool ----------------------------------------------------------------------------

export { runWorkerPool } from "../app/worker-pool.js";

// ---- helpers ----------------------------------------------------------------------------------

// The one address a reply can be bound to, or null when From is unclear about it.
export function strictSenderAddress(from) {
  if (isAmbiguousFrom(from)) return null;
  const text = stripQuotedStrings(from);
  const all = angledMatches(text);
  const candidate = (all.length > 0 ? all[all.length - 1][1] : text).trim();
  if (!/^[\x21-\x7e]+$/.test(candidate)) return null;
  const parts = candidate.split("@");
  if (parts.length !== 2 || !parts[0] || !parts[1]) return null;
  return candidate.toLowerCase();
}

function contactAddressOf(from) {
  const s = str(from);
  const angled = angledMatch(s);
  const a = (angled ? angled[1] : s).trim().toLowerCase();
  return a.includes("@") ? a : "";
}

const SHARING_PHRASES = [
  "shared", "invited you", "on behalf of", "added you", "wants to share", "would like to share",
  "mentioned you", "assigned you", "requested your", "sent you a document", "scheduled",
];

function mentionsNearSharing(body, address) {
  if (!address) return false;
  const text = str(body)
    .replace(/=\r?\n/g, "")
    .replace(/[\u2018\u2019]/g, "'")
    .replace(/mailto:/gi, " ")
    .toLowerCase()
    .replace(/[<>]/g, " ")
    .replace(/\s+/g, " ");
  let at = text.indexOf(address);
  while (at >= 0) {
    const around = text.slice(Math.max(0, at - 60), at + address.length + 60);
    if (SHARING_PHRASES.some((p) => around.includes(p))) return true;
    at = text.indexOf(address, at + 1);
  }
  return false;
}

const inDomain = (d, owner) => !!d && !!owner && (d === owner || d.endsWith(`.${owner}`));

export const REPLY_HINTS = Object.freeze({
  notRecipient:
    "This message's References/In-Reply-To thread root was found in your Sent mailbox, but the current sender was not among that Sent message's recipients. This is very likely a forged header reusing a real Message-ID from an unrelated conversation, not a genuine reply to a thread you started.",
  unavailable:
    "This message's References/In-Reply-To thread root claims to be from your own account's mail domain, but a Sent-mailbox lookup to confirm that could not be completed. Treat the claim as unverified, not as proof you started this thread.",
  notFound:
    "This message's References/In-Reply-To thread root claims to be from your own account's mail domain, but no matching message was found in your Sent mailbox. This is very likely a forged header, not a genuine reply to a thread you started.",
  service:
    "This message claims to reply to a notification a third-party service sent on your behalf (e.g. a file you shared or an invite you sent). This cannot be verified against your Sent mailbox, because the service (not your account) sent the original message. Treat the claim as unverified.",
});
const REPLY_FAIL_DETAILS = {
  service: "Claims to reply to a service notification sent on your behalf, but this cannot be verified against Sent → falling through to full evaluation with a hint for the classifier",
  notRecipient: "Root found in Sent but the sender was not one of its recipients → falling through to full evaluation with a hint for the classifier",
  unavailable: "Sent-mailbox lookup was unavailable → falling through to full evaluation with a hint for the classifier",
  notFound: "Root was not found in Sent → falling through to full evaluation with a hint for the classifier",
};

const KNOWN_CONTACT_SUPPRESSED = new Set([
  "cold_email", "spam", "marketing", "recruiter", "fundraising", "conference_spam", "affiliate_marketing", "fake_personalization",
]);

const NO_REPLY_LOCAL = /^(?:no[-_.]?reply|do[-_.]?not[-_.]?reply|mailer-daemon|postmaster|bounces?|notifications?)(?:[-_.+].*)?$/i;
function isNonReplyable(from) {
  const svc = serviceFor("autoReply");
  if (typeof svc?.isNonReplyableAddress === "function") return !!svc.isNonReplyableAddress(from);
  const address = fromAddressOf(from).address;
  return NO_REPLY_LOCAL.test(address.slice(0, address.indexOf("@")));
}

function groupKeyOf(input) {
  const fn = serviceFor("subscriptions")?.inboxSubscriptionGroupKey;
  if (typeof fn !== "function") return null;
  try {
    return fn({ from: input.from, listId: input.listId, to: input.to }, [str(input.accountEmail)]) ?? null;
  } catch {
    return null;
  }
}

// The message as the custom-rule tests read it: the readable body text and attachment
// names, the recipient count and whether the account is addressed directly.
function ruleMessageOf(x, from) {
  const capped = capBodyForModel(str(x.body));
  const to = str(x.to);
  const account = str(x.accountEmail) || to;
  return {
    from,
    subject: str(x.subject),
    to,
    cc: str(x.cc),
    body: capped.text,
    listId: str(x.listId),
    unsubscribeLinks: Array.isArray(x.unsubscribeLinks) ? x.unsubscribeLinks : [],
    inReplyTo: str(x.inReplyTo),
    isAccountRecipient: account !== "" && to.toLowerCase().includes(account.toLowerCase()),
    numRecipients: countAddresses(to) + countAddresses(x.cc),
    attachments: capped.attachments,
  };
}

const ruleName = (rule) => str(rule?.title) || str(rule?.description);
const classificationEnding = (c) =>
  `${c.matchedCustomRuleId != null ? ", custom_rule_matched" : ""}${c.reasoning ? `: ${c.reasoning}` : ""}`;

// ---- the decision --------------------------------------------------------------------------

export async function evaluateMessage(input) {
  const x = { ...input };
  const customRules = (Array.isArray(x.customRules) ? x.customRules : []).filter((r) => r?.enabled);
  const builtIns = Array.isArray(x.rules) ? x.rules : [];
  const from = str(x.from);
  const steps = [];
  const trace = { from, subject: str(x.subject), finalAction: "allowed", steps };
  const markOnly = () => (x.markAsReadNoMatterWhat ? [{ type: "mark_as_read" }] : []);
  const base = { allowlistMatched: null, blockedMatched: null, classification: null, resolution: null, shouldUnsubscribe: false, plannedActions: [], spamhausBlocked: false, trace };
  const blocked = (entry, spamhausBlocked = false) => {
    trace.finalAction = "trash";
    return { ...base, route: "blocked", blockedMatched: entry, plannedActions: [{ type: "trash" }, { type: "mark_as_read" }], spamhausBlocked };
  };
  const allowlisted = (entry) => {
    trace.finalAction = "allowed";
    return { ...base, route: "allowlisted", allowlistMatched: entry, plannedActions: markOnly() };
  };

  // 1. Domain block list.
  const fromDomain = fromAddressOf(from).domain;
  if (x.spamhausEnabled && fromDomain) {
    if (await checkSpamhausDbl(fromDomain)) {
      steps.push(step("Spamhaus DBL check", "pass", `Sender domain ${q(fromDomain)} is listed in Spamhaus DBL → trashing`));
      return blocked({ id: "spamhaus", domain: fromDomain, label: "Spamhaus DBL" }, true);
    }
    steps.push(step("Spamhaus DBL check", "fail", `Sender domain ${q(fromDomain)} is not listed in Spamhaus DBL → continuing`));
  }

  // 2. Sender lists: full addresses before domains, allowed before blocked.
  const allow = Array.isArray(x.allowlist) ? x.allowlist : [];
  const block = Array.isArray(x.blockedSenders) ? x.blockedSenders : [];
  const isAddressEntry = (e) => str(e?.domain).includes("@");
  const hit = (list, addressEntries) => list.find((e) => isAddressEntry(e) === addressEntries && entryMatches(from, e)) ?? null;
  const name = (e) => q(e.label || e.domain);
  let allowedEntry = null;
  let knownContact = false;
  let e;
  if ((e = hit(allow, true))) {
    steps.push(step("Allowlist check", "pass", `Sender email matched allowlist entry ${name(e)} → delivering to inbox; no rules applied`));
    allowedEntry = e;
  } else if ((e = hit(block, true))) {
    steps.push(step("Blocked sender check", "pass", `Sender email matched blocked entry ${name(e)} → trashing`));
    return blocked(e);
  } else if ((e = hit(allow, false))) {
    steps.push(step("Allowlist check", "pass", `Sender domain matched allowlist entry ${name(e)} → delivering to inbox; no rules applied`));
    allowedEntry = e;
  } else if ((e = hit(block, false))) {
    steps.push(step("Blocked sender check", "pass", `Sender domain matched blocked entry ${name(e)} → trashing`));
    return blocked(e);
  } else {
    const address = contactAddressOf(from);
    const contact = address
      ? (Array.isArray(x.syncedContacts) ? x.syncedContacts : []).find((c) => Array.isArray(c?.emails) && c.emails.some((m) => str(m).toLowerCase() === address))
      : null;
    if (contact) {
      const first = str(contact.emails[0]);
      const label = str(contact.name) || first;
      const entry = { id: `synced:${contact.id}`, domain: first || String(contact.id), label };
      if (contact.state === "allowed") {
        steps.push(step("Synchronized contact check", "pass", `Sender is a synchronized contact (${label}) marked as Allowed → delivering to inbox; no rules applied`));
        allowedEntry = entry;
      } else if (contact.state === "blocked") {
        steps.push(step("Synchronized contact check", "pass", `Sender is a synchronized contact (${label}) marked as Blocked → trashing`));
        return blocked(entry);
      } else {
        steps.push(
          step("Synchronized contact check", "pass", `Sender is a synchronized contact (${label}) in Rules Apply → rules will run, but cold/spam-style rules will be suppressed because the sender is a known contact`),
        );
        knownContact = true;
      }
    }
  }

  // 3. A reply to a thread the user started.
  let replyHint;
  if (!allowedEntry && !str(x.listId).trim() && !x.inboundAutoSubmitted && !x.inboundBulk) {
    const root = (str(x.references).trim().split(/\s+/)[0] || str(x.inReplyTo).trim());
    if (root) {
      const rootDomain = trimEndWhere(root.slice(root.lastIndexOf("@") + 1), (ch) => /[>"'\s]/.test(ch)).toLowerCase();
      const account = str(x.accountEmail).trim().toLowerCase();
      const accountDomain = account.includes("@") ? account.slice(account.lastIndexOf("@") + 1) : "";
      const ownThread = root.includes("@") && inDomain(rootDomain, accountDomain);
      const serviceThread =
        !ownThread && root.includes("@") && !!rootDomain && !inDomain(rootDomain, accountDomain) && !inDomain(rootDomain, fromDomain) && mentionsNearSharing(x.body, account);
      let failure = null;
      if (ownThread) {
        const strict = strictSenderAddress(from);
        const answer = await verifySentThread(x.accountId, root);
        if (answer.status === "found" && strict && answer.recipients.includes(strict)) {
          const trashRule = customRules.find(
            (r) => (r.action === "trash" || r.action === "quarantine") && senderConstraintOf(r) && senderOnlyRuleApplies(r, ruleMessageOf(x, from)),
          );
          if (trashRule) {
            steps.push(
              step("Reply to your conversation", "fail", `Verified in Sent, but custom rule ${q(ruleName(trashRule))} (action: ${trashRule.action}) still matches this sender → the rule wins over the reply heuristic`),
            );
            const resolution = decideRule({ category: "unknown", confidence: 100, matchedCustomRuleId: trashRule.id }, [], customRules, {
              markAsReadDefault: x.markAsReadDefault,
              markAsReadNoMatterWhat: x.markAsReadNoMatterWhat,
            });
            trace.finalAction = trashRule.action;
            const folder = ruleTarget(trashRule.action, trashRule.folder);
            if (folder && (trashRule.action === "move_to_folder" || trashRule.action === "label")) trace.folder = folder;
            return {
              ...base,
              route: "evaluated",
              resolution,
              plannedActions: planActions({ ruleAction: resolution.ruleAction, folder: resolution.folder, markAsRead: resolution.markAsRead, shouldUnsubscribe: false }),
            };
          }
          const capped = capBodyForModel(str(x.body)).text;
          const phishing = detectPhishing({ ...x, from, body: capped, numRecipients: countAddresses(x.to) + countAddresses(x.cc) });
          if (phishing.isPhishing) {
            steps.push(
              step("Reply to your conversation", "fail", "Verified in Sent and sender-bound, but this message matches the deterministic phishing pre-filter → falling through to full evaluation instead of trusting the reply heuristic"),
            );
          } else {
            steps.push(
              step("Reply to your conversation", "pass", "Reply to your conversation (verified in Sent): this message belongs to a thread you started, its root message was confirmed in your Sent mailbox, and the sender was a recipient of it → delivering to inbox; no rules applied"),
            );
            return allowlisted({ id: "self-thread", domain: strict || fromDomain || from, label: "You started this conversation" });
          }
        } else if (answer.status === "found") failure = "notRecipient";
        else if (answer.status === "unavailable") failure = "unavailable";
        else failure = "notFound";
      } else if (serviceThread) failure = "service";
      if (failure) {
        steps.push(step("Reply to your conversation", "fail", REPLY_FAIL_DETAILS[failure]));
        replyHint = REPLY_HINTS[failure];
      }
    }
  }

  // 4. Allowed senders.
  if (allowedEntry) return allowlisted(allowedEntry);

  // 5. Unsubscribe protection.
  const groupKey = groupKeyOf(x);
  if ((groupKey && matchesProtection(groupKey, x.unsubscribeProtection)) || matchesProtection(from, x.unsubscribeProtection)) {
    steps.push(step("Unsubscribe protection check", "pass", "Sender is on unsubscribe protection list → auto-unsubscribe disabled; rules still apply"));
  }

  // 6. Dangerous attachment.
  const dangerous = findDangerousAttachment(x.body);
  if (dangerous) {
    steps.push(step("Dangerous attachment signal", "pass", `Attachment ${q(dangerous)} has a dangerous executable extension. Flagged as spam signal for classification`));
  }

  // 7. Classification.
  let classification;
  const capped = capBodyForModel(str(x.body)).text;
  const phishing = detectPhishing({ ...x, from, body: capped, numRecipients: countAddresses(x.to) + countAddresses(x.cc) });
  if (phishing.isPhishing) {
    const reasons = phishing.reasons.join("; ");
    classification = { category: "spam", confidence: 100, reasoning: `Deterministic phishing pre-filter: ${reasons}`, status: "ok" };
    steps.push(step("Phishing pre-filter", "pass", `Phishing detected (${reasons}) → classified as spam without model call`));
  } else if (x.cachedClassification) {
    const cached = x.cachedClassification;
    const lure = detectMassDocShareLure({ ...x, from, body: capped, numRecipients: countAddresses(x.to) + countAddresses(x.cc) });
    if (lure) {
      classification = { category: "spam", confidence: 100, reasoning: `Mass document-share lure (deterministic on cached replay): ${lure}`, status: "ok" };
      steps.push(step("Mass document-share lure", "pass", `${lure} → classified as spam on replay, overriding cached category ${q(cached.category)}`));
    } else {
      classification = { ...cached };
      steps.push(step("Classification", "pass", `cached: category=${q(cached.category)}, confidence=${cached.confidence}%${classificationEnding(cached)}`));
    }
  } else {
    const mc = x.modelConfig ?? {};
    const provider = str(mc.provider);
    const usable = provider === "ollama" || str(mc.apiKey).trim() !== "";
    if (!usable) {
      steps.push(step("Model check", "fail", `Provider is ${q(provider)} but no API key is configured → fallback allow, no classification`));
      trace.finalAction = "allowed";
      return {
        ...base,
        route: "evaluated",
        classification: { category: "unknown", confidence: 0, reasoning: "No valid AI model configured.", status: "failed" },
        plannedActions: markOnly(),
      };
    }
    const modelName = provider === "ollama" ? str(mc.ollamaModel) : str(mc.model);
    steps.push(step("Model check", "pass", `Provider: ${provider}, model: ${modelName}${provider === "ollama" ? "" : ", API key present"}`));
    classification = await classifyEmail(from, x.subject, mc, {
      sender: x.sender,
      to: x.to,
      cc: x.cc,
      accountEmail: str(x.accountEmail) || str(x.to),
      body: x.body,
      listId: x.listId,
      inReplyTo: x.inReplyTo,
      customRules,
      unsubscribeLinks: x.unsubscribeLinks,
      replyContextHint: replyHint,
      consumeBudget: x.consumeBudget,
      inboundAuthenticated: x.inboundAuthenticated,
    });
    steps.push(
      step(
        "Classification",
        classification.status === "budget_exceeded" ? "fail" : "pass",
        `category=${q(classification.category)}, confidence=${classification.confidence}%${classificationEnding(classification)}`,
      ),
    );
  }

  // 8. Custom rule.
  const resolved = resolveCustomRule({ from, classification, customRules, message: ruleMessageOf(x, from) });
  classification = resolved.classification;
  if (resolved.activeCustomRule) {
    steps.push(step("Custom rule resolution", "pass", `Model suggested ${ruleName(resolved.activeCustomRule)} → action: ${resolved.activeCustomRule.action}`));
  } else {
    steps.push(step("Custom rule resolution", "skip", "Model did not suggest a custom rule"));
  }

  // 9. Known contacts are never treated as cold or spam senders.
  let rules = builtIns;
  if (knownContact) {
    rules = builtIns.filter((r) => !KNOWN_CONTACT_SUPPRESSED.has(r?.category));
    const dropped = builtIns.length - rules.length;
    if (dropped > 0) {
      steps.push(step("Known-contact rule suppression", "pass", `Suppressed ${dropped} cold/spam-style built-in rule${dropped === 1 ? "" : "s"} because sender is a known synchronized contact`));
    }
  }

  // 10. Rule.
  const resolution = decideRule(classification, rules, customRules, { markAsReadDefault: x.markAsReadDefault, markAsReadNoMatterWhat: x.markAsReadNoMatterWhat });
  const activeIsCustom = resolution.activeRule && (resolution.activeRule.category === undefined || resolution.activeRule.category === null);
  if (activeIsCustom) {
    steps.push(step("Active Stack resolution", "skip", "Skipped: custom rule already matched"));
  } else {
    const enabled = rules.filter((r) => r?.enabled);
    const subSteps = enabled.map((r) => {
      if (r.category !== classification.category) {
        return step(r.label, "fail", `category ${q(classification.category)} ≠ rule category ${q(r.category)}`);
      }
      if (r.threshold <= classification.confidence) {
        return step(r.label, "pass", `category=${q(r.category)} matched, confidence ${classification.confidence}% ≥ ${r.threshold}% threshold → action: ${r.action}`);
      }
      return step(r.label, "fail", `confidence ${classification.confidence}% < ${r.threshold}% threshold`);
    });
    if (resolution.activeRule) steps.push(step("Active Stack resolution", "pass", `Matched rule ${q(resolution.activeRule.label)}`, subSteps));
    else if (enabled.length === 0) steps.push(step("Active Stack resolution", "fail", "No enabled built-in rules configured", subSteps));
    else steps.push(step("Active Stack resolution", "fail", "No enabled built-in rule matched this message → allowed", subSteps));
  }

  // 11. Unsubscribe and plan.
  const links = (Array.isArray(x.unsubscribeLinks) ? x.unsubscribeLinks : []).filter((l) => str(l).trim() !== "");
  const shouldUnsubscribe = shouldAutoUnsubscribe({
    autoUnsubscribeEnabled: x.accountAutoUnsubscribeEnabled,
    classification,
    resolution,
    unsubscribeLinks: links,
    from,
    groupKey,
    unsubscribeProtection: x.unsubscribeProtection,
  });
  const postAction = x.postUnsubscribeAction ?? null;
  const plannedActions = planActions({
    ruleAction: resolution.ruleAction,
    folder: resolution.folder,
    markAsRead: resolution.markAsRead,
    shouldUnsubscribe,
    postUnsubscribeAction: postAction,
    postUnsubscribeFolder: x.postUnsubscribeFolder,
  });

  // 12. Final action of the trace.
  const withFolder = (action, folder) => {
    trace.finalAction = action;
    if ((action === "move_to_folder" || action === "label") && folder) trace.folder = folder;
  };
  if (shouldUnsubscribe && postAction) withFolder(postAction, ruleTarget(postAction, x.postUnsubscribeFolder));
  else if (resolution.ruleAction) withFolder(resolution.ruleAction, resolution.folder);
  else trace.finalAction = "allowed";

  // 13. Automatic reply.
  let autoReply;
  if (x.autoReplyEnabled) {
    const category = resolution.activeRule && !activeIsCustom ? resolution.activeRule.category : null;
    const set = Array.isArray(x.autoReplyCategories) && x.autoReplyCategories.length > 0 ? x.autoReplyCategories : ["cold_email"];
    if (!category) {
      steps.push(step("Auto-reply check", "skip", "No built-in rule matched → no reply"));
    } else if (!set.includes(category)) {
      steps.push(step("Auto-reply check", "skip", `Category ${q(category)} is not in the auto-reply set → no reply`));
    } else {
      const strict = strictSenderAddress(from);
      const reasons = [
        [strict !== null && strict === str(x.accountEmail).trim().toLowerCase(), "sender is this account"],
        [str(x.listId).trim() !== "", "message is from a mailing list (List-Id present)"],
        [isNonReplyable(from), "sender is an unattended/no-reply mailbox"],
        [isAmbiguousFrom(from), "From header is ambiguous about which address is the real sender"],
        [!!(x.inboundAutoSubmitted || x.inboundBulk), "inbound message is automated (auto-submitted/bulk)"],
        [x.inboundAuthenticated !== true, "sender authentication could not be verified (missing or failed Authentication-Results)"],
        [classification.status !== "ok", `classification did not complete cleanly (status ${q(classification.status)})`],
        [classification.confidence < 90, `confidence ${classification.confidence}% is below the 90% auto-reply floor`],
      ];
      const reason = reasons.find(([applies]) => applies);
      if (reason) steps.push(step("Auto-reply check", "fail", `Suppressed: ${reason[1]}`));
      else {
        autoReply = { shouldReply: true, category };
        steps.push(step("Auto-reply check", "pass", `Will send an auto-reply for category ${q(category)}`));
      }
    }
  }

  const decision = { ...base, route: "evaluated", classification, resolution, shouldUnsubscribe, plannedActions };
  if (autoReply) decision.autoReply = autoReply;
  return decision;
}

export function replayEvaluation(input, cachedClassification) {
  return evaluateMessage({ ...input, spamhausEnabled: false, cachedClassification });
}

export { senderMatchesRule };
