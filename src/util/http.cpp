#include "util/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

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

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  auto t = impl_->prepare(req);
  if (!t) return fail(t.error());
  CURLcode rc = curl_easy_perform((*t)->easy);
  return Impl::finish(**t, rc);
}

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& req, const HttpStreamSink& sink) {
  auto t = impl_->prepare(req, &sink);
  if (!t) return fail(t.error());
  CURLcode rc = curl_easy_perform((*t)->easy);
  return Impl::finish(**t, rc);
}

// Plain functions returning the task (not coroutines): see run_blocking.
Task<Result<HttpResponse>> HttpClient::send_async(HttpRequest req) {
  auto impl = impl_;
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
  std::size_t next = 0, running_count = 0;
  bool stopped = false;
  auto done = [&](std::size_t i, Result<HttpResponse> r) {
    out[i] = std::move(r);
    if (on_done && !stopped && !on_done(i, out[i])) stopped = true;
  };
  auto fill = [&] {
    while (!stopped && next < reqs.size() && running_count < in_flight) {
      std::size_t i = next++;
      auto t = impl_->prepare(reqs[i]);
      if (!t) {
        done(i, fail(t.error()));
        continue;
      }
      transfers[i] = std::move(*t);
      curl_easy_setopt(transfers[i]->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
      curl_multi_add_handle(multi, transfers[i]->easy);
      ++running_count;
    }
  };
  fill();
  while (running_count > 0 && !stopped) {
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
      done(i, std::move(r));
      if (stopped) break;
    }
    fill();
    if (running_count > 0 && !stopped) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  // A stopped batch abandons what is still in flight; those keep the "stopped" result.
  for (auto& t : transfers)
    if (t) curl_multi_remove_handle(multi, t->easy);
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

}  // namespace tovrand
