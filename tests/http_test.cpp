// The HTTP client against loopback servers: answer caps on decoded bytes (endless bodies,
// gzip bombs, huge announced lengths), the streaming form, stalls, batches that stop early,
// header values that would split a line, and TLS on the test CA with connect-to entries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

#include "config/settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/hostile_server.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::FakeHttpServer;
using test::FakeResponse;
using test::HostileServer;
using test::Hostility;

namespace {

// The base request of these tests. Its limits of 5 s to connect and 20 s in total turn a hang into
// a failure, and callers change single fields of the copy they get. The answer kind stays at its
// default, which carries the JSON cap.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.connect_timeout_ms = 5'000;
  r.total_timeout_ms = 20'000;
  return r;
}

// Counts what reaches the caller: the bound on memory is the bytes delivered.
struct Counting {
  std::uint64_t delivered = 0;
  int chunks = 0;
  // The head callback is left empty, so no head is refused. The chunk callback counts without
  // storing and points back to this object, which must outlive the transfer.
  HttpStreamSink sink() {
    return HttpStreamSink{{}, [this](std::string_view c) -> Status {
                            delivered += c.size();
                            ++chunks;
                            return {};
                          }};
  }
};

// What a socket pair can hold between a server that writes and a client that stopped
// reading; far below what an unbounded read would have taken.
constexpr std::uint64_t kSocketSlack = 32u << 20;

}  // namespace

TEST(HttpCaps, HostileAnswersStopAtTheCapOfDecodedBytes) {
  struct Row {
    const char* name;
    Hostility kind;
    std::string error;
  };
  const std::uint64_t cap = kJsonAnswerMaxBytes;
  // The first two answers are caught by counting decoded bytes as they come. The third announces
  // 1099511627776 bytes, which is 2^40, and can be refused on its length alone, hence the
  // different text.
  const std::vector<Row> rows = {
      {"endless body", Hostility::EndlessBody, fmt::format("answer too large: more than the limit of {} bytes", cap)},
      {"gzip bomb", Hostility::GzipBomb, fmt::format("answer too large: more than the limit of {} bytes", cap)},
      {"huge announced length", Hostility::HugeAnnounced,
       fmt::format("answer too large: 1099511627776 bytes announced, the limit is {} bytes", cap)},
  };
  HttpClient client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HostileServer server({.kind = row.kind});
    auto plain = client.send(get(server.base_url() + "/"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), row.error);

    Counting seen;
    // The same answer is requested again in the streaming form, on the same server, which must
    // fail with the same words. The byte limits below therefore allow for two transfers.
    auto streamed = client.send_streaming(get(server.base_url() + "/"), seen.sink());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), row.error);
    // The cap holds for what the sink gets, too: a chunk that would cross it must not be handed
    // over whole.
    EXPECT_LE(seen.delivered, cap);
    if (row.kind == Hostility::HugeAnnounced) {
      EXPECT_EQ(seen.chunks, 0) << "refused before its body";
    }
    if (row.kind == Hostility::GzipBomb) {
      // A gzip bomb is small on the wire, so its whole compressed body may have been sent before
      // the decoded size crosses the cap. Each of the two transfers gets that body plus 4096 bytes
      // of room.
      EXPECT_LE(server.bytes_sent(), 2 * (server.bomb_body_bytes() + 4096));
    } else {
      // The server can have written more than the client read, because sockets buffer. Each
      // transfer is allowed the cap plus the 32 MiB of slack.
      EXPECT_LT(server.bytes_sent(), 2 * (cap + kSocketSlack));
    }
  }
}

TEST(HttpCaps, KindsOwnCapsAndTheExactLimit) {
  // 9 << 20 is 9437184 bytes: over the JSON cap but within the one for raw messages, so the same
  // body tells the two kinds apart.
  const std::string nine_mib(9u << 20, 'x');
  FakeHttpServer server([&](const test::FakeRequest& r) {
    FakeResponse out{200, ""};
    out.content_type = "application/octet-stream";
    if (r.path == "/nine") out.body = nine_mib;
    if (r.path == "/exact") out.body = std::string(1000, 'x');
    if (r.path == "/over-announced") out.body = std::string(1001, 'x');
    if (r.path == "/over-chunked") {
      // A chunked answer announces no length, so the excess shows only while reading: 600 bytes
      // fit under 1000, and the next 401 bring the total to 1001.
      out.chunked = true;
      out.chunks = {std::string(600, 'x'), std::string(401, 'x')};
    }
    return out;
  });
  HttpClient client;
  auto json = client.send(get(server.base_url() + "/nine"));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), fmt::format("answer too large: {} bytes announced, the limit is {} bytes", nine_mib.size(),
                                      kJsonAnswerMaxBytes));
  auto raw_req = get(server.base_url() + "/nine");
  raw_req.kind = HttpAnswerKind::RawMessage;
  auto raw = client.send(raw_req);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->body.size(), nine_mib.size());

  // Sets a cap for this one request and its own wording. The last argument of the text function
  // tells whether the size was announced or counted, and the two refusals below take one branch
  // each.
  auto own = [&](const char* path) {
    auto r = get(server.base_url() + path);
    r.max_response_bytes = 1000;
    r.too_large_text = [](std::uint64_t bytes, std::uint64_t cap, bool announced) {
      return announced ? fmt::format("content-length {} exceeds cap of {} bytes", bytes, cap)
                       : fmt::format("body of {} bytes exceeds cap of {} bytes", bytes, cap);
    };
    return client.send(r);
  };
  // The limit itself is still allowed: 1000 bytes pass under a cap of 1000, and 1001 is the first
  // size refused.
  auto exact = own("/exact");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_EQ(own("/over-announced").error(), "content-length 1001 exceeds cap of 1000 bytes");
  EXPECT_EQ(own("/over-chunked").error(), "body of 1001 bytes exceeds cap of 1000 bytes");
}

TEST(HttpCaps, ManyMembersAreReadAndParsed) {
  HostileServer server({.kind = Hostility::ManyMembers});
  HttpClient client;
  auto r = client.send(get(server.base_url() + "/"));
  ASSERT_TRUE(r) << r.error();
  auto j = parse_json_strict(r->body);
  ASSERT_TRUE(j) << j.error();
  // The cap is on bytes and not on the number of members, so a large but flat object has to come
  // through whole.
  EXPECT_EQ(j->size(), 200'000u);
}

TEST(HttpStreaming, ChunksArriveInOrderAfterTheHead) {
  FakeHttpServer server([](const test::FakeRequest&) {
    FakeResponse out{200, ""};
    out.chunks = {"abc", "def", "ghi"};
    // The pause makes the pieces likely to arrive apart, so the joined text really tests their
    // order.
    out.chunk_delay_ms = 20;
    return out;
  });
  HttpClient client;
  std::optional<std::uint64_t> announced;
  long status = 0;
  std::string got;
  HttpStreamSink sink{[&](const HttpHead& h) -> Status {
                        status = h.status;
                        announced = h.content_length;
                        return {};
                      },
                      [&](std::string_view c) -> Status {
                        got += c;
                        return {};
                      }};
  auto r = client.send_streaming(get(server.base_url() + "/file"), sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(status, 200);
  // Without the chunked flag the answer carries its length even though it is sent in pieces: three
  // times 3 bytes make 9.
  EXPECT_EQ(announced, 9u);
  EXPECT_EQ(got, "abcdefghi");
  // In the streaming form the body goes to the sink and is not kept a second time in the response.
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpStreaming, TheSinkOrTheHeadMayStopAndNothingThrowsThroughLibcurl) {
  FakeHttpServer server([](const test::FakeRequest&) {
    FakeResponse out{200, ""};
    out.chunks = {"one", "two", "three"};
    out.chunk_delay_ms = 20;
    return out;
  });
  HttpClient client;
  int calls = 0;
  // The sink's own error must come back, not libcurl's report of a failed write. One call in total
  // shows that nothing more is delivered after the refusal.
  auto refused = client.send_streaming(get(server.base_url() + "/"),
                                       {{}, [&](std::string_view) -> Status {
                                          ++calls;
                                          return fail("hash mismatch");
                                        }});
  EXPECT_EQ(refused.error(), "hash mismatch");
  EXPECT_EQ(calls, 1);

  auto head_refused =
      client.send_streaming(get(server.base_url() + "/"), {[](const HttpHead&) -> Status { return fail("404 here"); }, {}});
  EXPECT_EQ(head_refused.error(), "404 here");
  // The head's verdict comes before the announced length is held against the cap.
  test::HostileServer huge({.kind = test::Hostility::HugeAnnounced});
  // This answer would also fail on its announced length. Getting "status 200" and not "answer too
  // large" proves that the head callback is asked first, which lets a caller report a bad status
  // by its own text.
  auto status_first = client.send_streaming(
      get(huge.base_url() + "/"), {[](const HttpHead& h) -> Status { return failf("status {}", h.status); }, {}});
  EXPECT_EQ(status_first.error(), "status 200");

  // An exception in a callback would unwind through libcurl's C frames; it becomes the error.
  auto thrown = client.send_streaming(get(server.base_url() + "/"),
                                      {{}, [](std::string_view) -> Status { throw std::runtime_error("boom"); }});
  EXPECT_EQ(thrown.error(), "HTTP transfer failed: boom");
  // Exceptions from the head callback take the same way as those from the sink. The text after the
  // prefix is the exception's what(), here as libstdc++ words it.
  auto thrown_head = client.send_streaming(
      get(server.base_url() + "/"), {[](const HttpHead&) -> Status { throw std::bad_alloc(); }, {}});
  EXPECT_EQ(thrown_head.error(), "HTTP transfer failed: std::bad_alloc");
}

TEST(HttpStreaming, StallsAndDripsEndByTheirLimits) {
  HttpClient client;
  {
    FakeHttpServer server([](const test::FakeRequest&) {
      FakeResponse out{200, ""};
      out.chunks = {"first", "late"};
      out.chunk_delay_ms = 3'000;
      return out;
    });
    auto r = get(server.base_url() + "/");
    // The second piece comes after 3000 ms, so the 300 ms stall limit ends the transfer long
    // before the 20 s total. The 5 bytes of "first" have been delivered by then.
    r.stall_timeout_ms = 300;
    Counting seen;
    auto stalled = client.send_streaming(r, seen.sink());
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "stalled: nothing received for 300 ms");
    EXPECT_EQ(seen.delivered, 5u);
  }
  {
    // One byte every 50 ms never stalls; the total time-out still ends it.
    HostileServer drip({.kind = Hostility::Drip, .drip_interval = std::chrono::milliseconds(50)});
    auto r = get(drip.base_url() + "/");
    // The stall limit is longer than the total, so only the total can end this transfer. In 1500
    // ms at one byte per 50 ms about 30 body bytes are sent, and the check for fewer than 200
    // leaves ample room.
    r.stall_timeout_ms = 2'000;
    r.total_timeout_ms = 1'500;
    auto slow = client.send(r);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
    EXPECT_LT(drip.bytes_sent(), 200u);
  }
}

TEST(HttpHeaders, ValuesThatWouldSplitALineAreNotSent) {
  FakeHttpServer server([](const test::FakeRequest&) { return FakeResponse{200, "{}"}; });
  HttpClient client;
  // The value with a NUL needs its length given: built from the bare literal, the string would end
  // at the NUL and hold just "a", a valid header.
  for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                            std::string("a\rb")}) {
    auto r = get(server.base_url() + "/");
    r.headers.emplace_back("Authorization", value);
    auto sent = client.send(r);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "request not sent: header `Authorization` holds CR, LF or NUL");
  }
  // Names are checked as well as values, since a line break in either would start a new header
  // line. The request count of 0 shows that all five were refused before anything was sent.
  auto bad_name = get(server.base_url() + "/");
  bad_name.headers.emplace_back("X-A\r\nX-B", "1");
  EXPECT_FALSE(client.send(bad_name));
  EXPECT_EQ(server.request_count(), 0u);
  // Batches refuse the one request and run the rest.
  std::vector<HttpRequest> reqs{get(server.base_url() + "/a"), get(server.base_url() + "/b")};
  reqs[0].headers.emplace_back("X", "1\n2");
  // Answers keep the position of their request, so the refused one leaves an error at index 0 and
  // does not shift the other.
  auto answers = client.send_many(reqs, 2);
  EXPECT_FALSE(answers[0]);
  EXPECT_TRUE(answers[1]);
}

TEST(HttpBatch, ACompletionCanStopTheBatch) {
  FakeHttpServer server([](const test::FakeRequest& r) {
    FakeResponse out{200, r.path};
    // The first two requests are answered at once and the rest after 200 ms, so with two in flight
    // the first two completions are /0 and /1.
    out.delay_ms = r.path == "/0" || r.path == "/1" ? 0 : 200;
    return out;
  });
  std::vector<HttpRequest> reqs;
  for (int i = 0; i < 10; ++i) reqs.push_back(get(fmt::format("{}/{}", server.base_url(), i)));
  HttpClient client;
  std::vector<std::size_t> seen;
  auto answers = client.send_many(reqs, 2, [&](std::size_t i, const Result<HttpResponse>& r) {
    EXPECT_TRUE(r);
    seen.push_back(i);
    // Returning false stops the batch. The callback runs once per completed answer, so after the
    // stop it must not be called for the others, and the size of 2 checks that.
    return seen.size() < 2;  // stop after the second answer
  });
  ASSERT_EQ(seen.size(), 2u);
  std::size_t ok = 0, stopped = 0;
  for (auto& a : answers) {
    if (a) ++ok;
    else if (a.error() == kHttpBatchStoppedText) ++stopped;
  }
  EXPECT_EQ(ok, 2u);
  // 10 requests less 2 answers leave 8, and each of those reports the stop text, whether it was
  // already in flight or had not been sent.
  EXPECT_EQ(stopped, 8u);
  // Two requests were answered, and at most two more can have been started in their slots before
  // the stop: 4 in all.
  EXPECT_LE(server.request_count(), 4u) << "nothing is sent after the stop";

  // Without a callback every answer comes back, in request order.
  auto all = client.send_many(reqs, 3);
  // Three run at a time and /0 and /1 finish early, so completion order may differ from request
  // order; comparing each body with its index shows that the results are placed by request.
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(all[i]) << i;
    EXPECT_EQ(all[i]->body, fmt::format("/{}", i));
  }
}

TEST(HttpTls, TheTestCaIsTrustedOnlyThroughTheSetting) {
  FakeHttpServer server([](const test::FakeRequest& r) { return FakeResponse{200, r.header("host")}; },
                        FakeHttpServer::Tls{{"api.example.test"}});
  ASSERT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));
  HttpClient client;
  // Settings are shared by the whole process. Starting from the defaults makes sure that no extra
  // CA set earlier lets this first request through.
  set_settings(Settings{});
  auto untrusted = client.send(get(server.base_url() + "/"));
  ASSERT_FALSE(untrusted);

  Settings s;
  s.extra_ca_file = FakeHttpServer::ca_file();
  // Each entry reads host:port:target host:target port, as libcurl's connect-to option takes it.
  // The connection goes to the loopback server, while the name in the address is still used for
  // the Host header and the certificate check.
  s.connect_to = {fmt::format("api.example.test:443:127.0.0.1:{}", server.port()),
                  fmt::format("wrong.example.test:443:127.0.0.1:{}", server.port())};
  set_settings(s);
  auto direct = client.send(get(server.base_url() + "/"));
  ASSERT_TRUE(direct) << direct.error();
  auto named = client.send(get("https://api.example.test/v1"));
  ASSERT_TRUE(named) << named.error();
  // The server echoes the Host header. It holds the name without a port, because 443 is the
  // default for https.
  EXPECT_EQ(named->body, "api.example.test");
  // The certificate is still checked against the name asked for.
  EXPECT_FALSE(client.send(get("https://wrong.example.test/v1")));
  // The hostile server speaks TLS on the same CA.
  HostileServer endless({.kind = Hostility::EndlessBody, .tls = true});
  ASSERT_TRUE(endless.base_url().starts_with("https://"));
  auto capped = client.send(get(endless.base_url() + "/"));
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().starts_with("answer too large")) << capped.error();
  // Puts the defaults back, so that later tests in this process do not inherit the extra CA and
  // the redirected names.
  set_settings(Settings{});
}
