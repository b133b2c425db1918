#pragma once
// Feedback delivery: one submission from the feedback form, checked strictly, then sent to
// the feedback service in two steps (a short-lived token, then the post with the caller's
// idempotency key). Failures come back as {code, message, retryable} objects; nothing is
// stored or logged, and the token is never shown.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand {

inline constexpr std::size_t kFeedbackBodyMaxBytes = 16'384;
inline constexpr std::size_t kFeedbackTokenMaxBytes = 2'048;
inline constexpr std::size_t kFeedbackEmailMaxBytes = 254;
inline constexpr long kFeedbackRequestTimeoutMs = 20'000;

struct FeedbackApiError {
  std::string code;
  std::string message;
  bool retryable = false;
  Json to_json() const;
  bool operator==(const FeedbackApiError&) const = default;
};
FeedbackApiError new_feedback_error(std::string code, std::string message, bool retryable);

template <class T>
using FeedbackResult = std::expected<T, FeedbackApiError>;

struct FeedbackDiagnostics {
  std::uint8_t schema_version = 0;
  std::string app_version;
  std::string platform;
  std::vector<std::string> email_providers;
  std::vector<std::string> ai_providers;
};

struct FeedbackSubmission {
  std::string category;
  std::string message;
  bool allow_contact = false;
  std::optional<std::string> contact_email;
  bool diagnostics_consent = false;
  std::optional<FeedbackDiagnostics> diagnostics;
};

// The command argument: members of other names, wrong types, missing required members and
// a schemaVersion outside 0..255 refuse the argument with a message string.
Result<FeedbackSubmission> read_feedback_submission(const Json& v);

bool validate_provider_list(const std::vector<std::string>& list, const std::array<std::string_view, 4>& allowed);
std::optional<FeedbackApiError> validate_feedback_submission(const FeedbackSubmission& s);
// A UUID in hyphenated (8-4-4-4-12) or plain 32-digit hex form, either case: its version.
std::optional<int> uuid_version(std::string_view text);

// The feedback endpoint (settings' feedback base + "/feedback"), checked: https, path
// exactly "/api/feedback", no query, no fragment.
FeedbackResult<std::string> feedback_endpoint(std::string_view endpoint_text);
FeedbackResult<std::string> feedback_token_endpoint(std::string_view endpoint_text);

// The compact JSON body posted: source, category, trimmed message, followUpRequested,
// trimmed email (only when given), diagnosticsConsent, diagnostics (only when given).
std::string feedback_request_body(const FeedbackSubmission& s);

}  // namespace tovrand
