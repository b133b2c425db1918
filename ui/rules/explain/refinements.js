// Refinements of one decision: concrete changes that make the system treat this sender or
// message differently next time, offered by the decision's outcome path, each recorded so
// that it can be undone.
import { errorText } from "../../app/errors.js";
const lower = (v) => String(v ?? "").trim().toLowerCase();
import { angledMatch, firstRunWithInnerAt } from "../../mail/header-address.js";
const isAddressEntry = (value) => String(value ?? "").includes("@");
const listHas = (list, value, addresses) =>
  (Array.isArray(list) ? list : []).some((e) => isAddressEntry(e?.domain) === addresses && lower(e?.domain) === lower(value));

const ACTION_WORDS = (r) => {
  const type = typeof r?.action === "string" ? r.action : r?.action?.type;
  const folder = r?.folder ?? r?.action?.folder ?? "";
  const label = r?.label ?? r?.action?.label ?? folder;
  switch (type) {
    case "move_to_folder":
      return `move to “${folder}”`;
    case "label":
      return `label “${label}”`;
    case "mark_as_read":
      return "mark as read";
    default:
      return String(type ?? "");
  }
};

// Which handler each option runs, and with what.
export function buildRefinementOptions(input, handlers, recorder) {
  const h = handlers ?? {};
  const signals = input?.signals ?? {};
  const state = input?.state ?? {};
  const settings = state.settings ?? {};
  const v = lower(signals.senderEmail);
  const d = lower(signals.senderDomain);
  const ruleId = input?.matchedRuleId ?? null;
  const pre = input?.context !== "post-action";
  const options = [];

  const add = (id, label, handlerName, args, extra = {}) => {
    if (!h[handlerName]) return;
    const option = {
      id,
      label,
      scope: extra.scope ?? "future-messages",
      availableIn: extra.availableIn ?? "both",
      undoClass: extra.undoClass ?? "trivial",
      target: extra.target,
      destructive: extra.destructive || undefined,
      recordable: extra.recordable !== false,
    };
    // {ok: true} once done; a refused change is {ok: false, error} for the dialog to show,
    // and is neither recorded nor thrown.
    option.onClick = async () => {
      const snapshot = extra.snapshot ? extra.snapshot() : undefined;
      try {
        await h[handlerName](...args);
      } catch (e) {
        return { ok: false, error: errorText(e) || "The change was refused." };
      }
      if (recorder && option.recordable) {
        recorder({ refinementId: id, label, scope: option.scope, undoClass: option.undoClass, target: option.target, snapshot });
      }
      return { ok: true };
    };
    options.push(option);
  };

  const allowToggle = (value) => {
    if (!value) return;
    const addr = isAddressEntry(value);
    const kind = addr ? "email" : "domain";
    if (listHas(state.allowlist, value, addr)) {
      add(`remove-${kind}-from-allowlist`, `Remove ${value} from allowlist`, "removeFromAllowlist", [value], { target: { value } });
    } else add(`add-${kind}-to-allowlist`, `Add ${value} to allowlist`, "addToAllowlist", [value], { target: { value } });
  };
  const blockToggle = (value) => {
    if (!value) return;
    const addr = isAddressEntry(value);
    const kind = addr ? "email" : "domain";
    if (listHas(state.blockedSenders, value, addr)) {
      add(`remove-${kind}-from-blocklist`, `Remove ${value} from block list`, "removeFromBlockedSenders", [value], { target: { value } });
    } else add(`add-${kind}-to-blocklist`, `Add ${value} to block list`, "addToBlockedSenders", [value], { target: { value } });
  };
  const mrnmw = () => {
    if (settings.markAsReadNoMatterWhat) {
      add("disable-mrnmw", "Disable “mark as read no matter what” globally", "disableMarkAsReadNoMatterWhat", []);
    }
  };
  const none = { undoClass: "none", recordable: false };

  switch (input?.outcomePath) {
    case "spamhaus-blocked":
      if (settings.spamhausEnabled !== false) add("disable-spamhaus", "Disable Spamhaus DBL globally", "disableSpamhaus", [], { destructive: true });
      break;
    case "email-block":
      blockToggle(v);
      if (v) add("move-email-block-to-allowlist", `Move ${v} from block list to allowlist`, "moveBlockedToAllowlist", [v], { target: { value: v } });
      blockToggle(d);
      break;
    case "domain-block":
      blockToggle(d);
      blockToggle(v);
      if (v) {
        if (listHas(state.allowlist, v, true)) add("remove-email-from-allowlist", `Remove ${v} from allowlist`, "removeFromAllowlist", [v], { target: { value: v } });
        else add("add-email-to-allowlist", `Add ${v} to allowlist (overrides domain block for this sender)`, "addToAllowlist", [v], { target: { value: v } });
      }
      break;
    case "email-allowlist":
      if (v) {
        add("remove-email-from-allowlist", `Remove ${v} from allowlist`, "removeFromAllowlist", [v], { target: { value: v } });
        add("move-email-allowlist-to-block", `Move ${v} from allowlist to block list`, "moveAllowlistToBlocked", [v], { target: { value: v } });
      }
      mrnmw();
      break;
    case "domain-allowlist":
      if (d) add("remove-domain-from-allowlist", `Remove ${d} from allowlist`, "removeFromAllowlist", [d], { target: { value: d } });
      if (v) {
        if (listHas(state.blockedSenders, v, true)) add("remove-email-from-blocklist", `Remove ${v} from block list`, "removeFromBlockedSenders", [v], { target: { value: v } });
        else add("add-email-to-blocklist-override-domain-allow", `Add ${v} to block list (overrides domain allowlist for this sender)`, "addToBlockedSenders", [v], { target: { value: v } });
      }
      mrnmw();
      break;
    case "cannot-classify":
      add("configure-model", "Configure a model and API key", "configureModel", [], none);
      mrnmw();
      break;
    case "custom-rule-matched": {
      if (ruleId) add("refine-this-rule", "Refine this rule", "refineThisRule", [ruleId], none);
      add("select-another-rule-to-refine", "Select another rule that should have matched", "selectAnotherRuleToRefine", [], none);
      if (ruleId) {
        const target = { ruleId, ruleKind: "custom" };
        add("disable-this-rule", "Disable this rule", "disableThisRule", [ruleId, "custom"], { destructive: true, target });
        const prior = (state.customRules ?? []).find((r) => r.id === ruleId);
        add("delete-this-rule", "Delete this rule", "deleteThisRule", [ruleId], {
          destructive: true,
          undoClass: "snapshot",
          target,
          snapshot: () => ({ priorRule: prior ? { ...prior } : null, expectNoRuleWithId: ruleId }),
        });
      }
      allowToggle(v);
      allowToggle(d);
      break;
    }
    case "builtin-rule-matched":
      if (ruleId) add("refine-this-rule", "Refine this built-in rule (threshold / action)", "refineThisRule", [ruleId], none);
      add("select-another-rule-to-refine", "Select another rule that should have matched", "selectAnotherRuleToRefine", [], none);
      if (ruleId) {
        add("disable-this-rule", "Disable this built-in rule", "disableThisRule", [ruleId, "builtin"], { destructive: true, target: { ruleId, ruleKind: "builtin" } });
      }
      add("override-with-custom-rule", "Override with a custom rule", "overrideWithCustomRule", [], none);
      allowToggle(v);
      allowToggle(d);
      break;
    case "no-rule-matched":
      add("create-custom-rule", "Create a custom rule from this email", "createCustomRule", [], none);
      add("select-rule-that-should-have-matched", "Select a rule that should have matched", "selectAnotherRuleToRefine", [], none);
      allowToggle(v);
      allowToggle(d);
      blockToggle(v);
      blockToggle(d);
      break;
    default:
      break;
  }

  // For every path.
  const key = signals.subscriptionGroupKey || v || String(signals.senderRaw ?? "");
  const protectedKey = (state.unsubscribeProtection ?? []).some((e) => lower(e?.key) === lower(key));
  const planned = Array.isArray(input?.plannedActions) ? input.plannedActions : [];
  const unsubscribePlanned = planned.some((a) => a?.type === "unsubscribe");
  if (signals.subscriptionProtected && signals.hasUnsubscribeLinks) {
    add("remove-from-unsub-protection", "Remove sender from unsubscribe protection", "removeFromUnsubscribeProtection", [key], { target: { value: key } });
    add("attempt-unsubscribe-now", "Attempt unsubscribe now", "attemptUnsubscribeNow", [], { scope: "this-message", availableIn: "post-action", undoClass: "none" });
  }
  if (unsubscribePlanned) {
    if (!protectedKey) {
      add("add-to-unsub-protection", d ? `Add ${d} to unsubscribe protection` : "Add this sender to unsubscribe protection", "addToUnsubscribeProtection", [key], { target: { value: key } });
    }
    if (settings.postUnsubscribeAction) {
      const prior = settings.postUnsubscribeAction;
      add("change-post-unsub-action", "Change post-unsubscribe action", "changePostUnsubscribeAction", [], {
        undoClass: "snapshot",
        snapshot: () => ({ priorAction: prior, expectedAction: null }),
      });
    }
    if (signals.accountId) {
      add("disable-auto-unsub-account", "Disable auto-unsubscribe for this account", "disableAutoUnsubscribeAccount", [signals.accountId], {
        destructive: true,
        target: { accountId: signals.accountId },
      });
    }
    add("disable-auto-unsub-global", "Disable auto-unsubscribe globally", "disableAutoUnsubscribeGlobal", [], { destructive: true });
  }
  const results = Array.isArray(input?.actionResults) ? input.actionResults : [];
  if (!pre) {
    results.forEach((r, j) => {
      if (r?.status !== "error") return;
      add(`retry-failed-${j}`, `Retry: ${ACTION_WORDS(r)}`, "retryFailedAction", [r, j], { scope: "this-message", availableIn: "post-action", undoClass: "none" });
      if (/auth|login|credential|token/.test(lower(r.error)) && signals.accountId) {
        add(`reconnect-mailbox-${j}`, "Reconnect mailbox", "reconnectMailbox", [signals.accountId], { availableIn: "post-action", undoClass: "none", recordable: false });
      }
    });
  }
  if (planned.length > 0 || !pre) {
    add("edit-actions-on-this-message", pre ? "Edit actions on this message" : "Apply additional actions to this message", "editActionsOnThisMessage", [], {
      scope: "this-message",
      undoClass: "none",
      recordable: false,
    });
  }
  if (!pre && results.some((r) => (r?.action === "mark_as_read" || r?.action?.type === "mark_as_read") && r?.status === "success")) {
    add("mark-as-unread", "Mark this message as unread", "markAsUnread", [], { scope: "this-message", availableIn: "post-action" });
  }

  return pre ? options.filter((o) => o.availableIn !== "post-action") : options;
}

export function sortRefinementButtons(options) {
  const tone = (o) => (o.destructive ? "danger" : o.scope === "this-message" ? "pink" : "neutral");
  const future = options.filter((o) => o.scope !== "this-message");
  const here = options.filter((o) => o.scope === "this-message");
  return [...future, ...here].map((o) => ({ ...o, tone: tone(o) }));
}

const TRIVIAL_INVERSES = {
  "add-email-to-allowlist": "removeFromAllowlist",
  "add-domain-to-allowlist": "removeFromAllowlist",
  "remove-email-from-allowlist": "addToAllowlist",
  "remove-domain-from-allowlist": "addToAllowlist",
  "add-email-to-blocklist": "removeFromBlockedSenders",
  "add-domain-to-blocklist": "removeFromBlockedSenders",
  "add-email-to-blocklist-override-domain-allow": "removeFromBlockedSenders",
  "remove-email-from-blocklist": "addToBlockedSenders",
  "remove-domain-from-blocklist": "addToBlockedSenders",
  "add-to-unsub-protection": "removeFromUnsubscribeProtection",
  "remove-from-unsub-protection": "addToUnsubscribeProtection",
  "move-email-block-to-allowlist": "moveAllowlistToBlocked",
  "move-email-allowlist-to-block": "moveBlockedToAllowlist",
};
const NO_ARG_INVERSES = {
  "disable-spamhaus": "enableSpamhaus",
  "disable-mrnmw": "enableMarkAsReadNoMatterWhat",
  "disable-auto-unsub-global": "enableAutoUnsubscribeGlobal",
  "mark-as-unread": "markAsRead",
};

export async function undoRefinement(record, handlers, state) {
  const h = handlers ?? {};
  const id = record?.refinementId;
  const need = async (name, ...args) => {
    if (!h[name]) return { status: "missing-handler", handler: name };
    try {
      await h[name](...args);
    } catch (e) {
      return { status: "failed", reason: errorText(e) || "The change was refused." };
    }
    return { status: "ok" };
  };
  const noUndo = (reason) => ({ status: "no-undo", reason });
  switch (record?.undoClass) {
    case "none":
      return noUndo("This refinement has no undo.");
    case "trivial": {
      if (TRIVIAL_INVERSES[id]) {
        const value = record.target?.value;
        if (!value) return noUndo("missing target value");
        return need(TRIVIAL_INVERSES[id], value);
      }
      if (NO_ARG_INVERSES[id]) return need(NO_ARG_INVERSES[id]);
      if (id === "disable-auto-unsub-account") {
        if (!record.target?.accountId) return noUndo("missing accountId");
        return need("enableAutoUnsubscribeAccount", record.target.accountId);
      }
      if (id === "disable-this-rule") {
        if (!record.target?.ruleId) return noUndo("missing rule target");
        return need("enableThisRule", record.target.ruleId, record.target.ruleKind);
      }
      return noUndo(`no trivial inverse defined for ${id}`);
    }
    case "snapshot": {
      const snapshot = record.snapshot;
      if (!snapshot) return noUndo("snapshot missing on record");
      if (id === "delete-this-rule") {
        if (!snapshot.priorRule) return noUndo("snapshot has no prior rule");
        if (!h.recreateCustomRule) return { status: "missing-handler", handler: "recreateCustomRule" };
        if ((state?.customRules ?? []).some((r) => r?.id === snapshot.priorRule.id)) {
          return { status: "conflict", reason: "A rule with this id already exists. Cannot safely undo the delete." };
        }
        return need("recreateCustomRule", snapshot.priorRule);
      }
      if (id === "change-post-unsub-action") {
        if (!h.setPostUnsubscribeAction) return { status: "missing-handler", handler: "setPostUnsubscribeAction" };
        const current = state?.settings?.postUnsubscribeAction ?? null;
        if (current !== (snapshot.expectedAction ?? null)) {
          return { status: "conflict", reason: "Post-unsubscribe action has been changed since this refinement was applied." };
        }
        return need("setPostUnsubscribeAction", snapshot.priorAction);
      }
      return noUndo(`no snapshot restore defined for ${id}`);
    }
    default:
      return noUndo("unknown undoClass");
  }
}

const VERBS = { archive: "Archive", trash: "Trash", move_to_folder: "Move", quarantine: "Quarantine", label: "Label" };
const collapse = (s) => String(s ?? "").replace(/\s+/g, " ").trim();

export function describeEmailGroup({ from, subject, category, action } = {}) {
  const verb = VERBS[action] ?? "Archive";
  const raw = String(from ?? "");
  const angled = angledMatch(raw);
  const address = (angled ? angled[1] : (firstRunWithInnerAt(raw, `<>"',;`))).trim().toLowerCase();
  const at = address.lastIndexOf("@");
  const sender = at >= 0 ? address.slice(at + 1) : collapse(raw);
  const s = collapse(subject);
  const c = String(category ?? "").replace(/_/g, " ").trim();
  if (sender && s) return `${verb} emails from ${sender} about ${s}`;
  if (c && sender) return `${verb} ${c} emails from ${sender}`;
  if (sender) return `${verb} emails from ${sender}`;
  if (s) return `${verb} emails about ${s}`;
  if (c) return `${verb} ${c} emails`;
  return `${verb} similar emails`;
}

export function withFinalAction(trace, action) {
  if (!trace || trace.finalAction === action) return trace;
  return { ...trace, finalAction: action };
}
