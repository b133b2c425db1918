// The trust layer of self-updates: minisign signatures, capped fetches, the floor file,
// the rollback and freshness guards and the version order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "config/settings.hpp"
#include "support/fake_google.hpp"
#include "support/fake_http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "updates/updates.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

using namespace tovrand;
using namespace tovrand::updates;
using test::FakeHttpServer;
using test::FakeResponse;
using test::MinisignKey;

namespace {

// The signature tests sign and verify exactly these bytes. The last one must not be a space,
// because the altered-data case writes a space over it and expects a different text.
const std::string kManifest = R"({"version":"v1.0.8","notes":"fixes"})";

// Works on its own copy and always gives a different string: an 'A' becomes 'B' and any other
// character becomes 'A'. The index must lie inside the string. The new character is a base64
// symbol, so the text doesn't turn into an obvious non-base64 one.
std::string flip_char(std::string s, std::size_t at) {
  s[at] = s[at] == 'A' ? 'B' : 'A';
  return s;
}

}  // namespace

// Starts from one good signature and changes one thing at a time. The error text is checked as
// well as the refusal, so a case that fails for some other reason does not count as a pass.
TEST(UpdateSignature, AcceptsThePrehashedKindAndRefusesAlteredDataSignaturesAndKeys) {
  auto key = MinisignKey::generate();
  auto pub = key.public_key_base64();
  auto sig = key.sign(kManifest, MinisignKey::comment_at(42));

  // On success the result holds the signing time from the trusted comment, here the 42 that was
  // signed. The added newline shows that whitespace after the signature text is tolerated.
  auto ok = verify_release_signature(kManifest, sig + "\n", pub);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 42u);
  // Surrounding whitespace of the key is ignored too.
  EXPECT_TRUE(verify_release_signature(kManifest, sig, "  " + pub + "\n"));

  // Overwriting the last byte keeps the length the same, while the next case appends a byte.
  // Together they cover changed content and changed length.
  auto changed = kManifest;
  changed.back() = ' ';
  auto r = verify_release_signature(changed, sig, pub);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("signature verification failed: ")) << r.error();
  r = verify_release_signature(kManifest + " ", sig, pub);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("signature verification failed: ")) << r.error();

  // Any single base64 character changed fails at decoding or at verification.
  for (std::size_t at : {std::size_t{3}, sig.size() / 2, sig.size() - 6}) {
    // The altered character may break the base64, the UTF-8, the layout of the file or the
    // signature, depending on where it falls. All of those messages begin with "signature ", so
    // only that much is checked. The last offset, six from the end, stays clear of the padding,
    // which takes up at most two characters.
    auto bad = verify_release_signature(kManifest, flip_char(sig, at), pub);
    ASSERT_FALSE(bad) << at;
    EXPECT_TRUE(bad.error().starts_with("signature ")) << bad.error();
  }

  auto other = MinisignKey::generate();
  // The data and the comment are the same as before and only the signer differs, so the refusal
  // must come from comparing key ids.
  r = verify_release_signature(kManifest, other.sign(kManifest, MinisignKey::comment_at(42)), pub);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("signature verification failed: signature key id"), std::string::npos) << r.error();
  // Another key that happens to carry the same id still fails on the signature itself.
  auto twin = MinisignKey::generate(key.key_id);
  // With equal ids the id comparison passes, and only the cryptographic check can tell the two
  // keys apart.
  r = verify_release_signature(kManifest, twin.sign(kManifest, MinisignKey::comment_at(42)), pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature verification failed: signature does not match");

  // The legacy kind signs the data itself: refused even though it is otherwise correct.
  r = verify_release_signature(kManifest, key.sign(kManifest, MinisignKey::comment_at(42), false), pub);
  ASSERT_FALSE(r);
  // The data, key and comment are all right here, so the kind alone must cause the refusal.
  EXPECT_EQ(r.error(), "signature verification failed: legacy signatures are not accepted");

  // A trusted comment changed after signing breaks the global signature.
  auto file = key.signature_file(kManifest, MinisignKey::comment_at(42));
  // The signature file is edited as plain text and encoded afterwards. The 12 is the length of
  // "timestamp:42", and the replacement is just as long, so nothing else in the file moves. If the
  // comment were worded differently, find would give npos and replace would throw.
  auto pos = file.find("timestamp:42");
  file.replace(pos, 12, "timestamp:43");
  r = verify_release_signature(kManifest, test::base64_encode(file), pub);
  ASSERT_FALSE(r);
  // The signature over the data still matches, since the manifest was not touched. Only the global
  // signature covers the trusted comment, and without that check a changed signing time would go
  // through.
  EXPECT_EQ(r.error(), "signature verification failed: global signature does not match");
}

// Each row spoils either the key or the signature and keeps the other valid, so the prefix shows
// which input failed and at which step: base64, then UTF-8, then the layout of the decoded text.
TEST(UpdateSignature, MalformedKeysAndSignatureFilesNameTheirStep) {
  auto key = MinisignKey::generate();
  auto sig = key.sign(kManifest, MinisignKey::comment_at(1));
  struct Case {
    std::string sig, pub, prefix;
  };
  // The bytes ff fe can never occur in UTF-8, and c3 opens a two-byte sequence that "(" does not
  // continue. The rows with a single line are good base64 and good UTF-8, so they get as far as
  // the last step.
  std::vector<Case> cases = {
      {sig, "not base64!", "pubkey base64 decode failed: "},
      {sig, test::base64_encode("\xff\xfe"), "pubkey is not valid utf8: "},
      {sig, test::base64_encode("just one line"), "pubkey decode failed: "},
      {"%%%%", key.public_key_base64(), "signature base64 decode failed: "},
      {test::base64_encode("\xc3("), key.public_key_base64(), "signature is not valid utf8: "},
      {test::base64_encode("untrusted comment: x\n"), key.public_key_base64(), "signature decode failed: "},
  };
  for (auto& c : cases) {
    auto r = verify_release_signature(kManifest, c.sig, c.pub);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
}

// Fields are separated by tabs only, so "timestamp:12 file:x" is one field whose value is "12
// file:x". The first timestamp field decides even when it is broken: x1 followed by 7 is refused,
// while 9 followed by x gives 9.
TEST(UpdateSignature, TheFirstTimestampFieldOfTheTrustedCommentGivesTheSigningTime) {
  auto key = MinisignKey::generate();
  auto pub = key.public_key_base64();
  struct Case {
    std::string comment;
    // A set time means the comment must be accepted; error is compared only when the time is
    // empty.
    std::optional<std::uint64_t> time;
    std::string error;
  };
  // The largest 64-bit value, 18446744073709551615, is accepted and one more is reported as too
  // large. A leading plus is allowed, a minus is an invalid digit.
  std::vector<Case> cases = {
      {"timestamp:42\tfile:manifest.json", 42, ""},
      {"timestamp:+42\tfile:manifest.json", 42, ""},
      {"timestamp:18446744073709551615", 18446744073709551615ull, ""},
      {"file:manifest.json", {}, "trusted comment has no timestamp field: file:manifest.json"},
      {"timestamp:\tfile:x",
       {},
       "trusted comment timestamp  is not a valid unix timestamp: cannot parse integer from empty string"},
      {"timestamp:12 file:x",
       {},
       "trusted comment timestamp 12 file:x is not a valid unix timestamp: invalid digit found in string"},
      {"timestamp:-5", {}, "trusted comment timestamp -5 is not a valid unix timestamp: invalid digit found in string"},
      {"timestamp:18446744073709551616",
       {},
       "trusted comment timestamp 18446744073709551616 is not a valid unix timestamp: number too large to fit in "
       "target type"},
      {"timestamp:x1\ttimestamp:7",
       {},
       "trusted comment timestamp x1 is not a valid unix timestamp: invalid digit found in string"},
      {"file:a\ttimestamp:9\ttimestamp:x", 9, ""},
  };
  for (auto& c : cases) {
    // Every comment is properly signed, so a refusal can only come from reading its timestamp.
    auto r = verify_release_signature(kManifest, key.sign(kManifest, c.comment), pub);
    if (c.time) {
      ASSERT_TRUE(r) << c.comment << ": " << r.error();
      EXPECT_EQ(*r, *c.time);
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The reference tool's keys and signatures verify here; its legacy signatures do not.
TEST(UpdateSignature, CrossCheckWithTheMinisignTool) {
  // The shell returns a non-zero status when the tool is not found, and the test is then skipped
  // and not failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  test::TempDir dir;
  auto p = [&](const char* name) { return (dir.path() / name).string(); };
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(p("manifest.json"), std::ios::binary) << kManifest;
  }
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  // The -W option makes a key without a password; otherwise the tool would stop and ask for one.
  ASSERT_EQ(run(fmt::format("minisign -G -W -f -p {} -s {}", p("k.pub"), p("k.key"))), 0);
  ASSERT_EQ(run(fmt::format("minisign -S -s {} -m {} -x {}", p("k.key"), p("manifest.json"), p("m.sig"))), 0);
  ASSERT_EQ(run(fmt::format("minisign -S -l -s {} -m {} -x {}", p("k.key"), p("manifest.json"), p("legacy.sig"))), 0);
  // The verifier takes the base64 of the whole key or signature file, comment lines included, so
  // the tool's files are encoded as they are.
  auto pub = test::base64_encode(test::read_text(dir.path() / "k.pub"));
  auto r = verify_release_signature(kManifest, test::base64_encode(test::read_text(dir.path() / "m.sig")), pub);
  ASSERT_TRUE(r) << r.error();
  // The tool writes the current time into the trusted comment. The bound lies in November 2023, so
  // any machine with a sensible clock passes.
  EXPECT_GT(*r, 1'700'000'000u);
  auto legacy = verify_release_signature(kManifest, test::base64_encode(test::read_text(dir.path() / "legacy.sig")), pub);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "signature verification failed: legacy signatures are not accepted");
}

TEST(UpdateFetch, CapsTheAnnouncedAndTheReceivedBodyAndNamesStatusErrors) {
  Settings s;
  // The server speaks TLS with a test certificate, so its authority has to be in the settings
  // before the client connects.
  s.extra_ca_file = FakeHttpServer::ca_file();
  set_settings(s);
  // A body of exactly the cap must still pass; one more byte must not.
  const std::string exact(kManifestMaxBytes, 'a');
  FakeHttpServer server(
      [&](const test::FakeRequest& r) {
        if (r.path == "/exact") return FakeResponse{200, exact};
        if (r.path == "/announced") return FakeResponse{200, exact + "a"};
        if (r.path == "/chunked") {
          FakeResponse f{200, ""};
          f.chunked = true;
          // A chunked answer announces no length, so the cap has to be applied while reading.
          // 200,000 + 62,144 is exactly 262,144, and the last one-byte chunk goes over it.
          f.chunks = {std::string(200'000, 'a'), std::string(62'144, 'a'), std::string(1, 'a')};
          return f;
        }
        return FakeResponse{404, "{}"};
      },
      FakeHttpServer::Tls{});
  HttpClient client;
  auto ok = test::block_on(fetch_capped(client, server.base_url() + "/exact", kManifestMaxBytes));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kManifestMaxBytes);

  auto announced = test::block_on(fetch_capped(client, server.base_url() + "/announced", kManifestMaxBytes));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), "content-length 262145 exceeds cap of 262144 bytes");

  auto chunked = test::block_on(fetch_capped(client, server.base_url() + "/chunked", kManifestMaxBytes));
  ASSERT_FALSE(chunked);
  EXPECT_TRUE(chunked.error().starts_with("body of 2621")) << chunked.error();
  EXPECT_TRUE(chunked.error().ends_with(" bytes exceeds cap of 262144 bytes")) << chunked.error();

  // The two-byte body is far below the cap, so the error has to come from the status.
  auto missing = test::block_on(fetch_capped(client, server.base_url() + "/nothing", kSignatureMaxBytes));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404 Not Found"), std::string::npos) << missing.error();
}

TEST(UpdateFetch, AServerThatNeverAnswersFailsAfterTheTimeLimit) {
  Settings s;
  s.extra_ca_file = FakeHttpServer::ca_file();
  set_settings(s);
  FakeHttpServer server(
      [](const test::FakeRequest&) {
        FakeResponse f{200, "{}"};
        // The server would give a good answer after 23 seconds, so an error shows that the client
        // gave up first.
        f.delay_ms = 23'000;
        return f;
      },
      FakeHttpServer::Tls{});
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  auto r = test::block_on(fetch_capped(client, server.base_url() + "/m", kManifestMaxBytes));
  ASSERT_FALSE(r);
  // The lower bound proves that the client really waited; a refused connection or a failed
  // handshake would end much sooner. This makes the test slow by design.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
}

TEST(UpdateGuards, RollbackFreshnessAndVersionOrder) {
  struct Rollback {
    std::string advertised;
    std::optional<std::string> floor;
    std::string current, error;
  };
  // Without a stored floor, or with one that does not parse, the running version is the floor:
  // 1.0.8 against "garbage" is compared with 1.0.7 and passes. A version equal to the floor is
  // accepted. An empty error means the manifest must be accepted.
  std::vector<Rollback> rollbacks = {
      {"1.0.8", "1.0.9", "1.0.7", "manifest rollback rejected: advertised 1.0.8, floor 1.0.9"},
      {"1.0.8", std::nullopt, "1.0.9", "manifest rollback rejected: advertised 1.0.8, floor 1.0.9"},
      {"1.0.7", std::nullopt, "1.0.7", ""},
      {"1.0.8", "1.0.8", "1.0.7", ""},
      {"1.0", std::nullopt, "1.0.7", "manifest rollback rejected: advertised 1.0 is not valid semver"},
      {"1.0.8", "garbage", "1.0.7", ""},
      {"vv1.0.8", std::nullopt, "1.0.7", ""},
  };
  for (auto& c : rollbacks) {
    auto r = check_manifest_rollback(c.advertised, c.floor, c.current);
    if (c.error.empty()) EXPECT_TRUE(r) << c.advertised << " " << r.error();
    else {
      ASSERT_FALSE(r) << c.advertised;
      EXPECT_EQ(r.error(), c.error);
    }
  }

  struct Fresh {
    std::uint64_t signed_time;
    std::optional<std::uint64_t> floor, build;
    std::string error;
  };
  // Both bounds are inclusive, and the message names the one that was missed: 49 fails against
  // build 50, while 50 passes floor 40 and build 50.
  std::vector<Fresh> fresh = {
      {100, 101, std::nullopt, "manifest freshness rejected: signed 100, floor 101"},
      {101, 101, std::nullopt, ""},
      {49, std::nullopt, 50, "manifest freshness rejected: signed 49, build 50"},
      {50, 40, 50, ""},
  };
  for (auto& c : fresh) {
    auto r = check_manifest_freshness(c.signed_time, c.floor, c.build);
    if (c.error.empty()) EXPECT_TRUE(r) << c.signed_time;
    else {
      ASSERT_FALSE(r) << c.signed_time;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A time more than 300 s ahead of the clock is ignored; the sum saturates.
  EXPECT_EQ(log_freshness_future_warning("floor", 1300, 1000), 1300u);
  // With the clock at 1000 the limit is 1300, which is still kept above; 11,000 is dropped as if
  // no time were known.
  EXPECT_EQ(log_freshness_future_warning("floor", 11'000, 1000), std::nullopt);
  // Without saturation, UINT64_MAX - 5 + 300 would wrap round to 294 and this time would wrongly
  // count as far in the future.
  EXPECT_EQ(log_freshness_future_warning("build", UINT64_MAX, UINT64_MAX - 5), UINT64_MAX);
  EXPECT_EQ(log_freshness_future_warning("build", std::nullopt, 5), std::nullopt);

  struct Order {
    std::string candidate, baseline;
    bool newer;
  };
  // Text that is not a strict version on either side is never newer, which covers missing or extra
  // parts, leading zeros and a capital V. Numeric pre-release parts compare as numbers, so beta.11
  // beats beta.2, and words rank above numbers. Build metadata also counts here, so +2 beats +1,
  // although semver precedence ignores it.
  std::vector<Order> orders = {
      {"v1.0.8", "1.0.7", true},          {"1.0.8-beta.1", "1.0.8", false}, {"1.0.8", "1.0.8-beta.1", true},
      {"1.0.8", "1.0.8", false},          {"1.0", "1.0.7", false},          {"1.0.8", "1.0.7.1", false},
      {"V1.0.8", "1.0.7", false},         {"1.0.8", "x", false},            {"1.0.10", "1.0.9", true},
      {"1.0.8-beta.11", "1.0.8-beta.2", true}, {"1.0.8-beta", "1.0.8-1", true}, {"1.0.8-rc.1", "1.0.8-beta.9", true},
      {"1.0.8+2", "1.0.8+1", true},       {"1.0.8+1", "1.0.8", true},       {"01.0.8", "1.0.7", false},
      {" 1.0.8 ", "1.0.7", true},         {"1.0.8-01", "1.0.7", false},
  };
  for (auto& c : orders) EXPECT_EQ(is_newer_version(c.candidate, c.baseline), c.newer) << c.candidate << " vs " << c.baseline;
}

TEST(UpdateGuards, BuildTimeFloorComesFromTheBuildSetting) {
  set_build_unix_time_text_for_tests(std::optional<std::string>(" +1700000000 "));
  EXPECT_EQ(build_unix_time(), 1'700'000'000u);
  for (const char* bad : {"", "12 x", "-5"}) {
    set_build_unix_time_text_for_tests(std::optional<std::string>(bad));
    EXPECT_EQ(build_unix_time(), std::nullopt) << bad;
  }
  // The typed empty optional stands for a build without a time. The bare nullopt in the last call
  // is a different argument and takes the test's text away again, so that later tests are not
  // affected.
  set_build_unix_time_text_for_tests(std::optional<std::string>(std::nullopt));
  EXPECT_EQ(build_unix_time(), std::nullopt);
  set_build_unix_time_text_for_tests(std::nullopt);
}

TEST(UpdateFloorFile, ReadsWhatItWritesAndTreatsBrokenFilesAsEmpty) {
  // Moves the data folder to a temporary place for this test, so the first read finds no file and
  // must give an empty floor.
  test::ScopedAppDataDir data;
  EXPECT_EQ(read_update_floor(), UpdateFloor{});
  UpdateFloor f{"1.0.8", 1'700'000'123};
  write_update_floor(f);
  auto path = data.path() / "update_floor.json";
  // Pins the exact format on disk: field order, two-space indent and no newline at the end.
  EXPECT_EQ(test::read_text(path), "{\n  \"verified_version\": \"1.0.8\",\n  \"verified_timestamp\": 1700000123\n}");
  EXPECT_EQ(read_update_floor(), f);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  struct Case {
    std::string text;
    UpdateFloor floor;
  };
  // One bad field empties the whole floor: a good version next to a timestamp of -1 is dropped as
  // well. A field that is merely absent does not, so a lone timestamp of 5 is kept.
  std::vector<Case> cases = {
      {"{}", {}},
      {"not json", {}},
      {R"({"verified_timestamp": 5})", {std::nullopt, 5}},
      {R"({"verified_version": "1.0.8", "verified_version": "1.0.9"})", {}},
      {R"({"verified_version": 1})", {}},
      {R"({"verified_version": "1.0.8", "verified_timestamp": -1})", {}},
      {R"({"verified_version": null, "other": true})", {}},
      {"[\"1.0.8\"]", {}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.text));
    EXPECT_EQ(read_update_floor(), c.floor) << c.text;
  }
  // A floor that cannot be read at all (a folder in its place) is empty too.
  std::filesystem::remove(path);
  // The file has to be removed first, because a folder cannot be created over it.
  std::filesystem::create_directory(path);
  EXPECT_EQ(read_update_floor(), UpdateFloor{});
}

TEST(UpdateDocuments, ManifestAndFeedReaders) {
  // The version comes back as written, spaces and "v" included, so trimming is left to the caller.
  // The array form below is read by position.
  EXPECT_EQ(parse_release_manifest_version(R"({"version":" v1.0.8 ","x":1})").value(), " v1.0.8 ");
  EXPECT_EQ(parse_release_manifest_version(R"(["1.0.8"])").value(), "1.0.8");
  for (const char* bad : {"[]", "5", R"({"version":5})", "{}", "nope"})
    EXPECT_FALSE(parse_release_manifest_version(bad)) << bad;
  EXPECT_NE(parse_release_manifest_version("5").error().find("struct ReleaseManifest"), std::string::npos);

  auto feed = parse_updater_feed(R"({"version":"1.0.8","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->platforms.at("linux-x86_64").url, "u");
  // A missing platforms field means an empty map, but an explicit null is refused below, as is an
  // entry without its url and signature.
  EXPECT_TRUE(parse_updater_feed(R"({"version":"1.0.8"})").value().platforms.empty());
  for (const char* bad : {R"({"version":"1","platforms":null})", R"({"version":"1","platforms":{"a":{}}})",
                          R"({"version":"1","platforms":{"a":5}})", R"({"platforms":{}})"})
    EXPECT_FALSE(parse_updater_feed(bad)) << bad;
}
