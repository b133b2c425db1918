// The vocabulary the whole triage engine shares: the categories and the text that
// describes each one to the model, the unsubscribe-eligible categories, the activity
// words of the rule actions and the local-storage keys of the triage state, with the rule
// vocabulary (built-in rules, rule actions, the global triage settings) re-exported from
// the rules folder. Data and two small normalisers only.
import { logDebug } from "./model-calls.js";

export {
  ACTION_LABELS,
  DEFAULT_CUSTOM_RULE_THRESHOLD,
  DEFAULT_TRIAGE_SETTINGS,
  RULE_ACTIONS,
  makeDefaultRules,
} from "../rules/vocabulary.js";

// Listed to the model in this order. Each description is one line.
export const CATEGORIES = Object.freeze([
  {
    id: "cold_email",
    description: `unsolicited sales or prospecting outreach from someone the recipient has no prior relationship with; cold emails are routinely disguised with personal-sounding openers ("Hi [name], I came across your company...", "Loved what you're building", "Quick question for you"). DO NOT let a warm greeting override the structural signals below; classify as cold_email if ANY of these are present: (1) pitches a product, service, capability, or outcome ("we help companies like yours", "cut your CAC", "generate more pipeline"); (2) ends with a CTA for a meeting, call, demo, or reply ("would you be open to a 15-minute call?", "happy to show you how"); (3) sender represents a vendor, agency, or service company in their signature; (4) includes a risk reversal or guarantee ("if we miss the target we work for free"); (5) uses researched flattery to manufacture familiarity ("I noticed you recently...", "I saw your post on LinkedIn"); (6) the email contains an Unsubscribe link, opt-out language ("No longer interested in these messages?"), or the In-Reply-To header references the sender's own prior outreach (self-bumped thread); a vague or technical-sounding subject does not lower confidence if the body contains any of these signals`,
  },
  {
    id: "newsletter",
    description:
      "recurring content the recipient opted into: a periodical newsletter, content digest, roundup, or blog/subscription update sent on a regular cadence (a List-Id header or visible unsubscribe footer is a strong signal); the primary purpose is delivering content rather than pushing a single promotion or offer; prefer marketing over newsletter when the email centers on one sale, discount, or product announcement rather than ongoing editorial content",
  },
  {
    id: "marketing",
    description:
      "promotional or announcement email from a brand or company the recipient already has a relationship with (signed up, purchased, or subscribed): sales, discounts, product launches, event invites, or re-engagement offers; NEVER classify as marketing if the sender is doing unsolicited prospecting with no prior relationship, asks for a meeting/call/demo, or uses researched flattery to fake familiarity; that is cold_email regardless of how polished or brand-like it looks",
  },
  {
    id: "spam",
    description: `unsolicited malicious, deceptive, or fraudulent email. REQUIRE a concrete malicious signal to choose this category: a sending domain that does not match the brand it claims, credential-harvesting language, a dangerous attachment, implausible financial bait, or deliberate obfuscation. A legitimate transactional email is NOT spam merely because it mentions an order, invoice, bill, payment, delivery, refund, or account activity, or because it has little body text: a genuine receipt, bill, or order confirmation is commerce, a delivery update is shipping, a statement or account notice is finance, a login code or account alert from the real service is security_alert, and a patient-portal notice is health. Classify as spam if ANY of these are present: (1) PHISHING: the display name claims a known company (Apple, PayPal, Amazon, Microsoft, Google, Netflix, Chase, a bank) but the sending domain is unrelated, a consumer mailbox (e.g. gmail.com, outlook.com, yahoo.com, proton.me), or a lookalike (e.g. paypa1-billing.com, appleid-verify-center.net). The defining tell is the DOMAIN MISMATCH, not the wording: the same sign-in, code, or alert language sent from the brand's own domain, one of its subdomains, or a known email/SaaS provider it sends through is a genuine security_alert, NOT spam; (2) MALWARE DELIVERY: an attachment with a dangerous extension (.exe, .scr, .js, .vbs, .bat, .cmd, .ps1, .hta, .msi, .iso, .img), usually behind an invoice, payment, or shipping lure ("see attached invoice", "your parcel could not be delivered"); (3) SCAMS: implausible financial bait such as cryptocurrency investment offers, "you have a pending refund", wire transfer or ACH requests from unknown senders, fake purchase confirmations meant to make you call a number, or gift card demands, and fake security alerts from unrelated domains; (4) HIGH-CONFIDENCE JUNK: links to raw IP addresses, lookalike or typosquat sender domains, ASCII substitutions ("V1agra, fr33"), and Unicode homoglyphs or mixed-script brand names written with Cyrillic, Greek, Cherokee, or other lookalike letters; a fake login alert from a foreign domain is phishing and belongs here, NOT in security_alert; (5) IMAGE-ONLY EVASION: an image-only or low-text email is spam ONLY when the SENDER is also suspicious (a consumer mailbox, or a display name that does not match the sending domain); a mismatch is NOT suspicious when the domain is a billing, invoicing, field-service, scheduling, CRM, patient-portal, or email-delivery platform that businesses send through (e.g. squareup.com, jobber.com, housecallpro.com, acuityscheduling.com, hubspotemail.net, updox.com, sendgrid.net, mailgun.org) or a privacy-relay domain (e.g. privaterelay.appleid.com); classify such mail by CONTENT (commerce, health, calendar, shipping), never as impersonation; (6) EMPTY-BODY PERSON IMPERSONATION: an email with no readable text and no image (the "Spam signals" line says "Empty body" and/or "Display name/address mismatch") from a human display name that does not correspond to the sending address, or from a consumer mailbox, often with a reply-bait "Re: ..." subject that echoes the name, is spam (phishing); (7) MASS CLOUD-DOC SHARE ABUSE: a document-share notification blasted to many visible, unrelated recipients with only the default "I've shared an item with you" / "It's not an attachment" body is spam even though the sending service is legitimate; do NOT default to unknown merely because there is no body text to read. DO NOT classify as spam if the email is cold sales outreach, a newsletter, a marketing email, a routine invoice/receipt/bill or order confirmation from the biller's or merchant's own legitimate domain with no attachment lure or sender/domain mismatch (that is commerce), or a patient-portal, medical-records, or 'new secure message' notification from a healthcare provider or portal (that is health, even when it has little body text and asks you to log in to view it). Use those categories instead`,
  },
  {
    id: "personal",
    description: `genuine email from someone the recipient already knows. A colleague, friend, business contact with an existing relationship, or anyone replying to a prior conversation; a meeting invitation, RSVP, or scheduling message belongs in calendar, not personal, even from a known contact; NEVER classify as personal if the sender is pitching a product/service, asking for a meeting from a cold position, or using researched flattery to create the appearance of familiarity. That is cold_email regardless of how warm the greeting sounds; NEVER classify as personal if the email contains an Unsubscribe link or opt-out language ("No longer interested in these messages?"), or if "Heuristic signals" flags a self-bumped thread`,
  },
  {
    id: "family",
    description: `communication about the recipient's family, household, or children rather than the recipient's own work or accounts: a school, teacher, principal, counselor, PTA/PTO, or education/parent portal (ParentSquare, PowerSchool, Blackbaud, Montessori); a child's sports team, swim/dive club, camp, lessons, scouts, or youth/community program; family-account and parental-control digests (e.g. a Google Family Link "weekly activity report", a child's app/account activity summary); and household and kids' logistics, permission slips, and reminders. Applies whether the message is one-to-one or a mass send. Prefer family over personal for school/kids/activity content even from a known contact or a one-to-one reply from a teacher, coach, or another parent about the recipient's child; over newsletter for a school's or team's recurring bulletin; and over marketing for a child's program update. But a specific dated event, cancellation, reschedule, or RSVP is calendar (even for a kids' activity), and a clinical/medical message about a child's care is health`,
  },
  { id: "recruiter", description: "job recruiter or headhunter outreach" },
  { id: "fundraising", description: "nonprofit or political fundraising solicitation" },
  { id: "conference_spam", description: "conference invitation or academic event marketing" },
  { id: "affiliate_marketing", description: "affiliate, partner, or referral marketing" },
  { id: "fake_personalization", description: "AI-generated email with artificial or scripted personalization" },
  {
    id: "commerce",
    description: `purchase receipt, order confirmation, payment confirmation, payment receipt, bill-pay confirmation, invoice, or billing statement sent directly by a merchant, retailer, online store, utility, service provider, subscription service, or government/municipal biller confirming a specific transaction or payment; this holds even when it comes from a no-reply address or from a billing or invoicing portal the biller uses (e.g. a utility's bill sent through paymentus.com, a contractor's invoice through squareup.com or jobber.com); ALSO includes peer-to-peer / personal payment confirmations from a payments app (Venmo, PayPal, Zelle, Cash App, Apple Cash): money sent, received, or requested with an amount; ALSO includes a card issuer's or bank's notice about ONE specific purchase, charge, or card transaction ("a $42.10 charge at a merchant", "card-not-present transaction", a declined purchase, a refund of one order); use finance ONLY for account-LEVEL activity not tied to a single purchase. Commerce REQUIRES a specific transaction: money charged, a bill issued or paid, or an order placed. An email that only manages the payment instrument itself, with no amount and no purchase, is finance`,
  },
  {
    id: "shipping",
    description:
      "package tracking update, shipping confirmation, or delivery notice: a 'shipped', 'out for delivery', 'delivered', 'arriving', 'on its way', or 'your order has arrived' message. A shipment or delivery-status update is shipping even when it repeats the order number or lists the items purchased. Shipping REQUIRES the package to have actually moved or been handed to a carrier. An email about an order that has NOT yet shipped is commerce, not shipping, even when it mentions delivery: 'your order is ready to ship', 'preparing your order', 'we are getting your order ready', a tracking number issued before dispatch, or an order/booking confirmation that merely states an estimated arrival date or time ('will arrive at approximately 8:45pm', 'expected by Friday'). Use commerce (not shipping) for the original purchase receipt or order confirmation and for any pre-dispatch status, and shipping only once the shipment is in transit, out for delivery, delayed, or delivered",
  },
  {
    id: "security_alert",
    description: `account security notice sent by the service itself: one-time or temporary codes ("use code 123456 to log in", a temporary password), login alerts, new or unrecognized device sign-ins, suspicious-activity warnings, and confirmations that the account's credentials changed (password, email address, phone number, or recovery info changed; account recovered, reactivated, or deleted); ALSO a change to a device- or account-PROTECTION setting that weakens the recipient's security ("Find My has been disabled", "two-step verification was turned off", "a recovery email was removed"); and data-breach or dark-web exposure notices. A brief but genuine OTP, login code, or account-credential-change notice is security_alert, NOT spam, unless the sending domain clearly mismatches the claimed brand. CRITICAL: this category is ONLY for genuine alerts where the sending domain actually belongs to the service being referenced. An alert that claims a brand but comes from an unrelated domain, a consumer mailbox (gmail.com, outlook.com, yahoo.com), an unrelated organisation's or a government domain, or a lookalike domain (e.g. accounts-google.security-check.net) is spam (phishing), NOT security_alert; you MUST confirm sender legitimacy before choosing this category; when the sender does not match the claimed service, prefer spam. Certificate revocation or expiry notices, OAuth client or app-permission notices, and developer-platform API-key or security-configuration messages are dev_notifications, NOT security_alert`,
  },
  { id: "travel", description: "flight booking, hotel reservation, car rental confirmation, boarding pass, or travel itinerary" },
  {
    id: "finance",
    description: `bank, credit card, or brokerage ACCOUNT-level notice NOT tied to a single purchase: balance or statement summaries ("your statement is ready"), weekly account snapshots, transaction-history statements, deposit, direct-deposit, or payout notices, a new card or account issued or activated, a card added to or removed from a digital wallet (Apple Pay, Google Wallet), which is card MANAGEMENT and therefore finance NOT commerce because no purchase occurred; application, verification, and enrollment status (a bank or card application update, a request for documents, a business-entity or merchant verification result such as "your business is verified" or "verification is in review", an onboarding notice, or an agreement accepted while connecting a financial account), all of which are finance NOT legal; loyalty or rewards enrollment tied to an account, low-balance alerts, and brokerage trade confirmations and portfolio updates (e.g. American Express, Chase, Citi, Fidelity, Shopify Balance, Venmo or PayPal business accounts). A brokerage trade confirmation is investment-account activity (finance), NOT a merchant purchase (commerce). A notice about one specific card transaction, and a peer-to-peer payment confirmation, are commerce. Prefer finance for account-level summaries, payouts, statements, and application/verification status over unknown or commerce`,
  },
  {
    id: "legal",
    description:
      "legal, policy, or official-document notice: updates to terms of service, legal agreements, or a privacy policy; contracts and e-signature requests (DocuSign); regulatory, compliance, or official government/agency correspondence (e.g. passport or visa notices, tax-authority letters, court or subpoena notices). The defining trait is a change to, or action on, the recipient's legal terms, rights, or official documents, not a purchase or a security code. Legal does NOT claim routine account onboarding: a welcome or 'thanks for registering' message, an enrollment or re-enrollment request, a business-entity or merchant verification result ('your business is verified', 'verification is in review'), or a confirmation that the recipient accepted a service's agreement while connecting an account. Those are about the recipient's ACCOUNT with the provider, so classify them by the provider (a bank, card issuer, brokerage, or payments/business platform makes it finance; a developer platform makes it dev_notifications). Choose legal only when the terms themselves are changing or a legal/official document requires action. Prefer legal over unknown for terms/policy/agreement updates, and over marketing when the email is a legal notice rather than a promotion",
  },
  {
    id: "health",
    description:
      "healthcare or medical communication tied to the recipient's care: patient-portal messages, new medical records or lab/test results, appointment reminders or scheduling, prescription and pharmacy notifications (refill ready, medication on hold), and provider or insurer messages about treatment or coverage (e.g. from a clinic, hospital, pharmacy, or patient-portal service such as Updox, MyChart, hims). A 'new secure message', 'new records available', or 'new message from your care team' notification from a clinic, hospital, pharmacy, or patient portal is health even when it has little readable body and asks you to log in to a portal to read it; this is NOT spam. The defining trait is protected health / medical-care content. Prefer health over finance for medical-bill or insurance-EOB notices, over unknown for portal/records notices, and over marketing when it concerns the recipient's own care rather than a health-product promotion",
  },
  {
    id: "social",
    description:
      "automated notification from a social network or community platform (LinkedIn, X/Twitter, Instagram, Facebook, Reddit, TikTok, YouTube, Discord, Nextdoor, Pinterest) about the recipient's profile or network: new followers or connections, connection/friend requests, comments, likes, reactions, mentions, tags, direct-message alerts, 'people you may know', 'you appeared in N searches', and 'what you missed' activity digests. The defining trait is a machine-generated alert from a social platform about social activity. Prefer social over marketing for platform activity alerts, and over personal because a platform sent it, not a person writing to you",
  },
  {
    id: "dev_notifications",
    description: `automated notification from a software-development, DevOps, or issue-tracking tool about code, builds, or infrastructure: pull-request, merge-request, issue, review, comment, and mention emails (GitHub, GitLab, Bitbucket), CI/CD results (GitHub Actions, CircleCI, Jenkins, Vercel, Netlify), monitoring and on-call alerts (Sentry, Datadog, PagerDuty, Grafana), dependency and security bots (Dependabot, Renovate, Snyk), certificate lifecycle notices (issued, expiring, revoked), OAuth app and permission notices, API-key, DNS, or security-configuration alerts from a developer platform, and project trackers (Jira, Linear, Asana, Trello). A subject tagged with a repository in brackets ('[owner/repo] Run failed: Release', '[owner/repo] Pull request opened') is dev_notifications regardless of how long or digest-like the body is, and regardless of whether the display name is a person's name (the code host sends under the actor's name from its own notification address, e.g. "Jane Doe" <noreply@gitlab.com>). A recurring build, deploy, or workflow-run report is a machine status notification, NOT a newsletter. Prefer dev_notifications over unknown, over newsletter for repeating run reports, over personal for notifications sent under a person's name, and over security_alert for certificate, OAuth-client, API-key, and security-configuration notices`,
  },
  {
    id: "calendar",
    description: `calendar or scheduling message: a meeting or event invitation (often with an .ics/iCalendar attachment or accept/decline/RSVP buttons), an invite response (accepted/declined/tentative), a reschedule or cancellation notice, or a scheduling-link request or booking confirmation (Google Calendar, Outlook Calendar, Calendly, Cal.com, Doodle, Acuity Scheduling). The defining trait is an invitation to, or a change to, a specific dated meeting or event. Prefer calendar over personal for a meeting invite or scheduling message even from a known contact, and over unknown for booking confirmations; a brand's webinar/event *promotion* with no personal invitation is marketing or conference_spam, not calendar`,
  },
]);

export const CATEGORY_IDS = Object.freeze(CATEGORIES.map((c) => c.id));
const VALID = new Set([...CATEGORY_IDS, "unknown"]);

// Not categories a model may answer: "unclassified" (the built-in pass produced none)
// and "blocked" (the activity feed's word for mail of blocked senders).
export const UNCLASSIFIED = "unclassified";
export const BLOCKED = "blocked";

export const ACTIVITY_ACTION_WORDS = Object.freeze({
  archive: "archived",
  trash: "trashed",
  move_to_folder: "moved",
  quarantine: "quarantined",
  label: "labeled",
});
export const ALLOWED_ACTION_WORD = "allowed";
export const PLANNED_ACTION_TYPES = Object.freeze([
  "trash",
  "archive",
  "quarantine",
  "move_to_folder",
  "label",
  "mark_as_read",
  "unsubscribe",
]);

const UNSUBSCRIBE_ELIGIBLE = new Set([
  "cold_email",
  "newsletter",
  "marketing",
  "spam",
  "recruiter",
  "fundraising",
  "conference_spam",
  "affiliate_marketing",
  "fake_personalization",
]);

export function isUnsubscribeEligible(category) {
  return UNSUBSCRIBE_ELIGIBLE.has(category);
}

export const TRIAGE_KEYS = Object.freeze({
  settings: "tovrand:settings",
  rules: "tovrand:rules",
  appliedPackIds: "tovrand:appliedPackIds",
  rulePackState: "tovrand:rulePackState",
  ruleOverrides: "tovrand:ruleOverrides",
  customRules: "tovrand:customRules",
  allowlist: "tovrand:allowlist",
  blockedDomains: "tovrand:blockedDomains",
  unsubscribeProtection: "tovrand:unsubscribeProtection",
  usageStats: "tovrand:usageStats",
  classificationPausedAccounts: "tovrand:classificationPausedAccounts",
  processedMessages: "tovrand:processedMessages",
  accountMetrics: "tovrand:accountMetrics",
  activity: "tovrand:activity",
  autoUnsubscribeCooldown: "tovrand:autoUnsubscribeCooldown",
});

// The model's category, or "unknown" (with a diagnostic line for an answer outside the
// vocabulary).
export function normalizeCategory(raw, subject, log = logDebug) {
  if (typeof raw !== "string") return "unknown";
  const value = raw.trim().toLowerCase();
  if (value === "") return "unknown";
  if (VALID.has(value)) return value;
  log(
    `[tovrand:classifier] category_off_vocabulary raw=${JSON.stringify(raw)} subject=${JSON.stringify(subject ?? "")} -> unknown`,
  );
  return "unknown";
}

export function normalizeConfidence(raw) {
  const n = raw === undefined || raw === null ? 0 : Number(raw);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}
