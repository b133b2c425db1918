#pragma once
// A small scripted IMAP server on loopback with TLS, for what a real server will not do:
// a SELECT without UIDNEXT, a refused IDLE, a garbled FETCH, a connection dropped
// mid-command. Each accepted connection runs the script on its own thread; the script
// reads the client's lines and writes the server's bytes exactly as given.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovrand::test {

class ResponderConn {
 public:
  struct Impl;
  explicit ResponderConn(Impl* impl) : impl_(impl) {}

  // Sends bytes as they are (add "\r\n" yourself), as one TLS record per 16 KiB.
  void send(std::string_view bytes);
  // Sends each piece as its own TLS record(s), all in one TCP segment where they fit
  // (the socket is corked until the last one is written).
  void send_together(const std::vector<std::string>& pieces);
  // One line from the client without its CRLF; throws when the client closes (the
  // responder's destructor also ends a wait for a client that went quiet).
  std::string read_line();
  // One command line as its tag and the rest.
  std::pair<std::string, std::string> read_command();
  // Reads one command line and checks that after its tag it equals `command` (a trailing
  // '*' in `command` matches any rest). Returns the tag; throws on a mismatch.
  std::string expect(std::string_view command);
  // "<tag> OK <text>\r\n".
  void ok(const std::string& tag, std::string_view text = "done");
  // Expects `command` and answers OK.
  void expect_ok(std::string_view command, std::string_view text = "done");
  // Reads a literal's bytes after a "{N}" line (sends "+ go ahead" first).
  std::string read_literal(std::size_t n);
  // Closes the connection at once.
  void drop();
  // The greeting and a LOGIN answered OK.
  void greet_and_login();

 private:
  Impl* impl_;
};

using ResponderScript = std::function<void(ResponderConn&, int connection_index)>;

class ImapResponder {
 public:
  explicit ImapResponder(ResponderScript script);
  ~ImapResponder();
  ImapResponder(const ImapResponder&) = delete;

  std::uint16_t port() const;
  std::filesystem::path ca_file() const;
  // Points settings() at this responder (host 127.0.0.1).
  void use_in_settings() const;
  // Every line the clients sent, in order (tags included).
  std::vector<std::string> received() const;
  // Lines without their tags.
  std::vector<std::string> commands() const;
  // Script failures (mismatched expectations, exceptions); empty when all went as planned.
  std::vector<std::string> failures() const;
  // Waits until `n` connections finished their scripts (true) or 10 s passed.
  bool wait_finished(int n) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrand::test
