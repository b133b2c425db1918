import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { budgetPerHour, ClassificationRateLimiter, createPausedAccountStore, makeBudgetFunction, PAUSE_MS, PAUSED_KEY, WINDOW_MS } from "./budget.js";
import { getProviderError, resetModelCallState, subscribeProviderError } from "./model-calls.js";

let t;
const now = () => t;
beforeEach(() => {
  t = 1_000_000;
  resetModelCallState();
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

const setup = (budget) => {
  const limiter = new ClassificationRateLimiter(now);
  const store = createPausedAccountStore({ storage: localStorage, now, limiter });
  const consume = makeBudgetFunction({ accountId: "a1", accountEmail: "me@home.test", modelConfig: { provider: "anthropic", classificationBudgetPerHour: budget }, limiter, store });
  return { limiter, store, consume };
};

describe("hourly budget", () => {
  it.each([
    [0, 500], [-3, 500], ["12", 500], [Number.NaN, 500], [250_000, 100_000], [12.6, 13], [0.2, 1],
  ])("a setting of %s gives %i", (value, expected) => {
    expect(budgetPerHour(value)).toBe(expected);
  });

  it("with a budget of 2: two calls, one error on the third, later refusals set nothing new", () => {
    const { consume } = setup(2);
    const changes = [];
    subscribeProviderError(() => changes.push(getProviderError()));
    expect([consume(), consume(), consume(), consume()]).toEqual([true, true, false, false]);
    expect(changes).toHaveLength(1);
    expect(changes[0]).toEqual({
      provider: "anthropic",
      kind: "budget_exhausted",
      detail:
        "The hourly classification budget (2 model calls) for me@home.test is exhausted. Mail received right now stays unclassified in the inbox for good; mail arriving once the window resets will be classified normally again. Raise the limit in the AI Model tab if this happens often.",
    });
  });

  it("three exhausted windows in a row pause the account; a quiet window in between starts the chain again", () => {
    const { consume, store, limiter } = setup(1);
    const exhaustWindow = () => {
      consume();
      consume();
      t += WINDOW_MS;
    };
    exhaustWindow();
    exhaustWindow();
    consume(); // a window that never runs out
    t += WINDOW_MS;
    exhaustWindow();
    exhaustWindow();
    expect(store.isPaused("a1")).toBe(false);
    exhaustWindow();
    expect(store.isPaused("a1")).toBe(true);
    expect(getProviderError()).toMatchObject({ kind: "classification_paused" });
    expect(getProviderError().detail).toBe(
      "Classification for me@home.test is now paused after three straight hours of an exhausted budget. It auto-resumes after 12h, or re-enable it now in the AI Model tab.",
    );
    expect(JSON.parse(localStorage.getItem(PAUSED_KEY))).toEqual({ a1: t - WINDOW_MS });
    // While paused nothing is counted.
    expect(consume()).toBe(false);
    expect(limiter.windows.get("a1").count).toBe(1);
  });

  it("a pause 12 hours old is gone at the next check, and the account is classified again", () => {
    localStorage.setItem(PAUSED_KEY, JSON.stringify({ a1: t - PAUSE_MS, a2: "soon", a3: t }));
    const { consume, store } = setup(5);
    expect(store.getSnapshot().map((p) => p.accountId)).toEqual(["a1", "a3"]);
    expect(consume()).toBe(true);
    expect(store.isPaused("a3")).toBe(true);
  });

  it("resuming an account that is not paused still forgets its window", () => {
    const { consume, store } = setup(1);
    consume();
    expect(consume()).toBe(false);
    store.resume("a1");
    expect(consume()).toBe(true);
  });

  it("prunes every minute only while a view listens", () => {
    vi.useFakeTimers();
    const { store } = setup(1);
    store.pause("a1");
    t += PAUSE_MS;
    const seen = [];
    const off = store.subscribe(() => seen.push(store.getSnapshot().length));
    expect(seen).toEqual([0]);
    store.pause("a2");
    t += PAUSE_MS;
    vi.advanceTimersByTime(60_000);
    expect(seen).toEqual([0, 1, 0]);
    off();
    store.pause("a3");
    t += PAUSE_MS;
    vi.advanceTimersByTime(120_000);
    expect(store.getSnapshot()).toHaveLength(1);
  });
});
