import { describe, expect, it } from "vitest";
import { decodeHtmlEntities } from "../mail/body-text.js";
import { blocksToJson, htmlToBlocks, parseBlocksJson, safeLinkHref } from "./blocks.js";

const t = (text) => ({ kind: "text", text });
const strong = (...children) => ({ kind: "emphasis", strong: true, children });
const link = (text, href) => ({ kind: "link", text, href });
const para = (...children) => ({ kind: "paragraph", children });
const convert = (html) => htmlToBlocks(html, decodeHtmlEntities);

describe("htmlToBlocks", () => {
  it.each([
    ["bold inside a paragraph", "<p>Hello <b>world</b></p>", [para(t("Hello "), strong(t("world")))]],
    [
      "links: other schemes, relative, fragment, bare address, capital scheme",
      '<p><a href="javascript:alert(1)">js</a> <a href="data:text/html,x">data</a> <a href="/x">rel</a> <a href="#top">frag</a> <a href="bob@example.com">mail</a> <a href="HTTPS://Example.com">caps</a></p>',
      [para(t("js data rel frag "), link("mail", "mailto:bob@example.com"), link("caps", "HTTPS://Example.com"))],
    ],
    [
      "two anchors without a closing tag between them",
      '<p><a href="https://a.example">one<a href="https://b.example">two</a></p>',
      [para(link("one", "https://a.example"), link("two", "https://b.example"))],
    ],
    [
      "a row with an empty middle cell",
      "<table><tr><td>a</td><td> </td><td>c</td></tr></table>",
      [{ kind: "row", cells: [[t("a")], [t("c")]] }],
    ],
    ["a row whose only cell holds a paragraph", "<table><tr><td><p>x</p></td></tr></table>", [para(t("x"))]],
    [
      "a row of header cells",
      "<table><tr><th>Name</th><th>Due</th></tr></table>",
      [{ kind: "row", cells: [[strong(t("Name"))], [strong(t("Due"))]] }],
    ],
    [
      "a list inside a list item; a li outside any list",
      "<ul><li>a<ol><li>b</li></ol></li></ul><li>c</li>",
      [
        { kind: "listItem", ordered: false, depth: 0, children: [t("a")] },
        { kind: "listItem", ordered: true, depth: 1, children: [t("b")] },
        para(t("c")),
      ],
    ],
    [
      "a br inside a heading ends it",
      "<h2>Title<br>after</h2>",
      [{ kind: "heading", level: 2, children: [t("Title")] }, para(t("after"))],
    ],
    [
      "quotation text, and a list inside a quotation",
      "<blockquote>said<ul><li>item</li></ul></blockquote>",
      [{ kind: "quote", children: [t("said")] }, { kind: "listItem", ordered: false, depth: 0, children: [t("item")] }],
    ],
    [
      "nine nested b: the ninth opening is ignored",
      "<p>" + "<b>".repeat(9) + "x" + "</b>".repeat(9) + "</p>",
      [para(Array.from({ length: 7 }).reduce((inner) => strong(inner), strong(t("x"))))],
    ],
    ["a closed style element goes with its CSS", "<style>p{color:red}</style><p>hi</p>", [para(t("hi"))]],
    ["an unclosed style element leaves its text", "<style>p{color:red}<p>hi</p>", [para(t("p{color:red}")), para(t("hi"))]],
    ["a header element is not taken for head", "<header>Top</header><p>x</p></head>", [para(t("Top")), para(t("x"))]],
    [
      "script, event handlers and a right-to-left override stay text or go",
      '<script>alert(1)</script><p><img src=x onerror="alert(1)" alt="logo &amp; co"> a\u202Eb &lt;b&gt;</p>',
      [para(t("logo & co a\u202Eb <b>"))],
    ],
    ["hr makes a rule; h5 is level 3", "<h5>x</h5><hr>", [{ kind: "heading", level: 3, children: [t("x")] }, { kind: "rule" }]],
    ["stray < and comments are text", "<p>a < b <!-- c --></p>", [para(t("a < b <!-- c -->"))]],
  ])("%s", (_, html, want) => {
    expect(convert(html)).toEqual(want);
  });

  it("converts only the first 200,000 code units", () => {
    const html = "a".repeat(199_989) + "<b>kept</b>" + "<i>gone</i>" + "z".repeat(50_000);
    const blocks = convert(html);
    expect(blocks).toHaveLength(1);
    expect(blocks[0].children.slice(1)).toEqual([strong(t("kept"))]);
  });
});

describe("blocksToJson", () => {
  it("stores the first 2,000 of 3,000 blocks when they fit, halves when too long, and gives up on one huge block", () => {
    const rules = Array.from({ length: 3000 }, () => ({ kind: "rule" }));
    expect(JSON.parse(blocksToJson(rules))).toHaveLength(2000);
    // About 75 units each: 2,000 and 1,000 are too long, 500 fit.
    const paragraphs = Array.from({ length: 3000 }, (_, i) => para(t(`${i}`.padEnd(20, "x"))));
    const text = blocksToJson(paragraphs);
    expect(text.length).toBeLessThanOrEqual(60_000);
    expect(JSON.parse(text)).toEqual(paragraphs.slice(0, 500));
    expect(blocksToJson([para(t("x".repeat(60_000)))])).toBeNull();
    expect(blocksToJson([])).toBeNull();
  });

  it("keeps the first 64 cells of a row and writes members in order", () => {
    const row = { kind: "row", cells: Array.from({ length: 70 }, (_, i) => [t(`${i}`)]) };
    expect(JSON.parse(blocksToJson([row]))[0].cells).toHaveLength(64);
    expect(blocksToJson([{ kind: "listItem", ordered: true, depth: 0, children: [t("a")] }])).toBe(
      '[{"kind":"listItem","ordered":true,"depth":0,"children":[{"kind":"text","text":"a"}]}]',
    );
  });
});

describe("parseBlocksJson", () => {
  const nest = (depth) => (depth === 0 ? t("deep") : { kind: "emphasis", strong: true, children: [nest(depth - 1)] });
  it.each([
    ["heading level 5 reads as 3", [{ kind: "heading", level: 5, children: [t("h")] }], [{ kind: "heading", level: 3, children: [t("h")] }]],
    ["level given as text reads as 3", [{ kind: "heading", level: "1", children: [t("h")] }], [{ kind: "heading", level: 3, children: [t("h")] }]],
    [
      "list depths 10, -1 and \"2\"",
      [10, -1, "2"].map((depth) => ({ kind: "listItem", ordered: "true", depth, children: [t("i")] })),
      [6, 0, 0].map((depth) => ({ kind: "listItem", ordered: false, depth, children: [t("i")] })),
    ],
    ["an unknown kind is dropped beside a good block", [{ kind: "video" }, para(t("ok"))], [para(t("ok"))]],
    ["an ftp link reads as text", [para(link("f", "ftp://x"))], [para(t("f"))]],
    ["a javascript link reads as text", [para(link("j", "javascript:alert(1)"))], [para(t("j"))]],
    ["emphasis ten deep: nodes below depth 8 go, and empty emphasis with them", [para(nest(10))], null],
    ["emphasis eight deep survives", [para(nest(8))], [para(nest(8))]],
    ["a row with no readable cell is dropped", [{ kind: "row", cells: [[], [{ kind: "x" }]] }], null],
  ])("%s", (_, stored, want) => {
    expect(parseBlocksJson(JSON.stringify(stored))).toEqual(want);
  });

  it.each([["{}"], ["not json"], [""], [null], ["[]"]])("gives null for %j", (text) => {
    expect(parseBlocksJson(text)).toBeNull();
  });
});

describe("safeLinkHref", () => {
  it.each([
    ["http://a", "http://a"],
    ["MAILTO:x@y", "MAILTO:x@y"],
    ["x@y.example", "mailto:x@y.example"],
    ["vbscript:x@y", null],
    ["", null],
    ["//evil.example", null],
  ])("%j gives %j", (input, want) => expect(safeLinkHref(input)).toBe(want));
});
