#include "socket_path.hpp"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.hpp"

namespace fs = std::filesystem;
using socket_path::Kind;
using test_support::held_socket;
using test_support::held_socket_works;
using test_support::read_file;
using test_support::TempDir;

namespace {

// What the test puts at a path before it is looked at; the descriptors it
// holds stay open until the case ends.
struct AtPath {
  const char* name;
  std::function<void(const fs::path&, std::vector<UniqueFd>&)> make;
  Kind kind;
};

void socket_of(int type, const fs::path& p, std::vector<UniqueFd>& held) {
  held.emplace_back(held_socket(p, type));
  ASSERT_TRUE(held.back().valid()) << p;
}

void bound_socket(int type, const fs::path& p, std::vector<UniqueFd>& held) {
  held.emplace_back(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  socklen_t len = 0;
  ASSERT_TRUE(socket_path::address_of(AT_FDCWD, p.c_str(), addr, len));
  ASSERT_EQ(::bind(held.back().get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << p;
}

// Whether a listening socket has a connection waiting, or a datagram socket
// a message: what a look at it must never leave behind.
bool reached(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  if (type == SOCK_DGRAM) {
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) >= 0;
  }
  int accepting = 0;
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) ::close(c);
  return c >= 0;
}

const std::vector<AtPath>& at_paths() {
  static const std::vector<AtPath> kAtPaths{
      {"live stream socket", [](const fs::path& p, auto& h) { socket_of(SOCK_STREAM, p, h); }, Kind::LiveStream},
      {"stream socket with a full backlog",
       [](const fs::path& p, auto& h) {
         socket_of(SOCK_STREAM, p, h);
         ASSERT_EQ(::listen(h.back().get(), 0), 0);
         // Connect until one would have to wait.
         for (int i = 0; i < 64; ++i) {
           h.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
           sockaddr_un addr{};
           socklen_t len = 0;
           ASSERT_TRUE(socket_path::address_of(AT_FDCWD, p.c_str(), addr, len));
           if (::connect(h.back().get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno == EAGAIN) return;
         }
         FAIL() << "the backlog never filled";
       },
       Kind::LiveStream},
      {"stale stream socket", [](const fs::path& p, auto&) { ASSERT_TRUE(test_support::stale_socket(p)); },
       Kind::StaleSocket},
      {"stale datagram socket",
       [](const fs::path& p, auto&) { ASSERT_GE(::close(held_socket(p, SOCK_DGRAM)), 0); }, Kind::StaleSocket},
      {"live datagram socket", [](const fs::path& p, auto& h) { socket_of(SOCK_DGRAM, p, h); }, Kind::OtherSocket},
      {"live seqpacket socket", [](const fs::path& p, auto& h) { socket_of(SOCK_SEQPACKET, p, h); },
       Kind::OtherSocket},
      // Bound, not (yet) listening: a host between its bind and its listen
      // is still a host; a seqpacket socket is never one.
      {"bound stream socket that does not listen",
       [](const fs::path& p, auto& h) { bound_socket(SOCK_STREAM, p, h); }, Kind::LiveStream},
      {"bound seqpacket socket that does not listen",
       [](const fs::path& p, auto& h) { bound_socket(SOCK_SEQPACKET, p, h); }, Kind::Unknown},
      {"datagram socket that takes only its own peer's messages",
       [](const fs::path& p, auto& h) {
         socket_of(SOCK_DGRAM, p, h);
         const fs::path peer = p.string() + ".peer";
         socket_of(SOCK_DGRAM, peer, h);
         sockaddr_un addr{};
         socklen_t len = 0;
         ASSERT_TRUE(socket_path::address_of(AT_FDCWD, peer.c_str(), addr, len));
         ASSERT_EQ(::connect(h[0].get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
       },
       Kind::OtherSocket},
      {"nothing", [](const fs::path&, auto&) {}, Kind::Nothing},
      {"regular file", [](const fs::path& p, auto&) { std::ofstream(p) << "the user's own notes"; }, Kind::NotASocket},
      {"directory", [](const fs::path& p, auto&) { fs::create_directories(p / "inside"); }, Kind::NotASocket},
      {"symlink to a live socket",
       [](const fs::path& p, auto& h) {
         socket_of(SOCK_STREAM, p.string() + ".target", h);
         fs::create_symlink(p.string() + ".target", p);
       },
       Kind::NotASocket},
  };
  return kAtPaths;
}

// The kind as a process in a network namespace of its own sees it: the
// socket diagnostics list none of this namespace's sockets there, so the
// seqpacket probe has to tell a stream socket from a seqpacket one. None
// when no such namespace can be made here.
std::optional<Kind> classify_from_another_network(const fs::path& p) {
  if (::geteuid() != 0) return std::nullopt;
  constexpr int kNoNamespace = 100;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    ::_exit(static_cast<int>(socket_path::classify(AT_FDCWD, p.c_str())));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == kNoNamespace)
    return std::nullopt;
  return static_cast<Kind>(WEXITSTATUS(status));
}

// The staging folder of one placement: a listening socket bound as `s`.
struct Staged {
  TempDir tmp;
  UniqueFd dir;
  UniqueFd sock;
  struct stat st {};
  Staged() {
    dir.reset(::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    sock.reset(held_socket(tmp.path / "s", SOCK_STREAM));
    EXPECT_TRUE(sock.valid());
    EXPECT_EQ(::lstat((tmp.path / "s").c_str(), &st), 0);
  }
  // Whether `p` is this socket's file.
  bool is_at(const fs::path& p) const {
    struct stat other {};
    return ::lstat(p.c_str(), &other) == 0 && other.st_ino == st.st_ino && other.st_dev == st.st_dev;
  }
};

}  // namespace

TEST(SocketPath, WhatStandsAtAPathIsToldApart) {
  for (const AtPath& s : at_paths()) {
    SCOPED_TRACE(s.name);
    TempDir t;
    const fs::path p = t.path / "x.sock";
    std::vector<UniqueFd> held;
    s.make(p, held);
    EXPECT_EQ(socket_path::classify(AT_FDCWD, p.c_str()), s.kind);
    // The same through a folder's descriptor, as the displaced file is seen:
    // by the folder's own path, and under /proc.
    UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(socket_path::classify(dir.get(), "x.sock", t.path.c_str()), s.kind);
    EXPECT_EQ(socket_path::classify(dir.get(), "x.sock"), s.kind);
    if (const auto elsewhere = classify_from_another_network(p)) {
      EXPECT_EQ(*elsewhere, s.kind);
    }
  }
}

// Whether the kernel's socket diagnostics answer here: they tell a
// listening stream socket from a seqpacket one without reaching either.
bool diagnostics_answer() {
  TempDir t;
  UniqueFd listening(held_socket(t.path / "x.sock", SOCK_STREAM));
  struct stat st {};
  return listening.valid() && ::lstat((t.path / "x.sock").c_str(), &st) == 0 &&
         socket_path::listening_type(st) == SOCK_STREAM;
}

// A live host takes every new connection for its newest client: looking at
// what stands at a path never connects to a stream socket, nor sends a
// datagram, whatever it finds there. Where the socket diagnostics answer,
// a seqpacket socket sees nothing either.
TEST(SocketPath, LookingAtASocketReachesNoStreamOrDatagramSocket) {
  const bool diagnostics = diagnostics_answer();
  for (const AtPath& s : at_paths()) {
    SCOPED_TRACE(s.name);
    TempDir t;
    const fs::path p = t.path / "x.sock";
    std::vector<UniqueFd> held;
    s.make(p, held);
    if (held.empty()) continue;
    UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The backlog-full row holds queued connections of its own.
    const bool own_queue = held.size() > 1 && std::string(s.name).find("backlog") != std::string::npos;
    if (own_queue) continue;
    socket_path::classify(AT_FDCWD, p.c_str());
    socket_path::classify(dir.get(), "x.sock", t.path.c_str());
    socket_path::classify(dir.get(), "x.sock");
    for (const UniqueFd& fd : held) {
      int type = 0;
      socklen_t len = sizeof type;
      ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
      if (type == SOCK_SEQPACKET && !diagnostics) continue;
      EXPECT_FALSE(reached(fd.get()));
    }
  }
}

// The displaced socket is reached through its folder's own path where that
// fits an address, so that a system without /proc still tells what it is; a
// path that no longer names the folder is not trusted.
TEST(SocketPath, AFolderIsReachedByItsOwnPathWhileItStillBearsIt) {
  TempDir t;
  const fs::path folder = t.path / "staging";
  fs::create_directories(folder);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto address = [&](const char* dir_path) {
    sockaddr_un addr{};
    socklen_t len = 0;
    EXPECT_TRUE(socket_path::address_of(dir.get(), "s", addr, len, dir_path));
    return std::string(addr.sun_path);
  };
  const std::string through_proc = "/proc/self/fd/" + std::to_string(dir.get()) + "/s";
  EXPECT_EQ(address(folder.c_str()), (folder / "s").string());
  EXPECT_EQ(address(nullptr), through_proc);
  const std::string too_long = (t.path / std::string(120, 'x')).string();
  EXPECT_EQ(address(too_long.c_str()), through_proc);
  // Renamed away and another folder put in its place.
  fs::rename(folder, t.path / "moved");
  fs::create_directories(folder);
  EXPECT_EQ(address(folder.c_str()), through_proc);
}

// A host's socket, live or stale, gives way; everything else stays exactly
// as it was (a socket of another kind still answers through the path), and
// the staged socket stays in its folder.
TEST(SocketPath, OnlyAHostsSocketIsReplaced) {
  for (const AtPath& s : at_paths()) {
    SCOPED_TRACE(s.name);
    TempDir t;
    const fs::path p = t.path / "x.sock";
    std::vector<UniqueFd> held;
    s.make(p, held);
    struct stat before {};
    const bool existed = ::lstat(p.c_str(), &before) == 0;
    const std::string bytes = fs::is_regular_file(fs::symlink_status(p)) ? read_file(p) : "";
    Staged staged;
    const auto placement = socket_path::place(staged.dir.get(), staged.tmp.path.c_str(), "s", p.c_str());
    EXPECT_FALSE(placement.stranded);
    const bool expect_placed = s.kind == Kind::Nothing || socket_path::replaceable(s.kind);
    EXPECT_EQ(placement.placed, expect_placed);
    if (expect_placed) {
      EXPECT_TRUE(staged.is_at(p));
      EXPECT_TRUE(fs::is_empty(staged.tmp.path)) << "the displaced socket is removed";
      continue;
    }
    EXPECT_TRUE(staged.is_at(staged.tmp.path / "s"));
    struct stat after {};
    ASSERT_EQ(::lstat(p.c_str(), &after), 0);
    EXPECT_TRUE(existed);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (!bytes.empty()) {
      EXPECT_EQ(read_file(p), bytes);
    }
    if (s.kind == Kind::OtherSocket && std::string(s.name).rfind("live", 0) == 0) {
      const int type = std::string(s.name).find("datagram") != std::string::npos ? SOCK_DGRAM : SOCK_SEQPACKET;
      EXPECT_TRUE(held_socket_works(p, type, held.front().get()));
    }
  }
}

namespace {

// Stands in for the file system's rename: each call goes to `step` first,
// which may act on the paths or fail the call (returning -1 with errno set);
// 0 lets the real call run.
std::function<int(unsigned flags, int call)> g_step;
int g_calls = 0;
int g_plain_renames = 0;

int scripted_rename(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
  const int call = g_calls++;
  if (flags == 0) ++g_plain_renames;
  if (g_step && g_step(flags, call) != 0) return -1;
  return ::renameat2(olddir, oldname, newdir, newname, flags);
}

struct Scripted {
  explicit Scripted(std::function<int(unsigned, int)> step) {
    g_step = std::move(step);
    g_calls = 0;
    g_plain_renames = 0;
  }
  ~Scripted() { g_step = nullptr; }
};

}  // namespace

// A no-replace move that meets something which is gone when looked at is
// tried again as a no-replace move: a file written in that window is never
// replaced by a plain rename.
TEST(SocketPath, SomethingThatCameAndWentIsNeverReplacedByAPlainRename) {
  TempDir t;
  const fs::path p = t.path / "x.sock";
  Staged staged;
  Scripted script([&](unsigned flags, int call) {
    if (flags == RENAME_NOREPLACE && call == 0) {
      errno = EEXIST;
      return -1;
    }
    // The window a plain rename would leave open: a user's file lands.
    if (flags == 0) std::ofstream(p) << "written in the window";
    return 0;
  });
  const auto placement = socket_path::place(staged.dir.get(), staged.tmp.path.c_str(), "s", p.c_str(), scripted_rename);
  EXPECT_TRUE(placement.placed);
  EXPECT_TRUE(staged.is_at(p));
  EXPECT_EQ(g_plain_renames, 0);
  EXPECT_EQ(g_calls, 2);
}

// A path that keeps reporting that something is there while nothing ever is
// ends the placement after a few tries, with nothing placed.
TEST(SocketPath, AnEndlessComeAndGoEndsThePlacement) {
  TempDir t;
  const fs::path p = t.path / "x.sock";
  Staged staged;
  Scripted script([](unsigned flags, int) {
    if (flags != RENAME_NOREPLACE) return 0;
    errno = EEXIST;
    return -1;
  });
  const auto placement = socket_path::place(staged.dir.get(), staged.tmp.path.c_str(), "s", p.c_str(), scripted_rename);
  EXPECT_FALSE(placement.placed);
  EXPECT_EQ(g_calls, socket_path::kPlaceAttempts);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  EXPECT_TRUE(staged.is_at(staged.tmp.path / "s"));
}

// A file swapped in for a stale socket between the look and the exchange is
// put back byte for byte; when it cannot be put back, it stays in the
// staging folder, and a line says where.
TEST(SocketPath, AFileSwappedInDuringTheExchangeIsPutBackOrItsPlaceIsTold) {
  for (const bool put_back_fails : {false, true}) {
    SCOPED_TRACE(put_back_fails);
    TempDir t;
    const fs::path p = t.path / "x.sock";
    ASSERT_TRUE(test_support::stale_socket(p));
    int exchanges = 0;
    Scripted script([&](unsigned flags, int) {
      if (flags != RENAME_EXCHANGE) return 0;
      if (++exchanges == 1) {
        fs::remove(p);
        std::ofstream(p) << "swapped in";
        return 0;
      }
      if (!put_back_fails) return 0;
      errno = EIO;
      return -1;
    });
    testing::internal::CaptureStderr();
    UniqueFd fd(socket_path::bind_listening(p, 0600, scripted_rename));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(exchanges, 2);
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(t.path))
      if (e.path().filename().string().rfind(".mirkel-sock-", 0) == 0) folders.push_back(e.path());
    if (!put_back_fails) {
      EXPECT_EQ(read_file(p), "swapped in");
      EXPECT_TRUE(folders.empty());
      EXPECT_EQ(err, "");
      continue;
    }
    ASSERT_EQ(folders.size(), 1u);
    const fs::path now_at = folders.front() / "s";
    EXPECT_EQ(read_file(now_at), "swapped in");
    EXPECT_EQ(err, "mirkel-agent-host: what stood at " + p.string() + " could not be put back; it is now at " +
                       now_at.string() + "\n");
  }
}

// The whole bind: a host's socket at the path is taken over by a listening
// socket of the mode asked for; another program's socket stays and keeps
// working; no staging folder is left either way.
TEST(SocketPath, BindListeningTakesOverOnlyAHostsSocket) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
    SCOPED_TRACE(type);
    TempDir t;
    const fs::path p = t.path / "x.sock";
    UniqueFd other(held_socket(p, type));
    ASSERT_TRUE(other.valid());
    UniqueFd fd(socket_path::bind_listening(p, 0700));
    EXPECT_EQ(fd.valid(), type == SOCK_STREAM);
    if (type == SOCK_STREAM) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(socket_path::classify(AT_FDCWD, p.c_str()), Kind::LiveStream);
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    } else {
      EXPECT_TRUE(held_socket_works(p, type, other.get()));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
  }
}

// What a placement killed on its way leaves in a folder that only its host
// places sockets in: a staging folder with nothing, or with only its staged
// socket that nobody holds any more, is removed; anything else stays as it
// is, links not followed.
TEST(SocketPath, AbandonedStagingFoldersAreRemovedAndNothingElse) {
  struct Row {
    const char* name;
    const char* entry;  // the folder's name
    std::function<void(const fs::path& folder, std::vector<UniqueFd>&)> fill;
    bool removed;
  };
  const auto dead = [](const fs::path& f, auto&) {
    fs::create_directories(f);
    ASSERT_TRUE(test_support::stale_socket(f / "s"));
  };
  const std::vector<Row> rows{
      {"empty", ".mirkel-sock-a1B2c3", [](const fs::path& f, auto&) { fs::create_directories(f); }, true},
      {"a dead staged socket", ".mirkel-sock-D4e5F6", dead, true},
      {"a live staged socket", ".mirkel-sock-g7H8i9",
       [](const fs::path& f, auto& h) {
         fs::create_directories(f);
         socket_of(SOCK_STREAM, f / "s", h);
       },
       false},
      {"a file put aside", ".mirkel-sock-J0k1L2",
       [](const fs::path& f, auto&) {
         fs::create_directories(f);
         std::ofstream(f / "s") << "could not be put back";
       },
       false},
      {"a dead socket and more", ".mirkel-sock-m3N4o5",
       [&](const fs::path& f, auto& h) {
         dead(f, h);
         std::ofstream(f / "notes") << "kept";
       },
       false},
      {"a dead socket of another name", ".mirkel-sock-P6q7R8",
       [](const fs::path& f, auto&) {
         fs::create_directories(f);
         ASSERT_TRUE(test_support::stale_socket(f / "other"));
       },
       false},
      {"a folder a placement holds", ".mirkel-sock-H1i2J3",
       [&](const fs::path& f, auto& h) {
         dead(f, h);
         h.emplace_back(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_TRUE(socket_path::lock_staging(h.back().get(), false));
       },
       false},
      {"not a staging name", ".mirkel-sock-s9T0u1v", dead, false},
      {"another name", "mirkel-sock-W2x3Y4", dead, false},
      {"a file of a staging name", ".mirkel-sock-z5A6b7", [](const fs::path& f, auto&) { std::ofstream(f) << "x"; },
       false},
      {"a link to a staging folder", ".mirkel-sock-C8d9E0",
       [&](const fs::path& f, auto& h) {
         const fs::path target = f.parent_path().parent_path() / "elsewhere";
         dead(target, h);
         fs::create_directory_symlink(target, f);
       },
       false},
  };
  for (const bool by_path : {true, false}) {
    SCOPED_TRACE(by_path ? "by its path" : "under /proc");
    TempDir t;
    const fs::path data = t.path / "data";
    fs::create_directories(data);
    std::vector<UniqueFd> held;
    for (const Row& r : rows) r.fill(data / r.entry, held);
    UniqueFd dir(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    socket_path::remove_abandoned_staging(dir.get(), by_path ? data.c_str() : nullptr);
    for (const Row& r : rows) {
      std::error_code ec;
      EXPECT_EQ(!fs::exists(fs::symlink_status(data / r.entry, ec)), r.removed) << r.name;
    }
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(t.path / "elsewhere" / "s")));
    EXPECT_EQ(read_file(data / ".mirkel-sock-m3N4o5" / "notes"), "kept");
  }
}

// One start places its socket in a folder over and over while another
// start's clean-up of abandoned staging folders runs there all the time (a
// host whose data directory is where another host places its socket): the
// clean-up never takes a folder in use, and no placement fails.
TEST(SocketPath, ACleanUpBesideAPlacementNeverBreaksIt) {
  TempDir t;
  const fs::path folder = t.path / "shared";
  fs::create_directories(folder);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::atomic<bool> placing{true};
  std::thread cleaner([&] {
    while (placing.load()) socket_path::remove_abandoned_staging(dir.get(), folder.c_str());
  });
  constexpr int kPlacements = 3000;
  int failed = 0;
  for (int i = 0; i < kPlacements; ++i) {
    UniqueFd sock(socket_path::bind_listening(folder / "host.sock", 0600));
    if (!sock.valid()) ++failed;
  }
  placing = false;
  cleaner.join();
  EXPECT_EQ(failed, 0) << "of " << kPlacements;
  // Nothing is left of the placements but the socket.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"host.sock"});
}
