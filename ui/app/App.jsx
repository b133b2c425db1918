// The root view: sidebar with tabs, badges and status line; banners; the tab area with
// each area's view; the onboarding overlay and the go-live dialogs. Its state half lives
// in the use-*.js hooks beside it.
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import logo from "./assets/logo.svg";
import { invoke, invokeOptional } from "./native.js";
import { slotFor, viewFor, viewProps } from "./plugins.js";
import { KEYS, readStoredText, writeStoredText } from "./storage.js";
import { setDiagnosticsEnabled, useDiagnosticsEnabled } from "./diagnostics.js";
import { modelBadgeText } from "./model-config.js";
import {
  addActivityCount,
  goLiveCandidates,
  previewedSummary,
  replaceAccount,
  runMode,
  statusLine,
} from "./page-state.js";
import {
  ALL_TABS,
  TABS,
  accountsBadge,
  contactsBadge,
  cycleTab,
  rulesBadgeText,
  subscriptionsBadge,
} from "./tabs.js";
import { feedMessageKeyOf, trackEvent, useBriefingScheduler, useMailPipeline } from "./neighbours.js";
import { useStoredState } from "./use-stored-state.js";
import { useModelConfig } from "./use-model-config.js";
import { useNativeState } from "./use-native-state.js";
import { useCustomRuleUpkeep } from "./use-rule-upkeep.js";
import { pushEscapeLayer } from "./components/layers.js";
import { HelpMark, Icon, Spinner } from "./components/Icons.jsx";
import { AppFooter } from "./components/AppFooter.jsx";
import { HelpView } from "./views/HelpView.jsx";
import { isTextField } from "./text-fields.js";
import { DiagnosticsView } from "./views/DiagnosticsView.jsx";
import { PlaceholderView } from "./views/PlaceholderView.jsx";

// The tab that hosts the footer (settings backup, usage analytics) and the demo-mode
// key sequence: the tab every user lands on.
export const FOOTER_TAB = "accounts";
const SHIFT_CLICKS_TO_UNLOCK = 6;
const SHIFT_CLICK_GAP_MS = 2000;

function Badge({ tabId, badge, active }) {
  if (!badge) return null;
  const cls = `tab-badge${active ? " on-brand" : ""}`;
  switch (badge.kind) {
    case "new":
      return (
        <span className={`${cls} badge-new`} aria-label="New feature">
          NEW!
        </span>
      );
    case "warning":
      return (
        <span className={`${cls} badge-icon badge-warning`} aria-label="Needs attention">
          <Icon name="warning" />
        </span>
      );
    case "spinner":
      return (
        <span className={`${cls} badge-icon`}>
          <Spinner label="In progress" />
        </span>
      );
    case "bolt":
      return (
        <span className={`${cls} badge-icon badge-bolt`} aria-label="Automatic unsubscribe on">
          <Icon name="bolt" />
        </span>
      );
    default:
      return (
        <span className={`${cls}${tabId === "model" ? " badge-model" : ""}`} title={badge.text}>
          {badge.text}
        </span>
      );
  }
}

// Runs fn once the frame being prepared now has been painted (a timer queued from the frame's
// own callback runs after its paint); returns the cancel function.
function afterFirstFrame(fn) {
  let timer = null;
  if (typeof requestAnimationFrame !== "function") {
    timer = setTimeout(fn, 0);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(fn, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
  };
}

function Slot({ name, ...props }) {
  const Component = slotFor(name);
  return Component ? <Component {...props} /> : null;
}

export function App() {
  const stored = useStoredState();
  const { settings } = stored;
  const { modelConfig, modelConfigValidated, saveModelConfig } = useModelConfig();
  const diagnosticsEnabled = useDiagnosticsEnabled();

  const [tab, setTab] = useState("accounts");
  const tabRef = useRef(tab);
  tabRef.current = tab;
  const [briefingsBadgeDismissed, setBriefingsBadgeDismissed] = useState(
    () => readStoredText(KEYS.briefingsNewBadgeDismissed) === "true",
  );
  const [activityCounts, setActivityCounts] = useState({});
  // tab id -> whether its view reports a long run in progress (its sidebar badge).
  const [runStates, setRunStates] = useState({});
  const [focusRequest, setFocusRequest] = useState(null);
  const [generatedSignal, setGeneratedSignal] = useState(null);
  const [wizardOpen, setWizardOpen] = useState(() => readStoredText(KEYS.onboardingComplete) !== "true");
  const [goLiveOpen, setGoLiveOpen] = useState(false);
  const [pendingLive, setPendingLive] = useState(null);
  const [feedbackOpenRequest, setFeedbackOpenRequest] = useState(0);
  const wizardHiddenForFeedback = useRef(false);

  // The views that stay mounted behind other tabs join after the window's first frame: their
  // first render and start-up effects would otherwise run before anything is painted. They
  // mount within a frame of it and stay mounted from then on.
  const [backgroundViews, setBackgroundViews] = useState(false);
  useEffect(() => afterFirstFrame(() => setBackgroundViews(true)), []);
  // A view the user has already opened stays mounted when they move on, frame or not.
  useEffect(() => {
    if (tab !== "accounts") setBackgroundViews(true);
  }, [tab]);

  const OnboardingWizard = slotFor("OnboardingWizard");
  const GoLiveDialog = slotFor("GoLiveDialog");
  // The wizard cannot be finished without its model step (step 3 needs a saved model
  // configuration), so it is only offered once that step is part of the build.
  const wizardOffered = !!OnboardingWizard && !!slotFor("WizardModelStep");
  const showWizard = wizardOpen && wizardOffered;
  // Setup is in progress while the wizard is open, and until it was once finished or skipped
  // (hidden for the feedback form, say): the live pipeline then acts on no account that was
  // never given a mode.
  const setupInProgress = wizardOffered && (wizardOpen || readStoredText(KEYS.onboardingComplete) !== "true");
  const showWizardRef = useRef(showWizard);
  showWizardRef.current = showWizard;

  const beginSidebarActivity = useCallback((kind) => {
    setActivityCounts((c) => addActivityCount(c, kind, 1));
    let released = false;
    return () => {
      if (released) return;
      released = true;
      setActivityCounts((c) => addActivityCount(c, kind, -1));
    };
  }, []);

  const nav = {
    navigateToBriefings: (scheduleId) => {
      setTab("briefings");
      if (scheduleId) setFocusRequest((f) => ({ scheduleId, nonce: (f?.nonce ?? 0) + 1 }));
    },
    openFeedback: () => {
      if (showWizardRef.current) {
        setWizardOpen(false);
        wizardHiddenForFeedback.current = true;
      }
      setTab("help");
      setFeedbackOpenRequest((n) => n + 1);
    },
  };

  const native = useNativeState(settings, nav);
  const { accounts, setAccounts, accountAliases, update, contactsState, setContactsState, contactsSync, accountsLoadError } =
    native;
  const syncedContacts = contactsState?.contacts ?? [];

  // The live mail pipeline and the briefing scheduler start first.
  const pipeline = useMailPipeline(
    modelConfig,
    stored.effectiveRules,
    stored.effectiveCustomRules,
    stored.allowlist,
    stored.blockedSenders,
    syncedContacts,
    accounts,
    settings.markAsReadByDefault,
    settings.markAsReadNoMatterWhat,
    settings.autoUnsubscribeByDefault,
    stored.unsubscribeProtection,
    beginSidebarActivity,
    settings.spamhausEnabled,
    settings.postUnsubscribeAction,
    settings.postUnsubscribeFolder,
    settings.gmailApplyActionsToThread,
    settings.unsubscribeFailureAction,
    setupInProgress,
  );
  const { activity, accountMetrics, addActivityItems, updateActivityItem, clearActivity, replayLearningBacklog } =
    pipeline;
  useBriefingScheduler(undefined, (scheduleIds) => setGeneratedSignal({ scheduleIds, nonce: Date.now() }));

  // First tab: briefings when there is a schedule and the user has not moved on yet.
  useEffect(() => {
    invokeOptional("list_briefing_schedules", {}, [])
      .then((schedules) => {
        if (Array.isArray(schedules) && schedules.length > 0 && tabRef.current === "accounts") setTab("briefings");
      })
      .catch((e) => console.error("Failed to choose the launch tab from briefing schedules:", e));
  }, []);

  const { recordUnsubscribes, onSaveCustomRules } = stored;
  useEffect(() => recordUnsubscribes(activity), [activity, recordUnsubscribes]);

  // onSaveCustomRules is a state setter, so the upkeep can hand it an updater.
  useCustomRuleUpkeep(stored.customRules, modelConfig, onSaveCustomRules);

  // Diagnostics switched off while shown: back to Accounts.
  useEffect(() => {
    if (!diagnosticsEnabled && tab === "diagnostics") setTab("accounts");
  }, [diagnosticsEnabled, tab]);

  // "tab_changed" after the first render.
  const previousTab = useRef(null);
  useEffect(() => {
    if (previousTab.current !== null && previousTab.current !== tab) {
      trackEvent("tab_changed", { tab, previous_tab: previousTab.current });
    }
    previousTab.current = tab;
  }, [tab]);

  useEffect(() => {
    if (tab !== "briefings" || briefingsBadgeDismissed) return;
    writeStoredText(KEYS.briefingsNewBadgeDismissed, "true");
    setBriefingsBadgeDismissed(true);
  }, [tab, briefingsBadgeDismissed]);

  // Ctrl/Cmd+] and Ctrl/Cmd+[ walk through the tabs.
  useEffect(() => {
    const onKey = (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (e.key !== "]" && e.key !== "[") return;
      e.preventDefault();
      setTab((t) => cycleTab(t, e.key === "]" ? 1 : -1, diagnosticsEnabled));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [diagnosticsEnabled]);

  // Typing d-e-m-o on the footer's tab flips demo mode.
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  useEffect(() => {
    if (tab !== FOOTER_TAB) return undefined;
    let sequence = "";
    const onKey = (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      if (isTextField(e.target)) return;
      if (["Shift", "CapsLock"].includes(e.key)) return;
      if (!/^[a-z]$/i.test(e.key)) {
        sequence = "";
        return;
      }
      sequence = (sequence + e.key.toLowerCase()).slice(-4);
      if (sequence === "demo") {
        sequence = "";
        const current = settingsRef.current;
        stored.onSaveSettings({ ...current, demoMode: !current.demoMode });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab]);

  // Six Shift-clicks on the status line switch diagnostics on.
  const shiftClicks = useRef({ count: 0, at: 0 });
  const onStatusClick = (e) => {
    if (!e.shiftKey) return;
    const now = Date.now();
    const c = shiftClicks.current;
    if (now - c.at > SHIFT_CLICK_GAP_MS) c.count = 0;
    c.count += 1;
    c.at = now;
    if (c.count >= SHIFT_CLICKS_TO_UNLOCK && !diagnosticsEnabled) {
      c.count = 0;
      setDiagnosticsEnabled(true);
      setTab("diagnostics");
    }
  };

  // Onboarding.
  const onboardingStartedSent = useRef(false);
  useEffect(() => {
    if (!showWizard || onboardingStartedSent.current) return;
    onboardingStartedSent.current = true;
    trackEvent("onboarding_started", { entry_point: "wizard_opened" });
  }, [showWizard]);
  const finishOnboarding = () => {
    writeStoredText(KEYS.onboardingComplete, "true");
    onboardingStartedSent.current = false;
    setWizardOpen(false);
    setGoLiveOpen(true);
    trackEvent("onboarding_completed", {
      account_count: accounts.length,
      model_provider: modelConfig.provider,
      rule_count: stored.effectiveRules.length,
    });
  };
  const onFeedbackClosed = () => {
    if (wizardHiddenForFeedback.current) {
      wizardHiddenForFeedback.current = false;
      setWizardOpen(true);
    }
  };

  const showGoLive = goLiveOpen && !!GoLiveDialog;
  const closeGoLiveRef = useRef(() => setGoLiveOpen(false));
  useEffect(() => (showGoLive ? pushEscapeLayer(closeGoLiveRef) : undefined), [showGoLive]);

  // Going live: confirmation first, then each account is switched without waiting for
  // the one before. The request's promise settles once every switch has answered (at once
  // when the dialog is cancelled or replaced) with the refused ones, {account, error}, so
  // the view the user asked from can say why its switch went back.
  const pendingLiveDone = useRef(null);
  const settlePendingLive = (failures) => {
    const done = pendingLiveDone.current;
    pendingLiveDone.current = null;
    done?.(failures);
  };
  // The backlog each waiting account will replay, as the replay itself derives it from the
  // message record (counted once the previews are judged again against today's rules).
  const [backlogSummaries, setBacklogSummaries] = useState(null);
  useEffect(() => {
    setBacklogSummaries(null);
    if (!pendingLive) return undefined;
    let current = true;
    const summaryOf = (a) =>
      typeof pipeline.learningBacklogSummary === "function" ? pipeline.learningBacklogSummary(a.id) : Promise.resolve(previewedSummary(activity, a.id, feedMessageKeyOf));
    Promise.all(pendingLive.map(summaryOf)).then(
      (list) => current && setBacklogSummaries(list),
      (e) => console.error("Failed to count the previewed backlog:", e),
    );
    return () => {
      current = false;
    };
    // Counted when the dialog opens: what the replay reads then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pendingLive]);
  const requestGoLive = (requested) => {
    const current = (requested ?? []).map((a) => native.accountsRef.current.get(a?.id) ?? a);
    const candidates = goLiveCandidates(current);
    if (candidates.length === 0) return Promise.resolve([]);
    settlePendingLive([]);
    return new Promise((resolve) => {
      pendingLiveDone.current = resolve;
      setPendingLive(candidates);
    });
  };
  // Answers null once the account is live, or {account, error} when the switch was refused.
  const switchAccountLive = async (account) => {
    const current = native.accountsRef.current.get(account.id) ?? account;
    if (runMode(current) === "live") return null;
    const hadMode = Object.prototype.hasOwnProperty.call(current, "mode");
    const previousMode = current.mode;
    setAccounts((l) => l.map((a) => (a.id === current.id ? { ...a, mode: "live" } : a)));
    try {
      const updated = await invoke("update_account_preferences", {
        id: current.id,
        enabled: current.enabled ?? null,
        autoUnsubscribeEnabled: current.autoUnsubscribeEnabled ?? null,
        mode: "live",
      });
      if (updated?.id) setAccounts((l) => replaceAccount(l, updated));
      replayLearningBacklog(current.id);
      return null;
    } catch (e) {
      console.error("Failed to update account mode:", e);
      setAccounts((l) =>
        l.map((a) => {
          if (a.id !== current.id) return a;
          const restored = { ...a };
          if (hadMode) restored.mode = previousMode;
          else delete restored.mode;
          return restored;
        }),
      );
      return { account: current, error: e };
    }
  };
  const confirmGoLive = () => {
    const list = pendingLive ?? [];
    const done = pendingLiveDone.current;
    pendingLiveDone.current = null;
    setPendingLive(null);
    Promise.all(list.map((account) => switchAccountLive(account))).then((results) => done?.(results.filter(Boolean)));
  };
  const cancelGoLive = () => {
    settlePendingLive([]);
    setPendingLive(null);
  };
  const EnableLiveModeDialog = slotFor("EnableLiveModeDialog");

  // ---- derived display values ------------------------------------------------------
  const status = statusLine(activityCounts, accounts);
  const badges = useMemo(() => {
    const model = modelBadgeText(modelConfig);
    const contacts = contactsBadge(accounts, contactsSync.syncing);
    const subs = subscriptionsBadge(!!runStates.subscriptions, settings, accounts);
    return {
      briefings: briefingsBadgeDismissed ? null : { kind: "new" },
      accounts: accountsBadge(accounts),
      model: model ? { kind: "text", text: model } : null,
      rules: { kind: "text", text: rulesBadgeText(stored.effectiveRules, stored.effectiveCustomRules) },
      contacts: contacts ? { kind: contacts } : null,
      subscriptions: subs ? { kind: subs } : null,
      inboxCleaner: runStates.inboxCleaner ? { kind: "spinner" } : null,
    };
  }, [
    modelConfig,
    accounts,
    contactsSync.syncing,
    runStates,
    settings,
    briefingsBadgeDismissed,
    stored.effectiveRules,
    stored.effectiveCustomRules,
  ]);
  const accountProviderInfo = useMemo(
    () => Object.fromEntries(accounts.map((a) => [a.id, { email: a.email, provider: a.provider }])),
    [accounts],
  );

  const toTab = (id) => () => setTab(id);
  const demoMode = !!settings.demoMode;

  // Everything a tab view may ask for (FRAME_PROPS in plugins.js); each view gets only the
  // values its area declared.
  const frameValues = {
    beginSidebarActivity,
    accounts,
    accountAliases,
    accountProviderInfo,
    accountMetrics,
    accountsLoadError,
    onRequestGoLive: requestGoLive,
    settings,
    onSaveSettings: stored.onSaveSettings,
    demoMode,
    markAsReadDefault: settings.markAsReadByDefault,
    markAsReadNoMatterWhat: settings.markAsReadNoMatterWhat,
    autoUnsubscribeByDefault: settings.autoUnsubscribeByDefault,
    modelConfig,
    modelProvider: modelConfig.provider,
    onSaveModelConfig: saveModelConfig,
    rules: stored.effectiveRules,
    customRules: stored.effectiveCustomRules,
    storedRules: stored.rules,
    storedCustomRules: stored.customRules,
    appliedPackIds: stored.appliedPackIds,
    ruleOverrides: stored.ruleOverrides,
    onSaveRules: stored.onSaveRules,
    onSaveAppliedPackIds: stored.onSaveAppliedPackIds,
    onSaveRuleOverrides: stored.onSaveRuleOverrides,
    onSaveCustomRules: stored.onSaveCustomRules,
    onAddCustomRule: stored.onAddCustomRule,
    onUpdateCustomRule: stored.onUpdateCustomRule,
    onDeleteCustomRule: stored.onDeleteCustomRule,
    onUpdateRule: stored.onUpdateRule,
    allowlist: stored.allowlist,
    onSaveAllowlist: stored.onSaveAllowlist,
    onAddToAllowlist: stored.onAddToAllowlist,
    onRemoveFromAllowlist: stored.onRemoveFromAllowlist,
    blockedSenders: stored.blockedSenders,
    onSaveBlockedSenders: stored.onSaveBlockedSenders,
    onAddToBlockedSenders: stored.onAddToBlockedSenders,
    onRemoveFromBlockedSenders: stored.onRemoveFromBlockedSenders,
    unsubscribeProtection: stored.unsubscribeProtection,
    onSaveUnsubscribeProtection: stored.onSaveUnsubscribeProtection,
    onAddToUnsubscribeProtection: stored.onAddToUnsubscribeProtection,
    onRemoveFromUnsubscribeProtection: stored.onRemoveFromUnsubscribeProtection,
    unsubscribedSenders: stored.unsubscribedSenders,
    onSaveUnsubscribedSenders: stored.onSaveUnsubscribedSenders,
    unsubscribedHistory: stored.unsubscribedHistory,
    syncedContacts,
    contactsState,
    onContactsStateChange: setContactsState,
    contactsSyncing: contactsSync.syncing,
    contactsCanceling: contactsSync.canceling,
    contactsSyncProgress: contactsSync.progress,
    onCancelingChange: (v) => native.setContactsSync((s) => ({ ...s, canceling: !!v })),
    activity,
    onAddActivity: addActivityItems,
    onUpdateActivityItem: updateActivityItem,
    onClearActivity: clearActivity,
    focusRequest,
    generatedSignal,
    onNavigateToAccounts: toTab("accounts"),
    onNavigateToBriefings: toTab("briefings"),
    onNavigateToModel: toTab("model"),
    onNavigateToRules: toTab("rules"),
  };
  const runStateSetters = useRef(new Map());
  const runStateSetter = (tabId) => {
    if (!runStateSetters.current.has(tabId)) {
      runStateSetters.current.set(tabId, (running) => setRunStates((r) => ({ ...r, [tabId]: !!running })));
    }
    return runStateSetters.current.get(tabId);
  };

  const renderView = (t, isActive) => {
    if (t.id === "help") {
      return (
        <HelpView
          isActive={isActive}
          onRerunWizard={() => setWizardOpen(true)}
          accounts={accounts}
          modelConfig={modelConfig}
          feedbackOpenRequest={feedbackOpenRequest}
          onFeedbackClosed={onFeedbackClosed}
        />
      );
    }
    if (t.id === "diagnostics") return <DiagnosticsView isActive={isActive} accounts={accounts} accountAliases={accountAliases} />;
    const view = viewFor(t.id);
    if (!view) return <PlaceholderView tabId={t.id} label={t.label} />;
    const values = { ...frameValues, isActive, onRegisterRunState: runStateSetter(t.id) };
    return <view.Component {...viewProps(view, values)} />;
  };

  const sidebarTabs = TABS.filter((t) => t.id !== "diagnostics" || diagnosticsEnabled);

  return (
    <div className={`app-root${demoMode ? " demo-mode" : ""}`}>
      <aside className="sidebar">
        <div className="sidebar-brand">
          <img src={logo} alt="Tovrand" className="sidebar-logo" draggable="false" />
        </div>
        <nav className="tab-list" aria-label="Sections">
          {sidebarTabs.map((t) => {
            const active = tab === t.id;
            return (
              <button
                key={t.id}
                type="button"
                className={`tab-button${active ? " is-active" : ""}`}
                aria-current={active ? "page" : undefined}
                data-tab={t.id}
                onClick={() => setTab(t.id)}
              >
                <Icon name={t.id} className="icon tab-icon" />
                <span className="tab-label">{t.label}</span>
                <Badge tabId={t.id} badge={badges[t.id]} active={active} />
              </button>
            );
          })}
        </nav>
        <div className="sidebar-bottom">
          <button
            type="button"
            className={`tab-button help-button${tab === "help" ? " is-active" : ""}`}
            aria-current={tab === "help" ? "page" : undefined}
            data-tab="help"
            onClick={() => setTab("help")}
          >
            <HelpMark />
            <span className="tab-label">Help</span>
          </button>
          <div className="status-line" data-testid="status-line" onClick={onStatusClick}>
            <span className={`status-dot${status.busy ? " is-busy" : ""}`} aria-hidden="true" />
            <span role="status">{status.label}</span>
          </div>
          {modelConfig.provider === "ollama" ? (
            <button type="button" className="private-pill" onClick={() => setTab("model")}>
              <Icon name="lock" /> Fully Private
            </button>
          ) : null}
        </div>
      </aside>

      <main className="main-column">
        <div className="banners">
          <Slot name="UpdateBanner" update={update} />
          <Slot name="ProviderErrorBanner" />
          <Slot name="KeychainBanner" />
          <Slot
            name="LearningModeBanner"
            accounts={accounts}
            onGoLive={(account) => requestGoLive([account])}
            onGoLiveAll={() => requestGoLive(accounts)}
          />
        </div>
        <div className="tab-area">
          {ALL_TABS.map((t) => {
            if (t.id === "diagnostics" && !diagnosticsEnabled) return null;
            const isActive = tab === t.id;
            if (t.mount === "active" && !isActive) return null;
            if (!isActive && !backgroundViews) return null;
            return (
              <section
                key={t.id}
                className={`tab-panel ${t.clip ? "is-clipped" : "is-scrolling"}${t.id === "inboxCleaner" ? " is-padded" : ""}`}
                data-panel={t.id}
                hidden={!isActive}
                aria-label={t.label}
              >
                {/* A view whose code is fetched when its tab first opens shows nothing until it
                    arrives, inside its own panel only. */}
                <Suspense fallback={null}>{renderView(t, isActive)}</Suspense>
              </section>
            );
          })}
        </div>
        {tab === FOOTER_TAB ? <AppFooter /> : null}
      </main>

      {showWizard ? (
        <div className="wizard-overlay">
          <OnboardingWizard
            accounts={accounts}
            modelConfig={modelConfig}
            modelConfigValidated={modelConfigValidated}
            onSaveModelConfig={saveModelConfig}
            rules={stored.rules}
            appliedPackIds={stored.appliedPackIds}
            onSaveRules={stored.onSaveRules}
            onSaveAppliedPackIds={stored.onSaveAppliedPackIds}
            allowlist={stored.allowlist}
            onSaveAllowlist={stored.onSaveAllowlist}
            blockedSenders={stored.blockedSenders}
            onSaveBlockedSenders={stored.onSaveBlockedSenders}
            customRules={stored.customRules}
            onSaveCustomRules={stored.onSaveCustomRules}
            syncedContacts={syncedContacts}
            contactsSyncing={contactsSync.syncing}
            contactsSyncProgress={contactsSync.progress}
            settings={settings}
            onSaveSettings={stored.onSaveSettings}
            unsubscribeProtection={stored.unsubscribeProtection}
            onSaveUnsubscribeProtection={stored.onSaveUnsubscribeProtection}
            unsubscribedSenders={stored.unsubscribedSenders}
            onSaveUnsubscribedSenders={stored.onSaveUnsubscribedSenders}
            onAddActivity={addActivityItems}
            onComplete={finishOnboarding}
            onSkip={finishOnboarding}
          />
        </div>
      ) : null}
      {pendingLive && EnableLiveModeDialog ? (
        <EnableLiveModeDialog
          accounts={pendingLive.map((a, i) => ({ email: a.email, summary: backlogSummaries?.[i] ?? null }))}
          onConfirm={confirmGoLive}
          onCancel={cancelGoLive}
        />
      ) : null}
      {showGoLive ? (
        <GoLiveDialog
          accounts={accounts}
          onGoLive={(account) => requestGoLive([account])}
          onGoLiveAll={() => requestGoLive(accounts)}
          onClose={() => setGoLiveOpen(false)}
        />
      ) : null}
    </div>
  );
}
