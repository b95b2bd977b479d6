#include "unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor the test may close itself when the owner did not.
int fresh() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// A descriptor number that names nothing: closing it fails with EBADF.
int closed_number() {
  const int fd = fresh();
  ::close(fd);
  return fd;
}

TEST(UniqueFd, OwnershipMovesAndEndsInOneClose) {
  struct Case {
    const char* name;
    // Runs the operation on owners of `a` and `b`; the descriptors that must
    // still be open afterwards are reported through the flags.
    void (*run)(int a, int b);
    bool a_open;
    bool b_open;
  };
  const Case cases[] = {
      {"destruction closes", [](int a, int) { UniqueFd owner(a); }, false, true},
      {"release hands the descriptor over",
       [](int a, int) {
         UniqueFd owner(a);
         EXPECT_EQ(owner.release(), a);
         EXPECT_FALSE(owner.valid());
       },
       true, true},
      {"reset closes the old and owns the new",
       [](int a, int b) {
         UniqueFd owner(a);
         owner.reset(b);
         EXPECT_FALSE(is_open(a));
         EXPECT_EQ(owner.get(), b);
         EXPECT_EQ(owner.release(), b);
       },
       false, true},
      {"reset to the held descriptor keeps it",
       [](int a, int) {
         UniqueFd owner(a);
         owner.reset(a);
         EXPECT_TRUE(is_open(a));
         EXPECT_EQ(owner.release(), a);
       },
       true, true},
      {"move construction leaves the source empty",
       [](int a, int) {
         UniqueFd source(a);
         UniqueFd target(std::move(source));
         EXPECT_FALSE(source.valid());
         EXPECT_EQ(target.get(), a);
       },
       false, true},
      {"move assignment closes what the target held",
       [](int a, int b) {
         UniqueFd source(a);
         UniqueFd target(b);
         target = std::move(source);
         EXPECT_FALSE(is_open(b));
         EXPECT_FALSE(source.valid());
         EXPECT_EQ(target.get(), a);
       },
       false, false},
      {"self move assignment keeps the descriptor",
       [](int a, int) {
         UniqueFd owner(a);
         UniqueFd& same = owner;
         owner = std::move(same);
         EXPECT_TRUE(is_open(a));
         EXPECT_EQ(owner.get(), a);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int a = fresh();
    const int b = fresh();
    c.run(a, b);
    EXPECT_EQ(is_open(a), c.a_open);
    EXPECT_EQ(is_open(b), c.b_open);
    if (c.a_open) ::close(a);
    if (c.b_open) ::close(b);
  }
}

TEST(UniqueFd, AMovedFromOwnerClosesNothingWhenItDies) {
  // The emptied source must not close the number again once the kernel has
  // handed it to someone else.
  std::optional<UniqueFd> source(std::in_place, fresh());
  { UniqueFd target(std::move(*source)); }
  const int reused = fresh();
  source.reset();
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

TEST(UniqueFd, EmptyOwners) {
  UniqueFd none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
  UniqueFd failed_open(::open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed_open.valid());
  EXPECT_EQ(failed_open.release(), -1);
}

TEST(UniqueFd, ClosingLeavesErrnoAsItWas) {
  // A caller reads errno after an owner on its failure path has died.
  {
    UniqueFd owner(closed_number());
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);

  UniqueFd owner(closed_number());
  errno = EACCES;
  owner.reset();
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
