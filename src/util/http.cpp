/*
 * Sends HTTP requests through libcurl, singly, streamed or in batches, and keeps the requests of
 * one account within set limits. `prepare` turns a request into a `Transfer`, libcurl drives it
 * while its callbacks collect headers and body, and `finish` turns the outcome into a result.
 * Outside streaming, a request for which a resolver names a `RequestGate` queues there, runs on
 * the `TransferEngine` thread, leaves the gate and may go again after a wait. A throttling answer
 * holds the gate, so requests queued behind it wait too. Each successful `enter` must be paired
 * with one `leave`.
 */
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
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>

namespace tovrand {

namespace {

std::once_flag g_curl_once;
// Guards both process-wide settings below, the CA file and the connect-to list.
std::mutex g_ca_mu;
std::string g_extra_ca;
std::vector<std::string> g_connect_to;

// libcurl's global set-up has to come before any handle is made. The constructors of `Impl` and
// `TransferEngine` both call this, and whichever comes first does the work while the other waits
// for it.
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

// Must be given a non-null exception; one that does not derive from std::exception has no text to
// read and becomes "unknown error".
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
// Zero is less than the length of any non-empty chunk, so libcurl still takes it as a failed write
// and ends the transfer.
constexpr size_t kWriteAbort = 0;
#endif

// All that one request needs from `prepare` to `finish`. libcurl keeps raw pointers to this object
// and to `errbuf` in it, so it must not move in memory: it is handed around by unique_ptr and only
// the pointer changes owner.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;
  HttpResponse resp;
  std::uint64_t cap = 0;
  HttpTooLargeText too_large_text;
  // Borrowed: the caller's sink must live until the transfer has ended.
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

  // libcurl does not copy the lists, so they are freed only here, once the transfer is over. The
  // easy handle must be out of any multi handle by now; the loops that use one remove it first.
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

  // A chunk that would cross the limit is refused whole. With a cap of 100 and 90 bytes received,
  // 10 more still fit, while a chunk of 20 makes 110 and stops the transfer.
  size_t body(char* p, size_t len) {
    if (received + len > cap) {
      abort_reason = too_large(received + len, false);
      return kWriteAbort;
    }
    received += len;
    // With a chunk sink the bytes go there alone and `resp.body` stays empty; an error from the
    // sink ends the transfer and becomes its result.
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
    // A redirect that libcurl is about to follow is not the final answer, so the sink does not see
    // its head and its length is not checked. Without `follow_redirects` the same 302 is final and
    // goes through the checks below.
    if (follow_redirects && status >= 300 && status < 400 && !resp.header("location").empty()) return true;
    head_done = true;
    received = 0;
    // libcurl gives -1 when no length was announced; `announced` then stays empty and the limit is
    // enforced chunk by chunk in `body`.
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
    // The answer to HEAD names the length of a body that is not sent, so that length is not held
    // against the limit.
    if (announced && !head_only && *announced > cap) {
      abort_reason = too_large(*announced, true);
      return false;
    }
    return true;
  }

  // libcurl calls this once for each header line, status line and closing blank line included. Any
  // return other than `len` ends the transfer.
  size_t header(char* p, size_t len) {
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
      resp.headers.clear();  // a new response (after 100-continue or a redirect)
      return len;
    }
    // The 0 only makes libcurl give up; the cause is already in `abort_reason`, which `finish`
    // reads first.
    if (line == "\r\n" || line == "\n") return head_complete() ? len : 0;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = line.substr(0, colon);
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // Together with the loop above this strips the padding and the line end: "Retry-After:
      // 5\r\n" is stored as name "Retry-After" and value "5".
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      // Repeated headers are kept as separate entries in the order received.
      resp.headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
  }

  // Movement in either direction restarts the clock, so a long upload does not count as a stall.
  // With a limit of 30000 ms and the last change at second 10, the first call at second 40 or
  // later returns 1, which makes libcurl abort.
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
  // Reached only by a value outside the enumeration; it gets the JSON limit rather than none.
  return kJsonAnswerMaxBytes;
}

// Holds what the transfers of one client share. Each easy handle points at `share`, so this object
// must outlive them; that is why asynchronous work carries a shared_ptr to it.
struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, picked by the number libcurl passes. The access mode
  // is ignored, so readers exclude each other as well.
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
    // libcurl hands this address back to both lock callbacks, so the object must stay where it was
    // built.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Impl() { curl_share_cleanup(share); }

  // Checks the request and sets up a handle without touching the network. URL, headers and body
  // are copied into the handle or the `Transfer`, so `req` is not needed afterwards; `sink` is
  // only pointed at.
  Result<std::unique_ptr<Transfer>> prepare(const HttpRequest& req, const HttpStreamSink* sink = nullptr) {
    for (auto& [k, v] : req.headers) {
      // Runs before any handle exists, so a refused request costs nothing. A name that itself
      // holds a line break is shown as `?`, which keeps the error text on one line.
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
    // Transfers run on several threads, and libcurl must not use signals for its timeouts there,
    // since signals act on the whole process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Keeps a URL, and with the next line the target of a redirect, away from libcurl's other
    // schemes such as file.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // The clock starts here, so time spent connecting or waiting for the first byte counts as a
    // stall too. With no positive limit the progress callback is not installed at all.
    if (req.stall_timeout_ms > 0) {
      t->stall_ms = req.stall_timeout_ms;
      t->last_move = std::chrono::steady_clock::now();
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    // The request's own entries come first in the list; the process-wide ones are added behind
    // them, and left out for a `direct_only` request.
    std::vector<std::string> connect_to = req.connect_to;
    {
      std::lock_guard lk(g_ca_mu);
      // libcurl copies the string, so the lock is needed only for this call and a later change of
      // the setting does not reach this transfer.
      if (!g_extra_ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, g_extra_ca.c_str());
      if (!req.direct_only) connect_to.insert(connect_to.end(), g_connect_to.begin(), g_connect_to.end());
    }
    if (req.direct_only) curl_easy_setopt(e, CURLOPT_PROXY, "");
    // The list is stored in the `Transfer` because libcurl keeps only a pointer to it; the same
    // goes for the two lists below.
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
      // The body options below make this a POST, and this line replaces just the method word, so a
      // PUT or DELETE goes out the same way, with an empty body if there is none.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // The size must be set before the copy: libcurl then copies exactly that many bytes. Without
      // it the body would be measured as a C string and cut at its first NUL.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    return t;
  }

  // Reads the outcome out of a finished transfer. An HTTP error status is not a failure here: a
  // 404 comes back as a response. Call it once, before the easy handle is freed, because it moves
  // the response out.
  static Result<HttpResponse> finish(Transfer& t, CURLcode rc) {
    if (t.abort_reason) return fail(*t.abort_reason);
    if (rc != CURLE_OK) {
      // libcurl does not fill the buffer for every error, so the general text for the code stands
      // in when it is empty.
      std::string msg = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
      return fail(msg);
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = status;
    // The two strings read below belong to the easy handle and die with it, so they are copied
    // into the response.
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

// Blocks the calling thread for the whole transfer. There is no gate and no retry on this path.
Result<HttpResponse> perform_once(HttpClient::Impl& impl, const HttpRequest& req) {
  auto t = impl.prepare(req);
  if (!t) return fail(t.error());
  CURLcode rc = curl_easy_perform((*t)->easy);
  return HttpClient::Impl::finish(**t, rc);
}

// The transfers of gated requests: one thread running a libcurl multi handle for every
// account at once. A request that holds a slot of its gate is handed straight to it and
// never waits for a thread of the blocking pool, so no chain of slots waiting for threads
// held by requests waiting for slots can form.
class TransferEngine {
 public:
  using Done = std::function<void(Result<HttpResponse>)>;
  TransferEngine() {
    global_init();
    multi_ = curl_multi_init();
    // The loop has no end and nothing joins the thread, so the engine must live as long as the
    // process.
    std::thread([this] { run(); }).detach();
  }
  // Callable from any thread. The job is only queued here, because a multi handle must not be used
  // by two threads at once; the engine's thread adds it.
  void submit(std::shared_ptr<HttpClient::Impl> impl, std::unique_ptr<Transfer> t, Done done) {
    {
      std::lock_guard lk(mu_);
      incoming_.push_back(Job{std::move(impl), std::move(t), std::move(done)});
    }
    // The one multi call that other threads may make. Coming after the push, it ends the current
    // poll, or the next one if none is running, so a new job does not sit out the poll's timeout.
    curl_multi_wakeup(multi_);
  }

 private:
  struct Job {
    std::shared_ptr<HttpClient::Impl> impl;  // keeps the share handle alive for the transfer
    std::unique_ptr<Transfer> t;
    Done done;
  };
  // Takes in new jobs, lets libcurl move every transfer on, hands out the finished ones and sleeps
  // until something happens. Completions run on this thread, so a `done` that blocks would hold up
  // all transfers.
  void run() {
    for (;;) {
      std::vector<Job> added;
      {
        std::lock_guard lk(mu_);
        // Swapping takes the whole queue at once, so `submit` is not kept waiting while handles
        // are added.
        added.swap(incoming_);
      }
      for (auto& job : added) {
        // Read before the job is moved into `running_`. The move changes only who owns the
        // `Transfer`, so the addresses libcurl holds stay valid.
        CURL* easy = job.t->easy;
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          finish(job, fail("request not sent: cannot start a transfer"));
          continue;
        }
        running_.emplace(easy, std::move(job));
      }
      int still = 0;
      curl_multi_perform(multi_, &still);
      int msgs = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &msgs)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        // Copied now because the message may be gone once the handle is removed from the multi
        // handle.
        CURLcode rc = m->data.result;
        // Has to come before `finish` below, which frees the easy handle.
        curl_multi_remove_handle(multi_, easy);
        auto it = running_.find(easy);
        if (it == running_.end()) continue;
        Job job = std::move(it->second);
        running_.erase(it);
        auto r = HttpClient::Impl::finish(*job.t, rc);
        finish(job, std::move(r));
      }
      // The second is only an upper bound: socket activity, a libcurl timer that falls due or the
      // wakeup from `submit` ends the sleep sooner.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }
  static void finish(Job& job, Result<HttpResponse> r) {
    // Frees the handle and its lists before the caller hears of the result.
    job.t.reset();
    try {
      job.done(std::move(r));
    } catch (...) {
      // An exception leaving this thread would end the process, so a throwing completion is
      // reported and the loop goes on with the other transfers.
      report_task_panic("HTTP transfer completion", std::current_exception());
    }
  }
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Job> incoming_;
  std::map<CURL*, Job> running_;  // only touched by the engine's thread
};

TransferEngine& engine() {
  static auto* e = new TransferEngine();  // never destroyed: transfers end with the process
  return *e;
}

// Sends one request on the engine and resumes the caller on its own executor. A plain
// function returning the awaitable: see run_blocking. `req` must outlive the co_await.
Task<Result<HttpResponse>> perform_async(std::shared_ptr<HttpClient::Impl> impl, const HttpRequest& req) {
  auto initiate = [impl = std::move(impl), &req](auto handler) {
    // The handler can only be moved, while std::function needs something that can be copied, so it
    // is held through a shared_ptr.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto done = [shared](Result<HttpResponse> r) {
      auto ex = asio::get_associated_executor(*shared);
      // `done` is called on the engine's thread. Posting makes the waiting coroutine go on in its
      // own executor and leaves the engine free.
      asio::post(ex, [shared, r = std::move(r)]() mutable { std::move (*shared)(std::move(r)); });
    };
    auto t = impl->prepare(req);
    if (!t) {
      // A request that cannot be prepared is answered through the same post, so the caller is not
      // resumed from inside its own start of the operation.
      done(fail(t.error()));
      return;
    }
    engine().submit(impl, std::move(*t), std::move(done));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

Task<void> wait_for(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string refusal_text(const HttpResponse& r) { return fmt::format("{}: {}", r.status_line(), r.body); }

struct HoldWatch {
  std::string token;
  // Has to hold a function, as it is called without a check; `on_gave_up` may be empty.
  std::function<void(milliseconds)> on_wait;
  std::function<void()> on_gave_up;
};
struct HoldWatches {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, HoldWatch> by_id;
};
// Never destroyed, so an `HttpHoldWatch` that ends during the process's own shutdown still finds
// the table.
HoldWatches& hold_watches() {
  static auto* w = new HoldWatches();
  return *w;
}

// The header name matches in any case, the scheme only as written: "Bearer abc" gives "abc", and
// "bearer abc" gives the empty string, which callers treat as no token.
std::string bearer_token_of(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers)
    if (iequals(k, "Authorization") && v.starts_with("Bearer ")) return v.substr(7);
  return {};
}

// The watches of the request's token, copied out so that none is called under the lock.
std::vector<HoldWatch> hold_watches_of(const HttpRequest& req) {
  std::string token = bearer_token_of(req);
  if (token.empty()) return {};
  std::vector<HoldWatch> found;
  auto& w = hold_watches();
  std::lock_guard lk(w.mu);
  for (auto& [id, entry] : w.by_id)
    if (entry.token == token) found.push_back(entry);
  return found;
}

// A wait of zero is also sent, by `gated_send`, to say that the back-off is over and the request
// goes back to its gate.
void tell_hold_watches(const HttpRequest& req, milliseconds wait) {
  for (auto& watch : hold_watches_of(req)) watch.on_wait(wait);
}

void tell_gave_up(const HttpRequest& req) {
  for (auto& watch : hold_watches_of(req))
    if (watch.on_gave_up) watch.on_gave_up();
}

// The gated send: the request waits for its gate in the gate's queue (no thread, no slot),
// is sent on the engine the moment it enters, leaves the gate when its answer is in, and
// waits out a retry's back-off holding neither. Only a throttling answer holds the account.
Task<Result<HttpResponse>> gated_send(std::shared_ptr<HttpClient::Impl> impl, HttpRequest req, GateTicket ticket) {
  // Taken before the first `enter`, so time spent in the gate's queue counts towards the retry
  // limit `max_total`.
  auto started = Clock::now();
  std::optional<HttpResponse> last_refusal;
  for (int tries = 1;; ++tries) {
    auto entering = ticket.gate->enter(ticket.units, req.retry_until);
    bool entered = co_await std::move(entering);
    // A waiter turned away took no slot, so no path in this block calls `leave`.
    if (!entered) {
      // Held past the request's bound: the refusal it last had, or the account's.
      tell_gave_up(req);
      if (last_refusal) co_return std::move(*last_refusal);
      co_return fail(ticket.gate->hold_reason().value_or("not sent: the service asked to wait"));
    }
    Result<HttpResponse> r = fail(std::string(kHttpBatchStoppedText));
    try {
      auto sending = perform_async(impl, req);
      r = co_await std::move(sending);
    } catch (...) {
      // The slot must be given back on this path as well; a lost one would lower the gate's room
      // for good, and with `max_in_flight` at 1 nothing would pass any more.
      ticket.gate->leave();
      throw;
    }
    // Comes before the wait for a retry, so other requests can use the slot in the meantime.
    ticket.gate->leave();
    // A failed transfer, such as a refused connection, is not sent again here; only answers with a
    // status are weighed for a retry.
    if (!r) co_return r;
    auto wait = http_retry_wait(req, *r, tries, Clock::now() - started);
    bool throttled = http_throttled(*r);
    if (throttled) {
      // The account is held as the service asked, whether or not this request goes again:
      // the ones behind it are not sent into the same refusal.
      auto max_wait = http_retry_bounds().max_wait;
      // A request that goes again holds the gate for exactly its own wait. One that does not uses
      // the time the service named, cut to `max_wait`, or the first back-off if none was named:
      // asked for 600 s with a `max_wait` of 60 s, the gate is held for 60 s.
      auto hold = wait ? *wait : std::min(retry_after(*r).value_or(http_retry_bounds().first_backoff), max_wait);
      ticket.gate->hold_off(hold, refusal_text(*r));
      if (wait) tell_hold_watches(req, *wait);
      else tell_gave_up(req);
    }
    if (!wait) co_return r;
    // Kept as the answer to give if the next `enter` turns the request away.
    last_refusal = std::move(*r);
    co_await wait_for(*wait);
    if (throttled) tell_hold_watches(req, milliseconds(0));
  }
}

// Takes `req` by value: it then lives in this coroutine's frame, which covers the reference that
// `perform_async` holds until the answer is in.
Task<Result<HttpResponse>> engine_send(std::shared_ptr<HttpClient::Impl> impl, HttpRequest req) {
  auto sending = perform_async(std::move(impl), req);
  co_return co_await std::move(sending);
}

// One request of a batch: through its gate when it has one.
Task<Result<HttpResponse>> batch_send(std::shared_ptr<HttpClient::Impl> impl, HttpRequest req) {
  if (auto ticket = resolve_http_gate(req)) return gated_send(std::move(impl), std::move(req), std::move(*ticket));
  return engine_send(std::move(impl), std::move(req));
}

// Shared by all workers of one batch and kept alive by their shared_ptr copies.
struct GatedBatch {
  std::shared_ptr<HttpClient::Impl> impl;
  std::vector<HttpRequest> reqs;
  std::vector<Result<HttpResponse>> out;
  HttpCompletion on_done;
  // Guards `out` and `stopped`, and is held while `on_done` runs, so completions come one at a
  // time. `reqs` does not change once the workers start and is read without it.
  std::mutex mu;
  bool stopped = false;
};

Task<void> gated_batch_one(std::shared_ptr<GatedBatch> st, std::size_t i) {
  {
    std::lock_guard lk(st->mu);
    if (st->stopped) co_return;
  }
  // The lock above ends with its block: a std::mutex must not be held over a suspension, since the
  // coroutine may resume on another thread.
  auto sending = batch_send(st->impl, st->reqs[i]);
  auto r = co_await std::move(sending);
  std::lock_guard lk(st->mu);
  // A stopped batch keeps the "stopped" result for what was still in flight.
  if (st->stopped) co_return;
  st->out[i] = std::move(r);
  // A completion that returns false ends the batch, but the result it was called with stays in
  // `out`.
  if (st->on_done && !st->on_done(i, st->out[i])) st->stopped = true;
}

// A batch holding gated requests: `in_flight` workers on the runtime, each request waiting
// in its own gate's queue, so a batch of one account never holds back another's.
Task<std::vector<Result<HttpResponse>>> gated_batch(std::shared_ptr<GatedBatch> st, std::size_t in_flight) {
  std::function<Task<void>(std::size_t)> one = [st](std::size_t i) { return gated_batch_one(st, i); };
  co_await run_worker_pool(st->reqs.size(), in_flight, std::move(one));
  std::lock_guard lk(st->mu);
  co_return std::move(st->out);
}

std::shared_ptr<GatedBatch> make_batch(std::shared_ptr<HttpClient::Impl> impl, std::vector<HttpRequest> reqs,
                                       HttpCompletion on_done) {
  auto st = std::make_shared<GatedBatch>();
  st->impl = std::move(impl);
  // Sized before `reqs` is moved away. Each entry starts as "stopped", and only a request that
  // finishes in time replaces it.
  st->out.assign(reqs.size(), fail(std::string(kHttpBatchStoppedText)));
  st->reqs = std::move(reqs);
  st->on_done = std::move(on_done);
  return st;
}

// A single gated request sends the whole batch to the runtime; its ungated requests then use the
// engine without a gate or retries.
bool any_gated(const std::vector<HttpRequest>& reqs) {
  return std::any_of(reqs.begin(), reqs.end(), [](const HttpRequest& r) { return resolve_http_gate(r).has_value(); });
}

// Runs a task on the runtime and waits for its value on the calling thread.
template <class T>
T wait_on_runtime(Task<T> task, T on_error) {
  // This blocks until the task ends, so it must not be called on a runtime thread that the task
  // needs in order to run.
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  asio::co_spawn(runtime(), std::move(task), [promise, on_error](std::exception_ptr e, T value) mutable {
    // If the task throws, the exception itself is dropped and the caller gets `on_error`.
    promise->set_value(e ? std::move(on_error) : std::move(value));
  });
  return fut.get();
}

}  // namespace

// Blocks until the answer is in. An ungated request is tried once on this thread; a gated one also
// waits for its turn and for any retries.
Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  auto ticket = resolve_http_gate(req);
  if (!ticket) return perform_once(*impl_, req);
  // The gate's queue and the engine run on the runtime; this thread only waits for the answer.
  return wait_on_runtime<Result<HttpResponse>>(gated_send(impl_, req, std::move(*ticket)),
                                               fail("HTTP request failed: the task ended"));
}

// Asks for no gate and does not retry: one try on the calling thread, with the sink's functions
// called from that thread while it runs.
Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& req, const HttpStreamSink& sink) {
  auto t = impl_->prepare(req, &sink);
  if (!t) return fail(t.error());
  CURLcode rc = curl_easy_perform((*t)->easy);
  return Impl::finish(**t, rc);
}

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

// Result `i` belongs to request `i`, whatever order the answers come in. An ungated batch runs on
// the calling thread with its own multi handle.
std::vector<Result<HttpResponse>> HttpClient::send_many(const std::vector<HttpRequest>& reqs, std::size_t in_flight,
                                                        const HttpCompletion& on_done) {
  std::vector<Result<HttpResponse>> out(reqs.size(), fail(std::string(kHttpBatchStoppedText)));
  if (reqs.empty()) return out;
  // With zero places `fill` would start nothing and every request would come back as stopped.
  in_flight = std::max<std::size_t>(1, in_flight);
  if (any_gated(reqs)) {
    auto st = make_batch(impl_, reqs, on_done);
    return wait_on_runtime<std::vector<Result<HttpResponse>>>(gated_batch(st, in_flight), std::move(out));
  }
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Transfer>> transfers(reqs.size());
  std::deque<std::size_t> pending;
  for (std::size_t i = 0; i < reqs.size(); ++i) pending.push_back(i);
  std::size_t running_count = 0;
  bool stopped = false;
  // Once the batch is stopped, `on_done` is not called again.
  auto done = [&](std::size_t i, Result<HttpResponse> r) {
    out[i] = std::move(r);
    if (on_done && !stopped && !on_done(i, out[i])) stopped = true;
  };
  // Tops the running transfers up to `in_flight`. With five requests and two places, 0 and 1 start
  // at once, and 2 starts when either of them ends.
  auto fill = [&] {
    while (!stopped && !pending.empty() && running_count < in_flight) {
      std::size_t i = pending.front();
      pending.pop_front();
      auto t = impl_->prepare(reqs[i]);
      if (!t) {
        // A request that cannot be prepared is settled at once and takes no place, so the loop
        // goes on to the next one.
        done(i, fail(t.error()));
        continue;
      }
      transfers[i] = std::move(*t);
      // The index itself is stored as the pointer value, so a finished handle leads straight back
      // to its request. A null pointer here simply means request 0.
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
      // The code, like the index, is read before the handle is removed, after which the message
      // may no longer be valid.
      CURLcode rc = m->data.result;
      curl_multi_remove_handle(multi, m->easy_handle);
      auto r = Impl::finish(*transfers[i], rc);
      transfers[i].reset();
      --running_count;
      done(i, std::move(r));
      if (stopped) break;
    }
    fill();
    // Nothing is left to wait for, so the poll below is skipped and the function returns without
    // delay.
    if (stopped || running_count == 0) break;
    curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  // A stopped batch abandons what is still in flight; those keep the "stopped" result.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (!transfers[i]) continue;
    // A handle must leave the multi handle before it is freed, so the order here is remove, clear
    // the transfers, then clean up the multi handle.
    curl_multi_remove_handle(multi, transfers[i]->easy);
  }
  transfers.clear();
  curl_multi_cleanup(multi);
  return out;
}

Task<std::vector<Result<HttpResponse>>> HttpClient::send_many_async(std::vector<HttpRequest> reqs, std::size_t in_flight,
                                                                    HttpCompletion on_done) {
  auto impl = impl_;
  if (!reqs.empty() && any_gated(reqs))
    return gated_batch(make_batch(std::move(impl), std::move(reqs), std::move(on_done)), std::max<std::size_t>(1, in_flight));
  return run_blocking([this, impl, reqs = std::move(reqs), in_flight, on_done = std::move(on_done)] {
    return send_many(reqs, in_flight, on_done);
  });
}

// Names match in any case and the first match wins. A missing header and one with an empty value
// both give the empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Gives for example "429 Too Many Requests"; `refusal_text` puts it in front of the body to make a
// gate's hold reason.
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
    // A code not listed, such as 418, is no error: the status line then reads "418 <unknown status
    // code>".
    default: return "<unknown status code>";
  }
}

// From here until its destructor runs, the watch hears of the waits of gated requests that carry
// this bearer token.
HttpHoldWatch::HttpHoldWatch(std::string token, std::function<void(milliseconds)> on_wait,
                             std::function<void()> on_gave_up) {
  auto& w = hold_watches();
  std::lock_guard lk(w.mu);
  id_ = w.next++;
  w.by_id.emplace(id_, HoldWatch{std::move(token), std::move(on_wait), std::move(on_gave_up)});
}

// Stops further look-ups. A callback that `hold_watches_of` has already copied out may still run
// after this returns.
HttpHoldWatch::~HttpHoldWatch() {
  auto& w = hold_watches();
  std::lock_guard lk(w.mu);
  w.by_id.erase(id_);
}

// Applies to transfers prepared from now on; those already prepared keep the file they were given.
void set_http_extra_ca_file(std::string path) {
  std::lock_guard lk(g_ca_mu);
  g_extra_ca = std::move(path);
}

// Replaces the whole list rather than adding to it, again only for transfers prepared later.
void set_http_connect_to(std::vector<std::string> entries) {
  std::lock_guard lk(g_ca_mu);
  g_connect_to = std::move(entries);
}

// ---- Provider limits ----------------------------------------------------------------------

struct RequestGate::Timer {
  asio::steady_timer timer{runtime()};
  // The moment a pending wait is set for; empty while none is pending.
  std::optional<Clock::time_point> armed;
};

// Starts with the full burst available and with no hold, as a hold that ends now is already over.
RequestGate::RequestGate(Limits limits)
    : limits_(limits),
      tokens_(limits.burst_units),
      refilled_(Clock::now()),
      held_until_(Clock::now()),
      timer_(std::make_unique<Timer>()) {}

RequestGate::~RequestGate() = default;

// Call with `mu_` held. It settles who may enter and who is turned away, but returns the callbacks
// instead of calling them, so that `pump` can do so after unlocking; the bool is true for a waiter
// that enters.
std::vector<std::pair<std::function<void(bool)>, bool>> RequestGate::pump_locked() {
  std::vector<std::pair<std::function<void(bool)>, bool>> calls;
  auto now = Clock::now();
  // Held past a waiter's bound: it is dropped unsent rather than kept waiting for nothing.
  if (held_until_ > now) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // The bound is compared only with the hold, not with a wait for a slot, the window or units.
      // A bound that falls exactly on the end of the hold keeps its place.
      if (it->deadline && *it->deadline < held_until_) {
        calls.emplace_back(std::move(it->on_enter), false);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // First come, first served: the head waits for its room and the rest wait behind it.
  while (!waiters_.empty()) {
    auto& w = waiters_.front();
    // The earliest moment at which the head may get in. If it stays empty, the head enters now.
    std::optional<Clock::time_point> again;
    if (held_until_ > now) {
      again = held_until_;
    } else if (limits_.max_in_flight > 0 && in_flight_ >= limits_.max_in_flight) {
      break;  // `leave` hands the freed slot on
    } else {
      if (limits_.window_requests > 0) {
        while (!sent_.empty() && now - sent_.front() >= limits_.window) sent_.pop_front();
        // The window slides with the oldest entry. With 3 requests per 10 s and entries at seconds
        // 0, 4 and 5, a head at second 8 waits until second 10.
        if (sent_.size() >= limits_.window_requests) again = sent_.front() + limits_.window;
      }
      if (!again && limits_.units_per_second > 0) {
        // A request that costs more than the burst raises the ceiling to its own cost: with a
        // burst of 10 and a cost of 25 the store may fill to 25. Under a ceiling of 10 it could
        // never enter and would block the queue.
        double capacity = std::max(limits_.burst_units, w.units);
        double elapsed = std::chrono::duration<double>(now - refilled_).count();
        tokens_ = std::min(capacity, tokens_ + elapsed * limits_.units_per_second);
        refilled_ = now;
        if (tokens_ < w.units) {
          double seconds = (w.units - tokens_) / limits_.units_per_second;
          // With 2 units in store, a cost of 6 and 5 units per second, the head waits (6 - 2) / 5
          // = 0.8 s, so 800 ms. Rounding up matters: a timer firing a little early would find too
          // few units.
          again = now + std::chrono::ceil<milliseconds>(std::chrono::duration<double>(seconds));
        }
      }
    }
    if (again) {
      arm_timer_locked(*again);
      break;
    }
    // Charged only after every check has passed, so a head that has to wait has used up nothing.
    if (limits_.units_per_second > 0) tokens_ -= w.units;
    if (limits_.window_requests > 0) sent_.push_back(now);
    ++in_flight_;
    // The callback is moved out before `pop_front` destroys the waiter that `w` refers to.
    calls.emplace_back(std::move(w.on_enter), true);
    waiters_.pop_front();
  }
  return calls;
}

void RequestGate::arm_timer_locked(Clock::time_point at) {
  // One timer per gate, set for the head's moment; an earlier one already set serves too.
  if (timer_->armed && *timer_->armed <= at) return;
  timer_->armed = at;
  // Setting a new moment cancels the pending wait, whose handler then gets an error and returns.
  timer_->timer.expires_at(at);
  // Held weakly so that a pending timer does not keep an unused gate alive. The gate must
  // therefore be owned by a shared_ptr.
  std::weak_ptr<RequestGate> self = weak_from_this();
  timer_->timer.async_wait([self](const boost::system::error_code& ec) {
    if (ec) return;  // set again for another moment
    auto gate = self.lock();
    if (!gate) return;
    {
      std::lock_guard lk(gate->mu_);
      // Must be cleared before `pump`: the moment now past would otherwise count as an earlier
      // timer already set, no new one would be armed and the queue could stand still.
      gate->timer_->armed.reset();
    }
    gate->pump();
  });
}

void RequestGate::pump() {
  std::vector<std::pair<std::function<void(bool)>, bool>> calls;
  {
    std::lock_guard lk(mu_);
    calls = pump_locked();
  }
  // Called without the lock, because a callback may come back into the gate, for instance through
  // `leave`, and would then wait on a mutex its own thread holds.
  for (auto& [call, entered] : calls) call(entered);
}

// `on_enter` may run before this returns, when the gate has room at once.
void RequestGate::wait(double units, std::optional<Clock::time_point> deadline, std::function<void(bool)> on_enter) {
  {
    std::lock_guard lk(mu_);
    waiters_.push_back(Waiter{units, deadline, std::move(on_enter)});
  }
  pump();
}

// A plain function returning the awaitable: see run_blocking.
Task<bool> RequestGate::enter(double units, std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  auto initiate = [self, units, deadline](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    self->wait(units, deadline, [shared](bool entered) {
      auto ex = asio::get_associated_executor(*shared);
      // Posted rather than called, because `wait` may answer while the coroutine is still being
      // suspended, and otherwise on whichever thread called `pump`.
      asio::post(ex, [shared, entered]() mutable { std::move (*shared)(entered); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiate), asio::use_awaitable);
}

// Call once for each `enter` that gave true. The count stops at zero, and the pump passes the
// freed slot to the head of the queue.
void RequestGate::leave() {
  {
    std::lock_guard lk(mu_);
    if (in_flight_ > 0) --in_flight_;
  }
  pump();
}

void RequestGate::hold_off(milliseconds wait, std::string reason) {
  {
    std::lock_guard lk(mu_);
    // A hold can only grow: if the gate is held for another 30 s, a call asking for 5 s changes
    // nothing.
    held_until_ = std::max(held_until_, Clock::now() + wait);
    // An empty reason leaves the former one in place.
    if (!reason.empty()) hold_reason_ = std::move(reason);
  }
  pump();  // waiters bound to end before the hold are let go now
}

std::optional<Clock::time_point> RequestGate::held_until() const {
  std::lock_guard lk(mu_);
  if (held_until_ <= Clock::now()) return std::nullopt;
  return held_until_;
}

// The reason is not cleared when a hold ends, so this gives the latest one even if the gate is
// open again; ask `held_until` for that.
std::optional<std::string> RequestGate::hold_reason() const {
  std::lock_guard lk(mu_);
  if (hold_reason_.empty()) return std::nullopt;
  return hold_reason_;
}

std::size_t RequestGate::in_flight() const {
  std::lock_guard lk(mu_);
  return in_flight_;
}

std::size_t RequestGate::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

// Several tokens may point to one account, and noting a known token again moves it to the new
// account.
void AccountGates::note_account_token(const std::string& account_id, const std::string& token) {
  std::lock_guard lk(mu_);
  account_of_[token] = account_id;
}

// Gives null without a bearer token, which leaves the request ungated. Tokens t1 and t2 both noted
// for account a share one gate, while an unknown t3 gets a gate of its own under the token itself.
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
// Built on first use, so a resolver added while another file's globals are being set up finds the
// list ready.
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
  // Copied so that the resolvers run without the lock. They are asked in the order they were
  // added, and the first ticket wins.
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

// Reads both forms of the header, a number of seconds or a date. Nullopt means there is no usable
// value, while zero means the wait is already over.
std::optional<milliseconds> retry_after(const HttpResponse& resp) {
  std::string value = resp.header("retry-after");
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole value must be digits: "120" gives 120000 ms, while "12abc" falls through to the date
  // reading.
  if (ec == std::errc() && end == value.data() + value.size()) {
    // Capped at 86,400 s before the multiplication, which also keeps a huge number from
    // overflowing.
    return milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 86'400)) * 1000);
  }
  time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  auto left = std::chrono::system_clock::from_time_t(at) - std::chrono::system_clock::now();
  // A date that has already passed gives zero rather than a negative wait.
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(left));
}

namespace {

// Other 403 answers are plain refusals that waiting does not cure. The search leaves out the first
// letter so that it matches both spellings, with a small and a capital R.
bool is_rate_limit_403(const HttpResponse& resp) {
  return resp.status == 403 &&
         resp.body.find("ateLimitExceeded") != std::string::npos;  // rateLimitExceeded, userRateLimitExceeded
}

}  // namespace

// Decides whether the gate is held, not whether the request is repeated: a POST answered by a 500
// with Retry-After holds the gate, yet `http_retry_wait` does not send it again by default.
bool http_throttled(const HttpResponse& resp) {
  if (resp.status == 429 || is_rate_limit_403(resp)) return true;
  return (resp.status == 503 || resp.status == 500 || resp.status == 502 || resp.status == 504) &&
         !resp.header("retry-after").empty();
}

// The request's own setting wins over its method. Without one, POST and PATCH count as not
// repeatable.
bool http_repeatable(const HttpRequest& req) {
  if (req.repeatable) return *req.repeatable;
  const auto& m = req.method;
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS";
}

// Nullopt means the answer is final. `tries` counts the sends already made, this one included, so
// with `max_tries` at 4 the fourth refusal is returned.
std::optional<milliseconds> http_retry_wait(const HttpRequest& req, const HttpResponse& resp, int tries,
                                            Clock::duration elapsed) {
  // Only 429, a rate-limit 403 and a 503 with Retry-After say the request was not taken. Any
  // other server error, even one naming a Retry-After, may come after the work was done, so
  // only a request that may be sent twice is sent again on it.
  bool server_error = resp.status == 500 || resp.status == 502 || resp.status == 503 || resp.status == 504;
  bool not_taken = resp.status == 429 || is_rate_limit_403(resp) ||
                   (resp.status == 503 && !resp.header("retry-after").empty());
  if (!not_taken && !(server_error && http_repeatable(req))) return std::nullopt;
  auto bounds = http_retry_bounds();
  if (tries >= bounds.max_tries) return std::nullopt;
  milliseconds wait;
  if (auto asked = retry_after(resp)) {
    // A longer wait is not shortened to fit, since the request would then arrive before the
    // service is ready for it.
    if (*asked > bounds.max_wait) return std::nullopt;
    wait = *asked;
  } else {
    // One generator for each thread, so no lock is needed.
    thread_local std::mt19937 rng{std::random_device{}()};
    double factor = std::uniform_real_distribution<double>(0.5, 1.5)(rng);
    // Doubles with each try: with a first back-off of 500 ms the third refusal has a base of 2000
    // ms, and the random factor spreads it over 1000 to 3000 ms, so that requests refused together
    // do not return together.
    double base = static_cast<double>(bounds.first_backoff.count()) * std::pow(2.0, tries - 1);
    wait = std::min(bounds.max_wait, milliseconds(static_cast<std::int64_t>(base * factor)));
  }
  // The coming wait is counted as well, so a retry that would start too late is given up now and
  // not after sleeping.
  if (elapsed + wait > bounds.max_total) return std::nullopt;
  if (req.retry_until && Clock::now() + wait > *req.retry_until) return std::nullopt;
  return wait;
}

}  // namespace tovrand
