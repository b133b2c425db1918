/*
 * Keeps one process per data folder with a file lock, and lets a later launch reach the process
 * that holds it over a Unix socket. The holder calls serve_handover, whose GLib service answers
 * requests from the main loop; the later launch calls hand_over_to_running_copy, which blocks with
 * plain socket calls until it gets the answer or runs out of time. Both sides must derive the
 * socket path from the same data folder through handover_socket_path. The exchange is one line
 * each way, and the lock must be taken before serving, because serving removes whatever socket
 * file is in the way.
 */
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "config/app_context.hpp"

namespace tovrand {

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";

// The size must be strictly smaller, to leave room for the closing NUL: with Linux's 108-byte
// sun_path, 107 bytes fit and 108 do not.
bool fits_sun_path(const std::filesystem::path& p) { return p.native().size() < sizeof(sockaddr_un{}.sun_path); }

// One request from one client: a line "show" from a process of the same user.
struct Handover {
  std::function<void()> on_show;
};

// Finishes the read begun in on_incoming and gives back the two references held for it, the data
// stream and the connection, whether or not the line matched.
void on_request_line(GObject* src, GAsyncResult* res, gpointer data) {
  auto* conn = static_cast<GSocketConnection*>(data);
  gsize len = 0;
  gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
  auto* handover = static_cast<Handover*>(g_object_get_data(G_OBJECT(conn), "tovrand-handover"));
  // The reader strips the newline, so the line is compared with the first 4 of the 5 request
  // bytes. A null line means an error or an end of stream with no data.
  if (line && std::string_view(line, len) == kShowRequest.substr(0, kShowRequest.size() - 1) && handover) {
    // The answer goes out after on_show returns, so a client that reads it knows the handler has
    // run.
    handover->on_show();
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
    g_output_stream_write_all(out, kShownAnswer.data(), kShownAnswer.size(), nullptr, nullptr, nullptr);
  }
  g_free(line);
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  g_object_unref(src);
  g_object_unref(conn);
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  // Only a process of this user may ask (the folder is private too; this holds even when
  // the socket lies elsewhere).
  GCredentials* cred = g_socket_get_credentials(g_socket_connection_get_socket(conn), nullptr);
  bool same_user = cred && g_credentials_get_unix_user(cred, nullptr) == getuid();
  if (cred) g_object_unref(cred);
  if (!same_user) return FALSE;  // the service closes the connection
  g_object_set_data(G_OBJECT(conn), "tovrand-handover", data);
  GDataInputStream* in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
  // Without this, closing or dropping the line reader would also close the connection's input
  // stream underneath it.
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(in), FALSE);
  // The service lets go of the connection once this handler returns; this reference keeps it until
  // on_request_line.
  g_object_ref(conn);
  g_data_input_stream_read_line_async(in, G_PRIORITY_DEFAULT, nullptr, on_request_line, conn);
  return TRUE;
}

}  // namespace

// The lock held so far is released first, then the descriptor changes owner. Setting the source to
// -1 keeps its destructor from closing the descriptor now held here.
DataFolderLock& DataFolderLock::operator=(DataFolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<DataFolderLock>> lock_data_folder(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return failf("cannot create the data folder {}: {}", data_dir.string(), ec.message());
  auto path = data_dir / "instance.lock";
  // The file's content does not matter, it is there to be locked. O_CLOEXEC keeps programs started
  // later from inheriting the descriptor, which would hold the lock past this process's end.
  // O_NOFOLLOW refuses a symbolic link under this name.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failf("cannot open {}: {}", path.string(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<DataFolderLock>{};
    return failf("cannot lock {}: {}", path.string(), std::strerror(e));
  }
  return std::optional<DataFolderLock>(DataFolderLock(fd));
}

std::filesystem::path handover_socket_path(const std::filesystem::path& data_dir) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    std::error_code ec;
    // Different spellings of one folder, such as a path through a symbolic link, give the same key
    // and so the same socket. If that fails, the path is used as given.
    auto canonical = std::filesystem::weakly_canonical(data_dir, ec);
    std::string key = (ec ? data_dir : canonical).string();
    gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.c_str(), static_cast<gssize>(key.size()));
    // Hashing gives a fixed length, 24 hex digits and ".sock", 29 characters, however long the
    // folder's path is.
    std::string name = std::string(sum).substr(0, 24) + ".sock";
    g_free(sum);
    auto p = std::filesystem::path(runtime) / config::kAppIdentifier / name;
    if (fits_sun_path(p)) return p;
  }
  return data_dir / "instance.sock";
}

Status hand_over_to_running_copy(const std::filesystem::path& socket_path, std::chrono::milliseconds timeout) {
  if (!fits_sun_path(socket_path)) return failf("the socket path {} is too long", socket_path.string());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last_error = "no running copy answered";
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a fresh socket, since one whose connect failed is not reliably usable
    // again.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failf("socket: {}", std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(kShowRequest.size());
      std::string answer;
      // A stream may deliver the answer in pieces, so they are collected up to the newline, each
      // wait limited to the time left.
      while (sent && answer.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The check for zero or less comes first because a negative timeout would make poll wait
        // without end.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (answer == kShownAnswer) return {};
      last_error = "the running copy did not answer";
    } else {
      last_error = fmt::format("connect {}: {}", socket_path.string(), std::strerror(errno));
      ::close(fd);
    }
    // The running copy may still be starting: its socket comes once its window exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(last_error);
}

Status serve_handover(const std::filesystem::path& socket_path, std::function<void()> on_show) {
  if (!fits_sun_path(socket_path)) return failf("the socket path {} is too long", socket_path.string());
  // The error is not looked at here: a missing folder shows up as a failure to listen below.
  std::error_code ec;
  std::filesystem::create_directories(socket_path.parent_path(), ec);
  ::chmod(socket_path.parent_path().c_str(), 0700);
  // Only the holder of the data folder's lock gets here, so a socket already there was
  // left by a copy that ended without removing it.
  ::unlink(socket_path.c_str());
  GSocketAddress* addr = g_unix_socket_address_new(socket_path.c_str());
  GSocketService* service = g_socket_service_new();
  GError* err = nullptr;
  bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  g_object_unref(addr);
  if (!ok) {
    std::string msg = err ? err->message : "cannot listen";
    if (err) g_error_free(err);
    g_object_unref(service);
    return failf("listen on {}: {}", socket_path.string(), msg);
  }
  ::chmod(socket_path.c_str(), 0600);
  // Lives as long as the process.
  auto* handover = new Handover{std::move(on_show)};
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), handover);
  g_socket_service_start(service);
  return {};
}

}  // namespace tovrand
