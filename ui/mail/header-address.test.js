import { describe, expect, it } from "vitest";
import {
  angledInsides,
  angledMatch,
  angledMatches,
  angledPairs,
  atSeparatedAddresses,
  blankFreeRunAroundAt,
  firstAngled,
  firstRunWithInnerAt,
  headerAddress,
} from "./header-address.js";
import { growth } from "../test/growth.js";

// Short random texts over the characters that matter, each read by the one-pass helper and
// by the pattern it stands for (fine on short input): the two must agree.
function randomTexts(count, alphabet, maxLength) {
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const out = [];
  for (let i = 0; i < count; i++) {
    let s = "";
    const len = Math.floor(next() * maxLength);
    for (let j = 0; j < len; j++) s += alphabet[Math.floor(next() * alphabet.length)];
    out.push(s);
  }
  return out;
}

describe("header addresses", () => {
  const texts = randomTexts(4000, ['a', 'b', '@', '<', '>', ' ', '\uFEFF', '\n', ',', '"', ';', "'"], 14);

  it("agree with the patterns they replace", () => {
    for (const s of texts) {
      expect(firstAngled(s), s).toBe(/<([^>]*)>/.exec(s)?.[1] ?? null);
      expect(blankFreeRunAroundAt(s), s).toBe(/\S*@\S*/.exec(s)?.[0] ?? "");
      expect(firstRunWithInnerAt(s, `<>"',;`), s).toBe(/[^\s<>"',;]+@[^\s<>"',;]+/.exec(s)?.[0] ?? "");
      expect(atSeparatedAddresses(s, ",<>"), s).toEqual([...s.matchAll(/[^\s@,<>]+@[^\s@,<>]+/g)].map((m) => m[0]));
      const viaExec = /<([^>]*)>/.exec(s);
      expect(angledMatch(s) && [...angledMatch(s), angledMatch(s).index], s).toEqual(viaExec && [...viaExec, viaExec.index]);
      expect(angledMatches(s).map((m) => [m[1], m.index]), s).toEqual([...s.matchAll(/<([^>]*)>/g)].map((m) => [m[1], m.index]));
      expect(angledInsides(s), s).toEqual([...s.matchAll(/<([^>]+)>/g)].map((m) => m[1]));
      expect(angledPairs(s).map(([a, b]) => s.slice(a, b)), s).toEqual([...s.matchAll(/<([^<>]*)>/g)].map((m) => m[1]));
    }
  });

  it("reads the address of a header", () => {
    const cases = [
      ['"Ann" <Ann@Example.com>', "ann@example.com"],
      ["ann@example.com (Ann)", "ann@example.com"],
      ["Ann \uFEFFann@example.com\uFEFF", "ann@example.com"],
      ["no address", ""],
      ["<>", ""],
    ];
    for (const [from, want] of cases) expect(headerAddress(from), from).toBe(want);
  });

  it("stays linear on crafted headers", () => {
    const crafted = [
      (n) => "<".repeat(n),
      (n) => "a".repeat(n),
      (n) => "\uFEFF".repeat(n) + "@" + "\uFEFF".repeat(n),
      (n) => "a@".repeat(n),
    ];
    for (const make of crafted) {
      expect(growth((s) => headerAddress(s), make, 20_000)).toBeLessThan(10);
      expect(growth((s) => firstRunWithInnerAt(s, `<>"',;`), make, 20_000)).toBeLessThan(10);
      expect(growth((s) => atSeparatedAddresses(s, ",<>"), make, 20_000)).toBeLessThan(10);
      expect(growth((s) => angledPairs(s), make, 20_000)).toBeLessThan(10);
      expect(growth((s) => angledInsides(s), make, 20_000)).toBeLessThan(10);
    }
  }, 30_000);
});
