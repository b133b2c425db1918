import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { growth } from "../test/growth.js";
import {
  briefingHtmlSource,
  cleanRawHtml,
  decodeHtmlEntities,
  decodeTransferEncoding,
  describeAttachments,
  emptyCollection,
  findBoundary,
  promptBodyText,
  readableBodyText,
  selectPromptSource,
  selectReadableSource,
  walkMimeParts,
  ENTITIES,
} from "./body-text.js";
import { parseRawMessage } from "./parse.js";
import { sanitizeHtml } from "./sanitize-html.js";

// A body with the given parts under boundary "b" (declared nowhere: the guess finds it).
function multipart(parts, boundary = "b") {
  return [...parts.map((p) => `--${boundary}\n${p}`), `--${boundary}--`, ""].join("\n");
}
const part = (type, content, extra = []) => [`Content-Type: ${type}`, ...extra, "", content].join("\n");
const letters = (n) => "abcdefghij".repeat(Math.ceil(n / 10)).slice(0, n);

describe("source choice", () => {
  it.each([
    ["prompts: a 20-character plain part loses to HTML", letters(20), "html"],
    ["prompts: a 200-character plain part wins", letters(200), "plain"],
  ])("%s", (_name, plain, winner) => {
    const body = multipart([part("text/plain", plain), part("text/html", "<p>HTML VERSION</p>")]);
    const source = selectPromptSource(body);
    expect(source.includes("HTML VERSION")).toBe(winner === "html");
  });

  it.each([
    ["readable: 100 visible HTML characters beat 250 plain (300 >= 250)", 250, "html"],
    ["readable: 400 plain characters beat them", 400, "plain"],
  ])("%s", (_name, plainLength, winner) => {
    const html = `<html><head><style>p{color:red}</style></head><body><p>${letters(100)}</p></body></html>`;
    const body = multipart([part("text/plain", letters(plainLength)), part("text/html", html)]);
    expect(selectReadableSource(body) === html).toBe(winner === "html");
  });

  it("a body without parts is used whole; a leading MIME header block is dropped for reading", () => {
    expect(selectPromptSource("just text")).toBe("just text");
    const body = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 7bit\n\nReal text";
    expect(selectReadableSource(body)).toBe("Real text");
    expect(selectReadableSource("Subject: not mime\n\nText")).toBe("Subject: not mime\n\nText");
  });
});

describe("MIME walk", () => {
  it.each([
    ["declared boundary, quoted", 'Content-Type: multipart/mixed; boundary="a b"\n\n--a b\n', "a b"],
    ["declared boundary, unquoted, folded", "Content-Type: multipart/mixed;\n boundary=xyz\n\n", "xyz"],
    ["guessed from a --token line followed by a part header", "preamble\n\n--tok123\n\nContent-Type: text/plain\n\nx", "tok123"],
    ["a token ending in - is no guess", "--tok-\nContent-Type: text/plain\n", null],
    ["a token not followed by Content- is no guess", "--tok\nhello\n", null],
    ["guess reads only the first 100 lines", `${"line\n".repeat(100)}--late\nContent-Type: text/plain\n`, null],
  ])("boundary: %s", (_name, text, boundary) => {
    expect(findBoundary(text)).toBe(boundary);
  });

  // levels multipart containers inside the top body; the text sits in the innermost one.
  function nested(levels) {
    let inner = part("text/plain", "DEEP TEXT that is comfortably longer than thirty characters");
    for (let i = levels; i >= 1; i--) {
      inner = part(`multipart/mixed; boundary="b${i}"`, multipart([inner], `b${i}`));
    }
    // The preamble keeps the top body's header block free of the first part's headers.
    return `This is a multi-part message.\n\n${multipart([inner], "b0")}`;
  }
  it.each([
    [5, true],
    [6, true],
    [7, false],
  ])("nesting depth %i: text found %s", (levels, found) => {
    const c = emptyCollection();
    walkMimeParts(nested(levels), 0, c);
    expect(c.plain != null).toBe(found);
  });

  it("a hostile depth of 2,000 levels is not walked", () => {
    const c = emptyCollection();
    walkMimeParts(nested(2000), 0, c);
    expect(c.plain).toBeNull();
  });

  it("takes the first text/plain and the first text/html; skips parts without Content-Type", () => {
    const c = emptyCollection();
    walkMimeParts(
      multipart([
        "no headers here\n\njust text",
        part("text/plain", "first plain"),
        part("text/plain", "second plain"),
        part("TEXT/HTML", "<b>html</b>"),
      ]),
      0,
      c,
    );
    expect(c).toEqual({ plain: "first plain", html: "<b>html</b>" });
  });

  it.each([
    ["quoted-printable UTF-8", "quoted-printable", "utf-8", "caf=C3=A9 =\nna=C3=AFve", "café naïve"],
    ["quoted-printable in the part's Latin-1", "quoted-printable", "iso-8859-1", "Fr=F6sche", "Frösche"],
    ["quoted-printable in windows-1251", "quoted-printable", "windows-1251", "=CF=F0=E8=E2=E5=F2", "Привет"],
    ["base64 with line breaks", "BASE64", "utf-8", "w6l0\nw6k=", "été"],
    ["base64 in an unknown charset reads as UTF-8", "base64", "x-nonsense", "w6l0w6k=", "été"],
    ["bad base64 keeps the text", "base64", "utf-8", "not base64!", "not base64!"],
    ["7bit stays", "7bit", "utf-8", "=C3=A9", "=C3=A9"],
  ])("transfer encoding: %s", (_name, encoding, charset, input, output) => {
    expect(decodeTransferEncoding(input, encoding, charset)).toBe(output);
  });
});

describe("decodeHtmlEntities", () => {
  it.each([
    ["&nbsp;", " "],
    ["&#0;", ""],
    ["&#127;", ""],
    ["&#31;", ""],
    ["&#9;&#10;", "\t\n"],
    ["&#x110000;", "&#x110000;"],
    ["&#x41;&#66;", "AB"],
    ["&#x1F600;", "😀"],
    ["&zwnj;&ZeroWidthSpace;&shy;", ""],
    ["&AMP;", "&"],
    ["&Dagger; &dagger; &Prime;", "‡ † ″"],
    ["&eacute;&check;&star;&euro;", "é✓☆€"],
    ["&unknown; &amp", "&unknown; &amp"],
  ])("%s", (input, output) => {
    expect(decodeHtmlEntities(input)).toBe(output);
  });
  it("the table holds 56 names", () => expect(Object.keys(ENTITIES)).toHaveLength(56));
});

describe("readableBodyText", () => {
  it("paragraphs are one empty line apart; table cells and br are lines; anchors give their link", () => {
    const html =
      '<p>First para</p><p>Second   para</p><table><tr><td>Cell A</td><td>Cell B</td></tr></table>' +
      'Line one<br>Line two<br><br>After break <a href="https://x.com/a">here</a> &amp; done';
    expect(readableBodyText(multipart([part("text/html", html)]))).toBe(
      "First para\n\nSecond para\n\nCell A\nCell B\nLine one\nLine two\n\nAfter break https://x.com/a here & done",
    );
  });

  it("a single image attachment gives the image-only note", () => {
    const body = multipart([
      part("image/png; name=\"a.png\"", "iVBORw0KGgoAAAANSUhEUgAAABsAAAAbCAMAAAC6CgRnAAADAFBMVEX", [
        "Content-Transfer-Encoding: base64",
        'Content-Disposition: attachment; filename="a.png"',
      ]),
    ]);
    expect(readableBodyText(body).split("\n")[0]).toBe("This email has no readable text; its entire content is an image.");
  });

  it("a calendar invitation is noted before the text", () => {
    const body = multipart([
      part("text/plain", "Team sync on Monday"),
      part('text/calendar; method=REQUEST; name="invite.ics"', "BEGIN:VCALENDAR\nEND:VCALENDAR"),
    ]);
    expect(readableBodyText(body)).toBe("This email is a calendar invitation.\n\nTeam sync on Monday");
  });

  it("an empty body gets the empty note", () => {
    expect(readableBodyText("")).toBe("This email has no readable text and no image; the body is empty.");
  });

  it("hostile markup without closing brackets still ends", () => {
    const text = readableBodyText(`${"<p <style <a ".repeat(20000)}end`);
    expect(text.endsWith("end")).toBe(true);
  });
});

describe("promptBodyText", () => {
  it("lists two unnamed attachments and collapses the text", () => {
    const body = multipart([
      part("text/plain", "Please see the files attached to this message, thanks."),
      part("application/pdf", "JVBERi0=", ["Content-Disposition: attachment"]),
      part("application/pdf", "JVBERi0=", ["Content-Disposition: attachment"]),
    ]);
    expect(promptBodyText(body)).toEqual({
      body: "[2 attachments: unnamed, unnamed]\n\nPlease see the files attached to this message, thanks.",
      attachments: ["unnamed", "unnamed"],
      imageOnly: false,
      emptyBody: false,
    });
  });

  it("replaces tags and entities by spaces and keeps links", () => {
    const html = '<div>Hi&nbsp;there</div><a href="https://x.com/p">Pay</a>';
    expect(promptBodyText(multipart([part("text/html", html)])).body).toBe("Hi there https://x.com/p Pay");
  });

  it("describeAttachments names calendar and image parts once", () => {
    const body = [
      'Content-Type: text/calendar; name="invite.ics"',
      'Content-Type: image/jpeg; name="photo.jpg"',
      "Content-Disposition: attachment;",
      ' filename="photo.jpg"',
    ].join("\n");
    expect(describeAttachments(body, "Some readable words")).toEqual({
      attachmentNames: ["photo.jpg", "invite.ics"],
      hasCalendar: true,
      imageOnly: false,
      emptyBody: false,
    });
  });
});

describe("cleanRawHtml and briefingHtmlSource", () => {
  it("removes calendars, base64 lines, style, script and head; decodes quoted-printable", () => {
    const raw = `<head><title>t</title></head>A=3DB BEGIN:VCALENDAR x END:VCALENDAR\n${"QUJD".repeat(12)}\n<style>x</style><script>alert(1)</script>end`;
    expect(cleanRawHtml(raw)).toBe(" A=B  \n  end");
  });

  it("is null when the plain text says more, or when there is no HTML", () => {
    expect(briefingHtmlSource(multipart([part("text/plain", letters(400)), part("text/html", `<p>${letters(100)}</p>`)]))).toBeNull();
    expect(briefingHtmlSource(multipart([part("text/plain", "only plain")]))).toBeNull();
    expect(briefingHtmlSource(multipart([part("text/html", "<p> </p>")]))).toBeNull();
  });

  it("takes an HTML body that carries its own header block", () => {
    const body = "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n<p>Caf=C3=A9</p>";
    expect(briefingHtmlSource(body)).toBe("<p>Café</p>");
  });

  it("comes out through the allow-list sanitizer", () => {
    const html =
      '<p onclick="steal()">Hi <b>there</b></p><script>alert(1)</script><img src="https://tracker.example/p.gif">' +
      '<a href="javascript:alert(1)">bad</a><a href=" https://x.com/ok">ok</a><a href="data:text/html,x">d</a>' +
      '<iframe src="https://x.com"></iframe><form action="https://x.com"><input name="p"></form>' +
      '<div style="background:url(https://x.com/t.png)">styled</div><svg onload="x()"><circle/></svg>';
    expect(briefingHtmlSource(multipart([part("text/html", html)]))).toBe(
      '<p>Hi <b>there</b></p> <a>bad</a><a href="https://x.com/ok" rel="noopener noreferrer">ok</a><a>d</a><div>styled</div>',
    );
  });

  it.each([
    ["entities stay escaped", "<p>&lt;script&gt;</p>", "<p>&lt;script&gt;</p>"],
    ["unknown wrappers are unwrapped", "<custom-el>text</custom-el>", "text"],
    ["comments disappear", "a<!-- <script>x</script> -->b", "ab"],
    ["mailto links stay", '<a href="mailto:a@x.com" title="t">m</a>', '<a title="t" href="mailto:a@x.com" rel="noopener noreferrer">m</a>'],
    ["scheme hidden by control characters", '<a href="java\tscript:x">c</a>', "<a>c</a>"],
    ["attribute quotes are escaped", '<span title="a&quot;onmouseover=x">v</span>', '<span title="a&quot;onmouseover=x">v</span>'],
    ["tables keep their cells", "<table><tr><td colspan=2>v</td></tr></table>", '<table><tbody><tr><td colspan="2">v</td></tr></tbody></table>'],
  ])("sanitizer: %s", (_name, input, output) => {
    expect(sanitizeHtml(input)).toBe(output);
  });
});

// The shared corpus of real-world and standards-example messages.
const here = dirname(fileURLToPath(import.meta.url));
const corpusDir = [resolve(here, "../../../shared/corpus/eml"), "/work/shared/corpus/eml"].find((d) => existsSync(d));
const corpus = corpusDir
  ? ["legacy", "rfc"].flatMap((sub) =>
      readdirSync(join(corpusDir, sub))
        .filter((f) => f.endsWith(".eml"))
        .map((f) => [`${sub}/${f}`, new TextDecoder().decode(readFileSync(join(corpusDir, sub, f)))]),
    )
  : [];

describe.skipIf(!corpusDir)("shared corpus", () => {
  it.each(corpus)("%s parses into a plausible record", (_name, raw) => {
    const record = parseRawMessage(raw);
    if (/^from:\s*\S/im.test(raw.split(/\r?\n\r?\n/)[0])) expect(record.from).not.toBe("");
    // Encoded words are decoded unless their charset is one the platform does not know.
    if (!/=\?utf-7\?/i.test(record.subject)) expect(record.subject).not.toMatch(/=\?[^?]+\?[bq]\?/i);
    const readable = readableBodyText(record.body);
    const prompt = promptBodyText(record.body);
    expect(typeof readable).toBe("string");
    expect(typeof prompt.body).toBe("string");
    // When a text part was found its transfer encoding is gone.
    const c = emptyCollection();
    walkMimeParts(record.body, 0, c);
    if (c.plain != null || c.html != null) {
      expect(readable).not.toMatch(/Content-Transfer-Encoding/i);
      expect(readable).not.toMatch(/=[0-9A-F]{2}=[0-9A-F]{2}/);
    }
    const html = briefingHtmlSource(record.body);
    if (html != null) expect(html).not.toMatch(/<(script|style|img|iframe)\b|\son\w+=/i);
  });

  it.each([
    ["legacy/016.eml", "Die Hasen und die Frösche"],
    ["legacy/003.eml", "Die Hasen und die\nFrösche"],
    ["legacy/037.eml", "This email has no readable text; its entire content is an image."],
    ["rfc/006.eml", "This is the HTML Section!"],
  ])("%s reads as expected", (name, start) => {
    const raw = corpus.find(([n]) => n === name)[1];
    expect(readableBodyText(parseRawMessage(raw).body).startsWith(start)).toBe(true);
  });
});


describe("crafted bodies", () => {
  it("calendar blocks go in one pass, however many begin without an end", () => {
    const make = (n) => "BEGIN:VCALENDAR ".repeat(n) + "text";
    expect(growth((s) => cleanRawHtml(s), make, 20_000)).toBeLessThan(10);
    expect(cleanRawHtml("a begin:vcalendar x END:VCALENDAR b BEGIN:VCALENDAR y")).toBe("a   b BEGIN:VCALENDAR y");
  }, 30_000);
});
