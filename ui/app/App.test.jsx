import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { App } from "./App.jsx";
import { ErrorBoundary } from "./components/ErrorBoundary.jsx";
import { lazyView, registerService, registerSlot, registerView, resetRegistry } from "./plugins.js";
import { ROOT_EVENTS } from "./use-native-state.js";
import { getDiagnostics } from "./diagnostics.js";
import { installFakeNative } from "../test/fake-native.js";

const ACCOUNTS = [
  { id: "g", provider: "gmail", email: "ann@example.org", status: "connected", enabled: true, mode: "learning" },
  { id: "i", provider: "icloud", email: "ann@icloud.example", status: "connected", enabled: true, mode: "live" },
];

function baseHandlers(over = {}) {
  return {
    get_accounts: () => ACCOUNTS,
    take_pending_feedback_request: () => false,
    frontend_ready: () => null,
    get_model_api_key: () => "",
    list_briefing_schedules: () => [],
    list_account_aliases: () => ({}),
    get_available_update: () => null,
    contacts_load_cached: () => ({ prefs: { defaultContactState: "rules" }, contacts: [] }),
    ...over,
  };
}

// Lets pending promise callbacks and the effects they cause run.
const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

async function renderApp({ handlers = {}, storage = { "tovrand:onboardingComplete": "true" } } = {}) {
  for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  const fake = installFakeNative(baseHandlers(handlers));
  const utils = render(<App />);
  await settle();
  // The views kept behind other tabs mount after the first frame.
  await act(async () => {
    if (vi.isFakeTimers()) vi.advanceTimersByTime(40);
    else await new Promise((done) => setTimeout(done, 40));
  });
  return { fake, ...utils };
}

const activeTab = () => document.querySelector(".tab-button.is-active")?.dataset.tab;
const clickTab = (id) => fireEvent.click(document.querySelector(`[data-tab="${id}"]`));

let errorSpy;
beforeEach(() => {
  errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  errorSpy.mockRestore();
  resetRegistry();
  vi.useRealTimers();
});

describe("start-up", () => {
  it("subscribes to every native event before reporting ready, and runs the start commands", async () => {
    const { fake } = await renderApp();
    const names = fake.names();
    const ready = names.indexOf("frontend_ready");
    expect(ready).toBeGreaterThan(0);
    for (const e of ROOT_EVENTS) expect(names.indexOf(`listen:${e}`)).toBeLessThan(ready);
    for (const cmd of ["get_accounts", "list_account_aliases", "get_available_update", "contacts_load_cached", "get_model_api_key"]) {
      expect(names).toContain(cmd);
    }
    // The feedback check right after subscribing collects an early tray request.
    expect(names.indexOf("take_pending_feedback_request")).toBeGreaterThan(names.indexOf("listen:feedback:open"));
    expect(getDiagnostics().filter((e) => e.title === "App launched")).toHaveLength(1);
    expect(document.querySelector('[data-tab="accounts"] .tab-badge').textContent).toBe("2 of 2");
  });

  it("starts without a refused call: the window keeps its own size, missing neighbour commands give defaults", async () => {
    const { fake } = await renderApp({
      storage: { "tovrand:onboardingComplete": "true", "tovrand:windowSize": '{"width":1000,"height":700}' },
    });
    expect(fake.names().some((c) => c.startsWith("plugin:window|"))).toBe(false);
    // The launch tab comes from the briefing schedules; neighbour commands not in this build
    // are refused natively and read as their defaults.
    expect(fake.names()).toContain("list_briefing_schedules");
    expect(activeTab()).toBe("accounts");
    expect(errorSpy).not.toHaveBeenCalled();
  });

  it("completes the model configuration with the key from the credential store", async () => {
    registerView("model", ({ config }) => <div data-testid="key">{config.apiKey}</div>, { props: [["config", "modelConfig"]] });
    await renderApp({ handlers: { get_model_api_key: () => "sk-stored" } });
    clickTab("model");
    expect(screen.getByTestId("key").textContent).toBe("sk-stored");
  });
});

describe("native events", () => {
  it("keeps the account list current and writes diagnostics with the account's address", async () => {
    const { fake } = await renderApp();
    await act(async () => {
      fake.emit("account:status", { id: "g", status: "needs_reauth", message: "Re-authorization required" });
      fake.emit("account:status", { id: "g", status: "needs_reauth", message: "again" });
    });
    expect(document.querySelector('[data-tab="accounts"] .badge-warning')).not.toBeNull();
    const status = getDiagnostics().filter((e) => e.kind === "connectivity");
    expect(status).toHaveLength(1);
    expect(status[0]).toMatchObject({ accountEmail: "ann@example.org", detail: "reason: Re-authorization required" });

    await act(async () => fake.emit("account:added", { id: "o", provider: "outlook", email: "ANN@example.org", status: "connected" }));
    expect(document.querySelector('[data-tab="accounts"] .tab-badge').textContent).toBe("2 of 2");
    expect(fake.count("list_account_aliases")).toBe(2); // asked again after an account was added
    await act(async () => fake.emit("account:removed", { id: "o" }));
    expect(document.querySelector('[data-tab="accounts"] .tab-badge').textContent).toBe("1 of 1");
  });

  it("navigates to a briefing with a growing nonce", async () => {
    const seen = [];
    registerView(
      "briefings",
      ({ focusRequest }) => {
        seen.push(focusRequest);
        return null;
      },
      { props: ["focusRequest"] },
    );
    const { fake } = await renderApp();
    await act(async () => fake.emit("briefings:navigate", { scheduleId: "s9" }));
    await act(async () => fake.emit("briefings:navigate", { scheduleId: "s9" }));
    await act(async () => fake.emit("briefings:navigate", { scheduleId: null }));
    expect(activeTab()).toBe("briefings");
    expect(seen.at(-1)).toEqual({ scheduleId: "s9", nonce: 2 });
  });

  it("offers the onboarding wizard only once its model step is part of the build", async () => {
    registerSlot("OnboardingWizard", () => <div data-testid="wizard" />);
    await renderApp({ storage: {} });
    expect(screen.queryByTestId("wizard")).toBeNull();
  });

  it("opens the feedback form over Help and brings the hidden wizard back when it closes", async () => {
    registerSlot("OnboardingWizard", () => <div data-testid="wizard" />);
    registerSlot("WizardModelStep", () => null);
    registerSlot("FeedbackForm", ({ onClose }) => (
      <button type="button" data-testid="feedback" onClick={onClose}>
        close
      </button>
    ));
    const { fake } = await renderApp({ storage: {}, handlers: { take_pending_feedback_request: () => pending } });
    let pending = false;
    expect(screen.getByTestId("wizard")).toBeTruthy();
    pending = true;
    fake.table.take_pending_feedback_request = () => true;
    await act(async () => fake.emit("feedback:open", null));
    await settle();
    expect(activeTab()).toBe("help");
    expect(screen.queryByTestId("wizard")).toBeNull();
    fireEvent.click(screen.getByTestId("feedback"));
    expect(screen.getByTestId("wizard")).toBeTruthy();
  });

  describe("tells the live pipeline whether setup is in progress", () => {
    function registerSetupParts() {
      registerSlot("OnboardingWizard", ({ onComplete }) => (
        <button type="button" data-testid="wizard" onClick={onComplete}>
          finish
        </button>
      ));
      registerSlot("WizardModelStep", () => null);
      registerSlot("FeedbackForm", () => null);
      const seen = [];
      registerService("useMailPipeline", (...args) => {
        seen.push(args[17]);
        return { activity: [], accountMetrics: {}, addActivityItems() {}, updateActivityItem() {}, clearActivity() {}, replayLearningBacklog() {} };
      });
      return seen;
    }

    it("until the wizard is finished", async () => {
      const seen = registerSetupParts();
      await renderApp({ storage: {} });
      expect(seen.at(-1)).toBe(true);
      fireEvent.click(screen.getByTestId("wizard"));
      await settle();
      expect(seen.at(-1)).toBe(false);
    });

    it("also while the unfinished wizard is hidden behind the feedback form", async () => {
      const seen = registerSetupParts();
      const { fake } = await renderApp({ storage: {}, handlers: { take_pending_feedback_request: () => true } });
      await act(async () => fake.emit("feedback:open", null));
      await settle();
      expect(screen.queryByTestId("wizard")).toBeNull();
      expect(seen.at(-1)).toBe(true);
    });

    it("not once setup was done", async () => {
      const seen = registerSetupParts();
      await renderApp();
      expect(seen.at(-1)).toBe(false);
    });
  });

  it("shows an update offer from the event", async () => {
    registerSlot("UpdateBanner", ({ update }) => (update ? <div data-testid="update">{`${update.version}/${update.canInstall}`}</div> : null));
    const { fake } = await renderApp();
    await act(async () => fake.emit("update:available", { version: "1.2.0", can_install: true }));
    expect(screen.getByTestId("update").textContent).toBe("1.2.0/true");
  });
});

describe("mark-as-read sweep, wake and network", () => {
  const sweepCount = (fake) => fake.count("mark_unread_inboxes_as_read");

  it("runs only while the setting is on and an account is enabled, every minute, never within 5 s", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    const disabled = ACCOUNTS.map((a) => ({ ...a, enabled: false }));
    const { fake } = await renderApp({
      handlers: { get_accounts: () => disabled },
      storage: { "tovrand:onboardingComplete": "true", "tovrand:settings": '{"markAsReadNoMatterWhat":true}' },
    });
    expect(sweepCount(fake)).toBe(0);
    await act(async () => fake.emit("account:updated", { ...disabled[0], enabled: true }));
    expect(sweepCount(fake)).toBe(1);
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(sweepCount(fake)).toBe(2);
    // A change of the account set restarts the timer, but not within 5 s of the last run.
    await act(async () => fake.emit("account:added", { id: "n", provider: "gmail", email: "n@x.org", status: "connected" }));
    expect(sweepCount(fake)).toBe(2);
    // Waking runs it at once, without the 5 s check.
    await act(async () => fake.emit("app:resumed", { source: "wallclock_skew", skewMs: 125_000 }));
    expect(sweepCount(fake)).toBe(3);
    expect(getDiagnostics()[0].detail).toBe("source: wall-clock skew · slept ~2m 5s (watchers look back over this window)");
  });

  it("restarts the watchers when the network comes back after going offline", async () => {
    const { fake } = await renderApp({ handlers: { restart_active_watchers: () => null } });
    fireEvent(window, new Event("online"));
    expect(fake.count("restart_active_watchers")).toBe(0);
    fireEvent(window, new Event("offline"));
    fireEvent(window, new Event("online"));
    fireEvent(window, new Event("online"));
    expect(fake.count("restart_active_watchers")).toBe(1);
  });
});

describe("layout and navigation", () => {
  it("hands a view exactly the frame values its area declared, under the names it chose", async () => {
    let received;
    registerView(
      "analytics",
      (props) => {
        received = props;
        return null;
      },
      { props: ["accounts", ["active", "isActive"], "onRegisterRunState"] },
    );
    await renderApp();
    clickTab("analytics");
    expect(Object.keys(received).sort()).toEqual(["accounts", "active", "onRegisterRunState"]);
    expect(received.accounts).toHaveLength(2);
    expect(received.active).toBe(true);
    await act(async () => received.onRegisterRunState(true));
    expect(document.querySelector('[data-tab="analytics"] .tab-badge')).toBeNull(); // only two tabs show a run
    expect(() => registerView("rules", () => null, { props: ["rulez"] })).toThrow(/rulez/);
    expect(() => registerView("rules", () => null)).toThrow(/declare the frame values/);
  });


  it("fetches a lazily registered view when its tab first opens; only its own panel waits", async () => {
    let deliver;
    const load = vi.fn(() => new Promise((resolve) => (deliver = resolve)));
    registerView("rules", lazyView(load, "RulesView"), { props: ["settings"] });
    registerView("accounts", () => <p>accounts view</p>, { props: [] });
    await renderApp();
    expect(load).not.toHaveBeenCalled();
    clickTab("rules");
    await settle();
    expect(load).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[data-panel="rules"]').textContent).toBe("");
    expect(document.querySelector(".sidebar")).not.toBeNull();
    await act(async () => deliver({ RulesView: ({ settings }) => <p>rules for {typeof settings}</p> }));
    expect(screen.getByText("rules for object")).toBeTruthy();
    clickTab("accounts");
    expect(screen.getByText("accounts view")).toBeTruthy();
    clickTab("rules");
    expect(screen.getByText("rules for object")).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("keeps long-running views mounted while hidden and starts the others fresh", async () => {
    const Counter = ({ isActive }) => {
      const [n, setN] = useState(0);
      return (
        <button type="button" data-testid="subs" data-active={String(isActive)} onClick={() => setN(n + 1)}>
          {n}
        </button>
      );
    };
    registerView("subscriptions", Counter, { props: ["isActive"] });
    registerView("rules", () => <div data-testid="rules" />, { props: [] });
    await renderApp();
    clickTab("subscriptions");
    fireEvent.click(screen.getByTestId("subs"));
    clickTab("rules");
    expect(screen.getByTestId("subs").textContent).toBe("1");
    expect(screen.getByTestId("subs").dataset.active).toBe("false");
    expect(screen.getByTestId("subs").closest("[hidden]")).not.toBeNull();
    clickTab("accounts");
    expect(screen.queryByTestId("rules")).toBeNull();
  });

  it("cycles with Ctrl+] and Ctrl+[ but not with Shift or Alt", async () => {
    await renderApp();
    clickTab("analytics");
    fireEvent.keyDown(window, { key: "]", ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(window, { key: "]", ctrlKey: true, altKey: true });
    expect(activeTab()).toBe("analytics");
    fireEvent.keyDown(window, { key: "]", ctrlKey: true });
    expect(activeTab()).toBe("help");
    fireEvent.keyDown(window, { key: "[", metaKey: true });
    expect(activeTab()).toBe("analytics");
  });

  it("unlocks diagnostics with six Shift-clicks in a row and drops back to Accounts when hidden", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    await renderApp();
    const status = screen.getByTestId("status-line");
    for (let i = 0; i < 5; i++) fireEvent.click(status, { shiftKey: true });
    vi.advanceTimersByTime(3000);
    fireEvent.click(status); // without Shift: neither counts nor restarts
    for (let i = 0; i < 5; i++) fireEvent.click(status, { shiftKey: true });
    expect(document.querySelector('[data-tab="diagnostics"]')).toBeNull();
    fireEvent.click(status, { shiftKey: true });
    expect(activeTab()).toBe("diagnostics");
    expect(localStorage.getItem("tovrand:diagnosticsEnabled")).toBe("true");
    fireEvent.click(screen.getByText("Hide Diagnostics"));
    expect(activeTab()).toBe("accounts");
    expect(document.querySelector('[data-tab="diagnostics"]')).toBeNull();
  });

  it("drops the NEW badge for good once Briefings was opened", async () => {
    await renderApp();
    expect(document.querySelector('[data-tab="briefings"] .badge-new')).not.toBeNull();
    clickTab("briefings");
    expect(document.querySelector('[data-tab="briefings"] .badge-new')).toBeNull();
    expect(localStorage.getItem("tovrand:briefingsNewBadgeDismissed")).toBe("true");
  });

  it("flips demo mode when d-e-m-o is typed on the footer's tab, ignoring text fields", async () => {
    registerView("accounts", () => <input data-testid="field" />, { props: [] });
    await renderApp();
    const type = (keys, target = window) => keys.split("").forEach((key) => fireEvent.keyDown(target, { key }));
    type("dem", screen.getByTestId("field"));
    type("o");
    expect(document.querySelector(".demo-mode")).toBeNull();
    type("xdemo");
    expect(document.querySelector(".demo-mode")).not.toBeNull();
    expect(JSON.parse(localStorage.getItem("tovrand:settings")).demoMode).toBe(true);
    type("DEM");
    fireEvent.keyDown(window, { key: "1" });
    type("O");
    expect(document.querySelector(".demo-mode")).not.toBeNull();
    type("DEMO");
    expect(document.querySelector(".demo-mode")).toBeNull();
  });

  it("reports tab changes after the first render", async () => {
    const track = vi.fn();
    registerService("trackEvent", track);
    await renderApp();
    expect(track.mock.calls.filter(([n]) => n === "tab_changed")).toEqual([]);
    clickTab("help");
    expect(track).toHaveBeenCalledWith("tab_changed", { tab: "help", previous_tab: "accounts" });
  });

  it("shows the private pill for a local model and takes it to the model tab", async () => {
    await renderApp({ storage: { "tovrand:onboardingComplete": "true", "tovrand:modelConfig": '{"provider":"ollama","ollamaModel":""}' } });
    expect(document.querySelector('[data-tab="model"] .tab-badge').textContent).toBe("no model set");
    fireEvent.click(screen.getByText("Fully Private"));
    expect(activeTab()).toBe("model");
  });
});

describe("model configuration save", () => {
  function captureSave() {
    const box = {};
    registerView(
      "model",
      ({ onSave }) => {
        box.onSave = onSave;
        return null;
      },
      { props: [["onSave", "onSaveModelConfig"]] },
    );
    return box;
  }

  // Validation is a native command of the AI model area; until a build registers it, a
  // save fails with the bridge's refusal and stores nothing.
  it("stores nothing when validation fails and passes the error on", async () => {
    const box = captureSave();
    const record = vi.fn(() => true);
    registerService("triage", { recordModelAccessError: record });
    const refusal = "OpenAI API key is required";
    const { fake } = await renderApp({
      handlers: {
        validate_model_config: () => {
          throw refusal;
        },
      },
    });
    clickTab("model");
    await expect(box.onSave({ provider: "openai", apiKey: " ", model: "gpt-4o" })).rejects.toBe(refusal);
    expect(record).toHaveBeenCalledWith("openai", " ", "gpt-4o", refusal);
    expect(localStorage.getItem("tovrand:modelConfig")).toBeNull();
    expect(fake.count("set_model_api_key")).toBe(0);
  });
});

describe("going live", () => {
  function registerGoLiveParts() {
    registerSlot("LearningModeBanner", ({ onGoLiveAll }) => (
      <button type="button" data-testid="all-live" onClick={onGoLiveAll}>
        all
      </button>
    ));
    registerSlot("EnableLiveModeDialog", ({ accounts, onConfirm }) => (
      <button type="button" data-testid="confirm" data-accounts={JSON.stringify(accounts)} onClick={onConfirm}>
        confirm
      </button>
    ));
    const replayed = [];
    registerService("useMailPipeline", () => ({
      activity: [{ id: "x", accountId: "g", previewed: true, replay: {}, action: "archived", matchedRuleId: "news" }],
      accountMetrics: {},
      addActivityItems() {},
      updateActivityItem() {},
      clearActivity() {},
      replayLearningBacklog: (id) => replayed.push(id),
      // The backlog is the record's, not the feed's newest items: the dialog shows what the
      // pipeline derives, which the replay then carries out.
      learningBacklogSummary: async () => ({ messageCount: 130, ruleCount: 3 }),
    }));
    return replayed;
  }

  it("asks first, then stores live mode and replays the backlog", async () => {
    const replayed = registerGoLiveParts();
    const { fake } = await renderApp({
      handlers: { update_account_preferences: (a) => ({ ...ACCOUNTS[0], mode: a.mode, status: "connected" }) },
    });
    fireEvent.click(screen.getByTestId("all-live"));
    await waitFor(() =>
      expect(JSON.parse(screen.getByTestId("confirm").dataset.accounts)).toEqual([{ email: "ann@example.org", summary: { messageCount: 130, ruleCount: 3 } }]),
    );
    fireEvent.click(screen.getByTestId("confirm"));
    await settle();
    expect(fake.calls.find((c) => c.cmd === "update_account_preferences").args).toEqual({
      id: "g",
      enabled: true,
      autoUnsubscribeEnabled: null,
      mode: "live",
    });
    expect(replayed).toEqual(["g"]);
    expect(screen.queryByTestId("confirm")).toBeNull();
  });

  it("puts the old mode back when the switch fails", async () => {
    const replayed = registerGoLiveParts();
    const modes = [];
    registerView("accounts", () => null, { props: [] });
    registerView(
      "analytics",
      ({ accounts }) => {
        if (accounts[0]) modes.push(accounts[0].mode);
        return null;
      },
      { props: ["accounts"] },
    );
    await renderApp({ handlers: { update_account_preferences: () => { throw "disk full"; } } });
    fireEvent.click(screen.getByTestId("all-live"));
    fireEvent.click(screen.getByTestId("confirm"));
    await settle();
    expect(errorSpy).toHaveBeenCalledWith("Failed to update account mode:", "disk full");
    expect(modes).toContain("live");
    expect(modes.at(-1)).toBe("learning");
    expect(replayed).toEqual([]);
  });

  it("shows no dialog when every requested account is live already", async () => {
    registerGoLiveParts();
    const { fake } = await renderApp();
    await act(async () => fake.emit("account:updated", { ...ACCOUNTS[0], mode: "live" }));
    fireEvent.click(screen.getByTestId("all-live"));
    expect(screen.queryByTestId("confirm")).toBeNull();
  });
});

describe("custom-rule upkeep and history", () => {
  it("titles untitled rules and extracts constraints 800 ms after the last change", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const generateRuleTitle = vi.fn(async (_cfg, d) => ({ title: `T:${d}` }));
    const extractRuleConstraints = vi.fn(async () => ({ senderConstraint: { email: "a@b.c" } }));
    registerService("triage", { generateRuleTitle, extractRuleConstraints });
    await renderApp({
      storage: {
        "tovrand:onboardingComplete": "true",
        "tovrand:customRules": JSON.stringify([
          { id: "c1", description: "Archive receipts", title: "Filter receipts" },
          { id: "c2", description: "Keep", title: "Mine", constraintSourceDescription: "Keep" },
        ]),
      },
    });
    await settle();
    expect(generateRuleTitle).toHaveBeenCalledTimes(1);
    expect(extractRuleConstraints).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(800));
    await settle();
    expect(extractRuleConstraints).toHaveBeenCalledTimes(1);
    const stored = JSON.parse(localStorage.getItem("tovrand:customRules"));
    expect(stored[0]).toMatchObject({
      title: "T:Archive receipts",
      constraintSourceDescription: "Archive receipts",
      senderConstraint: { email: "a@b.c" },
    });
    expect(stored[1]).toEqual({ id: "c2", description: "Keep", title: "Mine", constraintSourceDescription: "Keep" });
  });

  it("keeps every completed unsubscribe of the feed in the stored history", async () => {
    registerService("useMailPipeline", () => ({
      activity: [
        { id: "u2", action: "unsubscribed", timestamp: new Date(2000) },
        { id: "a", action: "archived", timestamp: new Date(1500) },
        { id: "u1", action: "unsubscribed", timestamp: new Date(1000) },
      ],
      accountMetrics: {},
      replayLearningBacklog() {},
    }));
    await renderApp({ storage: { "tovrand:onboardingComplete": "true", "tovrand:unsubscribedHistory": '[{"id":"u0","timestamp":"1970-01-01T00:00:00.500Z"}]' } });
    const history = JSON.parse(localStorage.getItem("tovrand:unsubscribedHistory"));
    expect(history.map((h) => h.id)).toEqual(["u0", "u1", "u2"]);
  });
});

describe("ErrorBoundary", () => {
  it.each([
    [new Error("boom at line 3\nsecond line"), "boom at line 3\nsecond line"],
    [{}, "Unknown error"],
  ])("replaces the page with the failure card", (thrown, shown) => {
    const Broken = () => {
      throw thrown;
    };
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByText("Tovrand failed to load")).toBeTruthy();
    expect(screen.getByText("The app hit an unexpected error during startup.")).toBeTruthy();
    expect(document.querySelector("pre").textContent).toBe(shown);
  });
});
