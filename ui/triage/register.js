// The triage engine's services for the frame and the other areas.
import { registerService } from "../app/plugins.js";
import { makeDefaultRules } from "./vocabulary.js";

registerService("triage", {
  // A fresh list on every read: callers change their copies freely.
  get defaultRules() {
    return makeDefaultRules();
  },
});
