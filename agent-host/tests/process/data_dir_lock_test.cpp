// The data directory's lock, taken in this test process: the locks taken
// here stay held until the test executable ends, each on a folder of its own.
#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "refused_call.hpp"

namespace fs = std::filesystem;
using data_dir_lock::Outcome;

namespace {

bool folder_free(const fs::path& dir);

// What a forked child's `hold` finds. The child gives up after 10 s, so a
// start held by something at the lock's name fails the test instead of
// hanging it. A refused start must keep nothing: the child also checks that
// the folder's own lock is free again.
Outcome hold_in_child(const fs::path& dir, const std::function<void()>& first = {}) {
  constexpr int kKeptTheFolder = 99;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    if (first) first();
    const Outcome o = data_dir_lock::hold(dir);
    if (o != Outcome::Held && o != Outcome::InUse && !folder_free(dir)) _exit(kKeptTheFolder);
    _exit(static_cast<int>(o));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), kKeptTheFolder) << "a refused start kept the folder's lock";
  return static_cast<Outcome>(WEXITSTATUS(status));
}

void touch(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fclose(f);
}

// A process other than this one that holds one lock of its own on `dir`
// until it is destroyed.
class OtherHolder {
 public:
  explicit OtherHolder(const std::function<bool()>& take) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char taken = take() ? 'y' : 'n';
      if (::write(ready[1], &taken, 1) != 1) _exit(1);
      char c = 0;
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    holds_ = c == 'y';
  }
  ~OtherHolder() { let_go(); }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

  bool holds() const { return holds_; }
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holds_ = false;
};

// The folder's own lock, as a host on this machine takes it; kept until the
// process ends.
bool lock_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Whether nobody holds the folder's own lock.
bool folder_free(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// Only the lock on the file inside, kept until the process ends.
bool lock_file_only(const fs::path& dir) { return test_support::lock_host_file(dir) >= 0; }

TEST(DataDirLock, OneHolderPerFolder) {
  test_support::TempDir t;
  const fs::path dir = t.path / "data";
  fs::create_directory(dir);
  EXPECT_EQ(hold_in_child(dir), Outcome::Held) << "free before anyone holds it";
  EXPECT_EQ(data_dir_lock::hold(dir), Outcome::Held);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{"host.lock"}) << "only the lock's own file";
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "host.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(data_dir_lock::hold(dir), Outcome::InUse) << "a second holder in the same process";
  EXPECT_EQ(hold_in_child(dir), Outcome::InUse) << "another process";
  EXPECT_EQ(hold_in_child(t.path / "data/."), Outcome::InUse) << "the same folder by another name";
}

// Each lock alone keeps a host out: the folder's, as a host on this machine
// holds it, and the file's, as a host on another machine sharing the folder
// holds it. Once the holder is gone the folder is free.
TEST(DataDirLock, EitherLockHeldElsewhereKeepsAHostOut) {
  struct Case {
    const char* trace;
    bool (*take)(const fs::path&);
  };
  for (const Case& c : {Case{"the folder's lock alone", lock_folder},
                        Case{"the file's lock alone, as from another machine", lock_file_only}}) {
    SCOPED_TRACE(c.trace);
    test_support::TempDir t;
    const fs::path dir = t.path / "data";
    fs::create_directory(dir);
    OtherHolder other([&] { return c.take(dir); });
    ASSERT_TRUE(other.holds());
    EXPECT_EQ(hold_in_child(dir), Outcome::InUse);
    EXPECT_EQ(hold_in_child(dir), Outcome::InUse) << "and again";
    other.let_go();
    EXPECT_EQ(hold_in_child(dir), Outcome::Held);
  }
}

// What happens inside the folder, a clean-up or a restore from a backup,
// cannot take the lock away.
TEST(DataDirLock, NothingDoneInsideTheFolderFreesIt) {
  test_support::TempDir t;
  const fs::path dir = t.path / "data";
  fs::create_directory(dir);
  ASSERT_EQ(data_dir_lock::hold(dir), Outcome::Held);
  for (const char* name : {"host.lock", "journal.sqlite", "session.live"}) {
    touch(t.path / name);
    fs::rename(t.path / name, dir / name);
  }
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  EXPECT_EQ(hold_in_child(dir), Outcome::InUse);
}

// A "host.lock" left by an earlier host is used as it is.
TEST(DataDirLock, AnEarlierLockFileIsKeptAsItIs) {
  test_support::TempDir t;
  const fs::path dir = t.path / "data";
  fs::create_directory(dir);
  {
    std::FILE* f = std::fopen((dir / "host.lock").c_str(), "w");
    std::fputs("left by an earlier host", f);
    std::fclose(f);
  }
  ::chmod((dir / "host.lock").c_str(), 0644);
  EXPECT_EQ(hold_in_child(dir), Outcome::Held);
  EXPECT_EQ(test_support::read_file(dir / "host.lock"), "left by an earlier host");
  EXPECT_EQ(fs::status(dir / "host.lock").permissions(), fs::perms(0644));
}

// Only a regular file is locked. Anything else at the name is an obstacle:
// the start fails, nothing is held, nothing reached through a link is
// created or changed, and a pipe there does not hold the start.
TEST(DataDirLock, AnythingButARegularFileAtTheLockNameFails) {
  struct Case {
    const char* trace;
    std::function<void(const fs::path& dir, const fs::path& outside)> make;
  };
  const Case cases[] = {
      {"a link to a file", [](const fs::path& dir, const fs::path& outside) {
         touch(outside);
         fs::create_symlink(outside, dir / "host.lock");
       }},
      {"a link to nothing", [](const fs::path& dir, const fs::path& outside) {
         fs::create_symlink(outside, dir / "host.lock");
       }},
      {"a folder", [](const fs::path& dir, const fs::path&) { fs::create_directory(dir / "host.lock"); }},
      {"a pipe", [](const fs::path& dir, const fs::path&) { ::mkfifo((dir / "host.lock").c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    test_support::TempDir t;
    const fs::path dir = t.path / "data";
    const fs::path outside = t.path / "outside";
    fs::create_directory(dir);
    c.make(dir, outside);
    const bool outside_existed = fs::exists(outside);
    EXPECT_EQ(hold_in_child(dir), Outcome::Failed);
    if (outside_existed) {
      EXPECT_EQ(test_support::read_file(outside), "");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
    // A pipe with a reader opens; it is refused all the same.
    if (fs::is_fifo(fs::symlink_status(dir / "host.lock"))) {
      const int reader = ::open((dir / "host.lock").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      EXPECT_EQ(hold_in_child(dir), Outcome::Failed);
      ::close(reader);
    }
  }
}

// A file system that refuses the record lock, as a network file system
// without a lock manager does, stops the start as unlockable and leaves
// nothing held.
TEST(DataDirLock, AFileSystemThatRefusesTheFileLockIsUnlockable) {
  if (test_support::kAuditArch == 0) GTEST_SKIP() << "no call filter for this architecture";
  for (const int error : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(error);
    test_support::TempDir t;
    const fs::path dir = t.path / "data";
    fs::create_directory(dir);
    EXPECT_EQ(hold_in_child(dir,
                            [&] {
                              if (!test_support::refuse_fcntl(F_OFD_SETLK, error)) _exit(125);
                            }),
              Outcome::Unlockable);
    EXPECT_EQ(hold_in_child(dir), Outcome::Held);
  }
}

TEST(DataDirLock, FailuresSaySo) {
  test_support::TempDir t;
  EXPECT_EQ(data_dir_lock::hold(t.path / "missing"), Outcome::Failed);
  touch(t.path / "file");
  EXPECT_EQ(data_dir_lock::hold(t.path / "file"), Outcome::Failed);
  // A file system that cannot lock is told apart from one holding the lock
  // and from any other failure.
  struct Case {
    int error;
    Outcome outcome;
  };
  for (const Case& c : {Case{EWOULDBLOCK, Outcome::InUse}, Case{EAGAIN, Outcome::InUse}, Case{EACCES, Outcome::InUse},
                        Case{ENOLCK, Outcome::Unlockable}, Case{EBADF, Outcome::Unlockable},
                        Case{EINVAL, Outcome::Unlockable}, Case{EOPNOTSUPP, Outcome::Unlockable},
                        Case{EIO, Outcome::Failed}})
    EXPECT_EQ(data_dir_lock::outcome_of_lock_error(c.error), c.outcome) << c.error;
}

}  // namespace
