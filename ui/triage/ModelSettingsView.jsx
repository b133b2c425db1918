// The AI Model tab: what is in use and what it has cost, the provider and its fields, the
// hourly budget, Save with its advice on failure, and the accounts paused for budget.
import { UNKNOWN_ACCOUNT, accountEmailFor } from "../app/account-names.js";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../app/errors.js";
import { openUrl } from "../app/open-url.js";
import { PAUSE_HOURS, PAUSE_MS, resumeClassification, usePausedAccounts } from "./budget.js";
import { ApiKeyGuide } from "./ApiKeyGuide.jsx";
import { KeyField, ModelField, ProviderButtons, ProviderCard, totalCost, usageLine, usedModelOf } from "./ModelConfigForm.jsx";
import {
  MODEL_PRICES,
  costLabel,
  estimateModelCost,
  modelErrorAdvice,
  normalizeModelConfig,
  providerById,
  switchProvider,
  useUsageStats,
} from "./model-settings.js";

const HOUR_MS = 3_600_000;

export function currentlyUsingText(config) {
  if (config.provider === "ollama") return `Ollama / ${config.ollamaModel?.trim() ? config.ollamaModel : "no model set"}`;
  return `${providerById(config.provider).label} / ${config.model}`;
}

export function resumeText(pausedAt, now) {
  const left = Math.max(0, Math.ceil((pausedAt + PAUSE_MS - now) / HOUR_MS));
  if (left === 0) return "Auto-resuming shortly";
  return `Auto-resumes in about ${left} hour${left === 1 ? "" : "s"}`;
}

const costOf = (usage, model) => {
  const u = usage?.[model];
  return u ? estimateModelCost(u.inputTokens ?? 0, u.outputTokens ?? 0, model) : 0;
};

function PausedAccounts({ accounts }) {
  const paused = usePausedAccounts();
  if (paused.length === 0) return null;
  const now = Date.now();
  return (
    <section className="card paused-card">
      <h2>Classification paused</h2>
      <p>
        These accounts exhausted their hourly classification budget three hours in a row, so Tovrand stopped classifying new
        mail for them. Each one auto-resumes on its own after {PAUSE_HOURS} hours, or re-enable it now below once you've
        addressed the cause (a mail bomb, a lowered budget, or a rate-limited provider).
      </p>
      <ul className="paused-list">
        {paused.map(({ accountId, pausedAt }) => (
          <li key={accountId}>
            <span className="private">{accountEmailFor(accountId, accounts) ?? UNKNOWN_ACCOUNT}</span>
            <span className="field-hint">{resumeText(pausedAt, now)}</span>
            <button type="button" className="btn btn-sm btn-secondary" onClick={() => resumeClassification(accountId)}>
              Re-enable
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ModelSettingsView({ modelConfig, onSaveModelConfig, accounts }) {
  const [edited, setEdited] = useState(modelConfig);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [failure, setFailure] = useState(null);
  const usage = useUsageStats();
  const savedTimer = useRef(null);
  const dirty = useRef(false);
  useEffect(() => () => clearTimeout(savedTimer.current), []);
  // The key read at start may arrive after the tab opened: show it unless the user typed.
  useEffect(() => {
    if (!dirty.current) setEdited(modelConfig);
  }, [modelConfig]);

  const edit = (next) => {
    dirty.current = true;
    setEdited(next);
    setFailure(null);
    setSaved(false);
  };

  const save = async () => {
    const normalized = normalizeModelConfig(edited);
    setEdited(normalized);
    setSaving(true);
    setFailure(null);
    try {
      await onSaveModelConfig(normalized);
      dirty.current = false;
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), 2000);
    } catch (e) {
      setFailure({ provider: normalized.provider, message: errorText(e) });
    } finally {
      setSaving(false);
    }
  };

  const savedModel = usedModelOf(modelConfig);
  const savedUsage = usage[savedModel];
  const editedModel = usedModelOf(edited);
  const editedUsage = usage[editedModel];
  const price = MODEL_PRICES[editedModel];
  const advice = failure ? modelErrorAdvice(failure.provider, failure.message) : null;
  const cloud = edited.provider !== "ollama";

  return (
    <div className="view model-view">
      <header className="view-header">
        <div>
          <h1>AI Model</h1>
          <p className="view-lede">Choose how Tovrand classifies your email. Your email content is sent to whichever provider you pick.</p>
        </div>
      </header>

      <section className="card model-summary">
        <div>
          <p className="field-hint">Currently using</p>
          <p className="model-summary-name" data-testid="currently-using">{currentlyUsingText(modelConfig)}</p>
          <p className="field-hint">{savedUsage ? usageLine(savedUsage) : "Usage tracking is ready once you process email."}</p>
        </div>
        <dl className="model-summary-costs">
          <div>
            <dt>This model</dt>
            <dd>{costLabel(costOf(usage, savedModel))}</dd>
          </div>
          <div>
            <dt>All-time est.</dt>
            <dd>{costLabel(totalCost(usage))}</dd>
          </div>
        </dl>
      </section>

      <section className="card model-form">
        <ProviderButtons provider={edited.provider} savedProvider={modelConfig.provider} onChoose={(p) => edit(switchProvider(edited, p))} />
        <ProviderCard provider={edited.provider} />
        {cloud ? (
          <>
            <KeyField label="API Key" value={edited.apiKey} placeholder={providerById(edited.provider).placeholder} onChange={(apiKey) => edit({ ...edited, apiKey })} />
            <ModelField config={edited} label="Model" onChange={edit} />
            <ApiKeyGuide
              provider={edited.provider}
              apiKey={edited.apiKey}
              startOpen={!edited.apiKey.trim()}
              onSwitchToLocal={() => edit(switchProvider(edited, "ollama"))}
            />
          </>
        ) : (
          <>
            <label className="field">
              <span className="field-label">Ollama Model Name</span>
              <input type="text" value={edited.ollamaModel} placeholder="qwen3" onChange={(e) => edit({ ...edited, ollamaModel: e.target.value })} />
              <span className="field-hint">
                Must match the name you used in <code>ollama pull</code>.
              </span>
            </label>
            <ApiKeyGuide provider="ollama" startOpen={!edited.ollamaModel.trim()} />
          </>
        )}

        <label className="field">
          <span className="field-label">Model calls per hour</span>
          <input
            type="number"
            min={1}
            step={1}
            placeholder="500"
            value={edited.classificationBudgetPerHour ?? ""}
            onChange={(e) => edit({ ...edited, classificationBudgetPerHour: e.target.value === "" ? undefined : e.target.value })}
          />
          <span className="field-hint">
            Caps how many paid calls to the classifier this account can make per rolling hour (default {500}). A message left
            unclassified once the cap is hit stays in the inbox untouched. If an account exhausts this budget for three hours in
            a row, Tovrand pauses classification for it entirely until you re-enable it below (or {PAUSE_HOURS} hours pass,
            whichever comes first).
          </span>
        </label>

        {advice ? (
          <div className="model-error" role="alert">
            <p>{advice.message}</p>
            {advice.link ? (
              <button type="button" className="btn btn-sm btn-secondary" onClick={() => openUrl(advice.link.address).catch(() => {})}>
                {advice.link.label}
              </button>
            ) : null}
          </div>
        ) : null}

        <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
          {saving ? "Validating…" : saved ? "Saved ✓" : "Save"}
        </button>
      </section>

      <div className="model-usage-cards">
        <section className="card usage-card">
          <h3>Estimated spend</h3>
          <p className="usage-amount">{costLabel(costOf(usage, editedModel))}</p>
          <p className="field-hint">{editedUsage ? usageLine(editedUsage) : "No usage recorded for this model yet."}</p>
        </section>
        <section className="card usage-card">
          <h3>Model pricing</h3>
          <p>
            {edited.provider === "ollama"
              ? "Private local model, no API cost."
              : price
                ? `Input ${costLabel(price[0])} / 1M tokens · Output ${costLabel(price[1])} / 1M tokens`
                : "Pricing not available for this model."}
          </p>
          <p className="field-hint">
            {edited.provider === "ollama" ? "Usage is still tracked locally for visibility." : "Costs are estimated from provider token pricing."}
          </p>
        </section>
      </div>

      <PausedAccounts accounts={accounts} />
    </div>
  );
}
