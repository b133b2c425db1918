import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative } from "../test/fake-native.js";
import {
  COOLDOWN_KEY,
  checkAutoUnsubscribeCooldown,
  executePlannedActions,
  resetCooldownMemory,
} from "./planned-actions.js";

const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);
const MIN = 60_000;

function context(over = {}) {
  const dispatched = [];
  return {
    dispatched,
    ctx: {
      accountId: "acc1", seq: 7, uid: 70, uidValidity: 1, messageId: "<m@x>", threadId: "t1",
      from: "News <news@mail.shop.example.com>", subject: "Deals", to: "me@home.com", cc: "",
      unsubscribeLinks: ["https://shop.example.com/u"], markAsReadDefault: false, markAsReadNoMatterWhat: false,
      modelConfig: { provider: "anthropic" }, applyToThread: false, unsubscribeFailureAction: undefined,
      dispatchMailAction: async (req) => { dispatched.push(req); },
      ...over,
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  localStorage.clear();
  resetCooldownMemory();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("executing a plan", () => {
  it("a mail action carries the planned mark-as-read: one dispatch, two successes", async () => {
    const { ctx, dispatched } = context();
    const results = await executePlannedActions([{ type: "archive" }, { type: "mark_as_read" }], ctx);
    expect(results.map((r) => r.status)).toEqual(["success", "success"]);
    expect(dispatched).toEqual([{ accountId: "acc1", seq: 7, uid: 70, uidValidity: 1, messageId: "<m@x>", threadId: "t1", action: "archive", markAsRead: true, applyToThread: false }]);
  });

  it("a read flag the server refused beside the mail action is no success and is not sent again", async () => {
    const { ctx, dispatched } = context({
      dispatchMailAction: async (req) => { dispatched.push(req); return { markedAsRead: false, readFlagError: "NO [CANNOT] flags are read-only" }; },
    });
    const results = await executePlannedActions([{ type: "archive" }, { type: "mark_as_read" }], ctx);
    expect(results.map((r) => [r.status, r.error])).toEqual([["success", undefined], ["error", "Not marked as read: NO [CANNOT] flags are read-only"]]);
    expect(dispatched).toHaveLength(1);
  });

  it("a mark-as-read alone is a label without a name, marked read", async () => {
    const { ctx, dispatched } = context({ applyToThread: true });
    await executePlannedActions([{ type: "mark_as_read" }], ctx);
    expect(dispatched).toHaveLength(1);
    expect(dispatched[0]).toMatchObject({ action: "label", markAsRead: true, applyToThread: true });
    expect(dispatched[0].labelName).toBeUndefined();
  });

  it("a failed mail action is a result and the next action still runs", async () => {
    const calls = [];
    const { ctx } = context({ dispatchMailAction: async (r) => { calls.push(r.action); if (r.action === "trash") throw new Error("403 Forbidden"); } });
    const results = await executePlannedActions([{ type: "trash" }, { type: "mark_as_read" }], ctx);
    expect(results.map((r) => [r.status, r.error])).toEqual([["error", "403 Forbidden"], ["success", undefined]]);
    expect(calls).toEqual(["trash", "label"]);
  });

  it.each([
    ["plain success with a post action", { success: true, finalAction: "unsubscribed", selectedUrl: "https://u", reason: "ok" },
      { status: "success", unsubscribeUrl: "https://u", postActionStatus: "success" }],
    ["post action failed in the command", { success: true, finalAction: "unsubscribed", selectedUrl: "https://u", reason: "ok", postActionError: "Folder not found" },
      { status: "success", unsubscribeUrl: "https://u", postActionStatus: "error", postActionError: "Folder not found" }],
    ["fell back and left the message", { success: true, finalAction: "left", selectedUrl: null, reason: "No link worked." },
      { status: "success", unsubscribeUrl: null, finalAction: "left", reason: "No link worked." }],
    ["result without success", { success: false }, { status: "error", error: "Unsubscribe returned failure." }],
  ])("unsubscribe: %s", async (_name, answer, expected) => {
    const native = installFakeNative({ auto_unsubscribe: () => answer });
    const { ctx, dispatched } = context();
    const post = { type: "move_to_folder", folder: "Lists" };
    const [r] = await executePlannedActions([{ type: "unsubscribe", postAction: post }], ctx);
    expect(r).toEqual({ action: { type: "unsubscribe", postAction: post }, ...expected });
    expect(dispatched).toEqual([]); // the command runs the post action, not the executor
    expect(native.calls[0].args).toMatchObject({ postAction: "move_to_folder", postActionFolder: "Lists", onFailure: "leave", markAsRead: false, from: ctx.from, messageId: "<m@x>" });
  });

  it("forwards a label post action's name, and \"none\" without a post action", async () => {
    const native = installFakeNative({ auto_unsubscribe: () => ({ success: true, finalAction: "unsubscribed", selectedUrl: "u", reason: "" }) });
    await executePlannedActions([{ type: "unsubscribe", postAction: { type: "label", label: "Old lists" } }], context().ctx);
    await executePlannedActions([{ type: "unsubscribe" }], context({ from: "x@other.org", markAsReadNoMatterWhat: true, unsubscribeFailureAction: "trash" }).ctx);
    expect(native.calls[0].args).toMatchObject({ postAction: "label", postActionFolder: "Old lists" });
    expect(native.calls[1].args).toMatchObject({ postAction: "none", onFailure: "trash", markAsRead: true });
    expect(native.calls[1].args).not.toHaveProperty("postActionFolder");
  });

  it("a rejected command is an error result", async () => {
    installFakeNative({ auto_unsubscribe: () => { throw "Unsubscribe browser helper is not available"; } });
    const [r] = await executePlannedActions([{ type: "unsubscribe" }], context().ctx);
    expect(r).toMatchObject({ status: "error", error: "Unsubscribe browser helper is not available" });
  });

  it("two unsubscribes from one domain arriving together: only one reaches the command", async () => {
    const native = installFakeNative({ auto_unsubscribe: () => ({ success: true, finalAction: "unsubscribed", selectedUrl: "u", reason: "" }) });
    const [a, b] = await Promise.all([
      executePlannedActions([{ type: "unsubscribe" }], context({ from: "a@x.shop.com" }).ctx),
      executePlannedActions([{ type: "unsubscribe" }], context({ from: "b@y.shop.com" }).ctx),
    ]);
    expect(native.count("auto_unsubscribe")).toBe(1);
    expect([a[0].status, b[0].status].sort()).toEqual(["skipped", "success"]);
  });
});

describe("automatic-unsubscribe cooldown", () => {
  it("two subdomains of one domain share the hour", () => {
    expect(checkAutoUnsubscribeCooldown("A <a@news.shop.com>", T0)).toEqual({ allowed: true });
    expect(checkAutoUnsubscribeCooldown("b@deals.shop.com.", T0 + 20 * MIN)).toEqual({
      allowed: false,
      reason: "domain_cooldown",
      detail: 'Domain "shop.com" already had an automatic unsubscribe attempt 20 minutes ago, skipping until the 1-hour cooldown elapses.',
    });
    expect(checkAutoUnsubscribeCooldown("b@deals.shop.com", T0 + 61_000).detail).toContain("attempt 1 minute ago");
    expect(checkAutoUnsubscribeCooldown("b@deals.shop.com", T0 + 60 * MIN).allowed).toBe(true);
  });

  it("names under a two-part country suffix are separate keys", () => {
    expect(checkAutoUnsubscribeCooldown("x@mail.a.co.uk", T0).allowed).toBe(true);
    expect(checkAutoUnsubscribeCooldown("x@b.co.uk", T0).allowed).toBe(true);
    expect(checkAutoUnsubscribeCooldown("y@news.a.co.uk", T0).detail).toMatch(/^Domain "a\.co\.uk" already/);
  });

  it("a sender without an address is keyed by its raw text", () => {
    expect(checkAutoUnsubscribeCooldown("  Mystery Sender ", T0).allowed).toBe(true);
    expect(checkAutoUnsubscribeCooldown("mystery sender", T0).detail).toMatch(/^This sender already had/);
    expect(JSON.parse(localStorage.getItem(COOLDOWN_KEY)).domains).toHaveProperty("raw:mystery sender");
  });

  it("the 21st attempt within the hour, from a new domain, hits the global cap", () => {
    for (let i = 0; i < 20; i++) expect(checkAutoUnsubscribeCooldown(`a@d${i}.com`, T0 + i * MIN).allowed).toBe(true);
    expect(checkAutoUnsubscribeCooldown("x@Fresh-Domain.COM", T0 + 30 * MIN)).toEqual({
      allowed: false,
      reason: "global_cap",
      detail: 'Reached the global automatic-unsubscribe cap of 20 attempts/hour, skipping domain "fresh-domain.com" until older attempts age out.',
    });
    // The first attempt ages out and frees one place.
    expect(checkAutoUnsubscribeCooldown("x@fresh-domain.com", T0 + 60 * MIN).allowed).toBe(true);
  });

  it("prunes times in the future and older than an hour when it reads the store", () => {
    localStorage.setItem(COOLDOWN_KEY, JSON.stringify({ domains: { "shop.com": T0 + 5 * MIN, "old.com": T0 - 2 * 60 * MIN }, attempts: [T0 + 5 * MIN, T0 - 2 * 60 * MIN, "x", T0 - MIN] }));
    expect(checkAutoUnsubscribeCooldown("a@shop.com", T0).allowed).toBe(true);
    expect(JSON.parse(localStorage.getItem(COOLDOWN_KEY))).toEqual({ domains: { "shop.com": T0 }, attempts: [T0 - MIN, T0] });
  });

  it.each([
    ["writing fails (storage full)", () => vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => { throw new Error("QuotaExceededError"); })],
    ["reading fails", () => vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => { throw new Error("SecurityError"); })],
    ["the stored text is not JSON", () => localStorage.setItem(COOLDOWN_KEY, "{oops")],
  ])("keeps working in memory when %s", (_name, breakStorage) => {
    breakStorage();
    expect(checkAutoUnsubscribeCooldown("a@shop.com", T0).allowed).toBe(true);
    expect(checkAutoUnsubscribeCooldown("b@shop.com", T0 + MIN).reason).toBe("domain_cooldown");
    expect(checkAutoUnsubscribeCooldown("b@other.com", T0 + MIN).allowed).toBe(true);
  });
});
