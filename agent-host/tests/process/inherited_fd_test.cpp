#include "inherited_fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

// A pipe's reading end at exactly `at`, holding `bytes`, its writer closed.
bool pipe_at(int at, const std::string& bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool written = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fds[1]);
  const bool placed = ::dup2(fds[0], at) == at;
  ::close(fds[0]);
  return written && placed;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string drain(int fd) {
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Numbers far above anything this test process holds.
constexpr int kBase = 600;

}  // namespace

TEST(InheritedFd, OpenOnesMoveAndTheRestAreRefused) {
  ASSERT_TRUE(pipe_at(kBase, "first"));
  ASSERT_TRUE(pipe_at(kBase + 2, "twice"));
  ASSERT_FALSE(is_open(kBase + 1));
  ASSERT_FALSE(is_open(kBase + 3));
  std::array<inherited_fd::Handed, 6> handed{{
      {kBase, true, kBase},           // open: moved
      {kBase + 1, true, kBase},       // never passed; the move above must not fill it
      {kBase + 2, true, kBase + 10},  // named twice: the first owner has it
      {kBase + 2, true, kBase + 10},
      {kBase + 3, false, kBase},      // not read by its owner: left as it is
      {std::nullopt, true, kBase},    // option absent
  }};
  inherited_fd::take(handed);

  ASSERT_TRUE(handed[0].taken);
  const int moved = *handed[0].taken;
  EXPECT_NE(moved, kBase);
  EXPECT_GE(moved, kBase);
  EXPECT_FALSE(is_open(kBase)) << "the number it came on is closed";
  EXPECT_EQ(::fcntl(moved, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(drain(moved), "first");

  EXPECT_FALSE(handed[1].taken) << "a number never passed is never read as another's descriptor";
  ASSERT_TRUE(handed[2].taken);
  EXPECT_GE(*handed[2].taken, kBase + 10);
  EXPECT_FALSE(is_open(kBase + 2));
  EXPECT_EQ(drain(*handed[2].taken), "twice");
  EXPECT_FALSE(handed[3].taken);
  EXPECT_EQ(handed[4].taken, kBase + 3);
  EXPECT_FALSE(handed[5].taken);

  ::close(moved);
  ::close(*handed[2].taken);
}

TEST(InheritedFd, AStandardStreamIsCheckedInPlace) {
  // Standard input as the runner left it: open or not, it stays as it was.
  const bool open = is_open(STDIN_FILENO);
  std::array<inherited_fd::Handed, 1> handed{{{STDIN_FILENO, true, 3}}};
  inherited_fd::take(handed);
  if (open) {
    EXPECT_EQ(handed[0].taken, STDIN_FILENO);
  } else {
    EXPECT_FALSE(handed[0].taken);
  }
  EXPECT_EQ(is_open(STDIN_FILENO), open);
}

// Only a descriptor open for reading can ever give its owner anything: the
// write end of a pipe is refused as a number that was not passed, while a
// read end or a socket (open both ways) is taken.
TEST(InheritedFd, ADescriptorNotOpenForReadingIsRefused) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const struct {
    const char* name;
    int source;
    bool taken;
  } cases[] = {
      {"write end of a pipe", pipe_fds[1], false},
      {"read end of a pipe", pipe_fds[0], true},
      {"socket", pair[0], true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::dup2(c.source, kBase), kBase);
    std::array<inherited_fd::Handed, 1> handed{{{kBase, true, kBase}}};
    inherited_fd::take(handed);
    EXPECT_EQ(handed[0].taken.has_value(), c.taken);
    if (handed[0].taken) {
      EXPECT_NE(*handed[0].taken, kBase);
      ::close(*handed[0].taken);
    }
    ::close(kBase);
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], pair[0], pair[1]}) ::close(fd);
}
