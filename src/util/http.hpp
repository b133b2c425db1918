#pragma once
// The one outbound HTTP client: libcurl behind plain records. Every request carries a
// connect and a total time-out and a cap on the answer's decoded body; redirects are off
// unless a caller asks for them.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest message the app accepts, whether opened from a file or downloaded.
inline constexpr std::uint64_t kMaxMessageBytes = 52'428'800;

// What an answer holds; picks the default cap on its decoded body.
enum class HttpAnswerKind {
  Json,        // API answers: a few MB at most
  RawMessage,  // one raw message, possibly base64 inside a JSON answer
};
inline constexpr std::uint64_t kJsonAnswerMaxBytes = 8u << 20;
inline constexpr std::uint64_t kRawMessageAnswerMaxBytes = kMaxMessageBytes / 3 * 4 + (1u << 20);
std::uint64_t default_answer_cap(HttpAnswerKind kind);

// The error text of an answer over its cap: the announced length (announced = true, the
// body not read) or the bytes held plus the chunk that went over, then the cap.
using HttpTooLargeText = std::function<std::string(std::uint64_t bytes, std::uint64_t cap, bool announced)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // a name or value holding CR, LF or NUL fails the request unsent
  std::string body;
  long connect_timeout_ms = 15'000;
  long total_timeout_ms = 60'000;
  // Fails the transfer when no byte moves for this long (0: only the total time-out).
  long stall_timeout_ms = 0;
  HttpAnswerKind kind = HttpAnswerKind::Json;
  // A cap of the request's own on the decoded body, in place of the kind's.
  std::optional<std::uint64_t> max_response_bytes;
  HttpTooLargeText too_large_text;  // empty: "answer too large: …"
  bool follow_redirects = false;
  std::vector<std::string> resolve;     // CURLOPT_RESOLVE entries "host:port:addr" (pinned addresses)
  std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries "host:port:connect-host:connect-port"
  // Only the request's own `resolve`/`connect_to` decide where it goes: no proxy from the
  // environment and no `connectTo` setting (requests pinned to vetted addresses).
  bool direct_only = false;
  // Whether sending the request twice does no harm. Nothing: by its method (GET, HEAD, PUT,
  // DELETE and OPTIONS may be repeated; POST and PATCH may not). A request that only sets a
  // state (labels added, moved to the trash) says so here.
  std::optional<bool> repeatable;
  // A refused request of a gated service is not retried past this point, and is not sent at
  // all while its account is held past it: a fetch gives all its requests one bound.
  std::optional<std::chrono::steady_clock::time_point> retry_until;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as received
  std::string body;     // empty for a streamed request: the chunks went to the sink
  std::string effective_url;
  std::string primary_ip;
  // First header with this name, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
  // "404 Not Found", "299 <unknown status code>".
  std::string status_line() const;
};

// The final answer's status line and headers, before its body.
struct HttpHead {
  long status = 0;
  const HttpHeaders* headers = nullptr;
  std::optional<std::uint64_t> content_length;  // as announced, when it was
};

// A streamed request: the head once, then each decoded chunk of the body. An error from
// either stops the transfer and becomes its result. The body cap still applies, the
// announced length checked just after `on_head`.
struct HttpStreamSink {
  std::function<Status(const HttpHead&)> on_head;
  std::function<Status(std::string_view chunk)> on_chunk;
};

// One answer of a batch as it completes, by its request's index; returning false stops the
// batch: requests in flight are abandoned and the rest are not sent.
using HttpCompletion = std::function<bool(std::size_t index, const Result<HttpResponse>& answer)>;
// The result of a request that a stopped batch abandoned or never sent.
inline constexpr std::string_view kHttpBatchStoppedText = "not completed: the batch was stopped";

// The reason phrase of a status code, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking; transport failures (DNS, connect, TLS, time-out, stall, size cap) are errors,
  // any HTTP status is a response.
  Result<HttpResponse> send(const HttpRequest& req);
  // Runs `send` on the blocking pool.
  Task<Result<HttpResponse>> send_async(HttpRequest req);
  // Like `send`, the body going chunk by chunk to the sink instead of into the response.
  Result<HttpResponse> send_streaming(const HttpRequest& req, const HttpStreamSink& sink);
  Task<Result<HttpResponse>> send_streaming_async(HttpRequest req, HttpStreamSink sink);
  // Runs the requests with at most `in_flight` at once; answers in request order. Each
  // answer goes to `on_done` (when given) as it completes, on the thread running the batch.
  std::vector<Result<HttpResponse>> send_many(const std::vector<HttpRequest>& reqs, std::size_t in_flight,
                                              const HttpCompletion& on_done = {});
  Task<std::vector<Result<HttpResponse>>> send_many_async(std::vector<HttpRequest> reqs, std::size_t in_flight,
                                                          HttpCompletion on_done = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- Provider limits ----------------------------------------------------------------------
// A service that publishes per-account limits (requests in flight, units per second, a
// budget per window) gets one gate per account; every request of the account passes it.
// A refusal the service marks as temporary is retried after the wait it names
// (Retry-After), else with exponential back-off and jitter, within bounds; only a
// throttling answer (429, Retry-After, a rate limit given as 403) holds the account, any
// other retry waits on its own.
//
// The gate is a queue of waiters served first come, first served: a waiter holds no thread
// and no slot while it waits; it is handed its slot and units the moment they are there
// (when a request leaves, or by one timer for a budget that refills or a hold that ends).
class RequestGate : public std::enable_shared_from_this<RequestGate> {
 public:
  struct Limits {
    std::size_t max_in_flight = 0;         // 0: no limit
    double units_per_second = 0;           // 0: no unit budget
    double burst_units = 0;                // what may be spent at once from a full bucket
    std::size_t window_requests = 0;       // 0: no window budget
    std::chrono::milliseconds window{0};   // the window of `window_requests`
  };
  explicit RequestGate(Limits limits);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;
  // Queues a waiter. `on_enter(true)` runs once when a slot and the units are taken for it
  // (at once when there is room), on the thread that made the room; `on_enter(false)` when
  // the account is held past `deadline`: the waiter is dropped unsent.
  void wait(double units, std::optional<std::chrono::steady_clock::time_point> deadline,
            std::function<void(bool)> on_enter);
  // The awaitable form of `wait`: true once entered.
  Task<bool> enter(double units, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void leave();
  // The service asked the account to wait: nothing of it is sent before then. `reason` is
  // the refusal that asked ("429 Too Many Requests: …").
  void hold_off(std::chrono::milliseconds wait, std::string reason = {});
  // When the account is held (a throttling answer), until when; none when it is not.
  std::optional<std::chrono::steady_clock::time_point> held_until() const;
  // The refusal that last held the account, if any did.
  std::optional<std::string> hold_reason() const;
  const Limits& limits() const { return limits_; }
  std::size_t in_flight() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    double units;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::function<void(bool)> on_enter;
  };
  // Hands out what can go now; returns the calls to make once the lock is released.
  std::vector<std::pair<std::function<void(bool)>, bool>> pump_locked();
  void pump();
  void arm_timer_locked(std::chrono::steady_clock::time_point at);

  Limits limits_;
  mutable std::mutex mu_;
  std::size_t in_flight_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_;
  std::chrono::steady_clock::time_point held_until_;
  std::string hold_reason_;
  std::deque<std::chrono::steady_clock::time_point> sent_;  // within the window
  std::deque<Waiter> waiters_;
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

// The gates of one provider's accounts, one each, found by a request's bearer token: a token
// tied to its account where the token cache hands it out passes the account's gate; any
// other token stands for an account of its own.
class AccountGates {
 public:
  explicit AccountGates(RequestGate::Limits limits) : limits_(limits) {}
  // Older tokens stay tied to the account: requests may still carry them (several refreshes
  // can run at once), and each must pass the same gate. One entry per grant is little.
  void note_account_token(const std::string& account_id, const std::string& token);
  // None for a request without a bearer token.
  std::shared_ptr<RequestGate> gate_for(const HttpRequest& req);

 private:
  RequestGate::Limits limits_;
  std::mutex mu_;
  std::map<std::string, std::string> account_of_;  // access token -> account id
  std::map<std::string, std::shared_ptr<RequestGate>> by_account_;
};

// The gate a request passes and what it costs there.
struct GateTicket {
  std::shared_ptr<RequestGate> gate;
  double units = 1;
};
// Picks the gate of a request (by its host and its bearer token), or none.
using HttpGateResolver = std::function<std::optional<GateTicket>(const HttpRequest&)>;
// Providers register theirs once, at start.
void add_http_gate_resolver(HttpGateResolver resolver);
std::optional<GateTicket> resolve_http_gate(const HttpRequest& req);

// How long a refused request of a gated service is retried. `max_total` also bounds a
// whole fetch (every download of it), from its start.
struct HttpRetryBounds {
  int max_tries = 8;                               // sends in all, the first included
  std::chrono::milliseconds max_total{180'000};    // from the first send to the last retry's start
  std::chrono::milliseconds max_wait{60'000};      // a longer Retry-After is not waited out
  std::chrono::milliseconds first_backoff{500};    // doubled per try, with jitter
};
HttpRetryBounds http_retry_bounds();
void set_http_retry_bounds(HttpRetryBounds bounds);
// The wait before the next try of an answer a gated service refused for now, or nothing
// when the answer is final. `tries` counts the sends so far. A request that may not be sent
// twice (a send, a draft created) is retried only when the service said it did not take it:
// 429, a rate limit, or a refusal naming its Retry-After.
std::optional<std::chrono::milliseconds> http_retry_wait(const HttpRequest& req, const HttpResponse& resp, int tries,
                                                         std::chrono::steady_clock::duration elapsed);
// The service throttles the account as a whole (429, a rate limit given as 403, any refusal
// naming its Retry-After): the account's gate is held for the wait.
bool http_throttled(const HttpResponse& resp);
bool http_repeatable(const HttpRequest& req);
// Retry-After as seconds or as an HTTP date; nothing when absent or unreadable.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& resp);

// Tells a unit of work (a fetch, an action) when its account's requests wait out a
// throttling answer: `on_wait(wait)` when a request of the token is held for `wait`,
// `on_wait(0)` when such a request goes again, and `on_gave_up()` when one ends on a
// throttling answer because its retry bound ran out (or it was held past its bound and not
// sent). Held by the work for its duration; calls come from the runtime.
class HttpHoldWatch {
 public:
  HttpHoldWatch(std::string token, std::function<void(std::chrono::milliseconds)> on_wait,
                std::function<void()> on_gave_up = {});
  ~HttpHoldWatch();
  HttpHoldWatch(const HttpHoldWatch&) = delete;
  HttpHoldWatch& operator=(const HttpHoldWatch&) = delete;

 private:
  std::uint64_t id_;
};

// An extra CA bundle trusted in addition to the system's (test servers); empty = none.
void set_http_extra_ca_file(std::string path);
// CURLOPT_CONNECT_TO entries added to every request (test servers standing in for remote hosts).
void set_http_connect_to(std::vector<std::string> entries);

}  // namespace tovrand
