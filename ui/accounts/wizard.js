// The onboarding wizard's rules as plain functions: its steps and when each may be left,
// where Back goes, what the review step's footer offers, and what finishing writes.
import { UNKNOWN_ACCOUNT, withAccountEmails } from "../app/account-names.js";
import { errorText } from "../app/errors.js";
import { invoke } from "../app/native.js";
import { isEnabledAccount } from "../app/page-state.js";
import { applyRulePacks, baseRules } from "../app/neighbours.js";
import { matchesAnyEntry } from "../mail/protection.js";
import { replayFieldsOf } from "../mail/message-ref.js";

export const WIZARD_STEPS = [
  { step: 1, title: "Accounts" },
  { step: 2, title: "Contacts" },
  { step: 3, title: "AI Model" },
  { step: 4, title: "Rules" },
  { step: 5, title: "Review" },
  { step: 6, title: "Refine" },
];

export const EMPTY_DECISIONS = Object.freeze({
  allowlistDomains: [],
  allowlistSenders: [],
  keepSubscriptions: [],
  acceptedPackIds: [],
  thresholdSuggestions: [],
  enableAutoUnsubscribe: false,
  newCustomRules: [],
  blockSenders: [],
  blockDomains: [],
});

export function isModelConfigComplete(config) {
  if (config?.provider === "ollama") return true;
  return typeof config?.apiKey === "string" && config.apiKey.trim() !== "";
}

export function deliveryKindOf(summary) {
  if (summary?.deliveryKind) return summary.deliveryKind;
  if (summary?.listId) return "list";
  if (summary?.isListSubscription) return "group";
  return "direct";
}

export function canGoOn(step, { accounts, modelConfig }) {
  if (step === 1) return (accounts ?? []).some(isEnabledAccount);
  if (step === 3) return isModelConfigComplete(modelConfig);
  return true;
}

export function forwardLabel(step, { contactsSyncing, syncedContacts, validating }) {
  if (step === 2) {
    if (contactsSyncing) return "Cancel Sync and Continue →";
    return (syncedContacts ?? []).length > 0 ? "Continue →" : "Skip for Now →";
  }
  if (step === 3 && validating) return "Validating…";
  if (step === 6) return "Finish setup";
  return "Continue →";
}

export function backTarget(step, capabilities) {
  if (step === 6) return capabilities?.hasMatched ? 5 : 4;
  return Math.max(1, step - 1);
}

// What the footer of step 5 offers, first match wins.
export function reviewFooter({ scanning, scanCanceled, capabilities }) {
  if (scanning) return "scanning";
  if (scanCanceled) return "canceled";
  if (capabilities?.hasAllowed) return "choice";
  return "finish";
}

// Step 5 moves on by itself when the scan found only allowed messages.
export function shouldSkipToRefine({ step, scanning, capabilities }) {
  return step === 5 && !scanning && capabilities?.hasMatched === false && capabilities?.hasAllowed === true;
}

const ACTIVITY_ACTIONS = {
  archive: "archived",
  trash: "trashed",
  move_to_folder: "moved",
  quarantine: "quarantined",
  label: "labeled",
};

export function activityActionOf(ruleAction) {
  const type = typeof ruleAction === "string" ? ruleAction : ruleAction?.type;
  return ACTIVITY_ACTIONS[type];
}

// What the sample review would have done, recorded as previewed activity so that going
// live can replay it. Mail of an allowlisted sender (a group the user kept) would be
// delivered untouched, so it has no preview.
export function previewedActivityFromScan(messages, finishTime, allowlist = []) {
  const out = [];
  for (const m of messages ?? []) {
    if (!m?.ruleAction && !m?.shouldUnsubscribe) continue;
    if (matchesAnyEntry(m.from, allowlist)) continue;
    const classification = {
      category: m.category,
      confidence: m.confidence,
      reasoning: m.reasoning,
      customRuleReasoning: m.customRuleReasoning,
    };
    if (m.customRuleReasoning != null) classification.matchedCustomRuleId = m.matchedRuleId;
    classification.status = "ok";
    const item = {
      id: m.messageId ? `${m.accountId}-${m.messageId}` : `${m.accountId}-${m.seq}`,
      accountId: m.accountId,
      seq: m.seq,
      uid: m.uid,
      uidValidity: m.uidValidity,
      messageId: m.messageId,
      threadId: m.threadId,
      from: m.from,
      to: m.to,
      subject: m.subject,
      category: m.category,
      confidence: m.confidence,
      reasoning: m.reasoning,
      customRuleReasoning: m.customRuleReasoning,
      oneClickUnsubscribeUrl: m.oneClickUnsubscribeUrl,
    };
    if (m.matchedRuleId != null) item.matchedRuleId = m.matchedRuleId;
    item.folder = m.folder;
    item.action = m.ruleAction ? activityActionOf(m.ruleAction) : "allowed";
    item.timestamp = new Date(finishTime);
    item.previewed = true;
    item.replay = replayFieldsOf(m, classification);
    out.push(item);
  }
  return out;
}

const lower = (v) => String(v ?? "").toLowerCase();

// The stores that finishing changes, each as the whole new value, in the order they are
// saved. Members are present only for stores that change.
export function planCalibration(decisions, state, now) {
  const d = { ...EMPTY_DECISIONS, ...(decisions ?? {}) };
  const plan = {};

  if (d.enableAutoUnsubscribe && !state.settings?.autoUnsubscribeByDefault) {
    plan.settings = { ...state.settings, autoUnsubscribeByDefault: true };
  }

  if (d.acceptedPackIds.length > 0 || d.thresholdSuggestions.length > 0) {
    let rules = state.rules;
    if (d.acceptedPackIds.length > 0) {
      const packIds = [...new Set([...(state.packIds ?? []), ...d.acceptedPackIds])];
      rules = applyRulePacks(baseRules(state.rules), packIds).effectiveRules;
      plan.packIds = packIds;
    }
    if (d.thresholdSuggestions.length > 0) {
      const threshold = new Map(d.thresholdSuggestions.map((s) => [s.category, s.suggestedThreshold]));
      rules = rules.map((r) => (threshold.has(r.category) ? { ...r, threshold: threshold.get(r.category) } : r));
    }
    plan.rules = rules;
  }

  const allowed = new Set((state.allowlist ?? []).map((e) => lower(e.domain)));
  const allow = [...d.allowlistDomains, ...d.allowlistSenders].filter((v) => !allowed.has(lower(v)));
  if (allow.length > 0) {
    plan.allowlist = [...(state.allowlist ?? []), ...allow.map((v, i) => ({ id: `allowlist_${now}_${i}`, domain: v }))];
  }

  const ruleSenders = new Set(
    (state.customRules ?? []).map((r) => lower(r?.senderConstraint?.email)).filter((e) => e !== ""),
  );
  const newRules = d.newCustomRules.filter((r) => {
    const email = lower(r?.senderConstraint?.email);
    return email === "" || !ruleSenders.has(email);
  });
  if (newRules.length > 0) {
    plan.customRules = [...(state.customRules ?? []), ...newRules.map((r, i) => ({ ...r, id: `wizard_rule_${now}_${i}` }))];
  }

  const blocked = new Set((state.blockedSenders ?? []).map((e) => lower(e.domain)));
  const block = [...d.blockDomains, ...d.blockSenders].filter((v) => !blocked.has(lower(v)));
  if (block.length > 0) {
    plan.blockedSenders = [
      ...(state.blockedSenders ?? []),
      ...block.map((v, i) => ({ id: `blocked_${now}_${i}`, domain: v })),
    ];
  }

  const protectedKeys = new Set((state.unsubscribeProtection ?? []).map((e) => lower(e.key)));
  const keep = d.keepSubscriptions.filter((e) => !protectedKeys.has(lower(e?.key)));
  if (keep.length > 0) {
    plan.unsubscribeProtection = [
      ...(state.unsubscribeProtection ?? []),
      ...keep.map((e, i) => ({ ...e, id: `protect_${now}_${i}` })),
    ];
  }
  return plan;
}

// Every account to learning mode at once. A refusal does not stop the rest; the refused
// accounts come back as [{account, error}] (empty when every switch held).
export async function setAllAccountsLearning(accounts) {
  const refused = [];
  await Promise.all(
    (accounts ?? []).map((a) =>
      Promise.resolve()
        .then(() =>
          invoke("update_account_preferences", {
            id: a.id,
            enabled: a.enabled ?? null,
            autoUnsubscribeEnabled: a.autoUnsubscribeEnabled ?? null,
            mode: "learning",
          }),
        )
        .catch((e) => {
          console.error("Failed to set learning mode:", e);
          refused.push({ account: a, error: errorText(e) });
        }),
    ),
  );
  return refused;
}

// What the wizard says when some account could not be put in learning mode: the setup is
// not finished, since the greeting that follows promises every account starts there.
export function learningRefusalText(refused) {
  const names = refused
    .map((r) => `${r.account?.email || UNKNOWN_ACCOUNT}: ${withAccountEmails(r.error, r.account ? [r.account] : [])}`)
    .join("; ");
  return `Could not switch ${refused.length === 1 ? "this account" : "these accounts"} to Learning mode, so setup is not finished: ${names}`;
}

export class LearningModeRefused extends Error {
  constructor(refused) {
    super(learningRefusalText(refused));
    this.refused = refused;
  }
}

// Puts every account in learning mode first (a refusal stops here with nothing saved, so
// finishing again repeats nothing), then applies what the review decided, records the
// previewed activity and closes the wizard. `p` holds the wizard's properties.
export async function finishOnboarding({ decisions, p, rules, packIds, scannedMessages, now = Date.now() }) {
  const refused = await setAllAccountsLearning(p.accounts);
  if (refused.length > 0) throw new LearningModeRefused(refused);
  const plan = planCalibration(
    decisions,
    {
      settings: p.settings,
      rules,
      packIds,
      allowlist: p.allowlist,
      customRules: p.customRules,
      blockedSenders: p.blockedSenders,
      unsubscribeProtection: p.unsubscribeProtection,
    },
    now,
  );
  if (plan.settings) p.onSaveSettings?.(plan.settings);
  if (plan.packIds) p.onSaveAppliedPackIds?.(plan.packIds);
  if (plan.rules) p.onSaveRules?.(plan.rules);
  if (plan.allowlist) p.onSaveAllowlist?.(plan.allowlist);
  if (plan.customRules) p.onSaveCustomRules?.(plan.customRules);
  if (plan.blockedSenders) p.onSaveBlockedSenders?.(plan.blockedSenders);
  if (plan.unsubscribeProtection) p.onSaveUnsubscribeProtection?.(plan.unsubscribeProtection);
  const previewed = previewedActivityFromScan(scannedMessages, now, plan.allowlist ?? p.allowlist ?? []);
  if (previewed.length > 0) p.onAddActivity?.(previewed);
  p.onComplete?.();
}
