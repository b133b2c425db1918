/*
 * Sends a one-click unsubscribe POST and follows its redirects itself. For each hop
 * send_one_click_unsubscribe vets the current URL, build_one_click_request turns the vetted URL
 * and its addresses into a request, and send_hop returns the status and Location. An accepted
 * redirect becomes the current URL of the next round, so vetting comes before every request and
 * not just the first. The outcome rests on the status alone: 2xx is success, and whatever is
 * neither that nor a redirect that can be followed is an error.
 */
#include "unsubscribe/one_click.hpp"

#include <memory>

#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::unsub {

namespace {

// An IPv6 address contains colons, which also separate the fields of the resolve and connect_to
// entries, so it needs brackets there.
std::string bracketed(const IpAddress& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }

struct HopAnswer {
  long status = 0;
  std::optional<std::string> location;  // raw, when present
};

// Sends one hop and keeps only the head: the body is never read.
Task<Result<HopAnswer>> send_hop(HttpRequest req) {
  // Shared pointers let the callback, which moves away with the sink, and this coroutine work on
  // the same answer.
  auto head = std::make_shared<HopAnswer>();
  auto got_head = std::make_shared<bool>(false);
  HttpStreamSink sink;
  sink.on_head = [head, got_head](const HttpHead& h) -> Status {
    head->status = h.status;
    if (h.headers)
      for (const auto& [k, v] : *h.headers) {
        // Header names match in any case. The length test comes first, so k[0] exists; OR with
        // 0x20 turns 'L' into 'l' and rules out other first letters before the full comparison.
        // The first Location wins.
        if (k.size() == 8 && (k[0] | 0x20) == 'l' && std::equal(k.begin(), k.end(), "location", [](char a, char b) {
              return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
            })) {
          head->location = v;
          break;
        }
      }
    *got_head = true;
    return fail("head read");  // stop here: the body is of no interest
  };
  sink.on_chunk = [](std::string_view) -> Status { return {}; };
  auto client = std::make_shared<HttpClient>();
  auto sending = client->send_streaming_async(std::move(req), std::move(sink));
  auto r = co_await std::move(sending);
  // This must come before the look at r: on_head ends the transfer with an error on purpose, so r
  // can hold an error after a good answer. Only when no head arrived is that error a real failure.
  if (*got_head) co_return *head;
  if (!r) co_return std::unexpected(r.error());
  co_return HopAnswer{r->status, std::nullopt};
}

// Accepts tabs and printable ASCII, 0x20 to 0x7e. With any other byte the caller treats the
// redirect as if it had no Location.
bool location_usable(const std::string& v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

Result<HttpRequest> build_one_click_request(const VettedUnsubscribeUrl& target) {
  HttpRequest req;
  req.method = "POST";
  // A user name and password in the link (or a redirect's Location) came from mail:
  // they never become an Authorization header.
  WebUrl url = target.url;
  url.userinfo.clear();
  req.url = url.serialize();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "List-Unsubscribe=One-Click";
  req.connect_timeout_ms = 8'000;
  req.total_timeout_ms = 8'000;
  // Redirects stay off in the client because each target has to pass the vetting in
  // send_one_click_unsubscribe first.
  req.follow_redirects = false;
  req.direct_only = true;
  req.max_response_bytes = 64 * 1024;
  // front() below needs at least one address.
  if (target.addresses.empty()) return fail("no vetted address");
  std::string host = target.url.host_for_url();
  std::string port = std::to_string(target.port);
  // Only the first address is looked up here. If it maps to another endpoint, connect_to sends the
  // request there and the resolve list is not built.
  auto first = dial_target(target.addresses.front(), target.port);
  if (!first) return std::unexpected(first.error());
  if (first->address != target.addresses.front() || first->port != target.port) {
    // Test hooks: the vetted "public" address stands for a loopback port.
    req.connect_to.push_back(fmt::format("{}:{}:{}:{}", host, port, bracketed(first->address), first->port));
    return req;
  }
  std::string list;
  for (const auto& a : target.addresses) {
    if (!list.empty()) list += ",";
    list += bracketed(a);
  }
  // Pins the name to all vetted addresses, in the form host:443:v4,[v6], so that the connection
  // does not depend on a second lookup. A URL whose host is already an IP address has no name to
  // pin.
  if (!target.url.ip) req.resolve.push_back(fmt::format("{}:{}:{}", host, port, list));
  return req;
}

Task<Status> send_one_click_unsubscribe(std::string url) {
  const std::int64_t start = app_clock().steady_ms();
  auto elapsed = [start] { return app_clock().steady_ms() - start; };
  write_app_log(fmt::format("[tovrand:unsubscribe] stage=one_click_start url={}", redact_url_for_log(url)));
  std::string current = url;
  // Hops 0 to 5 allow six requests and so five followed redirects; a redirect in the sixth answer
  // is not requested and ends in the limit error below. The 8 s limit belongs to each request, so
  // the whole run can last longer.
  for (int hop = 0; hop < 6; ++hop) {
    auto vetting = vet_unsubscribe_url(current);
    auto vetted = co_await std::move(vetting);
    if (!vetted) {
      write_app_log(fmt::format("[tovrand:unsubscribe] stage=one_click_blocked hop={} reason={}", hop, vetted.error()));
      co_return std::unexpected(vetted.error());
    }
    auto req = build_one_click_request(*vetted);
    if (!req) co_return failf("Build HTTP client: {}", req.error());
    auto sending = send_hop(std::move(*req));
    auto answer = co_await std::move(sending);
    if (!answer) {
      write_app_log(fmt::format("[tovrand:unsubscribe] stage=one_click_send_error hop={} elapsed_ms={} err={}", hop,
                                elapsed(), answer.error()));
      co_return failf("One-click POST failed: {}", answer.error());
    }
    std::string status = fmt::format("{} {}", answer->status, http_reason_phrase(answer->status));
    // Every 3xx status counts as a redirect, even 304, and so needs a Location. The next hop is
    // again a POST with the same body, whichever 3xx code was sent.
    if (answer->status >= 300 && answer->status <= 399) {
      if (!answer->location || !location_usable(*answer->location))
        co_return failf("One-click POST returned HTTP {} with no Location", status);
      // A relative Location is resolved against the URL of this hop, not the one the run began
      // with.
      auto next = resolve_web_url(vetted->url, *answer->location);
      if (!next) co_return failf("One-click redirect Location is not a valid URL: {}", next.error());
      write_app_log(fmt::format("[tovrand:unsubscribe] stage=one_click_redirect hop={} status={}", hop, status));
      // A request that started encrypted never continues in the clear.
      if (vetted->url.scheme == "https" && next->scheme != "https") {
        std::string why = "One-click redirect from https to http is not allowed";
        // Logged as hop + 1, because the request refused here would have been the next one.
        write_app_log(fmt::format("[tovrand:unsubscribe] stage=one_click_blocked hop={} reason={}", hop + 1, why));
        co_return fail(why);
      }
      next->userinfo.clear();  // followed without it (see build_one_click_request)
      current = next->serialize();
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) {
      write_app_log(fmt::format("[tovrand:unsubscribe] stage=one_click_ok status={} elapsed_ms={} url={}", status,
                                elapsed(), redact_url_for_log(current)));
      co_return Status{};
    }
    write_app_log(fmt::format("[tovrand:unsubscribe] stage=one_click_http_error status={} elapsed_ms={} url={}", status,
                              elapsed(), redact_url_for_log(current)));
    co_return failf("One-click POST returned HTTP {}", status);
  }
  write_app_log("[tovrand:unsubscribe] stage=one_click_too_many_redirects");
  co_return fail("One-click unsubscribe exceeded the redirect limit");
}

}  // namespace tovrand::unsub
