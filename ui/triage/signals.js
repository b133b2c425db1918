// Deterministic signals computed from a message's headers and body: spam and cold-outreach
// signals written into the classification prompt, the phishing pre-filter, mass
// document-share lures, the override that keeps plausible health, security and family mail
// out of the spam trash, the List-Id test, the recipient count and the raw attachment scan.
// The texts reach the model and the user's decision trace, so they are exact.

import { angledPairs, headerAddress } from "../mail/header-address.js";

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

export { headerAddress };

const isConsumer = (domain) => !!domain && CONSUMER_MAIL_DOMAINS.includes(domain);
const hasSuspiciousTld = (domain) => !!domain && SUSPICIOUS_TLDS.some((t) => domain.endsWith(t));
const withinDomain = (domain, owner) => domain === owner || domain.endsWith(`.${owner}`);

const LINE_END = /[\n\r\u2028\u2029]/;

// "Name" <address>: the display name without its quotes, and the address. The address is
// the first "<…>" that holds no other angle bracket; the name, everything before it, must
// stay on one line.
function displayNameAndAddress(from) {
  const s = text(from);
  const pair = angledPairs(s)[0];
  if (!pair) return null;
  let name = s.slice(0, pair[0] - 1).trim();
  if (LINE_END.test(name)) return null;
  if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim();
  return { name, address: s.slice(pair[0], pair[1]).trim() };
}

// The display part before the first "<": white space, an optional opening quote, a name
// without quotes, an optional closing quote, white space. null when it is not of that form.
function quotedDisplayPart(before) {
  let name = before.trim();
  if (name.startsWith('"')) name = name.slice(1);
  if (name.endsWith('"')) name = name.slice(0, -1);
  return name.includes('"') ? null : name;
}

// From as display name and "<" address ">" where the display name holds no "<": the name
// and the text inside the brackets (which holds no angle bracket), or null.
function leadingDisplayName(from) {
  const s = text(from);
  const lt = s.indexOf("<");
  if (lt < 0) return null;
  const name = quotedDisplayPart(s.slice(0, lt));
  if (name === null) return null;
  let gt = lt + 1;
  while (gt < s.length && s[gt] !== "<" && s[gt] !== ">") gt++;
  if (s[gt] !== ">") return null;
  return { name: name.trim(), inside: s.slice(lt + 1, gt) };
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
  const shown = leadingDisplayName(email.from);
  if (!shown) return undefined;
  // local "@" domain: no blanks; the local part holds no "@" and neither part is empty.
  const { inside } = shown;
  const at = inside.indexOf("@");
  if (at <= 0 || at === inside.length - 1 || /\s/.test(inside)) return undefined;
  const local = inside.slice(0, at);
  const domain = inside.slice(at + 1);
  const name = shown.name;
  if (!name || !PERSONAL_NAME.test(name)) return undefined;
  return { name, local, domain, matched: nameCorrespondsToAddress(name, local, domain) };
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
    let domain = inReplyTo.slice(at + 1).toLowerCase();
    let end = domain.length;
    while (end > 0 && domain[end - 1] === ">") end--;
    domain = domain.slice(0, end);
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

// Letters of other scripts and symbols drawn like Latin letters, as the Latin letter.
const CONFUSABLES = new Map(
  Object.entries({
    "\u0430": "a", "\u0435": "e", "\u043e": "o", "\u0440": "p", "\u0441": "c", "\u0443": "y", "\u0445": "x",
    "\u0456": "i", "\u0458": "j", "\u0455": "s", "\u0501": "d", "\u04bb": "h", "\u043a": "k", "\u043c": "m",
    "\u0442": "t", "\u0432": "b", "\u043d": "h", "\u0410": "a", "\u0412": "b", "\u0415": "e", "\u041a": "k",
    "\u041c": "m", "\u041d": "h", "\u041e": "o", "\u0420": "p", "\u0421": "c", "\u0422": "t", "\u0425": "x",
    "\u0406": "i", "\u0408": "j", "\u0405": "s", "\u03b1": "a", "\u03bf": "o", "\u03c1": "p", "\u03b5": "e",
    "\u03b9": "i", "\u03ba": "k", "\u03bd": "v", "\u03c4": "t", "\u03c5": "u", "\u03c7": "x", "\u0391": "a",
    "\u0392": "b", "\u0395": "e", "\u0397": "h", "\u0399": "i", "\u039a": "k", "\u039c": "m", "\u039d": "n",
    "\u039f": "o", "\u03a1": "p", "\u03a4": "t", "\u03a5": "y", "\u03a7": "x", "\u0261": "g", "\u0131": "i",
    "\u01c0": "l", "\u217c": "l", "|": "l", "!": "l", "$": "s", "@": "a",
  }),
);

// The form in which lookalike spellings meet: compatibility forms folded, confusable letters
// read as Latin, lower case, and the pairs a reader confuses merged (I, i, 1 and l; 0 and o;
// rn and m; vv and w). Brand words and sender texts are compared in this form.
export function lookalikeSkeleton(value) {
  let out = "";
  for (const ch of text(value).normalize("NFKC")) out += CONFUSABLES.get(ch) ?? ch;
  return out
    .toLowerCase()
    .replace(/[i1]/g, "l")
    .replace(/0/g, "o")
    .replace(/rn/g, "m")
    .replace(/vv/g, "w");
}

// The first brand of the list named in any of the texts, spelled right or as a lookalike.
function claimedBrand(texts) {
  const plain = texts.map((t) => t.toLowerCase()).join(" ");
  const skeleton = texts.map(lookalikeSkeleton).join(" ");
  // Whole words only: "purchase" does not claim to be Chase.
  const names = (word, hay) => new RegExp(`\\b${escapeRegExp(word)}\\b`).test(hay);
  return PHISHING_BRANDS.find(([word]) => names(word, plain) || names(lookalikeSkeleton(word), skeleton));
}

export function detectPhishing(email) {
  const reasons = [];
  const subjectToken = firstMixedScriptToken(email.subject);
  if (subjectToken) reasons.push(`mixed-script (homoglyph) token in subject: "${subjectToken}"`);
  const displayName = leadingDisplayName(email.from)?.name ?? "";
  const nameToken = firstMixedScriptToken(displayName);
  if (nameToken) reasons.push(`mixed-script (homoglyph) token in sender name: "${nameToken}"`);
  const domain = senderDomain(email);
  if (domain) {
    // The brand may be claimed in the display name, the subject or the sender's domain itself
    // (paypa1-alerts.com), in lookalike spellings too.
    const brand = claimedBrand([displayName, text(email.subject), domain]);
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

// Only mail whose inbound authentication passed can be a plausibly legitimate sender: a
// lookalike lure with security wording is otherwise kept out of the spam trash.
export function protectedCategoryOverride(email) {
  if (email?.inboundAuthenticated !== true) return null;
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

const RAW_DANGEROUS_EXTENSIONS = new Set(["exe", "scr", "vbs", "bat", "hta", "ps1", "msi"]);
const RAW_NAME_STOPS = new Set(['"', "\r", "\n", ";"]);
const RAW_NAME_FOLLOWERS = new Set(['"', "'", ";"]);

// The first `filename=` value of a header line (quote optional) that reaches a dangerous
// extension followed by a quote, a semicolon, white space or the end, cut right after the
// extension; null when none. One pass: a line full of "filename=" items must stay cheap.
function dangerousFilenameIn(line) {
  const n = line.length;
  const lowerLine = line.toLowerCase();
  // validAt[i]: an extension ".xxx" starts at i and is followed as required.
  // nextValid[i] / nextStop[i]: the first such start / value stop at or after i.
  const nextValid = new Int32Array(n + 1).fill(n);
  const nextStop = new Int32Array(n + 1).fill(n);
  for (let i = n - 1; i >= 0; i--) {
    nextStop[i] = RAW_NAME_STOPS.has(line[i]) ? i : nextStop[i + 1];
    const after = i + 4;
    const valid =
      line[i] === "." &&
      after <= n &&
      RAW_DANGEROUS_EXTENSIONS.has(lowerLine.slice(i + 1, after)) &&
      (after === n || RAW_NAME_FOLLOWERS.has(line[after]) || /\s/.test(line[after]));
    nextValid[i] = valid ? i : nextValid[i + 1];
  }
  for (let at = lowerLine.indexOf("filename"); at >= 0; at = lowerLine.indexOf("filename", at + 1)) {
    let i = at + 8;
    while (i < n && /\s/.test(line[i])) i++;
    if (line[i] !== "=") continue;
    i++;
    while (i < n && /\s/.test(line[i])) i++;
    if (line[i] === '"') i++;
    const dot = nextValid[i];
    if (dot < n && dot + 4 <= nextStop[i]) return line.slice(i, dot + 4);
  }
  return null;
}

export function findDangerousAttachment(raw) {
  const unfolded = text(raw).replace(/\r?\n[ \t]+/g, " ");
  for (const line of unfolded.split(/\r?\n/)) {
    if (!/^content-disposition:/i.test(line) || !/attachment/i.test(line)) continue;
    const name = dangerousFilenameIn(line);
    if (name !== null) return name.trim();
  }
  return null;
}
