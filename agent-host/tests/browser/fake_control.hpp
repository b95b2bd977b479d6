// A fake control socket served by a thread of the test: it records every
// request line and answers each connection with the next scripted reply.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace test_support {

// Scripted replies of the fake control socket that are not reply lines.
inline const std::string kSilent = "<silent>";   // never answers; waits for the client to go
inline const std::string kHangUp = "<hang up>";  // closes without a reply

struct ControlDir {
  std::filesystem::path path;
  ControlDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mcp-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ControlDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A control socket that records every request line and answers each
// connection with the next scripted reply.
class FakeControl {
 public:
  explicit FakeControl(std::vector<std::string> replies) : replies_(replies.begin(), replies.end()) {
    path_ = dir_.path / "ctl.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 8) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeControl() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for `fd` or the stop pipe; false when stopping.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }

  void serve() {
    for (;;) {
      if (!wait(listener_)) return;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string line;
      char buf[4096];
      while (line.find('\n') == std::string::npos) {
        if (!wait(conn)) break;
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line.substr(0, line.find('\n')));
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
      }
      if (reply == kSilent) {
        while (wait(conn) && ::read(conn, buf, sizeof buf) > 0) {
        }
      } else if (reply != kHangUp) {
        reply += '\n';
        (void)!::write(conn, reply.data(), reply.size());
      }
      ::close(conn);
    }
  }

  ControlDir dir_;
  std::filesystem::path path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace test_support
