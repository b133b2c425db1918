// Opt-in anonymous product events. Nothing is sent, and the client script is not even
// loaded, until the user has chosen "enabled"; every property passes a whitelist and a
// value filter so that no address, domain, text or identifier can leave the machine.
import { APP_VERSION } from "../app/version.js";

export const CONSENT_KEY = "tovrand:privacy:productAnalytics";
export const DISTINCT_ID_KEY = "tovrand:analytics:anonymousDistinctId";
export const FIRST_OPENED_KEY = "tovrand:installation:firstOpenedAt";
export const FIRST_MESSAGE_KEY = "tovrand:analytics:firstMessageProcessed";
export const FIRST_VALUE_KEY = "tovrand:analytics:firstValueReached";
export const FILTERING_KEY = "tovrand:analytics:filteringEnabled";
export const RETENTION_DAYS = Object.freeze([1, 7, 30]);
export const retentionKey = (day) => `tovrand:analytics:retention:${day}`;
export const CHOICE_EVENT = "tovrand:product-analytics-choice";

export const ANALYTICS_EVENT_PROPERTIES = Object.freeze({
  app_opened: ["installation_age_days", "retention_day"],
  tab_changed: ["tab", "previous_tab"],
  onboarding_started: ["entry_point"],
  onboarding_completed: ["account_count", "model_provider", "rule_count"],
  account_connected: ["provider"],
  account_removed: ["provider"],
  model_saved: ["provider", "has_api_key"],
  rule_created: ["section", "rule_action"],
  rule_updated: ["section", "action", "change", "rule_field"],
  rule_deleted: ["section"],
  subscription_actioned: ["kept_count", "unsubscribe_count"],
  inbox_cleaner_run_started: ["days", "account_count", "enabled_rule_count"],
  inbox_cleaner_run_completed: [
    "days",
    "scanned_count",
    "actionable_count",
    "mail_actions_applied",
    "unsubscribe_actions_applied",
    "failure_count",
  ],
  settings_backup_exported: ["include_api_key", "custom_rule_count", "account_pref_count"],
  settings_backup_restored: ["include_api_key", "custom_rule_count", "account_prefs_applied", "account_prefs_in_file"],
  filtering_enabled: ["account_count"],
  message_processed: ["outcome"],
  first_message_processed: ["outcome", "first_open_age_hours"],
  first_value_reached: ["action", "first_open_age_hours"],
  retention_milestone: ["day"],
});

export const SENSITIVE_PROPERTY_NAME =
  /email|sender|subject|body|token|secret|domain|message|prompt|url|api.?key|account.?id|rule.?id/i;
// ReDoS-checked: only values of at most 64 characters reach it.
const DOMAIN_LIKE = /(?:^|[^a-z0-9-])(?:[a-z0-9-]+\.)+[a-z]{2,}(?=$|[^a-z0-9-])/i;

// Build settings, handed over in the launch script like the other service addresses.
function settings() {
  const g = globalThis.__TOVRAND_LAUNCH__;
  const src = g !== null && typeof g === "object" ? g : {};
  const text = (v) => (typeof v === "string" ? v.trim() : "");
  return { projectKey: text(src.analyticsProjectKey), ingestBase: text(src.analyticsIngestBase) };
}

const defaultLoader = () => import("posthog-js").then((m) => m.default ?? m.posthog ?? m);
let loader = defaultLoader;
const state = { client: null, pending: null, appOpened: false };

// Tests: replace how the client module is loaded, and forget the module state.
export function setAnalyticsClientLoader(fn) {
  loader = fn ?? defaultLoader;
}
export function resetProductAnalyticsForTests() {
  state.client = null;
  state.pending = null;
  state.appOpened = false;
}

function storage() {
  try {
    const s = globalThis.localStorage;
    return s && typeof s.getItem === "function" ? s : null;
  } catch {
    return null;
  }
}
function read(key) {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function write(key, value) {
  try {
    storage()?.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
function remove(key) {
  try {
    storage()?.removeItem(key);
  } catch {
    // ignored: the flag stays, nothing else depends on it
  }
}

export function isAnalyticsConsentEnabled() {
  return storage() !== null && read(CONSENT_KEY) === "enabled";
}
export function hasAnalyticsConsentChoice() {
  const v = read(CONSENT_KEY);
  return v === "enabled" || v === "disabled";
}
export function isAnalyticsActive() {
  return storage() !== null && settings().projectKey !== "" && isAnalyticsConsentEnabled();
}

export function getAnonymousDistinctId() {
  if (!isAnalyticsConsentEnabled()) return null;
  return read(DISTINCT_ID_KEY) || null;
}

function newDistinctId() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `tovrand_${Math.random().toString(36).slice(2)}`;
}

export function ensureAnonymousDistinctId() {
  try {
    const s = storage();
    if (!s) return "anonymous";
    const existing = s.getItem(DISTINCT_ID_KEY);
    if (existing) return existing;
    const id = newDistinctId();
    s.setItem(DISTINCT_ID_KEY, id);
    return id;
  } catch {
    return "anonymous";
  }
}

export function getFirstOpenedAt() {
  const now = Date.now();
  const stored = Number(read(FIRST_OPENED_KEY));
  if (Number.isFinite(stored) && stored > 0) return stored;
  write(FIRST_OPENED_KEY, String(now));
  return now;
}

export function installationAge() {
  const days = Math.max(0, Math.floor((Date.now() - getFirstOpenedAt()) / 86_400_000));
  const retention = days >= 30 ? 30 : days >= 7 ? 7 : days >= 1 ? 1 : 0;
  return { installation_age_days: days, retention_day: retention };
}

export function hoursSinceFirstOpen() {
  return Math.max(0, Math.floor((Date.now() - getFirstOpenedAt()) / 3_600_000));
}

function allowedValue(v) {
  if (typeof v === "boolean") return true;
  if (typeof v === "number") return Number.isSafeInteger(v) && v >= 0 && v <= 1_000_000_000;
  if (typeof v === "string") return v.length <= 64 && !v.includes("@") && !v.includes("://") && !DOMAIN_LIKE.test(v);
  return false;
}

export function sanitizeEventProperties(event, properties) {
  if (!Object.hasOwn(ANALYTICS_EVENT_PROPERTIES, event)) return null;
  const out = {};
  const given = properties !== null && typeof properties === "object" ? properties : {};
  for (const name of ANALYTICS_EVENT_PROPERTIES[event]) {
    if (SENSITIVE_PROPERTY_NAME.test(name)) continue;
    if (!Object.hasOwn(given, name)) continue;
    const v = given[name];
    if (allowedValue(v)) out[name] = v;
  }
  return out;
}

export function loadAnalyticsClient() {
  if (!isAnalyticsActive()) return Promise.resolve(null);
  if (state.client) return Promise.resolve(state.client);
  if (state.pending) return state.pending;
  const pending = (async () => {
    try {
      const client = await loader();
      // A withdrawal while loading discards this load.
      if (!isAnalyticsActive() || state.pending !== pending) return null;
      const id = ensureAnonymousDistinctId();
      state.client = client;
      const { projectKey, ingestBase } = settings();
      const options = {
        autocapture: false,
        capture_pageleave: false,
        capture_pageview: false,
        persistence: "memory",
        person_profiles: "never",
        // The client refuses identify() without person profiles; bootstrapping with the id
        // makes the events carry the id the user sees and can quote in a deletion request.
        bootstrap: { distinctID: id },
      };
      if (ingestBase) options.api_host = ingestBase;
      client.init(projectKey, options);
      client.opt_in_capturing();
      client.register({ app_version: APP_VERSION });
      client.identify(id, { app_version: APP_VERSION });
      if (!state.appOpened) {
        state.appOpened = true;
        const age = installationAge();
        client.capture("app_opened", { app_version: APP_VERSION, ...age });
        for (const day of RETENTION_DAYS) {
          if (day > age.installation_age_days || read(retentionKey(day))) continue;
          if (!write(retentionKey(day), new Date().toISOString())) continue;
          client.capture("retention_milestone", { app_version: APP_VERSION, day });
        }
      }
      return client;
    } catch (e) {
      console.error("PostHog init failed:", e);
      if (state.pending === pending) {
        state.client = null;
        state.pending = null;
      }
      return null;
    }
  })();
  state.pending = pending;
  return pending;
}

export function trackEvent(event, properties) {
  try {
    if (!isAnalyticsActive()) return;
    const filtered = sanitizeEventProperties(event, properties);
    if (filtered === null) return;
    loadAnalyticsClient()
      .then((client) => {
        if (client && isAnalyticsActive() && state.client === client) {
          client.capture(event, { app_version: APP_VERSION, ...filtered });
        }
      })
      .catch(() => {});
  } catch {
    // fire and forget: a failure here must never reach the caller
  }
}

export function setAnalyticsConsent(enabled) {
  if (storage() === null) return;
  write(CONSENT_KEY, enabled ? "enabled" : "disabled");
  if (enabled) {
    ensureAnonymousDistinctId();
    loadAnalyticsClient();
  } else {
    const client = state.client;
    if (client) {
      try {
        client.opt_out_capturing();
        client.reset();
      } catch (e) {
        console.error("PostHog opt-out failed:", e);
      }
    }
    state.client = null;
    state.pending = null;
    state.appOpened = false;
    for (const key of [DISTINCT_ID_KEY, FIRST_MESSAGE_KEY, FIRST_VALUE_KEY, FILTERING_KEY, ...RETENTION_DAYS.map(retentionKey)]) {
      remove(key);
    }
  }
  try {
    window.dispatchEvent(new CustomEvent(CHOICE_EVENT, { detail: { enabled: !!enabled } }));
  } catch {
    // no window (tests outside a DOM)
  }
}

export function initAnalytics() {
  if (storage() !== null) getFirstOpenedAt();
  loadAnalyticsClient();
}

// Sets a once-flag before its event is handed over, so it stays set even if loading fails.
function once(key) {
  if (read(key)) return false;
  return write(key, new Date().toISOString());
}

export const trackTabChanged = (tab, previous) => trackEvent("tab_changed", { tab, previous_tab: previous });
export const trackOnboardingStarted = (entryPoint) => trackEvent("onboarding_started", { entry_point: entryPoint });
export const trackOnboardingCompleted = (p) => trackEvent("onboarding_completed", p);
export const trackAccountConnected = (p) => trackEvent("account_connected", p);
export const trackAccountRemoved = (p) => trackEvent("account_removed", p);
export const trackModelSaved = (p) => trackEvent("model_saved", p);
export const trackRuleCreated = (p) => trackEvent("rule_created", p);
export const trackRuleUpdated = (p) => trackEvent("rule_updated", p);
export const trackRuleDeleted = (p) => trackEvent("rule_deleted", p);
export const trackSubscriptionActioned = (p) => trackEvent("subscription_actioned", p);
export const trackInboxCleanerRunStarted = (p) => trackEvent("inbox_cleaner_run_started", p);
export const trackInboxCleanerRunCompleted = (p) => trackEvent("inbox_cleaner_run_completed", p);

export function trackFilteringEnabled(count) {
  if (!(count >= 1) || !isAnalyticsActive()) return;
  if (!once(FILTERING_KEY)) return;
  trackEvent("filtering_enabled", { account_count: count });
}

export function trackMessageProcessed(outcome, action) {
  trackEvent("message_processed", { outcome });
  if (isAnalyticsActive() && once(FIRST_MESSAGE_KEY)) {
    trackEvent("first_message_processed", { outcome, first_open_age_hours: hoursSinceFirstOpen() });
  }
  if (outcome === "success" && action && isAnalyticsActive() && once(FIRST_VALUE_KEY)) {
    trackEvent("first_value_reached", { action, first_open_age_hours: hoursSinceFirstOpen() });
  }
}
