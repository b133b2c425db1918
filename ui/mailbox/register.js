// The mailbox area: the go-live greeting after onboarding, and for the live pipeline the
// one mail-action dispatcher, the activity feed store and the reading of run modes.
import { registerService, registerSlot } from "../app/plugins.js";
import { GoLiveDialog } from "./GoLiveDialog.jsx";
import "./mailbox.css";
import { createActivityFeed, useActivityFeed } from "./activity-feed.js";
import { createMailActionDispatcher, dispatchMailAction, mailActionArgs, requestFieldsOf } from "./dispatch.js";
import { isLearning, runMode } from "./run-mode.js";

registerSlot("GoLiveDialog", GoLiveDialog);

registerService("mailbox", {
  createActivityFeed,
  useActivityFeed,
  createMailActionDispatcher,
  dispatchMailAction,
  mailActionArgs,
  requestFieldsOf,
  isLearning,
  runMode,
});
