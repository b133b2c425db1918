// The briefing area's view, slot and services: the Briefings tab, the discovery card of the
// Accounts page, the hooks the live mail pipeline calls, the scheduler the root mounts and
// the category labels shared with the activity feed and the dropzone.
import { registerService, registerSlot, registerView } from "../app/plugins.js";
import "./briefings.css";
import { BriefingsDiscoveryCard, BriefingsPage } from "./BriefingsPage.jsx";
import {
  briefingMessageKey,
  briefingOutcomesForResults,
  buildBriefingRecord,
  maybeCaptureBriefingBody,
  maybeExtractBriefingSignals,
  recordBriefingActionOutcome,
  recordBriefingForDecision,
} from "./capture.js";
import { briefingScheduleGate } from "./generate.js";
import { useBriefingScheduler } from "./scheduler.js";
import { categoryLabel } from "./labels.js";

registerView("briefings", BriefingsPage, {
  props: [
    "focusRequest",
    "generatedSignal",
    ["provider", "modelProvider"],
    "modelConfig",
    "accountAliases",
    "accountProviderInfo",
    "demoMode",
  ],
});
registerSlot("BriefingsDiscoveryCard", BriefingsDiscoveryCard);
registerService("briefingCapture", {
  briefingMessageKey,
  briefingScheduleGate,
  buildBriefingRecord,
  recordBriefingForDecision,
  maybeExtractBriefingSignals,
  maybeCaptureBriefingBody,
  recordBriefingActionOutcome,
  briefingOutcomesForResults,
});
registerService("useBriefingScheduler", useBriefingScheduler);
registerService("categoryLabel", categoryLabel);
