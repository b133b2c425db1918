import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { makeDefaultRules } from "../triage/vocabulary.js";
import { CalibrationReview } from "./CalibrationReview.jsx";

afterEach(cleanup);

const rec = (from, over = {}) => ({ from, subject: "Weekly news", category: "newsletter", confidence: 80, ruleAction: null, ruleLabel: "", unsubscribeLinks: [], ...over });
const rules = makeDefaultRules().map((r) => ({ ...r, enabled: true }));

function renderReview(records, phase) {
  const seen = { decisions: null };
  render(<CalibrationReview records={records} rules={rules} phase={phase} personalDomains={["gmail.com"]} onDecisions={(d) => (seen.decisions = d)} />);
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
});
