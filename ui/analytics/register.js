// The analytics area in the frame: the Analytics tab, the recording of the activity list,
// and product analytics behind the frame's services with its two consent controls.
import { registerService, registerSlot, registerView } from "../app/plugins.js";
import { AnalyticsView } from "./AnalyticsView.jsx";
import { useActivityRecording } from "./recording.js";
import { initAnalytics, trackEvent, trackFilteringEnabled } from "./product-analytics.js";
import { AnalyticsConsentDialog, AnalyticsOptInSwitch } from "./ConsentControls.jsx";
import "./analytics.css";

export function registerAnalyticsArea() {
  registerView("analytics", AnalyticsView, { props: ["accounts", "isActive", "demoMode"] });
  registerService("useActivityRecording", useActivityRecording);
  registerService("trackEvent", trackEvent);
  registerService("trackFilteringEnabled", trackFilteringEnabled);
  registerService("startProductAnalytics", initAnalytics);
  registerSlot("AnalyticsConsentDialog", AnalyticsConsentDialog);
  registerSlot("AnalyticsOptInSwitch", AnalyticsOptInSwitch);
}

registerAnalyticsArea();
