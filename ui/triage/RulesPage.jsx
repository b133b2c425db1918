// The Rules tab: the built-in rules with their strength and action, the user's own plain-
// English rules, the rule packs and their precedence, the mark-as-read settings and the
// domain block list switch; rule files come in and go out here too.
import { useEffect, useMemo, useRef, useState } from "react";
import { trackEvent } from "../app/neighbours.js";
import { errorText } from "../app/errors.js";
import { ACTION_LABELS, RULE_ACTIONS } from "./vocabulary.js";
import { actionLabelOf, fallbackRuleTitle, generateRuleTitle } from "./rule-tools.js";
import { CONSTRAINT_MEMBERS } from "../app/page-state.js";
import { applyRuleOverrides, applyRulePacks, movePack, packById, removePack, removeRuleOverride, setRuleOverride } from "../rules/packs.js";
import { downloadRuleFile, exportRuleFile, parseRuleFile } from "../rules/rule-file.js";
import { ActionButtons, RuleEditorDialog, ThresholdSlider, markAsReadText, needsFolder, nextMarkAsRead } from "../rules/RuleEditor.jsx";
import { strengthOfThreshold } from "../rules/strength.js";
import {
  PACK_STATE_TEXT,
  RULE_PACKS,
  clearPackOverrides,
  defaultFolderOf,
  filterRules,
  groupOfRule,
  packMatches,
  packRulePhrase,
  spaced,
  userOverridePhrase,
} from "../rules/rules-page-model.js";

const TABS = [
  ["rules", "Rules"],
  ["packs", "Rule Packs"],
  ["markRead", "Mark as Read"],
  ["shield", "Reputation Shield"],
];
const DBL_ZONE = "dbl.spamhaus.org";
const PLACEHOLDER = 'Describe the rule in plain English, e.g. "Archive emails from updates.example.com with Digest in the subject"';
const EMPTY_FORM = { description: "", action: "archive", folder: "", markAsRead: undefined, threshold: 70 };
const DROPPED_ON_EDIT = [...CONSTRAINT_MEMBERS, "replyToConstraint", "constraintSourceDescription"];

const readText = (file) =>
  typeof file.text === "function"
    ? file.text()
    : new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => reject(reader.error);
        reader.readAsText(file);
      });
const isTyping = (el) => el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable);
const toggleIn = (set, v) => {
  const next = new Set(set);
  if (next.has(v)) next.delete(v);
  else next.add(v);
  return next;
};
const countText = (c, filtered) => (filtered ? `${c.shown} of ${c.total}` : `${c.total}`);

function SwitchCard({ title, text, checked, onChange, children }) {
  return (
    <div className="card switch-card">
      <label className="switch-row">
        <span>
          <span className="switch-title">{title}</span>
          <span className="field-hint">{text}</span>
        </span>
        <input type="checkbox" role="switch" aria-label={title} checked={!!checked} onChange={(e) => onChange(e.target.checked)} />
      </label>
      {children}
    </div>
  );
}

function BuiltInRuleCard({ rule, override, globalMarkAsRead, labelsSupported, onOverride, onReset, onOpenPacks }) {
  const folderRef = useRef(null);
  const [folder, setFolder] = useState(rule.folder ?? "");
  useEffect(() => setFolder(rule.folder ?? ""), [rule.folder]);
  const off = !rule.enabled;
  const pack = rule.packState ? packById(rule.packState.winningPackId) : null;
  const userChanged = override && Object.keys(override).some((k) => k !== "markAsRead");
  return (
    <div className="card rule-card" data-rule-id={rule.id}>
      <div className="rule-card-head">
        <div>
          <h3>{rule.label}</h3>
          <p className="field-hint">{`${spaced(rule.category)} · ${strengthOfThreshold(rule.threshold)}% filter strength`}</p>
        </div>
        <input type="checkbox" role="switch" aria-label={`${rule.label} enabled`} checked={!!rule.enabled} onChange={(e) => onOverride({ enabled: e.target.checked })} />
      </div>
      <ThresholdSlider threshold={rule.threshold} disabled={off} onChange={(threshold) => onOverride({ threshold })} />
      <ActionButtons
        action={rule.action}
        disabled={off}
        labelsSupported={labelsSupported}
        folderRef={folderRef}
        onChange={(action) => {
          onOverride({ action, folder: needsFolder(action) ? folder || defaultFolderOf(rule.id) : undefined });
          trackEvent("rule_updated", { section: "system", action });
        }}
      />
      <button type="button" className="btn btn-sm btn-secondary" onClick={() => onOverride({ markAsRead: nextMarkAsRead(rule.markAsRead) })}>
        {markAsReadText(rule.markAsRead, globalMarkAsRead)}
      </button>
      {needsFolder(rule.action) ? (
        <input
          ref={folderRef}
          type="text"
          aria-label={`${rule.label} folder`}
          value={folder}
          disabled={off}
          placeholder={rule.action === "label" ? "Label/Category name..." : "Folder name..."}
          onChange={(e) => setFolder(e.target.value)}
          onBlur={() => {
            const value = folder.trim() === "" ? defaultFolderOf(rule.id) : folder;
            setFolder(value);
            onOverride({ folder: value });
          }}
        />
      ) : null}
      {rule.packState ? (
        <div className="set-by">
          Set by{" "}
          <button
            type="button"
            className="link-button"
            aria-label={`Open Packs tab to view ${pack?.name ?? "the rule pack"} details`}
            onClick={onOpenPacks}
          >
            {pack?.name ?? "a rule pack"}
          </button>
        </div>
      ) : null}
      {userChanged ? (
        <div className="modified">
          Modified by you{" "}
          <button type="button" className="link-button" onClick={onReset}>
            Reset
          </button>
        </div>
      ) : null}
    </div>
  );
}

function CustomRuleCard({ rule, generating, globalMarkAsRead, labelsSupported, onChange, onNewTitle, onDelete }) {
  return (
    <div className="card rule-card" data-rule-id={rule.id}>
      <div className="rule-card-head">
        <div>
          <h3 className="private">{rule.title || fallbackRuleTitle(rule.description)}</h3>
          <p className="field-hint">{`Custom rule · ${strengthOfThreshold(rule.threshold ?? 70)}% filter strength`}</p>
          {generating ? <p className="field-hint">Generating title…</p> : null}
        </div>
        <input type="checkbox" role="switch" aria-label={`${rule.title || "Custom rule"} enabled`} checked={rule.enabled !== false} onChange={(e) => onChange({ enabled: e.target.checked })} />
        <button type="button" className="icon-button" title="Delete rule" aria-label="Delete rule" onClick={onDelete}>
          ✕
        </button>
      </div>
      <RuleEditorDialog
        bare
        mode="edit"
        description={rule.description}
        onDescriptionChange={(description) => {
          const next = { description };
          for (const m of DROPPED_ON_EDIT) next[m] = undefined;
          onChange(next, true);
        }}
        onDescriptionBlur={() => onNewTitle()}
        action={rule.action}
        onActionChange={(action) => {
          onChange({ action, folder: needsFolder(action) ? rule.folder : undefined });
          onNewTitle(action);
          trackEvent("rule_updated", { section: "custom", action });
        }}
        folder={rule.folder ?? ""}
        onFolderChange={(folder) => onChange({ folder })}
        onFolderBlur={(v) => (v === "" ? onChange({ folder: "Tovrand" }) : null)}
        markAsRead={rule.markAsRead}
        markAsReadGlobal={globalMarkAsRead}
        onToggleMarkAsRead={() => onChange({ markAsRead: nextMarkAsRead(rule.markAsRead) })}
        threshold={rule.threshold ?? 70}
        onThresholdChange={(threshold) => onChange({ threshold })}
        labelsSupported={labelsSupported}
      />
    </div>
  );
}

function PackRuleCard({ rule }) {
  return (
    <div className="card rule-card pack-rule">
      <h3>{rule.title || fallbackRuleTitle(rule.description)}</h3>
      <p className="field-hint">{`From pack: ${rule.sourcePackName} · ${strengthOfThreshold(rule.threshold ?? 70)}% filter strength`}</p>
      <p>{ACTION_LABELS[rule.action]}</p>
      <p>{rule.description}</p>
      {rule.folder ? <p>{`${rule.action === "label" ? "Label" : "Folder"}: ${rule.folder}`}</p> : null}
    </div>
  );
}

const exportTitle = (exported) =>
  exported.unconfirmed ? "Export Not Confirmed" : exported.error ? "Rules Not Exported" : "Rules Exported";

export function RulesPage(props) {
  const {
    modelConfig,
    storedRules = [],
    customRules = [],
    storedCustomRules = [],
    appliedPackIds = [],
    ruleOverrides = {},
    settings = {},
    accounts = [],
    allowlist,
    blockedSenders,
    onSaveRules,
    onSaveAppliedPackIds,
    onSaveRuleOverrides,
    onSaveCustomRules,
    onSaveSettings,
    onSaveAllowlist,
    onSaveBlockedSenders,
  } = props;
  const [tab, setTab] = useState("rules");
  const [query, setQuery] = useState("");
  const [packQuery, setPackQuery] = useState("");
  const [groups, setGroups] = useState(new Set());
  const [actions, setActions] = useState(new Set());
  const [dialogOpen, setDialogOpen] = useState(false);
  const [form, setForm] = useState(EMPTY_FORM);
  const [generating, setGenerating] = useState(new Set());
  const [saveFlash, setSaveFlash] = useState(null);
  const [importError, setImportError] = useState(null);
  // {fileName} once written, {error} when not, {unconfirmed} when the shell never said
  const [exported, setExported] = useState(null);
  const [scrollTo, setScrollTo] = useState(null);
  const fileRef = useRef(null);
  const searchRef = useRef(null);
  const packSearchRef = useRef(null);
  const flashTimers = useRef([]);
  const ownRef = useRef(storedCustomRules);
  ownRef.current = storedCustomRules;

  const labelsSupported = accounts.length === 0 || accounts.some((a) => a.provider !== "icloud");
  const globalMarkAsRead = !!settings.markAsReadByDefault;
  const packs = useMemo(() => applyRulePacks(storedRules, appliedPackIds), [storedRules, appliedPackIds]);
  const shownRules = useMemo(() => applyRuleOverrides(packs.effectiveRules, ruleOverrides), [packs.effectiveRules, ruleOverrides]);
  const packRules = customRules.filter((r) => r.sourcePackId);
  const ownRules = storedCustomRules.filter((r) => !r.sourcePackId);

  const flash = () => {
    flashTimers.current.forEach(clearTimeout);
    setSaveFlash("Auto-saving");
    flashTimers.current = [setTimeout(() => setSaveFlash("Auto-saved"), 300), setTimeout(() => setSaveFlash(null), 2000)];
  };
  useEffect(() => () => flashTimers.current.forEach(clearTimeout), []);

  const saveCustom = (next) => {
    ownRef.current = next;
    onSaveCustomRules?.(next);
    flash();
  };
  const updateCustom = (id, changes) =>
    saveCustom(
      ownRef.current.map((r) => {
        if (r.id !== id) return r;
        const next = { ...r, ...changes };
        for (const [k, v] of Object.entries(changes)) if (v === undefined) delete next[k];
        return next;
      }),
    );
  const saveOverrides = (next) => {
    onSaveRuleOverrides?.(next);
    flash();
  };
  const saveSettings = (changes) => {
    onSaveSettings?.({ ...settings, ...changes });
    flash();
  };

  const newTitle = async (rule, action) => {
    setGenerating((g) => new Set(g).add(rule.id));
    let title;
    try {
      title = (await generateRuleTitle(modelConfig, rule.description, actionLabelOf(action ?? rule.action) ?? undefined)).title;
    } catch {
      title = fallbackRuleTitle(rule.description);
    }
    const current = ownRef.current.find((r) => r.id === rule.id);
    if (current) updateCustom(rule.id, { title });
    setGenerating((g) => {
      const n = new Set(g);
      n.delete(rule.id);
      return n;
    });
  };

  // Keys: Ctrl+1..4 pick a tab, Ctrl+Shift+] and [ step through them, typing searches.
  useEffect(() => {
    const onKey = (e) => {
      if (e.altKey) return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod && !e.shiftKey && /^[1-4]$/.test(e.key)) {
        e.preventDefault();
        setTab(TABS[Number(e.key) - 1][0]);
        return;
      }
      if (mod && e.shiftKey && (e.key === "]" || e.key === "[" || e.key === "}" || e.key === "{")) {
        e.preventDefault();
        const step = e.key === "]" || e.key === "}" ? 1 : -1;
        setTab((t) => TABS[(TABS.findIndex(([id]) => id === t) + step + TABS.length) % TABS.length][0]);
        return;
      }
      if (mod || e.key.length !== 1 || isTyping(document.activeElement) || dialogOpen) return;
      if (tab === "rules") {
        setQuery((q) => q + e.key);
        searchRef.current?.focus();
        e.preventDefault();
      } else if (tab === "packs") {
        setPackQuery((q) => q + e.key);
        packSearchRef.current?.focus();
        e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [tab, dialogOpen]);

  useEffect(() => {
    if (!scrollTo) return;
    const el = [...document.querySelectorAll("[data-rule-id]")].find((e) => e.dataset.ruleId === scrollTo);
    if (el) {
      el.scrollIntoView?.({ behavior: "smooth", block: "center" });
      setScrollTo(null);
    }
  });

  const listing = filterRules({ builtIn: shownRules, custom: [...packRules, ...ownRules], query, groups, actions, globalMarkAsRead });
  const searching = query.trim() !== "";
  const anyFilter = searching || groups.size > 0 || actions.size > 0;
  const clearAll = () => {
    setQuery("");
    setGroups(new Set());
    setActions(new Set());
  };

  const closeDialog = () => {
    setDialogOpen(false);
    setForm(EMPTY_FORM);
  };
  const formIncomplete = form.description.trim() === "" || (needsFolder(form.action) && form.folder.trim() === "");
  const addRule = async () => {
    const f = form;
    closeDialog();
    setTab("rules");
    setGroups(new Set());
    const description = f.description.trim();
    const { title } = await generateRuleTitle(modelConfig, description, actionLabelOf(f.action) ?? undefined);
    const rule = { id: `custom_${Date.now()}`, title, description, action: f.action, enabled: true, threshold: f.threshold };
    if (needsFolder(f.action)) rule.folder = f.folder.trim();
    if (f.markAsRead !== undefined) rule.markAsRead = f.markAsRead;
    saveCustom([...ownRef.current, rule]);
    setScrollTo(rule.id);
    trackEvent("rule_created", { section: "custom", rule_action: f.action });
  };

  const applyPack = (id) => {
    if (appliedPackIds.includes(id)) return;
    saveOverrides(clearPackOverrides(ruleOverrides, id, storedRules));
    onSaveAppliedPackIds?.([...appliedPackIds, id]);
    trackEvent("rule_updated", { section: "pack", change: "applied" });
  };
  const packChange = (id, change) => {
    if (!appliedPackIds.includes(id)) return;
    if (change === "removed") onSaveAppliedPackIds?.(removePack(appliedPackIds, id));
    else if (change === "reset") saveOverrides(clearPackOverrides(ruleOverrides, id, storedRules));
    else onSaveAppliedPackIds?.(movePack(appliedPackIds, id, change === "moved_up" ? "up" : "down"));
    flash();
    trackEvent("rule_updated", { section: "pack", change });
  };

  const importFile = async (e) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    try {
      const parsed = parseRuleFile(await readText(file));
      setImportError(null);
      onSaveRules?.(parsed.rules);
      saveCustom(parsed.customRules);
      onSaveAppliedPackIds?.(parsed.appliedPackIds);
      onSaveRuleOverrides?.(parsed.ruleOverrides);
      if (parsed.settings) onSaveSettings?.(parsed.settings);
      if (parsed.allowlist) onSaveAllowlist?.(parsed.allowlist);
      if (parsed.blockedDomains) onSaveBlockedSenders?.(parsed.blockedDomains);
    } catch (err) {
      setImportError(errorText(err));
    }
  };
  const exportFile = async () => {
    const text = exportRuleFile(storedRules, ownRules, appliedPackIds, ruleOverrides, settings, allowlist ?? [], blockedSenders ?? []);
    try {
      setExported({ fileName: await downloadRuleFile(text) });
    } catch (err) {
      setExported(err?.unconfirmed ? { unconfirmed: err.message } : { error: errorText(err) });
    }
  };

  const explicitMarkDiffers =
    storedRules.some((r) => typeof r.markAsRead === "boolean" && r.markAsRead !== globalMarkAsRead) ||
    ownRules.some((r) => typeof r.markAsRead === "boolean" && r.markAsRead !== globalMarkAsRead);

  const section = (id, title, text, content) => (
    <section className="rules-section" key={id}>
      <h2>{title}</h2>
      <p className="field-hint">{text}</p>
      {content}
    </section>
  );
  const showGroup = (g, has) => (groups.size === 0 || groups.has(g)) && (!(searching || actions.size > 0) || has);
  const builtInCard = (rule) => (
    <BuiltInRuleCard
      key={rule.id}
      rule={rule}
      override={ruleOverrides[rule.id]}
      globalMarkAsRead={globalMarkAsRead}
      labelsSupported={labelsSupported}
      onOverride={(fields) => {
        let next = setRuleOverride(ruleOverrides, rule.id, fields);
        const entry = { ...(next[rule.id] ?? {}) };
        for (const [k, v] of Object.entries(fields)) if (v === undefined) delete entry[k];
        next = Object.keys(entry).length > 0 ? { ...next, [rule.id]: entry } : removeRuleOverride(next, rule.id);
        saveOverrides(next);
      }}
      onReset={() => saveOverrides(removeRuleOverride(ruleOverrides, rule.id))}
      onOpenPacks={() => setTab("packs")}
    />
  );
  const systemShown = listing.shownBuiltIn.filter((r) => groupOfRule(r) === "system");
  const advancedShown = listing.shownBuiltIn.filter((r) => groupOfRule(r) === "advanced");
  const packShown = listing.shownCustom.filter((r) => r.sourcePackId);
  const ownShown = listing.shownCustom.filter((r) => !r.sourcePackId);
  const sections = [];
  if (showGroup("system", systemShown.length > 0)) {
    sections.push(section("system", "System", "Tune the built-in rules that filter common email categories and choose what happens to matched messages.", systemShown.map(builtInCard)));
  }
  if (showGroup("advanced", advancedShown.length > 0)) {
    sections.push(section("advanced", "Advanced", "More specific detectors for recruiter outreach, conference spam, affiliate marketing, and AI-generated emails.", advancedShown.map(builtInCard)));
  }
  if (showGroup("custom", listing.shownCustom.length > 0)) {
    sections.push(
      section(
        "custom",
        "Custom",
        "Create your own plain-English rules for emails that need more specific handling.",
        <>
          {packShown.length > 0 ? (
            <>
              <h3>From active packs</h3>
              {packShown.map((r) => (
                <PackRuleCard key={r.id} rule={r} />
              ))}
            </>
          ) : null}
          {packShown.length > 0 && ownShown.length > 0 ? <h3>Your rules</h3> : null}
          {ownShown.map((r) => (
            <CustomRuleCard
              key={r.id}
              rule={r}
              generating={generating.has(r.id)}
              globalMarkAsRead={globalMarkAsRead}
              labelsSupported={labelsSupported}
              onChange={(changes) => updateCustom(r.id, changes)}
              onNewTitle={(action) => newTitle(ownRef.current.find((x) => x.id === r.id) ?? r, action)}
              onDelete={() => {
                saveCustom(ownRef.current.filter((x) => x.id !== r.id));
                trackEvent("rule_deleted", { section: "custom" });
              }}
            />
          ))}
          {listing.shownCustom.length === 0 ? <p className="empty-line">No custom rules yet. Add one above.</p> : null}
        </>,
      ),
    );
  }

  const shownPacks = RULE_PACKS.filter((p) => packMatches(p, packQuery));
  const summaries = new Map(packs.packSummaries.map((s) => [s.id, s]));

  return (
    <div className="view rules-view">
      <header className="view-header">
        <div>
          <h1>Rules</h1>
          {saveFlash ? (
            <p className="field-hint" role="status">
              {saveFlash}
            </p>
          ) : null}
        </div>
        <div className="view-actions">
          <button type="button" className="btn btn-primary" onClick={() => setDialogOpen(true)}>
            + Add Rule
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => fileRef.current?.click()}>
            Import
          </button>
          <button type="button" className="btn btn-secondary" onClick={exportFile}>
            Export
          </button>
          <input ref={fileRef} type="file" accept=".json" hidden data-testid="rules-import" onChange={importFile} />
        </div>
      </header>

      <div className="rules-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={`rules-tab${tab === id ? " is-active" : ""}`} onClick={() => setTab(id)}>
            {label}
            {id === "markRead" && globalMarkAsRead ? <span aria-hidden="true"> ✓</span> : null}
          </button>
        ))}
      </div>

      {tab === "rules" ? (
        <div className="rules-tab-body">
          <div className="rules-search">
            <label className="field">
              <span className="field-label">Search rules</span>
              <span className="key-input">
                <input
                  ref={searchRef}
                  type="search"
                  value={query}
                  placeholder="Search label, category, action, folder, threshold, or status"
                  onChange={(e) => setQuery(e.target.value)}
                  onKeyDown={(e) => (e.key === "Escape" ? setQuery("") : null)}
                />
                {query ? (
                  <button type="button" className="icon-button" aria-label="Clear search" onClick={() => setQuery("")}>
                    ✕
                  </button>
                ) : null}
              </span>
            </label>
            <p className="field-hint" data-testid="rules-count">{`${listing.shownBuiltIn.length + listing.shownCustom.length} of ${listing.total} rules shown`}</p>
            {anyFilter ? (
              <button type="button" className="link-button" onClick={clearAll}>
                Clear all filters
              </button>
            ) : null}
          </div>
          <div className="chip-row">
            <span className="chip-row-label">By Category:</span>
            {[["system", "System"], ["advanced", "Advanced"], ["custom", "Custom"]].map(([g, label]) => (
              <button key={g} type="button" className={`chip${groups.has(g) ? " is-on" : ""}`} aria-pressed={groups.has(g)} onClick={() => setGroups((s) => toggleIn(s, g))}>
                {`${label} (${countText(listing.groupCounts[g], searching || actions.size > 0)})`}
              </button>
            ))}
            {groups.size > 0 ? (
              <button type="button" className="link-button" onClick={() => setGroups(new Set())}>
                Clear
              </button>
            ) : null}
          </div>
          <div className="chip-row">
            <span className="chip-row-label">By Action:</span>
            {RULE_ACTIONS.map((a) => (
              <button key={a} type="button" className={`chip${actions.has(a) ? " is-on" : ""}`} aria-pressed={actions.has(a)} onClick={() => setActions((s) => toggleIn(s, a))}>
                {`${ACTION_LABELS[a]} (${countText(listing.actionCounts[a], searching || groups.size > 0)})`}
              </button>
            ))}
            {actions.size > 0 ? (
              <button type="button" className="link-button" onClick={() => setActions(new Set())}>
                Clear
              </button>
            ) : null}
          </div>
          {sections.length > 0 ? (
            sections
          ) : (
            <div className="empty-state card">
              <p className="empty-state-title">No rules match your filters</p>
              <p className="empty-state-text">Try adjusting your search or clearing the active filters</p>
              <button type="button" className="link-button" onClick={clearAll}>
                Clear all filters
              </button>
            </div>
          )}
        </div>
      ) : null}

      {tab === "packs" ? (
        <div className="packs-tab">
          <div>
            <h2>Rule Packs</h2>
            <p className="field-hint">
              Rule packs are built-in presets for system rules. The pack at the top of your stack has the highest priority;
              when two packs conflict, the higher one wins. Move packs up to give them final say.
            </p>
            <label className="field">
              <span className="field-label">Search rule packs</span>
              <input
                ref={packSearchRef}
                type="search"
                value={packQuery}
                placeholder="Search pack name, description, or audience..."
                onChange={(e) => setPackQuery(e.target.value)}
              />
            </label>
            <p className="field-hint">{`${shownPacks.length} of ${RULE_PACKS.length} packs shown`}</p>
            {packQuery ? (
              <button type="button" className="link-button" onClick={() => setPackQuery("")}>
                Clear all filters
              </button>
            ) : null}
            {shownPacks.length === 0 ? <p className="empty-line">{RULE_PACKS.length === 0 ? "No rule packs yet." : `No matches for "${packQuery}"`}</p> : null}
            {shownPacks.map((pack) => {
              const summary = summaries.get(pack.id);
              const active = appliedPackIds.includes(pack.id);
              const hasUserOverride = pack.ruleOverrides.some((o) => {
                const rule = storedRules.find((r) => r.category === o.category);
                return rule && ruleOverrides[rule.id];
              });
              return (
                <div key={pack.id} className="card pack-card" data-pack-id={pack.id}>
                  <h3>{pack.name}</h3>
                  <p className="pack-state">{PACK_STATE_TEXT[summary?.state ?? "inactive"]}</p>
                  <p>{pack.description}</p>
                  <p className="field-hint">{pack.audience}</p>
                  {active ? (
                    <>
                      {hasUserOverride ? (
                        <button type="button" className="btn btn-sm btn-secondary" onClick={() => packChange(pack.id, "reset")}>
                          Reset to Defaults
                        </button>
                      ) : null}
                      <button type="button" className="btn btn-sm btn-secondary" onClick={() => packChange(pack.id, "removed")}>
                        Deactivate
                      </button>
                      <h4>Built-in rules</h4>
                      {pack.ruleOverrides.length === 0 ? <p>This pack does not configure any built-in rules.</p> : null}
                      <ul>
                        {pack.ruleOverrides.map((o) => {
                          const rule = storedRules.find((r) => r.category === o.category);
                          const part = summary?.categories.find((c) => c.category === o.category);
                          const user = rule ? ruleOverrides[rule.id] : null;
                          return (
                            <li key={o.category}>
                              {`${rule?.label ?? spaced(o.category)}: ${packRulePhrase(o, o.folder)}`}
                              {part?.status === "overridden" ? ` — overridden by ${part.overriddenBy}` : ""}
                              {user ? ` — modified by you: ${userOverridePhrase(user)}` : ""}
                            </li>
                          );
                        })}
                      </ul>
                      {pack.customRules?.length ? (
                        <>
                          <h4>Pack custom rules</h4>
                          <ul>
                            {pack.customRules.map((c) => {
                              const part = summary?.customRules.find((x) => x.description === c.description);
                              return <li key={c.description}>{`${c.description}${part?.status === "overridden" ? `, overridden by ${part.overriddenBy}` : ""}`}</li>;
                            })}
                          </ul>
                        </>
                      ) : null}
                    </>
                  ) : (
                    <button type="button" className="btn btn-sm btn-primary" onClick={() => applyPack(pack.id)}>
                      Apply
                    </button>
                  )}
                </div>
              );
            })}
          </div>
          <aside className="card active-stack" aria-label="Active stack">
            <h3>Active stack</h3>
            <p>{appliedPackIds.length > 0 ? `${appliedPackIds.length} active` : "No packs active yet."}</p>
            {appliedPackIds.length > 0 ? (
              <>
                <p className="field-hint">Highest Precedence</p>
                <ol className="stack-list">
                  {appliedPackIds.map((id, i) => (
                    <li key={id}>
                      {`${i + 1}. ${packById(id)?.name ?? id}`}
                      <button type="button" className="icon-button" aria-label={`Move ${packById(id)?.name ?? id} up`} disabled={i === 0} onClick={() => packChange(id, "moved_up")}>
                        ↑
                      </button>
                      <button
                        type="button"
                        className="icon-button"
                        aria-label={`Move ${packById(id)?.name ?? id} down`}
                        disabled={i === appliedPackIds.length - 1}
                        onClick={() => packChange(id, "moved_down")}
                      >
                        ↓
                      </button>
                      <button type="button" className="icon-button" aria-label={`Remove ${packById(id)?.name ?? id}`} onClick={() => packChange(id, "removed")}>
                        ✕
                      </button>
                    </li>
                  ))}
                </ol>
                <p className="field-hint">Lowest Precedence</p>
              </>
            ) : null}
          </aside>
        </div>
      ) : null}

      {tab === "markRead" ? (
        <div className="mark-read-tab">
          <p className="field-hint">Control when matched emails are marked as read and whether unread inbox mail should be auto-cleared.</p>
          <SwitchCard
            title="Mark filtered emails as read"
            text="When enabled, emails matched by a rule are marked as read after the action runs."
            checked={settings.markAsReadByDefault}
            onChange={(v) => saveSettings({ markAsReadByDefault: v })}
          >
            {explicitMarkDiffers ? (
              <p>
                Apply this to every rule:{" "}
                <button
                  type="button"
                  className="link-button"
                  onClick={() => {
                    onSaveRules?.(storedRules.map((r) => ({ ...r, markAsRead: globalMarkAsRead })));
                    saveCustom(ownRef.current.map((r) => ({ ...r, markAsRead: globalMarkAsRead })));
                    trackEvent("rule_updated", { section: "settings", rule_field: "mark_as_read" });
                  }}
                >
                  Reset all rules to this global value
                </button>
              </p>
            ) : null}
          </SwitchCard>
          <SwitchCard
            title="Mark as read no matter what"
            text="When enabled, Tovrand marks every email as read regardless of how it was classified or whether any rule matched. This includes mail already sitting unread when the app starts."
            checked={settings.markAsReadNoMatterWhat}
            onChange={(v) => saveSettings({ markAsReadNoMatterWhat: v })}
          />
          <SwitchCard
            title="Apply Gmail actions to the whole thread"
            text="Off by default: every action (archive, trash, move, label, mark as read) targets only the classified message. Turning this on applies the action to the message's entire Gmail thread instead. Since a forged References/In-Reply-To header can thread a fake message into one of your real conversations, this can trash or archive a real thread, including your own sent messages and other people's replies."
            checked={settings.gmailApplyActionsToThread}
            onChange={(v) => saveSettings({ gmailApplyActionsToThread: v })}
          />
        </div>
      ) : null}

      {tab === "shield" ? (
        <div className="shield-tab">
          <h2>Reputation Shield</h2>
          <p className="field-hint">
            Sender and domain reputation intelligence. When enabled, sender domains are checked against public threat feeds
            before any rule evaluation happens. Messages from listed domains are immediately trashed.
          </p>
          <SwitchCard
            title="Spamhaus Domain Block List (DBL)"
            text="Checks the sender's domain against the Spamhaus DBL, a community-maintained list of spam-sending, phishing, and malware domains. Listed domains are trashed before classification runs. Uses Cloudflare DNS-over-HTTPS to query the free public Spamhaus service, which is suitable for personal use."
            checked={settings.spamhausEnabled}
            onChange={(v) => saveSettings({ spamhausEnabled: v })}
          >
            {settings.spamhausEnabled ? (
              <p className="field-hint">
                Each incoming message triggers a DNS lookup against {DBL_ZONE}. Results are cached for the session. Spamhaus free
                DNS is rate-limited and intended for personal/low-volume use only.
              </p>
            ) : null}
          </SwitchCard>
        </div>
      ) : null}

      {importError ? (
        <p className="import-error" role="alert">
          {importError}
        </p>
      ) : null}

      {dialogOpen ? (
        <div className="overlay overlay-modal" onKeyDown={(e) => (e.key === "Escape" ? closeDialog() : null)}>
          <div className="modal max-w-lg" role="dialog" aria-label="Create rule">
            <div className="modal-header">
              <h2>Create rule</h2>
              <button type="button" className="icon-button" aria-label="Close" onClick={closeDialog}>
                ✕
              </button>
            </div>
            <div className="modal-body">
              <RuleEditorDialog
                bare
                mode="create"
                autoFocus
                description={form.description}
                descriptionPlaceholder={PLACEHOLDER}
                onDescriptionChange={(description) => setForm((f) => ({ ...f, description }))}
                action={form.action}
                onActionChange={(action) => setForm((f) => ({ ...f, action }))}
                folder={form.folder}
                onFolderChange={(folder) => setForm((f) => ({ ...f, folder }))}
                markAsRead={form.markAsRead}
                markAsReadGlobal={globalMarkAsRead}
                onToggleMarkAsRead={() => setForm((f) => ({ ...f, markAsRead: nextMarkAsRead(f.markAsRead) }))}
                threshold={form.threshold}
                onThresholdChange={(threshold) => setForm((f) => ({ ...f, threshold }))}
                submitLabel="Add Rule"
                submitDisabled={formIncomplete}
                onSubmit={addRule}
                onCancel={closeDialog}
                labelsSupported={labelsSupported}
              />
            </div>
          </div>
        </div>
      ) : null}

      {exported ? (
        <div className="overlay overlay-modal">
          <div
            className="modal max-w-md"
            role="dialog"
            aria-label={exportTitle(exported)}
          >
            <div className="modal-header">
              <h2>{exportTitle(exported)}</h2>
            </div>
            <div className="modal-body">
              {exported.unconfirmed ? (
                <p className="text-danger" role="alert">
                  {exported.unconfirmed}
                </p>
              ) : exported.error ? (
                <p className="text-danger" role="alert">
                  Your rules could not be saved to your Downloads folder: {exported.error}
                </p>
              ) : (
                <p>
                  Your rules were saved to <strong>{exported.fileName}</strong> in your Downloads folder.
                </p>
              )}
            </div>
            <div className="modal-footer">
              <button type="button" className="btn btn-primary" onClick={() => setExported(null)}>
                Done
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
