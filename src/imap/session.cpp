// The blocking IMAP session over TLS. Each session owns a private io_context that runs
// only inside its own calls, so every connect, handshake, read and write is an
// asynchronous operation run against a deadline on the calling (blocking-pool) thread.
#include "imap/session.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "imap/command_writer.hpp"
#include "imap/response.hpp"
#include "imap/tokenizer.hpp"

namespace tovrand::imap {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

namespace detail {

// Returns the system certificate directory when it holds hashed names, so that roots can be looked
// up one by one instead of loading the whole bundle. Returns nullopt when the environment names
// another file or directory, or when no hashed name is found; client_context then uses OpenSSL's
// default paths.
std::optional<std::string> lazy_roots_dir(const char* env_file, const char* env_dir, const std::string& default_file,
                                          const std::string& default_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A bundle or directory named beyond the system's own is read as OpenSSL would.
  if (env_file && !(fs::equivalent(env_file, default_file, ec) && !ec)) return std::nullopt;
  // A path that does not exist sets `ec` and so counts as different from the default, which also
  // gives nullopt.
  if (env_dir && !(fs::equivalent(env_dir, default_dir, ec) && !ec)) return std::nullopt;
  // A missing or unreadable directory sets `ec` and ends the loop instead of throwing.
  for (fs::directory_iterator it(default_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // "<eight hex digits>.<n>": the names `openssl rehash` gives, which the lookup reads.
    std::string name = it->path().filename().string();
    // "0a1b2c3d.0" passes: ten characters, a dot at index 8, a digit at index 9 and eight hex
    // digits in front. The size test comes first because the indexing after it depends on it. One
    // such name is enough.
    if (name.size() >= 10 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9])) &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return default_dir;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

constexpr std::size_t kReadChunk = 8192;
// A single response (its lines and literals together) larger than this is refused rather
// than buffered without end.
constexpr std::size_t kMaxResponseBytes = 512u * 1024 * 1024;
// One line of a response, literals excluded. The longest lines we meet are SEARCH answers:
// 16 MiB holds the numbers of about two million messages.
constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

// What one command brought back: the untagged responses in order of arrival and the tagged
// completion. Responses given to a sink are counted in `fetched` and are absent from `untagged`.
struct Reply {
  std::vector<Untagged> untagged;
  StatusResponse done;
  std::size_t fetched = 0;  // FETCH responses handed to a sink
};

// The errors that mean the peer or the network ended the connection. stream_truncated is a close
// without the TLS closing message, which is treated like a plain end of stream.
bool is_connection_end(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// OpenSSL's own reason text is preferred for its error codes; when it has none, the message from
// the error code stays.
std::string ssl_error_text(const error_code& ec) {
  std::string m = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    unsigned long e = static_cast<unsigned long>(ec.value());
    const char* reason = ERR_reason_error_string(e);
    if (reason) m = reason;
  }
  return m;
}

// The literal size at the end of a line piece ("... {123}" or "{123+}"), if any.
std::optional<std::size_t> trailing_literal_size(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Twelve digits keep `n` below 10^12, so the sum cannot overflow a 64-bit size_t. The caller
  // applies the real size limit. For "{123+}" the plus is already gone and the loop builds 1, 12,
  // 123.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::size_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(ch - '0');
  }
  return n;
}

// One TLS client context per extra CA file, built once (the roots it has read stay in
// its store) and safely shared between connections.
Result<std::shared_ptr<ssl::context>> client_context(const std::string& extra_ca_file) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  // Held through the whole build, so two threads asking for the same file cannot build two
  // contexts.
  std::lock_guard lk(mu);
  if (auto it = cache.find(extra_ca_file); it != cache.end()) return it->second;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (auto dir = detail::lazy_roots_dir(std::getenv(X509_get_default_cert_file_env()),
                                      std::getenv(X509_get_default_cert_dir_env()), X509_get_default_cert_file(),
                                      X509_get_default_cert_dir())) {
    ctx->add_verify_path(*dir, ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  // Error returns come before the emplace below, so a context that failed to load is not cached
  // and the next connection tries again.
  if (ec) return failf("TLS error: {}", ssl_error_text(ec));
  if (!extra_ca_file.empty()) {
    ctx->load_verify_file(extra_ca_file, ec);
    if (ec) return failf("TLS error: {}", ssl_error_text(ec));
  }
  // Without this mode a client handshake would go on with a certificate that does not verify. The
  // host name belongs to one connection, so open_transport sets it on the stream and not on this
  // shared context.
  ctx->set_verify_mode(ssl::verify_peer);
  cache.emplace(extra_ca_file, ctx);
  return ctx;
}

}  // namespace

// The state behind one ImapSession. Member order matters for destruction: `stream` goes before
// `ctx` and `io`, which it uses. Impl lives on the heap, so its address stays the same when the
// session is moved, and the wake callback depends on that.
struct ImapSession::Impl {
  // The hint of 1 says that one thread at a time runs this context; posting to it from another
  // thread is still allowed.
  asio::io_context io{1};
  std::shared_ptr<ssl::context> ctx;
  std::optional<ssl::stream<tcp::socket>> stream;
  std::shared_ptr<detail::SocketShared> shared = std::make_shared<detail::SocketShared>();
  milliseconds write_timeout = kWriteTimeout;
  // Bytes received but not yet consumed run from `rpos` to the end of `rbuf`. They may belong to
  // later responses, so they must survive from one command to the next.
  std::string rbuf;
  std::size_t rpos = 0;
  unsigned next_tag = 1;
  // The tag of the running IDLE, set by idle_start and awaited by idle_done.
  std::string idle_tag;
  bool open = false;
  bool idle_waiting = false;  // only then does a stop request cancel the pending read
  milliseconds login_deadline = kLoginDeadline;
  milliseconds command_deadline = kCommandDeadline;
  // The end of the running command's deadline and its length (for the error text).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  milliseconds deadline_len{0};
  // Untagged news outside SELECT's own answer (ImapSession::take_announced).
  ImapSession::Announced announced;

  ~Impl() {
    {
      // The callback points at this object. Clearing it under the lock keeps a stop trigger that
      // outlives the session from posting to a destroyed io_context.
      std::lock_guard lk(shared->mu);
      shared->wake = nullptr;
    }
    shut();
  }

  // Lets a stop request from another thread cancel a running IDLE wait: the cancel is
  // posted to this session's io_context, so it runs on the thread that waits.
  void install_wake() {
    std::lock_guard lk(shared->mu);
    shared->wake = [this] {
      asio::post(io, [this] {
        // The posted cancel may run late, inside some other operation of this session; the flag
        // keeps it from cancelling anything but an IDLE read.
        if (!idle_waiting || !stream) return;
        error_code ignore;
        stream->lowest_layer().cancel(ignore);
      });
    };
  }

  // Sets the whole-command deadline for the scope of one command.
  struct DeadlineScope {
    Impl& s;
    DeadlineScope(Impl& impl, milliseconds len) : s(impl) {
      s.deadline = std::chrono::steady_clock::now() + len;
      s.deadline_len = len;
    }
    // The deadline is cleared, not restored, so scopes must not be nested: an inner one would
    // leave the rest of the outer command without a limit.
    ~DeadlineScope() { s.deadline.reset(); }
  };

  // The time one socket operation may take: the given timeout, cut to what is left of the
  // command's deadline. Zero when the deadline has passed.
  milliseconds op_budget(milliseconds timeout) const {
    // With a 30 s timeout and 12 s left, the operation gets 12 s; with 45 s left it gets 30 s.
    // Less than one millisecond left rounds down to zero.
    if (!deadline) return timeout;
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return milliseconds(0);
    return std::min(timeout, left);
  }
  bool past_deadline() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
  ImapError deadline_error() {
    // A reply may still be on its way, and a later command would read it as its own, so the
    // connection is given up.
    shut();
    return ImapError{ImapError::Kind::Io, fmt::format("command did not complete within {} ms", deadline_len.count())};
  }

  // Loaded anew for each operation, because a SocketHandle can change the value while the session
  // is in use.
  milliseconds read_timeout() const { return milliseconds(shared->read_timeout_ms.load()); }

  // Closes the socket without a LOGOUT or a TLS goodbye. Calling it again does no harm, and the
  // shared flag lets socket handles see that the session has ended.
  void shut() {
    if (stream) {
      error_code ec;
      stream->lowest_layer().close(ec);
    }
    open = false;
    shared->open = false;
  }

  // Runs one asynchronous operation to completion or until the deadline. On time-out the
  // operation is cancelled (and the socket closed when `close_on_timeout`).
  template <class Start>
  std::pair<error_code, std::size_t> run_op(Start&& start, milliseconds timeout, bool close_on_timeout = true) {
    error_code result = asio::error::would_block;
    std::size_t bytes = 0;
    bool done = false;
    start([&](error_code ec, std::size_t n) {
      result = ec;
      bytes = n;
      done = true;
    });
    // A context that ran out of work stays stopped until it is restarted; without this call,
    // run_for would return at once and every later operation would seem to time out.
    io.restart();
    io.run_for(timeout);
    if (!done) {
      error_code ignore;
      if (close_on_timeout)
        stream->lowest_layer().close(ignore);
      else
        stream->lowest_layer().cancel(ignore);
      // The handler refers to local variables of this call, so it must have run before the
      // function returns. Closing or cancelling makes the operation finish with an error, and this
      // run delivers it.
      io.restart();
      io.run();
      // Bytes that completed the read just as it was given up are kept: the socket is
      // still open and they belong to the stream.
      if (!close_on_timeout && done && !result && bytes > 0) return {result, bytes};
      return {asio::error::timed_out, 0};
    }
    return {result, bytes};
  }

  // Every failed read or write ends the session, since part of a command or response may already
  // have passed. The connection-end test comes before the TLS one, so a cut-off stream is reported
  // as a lost connection.
  ImapError io_error(const error_code& ec, std::string_view what) {
    shut();
    if (is_connection_end(ec)) return ImapError{ImapError::Kind::ConnectionLost, {}};
    if (ec == asio::error::timed_out)
      return ImapError{ImapError::Kind::Io, fmt::format("timed out {} after {} ms", what,
                                                        what == "writing" ? write_timeout.count()
                                                                          : read_timeout().count())};
    if (ec.category() == asio::error::get_ssl_category())
      return ImapError{ImapError::Kind::Tls, ssl_error_text(ec)};
    return ImapError{ImapError::Kind::Io, fmt::format("{} (os error {})", ec.message(), ec.value())};
  }

  ImapResult<void> write_all(std::string_view data) {
    if (!open) return imap_fail(ImapError::Kind::ConnectionLost);
    if (past_deadline()) return std::unexpected(deadline_error());
    auto budget = op_budget(write_timeout);
    auto [ec, n] = run_op(
        [&](auto handler) { asio::async_write(*stream, asio::buffer(data.data(), data.size()), handler); },
        budget);
    // A time-out has two possible causes. When the budget was shorter than the write timeout, the
    // command's deadline cut it, and the error names that deadline; otherwise it names the write
    // timeout.
    if (ec == asio::error::timed_out && budget < write_timeout) return std::unexpected(deadline_error());
    if (ec) return std::unexpected(io_error(ec, "writing"));
    return {};
  }

  // Reads more bytes into the buffer (at most one chunk), under the read timeout and the
  // command's deadline.
  ImapResult<void> fill() {
    if (!open) return imap_fail(ImapError::Kind::ConnectionLost);
    if (past_deadline()) return std::unexpected(deadline_error());
    auto budget = op_budget(read_timeout());
    auto [ec, n] = read_chunk(budget, true);
    if (ec == asio::error::timed_out && budget < read_timeout()) return std::unexpected(deadline_error());
    if (ec) return std::unexpected(io_error(ec, "reading"));
    // A read that succeeds with no bytes is treated as end of stream, which keeps the loops that
    // wait for more data from spinning.
    if (n == 0) return std::unexpected(io_error(asio::error::eof, "reading"));
    return {};
  }

  // One read of the TLS stream into the buffer. Reading through TLS (rather than waiting
  // for the socket) also delivers records that already arrived but are not decrypted yet.
  std::pair<error_code, std::size_t> read_chunk(milliseconds timeout, bool close_on_timeout) {
    // A fully consumed buffer is reset for free. Otherwise the consumed front is cut off once it
    // passes 64 KiB, so the remaining bytes are not moved for each short line.
    if (rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos > 65536) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
    std::size_t old = rbuf.size();
    rbuf.resize(old + kReadChunk);
    auto [ec, n] = run_op(
        [&](auto handler) { stream->async_read_some(asio::buffer(rbuf.data() + old, kReadChunk), handler); },
        timeout, close_on_timeout);
    // Cuts the buffer back to what really arrived. On an error `n` may be 0, and without this the
    // unfilled chunk would be parsed as server data.
    rbuf.resize(old + n);
    return {ec, n};
  }

  // One whole response: its line, with every literal inline as "{N}\r\n" and its bytes,
  // without the final line end.
  ImapResult<std::string> read_response() {
    std::string out;
    for (;;) {
      // One line piece.
      std::size_t piece_start = out.size();
      // Each pass moves what is buffered into `out`, so a line split over several reads is put
      // together without scanning its earlier part again.
      for (;;) {
        auto nl = rbuf.find('\n', rpos);
        bool complete = nl != std::string::npos;
        std::size_t end = complete ? nl : rbuf.size();
        out.append(rbuf, rpos, end - rpos);
        rpos = complete ? nl + 1 : end;
        // The extra byte leaves room for a CR that has not been stripped yet. The session is shut
        // because the rest of the line stays unread and would be taken for a new response.
        if (out.size() - piece_start > kMaxLineBytes + 1 || out.size() > kMaxResponseBytes) {
          shut();
          return imap_fail(ImapError::Kind::Parse, "response line too long");
        }
        if (complete) {
          // The CR may have come at the end of an earlier read than its LF.
          if (out.size() > piece_start && out.back() == '\r') out.pop_back();
          break;
        }
        if (auto r = fill(); !r) return std::unexpected(r.error());
      }
      // Looks at the newest piece alone, so literal data that happens to end in "{5}" is not taken
      // for another announcement.
      auto lit = trailing_literal_size(std::string_view(out).substr(piece_start));
      if (!lit) return out;
      // The first test bounds the literal by itself, so the sum in the second cannot wrap around.
      if (*lit > kMaxResponseBytes || out.size() + *lit > kMaxResponseBytes) {
        shut();
        return imap_fail(ImapError::Kind::Parse, fmt::format("literal of {} bytes is too large", *lit));
      }
      // The line end was removed above and is put back for the parser. "* 1 FETCH (BODY[] {5}",
      // the bytes "hello" and then ")" become one string, with CRLF between "{5}" and "hello".
      out += "\r\n";
      std::size_t need = *lit;
      out.reserve(out.size() + need + 256);
      while (need > 0) {
        if (rpos == rbuf.size()) {
          if (auto r = fill(); !r) return std::unexpected(r.error());
        }
        // Takes no more than the literal still needs; bytes after it belong to the next line
        // piece. A literal of size 0 skips the loop.
        std::size_t take = std::min(need, rbuf.size() - rpos);
        out.append(rbuf, rpos, take);
        rpos += take;
        need -= take;
      }
    }
  }

  std::string new_tag() { return fmt::format("A{}", next_tag++); }

  // Reads responses up to the tagged completion of `tag`.
  // With a sink, untagged FETCH responses go to it as they arrive and are not kept.
  ImapResult<Reply> read_until_tagged(const std::string& tag, const FetchSink* sink = nullptr) {
    Reply reply;
    std::optional<std::string> parse_error;
    for (;;) {
      auto raw = read_response();
      if (!raw) return std::unexpected(raw.error());
      auto parsed = parse_response(*raw);
      if (!parsed) {
        // Keeps the first error and reads on to the tagged line, so the session stays in step and
        // can take another command.
        if (!parse_error) parse_error = parsed.error();
        continue;
      }
      if (auto* t = std::get_if<Tagged>(&*parsed)) {
        if (t->tag != tag) {
          if (!parse_error) parse_error = fmt::format("unexpected tag {}", t->tag);
          continue;
        }
        // NO and BAD win over a remembered parse error, since they are the server's own answer.
        // After an OK the parse error is returned instead, because data may be missing.
        switch (t->status.kind) {
          case StatusKind::No: return imap_fail(ImapError::Kind::No, t->status.full_text);
          case StatusKind::Bad: return imap_fail(ImapError::Kind::Bad, t->status.full_text);
          default: break;
        }
        if (parse_error) return imap_fail(ImapError::Kind::Parse, *parse_error);
        reply.done = std::move(t->status);
        return reply;
      }
      if (std::holds_alternative<Continuation>(*parsed)) {
        // Nothing of ours waits for a continuation here: the exchange is out of step.
        shut();
        return imap_fail(ImapError::Kind::Parse, "unexpected continuation request");
      }
      if (sink) {
        // Tagged and Continuation were handled above, so the response must hold an Untagged here
        // and std::get cannot throw.
        if (auto* f = std::get_if<FetchResponse>(&std::get<Untagged>(*parsed))) {
          ++reply.fetched;
          try {
            (*sink)(*f);
          } catch (...) {
            shut();  // the rest of the reply is unread: the session is out of step
            throw;
          }
          continue;
        }
      }
      note_announcement(std::get<Untagged>(*parsed));
      reply.untagged.push_back(std::move(std::get<Untagged>(*parsed)));
    }
  }

  // Keeps the latest EXISTS count and UIDVALIDITY, whichever command they arrived with, until
  // take_announced collects them or select clears them. A UIDVALIDITY that is not a number leaves
  // the old value in place.
  void note_announcement(const Untagged& u) {
    if (auto* n = std::get_if<NumberResponse>(&u)) {
      if (n->what == NumberResponse::What::Exists) announced.exists = n->number;
    } else if (auto* s = std::get_if<StatusResponse>(&u)) {
      if (s->code && s->code->name == "UIDVALIDITY") {
        tok::Cursor c{s->code->args, 0};
        if (auto v = tok::number(c)) announced.uid_validity = static_cast<std::uint32_t>(*v);
      }
    }
  }

  ImapResult<Reply> command(std::string_view line) { return command(line, command_deadline); }
  // Sends one tagged line and waits for its completion under a single deadline that covers both.
  // `line` must not contain its own CRLF, as everything before the added one is sent as it is.
  ImapResult<Reply> command(std::string_view line, milliseconds deadline_len_ms, const FetchSink* sink = nullptr) {
    if (!open) return imap_fail(ImapError::Kind::ConnectionLost);
    std::string tag = new_tag();
    std::string wire;
    // Three more bytes for the space, CR and LF.
    wire.reserve(tag.size() + line.size() + 3);
    wire.append(tag).append(" ").append(line).append("\r\n");
    DeadlineScope scope(*this, deadline_len_ms);
    if (auto w = write_all(wire); !w) return std::unexpected(w.error());
    return read_until_tagged(tag, sink);
  }
};

// ---------------------------------------------------------------------------

ImapSession::ImapSession() = default;
ImapSession::ImapSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the class, because destroying the unique_ptr needs the complete Impl
// type.
ImapSession::~ImapSession() = default;
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;

bool ImapSession::is_open() const { return impl_ && impl_->open; }
void ImapSession::close() {
  if (impl_) impl_->shut();
}

// Covers a default-constructed or moved-from session, which has no Impl. A session that was shut
// still has one and is refused later by its `open` flag. This is a macro because it has to return
// from the calling method.
#define IMAP_SESSION_CHECK() \
  if (!impl_) return imap_fail(ImapError::Kind::ConnectionLost)

ImapResult<void> ImapSession::login(std::string_view user, std::string_view password) {
  IMAP_SESSION_CHECK();
  // Both values are quoted before anything is sent, so one that cannot be quoted leaves the
  // session untouched.
  auto u = quote_string(user);
  if (!u) return std::unexpected(u.error());
  auto p = quote_string(password);
  if (!p) return std::unexpected(p.error());
  // The greeting is read as untagged data of this reply, under the same deadline.
  auto r = impl_->command(fmt::format("LOGIN {} {}", *u, *p), impl_->login_deadline);
  if (!r) return std::unexpected(r.error());
  return {};
}

ImapResult<MailboxStatus> ImapSession::select(std::string_view mailbox_arg) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(command_line("SELECT", mailbox_arg));
  // Cleared before the error check, so news about the previously selected mailbox is dropped even
  // when SELECT fails.
  impl_->announced = {};  // its own EXISTS and UIDVALIDITY are its answer, not news
  if (!r) return std::unexpected(r.error());
  MailboxStatus st;
  // "3857529045" gives that number; args that do not start with a number give nullopt, and the
  // status field stays empty.
  auto number_arg = [](const std::string& args) -> std::optional<std::uint32_t> {
    tok::Cursor c{args, 0};
    auto n = tok::number(c);
    return n ? std::optional<std::uint32_t>(*n) : std::nullopt;
  };
  for (auto& u : r->untagged) {
    if (auto* n = std::get_if<NumberResponse>(&u)) {
      if (n->what == NumberResponse::What::Exists) st.exists = n->number;
      if (n->what == NumberResponse::What::Recent) st.recent = n->number;
    } else if (auto* f = std::get_if<FlagsResponse>(&u)) {
      st.flags = f->flags;
    } else if (auto* s = std::get_if<StatusResponse>(&u)) {
      // "* OK [UIDNEXT 4392] Predicted" fills uid_next. Status lines without a code, or with a
      // status other than OK, carry nothing for this record.
      if (!s->code || s->kind != StatusKind::Ok) continue;
      const auto& code = *s->code;
      if (code.name == "UIDVALIDITY") st.uid_validity = number_arg(code.args);
      if (code.name == "UIDNEXT") st.uid_next = number_arg(code.args);
      if (code.name == "UNSEEN") st.unseen = number_arg(code.args);
      if (code.name == "PERMANENTFLAGS") {
        tok::Cursor c{code.args, 0};
        if (auto l = tok::atom_list(c)) st.permanent_flags = std::move(*l);
      }
    }
  }
  return st;
}

// Returns the news and empties the store in one step, so each item is reported once.
ImapSession::Announced ImapSession::take_announced() {
  if (!impl_) return {};
  return std::exchange(impl_->announced, {});
}

// Joins the atoms when the server splits its answer over several CAPABILITY lines; duplicates are
// kept.
ImapResult<Capabilities> ImapSession::capability() {
  IMAP_SESSION_CHECK();
  auto r = impl_->command("CAPABILITY");
  if (!r) return std::unexpected(r.error());
  Capabilities caps;
  for (auto& u : r->untagged)
    if (auto* c = std::get_if<CapabilityResponse>(&u)) caps.insert(caps.end(), c->atoms.begin(), c->atoms.end());
  return caps;
}

ImapResult<void> ImapSession::noop() {
  IMAP_SESSION_CHECK();
  auto r = impl_->command("NOOP");
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
// A server may split or repeat its answer: "SEARCH 7 3" and "SEARCH 3 9" give 3, 7, 9. Callers may
// rely on ascending order, as the Sent lookup does when it takes the first number.
std::vector<std::uint32_t> search_numbers(const std::vector<Untagged>& untagged) {
  std::vector<std::uint32_t> out;
  for (auto& u : untagged)
    if (auto* s = std::get_if<SearchResponse>(&u)) out.insert(out.end(), s->numbers.begin(), s->numbers.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
// Moves the records out, so `untagged` holds emptied FETCH entries afterwards and must not be read
// for them again.
std::vector<FetchResponse> fetch_responses(std::vector<Untagged>& untagged) {
  std::vector<FetchResponse> out;
  out.reserve(untagged.size());
  for (auto& u : untagged)
    if (auto* f = std::get_if<FetchResponse>(&u)) out.push_back(std::move(*f));
  return out;
}
}  // namespace

ImapResult<std::vector<std::uint32_t>> ImapSession::search(std::string_view criteria) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(command_line("SEARCH", criteria));
  if (!r) return std::unexpected(r.error());
  return search_numbers(r->untagged);
}

ImapResult<std::vector<std::uint32_t>> ImapSession::uid_search(std::string_view criteria) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(command_line("UID SEARCH", criteria));
  if (!r) return std::unexpected(r.error());
  return search_numbers(r->untagged);
}

// Sends all lines in one write and returns one result per line, in the order of `lines`. One
// command's NO or BAD does not affect the others, while a failed write or a lost connection fails
// those still open.
std::vector<ImapResult<ImapSession::PipelineAnswer>> ImapSession::pipeline(const std::vector<std::string>& lines) {
  std::vector<ImapResult<PipelineAnswer>> out;
  if (lines.empty()) return out;
  if (!impl_ || !impl_->open) {
    for (std::size_t i = 0; i < lines.size(); ++i) out.push_back(imap_fail(ImapError::Kind::ConnectionLost));
    return out;
  }
  Impl& s = *impl_;
  std::vector<std::string> tags;
  std::string wire;
  for (const auto& line : lines) {
    tags.push_back(s.new_tag());
    wire.append(tags.back()).append(" ").append(line).append("\r\n");
  }
  // One command deadline covers the whole batch, not each line.
  Impl::DeadlineScope scope(s, s.command_deadline);
  if (auto w = s.write_all(wire); !w) {
    for (std::size_t i = 0; i < lines.size(); ++i) out.push_back(std::unexpected(w.error()));
    return out;
  }
  // The server may complete pipelined commands in any order: each tagged answer closes its
  // own command; untagged data goes with the first command still open.
  const std::size_t n = tags.size();
  std::vector<std::vector<Untagged>> untagged(n);
  std::vector<std::optional<ImapResult<PipelineAnswer>>> done(n);
  std::size_t open_left = n;
  // For "* SEARCH 4", "A7 OK", "* SEARCH 9", "A8 OK" the first command gets 4 and the second gets
  // 9, since A7 is closed by the time 9 arrives.
  auto first_open = [&]() -> std::size_t {
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i]) return i;
    return n;
  };
  while (open_left > 0) {
    auto raw = s.read_response();
    // Commands that were already completed keep their answers; the read error goes to the open
    // ones.
    if (!raw) {
      for (auto& d : done)
        if (!d) d = std::unexpected(raw.error());
      break;
    }
    auto parsed = parse_response(*raw);
    if (!parsed) continue;
    if (auto* t = std::get_if<Tagged>(&*parsed)) {
      auto it = std::find(tags.begin(), tags.end(), t->tag);
      if (it == tags.end()) continue;
      const auto i = static_cast<std::size_t>(it - tags.begin());
      // A second completion for the same tag is ignored; counting it would end the loop while
      // another command is still open.
      if (done[i]) continue;
      --open_left;
      if (t->status.kind == StatusKind::No) {
        done[i] = imap_fail(ImapError::Kind::No, t->status.full_text);
      } else if (t->status.kind == StatusKind::Bad) {
        done[i] = imap_fail(ImapError::Kind::Bad, t->status.full_text);
      } else {
        PipelineAnswer a;
        a.search = search_numbers(untagged[i]);
        a.fetched = fetch_responses(untagged[i]);
        for (const auto& u : untagged[i])
          if (auto* o = std::get_if<OtherResponse>(&u)) a.other.push_back(o->text);
        a.done_text = t->status.full_text;
        done[i] = std::move(a);
      }
      continue;
    }
    // Nothing sent here waits for a continuation, so the exchange is out of step and the session
    // cannot be used further.
    if (std::holds_alternative<Continuation>(*parsed)) {
      s.shut();
      for (auto& d : done)
        if (!d) d = imap_fail(ImapError::Kind::Parse, "unexpected continuation request");
      break;
    }
    auto& u = std::get<Untagged>(*parsed);
    s.note_announcement(u);
    // While the loop runs at least one command is open, so first_open stays below `n`; the min
    // keeps the index in range regardless.
    untagged[std::min(first_open(), n - 1)].push_back(std::move(u));
  }
  // Each slot is filled by now: the loop ends either with no command open or after a break that
  // filled the rest.
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

// A server may add FETCH responses of its own, for example after a flag change, so the result can
// hold records without the requested items.
ImapResult<std::vector<FetchResponse>> ImapSession::fetch(std::string_view id_set, std::string_view items) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(fmt::format("FETCH {} {}", id_set, items));
  if (!r) return std::unexpected(r.error());
  return fetch_responses(r->untagged);
}

ImapResult<std::vector<FetchResponse>> ImapSession::uid_fetch(std::string_view id_set, std::string_view items) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(fmt::format("UID FETCH {} {}", id_set, items));
  if (!r) return std::unexpected(r.error());
  return fetch_responses(r->untagged);
}

// Hands each record to `each` as it arrives, so a large fetch need not be held in memory. The
// count includes unrequested FETCH responses. If `each` throws, the session is shut and the
// exception goes on to the caller.
ImapResult<std::size_t> ImapSession::fetch_each(std::string_view id_set, std::string_view items, const FetchSink& each) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(fmt::format("FETCH {} {}", id_set, items), impl_->command_deadline, &each);
  if (!r) return std::unexpected(r.error());
  return r->fetched;
}

ImapResult<std::size_t> ImapSession::uid_fetch_each(std::string_view id_set, std::string_view items,
                                                    const FetchSink& each) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(fmt::format("UID FETCH {} {}", id_set, items), impl_->command_deadline, &each);
  if (!r) return std::unexpected(r.error());
  return r->fetched;
}

// For commands whose success carries no data. It declares `r` and returns, so it has to be the
// whole body of the method.
#define IMAP_SIMPLE_COMMAND(text)                        \
  IMAP_SESSION_CHECK();                                  \
  auto r = impl_->command(text);                         \
  if (!r) return std::unexpected(r.error());             \
  return {}

ImapResult<void> ImapSession::uid_store(std::string_view id_set, std::string_view query) {
  IMAP_SIMPLE_COMMAND(fmt::format("UID STORE {} {}", id_set, query));
}
ImapResult<void> ImapSession::uid_copy(std::string_view id_set, std::string_view mailbox_arg) {
  IMAP_SIMPLE_COMMAND(fmt::format("UID COPY {} {}", id_set, mailbox_arg));
}
ImapResult<void> ImapSession::uid_move(std::string_view id_set, std::string_view mailbox_arg) {
  IMAP_SIMPLE_COMMAND(fmt::format("UID MOVE {} {}", id_set, mailbox_arg));
}
ImapResult<void> ImapSession::expunge() { IMAP_SIMPLE_COMMAND("EXPUNGE"); }
// Limited to the given UIDs, whereas expunge() removes all messages marked as deleted in the
// selected mailbox.
ImapResult<void> ImapSession::uid_expunge(std::string_view id_set) {
  IMAP_SIMPLE_COMMAND(fmt::format("UID EXPUNGE {}", id_set));
}
ImapResult<void> ImapSession::create(std::string_view mailbox_arg) {
  IMAP_SIMPLE_COMMAND(command_line("CREATE", mailbox_arg));
}

ImapResult<std::vector<ListEntry>> ImapSession::list(std::string_view reference_arg, std::string_view pattern_arg) {
  IMAP_SESSION_CHECK();
  auto r = impl_->command(fmt::format("LIST {} {}", reference_arg, pattern_arg));
  if (!r) return std::unexpected(r.error());
  std::vector<ListEntry> out;
  for (auto& u : r->untagged)
    if (auto* e = std::get_if<ListEntry>(&u)) out.push_back(std::move(*e));
  return out;
}

// Works in two steps: it announces the size, waits for the server's go-ahead, then sends the
// bytes. It cannot use command(), which treats a continuation as an error, so it sets up its own
// deadline and tag.
ImapResult<void> ImapSession::append(std::string_view mailbox_arg, std::string_view flags, std::string_view message) {
  IMAP_SESSION_CHECK();
  if (!impl_->open) return imap_fail(ImapError::Kind::ConnectionLost);
  Impl::DeadlineScope scope(*impl_, impl_->command_deadline);
  std::string tag = impl_->new_tag();
  // With tag A5, flags (\Seen) and a 310-byte message this gives: A5 APPEND "Sent" (\Seen) {310}.
  // The space before the flags is left out when there are none.
  std::string head = fmt::format("{} APPEND {}{}{} {{{}}}\r\n", tag, mailbox_arg, flags.empty() ? "" : " ", flags,
                                 message.size());
  if (auto w = impl_->write_all(head); !w) return std::unexpected(w.error());
  for (;;) {
    auto raw = impl_->read_response();
    if (!raw) return std::unexpected(raw.error());
    auto parsed = parse_response(*raw);
    if (!parsed) continue;
    if (std::holds_alternative<Continuation>(*parsed)) break;
    // A tagged answer before the go-ahead ends the command, so the message must not be sent. Even
    // an OK is an error here, because nothing was stored.
    if (auto* t = std::get_if<Tagged>(&*parsed); t && t->tag == tag) {
      if (t->status.kind == StatusKind::No) return imap_fail(ImapError::Kind::No, t->status.full_text);
      if (t->status.kind == StatusKind::Bad) return imap_fail(ImapError::Kind::Bad, t->status.full_text);
      return imap_fail(ImapError::Kind::Append);
    }
  }
  std::string body(message);
  // This line end closes the command and is not counted in the announced size.
  body += "\r\n";
  if (auto w = impl_->write_all(body); !w) return std::unexpected(w.error());
  auto r = impl_->read_until_tagged(tag);
  if (!r) return std::unexpected(r.error());
  return {};
}

ImapResult<void> ImapSession::logout() {
  IMAP_SESSION_CHECK();
  auto r = impl_->command("LOGOUT");
  if (!r) return std::unexpected(r.error());
  // The socket is closed after the server has confirmed. Its BYE arrives before that as ordinary
  // untagged data.
  impl_->shut();
  return {};
}

// Returns once the server has accepted IDLE. After that idle_wait may be called repeatedly, and
// idle_done must come before any other command.
ImapResult<void> ImapSession::idle_start() {
  IMAP_SESSION_CHECK();
  if (!impl_->open) return imap_fail(ImapError::Kind::ConnectionLost);
  // Covers the start alone; it ends with this call, so a long idle_wait is not cut off by the
  // command deadline.
  Impl::DeadlineScope scope(*impl_, impl_->command_deadline);
  std::string tag = impl_->new_tag();
  if (auto w = impl_->write_all(tag + " IDLE\r\n"); !w) return std::unexpected(w.error());
  for (;;) {
    auto raw = impl_->read_response();
    if (!raw) return std::unexpected(raw.error());
    auto parsed = parse_response(*raw);
    if (!parsed) continue;
    if (std::holds_alternative<Continuation>(*parsed)) {
      impl_->idle_tag = tag;
      return {};
    }
    if (auto* t = std::get_if<Tagged>(&*parsed); t && t->tag == tag) {
      if (t->status.kind == StatusKind::No) return imap_fail(ImapError::Kind::No, t->status.full_text);
      if (t->status.kind == StatusKind::Bad) return imap_fail(ImapError::Kind::Bad, t->status.full_text);
      return imap_fail(ImapError::Kind::Parse, "IDLE completed without a continuation request");
    }
  }
}

// Waits for one line from the server, a stop request or a quiet period. Data says that something
// came but not what, so the caller has to ask the server. It does not end IDLE.
ImapResult<IdleWake> ImapSession::idle_wait(milliseconds total) {
  IMAP_SESSION_CHECK();
  Impl& s = *impl_;
  auto deadline = std::chrono::steady_clock::now() + total;
  for (;;) {
    if (!s.open) return imap_fail(ImapError::Kind::ConnectionLost);
    if (s.shared->stop) return IdleWake::Stopped;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return IdleWake::Timeout;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    // The shorter limit wins and gives Timeout: with `total` at 10 minutes and a read timeout of
    // 30 s, a silent server returns after 30 s.
    auto wait = std::min(s.read_timeout(), left);
    // Lines left over from an earlier read are used first; waiting on the socket could hide them
    // until the server speaks again.
    if (s.rpos == s.rbuf.size()) {
      // Nothing of ours is buffered: read through TLS, so records that arrived with the
      // continuation request (already off the socket, not yet decrypted) count as well.
      // A quiet server only cancels the read; the session stays usable for DONE.
      s.idle_waiting = true;
      auto [ec, n] = s.read_chunk(wait, false);
      s.idle_waiting = false;
      // A stop between the check above and this read is not lost, because the posted cancel runs
      // inside the read. Both codes are tested, as the stop can also arrive just when the time
      // runs out.
      if (s.shared->stop && (ec == asio::error::operation_aborted || ec == asio::error::timed_out))
        return IdleWake::Stopped;
      if (ec == asio::error::timed_out) return IdleWake::Timeout;
      if (ec) return std::unexpected(s.io_error(ec, "reading"));
      if (n == 0) return std::unexpected(s.io_error(asio::error::eof, "reading"));
    }
    auto raw = s.read_response();
    if (!raw) return std::unexpected(raw.error());
    // A keep-alive line is not news, so the wait goes on with the time that is left.
    if (tok::iequals(*raw, "* OK Still here")) continue;
    return IdleWake::Data;
  }
}

ImapResult<void> ImapSession::idle_done() {
  IMAP_SESSION_CHECK();
  Impl::DeadlineScope scope(*impl_, impl_->command_deadline);
  if (auto w = impl_->write_all("DONE\r\n"); !w) return std::unexpected(w.error());
  // DONE has no tag of its own; the server answers with the tag of the IDLE command. News that
  // arrives before it is kept for take_announced.
  auto r = impl_->read_until_tagged(impl_->idle_tag);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status SocketHandle::set_read_timeout(milliseconds timeout) const {
  if (!shared_) return fail("socket handle is closed");
  if (!shared_->open) return fail("Bad file descriptor (os error 9)");
  // Takes effect with the session's next read; one that is already waiting keeps its old limit.
  shared_->read_timeout_ms = timeout.count();
  return {};
}

std::function<void()> SocketHandle::stop_trigger() const {
  // The shared state is captured by value, so the trigger can be kept and called after both the
  // handle and the session are gone.
  return [shared = shared_] {
    if (shared) shared->request_stop();
  };
}

namespace {
std::mutex deadlines_mu;
CommandDeadlines deadlines_now;
}  // namespace

CommandDeadlines command_deadlines() {
  std::lock_guard lk(deadlines_mu);
  return deadlines_now;
}

// Changes the process-wide values. Sessions already open keep the deadlines that open_transport
// copied into them.
void set_command_deadlines(CommandDeadlines deadlines) {
  std::lock_guard lk(deadlines_mu);
  deadlines_now = deadlines;
}

// ---------------------------------------------------------------------------

Result<ImapConnection> open_transport(const TransportOptions& options) {
  // Declared before the resolver and the socket, so on an early return they are destroyed while
  // the io_context they use is still alive.
  auto impl = std::make_unique<ImapSession::Impl>();
  auto& io = impl->io;
  impl->write_timeout = options.write_timeout;
  impl->login_deadline = options.login_deadline;
  impl->command_deadline = options.command_deadline;
  impl->install_wake();
  impl->shared->read_timeout_ms = options.read_timeout.count();
  auto start = std::chrono::steady_clock::now();
  // Lookup and all connection attempts draw on one budget: with 10 s in total and 4 s spent on the
  // lookup, 6 s remain for all addresses together. The handshake has its own limit.
  auto budget_left = [&]() {
    auto used = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max(milliseconds(0), options.connect_timeout - used);
  };

  // Address lookup, under the connect budget.
  tcp::resolver resolver(io);
  error_code rec = asio::error::would_block;
  tcp::resolver::results_type results;
  resolver.async_resolve(options.host, std::to_string(options.port),
                         [&](error_code ec, tcp::resolver::results_type r) {
                           rec = ec;
                           results = std::move(r);
                         });
  io.restart();
  io.run_for(budget_left());
  // would_block is the starting value and means the handler has not run. It refers to local
  // variables, so the lookup is cancelled and the context run again before returning.
  if (rec == asio::error::would_block) {
    resolver.cancel();
    io.restart();
    io.run();
    return failf("DNS resolve failed: {}", "lookup timed out");
  }
  if (rec) return failf("DNS resolve failed: {}", rec.message());
  if (results.empty()) return fail("No socket address resolved for IMAP host");

  // Each address in turn, all within the one budget.
  tcp::socket socket(io);
  // Reported when the budget is gone before the first attempt.
  error_code last = asio::error::timed_out;
  bool connected = false;
  for (const auto& entry : results) {
    auto left = budget_left();
    if (left <= milliseconds(0)) {
      last = asio::error::timed_out;
      break;
    }
    error_code cec = asio::error::would_block;
    socket.async_connect(entry.endpoint(), [&](error_code ec) { cec = ec; });
    io.restart();
    io.run_for(left);
    if (cec == asio::error::would_block) {
      error_code ignore;
      socket.close(ignore);
      io.restart();
      io.run();
      cec = asio::error::timed_out;
    }
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
    error_code ignore;
    // A fresh start for the next address, which may be of the other IP family; async_connect opens
    // the closed socket again for the right one.
    socket.close(ignore);
  }
  if (!connected) return failf("TCP connect failed: {}", last.message());
  {
    error_code ignore;
    socket.set_option(tcp::no_delay(true), ignore);
  }

  // TLS 1.2 or newer, the peer verified against the system roots (plus the extra CA
  // file of tests) and the host name checked.
  auto ctx = client_context(options.extra_ca_file);
  if (!ctx) return fail(ctx.error());
  impl->ctx = *ctx;
  // Takes over the connected socket; the local one must not be used after this.
  impl->stream.emplace(std::move(socket), *impl->ctx);
  SSL* ssl_handle = impl->stream->native_handle();
  error_code addr_ec;
  asio::ip::make_address(options.host, addr_ec);
  if (!addr_ec) {
    // An address literal: no server name is sent (RFC 6066), the address is verified.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), options.host.c_str()) != 1)
      return fail("TLS error: cannot set the address to verify");
  } else {
    if (SSL_set_tlsext_host_name(ssl_handle, options.host.c_str()) != 1)
      return fail("TLS error: cannot set the server name");
    if (SSL_set1_host(ssl_handle, options.host.c_str()) != 1)
      return fail("TLS error: cannot set the host name to verify");
  }
  // Set before the handshake; the failure branch below resets it through shut().
  impl->open = true;

  auto [hec, hn] = impl->run_op(
      [&](auto handler) {
        // The handshake handler gets no byte count, so a 0 is passed to fit the handler shape that
        // run_op expects.
        impl->stream->async_handshake(ssl::stream_base::client,
                                      [handler](error_code e) mutable { handler(e, 0); });
      },
      options.read_timeout);
  if (hec) {
    impl->shut();
    if (hec == asio::error::eof || hec == ssl::error::stream_truncated)
      return fail("TLS handshake failed: the handshake process was interrupted");
    if (hec == asio::error::timed_out) return fail("TLS handshake failed: timed out");
    return failf("TLS handshake failed: {}", ssl_error_text(hec));
  }

  ImapConnection conn;
  // Must come before the move below, which leaves `impl` empty. Handle and session then share the
  // same state.
  conn.socket = SocketHandle(impl->shared);
  conn.session = ImapSession(std::move(impl));
  return conn;
}

}  // namespace tovrand::imap
