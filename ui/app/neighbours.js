// What the frame uses of other areas: the triage engine's rule helpers, the live mail
// pipeline, the briefing scheduler and product analytics. Each area registers its own
// implementation (plugins.js); until it does, the frame falls back to forms that keep
// stored data exactly as it is and act on nothing.
import { useCallback, useEffect, useState } from "react";
import { serviceFor } from "./plugins.js";
import { invoke } from "./native.js";
import { isPlainObject } from "./storage.js";

function triage() {
  return serviceFor("triage") ?? {};
}

export function defaultRules() {
  const t = triage();
  return Array.isArray(t.defaultRules) ? t.defaultRules : [];
}

export function migrateStoredRules(rules) {
  const t = triage();
  return t.migrateStoredRules ? t.migrateStoredRules(rules) : rules;
}

export function baseRules(rules) {
  const t = triage();
  return t.baseRules ? t.baseRules(rules) : rules;
}

export function normalizeRuleOverrides(overrides) {
  const t = triage();
  if (t.normalizeRuleOverrides) return t.normalizeRuleOverrides(overrides);
  const out = {};
  if (!isPlainObject(overrides)) return out;
  for (const [id, o] of Object.entries(overrides)) {
    if (isPlainObject(o) && Object.keys(o).length > 0) out[id] = o;
  }
  return out;
}

export function mergeRuleOverride(overrides, ruleId, changes) {
  const t = triage();
  if (t.mergeRuleOverride) return t.mergeRuleOverride(overrides, ruleId, changes);
  return normalizeRuleOverrides({ ...overrides, [ruleId]: { ...(overrides?.[ruleId] ?? {}), ...changes } });
}

export function applyRulePacks(rules, packIds) {
  const t = triage();
  if (t.applyRulePacks) return t.applyRulePacks(rules, packIds);
  return { effectiveRules: rules, derivedCustomRules: [], stackState: { appliedPackIds: [...packIds] } };
}

// Each rule merged with its override; the override's folder only when it has one.
export function applyRuleOverrides(rules, overrides) {
  const t = triage();
  if (t.applyRuleOverrides) return t.applyRuleOverrides(rules, overrides);
  return rules.map((rule) => {
    const o = overrides?.[rule?.id];
    if (!o) return rule;
    const { folder, ...rest } = o;
    const merged = { ...rule, ...rest };
    if (folder) merged.folder = folder;
    return merged;
  });
}

export function packIdsOfStoredRules(rules) {
  const t = triage();
  return t.packIdsOfStoredRules ? t.packIdsOfStoredRules(rules) : [];
}

// null when the triage engine is not there to ask.
export function ruleTitleGenerator() {
  return triage().generateRuleTitle ?? null;
}
export function ruleConstraintExtractor() {
  return triage().extractRuleConstraints ?? null;
}
export function recordModelAccessError(provider, apiKey, model, message) {
  const t = triage();
  return t.recordModelAccessError ? t.recordModelAccessError(provider, apiKey, model, message) : false;
}

// The activity feed's name for the message an item is about (the mailbox area's rule), or
// null without that area or when the item names none.
export function feedMessageKeyOf(item) {
  const key = serviceFor("mailbox")?.feedMessageKey;
  return typeof key === "function" ? key(item) : null;
}

// Product analytics: nothing is sent unless the analytics area is present (and the user
// opted in there).
export function trackEvent(name, properties) {
  const track = serviceFor("trackEvent");
  if (!track) return;
  try {
    track(name, properties);
  } catch (e) {
    console.error("Failed to send product event:", e);
  }
}

export function trackFilteringEnabled(accountCount) {
  const fn = serviceFor("trackFilteringEnabled");
  if (fn) fn(accountCount);
}

export function startProductAnalytics() {
  const fn = serviceFor("startProductAnalytics");
  if (fn) fn();
}

// Without the live pipeline the page keeps the activity feed itself, acts on no mail,
// and still tells the native side it is listening once the frame has subscribed.
function useFramePipeline() {
  const [activity, setActivity] = useState([]);
  const addActivityItems = useCallback((items) => setActivity((a) => [...items, ...a].slice(0, 100)), []);
  const updateActivityItem = useCallback(
    (id, changes) => setActivity((a) => a.map((item) => (item.id === id ? { ...item, ...changes } : item))),
    [],
  );
  const clearActivity = useCallback(() => setActivity([]), []);
  const replayLearningBacklog = useCallback(async () => {}, []);
  useEffect(() => {
    let live = true;
    Promise.resolve().then(() => {
      if (live) invoke("frontend_ready").catch((e) => console.error("Failed to report the page ready:", e));
    });
    return () => {
      live = false;
    };
  }, []);
  return { activity, accountMetrics: {}, addActivityItems, updateActivityItem, clearActivity, replayLearningBacklog };
}

// Whichever pipeline runs, its activity list is recorded to the local analytics log by
// the one recording hook (the registry is fixed before the first render, so the hook
// order stays stable).
export function useMailPipeline(...args) {
  const hook = serviceFor("useMailPipeline") ?? useFramePipeline;
  const pipeline = hook(...args);
  const record = serviceFor("useActivityRecording");
  if (record) record(pipeline.activity);
  return pipeline;
}

function useNoScheduler() {}
export function useBriefingScheduler(options, onGenerated) {
  const hook = serviceFor("useBriefingScheduler") ?? useNoScheduler;
  return hook(options, onGenerated);
}
