import { describe, expect, it } from "vitest";
import {
  isValidMailAddress,
  matchesSubscriptionSearch,
  subscriptionIdentity as id,
} from "./subscription-identity.js";

const own = new Set(["me@home.example.com"]);
const protection = [{ id: "p1", key: "news.example.org" }, { id: "p2", key: "keep@letters.example.net" }];

describe("subscription identity", () => {
  it.each([
    ["quoted display and bracketed address", id.parseAddress('"Big Shop" <Deals@Shop.Example.COM>'), { email: "deals@shop.example.com", display: "Big Shop" }],
    ["invalid bracketed address, nothing else", id.parseAddress("<not an address>"), { email: "", display: "not an address" }],
    ["bare address", id.parseAddress("  News@Example.org "), { email: "news@example.org", display: "news@example.org" }],
    ["bare non-address", id.parseAddress("Some Sender"), { email: "", display: "some sender" }],
    ["bracketed tag", id.subjectListName("[Rust-Users] weekly digest"), "Rust-Users"],
    ["stop word in capitals", id.subjectListName("[FYI] heads up"), null],
    ["two-word stop word in capitals", id.subjectListName("[ACTION REQUIRED] sign"), null],
    ["bracket not at the start", id.subjectListName("Re: [list] hello"), null],
    ["no closing bracket", id.subjectListName("[list hello"), null],
    ["to own address with tag", id.identifySubscription({ to: "Me <me@home.example.com>", subject: "[club] news" }, own), { kind: "list-subject", listName: "club" }],
    ["to own address without tag", id.identifySubscription({ to: "me@home.example.com", subject: "news" }, own), { kind: "direct" }],
    ["to a foreign group", id.identifySubscription({ to: "Team <team@groups.example.com>", subject: "[x] y" }, own), { kind: "group-to", groupEmail: "team@groups.example.com", groupDomain: "groups.example.com" }],
    ["group key", id.subscriptionIdentityKey({ to: "team@groups.example.com", from: "a@b.com" }, own), "group:team@groups.example.com"],
    ["subject key lower-cased", id.subscriptionIdentityKey({ to: "me@home.example.com", subject: "[Club] n", from: "a@b.com" }, own), "subj:club"],
    ["sender key", id.subscriptionIdentityKey({ to: "me@home.example.com", subject: "n", from: "A <A@B.com>" }, own), "from:a@b.com"],
    ["List-Id wins", id.inboxSubscriptionGroupKey({ from: "a@b.com", to: "team@groups.example.com", listId: " <List.Example.COM> " }, own), "<list.example.com>"],
    ["one foreign address", id.inboxSubscriptionGroupKey({ from: "a@b.com", to: "me@home.example.com, team@groups.example.com" }, own), "team@groups.example.com"],
    ["two foreign addresses", id.inboxSubscriptionGroupKey({ from: "a@b.com", to: "<x@c.com>, <y@d.com>" }, own), "a@b.com"],
    ["own accounts as a list", id.inboxSubscriptionGroupKey({ from: "a@b.com", to: "me@home.example.com, team@groups.example.com" }, ["me@home.example.com"]), "team@groups.example.com"],
    ["From without a valid address", id.inboxSubscriptionGroupKey({ from: "Nobody <nobody>", listId: "x" }, own), null],
    ["domain with @", id.normalizeDomainInput(" @Example.COM "), "example.com"],
    ["domain with https", id.normalizeDomainInput("https://Example.com"), "example.com"],
    ["domain with leading dot", id.normalizeDomainInput(".example.com"), "example.com"],
    ["protected by domain only", id.resolveSubscriptionScan({ email: "hello@news.example.org", domain: "news.example.org" }, protection), { isProtected: true, assignment: "keep" }],
    ["protected by address", id.resolveSubscriptionScan({ email: "keep@letters.example.net", domain: "letters.example.net" }, protection), { isProtected: true, assignment: "keep" }],
    ["not protected", id.resolveSubscriptionScan({ email: "x@other.com", domain: "other.com" }, protection), { isProtected: false, assignment: "unsubscribe" }],
    ["history: kept by From", id.resolveInboxCleanerHistoryAction({ message: { from: "x@news.example.org" }, accountEmails: own, unsubscribeProtection: protection, unsubscribedSenders: new Set(["x@news.example.org"]) }), { ruleAction: null, historySource: "keep" }],
    ["history: already unsubscribed", id.resolveInboxCleanerHistoryAction({ message: { from: "X <x@gone.com>" }, accountEmails: own, unsubscribeProtection: protection, unsubscribedSenders: new Set(["x@gone.com"]) }), { ruleAction: "trash", historySource: "unsubscribed" }],
    ["history: nothing known", id.resolveInboxCleanerHistoryAction({ message: { from: "x@new.com" }, accountEmails: own, unsubscribeProtection: [], unsubscribedSenders: new Set() }), { ruleAction: null, historySource: null }],
    ["resolve scan", id.resolve({ mode: "scan", candidate: { email: "x@other.com", domain: "other.com" }, protection }), { mode: "scan", isProtected: false, assignment: "unsubscribe" }],
    ["resolve history", id.resolve({ mode: "history", item: { from: "A <a@b.com>", to: "me@home.example.com", subject: "s" }, accountEmails: own }), { mode: "history", identity: { kind: "direct" }, sender: { email: "a@b.com", display: "A" } }],
  ])("%s", (_name, got, expected) => {
    expect(got).toEqual(expected);
  });

  it.each([
    ["a@b.co", true], ["first.last+tag@sub-domain.example.com", true], ["a@b.c", false], ["a@-b.com", false],
    ["a@b-.com", false], ["a b@c.com", false], ["@c.com", false], ["", false], [`${"a".repeat(250)}@b.com`, false],
  ])("isValidMailAddress(%j) is %s", (text, ok) => {
    expect(isValidMailAddress(text)).toBe(ok);
  });

  it("search matches any shown field, ignoring case, and everything for a blank query", () => {
    const c = { email: "deals@shop.com", name: "Shop", sampleFrom: "Shop <deals@shop.com>", sampleTo: "me@x.com", sampleSubject: "Big Sale", domain: "shop.com" };
    expect(matchesSubscriptionSearch(c, "  ")).toBe(true);
    expect(matchesSubscriptionSearch(c, "big sale")).toBe(true);
    expect(matchesSubscriptionSearch(c, "ME@X")).toBe(true);
    expect(matchesSubscriptionSearch(c, "nothing")).toBe(false);
  });
});
