// Settings backup and restore: every page-side setting of one installation in one JSON
// file, never the accounts, their secrets or the model API key.
import { invoke, invokeOptional } from "./native.js";
import { addDiagnostic } from "./diagnostics.js";
import { errorText } from "./errors.js";
import { KEYS, isPlainObject, readStoredJson, readStoredText, writeStoredJson, writeStoredText } from "./storage.js";
import { DEFAULT_SETTINGS } from "./page-state.js";
import { defaultModelConfig, normalizeModelConfig, storableModelConfig } from "./model-config.js";
import { applyRulePacks, migrateStoredRules, normalizeRuleOverrides, packIdsOfStoredRules } from "./neighbours.js";

export const BACKUP_KIND = "tovrand-settings-backup";
export const BACKUP_VERSION = 1;
export const BACKUP_FILE_NAME = "tovrand-settings.json";

export const IMPORT_ERRORS = Object.freeze({
  invalidJson: "Invalid JSON format.",
  unrecognized: "Unrecognized Tovrand settings backup.",
  rulesFile:
    "That looks like a Tovrand rules file, not a settings backup. Import it from the Rules tab instead.",
  newer: "This backup was written by a newer version of Tovrand. Update Tovrand and try again.",
  unreadable: "Could not read that file.",
});

const CONTACT_STATES = ["rules", "allowed", "blocked"];
const MODEL_MEMBERS = ["provider", "apiKey", "model", "ollamaModel", "classificationBudgetPerHour"];

function withoutDemoMode(settings) {
  const { demoMode: _dropped, ...rest } = settings;
  return rest;
}

function modelMembers(config) {
  const out = {};
  for (const k of MODEL_MEMBERS) if (config[k] !== undefined) out[k] = config[k];
  out.apiKey = "";
  return out;
}

const arrayOr = (v) => (Array.isArray(v) ? v : []);
const isTextArray = (v) => Array.isArray(v) && v.every((s) => typeof s === "string");

function packState(rules, storedIds) {
  const ids = isTextArray(storedIds) && storedIds.length > 0 ? storedIds : packIdsOfStoredRules(rules);
  return applyRulePacks(rules, ids).stackState;
}

export function collectSettingsBackup(accounts, contactsDefaultState, now = new Date()) {
  const storedSettings = readStoredJson(KEYS.settings, {});
  const storedModel = readStoredJson(KEYS.modelConfig, {});
  const rules = migrateStoredRules(arrayOr(readStoredJson(KEYS.rules, [])));
  const stackState = packState(rules, readStoredJson(KEYS.appliedPackIds, []));
  const contactsUiPrefs = {};
  const stateFilter = readStoredText(KEYS.contactsStateFilter);
  const sortKey = readStoredText(KEYS.contactsSortKey);
  const sortDir = readStoredText(KEYS.contactsSortDir);
  const sourcesExpanded = readStoredText(KEYS.contactsSourcesExpanded);
  if (stateFilter !== null) contactsUiPrefs.stateFilter = stateFilter;
  if (sortKey !== null) contactsUiPrefs.sortKey = sortKey;
  if (sortDir !== null) contactsUiPrefs.sortDir = sortDir;
  if (sourcesExpanded !== null) contactsUiPrefs.sourcesExpanded = sourcesExpanded === "true";

  return {
    kind: BACKUP_KIND,
    version: BACKUP_VERSION,
    exportedAt: now.toISOString(),
    includesApiKey: false,
    settings: withoutDemoMode({ ...DEFAULT_SETTINGS, ...(isPlainObject(storedSettings) ? storedSettings : {}) }),
    modelConfig: modelMembers({ ...defaultModelConfig, ...(isPlainObject(storedModel) ? storedModel : {}) }),
    modelConfigValidated: false,
    rules,
    customRules: arrayOr(readStoredJson(KEYS.customRules, [])),
    appliedPackIds: stackState.appliedPackIds,
    ruleOverrides: normalizeRuleOverrides(readStoredJson(KEYS.ruleOverrides, {})),
    rulePackState: stackState,
    allowlist: arrayOr(readStoredJson(KEYS.allowlist, [])),
    blockedDomains: arrayOr(readStoredJson(KEYS.blockedDomains, [])),
    unsubscribeProtection: arrayOr(readStoredJson(KEYS.unsubscribeProtection, [])),
    unsubscribedSenders: arrayOr(readStoredJson(KEYS.unsubscribedSenders, [])),
    contactsDefaultState: CONTACT_STATES.includes(contactsDefaultState) ? contactsDefaultState : "rules",
    contactsUiPrefs,
    accountPrefs: (accounts ?? []).map((a) => ({
      email: a.email,
      enabled: a.enabled,
      mode: a.mode,
      autoUnsubscribeEnabled: a.autoUnsubscribeEnabled,
      autoReplyEnabled: a.autoReplyEnabled,
      autoReplyCategories: a.autoReplyCategories,
      autoReplyTemplate: a.autoReplyTemplate,
      contactsSyncEnabled: a.contactsSyncEnabled,
    })),
    diagnosticsEnabled: readStoredText(KEYS.diagnosticsEnabled) === "true",
  };
}

export function serializeBackup(backup) {
  return JSON.stringify(backup, null, 2);
}

export class BackupImportError extends Error {}

// The normalised backup, or a BackupImportError with the text to show.
export function parseSettingsBackup(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new BackupImportError(IMPORT_ERRORS.invalidJson);
  }
  if (!isPlainObject(data)) throw new BackupImportError(IMPORT_ERRORS.unrecognized);
  if (data.kind !== BACKUP_KIND) {
    if (Array.isArray(data.rules) && Array.isArray(data.customRules)) throw new BackupImportError(IMPORT_ERRORS.rulesFile);
    throw new BackupImportError(IMPORT_ERRORS.unrecognized);
  }
  if (typeof data.version !== "number" || !(data.version >= 1)) throw new BackupImportError(IMPORT_ERRORS.unrecognized);
  if (data.version > BACKUP_VERSION) throw new BackupImportError(IMPORT_ERRORS.newer);

  const fileSettings = isPlainObject(data.settings) ? data.settings : {};
  const settings = withoutDemoMode({ ...DEFAULT_SETTINGS, ...fileSettings });
  settings.gmailApplyActionsToThread = fileSettings.gmailApplyActionsToThread === true;
  settings.unsubscribeFailureAction = fileSettings.unsubscribeFailureAction === "trash" ? "trash" : "leave";

  const rules = migrateStoredRules(arrayOr(data.rules));
  const requestedPacks = isTextArray(data.appliedPackIds) ? data.appliedPackIds : packIdsOfStoredRules(rules);
  const stackState = applyRulePacks(rules, requestedPacks).stackState;

  const accountPrefs = arrayOr(data.accountPrefs)
    .filter((p) => isPlainObject(p) && typeof p.email === "string")
    .map((p) => {
      const out = { ...p };
      if (out.mode !== "learning" && out.mode !== "live") delete out.mode;
      return out;
    });

  return {
    kind: BACKUP_KIND,
    version: data.version,
    exportedAt: typeof data.exportedAt === "string" ? data.exportedAt : "",
    includesApiKey: false,
    settings,
    modelConfig: { ...defaultModelConfig, ...(isPlainObject(data.modelConfig) ? data.modelConfig : {}), apiKey: "" },
    modelConfigValidated: false,
    rules,
    customRules: arrayOr(data.customRules),
    appliedPackIds: stackState.appliedPackIds,
    ruleOverrides: normalizeRuleOverrides(isPlainObject(data.ruleOverrides) ? data.ruleOverrides : {}),
    rulePackState: stackState,
    allowlist: arrayOr(data.allowlist),
    blockedDomains: arrayOr(data.blockedDomains),
    unsubscribeProtection: arrayOr(data.unsubscribeProtection),
    unsubscribedSenders: isTextArray(data.unsubscribedSenders) ? data.unsubscribedSenders.map((s) => s.toLowerCase()) : [],
    contactsDefaultState: CONTACT_STATES.includes(data.contactsDefaultState) ? data.contactsDefaultState : "rules",
    contactsUiPrefs: isPlainObject(data.contactsUiPrefs) ? data.contactsUiPrefs : {},
    accountPrefs,
    diagnosticsEnabled: data.diagnosticsEnabled === true,
  };
}

export function formatExportedAt(exportedAt) {
  if (!exportedAt) return "unknown";
  const d = new Date(exportedAt);
  if (Number.isNaN(d.getTime())) return "unknown";
  return d.toLocaleString("en-US", { dateStyle: "medium", timeStyle: "short" });
}

// The rows of the summary shown before a restore.
export function backupSummary(backup) {
  return [
    ["Exported", formatExportedAt(backup.exportedAt)],
    ["Built-in rules", backup.rules.length],
    ["Custom rules", backup.customRules.length],
    ["Rule packs", backup.appliedPackIds.length],
    ["Allowed senders", backup.allowlist.length],
    ["Blocked senders", backup.blockedDomains.length],
    ["Unsubscribe protection", backup.unsubscribeProtection.length],
    ["Account preferences", backup.accountPrefs.length],
  ];
}

// Writes the page-side keys. This installation's demo mode, validated flag and model key
// are kept as they are.
export function applySettingsBackup(backup) {
  const current = readStoredJson(KEYS.settings, {});
  const settings = { ...backup.settings };
  if (isPlainObject(current) && current.demoMode !== undefined) settings.demoMode = current.demoMode;
  writeStoredJson(KEYS.settings, settings);
  writeStoredJson(KEYS.modelConfig, storableModelConfig(normalizeModelConfig(backup.modelConfig)));
  writeStoredJson(KEYS.rules, backup.rules);
  writeStoredJson(KEYS.customRules, backup.customRules);
  writeStoredJson(KEYS.appliedPackIds, backup.appliedPackIds);
  writeStoredJson(KEYS.ruleOverrides, backup.ruleOverrides);
  writeStoredJson(KEYS.rulePackState, backup.rulePackState);
  writeStoredJson(KEYS.allowlist, backup.allowlist);
  writeStoredJson(KEYS.blockedDomains, backup.blockedDomains);
  writeStoredJson(KEYS.unsubscribeProtection, backup.unsubscribeProtection);
  writeStoredJson(KEYS.unsubscribedSenders, backup.unsubscribedSenders);
  writeStoredText(KEYS.onboardingComplete, "true");
  writeStoredText(KEYS.diagnosticsEnabled, backup.diagnosticsEnabled ? "true" : "false");
  const prefs = backup.contactsUiPrefs ?? {};
  if (typeof prefs.stateFilter === "string") writeStoredText(KEYS.contactsStateFilter, prefs.stateFilter);
  if (typeof prefs.sortKey === "string") writeStoredText(KEYS.contactsSortKey, prefs.sortKey);
  if (typeof prefs.sortDir === "string") writeStoredText(KEYS.contactsSortDir, prefs.sortDir);
  if (prefs.sourcesExpanded !== undefined && prefs.sourcesExpanded !== null) {
    writeStoredText(KEYS.contactsSourcesExpanded, prefs.sourcesExpanded === true ? "true" : "false");
  }
}

const orNull = (v) => (v === undefined ? null : v);

// Some account or contact preferences of the backup were refused; each is in Diagnostics.
export class RestoreIncompleteError extends Error {
  constructor(applied, failures) {
    super(`Restore incomplete: ${failures.join("; ")}`);
    this.applied = applied;
    this.failures = failures;
  }
}

// Applies the per-account preferences to the connected accounts with the same address, and
// the contacts' default state. Returns how many accounts were updated; when any of it was
// refused, every refusal is recorded in Diagnostics and the call rejects with a
// RestoreIncompleteError after trying the rest.
export async function restoreAccountPrefs(backup) {
  const failures = [];
  const refused = (what, e) => {
    const text = `${what}: ${errorText(e)}`;
    failures.push(text);
    addDiagnostic({ kind: "other", status: "error", title: "Settings restore: a preference was refused", detail: text });
  };
  let accounts = [];
  try {
    accounts = await invoke("get_accounts");
  } catch (e) {
    console.error("get_accounts during restore failed:", e);
    if (backup.accountPrefs.length > 0) refused("Reading the accounts for their preferences", e);
  }
  let applied = 0;
  for (const pref of backup.accountPrefs) {
    const account = (accounts ?? []).find(
      (a) => typeof a.email === "string" && a.email.toLowerCase() === pref.email.toLowerCase(),
    );
    if (!account) continue;
    try {
      await invoke("update_account_preferences", {
        id: account.id,
        enabled: orNull(pref.enabled),
        autoUnsubscribeEnabled: orNull(pref.autoUnsubscribeEnabled),
        mode: orNull(pref.mode),
        autoReplyEnabled: orNull(pref.autoReplyEnabled),
        autoReplyCategories: orNull(pref.autoReplyCategories),
        autoReplyTemplate: orNull(pref.autoReplyTemplate),
      });
      applied += 1;
    } catch (e) {
      console.error("update_account_preferences failed:", pref.email, e);
      refused(`Preferences of ${account.email}`, e);
    }
    const current = account.contactsSyncEnabled !== false;
    if (typeof pref.contactsSyncEnabled === "boolean" && pref.contactsSyncEnabled !== current) {
      try {
        await invokeOptional("contacts_set_account_sync_enabled", {
          accountEmail: account.email,
          enabled: pref.contactsSyncEnabled,
        }, null);
      } catch (e) {
        console.error("contacts_set_account_sync_enabled failed:", e);
        refused(`Contact sync of ${account.email}`, e);
      }
    }
  }
  try {
    await invokeOptional("contacts_set_default_state", { state: backup.contactsDefaultState }, null);
  } catch (e) {
    console.error("contacts_set_default_state during restore failed:", e);
    refused("The contacts' default state", e);
  }
  if (failures.length > 0) throw new RestoreIncompleteError(applied, failures);
  return applied;
}
