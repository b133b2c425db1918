// The triage engine's services for the frame and the other areas.
import { registerService } from "../app/plugins.js";
import { makeDefaultRules } from "./vocabulary.js";
import { useLiveMailPipeline } from "./pipeline.js";

registerService("triage", {
  // A fresh list on every read: callers change their copies freely.
  get defaultRules() {
    return makeDefaultRules();
  },
});

// The live pipeline for new mail, in place of the frame's stand-in that acts on nothing.
registerService("useMailPipeline", useLiveMailPipeline);
