// The first-run wizard over the whole window: step indicator, navigation, the rules for
// going on, finishing and skipping. Step 1 is built here; steps 2 to 6 belong to other
// areas and plug in through named slots ("WizardContactsStep", "WizardModelStep",
// "WizardFiltersStep", "WizardReviewStep"), as does the consent dialog
// ("AnalyticsConsentDialog").
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import logo from "../app/assets/logo.svg";
import { invoke } from "../app/native.js";
import { slotFor } from "../app/plugins.js";
import { readStoredText } from "../app/storage.js";
import { isEnabledAccount } from "../app/page-state.js";
import { normalizeModelConfig } from "../app/model-config.js";
import { applyRulePacks, baseRules, defaultRules } from "../app/neighbours.js";
import { WizardAccountsStep } from "./WizardAccountsStep.jsx";
import { CheckIcon } from "./icons.jsx";
import {
  EMPTY_DECISIONS,
  WIZARD_STEPS,
  backTarget,
  canGoOn,
  finishOnboarding,
  forwardLabel,
  reviewFooter,
  LearningModeRefused,
  learningRefusalText,
  setAllAccountsLearning,
  shouldSkipToRefine,
} from "./wizard.js";
import { errorText } from "../app/errors.js";

const CONSENT_KEY = "tovrand:privacy:productAnalytics";

function StepSlot({ name, ...props }) {
  const Step = slotFor(name);
  if (!Step) {
    return (
      <div className="wizard-missing-step">
        <p>This step is not included in this build of Tovrand.</p>
      </div>
    );
  }
  return <Step {...props} />;
}

function StepIndicator({ step }) {
  return (
    <ol className="wizard-steps" aria-label="Setup steps">
      {WIZARD_STEPS.map(({ step: n, title }) => {
        const state = n < step ? "is-done" : n === step ? "is-current" : "is-upcoming";
        return (
          <li key={n} className={`wizard-step-mark ${state}`} aria-current={n === step ? "step" : undefined}>
            <span className="wizard-step-circle">{n < step ? <CheckIcon className="icon" /> : n}</span>
            <span className="wizard-step-title">{title}</span>
          </li>
        );
      })}
    </ol>
  );
}

export function OnboardingWizard(props) {
  const { accounts, modelConfig, modelConfigValidated, rules, appliedPackIds } = props;
  const [step, setStep] = useState(1);
  // Each step opens at its top, not where the previous one was scrolled to.
  const contentRef = useRef(null);
  useLayoutEffect(() => {
    const main = contentRef.current;
    if (!main) return;
    for (const el of [main, ...main.querySelectorAll("*")]) if (el.scrollTop > 0) el.scrollTop = 0;
  }, [step]);
  const [workingModel, setWorkingModel] = useState(modelConfig);
  const [modelSaveError, setModelSaveError] = useState(null);
  const [validating, setValidating] = useState(false);
  const [finishError, setFinishError] = useState(null);
  const [workingRules, setWorkingRules] = useState(() =>
    Array.isArray(rules) && rules.length > 0 ? baseRules(rules) : defaultRules(),
  );
  const [workingPackIds, setWorkingPackIds] = useState(() => appliedPackIds ?? []);
  const [decisions, setDecisions] = useState(EMPTY_DECISIONS);
  const [capabilities, setCapabilities] = useState(null);
  const [scanning, setScanning] = useState(false);
  const [scanCanceled, setScanCanceled] = useState(false);
  const [consentOpen, setConsentOpen] = useState(() => {
    const choice = readStoredText(CONSENT_KEY);
    return choice !== "enabled" && choice !== "disabled";
  });
  const [finishing, setFinishing] = useState(false);
  const cancelScanRef = useRef(null);
  const scannedRef = useRef([]);
  const saveSelectionsRef = useRef(null);
  const finishingRef = useRef(false);
  const propsRef = useRef(props);
  propsRef.current = props;

  const cancelScan = () => cancelScanRef.current?.();

  // `findings`: the review's scanned messages, taken before its scan is stopped (stopping
  // it clears them); otherwise the review's current ones.
  const finish = async (findings) => {
    if (finishingRef.current) return;
    finishingRef.current = true;
    setFinishing(true);
    setFinishError(null);
    try {
      await finishOnboarding({
        decisions,
        p: propsRef.current,
        rules: workingRules,
        packIds: workingPackIds,
        scannedMessages: Array.isArray(findings) ? findings : scannedRef.current,
      });
    } catch (e) {
      // A refused switch to learning mode or a failed save: stay open, say why, so the user
      // can try again.
      console.error("Failed to finish setup:", e);
      setFinishError(e instanceof LearningModeRefused ? e.message : `Setup could not be finished: ${errorText(e)}`);
      finishingRef.current = false;
      setFinishing(false);
    }
  };

  // Both ways out of the review record the same previews: what it found is kept before
  // its scan is stopped.
  const finishAfterScan = async () => {
    const findings = scannedRef.current;
    cancelScan();
    await finish(findings);
  };

  const skip = async () => {
    if (finishingRef.current) return;
    finishingRef.current = true;
    setFinishing(true);
    setFinishError(null);
    const refused = await setAllAccountsLearning(propsRef.current.accounts);
    if (refused.length > 0) {
      setFinishError(learningRefusalText(refused));
      finishingRef.current = false;
      setFinishing(false);
      return;
    }
    propsRef.current.onSkip?.();
  };

  const goForward = async () => {
    if (step === 2 && props.contactsSyncing) {
      Promise.resolve(invoke("contacts_cancel_sync")).catch((e) => console.error("contacts_cancel_sync failed", e));
    }
    if (step === 3) {
      setModelSaveError(null);
      setValidating(true);
      const normalized = normalizeModelConfig(workingModel);
      try {
        await props.onSaveModelConfig?.(normalized);
        setWorkingModel(normalized);
      } catch (e) {
        setModelSaveError(errorText(e));
        return;
      } finally {
        setValidating(false);
      }
    }
    if (step === 4) {
      props.onSaveRules?.(workingRules);
      props.onSaveAppliedPackIds?.(workingPackIds);
    }
    if (step === 5) {
      if (capabilities?.hasAllowed) setStep(6);
      else await finishAfterScan();
      return;
    }
    if (step === 6) {
      await finishAfterScan();
      return;
    }
    setStep(step + 1);
  };

  const goBack = () => {
    if (step === 1) return;
    if (step === 5) cancelScan();
    setStep(backTarget(step, capabilities));
  };

  useEffect(() => {
    if (shouldSkipToRefine({ step, scanning, capabilities })) setStep(6);
  }, [step, scanning, capabilities]);

  // The root completes its configuration after start-up (the API key comes from the
  // credential store); until the user edits the working copy it follows the root's.
  const modelEdited = useRef(false);
  useEffect(() => {
    if (!modelEdited.current) setWorkingModel(modelConfig);
  }, [modelConfig]);
  const editModel = (config) => {
    modelEdited.current = true;
    setWorkingModel(config);
    setModelSaveError(null);
  };

  const reviewProps = {
    accounts,
    modelConfig: workingModel,
    rules: applyRulePacks(baseRules(workingRules), workingPackIds).effectiveRules,
    appliedPackIds: workingPackIds,
    allowlist: props.allowlist,
    blockedSenders: props.blockedSenders,
    customRules: props.customRules,
    syncedContacts: props.syncedContacts,
    onCalibrationDecisionsChange: (d) => setDecisions({ ...EMPTY_DECISIONS, ...(d ?? {}) }),
    onCalibrationCapabilities: (c) => setCapabilities(c ?? null),
    unsubscribeProtection: props.unsubscribeProtection,
    onSaveUnsubscribeProtection: props.onSaveUnsubscribeProtection,
    unsubscribedSenders: props.unsubscribedSenders,
    onSaveUnsubscribedSenders: props.onSaveUnsubscribedSenders,
    onAddActivity: props.onAddActivity,
    onRegisterSaveSelections: (fn) => {
      saveSelectionsRef.current = fn;
    },
    onRegisterCancelScan: (fn) => {
      cancelScanRef.current = fn;
    },
    onRegisterDerivedInboxCleanerScan: (scan) => {
      scannedRef.current = Array.isArray(scan?.scannedMessages) ? scan.scannedMessages : [];
    },
    onScanningStateChange: (running) => {
      setScanning(!!running);
      if (running) setScanCanceled(false);
    },
    onScanCanceled: () => setScanCanceled(true),
    settings: props.settings,
  };

  let content;
  switch (step) {
    case 1:
      content = <WizardAccountsStep accounts={accounts} />;
      break;
    case 2:
      content = (
        <StepSlot
          name="WizardContactsStep"
          accounts={accounts}
          syncedContacts={props.syncedContacts}
          syncing={props.contactsSyncing}
          syncProgress={props.contactsSyncProgress}
        />
      );
      break;
    case 3:
      content = <StepSlot name="WizardModelStep" config={workingModel} onChange={editModel} saveError={modelSaveError} />;
      break;
    case 4:
      content = (
        <StepSlot
          name="WizardFiltersStep"
          rules={workingRules}
          appliedPackIds={workingPackIds}
          onChangeRules={setWorkingRules}
          onChangePackIds={setWorkingPackIds}
        />
      );
      break;
    default:
      content = (
        <StepSlot name="WizardReviewStep" {...reviewProps} calibrationPhase={step === 5 ? "matched" : "allowed"} />
      );
  }

  const mayGoOn = canGoOn(step, { accounts, modelConfig: workingModel });
  const skipAllowed = (accounts ?? []).some(isEnabledAccount) && !!modelConfigValidated;
  const ConsentDialog = slotFor("AnalyticsConsentDialog");

  let forward;
  if (step === 5) {
    const footer = reviewFooter({ scanning, scanCanceled, capabilities });
    if (footer === "scanning") {
      forward = (
        <button type="button" className="btn btn-primary" disabled>
          Scanning…
        </button>
      );
    } else if (footer === "canceled") {
      forward = (
        <button type="button" className="btn btn-primary" disabled={finishing} onClick={finish}>
          Skip Scan &amp; Finish Setup
        </button>
      );
    } else if (footer === "choice") {
      forward = (
        <>
          <button type="button" className="link-button" disabled={finishing} onClick={finish}>
            Skip and finish setup
          </button>
          <button type="button" className="btn btn-primary" disabled={finishing} onClick={goForward}>
            Next: review your inbox
          </button>
        </>
      );
    } else {
      forward = (
        <button type="button" className="btn btn-primary" disabled={finishing} onClick={finish}>
          Finish setup
        </button>
      );
    }
  } else {
    forward = (
      <button
        type="button"
        className="btn btn-primary"
        disabled={!mayGoOn || validating || finishing}
        onClick={goForward}
      >
        {forwardLabel(step, {
          contactsSyncing: props.contactsSyncing,
          syncedContacts: props.syncedContacts,
          validating,
        })}
      </button>
    );
  }

  return (
    <div className="wizard" data-step={step}>
      <header className="wizard-header">
        <img src={logo} alt="Tovrand" className="wizard-logo" draggable="false" />
        {skipAllowed ? (
          <button type="button" className="link-button wizard-skip" disabled={finishing} onClick={skip}>
            Skip this, I know what I'm doing →
          </button>
        ) : null}
      </header>
      <StepIndicator step={step} />
      <main ref={contentRef} className={`wizard-content${step >= 5 ? " is-filled" : ""}`}>
        {content}
      </main>
      {finishError ? (
        <p className="wizard-error" role="alert">
          {finishError}
        </p>
      ) : null}
      <footer className="wizard-footer">
        <button
          type="button"
          className={`btn btn-secondary${step === 1 ? " is-invisible" : ""}`}
          disabled={step === 1}
          aria-hidden={step === 1 ? true : undefined}
          onClick={goBack}
        >
          ← Back
        </button>
        <div className="wizard-forward">{forward}</div>
      </footer>
      {step === 1 && consentOpen && ConsentDialog ? <ConsentDialog onDecided={() => setConsentOpen(false)} /> : null}
    </div>
  );
}
