// The three ways an automatic reply leaves: SMTP submission plus a Sent copy over IMAP
// (iCloud), the Gmail API's messages.send, and a Microsoft Graph reply draft (Outlook).
#include <atomic>
#include <cstring>

#include <curl/curl.h>

#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "outlook/outlook.hpp"
#include "send/send.hpp"
#include "send/text.hpp"
#include "util/app_log.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace tovrand::send {

namespace {

std::atomic<long> g_smtp_timeout_ms{60'000};

// A mail address as the SMTP envelope takes it: one "@" with text on both sides and
// nothing that could end or bend an SMTP command line.
Status parse_mailbox(std::string_view a) {
  if (a.empty()) return fail("empty address");
  for (unsigned char c : a)
    if (c < 0x21 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';')
      return failf("invalid character U+{:04X}", static_cast<unsigned>(c));
  auto at = a.find('@');
  if (at == std::string_view::npos) return fail("missing '@'");
  if (a.find('@', at + 1) != std::string_view::npos) return fail("more than one '@'");
  if (at == 0) return fail("empty user");
  if (at + 1 == a.size()) return fail("empty domain");
  return {};
}

// The message handed to libcurl's read callback: plain bytes copied out, nothing that
// can throw across the C boundary.
struct Upload {
  const char* data;
  std::size_t size;
  std::size_t pos = 0;
};
extern "C" std::size_t smtp_read(char* buf, std::size_t size, std::size_t nitems, void* user) noexcept {
  auto* u = static_cast<Upload*>(user);
  std::size_t room = size * nitems;
  std::size_t n = std::min(room, u->size - u->pos);
  std::memcpy(buf, u->data + u->pos, n);
  u->pos += n;
  return n;
}

// The server's last reply (all lines of a multi-line one), read from what libcurl received.
// Only incoming lines are looked at: the outgoing ones carry the login.
struct ServerReply {
  std::string text;
  bool complete = true;
};
constexpr std::size_t kMaxReplyText = 300;

extern "C" int smtp_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept {
  if (type != CURLINFO_HEADER_IN) return 0;
  try {
    auto* reply = static_cast<ServerReply*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (reply->complete) reply->text.clear();
    // "250-…" continues the reply, "250 …" ends it.
    reply->complete = !(line.size() >= 4 && line[3] == '-');
    if (!reply->text.empty()) reply->text.push_back(' ');
    if (reply->text.size() < kMaxReplyText) {
      std::string words = tovrand::text::utf8_lossy(line.substr(0, kMaxReplyText - reply->text.size()));
      for (char& c : words)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      reply->text += words;
    }
  } catch (...) {
  }
  return 0;
}

// The failure in words: what went wrong as libcurl words it (never its bare code), and the
// server's own refusal when the server refused.
std::string smtp_failure(CURLcode rc, const char* errbuf, const ServerReply& reply) {
  std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!what.empty() && (what.back() == '\n' || what.back() == '.')) what.pop_back();
  const bool refused = reply.complete && reply.text.size() >= 3 && (reply.text[0] == '4' || reply.text[0] == '5');
  if (refused) return fmt::format("SMTP send: {}; the server answered \"{}\"", what, reply.text);
  if (rc == CURLE_LOGIN_DENIED) return "SMTP send: the server offers no login method Tovrand can use (PLAIN or LOGIN)";
  return fmt::format("SMTP send: {}", what);
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* rcpt = nullptr;
  ~Easy() {
    // Cleanup closes the connection, which sends QUIT.
    if (h) curl_easy_cleanup(h);
    if (rcpt) curl_slist_free_all(rcpt);
  }
};

Status smtp_submit(const std::string& user, const std::string& password, const std::string& message,
                   const std::string& from, const std::string& to) {
  Easy e;
  if (!e.h) return fail("SMTP relay setup: cannot create the SMTP client");
  e.rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  if (!e.rcpt) return fail("Build envelope: cannot allocate the recipient list");
  const Settings& s = settings();
  const std::string url = fmt::format("smtp://{}:{}", s.smtp_host, s.smtp_port);
  const std::string mail_from = "<" + from + ">";
  const long timeout_ms = g_smtp_timeout_ms.load();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Upload up{message.data(), message.size()};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e.h, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "smtp");
  set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.extra_ca_file.empty()) set(CURLOPT_CAINFO, s.extra_ca_file.c_str());
  set(CURLOPT_USERNAME, user.c_str());
  set(CURLOPT_PASSWORD, password.c_str());
  set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  set(CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, timeout_ms / 1000));
  // A stalled transfer (no bytes moving for the whole time-out) ends too.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
  set(CURLOPT_MAIL_FROM, mail_from.c_str());
  set(CURLOPT_MAIL_RCPT, e.rcpt);
  set(CURLOPT_READFUNCTION, &smtp_read);
  set(CURLOPT_READDATA, &up);
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  set(CURLOPT_ERRORBUFFER, errbuf);
  ServerReply reply;
  // The debug callback is libcurl's one road to the server's reply lines; with it set,
  // nothing is printed.
  set(CURLOPT_DEBUGFUNCTION, &smtp_debug);
  set(CURLOPT_DEBUGDATA, &reply);
  set(CURLOPT_VERBOSE, 1L);
  if (rc != CURLE_OK) return failf("SMTP relay setup: {}", curl_easy_strerror(rc));
  rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) return fail(smtp_failure(rc, errbuf, reply));
  return {};
}

// Puts a copy into "Sent Messages", marked read; every failure is only logged.
void append_to_sent(const std::string& email, const std::string& password, const std::string& message) {
  auto conn = imap::connect(email, password);
  if (!conn) {
    app_logf("[tovrand:send] icloud Sent append failed: {}", conn.error());
    return;
  }
  auto mailbox = imap::quote_mailbox_name(kSentMailbox);
  if (!mailbox) {
    app_logf("[tovrand:send] icloud Sent append failed: {}", mailbox.error());
    return;
  }
  auto appended = conn->session.append(*mailbox, "(\\Seen)", message);
  if (!appended) app_logf("[tovrand:send] icloud Sent append failed: APPEND to Sent failed: {}", appended.error().debug());
  (void)conn->session.logout();
  conn->close();
}

std::string answer_text(const HttpResponse& r) { return r.body; }

HttpRequest bearer_request(std::string method, std::string url, const std::string& token) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

// A Graph request of the reply road. The ids the page holds are Graph's immutable ones, as
// every other Outlook request asks for: the draft is named the same way.
HttpRequest outlook_request(std::string method, std::string url, const std::string& token) {
  HttpRequest req = bearer_request(std::move(method), std::move(url), token);
  req.headers.emplace_back("Prefer", "IdType=\"ImmutableId\"");
  return req;
}

Json draft_update(const std::string& to, const std::string& body_text) {
  Json j = Json::object();
  j["bccRecipients"] = Json::array();
  j["body"] = Json{{"content", auto_reply_html(body_text)}, {"contentType", "HTML"}};
  j["ccRecipients"] = Json::array();
  j["internetMessageHeaders"] =
      Json::array({Json{{"name", "x-auto-response-suppress"}, {"value", "All"}}, Json{{"name", "x-tovrand-auto"}, {"value", "1"}}});
  j["replyTo"] = Json::array();
  j["subject"] = std::string(kAutoReplySubject);
  j["toRecipients"] = Json::array({Json{{"emailAddress", Json{{"address", to}}}}});
  return j;
}

Json logo_attachment() {
  Json j = Json::object();
  j["@odata.type"] = "#microsoft.graph.fileAttachment";
  j["contentBytes"] = base64_encode(auto_reply_logo_png());
  j["contentId"] = std::string(kLogoContentId);
  j["contentType"] = "image/png";
  j["isInline"] = true;
  j["name"] = std::string(kLogoFilename);
  return j;
}

// A draft left behind by a failed reply would sit in the user's Drafts; remove it.
Task<void> delete_draft(std::string token, std::string draft_id) {
  HttpClient client;
  auto r = co_await client.send_async(outlook_request("DELETE", outlook::graph_base() + "/messages/" + draft_id, token));
  if (!r) {
    app_logf("[tovrand:send] outlook draft cleanup failed: {}", r.error());
  } else if (!r->ok()) {
    app_logf("[tovrand:send] outlook draft cleanup failed: {} {}", r->status_line(), r->body);
  }
}

}  // namespace

void set_smtp_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
  g_smtp_timeout_ms = timeout ? static_cast<long>(timeout->count()) : 60'000L;
}

Status send_icloud_mail(const std::string& email, const std::string& password, const std::string& message,
                        const std::string& envelope_from, const std::string& envelope_to) {
  if (auto st = parse_mailbox(envelope_from); !st) return failf("Invalid from address '{}': {}", envelope_from, st.error());
  if (auto st = parse_mailbox(envelope_to); !st) return failf("Invalid recipient address '{}': {}", envelope_to, st.error());
  if (auto st = smtp_submit(email, password, message, envelope_from, envelope_to); !st) return st;
  append_to_sent(email, password, message);
  return {};
}

Task<Result<std::string>> send_gmail_mail(std::string token, std::string message, std::optional<std::string> thread_id) {
  Json body = Json::object();
  body["raw"] = base64url_encode_nopad(message);
  if (thread_id && !trim_unicode(*thread_id).empty()) body["threadId"] = *thread_id;
  HttpRequest req = bearer_request("POST", gmail::gmail_base() + "/messages/send", token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_json(body);
  HttpClient client;
  auto r = co_await client.send_async(std::move(req));
  if (!r) co_return failf("Gmail send request: {}", r.error());
  if (!r->ok()) co_return failf("Gmail send {}: {}", r->status_line(), answer_text(*r));
  auto parsed = gmail::parse_send_resp(r->body);
  if (!parsed) co_return failf("Gmail send parse: {}: {}", parsed.error(), r->body);
  co_return parsed->id.value_or("");
}

Task<Result<std::string>> send_outlook_reply(std::string token, std::string original_message_id, std::string to,
                                             std::string body_text) {
  // The page addresses an Outlook message by its Graph id (what its record's messageId
  // holds); only an id with "@" is an RFC 5322 Message-ID that must be looked up first,
  // the rule of every other Outlook message operation.
  std::string graph_id = original_message_id;
  if (original_message_id.find('@') != std::string::npos) {
    auto found = co_await outlook::resolve_message_id(token, original_message_id);
    if (!found) co_return fail(found.error());
    if (!*found) co_return fail("Original message not found; cannot reply");
    graph_id = **found;
  } else if (auto valid = outlook::check_message_id(original_message_id); !valid) {
    co_return fail(valid.error());
  }
  const std::string base = outlook::graph_base() + "/messages/";
  HttpClient client;

  HttpRequest create = outlook_request("POST", base + graph_id + "/createReply", token);
  create.headers.emplace_back("Content-Length", "0");
  auto created = co_await client.send_async(std::move(create));
  if (!created) co_return failf("createReply request: {}", created.error());
  if (!created->ok()) co_return failf("createReply {}: {}", created->status_line(), created->body);
  auto draft = outlook::read_draft(created->body);
  if (!draft) co_return failf("createReply parse: {}: {}", draft.error(), created->body);
  const std::string draft_id = draft->id;

  std::string error;
  bool may_be_sent = false;
  HttpRequest patch = outlook_request("PATCH", base + draft_id, token);
  patch.headers.emplace_back("Content-Type", "application/json");
  patch.body = dump_json(draft_update(to, body_text));
  auto patched = co_await client.send_async(std::move(patch));
  if (!patched) {
    error = fmt::format("Draft patch request: {}", patched.error());
  } else if (!patched->ok()) {
    error = fmt::format("Draft patch {}: {}", patched->status_line(), patched->body);
  }
  if (error.empty()) {
    HttpRequest attach = outlook_request("POST", base + draft_id + "/attachments", token);
    attach.headers.emplace_back("Content-Type", "application/json");
    attach.body = dump_json(logo_attachment());
    auto attached = co_await client.send_async(std::move(attach));
    if (!attached) {
      error = fmt::format("Attach logo request: {}", attached.error());
    } else if (!attached->ok()) {
      app_logf("[tovrand:send] outlook inline logo attach failed {}: {}", attached->status_line(), attached->body);
    }
  }
  if (error.empty()) {
    HttpRequest send = outlook_request("POST", base + draft_id + "/send", token);
    send.headers.emplace_back("Content-Length", "0");
    auto sent = co_await client.send_async(std::move(send));
    if (!sent) {
      error = fmt::format("Draft send request: {}", sent.error());
      may_be_sent = true;  // no answer: Graph may have sent it, so the draft is left alone
    } else if (!sent->ok()) {
      error = fmt::format("Draft send {}: {}", sent->status_line(), sent->body);
      // A server error may come after the mail went out: the draft is left alone then too.
      may_be_sent = sent->status >= 500;
    }
  }
  if (error.empty()) co_return draft_id;
  if (!may_be_sent) co_await delete_draft(token, draft_id);
  co_return fail(error);
}

}  // namespace tovrand::send
