// The data directory's lock, taken in this test process: the locks taken
// here stay held until the test executable ends, each on a folder of its own.
#include "data_dir_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  EXPECT_TRUE(fs::is_empty(dir)) << "the lock needs no file in the folder";
  EXPECT_EQ(data_dir_lock::hold(dir), Outcome::InUse) << "a second holder in the same process";
  EXPECT_EQ(hold_in_child(dir), Outcome::InUse) << "another process";
  EXPECT_EQ(hold_in_child(t.path / "data/."), Outcome::InUse) << "the same folder by another name";
}

// What happens inside the folder, a clean-up or a restore from a backup,
// cannot take the lock away.
TEST(DataDirLock, NothingDoneInsideTheFolderFreesIt) {
  test_support::TempDir t;
  const fs::path dir = t.path / "data";
  fs::create_directory(dir);
  ASSERT_EQ(data_dir_lock::hold(dir), Outcome::Held);
  for (const char* name : {"host.lock", "journal.sqlite", "session.live"}) {
    { std::FILE* f = std::fopen((t.path / name).c_str(), "w"); std::fclose(f); }
    fs::rename(t.path / name, dir / name);
  }
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  EXPECT_EQ(hold_in_child(dir), Outcome::InUse);
}

TEST(DataDirLock, FailuresSaySo) {
  test_support::TempDir t;
  EXPECT_EQ(data_dir_lock::hold(t.path / "missing"), Outcome::Failed);
  { std::FILE* f = std::fopen((t.path / "file").c_str(), "w"); std::fclose(f); }
  EXPECT_EQ(data_dir_lock::hold(t.path / "file"), Outcome::Failed);
  // A file system that cannot lock is told apart from one holding the lock
  // and from any other failure.
  struct Case {
    int error;
    Outcome outcome;
  };
  for (const Case& c : {Case{EWOULDBLOCK, Outcome::InUse}, Case{ENOLCK, Outcome::Unlockable},
                        Case{EBADF, Outcome::Unlockable}, Case{EOPNOTSUPP, Outcome::Unlockable},
                        Case{EIO, Outcome::Failed}})
    EXPECT_EQ(data_dir_lock::outcome_of_lock_error(c.error), c.outcome) << c.error;
}

}  // namespace
