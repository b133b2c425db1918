// How much a message looks like subscription or bulk mail: list headers and marketing
// mailers raise the score, security, transactional and sensitive wording lowers it.
// Tables and weights are those of the native score; inputs come from the header map.

export const MARKETING_MAILERS = [
  "mailchimp",
  "hubspot",
  "marketo",
  "klaviyo",
  "constant contact",
  "sendgrid",
  "sailthru",
  "iterable",
  "customer.io",
  "salesforce marketing",
  "braze",
  "campaign monitor",
  "drip",
  "active campaign",
];

// Sending (bounce) domains of bulk mail services, matched as substrings of the
// Return-Path. The last two rows hold a row above, so they change no outcome.
export const BULK_SENDER_DOMAINS = [
  "mailchimp.com",
  "mcsv.net",
  "sendgrid.net",
  "amazonses.com",
  "mailgun.org",
  "sparkpostmail.com",
  "constantcontact.com",
  "mandrillapp.com",
  "hubspotemail.net",
  "exacttarget.com",
  "klaviyomail.com",
  "substack.com",
  "bounces.mailchimp.com",
  "us-east-1.amazonses.com",
];

export const SECURITY_PHRASES = [
  "verification code",
  "login attempt",
  "suspicious activity",
  "password reset",
  " mfa ",
  " 2fa ",
  "one-time code",
  "one-time password",
  "two-factor",
  "authenticate your",
  "confirm your identity",
];

export const TRANSACTIONAL_PHRASES = [
  "receipt",
  "invoice",
  "order confirmation",
  "shipping update",
  "tracking number",
  "your order",
  "order #",
  "order number",
  "payment confirmation",
  "purchase confirmation",
];

export const SENSITIVE_PHRASES = [
  "patient portal",
  "lab results",
  "court notice",
  "bank statement",
  "tax document",
  "account statement",
  "medical record",
  "prescription",
];

const BODY_WINDOW = 5000;

const present = (headers, name) => typeof headers[name] === "string" && headers[name] !== "";
const holdsAny = (text, table) => table.some((row) => text.includes(row));

// headers: lower-case name to value; subject: decoded; body: trimmed body text.
export function subscriptionScore(headers, subject, body) {
  const h = headers ?? {};
  let score = 0;
  if (present(h, "list-unsubscribe")) score += 50;
  if (present(h, "list-id")) score += 40;
  if (["bulk", "list", "junk"].includes(String(h.precedence ?? "").toLowerCase())) score += 30;
  if (present(h, "feedback-id")) score += 20;
  const autoSubmitted = String(h["auto-submitted"] ?? "").toLowerCase();
  if (autoSubmitted.includes("auto-generated") || autoSubmitted.includes("auto-replied")) score += 10;
  const mailer = String((Object.hasOwn(h, "x-mailer") ? h["x-mailer"] : h["user-agent"]) ?? "").toLowerCase();
  if (holdsAny(mailer, MARKETING_MAILERS)) score += 10;
  if (holdsAny(String(h["return-path"] ?? "").toLowerCase(), BULK_SENDER_DOMAINS)) score += 20;

  const texts = [String(subject ?? "").toLowerCase(), String(body ?? "").toLowerCase().slice(0, BODY_WINDOW)];
  const either = (table) => texts.some((t) => holdsAny(t, table));
  if (either(SECURITY_PHRASES)) score -= 100;
  if (either(TRANSACTIONAL_PHRASES)) score -= 60;
  if (either(SENSITIVE_PHRASES)) score -= 80;
  return score;
}
