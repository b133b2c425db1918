// Gmail labels, mail actions with Message-ID resolution, and trash by sender, against the
// fake Gmail API.
#include <gtest/gtest.h>

#include <atomic>

#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "util/chunked_fetch.hpp"
#include "support/fake_google.hpp"
#include "support/headless_app.hpp"
#include "util/app_log.hpp"
#include "util/http.hpp"
#include "util/clock.hpp"

namespace tovrand {
namespace {

using test::block_on;
using test::FakeGmailMessage;
using test::FakeGoogle;
using test::FakeRequest;
using test::FakeResponse;
using test::rfc822;

// Each test talks to its own fake server under the one accepted token, "tok". The fake's settings
// replace the process-wide ones for the length of a test, so they are saved before and put back
// after; without that, later tests would run with settings that belong to a server already gone.
class GmailActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before install_settings changes the settings, or TearDown would
    // restore the fake's own.
    saved_ = settings();
    google.install_settings();
    google.allow_access_token("tok");
  }
  void TearDown() override { set_settings(saved_); }

  // Builds a message from header lines alone and returns the id the fake gave it. Labels keep
  // their defaults, INBOX and UNREAD, which the label checks below build on. The date decides the
  // place in a listing: newer messages are listed first.
  std::string add(std::initializer_list<std::string_view> headers, std::string thread = "",
                  std::int64_t date = 1'700'000'000'000) {
    FakeGmailMessage m;
    m.raw = rfc822(headers);
    m.thread_id = std::move(thread);
    m.internal_date_ms = date;
    return google.add_message(m);
  }
  // Reduces the outcome of an action to success or its error text, so that a test can compare the
  // error with a plain string.
  Status act(gmail::MailAction a) {
    auto done = block_on(gmail::apply_action("tok", std::move(a)));
    if (!done) return fail(done.error().text);
    return {};
  }
  // The empty path leaves the method as the only filter, so label creations, modifies, trashes and
  // batches are all counted, in the order they were sent.
  std::vector<FakeRequest> changes() const { return google.requests_to("", "POST"); }
  std::string log_text() const { return test::read_text(*app_log_path()); }

  Settings saved_;
  test::HeadlessApp app;
  FakeGoogle google;
};

// ---- labels ---------------------------------------------------------------------------------

TEST_F(GmailActionsTest, EnsureLabelMatchesNamesByteForByte) {
  // Two labels differ only in case and two share a name, so a lookup that folded case, or took the
  // last match instead of the first, would return a different id below.
  google.add_label("Label_W", "Work");
  google.add_label("Label_w", "work");
  google.add_label("Label_dup", "Twice");
  google.add_label("Label_dup2", "Twice");
  EXPECT_EQ(block_on(gmail::ensure_label("tok", "work")), "Label_w");
  EXPECT_EQ(block_on(gmail::ensure_label("tok", "Work")), "Label_W");
  EXPECT_EQ(block_on(gmail::ensure_label("tok", "Twice")), "Label_dup");
  // Labels that exist are found through the listing alone; a POST here would mean a needless
  // attempt to create one.
  EXPECT_TRUE(changes().empty());

  // WORK matches neither; the real service refuses the creation as a conflict.
  auto conflict = block_on(gmail::ensure_label("tok", "WORK"));
  // The refusal shows up as a parse error because an error body carries no id. The body is quoted
  // in the text, which is how the 409 stays visible to the caller.
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().starts_with("Parse created label: missing field `id`: {\"error\":{\"code\":409"))
      << conflict.error();

  google.clear_requests();
  auto created = block_on(gmail::ensure_label("tok", "Tovrand Quarantine"));
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].body, R"({"name":"Tovrand Quarantine"})");
  EXPECT_EQ(changes()[0].header("Content-Type"), "application/json");
  // The second call finds the label that the first one created and must return the same id.
  EXPECT_EQ(block_on(gmail::ensure_label("tok", "Tovrand Quarantine")), *created);

  google.clear_requests();
  auto spaced = block_on(gmail::ensure_label("tok", " Leading"));
  ASSERT_TRUE(spaced);
  // The name is sent exactly as given. Blank names are refused, but a leading space in an
  // otherwise filled name is kept, in line with the byte-for-byte match.
  EXPECT_EQ(changes().at(0).body, R"({"name":" Leading"})");
}

TEST_F(GmailActionsTest, EnsureLabelFailures) {
  // The last entry is the ideographic space, so blank covers Unicode white space and not just the
  // ASCII kind.
  for (std::string blank : {"", "   ", "\t\r\n", "\u3000"}) {
    auto r = block_on(gmail::ensure_label("tok", blank));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Label name must not be empty");
  }
  // The name is checked before anything is sent, so not even the listing was requested.
  EXPECT_TRUE(google.requests().empty());

  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A 401 turns into the fixed text AUTH_EXPIRED and drops its body, whereas other failures keep
  // both the status and the body. A well-formed answer with an incomplete label is an error too,
  // not a label to skip.
  for (const auto& c : std::vector<Case>{
           {401, R"({"error":{"code":401}})", "AUTH_EXPIRED"},
           {500, "oops", "List labels 500 Internal Server Error: oops"},
           {200, R"({"labels":[{"id":"x"}]})", R"(Parse labels: missing field `name`: {"labels":[{"id":"x"}]})"},
       }) {
    google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
      // Only the listing is replaced. Returning nullopt hands other requests to the fake's normal
      // handling.
      if (r.method == "GET") return FakeResponse::json(c.status, c.body);
      return std::nullopt;
    });
    EXPECT_EQ(block_on(gmail::ensure_label("tok", "Work")).error(), c.expected);
  }
  // A listing without labels goes straight to the creation.
  google.set_override([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "GET") return FakeResponse::json(200, "{}");
    return std::nullopt;
  });
  EXPECT_TRUE(block_on(gmail::ensure_label("tok", "Fresh")));
}

// ---- mail actions -----------------------------------------------------------------------------

TEST_F(GmailActionsTest, TrashThenMarkRead) {
  auto id = add({"From: a@example.com"});
  // Two changes are asked for in one action. They go out as separate requests, the trash first and
  // the read change after it.
  ASSERT_TRUE(act({.message_id = id, .action = "trash", .mark_as_read = true}));
  auto posts = changes();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/gmail/v1/users/me/messages/" + id + "/trash");
  // The trash call has no body but still states a length of 0, which servers may demand of a POST
  // without content.
  EXPECT_EQ(posts[0].body, "");
  EXPECT_EQ(posts[0].header("Content-Length"), "0");
  EXPECT_EQ(posts[1].path, "/gmail/v1/users/me/messages/" + id + "/modify");
  EXPECT_EQ(posts[1].body, R"({"removeLabelIds":["UNREAD"]})");
  // Starting from INBOX and UNREAD, the trash swaps INBOX for TRASH and the modify takes UNREAD
  // away, which leaves the one label.
  EXPECT_EQ(google.labels_of(id), std::vector<std::string>{"TRASH"});
  // No search for a plain Gmail id.
  EXPECT_TRUE(google.requests_to("/messages", "GET").empty());
  auto log = log_text();
  // A dash marks a value the action did not have, here the account's address and the thread id.
  // The target is the path part the request was sent to.
  EXPECT_NE(log.find(fmt::format("[tovrand:gmail] stage=trash.start email=- message_id={} thread_id=- target=messages/{}",
                                 id, id)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stage=mark_read.done email=-"), std::string::npos);
}

TEST_F(GmailActionsTest, MessageIdResolvesPastAMismatchingCandidate) {
  // The search returns a candidate without a Message-ID header first, then the right one.
  auto wrong = add({"From: a@example.com", "Subject: no id"});
  auto right = add({"From: a@example.com", "Message-ID: <Key.1@example.com>"});
  // Just the search is answered by hand, which fixes the order of the candidates. The metadata
  // request for each candidate still reaches the fake and returns the real headers.
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/messages") && r.method == "GET")
      return FakeResponse::json(200, fmt::format(R"({{"messages":[{{"id":"{}"}},{{"id":"{}"}}]}})", wrong, right));
    return std::nullopt;
  });
  // An id in Message-ID form is what triggers the search; the plain Gmail id in the test before
  // went straight into the path.
  ASSERT_TRUE(act({.message_id = "<Key.1@example.com>", .action = "archive"}));
  auto search = google.requests_to("/messages", "GET").at(0);
  // The angle brackets are removed and the id is quoted, so the search takes it as one term.
  EXPECT_EQ(search.query.at("q"), "rfc822msgid:\"Key.1@example.com\"");
  EXPECT_EQ(search.query.at("maxResults"), "5");
  // The candidate listed first was really looked at: its metadata was fetched, limited to the one
  // header that the comparison needs.
  auto meta = google.requests_to(wrong, "GET").at(0);
  EXPECT_EQ(meta.target, "/gmail/v1/users/me/messages/" + wrong + "?format=metadata&metadataHeaders=Message-ID");
  // The mismatching candidate must not be touched, so there is a single change and it names the
  // other message.
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].path, "/gmail/v1/users/me/messages/" + right + "/modify");
  EXPECT_EQ(changes()[0].body, R"({"removeLabelIds":["INBOX"]})");
  // The app log masks anything shaped like an address, Message-IDs included.
  auto log = log_text();
  // The expected line goes through the same masking as the log, otherwise the address-like
  // Message-ID in it could not be found.
  EXPECT_NE(log.find(mask_email_addresses(fmt::format(
                "stage=find_by_rfc822.candidate_mismatch email=- rfc822_id=<Key.1@example.com> candidate={} actual=-",
                wrong))),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(mask_email_addresses(
                fmt::format("stage=find_by_rfc822.done email=- rfc822_id=<Key.1@example.com> found={}", right))),
            std::string::npos);
}

TEST_F(GmailActionsTest, MessageIdMatchIsCaseSensitive) {
  // Gmail's search ignores case, the match does not: the newer, differently cased one is skipped.
  auto exact = add({"From: a@example.com", "Message-ID: <abc@example.com>"}, "", 1000);
  auto cased = add({"From: a@example.com", "Message-ID: <ABC@example.com>"}, "", 2000);
  auto found = block_on(gmail::find_by_rfc822("tok", "abc@example.com"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, exact);
  // The differently cased message has the later date and is listed first, so this request shows
  // that it was examined and rejected rather than left out by the search.
  EXPECT_EQ(google.requests_to(cased, "GET").size(), 1u);

  auto only_cased = block_on(gmail::find_by_rfc822("tok", "<ABC@EXAMPLE.COM>"));
  ASSERT_FALSE(only_cased);  // both candidates mismatch
  // The search found both messages, so the text differs from that of an empty search below: the
  // count tells the two situations apart.
  EXPECT_EQ(only_cased.error(),
            "Gmail search returned 2 candidate(s) but none had a matching Message-ID: <ABC@EXAMPLE.COM>");

  // An id without brackets is resolved as a Message-ID as well. When the search finds nothing, the
  // action fails before any change.
  auto none = act({.message_id = "nobody@example.com", .action = "trash"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Message not found in Gmail: nobody@example.com");

  // Surrounding spaces and one pair of brackets are ignored. With a doubled pair the inner
  // brackets stay part of the id, so it does not match.
  EXPECT_TRUE(gmail::message_ids_match(" <a@b> ", "a@b"));
  EXPECT_FALSE(gmail::message_ids_match("<<a@b>>", "a@b"));
  // A malformed id is reported in the normalizer's own words instead of being put into a query.
  EXPECT_EQ(gmail::gmail_rfc822_query("<<x@y>>").error(), mail::normalize_message_id("<<x@y>>").error());
}

TEST_F(GmailActionsTest, FailedCandidateCheckEndsTheSearch) {
  // This message is the newer one and is checked first. The older one would match too, but the
  // failure of the first check must end the search instead of moving on to it.
  auto a = add({"From: a@example.com", "Message-ID: <k@example.com>"}, "", 2000);
  add({"From: a@example.com", "Message-ID: <k@example.com>"}, "", 1000);
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with(a)) return FakeResponse::json(500, "flaky");
    return std::nullopt;
  });
  auto r = block_on(gmail::find_by_rfc822("tok", "k@example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Gmail metadata fetch 500 Internal Server Error: flaky");
  // One search plus four tries of the metadata request make five. A request for the second
  // candidate would raise the count.
  EXPECT_EQ(google.requests().size(), 5u) << "the search, then the check up to the bound of its tries";
}

TEST_F(GmailActionsTest, ThreadTargetsAndLabelActions) {
  auto id = add({"From: a@example.com"}, "thread-1");
  add({"From: b@example.com"}, "thread-1");
  // The space makes this thread id unusable in a path, so the action falls back to the single
  // message even though the whole thread was asked for. The next call has a well-formed id and
  // does reach the thread.
  ASSERT_TRUE(act({.message_id = id, .thread_id = "thread 1", .action = "archive", .apply_to_thread = true}));
  EXPECT_EQ(changes().back().path, "/gmail/v1/users/me/messages/" + id + "/modify");
  ASSERT_TRUE(act({.message_id = id, .thread_id = "thread-1", .action = "archive", .apply_to_thread = true}));
  EXPECT_EQ(changes().back().path, "/gmail/v1/users/me/threads/thread-1/modify");
  // A blank thread id falls back to the message, and a valid one is ignored unless the caller asks
  // for the whole thread.
  EXPECT_EQ(gmail::gmail_modify_target("m", std::string("  "), true), (gmail::ModifyTarget{"messages", "m"}));
  EXPECT_EQ(gmail::gmail_modify_target("m", std::string("t_1-2"), false), (gmail::ModifyTarget{"messages", "m"}));

  google.clear_requests();
  ASSERT_TRUE(act({.message_id = id, .action = "label"}));  // no name, no read change: nothing sent
  EXPECT_TRUE(google.requests().empty());
  ASSERT_TRUE(act({.message_id = id, .action = "label", .mark_as_read = true}));
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].body, R"({"removeLabelIds":["UNREAD"]})");
  // An empty name differs from no name: without one the label step is skipped, as above, while an
  // empty one is passed on and refused.
  EXPECT_EQ(act({.message_id = id, .action = "label", .target_name = ""}).error(), "Label name must not be empty");

  google.clear_requests();
  ASSERT_TRUE(act({.message_id = id, .action = "quarantine", .target_name = "Tovrand Quarantine"}));
  auto posts = changes();
  ASSERT_EQ(posts.size(), 2u);  // label creation, then the move
  // The fake chooses the id of the new label, so it is read from the request and then used to
  // build the expected body.
  auto label_id = Json::parse(posts[1].body).at("addLabelIds").at(0).get<std::string>();
  EXPECT_EQ(posts[1].body, fmt::format(R"({{"addLabelIds":["{}"],"removeLabelIds":["INBOX"]}})", label_id));
  // The archives above removed INBOX and the read change removed UNREAD, so the new label is the
  // only one left.
  EXPECT_EQ(google.labels_of(id), std::vector<std::string>{label_id});
  EXPECT_NE(log_text().find(fmt::format("stage=move_to_label.done email=- message_id={} thread_id=- label_name=Tovrand "
                                        "Quarantine label_id={} target=messages/{}",
                                        id, label_id, id)),
            std::string::npos);

  google.clear_requests();
  // The action lacks a folder and its message does not exist. The message is resolved first, so
  // that is the error reported; once the message has been added, the same action fails on the
  // folder.
  auto no_folder = act({.message_id = "<k@example.com>", .action = "move_to_folder"});
  EXPECT_EQ(no_folder.error(), "Message not found in Gmail: <k@example.com>");
  add({"From: a@example.com", "Message-ID: <k@example.com>"});
  EXPECT_EQ(act({.message_id = "<k@example.com>", .action = "move_to_folder"}).error(),
            "No destination folder specified");
}

TEST_F(GmailActionsTest, FailedChangeSkipsTheReadChange) {
  auto id = add({"From: a@example.com"});
  google.set_override([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/modify")) return FakeResponse::json(500, R"({"error":"busy"})");
    return std::nullopt;
  });
  // Success of the main change is a condition for the read change: a message that could not be
  // archived must stay unread.
  auto r = act({.message_id = id, .action = "archive", .mark_as_read = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(Archive failed: {"error":"busy"})");
  // A label change may be sent twice without harm: it is tried up to the bound, then fails.
  EXPECT_EQ(changes().size(), static_cast<std::size_t>(http_retry_bounds().max_tries));
  EXPECT_NE(log_text().find(fmt::format("stage=archive.error email=- message_id={} thread_id=- status=500 Internal "
                                        "Server Error body={{\"error\":\"busy\"}}",
                                        id)),
            std::string::npos);
  // An action the provider does not know changes only the read state.
  google.set_override(nullptr);
  google.clear_requests();
  // The unknown action is not an error. The single POST is the read change.
  ASSERT_TRUE(act({.message_id = id, .action = "reply", .mark_as_read = true}));
  EXPECT_EQ(changes().size(), 1u);
}

// Gmail's rate limit as it answers: a 429 with Retry-After is waited out and the change then
// made; a limit that never lifts fails after the bound with Gmail's own words.
TEST_F(GmailActionsTest, RateLimitedChangesWaitWhenToldAndFailAfterTheBound) {
  auto id = add({"From: a@example.com"});
  const std::string limited =
      R"({"error":{"code":429,"message":"User-rate limit exceeded.","errors":[{"reason":"rateLimitExceeded"}]}})";
  std::atomic<int> refusals{1};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // The path is tested first so that other requests do not use up a refusal. With refusals at 1,
    // the first modify sees 1 and is refused, the second sees 0 and passes to the fake.
    if (!r.path.ends_with("/modify") || refusals-- <= 0) return std::nullopt;
    FakeResponse out = FakeResponse::json(429, limited);
    out.headers.emplace_back("Retry-After", "1");
    return out;
  });
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(act({.message_id = id, .action = "archive"}));
  // The server asked for one second; the 50 ms of slack allow for timers that fire a little early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
  EXPECT_EQ(changes().size(), 2u);
  // The retry really took effect: INBOX is gone, while UNREAD stays because no read change was
  // requested.
  EXPECT_EQ(google.labels_of(id), (std::vector<std::string>{"UNREAD"}));

  google.clear_requests();
  // This limit has no Retry-After and does not lift, so the number of tries is what ends it.
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/modify")) return FakeResponse::json(429, limited);
    return std::nullopt;
  });
  auto r = act({.message_id = id, .action = "archive"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(limited), std::string::npos) << r.error();
  EXPECT_EQ(changes().size(), 4u) << "the bound of the tries";
}

// ---- trash by sender --------------------------------------------------------------------------

TEST_F(GmailActionsTest, TrashFromSenderPagesAndBatches) {
  std::vector<std::string> news;
  // Each message is one millisecond older than the one before, which gives the listing a fixed
  // order.
  for (int i = 0; i < 2300; ++i) news.push_back(add({"From: News <news@example.com>"}, "", 1'700'000'000'000 - i));
  auto other = add({"From: friend@example.com"});

  // The stray quote is dropped from the address. Kept, it would close the quoted term in the query
  // early.
  auto r = block_on(gmail::trash_from_sender("tok", "news@\"example.com"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2300u);
  auto lists = google.requests_to("/messages", "GET");
  // Pages hold 500 ids and a batch 1000, so 2300 messages take two pages, two pages and one page:
  // five listings in three rounds.
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(lists[0].query.at("q"), "from:\"news@example.com\" in:inbox");
  EXPECT_EQ(lists[0].query.at("maxResults"), "500");
  // Rounds of one batch, each listed from the start: what was trashed has left the listing.
  EXPECT_EQ(lists[1].query.at("pageToken"), "500");
  // The new round carries no token. A token kept from before the trash would count from a listing
  // that has since lost 1000 messages and so pass over mail that is still there.
  EXPECT_EQ(lists[2].query.count("pageToken"), 0u);
  EXPECT_EQ(lists[3].query.at("pageToken"), "500");
  EXPECT_EQ(lists[4].query.count("pageToken"), 0u);
  auto batches = google.requests_to("/messages/batchModify", "POST");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::size_t> sizes;
  for (auto& b : batches) {
    auto body = Json::parse(b.body);
    sizes.push_back(body.at("ids").size());
    EXPECT_EQ(body.at("addLabelIds"), Json::array({"TRASH"}));
    EXPECT_EQ(body.at("removeLabelIds"), Json::array({"INBOX"}));
  }
  // The last batch is sent although it is not full, since the listing ended with 300 ids in hand.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 300}));
  // INBOX is exchanged for TRASH and the read state is left alone.
  EXPECT_EQ(google.labels_of(news.front()), (std::vector<std::string>{"UNREAD", "TRASH"}));
  EXPECT_EQ(google.labels_of(other), (std::vector<std::string>{"INBOX", "UNREAD"}));

  // With nothing left to trash, the call succeeds with a count of zero.
  EXPECT_EQ(block_on(gmail::trash_from_sender("tok", "news@example.com")), 0u);
}

TEST_F(GmailActionsTest, TrashFromSenderFailures) {
  // There must be some mail to list, or no batch would be sent and the refusal below would not be
  // reached.
  for (int i = 0; i < 3; ++i) add({"From: news@example.com"});
  google.set_override([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/batchModify")) return FakeResponse::json(400, "too many");
    return std::nullopt;
  });
  EXPECT_EQ(block_on(gmail::trash_from_sender("tok", "news@example.com")).error(), "Batch trash failed: too many");
  google.set_override([](const FakeRequest&) -> std::optional<FakeResponse> {
    return FakeResponse::json(401, R"({"error":{"code":401}})");
  });
  EXPECT_EQ(block_on(gmail::trash_from_sender("tok", "news@example.com")).error(), "AUTH_EXPIRED");
  google.set_override([](const FakeRequest&) -> std::optional<FakeResponse> {
    return FakeResponse::json(200, R"({"messages":"no"})");
  });
  EXPECT_EQ(block_on(gmail::trash_from_sender("tok", "news@example.com")).error(),
            "Parse list: invalid type for `messages`: string, expected a sequence");
  // A page token that comes round again would page for ever.
  google.set_override([](const FakeRequest&) -> std::optional<FakeResponse> {
    // Each answer hands out the same token. The second page returns the token it was requested
    // with, and that ends the listing.
    return FakeResponse::json(200, R"({"messages":[{"id":"a","threadId":"a"}],"nextPageToken":"again"})");
  });
  EXPECT_EQ(block_on(gmail::trash_from_sender("tok", "news@example.com")).error(), "List: repeated page token");
  // So would a listing that still holds what was trashed: the round after lists it again.
  google.set_override([](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Batches are accepted but change nothing, so the mail stays in the listing.
    if (!r.path.ends_with("/messages")) return FakeResponse{204, ""};
    // The two pages of a round have different tokens, p1 and p2, so the check for repeated tokens
    // stays silent. Their 500 ids each fill one batch of 1000, and the next round meets m0 again.
    Json page = {{"nextPageToken", r.query.contains("pageToken") ? "p2" : "p1"}, {"messages", Json::array()}};
    for (int i = 0; i < 500; ++i) page["messages"].push_back({{"id", fmt::format("m{}", i)}, {"threadId", "t"}});
    return FakeResponse::json(200, page.dump());
  });
  EXPECT_EQ(block_on(gmail::trash_from_sender("tok", "news@example.com")).error(),
            "List: the listing did not end: m0 is listed again after it was trashed");
  // New mail on every answer ends at the listing bound (lowered here from ten million).
  set_listed_messages_bound_for_tests(200);
  std::atomic<int> pages{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (!r.path.ends_with("/messages")) return std::nullopt;
    // Each page has a new id and a new token, so neither check for repetition applies. One id a
    // page means that 200 pages give 200 messages.
    int n = ++pages;
    return FakeResponse::json(200, fmt::format(R"({{"messages":[{{"id":"m{}","threadId":"m{}"}}],"nextPageToken":"p{}"}})", n, n, n));
  });
  auto endless = block_on(gmail::trash_from_sender("tok", "news@example.com"));
  set_listed_messages_bound_for_tests(std::nullopt);
  EXPECT_EQ(endless.error(), "List: the listing did not end after 200 pages (200 messages)");
  EXPECT_EQ(pages.load(), 200);
}

}  // namespace
}  // namespace tovrand
