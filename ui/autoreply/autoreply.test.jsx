import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { AutoReplySettings } from "./AutoReplySettings.jsx";
import { DAILY_COUNT_KEY, REPLIED_SENDERS_KEY, sendAutoReply } from "./send.js";
import { DEFAULT_AUTO_REPLY_TEMPLATE, isNonReplyableAddress } from "./vocabulary.js";
import { serviceFor, slotFor } from "../app/plugins.js";
import "./register.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

describe("isNonReplyableAddress", () => {
  it.each([
    "noreply@x.com", "no-reply@x.com", "do_not_reply@x.com", "mailer-daemon@x.com", "postmaster@x.com",
    "bounces@x.com", "notifications@x.com", "no.response@x.com", "auto-reply@x.com", "unsubscribe@x.com",
    "news.noreply@x.com", "noreply+tag@x.com", "Team <NoReply@X.com>", '"noreply@fake" <NOREPLY@x.com>',
  ])("%s is never answered", (from) => expect(isNonReplyableAddress(from)).toBe(true));
  it.each(["info@x.com", "notify@x.com", "noreplyx@x.com", "xnoreply@x.com", "@noreply.com", "noreply"])(
    "%s may be answered",
    (from) => expect(isNonReplyableAddress(from)).toBe(false),
  );
});

describe("sendAutoReply", () => {
  let native;
  const base = { accountId: "acc", messageId: "<m@x.com>", threadId: "t1", template: "" };
  beforeEach(() => {
    localStorage.clear();
    native = installFakeNative({ send_auto_reply: () => ({ success: true, providerMessageId: "p-1" }) });
  });
  afterEach(() => vi.useRealTimers());

  it("checks in order and sends the bare lower-cased sender", async () => {
    expect(await sendAutoReply({ ...base, from: '"<boss@corp.com>" <pitch@x.com>' })).toEqual({
      status: "skipped",
      reason: "ambiguous_from",
    });
    expect(await sendAutoReply({ ...base, from: '"a@b.com" Nobody' })).toEqual({
      status: "error",
      error: "Could not parse sender address",
    });
    expect(await sendAutoReply({ ...base, from: "NoReply <noreply@x.com>" })).toEqual({
      status: "skipped",
      reason: "non_replyable",
    });
    expect(native.count("send_auto_reply")).toBe(0);
    expect(await sendAutoReply({ ...base, from: "Pat <Pat@X.com>" })).toEqual({ status: "sent", providerMessageId: "p-1" });
    expect(native.calls.at(-1).args).toEqual({
      accountId: "acc",
      originalMessageId: "<m@x.com>",
      threadId: "t1",
      to: "pat@x.com",
      bodyText: DEFAULT_AUTO_REPLY_TEMPLATE,
    });
    expect(await sendAutoReply({ ...base, from: "pat@x.com" })).toEqual({ status: "skipped", reason: "dedupe" });
    expect(native.count("send_auto_reply")).toBe(1);
  });

  it("uses the template untrimmed unless it is blank", async () => {
    await sendAutoReply({ ...base, from: "a@x.com", template: " \n\t " });
    expect(native.calls.at(-1).args.bodyText).toBe(DEFAULT_AUTO_REPLY_TEMPLATE);
    await sendAutoReply({ ...base, from: "b@x.com", template: "  No thanks.\n" });
    expect(native.calls.at(-1).args.bodyText).toBe("  No thanks.\n");
  });

  it("turns refusals into outcomes and leaves the counters alone", async () => {
    const answers = [
      ["auto_reply_cap: Auto-reply daily cap (50) reached for this account; try again tomorrow.", { status: "skipped", reason: "cap" }],
      ["auto_reply_dedupe: Auto-reply already sent to this sender; refusing to send a duplicate.", { status: "skipped", reason: "dedupe" }],
      ["Gmail send 401 Unauthorized: nope", { status: "error", error: "Gmail send 401 Unauthorized: nope" }],
    ];
    for (const [text, outcome] of answers) {
      native.table.send_auto_reply = () => {
        throw text;
      };
      expect(await sendAutoReply({ ...base, from: "c@x.com" })).toEqual(outcome);
    }
    native.table.send_auto_reply = () => ({ success: false });
    expect(await sendAutoReply({ ...base, from: "c@x.com" })).toEqual({
      status: "error",
      error: "send_auto_reply returned failure",
    });
    expect(localStorage.getItem(REPLIED_SENDERS_KEY)).toBeNull();
    expect(localStorage.getItem(DAILY_COUNT_KEY)).toBeNull();
  });

  it("skips the 51st reply of a UTC day without asking, and counts again from 1 after midnight", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-05T23:59:00Z"));
    for (let i = 0; i < 50; i++) expect((await sendAutoReply({ ...base, from: `s${i}@x.com` })).status).toBe("sent");
    expect(await sendAutoReply({ ...base, from: "s50@x.com" })).toEqual({ status: "skipped", reason: "cap" });
    expect(native.count("send_auto_reply")).toBe(50);
    vi.setSystemTime(new Date("2026-03-06T00:00:00Z"));
    expect((await sendAutoReply({ ...base, from: "s50@x.com" })).status).toBe("sent");
    expect(JSON.parse(localStorage.getItem(DAILY_COUNT_KEY))).toEqual({ acc: { date: "2026-03-06", count: 1 } });
    // A sender answered on an earlier day stays answered.
    expect(await sendAutoReply({ ...base, from: "s0@x.com" })).toEqual({ status: "skipped", reason: "dedupe" });
  });

  it("reads unreadable counters as empty", async () => {
    localStorage.setItem(REPLIED_SENDERS_KEY, "{not json");
    localStorage.setItem(DAILY_COUNT_KEY, "null");
    expect((await sendAutoReply({ ...base, from: "d@x.com" })).status).toBe("sent");
  });
});

describe("AutoReplySettings", () => {
  let native;
  beforeEach(() => {
    native = installFakeNative({ connect_gmail_account: () => null, connect_outlook_account: () => null });
  });

  it("is the registered slot and service", () => {
    expect(slotFor("AutoReplySettings")).toBe(AutoReplySettings);
    const svc = serviceFor("autoReply");
    expect(svc.sendAutoReply).toBe(sendAutoReply);
    expect(svc.DEFAULT_AUTO_REPLY_CATEGORIES).toEqual(["cold_email"]);
    expect(svc.AUTO_REPLY_CONFIDENCE_FLOOR).toBe(90);
  });

  it("asks a Gmail account without send permission to reconnect instead of switching on", async () => {
    const onUpdate = vi.fn();
    const onRow = vi.fn();
    render(
      <div onClick={onRow}>
        <AutoReplySettings account={{ id: "g", provider: "gmail" }} onUpdate={onUpdate} compact />
      </div>,
    );
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByText("Reconnect Gmail to send replies")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Reconnect Gmail" }));
    await settle();
    expect(native.count("connect_gmail_account")).toBe(1);
    expect(onUpdate).not.toHaveBeenCalled();
    expect(onRow).not.toHaveBeenCalled();
    expect(screen.queryByText("Reconnect Gmail to send replies")).toBeNull();
  });

  it("switches off without consent and never asks an iCloud account", () => {
    const onUpdate = vi.fn();
    const { rerender } = render(
      <AutoReplySettings account={{ id: "o", provider: "outlook", autoReplyEnabled: true }} onUpdate={onUpdate} />,
    );
    fireEvent.click(screen.getByRole("switch"));
    expect(onUpdate).toHaveBeenLastCalledWith({ autoReplyEnabled: false });
    rerender(<AutoReplySettings account={{ id: "i", provider: "icloud" }} onUpdate={onUpdate} />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onUpdate).toHaveBeenLastCalledWith({ autoReplyEnabled: true });
    expect(screen.queryByText(/Reconnect/)).toBeNull();
  });

  it("edits categories at once and the text only on save", () => {
    const onUpdate = vi.fn();
    const account = { id: "i", provider: "icloud", autoReplyEnabled: true, autoReplyCategories: [] };
    render(<AutoReplySettings account={account} onUpdate={onUpdate} />);
    expect(screen.getByText("Replying to: Cold outreach")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Configure" }));
    fireEvent.click(screen.getByRole("button", { name: "Recruiters" }));
    expect(onUpdate).toHaveBeenLastCalledWith({ autoReplyCategories: ["recruiter"] });
    expect(screen.getByText("Locked")).toBeTruthy();
    expect(screen.getByAltText("Tovrand")).toBeTruthy();
    const body = screen.getByRole("textbox", { name: "Message body" });
    expect(body.value).toBe(DEFAULT_AUTO_REPLY_TEMPLATE);
    fireEvent.change(body, { target: { value: "   " } });
    expect(onUpdate).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Save message" }));
    expect(onUpdate).toHaveBeenLastCalledWith({ autoReplyTemplate: "   " });
    expect(screen.queryByText("Configure auto-reply")).toBeNull();
  });

  it("stores the default category when the last one is deselected", () => {
    const onUpdate = vi.fn();
    render(
      <AutoReplySettings
        account={{ id: "i", provider: "icloud", autoReplyEnabled: true, autoReplyCategories: ["fundraising"] }}
        onUpdate={onUpdate}
      />,
    );
    expect(screen.getByText("Replying to: Fundraising")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Configure" }));
    fireEvent.click(screen.getByRole("button", { name: "Fundraising" }));
    expect(onUpdate).toHaveBeenLastCalledWith({ autoReplyCategories: ["cold_email"] });
  });
});
