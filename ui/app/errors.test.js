import { describe, expect, it } from "vitest";
import { errorText, readableError, refusedChangeText } from "./errors.js";

describe("failure texts as the page shows them", () => {
  it.each([
    // IMAP client errors: the server's words without the kind around them or the response code
    ['Login failed: No("[AUTHENTICATIONFAILED] Authentication failed.")', "Login failed: Authentication failed."],
    ['SELECT failed: Bad("Mailbox \\"Junk\\" does not exist")', 'SELECT failed: Mailbox "Junk" does not exist.'],
    ['TCP connect failed: Io("Connection refused (os error 111)")', "TCP connect failed: Connection refused (os error 111)."],
    ["FETCH failed: ConnectionLost", "FETCH failed: the connection to the server was lost."],
    // HTTP errors: the operation, then the server's own words with the status beside them
    ['History 429 Too Many Requests: {"error":{"code":429,"message":"Rate Limit Exceeded","status":"RESOURCE_EXHAUSTED"}}', "History: Rate Limit Exceeded (429 Too Many Requests)."],
    ["Message list 500 Internal Server Error: upstream connect error", "Message list: upstream connect error (500 Internal Server Error)."],
    ['Token refresh 400 Bad Request: {"error":"invalid_grant","error_description":"Token has been expired or revoked."}', "Token refresh: Token has been expired or revoked (400 Bad Request)."],
    ['Move failed (Archive) 404 Not Found: {"error":{"code":"ErrorItemNotFound","message":"The specified object was not found in the store."}}', "Move failed (Archive): The specified object was not found in the store (404 Not Found)."],
    ['Trash from sender: 1 of 3 messages were not moved: Move failed (deleteditems) 429 Too Many Requests: {"error":{"code":"ApplicationThrottled","message":"Application is over its MailboxConcurrency limit."}}', "Trash from sender: 1 of 3 messages were not moved: Move failed (deleteditems): Application is over its MailboxConcurrency limit (429 Too Many Requests)."],
    ['Message fetch failed for all 200 messages: 429 Too Many Requests: {"error":{"message":"User-rate limit exceeded."}}', "Message fetch failed for all 200 messages: User-rate limit exceeded (429 Too Many Requests)."],
    ['503 Service Unavailable: {"error":{"message":"Backend Error"}}', "Backend Error (503 Service Unavailable)."],
    ["Profile 502 Bad Gateway: <html><body>Bad gateway</body></html>", "Profile: 502 Bad Gateway."],
    ["Messages list 503 Service Unavailable: ", "Messages list: 503 Service Unavailable."],
    ['Fetch categories 500 Internal Server Error: {"unexpected":true}', "Fetch categories: 500 Internal Server Error."],
    ['Labels 599 <unknown status code>: {"error":{"message":"Try later"}}', "Labels: Try later (599 <unknown status code>)."],
    // a number in other words is no status: the text stays as it is
    ["Error at line 404: unexpected token", "Error at line 404: unexpected token"],
    // texts without a wrapper stay exactly as they are (callers match some of them)
    ["Could not locate message in mailbox", "Could not locate message in mailbox"],
    ["command fetch_inbox_messages not found", "command fetch_inbox_messages not found"],
    ["auto_reply_cap: daily cap reached", "auto_reply_cap: daily cap reached"],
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
