// The mailbox area: the Inbox Cleaner and Activity tabs, the onboarding review step, the
// go-live greeting, and for the live pipeline the one mail-action dispatcher, the activity
// feed store and the reading of run modes.
import { registerService, registerSlot, registerView } from "../app/plugins.js";
import { GoLiveDialog } from "./GoLiveDialog.jsx";
import "./mailbox.css";
import { ActivityRow, ActivityView } from "./ActivityView.jsx";
import { InboxCleaner } from "./InboxCleaner.jsx";
import { WizardReviewStep } from "./WizardReviewStep.jsx";
import { adoptPageFeed, createActivityFeed, feedMessageKey, isGoneError, markHandled, noteOutcome, useActivityFeed } from "./activity-feed.js";
import { alreadyActedReason, currentMessageRecord, useMessageRecord } from "./message-record.js";
import { createMailActionDispatcher, dispatchMailAction, dispatchWithActivity, mailActionArgs, requestFieldsOf } from "./dispatch.js";
import { isLearning, runMode } from "./run-mode.js";
import { ACTIVITY_WORDS, activityItemOf, runMailWindows } from "./cleaner-plan.js";
import { createFetchReport, fetchEventRow, takeFetchTurn } from "./use-inbox-scan.js";
import { FetchFailures, FetchShortfalls, everyAccountFailed, mailLeftOut } from "./FetchFailures.jsx";
import { buildSavedScan, buildScanRecord, buildSubscriptionCandidates, decodeStoredScan, lastScanText, liveCandidatesOf, toClassificationStatus } from "./scan-records.js";

registerSlot("GoLiveDialog", GoLiveDialog);
registerSlot("ActivityRow", ActivityRow);
registerSlot("WizardReviewStep", WizardReviewStep);
// The inboxes a scan could not read, or read only in part, as the Cleaner shows them.
registerSlot("FetchFailures", FetchFailures);
registerSlot("FetchShortfalls", FetchShortfalls);
registerView("inboxCleaner", InboxCleaner, {
  props: [
    "isActive", "accounts", "accountAliases", "rules", "customRules", "allowlist", "blockedSenders", "syncedContacts", "modelConfig",
    "unsubscribeProtection", "unsubscribedSenders", "settings", "activity", ["onRecordActivityItems", "onAddActivity"],
    "onSaveUnsubscribeProtection", "beginSidebarActivity", "onRegisterRunState",
    // Refinements from the explain dialog.
    "onAddCustomRule", "onUpdateCustomRule", "onDeleteCustomRule", "onUpdateRule", "onAddToAllowlist", "onRemoveFromAllowlist",
    "onAddToBlockedSenders", "onRemoveFromBlockedSenders", "onAddToUnsubscribeProtection", "onRemoveFromUnsubscribeProtection",
    "onSaveSettings", "onNavigateToModel",
  ],
});
registerView("activity", ActivityView, {
  props: [
    "isActive", "activity", "accounts", "accountAliases", "modelConfig", "rules", "customRules", "allowlist", "blockedSenders",
    "unsubscribeProtection", "settings", "markAsReadDefault", "markAsReadNoMatterWhat", "onUpdateActivityItem", "onClearActivity",
    "onNavigateToRules", "onNavigateToModel", "onNavigateToAccounts", "beginSidebarActivity",
    // Refinements from an item's detail.
    "onAddCustomRule", "onUpdateCustomRule", "onDeleteCustomRule", "onUpdateRule", "onAddToAllowlist", "onRemoveFromAllowlist",
    "onAddToBlockedSenders", "onRemoveFromBlockedSenders", "onAddToUnsubscribeProtection", "onRemoveFromUnsubscribeProtection",
    "onSaveSettings",
  ],
});

registerService("mailbox", {
  createActivityFeed,
  useActivityFeed,
  // Settling the learning backlog when a view acts on mail.
  markHandled,
  adoptPageFeed,
  // The one record per message of what was decided and done: every acting path takes the
  // message in it right before acting (`messageRecord().claim(ref, by)`, in the same step as
  // its check) and writes its outcome to it (or gives the claim back with `release`).
  messageRecord: currentMessageRecord,
  useMessageRecord,
  noteOutcome,
  alreadyActedReason,
  // How the feed names the message an item or record is about (null: none).
  feedMessageKey,
  isGoneError,
  // The activity item of what a view did to a scanned message ({id} in extras names the view).
  activityItemOf,
  // Several mail actions at once within each account's limits, as the Cleaner's apply sends.
  runMailWindows,
  // The item fields of a mail action done by a view, for `markHandled`.
  handledFieldsFor: (ruleAction, folder) => ({ action: ACTIVITY_WORDS[ruleAction] ?? "archived", folder: folder || undefined, error: undefined }),
  createMailActionDispatcher,
  dispatchMailAction,
  dispatchWithActivity,
  mailActionArgs,
  requestFieldsOf,
  isLearning,
  runMode,
  // Scan records for the Subscriptions view, the Dropzone and the calibration review.
  buildScanRecord,
  buildSavedScan,
  buildSubscriptionCandidates,
  // The subscription candidates the message record and the account list still leave.
  liveCandidatesOf,
  // What a "Last scan" card says of the scan it shows.
  lastScanText,
  toClassificationStatus,
  // The page's one-native-inbox-fetch-at-a-time gate, for scans outside this area.
  takeFetchTurn,
  // How a scan reads the fetch events: the rows, and the inboxes not read or read in part.
  fetchEventRow,
  createFetchReport,
  everyAccountFailed,
  mailLeftOut,
  decodeStoredScan,
});
