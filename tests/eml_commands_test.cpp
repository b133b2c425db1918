// Opening .eml files for the page: the checks and texts of `read_file`, and the Apple Mail
// path of `get_apple_mail_eml` driven by a stand-in runner script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mail/eml_commands.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tovrand;

namespace {

// Binary mode and a plain stream insert keep CRLF pairs, NULs and bytes above 0x7F exactly as a
// test spells them. An existing file is truncated, so a loop can reuse one name. The stream closes
// on return, so the bytes are in the file before a command opens it.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// Goes through the command by name, so the JSON argument and reply are covered too. On success
// `value` is the message text; on refusal it is the error text, which is why tests compare the
// same field in both cases.
test::Reply read_file(test::HeadlessApp& app, const fs::path& p) { return app.call("read_file", Json{{"path", p.string()}}); }

}  // namespace

// The page parses the text the records are built from: header bytes that are not UTF-8 are
// read in the message's charset (else windows-1252), a Q-word's raw bytes become escapes its
// own charset decodes, and the body's invalid bytes are replaced.
TEST(ReadFile, ReturnsTheMessageTextTheRecordsAreBuiltFrom) {
  test::HeadlessApp app;
  test::TempDir dir;
  struct Case {
    std::string bytes, text;
  };
  // In the first row the UTF-8 subject stays as it is, while 0xFF 0x80 on the next line is read as
  // windows-1252: U+00FF and the euro sign. In the second, 0xF6 is Greek phi in iso-8859-7, yet
  // body byte 0xE1 becomes U+FFFD although the charset is declared. In the third, the raw 0xF6
  // turns into the escape =F6.
  const Case cases[] = {
      {"Subject: caf\xc3\xa9\r\nX: \xff\x80\r\n\r\nBody \xff\r\n", "Subject: caf\xc3\xa9\r\nX: \xc3\xbf\xe2\x82\xac\r\n\r\nBody \xef\xbf\xbd\r\n"},
      {"Subject: Fr\xf6sche\r\nContent-Type: text/plain; charset=iso-8859-7\r\n\r\n\xe1",
       "Subject: Fr\xcf\x86sche\r\nContent-Type: text/plain; charset=iso-8859-7\r\n\r\n\xef\xbf\xbd"},
      {"Subject: =?iso-8859-1?Q?Fr\xf6sche?=\r\n\r\n", "Subject: =?iso-8859-1?Q?Fr=F6sche?=\r\n\r\n"},
      {"Subject: ok\r\n\r\n\xc3\xa9", "Subject: ok\r\n\r\n\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // The capital extension is deliberate: the check must accept .EML as well as .eml.
    write_bytes(dir / "Message.EML", c.bytes);
    auto r = read_file(app, dir / "Message.EML");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.get<std::string>(), c.text);
  }
}

TEST(ReadFile, RefusesOtherExtensions) {
  test::HeadlessApp app;
  test::TempDir dir;
  // Each file is really created, so a refusal can only come from the name. ".eml" is a bare dot
  // file without an extension by std::filesystem's rules, and in "a.eml.txt" just the last suffix
  // counts.
  for (const char* name : {"a.emlx", "a.txt", "noextension", ".eml", "a.eml.txt"}) {
    write_bytes(dir / name, "From: a@example.com\r\n\r\n");
    auto r = read_file(app, dir / name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, "Only .eml files can be opened here.") << name;
  }
}

TEST(ReadFile, FoldersLinksAndMissingFiles) {
  test::HeadlessApp app;
  test::TempDir dir;
  fs::create_directory(dir / "folder.eml");
  write_bytes(dir / "real.eml", "From: a@example.com\n\nHi");
  fs::create_symlink(dir / "real.eml", dir / "link.eml");
  // A link is judged by what it points to: this one must be refused like the folder itself, while
  // link.eml opens the message behind it.
  fs::create_directory_symlink(dir / "folder.eml", dir / "dirlink.eml");
  fs::create_symlink(dir / "gone.eml", dir / "dangling.eml");

  EXPECT_EQ(read_file(app, dir / "folder.eml").value, "Not a regular file.");
  EXPECT_EQ(read_file(app, dir / "dirlink.eml").value, "Not a regular file.");
  auto linked = read_file(app, dir / "link.eml");
  EXPECT_TRUE(linked.ok);
  EXPECT_EQ(linked.value, "From: a@example.com\n\nHi");
  // The operating system's own text, not one of the fixed messages.
  EXPECT_EQ(read_file(app, dir / "missing.eml").value, "No such file or directory");
  // The dangling link exists as a directory entry, but following it finds nothing, so it reads
  // like a missing file.
  EXPECT_EQ(read_file(app, dir / "dangling.eml").value, "No such file or directory");
}

TEST(ReadFile, UnreadableFileGivesTheSystemText) {
  // Root ignores permission bits, so the open would succeed and the expected text would never
  // come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::HeadlessApp app;
  test::TempDir dir;
  write_bytes(dir / "locked.eml", "x");
  fs::permissions(dir / "locked.eml", fs::perms::none);
  EXPECT_EQ(read_file(app, dir / "locked.eml").value, "Permission denied");
}

TEST(ReadFile, FiftyMebibytesIsTheLimit) {
  test::HeadlessApp app;
  test::TempDir dir;
  write_bytes(dir / "edge.eml", "");
  // Growing the file this way fills it with zero bytes without the test having to write 50 MiB.
  fs::resize_file(dir / "edge.eml", kMaxEmlFileBytes);
  // Read directly: carrying 50 MiB through the JSON reply only costs time here.
  auto edge = read_eml_file(dir / "edge.eml");
  ASSERT_TRUE(edge.has_value());
  // NUL is valid UTF-8, so nothing is replaced by a longer sequence and the text keeps the file's
  // exact length. The limit itself is still accepted; one byte more is refused below.
  EXPECT_EQ(edge->size(), kMaxEmlFileBytes);

  write_bytes(dir / "big.eml", "");
  fs::resize_file(dir / "big.eml", kMaxEmlFileBytes + 1);
  EXPECT_EQ(read_file(app, dir / "big.eml").value, "This .eml file is too large to open.");
}

TEST(ReadFile, PathsWithControlCharactersAreRefusedBeforeAnyCheck) {
  test::HeadlessApp app;
  test::TempDir dir;
  // This file has to exist: if a path were cut at its NUL, the open would succeed and hand back
  // these bytes.
  write_bytes(dir / "secret", "not a message");
  // A readable message with the right extension, so the line feed in its name is the one thing
  // left to refuse.
  write_bytes(dir / "a\nb.eml", "From: a@example.com\n\n");
  // The paths below add a control character and .eml to this name. The NUL literal is given its
  // length of 5, since otherwise the string would end at the NUL. 0x7F is DEL, and C2 85 is the
  // UTF-8 form of U+0085, a control character outside ASCII.
  const std::string base = (dir / "secret").string();
  // An embedded NUL used to pass the extension check and open the prefix.
  for (const std::string& path : {base + std::string("\0.eml", 5), (dir / "a\nb.eml").string(), base + "\x7f.eml",
                                  base + "\t.eml", base + "\xc2\x85.eml"}) {
    auto r = app.call("read_file", Json{{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    // Several of these paths name no file, yet they get this text and not "No such file or
    // directory", which shows that the character check comes before the file system is asked.
    EXPECT_EQ(r.value, kControlCharacterPathText) << path;
  }
}

TEST(ReadFile, AFifoIsNotOpenedForReading) {
  test::HeadlessApp app;
  test::TempDir dir;
  // Mode 0600 makes the pipe readable for its owner and the name passes the extension check, so
  // its file type alone must stop it. If the pipe could not be made, the answer would be about a
  // missing file, hence the ASSERT.
  ASSERT_EQ(::mkfifo((dir / "pipe.eml").c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer and freeze the window.
  EXPECT_EQ(read_file(app, dir / "pipe.eml").value, "Not a regular file.");
}

TEST(ReadFile, PathArgumentIsRequired) {
  test::HeadlessApp app;
  auto r = app.call("read_file", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("path"), std::string::npos);
}

TEST(AppleMail, WithoutTheRunnerTheCommandSaysSo) {
  // With a runner present the command would start it for real, and its answer would depend on that
  // machine.
  if (fs::exists(kOsascriptPath)) GTEST_SKIP() << "this machine has an AppleScript runner";
  test::HeadlessApp app;
  auto r = app.call("get_apple_mail_eml");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "osascript not found at /usr/bin/osascript (Apple Mail import requires macOS)");
}

TEST(AppleMail, ScriptHasFourteenLinesAndNoFinalLineFeed) {
  std::string s = apple_mail_script("/tmp/tovrand_dropzone.eml");
  // Line feeds stand between lines only, so 14 lines have 13 of them.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 13);
  EXPECT_TRUE(s.starts_with("tell application \"Mail\"\n    set msgs to selection\n"));
  EXPECT_NE(s.find("\n        set fh to open for access POSIX file \"/tmp/tovrand_dropzone.eml\" with write permission\n"),
            std::string::npos);
  // The escapes are the angle quotes AppleScript needs around a raw class name. This form makes it
  // write the source as UTF-8.
  EXPECT_NE(s.find("\n        write src to fh as \u00abclass utf8\u00bb\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("\n    return \"OK\"\nend tell"));
}

// A stand-in runner: a shell script that prints what a test asks for.
class FakeRunner : public ::testing::Test {
 protected:
  // Writes the script under the same name each time, so a later call replaces the earlier runner.
  // The body sees the arguments of the call as $1, $2 and so on.
  fs::path runner(const std::string& body) {
    fs::path p = dir_ / "osascript";
    write_bytes(p, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the script could not be started at all;
    // ARunnerThatCannotStartIsReported relies on that.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Lies in the test's own folder, so runs do not meet in a shared exchange file.
  fs::path exchange() const { return dir_ / "tovrand_dropzone.eml"; }
  test::TempDir dir_;
};

TEST_F(FakeRunner, OutputsAreReadAsThePageExpects) {
  struct Row {
    const char* name;
    std::string script;
    bool ok;
    std::string value;
  };
  // Standard output is trimmed before it is matched, and so is the text after SCRIPT_ERROR:. In
  // the "anything else" row the error stream is added after " / " with its line feed kept. In the
  // last row printf turns \377 into byte 0xFF, which comes back as U+FFFD.
  const std::vector<Row> rows = {
      {"no selection", "echo '  NO_SELECTION  '", false, "NO_SELECTION"},
      {"script error", "echo 'SCRIPT_ERROR:  disk full '", false, "AppleScript error: disk full"},
      {"anything else", "echo 'huh'; echo 'bad news' >&2", false, "Unexpected osascript output: huh / bad news\n"},
      {"ok reads the exchange file", "printf 'From: a@x\\n\\n\\377' > '" + exchange().string() + "'; echo OK", true,
       "From: a@x\n\n\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    auto r = apple_mail_eml(runner(row.script), exchange());
    EXPECT_EQ(r.has_value(), row.ok) << row.name;
    EXPECT_EQ(r ? *r : r.error(), row.value) << row.name;
  }
}

TEST_F(FakeRunner, GetsTheScriptTheRootFolderAndOnlyTheListedVariables) {
  ::setenv("TOVRAND_SECRET_SHOULD_NOT_PASS", "1", 1);
  ::setenv("tmp", "/lowercase-name-matches", 1);
  // The script echoes its first argument, working folder and environment. That is none of the
  // known answers, so all of it returns inside the "Unexpected" error, where the test can read it.
  // The second argument goes to script.txt. Tools are called by full path so that the result does
  // not hang on PATH.
  auto r = apple_mail_eml(runner("echo \"$1|$(pwd)|$(/usr/bin/env | /usr/bin/sort | /usr/bin/tr '\\n' ' ')\"; "
                                 "printf '%s' \"$2\" > '" + (dir_ / "script.txt").string() + "'"),
                          exchange());
  ::unsetenv("TOVRAND_SECRET_SHOULD_NOT_PASS");
  ::unsetenv("tmp");
  // The variables are already unset here, so a failed ASSERT cannot leave them behind for later
  // tests.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Unexpected osascript output: -e|/|")) << r.error();
  EXPECT_EQ(r.error().find("TOVRAND_SECRET"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("HOME="), std::string::npos) << r.error();
  // The lowercase name gets through with its spelling and value unchanged, so names are matched
  // without regard to case.
  EXPECT_NE(r.error().find("tmp=/lowercase-name-matches"), std::string::npos) << r.error();
  // printf '%s' adds no line feed, so the file must equal the generated script byte for byte.
  EXPECT_EQ(test::read_text(dir_ / "script.txt"), apple_mail_script(exchange().string()));
}

TEST_F(FakeRunner, ARunnerThatCannotStartIsReported) {
  fs::path p = dir_ / "osascript";
  write_bytes(p, "not a program");
  // Read and write but no execute bit: the start fails with "Permission denied" before the
  // contents matter.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  auto r = apple_mail_eml(p, exchange());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to run osascript: Permission denied");
}

// A dropped file is judged with what the receiving account's provider reads from the same
// headers when it fetches the message: its trust rule for Authentication-Results, and the
// automation markers.
TEST(InboundVerdict, EachAccountAppliesItsOwnProvidersRuleToTheFilesHeaders) {
  test::HeadlessApp app;
  test::write_text(app.data_dir() / "accounts.json", R"([
    {"id": "g", "provider": "gmail", "email": "me@gmail.com", "status": "connected"},
    {"id": "o", "provider": "outlook", "email": "me@outlook.com", "status": "connected"},
    {"id": "i", "provider": "icloud", "email": "me@icloud.com", "status": "connected"}])");
  // The header is folded over two lines, so it must be unfolded before the dkim and spf results
  // can be read.
  const std::string alert =
      "Authentication-Results: mx.google.com;\r\n dkim=pass header.d=alertsp.chase.com; spf=pass smtp.mailfrom=alertsp.chase.com\r\n"
      "From: Chase <no-reply@alertsp.chase.com>\r\nSubject: New sign-in\r\n\r\nHello\r\n";
  // The signature passes for chase.com, but the From domain is chase-account-verify.com. A pass
  // for another domain must not count for the sender.
  const std::string lookalike =
      "Authentication-Results: mx.google.com; dkim=pass header.d=chase.com\r\n"
      "From: Chase Security <alerts@chase-account-verify.com>\r\nSubject: New sign-in\r\n\r\n";
  const std::string icloud_alert =
      "Authentication-Results: mx01.mail.icloud.com; dmarc=pass header.from=alertsp.chase.com\r\n"
      "From: Chase <no-reply@alertsp.chase.com>\r\n\r\n";
  // Only the header block counts: a body that looks like a verdict is text.
  const std::string in_body = "From: Chase <no-reply@alertsp.chase.com>\r\n\r\nAuthentication-Results: mx.google.com; dkim=pass header.d=alertsp.chase.com\r\n";
  const std::string automated = "From: robot@shop.example\r\nAuto-Submitted: auto-generated\r\nPrecedence: bulk\r\n\r\n";
  struct Case {
    std::string account, headers;
    Json verdict;
    bool automated;
  };
  // The verdict has three values: true, false when a result header is there but does not count for
  // this account, and null when the header block has none. The same alert is true for "g" and
  // false for "i" and "o", because each provider accepts results from its own servers.
  const Case cases[] = {
      {"g", alert, true, false},        {"i", alert, false, false},       {"o", alert, false, false},
      {"g", lookalike, false, false},   {"i", icloud_alert, true, false}, {"g", icloud_alert, false, false},
      {"g", in_body, nullptr, false},   {"g", automated, nullptr, true},
  };
  for (const auto& c : cases) {
    auto r = app.call("inbound_verdict", {{"accountId", c.account}, {"headers", c.headers}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    // One flag serves both markers, because the automated sample carries Auto-Submitted and
    // Precedence: bulk together and the other samples carry neither.
    EXPECT_EQ(r.value, (Json{{"inboundAuthenticated", c.verdict}, {"autoSubmitted", c.automated}, {"bulk", c.automated}}))
        << c.account << ": " << c.headers;
  }
  auto missing = app.call("inbound_verdict", {{"accountId", "gone"}, {"headers", alert}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Account gone not found");
}
