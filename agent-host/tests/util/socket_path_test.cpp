#include "socket_path.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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
    // The same through a folder's descriptor, as the displaced file is seen.
    UniqueFd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(socket_path::classify(dir.get(), "x.sock"), s.kind);
  }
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
    const auto placement = socket_path::place(staged.dir.get(), "s", p.c_str());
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
    if (s.kind == Kind::OtherSocket) {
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
  const auto placement = socket_path::place(staged.dir.get(), "s", p.c_str(), scripted_rename);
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
  const auto placement = socket_path::place(staged.dir.get(), "s", p.c_str(), scripted_rename);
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
