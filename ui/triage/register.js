// The triage engine's services for the frame and the other areas.
import { registerService } from "../app/plugins.js";
import { makeDefaultRules } from "./vocabulary.js";
import { callModelWithRetries, capBodyForModel, capBodyTextForBriefing, messageFingerprint } from "./model-calls.js";
import { newMarkerToken, untrustedMarkerWarning, wrapUntrusted } from "./prompts.js";

registerService("triage", {
  // Model access for the briefing area.
  callModelWithRetries, newMarkerToken, wrapUntrusted, untrustedMarkerNotice: untrustedMarkerWarning, messageFingerprint,
  preparePromptBody: capBodyForModel, prepareReadableBody: capBodyTextForBriefing,
  // A fresh list on every read: callers change their copies freely.
  get defaultRules() {
    return makeDefaultRules();
  },
});
