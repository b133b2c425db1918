#include "util/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tovrand {

namespace {

std::once_flag g_curl_once;
std::mutex g_ca_mu;
std::string g_extra_ca;

void global_init() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  HttpResponse resp;
  std::optional<std::uint64_t> cap;
  bool over_cap = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
    if (easy) curl_easy_cleanup(easy);
  }

  static size_t on_body(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = sz * n;
    if (t->cap && t->resp.body.size() + len > *t->cap) {
      t->over_cap = true;
      return 0;
    }
    t->resp.body.append(p, len);
    return len;
  }
  static size_t on_header(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, sz * n);
    if (line.starts_with("HTTP/")) {
      t->resp.headers.clear();  // a new response (after 100-continue or a redirect)
      return sz * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = line.substr(0, colon);
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      t->resp.headers.emplace_back(std::string(name), std::string(value));
    }
    return sz * n;
  }
};

}  // namespace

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

  std::unique_ptr<Transfer> prepare(const HttpRequest& req) {
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    t->cap = req.max_response_bytes;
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
    if (req.max_response_bytes)
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_response_bytes));
    {
      std::lock_guard lk(g_ca_mu);
      if (!g_extra_ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, g_extra_ca.c_str());
    }
    for (auto& r : req.resolve) t->resolve = curl_slist_append(t->resolve, r.c_str());
    if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    bool has_ct = false;
    for (auto& [k, v] : req.headers) {
      if (iequals(k, "content-type")) has_ct = true;
      t->headers = curl_slist_append(t->headers, (k + ": " + v).c_str());
    }
    // curl adds "Expect: 100-continue" to larger bodies; servers we talk to do not need it.
    t->headers = curl_slist_append(t->headers, "Expect:");
    (void)has_ct;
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
    if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED) return fail("response exceeds the size limit");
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
  CURLcode rc = curl_easy_perform(t->easy);
  return Impl::finish(*t, rc);
}

// Plain functions returning the task (not coroutines): see run_blocking.
Task<Result<HttpResponse>> HttpClient::send_async(HttpRequest req) {
  auto impl = impl_;
  return run_blocking([this, impl, req = std::move(req)] { return send(req); });
}

std::vector<Result<HttpResponse>> HttpClient::send_many(const std::vector<HttpRequest>& reqs, std::size_t in_flight) {
  std::vector<Result<HttpResponse>> out(reqs.size(), fail("not run"));
  if (reqs.empty()) return out;
  in_flight = std::max<std::size_t>(1, in_flight);
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Transfer>> transfers(reqs.size());
  std::size_t next = 0, running_count = 0;
  auto add = [&](std::size_t i) {
    transfers[i] = impl_->prepare(reqs[i]);
    curl_easy_setopt(transfers[i]->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
    curl_multi_add_handle(multi, transfers[i]->easy);
    ++running_count;
  };
  while (next < reqs.size() && running_count < in_flight) add(next++);
  while (running_count > 0) {
    int still = 0;
    curl_multi_perform(multi, &still);
    int msgs = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &msgs)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      auto i = reinterpret_cast<std::size_t>(priv);
      curl_multi_remove_handle(multi, m->easy_handle);
      out[i] = Impl::finish(*transfers[i], m->data.result);
      transfers[i].reset();
      --running_count;
      if (next < reqs.size()) add(next++);
    }
    if (running_count > 0) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  curl_multi_cleanup(multi);
  return out;
}

Task<std::vector<Result<HttpResponse>>> HttpClient::send_many_async(std::vector<HttpRequest> reqs, std::size_t in_flight) {
  auto impl = impl_;
  return run_blocking([this, impl, reqs = std::move(reqs), in_flight] { return send_many(reqs, in_flight); });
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

}  // namespace tovrand
