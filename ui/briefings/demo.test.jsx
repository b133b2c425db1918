import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { BriefingsPage } from "./BriefingsPage.jsx";
import { demoGenerateBriefing, demoLatestCheckpoint, resetDemoState } from "./demo.js";

beforeEach(() => resetDemoState());
afterEach(() => vi.restoreAllMocks());

describe("demo briefings", () => {
  it("Morning starts with two new actions, one waiting, one worth knowing and three handled, without any native call", async () => {
    const fake = installFakeNative({});
    render(<BriefingsPage demoMode provider="ollama" />);
    fireEvent.click(await screen.findByRole("tab", { name: "Morning at 7:30 AM" }));
    await screen.findByText("Two things need you, and one has been waiting. Tovrand handled 3 messages without asking.");
    const count = (title) => within(screen.getByText(title).parentElement).getByText(/^\d+$/).textContent;
    expect([count("Needs you"), count("Still waiting"), count("Worth knowing"), count("Handled quietly")]).toEqual(["2", "1", "1", "3"]);
    expect(screen.queryByRole("button", { name: /Edit schedule/ })).toBeNull();
    expect(screen.queryByRole("button", { name: "Add another briefing" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /^Read the message for "Pay Juniper/ }));
    const reader = await screen.findByRole("dialog");
    await within(reader).findByText(/invoice #2041/);
    fireEvent.click(within(reader).getByRole("button", { name: "Close" }));

    fireEvent.click(screen.getByRole("button", { name: /^Dismiss "Pay Juniper/ }));
    await screen.findByText("Dismissed", { exact: false });
    fireEvent.click(screen.getByRole("tab", { name: "Evening at 8:30 PM" }));
    await screen.findByText(/Confirm the changed payment clause/);
    fireEvent.click(screen.getByRole("tab", { name: "Morning at 7:30 AM" }));
    await screen.findByRole("button", { name: /^Undo marking "Pay Juniper.* as dismissed$/ });
    expect(fake.calls).toHaveLength(0);
  });

  it("Generate now right after opening finds nothing new and lists the open actions as waiting", async () => {
    const before = await demoLatestCheckpoint("demo-evening");
    const b = await demoGenerateBriefing("demo-evening", before.periodEnd + 5_000, "k");
    expect(b.counts).toMatchObject({ newActions: 0, outstandingActions: 3 });
    expect(b.newRecordIds).toEqual([]);
    expect((await demoLatestCheckpoint("demo-evening")).id).toBe(b.checkpointId);
  });
});
