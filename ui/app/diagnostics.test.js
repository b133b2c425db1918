import { describe, expect, it, vi } from "vitest";
import {
  addDiagnostic,
  clearDiagnostics,
  getDiagnostics,
  isDiagnosticsEnabled,
  setDiagnosticsEnabled,
  subscribeDiagnostics,
  subscribeDiagnosticsEnabled,
} from "./diagnostics.js";

const poll = (over = {}) => ({
  kind: "live_poll",
  status: "info",
  title: "Poll completed (gmail/history)",
  accountId: "a1",
  accountEmail: "a@example.com",
  ...over,
});

describe("diagnostics store", () => {
  it("keeps the newest 200 entries, newest first, with ids from the counter", () => {
    for (let i = 1; i <= 201; i++) addDiagnostic({ kind: "other", status: "info", title: `t${i}`, timestamp: i });
    const entries = getDiagnostics();
    expect(entries).toHaveLength(200);
    expect(entries[0].title).toBe("t201");
    expect(entries.at(-1).title).toBe("t2");
    expect(entries[0].id).toMatch(/^diag_\d+_201$/);
  });

  it("is one window-global store shared by every module copy", () => {
    addDiagnostic({ kind: "other", status: "info", title: "x" });
    expect(globalThis.__tovrand_diagnostics_store__.entries).toBe(getDiagnostics());
  });

  it("sums poll reports of one account in place, without moving the entry", () => {
    addDiagnostic(poll({ timestamp: 100 }));
    addDiagnostic({ kind: "wake", status: "info", title: "App launched" });
    const before = getDiagnostics();
    addDiagnostic(poll({ timestamp: 200, status: "success", title: "Poll completed (gmail/history)", detail: "new messages: 2" }));
    const after = getDiagnostics();
    expect(after).not.toBe(before);
    expect(after[1]).toMatchObject({
      kind: "live_poll",
      pollCount: 2,
      errorCount: 0,
      firstPollAt: 100,
      timestamp: 200,
      status: "info",
      detail: "new messages: 2",
    });
    expect(after[0].title).toBe("App launched");
  });

  it("stays at warning after earlier errors and turns to error on a new one", () => {
    addDiagnostic(poll({ status: "error", title: "Poll failed (gmail/history)" }));
    addDiagnostic(poll());
    expect(getDiagnostics()[0]).toMatchObject({ status: "warning", pollCount: 2, errorCount: 1 });
    addDiagnostic(poll({ status: "error" }));
    expect(getDiagnostics()[0]).toMatchObject({ status: "error", pollCount: 3, errorCount: 2 });
  });

  it("starts a new summed entry at the 101st report and drops the full one", () => {
    for (let i = 0; i < 100; i++) addDiagnostic(poll({ timestamp: i }));
    expect(getDiagnostics()).toHaveLength(1);
    expect(getDiagnostics()[0].pollCount).toBe(100);
    addDiagnostic(poll({ timestamp: 1000 }));
    const entries = getDiagnostics();
    expect(entries).toHaveLength(1);
    expect(entries[0]).toMatchObject({ pollCount: 1, firstPollAt: 1000, errorCount: 0 });
  });

  it("keeps sweeps and polls of different accounts apart, and never sums without an account", () => {
    addDiagnostic(poll());
    addDiagnostic(poll({ accountId: "a2" }));
    addDiagnostic({ kind: "sweep", status: "info", title: "Sweep read (gmail)", accountId: "a1" });
    addDiagnostic(poll({ accountId: undefined }));
    addDiagnostic(poll({ accountId: undefined }));
    expect(getDiagnostics().map((e) => [e.kind, e.accountId ?? null, e.pollCount])).toEqual([
      ["live_poll", null, 1],
      ["live_poll", null, 1],
      ["sweep", "a1", 1],
      ["live_poll", "a2", 1],
      ["live_poll", "a1", 1],
    ]);
  });

  it("clears entries but not the counter, and tells the listeners", () => {
    const seen = vi.fn();
    const off = subscribeDiagnostics(seen);
    addDiagnostic({ kind: "other", status: "info", title: "a" });
    addDiagnostic({ kind: "other", status: "info", title: "b" });
    clearDiagnostics();
    expect(getDiagnostics()).toEqual([]);
    addDiagnostic({ kind: "other", status: "info", title: "c" });
    expect(getDiagnostics()[0].id).toMatch(/_3$/);
    expect(seen).toHaveBeenCalledTimes(4);
    off();
  });
});

describe("diagnostics switch", () => {
  it.each([
    ["true", true],
    ["false", false],
    ["TRUE", false],
    ["1", false],
    [null, false],
  ])("stored %j reads %j", (stored, on) => {
    if (stored !== null) localStorage.setItem("tovrand:diagnosticsEnabled", stored);
    expect(isDiagnosticsEnabled()).toBe(on);
  });

  it("writes the text and tells the listeners even when storage refuses", () => {
    const told = vi.fn();
    const off = subscribeDiagnosticsEnabled(told);
    setDiagnosticsEnabled(true);
    expect(localStorage.getItem("tovrand:diagnosticsEnabled")).toBe("true");
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    setDiagnosticsEnabled(false);
    spy.mockRestore();
    expect(told.mock.calls).toEqual([[true], [false]]);
    off();
  });

  it("reads off when storage throws", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(isDiagnosticsEnabled()).toBe(false);
    spy.mockRestore();
  });
});
