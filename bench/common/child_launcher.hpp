#pragma once
// Child processes of a benchmark, timed and measured the way /usr/bin/time measures them, by
// a launcher process forked first thing in main.
//
// Why a launcher: at exec, Linux carries the high-water mark of the address space being
// replaced into the process's maximum resident set (ru_maxrss). A child forked from a
// benchmark that holds 30 MiB therefore reads at least 30 MiB, even for /bin/true. vfork and
// posix_spawn do no better: their child execs out of the parent's own address space and
// carries the parent's high-water mark. The launcher is forked before the benchmark loads
// anything, so the copy its children replace is as small as the one /usr/bin/time makes, and
// what the benchmark holds later never counts.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovrand::bench {

struct ChildRun {
  int status = -1;  // the exit status; 128 + the signal when a signal ended it
  double ms = 0;    // wall time from fork to exit
  double cpu_ms = 0;  // user and system time
  long max_rss_kib = 0;
  std::string out;  // what it wrote to standard output
};

class ChildLauncher {
 public:
  // Forks the launcher. Call first thing in main, before anything is loaded.
  static void start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid == 0) {
      ::close(fds[0]);
      serve(fds[1]);
    }
    ::close(fds[1]);
    socket() = fds[0];
  }

  // Runs `argv` (looked up on PATH) through the launcher and waits for it to end. Its
  // standard error goes to ours unless `quiet`.
  static ChildRun run(const std::vector<std::string>& argv, bool quiet) {
    ChildRun r;
    if (socket() < 0) {
      std::fprintf(stderr, "the child launcher was not started\n");
      std::exit(1);
    }
    char out_template[] = "/tmp/bench-child-out.XXXXXX";
    int out_fd = ::mkstemp(out_template);
    if (out_fd < 0) std::exit(1);
    ::close(out_fd);
    std::string request = std::string(quiet ? "1" : "0") + '\0' + out_template + '\0';
    for (const auto& a : argv) request += a + '\0';
    std::uint32_t len = static_cast<std::uint32_t>(request.size());
    Reply reply{};
    if (!write_all(socket(), &len, sizeof len) || !write_all(socket(), request.data(), request.size()) ||
        !read_all(socket(), &reply, sizeof reply)) {
      std::fprintf(stderr, "the child launcher is gone\n");
      std::exit(1);
    }
    std::ifstream in(out_template, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    r.out = ss.str();
    std::filesystem::remove(out_template);
    r.status = reply.status;
    r.ms = static_cast<double>(reply.wall_ns) / 1e6;
    r.cpu_ms = static_cast<double>(reply.cpu_us) / 1e3;
    r.max_rss_kib = reply.max_rss_kib;
    return r;
  }

 private:
  struct Reply {
    int status;
    std::int64_t wall_ns;
    std::int64_t cpu_us;
    long max_rss_kib;
  };

  static int& socket() {
    static int fd = -1;
    return fd;
  }

  static bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static bool read_all(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  // The launcher's loop: one request at a time until the benchmark closes its end. It never
  // returns into the benchmark's code, and leaves by _exit so no destructor of the
  // benchmark's runs twice.
  [[noreturn]] static void serve(int fd) {
    for (;;) {
      std::uint32_t len = 0;
      if (!read_all(fd, &len, sizeof len)) ::_exit(0);
      std::string request(len, '\0');
      if (!read_all(fd, request.data(), len)) ::_exit(0);
      std::vector<std::string> fields;
      for (std::size_t at = 0; at < request.size();) {
        std::size_t end = request.find('\0', at);
        fields.push_back(request.substr(at, end - at));
        at = end + 1;
      }
      Reply reply{};
      auto t = std::chrono::steady_clock::now();
      pid_t pid = ::fork();
      if (pid == 0) {
        int out = ::open(fields[1].c_str(), O_WRONLY | O_TRUNC);
        if (out < 0) ::_exit(127);
        ::dup2(out, 1);
        if (fields[0] == "1") {
          int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, 2);
        }
        std::vector<char*> args;
        for (std::size_t i = 2; i < fields.size(); ++i) args.push_back(fields[i].data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
      }
      int status = 0;
      struct rusage ru {};
      if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) {
        reply.status = 127;
      } else {
        reply.wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
        reply.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        reply.cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
        reply.max_rss_kib = ru.ru_maxrss;
      }
      if (!write_all(fd, &reply, sizeof reply)) ::_exit(0);
    }
  }
};

}  // namespace tovrand::bench
