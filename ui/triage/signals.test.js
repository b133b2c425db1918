import { describe, expect, it } from "vitest";
import {
  computeColdSignals,
  computeSpamSignals,
  countAddresses,
  detectMassDocShareLure,
  detectPhishing,
  findDangerousAttachment,
  listIdIsRecipientDomain,
  nameCorrespondsToAddress,
  protectedCategoryOverride,
} from "./signals.js";
import { growth } from "../test/growth.js";

const mail = (over = {}) => ({
  from: "Someone <someone@example.org>",
  subject: "Hello",
  to: "me@example.net",
  cc: "",
  accountEmail: "me@example.net",
  body: "",
  numRecipients: 0,
  attachments: [],
  imageOnly: false,
  emptyBody: false,
  listId: "",
  inReplyTo: "",
  unsubscribeLinks: [],
  ...over,
});

describe("counting addresses", () => {
  it.each([
    ["", 0],
    ["a@x.com, b@y.com", 2],
    ['"Doe, Jane" <jane@z.com>', 1],
    ['"Say \\"hi\\", ok" <q@z.com>; <r@z.com>', 2],
    ["<odd,one@z.com>", 1],
    [" , a@x.com ,, ", 1],
  ])("%j has %i", (header, n) => expect(countAddresses(header)).toBe(n));

  it("a comma inside a quoted Cc name does not split: 2 + 1 = 3", () => {
    expect(countAddresses("a@x.com, b@y.com") + countAddresses('"Doe, Jane" <jane@z.com>')).toBe(3);
  });
});

describe("spam signals", () => {
  it("names the first dangerous attachment and a brand on a consumer mailbox", () => {
    const signals = computeSpamSignals(
      mail({ from: '"PayPal Service " <service.paypal@gmail.com>', attachments: ["notes.txt", "Invoice.PDF.JS", "x.exe"] }),
    );
    expect(signals).toEqual(["Dangerous attachment extension: Invoice.PDF.JS", 'Display name spoofing: "PayPal Service" from gmail.com']);
  });

  it("raw-IP links, suspicious TLDs and image-only mail, with the exact dash", () => {
    expect(computeSpamSignals(mail({ from: "x@deals.top", body: "go to http://203.0.113.9/login", imageOnly: true }))).toEqual([
      "Raw IP address URL in body",
      "Suspicious sender TLD: deals.top",
      "Image-only email (no readable text, entire body is an image)",
    ]);
    expect(computeSpamSignals(mail({ from: "Pat <pat.x@yahoo.com>", imageOnly: true }))).toEqual([
      "Image-only email (no readable text, entire body is an image) from consumer mailbox yahoo.com \u2014 classic spam/phishing evasion",
    ]);
  });

  it("a personal name that does not match its address, echoed in a reply-bait subject, with an empty body", () => {
    const signals = computeSpamSignals(
      mail({ from: '"Laura Mitchell" <xk92bq@mailhost-77.com>', subject: "Re: Laura Mitchell", emptyBody: true }),
    );
    expect(signals).toEqual([
      'Display name/address mismatch: personal name "Laura Mitchell" does not match sender xk92bq@mailhost-77.com (name also echoed in the subject \u2014 reply-bait impersonation)',
      "Empty body (no readable text and no image part) with a mismatched personal-name sender \u2014 classic phishing/reply-bait evasion",
    ]);
    expect(computeSpamSignals(mail({ from: "qz7741@gmail.com", subject: " RE: invoice", emptyBody: true }))).toEqual([
      'Empty body (no readable text and no image part) with consumer mailbox gmail.com and a "Re:" reply-bait subject \u2014 classic phishing/reply-bait evasion',
    ]);
    // A matching name on a consumer mailbox is a person writing from their own mailbox.
    expect(computeSpamSignals(mail({ from: "Laura Mitchell <laura.mitchell@gmail.com>", subject: "Re: lunch", emptyBody: true }))).toEqual([]);
  });

  it.each([
    ["Laura Mitchell", "lmitchell", "x.com", true],
    ["Laura Mitchell", "xk92bq", "mitchell-family.org", true],
    ["Laura Mitchell", "lm1987", "x.com", true],
    ["Laura Mitchell", "info1987lm", "x.com", true],
    ["Laura Mitchell", "sales", "x.com", false],
    ["J R", "anything", "x.com", true],
  ])("name %j and %s@%s correspond: %s", (name, local, domain, expected) => {
    expect(nameCorrespondsToAddress(name, local, domain)).toBe(expected);
  });
});

describe("cold-outreach signals", () => {
  it("self-bumped threads, opt-out language and vendor signatures", () => {
    expect(
      computeColdSignals(
        mail({
          from: "Jordan <jordan@growthloop.io>",
          inReplyTo: "<CAF123@GrowthLoop.io>",
          body: "Best,\nJordan\nHead of   Growth\nNo longer interested in these messages? Reply stop.",
        }),
      ),
    ).toEqual([
      "In-Reply-To references sender's own domain (self-bumped thread)",
      "Unsubscribe link present (n=0)",
      "Vendor-style signature detected",
    ]);
    expect(computeColdSignals(mail({ unsubscribeLinks: ["https://x/u", "mailto:u@x"], inReplyTo: "<a@other.org>" }))).toEqual([
      "Unsubscribe link present (n=2)",
    ]);
  });
});

describe("phishing pre-filter", () => {
  it("one Cyrillic letter inside a Latin word is flagged; a wholly Cyrillic subject is not", () => {
    const mixed = detectPhishing(mail({ subject: "Your P\u0430yPal account" }));
    expect(mixed).toEqual({ isPhishing: true, reasons: ['mixed-script (homoglyph) token in subject: "P\u0430yPal"'] });
    expect(detectPhishing(mail({ subject: "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440" })).isPhishing).toBe(false);
    expect(detectPhishing(mail({ from: '"\u0410pple" <x@example.org>' })).reasons).toEqual([
      'mixed-script (homoglyph) token in sender name: "\u0410pple"',
    ]);
  });

  it("a brand claim from a foreign domain with account-security language", () => {
    const r = detectPhishing(
      mail({ from: "Apple Support <alerts@kontakt-servis.com.ua>", subject: "Account locked", body: "Verify your account now." }),
    );
    expect(r.reasons).toEqual(['claims "apple" but sender domain is "kontakt-servis.com.ua" with account-security language']);
    // The brand's own subdomain, or no security language, is not phishing.
    expect(detectPhishing(mail({ from: "Apple <no_reply@email.apple.com>", subject: "Reset your password" })).isPhishing).toBe(false);
    expect(detectPhishing(mail({ from: "Apple Fan Club <fans@club.org>", subject: "Meetup" })).isPhishing).toBe(false);
    // "purchase" is not a claim to be Chase.
    expect(detectPhishing(mail({ from: "Shop <s@shop.org>", subject: "Your purchase", body: "unusual activity" })).isPhishing).toBe(false);
  });

  it("a name with two brands is judged on the first brand of the list", () => {
    // paypal comes before amazon in the list; the sender is PayPal's own domain.
    const r = detectPhishing(
      mail({ from: "Amazon Pay via PayPal <service@paypal.com>", subject: "Confirm your identity", body: "" }),
    );
    expect(r.isPhishing).toBe(false);
    const s = detectPhishing(mail({ from: "Amazon Pay via PayPal <service@amazon.com>", subject: "Confirm your identity" }));
    expect(s.reasons).toEqual(['claims "paypal" but sender domain is "amazon.com" with account-security language']);
  });
});

describe("mass document-share lure", () => {
  const share = (n, over = {}) =>
    mail({
      from: '"Chris (via Google Sheets)" <drive-shares-dm-noreply@google.com>',
      subject: "Spreadsheet shared with you: \"Q3 payouts\"",
      to: Array.from({ length: n }, (_, i) => `person${i}@mail${i}.com`).join(", "),
      body: "Chris has shared the following spreadsheet:\nI\u2019ve shared an item with you:\nhttps://docs.google.com/spreadsheets/d/abc/edit?usp=sharing\nIt\u2019s not an attachment -- it\u2019s stored online. To open this item, just click the link above.",
      ...over,
    });

  it("needs ten recipients and the default body", () => {
    expect(detectMassDocShareLure(share(9))).toBeNull();
    expect(detectMassDocShareLure(share(10))).toBe("Mass Google Docs share lure: 10 visible recipients, 0 CC recipients, default Docs share body");
    expect(detectMassDocShareLure(share(8, { cc: "a@x.com, b@y.com" }))).toBe(
      "Mass Google Docs share lure: 10 visible recipients, 2 CC recipients, default Docs share body",
    );
    expect(detectMassDocShareLure(share(3, { numRecipients: 40 }))).toContain(": 40 visible recipients");
    expect(detectMassDocShareLure(share(12, { body: "Please review before Friday. https://docs.google.com/document/d/x" }))).toBeNull();
    expect(detectMassDocShareLure(share(12, { from: "drive-shares-dm-noreply@g00gle.com" }))).toBeNull();
    expect(computeSpamSignals(share(10))).toEqual([
      "Mass Google Docs share lure: 10 visible recipients, 0 CC recipients, default Docs share body",
    ]);
  });
});

describe("protected categories", () => {
  it.each([
    ["clinic's own domain, results ready", { from: "Lakeside Clinic <notices@lakesideclinic.org>", subject: "Your lab results are ready" }, "health"],
    ["same from a consumer mailbox", { from: "Lakeside Clinic <lakesideclinic@gmail.com>", subject: "Your lab results are ready" }, null],
    ["portal service subdomain", { from: "Dr. Ames <no-reply@mail.updox.com>", subject: "Notice" }, "health"],
    ["security phrase", { from: "Teamwave <no-reply@teamwave.io>", subject: "Your verification code" }, "security_alert"],
    ["family word", { from: "Oak Hill PTA <pta@oakhill.org>", subject: "Bake sale" }, "family"],
    ["suspicious TLD", { from: "Clinic <c@care.top>", subject: "Your lab results are ready" }, null],
    ["phishing wins", { from: "PayPal <x@pp-secure.org>", subject: "Unusual login: verification code" }, null],
    ["nothing", { from: "Shop <s@shop.org>", subject: "Sale" }, null],
  ])("%s", (_, over, expected) => {
    expect(protectedCategoryOverride(mail({ inboundAuthenticated: true, ...over }))).toBe(expected);
  });

  it("only for mail whose inbound authentication passed", () => {
    const clinic = { from: "Lakeside Clinic <notices@lakesideclinic.org>", subject: "Your lab results are ready" };
    expect(protectedCategoryOverride(mail({ ...clinic, inboundAuthenticated: false }))).toBeNull();
    expect(protectedCategoryOverride(mail(clinic))).toBeNull(); // not known to have passed
  });
});

// Lures from lookalike senders: never a protected security alert, and the phishing test sees
// the brand they imitate, in the display name or in the domain.
describe("lookalike lures", () => {
  const lures = [
    [
      "a capital I for an l, a 1 in the domain",
      { from: '"PayPaI Security" <security@paypa1-alerts.com>', subject: "Security alert: unusual sign-in", body: "We noticed unusual activity. Verify your account to avoid suspension." },
      'claims "paypal" but sender domain is "paypa1-alerts.com" with account-security language',
    ],
    [
      "a wallet recovery lure from a 0-for-o domain",
      { from: "Wallet Support <recovery@c0inbase-wallet.io>", subject: "Your account was recovered", body: "Sign in to confirm your identity and restore your wallet." },
      'claims "coinbase" but sender domain is "c0inbase-wallet.io" with account-security language',
    ],
    [
      "rn for m and a Cyrillic o in the display name",
      { from: "Micr\u043esoft Acc\u043eunt Team <no-reply@rnicrosoft-account.net>", subject: "Password reset requested", body: "Reset your password now." },
      'claims "microsoft" but sender domain is "rnicrosoft-account.net" with account-security language',
    ],
  ];
  it.each(lures)("%s", (_, over, reason) => {
    const lure = mail({ ...over, inboundAuthenticated: false });
    expect(protectedCategoryOverride(lure)).toBeNull();
    expect(detectPhishing(lure).reasons).toContain(reason);
    // Even a lure that passed its own domain's checks is judged by the phishing test.
    expect(protectedCategoryOverride({ ...lure, inboundAuthenticated: true })).toBeNull();
  });

  it("the brand's own domains and unrelated words stay clean", () => {
    const own = mail({ from: "PayPal <service@paypal.com>", subject: "Unusual sign-in", body: "Verify your account", inboundAuthenticated: true });
    expect(detectPhishing(own).isPhishing).toBe(false);
    expect(protectedCategoryOverride(own)).toBe("security_alert");
    const word = mail({ from: "Garden Club <news@garden.org>", subject: "Your purchase: reset your password" });
    expect(detectPhishing(word).isPhishing).toBe(false);
  });
});

describe("List-Id and raw attachments", () => {
  it.each([
    ["Team <announce.example.net>", true],
    ["<lists.corp.example.net>", true],
    ["list.example.org", false],
    ["<example.net.evil.org>", false],
    ["", false],
  ])("List-Id %j is the recipient's domain: %s", (listId, expected) => {
    expect(listIdIsRecipientDomain(mail({ listId }))).toBe(expected);
  });

  it("finds the first dangerous file name of an attachment line, folded or not", () => {
    const raw = [
      "Content-Type: multipart/mixed; boundary=b",
      "",
      "--b",
      'Content-Disposition: attachment; filename="report.js"',
      "--b",
      "Content-Disposition: inline; filename=inline.exe",
      "--b",
      "Content-Disposition: attachment;",
      '\tfilename="Invoice 4411.pdf.EXE"; size=20',
    ].join("\r\n");
    expect(findDangerousAttachment(raw)).toBe("Invoice 4411.pdf.EXE");
    expect(findDangerousAttachment('Content-Disposition: attachment; filename=setup.msi')).toBe("setup.msi");
    expect(findDangerousAttachment('Content-Disposition: attachment; filename="setup.msix"')).toBeNull();
  });
});

// The readers run on every message before any model call: a crafted header must cost time
// in proportion to its length.
describe("crafted headers", () => {
  const pad = (n) => "\uFEFF".repeat(n);
  it.each([
    ["From of blanks that JS counts as white space", (n) => mail({ from: `${pad(n)}<` })],
    ["From of blanks around a name", (n) => mail({ from: `"${pad(n)}x${pad(n)}"<a` })],
    ["From of opening brackets", (n) => mail({ from: "<".repeat(n) })],
    ["From of one unbroken run", (n) => mail({ from: "a".repeat(n) })],
    ["In-Reply-To of closing brackets", (n) => mail({ inReplyTo: `x@${">".repeat(n)}x` })],
  ])("%s", (_, make) => {
    const readAll = (email) => {
      computeSpamSignals(email);
      computeColdSignals(email);
      detectPhishing(email);
      protectedCategoryOverride(email);
      detectMassDocShareLure(email);
    };
    expect(growth(readAll, make, 4_000)).toBeLessThan(10);
  }, 30_000);

  it("a folded attachment line full of file names", () => {
    const make = (n) => `Content-Disposition: attachment;\r\n ${"filename=a ".repeat(n)}\r\n\r\nbody`;
    expect(growth(findDangerousAttachment, make, 10_000)).toBeLessThan(10);
    expect(findDangerousAttachment(`Content-Disposition: attachment; ${"filename=a ".repeat(50)}filename=b.exe`)).toBe(
      `a ${"filename=a ".repeat(49)}filename=b.exe`,
    );
  }, 30_000);

  it("one-pass From readers keep the results", () => {
    const withFrom = (from) => mail({ from, subject: "Your account", body: "Please verify your account now" });
    expect(computeSpamSignals(withFrom('  "PayPal Service"  <pp.help@gmail.com>'))).toContain(
      'Display name spoofing: "PayPal Service" from gmail.com',
    );
    expect(computeSpamSignals(withFrom("Jane Doe <bob77@example.org>"))[0]).toBe(
      'Display name/address mismatch: personal name "Jane Doe" does not match sender bob77@example.org',
    );
    expect(computeSpamSignals(withFrom("PayPal\nService <pp@gmail.com>"))).toEqual([]);  // a name on two lines
    expect(detectPhishing(withFrom('"Amazon" <x<y@shop.example>')).reasons).toEqual([]);
    expect(detectPhishing(withFrom('"Amazon Support" <help@shop.example>')).reasons).toEqual([
      'claims "amazon" but sender domain is "shop.example" with account-security language',
    ]);
  });
});
