import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { LearningModeBanner } from "./LearningModeBanner.jsx";
import { DEFAULT_KEYCHAIN_MESSAGE, KeychainBanner } from "./KeychainBanner.jsx";
import { EnableLiveModeDialog } from "./EnableLiveModeDialog.jsx";
import { AccountEnabledSwitch, AccountMetricsGrid } from "./display.jsx";
import { pushEscapeLayer } from "../app/components/layers.js";
import { getDiagnostics } from "../app/diagnostics.js";
import { installFakeNative } from "../test/fake-native.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

const acc = (id, over = {}) => ({ id, provider: "gmail", email: `${id}@x.com`, status: "connected", ...over });

describe("LearningModeBanner", () => {
  it.each([
    ["one learning of three enabled", [acc("a", { mode: "learning" }), acc("b", { mode: "live" }), acc("c")], "1 of 3 accounts in Learning Mode"],
    ["one of one", [acc("a", { mode: "learning" })], "1 of 1 account in Learning Mode"],
    [
      "a disabled learning account does not count",
      [acc("a", { mode: "learning" }), acc("b", { mode: "learning", enabled: false }), acc("c", { enabled: false })],
      "1 of 1 account in Learning Mode",
    ],
  ])("%s", (_name, accounts, text) => {
    render(<LearningModeBanner accounts={accounts} />);
    expect(screen.getByRole("button", { expanded: false }).textContent).toBe(text);
  });

  it("renders nothing without an enabled learning account (a missing mode is live)", () => {
    const { container } = render(<LearningModeBanner accounts={[acc("a"), acc("b", { mode: "learning", enabled: false })]} />);
    expect(container.innerHTML).toBe("");
  });

  it("opens the list of learning accounts and asks for one or all of them", () => {
    const onGoLive = vi.fn();
    const onGoLiveAll = vi.fn();
    const learning = acc("a", { mode: "learning" });
    render(<LearningModeBanner accounts={[learning, acc("b")]} onGoLive={onGoLive} onGoLiveAll={onGoLiveAll} />);
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    expect(screen.getByRole("button", { expanded: true })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Go Live" }));
    expect(onGoLive).toHaveBeenCalledWith(learning);
    fireEvent.click(screen.getByRole("button", { name: "Switch all to Live" }));
    expect(onGoLiveAll).toHaveBeenCalledTimes(1);
  });
});

describe("KeychainBanner", () => {
  it("shows the event's message or the default one, records a diagnostic, and Dismiss hides it until the next event", async () => {
    const fake = installFakeNative({});
    const { container } = render(<KeychainBanner />);
    await settle();
    expect(container.innerHTML).toBe("");
    await act(async () => fake.emit("keychain:unavailable", {}));
    expect(screen.getByRole("alert").textContent).toContain(DEFAULT_KEYCHAIN_MESSAGE);
    expect(DEFAULT_KEYCHAIN_MESSAGE).toHaveLength(175);
    expect(getDiagnostics()[0]).toMatchObject({ kind: "other", status: "warning", title: "Keychain unavailable", detail: DEFAULT_KEYCHAIN_MESSAGE });
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => fake.emit("keychain:unavailable", { message: "Store locked" }));
    expect(screen.getByRole("alert").textContent).toContain("Store locked");
  });
});

describe("EnableLiveModeDialog", () => {
  const text = () => document.querySelector(".live-summary").textContent;

  it.each([
    [
      "one account, 1 rule across 1 message",
      [{ email: "a@x.com", summary: { messageCount: 1, ruleCount: 1 } }],
      "About to enable Live Mode for a@x.com. Tovrand will execute 1 rule across 1 message in the background, then keep acting on new mail automatically.",
    ],
    [
      "one account without a backlog",
      [{ email: "a@x.com", summary: { messageCount: 0, ruleCount: 0 } }],
      "About to enable Live Mode for a@x.com. There's no previewed backlog to run; Tovrand will start acting on new mail automatically.",
    ],
    [
      "two accounts, 3 and 0 messages",
      [
        { email: "a@x.com", summary: { messageCount: 3, ruleCount: 2 } },
        { email: "b@x.com", summary: { messageCount: 0, ruleCount: 0 } },
      ],
      "About to enable Live Mode for 2 accounts. Tovrand will execute the previewed backlog (3 messages total) in the background, then keep acting on new mail automatically." +
        "a@x.com2 rules · 3 messagesb@x.comno backlog",
    ],
  ])("%s", (_name, accounts, expected) => {
    render(<EnableLiveModeDialog accounts={accounts} onConfirm={() => {}} onCancel={() => {}} />);
    expect(text()).toBe(expected);
  });

  it("Escape cancels it and reaches no other layer; the backdrop cancels, the card does not", () => {
    const onCancel = vi.fn();
    const other = vi.fn();
    const popOther = pushEscapeLayer({ current: other });
    render(<EnableLiveModeDialog accounts={[{ email: "a@x.com", summary: { messageCount: 0, ruleCount: 0 } }]} onConfirm={() => {}} onCancel={onCancel} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("dialog"));
    expect(onCancel).toHaveBeenCalledTimes(1);
    fireEvent.click(document.querySelector(".overlay-confirm"));
    expect(onCancel).toHaveBeenCalledTimes(2);
    popOther();
  });
});

describe("display components", () => {
  let errorSpy;
  beforeEach(() => {
    errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => errorSpy.mockRestore());

  it("the enabled switch does not click the row around it, and is disabled while saving", () => {
    const onRow = vi.fn();
    const onToggle = vi.fn();
    const { rerender } = render(
      <div onClick={onRow}>
        <AccountEnabledSwitch enabled onToggle={onToggle} />
      </div>,
    );
    const sw = screen.getByRole("switch");
    expect(sw.getAttribute("aria-label")).toBe("Disable account");
    fireEvent.click(sw);
    expect(onToggle).toHaveBeenCalledTimes(1);
    expect(onRow).not.toHaveBeenCalled();
    rerender(
      <div onClick={onRow}>
        <AccountEnabledSwitch enabled={false} saving onToggle={onToggle} />
      </div>,
    );
    expect(screen.getByRole("switch").disabled).toBe(true);
    expect(screen.getByRole("switch").getAttribute("aria-label")).toBe("Enable account");
    expect(screen.getByRole("switch").textContent).toBe("Disabled");
  });

  it("the metrics grid lists eight counters in order, missing ones as 0", () => {
    render(<AccountMetricsGrid metrics={{ ruleMatches: 2, errors: 1 }} compact />);
    const labels = [...document.querySelectorAll(".metric-cell dt")].map((e) => e.textContent);
    const values = [...document.querySelectorAll(".metric-cell dd")].map((e) => e.textContent);
    expect(labels).toEqual([
      "Rules matched",
      "Actions taken",
      "Marked read",
      "Allowed",
      "Unsubs tried",
      "Unsubs completed",
      "Blocked",
      "Errors",
    ]);
    expect(values).toEqual(["2", "0", "0", "0", "0", "0", "0", "1"]);
  });
});
