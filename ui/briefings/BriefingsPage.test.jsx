import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { registerService, resetRegistry } from "../app/plugins.js";
import { installFakeNative } from "../test/fake-native.js";
import { BriefingsPage } from "./BriefingsPage.jsx";
import { useState } from "react";
import { todayOccurrenceKey, tryLockBriefingGeneration, unlockBriefingGeneration, useBriefingScheduler } from "./scheduler.js";

// In-memory stores shaped like the native ones, answering through the real command names.
function nativeStores({ schedules = [], checkpoints = [], records = [], bodies = {}, more = {} } = {}) {
  const state = { schedules: [...schedules], checkpoints: [...checkpoints], records: [...records], bodies: { ...bodies } };
  const byId = (id) => state.schedules.find((s) => s.id === id);
  const fake = installFakeNative({
    list_briefing_schedules: () => state.schedules,
    create_briefing_schedule: (a) => {
      const s = { ...a, createdAt: Date.now(), updatedAt: Date.now() };
      state.schedules.push(s);
      return s;
    },
    update_briefing_schedule: (p) => {
      const s = byId(p.id);
      if (!s) throw `no schedule with id ${p.id}`;
      Object.assign(s, p);
      return { ...s };
    },
    delete_briefing_schedule: ({ id }) => {
      const before = state.schedules.length;
      state.schedules = state.schedules.filter((s) => s.id !== id);
      return state.schedules.length < before;
    },
    latest_briefing_checkpoint: ({ scheduleId }) =>
      state.checkpoints.filter((c) => c.scheduleId === scheduleId).sort((a, b) => b.generatedAt - a.generatedAt)[0] ?? null,
    record_briefing_checkpoint: ({ checkpoint }) => {
      state.checkpoints.push(checkpoint);
      return null;
    },
    set_briefing_checkpoint_summary: () => true,
    query_briefing_records: ({ start, end }) => state.records.filter((r) => r.ts >= start && r.ts <= end),
    list_open_briefing_actions: () => state.records.filter((r) => r.actionStatus === "open"),
    get_briefing_records_by_ids: ({ ids }) => state.records.filter((r) => ids.includes(r.id)),
    resolve_briefing_action: ({ id, resolvedAt }) => {
      Object.assign(state.records.find((r) => r.id === id), { actionStatus: "completed", resolvedAt });
      return true;
    },
    dismiss_briefing_action: ({ id, dismissedAt }) => {
      Object.assign(state.records.find((r) => r.id === id), { actionStatus: "dismissed", resolvedAt: dismissedAt });
      return true;
    },
    reopen_briefing_action: ({ id }) => {
      const r = state.records.find((x) => x.id === id);
      r.actionStatus = "open";
      delete r.resolvedAt;
      return true;
    },
    get_briefing_body: ({ id }) => state.bodies[id] ?? null,
    clear_tray_briefing_status: () => null,
    earliest_briefing_checkpoint_ms: () => null,
    "plugin:opener|open_url": () => null,
    ...more,
  });
  return { state, fake };
}

const schedule = (id, label, hour, minute, more = {}) => ({
  id,
  label,
  hour,
  minute,
  enabled: true,
  trayStatusEnabled: false,
  desktopNotificationsEnabled: false,
  createdAt: 0,
  updatedAt: 0,
  ...more,
});

const noKey = { provider: "anthropic", apiKey: "", model: "m", ollamaModel: "" };
let modelCalls;

beforeEach(() => {
  modelCalls = vi.fn(async () => ({ status: "failed" }));
  resetRegistry();
  registerService("triage", {
    callModelWithRetries: modelCalls,
    newMarkerToken: () => "0123456789abcdef",
    wrapUntrusted: (k, c, t) => `BEGIN_UNTRUSTED_${k} ${t}\n${c}\nEND_UNTRUSTED_${k} ${t}`,
    untrustedMarkerNotice: "notice",
    messageFingerprint: () => "00000000",
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  resetRegistry();
  vi.restoreAllMocks();
});

const page = (props = {}) => render(<BriefingsPage modelConfig={noKey} provider="anthropic" {...props} />);

describe("creating briefings", () => {
  it("first run: the custom card creates Custom at 9:00 AM; a 70-character name is kept as 60", async () => {
    const { state, fake } = nativeStores();
    page();
    await screen.findByText("You don't have any briefings yet");
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Create Custom briefing" }));
    await screen.findByRole("tab", { name: "Custom at 9:00 AM" });
    expect(fake.calls.find((c) => c.cmd === "create_briefing_schedule").args).toMatchObject({
      label: "Custom",
      hour: 9,
      minute: 0,
      enabled: true,
      trayStatusEnabled: false,
    });

    fireEvent.click(screen.getByRole("button", { name: "Add another briefing" }));
    const name = screen.getByRole("textbox", { name: "Morning briefing name" });
    fireEvent.change(name, { target: { value: "" } });
    expect(screen.getByRole("button", { name: "Create Morning briefing" }).disabled).toBe(true);
    fireEvent.change(name, { target: { value: "m".repeat(70) } });
    fireEvent.click(screen.getByRole("button", { name: "Create Morning briefing" }));
    await waitFor(() => expect(state.schedules).toHaveLength(2));
    expect(state.schedules[1].label).toBe("m".repeat(60));
  });
});

describe("editing schedules", () => {
  it("saves only the changed minute, and pausing a schedule with tray status clears it", async () => {
    const { fake } = nativeStores({ schedules: [schedule("s1", "Morning", 7, 30, { trayStatusEnabled: true })] });
    page();
    fireEvent.click(await screen.findByRole("button", { name: "Edit schedule for Morning at 7:30 AM" }));
    const save = screen.getByRole("button", { name: "Save changes to Morning at 7:30 AM" });
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Morning at 7:30 AM briefing time"), { target: { value: "07:45" } });
    fireEvent.click(save);
    await screen.findByRole("tab", { name: "Morning at 7:45 AM" });
    expect(fake.calls.filter((c) => c.cmd === "update_briefing_schedule").map((c) => c.args)).toEqual([{ id: "s1", minute: 45 }]);

    // The saved schedule's editor comes back with its next render, after the tab's new name.
    fireEvent.click(await screen.findByRole("button", { name: "Edit schedule for Morning at 7:45 AM" }, { timeout: 5000 }));
    fireEvent.click(await screen.findByRole("button", { name: "Pause Morning at 7:45 AM" }, { timeout: 5000 }));
    await waitFor(() => expect(fake.count("clear_tray_briefing_status")).toBe(1));
    expect(fake.calls.filter((c) => c.cmd === "update_briefing_schedule").at(-1).args).toEqual({ id: "s1", enabled: false });
    await screen.findByText("Resume this briefing to generate one now.");
  }, 20000);

  it("deleting the selected of two selects the other and says so", async () => {
    nativeStores({ schedules: [schedule("a", "Morning", 7, 30), schedule("b", "Evening", 20, 30)] });
    page();
    fireEvent.click(await screen.findByRole("tab", { name: "Morning at 7:30 AM" }));
    fireEvent.click(screen.getByRole("button", { name: "Edit schedule for Morning at 7:30 AM" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete Morning at 7:30 AM" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText('Delete "Morning"?')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await screen.findByText("That briefing was deleted. Pick another one above, or create a new one.");
    expect(screen.getByRole("tab", { name: "Evening at 8:30 PM" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByRole("tab", { name: "Morning at 7:30 AM" })).toBeNull();
  });
});

describe("the briefing", () => {
  const now = Date.now();
  const open = (id, ts, more = {}) => ({
    id,
    ts,
    accountId: "acc",
    from: `Sender ${id} <${id}@example.com>`,
    subject: `Subject ${id}`,
    disposition: "allowed",
    needsAction: true,
    actionStatus: "open",
    actionSummary: `Do ${id}`,
    analysisSource: "model",
    schemaVersion: 1,
    ...more,
  });

  it("Generate now without a key shows the plain sentence and asks no model; done and undo move the counts", async () => {
    const { state } = nativeStores({ schedules: [schedule("s1", "Morning", 7, 30)], records: [open("r1", now - 60_000)] });
    page();
    fireEvent.click(await screen.findByRole("button", { name: "Generate briefing now for Morning at 7:30 AM" }));
    await screen.findByText("One thing needs you. Tovrand didn't filter or block anything.");
    expect(modelCalls).not.toHaveBeenCalled();
    expect(state.checkpoints).toHaveLength(1);
    const header = screen.getByText("Needs you").parentElement;
    expect(within(header).getByText("1")).toBeTruthy();

    fireEvent.click(screen.getAllByRole("button", { name: 'Mark "Do r1" from Sender r1 as done' })[1]);
    await screen.findByText("Marked done", { exact: false });
    expect(within(header).getByText("0")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: 'Undo marking "Do r1" from Sender r1 as done' }));
    await waitFor(() => expect(within(header).getByText("1")).toBeTruthy());
    expect(state.records[0].actionStatus).toBe("open");
  });

  it("a past briefing with 2 of its 5 records gone says so, and shows hostile stored text as text", async () => {
    const s = schedule("s1", "Morning", 7, 30);
    const checkpoint = {
      id: "s1:1:1",
      scheduleId: "s1",
      generatedAt: now - 1000,
      periodStart: now - 86_400_000,
      periodEnd: now - 1000,
      counts: { newActions: 3, outstandingActions: 0, fyi: 0, filtered: 1, blocked: 1 },
      newRecordIds: ["r1", "r2", "r3", "gone1", "gone2"],
      carriedOverActionIds: [],
      occurrenceKey: todayOccurrenceKey(s, now),
      schemaVersion: 1,
    };
    const hostileBlocks = JSON.stringify([
      { kind: "paragraph", children: [{ kind: "text", text: '<img src=x onerror="alert(1)"><script>x()</script>' }] },
      { kind: "paragraph", children: [{ kind: "link", text: "evil", href: "javascript:alert(1)" }, { kind: "text", text: " \u202Etxt.exe" }] },
    ]);
    const { fake } = nativeStores({
      schedules: [s],
      checkpoints: [checkpoint],
      records: [open("r1", now - 5000), open("r2", now - 4000), open("r3", now - 3000, { actionStatus: "dismissed", resolvedAt: now })],
      bodies: { r1: { id: "r1", ts: 1, text: "plain", blocks: hostileBlocks, schemaVersion: 1 } },
    });
    const opened = vi.fn();
    page();
    await screen.findByText(
      "2 of 5 records from this briefing are no longer available. Older records are cleaned up periodically to save space.",
    );
    expect(screen.getByRole("button", { name: 'Undo marking "Do r3" from Sender r3 as dismissed' })).toBeTruthy();
    // Bodies are fetched ahead: an item without one offers no reader.
    await waitFor(() => expect(screen.queryByRole("button", { name: 'Read the message for "Do r2" from Sender r2' })).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: 'Read the message for "Do r1" from Sender r1' }));
    const dialog = await screen.findByRole("dialog");
    expect(dialog.querySelector("img, script")).toBeNull();
    expect(dialog.textContent).toContain('<img src=x onerror="alert(1)"><script>x()</script>');
    // Shown as text, without the override that would display it as "exe.txt".
    expect(dialog.textContent).toContain(" txt.exe");
    expect(dialog.textContent).not.toContain("\u202E");
    expect(within(dialog).queryByRole("link", { name: "evil" })).toBeNull();
    const sender = within(dialog).getByRole("link", { name: "Sender r1" });
    await act(async () => {
      fireEvent(sender, new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }));
    });
    expect(fake.calls.filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args.url)).toEqual(["mailto:r1@example.com"]);
    expect(opened).not.toHaveBeenCalled();
  });

  it("a latest briefing of an earlier slot shows the stale state; viewing it offers Back to today", async () => {
    const s = schedule("s1", "Morning", 7, 30);
    const checkpoint = {
      id: "s1:old",
      scheduleId: "s1",
      generatedAt: now - 2 * 86_400_000,
      periodStart: now - 3 * 86_400_000,
      periodEnd: now - 2 * 86_400_000,
      counts: { newActions: 0, outstandingActions: 0, fyi: 0, filtered: 0, blocked: 0 },
      newRecordIds: [],
      carriedOverActionIds: [],
      occurrenceKey: "2000-01-01T07:30",
      schemaVersion: 1,
    };
    nativeStores({ schedules: [s], checkpoints: [checkpoint] });
    page();
    await screen.findByText(/Nothing has generated for this run yet/);
    fireEvent.click(screen.getByRole("button", { name: /^View .*'s briefing$/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Back to today" }));
    await screen.findByText(/Nothing has generated for this run yet/);
  });

  it("Generate now does nothing while paused, and says so while the scheduler holds the schedule", async () => {
    const { fake } = nativeStores({ schedules: [schedule("p", "Paused", 7, 30, { enabled: false }), schedule("s1", "Morning", 8, 0)] });
    page();
    fireEvent.click(await screen.findByRole("tab", { name: "Paused at 7:30 AM" }));
    const paused = screen.getByRole("button", { name: "Generate briefing now for Paused at 7:30 AM" });
    expect(paused.disabled).toBe(true);
    expect(document.getElementById(paused.getAttribute("aria-describedby")).textContent).toBe("Resume this briefing to generate one now.");
    fireEvent.click(paused);
    fireEvent.click(screen.getByRole("tab", { name: "Morning at 8:00 AM" }));
    expect(tryLockBriefingGeneration("s1")).toBe(true);
    try {
      fireEvent.click(screen.getByRole("button", { name: "Generate briefing now for Morning at 8:00 AM" }));
      await screen.findByText("This briefing is already generating in the background. Try again in a moment.");
    } finally {
      unlockBriefingGeneration("s1");
    }
    expect(fake.count("record_briefing_checkpoint")).toBe(0);
  });

  it("with a key, asks the model for the opening paragraph after Generate now, shows it and stores it on the checkpoint", async () => {
    const { fake } = nativeStores({ schedules: [schedule("s1", "Morning", 7, 30)], records: [open("r1", now - 60_000)] });
    modelCalls.mockImplementation(async (prompt, config, signal, purpose, context, numPredict, consumeBudget) => {
      expect(await consumeBudget()).toBe(true);
      return { parsed: { summary: "A light day: one lease to sign." } };
    });
    page({ modelConfig: { provider: "openai", apiKey: "k", model: "m", ollamaModel: "" } });
    fireEvent.click(await screen.findByRole("button", { name: "Generate briefing now for Morning at 7:30 AM" }));
    await screen.findByText("A light day: one lease to sign.");
    expect(modelCalls.mock.calls[0][3]).toBe("briefing_summary");
    expect(modelCalls.mock.calls[0][0]).toContain("1. [NEW] Sender r1 <r1@example.com>: Do r1");
    await waitFor(() =>
      expect(fake.calls.find((c) => c.cmd === "set_briefing_checkpoint_summary")?.args.summary).toBe("A light day: one lease to sign."),
    );
  });
});

// The page as the root mounts it: the scheduler's generated signal reaches the open tab.
function ScheduledBriefingsPage() {
  const [signal, setSignal] = useState(null);
  useBriefingScheduler(undefined, (scheduleIds) => setSignal({ scheduleIds, nonce: Date.now() }));
  return <BriefingsPage modelConfig={noKey} provider="anthropic" generatedSignal={signal} />;
}

describe("a briefing that the scheduler generates while the tab is open", () => {
  afterEach(() => vi.useRealTimers());

  it("shows at once, while its summary is still being written", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const now = new Date();
    now.setHours(7, 29, 30, 0);
    vi.setSystemTime(now);
    const created = new Date(now).setHours(7, 0, 0, 0); // yesterday's 07:30 is before it
    const { state } = nativeStores({
      schedules: [schedule("s1", "Morning", 7, 30, { createdAt: created })],
      records: [
        {
          id: "r1",
          ts: now.getTime() - 60_000,
          accountId: "acc",
          from: "Sender r1 <r1@example.com>",
          subject: "Subject r1",
          disposition: "allowed",
          needsAction: true,
          actionStatus: "open",
          actionSummary: "Do r1",
          analysisSource: "model",
          schemaVersion: 1,
        },
      ],
      more: {
        latest_briefing_checkpoint_occurrence_key: () => null,
        get_model_api_key: () => "k",
        refresh_briefing_tray: () => null,
      },
    });
    // The model takes its time over the summary: the tick has not ended when the view shows.
    modelCalls.mockImplementation(() => new Promise(() => {}));
    const { unmount } = render(<ScheduledBriefingsPage />);
    await screen.findByText(/This briefing hasn't generated yet/);
    await act(async () => vi.advanceTimersByTime(60_000));
    await screen.findByText("Needs you");
    expect(screen.queryByText("Loading this briefing\u2026")).toBeNull();
    expect(state.checkpoints.map((c) => c.occurrenceKey)).toEqual([todayOccurrenceKey(state.schedules[0], Date.now())]);
    await waitFor(() => expect(modelCalls).toHaveBeenCalled());
    unmount();
  });
});
