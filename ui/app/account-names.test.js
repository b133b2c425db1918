import { describe, expect, it } from "vitest";
import { withAccountEmails } from "./account-names.js";
import { refusedChangeText } from "./errors.js";

const accounts = [{ id: "e3c9fbf6-11aa", email: "maria@example.com" }, { id: "g", email: "g@x.com" }];

describe("naming accounts by e-mail", () => {
  it.each([
    ["a native text with a connected account's id", "Account e3c9fbf6-11aa not found", "Account maria@example.com not found"],
    ["a removed account, through its alias", "Account 0b1d-77 not found", "Account old@example.org not found"],
    ["an id only as a whole word: part of a word or of another id stays", "g-2 gone; go; g failed", "g-2 gone; go; g@x.com failed"],
    ["an e-mail put in is not searched again", "g and e3c9fbf6-11aa", "g@x.com and maria@example.com"],
    ["an id nobody knows stays as it is", "Account ffff not found", "Account ffff not found"],
  ])("%s", (_name, text, expected) => {
    expect(withAccountEmails(text, accounts, { "0b1d-77": "old@example.org" })).toBe(expected);
  });

  it("a refused change names the account by e-mail, in the refusal's own text too", () => {
    expect(refusedChangeText("switch to Live mode", accounts[0], "Account e3c9fbf6-11aa not found")).toBe(
      "Could not switch to Live mode for maria@example.com: Account maria@example.com not found. The change was undone.",
    );
    expect(refusedChangeText("switch to Live mode", { id: "e3c9fbf6-11aa" }, "Disk full")).toBe(
      "Could not switch to Live mode for this account: Disk full. The change was undone.",
    );
  });
});
