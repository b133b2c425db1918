// The analytics area in the frame: the Analytics tab, the recording of the activity list,
// product analytics behind the frame's services and its two consent controls, and the
// feedback form.
import { registerService, registerSlot, registerView } from "../app/plugins.js";
import { AnalyticsView } from "./AnalyticsView.jsx";
import { useActivityRecording } from "./recording.js";
import { initAnalytics, trackEvent, trackFilteringEnabled } from "./product-analytics.js";
import { AnalyticsConsentDialog, AnalyticsOptInSwitch } from "./ConsentControls.jsx";
import { FeedbackForm } from "../help/FeedbackForm.jsx";
import "./analytics.css";

export function registerAnalyticsArea() {
  registerView("analytics", AnalyticsView, { props: ["accounts", "isActive", "demoMode"] });
  registerService("useActivityRecording", useActivityRecording);
  registerService("trackEvent", trackEvent);
  registerService("trackFilteringEnabled", trackFilteringEnabled);
  registerService("startProductAnalytics", initAnalytics);
  registerSlot("AnalyticsConsentDialog", AnalyticsConsentDialog);
  registerSlot("AnalyticsOptInSwitch", AnalyticsOptInSwitch);
  registerSlot("FeedbackForm", FeedbackForm);
}

registerAnalyticsArea();
