import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CONSENT_KEY,
  DISTINCT_ID_KEY,
  FIRST_OPENED_KEY,
  FILTERING_KEY,
  FIRST_MESSAGE_KEY,
  FIRST_VALUE_KEY,
  initAnalytics,
  loadAnalyticsClient,
  resetProductAnalyticsForTests,
  retentionKey,
  sanitizeEventProperties,
  setAnalyticsClientLoader,
  setAnalyticsConsent,
  trackEvent,
  trackFilteringEnabled,
  trackMessageProcessed,
  trackModelSaved,
} from "./product-analytics.js";

const DAY = 86_400_000;

function fakeClient() {
  const client = { calls: [], captured: [] };
  for (const name of ["init", "opt_in_capturing", "register", "identify", "opt_out_capturing", "reset"]) {
    client[name] = (...args) => client.calls.push([name, ...args]);
  }
  client.capture = (event, props) => client.captured.push([event, props]);
  return client;
}

let client;
let loads;
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  resetProductAnalyticsForTests();
  client = fakeClient();
  loads = 0;
  setAnalyticsClientLoader(async () => {
    loads += 1;
    return client;
  });
  globalThis.__TOVRAND_LAUNCH__ = { analyticsProjectKey: " phc_test ", analyticsIngestBase: "https://127.0.0.1:9" };
});
afterEach(() => {
  delete globalThis.__TOVRAND_LAUNCH__;
  setAnalyticsClientLoader(null);
});

describe("sanitizeEventProperties", () => {
  it.each([
    ["tab identifier", "rules", true],
    ["rule action", "archive", true],
    ["dotted version", "1.4.0", true],
    ["zero", 0, true],
    ["upper bound", 1_000_000_000, true],
    ["boolean", true, true],
    ["at sign", "a@b", false],
    ["scheme", "https://x", false],
    ["host name", "mail.example.com", false],
    ["host inside a sentence", "see example.org now", false],
    ["65 characters", "x".repeat(65), false],
    ["negative", -1, false],
    ["fraction", 1.5, false],
    ["over the bound", 1_000_000_001, false],
    ["null", null, false],
    ["object", { a: 1 }, false],
  ])("%s", (_name, value, kept) => {
    expect(sanitizeEventProperties("tab_changed", { tab: value })).toEqual(kept ? { tab: value } : {});
  });

  it("drops names off the whitelist, sensitive names and unknown events", () => {
    expect(sanitizeEventProperties("model_saved", { provider: "openai", has_api_key: true, extra: 1 })).toEqual({ provider: "openai" });
    expect(sanitizeEventProperties("settings_backup_exported", { include_api_key: true, custom_rule_count: 2 })).toEqual({
      custom_rule_count: 2,
    });
    expect(sanitizeEventProperties("made_up", { tab: "x" })).toBeNull();
  });
});

describe("consent and loading", () => {
  it("sends nothing and loads nothing without a choice, or without a project key", async () => {
    trackEvent("tab_changed", { tab: "rules", previous_tab: "accounts" });
    trackMessageProcessed("success", "archived");
    trackFilteringEnabled(2);
    initAnalytics();
    localStorage.setItem(CONSENT_KEY, "enabled");
    globalThis.__TOVRAND_LAUNCH__ = { analyticsProjectKey: "  " };
    trackEvent("tab_changed", { tab: "rules" });
    await flush();
    expect(loads).toBe(0);
    expect(localStorage.getItem(FIRST_MESSAGE_KEY)).toBeNull();
  });

  it("shares one pending load and configures the client once", async () => {
    localStorage.setItem(CONSENT_KEY, "enabled");
    const [a, b] = await Promise.all([loadAnalyticsClient(), loadAnalyticsClient()]);
    expect(a).toBe(client);
    expect(b).toBe(client);
    expect(loads).toBe(1);
    const id = localStorage.getItem(DISTINCT_ID_KEY);
    expect(client.calls).toEqual([
      [
        "init",
        "phc_test",
        { autocapture: false, capture_pageleave: false, capture_pageview: false, persistence: "memory", person_profiles: "never", bootstrap: { distinctID: id }, api_host: "https://127.0.0.1:9" },
      ],
      ["opt_in_capturing"],
      ["register", { app_version: "0.0.0-test" }],
      ["identify", id, { app_version: "0.0.0-test" }],
    ]);
    expect(client.captured.filter(([e]) => e === "app_opened")).toHaveLength(1);
  });

  it("first opt-in on day 31 sends app_opened and the three milestones in order; the next start app_opened only", async () => {
    localStorage.setItem(FIRST_OPENED_KEY, String(Date.now() - 31 * DAY - 1000));
    setAnalyticsConsent(true);
    await flush();
    expect(client.captured).toEqual([
      ["app_opened", { app_version: "0.0.0-test", installation_age_days: 31, retention_day: 30 }],
      ["retention_milestone", { app_version: "0.0.0-test", day: 1 }],
      ["retention_milestone", { app_version: "0.0.0-test", day: 7 }],
      ["retention_milestone", { app_version: "0.0.0-test", day: 30 }],
    ]);
    resetProductAnalyticsForTests(); // a page reload
    client = fakeClient();
    initAnalytics();
    await flush();
    expect(client.captured.map(([e]) => e)).toEqual(["app_opened"]);
  });

  it("model_saved carries app_version and provider only", async () => {
    setAnalyticsConsent(true);
    trackModelSaved({ provider: "anthropic", has_api_key: true });
    await flush();
    expect(client.captured.at(-1)).toEqual(["model_saved", { app_version: "0.0.0-test", provider: "anthropic" }]);
  });

  it("withdrawal stops sending, removes the id and the once-flags, keeps the first start; opting in again gives a new id", async () => {
    setAnalyticsConsent(true);
    trackFilteringEnabled(2);
    trackMessageProcessed("success", "archived");
    await flush();
    const first = localStorage.getItem(FIRST_OPENED_KEY);
    const id = localStorage.getItem(DISTINCT_ID_KEY);
    const events = [];
    window.addEventListener("tovrand:product-analytics-choice", (e) => events.push(e.detail));
    setAnalyticsConsent(false);
    expect(client.calls.slice(-2)).toEqual([["opt_out_capturing"], ["reset"]]);
    for (const key of [DISTINCT_ID_KEY, FILTERING_KEY, FIRST_MESSAGE_KEY, FIRST_VALUE_KEY, retentionKey(1), retentionKey(7), retentionKey(30)]) {
      expect(localStorage.getItem(key)).toBeNull();
    }
    expect(localStorage.getItem(FIRST_OPENED_KEY)).toBe(first);
    expect(localStorage.getItem(CONSENT_KEY)).toBe("disabled");
    const before = client.captured.length;
    trackEvent("tab_changed", { tab: "rules" });
    await flush();
    expect(client.captured.length).toBe(before);
    setAnalyticsConsent(true);
    await flush();
    expect(localStorage.getItem(DISTINCT_ID_KEY)).not.toBe(id);
    expect(events).toEqual([{ enabled: false }, { enabled: true }]);
  });

  it("a withdrawal during a pending load discards it", async () => {
    let release;
    setAnalyticsClientLoader(() => new Promise((r) => (release = () => r(client))));
    setAnalyticsConsent(true);
    setAnalyticsConsent(false);
    release();
    await flush();
    expect(client.calls).toEqual([]);
  });

  it("a failed load is logged, dropped and retried by the next call", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    setAnalyticsClientLoader(async () => {
      if (fail) throw new Error("no chunk");
      return client;
    });
    localStorage.setItem(CONSENT_KEY, "enabled");
    expect(await loadAnalyticsClient()).toBeNull();
    expect(error).toHaveBeenCalledWith("PostHog init failed:", expect.any(Error));
    fail = false;
    expect(await loadAnalyticsClient()).toBe(client);
    error.mockRestore();
  });
});

describe("once-only events", () => {
  it("filtering_enabled once and never for zero accounts", async () => {
    setAnalyticsConsent(true);
    trackFilteringEnabled(0);
    trackFilteringEnabled(2);
    trackFilteringEnabled(3);
    await flush();
    expect(client.captured.filter(([e]) => e === "filtering_enabled")).toEqual([
      ["filtering_enabled", { app_version: "0.0.0-test", account_count: 2 }],
    ]);
  });

  it("a first failure sends first_message_processed without first_value_reached; the first success sends it", async () => {
    setAnalyticsConsent(true);
    trackMessageProcessed("failure", "error");
    trackMessageProcessed("success", "archived");
    trackMessageProcessed("success", "trashed");
    await flush();
    const names = client.captured.map(([e]) => e).filter((e) => e !== "app_opened" && e !== "retention_milestone");
    expect(names).toEqual([
      "message_processed",
      "first_message_processed",
      "message_processed",
      "first_value_reached",
      "message_processed",
    ]);
    const fvr = client.captured.find(([e]) => e === "first_value_reached")[1];
    expect(fvr).toEqual({ app_version: "0.0.0-test", action: "archived", first_open_age_hours: 0 });
  });
});
