#pragma once
// Typed records of whole IMAP responses, read by pure functions from the bytes the session
// collected (one line with its literals inline).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imap/imap.hpp"
#include "util/result.hpp"

namespace tovrand::imap {

enum class StatusKind { Ok, No, Bad, Bye, Preauth };

// The bracketed response code of a status response: "UIDVALIDITY" with "3857529045".
struct ResponseCode {
  std::string name;  // upper case
  std::string args;  // raw text after the name, up to the closing bracket
  bool operator==(const ResponseCode&) const = default;
};

struct StatusResponse {
  StatusKind kind = StatusKind::Ok;
  std::optional<ResponseCode> code;
  std::string text;       // human-readable text after the code
  std::string full_text;  // everything after the status word (code included)
  bool operator==(const StatusResponse&) const = default;
};

struct CapabilityResponse {
  Capabilities atoms;
  bool operator==(const CapabilityResponse&) const = default;
};

struct NumberResponse {
  enum class What { Exists, Recent, Expunge } what = What::Exists;
  std::uint32_t number = 0;
  bool operator==(const NumberResponse&) const = default;
};

struct SearchResponse {
  std::vector<std::uint32_t> numbers;
  bool operator==(const SearchResponse&) const = default;
};

struct FlagsResponse {
  std::vector<std::string> flags;
  bool operator==(const FlagsResponse&) const = default;
};

struct OtherResponse {
  std::string text;
  bool operator==(const OtherResponse&) const = default;
};

using Untagged = std::variant<StatusResponse, CapabilityResponse, NumberResponse, FetchResponse, SearchResponse,
                              FlagsResponse, ListEntry, OtherResponse>;

// One response as the session reads it.
struct Tagged {
  std::string tag;
  StatusResponse status;
  bool operator==(const Tagged&) const = default;
};
struct Continuation {
  std::string text;
  bool operator==(const Continuation&) const = default;
};
using Response = std::variant<Untagged, Tagged, Continuation>;

// Reads one whole response ("* ...", "+ ...", "<tag> OK ...") without its final CRLF.
Result<Response> parse_response(std::string_view raw);
Result<Untagged> parse_untagged(std::string_view raw);  // raw starts after "* "
Result<FetchResponse> parse_fetch(std::uint32_t seq, std::string_view attrs);  // attrs: "(...)"
StatusResponse parse_status_text(StatusKind kind, std::string_view text);

}  // namespace tovrand::imap
