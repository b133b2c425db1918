// The vocabulary of automatic replies shared by the triage decision and the settings:
// default text, categories, confidence floor, and the senders that must never be answered.
import { stripQuotedStrings } from "../mail/addresses.js";
import { launchGlobals } from "../app/launch-globals.js";
import { angledInsides } from "../mail/header-address.js";

export const DEFAULT_AUTO_REPLY_TEMPLATE =
  "Thanks for reaching out. I use Tovrand to automatically filter cold outreach, so your message was triaged out of my inbox. I'm not taking unsolicited pitches and won't be following up. Please consider this a polite no, and remove me from any further sequences.";

export const DEFAULT_AUTO_REPLY_CATEGORIES = Object.freeze(["cold_email"]);
export const AUTO_REPLY_CONFIDENCE_FLOOR = 90;
export const AUTO_REPLY_CATEGORY_CHOICES = Object.freeze([
  "cold_email",
  "recruiter",
  "fundraising",
  "conference_spam",
  "affiliate_marketing",
]);
export const AUTO_REPLY_CATEGORY_LABELS = Object.freeze({
  cold_email: "Cold outreach",
  recruiter: "Recruiters",
  fundraising: "Fundraising",
  conference_spam: "Conference invites",
  affiliate_marketing: "Affiliate / partner",
});
export const PAGE_AUTO_REPLY_DAILY_CAP = 50;
export const AUTO_REPLY_CAP_PREFIX = "auto_reply_cap:";
export const AUTO_REPLY_DEDUPE_PREFIX = "auto_reply_dedupe:";

// The footer line of every reply; the same text as the native message's plain footer.
export function autoReplyFooterText() {
  return `Sent automatically on my behalf by Tovrand. Smarter inbox triage at ${launchGlobals().websiteBase}`;
}

export const NON_REPLYABLE_LOCAL_PART =
  /(^|[._-])(no[._-]?reply|do[._-]?not[._-]?reply|donotreply|mailer[._-]?daemon|postmaster|bounce[s]?|notification[s]?|no[._-]?response|auto[._-]?reply|unsubscribe)([._-]|\+|$)/;

export function categoryLabel(category) {
  return AUTO_REPLY_CATEGORY_LABELS[category] ?? category;
}

// The address to answer: the first bracketed address outside quoted names, else the text
// before the first comma; trimmed and lower-cased.
export function autoReplyAddress(from) {
  const text = stripQuotedStrings(from);
  const bracketed = angledInsides(text)[0];
  const picked = bracketed ?? text.split(",")[0];
  return picked.trim().toLowerCase();
}

export function isNonReplyableAddress(from) {
  const address = autoReplyAddress(from);
  const at = address.indexOf("@");
  if (at <= 0) return false;
  return NON_REPLYABLE_LOCAL_PART.test(address.slice(0, at));
}
