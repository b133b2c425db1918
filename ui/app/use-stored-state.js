// The settings, rules and sender lists of the root view: loaded from local storage once,
// written back whenever they change, with the save and edit handlers handed to the views.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { KEYS, readStoredJson, writeStoredJson } from "./storage.js";
import {
  loadAppliedPackIds,
  loadRules,
  loadSettings,
  loadUnsubscribeProtection,
  loadUnsubscribedHistory,
  loadUnsubscribedSenders,
  mergeUnsubscribedHistory,
} from "./page-state.js";
import { applyRuleOverrides, applyRulePacks, mergeRuleOverride, normalizeRuleOverrides } from "./neighbours.js";

// Writes `value` under `key` on every change after the first render.
export function usePersist(key, value, toStored = (v) => v) {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    writeStoredJson(key, toStored(value));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, value]);
}

const arrayOr = (v) => (Array.isArray(v) ? v : []);
const sameText = (a, b) => String(a ?? "").toLowerCase() === String(b ?? "").toLowerCase();

export function useStoredState() {
  const [settings, setSettings] = useState(() => loadSettings(readStoredJson(KEYS.settings, {})));
  const [rules, setRules] = useState(() => loadRules(readStoredJson(KEYS.rules, [])));
  const [appliedPackIds, setAppliedPackIds] = useState(() =>
    loadAppliedPackIds(readStoredJson(KEYS.appliedPackIds, []), rules),
  );
  const [ruleOverrides, setRuleOverrides] = useState(() =>
    normalizeRuleOverrides(readStoredJson(KEYS.ruleOverrides, {})),
  );
  const [customRules, setCustomRules] = useState(() => arrayOr(readStoredJson(KEYS.customRules, [])));
  const [allowlist, setAllowlist] = useState(() => arrayOr(readStoredJson(KEYS.allowlist, [])));
  const [blockedSenders, setBlockedSenders] = useState(() => arrayOr(readStoredJson(KEYS.blockedDomains, [])));
  const [unsubscribeProtection, setUnsubscribeProtection] = useState(() =>
    loadUnsubscribeProtection(readStoredJson(KEYS.unsubscribeProtection, [])),
  );
  const [unsubscribedSenders, setUnsubscribedSenders] = useState(() =>
    loadUnsubscribedSenders(readStoredJson(KEYS.unsubscribedSenders, [])),
  );
  const [unsubscribedHistory, setUnsubscribedHistory] = useState(() =>
    loadUnsubscribedHistory(readStoredJson(KEYS.unsubscribedHistory, [])),
  );

  usePersist(KEYS.settings, settings);
  usePersist(KEYS.rules, rules);
  usePersist(KEYS.ruleOverrides, ruleOverrides);
  usePersist(KEYS.customRules, customRules);
  usePersist(KEYS.allowlist, allowlist);
  usePersist(KEYS.blockedDomains, blockedSenders);
  usePersist(KEYS.unsubscribeProtection, unsubscribeProtection);
  usePersist(KEYS.unsubscribedSenders, unsubscribedSenders, (set) => [...set]);
  usePersist(KEYS.unsubscribedHistory, unsubscribedHistory);

  const packs = useMemo(() => applyRulePacks(rules, appliedPackIds), [rules, appliedPackIds]);
  const effectiveRules = useMemo(
    () => applyRuleOverrides(packs.effectiveRules, ruleOverrides),
    [packs.effectiveRules, ruleOverrides],
  );
  const effectiveCustomRules = useMemo(
    () => [...packs.derivedCustomRules, ...customRules],
    [packs.derivedCustomRules, customRules],
  );

  // The applied packs and the stack state are stored together whenever either changes.
  const packsWritten = useRef(true);
  useEffect(() => {
    if (packsWritten.current) {
      packsWritten.current = false;
      return;
    }
    writeStoredJson(KEYS.appliedPackIds, appliedPackIds);
    writeStoredJson(KEYS.rulePackState, packs.stackState);
  }, [appliedPackIds, packs.stackState]);

  const now = () => Date.now();
  const handlers = useMemo(
    () => ({
      onSaveSettings: (next) => setSettings(next),
      onSaveRules: (next) => setRules(next),
      onSaveAppliedPackIds: (ids) => setAppliedPackIds(ids),
      onSaveRuleOverrides: (o) => setRuleOverrides(normalizeRuleOverrides(o)),
      onSaveCustomRules: (next) => setCustomRules(next),
      onSaveAllowlist: (next) => setAllowlist(next),
      onSaveBlockedSenders: (next) => setBlockedSenders(next),
      onSaveUnsubscribeProtection: (next) => setUnsubscribeProtection(next),
      onSaveUnsubscribedSenders: (senders) =>
        setUnsubscribedSenders(new Set([...senders].filter((s) => typeof s === "string").map((s) => s.toLowerCase()))),
      onAddToAllowlist: (domain) => setAllowlist((l) => [...l, { id: `allowlist_${now()}`, domain }]),
      onAddToBlockedSenders: (domain) => setBlockedSenders((l) => [...l, { id: `blocked_${now()}`, domain }]),
      onAddToUnsubscribeProtection: (key) =>
        setUnsubscribeProtection((l) => [...l, { id: `protect_${now()}`, key, name: key, deliveryKind: "manual" }]),
      onRemoveFromAllowlist: (domain) => setAllowlist((l) => l.filter((e) => !sameText(e.domain, domain))),
      onRemoveFromBlockedSenders: (domain) => setBlockedSenders((l) => l.filter((e) => !sameText(e.domain, domain))),
      onRemoveFromUnsubscribeProtection: (key) =>
        setUnsubscribeProtection((l) => l.filter((e) => !sameText(e.key, key))),
      onAddCustomRule: (rule) => setCustomRules((l) => [...l, rule]),
      onUpdateCustomRule: (id, changes) =>
        setCustomRules((l) => l.map((r) => (r.id === id ? { ...r, ...changes } : r))),
      onDeleteCustomRule: (id) => setCustomRules((l) => l.filter((r) => r.id !== id)),
      onUpdateRule: (ruleId, changes) => setRuleOverrides((o) => mergeRuleOverride(o, ruleId, changes)),
    }),
    [],
  );

  const recordUnsubscribes = useCallback((activity) => {
    setUnsubscribedHistory((h) => mergeUnsubscribedHistory(h, activity));
  }, []);

  return {
    settings,
    rules,
    appliedPackIds,
    ruleOverrides,
    customRules,
    allowlist,
    blockedSenders,
    unsubscribeProtection,
    unsubscribedSenders,
    unsubscribedHistory,
    effectiveRules,
    effectiveCustomRules,
    recordUnsubscribes,
    ...handlers,
  };
}
