#include "runtime_tags.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_reaper.hpp"
#include "host_process.hpp"
#include "process_tree.hpp"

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

std::vector<runtime_tags::Record> read_recorded_in(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::vector<runtime_tags::Record> records = runtime_tags::read_recorded(fd);
  ::close(fd);
  return records;
}

int open_dir(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// What a host of `data` (made if missing) that is this process would write.
runtime_tags::Writer this_writer(const fs::path& data) {
  fs::create_directories(data);
  const int fd = open_dir(data);
  EXPECT_GE(fd, 0);
  const auto writer = runtime_tags::writer_for(fd);
  ::close(fd);
  EXPECT_TRUE(writer.has_value());
  return writer.value_or(runtime_tags::Writer{});
}

void write_record(const fs::path& tags, const std::string& tag, const runtime_tags::Writer& writer) {
  write_file(tags / tag, runtime_tags::record_text(tag, writer));
}

std::vector<std::string> tags_of(const std::vector<runtime_tags::Record>& records) {
  std::vector<std::string> tags;
  for (const auto& r : records) tags.push_back(r.tag);
  std::sort(tags.begin(), tags.end());
  return tags;
}

}  // namespace

// A record is a regular file named by its tag that holds the tag, the
// folder and the writer, each on its line, and then, once its runtime has
// started, the group that runtime leads. Whatever else is found in the
// folder (a record of the earlier version that holds only its tag, a file
// holding something else, too much or a line cut short, a link even to a
// good record, a pipe, one left half-written, a name no tag has) is removed
// and never followed or waited on; a folder is left alone.
TEST(RuntimeTags, OnlyWholeRecordsAreReadAndTheRestIsRemoved) {
  test_support::TempDir t;
  const fs::path tags = t.path / "runtime-tags";
  const fs::path outside = t.path / "outside";
  fs::create_directories(tags);
  fs::create_directories(outside);
  const runtime_tags::Writer writer = this_writer(t.path);
  const std::string whole = runtime_tags::record_text("feed", writer);
  write_file(outside / "feed", whole);

  write_record(tags, "0123abcd", writer);
  write_record(tags, "4567-89ef", writer);
  const process_tree::LeftGroup group{4242, 777};
  write_file(tags / "9a9a", runtime_tags::record_text("9a9a", writer, group));
  const std::string grouped = runtime_tags::record_text("c1c1", writer);
  write_file(tags / "c1c1", grouped + "group 1 5\n");  // no runtime leads group 1
  write_file(tags / "c2c2", grouped + "group 42\n");
  write_file(tags / "c3c3", grouped + "group 42 0\n");
  write_file(tags / "c4c4", grouped + "group 42 5\ngroup 43 5\n");
  write_file(tags / "c5c5", grouped + "leader 42 5\n");
  write_file(tags / "0a0a", "0a0a");  // the earlier version's record
  write_file(tags / "deadbeef", runtime_tags::record_text("cafebabe", writer));
  write_file(tags / "beef", runtime_tags::record_text("beef", writer) + "\n");
  write_file(tags / "b0b0", runtime_tags::record_text("b0b0", writer).substr(0, whole.size() - 1));
  write_file(tags / "b1b1", "b1b1\nfolder 1 2\nhost x 3 4\n");
  write_file(tags / "b2b2", "b2b2\nfolder 1  2\nhost ab 3 4\n");
  write_file(tags / "b3b3", "b3b3\nfolder 1 2\nhost ab 0 4\n");
  write_file(tags / "b16", std::string(300, 'b'));
  write_file(tags / ".c0de.new", runtime_tags::record_text("c0de", writer));
  write_file(tags / "not_a_tag", runtime_tags::record_text("not_a_tag", writer));
  fs::create_symlink(outside / "feed", tags / "feed");
  ASSERT_EQ(::mkfifo((tags / "f1f0").c_str(), 0600), 0);
  fs::create_directory(tags / "d0d0");

  const auto records = read_recorded_in(tags);
  EXPECT_EQ(tags_of(records), (std::vector<std::string>{"0123abcd", "4567-89ef", "9a9a"}));
  for (const auto& r : records) {
    EXPECT_EQ(r.writer, writer) << r.tag;
    EXPECT_EQ(r.group, r.tag == "9a9a" ? std::optional(group) : std::nullopt) << r.tag;
  }
  EXPECT_EQ(names_in(tags), (std::set<std::string>{"0123abcd", "4567-89ef", "9a9a", "d0d0"}));
  EXPECT_EQ(test_support::read_file(outside / "feed"), whole);
}

// However many records the folder holds, a start reads a bounded number of
// them; the rest stay for the next. Folders there count for nothing: 20,000
// of them hide no record.
TEST(RuntimeTags, AStartReadsABoundedNumberOfRecordsAndFoldersHideNone) {
  test_support::TempDir t;
  const runtime_tags::Writer writer = this_writer(t.path);
  const fs::path tags = t.path / "runtime-tags";
  fs::create_directories(tags);
  const std::size_t made = runtime_tags::kMaxEntries + 10;
  for (std::size_t i = 0; i < made; ++i) write_record(tags, "t" + std::to_string(i), writer);
  EXPECT_EQ(read_recorded_in(tags).size(), runtime_tags::kMaxEntries);
  EXPECT_EQ(names_in(tags).size(), made);

  const fs::path crowded = t.path / "crowded";
  fs::create_directories(crowded);
  for (int i = 0; i < 20000; ++i) fs::create_directory(crowded / ("d" + std::to_string(i)));
  write_record(crowded, "zz", writer);
  EXPECT_EQ(tags_of(read_recorded_in(crowded)), std::vector<std::string>{"zz"});
  EXPECT_EQ(names_in(crowded).size(), 20001u);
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
    const auto take = [](const fs::path& dir) { return runtime_tags::take_over(open_dir(dir)); };
    if (!runtime_tags::record("abc") || fs::exists(made / "runtime-tags")) ::_exit(10);
    if (take(linked)) ::_exit(17);
    if (runtime_tags::record("abc") || fs::exists(elsewhere / "abc")) ::_exit(11);
    if (!take(made)) ::_exit(18);
    if (!runtime_tags::record("abc")) ::_exit(12);
    struct stat st {};
    if (::stat((made / "runtime-tags" / "abc").c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) ::_exit(13);
    const auto writer = runtime_tags::writer_for(open_dir(made));
    if (!writer || writer->pid != static_cast<std::uint32_t>(::getpid()) ||
        test_support::read_file(made / "runtime-tags" / "abc") != runtime_tags::record_text("abc", *writer))
      ::_exit(14);
    if (runtime_tags::record("../abc") || runtime_tags::record(".abc") || runtime_tags::record("")) ::_exit(15);
    // The runtime's group goes into its record, durably, as the record did.
    const process_tree::LeftGroup group{4242, 777};
    runtime_tags::record_group("abc", group);
    if (test_support::read_file(made / "runtime-tags" / "abc") != runtime_tags::record_text("abc", *writer, group))
      ::_exit(19);
    runtime_tags::forget("abc");
    if (fs::exists(made / "runtime-tags" / "abc")) ::_exit(16);
    // A runtime reaped before its group was written leaves no record.
    runtime_tags::record_group("abc", group);
    if (fs::exists(made / "runtime-tags" / "abc")) ::_exit(20);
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

namespace {

// Running or stopped: anything but gone, a zombie or dead.
bool alive(pid_t pid) {
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

struct Recorded {
  const char* name;
  // What the record says of its writer, from this host's own identity.
  void (*writer)(runtime_tags::Writer&);
  bool earlier_version;  // holds only its tag
  bool ended;            // what carries the tag is ended
  bool kept;             // the record stays
};

void PrintTo(const Recorded& row, std::ostream* os) { *os << row.name; }

class TakeOver : public ::testing::TestWithParam<Recorded> {};

// A start acts only on records of its own folder whose host has ended:
// a host whose id went to another process since (this test's own, started
// at another moment) has ended; a record of a copy of the folder, of
// another boot or of the earlier version is removed with nothing signalled;
// one whose host still runs (this test's process) is left as it is, with
// what carries its tag.
TEST_P(TakeOver, ActsOnlyOnRecordsOfItsFolderWhoseHostHasEnded) {
  const Recorded row = GetParam();
  test_support::TempDir t;
  const fs::path data = t.path / "data";
  runtime_tags::Writer writer = this_writer(data);
  writer.pid = static_cast<std::uint32_t>(::getpid());
  row.writer(writer);
  const std::string tag = process_tree::new_tag();
  fs::create_directories(data / "runtime-tags");
  if (row.earlier_version)
    write_file(data / "runtime-tags" / tag, tag);
  else
    write_record(data / "runtime-tags", tag, writer);
  test_support::Child carrier(
      {"/usr/bin/env", std::string(process_tree::kTagVariable) + "=" + tag, "sh", "-c", "echo ready; exec sleep 600"});
  ASSERT_EQ(carrier.read_line(std::chrono::seconds(10)), "ready");

  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(runtime_tags::take_over(open_dir(data)) ? 0 : 1);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(!alive(carrier.pid()), row.ended);
  EXPECT_EQ(fs::exists(data / "runtime-tags" / tag), row.kept);
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeTags, TakeOver,
    ::testing::Values(
        Recorded{"HostEnded", [](runtime_tags::Writer& w) { w.started += 1; }, false, true, false},
        Recorded{"HostRunsOn", [](runtime_tags::Writer&) {}, false, false, true},
        Recorded{"CopiedFolder", [](runtime_tags::Writer& w) { w.folder_inode += 1; w.started += 1; }, false, false,
                 false},
        Recorded{"OtherDevice", [](runtime_tags::Writer& w) { w.folder_device += 1; w.started += 1; }, false, false,
                 false},
        Recorded{"OtherBoot", [](runtime_tags::Writer& w) { w.boot = "0000-1111"; w.started += 1; }, false, false,
                 false},
        Recorded{"EarlierVersion", [](runtime_tags::Writer&) {}, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
