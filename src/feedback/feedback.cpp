/*
 * Checks a feedback form from the page and posts it to the configured service. The form passes
 * through two stages: the first accepts only the right JSON shape and answers with plain error
 * text, the second judges the values and answers with a coded error object. The service address is
 * then checked, a token address is derived from it, and delivery fetches a token and posts the
 * body with that token. A shared capped HTTP exchange serves both requests. On success the command
 * returns the service's receipt id.
 */
#include "feedback/feedback.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "accounts/text.hpp"
#include "app/dispatch.hpp"
#include "config/settings.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace tovrand {

namespace {

// Serves twice: as the exact path the configured address must have, and as the suffix that is cut
// off to build the token address.
constexpr std::string_view kFeedbackPath = "/api/feedback";
// The values in these four lists are compared byte for byte, so "Gmail" or "Bug" is refused.
constexpr std::array<std::string_view, 4> kCategories = {"bug", "feature", "general", "other"};
constexpr std::array<std::string_view, 4> kEmailProviders = {"gmail", "outlook", "icloud", "imap"};
constexpr std::array<std::string_view, 4> kAiProviders = {"anthropic", "openai", "ollama", "gemini"};
constexpr std::array<std::string_view, 3> kPlatforms = {"windows", "macos", "linux"};

// Not retryable, since sending the same input again would fail the same check. The answer and
// network errors below are marked retryable; the configuration error is not.
FeedbackApiError validation(std::string message) { return new_feedback_error("validation_error", std::move(message), false); }
FeedbackApiError invalid_response() {
  return new_feedback_error("invalid_response", "The feedback service returned an invalid response.", true);
}
FeedbackApiError unreachable() {
  return new_feedback_error("network_error", "The feedback service could not be reached.", true);
}
FeedbackApiError unreadable() {
  return new_feedback_error("network_error", "The feedback service response could not be read.", true);
}
FeedbackApiError not_configured() {
  return new_feedback_error("configuration_error", "Feedback is not configured correctly.", false);
}

// Counts code points, not bytes, so that the message limits treat "é" (two bytes in UTF-8) as one
// character. next_cp moves i forward, which is why the loop header has no step.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    text::next_cp(s, i);
    ++n;
  }
  return n;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (text::is_white_space(text::next_cp(s, i))) return true;
  return false;
}

bool valid_contact_address(std::string_view raw) {
  auto a = trim_unicode_whitespace(raw);
  if (a.size() > kFeedbackEmailMaxBytes || has_white_space(a)) return false;
  auto at = a.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  auto domain = a.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.')) return false;
  return !a.ends_with('.');
}

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// v must already be known to be an object, because it.key() is not valid on an array's iterator;
// both callers test that first.
Status only_members(const Json& v, std::initializer_list<std::string_view> known, std::string_view what) {
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      return failf("{}: unknown field `{}`", what, it.key());
  }
  return {};
}

Result<FeedbackDiagnostics> read_diagnostics(const Json& v) {
  if (!v.is_object()) return fail("diagnostics: expected an object");
  if (auto s = only_members(v, {"schemaVersion", "appVersion", "platform", "emailProviders", "aiProviders"},
                            "diagnostics");
      !s)
    return fail(s.error());
  FeedbackDiagnostics d;
  auto sv = v.find("schemaVersion");
  if (sv == v.end()) return fail("diagnostics: missing field `schemaVersion`");
  // This range only guarantees that the cast to uint8_t below loses nothing. Which version is
  // supported is decided in validate_feedback_submission, so 2 is read here and refused there.
  auto n = json_unsigned_in(*sv, 255);
  if (!n) return fail("diagnostics: `schemaVersion` must be an integer from 0 to 255");
  d.schema_version = static_cast<std::uint8_t>(*n);
  auto app = json_string(v, "appVersion");
  if (!app) return fail("diagnostics: " + app.error());
  d.app_version = *app;
  auto platform = json_string(v, "platform");
  if (!platform) return fail("diagnostics: " + platform.error());
  d.platform = *platform;
  auto email = json_string_list(v, "emailProviders");
  if (!email) return fail("diagnostics: " + email.error());
  d.email_providers = *email;
  auto ai = json_string_list(v, "aiProviders");
  if (!ai) return fail("diagnostics: " + ai.error());
  d.ai_providers = *ai;
  return d;
}

// Runs the full reader for its error text alone and drops the result; submit_feedback reads the
// record again to get the values.
Status check_submission(const Json& v) {
  auto s = read_feedback_submission(v);
  if (!s) return fail(s.error());
  return {};
}

// The answer's body, capped; `sent` tells a request that never got an answer from one
// whose body broke off.
struct Exchange {
  std::optional<HttpResponse> response;
  std::string body;
  std::optional<FeedbackApiError> error;
  bool sent = false;
};

// Sends one request and sorts the outcome for deliver. A complete answer sets response; an answer
// that is too large or breaks off sets error; a request that never got a response head leaves
// error empty and sent false. HTTP error statuses count as complete answers here.
Task<Exchange> exchange(HttpClient& client, HttpRequest req) {
  req.connect_timeout_ms = kFeedbackRequestTimeoutMs;
  req.total_timeout_ms = kFeedbackRequestTimeoutMs;
  // A redirect is handed back as an ordinary answer, so the token and the feedback go only to the
  // addresses built from the checked endpoint.
  req.follow_redirects = false;
  // The client's own cap sits above ours so that ours decides, with its own error.
  req.max_response_bytes = kFeedbackBodyMaxBytes * 4;
  // Shared with both callbacks because the sink is moved into the client; whichever side writes,
  // the result ends up in the same object.
  auto ex = std::make_shared<Exchange>();
  HttpStreamSink sink;
  sink.on_head = [ex](const HttpHead& head) -> Status {
    ex->sent = true;
    // Refuses an oversized answer before any of its body is stored. The header can be absent, so
    // on_chunk counts the bytes as well.
    if (head.content_length && *head.content_length > kFeedbackBodyMaxBytes) {
      ex->error = invalid_response();
      return fail("announced body over the cap");
    }
    return {};
  };
  sink.on_chunk = [ex](std::string_view chunk) -> Status {
    // Tested before appending, so body never grows past the cap; a body of exactly the cap is
    // accepted.
    if (ex->body.size() + chunk.size() > kFeedbackBodyMaxBytes) {
      ex->error = invalid_response();
      return fail("body over the cap");
    }
    ex->body.append(chunk);
    return {};
  };
  auto r = co_await client.send_streaming_async(std::move(req), std::move(sink));
  if (r) {
    ex->response = std::move(*r);
  } else if (!ex->error && ex->sent) {
    ex->error = unreadable();
  }
  co_return std::move(*ex);
}

// A wrong shape, a blank token and an overlong one all give nullopt, which deliver reports as one
// invalid response. The token is returned untrimmed.
std::optional<std::string> read_token(std::string_view body) {
  auto root = parse_json_strict(body);
  if (!root || !root->is_object()) return std::nullopt;
  auto t = root->find("token");
  if (t == root->end() || !t->is_string()) return std::nullopt;
  std::string token = t->get<std::string>();
  if (is_blank(token) || token.size() > kFeedbackTokenMaxBytes) return std::nullopt;
  return token;
}

struct Envelope {
  std::optional<std::string> id;
  std::optional<FeedbackApiError> error;
};

// A null id or error counts as absent, and unknown members are ignored. A member of the wrong
// type, or an error object lacking code, message or retryable, voids the whole envelope. Both
// members may be present; deliver chooses between them by the HTTP status.
std::optional<Envelope> read_envelope(std::string_view body) {
  auto root = parse_json_strict(body);
  if (!root || !root->is_object()) return std::nullopt;
  Envelope e;
  if (auto id = root->find("id"); id != root->end() && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    e.id = id->get<std::string>();
  }
  if (auto err = root->find("error"); err != root->end() && !err->is_null()) {
    if (!err->is_object()) return std::nullopt;
    auto code = err->find("code");
    auto message = err->find("message");
    auto retryable = err->find("retryable");
    if (code == err->end() || !code->is_string() || message == err->end() || !message->is_string() ||
        retryable == err->end() || !retryable->is_boolean())
      return std::nullopt;
    e.error = new_feedback_error(code->get<std::string>(), message->get<std::string>(), retryable->get<bool>());
  }
  return e;
}

// Makes at most two attempts. Each fetches its own token, but both carry the same Idempotency-Key,
// which lets the service recognise a repeat of a post it has already taken. The string parameters
// are references held across suspensions, so the caller must keep them alive until this task ends,
// as submit_feedback does by awaiting it.
Task<FeedbackResult<std::string>> deliver(const std::string& endpoint, const std::string& token_endpoint,
                                          const std::string& body, const std::string& key) {
  HttpClient client;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    HttpRequest token_req;
    token_req.url = token_endpoint;
    auto token_answer = co_await exchange(client, std::move(token_req));
    // A failed token request ends the delivery at once, on either attempt; only the post is
    // repeated.
    if (!token_answer.sent && !token_answer.error) co_return std::unexpected(unreachable());
    if (token_answer.response && !token_answer.response->ok())
      co_return std::unexpected(new_feedback_error(
          "service_unavailable", "Feedback is temporarily unavailable. Please try again.", true));
    if (token_answer.error) co_return std::unexpected(*token_answer.error);
    auto token = read_token(token_answer.body);
    if (!token) co_return std::unexpected(invalid_response());

    HttpRequest post;
    post.method = "POST";
    post.url = endpoint;
    post.headers = {{"X-Tovrand-Feedback-Token", *token}, {"Idempotency-Key", key}, {"Content-Type", "application/json"}};
    post.body = body;
    auto answer = co_await exchange(client, std::move(post));
    if (!answer.sent && !answer.error) {
      // No head arrived, so it is unknown whether the service received the post. It is repeated
      // once with the same key.
      if (attempt == 1) continue;
      co_return std::unexpected(unreachable());
    }
    if (answer.error) co_return std::unexpected(*answer.error);
    auto envelope = read_envelope(answer.body);
    if (!envelope) co_return std::unexpected(invalid_response());
    const long status = answer.response->status;
    // A success status alone is not enough: without a non-empty id there is no receipt to return.
    if (status == 200 || status == 201) {
      if (envelope->id && !envelope->id->empty()) co_return *envelope->id;
      co_return std::unexpected(invalid_response());
    }
    const bool server_error = status >= 500 && status <= 599;
    // Must come before the envelope's error is used, otherwise a first 503 carrying an error
    // object would end the delivery without the second attempt.
    if (server_error && attempt == 1) continue;
    // The service's own code, message and retryable flag are passed on when it gives them. The
    // general error below is retryable only for 5xx, so a bare 404 gives false.
    if (envelope->error) co_return std::unexpected(*envelope->error);
    co_return std::unexpected(
        new_feedback_error("submission_failed", "Feedback could not be sent. Please try again.", server_error));
  }
  co_return std::unexpected(unreachable());  // not reached: the second attempt always ends above
}

Task<CommandResult> submit_feedback(CommandContext c) {
  auto rejected = [](const FeedbackApiError& e) { return std::unexpected(CommandError::object(e.to_json())); };
  // A record that cannot be read gives plain error text; every later refusal goes through rejected
  // and gives an object with code, message and retryable.
  auto submission = read_feedback_submission(c.args.rec("submission"));
  if (!submission) co_return std::unexpected(CommandError(submission.error()));
  if (auto e = validate_feedback_submission(*submission)) co_return rejected(*e);
  const std::string key = c.args.str("idempotencyKey");
  if (uuid_version(key) != 4) co_return rejected(validation("Feedback request identifier is invalid."));
  std::string base = settings().feedback_api_base;
  auto endpoint = feedback_endpoint(base + "/feedback");
  if (!endpoint) co_return rejected(endpoint.error());
  auto token_endpoint = feedback_token_endpoint(*endpoint);
  if (!token_endpoint) co_return rejected(token_endpoint.error());
  const std::string body = feedback_request_body(*submission);
  // Measured in bytes after JSON escaping, so the character limit on the message does not stand in
  // for this check.
  if (body.size() > kFeedbackBodyMaxBytes) co_return rejected(validation("Feedback is too large to send."));
  auto receipt = co_await deliver(*endpoint, *token_endpoint, body, key);
  if (!receipt) co_return rejected(receipt.error());
  co_return Json{{"id", *receipt}};
}

void register_feedback_commands(CommandTable& t) {
  // The check given here tests shape only; the rules on values run inside the handler.
  t.add_async("submit_feedback", {record("submission", check_submission), req("idempotencyKey", ArgType::String)},
              submit_feedback);
}

const CommandRegistrar reg(register_feedback_commands);

}  // namespace

Json FeedbackApiError::to_json() const { return Json{{"code", code}, {"message", message}, {"retryable", retryable}}; }

FeedbackApiError new_feedback_error(std::string code, std::string message, bool retryable) {
  return FeedbackApiError{std::move(code), std::move(message), retryable};
}

Result<FeedbackSubmission> read_feedback_submission(const Json& v) {
  if (!v.is_object()) return fail("expected an object");
  if (auto s = only_members(
          v, {"category", "message", "allowContact", "contactEmail", "diagnosticsConsent", "diagnostics"}, "submission");
      !s)
    return fail(s.error());
  FeedbackSubmission s;
  auto category = json_string(v, "category");
  if (!category) return fail(category.error());
  s.category = *category;
  auto message = json_string(v, "message");
  if (!message) return fail(message.error());
  s.message = *message;
  auto allow = json_bool(v, "allowContact");
  if (!allow) return fail(allow.error());
  s.allow_contact = *allow;
  auto email = json_opt_string(v, "contactEmail");
  if (!email) return fail(email.error());
  s.contact_email = *email;
  auto consent = json_bool(v, "diagnosticsConsent");
  if (!consent) return fail(consent.error());
  s.diagnostics_consent = *consent;
  if (auto d = v.find("diagnostics"); d != v.end() && !d->is_null()) {
    auto diag = read_diagnostics(*d);
    if (!diag) return fail(diag.error());
    s.diagnostics = std::move(*diag);
  }
  return s;
}

// Requires every entry to be allowed and to occur once. Each entry is searched for among those
// before it, so {"imap", "gmail", "imap"} fails at index 2. An empty list passes.
bool validate_provider_list(const std::vector<std::string>& list, const std::array<std::string_view, 4>& allowed) {
  if (list.size() > allowed.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!one_of(list[i], allowed)) return false;
    if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list[i]) != list.begin() + static_cast<std::ptrdiff_t>(i))
      return false;
  }
  return true;
}

// Returns the first rule broken, so the order of the checks decides which message the user sees.
std::optional<FeedbackApiError> validate_feedback_submission(const FeedbackSubmission& s) {
  if (!one_of(s.category, kCategories)) return validation("Choose a valid feedback type.");
  // Counted after trimming, so padding cannot reach the minimum: "  too short  " counts 9 and is
  // refused. Both 10 and 5,000 are accepted.
  auto length = scalar_count(trim_unicode_whitespace(s.message));
  if (length < 10 || length > 5'000) return validation("Feedback must be between 10 and 5,000 characters.");
  // Permission and address must agree both ways: an address without permission is refused here,
  // permission without a usable address just below. Diagnostics and their consent follow the same
  // pattern.
  if (s.contact_email && !s.allow_contact) return validation("An email address requires follow-up permission.");
  if (s.allow_contact && (!s.contact_email || !valid_contact_address(*s.contact_email)))
    return validation("Enter a valid email address for follow-up.");
  if (s.diagnostics_consent && !s.diagnostics) return validation("Technical information was selected but is missing.");
  if (!s.diagnostics_consent && s.diagnostics) return validation("Technical information requires explicit permission.");
  if (s.diagnostics) {
    const auto& d = *s.diagnostics;
    if (d.schema_version != 1 || is_blank(d.app_version) || !one_of(d.platform, kPlatforms) ||
        !validate_provider_list(d.email_providers, kEmailProviders) ||
        !validate_provider_list(d.ai_providers, kAiProviders))
      return validation("Technical information contains an unsupported value.");
  }
  return std::nullopt;
}

// Accepts 36 characters with dashes at 8, 13, 18 and 23, or 32 bare hex digits, in either letter
// case. Other forms, such as one in braces, give nullopt. The variant digit is not examined.
std::optional<int> uuid_version(std::string_view t) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string digits;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place ? t[i] != '-' : !hex(t[i])) return std::nullopt;
      if (!dash_place) digits.push_back(t[i]);
    }
  } else if (t.size() == 32) {
    if (!std::all_of(t.begin(), t.end(), hex)) return std::nullopt;
    digits = t;
  } else {
    return std::nullopt;
  }
  // With the dashes removed, the version is the thirteenth digit. The | 0x20 lowers a letter
  // first, so both 'F' and 'f' give 15, and '4' gives 4.
  const char v = digits[12];
  return v <= '9' ? v - '0' : (v | 0x20) - 'a' + 10;
}

// Accepts only an https address whose path is exactly the feedback path, and returns the text
// unchanged. A base ending in "/api" therefore fits, while "/api/" would yield "/api//feedback"
// and be refused.
FeedbackResult<std::string> feedback_endpoint(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
    return std::unexpected(not_configured());
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), p, &out, 0) != CURLUE_OK) return std::nullopt;
    // curl allocates the part, so it is copied before being released with curl_free.
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto path = part(CURLUPART_PATH);
  // A part curl cannot give is nullopt, which differs from any string, so a missing scheme or path
  // is refused too. The search in the raw text also catches a bare "?" or "#" with nothing after
  // it, whether or not curl reports an empty part.
  if (scheme != "https" || path != kFeedbackPath || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT) ||
      text.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(not_configured());
  return std::string(text);
}

// Swaps the suffix, so the token address keeps the scheme, host and port of the endpoint. Expects
// text that has passed feedback_endpoint; here only the ending is tested.
FeedbackResult<std::string> feedback_token_endpoint(std::string_view text) {
  if (!text.ends_with(kFeedbackPath)) return std::unexpected(not_configured());
  return std::string(text.substr(0, text.size() - kFeedbackPath.size())) + "/api/feedback-token";
}

std::string feedback_request_body(const FeedbackSubmission& s) {
  Json body = Json::object();
  body["source"] = "app";
  body["category"] = s.category;
  // Trimmed as in validation, so the text sent is the one whose length was checked.
  body["message"] = std::string(trim_unicode_whitespace(s.message));
  body["followUpRequested"] = s.allow_contact;
  // The email and diagnostics members are left out when absent, not sent as null. Validation has
  // already tied their presence to the two consent flags.
  if (s.contact_email) body["email"] = std::string(trim_unicode_whitespace(*s.contact_email));
  body["diagnosticsConsent"] = s.diagnostics_consent;
  if (s.diagnostics) {
    const auto& d = *s.diagnostics;
    body["diagnostics"] = Json{{"schemaVersion", d.schema_version},
                               {"appVersion", d.app_version},
                               {"platform", d.platform},
                               {"emailProviders", d.email_providers},
                               {"aiProviders", d.ai_providers}};
  }
  return dump_json(body);
}

}  // namespace tovrand
