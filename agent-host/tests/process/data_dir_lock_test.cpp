// The data directory's lock, taken in this test process: the locks taken
// here stay held until the test executable ends, each on a folder of its own.
#include "data_dir_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "host_process.hpp"

namespace fs = std::filesystem;
using data_dir_lock::Outcome;

namespace {

// Whether a forked child finds the folder's lock taken.
Outcome hold_in_child(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(static_cast<int>(data_dir_lock::hold(dir)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return static_cast<Outcome>(WEXITSTATUS(status));
}

TEST(DataDirLock, OneHolderPerFolder) {
  test_support::TempDir t;
  const fs::path dir = t.path / "data";
  fs::create_directory(dir);
  EXPECT_EQ(hold_in_child(dir), Outcome::Held) << "free before anyone holds it";
  EXPECT_EQ(data_dir_lock::hold(dir), Outcome::Held);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / data_dir_lock::kLockFile).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(data_dir_lock::hold(dir), Outcome::InUse) << "a second holder in the same process";
  EXPECT_EQ(hold_in_child(dir), Outcome::InUse) << "another process";
}

TEST(DataDirLock, UnusableLockFileFails) {
  test_support::TempDir t;
  const fs::path linked = t.path / "linked";
  fs::create_directory(linked);
  fs::create_symlink(t.path / "elsewhere", linked / data_dir_lock::kLockFile);
  EXPECT_EQ(data_dir_lock::hold(linked), Outcome::Failed);
  EXPECT_FALSE(fs::exists(t.path / "elsewhere")) << "the link is never followed";
  EXPECT_EQ(data_dir_lock::hold(t.path / "missing"), Outcome::Failed);
}

}  // namespace
