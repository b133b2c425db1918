import { describe, expect, it } from "vitest";
import {
  accountStatusDisplay,
  accountType,
  activityAccountEmail,
  activityForAccount,
  isConsumerMailDomain,
  wizardStatusDisplay,
} from "./account-display.js";
import { CONSUMER_MAIL_DOMAINS, GMAIL_CONSUMER_DOMAINS, ICLOUD_CONSUMER_DOMAINS } from "./consumer-domains.js";

describe("accountType", () => {
  it.each([
    ["Ann@GMAIL.com", "gmail", "personal"],
    ["ann@gmail.com", "outlook", "personal"],
    ["ann@acme-corp.com", "gmail", "professional"],
    ["ann@acme-corp.com", "outlook", "professional"],
    ["ann@acme-corp.com", "icloud", "professional"],
    ["no at sign", "gmail", "personal"],
    ["ann@", "outlook", "personal"],
    ["ann@me.com", "icloud", "personal"],
    ["ann@mac.com", "icloud", "personal"],
    ["ann@icloud.com", "icloud", "personal"],
    // The iCloud rule knows only its own three domains.
    ["ann@hotmail.com", "icloud", "professional"],
    ["ann@hotmail.com", "outlook", "personal"],
    ["ann@yahoo.com", "gmail", "professional"],
    ["ann@b.com@c.com", "outlook", "professional"],
  ])("%s with %s is %s", (email, provider, type) => {
    expect(accountType(email, provider)).toBe(type);
  });

  it("the domain table has 41 entries with the Google and iCloud subsets", () => {
    expect(CONSUMER_MAIL_DOMAINS.size).toBe(41);
    expect(GMAIL_CONSUMER_DOMAINS.size).toBe(2);
    expect(ICLOUD_CONSUMER_DOMAINS.size).toBe(3);
    for (const d of [...GMAIL_CONSUMER_DOMAINS, ...ICLOUD_CONSUMER_DOMAINS]) expect(CONSUMER_MAIL_DOMAINS.has(d)).toBe(true);
    expect(isConsumerMailDomain("GMX.net")).toBe(true);
    expect(isConsumerMailDomain("")).toBe(false);
    expect(isConsumerMailDomain(undefined)).toBe(false);
  });
});

describe("status display", () => {
  it.each([
    [{ status: "connected" }, "Connected", "dot-emerald"],
    [{ status: "connecting", enabled: true }, "Connecting…", "dot-yellow dot-pulse"],
    [{ status: "error" }, "Error", "dot-red"],
    [{ status: "disconnected" }, "Disconnected", "dot-grey"],
    [{ status: "needs_reauth" }, "Needs re-authorization", "dot-orange"],
    [{ status: "needs_reauth", enabled: false }, "Disabled", "dot-grey"],
    [{ status: "connected", enabled: false }, "Disabled", "dot-grey"],
    [{ status: "weird" }, "", ""],
  ])("%j", (account, label, colorClass) => {
    expect(accountStatusDisplay(account)).toMatchObject({ label, colorClass });
  });

  it("the wizard's rows shorten the re-authorisation label", () => {
    expect(wizardStatusDisplay({ status: "needs_reauth" }).label).toBe("Needs re-auth");
    expect(wizardStatusDisplay({ status: "needs_reauth", enabled: false }).label).toBe("Disabled");
  });
});

describe("activity of an account", () => {
  const accounts = [{ id: "new", email: "Ann@Example.com" }];
  const aliases = { old: "ann@example.com", gone: "bob@example.com" };
  it.each([
    ["current id", "new", "Ann@Example.com"],
    ["earlier id of the same address", "old", "Ann@Example.com"],
    ["removed account", "gone", "bob@example.com"],
    ["unknown id", "nope", null],
  ])("%s", (_name, id, email) => {
    expect(activityAccountEmail(id, accounts, aliases)).toBe(email);
  });

  it("keeps the history recorded under an earlier id", () => {
    const activity = [{ accountId: "new" }, { accountId: "old" }, { accountId: "gone" }, { accountId: "nope" }];
    expect(activityForAccount(activity, accounts[0], accounts, aliases).map((i) => i.accountId)).toEqual(["new", "old"]);
  });
});
