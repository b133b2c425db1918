import { describe, expect, it } from "vitest";
import {
  computeSenderRelations,
  contactInitials,
  describeContactSyncError,
  formatSyncedAgo,
  isValidSenderEntry,
  manualOverrideFor,
  normalizeSenderEntry,
  progressText,
  relationBadgeText,
  syncPercent,
  visibleContacts,
} from "./contacts-logic.js";

describe("describeContactSyncError", () => {
  it.each([
    ["disabled", "gmail", null],
    ["AUTH_EXPIRED", "icloud", "Sign-in expired. Reauthorize this account."],
    ["ABORTED", "gmail", "Sync was canceled."],
    ["PROPFIND https://p01.icloud.com/1/ 503 Service Unavailable: busy", "icloud", "iCloud CardDAV error (503)."],
    ["GET vcard https://x/1.vcf 404 Not Found", "icloud", "iCloud CardDAV error (404)."],
    ["PROPFIND https://contacts.icloud.com/: timeout", "icloud", "Network error reaching iCloud. Check your connection."],
    ['People API 403: {"error":1}', "gmail", "Google People API error (403)."],
    ["People API: could not connect", "gmail", "Network error reaching Google. Check your connection."],
    ["Parse connections: bad", "gmail", "Couldn't read contacts response. Try again later."],
    ["CardDAV: no address book collections found", "icloud", "iCloud returned no address books. Check that Contacts is enabled in iCloud settings."],
  ])("%s", (error, provider, want) => {
    expect(describeContactSyncError(error, provider)).toBe(want);
  });

  it("shows other texts, cut at 140 characters; a status with its phrase is such a text", () => {
    const long = "x".repeat(200);
    expect(describeContactSyncError(long, "gmail")).toBe(`${"x".repeat(137)}...`);
    expect(describeContactSyncError("x".repeat(140), "gmail")).toBe("x".repeat(140));
    const status = "People API 500 Internal Server Error: oops";
    expect(describeContactSyncError(status, "gmail")).toBe(status);
  });
});

describe("progress", () => {
  it("shares the current account by its scan or by a curve without one", () => {
    expect(syncPercent({ total: 2, completed: 0, currentFetched: 250, currentTotal: null })).toBe(Math.round(((1 - 1 / 3.5) / 2) * 100));
    expect(syncPercent({ total: 2, completed: 1, currentFetched: 50, currentTotal: 100 })).toBe(75);
    expect(syncPercent({ total: 2, completed: 2, currentFetched: 50, currentTotal: 100 })).toBe(100);
    expect(syncPercent({ total: 0, completed: 0 })).toBe(0);
    expect(syncPercent(null)).toBe(0);
  });

  it("describes the run", () => {
    expect(progressText(null)).toBe("Starting…");
    expect(progressText({ total: 2, completed: 0, currentAccount: "a@x" }, { canceling: true })).toBe("Canceling…");
    expect(progressText({ total: 2, completed: 0, currentAccount: "a@x", currentFetched: 0 })).toBe("Syncing 1 of 2: a@x");
    expect(progressText({ total: 2, completed: 1, currentAccount: "b@x", currentFetched: 1200, currentValid: 1, currentTotal: 2500 })).toBe(
      `Syncing 2 of 2: b@x · 1 contact · ${(1200).toLocaleString()} of ${(2500).toLocaleString()} scanned`,
    );
    expect(progressText({ total: 2, completed: 2 })).toBe("2 of 2 synced");
  });
});

describe("contacts", () => {
  const c = (id, name, state) => ({ id, name, emails: [id], state, sources: [] });
  const list = [c("b@x", "Bo", "allowed"), c("a@x", "Al", "rules"), c("z@x", "Zed", "blocked"), c("y@x", "Al", "blocked")];
  it("sorts by state rank then name, reversed for descending", () => {
    const asc = visibleContacts(list, { search: "", filter: "all", sortKey: "state", sortDir: "asc" }).map((x) => x.id);
    expect(asc).toEqual(["y@x", "z@x", "a@x", "b@x"]);
    const desc = visibleContacts(list, { search: "", filter: "all", sortKey: "state", sortDir: "desc" }).map((x) => x.id);
    expect(desc).toEqual([...asc].reverse());
  });
  it("filters by state and search, keeping fading rows", () => {
    const fading = new Set(["b@x"]);
    const shown = visibleContacts(list, { search: " AL ", filter: "blocked", sortKey: "name", sortDir: "asc", fading }).map((x) => x.id);
    expect(shown).toEqual(["y@x"]);
    const withFade = visibleContacts(list, { search: "", filter: "rules", sortKey: "name", sortDir: "asc", fading }).map((x) => x.id);
    expect(withFade).toEqual(["a@x", "b@x"]);
  });
  it("initials, age and manual overrides", () => {
    expect(contactInitials({ name: " ann  lee smith " })).toBe("AL");
    expect(contactInitials({ name: "", emails: ["zed@x"] })).toBe("Z");
    expect(contactInitials({ name: "" })).toBe("?");
    const now = 1_000_000_000_000;
    expect(formatSyncedAgo(now / 1000 - 59, now)).toBe("just now");
    expect(formatSyncedAgo(now / 1000 - 3599, now)).toBe("59m ago");
    expect(formatSyncedAgo(now / 1000 + 50, now)).toBe("just now");
    expect(formatSyncedAgo(now / 1000 - 2 * 86400, now)).toBe("2d ago");
    const contact = { emails: ["ann@x.co"] };
    expect(manualOverrideFor(contact, [{ domain: "Ann@x.co" }], [{ domain: "x.co" }])).toEqual({ kind: "allow", entry: "Ann@x.co" });
    expect(manualOverrideFor(contact, [{ domain: "ann@x.co" }], [{ domain: "ANN@X.CO" }])).toEqual({ kind: "block", entry: "ANN@X.CO" });
  });
});

describe("sender lists", () => {
  it.each([
    [" @Example.COM ", "example.com", true],
    [".news.example.com", "news.example.com", true],
    ["https://Example.com", "example.com", true],
    ["ann+x@mail.example.co", "ann+x@mail.example.co", true],
    ["localhost", "localhost", false],
    ["-bad.com", "-bad.com", false],
    ["bad-.com", "bad-.com", false],
    ["a!b@x.com", "a!b@x.com", false],
  ])("%s", (input, normalized, valid) => {
    expect(normalizeSenderEntry(input)).toBe(normalized);
    expect(isValidSenderEntry(input)).toBe(valid);
  });

  it("relates entries of one domain across the lists", () => {
    const allowed = [
      { id: "a1", domain: "acme.com" },
      { id: "a2", domain: "bob@corp.com" },
      { id: "a3", domain: "same.com" },
      { id: "a4", domain: "parent.com" },
      { id: "a5", domain: "both@x.com" },
    ];
    const blocked = [
      { id: "b1", domain: "ann@acme.com" },
      { id: "b2", domain: "corp.com" },
      { id: "b3", domain: "same.com" },
      { id: "b4", domain: "sub.parent.com" },
      { id: "b5", domain: "both@x.com" },
    ];
    const r = computeSenderRelations(allowed, blocked);
    const text = (map, id) => (map.get(id) ?? []).map(relationBadgeText);
    expect(text(r.allowed, "a1")).toEqual(["ann@acme.com is blocked"]);
    expect(text(r.blocked, "b1")).toEqual(["↑ Overrides allow of acme.com"]);
    expect(text(r.allowed, "a2")).toEqual(["↑ Overrides block of corp.com"]);
    expect(text(r.blocked, "b2")).toEqual(["bob@corp.com is allowed"]);
    expect(text(r.allowed, "a3")).toEqual(["⚠ Conflict. allow wins"]);
    expect(text(r.blocked, "b4")).toEqual([]);
    // The same address in both lists: the triage delivers it, and the badge says so.
    expect(text(r.blocked, "b5")).toEqual(["⚠ Conflict. allow wins"]);
  });
});
