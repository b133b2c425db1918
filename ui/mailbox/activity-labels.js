// How an activity item reads: its action's label, preview label and badge colour, the
// account it belongs to, and its badge and status texts.
import { accountEmailFor } from "../app/account-names.js";
import { readableError } from "../app/errors.js";

export const ACTION_STYLES = Object.freeze({
  archived: { label: "Archived", preview: "Would archive", colour: "orange" },
  trashed: { label: "Trashed", preview: "Would trash", colour: "red" },
  moved: { label: "Moved", preview: "Would move", colour: "teal" },
  quarantined: { label: "Quarantined", preview: "Would quarantine", colour: "violet" },
  labeled: { label: "Labeled", preview: "Would label", colour: "sky" },
  unsubscribing: { label: "Unsubscribing", preview: "Would unsubscribe", colour: "amber" },
  unsubscribed: { label: "Unsubscribed", preview: "Would unsubscribe", colour: "cyan" },
  allowed: { label: "Allowed", preview: null, colour: "green" },
  error: { label: "Error", preview: null, colour: "red" },
  summary: { label: "Inbox Cleaner", preview: null, colour: "gray" },
  label: { label: "Read", preview: "Would mark read", colour: "blue" },
  auto_replied: { label: "Auto-replied", preview: null, colour: "indigo" },
});
const FILE_ACTIONS = new Set(["archived", "trashed", "moved", "quarantined", "labeled", "label"]);

export const styleOf = (action) => ACTION_STYLES[action] ?? { label: String(action ?? ""), preview: null, colour: "gray" };
export const isPreview = (item) => item?.previewed === true && !!styleOf(item.action).preview;
export const chipColour = (action) => (FILE_ACTIONS.has(action) ? styleOf(action).colour : "pink");

// "Inbox Cleaner" for the page's own summary items; the address the mail went to for a
// scanner's item (a subscription run covers every inbox, so it has no one account); else
// the account's e-mail, else the e-mail the aliases keep for a removed account; else null
// (shown "Unknown account").
export function accountEmailOf(item, accounts, accountAliases) {
  if (item?.accountId === "__system__") return "Inbox Cleaner";
  if (item?.accountId === "scanner") return String(item.to ?? "").trim() || "Subscriptions scan";
  return accountEmailFor(item?.accountId, accounts, accountAliases);
}

export function badgeText(item) {
  const s = styleOf(item?.action);
  const folder = item?.folder;
  let text;
  if (isPreview(item)) {
    if (item.action === "moved" && folder) text = `Would move to ${folder}`;
    else if (item.action === "labeled" && folder) text = `Would label "${folder}"`;
    else text = s.preview;
    return text;
  }
  if (item?.action === "moved" && folder) text = `Moved to ${folder}`;
  else if (item?.action === "labeled" && folder) text = `Labeled "${folder}"`;
  else if (item?.action === "trashed" && item.unsubscribeFailureReason) text = "Unsubscribe failed → Trashed";
  else if (item?.action === "allowed" && item.unsubscribeSkippedReason) text = "Unsubscribe skipped";
  else if (item?.action === "allowed" && item.skippedReason) text = "Skipped";
  else text = s.label;
  if (item?.autoReplied) return `${text} + Autoresponded`;
  return item?.autoReplyError ? `${text} + Auto-reply failed` : text;
}

// The action's status, followed by a failed automatic reply's error and a briefing record
// the native side refused, when there were any.
export function statusLine(item) {
  const parts = [actionStatusLine(item)];
  if (item?.autoReplyError && !isPreview(item)) parts.push(`Auto-reply failed: ${readableError(item.autoReplyError)}`);
  if (item?.briefingError) parts.push(`Not saved for briefings: ${readableError(item.briefingError)}`);
  const shown = parts.filter(Boolean);
  return shown.length > 0 ? shown.join(" · ") : null;
}

function actionStatusLine(item) {
  if (isPreview(item)) return "Learning mode · not applied";
  switch (item?.action) {
    case "summary":
      return "Inbox Cleaner run completed";
    case "unsubscribing":
      return "Automation in progress";
    case "unsubscribed":
      return "Unsubscribe completed";
    case "trashed":
      return item.unsubscribeFailureReason ? readableError(item.unsubscribeFailureReason) : null;
    case "allowed":
      // A message let through whose follow-up (a mark as read) failed says so.
      if (item.error) return readableError(item.error);
      if (item.unsubscribeSkippedReason) return readableError(item.unsubscribeSkippedReason);
      return item.skippedReason || null;
    default:
      return null;
  }
}

// The provider of the account an item belongs to: the current account with its id, else the
// current account with the e-mail the aliases keep for it; null when neither is known.
export function providerOf(item, accounts, accountAliases) {
  const list = accounts ?? [];
  const current = list.find((a) => a?.id === item?.accountId);
  if (current?.provider) return current.provider;
  const alias = accountAliases?.[item?.accountId];
  return (alias && list.find((a) => a?.email === alias)?.provider) || null;
}

// Where "open the message" goes for an item, chosen by its account's provider: Gmail's web
// client on the message id, Outlook's on the message's Graph id, the iCloud Mail web app.
// Null when the provider is unknown or the provider needs a message id the item lacks.
export function webClientLinkOf(item, accounts, accountAliases) {
  const id = typeof item?.messageId === "string" ? item.messageId.trim() : "";
  switch (providerOf(item, accounts, accountAliases)) {
    case "gmail":
      return id ? { label: "Open in Gmail", url: `https://mail.google.com/mail/u/0/#all/${encodeURIComponent(id)}` } : null;
    case "outlook":
      return id ? { label: "Open in Outlook", url: `https://outlook.office.com/mail/deeplink/read/${encodeURIComponent(id)}` } : null;
    case "icloud":
      return { label: "Open in iCloud Mail", url: "https://www.icloud.com/mail" };
    default:
      return null;
  }
}
