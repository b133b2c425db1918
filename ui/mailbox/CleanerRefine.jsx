// Refining the cleaner's plan from inside its explain dialog: which refinements a record
// offers, the panel that rewords or retunes a rule, and the form that writes a new rule
// from a message. The pieces themselves (picker, action editor, rule editor, rule tools)
// belong to the triage area and come through its service.
import { useEffect, useRef, useState } from "react";
import { serviceFor } from "../app/plugins.js";
import { ACTION_LABELS, toMarkRead } from "./cleaner-plan.js";
import { needsFolder, nextMarkAsRead } from "../mail/rule-action.js";
import { angledMatch, firstRunWithInnerAt } from "../mail/header-address.js";
import { errorText } from "../app/errors.js";

const lower = (v) => String(v ?? "").trim().toLowerCase();
const triage = () => serviceFor("triage") ?? {};

export function senderOf(from) {
  const raw = String(from ?? "");
  const angled = angledMatch(raw);
  const address = lower(angled ? angled[1] : (firstRunWithInnerAt(raw, `<>"',;`)));
  const at = address.lastIndexOf("@");
  return { address: at > 0 ? address : "", domain: at > 0 ? address.slice(at + 1) : "" };
}

const isCustomId = (id, customRules) => String(id ?? "").startsWith("custom_") || (customRules ?? []).some((r) => r?.id === id);
const hasAddressEntry = (list, address) => !!address && (list ?? []).some((e) => lower(e?.domain) === address);

// Which way the decision went, as the refinement catalogue names it.
export function outcomePathOf(r, { allowlist, blockedSenders, customRules } = {}) {
  const { address } = senderOf(r?.from);
  if (r?.scanRoute === "blocked") {
    const steps = Array.isArray(r.debugTrace?.steps) ? r.debugTrace.steps : [];
    if (steps.some((s) => s?.label === "Spamhaus DBL check" && s?.result === "pass")) return "spamhaus-blocked";
    return hasAddressEntry(blockedSenders, address) ? "email-block" : "domain-block";
  }
  if (r?.scanRoute === "allowlisted") return hasAddressEntry(allowlist, address) ? "email-allowlist" : "domain-allowlist";
  if (r?.matchedRuleId) return isCustomId(r.matchedRuleId, customRules) ? "custom-rule-matched" : "builtin-rule-matched";
  if (!(Number(r?.confidence) > 0)) return "cannot-classify";
  return "no-rule-matched";
}

// What the plan would do with a matched record, in the order it would be done.
export function plannedActionsOf(r) {
  const out = [];
  if (r?.ruleAction && !r.shouldUnsubscribe) {
    const a = { type: r.ruleAction };
    if (r.ruleAction === "label") a.label = r.folder ?? "";
    else if (r.folder) a.folder = r.folder;
    out.push(a);
  }
  if (toMarkRead(r)) out.push({ type: "mark_as_read" });
  if (r?.shouldUnsubscribe) out.push({ type: "unsubscribe" });
  return out;
}

const shortened = (text, n = 60) => {
  const t = String(text ?? "").replace(/\s+/g, " ").trim();
  return t.length > n ? `${t.slice(0, n - 1)}…` : t;
};

// The enabled rules a user can pick as the one that should have matched.
export function pickableRules(rules, customRules) {
  return [
    ...(customRules ?? [])
      .filter((r) => r?.enabled)
      .map((r) => ({ id: r.id, label: r.title || shortened(r.description), sourceLabel: "Custom", description: r.description ?? "", kind: "custom", rule: r })),
    ...(rules ?? [])
      .filter((r) => r?.enabled)
      .map((r) => ({ id: r.id, label: r.label ?? r.id, sourceLabel: "Built-in", description: r.description ?? "", kind: "builtin", rule: r })),
  ];
}

// Refining is offered when a rule exists and the record is a classified non-match or a
// match through a rule action.
export function refiningOffered(r, matched, rules, customRules) {
  if ([...(rules ?? []), ...(customRules ?? [])].length === 0) return false;
  return matched ? !!r?.ruleAction : Number(r?.confidence) > 0;
}

// The rule a refinement starts from: the one picked, else the matched one, else (for a
// match whose rule is no longer known) a provisional built-in stand-in.
export function refineTarget(r, matched, pickedId, rules, customRules, pick = false) {
  const list = pickableRules(rules, customRules);
  const all = [
    ...(customRules ?? []).map((x) => ({ id: x.id, kind: "custom", rule: x, label: x.title || shortened(x.description) })),
    ...(rules ?? []).map((x) => ({ id: x.id, kind: "builtin", rule: x, label: x.label ?? x.id })),
  ];
  if (pickedId) return all.find((x) => x.id === pickedId) ?? list.find((x) => x.id === pickedId) ?? null;
  if (pick || !matched) return null;
  const known = r.matchedRuleId ? all.find((x) => x.id === r.matchedRuleId) : null;
  if (known) return known;
  const label = r.ruleLabel || "Matched rule";
  return {
    id: r.matchedRuleId || `matched_${r.accountId}_${r.seq}`,
    kind: "provisional",
    label,
    rule: { id: r.matchedRuleId || `matched_${r.accountId}_${r.seq}`, label, description: label, action: r.ruleAction, folder: r.folder, kind: "builtin" },
  };
}

async function titleFor(modelConfig, description, action) {
  try {
    const made = await triage().generateRuleTitle?.(modelConfig, description, ACTION_LABELS[action]);
    return made?.title || undefined;
  } catch {
    return undefined;
  }
}

// "Refine this result": pick a rule, then retune a built-in one in place or have the model
// suggest new wording for the rest.
// builtInInPlace: a matched built-in rule is retuned in place too, not only a picked one.
export function CleanerRefinePanel({ record: r, matched, rules, customRules, modelConfig, labelsSupported, pick, builtInInPlace = false, onSaveBuiltIn, onSaveWording, onClose }) {
  const t = triage();
  const [pickedId, setPickedId] = useState(null);
  const [suggestion, setSuggestion] = useState(null);
  const [thinking, setThinking] = useState(false);
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(false);
  const [edit, setEdit] = useState(null);
  const asked = useRef(0);
  const target = refineTarget(r, matched, pickedId, rules, customRules, pick);

  const suggest = async () => {
    if (!target || !t.refineRule) return;
    const n = ++asked.current;
    setThinking(true);
    setError(null);
    try {
      const reply = await t.refineRule(modelConfig, {
        from: r.from,
        subject: r.subject,
        category: r.category,
        confidence: r.confidence,
        reasoning: r.reasoning,
        ruleId: target.id,
        ruleLabel: target.label,
        ruleDescription: target.rule.description ?? target.label,
        ruleAction: target.rule.action ?? r.ruleAction,
        ruleFolder: target.rule.folder ?? "",
        isCustomRule: target.kind === "custom",
        refinementMode: matched ? "exclude" : "match",
      });
      if (n !== asked.current) return;
      setSuggestion({ text: reply?.suggestedDescription ?? "", reasoning: reply?.reasoning ?? "" });
    } catch (e) {
      if (n === asked.current) setError(errorText(e));
    } finally {
      if (n === asked.current) setThinking(false);
    }
  };

  // A built-in rule picked from the list is retuned in place; every other rule gets new
  // wording, and a match asks for wording that avoids it as soon as the panel opens.
  const inPlace = (!!pickedId || builtInInPlace) && target?.kind === "builtin";
  useEffect(() => {
    setSuggestion(null);
    setError(null);
    setEdit(inPlace ? { action: target.rule.action, folder: target.rule.folder, threshold: target.rule.threshold } : null);
    if (matched && target && !inPlace) suggest();
  }, [target?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const saveWording = async () => {
    const description = String(suggestion?.text ?? "").trim();
    if (!description) return;
    setSaving(true);
    try {
      const title = await titleFor(modelConfig, description, target.rule.action ?? r.ruleAction);
      await onSaveWording(target, description, title);
      onClose?.();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const Picker = t.RulePicker;
  const ActionEditor = t.RuleActionEditor;
  const choices = pickableRules(rules, customRules);
  return (
    <section className="card cleaner-refine">
      {!target ? (
        <>
          <p className="field-label">Select the rule that should have matched</p>
          {choices.length === 0 ? (
            <p className="empty-line">No active rules available.</p>
          ) : Picker ? (
            <Picker rules={choices} selectedId={pickedId} onSelect={setPickedId} noMatchText="No active rules match your filter." />
          ) : null}
        </>
      ) : (
        <>
          <p>
            <span className="field-label">{pickedId ? "Selected rule" : "Matched rule"}</span> <strong>{target.label}</strong>{" "}
            <span className="badge">{target.kind === "custom" ? "Custom" : "Built-in"}</span>{" "}
            {pickedId ? (
              <button type="button" className="link-button" onClick={() => setPickedId(null)}>
                Clear
              </button>
            ) : null}
          </p>
          {inPlace && ActionEditor && edit ? (
            <>
              <ActionEditor action={edit.action} folder={edit.folder} threshold={edit.threshold} labelsSupported={labelsSupported} onChange={setEdit} />
              <button
                type="button"
                className="btn btn-primary"
                disabled={saving}
                onClick={async () => {
                  setSaving(true);
                  try {
                    await onSaveBuiltIn(target.id, edit);
                    onClose?.();
                  } catch (e) {
                    setError(errorText(e));
                  } finally {
                    setSaving(false);
                  }
                }}
              >
                {saving ? "Saving…" : "Update rule"}
              </button>
              {error ? <p className="text-danger">{error}</p> : null}
            </>
          ) : (
            <>
              <button type="button" className="btn btn-secondary" disabled={thinking} onClick={suggest}>
                {thinking ? "Thinking…" : matched ? "Suggest wording to avoid this match" : "Suggest better wording"}
              </button>
              {error ? <p className="text-danger">{error}</p> : null}
              {suggestion ? (
                <div className="cleaner-suggestion">
                  <p className="field-label">Suggested wording</p>
                  <textarea
                    rows={3}
                    aria-label="Suggested wording"
                    value={suggestion.text}
                    onChange={(e) => setSuggestion({ ...suggestion, text: e.target.value })}
                  />
                  <p className="field-hint">Edit before applying.</p>
                  {suggestion.reasoning ? <p className="text-muted">{suggestion.reasoning}</p> : null}
                  <button type="button" className="btn btn-sm btn-secondary" onClick={() => navigator.clipboard?.writeText(suggestion.text).catch(() => {})}>
                    Copy
                  </button>
                  <button type="button" className="btn btn-primary" disabled={saving || !suggestion.text.trim()} onClick={saveWording}>
                    {saving ? "Saving…" : target.kind === "custom" ? "Update rule" : "Create custom rule"}
                  </button>
                </div>
              ) : null}
            </>
          )}
        </>
      )}
    </section>
  );
}

// "Create a custom rule from this email": the rule editor, seeded with a summary of the
// message and the archive action.
// describeAction: the action the summary phrase is worded for; newId: the new rule's id.
export function CleanerRuleForm({ record: r, settings, modelConfig, labelsSupported, describeAction = "archive", newId, onSave, onCancel }) {
  const t = triage();
  const [form, setForm] = useState(() => ({
    description: t.describeEmailGroup?.({ from: r.from, subject: r.subject, category: r.category, action: describeAction }) ?? "",
    action: "archive",
    folder: "",
    markAsRead: undefined,
  }));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(null);
  const Editor = t.RuleEditorDialog;
  if (!Editor) return null;
  const folderNeeded = needsFolder(form.action);
  const save = async () => {
    const description = form.description.trim();
    if (!description) return;
    setSaving(true);
    setError(null);
    try {
      const title = await titleFor(modelConfig, description, form.action);
      const rule = { id: newId ? newId() : `custom_${Date.now()}_${r.seq}`, description, action: form.action, enabled: true };
      if (title) rule.title = title;
      if (folderNeeded) rule.folder = form.folder.trim();
      if (form.markAsRead !== undefined) rule.markAsRead = form.markAsRead;
      await onSave(rule);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <>
    <Editor
      mode="create"
      title="Create rule"
      description={form.description}
      onDescriptionChange={(description) => setForm((f) => ({ ...f, description }))}
      action={form.action}
      onActionChange={(action) => setForm((f) => ({ ...f, action }))}
      folder={form.folder}
      onFolderChange={(folder) => setForm((f) => ({ ...f, folder }))}
      markAsRead={form.markAsRead}
      onToggleMarkAsRead={() => setForm((f) => ({ ...f, markAsRead: nextMarkAsRead(f.markAsRead) }))}
      markAsReadGlobal={!!settings?.markAsReadByDefault}
      submitLabel={saving ? "Saving…" : "Save rule"}
      submitDisabled={saving || !form.description.trim() || (folderNeeded && !form.folder.trim())}
      onSubmit={save}
      onCancel={onCancel}
      labelsSupported={labelsSupported}
    />
    {error ? <p className="text-danger">{error}</p> : null}
    </>
  );
}
