import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { BlocksView, InlineNodesView, TextWithLinks } from "./render.jsx";
import { groupListItems } from "./render.jsx";
import { linkHostHint, linkLabel, linkifyText, senderMailtoHref, unflattenQuotedText } from "./links.js";
import { angleBracketMessageId, categoryLabel, messageLink } from "./labels.js";
import { itemExplanation } from "./dialogs.jsx";
import "../triage/register.js";

describe("linkifyText", () => {
  it("keeps a full stop after a link as text and turns a bare address into a mail link", () => {
    expect(linkifyText("See https://example.com/a. Or mail bob@example.com!")).toEqual([
      { text: "See " },
      { text: "https://example.com/a", href: "https://example.com/a", label: "https://example.com/a" },
      { text: ". Or mail " },
      { text: "bob@example.com", href: "mailto:bob@example.com", label: "bob@example.com" },
      { text: "!" },
    ]);
    expect(linkifyText("javascript:alert(1) and data:text/html,x")).toEqual([{ text: "javascript:alert(1) and data:text/html,x" }]);
  });

  it.each([
    ["a 56-character text is whole", "x".repeat(56), "https://a.example/p", "x".repeat(56)],
    ["57 characters on a plain host with a path", "x".repeat(57), "https://www.Example.com/p", "Example.com/..."],
    ["57 characters on a bare host", "x".repeat(57), "https://example.com/", "example.com"],
    ["a host outside the plain pattern", "x".repeat(57), "https://exa_mple.com/p", "x".repeat(57)],
    ["a mail link", "m".repeat(60), "mailto:a@b", "m".repeat(60)],
  ])("linkLabel: %s", (_, text, href, want) => {
    expect(linkLabel(text, href)).toBe(want);
  });

  it("hints the host only when the text does not name it", () => {
    expect(linkHostHint("Click here", "https://www.evil.example/x")).toBe("evil.example");
    expect(linkHostHint("Visit EVIL.example now", "https://evil.example/x")).toBeNull();
    expect(linkHostHint("mail", "mailto:a@b.example")).toBeNull();
  });

  it("restores quoted lines only with three or more markers on one line", () => {
    expect(unflattenQuotedText("Thanks > On Mon > > wrote > hi")).toBe("Thanks\n> On Mon\n>\n> wrote\n> hi");
    expect(unflattenQuotedText("a > > b > c")).toBe("a\n>\n> b\n> c");
    expect(unflattenQuotedText("x > > y")).toBe("x > > y");
    expect(unflattenQuotedText("line\n> > > >")).toBe("line\n> > > >");
    expect(senderMailtoHref(" a@b.example ")).toBe("mailto:a@b.example");
    expect(senderMailtoHref("a@b.example c")).toBeNull();
  });
});

describe("rendering", () => {
  it("counts ordered items on across depths and starts a new group after an unordered one", () => {
    const li = (ordered, depth, text) => ({ kind: "listItem", ordered, depth, children: [{ kind: "text", text }] });
    const groups = groupListItems([li(true, 0, "a"), li(true, 1, "b"), li(false, 0, "c"), li(true, 0, "d")]);
    expect(groups.map((g) => [g.ordered, g.items.length])).toEqual([[true, 2], [false, 1], [true, 1]]);
    render(<BlocksView blocks={[li(true, 0, "a"), li(true, 1, "b"), li(true, 0, "c")]} opener={() => {}} />);
    expect([...document.querySelectorAll(".briefing-list-marker")].map((m) => m.textContent.trim())).toEqual(["1.", "2.", "3."]);
  });

  it("shows hostile text as text and hands every click, middle click included, to the opener", () => {
    const opener = vi.fn();
    const hostile = '<img src=x onerror="alert(1)"><script>alert(2)</script> \u202Efdp.exe';
    render(
      <div>
        <InlineNodesView
          nodes={[{ kind: "text", text: hostile }, { kind: "link", text: "Pay now", href: "https://pay.example/x" }]}
          opener={opener}
        />
        <TextWithLinks text="see https://a.example" opener={opener} />
      </div>,
    );
    expect(document.querySelector("img, script")).toBeNull();
    expect(document.body.textContent).toContain(hostile.replace("\u202E", ""));
    expect(document.body.textContent).not.toContain("\u202E");
    const link = screen.getByText("Pay now");
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
    expect(screen.getByText("(pay.example)", { exact: false })).toBeTruthy();
    const click = fireEvent.click(link);
    const middle = fireEvent(link, new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }));
    fireEvent.click(screen.getByText("https://a.example"));
    expect(click).toBe(false); // default prevented: the page itself never navigates
    expect(middle).toBe(false);
    expect(opener.mock.calls).toEqual([["https://pay.example/x"], ["https://pay.example/x"], ["https://a.example"]]);
  });
});

describe("labels and message links", () => {
  it.each([
    ["a snake-case id without a label", "some_new_kind", "Some New Kind"],
    ["a blank category", "  ", "Unclassified"],
    ["a fixed label", "personal", "Personal"],
    ["a built-in rule's label", "conference_spam", "Conference Invite"],
  ])("categoryLabel: %s", (_, id, want) => {
    expect(categoryLabel(id)).toBe(want);
  });

  const hosts = { gmailWebBase: "https://mail.example", outlookWebBase: "https://outlook.example", messageSchemeHandled: true };
  it("links each provider's message, and offers message: links only where a handler exists", () => {
    expect(messageLink({ provider: "outlook", messageId: "AB=C" }, hosts)).toEqual({
      href: "https://outlook.example/mail/deeplink/read/AB%3DC",
      label: "Open in Outlook",
    });
    expect(messageLink({ provider: "gmail", accountEmail: "", messageId: "m1" }, hosts)).toBeNull();
    expect(messageLink({ provider: "gmail", accountEmail: "a@b.example", messageId: "m1" }, hosts).href).toBe(
      "https://mail.example/mail/u/?authuser=a%40b.example#all/m1",
    );
    expect(messageLink({ provider: "icloud", messageId: "id@x" }, hosts).href).toBe("message:%3Cid%40x%3E");
    expect(angleBracketMessageId("<id@x>")).toBe("<id@x>");
    expect(messageLink({ provider: "icloud", messageId: "id@x" }, { ...hosts, messageSchemeHandled: false })).toBeNull();
  });

  it("explains an item partially when its record is gone", () => {
    const item = { recordId: "r", evidence: " matched rule ", deadline: "next week", importance: "urgent" };
    const e = itemExplanation(item, null);
    expect(e.detailIsPartial).toBe(true);
    expect(e.deadline).toBe("next week");
    expect(e.confidence).toBeNull();
    expect(e.deterministicReason).toBe("matched rule");
    expect(itemExplanation(item, { confidence: 0, uid: 4 }).confidence).toBe(0);
  });
});
