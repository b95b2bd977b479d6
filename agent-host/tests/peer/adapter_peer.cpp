// A scripted stand-in for the runtime child in the adapter tests. It speaks
// JSON lines on standard input and output.
//
//   --log FILE          copy every byte read from standard input to FILE
//   --script FILE       lines "ID<TAB>TEXT": when the request with id ID is
//                       read, write TEXT and a line feed. ID 0 is written at
//                       start. TEXT "@exit" ends the peer, "@nolf X" writes X
//                       without a line feed, "@ignore" writes nothing.
//   --echo              answer other requests with their params as result
//   --reverse           answer echoed requests in reverse order, a batch at
//                       a time (whatever has arrived when input pauses)
//   --stderr-flood      write 8 MiB to standard error in 512-byte pieces, or
//                       until the pipe breaks, then report the count as a
//                       notification
//   --close-stdin       close standard input, report it, and wait
//   --flood-requests N  write N server requests before reading anything
//
// Started with exactly "--mock-app-server", or "--listen" "stdio://", it is a
// runtime that an adapter spawned itself. It keeps its records in $HOME:
// "peer-fds" (the descriptors it started with), "peer-signals" (its SigBlk
// and SigIgn at start), "peer-pid", "peer-stdin.log" (every byte read), and
// "peer-child-pid" when "peer-fork" exists (it then starts a child that
// waits forever, holding the peer's standard streams; with "peer-fork-away"
// instead, that child leaves the peer's process group and session first).
// It follows "peer-script" when that exists and echoes every other request.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zark/json.hpp"

// In a sanitizer build: where this process's sanitizer reports go, a
// descriptor of the build's, not one the host handed down.
extern "C" __attribute__((weak)) int mirkel_sanitizer_report_fd;

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emit(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  write_all(1, out);
}

// Written whole under a temporary name, so a reader never sees half of it.
void write_record(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::_Exit(4);
  write_all(fd, content);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) std::_Exit(4);
}

std::string open_descriptors() {
  const int report_fd = &mirkel_sanitizer_report_fd != nullptr ? mirkel_sanitizer_report_fd : -1;
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) std::_Exit(4);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir) && fd != report_fd) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += std::to_string(fd) + "\n";
  return out;
}

std::string signal_lines() {
  std::ifstream in("/proc/self/status");
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
  return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  int log_fd = -1;
  std::map<std::uint64_t, std::vector<std::string>> script;
  bool echo = false, reverse = false, stderr_flood = false, close_stdin = false;
  long flood_requests = 0;

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool as_runtime = args == std::vector<std::string_view>{"--mock-app-server"} ||
                          args == std::vector<std::string_view>{"--listen", "stdio://"};
  std::string runtime_script;
  if (as_runtime) {
    // Recorded before this process changes or opens anything.
    const std::string fds = open_descriptors();
    const std::string signals = signal_lines();
    const char* home_env = std::getenv("HOME");
    if (!home_env) return 2;
    const std::string home = home_env;
    write_record(home + "/peer-fds", fds);
    write_record(home + "/peer-signals", signals);
    write_record(home + "/peer-pid", std::to_string(::getpid()) + "\n");
    const bool away = exists(home + "/peer-fork-away");
    if (away || exists(home + "/peer-fork")) {
      const pid_t child = ::fork();
      if (child == 0) {
        if (away) ::setsid();
        for (;;) ::pause();
      }
      if (child < 0) return 4;
      write_record(home + "/peer-child-pid", std::to_string(child) + "\n");
    }
    log_fd = ::open((home + "/peer-stdin.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return 2;
    if (exists(home + "/peer-script")) runtime_script = home + "/peer-script";
    echo = true;
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto read_script = [&](const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) return false;
      script[std::strtoull(line.substr(0, tab).c_str(), nullptr, 10)].push_back(line.substr(tab + 1));
    }
    return true;
  };
  if (!runtime_script.empty() && !read_script(runtime_script.c_str())) return 2;

  for (int i = 1; i < argc && !as_runtime; ++i) {
    std::string_view a = argv[i];
    if (a == "--log" && i + 1 < argc) {
      log_fd = ::open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log_fd < 0) return 2;
    } else if (a == "--script" && i + 1 < argc) {
      if (!read_script(argv[++i])) return 2;
    } else if (a == "--echo") {
      echo = true;
    } else if (a == "--reverse") {
      reverse = true;
    } else if (a == "--stderr-flood") {
      stderr_flood = true;
    } else if (a == "--close-stdin") {
      close_stdin = true;
    } else if (a == "--flood-requests" && i + 1 < argc) {
      flood_requests = std::strtol(argv[++i], nullptr, 10);
    } else {
      return 2;
    }
  }

  if (stderr_flood) {
    const std::string piece(512, 'e');
    std::size_t written = 0;
    while (written < (8u << 20)) {
      ssize_t n = ::write(2, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    emit(R"({"method":"agent/message/delta","params":{"delta":"peer/stderr )" + std::to_string(written) + "\"}}");
  }
  if (close_stdin) {
    ::close(0);
    emit(R"({"method":"agent/message/delta","params":{"delta":"peer/ready"}})");
    for (;;) ::pause();
  }
  for (long k = 0; k < flood_requests; ++k)
    emit(R"({"id":"f)" + std::to_string(k) + R"(","method":"peer/ask","params":{"k":)" + std::to_string(k) + "}}");
  if (flood_requests > 0) emit(R"({"method":"agent/message/delta","params":{"delta":"peer/flooded"}})");

  auto run_script = [&](std::uint64_t id) {
    auto it = script.find(id);
    if (it == script.end()) return false;
    for (const std::string& text : it->second) {
      if (text == "@exit") std::_Exit(0);
      if (text == "@ignore") continue;
      if (text.rfind("@nolf ", 0) == 0)
        write_all(1, std::string_view(text).substr(6));
      else
        emit(text);
    }
    return true;
  };
  run_script(0);

  std::vector<std::string> answers;
  auto flush_answers = [&] {
    if (reverse)
      for (auto it = answers.rbegin(); it != answers.rend(); ++it) emit(*it);
    else
      for (const auto& a : answers) emit(a);
    answers.clear();
  };

  std::string pending;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (log_fd >= 0) write_all(log_fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      auto doc = zark::json::parse(line);
      if (!doc || !doc->is_object()) continue;
      const zark::json::Node* id = doc->find("id");
      if (!id || !doc->find("method")) continue;
      if (id->kind == zark::json::Kind::Unsigned && run_script(id->unsigned_())) continue;
      if (!echo) continue;
      const zark::json::Node* params = doc->find("params");
      std::string answer = "{\"id\":";
      answer.append(line.substr(id->begin, id->end - id->begin));
      answer.append(",\"result\":");
      answer.append(params ? line.substr(params->begin, params->end - params->begin) : std::string_view("null"));
      answer.push_back('}');
      answers.push_back(std::move(answer));
    }
    pending.erase(0, start);
    if (!reverse || answers.size() >= 256) {
      flush_answers();
    } else {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) flush_answers();
    }
  }
  flush_answers();
  return 0;
}
