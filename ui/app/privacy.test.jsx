import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { maskAddress, markPrivateTokens, privateDetailPieces, privateTokenPieces } from "./privacy.jsx";

const marked = (pieces) => pieces.filter((p) => p.private).map((p) => p.text);

describe("maskAddress", () => {
  it.each([
    ["", ""],
    [undefined, undefined],
    ["anna.berg@mail.example.org", "••••.••••@••••.•••••••.•••"],
    ["two words", "••• •••••"],
    ["émile@x.fr", "•••••@•.••"],
  ])("%j", (input, out) => {
    expect(maskAddress(input)).toBe(out);
  });
});

describe("markPrivateTokens", () => {
  it.each([
    ["plain text has no token", "Nothing personal here", []],
    ["an address", "Mail from anna.berg@example.org arrived", ["anna.berg@example.org"]],
    ["a domain and a version number", "example.com sent v2.4.1 notes", ["example.com", "v2.4.1"]],
    ["a dotted name inside a word is not a whole word", "x_a.b", ["x_a.b"]],
    ["a trailing full stop is not part of the name", "Visit shop.example.", ["shop.example"]],
    ["an address with a plus tag", "to: a+news@lists.example.net.", ["a+news@lists.example.net"]],
  ])("%s", (_name, text, tokens) => {
    expect(marked(privateTokenPieces(text))).toEqual(tokens);
    expect(privateTokenPieces(text).map((p) => p.text).join("")).toBe(text);
  });

  it("wraps each token in a private element and returns empty text unchanged", () => {
    const { container } = render(<p>{markPrivateTokens("from bob@example.com today")}</p>);
    expect([...container.querySelectorAll(".private")].map((e) => e.textContent)).toEqual(["bob@example.com"]);
    expect(container.textContent).toBe("from bob@example.com today");
    expect(markPrivateTokens("")).toBe("");
  });
});

describe("markPrivateDetail", () => {
  it.each([
    [
      "addresses, quoted strings and dotted names",
      'Sender bob@example.com matched "Weekly deals" from shop.example',
      ["bob@example.com", '"Weekly deals"', "shop.example"],
    ],
    ["the run after suggested up to the arrow", "suggested Move to Receipts → archive", ["Move to Receipts"]],
    [
      "a run overlapping a marked span is left plain, the inner span stays",
      'suggested Keep "Team News" → allow',
      ['"Team News"'],
    ],
    ["no arrow, no run", "suggested nothing at all", []],
    ["Suggested with a capital does not count", "Suggested Move → x", []],
  ])("%s", (_name, text, spans) => {
    const pieces = privateDetailPieces(text);
    expect(marked(pieces)).toEqual(spans);
    expect(pieces.map((p) => p.text).join("")).toBe(text);
  });
});
