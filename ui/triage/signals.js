// Deterministic signals computed from a message's headers and body: spam and cold-outreach
// signals written into the classification prompt, the phishing pre-filter, mass
// document-share lures, the override that keeps plausible health, security and family mail
// out of the spam trash, the List-Id test, the recipient count and the raw attachment scan.
// The texts reach the model and the user's decision trace, so they are exact.

// ---- word lists -----------------------------------------------------------------------

export const SIGNAL_DANGEROUS_EXTENSIONS = Object.freeze([".exe", ".scr", ".js", ".vbs", ".bat", ".cmd", ".ps1", ".hta", ".iso", ".img", ".msi"]);
export const SPOOFED_BRAND_WORDS = Object.freeze(["apple", "paypal", "amazon", "microsoft", "google", "netflix", "chase", "bank", "wells fargo", "citibank"]);

// The large free mail services: mail from these is from a person's own mailbox.
export const CONSUMER_MAIL_DOMAINS = Object.freeze([
  "gmail.com",
  "googlemail.com",
  "yahoo.com",
  "outlook.com",
  "hotmail.com",
  "live.com",
  "msn.com",
  "aol.com",
  "icloud.com",
  "me.com",
  "proton.me",
  "protonmail.com",
]);

export const SUSPICIOUS_TLDS = Object.freeze([".top", ".xyz", ".click", ".work", ".zip", ".mov", ".shop"]);

// Patient-portal, practice-messaging and laboratory services that clinics send through.
export const HEALTH_PORTAL_DOMAINS = Object.freeze([
  "updox.com",
  "followmyhealth.com",
  "athenahealth.com",
  "healow.com",
  "nextmd.com",
  "intelichart.com",
  "patientfusion.com",
  "klara.com",
  "getweave.com",
  "solutionreach.com",
  "labcorp.com",
  "questdiagnostics.com",
]);

// Brands of the phishing test, in the order they are looked for, with the domains each
// legitimately sends from (their subdomains count too).
export const PHISHING_BRANDS = Object.freeze([
  ["robinhood", ["robinhood.com"]],
  ["apple", ["apple.com", "itunes.com", "apple.news"]],
  ["paypal", ["paypal.com", "paypal.co.uk", "paypal.de", "paypal-communications.com"]],
  ["amazon", ["amazon.com", "amazon.co.uk", "amazon.de", "amazon.ca", "amazon.fr", "amazon.co.jp", "amazonses.com", "amazonaws.com"]],
  ["microsoft", ["microsoft.com", "microsoftonline.com", "office.com", "office365.com", "azure.com", "xbox.com", "skype.com"]],
  ["google", ["google.com", "youtube.com", "withgoogle.com", "google.co.uk"]],
  ["netflix", ["netflix.com"]],
  ["chase", ["chase.com", "jpmorgan.com", "jpmorganchase.com"]],
  ["wells fargo", ["wellsfargo.com", "wellsfargoadvisors.com", "wf.com"]],
  ["citibank", ["citi.com", "citibank.com", "citicards.com"]],
  ["bank of america", ["bankofamerica.com", "bofa.com", "ml.com", "merrilledge.com"]],
  ["venmo", ["venmo.com"]],
  ["coinbase", ["coinbase.com"]],
  ["fidelity", ["fidelity.com", "fidelityinvestments.com", "fmr.com"]],
  ["schwab", ["schwab.com", "schwabbank.com"]],
]);

const HOMOGLYPH_SCRIPTS = [
  ["Latin", /\p{Script=Latin}/u],
  ["Cyrillic", /\p{Script=Cyrillic}/u],
  ["Greek", /\p{Script=Greek}/u],
  ["Cherokee", /\p{Script=Cherokee}/u],
  ["Armenian", /\p{Script=Armenian}/u],
];

// The document service's share notifications and its document links.
const SHARE_SENDER_DOMAIN = "google.com";
const SHARE_SENDER_PREFIX = "drive-shares";
const DOC_LINK_PREFIXES = [
  "https://docs.google.com/document/",
  "https://docs.google.com/spreadsheets/",
  "https://docs.google.com/presentation/",
];

// ---- patterns ---------------------------------------------------------------------------

const HEALTH_WORDS = /\b(health|clinic|medical|wellness|dental|orthodont\w*|pediatr\w*|hospital|pharmacy|patient|prescription|refill|lab results?|care team|mychart)\b/i;
const HEALTH_PHRASES = /\b(secure message|new records?|patient portal|log ?in to view|results?\s+(?:are\s+)?ready|medical records?|new message from)\b/i;
const SECURITY_PHRASES = /\b(verification code|one[-\s]?time (?:code|password|passcode)|passcode|2fa|two[-\s]?factor|otp|log ?in code|login code|sign[-\s]?in|signin|security alert|new (?:device|sign-?in)|unrecognized (?:device|sign-?in|login)|password reset|temporary password|use code\s*\d+|account was (?:recovered|deleted|reactivated)|email address (?:was )?(?:updated|changed|verified)|verify your email|find my (?:has been |was )?(?:disabled|turned off)|dark web (?:exposure|alert)|data breach)\b/i;
const FAMILY_WORDS = /\b(school|montessori|pta|pto|elementary|middle school|high school|kindergarten|classroom|homework|report card|parent[- ]?portal|principal|teacher|\bdsa\b|swim team|dive team|little league|scouts?|summer camp|day camp|family link|permission slip|field trip|student|tuition)\b/i;
const ACCOUNT_SECURITY = /\b(verify your (account|activity|identity)|confirm your (account|identity)|unusual (sign|login|activity)|unrecognized (login|device|sign|attempt)|suspicious (activity|login|sign)|password reset|reset your password|account (will be |has been )?(suspend|lock|clos|disabl|restrict)|sign[- ]?in to (avoid|confirm|verify)|log[- ]?in to (avoid|confirm|verify)|unauthorized (access|login|sign)|one[- ]time (code|password)|two[- ]factor|new (device|location) (sign|login))\b/i;
const VENDOR_SIGNATURE = /\b(Head of|VP of|Director of|Chief)\s+(Growth|Partnerships|Sales|Marketing|Business\s+Development|Revenue)\b/i;
const OPT_OUT_PHRASE = "no longer interested in these messages";
const NAME_WORD = "\\p{Lu}\\p{Ll}+(?:[-'\u2019]\\p{L}+)?";
const PERSONAL_NAME = new RegExp(`^${NAME_WORD}(?:\\s+${NAME_WORD}){1,2}$`, "u");
const RAW_IP_LINK = /https?:\/\/\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/i;
const SHARE_SUBJECT = /^\s*(?:Document|Spreadsheet|Presentation|Folder|Item) shared with you:/i;

// ---- header helpers -----------------------------------------------------------------------

const text = (v) => (typeof v === "string" ? v : "");

// The text after the first "@", up to the first character a host name cannot hold.
export function headerDomain(header) {
  const h = text(header);
  const at = h.indexOf("@");
  if (at < 0) return null;
  const m = /^[\p{L}\p{N}.-]*/u.exec(h.slice(at + 1));
  return m[0].toLowerCase();
}

export function senderDomain(email) {
  return headerDomain(email.sender) || headerDomain(email.from);
}

export function headerAddress(header) {
  const h = text(header);
  const angled = /<([^>]*)>/.exec(h);
  if (angled) return angled[1].trim().toLowerCase();
  const bare = /\S*@\S*/.exec(h);
  return bare ? bare[0].trim().toLowerCase() : "";
}

const isConsumer = (domain) => !!domain && CONSUMER_MAIL_DOMAINS.includes(domain);
const hasSuspiciousTld = (domain) => !!domain && SUSPICIOUS_TLDS.some((t) => domain.endsWith(t));
const withinDomain = (domain, owner) => domain === owner || domain.endsWith(`.${owner}`);

// "Name" <address>: the display name without its quotes, and the address.
function displayNameAndAddress(from) {
  const m = /^\s*(.*?)\s*<([^<>]*)>/.exec(text(from));
  if (!m) return null;
  const name = m[1].trim().replace(/^"(.*)"$/, "$1").trim();
  return { name, address: m[2].trim() };
}

// ---- counting addresses ----------------------------------------------------------------

export function countAddresses(list) {
  const h = text(list);
  let count = 0;
  let inQuotes = false;
  let inAngle = false;
  let content = false;
  for (let i = 0; i < h.length; i++) {
    const ch = h[i];
    if (inQuotes) {
      content = true;
      if (ch === "\\") i += 1;
      else if (ch === '"') inQuotes = false;
      continue;
    }
    if (ch === '"') inQuotes = true;
    else if (ch === "<") inAngle = true;
    else if (ch === ">") inAngle = false;
    else if ((ch === "," || ch === ";") && !inAngle) {
      if (content) count += 1;
      content = false;
      continue;
    }
    if (!/\s/.test(ch)) content = true;
  }
  if (content) count += 1;
  return count;
}

// ---- spam signals ----------------------------------------------------------------------

function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
}

export function nameCorrespondsToAddress(displayName, local, domain) {
  const tokens = displayName
    .toLowerCase()
    .split(/[\s\-'\u2019.]+/)
    .filter((t) => t.length >= 2);
  if (tokens.length === 0) return true;
  const cleanLocal = local.toLowerCase().replace(/[^a-z0-9]/g, "");
  const d = domain.toLowerCase();
  const firstLabel = d.split(".")[0];
  if (tokens.some((t) => cleanLocal.includes(t) || firstLabel.includes(t) || d.includes(t))) return true;
  const initials = tokens.map((t) => t[0]).join("");
  return initials.length >= 2 && (cleanLocal.startsWith(initials) || cleanLocal.endsWith(initials));
}

// Undefined when From is not a personal name with an address; else whether it matches.
function personalNameSender(email) {
  const m = /^\s*"?([^"<]*?)"?\s*<([^<>@\s]+)@([^<>\s]+)>/.exec(text(email.from));
  if (!m) return undefined;
  const name = m[1].trim();
  if (!name || !PERSONAL_NAME.test(name)) return undefined;
  return { name, local: m[2], domain: m[3], matched: nameCorrespondsToAddress(name, m[2], m[3]) };
}

export function computeSpamSignals(email) {
  const out = [];
  const fromDomain = headerDomain(email.from);
  const attachments = Array.isArray(email.attachments) ? email.attachments : [];
  const dangerous = attachments.find((a) => SIGNAL_DANGEROUS_EXTENSIONS.includes(extensionOf(text(a))));
  if (dangerous) out.push(`Dangerous attachment extension: ${dangerous}`);

  const named = displayNameAndAddress(email.from);
  if (named) {
    const addressDomain = headerDomain(named.address);
    const lower = named.name.toLowerCase();
    if (SPOOFED_BRAND_WORDS.some((b) => lower.includes(b)) && isConsumer(addressDomain)) {
      out.push(`Display name spoofing: "${named.name}" from ${addressDomain}`);
    }
  }
  if (RAW_IP_LINK.test(text(email.body))) out.push("Raw IP address URL in body");
  const lure = detectMassDocShareLure(email);
  if (lure) out.push(lure);
  if (hasSuspiciousTld(fromDomain)) out.push(`Suspicious sender TLD: ${fromDomain}`);
  if (email.imageOnly) {
    out.push(
      isConsumer(fromDomain)
        ? `Image-only email (no readable text, entire body is an image) from consumer mailbox ${fromDomain} \u2014 classic spam/phishing evasion`
        : "Image-only email (no readable text, entire body is an image)",
    );
  }
  const person = personalNameSender(email);
  const mismatched = person !== undefined && !person.matched;
  if (mismatched) {
    const echoed = text(email.subject).toLowerCase().includes(person.name.toLowerCase());
    out.push(
      `Display name/address mismatch: personal name "${person.name}" does not match sender ${person.local}@${person.domain}` +
        (echoed ? " (name also echoed in the subject \u2014 reply-bait impersonation)" : ""),
    );
  }
  if (email.emptyBody) {
    const nameMatched = person?.matched === true;
    const replyBait = isConsumer(fromDomain) && /^\s*re:/i.test(text(email.subject)) && !nameMatched;
    if (mismatched || replyBait) {
      const reason = mismatched
        ? "a mismatched personal-name sender"
        : `consumer mailbox ${fromDomain} and a "Re:" reply-bait subject`;
      out.push(`Empty body (no readable text and no image part) with ${reason} \u2014 classic phishing/reply-bait evasion`);
    }
  }
  return [...new Set(out)];
}

// ---- cold-outreach signals --------------------------------------------------------------------

export function computeColdSignals(email) {
  const out = [];
  const inReplyTo = text(email.inReplyTo);
  const at = inReplyTo.indexOf("@");
  if (inReplyTo && at >= 0) {
    const domain = inReplyTo.slice(at + 1).toLowerCase().replace(/>+$/, "");
    if (domain && (domain === headerDomain(email.from) || domain === headerDomain(email.sender))) {
      out.push("In-Reply-To references sender's own domain (self-bumped thread)");
    }
  }
  const links = Array.isArray(email.unsubscribeLinks) ? email.unsubscribeLinks : [];
  if (links.length > 0 || text(email.body).toLowerCase().includes(OPT_OUT_PHRASE)) {
    out.push(`Unsubscribe link present (n=${links.length})`);
  }
  if (VENDOR_SIGNATURE.test(text(email.body))) out.push("Vendor-style signature detected");
  return out;
}

// ---- phishing pre-filter --------------------------------------------------------------------

// The first word written in letters of two or more of the lookalike scripts.
export function firstMixedScriptToken(value) {
  for (const word of text(value).match(/\p{L}[\p{L}\p{M}]*/gu) ?? []) {
    const scripts = new Set();
    for (const ch of word) {
      if (!/\p{L}/u.test(ch)) continue;
      const hit = HOMOGLYPH_SCRIPTS.find(([, re]) => re.test(ch));
      if (hit) scripts.add(hit[0]);
    }
    if (scripts.size >= 2) return word;
  }
  return null;
}

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

export function detectPhishing(email) {
  const reasons = [];
  const subjectToken = firstMixedScriptToken(email.subject);
  if (subjectToken) reasons.push(`mixed-script (homoglyph) token in subject: "${subjectToken}"`);
  const m = /^\s*"?([^"<]*?)"?\s*<([^<>]*)>/.exec(text(email.from));
  const displayName = m ? m[1].trim() : "";
  const nameToken = firstMixedScriptToken(displayName);
  if (nameToken) reasons.push(`mixed-script (homoglyph) token in sender name: "${nameToken}"`);
  const domain = senderDomain(email);
  if (domain) {
    const haystack = `${displayName} ${text(email.subject)}`.toLowerCase();
    // Whole words only: "purchase" does not claim to be Chase.
    const brand = PHISHING_BRANDS.find(([word]) => new RegExp(`\\b${escapeRegExp(word)}\\b`).test(haystack));
    if (brand) {
      const [word, domains] = brand;
      const legitimate = domains.some((d) => withinDomain(domain, d));
      if (!legitimate && ACCOUNT_SECURITY.test(`${text(email.subject)}\n${text(email.body)}`)) {
        reasons.push(`claims "${word}" but sender domain is "${domain}" with account-security language`);
      }
    }
  }
  return { isPhishing: reasons.length > 0, reasons };
}

// ---- mass document-share lure ----------------------------------------------------------------

function isShareNotifier(header) {
  const address = headerAddress(header);
  const at = address.lastIndexOf("@");
  if (at < 0) return false;
  return address.slice(0, at).startsWith(SHARE_SENDER_PREFIX) && address.slice(at + 1) === SHARE_SENDER_DOMAIN;
}

export function detectMassDocShareLure(email) {
  if (!(isShareNotifier(email.from) || isShareNotifier(email.sender))) return null;
  if (!SHARE_SUBJECT.test(text(email.subject))) return null;
  const ccCount = countAddresses(email.cc);
  const recipients = email.numRecipients > 0 ? email.numRecipients : countAddresses(email.to) + ccCount;
  if (recipients < 10) return null;
  const body = text(email.body).toLowerCase().replace(/[\u2018\u2019]/g, "'");
  const intro = body.indexOf("i've shared an item with you:");
  if (intro < 0) return null;
  const after = intro + "i've shared an item with you:".length;
  const starts = DOC_LINK_PREFIXES.map((p) => body.indexOf(p, after)).filter((i) => i >= 0);
  if (starts.length === 0) return null;
  const linkStart = Math.min(...starts);
  const tail = /[\s<>"')]/.exec(body.slice(linkStart));
  const linkEnd = tail ? linkStart + tail.index : body.length;
  if (!/it's not an attachment\s+--\s+it's stored online/.test(body.slice(linkEnd))) return null;
  return `Mass Google Docs share lure: ${recipients} visible recipients, ${ccCount} CC recipients, default Docs share body`;
}

// ---- protected categories ----------------------------------------------------------------------

export function protectedCategoryOverride(email) {
  const domain = senderDomain(email);
  if (!domain || isConsumer(domain) || hasSuspiciousTld(domain)) return null;
  if (detectPhishing(email).isPhishing) return null;
  const subject = text(email.subject);
  const context = `${subject}\n${text(email.body).slice(0, 1200)}`;
  const from = text(email.from);
  if (HEALTH_PORTAL_DOMAINS.some((d) => withinDomain(domain, d))) return "health";
  if ((HEALTH_WORDS.test(from) || HEALTH_WORDS.test(subject)) && HEALTH_PHRASES.test(context)) return "health";
  if (SECURITY_PHRASES.test(subject) || SECURITY_PHRASES.test(context)) return "security_alert";
  if (FAMILY_WORDS.test(from) || FAMILY_WORDS.test(subject) || FAMILY_WORDS.test(context)) return "family";
  return null;
}

// ---- List-Id of the recipient's own domain ------------------------------------------------------

export function listIdIsRecipientDomain(email) {
  let id = text(email.listId);
  const lt = id.lastIndexOf("<");
  if (lt >= 0) id = id.slice(lt + 1);
  id = id.replace(/>/g, "").trim().toLowerCase();
  if (!id) return false;
  return [headerDomain(email.to), headerDomain(email.accountEmail)].some((d) => !!d && (id === d || id.endsWith(`.${d}`)));
}

// ---- dangerous attachment in the raw message ----------------------------------------------------

const RAW_DANGEROUS = /filename\s*=\s*"?([^"\r\n;]*?\.(?:exe|scr|vbs|bat|hta|ps1|msi))(?=["';\s]|$)/i;

export function findDangerousAttachment(raw) {
  const unfolded = text(raw).replace(/\r?\n[ \t]+/g, " ");
  for (const line of unfolded.split(/\r?\n/)) {
    if (!/^content-disposition:/i.test(line) || !/attachment/i.test(line)) continue;
    const m = RAW_DANGEROUS.exec(line);
    if (m) return m[1].trim();
  }
  return null;
}
