// The per-account request gate under load, against a loopback server standing in for a
// provider: many fetches and single requests of several accounts at once all finish; a
// request refused again and again waits out its back-off without holding its account; a
// fetch under a lasting throttle ends within its bound and names what it could not read,
// while another account's fetch goes on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "outlook/limits.hpp"
#include "support/fake_http_server.hpp"
#include "util/chunked_fetch.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

using namespace tovrand;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using namespace std::chrono_literals;

namespace {

// One resolver for the whole test program: the server and gates of the running test.
struct CurrentGates {
  std::mutex mu;
  std::string base;
  std::shared_ptr<AccountGates> gates;
};
CurrentGates& current() {
  static CurrentGates c;
  return c;
}
void use_gates(const std::string& base, RequestGate::Limits limits) {
  static const bool registered = (add_http_gate_resolver([](const HttpRequest& req) -> std::optional<GateTicket> {
                                    auto& c = current();
                                    std::lock_guard lk(c.mu);
                                    if (c.base.empty() || !req.url.starts_with(c.base)) return std::nullopt;
                                    auto gate = c.gates->gate_for(req);
                                    if (!gate) return std::nullopt;
                                    return GateTicket{std::move(gate), 1};
                                  }),
                                  true);
  (void)registered;
  auto& c = current();
  std::lock_guard lk(c.mu);
  c.base = base;
  c.gates = std::make_shared<AccountGates>(limits);
}

RequestGate::Limits outlook_limits() {
  return RequestGate::Limits{.max_in_flight = outlook::limits::kMailboxConcurrency,
                             .window_requests = outlook::limits::kMailboxRequestsPerWindow,
                             .window = outlook::limits::kMailboxRequestWindow};
}

HttpRequest bearer_get(const std::string& url, const std::string& token) {
  HttpRequest r;
  r.url = url;
  r.headers.emplace_back("Authorization", "Bearer " + token);
  r.connect_timeout_ms = 10'000;
  r.total_timeout_ms = 60'000;
  return r;
}

// Requests in flight at the server, per token, and the most seen at once.
struct InFlight {
  std::mutex mu;
  std::map<std::string, int> now, peak;
  void enter(const std::string& who) {
    std::lock_guard lk(mu);
    peak[who] = std::max(peak[who], ++now[who]);
  }
  void leave(const std::string& who) {
    std::lock_guard lk(mu);
    --now[who];
  }
};

// Runs the tasks on the runtime; false when they have not all ended by `deadline` (a hang).
bool run_all(std::vector<std::function<Task<void>()>> tasks, std::chrono::seconds deadline) {
  auto left = std::make_shared<std::atomic<std::size_t>>(tasks.size());
  auto all = std::make_shared<std::promise<void>>();
  auto fut = all->get_future();
  for (auto& make : tasks)
    asio::co_spawn(runtime(), std::move(make), [left, all](std::exception_ptr) {
      if (--*left == 0) all->set_value();
    });
  return fut.wait_for(deadline) == std::future_status::ready;
}

class HttpGate : public ::testing::Test {
 protected:
  void TearDown() override {
    set_http_retry_bounds(HttpRetryBounds{});
    std::lock_guard lk(current().mu);
    current().base.clear();
  }
};

// Two mailboxes at Graph's limit of 4 in flight, each with 8 fetches of 40 downloads and 4
// workers sending single requests, against a server answering in 100 ms: every request is
// answered, within the limit. (A gate whose waiters held pool threads while slots waited
// for threads stopped here for good.)
TEST_F(HttpGate, FetchesAndSingleRequestsOfTwoAccountsAllFinish) {
  InFlight flight;
  FakeHttpServer server([&](const FakeRequest& r) {
    std::string who = r.header("Authorization");
    flight.enter(who);
    std::this_thread::sleep_for(100ms);
    flight.leave(who);
    return FakeResponse::json(200, R"({"ok":true})");
  });
  use_gates(server.base_url(), outlook_limits());

  constexpr int kFetches = 8, kPerFetch = 40, kWorkers = 4, kPerWorker = 10;
  std::atomic<int> fetched{0}, acted{0};
  std::vector<std::function<Task<void>()>> tasks;
  for (std::string account : {"token-a", "token-b"}) {
    for (int f = 0; f < kFetches; ++f) {
      tasks.push_back([&, account, f]() -> Task<void> {
        std::vector<HttpRequest> reqs;
        for (int i = 0; i < kPerFetch; ++i)
          reqs.push_back(bearer_get(fmt::format("{}/messages/{}-{}", server.base_url(), f, i), account));
        const std::function<void(std::size_t, FetchOutcome&&)> each = [&](std::size_t, FetchOutcome&& o) {
          if (o) ++fetched;
        };
        co_await fetch_in_chunks(std::move(reqs), each, {});
      });
    }
    for (int w = 0; w < kWorkers; ++w) {
      tasks.push_back([&, account]() -> Task<void> {
        HttpClient client;
        for (int i = 0; i < kPerWorker; ++i) {
          auto r = co_await client.send_async(bearer_get(server.base_url() + "/action", account));
          if (r && r->ok()) ++acted;
        }
      });
    }
  }
  ASSERT_TRUE(run_all(std::move(tasks), 600s)) << fetched.load() << " fetched, " << acted.load() << " acted";
  EXPECT_EQ(fetched.load(), 2 * kFetches * kPerFetch);
  EXPECT_EQ(acted.load(), 2 * kWorkers * kPerWorker);
  for (auto& [who, peak] : flight.peak) EXPECT_LE(peak, 4) << who;
}

// One message refused with 503 again and again: while it waits out its back-off, the
// account's other requests go through; only its own retries wait.
TEST_F(HttpGate, ARequestRefusedAgainAndAgainDoesNotHoldItsAccount) {
  HttpRetryBounds bounds;
  bounds.max_tries = 3;
  bounds.first_backoff = 2'000ms;  // 1 to 3 s, then twice that: the others need far less
  bounds.max_wait = 10'000ms;
  bounds.max_total = 60'000ms;
  set_http_retry_bounds(bounds);
  std::mutex mu;
  std::vector<std::string> arrivals;
  FakeHttpServer server([&](const FakeRequest& r) {
    {
      std::lock_guard lk(mu);
      arrivals.push_back(r.path);
    }
    if (r.path == "/bad") return FakeResponse::json(503, R"({"error":"busy"})");
    return FakeResponse::json(200, "{}");
  });
  use_gates(server.base_url(), outlook_limits());
  auto arrived = [&](const std::string& path) {
    std::lock_guard lk(mu);
    return std::count(arrivals.begin(), arrivals.end(), path);
  };

  constexpr int kOthers = 12;
  std::atomic<long> bad_status{0};
  std::atomic<int> others_ok{0};
  std::vector<std::function<Task<void>()>> first;
  first.push_back([&]() -> Task<void> {
    HttpClient client;
    auto r = co_await client.send_async(bearer_get(server.base_url() + "/bad", "token-a"));
    if (r) bad_status = r->status;
  });
  auto bad_done = std::async(std::launch::async, [&] { return run_all(std::move(first), 120s); });
  // The others start once the refusal is back and its request is waiting out its back-off.
  auto gate = current().gates->gate_for(bearer_get(server.base_url() + "/bad", "token-a"));
  while (arrived("/bad") == 0 || gate->in_flight() > 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);

  // One after the other: each waits for the one before, so a held account lets at most one
  // through before the refused request goes again.
  std::vector<std::function<Task<void>()>> others;
  others.push_back([&]() -> Task<void> {
    HttpClient client;
    for (int i = 0; i < kOthers; ++i) {
      auto r = co_await client.send_async(bearer_get(fmt::format("{}/good/{}", server.base_url(), i), "token-a"));
      if (r && r->ok()) ++others_ok;
    }
  });
  ASSERT_TRUE(run_all(std::move(others), 120s));
  ASSERT_TRUE(bad_done.get());
  EXPECT_EQ(others_ok.load(), kOthers);
  EXPECT_EQ(bad_status.load(), 503);
  std::lock_guard lk(mu);
  EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), "/bad"), 3);
  // Every other request reached the server before the refused one was tried again.
  auto second_bad = std::find(std::next(std::find(arrivals.begin(), arrivals.end(), "/bad")), arrivals.end(), "/bad");
  EXPECT_EQ(std::count_if(arrivals.begin(), second_bad, [](const std::string& p) { return p.starts_with("/good/"); }),
            kOthers);
}

// A fetch of 500 answered 429 for good: it ends within the fetch's one bound (not the bound
// of every download in turn), each download naming the refusal, while another account's
// fetch at the same time reads everything.
TEST_F(HttpGate, AFetchUnderALastingThrottleEndsWithinItsBound) {
  HttpRetryBounds bounds;
  bounds.max_tries = 1'000;
  bounds.first_backoff = 5ms;
  bounds.max_wait = 5'000ms;
  bounds.max_total = 3'000ms;
  set_http_retry_bounds(bounds);
  const std::string refused = R"({"error":{"code":429,"message":"Too many requests"}})";
  std::atomic<int> throttled_sent{0};
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.header("Authorization") == "Bearer token-a") {
      ++throttled_sent;
      FakeResponse busy = FakeResponse::json(429, refused);
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    return FakeResponse::json(200, "message");
  });
  // Gmail's shape of limit: units per second, no cap on requests in flight.
  use_gates(server.base_url(), RequestGate::Limits{.units_per_second = 250, .burst_units = 200});

  std::mutex mu;
  std::vector<std::string> finished;
  FetchTally throttled, other;
  auto fetch = [&](std::string token, int count, FetchTally* tally) {
    return [&, token, count, tally]() -> Task<void> {
      std::vector<HttpRequest> reqs;
      for (int i = 0; i < count; ++i)
        reqs.push_back(bearer_get(fmt::format("{}/messages/{}", server.base_url(), i), token));
      const std::function<void(std::size_t, FetchOutcome&&)> each = [tally](std::size_t, FetchOutcome&& o) {
        tally->note(o);
      };
      co_await fetch_in_chunks(std::move(reqs), each, {});
      std::lock_guard lk(mu);
      finished.push_back(token);
    };
  };
  ASSERT_TRUE(run_all({fetch("token-a", 500, &throttled), fetch("token-b", 40, &other)}, 300s));
  EXPECT_EQ(throttled.fetched, 0u);
  EXPECT_EQ(throttled.unreadable, 500u);
  EXPECT_EQ(throttled.first_unreadable_reason.value_or(""), "429 Too Many Requests: " + refused);
  // A bound per download would have sent every chunk's downloads about 3 times (1,500).
  EXPECT_LT(throttled_sent.load(), 300);
  EXPECT_EQ(other.fetched, 40u);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished.front(), "token-b");
}

}  // namespace
