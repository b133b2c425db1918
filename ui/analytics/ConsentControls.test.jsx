import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AnalyticsConsentDialog, AnalyticsOptInSwitch } from "./ConsentControls.jsx";
import { CONSENT_KEY, DISTINCT_ID_KEY, resetProductAnalyticsForTests, setAnalyticsClientLoader } from "./product-analytics.js";

beforeEach(() => {
  resetProductAnalyticsForTests();
  setAnalyticsClientLoader(() => new Promise(() => {})); // never loads: no client needed here
});
afterEach(() => setAnalyticsClientLoader(null));

describe("consent controls", () => {
  it("the dialog ignores Escape, also for the handlers behind it, and stores the choice before telling the wizard", () => {
    const behind = vi.fn();
    window.addEventListener("keydown", behind);
    const decided = [];
    render(<AnalyticsConsentDialog onDecided={(v) => decided.push([v, localStorage.getItem(CONSENT_KEY)])} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(behind).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog", { name: "Help improve Tovrand?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "No thanks" }));
    fireEvent.click(screen.getByRole("button", { name: "Share anonymous usage" }));
    expect(decided).toEqual([
      [false, "disabled"],
      [true, "enabled"],
    ]);
    window.removeEventListener("keydown", behind);
  });

  it("the switch shows the anonymous id while on and follows choices made elsewhere", () => {
    render(<AnalyticsOptInSwitch />);
    const sw = screen.getByRole("switch", { name: "Enable anonymous product analytics" });
    expect(sw.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(sw);
    const id = localStorage.getItem(DISTINCT_ID_KEY);
    expect(screen.getByTestId("analytics-distinct-id").textContent).toBe(id);
    fireEvent.click(screen.getByRole("switch", { name: "Disable anonymous product analytics" }));
    expect(screen.queryByTestId("analytics-distinct-id")).toBeNull();
    // A choice made in the dialog reaches the switch through the window event.
    render(<AnalyticsConsentDialog onDecided={() => {}} />);
    act(() => fireEvent.click(screen.getByRole("button", { name: "Share anonymous usage" })));
    expect(screen.getByRole("switch", { name: "Disable anonymous product analytics" }).getAttribute("aria-checked")).toBe("true");
  });
});
