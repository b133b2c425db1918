// The handlers that the refinement catalogue calls, built from the frame's list, rule and
// settings handlers. The Inbox Cleaner and the activity detail share them; each view adds
// what only it can do (open its own panels, re-match its plan after a rule change, retry an
// unsubscribe) through the hooks. A handler the frame does not offer stays undefined, so
// the option that needs it is not offered.
import { invoke } from "../app/native.js";

const has = (f) => typeof f === "function";

// getProps gives the frame's current handlers and settings: read again at every click so a
// handler never acts on settings that were replaced since the dialog opened.
// hooks: {afterRuleChange(kind, reason), refineThisRule, selectAnotherRuleToRefine,
// openCreate, editActionsOnThisMessage, reconnectMailbox, attemptUnsubscribeNow}.
export function buildRefinementHandlers(getProps, hooks = {}) {
  const p = getProps() ?? {};
  const current = () => getProps() ?? {};
  const settingsChange = (changes) => () => current().onSaveSettings?.({ ...(current().settings ?? {}), ...changes });
  const ruleChange = (id, kind, changes) => {
    const q = current();
    const update = kind === "custom" ? q.onUpdateCustomRule : q.onUpdateRule;
    if (!has(update)) return;
    hooks.afterRuleChange?.("cheap", "refined rule (action change)");
    update(id, changes);
  };
  const saves = has(p.onSaveSettings);
  const canCreate = has(p.onAddCustomRule) && has(hooks.openCreate);
  return {
    addToAllowlist: p.onAddToAllowlist,
    removeFromAllowlist: p.onRemoveFromAllowlist,
    addToBlockedSenders: p.onAddToBlockedSenders,
    removeFromBlockedSenders: p.onRemoveFromBlockedSenders,
    moveBlockedToAllowlist:
      has(p.onRemoveFromBlockedSenders) && has(p.onAddToAllowlist)
        ? (v) => {
            const q = current();
            q.onRemoveFromBlockedSenders(v);
            q.onAddToAllowlist(v);
          }
        : undefined,
    moveAllowlistToBlocked:
      has(p.onRemoveFromAllowlist) && has(p.onAddToBlockedSenders)
        ? (v) => {
            const q = current();
            q.onRemoveFromAllowlist(v);
            q.onAddToBlockedSenders(v);
          }
        : undefined,
    disableSpamhaus: saves ? settingsChange({ spamhausEnabled: false }) : undefined,
    enableSpamhaus: saves ? settingsChange({ spamhausEnabled: true }) : undefined,
    disableMarkAsReadNoMatterWhat: saves ? settingsChange({ markAsReadNoMatterWhat: false }) : undefined,
    enableMarkAsReadNoMatterWhat: saves ? settingsChange({ markAsReadNoMatterWhat: true }) : undefined,
    // The native side stores the account's choice and tells the frame with "account:updated".
    disableAutoUnsubscribeAccount: (accountId) => invoke("update_account_preferences", { id: accountId, autoUnsubscribeEnabled: false }),
    enableAutoUnsubscribeAccount: (accountId) => invoke("update_account_preferences", { id: accountId, autoUnsubscribeEnabled: true }),
    disableAutoUnsubscribeGlobal: saves ? settingsChange({ autoUnsubscribeByDefault: false }) : undefined,
    enableAutoUnsubscribeGlobal: saves ? settingsChange({ autoUnsubscribeByDefault: true }) : undefined,
    changePostUnsubscribeAction: saves ? settingsChange({ postUnsubscribeAction: null }) : undefined,
    setPostUnsubscribeAction: saves ? (prior) => settingsChange({ postUnsubscribeAction: prior })() : undefined,
    configureModel: p.onNavigateToModel,
    refineThisRule: hooks.refineThisRule,
    selectAnotherRuleToRefine: hooks.selectAnotherRuleToRefine,
    disableThisRule: has(p.onUpdateCustomRule) || has(p.onUpdateRule) ? (id, kind) => ruleChange(id, kind, { enabled: false }) : undefined,
    enableThisRule: has(p.onUpdateCustomRule) || has(p.onUpdateRule) ? (id, kind) => ruleChange(id, kind, { enabled: true }) : undefined,
    deleteThisRule: has(p.onDeleteCustomRule)
      ? (id) => {
          hooks.afterRuleChange?.("cheap", "deleted rule");
          current().onDeleteCustomRule(id);
        }
      : undefined,
    recreateCustomRule: has(p.onAddCustomRule)
      ? (rule) => {
          hooks.afterRuleChange?.("cheap", "restored rule");
          current().onAddCustomRule(rule);
        }
      : undefined,
    createCustomRule: canCreate ? hooks.openCreate : undefined,
    overrideWithCustomRule: canCreate ? hooks.openCreate : undefined,
    addToUnsubscribeProtection: p.onAddToUnsubscribeProtection,
    removeFromUnsubscribeProtection: p.onRemoveFromUnsubscribeProtection,
    editActionsOnThisMessage: hooks.editActionsOnThisMessage,
    reconnectMailbox: hooks.reconnectMailbox,
    attemptUnsubscribeNow: hooks.attemptUnsubscribeNow,
  };
}
