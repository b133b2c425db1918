import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { registerService, resetRegistry } from "../app/plugins.js";
import { buildSubscriptionCandidates } from "../mailbox/scan-records.js";
import { makeDefaultRules } from "./vocabulary.js";
import { CalibrationReview } from "./CalibrationReview.jsx";

beforeEach(() => registerService("mailbox", { buildSubscriptionCandidates }));
afterEach(() => {
  cleanup();
  resetRegistry();
});

const rec = (from, over = {}) => ({ from, subject: "Weekly news", category: "newsletter", confidence: 80, ruleAction: null, ruleLabel: "", unsubscribeLinks: [], ...over });
const rules = makeDefaultRules().map((r) => ({ ...r, enabled: true }));

function renderReview(records, phase) {
  const seen = { decisions: null };
  render(<CalibrationReview records={records} rules={rules} phase={phase} accountEmails={["me@home.example"]} onDecisionsChange={(d) => (seen.decisions = d)} />);
  return seen;
}

describe("calibration review", () => {
  it("matched: no unsubscribe wording unless the box is ticked; keeping a group allowlists its domain", () => {
    const records = [
      rec("News <news@paper.example>", { ruleAction: "archive", ruleLabel: "Newsletter", unsubscribeLinks: ["https://paper.example/u"] }),
      rec("News <news@paper.example>", { ruleAction: "archive", ruleLabel: "Newsletter" }),
    ];
    const seen = renderReview(records, "matched");
    expect(screen.getByText(/^I'd archive/)).toBeTruthy();
    expect(screen.queryByText(/unsubscribe you/)).toBeNull();
    expect(seen.decisions.enableAutoUnsubscribe).toBe(false);
    fireEvent.click(screen.getByRole("checkbox", { name: /Turn on auto-unsubscribe/ }));
    expect(screen.getByText(/^I'd unsubscribe you and archive/)).toBeTruthy();
    expect(seen.decisions.enableAutoUnsubscribe).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: /Keep that/ }));
    fireEvent.click(screen.getByRole("button", { name: /all of/ }));
    expect(seen.decisions.allowlistDomains).toEqual(["paper.example"]);
    expect(seen.decisions.thresholdSuggestions[0]).toMatchObject({ category: "newsletter", direction: "raise" });
  });

  it("allowed: packs and single senders; replies are never suggested; blocks and rules exclude each other", () => {
    const records = [
      rec("a@recruit.example", { category: "recruiter", confidence: 60 }),
      rec("b@recruit.example", { category: "recruiter", confidence: 62 }),
      rec("c@recruit.example", { category: "recruiter", confidence: 64 }),
      rec("Shop <deals@shop.example>", { category: "unknown" }),
      rec("Friend <pal@chat.example>", { category: "unknown", subject: "RE: lunch" }),
      rec("me@gmail.com", { category: "unknown" }),
    ];
    const seen = renderReview(records, "allowed");
    const card = document.querySelector('[data-pack-id="recruiter_shield"]');
    fireEvent.click(within(card).getByRole("button", { name: "Filter these" }));
    expect(seen.decisions.acceptedPackIds).toContain("recruiter_shield");
    expect(document.querySelector('[data-sender="pal@chat.example"]')).toBeNull();
    expect(document.querySelector('[data-sender="me@gmail.com"]')).toBeNull();
    const shop = document.querySelector('[data-sender="deals@shop.example"]');
    fireEvent.click(within(shop).getByRole("button", { name: "Create a Rule" }));
    expect(seen.decisions.newCustomRules[0]).toMatchObject({ action: "archive", senderConstraint: { email: "deals@shop.example", domain: null, displayName: null } });
    fireEvent.click(within(shop).getByRole("button", { name: "Block Domain" }));
    expect(seen.decisions.newCustomRules).toEqual([]);
    expect(seen.decisions.blockDomains).toEqual(["shop.example"]);
    expect(screen.getByText("Every account starts in Learning mode. I'll touch nothing until you go Live.")).toBeTruthy();
  });

  it("names kinds of mail only when it lists some", () => {
    const LEDE = "I noticed these kinds of mail sitting in your inbox. Turn on filtering for any you'd rather not see.";
    renderReview([rec("a@recruit.example", { category: "recruiter" }), rec("b@recruit.example", { category: "recruiter" }), rec("c@recruit.example", { category: "recruiter" })], "allowed");
    expect(screen.getByText(LEDE)).toBeTruthy();
    cleanup();
    // One sender to filter and no kind of mail: the lede would list nothing.
    renderReview([rec("Shop <deals@shop.example>", { category: "unknown" })], "allowed");
    expect(document.querySelector('[data-sender="deals@shop.example"]')).not.toBeNull();
    expect(screen.queryByText(LEDE)).toBeNull();
  });

  const filtered = (from, over = {}) => rec(from, { ruleAction: "archive", ruleLabel: "Newsletter", unsubscribeLinks: ["https://u.example/x"], ...over });
  it.each([
    [
      "a list with a display name",
      [filtered('"Paper Daily" <News@Paper.example>', { listId: "daily.paper.example" })],
      { key: "daily.paper.example", name: "Paper Daily", listId: "daily.paper.example", senderEmail: "news@paper.example", deliveryKind: "list", sampleSubject: "Weekly news" },
    ],
    [
      "mail to a foreign group address",
      [filtered("Team <bot@tools.example>", { to: "all-staff@corp.example" })],
      { key: "all-staff@corp.example", name: "Team", listId: null, senderEmail: "bot@tools.example", deliveryKind: "group" },
    ],
    [
      "a direct sender, its first message without a link",
      [filtered("promo@shop.example", { unsubscribeLinks: [], to: "me@home.example" }), filtered("promo@shop.example", { to: "me@home.example" })],
      { key: "promo@shop.example", name: "promo@shop.example", senderEmail: "promo@shop.example", deliveryKind: "direct" },
    ],
  ])("staying subscribed to %s keeps that subscription's identity", (_name, records, identity) => {
    const seen = renderReview(records, "matched");
    fireEvent.click(screen.getByRole("checkbox", { name: /Turn on auto-unsubscribe/ }));
    fireEvent.click(screen.getByRole("switch", { name: "I want to stay subscribed" }));
    expect(seen.decisions.keepSubscriptions).toHaveLength(1);
    expect(seen.decisions.keepSubscriptions[0]).toMatchObject(identity);
  });

  it.each([
    ["a list", [filtered('"City Library Events" <events@citylibrary.example>', { listId: "events.citylibrary.example" })], "events@citylibrary.example", "events.citylibrary.example"],
    ["a sender at a personal mail domain", [filtered("Aunt May <may@gmail.com>", { to: "me@home.example" })], "may@gmail.com", "may@gmail.com"],
    ["a sender without an address", [filtered("Mailer Daemon <not an address>")], "not an address", null],
  ])("keeping %s saves it where triage reads it: its sender allowlisted, its subscription protected", (_name, records, sender, protectedKey) => {
    const seen = renderReview(records, "matched");
    fireEvent.click(screen.getByRole("switch", { name: /Keep that/ }));
    expect(screen.getByText(`Always deliver mail from ${sender} to your inbox, no rules applied.`)).toBeTruthy();
    expect(seen.decisions.allowlistSenders).toEqual([sender]);
    expect(seen.decisions.keepSubscriptions.map((e) => e.key)).toEqual(protectedKey ? [protectedKey] : []);
    // Protected because it is kept, not "still filtered".
    expect(seen.decisions.stayingSubscribed).toEqual([]);
  });

  it("two kept senders of one list protect it once", () => {
    const seen = renderReview(
      [
        filtered("Ann <ann@lists.example>", { listId: "club.lists.example" }),
        filtered("Bo <bo@lists.example>", { listId: "club.lists.example" }),
      ],
      "matched",
    );
    for (const s of screen.getAllByRole("switch", { name: /Keep that/ })) fireEvent.click(s);
    expect(seen.decisions.allowlistSenders.sort()).toEqual(["ann@lists.example", "bo@lists.example"]);
    expect(seen.decisions.keepSubscriptions.map((e) => e.key)).toEqual(["club.lists.example"]);
  });

  it("a kept group starts allowlisted by sender; a scope pressed again keeps just these messages", () => {
    const seen = renderReview([filtered("News <news@paper.example>", { listId: "paper.lists.example" })], "matched");
    fireEvent.click(screen.getByRole("switch", { name: /Keep that/ }));
    expect([seen.decisions.allowlistDomains, seen.decisions.allowlistSenders]).toEqual([[], ["news@paper.example"]]);
    fireEvent.click(screen.getByRole("button", { name: /all of/ }));
    expect([seen.decisions.allowlistDomains, seen.decisions.allowlistSenders]).toEqual([["paper.example"], []]);
    // Pressed again: "none", the user's explicit choice to keep only these messages.
    fireEvent.click(screen.getByRole("button", { name: /all of/ }));
    expect(screen.getByText("Just these messages. I won't allowlist the sender or domain.")).toBeTruthy();
    expect([seen.decisions.allowlistDomains, seen.decisions.allowlistSenders, seen.decisions.keepSubscriptions]).toEqual([[], [], []]);
    fireEvent.click(screen.getByRole("button", { name: /^just/ }));
    expect([seen.decisions.allowlistDomains, seen.decisions.allowlistSenders]).toEqual([[], ["news@paper.example"]]);
    fireEvent.click(screen.getByRole("button", { name: /^just/ }));
    expect(seen.decisions.allowlistSenders).toEqual([]);
    fireEvent.click(screen.getByRole("switch", { name: /Keep that/ }));
    expect([seen.decisions.allowlistDomains, seen.decisions.allowlistSenders, seen.decisions.keepSubscriptions]).toEqual([[], [], []]);
  });

  it("a group with no valid sender address has no subscription to stay in", () => {
    renderReview([filtered("Mailer Daemon <not an address>")], "matched");
    fireEvent.click(screen.getByRole("checkbox", { name: /Turn on auto-unsubscribe/ }));
    expect(screen.queryByRole("switch", { name: "I want to stay subscribed" })).toBeNull();
  });

  it("a wizard that stores the decisions with a fresh callback each render settles", () => {
    let reports = 0;
    function Wizard() {
      const [, setDecisions] = useState(null);
      return <CalibrationReview records={[filtered("a@news.example")]} rules={rules} phase="matched" onDecisionsChange={(d) => (reports += 1, setDecisions({ ...d }))} />;
    }
    render(<Wizard />);
    expect(reports).toBe(1);
    fireEvent.click(screen.getByRole("switch", { name: /Keep that/ }));
    expect(reports).toBe(2);
  });
});
