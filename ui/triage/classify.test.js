import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { classifyEmail, STATUS_REASONING } from "./classify.js";
import { hangingUntilAborted } from "./test/fake-model.js";
import { REVIEW_TEXT } from "./prompts.js";
import { anthropic, json, modelByPrompt, ollama, promptOf, setUpShell, tearDownShell } from "./test/engine-fixtures.js";

let native;
beforeEach(() => {
  native = setUpShell();
});
afterEach(tearDownShell);

const opts = (over = {}) => ({ to: "me@home.test", accountEmail: "me@home.test", body: "Hello there", ...over });
const customRule = (over = {}) => ({ id: "c1", description: "Mail about the quarterly offsite", action: "archive", enabled: true, ...over });

describe("List-Id shortcut", () => {
  it("an unrelated list with no custom rules is a newsletter at 90 without any request", async () => {
    const { requests } = modelByPrompt(() => json("personal", 99));
    const r = await classifyEmail("News <n@lists.shop.test>", "Deals", anthropic, opts({ listId: "deals.shop.test" }));
    expect(r).toEqual({ category: "newsletter", confidence: 90, reasoning: "List-Id header present: deals.shop.test", status: "ok" });
    expect(requests).toHaveLength(0);
  });

  it.each([
    ["a list under the recipient's own domain", { listId: "team.home.test" }],
    ["a list from a sender that failed authentication", { listId: "deals.shop.test", inboundAuthenticated: false }],
  ])("%s goes to the model", async (_, over) => {
    const { requests } = modelByPrompt(() => json("personal", 80));
    const r = await classifyEmail("A <a@shop.test>", "Hi", anthropic, opts(over));
    expect(r).toMatchObject({ category: "personal", confidence: 80, status: "ok" });
    expect(requests).toHaveLength(1);
  });
});

describe("custom rules", () => {
  it("a match at or above the threshold ends the pipeline unclassified; one below keeps the built-in category", async () => {
    let customConfidence = 95;
    const { requests } = modelByPrompt((prompt) =>
      prompt.includes("c1 = emails that are:") ? json("c1", customConfidence, "mentions the offsite agenda") : json("finance", 77),
    );
    const high = await classifyEmail("P <p@corp.test>", "Offsite", anthropic, opts({ customRules: [customRule()] }));
    expect(high).toEqual({
      category: "unclassified",
      confidence: 0,
      matchedCustomRuleId: "c1",
      customRuleConfidence: 95,
      customRuleReasoning: "mentions the offsite agenda",
      status: "ok",
    });
    expect(requests).toHaveLength(1);
    customConfidence = 60;
    const low = await classifyEmail("P <p@corp.test>", "Offsite", anthropic, opts({ customRules: [customRule()] }));
    expect(low).toMatchObject({ category: "finance", confidence: 77, matchedCustomRuleId: "c1", customRuleConfidence: 60, status: "ok" });
  });
});

describe("a second look at spam", () => {
  it("a clinic's health message called spam becomes health with the same confidence, without a re-check", async () => {
    const { requests } = modelByPrompt(() => json("spam", 88));
    const r = await classifyEmail("Lakeside Clinic <care@lakesideclinic.test>", "New message from your care team", anthropic, opts({ body: "Log in to view your secure message.", inboundAuthenticated: true }));
    expect(r).toMatchObject({ category: "health", confidence: 88, status: "ok" });
    expect(r.reasoning).toBe("Overrode a spam verdict: this matches health from a plausibly legitimate sender, and health outranks spam.");
    expect(requests).toHaveLength(1);
  });

  it("a lookalike lure without passed authentication stays spam at the model's confidence", async () => {
    const { requests } = modelByPrompt((prompt) => (prompt.includes(REVIEW_TEXT) ? json("spam", 95) : json("spam", 97)));
    const r = await classifyEmail('"PayPaI Security" <security@paypa1-alerts.com>', "Security alert: new sign-in", anthropic, opts({ body: "A new device signed in.", inboundAuthenticated: false }));
    expect(r).toMatchObject({ category: "spam", confidence: 97, status: "ok" });
    expect(requests).toHaveLength(2); // no override: the re-check was asked
  });

  it("the re-check can turn spam into commerce at its own confidence; a failed re-check keeps spam", async () => {
    let second = json("commerce", 85, "order receipt");
    const { requests } = modelByPrompt((prompt) => (prompt.includes(REVIEW_TEXT) ? second : json("spam", 91)));
    const turned = await classifyEmail("Shop <orders@shop.test>", "Your order", anthropic, opts());
    expect(turned).toMatchObject({ category: "commerce", confidence: 85, reasoning: "order receipt" });
    second = { status: 400, body: { type: "error", error: { type: "invalid_request_error", message: "no" } } };
    const kept = await classifyEmail("Shop <orders@shop.test>", "Your order", anthropic, opts());
    expect(kept).toMatchObject({ category: "spam", confidence: 91, status: "ok" });
    expect(requests).toHaveLength(4);
  });
});

describe("local models", () => {
  it.each([
    ["qwen3:8b", false],
    ["llama3.1", true],
  ])("%s: signal extraction runs = %s", async (model, extracts) => {
    const { requests } = modelByPrompt((prompt) =>
      prompt.startsWith("You are an email signal extractor") ? '{"sender_intent":"sell a tool"}' : json("marketing", 72),
    );
    const r = await classifyEmail("S <s@vendor.test>", "Tool", ollama(model), opts());
    expect(r).toMatchObject({ category: "marketing", confidence: 72 });
    const extraction = requests.filter((q) => promptOf(q).startsWith("You are an email signal extractor"));
    expect(extraction).toHaveLength(extracts ? 1 : 0);
    if (extracts) {
      expect(requests[0].body.options.num_predict).toBe(256);
      expect(promptOf(requests[1])).toContain("sender_intent: sell a tool");
    }
    expect(requests.at(-1).body.options.num_predict).toBe(96);
  });
});

describe("failures", () => {
  it("a budget that refuses the first call leaves the message unclassified", async () => {
    const { requests } = modelByPrompt(() => json("personal", 90));
    const r = await classifyEmail("A <a@b.test>", "Hi", anthropic, opts({ consumeBudget: () => false }));
    expect(r).toEqual({ category: "unclassified", confidence: 0, reasoning: STATUS_REASONING.budget_exceeded, status: "budget_exceeded" });
    expect(requests).toHaveLength(0);
  });

  it("one 45 s deadline covers the whole message: a stalled built-in pass after a custom pass times out", async () => {
    vi.useFakeTimers();
    const { requests } = modelByPrompt((prompt, _b, init) =>
      prompt.includes("c1 = emails that are:") ? new Promise((ok) => setTimeout(() => ok(json("none", 0)), 10_000)) : hangingUntilAborted(init),
    );
    let result = null;
    classifyEmail("P <p@corp.test>", "Offsite", anthropic, opts({ customRules: [customRule()] })).then((r) => (result = r));
    // The built-in call starts at 10 s, its own 30 s limit ends it at 40 s, the retry waits 1 s.
    await vi.advanceTimersByTimeAsync(44_999);
    expect(result).toBeNull();
    expect(requests).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toMatchObject({ category: "unclassified", status: "timed_out", reasoning: STATUS_REASONING.timed_out });
    expect(requests).toHaveLength(3);
  });
});
