import { describe, expect, it } from "vitest";
import { MAX_MESSAGE_RECORDS, MESSAGE_RECORD_KEY, createMessageRecord } from "./message-record.js";
import { createActivityFeed } from "./activity-feed.js";

const ref = (n, over = {}) => ({ accountId: "g", messageId: `<m${n}@x>`, ...over });
const preview = (n, over = {}) => ({ ...ref(n), id: `p${n}`, action: "archived", previewed: true, replay: { classification: { category: "newsletter" } }, ...over });

describe("message record", () => {
  // What the record holds after a sequence of items for one message, oldest first.
  it.each([
    ["a preview never replaces what was done", [{ ...ref(1), action: "archived" }, preview(1, { action: "trashed" })], { state: "acted", action: "archived" }],
    ["a let-through or failure of another view leaves 'acted' as it was", [{ ...ref(1), action: "trashed" }, { ...ref(1), action: "allowed" }, { ...ref(1), action: "error", error: "boom" }], { state: "acted", action: "trashed" }],
    ["a judged preview replaces the unclassified placeholder", [preview(1, { action: "allowed", category: "unclassified", replay: undefined }), preview(1, { action: "trashed" })], { state: "previewed", action: "trashed" }],
    ["mail let through unclassified after a judged preview leaves the preview waiting", [preview(1, { action: "trashed" }), { ...ref(1), action: "allowed", category: "unknown" }], { state: "previewed", action: "trashed", preview: { replay: expect.anything() } }],
    ["a message found gone counts as acted on", [preview(1), { ...ref(1), action: "error", error: "Could not locate message in mailbox", gone: true }], { state: "acted" }],
    // The words alone say nothing: a renumbered mailbox answers so too, its message still there.
    ["a failure worded like a gone message's, without the member, leaves it to act on", [preview(1), { ...ref(1), action: "error", error: "Could not locate message in mailbox: the mailbox's UIDVALIDITY changed" }], { state: "failed" }],
    ["any other failure leaves it to act on", [preview(1), { ...ref(1), action: "error", error: "Network is unreachable" }], { state: "failed" }],
    ["an unsubscribe refused or failed, the message left in place, leaves it to act on", [preview(1), { ...ref(1), action: "allowed", unsubscribeFailureReason: "Automated unsubscribe failed. The message was left in place." }], { state: "failed" }],
    ["the Message-ID's angle brackets are not part of the key", [{ accountId: "g", messageId: "m1@x", action: "archived" }], { state: "acted" }],
  ])("%s", (_name, items, expected) => {
    const record = createMessageRecord(localStorage);
    for (const item of items) record.noteItems([item]);
    expect(record.entryOf(ref(1))).toMatchObject(expected);
  });

  // iCloud: the uid within its uidValidity names the message; the Message-ID header is the
  // sender's and may repeat (a list's second copy, a re-sent message, a lure reusing an id).
  const icloud = (uid, over = {}) => ({ accountId: "i", uid, uidValidity: 3, messageId: "<same@x>", ...over });
  it("keeps two iCloud messages sharing a Message-ID apart", () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([{ ...icloud(7), action: "trashed" }]);
    expect(record.isActedOn(icloud(7))).toBe(true);
    expect(record.isActedOn(icloud(8))).toBe(false);
    // The same uid under another uidValidity is another message.
    expect(record.isActedOn(icloud(7, { uidValidity: 4 }))).toBe(false);
  });

  it("still knows an iCloud message acted on under its Message-ID before the uid named it", () => {
    localStorage.setItem(MESSAGE_RECORD_KEY, JSON.stringify({ "i:same@x": { accountId: "i", action: "trashed", state: "acted", at: 1 }, "i:seen@x": { accountId: "i", action: "allowed", state: "previewed", at: 1 } }));
    const record = createMessageRecord(localStorage);
    expect(record.isActedOn(icloud(7))).toBe(true);
    // Only what was acted on is read under the old key: a preview there decides nothing now.
    expect(record.entryOf(icloud(9, { messageId: "<seen@x>" }))).toBeNull();
    // Written from now on under the uid, never the old key.
    record.noteItems([{ ...icloud(9, { messageId: "<new@x>" }), action: "archived" }]);
    record.flush();
    expect(Object.keys(JSON.parse(localStorage.getItem(MESSAGE_RECORD_KEY)))).toContain("i:uid:3:9");
  });

  it("moves an iCloud preview stored under its Message-ID to the key its uid names, once", () => {
    const preview = (uid, mid) => ({ accountId: "i", uid, uidValidity: 3, messageId: mid, replay: {} });
    localStorage.setItem(
      MESSAGE_RECORD_KEY,
      JSON.stringify({
        "i:p@x": { accountId: "i", action: "archived", state: "previewed", at: 1, preview: preview(5, "<p@x>") },
        // Judged again since, under its uid: the newer entry stands, and the old one is not a second.
        "i:q@x": { accountId: "i", action: "archived", state: "previewed", at: 1, preview: preview(6, "<q@x>") },
        "i:uid:3:6": { accountId: "i", action: "trashed", state: "acted", at: 2 },
      }),
    );
    const record = createMessageRecord(localStorage);
    expect(record.previewsOf("i").map((p) => p.key)).toEqual(["i:uid:3:5"]);
    expect(record.entryOf(icloud(5, { messageId: "<p@x>" }))).toMatchObject({ state: "previewed" });
    expect(record.entryOf(icloud(6, { messageId: "<q@x>" }))).toMatchObject({ state: "acted" });
  });

  it("is kept across a restart, bounded, the oldest leaving first", () => {
    let t = 0;
    const record = createMessageRecord(localStorage, () => ++t);
    record.noteItems(Array.from({ length: MAX_MESSAGE_RECORDS + 2 }, (_, i) => ({ ...ref(i), action: "archived" })));
    record.flush();
    const again = createMessageRecord(localStorage);
    expect(again.getSnapshot().size).toBe(MAX_MESSAGE_RECORDS);
    expect(again.isActedOn(ref(0))).toBe(false);
    expect(again.isActedOn(ref(1))).toBe(false);
    expect(again.isActedOn(ref(2))).toBe(true);
    expect(again.isActedOn(ref(MAX_MESSAGE_RECORDS + 1))).toBe(true);
    localStorage.setItem(MESSAGE_RECORD_KEY, "{not json");
    expect(createMessageRecord(localStorage).getSnapshot().size).toBe(0);
  });

  it("outlives the 100-item feed: a message the feed forgot is still known as acted on", () => {
    const feed = createActivityFeed(localStorage);
    feed.addActivityItems([{ ...ref(0), id: "c0", action: "archived", timestamp: new Date() }]);
    feed.addActivityItems(Array.from({ length: 150 }, (_, i) => ({ ...ref(i + 1), id: `n${i}`, action: "allowed", timestamp: new Date() })));
    expect(feed.items.some((i) => i.id === "c0")).toBe(false);
    expect(feed.hasActedOn(ref(0))).toBe(true);
    // A preview of it caught up later waits for no replay.
    feed.addActivityItems([preview(0)]);
    expect(feed.items.some((i) => i.id === "p0")).toBe(false);
  });

  it("is seeded from the stored feed when no record was stored before", () => {
    localStorage.setItem("tovrand:activity", JSON.stringify([{ ...ref(2), id: "a2", action: "trashed", timestamp: 2 }, preview(1)]));
    expect(createActivityFeed(localStorage).hasActedOn(ref(2))).toBe(true);
  });

  it("counts an outcome once per message, whichever item reports it", () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([{ ...ref(1), action: "archived" }]);
    expect(record.countOnce({ ...ref(1), id: "live-1" }, "archived")).toBe(true);
    expect(record.countOnce({ ...ref(1), id: "cleaner-1" }, "archived")).toBe(false);
    expect(record.countOnce({ ...ref(1), id: "cleaner-1" }, "error")).toBe(true);
    record.flush();
    expect(createMessageRecord(localStorage).countOnce(ref(1), "archived")).toBe(false);
  });

  it("an action on a message counted as let through names that event, through a claim and a restart", () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([{ ...ref(1), action: "allowed" }]);
    expect(record.count(ref(1), "allowed", "live-1:allowed")).toEqual({ replaces: undefined });
    // Claims given back, with an error and without, then a restart: the let-through is still
    // what the action stands in for.
    record.claim(ref(1), "inbox-cleaner");
    record.release(ref(1), { error: "offline", by: "inbox-cleaner" });
    record.claim(ref(1), "dropzone");
    record.release(ref(1), { by: "dropzone" });
    // Counted while another view holds the message, which a restart gives back.
    record.noteItems([{ ...ref(2), action: "allowed" }]);
    record.claim(ref(2), "replay");
    record.count(ref(2), "allowed", "live-2:allowed");
    record.flush();
    const again = createMessageRecord(localStorage);
    expect(again.count(ref(1), "archived", "cleaner-2:archived")).toEqual({ replaces: "live-1:allowed" });
    expect(again.count(ref(2), "trashed", "cleaner-3:trashed")).toEqual({ replaces: "live-2:allowed" });
    expect(again.count(ref(1), "unsubscribed", "subs-1:unsubscribed")).toEqual({ replaces: undefined });
    expect(again.count(ref(1), "archived", "dz-1:archived")).toBe(null);
  });

  it("a message let through, then failed on, then archived counts once: each outcome stands in for the one before", () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([{ ...ref(3), action: "allowed" }]);
    expect(record.count(ref(3), "allowed", "live-3:allowed")).toEqual({ replaces: undefined });
    expect(record.count(ref(3), "error", "cleaner-3:error")).toEqual({ replaces: "live-3:allowed" });
    expect(record.count(ref(3), "archived", "dz-3:archived")).toEqual({ replaces: "cleaner-3:error" });
    expect(record.count(ref(3), "unsubscribed", "subs-3:unsubscribed")).toEqual({ replaces: undefined });
  });
});

describe("a claim before acting", () => {
  it("takes a message once: a second claim sees the first, the outcome ends it", () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([preview(1)]);
    expect(record.claim(ref(1), "replay")).toEqual({ ok: true });
    expect(record.entryOf(ref(1))).toMatchObject({ state: "acting", by: "replay", before: { state: "previewed" } });
    const second = record.claim(ref(1), "inbox-cleaner");
    expect(second).toMatchObject({ ok: false, entry: { state: "acting", by: "replay" } });
    // Neither a preview, a skip note nor a running unsubscribe ends it; even acting by hand waits.
    record.noteItems([preview(1, { action: "trashed" }), { ...ref(1), action: "allowed", skippedReason: "Skipped: another view is handling this message right now (Live)." }, { ...ref(1), action: "unsubscribing" }]);
    expect(record.claim(ref(1), "activity-explain", { override: true }).ok).toBe(false);
    expect(record.entryOf(ref(1)).state).toBe("acting");
    record.noteItems([{ ...ref(1), action: "archived" }]);
    expect(record.entryOf(ref(1))).toMatchObject({ state: "acted", action: "archived" });
    expect(record.claim(ref(1), "live")).toMatchObject({ ok: false, entry: { state: "acted" } });
    // By hand from its Activity item the user may act on it again.
    expect(record.claim(ref(1), "activity-explain", { override: true }).ok).toBe(true);
  });

  it.each([
    ["given back after a failure, it is failed and may be claimed again", { error: "Network is unreachable" }, { state: "failed", error: "Network is unreachable" }],
    ["given back without an error, it holds what it held before", undefined, { state: "previewed", action: "archived" }],
  ])("%s", (_name, how, expected) => {
    const record = createMessageRecord(localStorage);
    record.noteItems([preview(1)]);
    record.claim(ref(1), "live");
    record.release(ref(1), how);
    expect(record.entryOf(ref(1))).toMatchObject(expected);
    expect(record.claim(ref(1), "live").ok).toBe(true);
  });

  it("keeps a preview noted while another view held the message once the claim is given back", () => {
    const record = createMessageRecord(localStorage);
    record.claim(ref(1), "live");
    record.noteItems([preview(1)]);
    expect(record.entryOf(ref(1)).state).toBe("acting");
    record.release(ref(1), { by: "live" });
    expect(record.entryOf(ref(1))).toMatchObject({ state: "previewed", action: "archived" });
    expect(record.previewsOf(ref(1).accountId)).toHaveLength(1);
  });

  it("is never carried across a restart", async () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([preview(1)]);
    record.claim(ref(1), "replay");
    record.claim(ref(2), "live");
    record.flush();
    const again = createMessageRecord(localStorage);
    expect(again.entryOf(ref(1))).toMatchObject({ state: "previewed" });
    expect(again.entryOf(ref(2))).toBe(null);
    expect(again.previewsOf("g").map((p) => p.key)).toEqual(["g:m1@x"]);
    // The stored text no longer holds them either.
    await new Promise((r) => queueMicrotask(r));
    expect(Object.values(JSON.parse(localStorage.getItem(MESSAGE_RECORD_KEY))).map((e) => e.state)).toEqual(["previewed"]);
  });

  it("is written in the turn of the change, before any other event runs", async () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([{ ...ref(1), action: "archived" }]);
    await new Promise((r) => queueMicrotask(r));
    expect(JSON.parse(localStorage.getItem(MESSAGE_RECORD_KEY))["g:m1@x"]).toMatchObject({ state: "acted" });
  });

  it("past its bound gives up previews before any message acted on", () => {
    let t = 0;
    const record = createMessageRecord(localStorage, () => ++t);
    record.noteItems([{ ...ref(0), action: "trashed" }]);
    record.noteItems(Array.from({ length: MAX_MESSAGE_RECORDS }, (_, i) => preview(i + 1)));
    expect(record.isActedOn(ref(0))).toBe(true);
    expect(record.entryOf(ref(1))).toBe(null);
    expect(record.getSnapshot().size).toBe(MAX_MESSAGE_RECORDS);
  });
});

describe("one Activity item per message", () => {
  it("a view acting on a message Live let through takes the place of Live's item", () => {
    const feed = createActivityFeed(localStorage);
    feed.addActivityItems([{ ...ref(1), id: "live-1", action: "allowed", category: "newsletter", timestamp: new Date() }, { ...ref(2), id: "live-2", action: "allowed", timestamp: new Date() }]);
    feed.addActivityItems([{ ...ref(1), id: "inbox-cleaner-1", action: "archived", timestamp: new Date() }]);
    expect(feed.items.map((i) => i.id)).toEqual(["inbox-cleaner-1", "live-2"]);
    // A failure leaves Live's item where it was: nothing was done to the message.
    feed.addActivityItems([{ ...ref(2), id: "inbox-cleaner-2", action: "error", error: "Network is unreachable", timestamp: new Date() }]);
    expect(feed.items.map((i) => i.id)).toEqual(["inbox-cleaner-2", "inbox-cleaner-1", "live-2"]);
  });
});

describe("a claim that ends in a failure", () => {
  it("leaves the preview waiting for the replay", () => {
    const record = createMessageRecord(localStorage);
    record.noteItems([preview(1)]);
    record.claim(ref(1), "inbox-cleaner");
    record.noteItems([{ ...ref(1), action: "error", error: "Network is unreachable" }]);
    expect(record.entryOf(ref(1)).state).toBe("failed");
    expect(record.previewsOf("g").map((p) => p.id)).toEqual(["p1"]);
  });
});
