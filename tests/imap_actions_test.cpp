// Message actions (UID resolution, the MOVE and copy/delete roads), the unread sweep, the
// Sent lookup and trash by sender: against Dovecot with and without MOVE/UIDPLUS, and the
// scripted responder where the exact client lines matter.
#include <gtest/gtest.h>

#include <fmt/ranges.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "config/settings.hpp"
#include "imap/imap.hpp"
#include "imap/internal.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "support/dovecot.hpp"
#include "support/imap_responder.hpp"
#include "support/imap_test_log.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;
using namespace tovrand::test;
using imap::UidResolution;

namespace {

// The copy road keeps a note in the data folder: a folder of the tests' own.
class DataFolder : public ::testing::Environment {
 public:
  void SetUp() override { dir_ = std::make_unique<ScopedAppDataDir>(); }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<ScopedAppDataDir> dir_;
};
const auto* const kDataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

std::string message(const std::string& subject, const std::string& message_id = {},
                    const std::string& from = "Alice <alice@example.com>", std::vector<std::string> extra = {}) {
  TestMessage m;
  m.subject = subject;
  m.message_id = message_id;
  m.from = from;
  m.extra_headers = std::move(extra);
  return m.text();
}

// --- Pure rules -----------------------------------------------------------------------

TEST(ImapActionRules, UidResolutionTable) {
  struct Row {
    std::optional<std::uint32_t> supplied, mailbox, uid;
    bool has_id;
    UidResolution expected;
  };
  const std::vector<Row> rows = {
      {7, 7, 42, false, UidResolution::UseSupplied},        // equal validities: trusted, no cross-check
      {7, 7, 42, true, UidResolution::UseSupplied},
      {7, 7, std::nullopt, true, UidResolution::SearchByMessageId},
      {7, 9, 42, true, UidResolution::SearchByMessageId},   // changed validity: the UID means nothing
      {7, 9, std::nullopt, true, UidResolution::SearchByMessageId},
      {7, 9, 42, false, UidResolution::Refuse},
      {7, 7, std::nullopt, false, UidResolution::Refuse},
      {std::nullopt, 9, 42, true, UidResolution::CrossCheck},
      {7, std::nullopt, 42, true, UidResolution::CrossCheck},
      {std::nullopt, std::nullopt, 42, false, UidResolution::Refuse},
      {std::nullopt, 9, std::nullopt, true, UidResolution::SearchByMessageId},
      {std::nullopt, std::nullopt, std::nullopt, false, UidResolution::Refuse},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows[i];
    EXPECT_EQ(imap::plan_uid_resolution(r.supplied, r.mailbox, r.uid, r.has_id), r.expected);
  }
}

TEST(ImapActionRules, SearchMessageIdValidation) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"<abc@example.com>", "\"<abc@example.com>\""},
      {"abc@example.com", "\"<abc@example.com>\""},
      {"<<abc@x>>", "\"<abc@x>\""},
      {"<>", "Message-ID is empty"},
      {"<caf\xc3\xa9@x>", "Message-ID contains non-ASCII characters"},
      {"<a\tb@x>", "Invalid message id: control character U+0009"},
      {"<a\"b@x>", "Message-ID contains characters not allowed in an IMAP search"},
      {"<a\\b@x>", "Message-ID contains characters not allowed in an IMAP search"},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    auto r = imap::validate_search_message_id(in);
    EXPECT_EQ(r ? *r : r.error(), want);
  }
}

TEST(ImapActionRules, SpecialUseDiscovery) {
  using imap::ListEntry;
  using imap::MailboxRole;
  std::vector<ListEntry> marked = {{{"\\HasNoChildren"}, '/', "Spam"},
                                   {{"\\HasNoChildren", "\\Junk"}, '/', "Junk"},
                                   {{"\\Trash"}, '/', "Bin"},
                                   {{"\\sent"}, '/', "Sent"}};
  EXPECT_EQ(imap::discover_role(marked, MailboxRole::Junk), "Junk");
  EXPECT_EQ(imap::discover_role(marked, MailboxRole::Trash), "Bin");
  EXPECT_EQ(imap::discover_role(marked, MailboxRole::Sent), "Sent");  // by fallback name: attributes are exact
  std::vector<ListEntry> plain = {
      {{}, '/', "INBOX"}, {{}, '/', "junk e-mail"}, {{}, '/', "Deleted Items"}, {{}, '/', "Sent Items"}};
  EXPECT_EQ(imap::discover_role(plain, MailboxRole::Junk), "junk e-mail");
  EXPECT_EQ(imap::discover_role(plain, MailboxRole::Trash), "Deleted Items");
  EXPECT_EQ(imap::discover_role(plain, MailboxRole::Sent), "Sent Items");
  EXPECT_EQ(imap::discover_role({{{}, '/', "INBOX"}}, MailboxRole::Junk), std::nullopt);
}

// --- A scripted server that answers by command ---------------------------------------

struct FakeMailbox {
  std::optional<std::uint32_t> uid_validity = 7;
  std::string capability = "IMAP4rev1 MOVE UIDPLUS";
  std::map<std::string, std::string> searches;  // UID SEARCH criteria -> numbers
  // "UID SEARCH UID n" answers n unless n is here or the criteria are in `searches`.
  std::set<std::uint32_t> gone;
  bool move_fails = false;
  bool select_fails_for_junk = false;
  bool seen_refused = false;           // UID STORE ... +FLAGS (\Seen) answers NO
  bool header_search_refused = false;  // UID SEARCH HEADER ... answers NO
  std::uint32_t dest_uid_next = 50;    // STATUS ... (UIDNEXT) of every other mailbox
  bool copy_lost = false;              // UID COPY: the connection ends with no answer
  bool copy_changes_validity = false;  // UID COPY: its answer announces UIDVALIDITY 99
};

ResponderScript fake_server(FakeMailbox box) {
  return [box](ResponderConn& c, int) {
    c.send("* OK ready\r\n");
    try {
      for (;;) {
        std::string line = c.read_line();
        auto sp = line.find(' ');
        std::string tag = line.substr(0, sp), cmd = line.substr(sp + 1);
        if (cmd.starts_with("SELECT")) {
          if (box.select_fails_for_junk && cmd == "SELECT \"Junk\"") {
            c.send(tag + " NO Mailbox is locked\r\n");
            continue;
          }
          c.send("* 10 EXISTS\r\n");
          if (box.uid_validity) c.send(fmt::format("* OK [UIDVALIDITY {}] ok\r\n", *box.uid_validity));
          c.send("* OK [UIDNEXT 100] ok\r\n");
        } else if (cmd == "CAPABILITY") {
          c.send("* CAPABILITY " + box.capability + "\r\n");
        } else if (cmd.starts_with("UID SEARCH HEADER") && box.header_search_refused) {
          c.send(tag + " NO [UNAVAILABLE] Search backend unavailable\r\n");
          continue;
        } else if (cmd.starts_with("UID SEARCH ")) {
          const std::string criteria = cmd.substr(11);
          auto it = box.searches.find(criteria);
          std::string numbers = it == box.searches.end() ? std::string() : " " + it->second;
          if (it == box.searches.end() && criteria.starts_with("UID ") &&
              criteria.find_first_not_of("0123456789", 4) == std::string::npos) {
            auto uid = static_cast<std::uint32_t>(std::stoul(criteria.substr(4)));
            if (!box.gone.count(uid)) numbers = " " + criteria.substr(4);
          }
          c.send("* SEARCH" + numbers + "\r\n");
        } else if (cmd.starts_with("UID STORE") && cmd.ends_with("(\\Seen)") && box.seen_refused) {
          c.send(tag + " NO [SERVERBUG] Flags not stored\r\n");
          continue;
        } else if (cmd.starts_with("UID FETCH ") && cmd.ends_with(" (UID FLAGS)")) {
          // The copy road's presence check: one UID, there unless gone.
          const std::string set = cmd.substr(10, cmd.size() - 10 - 12);
          if (set.find_first_not_of("0123456789") == std::string::npos && !box.gone.count(std::stoul(set)))
            c.send(fmt::format("* 1 FETCH (UID {} FLAGS ())\r\n", set));
        } else if (cmd.starts_with("STATUS ") && cmd.ends_with(" (UIDNEXT)")) {
          c.send(fmt::format("* STATUS {} (UIDNEXT {})\r\n", cmd.substr(7, cmd.size() - 7 - 10), box.dest_uid_next));
        } else if (cmd.starts_with("UID COPY ")) {
          if (box.copy_lost) return;
          if (box.copy_changes_validity) c.send("* OK [UIDVALIDITY 99] ok\r\n");
          // One UID, copied unless gone (COPYUID names what was copied).
          const std::string set = cmd.substr(9, cmd.find(' ', 9) - 9);
          if (set.find_first_not_of("0123456789") == std::string::npos && !box.gone.count(std::stoul(set))) {
            c.send(fmt::format("{} OK [COPYUID 5 {} {}] done\r\n", tag, set, box.dest_uid_next));
            continue;
          }
        } else if (cmd.starts_with("UID MOVE") && box.move_fails) {
          c.send(tag + " NO [CANNOT] Move refused\r\n");
          continue;
        } else if (cmd.starts_with("LIST")) {
          c.send("* LIST (\\HasNoChildren \\Junk) \"/\" Junk\r\n* LIST (\\HasNoChildren \\Trash) \"/\" Trash\r\n");
        } else if (cmd == "LOGOUT") {
          c.send("* BYE bye\r\n");
          c.ok(tag);
          return;
        }
        c.ok(tag);
      }
    } catch (const std::exception&) {
      // The client closed the connection: the normal end of a one-shot operation.
    }
  };
}

std::vector<std::string> commands_after_login(const ImapResponder& server) {
  auto all = server.commands();
  std::vector<std::string> out;
  for (const auto& c : all)
    if (!c.starts_with("LOGIN")) out.push_back(c);
  return out;
}

imap::ActionArgs args_for(std::string action) {
  imap::ActionArgs a;
  a.email = "me@example.com";
  a.password = "pw";
  a.provider = "icloud";
  a.seq = 3;
  a.action = std::move(action);
  return a;
}

// An action on UID 42 of UIDVALIDITY 7, as the page sends it for a message it listed.
imap::ActionArgs trusted_args(std::string action) {
  auto a = args_for(std::move(action));
  a.uid = 42;
  a.uid_validity = 7;
  return a;
}

TEST(ImapActionScripted, TrustedUidIsCheckedThenUsed) {
  ImapResponder server(fake_server({}));
  server.use_in_settings();
  auto a = trusted_args("archive");
  a.mark_as_read = true;
  AppLogCapture log;
  auto r = imap::apply_action(a);
  ASSERT_TRUE(r) << r.error();
  server.wait_finished(1);
  EXPECT_EQ(commands_after_login(server),
            (std::vector<std::string>{"SELECT \"INBOX\"", "CAPABILITY", "UID SEARCH UID 42",
                                      "UID STORE 42 +FLAGS (\\Seen)", "UID MOVE 42 Archive"}));
  EXPECT_EQ(log.stage("action.start"),
            std::vector<std::string>{"[tovrand:imap] stage=action.start account_id=- email=m***@example.com "
                                     "provider=icloud seq=3 uid=Some(42) uid_validity=Some(7) action=archive "
                                     "target_folder=- target_label=- mark_as_read=true"});
  EXPECT_EQ(log.stage("action.uid_check"),
            std::vector<std::string>{
                "[tovrand:imap] stage=action.uid_check account_id=- email=m***@example.com uid=42 present=true"});
  EXPECT_EQ(log.stage("action.done").size(), 1u);
}

// A trusted UID that has left INBOX: MOVE, COPY and STORE of it would answer OK and change
// nothing, so the message is looked for by its Message-ID, and nothing is sent for it when
// that finds nothing either.
TEST(ImapActionScripted, GoneTrustedUidIsLookedUpByMessageId) {
  FakeMailbox box;
  box.gone = {42};
  box.searches["HEADER Message-ID \"<m1@example.com>\""] = "57";
  ImapResponder server(fake_server(box));
  server.use_in_settings();
  AppLogCapture log;
  auto a = trusted_args("trash");
  a.message_id = "<m1@example.com>";
  ASSERT_TRUE(imap::apply_action(a));
  server.wait_finished(1);
  EXPECT_EQ(commands_after_login(server),
            (std::vector<std::string>{"SELECT \"INBOX\"", "CAPABILITY", "UID SEARCH UID 42",
                                      "UID SEARCH HEADER Message-ID \"<m1@example.com>\"",
                                      "UID MOVE 57 \"Deleted Messages\""}));
  EXPECT_NE(log.text().find("stage=action.uid_check account_id=- email=m***@example.com uid=42 present=false"),
            std::string::npos);

  for (auto message_id : {std::optional<std::string>("<gone@example.com>"), std::optional<std::string>()}) {
    auto missing = a;
    missing.message_id = message_id;
    auto r = imap::apply_action(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not locate message in mailbox");
  }
  server.wait_finished(3);
  // Only the first call reached the mailbox-changing commands.
  std::vector<std::string> changing;
  for (const auto& c : server.commands())
    if (c.starts_with("CREATE") || c.starts_with("UID MOVE") || c.starts_with("UID COPY") || c.starts_with("UID STORE"))
      changing.push_back(c);
  EXPECT_EQ(changing, (std::vector<std::string>{"UID MOVE 57 \"Deleted Messages\""}));
}

TEST(ImapActionScripted, ChangedValidityFindsTheMessageByItsId) {
  FakeMailbox box;
  box.uid_validity = 9;
  box.searches["HEADER Message-ID \"<m1@example.com>\""] = "55";
  ImapResponder server(fake_server(box));
  server.use_in_settings();
  auto a = trusted_args("quarantine");
  a.message_id = "m1@example.com";
  a.folder = "Tovrand Quarantine";
  ASSERT_TRUE(imap::apply_action(a));
  server.wait_finished(1);
  EXPECT_EQ(commands_after_login(server),
            (std::vector<std::string>{"SELECT \"INBOX\"", "CAPABILITY", "UID SEARCH HEADER Message-ID \"<m1@example.com>\"",
                                      "UID MOVE 55 \"Tovrand Quarantine\""}));

  // Without a Message-ID nothing can be trusted.
  a.message_id = "   ";
  auto refused = imap::apply_action(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot locate message: no Message-ID and no matching UIDVALIDITY to trust the supplied UID");
}

TEST(ImapActionScripted, CrossCheckWithoutValidity) {
  FakeMailbox box;
  box.uid_validity = std::nullopt;
  box.searches["UID 42 HEADER Message-ID \"<m1@example.com>\""] = "";
  box.searches["HEADER Message-ID \"<m1@example.com>\""] = "60";
  ImapResponder server(fake_server(box));
  server.use_in_settings();
  AppLogCapture log;
  auto a = trusted_args("mark_as_read");
  a.message_id = "<m1@example.com>";
  a.mark_as_read = true;
  ASSERT_TRUE(imap::apply_action(a));
  server.wait_finished(1);
  EXPECT_EQ(commands_after_login(server),
            (std::vector<std::string>{"SELECT \"INBOX\"", "CAPABILITY",
                                      "UID SEARCH UID 42 HEADER Message-ID \"<m1@example.com>\"",
                                      "UID SEARCH HEADER Message-ID \"<m1@example.com>\"",
                                      "UID STORE 60 +FLAGS (\\Seen)"}));
  EXPECT_NE(log.text().find("stage=action.uid_cross_check account_id=- email=m***@example.com uid=42 matched=false"),
            std::string::npos);
  EXPECT_NE(log.text().find("count=1 result=Ok(Some((3, 60)))"), std::string::npos);
}

TEST(ImapActionScripted, RefusalsSendNoSearch) {
  ImapResponder server(fake_server({}));
  server.use_in_settings();
  auto a = args_for("trash");
  a.message_id = "<a\"b@example.com>";
  auto bad = imap::apply_action(a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Cannot locate message: Message-ID contains characters not allowed in an IMAP search");

  auto move = args_for("move_to_folder");
  move.uid = 1;
  move.uid_validity = 7;
  move.folder = "";
  EXPECT_EQ(imap::apply_action(move).error(), "No destination folder specified");
  move.folder.reset();
  EXPECT_EQ(imap::apply_action(move).error(), "No destination folder specified");

  // An action that only reads succeeds and changes nothing.
  auto look = args_for("mark_as_read");
  look.uid = 1;
  look.uid_validity = 7;
  EXPECT_TRUE(imap::apply_action(look));
  server.wait_finished(4);
  for (const auto& c : server.commands()) {
    if (c == "UID SEARCH UID 1") continue;  // the trusted UID is still there
    EXPECT_FALSE(c.starts_with("UID SEARCH")) << c;
    EXPECT_FALSE(c.starts_with("UID STORE")) << c;
    EXPECT_FALSE(c.starts_with("CREATE")) << c;
  }
}

TEST(ImapActionScripted, RefusedMoveFallsBackToCopyAndDelete) {
  FakeMailbox box;
  box.move_fails = true;
  ImapResponder server(fake_server(box));
  server.use_in_settings();
  AppLogCapture log;
  auto a = trusted_args("trash");
  ASSERT_TRUE(imap::apply_action(a));
  server.wait_finished(1);
  EXPECT_EQ(commands_after_login(server),
            (std::vector<std::string>{"SELECT \"INBOX\"", "CAPABILITY", "UID SEARCH UID 42",
                                      "UID MOVE 42 \"Deleted Messages\"", "STATUS \"Deleted Messages\" (UIDNEXT)",
                                      "UID COPY 42 \"Deleted Messages\"",
                                      "UID STORE 42 +FLAGS (\\Deleted)", "UID EXPUNGE 42"}));
  EXPECT_EQ(log.stage("action.move.failed"),
            std::vector<std::string>{"[tovrand:imap] stage=action.move.failed account_id=- email=m***@example.com "
                                     "uid=42 folder=Deleted Messages error=No(\"[CANNOT] Move refused\"); falling "
                                     "back to copy/delete"});
}

// The opening of a scripted session: SELECT with UIDVALIDITY 7 and CAPABILITY with MOVE.
void open_inbox(ResponderConn& c, std::uint32_t validity = 7, std::uint32_t uid_next = 100) {
  c.greet_and_login();
  auto tag = c.expect("SELECT \"INBOX\"");
  c.send(fmt::format("* 10 EXISTS\r\n* OK [UIDVALIDITY {}] ok\r\n* OK [UIDNEXT {}] ok\r\n", validity, uid_next));
  c.ok(tag);
  tag = c.expect("CAPABILITY");
  c.send("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n");
  c.ok(tag);
}

// Reads the client's lines until it closes the connection.
void until_closed(ResponderConn& c) {
  try {
    for (;;) (void)c.read_line();
  } catch (const std::exception&) {
  }
}

// "and mark as read" whose read flag is refused: the message still moves (on either road),
// and the outcome says it was not marked instead of reporting the flag set.
TEST(ImapActionScripted, RefusedReadFlagIsReportedWithTheMove) {
  for (const char* caps : {"IMAP4rev1 MOVE UIDPLUS", "IMAP4rev1 UIDPLUS IDLE"}) {
    SCOPED_TRACE(caps);
    FakeMailbox box;
    box.capability = caps;
    box.seen_refused = true;
    ImapResponder server(fake_server(box));
    server.use_in_settings();
    auto a = trusted_args("archive");
    a.mark_as_read = true;
    imap::HeldConnection held;
    auto out = imap::apply_actions(held, {a});
    held.reset();
    ASSERT_EQ(out.at(0).kind, imap::ActionOutcome::Kind::Done) << out[0].error;
    EXPECT_EQ(out[0].seen_refused, "UID STORE seen: No(\"[SERVERBUG] Flags not stored\")");
    server.wait_finished(1);
    const auto sent = commands_after_login(server);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "UID STORE 42 +FLAGS (\\Seen)"), sent.end());
    // It moved all the same.
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), "UID MOVE 42 Archive") != sent.end() ||
                std::find(sent.begin(), sent.end(), "UID EXPUNGE 42") != sent.end());
  }
}

// A refused Message-ID search is a failure in the server's words, never "not there".
TEST(ImapActionScripted, RefusedSearchIsAFailureNotAMissingMessage) {
  FakeMailbox box;
  box.header_search_refused = true;
  ImapResponder server(fake_server(box));
  server.use_in_settings();
  auto a = args_for("trash");
  a.message_id = "<m1@example.com>";
  auto r = imap::apply_action(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "UID SEARCH failed: No(\"[UNAVAILABLE] Search backend unavailable\")");
}

// The server announces a new UIDVALIDITY on the held connection: the UIDs read under the old
// one are not acted on; a new connection finds the message by its Message-ID.
TEST(ImapActionScripted, ValidityChangeMidSessionActsOnNoOldUid) {
  ImapResponder server([](ResponderConn& c, int n) {
    if (n == 0) {
      open_inbox(c);
      auto tag = c.expect("UID SEARCH UID 42");
      c.send("* SEARCH 42\r\n");
      c.ok(tag);
      c.expect_ok("UID MOVE 42 Archive");
      tag = c.expect("UID SEARCH UID 43");
      c.send("* OK [UIDVALIDITY 9] Mailbox was rebuilt\r\n* SEARCH 43\r\n");
      c.ok(tag);
      until_closed(c);
      return;
    }
    open_inbox(c, 9, 4);
    auto tag = c.expect("UID SEARCH HEADER Message-ID \"<m43@example.com>\"");
    c.send("* SEARCH 3\r\n");
    c.ok(tag);
    c.expect_ok("UID MOVE 3 Archive");
    until_closed(c);
  });
  server.use_in_settings();
  imap::HeldConnection held;
  auto a = trusted_args("archive");
  ASSERT_EQ(imap::apply_actions(held, {a}).at(0).kind, imap::ActionOutcome::Kind::Done);
  a.uid = 43;
  a.message_id = "<m43@example.com>";
  auto second = imap::apply_actions(held, {a});
  auto without_id = a;
  without_id.uid = 44;
  without_id.message_id.reset();
  auto third = imap::apply_actions(held, {without_id});
  held.reset();
  EXPECT_EQ(second.at(0).kind, imap::ActionOutcome::Kind::Done) << second[0].error;
  // Under the new validity a UID of the old one without a Message-ID is refused.
  EXPECT_EQ(third.at(0).error,
            "Cannot locate message: no Message-ID and no matching UIDVALIDITY to trust the supplied UID");
  server.wait_finished(2);
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
  const auto sent = server.commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "UID MOVE 43 Archive"), 0);
}

// INBOX renumbered while the UIDs were checked, on the first connection and again on the
// second: the failure's words start like a missing message's, but the message may well be
// there, so it is not answered as gone.
TEST(ImapActionScripted, RenumberedInboxIsNotGone) {
  ImapResponder server([](ResponderConn& c, int) {
    open_inbox(c);
    auto tag = c.expect("UID SEARCH UID 42");
    c.send("* OK [UIDVALIDITY 9] Mailbox was rebuilt\r\n* SEARCH 42\r\n");
    c.ok(tag);
    until_closed(c);
  });
  server.use_in_settings();
  imap::HeldConnection held;
  auto a = trusted_args("archive");
  auto out = imap::apply_actions(held, {a});
  held.reset();
  ASSERT_EQ(out.at(0).kind, imap::ActionOutcome::Kind::Failed);
  EXPECT_TRUE(out[0].error.starts_with("Could not locate message in mailbox")) << out[0].error;
  EXPECT_FALSE(out[0].gone);
}

// The copy road's note before a COPY whose answer never came, on each road that finds the
// message: it names the destination's UIDNEXT as the server gave it (a message found by its
// Message-ID too), so a later settling looks only at what landed from there. A COPY whose
// answer announces another UIDVALIDITY flags and expunges nothing.
TEST(ImapActionScripted, CopyNoteNamesTheDestinationsUidNextOnEveryRoad) {
  const auto note_file = *app_data_dir() / "imap_copies.json";
  for (bool by_id : {false, true}) {
    SCOPED_TRACE(by_id ? "found by Message-ID" : "trusted UID");
    FakeMailbox box;
    box.capability = "IMAP4rev1 UIDPLUS";
    box.copy_lost = true;
    box.dest_uid_next = 61;
    box.searches["HEADER Message-ID \"<m@example.com>\""] = "42";
    ImapResponder server(fake_server(box));
    server.use_in_settings();
    auto a = args_for("archive");
    a.uid = 42;
    a.uid_validity = by_id ? 6 : 7;
    a.message_id = "<m@example.com>";
    imap::HeldConnection held;
    auto out = imap::apply_actions(held, {a});
    held.reset();
    EXPECT_EQ(out.at(0).kind, imap::ActionOutcome::Kind::Failed);
    auto text = read_file_if_exists(note_file);
    ASSERT_TRUE(text && *text);
    auto note = parse_json_strict(**text);
    ASSERT_TRUE(note) << **text;
    EXPECT_EQ((*note)["me@example.com"][0]["destUidNext"], 61) << **text;
    EXPECT_EQ((*note)["me@example.com"][0]["uids"], Json::array({42})) << **text;
    std::filesystem::remove(note_file);
  }
  FakeMailbox box;
  box.capability = "IMAP4rev1 UIDPLUS";
  box.copy_changes_validity = true;
  ImapResponder server(fake_server(box));
  server.use_in_settings();
  auto a = trusted_args("archive");
  imap::HeldConnection held;
  auto out = imap::apply_actions(held, {a});
  held.reset();
  EXPECT_EQ(out.at(0).kind, imap::ActionOutcome::Kind::Failed);
  EXPECT_NE(out.at(0).error.find("UIDVALIDITY changed"), std::string::npos) << out[0].error;
  server.wait_finished(1);
  for (const auto& line : server.commands()) {
    EXPECT_FALSE(line.starts_with("UID STORE")) << line;
    EXPECT_FALSE(line.starts_with("UID EXPUNGE")) << line;
  }
  std::filesystem::remove(note_file);
}

// The connection goes away before the MOVE is answered: whether it ran is unknown, so the
// action looks again on a new connection and moves only what is still in INBOX. Only the
// UIDs asked for count: a recheck answered with others moves none of them.
TEST(ImapActionScripted, LostMoveAnswerIsLookedAtAgainNotRepeated) {
  struct Row {
    const char* name;
    std::string recheck;  // the new connection's answer to UID SEARCH UID 42
    bool moved_again;
  };
  for (const Row& row : {Row{"the move ran", "", false}, Row{"the move did not run", " 42", true},
                         Row{"ran, and the answer names others", " 7 77 4000", false},
                         Row{"did not run, and the answer names others", " 41 42 43", true}}) {
    SCOPED_TRACE(row.name);
    ImapResponder server([row](ResponderConn& c, int n) {
      open_inbox(c);
      auto tag = c.expect("UID SEARCH UID 42");
      c.send(n == 1 ? "* SEARCH" + row.recheck + "\r\n" : "* SEARCH 42\r\n");
      c.ok(tag);
      if (n == 0) {
        (void)c.expect("UID MOVE 42 Archive");
        c.drop();
        return;
      }
      if (row.moved_again) c.expect_ok("UID MOVE 42 Archive");
      until_closed(c);
    });
    server.use_in_settings();
    auto a = trusted_args("archive");
    auto r = imap::apply_action(a);
    ASSERT_TRUE(r) << r.error();
    server.wait_finished(2);
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    std::vector<std::string> want = {"SELECT \"INBOX\"", "CAPABILITY", "UID SEARCH UID 42", "UID MOVE 42 Archive",
                                     "SELECT \"INBOX\"", "CAPABILITY", "UID SEARCH UID 42"};
    if (row.moved_again) want.push_back("UID MOVE 42 Archive");
    EXPECT_EQ(commands_after_login(server), want);
  }
}

// Trash by sender on a held connection that goes away before its MOVE is answered: the new
// connection looks at what is still in INBOX and moves only that; when INBOX is no longer
// the one the UIDs were read from, nothing more is sent.
TEST(ImapTrashSenderScripted, LostMoveAnswerIsLookedAtAgainNotRepeated) {
  struct Row {
    const char* name;
    std::uint32_t validity_after;
    std::string still;  // the second connection's answer to UID SEARCH UID 5:6
  };
  for (const Row& row : {Row{"the move ran", 7, ""}, Row{"the move did not run", 7, " 5 6"},
                         Row{"only 5 moved", 7, " 6"}, Row{"INBOX was replaced", 8, " 5 6"},
                         // UIDs nobody asked for (another sender's mail) are never moved.
                         Row{"only 5 moved, others named", 7, " 1 6 99"}}) {
    SCOPED_TRACE(row.name);
    ImapResponder server([row](ResponderConn& c, int n) {
      c.greet_and_login();
      try {
        for (;;) {
          std::string line = c.read_line();
          auto sp = line.find(' ');
          std::string tag = line.substr(0, sp), cmd = line.substr(sp + 1);
          if (cmd.starts_with("SELECT")) {
            c.send(fmt::format("* 10 EXISTS\r\n* OK [UIDVALIDITY {}] ok\r\n", n == 0 ? 7 : row.validity_after));
          } else if (cmd.starts_with("UID SEARCH FROM")) {
            c.send("* SEARCH 5 6\r\n");
          } else if (cmd.starts_with("UID FETCH")) {
            const std::string header = "From: News <news@example.com>\r\n\r\n";
            for (std::uint32_t uid : {5u, 6u})
              c.send(fmt::format("* {} FETCH (UID {} BODY[HEADER.FIELDS (FROM)] {{{}}}\r\n{})\r\n", uid - 4, uid,
                                 header.size(), header));
          } else if (cmd == "CAPABILITY") {
            c.send("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n");
          } else if (cmd.starts_with("UID SEARCH UID")) {
            c.send("* SEARCH" + row.still + "\r\n");
          } else if (cmd.starts_with("UID MOVE") && n == 0) {
            c.drop();
            return;
          }
          c.ok(tag);
        }
      } catch (const std::exception&) {
      }
    });
    server.use_in_settings();
    imap::HeldConnection held;
    auto r = imap::trash_from_sender(held, "me@example.com", "pw", "icloud", "news@example.com");
    held.reset();
    server.wait_finished(2);
    const std::string both = imap::join_id_set({5, 6});
    std::vector<std::string> want = {"SELECT \"INBOX\"",
                                     "UID SEARCH FROM \"news@example.com\"",
                                     "UID FETCH " + both + " (UID BODY.PEEK[HEADER.FIELDS (FROM)])",
                                     "CREATE \"Deleted Messages\"",
                                     "CAPABILITY",
                                     "UID MOVE " + both + " \"Deleted Messages\"",
                                     "SELECT \"INBOX\""};
    if (row.validity_after == 7) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, 2u);
      want.push_back("UID SEARCH UID " + both);
      if (!row.still.empty())
        want.push_back("UID MOVE " + (row.still == " 5 6" ? both : std::string("6")) + " \"Deleted Messages\"");
    } else {
      // The connection is gone: the copy road's first command fails and no COPY is sent.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("ConnectionLost"), std::string::npos) << r.error();
    }
    EXPECT_EQ(commands_after_login(server), want);
  }
}

// A batch: one search for the trusted UIDs, one MOVE for those still there; a missing
// destination is made on the server's [TRYCREATE] and the MOVE sent once more.
TEST(ImapActionScripted, BatchSearchesOnceAndMovesOnce) {
  ImapResponder server([](ResponderConn& c, int) {
    open_inbox(c);
    auto tag = c.expect("UID SEARCH UID 5:6,9");
    c.send("* SEARCH 5 9\r\n");
    c.ok(tag);
    tag = c.expect("UID MOVE 5,9 Receipts");
    c.send(tag + " NO [TRYCREATE] Mailbox doesn't exist: Receipts\r\n");
    c.expect_ok("CREATE Receipts");
    c.expect_ok("UID MOVE 5,9 Receipts");
    until_closed(c);
  });
  server.use_in_settings();
  std::vector<imap::ActionArgs> batch;
  for (std::uint32_t uid : {5u, 6u, 9u}) {
    auto a = args_for("move_to_folder");
    a.folder = "Receipts";
    a.uid = uid;
    a.uid_validity = 7;
    batch.push_back(a);
  }
  imap::HeldConnection held;
  auto out = imap::apply_actions(held, batch);
  held.reset();
  ASSERT_EQ(out.size(), 3u);
  using Kind = imap::ActionOutcome::Kind;
  EXPECT_EQ(out[0].kind, Kind::Done);
  EXPECT_EQ(out[1].kind, Kind::Failed);
  EXPECT_EQ(out[1].error, "Could not locate message in mailbox");
  EXPECT_TRUE(out[1].gone);
  EXPECT_FALSE(out[0].gone);
  EXPECT_EQ(out[2].kind, Kind::Done);
  server.wait_finished(1);
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

TEST(ImapSweepScripted, ChunksOfFiveHundredAndFailingJunk) {
  std::vector<std::uint32_t> unseen;
  for (std::uint32_t i = 1; i <= 1234; ++i) unseen.push_back(i * 2);
  FakeMailbox box;
  std::string numbers;
  for (auto u : unseen) numbers += (numbers.empty() ? "" : " ") + std::to_string(u);
  box.searches["UNSEEN"] = numbers;
  box.select_fails_for_junk = true;
  ImapResponder server(fake_server(box));
  server.use_in_settings();
  AppLogCapture log;
  auto r = imap::sweep_unread("me@example.com", "pw");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2468u);  // INBOX and Trash; Junk failed
  server.wait_finished(1);
  std::vector<std::string> stores;
  for (const auto& c : server.commands())
    if (c.starts_with("UID STORE")) stores.push_back(c);
  ASSERT_EQ(stores.size(), 6u);
  auto set = [&](std::size_t from, std::size_t to) {
    return "UID STORE " + imap::join_id_set({unseen.begin() + from, unseen.begin() + to}) + " +FLAGS (\\Seen)";
  };
  EXPECT_EQ(stores[0], set(0, 500));
  EXPECT_EQ(stores[1], set(500, 1000));
  EXPECT_EQ(stores[2], set(1000, 1234));
  EXPECT_EQ(log.stage("sweep.discovery"),
            std::vector<std::string>{"[tovrand:imap] stage=sweep.discovery account_id=- email=m***@example.com "
                                     "junk=Some(\"Junk\") trash=Some(\"Trash\")"});
  EXPECT_EQ(log.stage("sweep.junk.error"),
            std::vector<std::string>{"[tovrand:imap] stage=sweep.junk.error account_id=- email=m***@example.com "
                                     "Junk: SELECT Junk: No(\"Mailbox is locked\")"});
  EXPECT_EQ(log.stage("sweep.trash.marked").size(), 1u);
}

// --- Against Dovecot with MOVE and UIDPLUS --------------------------------------------

class ImapActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Dovecot(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->use_in_settings();
    for (const char* box : {"INBOX", "Archive", "Sent", "Junk", "Trash", "Deleted Messages"}) {
      try {
        server->doveadm(fmt::format("expunge -u test mailbox '{}' all", box));
      } catch (const std::exception&) {
        // not created yet
      }
    }
  }
  std::uint32_t validity() {
    auto conn = imap::connect("test", "pass");
    return *imap::select_inbox(conn->session)->uid_validity;
  }
  imap::ActionArgs args(std::string action, std::uint32_t uid) {
    imap::ActionArgs a;
    a.email = "test";
    a.password = "pass";
    a.provider = "icloud";
    a.seq = 1;
    a.uid = uid;
    a.uid_validity = validity();
    a.action = std::move(action);
    return a;
  }
  static Dovecot* server;
};
Dovecot* ImapActionsTest::server = nullptr;

TEST_F(ImapActionsTest, TrashDependsOnTheProvider) {
  server->save(message("one"));
  server->save(message("two"));
  auto uids = server->uids("INBOX");
  ASSERT_EQ(uids.size(), 2u);
  ASSERT_TRUE(imap::apply_action(args("trash", uids[0])));
  auto other = args("trash", uids[1]);
  other.provider = "imap";
  ASSERT_TRUE(imap::apply_action(other));
  EXPECT_TRUE(server->uids("INBOX").empty());
  EXPECT_EQ(server->uids("Deleted Messages").size(), 1u);
  EXPECT_EQ(server->uids("Trash").size(), 1u);
}

TEST_F(ImapActionsTest, ArchiveReadLabelAndQuarantine) {
  server->save(message("archive me"));
  server->save(message("label me"));
  server->save(message("quarantine me"));
  auto uids = server->uids("INBOX");
  auto archive = args("archive", uids[0]);
  archive.mark_as_read = true;
  ASSERT_TRUE(imap::apply_action(archive));
  auto archived = server->uids("Archive");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_NE(server->flags("Archive", archived[0]).find("\\Seen"), std::string::npos);

  auto label = args("label", uids[1]);
  label.label = "Receipts 2026";
  ASSERT_TRUE(imap::apply_action(label));
  EXPECT_EQ(server->uids("Receipts 2026").size(), 1u);
  EXPECT_EQ(server->uids("INBOX").size(), 2u);  // a label copies

  auto q = args("quarantine", uids[2]);
  q.folder = "Tovrand Quarantine";
  ASSERT_TRUE(imap::apply_action(q));
  EXPECT_EQ(server->uids("Tovrand Quarantine").size(), 1u);
  EXPECT_EQ(server->uids("INBOX"), std::vector<std::uint32_t>{uids[1]});
}

TEST_F(ImapActionsTest, AmbiguousMessageIdChangesNothing) {
  server->save(message("first", "dup@example.com"));
  server->save(message("second", "dup@example.com"));
  server->save(message("single", "one@example.com"));
  auto a = args("archive", 0);
  a.uid.reset();
  a.message_id = "<dup@example.com>";
  auto r = imap::apply_action(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Message-ID search matched 2 messages instead of one; refusing to act on an ambiguous match");
  EXPECT_EQ(server->uids("INBOX").size(), 3u);

  a.message_id = "one@example.com";
  ASSERT_TRUE(imap::apply_action(a));
  EXPECT_EQ(server->uids("INBOX").size(), 2u);
  a.message_id = "missing@example.com";
  EXPECT_EQ(imap::apply_action(a).error(), "Could not locate message in mailbox");
}

// A trusted UID of mail that already left INBOX: archiving it again, trashing it from its
// new place or marking it read answers the locate failure and changes nothing; the same
// message back in INBOX under a new UID is found by its Message-ID.
TEST_F(ImapActionsTest, MailThatLeftInboxIsFoundByMessageIdOrNotAtAll) {
  try {
    server->create_mailbox("Deleted Messages");
  } catch (const std::exception&) {
    // made by an earlier test
  }
  server->save(message("once", "once@example.com"));
  server->save(message("stays", "stays@example.com"));
  const auto uids = server->uids("INBOX");
  auto archive = args("archive", uids[0]);
  archive.message_id = "<once@example.com>";
  ASSERT_TRUE(imap::apply_action(archive));
  ASSERT_EQ(server->uids("Archive").size(), 1u);

  auto trash = archive;
  trash.action = "trash";
  auto read = archive;
  read.action = "mark_as_read";
  read.mark_as_read = true;
  auto read_without_id = read;
  read_without_id.message_id.reset();
  for (const auto* again : {&archive, &trash, &read, &read_without_id}) {
    SCOPED_TRACE(again->action + (again->message_id ? " with id" : " without id"));
    auto r = imap::apply_action(*again);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not locate message in mailbox");
  }
  const auto archived = server->uids("Archive");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(server->flags("Archive", archived[0]).find("\\Seen"), std::string::npos);
  EXPECT_TRUE(server->uids("Deleted Messages").empty());
  EXPECT_EQ(server->uids("INBOX"), std::vector<std::uint32_t>{uids[1]});

  // Another client puts it back: a new UID, the same Message-ID.
  server->doveadm("move -u test INBOX mailbox Archive all");
  ASSERT_EQ(server->uids("INBOX").size(), 2u);
  ASSERT_TRUE(imap::apply_action(trash));
  EXPECT_EQ(server->uids("Deleted Messages").size(), 1u);
  EXPECT_EQ(server->uids("INBOX"), std::vector<std::uint32_t>{uids[1]});
}

TEST_F(ImapActionsTest, SweepMarksInboxJunkAndTrash) {
  server->deliver({message("a"), message("b")});
  server->deliver({message("j")}, "Junk");
  server->deliver({message("t1"), message("t2")}, "Trash");
  server->create_mailbox("Spam");
  server->deliver({message("s")}, "Spam");
  server->deliver({message("read")}, "INBOX", 0, true);
  auto r = imap::sweep_unread("test", "pass");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 5u);
  EXPECT_TRUE(server->uids("INBOX", "unseen").empty());
  EXPECT_EQ(server->uids("Spam", "unseen").size(), 1u);  // Junk carries \Junk: Spam is left alone
}

TEST_F(ImapActionsTest, SentLookupFindsRecipientsAndRediscoversSent) {
  server->deliver({message("first", "sent1@example.com", "test@example.com",
                           {"Cc: Bob <bob@example.com>, carol@example.com"})},
                  "Sent");
  server->deliver({message("copy", "sent1@example.com", "test@example.com", {"Cc: other@example.com"})}, "Sent");
  server->deliver({message("no cc", "sent2@example.com", "test@example.com")}, "Sent");
  server->deliver({"From: test@example.com\r\nMessage-ID: <sent3@example.com>\r\nSubject: x\r\n\r\nbody\r\n"}, "Sent");

  auto r = imap::find_sent_recipients("test", "pass", "<sent1@example.com>", std::string("Gone Away"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sent_mailbox, "Sent");
  ASSERT_TRUE(r->recipients);
  // To first, then Cc; the lowest UID of the two copies is read; each address once.
  EXPECT_EQ(*r->recipients, (std::vector<std::string>{"test@example.com", "bob@example.com", "carol@example.com"}));

  auto no_cc = imap::find_sent_recipients("test", "pass", "sent2@example.com", std::string("Sent"));
  ASSERT_TRUE(no_cc);
  EXPECT_EQ(*no_cc->recipients, std::vector<std::string>{"test@example.com"});
  auto none = imap::find_sent_recipients("test", "pass", "sent3@example.com", std::nullopt);
  ASSERT_TRUE(none);
  ASSERT_TRUE(none->recipients);
  EXPECT_TRUE(none->recipients->empty());
  auto missing = imap::find_sent_recipients("test", "pass", "nope@example.com", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->recipients);
  EXPECT_EQ(imap::find_sent_recipients("test", "pass", "<>", std::nullopt).error(), "Message-ID is empty");
}

TEST_F(ImapActionsTest, TrashFromSenderTakesOnlyThatSender) {
  server->save(message("n1", "", "News <news@example.com>"));
  server->save(message("n2", "", "NEWS@example.com"));
  server->save(message("other", "", "Other News <othernews@example.com>"));
  server->save(message("friend", "", "friend@example.org"));
  auto r = imap::trash_from_sender("test", "pass", "icloud", "news@example.com");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(server->uids("INBOX").size(), 2u);
  EXPECT_EQ(server->uids("Deleted Messages").size(), 2u);
  EXPECT_EQ(server->uids("INBOX", "from othernews@example.com").size(), 1u);

  auto none = imap::trash_from_sender("test", "pass", "icloud", "nobody@example.com");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(imap::trash_from_sender("test", "pass", "icloud", "a\x01@example.com").error(),
            "Invalid sender address: control character U+0001");
}

// --- Against Dovecot without IDLE, MOVE, UIDPLUS or SPECIAL-USE attributes -----------

class ImapPlainServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Dovecot(DovecotOptions{capability_without_idle_move_uidplus(), false});
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->use_in_settings();
    server->doveadm("expunge -u test mailbox INBOX all");
    try {
      // Made by the actions of earlier tests; it would win over "Deleted Items" as a fallback name.
      server->doveadm("mailbox delete -u test 'Deleted Messages'");
    } catch (const std::exception&) {
    }
  }
  static Dovecot* server;
};
Dovecot* ImapPlainServerTest::server = nullptr;

TEST_F(ImapPlainServerTest, CopyDeleteLeavesOtherClientsDeletionsAlone) {
  server->save(message("mine", "mine@example.com"));
  server->save(message("theirs"));
  server->save(message("next", "next@example.com"));
  auto uids = server->uids("INBOX");
  // Another client flagged "theirs" \Deleted and has not expunged it yet.
  server->doveadm(fmt::format("flags add -u test '\\Deleted' mailbox INBOX uid {}", uids[1]));

  imap::ActionArgs a;
  a.email = "test";
  a.password = "pass";
  a.provider = "icloud";
  a.action = "archive";
  a.message_id = "mine@example.com";
  AppLogCapture log;
  ASSERT_TRUE(imap::apply_action(a));
  EXPECT_EQ(server->uids("Archive").size(), 1u);
  EXPECT_EQ(server->uids("INBOX").size(), 3u);  // nothing expunged: "theirs" would have gone too
  EXPECT_NE(server->flags("INBOX", uids[0]).find("\\Deleted"), std::string::npos);
  EXPECT_EQ(log.stage("action.expunge.skipped").size(), 1u);

  // Once only our own messages carry \Deleted, the EXPUNGE runs. The first one's note stayed
  // while it was left flagged: its copy is found in Archive and INBOX's goes too.
  server->doveadm(fmt::format("flags remove -u test '\\Deleted' mailbox INBOX uid {}", uids[1]));
  a.message_id = "next@example.com";
  ASSERT_TRUE(imap::apply_action(a));
  EXPECT_EQ(server->uids("INBOX"), (std::vector<std::uint32_t>{uids[1]}));
  EXPECT_EQ(server->uids("Archive").size(), 2u);
}

// Without MOVE a gone UID would take the copy and delete road: COPY, STORE and EXPUNGE of
// a missing UID all answer OK.
TEST_F(ImapPlainServerTest, ArchiveTwiceFailsTheSecondTime) {
  server->save(message("once", "once@example.com"));
  auto conn = imap::connect("test", "pass");
  ASSERT_TRUE(conn) << conn.error();
  imap::ActionArgs a;
  a.email = "test";
  a.password = "pass";
  a.provider = "icloud";
  a.action = "archive";
  a.uid = server->uids("INBOX").at(0);
  a.uid_validity = imap::select_inbox(conn->session)->uid_validity;
  a.message_id = "once@example.com";
  const auto before = server->uids("Archive").size();  // earlier tests archive too
  ASSERT_TRUE(imap::apply_action(a));
  EXPECT_TRUE(server->uids("INBOX").empty());
  auto again = imap::apply_action(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Could not locate message in mailbox");
  a.action = "mark_as_read";
  a.mark_as_read = true;
  EXPECT_EQ(imap::apply_action(a).error(), "Could not locate message in mailbox");
  const auto archived = server->uids("Archive");
  ASSERT_EQ(archived.size(), before + 1);
  EXPECT_EQ(server->flags("Archive", archived.back()).find("\\Seen"), std::string::npos);
}

TEST_F(ImapPlainServerTest, TrashFromSenderWithOneExpungeAtTheEnd) {
  server->save(message("n1", "", "news@example.com"));
  server->save(message("n2", "", "news@example.com"));
  server->save(message("keep", "", "othernews@example.com"));
  auto r = imap::trash_from_sender("test", "pass", "icloud", "news@example.com");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(server->uids("INBOX").size(), 1u);
  EXPECT_EQ(server->uids("Deleted Messages").size(), 2u);
}

// One held connection on a server without MOVE and UIDPLUS: an action (copy and delete),
// trash by sender (one EXPUNGE at the end) and the sweep, with one login.
TEST_F(ImapPlainServerTest, HeldConnectionServesActionTrashAndSweep) {
  server->save(message("keep", "<keep@example.com>"));
  server->save(message("arch", "<arch@example.com>"));
  server->save(message("n1", "", "news@example.com"));
  server->save(message("n2", "", "news@example.com"));
  auto logins = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = server->log_text().find("Login: user=<test>", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const auto before = logins();
  imap::HeldConnection held;
  imap::ActionArgs a;
  a.email = "test";
  a.password = "pass";
  a.provider = "icloud";
  a.action = "archive";
  a.message_id = "<arch@example.com>";
  auto out = imap::apply_actions(held, {a});
  ASSERT_EQ(out.at(0).kind, imap::ActionOutcome::Kind::Done) << out[0].error;
  auto trashed = imap::trash_from_sender(held, "test", "pass", "icloud", "news@example.com");
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_EQ(*trashed, 2u);
  auto swept = imap::sweep_unread(held, "test", "pass");
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, 3u);  // "keep" in INBOX and the two just trashed (found by fallback name)
  ASSERT_TRUE(held.conn.session.is_open());
  held.reset();
  EXPECT_EQ(logins() - before, 1u);
  EXPECT_EQ(server->uids("INBOX").size(), 1u);
  EXPECT_TRUE(server->uids("INBOX", "deleted").empty());
  EXPECT_EQ(server->uids("Deleted Messages").size(), 2u);
}

TEST_F(ImapPlainServerTest, SweepFindsMailboxesByFallbackName) {
  server->create_mailbox("junk e-mail");
  server->create_mailbox("Deleted Items");
  server->deliver({message("j")}, "junk e-mail");
  server->deliver({message("d1"), message("d2")}, "Deleted Items");
  server->deliver({message("i")});
  AppLogCapture log;
  auto r = imap::sweep_unread("test", "pass");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 4u);
  EXPECT_NE(log.text().find("junk=Some(\"junk e-mail\") trash=Some(\"Deleted Items\")"), std::string::npos);
}

// --- Against Dovecot as iCloud's server answers: no MOVE, no special-use attributes ----

class IcloudServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto options = DovecotOptions::icloud();
    options.record_wire = true;
    server = new Dovecot(options);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->use_in_settings();
    for (const char* box : {"INBOX", "Archive", "Deleted Messages"})
      server->doveadm(fmt::format("expunge -u test mailbox '{}' all", box));
  }
  static std::uint32_t validity() {
    auto conn = imap::connect("test", "pass");
    return *imap::select_inbox(conn->session)->uid_validity;
  }
  static imap::ActionArgs archive(std::uint32_t uid, std::uint32_t v, std::string message_id = {}) {
    imap::ActionArgs a;
    a.email = "test";
    a.password = "pass";
    a.provider = "icloud";
    a.action = "archive";
    a.uid = uid;
    a.uid_validity = v;
    if (!message_id.empty()) a.message_id = message_id;
    return a;
  }
  // Every client line sent in the sessions that began after `sessions_before`.
  static std::vector<std::string> wire_since(std::size_t lines_before) {
    auto all = server->wire_commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(lines_before, all.size())), all.end()};
  }
  static std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  static Dovecot* server;
};
Dovecot* IcloudServerTest::server = nullptr;

TEST_F(IcloudServerTest, AnswersAsICloudDoes) {
  auto conn = imap::connect("test", "pass");
  ASSERT_TRUE(conn) << conn.error();
  auto caps = conn->session.capability();
  ASSERT_TRUE(caps);
  EXPECT_FALSE(imap::supports_move(*caps));
  EXPECT_FALSE(imap::has_capability(*caps, "SPECIAL-USE"));
  EXPECT_TRUE(imap::supports_uidplus(*caps));
  EXPECT_TRUE(imap::has_capability(*caps, "IDLE"));
  auto list = conn->session.list("\"\"", "*");
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (const auto& e : *list) {
    names.insert(e.name);
    for (const auto& attr : e.attributes)
      for (const char* use : {"\\Archive", "\\Trash", "\\Junk", "\\Sent", "\\Drafts"})
        EXPECT_NE(attr, use) << e.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"INBOX", "Archive", "Deleted Messages", "Junk", "Sent Messages", "Drafts"}));
}

// A message without a Message-ID that arrives after the held connection selected INBOX is
// found by its UID: the server's news is taken in within the same round trip as the search.
TEST_F(IcloudServerTest, NewMailWithoutMessageIdIsFoundByItsUid) {
  server->save(message("first", "first@example.com"));
  const auto v = validity();
  const auto lines_before = server->wire_commands().size();
  const auto sessions_before = server->wire_sessions();
  imap::HeldConnection held;
  auto first = imap::apply_actions(held, {archive(server->uids("INBOX").at(0), v)});
  ASSERT_EQ(first.at(0).kind, imap::ActionOutcome::Kind::Done) << first[0].error;

  server->save(message("cold pitch"));  // no Message-ID
  const auto uid = server->uids("INBOX").at(0);
  AppLogCapture log;
  auto late = archive(uid, v);
  late.mark_as_read = true;
  auto out = imap::apply_actions(held, {late});
  held.reset();
  ASSERT_EQ(out.at(0).kind, imap::ActionOutcome::Kind::Done) << out[0].error << "\n" << log.text() << fmt::format("{}", fmt::join(wire_since(lines_before), "\n"));
  EXPECT_TRUE(server->uids("INBOX").empty());
  ASSERT_EQ(server->uids("Archive").size(), 2u);
  EXPECT_NE(server->flags("Archive", server->uids("Archive").back()).find("\\Seen"), std::string::npos);
  server->wait_sessions_ended();
  EXPECT_EQ(server->wire_sessions() - sessions_before, 1u);  // one login
  const auto sent = wire_since(lines_before);
  EXPECT_EQ(count_prefix(sent, "UID SEARCH HEADER"), 0u);
  EXPECT_EQ(count_prefix(sent, "UID MOVE"), 0u);  // never offered, never sent
}

// What an earlier run left when it was stopped is finished, never copied again: a noted
// message it copied and flagged is expunged once its copy is found; one whose noted COPY
// landed before the flag is found in the destination and flagged and expunged. A message
// another client flagged \Deleted is not taken for one of ours.
TEST_F(IcloudServerTest, WhatAStoppedRunLeftIsFinishedNotCopiedAgain) {
  for (const char* id : {"a@example.com", "b@example.com", "c@example.com", "d@example.com"})
    server->save(message(id, id));
  server->save(message("n1", "n1@example.com", "news@example.com"));
  server->save(message("n2", "n2@example.com", "news@example.com"));
  server->save(message("n3", "n3@example.com", "news@example.com"));
  const auto uids = server->uids("INBOX");
  const auto v = validity();
  auto uid_next = [&](const std::string& box) {
    auto out = server->doveadm(fmt::format("-f flow mailbox status -u test uidnext '{}'", box));
    return std::stoul(out.substr(out.find("uidnext=") + 8));
  };
  // The notes of COPYs in flight, as the program writes them before sending each COPY.
  Json notes = Json::array();
  auto note_copy = [&](const std::string& dest, std::uint32_t uid, unsigned long dest_next) {
    notes.push_back({{"validity", v}, {"dest", dest}, {"uids", {uid}}, {"destUidNext", dest_next}});
    std::ofstream(*app_data_dir() / "imap_copies.json") << Json{{"test", notes}}.dump();
  };
  // Stopped between the flag and the expunge: a copy, and the copied keyword on INBOX's.
  note_copy("Archive", uids[0], uid_next("Archive"));
  server->doveadm(fmt::format("copy -u test Archive mailbox INBOX uid {}", uids[0]));
  server->doveadm(fmt::format("flags add -u test '\\Deleted {}' mailbox INBOX uid {}", "$TovrandCopied", uids[0]));
  server->doveadm(fmt::format("flags add -u test '\\Deleted' mailbox INBOX uid {}", uids[1]));  // another client
  note_copy("Deleted Messages", uids[4], uid_next("Deleted Messages"));
  server->doveadm(fmt::format("copy -u test 'Deleted Messages' mailbox INBOX uid {}", uids[4]));
  server->doveadm(fmt::format("flags add -u test '\\Deleted {}' mailbox INBOX uid {}", "$TovrandCopied", uids[4]));
  // Stopped after the COPY landed, before the flag.
  note_copy("Archive", uids[3], uid_next("Archive"));
  server->doveadm(fmt::format("copy -u test Archive mailbox INBOX uid {}", uids[3]));

  const auto lines_before = server->wire_commands().size();
  imap::HeldConnection held;
  auto out = imap::apply_actions(held, {archive(uids[0], v), archive(uids[1], v), archive(uids[2], v)});
  for (const auto& o : out) EXPECT_EQ(o.kind, imap::ActionOutcome::Kind::Done) << o.error;
  note_copy("Deleted Messages", uids[5], uid_next("Deleted Messages"));
  server->doveadm(fmt::format("copy -u test 'Deleted Messages' mailbox INBOX uid {}", uids[5]));
  auto trashed = imap::trash_from_sender(held, "test", "pass", "icloud", "news@example.com");
  held.reset();
  ASSERT_TRUE(trashed) << trashed.error();

  EXPECT_TRUE(server->uids("INBOX").empty());
  server->wait_sessions_ended();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(server->message_ids("Archive")),
            (std::vector<std::string>{"<a@example.com>", "<b@example.com>", "<c@example.com>", "<d@example.com>"}));
  EXPECT_EQ(sorted(server->message_ids("Deleted Messages")),
            (std::vector<std::string>{"<n1@example.com>", "<n2@example.com>", "<n3@example.com>"}));
  for (const auto& line : wire_since(lines_before)) {
    if (!line.starts_with("UID COPY")) continue;
    for (auto left : {uids[0], uids[3], uids[4], uids[5]}) {
      EXPECT_EQ(line.find(std::to_string(left)), std::string::npos) << line;
    }
  }
}

// A note a stopped run left, in each state the settling meets. Every case: no message is
// lost, none is expunged without its copy in the destination, and the account's next
// actions are done (an unrelated message archived beside it).
TEST_F(IcloudServerTest, CopyNotesNeverBlockTheAccountNorLoseAMessage) {
  const auto note_file = *app_data_dir() / "imap_copies.json";
  auto uid_next = [&](const std::string& box) {
    auto out = server->doveadm(fmt::format("-f flow mailbox status -u test uidnext '{}'", box));
    return static_cast<std::uint32_t>(std::stoul(out.substr(out.find("uidnext=") + 8)));
  };
  auto mailbox_dir = [&](const std::string& box) {
    return server->config().parent_path() / "home" / "test" / "Maildir" / ("." + box);
  };
  // A mailbox the server lists but cannot open (its mail processes run as another user).
  auto break_mailbox = [](const std::filesystem::path& dir) {
    std::filesystem::permissions(dir, std::filesystem::perms::none);
  };
  auto mend_mailbox = [](const std::filesystem::path& dir) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  };
  auto drop_receipts = [&] {
    try {
      server->doveadm("mailbox delete -u test -s Receipts");
    } catch (const std::exception&) {
      // not there
    }
  };
  auto noted = [&] {
    auto text = read_file_if_exists(note_file);
    if (!text || !*text) return false;
    auto all = parse_json_strict(**text);
    return all && all->contains("test") && !(*all)["test"].empty();
  };
  const auto v = validity();
  auto write_note = [&](const std::string& dest, std::uint32_t uid, std::uint32_t dest_next) {
    Json note = {{"test", Json::array({{{"validity", v}, {"dest", dest}, {"uids", {uid}}, {"destUidNext", dest_next},
                                        {"action", "move_to_folder"}}})}};
    std::ofstream(note_file) << note.dump();
  };
  struct Case {
    const char* name;
    // Sets up the stopped run's leftovers for message `m`; returns the note's destination.
    std::function<void(std::uint32_t m)> setup;
    imap::ActionOutcome::Kind first;      // the archive of m in the first batch
    std::map<std::string, int> where;     // where m's Message-ID is, how many times, after it
    bool note_kept;                       // after the first batch
    std::size_t dropped;                  // notes said dropped in Diagnostics
  };
  const std::vector<Case> cases = {
      {"destination gone", [&](std::uint32_t m) { write_note("Receipts", m, 1); },
       imap::ActionOutcome::Kind::Done, {{"Archive", 1}}, false, 1},
      {"destination unreadable",
       [&](std::uint32_t m) {
         server->create_mailbox("Receipts");
         write_note("Receipts", m, uid_next("Receipts"));
         server->doveadm(fmt::format("copy -u test Receipts mailbox INBOX uid {}", m));
         break_mailbox(mailbox_dir("Receipts"));
       },
       imap::ActionOutcome::Kind::Failed, {{"INBOX", 1}, {"Receipts", 1}}, true, 0},
      {"planted keyword, no note",
       [&](std::uint32_t m) {
         server->doveadm(fmt::format("flags add -u test '\\Deleted $TovrandCopied' mailbox INBOX uid {}", m));
       },
       imap::ActionOutcome::Kind::Done, {{"Archive", 1}}, false, 0},
      {"planted keyword, noted, no copy",
       [&](std::uint32_t m) {
         write_note("Archive", m, uid_next("Archive"));
         server->doveadm(fmt::format("flags add -u test '\\Deleted $TovrandCopied' mailbox INBOX uid {}", m));
       },
       imap::ActionOutcome::Kind::Done, {{"Archive", 1}}, false, 0},
      {"the user's own older duplicate in Archive",
       [&](std::uint32_t m) {
         server->doveadm(fmt::format("copy -u test Archive mailbox INBOX uid {}", m));
         write_note("Archive", m, uid_next("Archive"));
       },
       imap::ActionOutcome::Kind::Done, {{"Archive", 2}}, false, 0},
      {"copy landed, stopped before the flag",
       [&](std::uint32_t m) {
         write_note("Archive", m, uid_next("Archive"));
         server->doveadm(fmt::format("copy -u test Archive mailbox INBOX uid {}", m));
       },
       imap::ActionOutcome::Kind::Done, {{"Archive", 1}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    drop_receipts();
    std::filesystem::remove(note_file);
    (void)imap::take_dropped_copies("test");
    server->save(message("mine", "m@example.com"));
    server->save(message("other", "o@example.com"));
    const auto uids = server->uids("INBOX");
    c.setup(uids[0]);
    imap::HeldConnection held;
    auto out = imap::apply_actions(held, {archive(uids[0], v, "<m@example.com>"), archive(uids[1], v)});
    held.reset();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, c.first) << out[0].error;
    EXPECT_EQ(out[1].kind, imap::ActionOutcome::Kind::Done) << out[1].error;
    std::map<std::string, int> where;
    for (const char* box : {"INBOX", "Archive", "Receipts"}) {
      if (std::string(box) == "Receipts" && c.first == imap::ActionOutcome::Kind::Failed)
        mend_mailbox(mailbox_dir("Receipts"));
      auto ids = std::string(box) == "Receipts" && !std::filesystem::exists(mailbox_dir("Receipts"))
                     ? std::vector<std::string>{}
                     : server->message_ids(box);
      for (const auto& id : ids)
        if (id == "<m@example.com>") ++where[box];
    }
    EXPECT_EQ(where, c.where);
    EXPECT_EQ(server->message_ids("Archive").size(), static_cast<std::size_t>(c.where.count("Archive") ? c.where.at("Archive") : 0) + 1u);
    EXPECT_EQ(noted(), c.note_kept);
    EXPECT_EQ(imap::take_dropped_copies("test").size(), c.dropped);
    if (c.note_kept) {
      // Readable again: the next use settles it (the copy is found in Receipts and INBOX's
      // is expunged), and the archive of that message finds it gone.
      imap::HeldConnection again;
      auto next = imap::apply_actions(again, {archive(uids[0], v, "<m@example.com>")});
      again.reset();
      EXPECT_EQ(next.at(0).error, "Could not locate message in mailbox");
      EXPECT_TRUE(server->message_ids("INBOX").empty());
      EXPECT_EQ(server->message_ids("Receipts"), std::vector<std::string>{"<m@example.com>"});
      EXPECT_FALSE(noted());
    }
    drop_receipts();
  }
  std::filesystem::remove(note_file);
}

// A note that cannot be written stops its COPY: the action fails with the reason and the
// message stays where it was.
TEST_F(IcloudServerTest, CopyWithoutItsNoteIsNotSent) {
  server->save(message("mine", "m@example.com"));
  const auto uid = server->uids("INBOX").at(0);
  const auto v = validity();
  // A folder where the note file goes: the note cannot be written.
  const auto note_file = *app_data_dir() / "imap_copies.json";
  std::filesystem::remove(note_file);
  std::filesystem::create_directories(note_file / "in the way");
  const auto lines_before = server->wire_commands().size();
  imap::HeldConnection held;
  auto out = imap::apply_actions(held, {archive(uid, v)});
  held.reset();
  std::filesystem::remove_all(note_file);
  EXPECT_EQ(out.at(0).kind, imap::ActionOutcome::Kind::Failed);
  EXPECT_TRUE(out.at(0).error.starts_with("Could not note the copy to Archive before sending it: ")) << out[0].error;
  EXPECT_EQ(server->message_ids("INBOX"), std::vector<std::string>{"<m@example.com>"});
  EXPECT_TRUE(server->message_ids("Archive").empty());
  server->wait_sessions_ended();
  EXPECT_EQ(count_prefix(wire_since(lines_before), "UID COPY"), 0u);
}

// The program is killed at random points of a 1,000-message apply, then applies again:
// every message ends in exactly one mailbox, once, checked by the server's own tool.
TEST_F(IcloudServerTest, KillsDuringAnApplyLeaveEveryMessageInOneMailbox) {
  constexpr int kMessages = 1000;
  std::vector<std::string> batch;
  for (int i = 0; i < kMessages; ++i) batch.push_back(message("k", fmt::format("k{}@example.com", i)));
  server->deliver(batch);
  const auto uids = server->uids("INBOX");
  ASSERT_EQ(uids.size(), static_cast<std::size_t>(kMessages));
  const auto v = validity();
  std::vector<imap::ActionArgs> all;
  for (std::size_t i = 0; i < uids.size(); ++i) all.push_back(archive(uids[i], v));
  auto apply_all = [&](std::vector<imap::ActionOutcome>* outcomes) {
    imap::HeldConnection held;
    for (std::size_t at = 0; at < all.size(); at += 64) {
      std::vector<imap::ActionArgs> part(all.begin() + static_cast<std::ptrdiff_t>(at),
                                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 64)));
      auto out = imap::apply_actions(held, part);
      if (outcomes) outcomes->insert(outcomes->end(), out.begin(), out.end());
    }
  };
  const auto seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  for (int kill = 0; kill < 4; ++kill) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      apply_all(nullptr);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 250)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::vector<imap::ActionOutcome> outcomes;
  apply_all(&outcomes);
  ASSERT_EQ(outcomes.size(), all.size());
  for (const auto& o : outcomes) {
    if (o.kind != imap::ActionOutcome::Kind::Done) {
      EXPECT_EQ(o.error, "Could not locate message in mailbox");
    }
  }

  EXPECT_TRUE(server->message_ids("INBOX").empty());
  std::map<std::string, int> seen;
  for (const auto& id : server->message_ids("Archive")) ++seen[id];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// A server's COPYUID is read pair by pair, in the order written, and a line naming more UIDs
// than any COPY of ours holds is no answer: it is refused before it is spelled out.
TEST(CopyUidAnswer, IsReadInOrderAndBoundedWhateverItRepeats) {
  auto read = imap::parse_copyuid("A7 OK [COPYUID 9 3:5,8 20,12:10] Copy completed");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dest_validity, 9u);
  EXPECT_EQ(read->pairs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 20}, {4, 12}, {5, 11}, {8, 10}}));
  std::string ranges = "1:900000";
  for (int i = 0; i < 200; ++i) ranges += ",1:900000";
  EXPECT_FALSE(imap::parse_copyuid("A7 OK [COPYUID 9 " + ranges + " " + ranges + "] Copy completed"));
}

}  // namespace
