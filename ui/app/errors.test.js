import { describe, expect, it } from "vitest";
import { errorText, readableError, refusedChangeText } from "./errors.js";

describe("failure texts as the page shows them", () => {
  it.each([
    // IMAP client errors: the server's words without the kind around them or the response code
    ['Login failed: No("[AUTHENTICATIONFAILED] Authentication failed.")', "Login failed: Authentication failed."],
    ['SELECT failed: Bad("Mailbox \\"Junk\\" does not exist")', 'SELECT failed: Mailbox "Junk" does not exist.'],
    ['TCP connect failed: Io("Connection refused (os error 111)")', "TCP connect failed: Connection refused (os error 111)."],
    ["FETCH failed: ConnectionLost", "FETCH failed: the connection to the server was lost."],
    // HTTP errors: the operation and status kept, the body's message in place of the body
    ['History 429 Too Many Requests: {"error":{"code":429,"message":"Rate Limit Exceeded","status":"RESOURCE_EXHAUSTED"}}', "History 429 Too Many Requests: Rate Limit Exceeded."],
    ['Token refresh 400 Bad Request: {"error":"invalid_grant","error_description":"Token has been expired or revoked."}', "Token refresh 400 Bad Request: Token has been expired or revoked."],
    ['Move failed (Archive) 404 Not Found: {"error":{"code":"ErrorItemNotFound","message":"The specified object was not found in the store."}}', "Move failed (Archive) 404 Not Found: The specified object was not found in the store."],
    ["Profile 502 Bad Gateway: <html><body>Bad gateway</body></html>", "Profile 502 Bad Gateway."],
    ["Messages list 503 Service Unavailable: ", "Messages list 503 Service Unavailable."],
    ['Fetch categories 500 Internal Server Error: {"unexpected":true}', "Fetch categories 500 Internal Server Error."],
    // texts without a wrapper stay exactly as they are (callers match some of them)
    ["Could not locate message in mailbox", "Could not locate message in mailbox"],
    ["command fetch_inbox_messages not found", "command fetch_inbox_messages not found"],
    ["auto_reply_cap: daily cap reached", "auto_reply_cap: daily cap reached"],
    ["Draft send 503 Service Unavailable: busy", "Draft send 503 Service Unavailable: busy"],
    ["", ""],
  ])("%s", (raw, shown) => {
    expect(readableError(raw)).toBe(shown);
  });

  it("a long body message is cut, and a crafted detail is read in one pass", () => {
    const long = `History 500 Internal Server Error: {"error":{"message":"${"x".repeat(600)}"}}`;
    expect(readableError(long).length).toBeLessThanOrEqual(301);
    const crafted = `Login failed: No("${"\\\\".repeat(20000)}`;
    expect(readableError(crafted)).toBe(crafted);
  });

  it("errors and refusals read the same way", () => {
    expect(errorText(new Error('Login failed: No("[AUTHENTICATIONFAILED] Authentication failed.")'))).toBe("Login failed: Authentication failed.");
    expect(refusedChangeText("switch to Live mode", { email: "a@b.example" }, 'Login failed: No("Authentication failed.")')).toBe(
      "Could not switch to Live mode for a@b.example: Login failed: Authentication failed. The change was undone.",
    );
  });
});
