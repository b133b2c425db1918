// Folders, moves, read flags, the Message-ID lookup, the unread sweep, the mail actions
// and trash by sender, against the fake Graph.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "outlook/outlook.hpp"
#include "util/chunked_fetch.hpp"
#include "support/fake_graph_fixture.hpp"

namespace tovrand::test {
namespace {

namespace ol = outlook;

// The fixture adds an account and a bearer token for "acc-1" to the fake Graph. Tests of the plain
// functions pass the token, and tests of apply_action pass the account with the app handle. Each
// test puts mail into the fake with add(), may set an interceptor that answers chosen requests
// itself, runs the operation, and then checks the fake's mailbox and its request log. An
// interceptor that returns nullopt leaves the request to the fake. account is declared before
// token, so it is initialised first.
class OutlookChanges : public GraphFixture {
 protected:
  OutlookChanges() : account(outlook_account()), token(seed_token("acc-1")) {}

  std::string add(const std::string& folder, const std::string& from = "a@example.com", bool is_read = false,
                  const std::string& message_id = "") {
    GraphMessage m;
    m.received_ms = 1'700'000'000'000 + ++n * 1000;
    m.from_address = from;
    m.is_read = is_read;
    m.internet_message_id = message_id.empty() ? fmt::format("<x{}@example.com>", n) : message_id;
    // The MIME text carries the same Message-ID as the Graph property, so both views of the
    // message agree.
    m.raw = make_mime(from, "user@outlook.test", "s", m.internet_message_id);
    return graph.add_message(m, folder);
  }
  // The id must exist in the fake, as the result is dereferenced unchecked. What comes back is a
  // folder id, so tests compare it with folder_id(), not with a display name.
  std::string folder_of(const std::string& id) { return graph.message(id)->folder; }
  // Joins method and target in the order of the request log, so that a test can check the whole
  // sequence of calls.
  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    for (auto& r : graph.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  Account account;
  std::string token;
  int n = 0;
};

// The Message-ID lookup writes its value as a $filter string literal: the quote in the
// local part is doubled and the whole expression percent-encoded.
TEST_F(OutlookChanges, MessageIdFilterDoublesQuotesAndEncodesTheExpression) {
  std::string id = add("inbox", "a@example.com", false, "<ab'c@x.com>");
  // The stored id has angle brackets. The bare form must get them added and the bracketed form
  // must not get a second pair, so both give the same request.
  for (std::string given : {"ab'c@x.com", "<ab'c@x.com>"}) {
    graph.clear_requests();
    auto found = run_task(ol::resolve_message_id(token, given));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, id);
    auto reqs = graph.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Read back, %27%3C opens the literal and the bracket, %27%27 is the doubled quote, %40 the at
    // sign, and %3E%27 closes both. The separators between the query parameters stay plain, since
    // just the expression is encoded.
    EXPECT_EQ(reqs[0].target,
              "/v1.0/me/messages?$filter=internetMessageId%20eq%20%27%3Cab%27%27c%40x.com%3E%27&$select=id&$top=1");
  }
  // No match is a success that holds no value. The outer check is for the call, the inner one for
  // the message; mixing them up would turn "not there" into a failed lookup.
  auto none = run_task(ol::resolve_message_id(token, "<nobody@x.com>"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  graph.clear_requests();
  // An empty id, doubled brackets, a missing at sign and a space are refused before anything is
  // sent, which the empty request log below confirms.
  for (std::string bad : {"", "<<a@b>>", "no-at-sign", "a b@c.d"}) {
    auto r = run_task(ol::resolve_message_id(token, bad));
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_TRUE(graph.requests().empty());
}

TEST_F(OutlookChanges, MessageIdLookupErrors) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A failing status is reported with its reason phrase and body. A 200 without `value` is a parse
  // error that quotes the body, so it cannot pass for "no match".
  const std::vector<Case> cases = {
      {400, "bad", "Resolve internetMessageId 400 Bad Request: bad"},
      {200, "{}", "Parse internetMessageId resp: missing field `value`: {}"},
  };
  for (const auto& c : cases) {
    graph.set_interceptor([&](const FakeRequest&) {
      return std::optional<FakeResponse>(FakeResponse{c.status, c.body});
    });
    EXPECT_EQ(run_task(ol::resolve_message_id(token, "a@b.c")).error(), c.expected);
  }
  // With two matches in the answer the first one is taken, although the request asks for one at
  // most.
  graph.set_interceptor([](const FakeRequest&) {
    return std::optional<FakeResponse>(FakeResponse{200, R"({"value":[{"id":"first"},{"id":"second"}]})"});
  });
  EXPECT_EQ(*run_task(ol::resolve_message_id(token, "a@b.c")), "first");
}

TEST_F(OutlookChanges, MoveAndMarkRead) {
  std::string id = add("inbox");
  ASSERT_TRUE(run_task(ol::mark_read(token, id)));
  EXPECT_TRUE(graph.message(id)->is_read);
  ASSERT_TRUE(run_task(ol::mark_read(token, id))) << "an already read message is fine";
  // at(0) throws when no PATCH was recorded, so a missing request fails the test instead of
  // reading past the end.
  auto patch = graph.requests_matching("PATCH", "/messages/").at(0);
  EXPECT_EQ(patch.body, R"({"isRead":true})");
  EXPECT_EQ(patch.header("Content-Type"), "application/json");

  // The well-known name goes into the body as it is. The fake stores the folder's id on the
  // message, hence the comparison with folder_id().
  ASSERT_TRUE(run_task(ol::move_message(token, id, "deleteditems")));
  EXPECT_EQ(folder_of(id), graph.folder_id("deleteditems"));
  EXPECT_EQ(graph.requests_matching("POST", "/move").at(0).body, R"({"destinationId":"deleteditems"})");

  // The error names the destination before the status and body. Just the start is compared, as the
  // rest is the fake's own error document.
  auto bad = run_task(ol::move_message(token, id, "nowhere"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Move failed (nowhere) 404 Not Found: {\"error\"")) << bad.error();
  EXPECT_TRUE(run_task(ol::mark_read(token, "missing")).error().starts_with("Mark read 404 Not Found: "));
}

TEST_F(OutlookChanges, RequestsTimeOut) {
  // Both limits lie below the 400 ms that the interceptor waits, so the request has to run out of
  // time.
  ol::set_request_timeouts_for_tests(std::chrono::milliseconds(200), std::chrono::milliseconds(100));
  graph.set_interceptor([](const FakeRequest&) -> std::optional<FakeResponse> {
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay_ms = 400;
    return slow;
  });
  // No message "m1" was added; the interceptor answers every request, so the fake's mailbox plays
  // no part.
  auto r = run_task(ol::move_message(token, "m1", "deleteditems"));
  // The short limits are replaced before the first ASSERT, because a failing ASSERT returns from
  // the test and would leave them in force for later ones.
  ol::set_request_timeouts_for_tests(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  // "Move request:" marks a request that got no usable answer, as opposed to "Move failed", which
  // carries a status.
  EXPECT_TRUE(r.error().starts_with("Move request: ")) << r.error();
}

TEST_F(OutlookChanges, EnsureFolderFindsExactNamesOnEveryPageAndCreatesOnce) {
  // Eleven folders of the user put "Projects" on the second page of ten.
  for (int i = 0; i < 4; ++i) graph.add_folder(fmt::format("F{}", i));
  std::string projects = graph.add_folder("Projects");
  auto found = run_task(ol::ensure_folder(token, "Projects"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, projects);
  // The first page has no match and the second has, so two listings are sent and no creation.
  EXPECT_EQ(graph.requests_matching("GET", "/mailFolders").size(), 2u);
  EXPECT_TRUE(graph.requests_matching("POST", "/mailFolders").empty());

  auto created = run_task(ol::ensure_folder(token, "Receipts"));
  ASSERT_TRUE(created);
  // The second call must find the folder that the first one made. The count of one POST below
  // covers both calls, so a repeated creation would show.
  auto again = run_task(ol::ensure_folder(token, "Receipts"));
  EXPECT_EQ(*again, *created);
  auto posts = graph.requests_matching("POST", "/mailFolders");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"displayName":"Receipts"})");

  // Letter case counts: "projects" is asked for, and Graph refuses the duplicate.
  auto other_case = run_task(ol::ensure_folder(token, "projects"));
  // The exact comparison misses "Projects", so a creation is sent and refused. The refusal shows
  // up as a missing `id` with the answer quoted, not as a status.
  ASSERT_FALSE(other_case);
  EXPECT_TRUE(other_case.error().starts_with(
      "Parse created folder: missing field `id`: {\"error\":{\"code\":\"ErrorFolderExists\""))
      << other_case.error();

  graph.clear_requests();
  // The listing is now answered with an error document, which has no `value`. If that were read as
  // an empty list, the folder would seem absent and a POST would follow.
  graph.expire_access_tokens();
  auto refused = run_task(ol::ensure_folder(token, "Anything"));
  EXPECT_EQ(refused.error(), "Parse folders: missing field `value`");
  EXPECT_TRUE(graph.requests_matching("POST", "/mailFolders").empty()) << "nothing is created after a failed listing";
}

TEST_F(OutlookChanges, ArchiveFallsBackToACreatedArchiveFolder) {
  // Without the well-known archive folder the first move is refused, which starts the fallback.
  graph.set_archive_well_known(false);
  std::string id = add("inbox");
  graph.clear_requests();
  // The last argument asks for the message to be marked read first. It is false here, so no PATCH
  // appears among the four requests expected below.
  ASSERT_TRUE(run_task(ol::apply_action(app.handle(), account, id, "archive", std::nullopt, false)));
  std::string archive_id;
  for (auto& f : graph.folders())
    if (f.display_name == "Archive") archive_id = f.id;
  ASSERT_FALSE(archive_id.empty()) << "the folder was created";
  EXPECT_EQ(folder_of(id), archive_id);
  auto lines = request_lines();
  // The size is asserted before indexing. The order is the fallback itself: try the well-known
  // name, look for a folder called "Archive", create it, then repeat the move with the folder that
  // was made.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "POST /v1.0/me/messages/" + id + "/move");
  EXPECT_EQ(lines[1], "GET /v1.0/me/mailFolders?$select=id,displayName");
  EXPECT_EQ(lines[2], "POST /v1.0/me/mailFolders");
  EXPECT_EQ(lines[3], "POST /v1.0/me/messages/" + id + "/move");

  // The next archive finds the folder it created.
  std::string second = add("inbox");
  // The log still holds the POST that created the folder, so it is cleared for the check below to
  // cover this call alone.
  graph.clear_requests();
  ASSERT_TRUE(run_task(ol::apply_action(app.handle(), account, second, "archive", std::nullopt, false)));
  EXPECT_EQ(folder_of(second), archive_id);
  EXPECT_TRUE(graph.requests_matching("POST", "/mailFolders").empty());
}

TEST_F(OutlookChanges, ArchiveUsesTheWellKnownFolderWhenThereIsOne) {
  std::string id = add("inbox");
  ASSERT_TRUE(run_task(ol::apply_action(app.handle(), account, id, "archive", std::nullopt, false)));
  EXPECT_EQ(folder_of(id), graph.folder_id("archive"));
  // One move means the well-known name worked at once, without the folder lookup of the fallback.
  EXPECT_EQ(graph.requests_matching("POST", "/move").size(), 1u);
}

TEST_F(OutlookChanges, LabelAddsACategoryOnce) {
  std::string id = add("inbox");
  // The first round adds "Receipts", the second finds it and changes nothing, and the third adds
  // "receipts", because labels are compared with their letter case.
  for (std::string label : {"Receipts", "Receipts", "receipts"})
    ASSERT_TRUE(run_task(ol::apply_action(app.handle(), account, id, "label", label, false)));
  EXPECT_EQ(graph.message(id)->categories, (std::vector<std::string>{"Receipts", "receipts"}));
  auto patches = graph.requests_matching("PATCH", "/messages/");
  ASSERT_EQ(patches.size(), 3u) << "the list is written back even when it holds the label";
  // The PATCH replaces the whole list, so the second round must send the one existing entry again,
  // neither doubled nor left out.
  EXPECT_EQ(patches[1].body, R"({"categories":["Receipts"]})");
  // The current categories are read before the write; without that, the PATCH would wipe the
  // labels already on the message.
  EXPECT_EQ(graph.requests_matching("GET", "/messages/" + id).at(0).query.at("$select"), "categories");

  // Just the GET is replaced. A `categories` of the wrong type has to stop the call with an error,
  // since treating it as an empty list would overwrite what the message holds.
  graph.set_interceptor([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "GET") return FakeResponse{200, R"({"categories":"x"})"};
    return std::nullopt;
  });
  EXPECT_EQ(run_task(ol::add_category(token, id, "L")).error(),
            R"(Parse categories: invalid type for `categories`: string, expected a sequence: {"categories":"x"})");
}

TEST_F(OutlookChanges, ActionsByName) {
  std::string a = add("inbox");
  // With the last argument true the message is both marked read and moved. The fake keeps a
  // message's id across a move, so it can still be looked up by the same id.
  ASSERT_TRUE(run_task(ol::apply_action(app.handle(), account, a, "trash", std::nullopt, true)));
  EXPECT_EQ(folder_of(a), graph.folder_id("deleteditems"));
  EXPECT_TRUE(graph.message(a)->is_read);

  std::string b = add("inbox");
  // For quarantine the extra argument is a folder's display name, not an id, so the test searches
  // the fake's folders for it.
  ASSERT_TRUE(
      run_task(ol::apply_action(app.handle(), account, b, "quarantine", std::string("Tovrand Quarantine"), false)));
  std::string q;
  for (auto& f : graph.folders())
    if (f.display_name == "Tovrand Quarantine") q = f.id;
  EXPECT_EQ(folder_of(b), q);

  graph.clear_requests();
  std::string c = add("inbox");
  // The missing folder is noticed after the mark read, so a failed action can leave the message
  // changed. The message itself still exists, hence gone is false.
  auto no_target = run_task(ol::apply_action(app.handle(), account, c, "move_to_folder", std::nullopt, true));
  EXPECT_EQ(no_target.error().text, "No destination folder specified");
  EXPECT_FALSE(no_target.error().gone);
  EXPECT_TRUE(graph.message(c)->is_read) << "the mark read before it stays";

  graph.clear_requests();
  // A label action without a label, and mark_as_read with the last argument false, succeed without
  // sending a request.
  EXPECT_TRUE(run_task(ol::apply_action(app.handle(), account, c, "label", std::nullopt, false)));
  EXPECT_TRUE(run_task(ol::apply_action(app.handle(), account, c, "mark_as_read", std::nullopt, false)));
  EXPECT_TRUE(graph.requests().empty());

  EXPECT_EQ(run_task(ol::apply_action(app.handle(), account, std::nullopt, "trash", std::nullopt, false)).error().text,
            "Missing Outlook message id");
}

TEST_F(OutlookChanges, ActionsOnAMessageIdResolveItFirst) {
  // The stored id has brackets and the action below is given it without them, so the lookup has to
  // add them before the move can use the Graph id.
  std::string id = add("inbox", "a@example.com", false, "<orig@example.com>");
  graph.clear_requests();
  ASSERT_TRUE(run_task(ol::apply_action(app.handle(), account, "orig@example.com", "trash", std::nullopt, false)));
  EXPECT_EQ(folder_of(id), graph.folder_id("deleteditems"));

  graph.clear_requests();
  // Mark read is asked for here on purpose: the single request counted below shows that the lookup
  // comes first and that its failure stops everything else.
  auto missing = run_task(ol::apply_action(app.handle(), account, "<gone@example.com>", "trash", std::nullopt, true));
  EXPECT_EQ(missing.error().text, "Message not found in Outlook: <gone@example.com>");
  EXPECT_TRUE(missing.error().gone);
  EXPECT_EQ(graph.requests().size(), 1u) << "nothing but the lookup, not even the mark read";

  // A failed mark read stops the action.
  graph.clear_requests();
  graph.set_interceptor([](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Just the PATCH fails, so a move sent in spite of it would reach the fake and be found in the
    // log.
    if (r.method == "PATCH") return FakeResponse{500, "down"};
    return std::nullopt;
  });
  std::string other = add("inbox");
  auto refused = run_task(ol::apply_action(app.handle(), account, other, "trash", std::nullopt, true));
  EXPECT_EQ(refused.error().text, "Mark read 500 Internal Server Error: down");
  // The message is still there (asked once the change failed): not gone.
  EXPECT_FALSE(refused.error().gone);
  EXPECT_TRUE(graph.requests_matching("POST", "/move").empty());
}

TEST_F(OutlookChanges, SweepMarksUnreadOfThreeFoldersAndCountsOnlySuccesses) {
  // The ids are kept in the order added: 0 to 2 are in the inbox, 3 in junk and 4 in the deleted
  // items. The checks below use these indexes.
  std::vector<std::string> unread;
  for (int i = 0; i < 3; ++i) unread.push_back(add("inbox"));
  unread.push_back(add("junkemail"));
  unread.push_back(add("deleteditems"));
  add("inbox", "a@example.com", /*is_read=*/true);
  add("sentitems");  // not swept

  // One mark read fails: logged, not counted.
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "PATCH" && r.path.ends_with(unread[1])) return FakeResponse{503, "busy"};
    return std::nullopt;
  });
  auto count = run_task(ol::sweep_unread(token));
  ASSERT_TRUE(count) << count.error();
  // Five unread messages less the refused one make four. The read one and the one in the sent
  // items do not count.
  EXPECT_EQ(*count, 4u);
  EXPECT_FALSE(graph.message(unread[1])->is_read);
  EXPECT_TRUE(graph.message(unread[4])->is_read);

  auto lists = graph.requests_matching("GET", "/messages");
  // One listing for each folder: the refused message stays unread, yet the inbox is not listed
  // again for it.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].target, "/v1.0/me/mailFolders/Inbox/messages?$select=id&$top=500&$filter=isRead%20eq%20false");
  EXPECT_EQ(lists[1].path, "/v1.0/me/mailFolders/JunkEmail/messages");
  EXPECT_EQ(lists[2].path, "/v1.0/me/mailFolders/DeletedItems/messages");
  // The returned count does not tell that a mark failed, so the log entry is checked as well.
  auto log = read_text(app.data_dir() / "logs" / "tovrand.log");
  EXPECT_NE(log.find("stage=sweep.mark_read_failed"), std::string::npos);
}

TEST_F(OutlookChanges, SweepListsAllFoldersBeforeTheFirstChange) {
  for (int i = 0; i < 3; ++i) add("inbox");
  // A Graph error on the junk folder's listing leaves the inbox unread.
  graph.set_interceptor([](const FakeRequest& r) -> std::optional<FakeResponse> {
    // The inbox is listed before the junk folder. Had its messages been marked at once, three
    // PATCH requests would be in the log by the time this error arrives.
    if (r.path.find("/JunkEmail/") != std::string::npos) return FakeResponse{401, R"({"error":{"code":"x"}})"};
    return std::nullopt;
  });
  auto failed = run_task(ol::sweep_unread(token));
  EXPECT_EQ(failed.error(), "Parse list (JunkEmail): missing field `value`");
  EXPECT_TRUE(graph.requests_matching("PATCH", "/messages/").empty());
}

TEST_F(OutlookChanges, NextLinksAreFollowedOnlyToTheGraphHost) {
  // This server gives a valid empty page, so a link followed to it would not fail by itself; its
  // request count tells whether it was called.
  FakeHttpServer elsewhere([](const FakeRequest&) { return FakeResponse{200, R"({"value":[]})"}; });
  // Three messages at two a page need a second page, so both operations meet a next link.
  graph.set_max_page_size(2);

  struct Case {
    std::string link_base;
    bool followed;
  };
  // An empty base leaves the fake's own links in place; the second case points them at the other
  // server.
  for (const Case& c : {Case{"", true}, Case{elsewhere.base_url(), false}}) {
    SCOPED_TRACE(c.link_base);
    for (int i = 0; i < 3; ++i) add("inbox", "list@news.example");
    graph.set_next_link_base(c.link_base);
    graph.clear_requests();
    // Order matters in the first case: the trash moves the three messages, still unread, to the
    // deleted items, so the sweep finds an empty inbox and counts its three there.
    auto trashed = run_task(ol::trash_from_sender(token, "list@news.example"));
    auto swept = run_task(ol::sweep_unread(token));
    if (c.followed) {
      ASSERT_TRUE(trashed) << trashed.error();
      EXPECT_EQ(*trashed, 3u);
      ASSERT_TRUE(swept) << swept.error();
      EXPECT_EQ(*swept, 3u);
      EXPECT_EQ(graph.requests_matching("GET", "/mailFolders/Inbox/messages").size(), 3u) << "two pages, then one";
    } else {
      ASSERT_FALSE(trashed);
      EXPECT_TRUE(
          trashed.error().starts_with("List from sender: refusing to follow @odata.nextLink to http://127.0.0.1:"))
          << trashed.error();
      ASSERT_FALSE(swept);
      EXPECT_TRUE(swept.error().starts_with("List unread (Inbox): refusing")) << swept.error();
      EXPECT_EQ(elsewhere.request_count(), 0u) << "the bearer token never leaves the Graph host";
      // The first page did list messages, but nothing is moved or marked when the rest of the
      // listing is refused.
      EXPECT_TRUE(graph.requests_matching("POST", "/move").empty());
      EXPECT_TRUE(graph.requests_matching("PATCH", "/messages/").empty());
    }
  }
}

// A refused move fails the pass (the page then says the trash failed for that sender); the
// other messages are moved all the same.
TEST_F(OutlookChanges, TrashFromSenderQuotesTheAddressAndFailsWhenAMoveIsRefused) {
  std::string a = add("inbox", "o'brien@example.com");
  // This address differs from the one asked for in letter case and still matches in the fake, so
  // three messages are found.
  std::string b = add("inbox", "O'Brien@example.com");
  std::string c = add("inbox", "o'brien@example.com");
  add("inbox", "someone@example.com");
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Just the move of b is refused. It lies between a and c, so c arriving in the trash shows
    // that the pass went on after the failure.
    if (r.method == "POST" && r.path.find(b) != std::string::npos)
      return FakeResponse{403, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})"};
    return std::nullopt;
  });
  auto count = run_task(ol::trash_from_sender(token, "o'brien@example.com"));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(),
            "Trash from sender: 1 of 3 messages were not moved: Move failed (deleteditems) 403 Forbidden: "
            R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})");
  EXPECT_EQ(folder_of(a), graph.folder_id("deleteditems"));
  EXPECT_EQ(folder_of(c), graph.folder_id("deleteditems"));
  EXPECT_EQ(folder_of(b), graph.folder_id("inbox"));
  auto list = graph.requests_matching("GET", "/mailFolders/Inbox/messages").at(0);
  // The doubled quote of o'brien appears as %27%27, and the slashes in the property path are
  // encoded too, as %2F.
  EXPECT_EQ(list.target,
            "/v1.0/me/mailFolders/Inbox/messages?$select=id&$top=500"
            "&$filter=from%2FemailAddress%2Faddress%20eq%20%27o%27%27brien%40example.com%27");

  graph.set_interceptor(nullptr);
  // With the refusal lifted, b is the one match left in the inbox, as a and c have already been
  // moved.
  EXPECT_EQ(run_task(ol::trash_from_sender(token, "o'brien@example.com")), 1u);
  graph.clear_requests();
  // No match is a success with a count of zero, and no move is sent.
  EXPECT_EQ(run_task(ol::trash_from_sender(token, "nobody@example.com")), 0u);
  EXPECT_TRUE(graph.requests_matching("POST", "/move").empty());
}

// A listing whose every answer hands out a new next link ends at the listing bound with an
// error, having moved nothing, in bounded time and memory.
TEST_F(OutlookChanges, ANextLinkThatNeverEndsStopsAtTheListingBound) {
  std::atomic<int> pages{0};
  std::string base = graph.base_url();
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Other requests go on to the fake, so a move sent by mistake would be recorded and seen by
    // the last check.
    if (r.method != "GET" || r.path != "/v1.0/me/mailFolders/Inbox/messages") return std::nullopt;
    int n = ++pages;
    // Each page holds one new message and a link with a new token, so neither a repeated link nor
    // a repeated message can end the walk. The links stay on the Graph host and are therefore
    // followed. Doubled braces are fmt's escape for a single one.
    return FakeResponse{200, fmt::format(R"({{"value":[{{"id":"m{}"}}],"@odata.nextLink":"{}/v1.0/me/mailFolders/Inbox/messages?$top=500&$skiptoken={}"}})",
                                         n, base, n)};
  });
  // The bound is ten million messages; lowered here to 100,000.
  set_listed_messages_bound_for_tests(100'000);
  // The bound works on pages, not on messages received: 100,000 / 500 = 200 pages, although these
  // bring just 200 messages.
  auto trashed = run_task(ol::trash_from_sender(token, "list@news.example"));
  // Reset before the ASSERT, which would otherwise return with the lowered bound still set.
  set_listed_messages_bound_for_tests(std::nullopt);
  ASSERT_FALSE(trashed);
  // 100,000 messages at the 500 a page asked for.
  EXPECT_EQ(trashed.error(), "List from sender: the listing did not end after 200 pages (200 messages)");
  EXPECT_EQ(pages.load(), 200);
  EXPECT_TRUE(graph.requests_matching("POST", "/move").empty());
}

// A walk that acts as it lists acts on one round at a time and lists the next from the start:
// a next link followed after a change would skip mail, as the listing shrank meanwhile.
TEST_F(OutlookChanges, LargeWalksActRoundByRoundListingEachFromTheStart) {
  std::set<std::string> ids;
  std::string newest;
  // add() makes each message newer than the last, so newest ends as the id of the most recent one.
  for (int i = 0; i < 600; ++i) ids.insert(newest = add("inbox", "list@news.example"));
  // Checks that a folder was listed twice and that neither listing continued from an earlier one
  // with $skip.
  auto starts_only = [&](const std::string& folder) {
    auto lists = graph.requests_matching("GET", "/mailFolders/" + folder + "/messages");
    EXPECT_EQ(lists.size(), 2u) << "a round of 500, then the 100 left";
    for (auto& r : lists) EXPECT_FALSE(r.query.contains("$skip")) << r.target;
  };

  auto trashed = run_task(ol::trash_from_sender(token, "list@news.example"));
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_EQ(*trashed, 600u);
  starts_only("Inbox");
  std::set<std::string> moved;
  // Inserting the path into a set fails the second time, so this catches a message that is moved
  // twice.
  for (auto& r : graph.requests_matching("POST", "/move")) EXPECT_TRUE(moved.insert(r.path).second) << r.path;
  EXPECT_EQ(moved.size(), 600u);
  for (auto& id : ids) EXPECT_EQ(folder_of(id), graph.folder_id("deleteditems"));

  // A refused mark is dropped (listed again in the next round, it is not tried twice).
  const std::string refused = newest;
  // The refused message is the newest, so it is in the first round. It stays unread and is
  // therefore listed again in the second, with the 100 others.
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "PATCH" && r.path.ends_with(refused)) return FakeResponse{500, R"({"error":{}})"};
    return std::nullopt;
  });
  graph.clear_requests();
  // The trash above left all 600 unread in the deleted items, so the two rounds take place in that
  // folder.
  auto swept = run_task(ol::sweep_unread(token));
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, 599u);
  starts_only("DeletedItems");
  std::set<std::string> marked;
  for (auto& r : graph.requests_matching("PATCH", "/messages/")) EXPECT_TRUE(marked.insert(r.path).second) << r.path;
  // 599 successful marks and one refused make 600 different paths, so the refused one was sent
  // once.
  EXPECT_EQ(marked.size(), 600u);
  for (auto& id : ids) EXPECT_EQ(graph.message(id)->is_read, id != refused) << id;
}

// A server that answers a change with success and does not keep it would have the walk list
// the same message for ever: the run ends with an error instead.
TEST_F(OutlookChanges, AMessageListedAgainAfterItsChangeEndsTheWalk) {
  struct Case {
    std::string name;
    std::string method;  // of the change that is answered and not kept
    std::function<Result<std::uint32_t>()> run;
    // The {} stands for the id of the stuck message, which is known just when the case runs;
    // fmt::runtime allows such a format string.
    std::string error;  // after "{id} is listed again after it was "
  };
  std::vector<Case> cases = {
      {"sweep", "PATCH", [&] { return run_task(ol::sweep_unread(token)); },
       "List unread (Inbox): the listing did not end: {} is listed again after it was marked read"},
      {"trash", "POST", [&] { return run_task(ol::trash_from_sender(token, "list@news.example")); },
       "List from sender: the listing did not end: {} is listed again after it was trashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 600 and the stuck one exceed a round of 500, so a second listing takes place in which it can
    // turn up again. What the sweep case leaves in the inbox does not alter the counts of the
    // trash case.
    for (int i = 0; i < 600; ++i) add("inbox", "list@news.example");
    std::string stuck = add("inbox", "list@news.example");  // the newest: in the first round
    graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
      // The change is answered with 200 here and does not reach the fake, so the message stays as
      // it was.
      if (r.method == c.method && r.path.find(stuck) != std::string::npos) return FakeResponse{200, "{}"};
      return std::nullopt;
    });
    graph.clear_requests();
    auto result = c.run();
    // The interceptor refers to variables of this loop round, so it is removed before they go out
    // of scope, and before an ASSERT that could return early.
    graph.set_interceptor(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format(fmt::runtime(c.error), stuck));
    EXPECT_EQ(graph.requests_matching("GET", "/mailFolders/Inbox/messages").size(), 2u);
    // The repeat is noticed on the second listing, before any of that round is changed.
    EXPECT_EQ(graph.requests_matching(c.method, "/messages/").size(), 500u) << "the first round only";
  }
}

}  // namespace
}  // namespace tovrand::test
