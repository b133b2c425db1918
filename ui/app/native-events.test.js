import { describe, expect, it } from "vitest";
import {
  accountAddedDiagnostic,
  catchupDiagnostic,
  contactsSyncDiagnostic,
  contactsSyncReducer,
  initialContactsSync,
  mailActionDiagnostic,
  pollDiagnostic,
  resumedDiagnostic,
  statusDiagnostic,
  sweepDiagnostic,
} from "./native-events.js";

const accounts = new Map([["a1", { id: "a1", email: "ann@example.com" }]]);
const acct = { accountId: "a1", accountEmail: "ann@example.com" };

describe("diagnostics of mail events", () => {
  it.each([
    ["a started action", mailActionDiagnostic, { accountId: "a1", stage: "started", action: "archive" }, null],
    [
      "an action with a target",
      mailActionDiagnostic,
      { accountId: "a1", provider: "gmail", stage: "done", action: "move_to_folder", target: "Receipts" },
      { kind: "mail_action", status: "success", title: "Action move_to_folder → Receipts (gmail)", ...acct },
    ],
    [
      "a label without target that marks read",
      mailActionDiagnostic,
      { accountId: "a1", provider: "outlook", stage: "done", action: "label", markAsRead: true },
      { kind: "mail_action", status: "success", title: "Action mark_as_read (outlook)", ...acct },
    ],
    [
      "a quarantine without target",
      mailActionDiagnostic,
      { accountId: "a1", provider: "icloud", stage: "done", action: "quarantine" },
      { kind: "mail_action", status: "success", title: "Action quarantine (no target specified) (icloud)", ...acct },
    ],
    [
      "a failed trash",
      mailActionDiagnostic,
      { accountId: "a1", provider: "gmail", stage: "done", action: "trash", error: "HTTP 500" },
      { kind: "mail_action", status: "error", title: "Action failed: trash", detail: "HTTP 500", ...acct },
    ],
    [
      "a sweep that marked mail",
      sweepDiagnostic,
      { accountId: "a1", provider: "gmail", kind: "read", count: 4 },
      { kind: "sweep", status: "success", title: "Sweep read (gmail)", detail: "marked: 4", ...acct },
    ],
    [
      "a sweep that marked nothing",
      sweepDiagnostic,
      { accountId: "a1", provider: "gmail", kind: "read", count: 0 },
      { kind: "sweep", status: "info", title: "Sweep read (gmail)", detail: "marked: 0", ...acct },
    ],
    [
      "a failed sweep",
      sweepDiagnostic,
      { accountId: "a1", provider: "icloud", kind: "read", count: 0, error: "timeout" },
      { kind: "sweep", status: "error", title: "Sweep failed (icloud/read)", detail: "timeout", ...acct },
    ],
    ["a catch-up with nothing new", catchupDiagnostic, { accountId: "a1", provider: "gmail", newCount: 0 }, null],
    [
      "a catch-up that looked back 125 s",
      catchupDiagnostic,
      { accountId: "a1", provider: "gmail", newCount: 1, lookbackMs: 125000 },
      {
        kind: "wake",
        status: "success",
        title: "Catch-up complete (gmail)",
        detail: "caught up: 1 message · looked back 2m 5s",
        ...acct,
      },
    ],
    [
      "a catch-up that could not read some of what it listed",
      catchupDiagnostic,
      { accountId: "a1", provider: "outlook", newCount: 0, lookbackMs: 0, unreadable: 2, unreadableReason: "The mailbox is busy (503 Service Unavailable)" },
      {
        kind: "wake",
        status: "warning",
        title: "Catch-up incomplete (outlook)",
        detail: "caught up: 0 messages · 2 messages of ann@example.com could not be read: The mailbox is busy (503 Service Unavailable)",
        ...acct,
      },
    ],
    [
      "a failed catch-up",
      catchupDiagnostic,
      { accountId: "a1", provider: "outlook", newCount: 0, error: "401" },
      { kind: "wake", status: "error", title: "Catch-up failed (outlook)", detail: "401", ...acct },
    ],
    [
      "a poll with new mail",
      pollDiagnostic,
      { accountId: "a1", provider: "icloud", mode: "idle", newCount: 3 },
      { kind: "live_poll", status: "success", title: "Poll completed (icloud/idle)", detail: "new messages: 3", ...acct },
    ],
    [
      "a poll that could not read a message it listed",
      pollDiagnostic,
      { accountId: "a1", provider: "gmail", mode: "history", newCount: 0, unreadable: 1, unreadableReason: "503 Service Unavailable: busy" },
      {
        kind: "live_poll",
        status: "warning",
        title: "Poll incomplete (gmail/history)",
        detail: "new messages: 0 · 1 message of ann@example.com could not be read: 503 Service Unavailable: busy",
        ...acct,
      },
    ],
    [
      "a failed poll of an unknown account",
      pollDiagnostic,
      { accountId: "zz", provider: "gmail", mode: "history", newCount: 0, error: "boom" },
      { kind: "live_poll", status: "error", title: "Poll failed (gmail/history)", detail: "boom", accountId: "zz" },
    ],
  ])("%s", (_name, fn, payload, entry) => {
    expect(fn(payload, accounts)).toEqual(entry);
  });

  it("catch-up counts in plural and leaves out a lookback that is not positive", () => {
    expect(catchupDiagnostic({ accountId: "a1", provider: "gmail", newCount: 2, lookbackMs: 0 }, accounts).detail).toBe(
      "caught up: 2 messages",
    );
  });
});

describe("connection status entries", () => {
  it("write one entry per change; the first has no transition part", () => {
    let seen = {};
    const steps = [
      [{ id: "a1", status: "connecting" }, { status: "info", title: "Connection connecting" }],
      [{ id: "a1", status: "connecting" }, null],
      [{ id: "a1", status: "connected" }, { status: "success", detail: "transition: connecting → connected" }],
      [
        { id: "a1", status: "error", message: "Having trouble reaching Gmail" },
        { status: "error", detail: "transition: connected → error · reason: Having trouble reaching Gmail" },
      ],
      [{ id: "a2", status: "disconnected", message: "gone" }, { status: "warning", detail: "reason: gone" }],
      [{ id: "a1", status: "needs_reauth" }, { status: "error", title: "Connection needs_reauth" }],
    ];
    for (const [payload, expected] of steps) {
      const { entry, lastSeen } = statusDiagnostic(payload, seen, accounts);
      seen = lastSeen;
      if (expected === null) expect(entry).toBeNull();
      else expect(entry).toMatchObject({ kind: "connectivity", ...expected });
    }
    expect(statusDiagnostic({ id: "a1", status: "connecting" }, {}, accounts).entry.detail).toBeUndefined();
  });

  it.each([
    ["connected", "success"],
    ["needs_reauth", "error"],
    ["error", "error"],
    ["connecting", "info"],
  ])("an account added with status %s is %s", (status, level) => {
    expect(accountAddedDiagnostic({ id: "n", email: "n@x.org", provider: "gmail", status })).toEqual({
      kind: "connectivity",
      status: level,
      title: "Account added (gmail)",
      detail: `initial status: ${status}`,
      accountId: "n",
      accountEmail: "n@x.org",
    });
  });

  it.each([
    [{ source: "wallclock_skew", skewMs: 3_780_000 }, "source: wall-clock skew · slept ~1h 3m (watchers look back over this window)"],
    [{ source: "run_event_resumed", skewMs: null }, "source: OS resume event"],
    [{ source: "stale_resume", skewMs: null }, "source: stale_resume"],
    [{}, "source: unknown"],
    [null, "source: unknown"],
  ])("resume %j", (payload, detail) => {
    expect(resumedDiagnostic(payload)).toEqual({ kind: "wake", status: "info", title: "App resumed from sleep", detail });
  });
});

describe("contact sync progress", () => {
  function run(events) {
    let s = initialContactsSync;
    const progress = [];
    for (const [name, p] of events) {
      s = contactsSyncReducer(s, name, p);
      progress.push(s.progress && `${s.progress.completed} of ${s.progress.total}`);
    }
    return { state: s, progress };
  }

  it("three accounts where the second fails end at 2 of 2, and completion clears it", () => {
    const { state, progress } = run([
      ["contacts:sync_started", { totalAccounts: 3, accountEmails: ["a@x", "b@x", "c@x"] }],
      ["contacts:sync_account_started", { index: 0, total: 3, accountEmail: "a@x" }],
      ["contacts:sync_account_progress", { accountEmail: "a@x", fetched: 10, valid: 8, total: 40 }],
      ["contacts:sync_account_completed", { accountEmail: "a@x", provider: "gmail", fetched: 40, index: 0, total: 3 }],
      ["contacts:sync_account_started", { index: 1, total: 3, accountEmail: "b@x" }],
      ["contacts:sync_account_completed", { accountEmail: "b@x", provider: "outlook", error: "HTTP 403", fetched: 0, index: 1, total: 3 }],
      ["contacts:sync_account_started", { index: 2, total: 3, accountEmail: "c@x" }],
      ["contacts:sync_account_completed", { accountEmail: "c@x", provider: "icloud", fetched: 5, index: 2, total: 3 }],
    ]);
    expect(progress).toEqual(["0 of 3", "0 of 3", "0 of 3", "1 of 3", "1 of 3", "1 of 2", "1 of 2", "2 of 2"]);
    expect(state.progress.totalFetched).toBe(45);
    expect(state.failed).toBe(1);
    const done = contactsSyncReducer(state, "contacts:sync_completed", { state: {} });
    expect(done).toMatchObject({ syncing: false, canceling: false, progress: null });
  });

  it("takes progress only for the current account and keeps the total when none is given", () => {
    let s = contactsSyncReducer(initialContactsSync, "contacts:sync_started", { totalAccounts: 1, accountEmails: ["a@x"] });
    s = contactsSyncReducer(s, "contacts:sync_account_progress", { accountEmail: "a@x", fetched: 3, valid: 2, total: 9 });
    s = contactsSyncReducer(s, "contacts:sync_account_progress", { accountEmail: "a@x", fetched: 5, valid: 4 });
    expect(s.progress).toMatchObject({ currentFetched: 5, currentValid: 4, currentTotal: 9, currentAccount: "a@x" });
    const same = contactsSyncReducer(s, "contacts:sync_account_progress", { accountEmail: "other@x", fetched: 1, valid: 1 });
    expect(same).toBe(s);
    s = contactsSyncReducer(s, "contacts:sync_queue_appended", { totalAccounts: 4 });
    expect(s.progress.total).toBe(4);
  });

  it("a not_implemented account does not count as failed", () => {
    let s = contactsSyncReducer(initialContactsSync, "contacts:sync_started", { totalAccounts: 2, accountEmails: [] });
    expect(s.progress.currentAccount).toBeNull();
    s = contactsSyncReducer(s, "contacts:sync_account_completed", { accountEmail: "a", provider: "icloud", error: "not_implemented", fetched: 0, index: 0, total: 2 });
    expect(s.failed).toBe(0);
    expect(s.progress).toMatchObject({ completed: 1, total: 2 });
  });

  it.each([
    ["contacts:sync_started", { totalAccounts: 1, accountEmails: ["a@x"] }, { status: "info", title: "Contacts sync started", detail: "1 account: a@x" }],
    ["contacts:sync_started", { totalAccounts: 2, accountEmails: ["a@x", "b@x"] }, { detail: "2 accounts: a@x, b@x" }],
    ["contacts:sync_account_completed", { accountEmail: "a@x", provider: "gmail", fetched: 1 }, { status: "success", title: "Contacts synced (gmail)", detail: "1 contact", accountEmail: "a@x" }],
    ["contacts:sync_account_completed", { accountEmail: "a@x", fetched: 0, error: "canceled" }, { status: "info", title: "Contacts sync skipped (?)", detail: "reason: canceled" }],
    ["contacts:sync_account_completed", { accountEmail: "a@x", provider: "outlook", fetched: 0, error: "HTTP 403" }, { status: "error", title: "Contacts sync failed (outlook)", detail: "error: HTTP 403" }],
    ["contacts:sync_account_progress", { accountEmail: "a@x" }, null],
  ])("%s diagnostics (%#)", (name, payload, expected) => {
    const entry = contactsSyncDiagnostic(name, payload);
    if (expected === null) expect(entry).toBeNull();
    else expect(entry).toMatchObject({ kind: "contacts_sync", ...expected });
  });
});
