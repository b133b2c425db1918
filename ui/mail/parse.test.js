import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { decodeHeaderWords } from "./header-words.js";
import { headerMap, parseRawMessage, splitBody } from "./parse.js";
import { extractAddresses, isAmbiguousFrom, stripQuotedStrings } from "./addresses.js";
import { isValidMessageId } from "./message-id.js";
import { extractUnsubscribeLinks } from "./unsubscribe.js";
import { subscriptionScore } from "./score.js";
import { growth } from "../test/growth.js";

const msg = (headers, body = "Hello") => `${headers.join("\r\n")}\r\n\r\n${body}`;

describe("decodeHeaderWords", () => {
  it.each([
    ["plain text stays", "Hello world", "Hello world"],
    ["Q in UTF-8 with a space between words", "=?utf-8?Q?caf=C3=A9?= =?utf-8?Q?_bar?=", "café bar"],
    ["B in UTF-8", "=?UTF-8?B?w6l0w6k=?=", "été"],
    ["lower-case b", "=?utf-8?b?w6l0w6k=?=", "été"],
    ["ISO-8859-1 Q", "Andr=?ISO-8859-1?Q?=E9?=", "André"],
    ["windows-1252 decodes in the page", "=?windows-1252?Q?Andr=E9?=", "André"],
    ["KOI8-R", "=?koi8-r?B?8NLJ18XU?=", "Привет"],
    ["Shift_JIS", "=?shift_jis?B?k/qWe4zq?=", "日本語"],
    ["ISO-2022-JP", "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語"],
    ["GB2312", "=?gb2312?B?1tDOxA==?=", "中文"],
    ["Big5", "=?big5?B?pKSk5Q==?=", "中文"],
    ["EUC-KR", "=?euc-kr?B?x9GxuQ==?=", "한국"],
    ["unknown charset stays literal", "=?x-unknown?Q?abc?=", "=?x-unknown?Q?abc?="],
    ["UTF-7 is no WHATWG label", "=?utf-7?Q?Fr+APY-sche?=", "=?utf-7?Q?Fr+APY-sche?="],
    ["any letter but B reads as Q", "=?utf-8?x?a_b?=", "a b"],
    ["bad base64 stays literal", "=?utf-8?B?***?=", "=?utf-8?B?***?="],
    ["incomplete word stays literal", "=?utf-8?Q?abc", "=?utf-8?Q?abc"],
    ["whitespace runs collapse outside words", "a   b\t\tc ", "a b c"],
    ["whitespace inside a decoded word is kept", "=?utf-8?Q?a___b?=", "a   b"],
    ["text then word keeps the space", "Re: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=", "Re: Grüße"],
    ["word then text keeps the space", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?= aus Wien", "Grüße aus Wien"],
  ])("%s", (_name, input, expected) => {
    expect(decodeHeaderWords(input)).toBe(expected);
  });
});

// Hostile headers of about 560 KB, none of whose words decode, so the text comes back as it
// was. Searching to the end again at every "=?" took half a minute on such a header; each
// must now finish well inside the test's time limit.
describe("decodeHeaderWords on long hostile headers", () => {
  const repeat = (unit, bytes) => unit.repeat(Math.ceil(bytes / unit.length));
  it.each([
    ["words never closed", repeat("=?utf-8?Q?abc ", 560_000)],
    ["no second question mark", repeat("=?utf-8 ", 560_000)],
    ["unknown charsets closed once at the end", `${repeat("=?x-unknown?Q?", 560_000)}?=`],
    ["base64 words that cannot decode, closed once at the end", `${repeat("=?utf-8?B?", 560_000)}x?=`],
  ])("%s", (_name, input) => {
    expect(decodeHeaderWords(input)).toBe(input.trim());
  });

  it("still decodes the one word that closes after many that do not", () => {
    expect(decodeHeaderWords(`${"=?utf-8?B?".repeat(3)}w6l0w6k=?=`)).toBe("=?utf-8?B?=?utf-8?B?été");
  });
});

describe("parseRawMessage", () => {
  it("LF, CR LF and CR line ends give the same headers and body", () => {
    const lf = "From: Ann <ann@example.com>\nSubject: Hi\n\nBody text";
    const records = [lf, lf.replace(/\n/g, "\r\n"), lf.replace(/\n/g, "\r")].map(parseRawMessage);
    for (const r of records) {
      expect(r.from).toBe("Ann <ann@example.com>");
      expect(r.subject).toBe("Hi");
      expect(r.body).toBe("Body text");
    }
  });

  it("first header wins; folded values join with one space; names ignore case", () => {
    const r = parseRawMessage(msg(["SUBJECT: First", "\tpart", "Subject: Second", "From: a@example.com"]));
    expect(r.subject).toBe("First part");
    expect(headerMap("Subject: x\n\nSubject: body")).toEqual(Object.assign(Object.create(null), { subject: "x" }));
  });

  it("builds every member in order and leaves out empty ones", () => {
    const r = parseRawMessage(
      msg([
        "From: =?utf-8?Q?J=C3=B6rg?= <jorg@example.com>",
        "Sender: Bulk Robot <robot@example.com>",
        "To: Ann <ann@example.org>",
        "Cc: Bo <bo@example.org>",
        "Subject: =?windows-1252?Q?Caf=E9?=",
        "List-Id: Weekly News <WEEKLY.news.example.com>",
        "Message-ID: <abc.123@mail.example.com>",
        "X-GM-THRID: 18c2f3a4b5c6d7e8",
        "In-Reply-To: <parent@example.com>",
        "References: <root@example.com> <parent@example.com>",
        "Delivered-To: ann@example.org",
        "List-Unsubscribe: <mailto:u@example.com>, <https://news.example.com/u?id=1>",
      ]),
    );
    expect(Object.keys(r)).toEqual([
      "from", "sender", "subject", "to", "cc", "listId", "body", "messageId", "threadId",
      "inReplyTo", "references", "deliveredTo", "unsubscribeLinks", "subscriptionScore",
    ]);
    expect(r).toMatchObject({
      from: "Jörg <jorg@example.com>",
      subject: "Café",
      listId: "weekly.news.example.com",
      messageId: "abc.123@mail.example.com",
      threadId: "18c2f3a4b5c6d7e8",
      inReplyTo: "parent@example.com",
      deliveredTo: "ann@example.org",
      unsubscribeLinks: ["https://news.example.com/u?id=1"],
      subscriptionScore: 90,
    });
    const bare = parseRawMessage("From: a@example.com\n\n");
    expect(Object.keys(bare)).toEqual(["from", "subject", "to", "body", "unsubscribeLinks", "subscriptionScore"]);
  });

  it.each([
    ["Sender equal to From in other case is left out", ["From: Ann <ANN@x.com>", "Sender: ann <ann@x.com>"], { sender: undefined }],
    ["To falls back to Delivered-To", ["From: a@x.com", "Delivered-To: me@x.com"], { to: "me@x.com", deliveredTo: "me@x.com" }],
    ["Original-Recipient loses its rfc822 prefix", ["From: a@x.com", "Original-Recipient: RFC822; me@x.com"], { deliveredTo: "me@x.com" }],
    ["Message-ID with two @ is refused", ["From: a@x.com", "Message-ID: <a@b@c>"], { messageId: undefined }],
    ["X-GM-THRID of 33 hex digits is refused", ["From: a@x.com", `X-GM-THRID: ${"a".repeat(33)}`], { threadId: undefined }],
    ["X-Gmail-Thread-Id is the fallback", ["From: a@x.com", "X-Gmail-Thread-Id: ABC123"], { threadId: "ABC123" }],
    ["List-Id without brackets is the value", ["From: a@x.com", "List-Id:  Plain.List  "], { listId: "plain.list" }],
  ])("%s", (_name, headers, expected) => {
    const r = parseRawMessage(msg(headers));
    for (const [k, v] of Object.entries(expected)) expect(r[k]).toBe(v);
  });

  it("splitBody finds CR LF CR LF, then LF LF, then CR CR", () => {
    expect(splitBody("a: 1\r\n\r\nbody")).toBe("body");
    // A CR LF pair anywhere wins over an earlier LF LF.
    expect(splitBody("a: 1\n\nbody\r\n\r\nmore")).toBe("more");
    expect(splitBody("a: 1\n\nbody")).toBe("body");
    expect(splitBody("a: 1\r\rbody")).toBe("body");
    expect(splitBody("no separator")).toBe("");
  });
});

describe("isValidMessageId", () => {
  it.each([
    ["<a@b>", true],
    ["a.b+c@d.example", true],
    ["<<a@b>>", false],
    ["<a@b", false],
    ["@b", false],
    ["a@", false],
    ["a@b@c", false],
    ["a b@c", false],
    ["", false],
    [`${"a".repeat(996)}@b`, true],
    [`${"a".repeat(997)}@b`, false],
  ])("%s → %s", (id, valid) => {
    expect(isValidMessageId(id)).toBe(valid);
  });
});

describe("addresses", () => {
  it.each([
    ["display name and address", "Ann <ann@example.com>", ["ann@example.com"], false],
    ["two bracketed addresses", "A <a@x.com>, B <B@X.com>", ["a@x.com", "b@x.com"], true],
    ["bare list skips pieces without @", "a@x.com, nobody, b@x.com", ["a@x.com", "b@x.com"], true],
    ["piece with a space gives nothing", "Ann ann@x.com", [], false],
    ["quoted name hiding another address", '"Bank <help@bank.com>" <evil@attacker.net>', ["help@bank.com", "evil@attacker.net"], true],
    ["quoted address in the name only", '"help@bank.com" <evil@attacker.net>', ["evil@attacker.net"], false],
    ["empty", "", [], false],
  ])("%s", (_name, text, addresses, ambiguous) => {
    expect(extractAddresses(text)).toEqual(addresses);
    expect(isAmbiguousFrom(text)).toBe(ambiguous);
  });

  it("stripQuotedStrings honours backslash escapes and drops an unclosed string", () => {
    expect(stripQuotedStrings('x "a \\" b" y')).toBe("x  y");
    expect(stripQuotedStrings('x "open')).toBe("x ");
  });
});

describe("extractUnsubscribeLinks", () => {
  it.each([
    [
      "folded List-Unsubscribe: the https entry, not the mailto",
      msg(["From: a@x.com", "List-Unsubscribe: <mailto:u@x.com>,", " <https://x.com/unsub>"]),
      ["https://x.com/unsub"],
    ],
    [
      "host without a dot is refused; brackets and comma are trimmed",
      msg(["From: a@x.com", "List-Unsubscribe: <https://localhost/u>, <https://x.com/u>,"]),
      ["https://x.com/u"],
    ],
    [
      "plain links near a phrase, in text order",
      msg(["From: a@x.com"], "To unsubscribe visit https://a.example.com/u or http://b.example.com/u"),
      ["https://a.example.com/u", "http://b.example.com/u"],
    ],
    [
      "a plain link far from every phrase is skipped",
      msg(["From: a@x.com"], `https://far.example.com/x ${"filler ".repeat(300)} unsubscribe`),
      [],
    ],
    [
      "quoted-printable anchor with a soft break and =3D",
      msg(["From: a@x.com"], '<a href=3D"https://x.com/u?a=3D1&b=\r\n=3D2">Unsubscribe</a>'),
      ["https://x.com/u?a=1&b=2"],
    ],
    [
      "base64 HTML part whose last line ends in padding keeps that line",
      msg(["From: a@x.com"], ["--b", "Content-Type: text/html", "Content-Transfer-Encoding: base64", "",
        btoa('<p><a href="https://x.com/prefs">Manage preferences</a></p>'), "--b--"].join("\r\n")),
      ["https://x.com/prefs"],
    ],
    [
      "undecodable base64 adds nothing",
      msg(["From: a@x.com"], ["--b", "Content-Transfer-Encoding: base64", "", "abcde", "--b--"].join("\n")),
      [],
    ],
    [
      "anchor tag followed by a newline with an unquoted href",
      msg(["From: a@x.com"], "<a\nhref=https://x.com/u?id=7 class=x>Unsubscribe here</a>"),
      ["https://x.com/u?id=7"],
    ],
    [
      "QueryEscapeInListUnsubscribeHeaderStaysAsWritten",
      msg(["From: a@x.com", "List-Unsubscribe: <https://x.com/unsubscribe?u=42>"], "To unsubscribe use the link above."),
      ["https://x.com/unsubscribe?u=42"],
    ],
    [
      "the same link from header, text and anchor stands once",
      msg(["From: a@x.com", "List-Unsubscribe: <https://x.com/u>"], 'Unsubscribe: https://x.com/u <a href="https://x.com/u">unsubscribe</a>'),
      ["https://x.com/u"],
    ],
  ])("%s", (_name, raw, links) => {
    expect(extractUnsubscribeLinks(raw)).toEqual(links);
  });

  it("stays linear on crafted messages with many links, and keeps first-met order", () => {
    const header = (n) =>
      msg(["From: a@x.com", `List-Unsubscribe: ${Array.from({ length: n }, (_, i) => `<https://x.com/u${i}>`).join(",")}`]);
    const anchors = (n) =>
      msg(["From: a@x.com"], Array.from({ length: n }, (_, i) => `<a href="https://x.com/a${i % (n / 2)}">unsubscribe</a>`).join(""));
    const plain = (n) => msg(["From: a@x.com"], `unsubscribe ${Array.from({ length: n }, (_, i) => `https://x.com/p${i}`).join(" ")}`);
    for (const make of [header, anchors, plain]) {
      expect(growth((s) => extractUnsubscribeLinks(s), make, 2_000)).toBeLessThan(10);
    }
    const links = extractUnsubscribeLinks(anchors(8));
    expect(links).toEqual(["https://x.com/a0", "https://x.com/a1", "https://x.com/a2", "https://x.com/a3"]);
    expect(extractUnsubscribeLinks(header(40_000))).toHaveLength(40_000);
  }, 60_000);
});

describe("subscriptionScore", () => {
  const newsletter = {
    "list-unsubscribe": "<https://x.com/u>",
    "list-id": "<news.x.com>",
    precedence: "Bulk",
    "feedback-id": "1:2:3",
    "x-mailer": "MailChimp Mailer",
    "return-path": "<bounce@mail.mcsv.net>",
  };
  it.each([
    ["full newsletter", newsletter, "Weekly news", "Hello", 170],
    ["plus Auto-Submitted", { ...newsletter, "auto-submitted": "auto-generated" }, "Weekly news", "Hello", 180],
    ["list headers and a verification code", { "list-unsubscribe": "x", "list-id": "y" }, "Your verification code", "", -10],
    ["transactional counts once", { "list-unsubscribe": "x", "list-id": "y" }, "Hi", "Your order has shipped, tracking number 1", 30],
    ["' mfa ' needs its spaces", {}, "MFA: on", "", 0],
    ["present but empty X-Mailer does not fall back", { "x-mailer": "", "user-agent": "sendgrid" }, "", "", 0],
    ["missing X-Mailer falls back to User-Agent", { "user-agent": "sendgrid" }, "", "", 10],
    ["all three negative tables", {}, "password reset", "invoice and lab results", -240],
    ["phrase after the body window does not count", {}, "", `${"x".repeat(5000)} password reset`, 0],
  ])("%s", (_name, headers, subject, body, score) => {
    expect(subscriptionScore(headers, subject, body)).toBe(score);
  });
});

// Old mail programs' bare 8-bit headers (all three files declare iso-8859-1 for their text).
// `read_file` hands the page the text the native records are built from: such header bytes
// read in that charset, a raw byte inside a Q-encoded word turned into its "=XX" escape.
describe("raw Latin-1 headers as the native side reads them", () => {
  const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), "../../tests/fixtures/mail");
  const latin1 = new TextDecoder("windows-1252");
  const asReadFileGivesIt = (bytes) => {
    const raw = latin1.decode(bytes);
    const end = raw.indexOf("\r\n\r\n");
    const header = raw
      .slice(0, end)
      .replace(/(=\?[^?]*\?[Qq]\?)([^?]*)(\?=)/g, (_m, open, text, close) =>
        open + text.replace(/[\x80-\xff]/g, (c) => `=${c.charCodeAt(0).toString(16).toUpperCase()}`) + close,
      );
    return header + raw.slice(end);
  };
  it.each([
    ["legacy_009.eml", "Die Hasen und die Frösche", "Jürgen Schmürgen <jschmuergen@example.com>"],
    ["legacy_010.eml", "Die Hasen und die Frösche", "Heinz Müller <mueller@example.com>"],
    ["legacy_020.eml", "Die Hasen und die Frösche (Microsoft Outlook 00)", '"Jürgen Schmürgen" <schmuergen@example.com>'],
  ])("%s", (file, subject, to) => {
    const text = asReadFileGivesIt(readFileSync(join(fixtures, file)));
    if (file === "legacy_009.eml") expect(text).toContain("=?iso-8859-1?Q?J=FCrgen?=");
    const record = parseRawMessage(text);
    expect(record.subject).toBe(subject);
    expect(record.to).toBe(to);
  });
});
