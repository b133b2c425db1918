// The triage engine's services for the frame and the other areas.
import { lazyView, registerService, registerSlot, registerView } from "../app/plugins.js";
import "./triage.css";
import { WizardFiltersStep, WizardModelStep } from "./WizardSteps.jsx";
import { DropzoneView } from "./DropzoneView.jsx";
import { ProviderErrorBanner } from "./ProviderErrorBanner.jsx";
import { makeDefaultRules } from "./vocabulary.js";
import { useLiveMailPipeline } from "./pipeline.js";
import { callModelWithRetries, capBodyForModel, capBodyTextForBriefing, messageFingerprint } from "./model-calls.js";
import { newMarkerToken, untrustedMarkerWarning, wrapUntrusted } from "./prompts.js";
import { ClassificationRateLimiter, isClassificationPaused } from "./budget.js";
import { evaluateMessage, replayEvaluation, runWorkerPool } from "./decision.js";
import { decisionInputFor } from "./decision-input.js";
import {
  applyRuleOverrides,
  applyRulePacks,
  normalizeOverrides,
  packIdsFromRules,
  setRuleOverride,
  stripPackEffects,
} from "../rules/packs.js";
import { explainRuleMismatch, extractRuleConstraints, generateRuleTitle, refineRule } from "./rule-tools.js";
import { buildRefinementOptions, describeEmailGroup, sortRefinementButtons, undoRefinement, withFinalAction } from "../rules/explain/refinements.js";
import { ExplainModal, RefinementButtons, RuleActionEditor, RulePicker } from "../rules/explain/ExplainModal.jsx";
import { EvaluationPath } from "../rules/explain/EvaluationPath.jsx";
import { RuleEditorDialog, ThresholdSlider } from "../rules/RuleEditor.jsx";
import { groupAllowedSenders, groupFilteredSenders, suggestRulePacks, suggestThresholds } from "../rules/calibration.js";
import { CalibrationReview } from "./CalibrationReview.jsx";
import { rememberBlockedModel } from "./model-settings.js";

// The AI Model and Rules views load when their tab first opens.
const ModelSettingsView = lazyView(() => import("./ModelSettingsView.jsx"), "ModelSettingsView");
const RulesPage = lazyView(() => import("./RulesPage.jsx"), "RulesPage");

registerService("triage", {
  // Model access for the briefing area.
  callModelWithRetries, newMarkerToken, wrapUntrusted, untrustedMarkerNotice: untrustedMarkerWarning, messageFingerprint,
  preparePromptBody: capBodyForModel, prepareReadableBody: capBodyTextForBriefing,
  // Budgets the briefing extraction shares with classification.
  ClassificationRateLimiter, isClassificationPaused,
  // The decision engine for the mailbox scans, and the one builder of its input.
  evaluateMessage, replayEvaluation, runWorkerPool, decisionInputFor,
  // Rule packs and per-rule overrides for the frame's stored rules.
  applyRulePacks,
  applyRuleOverrides,
  migrateStoredRules: (rules) => stripPackEffects(rules.filter((r) => r !== null && typeof r === "object")),
  baseRules: stripPackEffects,
  packIdsOfStoredRules: packIdsFromRules,
  normalizeRuleOverrides: normalizeOverrides,
  mergeRuleOverride: setRuleOverride,
  // Custom-rule upkeep: generated titles and constraints read from the description.
  generateRuleTitle,
  extractRuleConstraints,
  // Rule tools and the explain pieces the cleaner and activity views compose.
  refineRule,
  explainRuleMismatch,
  buildRefinementOptions,
  undoRefinement,
  sortRefinementButtons,
  describeEmailGroup,
  withFinalAction,
  ExplainModal,
  EvaluationPath,
  RulePicker,
  RuleActionEditor,
  RefinementButtons,
  RuleEditorDialog,
  ThresholdSlider,
  // The onboarding calibration, for the wizard's review steps.
  CalibrationReview,
  groupFilteredSenders,
  groupAllowedSenders,
  suggestRulePacks,
  suggestThresholds,
  // A model the provider refused for a key is remembered for the model pickers.
  recordModelAccessError: rememberBlockedModel,
  // A fresh list on every read: callers change their copies freely.
  get defaultRules() {
    return makeDefaultRules();
  },
});

// The live pipeline for new mail, in place of the frame's stand-in that acts on nothing.
registerService("useMailPipeline", useLiveMailPipeline);

// Above every tab while the provider refuses to classify.
registerSlot("ProviderErrorBanner", ProviderErrorBanner);

// The AI Model tab.
registerView("model", ModelSettingsView, { props: ["modelConfig", "onSaveModelConfig", "accounts"] });

// Steps 3 and 4 of the onboarding wizard; with them the wizard opens on a fresh install.
registerSlot("WizardModelStep", WizardModelStep);
registerSlot("WizardFiltersStep", WizardFiltersStep);
// The calibration that steps 5 and 6 show over the review scan's sample.
registerSlot("CalibrationReview", CalibrationReview);

// The Rules tab.
registerView("rules", RulesPage, {
  props: [
    "modelConfig",
    "storedRules",
    "customRules",
    "storedCustomRules",
    "appliedPackIds",
    "ruleOverrides",
    "settings",
    "accounts",
    "allowlist",
    "blockedSenders",
    "onSaveRules",
    "onSaveAppliedPackIds",
    "onSaveRuleOverrides",
    "onSaveCustomRules",
    "onSaveSettings",
    "onSaveAllowlist",
    "onSaveBlockedSenders",
  ],
});

// The Dropzone tab: a dropped message file judged as new mail would be.
registerView("dropzone", DropzoneView, {
  props: [
    "modelConfig",
    "rules",
    "customRules",
    "storedCustomRules",
    "allowlist",
    "blockedSenders",
    "syncedContacts",
    "unsubscribeProtection",
    "unsubscribedSenders",
    "accounts",
    "accountAliases",
    "settings",
    "onSaveCustomRules",
    "beginSidebarActivity",
    "onAddToAllowlist",
    "onRemoveFromAllowlist",
    "onAddToBlockedSenders",
    "onRemoveFromBlockedSenders",
    "onAddToUnsubscribeProtection",
    "onRemoveFromUnsubscribeProtection",
    "onUpdateRule",
    "onSaveSettings",
    "onNavigateToModel",
  ],
});
