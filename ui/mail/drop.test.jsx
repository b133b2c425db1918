import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { NO_HEADERS_TEXT, NO_SELECTION_TEXT, UNREADABLE_TEXT, openDroppedMessage } from "./drop.js";
import { MessageDropView, displayText } from "./MessageDropView.jsx";
import { parseRawMessage } from "./parse.js";
import { installFakeNative } from "../test/fake-native.js";

const RAW = "From: Ann <ann@example.com>\r\nSubject: Hello\r\n\r\nBody text";

let errorSpy;
beforeEach(() => {
  errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => errorSpy.mockRestore());

describe("openDroppedMessage", () => {
  it.each([
    ["reads the first path", { paths: ["/a/one.eml", "/a/two.eml"] }, { read_file: ({ path }) => (path === "/a/one.eml" ? RAW : "") }, "ok"],
    ["asks Apple Mail without paths", { paths: [] }, { get_apple_mail_eml: () => RAW }, "ok"],
    ["NO_SELECTION has its own text", { paths: [] }, { get_apple_mail_eml: () => Promise.reject("NO_SELECTION") }, NO_SELECTION_TEXT],
    ["an empty error", { paths: ["/x.eml"] }, { read_file: () => Promise.reject("") }, UNREADABLE_TEXT],
    ["any other error unchanged", { paths: ["/x.txt"] }, { read_file: () => Promise.reject("Only .eml files can be opened here.") }, "Only .eml files can be opened here."],
    ["neither From nor Subject", { paths: ["/x.eml"] }, { read_file: () => "X-Other: 1\r\n\r\nbody" }, NO_HEADERS_TEXT],
  ])("%s", async (_name, payload, handlers, expected) => {
    installFakeNative(handlers);
    const result = await openDroppedMessage(payload);
    if (expected === "ok") {
      expect(result.status).toBe("ok");
      expect(result.record.subject).toBe("Hello");
    } else {
      expect(result).toEqual({ status: "error", reason: expected });
    }
  });
});

describe("MessageDropView", () => {
  it("opens the message of a drop event and shows it as text", async () => {
    const fake = installFakeNative({ read_file: () => RAW.replace("Body text", "<b>not bold</b>") });
    render(<MessageDropView />);
    await act(async () => {});
    expect(fake.listening("webview:drag-drop")).toBe(true);
    await act(async () => fake.emit("webview:drag-drop", { paths: ["/m.eml"], position: { x: 1, y: 2 } }));
    expect(screen.getByTestId("dropped-message").querySelector(".dropped-subject").textContent).toBe("Hello");
    expect(document.querySelector("b")).toBeNull();
  });

  it("decodes a single-part body by the message's own transfer encoding", () => {
    const raw = "From: a@x.com\nSubject: s\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\nFr=F6sche";
    expect(displayText(raw, parseRawMessage(raw))).toBe("Frösche");
  });
});
