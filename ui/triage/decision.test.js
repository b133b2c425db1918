import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { evaluateMessage, replayEvaluation, resetDecisionCaches, REPLY_HINTS, verifySentThread } from "./decision.js";
import { makeDefaultRules } from "./vocabulary.js";
import { fakeModelServer, stubFetch } from "./test/fake-model.js";
import { anthropic, json, modelByPrompt, ollama, promptOf, setUpShell, startOwnFakeModelServer, tearDownShell } from "./test/engine-fixtures.js";

let native;
beforeEach(() => {
  resetDecisionCaches();
  native = setUpShell();
});
afterEach(tearDownShell);

const rules = makeDefaultRules();
const input = (over = {}) => ({
  from: "Pat <pat@vendor.test>",
  subject: "Quick question",
  to: "me@home.test",
  cc: "",
  accountEmail: "me@home.test",
  accountId: "acc1",
  body: "Hi, do you have a minute?",
  listId: "",
  unsubscribeLinks: [],
  allowlist: [],
  blockedSenders: [],
  syncedContacts: [],
  unsubscribeProtection: [],
  rules,
  customRules: [],
  modelConfig: anthropic,
  spamhausEnabled: false,
  inboundAuthenticated: true,
  ...over,
});
const steps = (d) => d.trace.steps.map((s) => [s.label, s.result, s.detail]);

describe("sender lists", () => {
  it.each([
    ["allowed address beats a blocked domain", [{ id: "a", domain: "pat@vendor.test" }], [{ id: "b", domain: "vendor.test" }], "allowlisted"],
    ["blocked address beats an allowed domain", [{ id: "a", domain: "vendor.test" }], [{ id: "b", domain: "pat@vendor.test" }], "blocked"],
  ])("%s", async (_, allowlist, blockedSenders, route) => {
    const { requests } = modelByPrompt(() => json("personal", 90));
    const d = await evaluateMessage(input({ allowlist, blockedSenders }));
    expect(d.route).toBe(route);
    expect(requests).toHaveLength(0);
    if (route === "blocked") {
      expect(d.plannedActions).toEqual([{ type: "trash" }, { type: "mark_as_read" }]);
      expect(steps(d)).toEqual([["Blocked sender check", "pass", 'Sender email matched blocked entry "pat@vendor.test" → trashing']]);
    } else {
      expect(steps(d)).toEqual([["Allowlist check", "pass", 'Sender email matched allowlist entry "pat@vendor.test" → delivering to inbox; no rules applied']]);
    }
  });

  it("a contact under rules is never judged by the cold rule", async () => {
    modelByPrompt(() => json("cold_email", 95));
    const d = await evaluateMessage(input({ syncedContacts: [{ id: "7", name: "Pat", emails: ["pat@vendor.test"], state: "rules" }] }));
    expect(d.route).toBe("evaluated");
    expect(d.resolution).toMatchObject({ activityAction: "allowed", ruleAction: null });
    expect(steps(d)).toContainEqual(["Known-contact rule suppression", "pass", "Suppressed 8 cold/spam-style built-in rules because sender is a known synchronized contact"]);
    expect(d.trace.finalAction).toBe("allowed");
  });
});

describe("rules and trace", () => {
  it("writes each built-in rule's verdict with the exact signs", async () => {
    modelByPrompt(() => json("cold_email", 85));
    const d = await evaluateMessage(input({ rules: rules.slice(0, 3).map((r) => ({ ...r, enabled: true })) }));
    const stack = d.trace.steps.find((s) => s.label === "Active Stack resolution");
    expect(stack).toMatchObject({ result: "pass", detail: 'Matched rule "Cold Email"' });
    expect(stack.subSteps.map((s) => s.detail)).toEqual([
      'category="cold_email" matched, confidence 85% ≥ 80% threshold → action: archive',
      'category "cold_email" ≠ rule category "newsletter"',
      'category "cold_email" ≠ rule category "spam"',
    ]);
    expect(d.plannedActions).toEqual([{ type: "archive" }]);
  });

  it("names the local model without the key ending", async () => {
    modelByPrompt(() => json("personal", 70));
    const d = await evaluateMessage(input({ modelConfig: ollama("llama3.1") }));
    expect(steps(d)).toContainEqual(["Model check", "pass", "Provider: ollama, model: llama3.1"]);
  });

  it("without a usable model allows the message and plans only the forced mark-as-read", async () => {
    const d = await evaluateMessage(input({ modelConfig: { ...anthropic, apiKey: " " }, markAsReadNoMatterWhat: true }));
    expect(d).toMatchObject({ route: "evaluated", resolution: null, plannedActions: [{ type: "mark_as_read" }] });
    expect(d.classification).toMatchObject({ category: "unknown", status: "failed", reasoning: "No valid AI model configured." });
  });

  it.each([
    [89, "fail", "Suppressed: confidence 89% is below the 90% auto-reply floor"],
    [90, "pass", 'Will send an auto-reply for category "cold_email"'],
  ])("an auto-reply for a cold match at %i%%", async (confidence, result, detail) => {
    modelByPrompt(() => json("cold_email", confidence));
    const d = await evaluateMessage(input({ autoReplyEnabled: true, autoReplyCategories: [] }));
    expect(steps(d)).toContainEqual(["Auto-reply check", result, detail]);
    expect(!!d.autoReply).toBe(result === "pass");
  });
});

describe("cached replays", () => {
  it("a mass document-share lure is spam even when the cached category was personal", async () => {
    const to = Array.from({ length: 10 }, (_, i) => `person${i}@mail${i}.test`).join(", ");
    const body = [
      "Subject: Spreadsheet shared with you",
      "",
      "Chris has shared the following spreadsheet:",
      "I\u2019ve shared an item with you:",
      "https://docs.google.com/spreadsheets/d/abc/edit?usp=sharing",
      "It\u2019s not an attachment -- it\u2019s stored online. To open this item, just click the link above.",
    ].join("\n");
    const cached = { category: "personal", confidence: 90, status: "ok" };
    const d = await replayEvaluation(
      input({ from: '"Chris (via Google Sheets)" <drive-shares-dm-noreply@google.com>', subject: 'Spreadsheet shared with you: "Q3"', to, body }),
      cached,
    );
    expect(d.classification).toMatchObject({ category: "spam", confidence: 100 });
    const lure = d.trace.steps.find((s) => s.label === "Mass document-share lure");
    expect(lure.detail.endsWith('→ classified as spam on replay, overriding cached category "personal"')).toBe(true);
  });
});

describe("replies to the user's own threads", () => {
  const reply = (over = {}) => input({ references: "<root-1@home.test> <x@y.test>", inReplyTo: "<x@y.test>", ...over });

  it("an unavailable Sent lookup sends the claim to the classifier as unverified", async () => {
    const { requests } = modelByPrompt(() => json("personal", 80));
    const d = await evaluateMessage(reply());
    expect(steps(d)).toContainEqual(["Reply to your conversation", "fail", "Sent-mailbox lookup was unavailable → falling through to full evaluation with a hint for the classifier"]);
    expect(promptOf(requests[0])).toContain(REPLY_HINTS.unavailable);
  });

  describe("with the Sent lookup", () => {
    it.each([
      ["the sender among the root's recipients: delivered without a model call", ["pat@vendor.test"], "allowlisted", 0],
      ["the sender not among them: the forged-header hint", ["other@vendor.test"], "evaluated", 1],
      ["the root not found", null, "evaluated", 1],
    ])("%s", async (_, recipients, route, calls) => {
      native.table.message_exists_in_sent = () => recipients;
      const { requests } = modelByPrompt(() => json("personal", 80));
      const d = await evaluateMessage(reply());
      expect(d.route).toBe(route);
      expect(requests).toHaveLength(calls);
    });

    it.each([
      ["a trash rule naming the sender wins over the verified reply", "Trash mail from vendor.test", {}, "evaluated", ["trash"]],
      ["unless its description rules this message out", "Trash when subject contains 'invoice'", { senderConstraint: { domain: "vendor.test" } }, "allowlisted", []],
      ["or a stored constraint fails", "Trash mail from vendor.test", { hasAttachmentConstraint: { present: true } }, "allowlisted", []],
    ])("%s", async (_, description, extra, route, actions) => {
      native.table.message_exists_in_sent = () => ["pat@vendor.test"];
      const { requests } = modelByPrompt(() => json("personal", 80));
      const rule = { id: "c1", title: "Vendor noise", description, action: "trash", enabled: true, ...extra };
      const d = await evaluateMessage(reply({ customRules: [rule] }));
      expect(d.route).toBe(route);
      expect(d.plannedActions.map((a) => a.type)).toEqual(actions);
      expect(requests).toHaveLength(0);
      if (route === "evaluated") {
        expect(steps(d)).toContainEqual([
          "Reply to your conversation",
          "fail",
          'Verified in Sent, but custom rule "Vendor noise" (action: trash) still matches this sender → the rule wins over the reply heuristic',
        ]);
      }
    });

    it("shares a lookup in flight, keeps a miss for a minute and never keeps a failure", async () => {
      vi.useFakeTimers();
      let answer = null;
      native.table.message_exists_in_sent = () => (answer instanceof Error ? Promise.reject("IMAP down") : answer);
      const [a, b] = await Promise.all([verifySentThread("acc1", "<r@home.test>"), verifySentThread("acc1", "<r@home.test>")]);
      expect([a, b]).toEqual([{ status: "not_found" }, { status: "not_found" }]);
      expect(native.count("message_exists_in_sent")).toBe(1);
      answer = ["pat@vendor.test"];
      expect(await verifySentThread("acc1", "<r@home.test>")).toEqual({ status: "not_found" });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(await verifySentThread("acc1", "<r@home.test>")).toEqual({ status: "found", recipients: ["pat@vendor.test"] });
      answer = new Error();
      expect(await verifySentThread("acc1", "<other@home.test>")).toEqual({ status: "unavailable" });
      expect(await verifySentThread("acc1", "<other@home.test>")).toEqual({ status: "unavailable" });
      expect(native.count("message_exists_in_sent")).toBe(4);
    });
  });
});

describe("domain block list", () => {
  it("with the resolver down, the first message starts a one-minute pause", async () => {
    vi.useFakeTimers();
    modelByPrompt(() => json("personal", 80));
    const doh = [];
    const fetchModel = globalThis.fetch;
    vi.stubGlobal("fetch", (url, init) => {
      if (String(url).includes("/dns-query")) {
        doh.push(String(url));
        return Promise.resolve(new Response("oops", { status: 503 }));
      }
      return fetchModel(url, init);
    });
    const on = input({ spamhausEnabled: true });
    const first = await evaluateMessage(on);
    expect(steps(first)[0]).toEqual(["Spamhaus DBL check", "fail", 'Sender domain "vendor.test" is not listed in Spamhaus DBL → continuing']);
    await evaluateMessage({ ...on, from: "a@other.test" });
    expect(doh).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    await evaluateMessage({ ...on, from: "a@third.test" });
    expect(doh).toHaveLength(2);
    expect(doh[0]).toBe("https://cloudflare-dns.com/dns-query?name=vendor.test.dbl.spamhaus.org&type=A");
  });

  let own = null;
  beforeAll(async () => {
    own = await startOwnFakeModelServer();
  });
  afterAll(() => own?.stop());
  it("the resolver's answer in 127.0.1.0/24 blocks the sender, read from the From address only", async (ctx) => {
    if (!own) ctx.skip();
    const base = own.base;
    const server = fakeModelServer(base);
    await server.configure({ dohListed: ["bad.test"] });
    globalThis.__TOVRAND_LAUNCH__ = { ...server.launch(), dohResolverBase: base };
    const d = await evaluateMessage(input({ from: "Promo <deals@bad.test>", spamhausEnabled: true }));
    expect(d).toMatchObject({ route: "blocked", spamhausBlocked: true, blockedMatched: { id: "spamhaus", domain: "bad.test", label: "Spamhaus DBL" } });
    expect(steps(d)).toEqual([["Spamhaus DBL check", "pass", 'Sender domain "bad.test" is listed in Spamhaus DBL → trashing']]);
    const lookups = (await server.requests()).filter((r) => r.path === "/dns-query");
    expect(lookups).toHaveLength(1);
    expect(lookups[0].headers.accept).toBe("application/dns-json");
    // The answer is kept: a second message costs no lookup.
    await evaluateMessage(input({ from: "deals@bad.test", spamhausEnabled: true }));
    expect((await server.requests()).filter((r) => r.path === "/dns-query")).toHaveLength(1);
  });
});
