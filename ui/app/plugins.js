// Where the areas of the page plug into the frame. Each area registers its tab view,
// its banners and dialogs, and the engine functions the frame calls, from its own
// register module imported by areas.js before the first render. The registry is filled
// once and then only read, so hooks looked up here keep a stable call order.

import { lazy } from "react";

// The values the frame hands to tab views. A view declares which of them it takes, each
// under the frame's name or under a name of its own ([viewName, frameName]); the frame
// passes exactly those, so a new area never edits the frame.
export const FRAME_PROPS = Object.freeze({
  // The tab itself.
  isActive: "whether this view's tab is the current one",
  onRegisterRunState: "(running) marks this tab's long run as in progress, for its sidebar badge",
  beginSidebarActivity: "(kind) counts a running activity in the status line; returns its release function",
  // Accounts.
  accounts: "the Account records, kept current by the account events",
  accountAliases: "account id to e-mail, removed accounts included",
  accountProviderInfo: "account id to {email, provider}",
  accountMetrics: "account id to the live pipeline's counters",
  accountsLoadError: "why the stored accounts could not be read at start, or null",
  onRequestGoLive:
    "(accounts) asks to take these accounts live, after the confirmation; settles with the refused switches, [{account, error}]",
  // Settings and model.
  settings: "the global settings object",
  onSaveSettings: "(settings) replaces and stores the settings",
  demoMode: "whether personal data is blurred",
  markAsReadDefault: "the setting markAsReadByDefault",
  markAsReadNoMatterWhat: "the setting markAsReadNoMatterWhat",
  autoUnsubscribeByDefault: "the setting autoUnsubscribeByDefault",
  modelConfig: "the model configuration, with its key",
  modelProvider: "the model configuration's provider",
  onSaveModelConfig: "(config) validates and stores a model configuration; rejects with the error",
  // Rules and sender lists.
  rules: "the effective built-in rules (packs and overrides applied)",
  customRules: "the effective custom rules (pack-derived, then the user's)",
  storedRules: "the stored built-in rules",
  storedCustomRules: "the user's stored custom rules",
  appliedPackIds: "the applied rule-pack ids",
  ruleOverrides: "rule id to its override",
  onSaveRules: "(rules) replaces the stored built-in rules",
  onSaveAppliedPackIds: "(ids) replaces the applied rule packs",
  onSaveRuleOverrides: "(overrides) replaces the overrides",
  onSaveCustomRules: "(rules) replaces the custom rules",
  onAddCustomRule: "(rule) appends a custom rule",
  onUpdateCustomRule: "(id, changes) changes one custom rule",
  onDeleteCustomRule: "(id) removes one custom rule",
  onUpdateRule: "(ruleId, changes) merges changes into a built-in rule's override",
  allowlist: "allowed sender entries",
  onSaveAllowlist: "(entries) replaces them",
  onAddToAllowlist: "(domain) appends one",
  onRemoveFromAllowlist: "(domain) removes it, ignoring case",
  blockedSenders: "blocked sender entries",
  onSaveBlockedSenders: "(entries) replaces them",
  onAddToBlockedSenders: "(domain) appends one",
  onRemoveFromBlockedSenders: "(domain) removes it, ignoring case",
  unsubscribeProtection: "unsubscribe protection entries",
  onSaveUnsubscribeProtection: "(entries) replaces them",
  onAddToUnsubscribeProtection: "(key) appends one",
  onRemoveFromUnsubscribeProtection: "(key) removes it, ignoring case",
  unsubscribedSenders: "lower-cased keys of senders already unsubscribed (a Set)",
  onSaveUnsubscribedSenders: "(senders) replaces them",
  unsubscribedHistory: "activity items of completed unsubscribes",
  // Contacts.
  syncedContacts: "the contacts of the contacts store",
  contactsState: "the contacts store",
  onContactsStateChange: "(state) replaces the contacts store",
  contactsSyncing: "whether a contact sync runs",
  contactsCanceling: "whether its cancellation was asked for",
  contactsSyncProgress: "the sync's progress, or null",
  onCancelingChange: "(canceling) sets the cancellation flag",
  // Activity.
  activity: "the activity feed",
  onAddActivity: "(items) adds activity items",
  onUpdateActivityItem: "(id, changes) changes one",
  onClearActivity: "() empties the feed",
  // Briefings.
  focusRequest: "{scheduleId, nonce} of a briefing to show, or null",
  generatedSignal: "{scheduleIds, nonce} of briefings just generated, or null",
  // Navigation.
  onNavigateToAccounts: "() switches to the Accounts tab",
  onNavigateToBriefings: "() switches to the Briefings tab",
  onNavigateToModel: "() switches to the AI Model tab",
  onNavigateToRules: "() switches to the Rules tab",
});

const views = new Map();
const slots = new Map();
const services = new Map();

// A tab's view and the frame values it takes: each entry of `props` is a frame name, or
// [viewName, frameName] for a view that calls a value by a name of its own. The list is
// required (empty for a view that takes nothing), so a view never silently gets nothing.
export function registerView(tabId, Component, { props } = {}) {
  if (!Array.isArray(props)) {
    throw new Error(`view ${tabId}: declare the frame values it takes, registerView(id, Component, { props: [...] })`);
  }
  const mapping = props.map((entry) => (Array.isArray(entry) ? entry : [entry, entry]));
  const unknown = mapping.filter(([, frameName]) => !Object.hasOwn(FRAME_PROPS, frameName));
  if (unknown.length > 0) {
    throw new Error(`view ${tabId} asks for values the frame does not have: ${unknown.map(([, n]) => n).join(", ")}`);
  }
  views.set(tabId, { Component, props: mapping });
}
// A view whose code is fetched when the frame first renders it, after the page's first
// frame, not parsed with the start-up bundle: registerView("x", lazyView(() => import("./X.jsx"), "X"), ...).
// The area's register module stays eager, so its services and slots exist from the start.
export function lazyView(load, exportName) {
  return lazy(() =>
    load().then((module) => {
      if (module[exportName] == null) throw new Error(`the view module has no export ${exportName}`);
      return { default: module[exportName] };
    }),
  );
}
export function viewFor(tabId) {
  return views.get(tabId) ?? null;
}

// The properties of a registered view, picked from the frame's values.
export function viewProps(view, frameValues) {
  return Object.fromEntries(view.props.map(([viewName, frameName]) => [viewName, frameValues[frameName]]));
}

// Named components placed by the frame: banners ("UpdateBanner", "ProviderErrorBanner",
// "KeychainBanner", "LearningModeBanner"), overlays and dialogs ("OnboardingWizard",
// "EnableLiveModeDialog", "GoLiveDialog", "FeedbackForm") and footer parts
// ("AnalyticsOptInSwitch"). Each receives the properties of its place in the frame.
export function registerSlot(name, Component) {
  slots.set(name, Component);
}
export function slotFor(name) {
  return slots.get(name) ?? null;
}

// Engine functions and hooks of other areas (rule helpers, the live mail pipeline,
// the briefing scheduler, product analytics). One area reaches another only this way.
export function registerService(name, impl) {
  services.set(name, impl);
}
export function serviceFor(name) {
  return services.get(name) ?? null;
}

// Tests only: forget every registration.
export function resetRegistry() {
  views.clear();
  slots.clear();
  services.clear();
}
