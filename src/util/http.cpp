#include "util/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

namespace tovrand {

namespace {

std::once_flag g_curl_once;
std::mutex g_ca_mu;
std::string g_extra_ca;
std::vector<std::string> g_connect_to;

void global_init() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// libcurl would send a value with a line break as given, splitting it into a second
// header line (or a second request) of the sender's choosing.
bool breaks_header_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string default_too_large_text(std::uint64_t bytes, std::uint64_t cap, bool announced) {
  if (announced) return fmt::format("answer too large: {} bytes announced, the limit is {} bytes", bytes, cap);
  return fmt::format("answer too large: more than the limit of {} bytes", cap);
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr size_t kWriteAbort = 0;
#endif

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;
  HttpResponse resp;
  std::uint64_t cap = 0;
  HttpTooLargeText too_large_text;
  const HttpStreamSink* sink = nullptr;
  bool head_only = false;
  bool follow_redirects = false;
  bool head_done = false;
  std::uint64_t received = 0;  // decoded body bytes of the final answer
  // Why a callback stopped the transfer; it wins over libcurl's own error.
  std::optional<std::string> abort_reason;
  long stall_ms = 0;
  std::chrono::steady_clock::time_point last_move;
  curl_off_t last_down = 0, last_up = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
    if (connect_to) curl_slist_free_all(connect_to);
    if (easy) curl_easy_cleanup(easy);
  }

  std::string too_large(std::uint64_t bytes, bool announced) const {
    return too_large_text ? too_large_text(bytes, cap, announced) : default_too_large_text(bytes, cap, announced);
  }

  // Every callback below runs inside libcurl's C code: nothing may throw out of it. A
  // failure is kept as the transfer's reason and the callback returns libcurl's abort value.
  void caught() { abort_reason = "HTTP transfer failed: " + exception_text(std::current_exception()); }

  size_t body(char* p, size_t len) {
    if (received + len > cap) {
      abort_reason = too_large(received + len, false);
      return kWriteAbort;
    }
    received += len;
    if (sink && sink->on_chunk) {
      if (auto s = sink->on_chunk(std::string_view(p, len)); !s) {
        abort_reason = s.error();
        return kWriteAbort;
      }
      return len;
    }
    resp.body.append(p, len);
    return len;
  }

  // The blank line that ends a head: the final answer's head is checked here, before any
  // of its body is read.
  bool head_complete() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
    if (follow_redirects && status >= 300 && status < 400 && !resp.header("location").empty()) return true;
    head_done = true;
    received = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    // The head's own verdict first: a refused status says more than its length.
    if (sink && sink->on_head) {
      if (auto s = sink->on_head(HttpHead{status, &resp.headers, announced}); !s) {
        abort_reason = s.error();
        return false;
      }
    }
    if (announced && !head_only && *announced > cap) {
      abort_reason = too_large(*announced, true);
      return false;
    }
    return true;
  }

  size_t header(char* p, size_t len) {
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
      resp.headers.clear();  // a new response (after 100-continue or a redirect)
      return len;
    }
    if (line == "\r\n" || line == "\n") return head_complete() ? len : 0;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = line.substr(0, colon);
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      resp.headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
  }

  int progress(curl_off_t down, curl_off_t up) {
    auto now = std::chrono::steady_clock::now();
    if (down != last_down || up != last_up) {
      last_down = down;
      last_up = up;
      last_move = now;
      return 0;
    }
    if (now - last_move >= std::chrono::milliseconds(stall_ms)) {
      abort_reason = fmt::format("stalled: nothing received for {} ms", stall_ms);
      return 1;
    }
    return 0;
  }

  static size_t on_body(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    try {
      return t->body(p, sz * n);
    } catch (...) {
      t->caught();
      return kWriteAbort;
    }
  }
  static size_t on_header(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    try {
      return t->header(p, sz * n);
    } catch (...) {
      t->caught();
      return 0;
    }
  }
  static int on_progress(void* ud, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(ud);
    try {
      return t->progress(down, up);
    } catch (...) {
      t->caught();
      return 1;
    }
  }
};

}  // namespace

std::uint64_t default_answer_cap(HttpAnswerKind kind) {
  switch (kind) {
    case HttpAnswerKind::Json: return kJsonAnswerMaxBytes;
    case HttpAnswerKind::RawMessage: return kRawMessageAnswerMaxBytes;
  }
  return kJsonAnswerMaxBytes;
}

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Impl() {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* ud) {
      static_cast<Impl*>(ud)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* ud) {
      static_cast<Impl*>(ud)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Impl() { curl_share_cleanup(share); }

  Result<std::unique_ptr<Transfer>> prepare(const HttpRequest& req, const HttpStreamSink* sink = nullptr) {
    for (auto& [k, v] : req.headers) {
      if (breaks_header_line(k) || breaks_header_line(v) || k.find(':') != std::string::npos || k.empty())
        return failf("request not sent: header `{}` holds CR, LF or NUL", breaks_header_line(k) ? "?" : k);
    }
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) return fail("request not sent: cannot start a transfer");
    t->cap = req.max_response_bytes.value_or(default_answer_cap(req.kind));
    t->too_large_text = req.too_large_text;
    t->sink = sink;
    t->head_only = req.method == "HEAD";
    t->follow_redirects = req.follow_redirects;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    if (req.stall_timeout_ms > 0) {
      t->stall_ms = req.stall_timeout_ms;
      t->last_move = std::chrono::steady_clock::now();
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    std::vector<std::string> connect_to = req.connect_to;
    {
      std::lock_guard lk(g_ca_mu);
      if (!g_extra_ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, g_extra_ca.c_str());
      if (!req.direct_only) connect_to.insert(connect_to.end(), g_connect_to.begin(), g_connect_to.end());
    }
    if (req.direct_only) curl_easy_setopt(e, CURLOPT_PROXY, "");
    for (auto& r : req.resolve) t->resolve = curl_slist_append(t->resolve, r.c_str());
    if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    for (auto& c : connect_to) t->connect_to = curl_slist_append(t->connect_to, c.c_str());
    if (t->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    for (auto& [k, v] : req.headers) t->headers = curl_slist_append(t->headers, (k + ": " + v).c_str());
    // curl adds "Expect: 100-continue" to larger bodies; servers we talk to do not need it.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    return t;
  }

  static Result<HttpResponse> finish(Transfer& t, CURLcode rc) {
    if (t.abort_reason) return fail(*t.abort_reason);
    if (rc != CURLE_OK) {
      std::string msg = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
      return fail(msg);
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = status;
    char* eff = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.resp.effective_url = eff;
    char* ip = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) t.resp.primary_ip = ip;
    return std::move(t.resp);
  }
};

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}
HttpClient::~HttpClient() = default;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Result<HttpResponse> perform_once(HttpClient::Impl& impl, const HttpRequest& req);

// A slot taken while every slot is busy frees only when another request ends: ask again soon.
constexpr milliseconds kSlotPoll{2};

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  auto ticket = resolve_http_gate(req);
  if (!ticket) return perform_once(*impl_, req);
  // The blocking form waits on its own thread.
  auto started = Clock::now();
  for (int tries = 1;; ++tries) {
    while (auto wait = ticket->gate->try_enter(ticket->units)) std::this_thread::sleep_for(*wait);
    auto r = perform_once(*impl_, req);
    ticket->gate->leave();
    if (!r) return r;
    auto wait = http_retry_wait(req, *r, tries, Clock::now() - started);
    if (!wait) return r;
    ticket->gate->hold_off(*wait);
  }
}

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& req, const HttpStreamSink& sink) {
  auto t = impl_->prepare(req, &sink);
  if (!t) return fail(t.error());
  CURLcode rc = curl_easy_perform((*t)->easy);
  return Impl::finish(**t, rc);
}

namespace {

Result<HttpResponse> perform_once(HttpClient::Impl& impl, const HttpRequest& req) {
  auto t = impl.prepare(req);
  if (!t) return fail(t.error());
  CURLcode rc = curl_easy_perform((*t)->easy);
  return HttpClient::Impl::finish(**t, rc);
}

Task<void> wait_for(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::function<Result<HttpResponse>()> perform_job(std::shared_ptr<HttpClient::Impl> impl, const HttpRequest* req) {
  return [impl = std::move(impl), req] { return perform_once(*impl, *req); };
}

// The gated send of `send_async`: the waits suspend the task instead of holding a thread.
Task<Result<HttpResponse>> gated_send(std::shared_ptr<HttpClient::Impl> impl, HttpRequest req, GateTicket ticket) {
  auto started = Clock::now();
  for (int tries = 1;; ++tries) {
    while (auto wait = ticket.gate->try_enter(ticket.units)) co_await wait_for(*wait);
    Result<HttpResponse> r = fail(std::string(kHttpBatchStoppedText));
    try {
      auto job = run_blocking(perform_job(impl, &req));
      r = co_await std::move(job);
    } catch (...) {
      ticket.gate->leave();
      throw;
    }
    ticket.gate->leave();
    if (!r) co_return r;
    auto wait = http_retry_wait(req, *r, tries, Clock::now() - started);
    if (!wait) co_return r;
    ticket.gate->hold_off(*wait);
  }
}

}  // namespace

// Plain functions returning the task (not coroutines): see run_blocking.
Task<Result<HttpResponse>> HttpClient::send_async(HttpRequest req) {
  auto impl = impl_;
  if (auto ticket = resolve_http_gate(req)) return gated_send(std::move(impl), std::move(req), std::move(*ticket));
  return run_blocking([this, impl, req = std::move(req)] { return send(req); });
}

Task<Result<HttpResponse>> HttpClient::send_streaming_async(HttpRequest req, HttpStreamSink sink) {
  auto impl = impl_;
  return run_blocking(
      [this, impl, req = std::move(req), sink = std::move(sink)] { return send_streaming(req, sink); });
}

std::vector<Result<HttpResponse>> HttpClient::send_many(const std::vector<HttpRequest>& reqs, std::size_t in_flight,
                                                        const HttpCompletion& on_done) {
  std::vector<Result<HttpResponse>> out(reqs.size(), fail(std::string(kHttpBatchStoppedText)));
  if (reqs.empty()) return out;
  in_flight = std::max<std::size_t>(1, in_flight);
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Transfer>> transfers(reqs.size());
  // A gated request waits for its gate's room and is sent again when refused for now.
  struct Slot {
    std::optional<GateTicket> ticket;
    int tries = 0;
    Clock::time_point first_sent{};
    Clock::time_point not_before{};
  };
  std::vector<Slot> slots(reqs.size());
  for (std::size_t i = 0; i < reqs.size(); ++i) slots[i].ticket = resolve_http_gate(reqs[i]);
  std::deque<std::size_t> pending;
  for (std::size_t i = 0; i < reqs.size(); ++i) pending.push_back(i);
  std::size_t running_count = 0;
  bool stopped = false;
  std::optional<Clock::time_point> wake;  // when a waiting request may go
  auto done = [&](std::size_t i, Result<HttpResponse> r) {
    out[i] = std::move(r);
    if (on_done && !stopped && !on_done(i, out[i])) stopped = true;
  };
  auto fill = [&] {
    wake.reset();
    auto now = Clock::now();
    for (auto it = pending.begin(); !stopped && it != pending.end() && running_count < in_flight;) {
      std::size_t i = *it;
      auto& slot = slots[i];
      if (slot.not_before > now) {
        if (!wake || slot.not_before < *wake) wake = slot.not_before;
        ++it;
        continue;
      }
      if (slot.ticket) {
        if (auto wait = slot.ticket->gate->try_enter(slot.ticket->units)) {
          // Requests of one gate go in order: the next ones wait behind this one.
          if (!wake || now + *wait < *wake) wake = now + *wait;
          break;
        }
      }
      it = pending.erase(it);
      auto t = impl_->prepare(reqs[i]);
      if (!t) {
        if (slot.ticket) slot.ticket->gate->leave();
        done(i, fail(t.error()));
        continue;
      }
      if (slot.tries++ == 0) slot.first_sent = now;
      transfers[i] = std::move(*t);
      curl_easy_setopt(transfers[i]->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
      curl_multi_add_handle(multi, transfers[i]->easy);
      ++running_count;
    }
  };
  fill();
  while ((running_count > 0 || !pending.empty()) && !stopped) {
    int still = 0;
    curl_multi_perform(multi, &still);
    int msgs = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &msgs)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      auto i = reinterpret_cast<std::size_t>(priv);
      CURLcode rc = m->data.result;
      curl_multi_remove_handle(multi, m->easy_handle);
      auto r = Impl::finish(*transfers[i], rc);
      transfers[i].reset();
      --running_count;
      auto& slot = slots[i];
      if (slot.ticket) {
        slot.ticket->gate->leave();
        if (r) {
          if (auto wait = http_retry_wait(reqs[i], *r, slot.tries, Clock::now() - slot.first_sent)) {
            slot.ticket->gate->hold_off(*wait);
            slot.not_before = Clock::now() + *wait;
            pending.push_front(i);
            continue;
          }
        }
      }
      done(i, std::move(r));
      if (stopped) break;
    }
    fill();
    if (stopped || (running_count == 0 && pending.empty())) break;
    int timeout_ms = 200;
    if (wake) {
      auto left = std::chrono::duration_cast<milliseconds>(*wake - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 200));
    }
    // With nothing in flight this only waits (curl_multi_poll waits without handles too).
    if (timeout_ms > 0 || running_count > 0) curl_multi_poll(multi, nullptr, 0, std::max(timeout_ms, 1), nullptr);
  }
  // A stopped batch abandons what is still in flight; those keep the "stopped" result.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (!transfers[i]) continue;
    curl_multi_remove_handle(multi, transfers[i]->easy);
    if (slots[i].ticket) slots[i].ticket->gate->leave();
  }
  transfers.clear();
  curl_multi_cleanup(multi);
  return out;
}

Task<std::vector<Result<HttpResponse>>> HttpClient::send_many_async(std::vector<HttpRequest> reqs, std::size_t in_flight,
                                                                    HttpCompletion on_done) {
  auto impl = impl_;
  return run_blocking([this, impl, reqs = std::move(reqs), in_flight, on_done = std::move(on_done)] {
    return send_many(reqs, in_flight, on_done);
  });
}

std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::string HttpResponse::status_line() const {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

std::string_view http_reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

void set_http_extra_ca_file(std::string path) {
  std::lock_guard lk(g_ca_mu);
  g_extra_ca = std::move(path);
}

void set_http_connect_to(std::vector<std::string> entries) {
  std::lock_guard lk(g_ca_mu);
  g_connect_to = std::move(entries);
}

// ---- Provider limits ----------------------------------------------------------------------

RequestGate::RequestGate(Limits limits)
    : limits_(limits), tokens_(limits.burst_units), refilled_(Clock::now()), held_until_(Clock::now()) {}

std::optional<milliseconds> RequestGate::try_enter(double units) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  auto ceil_ms = [](auto d) {
    return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(d));
  };
  if (held_until_ > now) return ceil_ms(held_until_ - now);
  if (limits_.max_in_flight > 0 && in_flight_ >= limits_.max_in_flight) return kSlotPoll;
  if (limits_.window_requests > 0) {
    while (!sent_.empty() && now - sent_.front() >= limits_.window) sent_.pop_front();
    if (sent_.size() >= limits_.window_requests) return ceil_ms(sent_.front() + limits_.window - now);
  }
  if (limits_.units_per_second > 0) {
    double capacity = std::max(limits_.burst_units, units);
    double elapsed = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(capacity, tokens_ + elapsed * limits_.units_per_second);
    refilled_ = now;
    if (tokens_ < units) {
      double seconds = (units - tokens_) / limits_.units_per_second;
      return ceil_ms(std::chrono::duration<double>(seconds));
    }
    tokens_ -= units;
  }
  if (limits_.window_requests > 0) sent_.push_back(now);
  ++in_flight_;
  return std::nullopt;
}

void RequestGate::leave() {
  std::lock_guard lk(mu_);
  if (in_flight_ > 0) --in_flight_;
}

void RequestGate::hold_off(milliseconds wait) {
  std::lock_guard lk(mu_);
  held_until_ = std::max(held_until_, Clock::now() + wait);
}

std::size_t RequestGate::in_flight() const {
  std::lock_guard lk(mu_);
  return in_flight_;
}

void AccountGates::note_account_token(const std::string& account_id, const std::string& token) {
  std::lock_guard lk(mu_);
  account_of_[token] = account_id;
}

std::shared_ptr<RequestGate> AccountGates::gate_for(const HttpRequest& req) {
  std::string token;
  for (const auto& [k, v] : req.headers)
    if (iequals(k, "Authorization") && v.starts_with("Bearer ")) token = v.substr(7);
  if (token.empty()) return nullptr;
  std::lock_guard lk(mu_);
  auto owner = account_of_.find(token);
  const std::string& key = owner != account_of_.end() ? owner->second : token;
  auto& gate = by_account_[key];
  if (!gate) gate = std::make_shared<RequestGate>(limits_);
  return gate;
}

namespace {
std::mutex g_gate_mu;
std::vector<HttpGateResolver>& gate_resolvers() {
  static std::vector<HttpGateResolver> resolvers;
  return resolvers;
}
HttpRetryBounds g_retry_bounds;
}  // namespace

void add_http_gate_resolver(HttpGateResolver resolver) {
  std::lock_guard lk(g_gate_mu);
  gate_resolvers().push_back(std::move(resolver));
}

std::optional<GateTicket> resolve_http_gate(const HttpRequest& req) {
  std::vector<HttpGateResolver> resolvers;
  {
    std::lock_guard lk(g_gate_mu);
    resolvers = gate_resolvers();
  }
  for (const auto& r : resolvers)
    if (auto ticket = r(req)) return ticket;
  return std::nullopt;
}

HttpRetryBounds http_retry_bounds() {
  std::lock_guard lk(g_gate_mu);
  return g_retry_bounds;
}

void set_http_retry_bounds(HttpRetryBounds bounds) {
  std::lock_guard lk(g_gate_mu);
  g_retry_bounds = bounds;
}

std::optional<milliseconds> retry_after(const HttpResponse& resp) {
  std::string value = resp.header("retry-after");
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size()) {
    return milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 86'400)) * 1000);
  }
  time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  auto left = std::chrono::system_clock::from_time_t(at) - std::chrono::system_clock::now();
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(left));
}

namespace {

// A refusal the service means as "not now": too many requests, unavailable, a rate limit
// given as 403 (Gmail's rateLimitExceeded), and other server errors of a request that can be
// sent twice without harm.
bool refused_for_now(const HttpRequest& req, const HttpResponse& resp) {
  if (resp.status == 429 || resp.status == 503) return true;
  if (resp.status == 403) {
    return resp.body.find("ateLimitExceeded") != std::string::npos;  // rateLimitExceeded, userRateLimitExceeded
  }
  bool repeatable = req.method == "GET" || req.method == "HEAD";
  return repeatable && (resp.status == 500 || resp.status == 502 || resp.status == 504);
}

}  // namespace

std::optional<milliseconds> http_retry_wait(const HttpRequest& req, const HttpResponse& resp, int tries,
                                            Clock::duration elapsed) {
  if (!refused_for_now(req, resp)) return std::nullopt;
  auto bounds = http_retry_bounds();
  if (tries >= bounds.max_tries) return std::nullopt;
  milliseconds wait;
  if (auto asked = retry_after(resp)) {
    if (*asked > bounds.max_wait) return std::nullopt;
    wait = *asked;
  } else {
    thread_local std::mt19937 rng{std::random_device{}()};
    double factor = std::uniform_real_distribution<double>(0.5, 1.5)(rng);
    double base = static_cast<double>(bounds.first_backoff.count()) * std::pow(2.0, tries - 1);
    wait = std::min(bounds.max_wait, milliseconds(static_cast<std::int64_t>(base * factor)));
  }
  if (elapsed + wait > bounds.max_total) return std::nullopt;
  return wait;
}

}  // namespace tovrand
