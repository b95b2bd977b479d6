#include "runtime_tags.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

std::vector<std::string> read_recorded_in(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::vector<std::string> tags = runtime_tags::read_recorded(fd);
  ::close(fd);
  std::sort(tags.begin(), tags.end());
  return tags;
}

}  // namespace

// A record is a regular file holding its own name. Whatever else is found in
// the folder (a file holding something else or too much, a link even to a
// good record, a pipe, one left half-written, a name no tag has) is removed
// and never followed or waited on; a folder is left alone.
TEST(RuntimeTags, OnlyWholeRecordsAreReadAndTheRestIsRemoved) {
  test_support::TempDir t;
  const fs::path tags = t.path / "runtime-tags";
  const fs::path outside = t.path / "outside";
  fs::create_directories(tags);
  fs::create_directories(outside);
  write_file(outside / "feed", "feed");

  write_file(tags / "0123abcd", "0123abcd");
  write_file(tags / "4567-89ef", "4567-89ef");
  write_file(tags / "deadbeef", "cafebabe");
  write_file(tags / "beef", "beef\n");
  write_file(tags / "b16", std::string(65, 'b'));
  write_file(tags / ".c0de.new", "c0de");
  write_file(tags / "not_a_tag", "not_a_tag");
  fs::create_symlink(outside / "feed", tags / "feed");
  ASSERT_EQ(::mkfifo((tags / "f1f0").c_str(), 0600), 0);
  fs::create_directory(tags / "d0d0");

  EXPECT_EQ(read_recorded_in(tags), (std::vector<std::string>{"0123abcd", "4567-89ef"}));
  EXPECT_EQ(names_in(tags), (std::set<std::string>{"0123abcd", "4567-89ef", "d0d0"}));
  EXPECT_EQ(test_support::read_file(outside / "feed"), "feed");
}

// However many entries the folder holds, a start reads a bounded number of
// them; the rest stay for the next.
TEST(RuntimeTags, AStartReadsABoundedNumberOfRecords) {
  test_support::TempDir t;
  const fs::path tags = t.path / "runtime-tags";
  fs::create_directories(tags);
  const std::size_t made = runtime_tags::kMaxEntries + 10;
  for (std::size_t i = 0; i < made; ++i) {
    const std::string name = "t" + std::to_string(i);
    write_file(tags / name, name);
  }
  EXPECT_EQ(read_recorded_in(tags).size(), runtime_tags::kMaxEntries);
  EXPECT_EQ(names_in(tags).size(), made);
}

// The book is the process's own, so each case runs in a process of its own.
// Before any folder is taken over, nothing is recorded and nothing refused.
// A folder whose tags folder is a link is not followed: nothing there is
// read or removed, and every record is refused, so no runtime starts
// unrecorded. A folder as the host makes it takes records as files of mode
// 0600 holding the tag, refuses a tag that would name another path, and
// forgets.
TEST(RuntimeTags, RecordsGoOnlyToAFolderTheHostMade) {
  test_support::TempDir t;
  const fs::path linked = t.path / "linked";
  const fs::path elsewhere = t.path / "elsewhere";
  const fs::path made = t.path / "made";
  fs::create_directories(linked);
  fs::create_directories(elsewhere);
  fs::create_directories(made);
  write_file(elsewhere / "feed", "feed");
  write_file(elsewhere / "junk", "junk!");
  fs::create_symlink(elsewhere, linked / "runtime-tags");

  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto take = [](const fs::path& dir) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      runtime_tags::take_over(fd);
    };
    if (!runtime_tags::record("abc") || fs::exists(made / "runtime-tags")) ::_exit(10);
    take(linked);
    if (runtime_tags::record("abc") || fs::exists(elsewhere / "abc")) ::_exit(11);
    take(made);
    if (!runtime_tags::record("abc")) ::_exit(12);
    struct stat st {};
    if (::stat((made / "runtime-tags" / "abc").c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) ::_exit(13);
    if (test_support::read_file(made / "runtime-tags" / "abc") != "abc") ::_exit(14);
    if (runtime_tags::record("../abc") || runtime_tags::record(".abc") || runtime_tags::record("")) ::_exit(15);
    runtime_tags::forget("abc");
    if (fs::exists(made / "runtime-tags" / "abc")) ::_exit(16);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(elsewhere), (std::set<std::string>{"feed", "junk"}));
  EXPECT_EQ(names_in(made / "runtime-tags"), std::set<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat((made / "runtime-tags").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}
