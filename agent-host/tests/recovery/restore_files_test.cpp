/*
 * Tests restoring a file through a slot of three sibling names (staged, saved, conflict) inside a
 * backup folder recorded by device and inode. Each test builds fresh work and backup folders under
 * a temporary base and fingerprints the target through recovery_guard. It then calls
 * FileRestore::prepare, install and restore_displaced in that order, checking contents, inode
 * numbers and which slot names exist afterwards. The JSON tests check that RestoreSlot reads from
 * object or four-element array form and refuses malformed input. Refusal tests replace, move or
 * link folders between steps to show that recorded folder identities, not paths, decide whether
 * work proceeds.
 */
#include "restore_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "recovery_guard.hpp"

namespace fs = std::filesystem;
namespace json = zark::json;
using recovery_guard::Fingerprint;
using restore_files::FileRestore;
using restore_files::RestoreSlot;

namespace {

// Fixed change id placed in every slot name; the slot-name test expects it verbatim after
// ".mirkel-restore-".
constexpr std::string_view kChange = "01900000-0000-7000-8000-000000000abc";

// Makes a unique folder from the tag plus mkdtemp's random suffix and returns its canonical path,
// so later lstat and identity comparisons see no links in the prefix. Returns an empty path when
// mkdtemp fails, which SetUp asserts against.
fs::path make_temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

// Replaces any previous content and creates parent folders first; also used to plant occupants and
// decoys at slot names.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns nullopt when the file cannot be opened, so a missing file compares unequal to any
// expected string.
std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat does not follow a final link, so a name holding a link reports the link itself. A failed
// call is recorded as a non-fatal expectation and a zeroed stat is returned.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Checks existence without following links: a dangling link still counts as present, which the
// occupied-slot test relies on.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// base_ is a fresh temporary folder; work_ holds targets and backup_ holds slot copies, both on
// base_'s device, and everything is removed after each test.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("restore-test");
    ASSERT_FALSE(base_.empty());
    work_ = base_ / "work";
    backup_ = base_ / "backup";
    fs::create_directories(work_);
    fs::create_directories(backup_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing even when a test left folders renamed
    // or missing.
    fs::remove_all(base_, ec);
  }

  // Fingerprints the target as it stands now; the new-file tests expect this to succeed for a path
  // that does not exist yet. After a recorded failure it returns a default fingerprint so the test
  // can go on.
  Fingerprint fp(const fs::path& target) {
    auto seen = recovery_guard::fingerprint(target, std::nullopt, true);
    EXPECT_TRUE(seen.has_value());
    return seen ? seen->fingerprint : Fingerprint{};
  }
  // The same index always yields the same three paths, so calling slot() twice in one test refers
  // to one slot, as the checks on slot().staged rely on.
  RestoreSlot slot(std::uint64_t index = 0) {
    auto s = RestoreSlot::create(backup_, kChange, index);
    EXPECT_TRUE(s.has_value());
    return s ? *s : RestoreSlot{};
  }

  fs::path base_, work_, backup_;
};

// ------------------------------------------------------------------ slots

TEST_F(RestoreTest, SlotNamesAndIdentity) {
  // Index 3 should appear as the "-3" suffix shared by all three names.
  const auto s = RestoreSlot::create(backup_, kChange, 3);
  ASSERT_TRUE(s);
  const std::string base = ".mirkel-restore-" + std::string(kChange) + "-3";
  EXPECT_EQ(s->staged, backup_ / (base + ".tmp"));
  EXPECT_EQ(s->saved, backup_ / (base + ".saved"));
  EXPECT_EQ(s->conflict, backup_ / (base + ".conflict"));
  // identity records the backup folder itself, as lstat sees it, not any file inside it.
  const struct stat st = lstat_of(backup_);
  EXPECT_EQ(s->identity.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(s->identity.inode, static_cast<std::uint64_t>(st.st_ino));
  // Naming creates nothing.
  EXPECT_FALSE(exists_no_follow(s->staged));

  // A missing slot folder cannot be identified, so create refuses.
  EXPECT_FALSE(RestoreSlot::create(base_ / "absent", kChange, 0));
  // The slot folder is examined through links: a link to a folder names it.
  fs::create_directory_symlink(backup_, base_ / "via-link");
  // Naming through the link gives the real folder's identity, yet prepare later refuses a slot
  // named this way (see the link block in the directory refusal test).
  const auto linked = RestoreSlot::create(base_ / "via-link", kChange, 0);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->identity, s->identity);
}

TEST(RestoreSlotJson, ObjectAndArrayForms) {
  // Aggregate order is staged, saved, conflict, then identity as {device, inode}; the array form
  // uses the same order.
  RestoreSlot s{"/b/x.tmp", "/b/x.saved", "/b/x.conflict", {7, 9}};
  const auto text = json::to_text(s);
  ASSERT_TRUE(text);
  // Fields are written in declaration order, with identity as a nested object.
  EXPECT_EQ(*text,
            R"({"staged":"/b/x.tmp","saved":"/b/x.saved","conflict":"/b/x.conflict","identity":{"device":7,"inode":9}})");
  auto back = json::read_text<RestoreSlot>(*text);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, s);

  auto arr = json::read_text<RestoreSlot>(R"(["/b/x.tmp","/b/x.saved","/b/x.conflict",{"device":7,"inode":9}])");
  ASSERT_TRUE(arr) << arr.error().description;
  EXPECT_EQ(*arr, s);

  // The object form accepts any field order and skips unknown fields such as "extra".
  auto reordered = json::read_text<RestoreSlot>(
      R"({"identity":{"device":7,"inode":9},"extra":[1],"conflict":"/b/x.conflict","saved":"/b/x.saved","staged":"/b/x.tmp"})");
  ASSERT_TRUE(reordered) << reordered.error().description;
  EXPECT_EQ(*reordered, s);
}

// Each case must fail and its description must contain the listed fragment: the array form needs
// exactly four elements, the object form each field once, and the nested identity both members.
TEST(RestoreSlotJson, Refusals) {
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {R"(["/a","/b","/c"])", "expected struct RestoreSlot with 4 elements"},
      {R"(["/a","/b","/c",{"device":1,"inode":2},5])", "expected struct RestoreSlot with 4 elements"},
      {R"("/a")", "expected struct RestoreSlot"},
      {R"({"staged":"/a","saved":"/b","identity":{"device":1,"inode":2}})", "missing field `conflict`"},
      {R"({"staged":"/a","staged":"/a","saved":"/b","conflict":"/c","identity":{"device":1,"inode":2}})",
       "duplicate field `staged`"},
      {R"({"staged":1,"saved":"/b","conflict":"/c","identity":{"device":1,"inode":2}})", "invalid type"},
      {R"(["/a","/b","/c",{"device":1}])", "missing field `inode`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<RestoreSlot>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().description.find(c.message_part), std::string::npos)
        << c.text << " -> " << r.error().description;
  }
  // A path that is not UTF-8 cannot be written.
  RestoreSlot bad{"/b/\xff.tmp", "/b/x.saved", "/b/x.conflict", {1, 2}};
  // Encoding refuses rather than emitting text that is not UTF-8.
  EXPECT_FALSE(json::to_text(bad));
}

// ---------------------------------------------------------------- prepare

TEST_F(RestoreTest, PrepareRefusesAnOccupiedSlotName) {
  const fs::path target = work_ / "a.txt";
  put(target, "old");
  enum Occupant { File, DanglingLink, Folder };
  // which picks both the slot index and the occupied name (0 staged, 1 saved, 2 conflict); each of
  // the three occupant kinds is tried in turn at that name.
  for (int which = 0; which < 3; ++which) {
    for (Occupant occupant : {File, DanglingLink, Folder}) {
      const RestoreSlot s = slot(static_cast<std::uint64_t>(which));
      const fs::path& name = which == 0 ? s.staged : which == 1 ? s.saved : s.conflict;
      switch (occupant) {
        case File: put(name, "x"); break;
        case DanglingLink: fs::create_symlink(base_ / "nowhere", name); break;
        case Folder: fs::create_directory(name); break;
      }
      // Any entry under any slot name makes prepare fail, even a dangling link or an empty folder.
      EXPECT_FALSE(FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, s))
          << which << " " << occupant;
      // The occupant is left alone and no staged copy was written beside it.
      EXPECT_TRUE(exists_no_follow(name));
      // When the staged name is itself the occupant it must still be the planted entry, so only
      // the other two names check that no staged copy appeared.
      if (which != 0) {
        EXPECT_FALSE(exists_no_follow(s.staged));
      }
      // Clearing the occupant lets the next occupant kind reuse the same slot names.
      fs::remove_all(name);
    }
  }
  EXPECT_EQ(slurp(target), "old");
}

// Each block breaks one identity that prepare checks and then puts the layout back, so the final
// prepare runs against the original folders.
TEST_F(RestoreTest, PrepareRefusesDirectoriesThatAreNotTheRecordedOnes) {
  const fs::path target = work_ / "a.txt";
  put(target, "old");

  {  // The target's parent replaced by a new folder of the same name.
    // The fingerprint is taken before the swap; the new work folder has the same path and the file
    // the same content but different inodes, so prepare must refuse.
    const Fingerprint before = fp(target);
    fs::rename(work_, base_ / "work-moved");
    fs::create_directory(work_);
    put(target, "old");
    EXPECT_FALSE(FileRestore::prepare(target, before, std::string("new"), std::nullopt, slot()));
    EXPECT_FALSE(exists_no_follow(slot().staged));
    fs::remove_all(work_);
    fs::rename(base_ / "work-moved", work_);
  }
  {  // The target named through a parent other than the fingerprinted one.
    fs::create_directory(base_ / "elsewhere");
    // elsewhere/a.txt does not exist and its parent differs from the fingerprinted one.
    EXPECT_FALSE(
        FileRestore::prepare(base_ / "elsewhere" / "a.txt", fp(target), std::string("new"), std::nullopt, slot()));
  }
  {  // The slot folder replaced after it was named.
    const RestoreSlot named = slot();
    fs::rename(backup_, base_ / "backup-moved");
    fs::create_directory(backup_);
    // named carries the old backup folder's identity, which the fresh folder at the same path does
    // not match.
    EXPECT_FALSE(FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, named));
    EXPECT_FALSE(exists_no_follow(named.staged));
    fs::remove_all(backup_);
    fs::rename(base_ / "backup-moved", backup_);
  }
  {  // The slot folder named through a link.
    fs::create_directory_symlink(backup_, base_ / "backup-link");
    const auto linked = RestoreSlot::create(base_ / "backup-link", kChange, 0);
    ASSERT_TRUE(linked);
    // The identity matches the real folder, but a slot named through a link is refused and no
    // staged copy appears under the real folder.
    EXPECT_FALSE(FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, *linked));
    EXPECT_FALSE(exists_no_follow(slot().staged));
  }
  {  // A target path without a file name.
    // The last component is "..", so there is no file name to restore.
    EXPECT_FALSE(FileRestore::prepare(work_ / "..", fp(target), std::string("new"), std::nullopt, slot()));
  }
  // All refusals above left the target as it was; the real thing works.
  EXPECT_EQ(slurp(target), "old");
  // Succeeds only because every block above restored the original folders.
  EXPECT_TRUE(FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, slot()));
}

TEST_F(RestoreTest, PrepareRefusesASlotFolderOnAnotherDevice) {
  // base_'s device is compared with common mount points to find a folder on a different
  // filesystem; the test is skipped when none is found.
  const struct stat here = lstat_of(base_);
  std::optional<fs::path> other;
  for (const char* candidate : {"/dev/shm", "/run", "/dev", "/proc", "/sys"}) {
    struct stat st {};
    if (::stat(candidate, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != here.st_dev) {
      other = candidate;
      break;
    }
  }
  if (!other) GTEST_SKIP() << "no mounted folder on another device";
  const fs::path target = work_ / "a.txt";
  put(target, "old");
  // Naming the slot on the other device succeeds; only prepare refuses, and it writes no staged
  // copy there.
  const auto s = RestoreSlot::create(*other, kChange, 0);
  ASSERT_TRUE(s);
  EXPECT_FALSE(FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, *s));
  EXPECT_FALSE(exists_no_follow(s->staged));
}

// With no mode the staged copy gets 0600 whatever the umask; with a mode it gets exactly those
// permission bits, so 0644 under umask 077 stays 0644. For 0100755 the regular-file type bits are
// dropped, leaving 0755.
TEST_F(RestoreTest, StagedFileModes) {
  struct Case {
    mode_t umask;
    std::optional<std::uint32_t> mode;
    mode_t expected;
  } cases[] = {
      {022, std::nullopt, 0600},
      {077, std::nullopt, 0600},
      {077, 0644, 0644},
      {022, 0100755, 0755},  // type bits are dropped
  };
  std::uint64_t index = 0;
  for (const auto& c : cases) {
    const fs::path target = work_ / ("t" + std::to_string(index));
    const RestoreSlot s = slot(index++);
    // umask is process-wide, so it is restored right after prepare for the later cases and tests.
    const mode_t saved_umask = ::umask(c.umask);
    auto r = FileRestore::prepare(target, fp(target), std::string("content"), c.mode, s);
    ::umask(saved_umask);
    ASSERT_TRUE(r);
    EXPECT_EQ(lstat_of(s.staged).st_mode & 07777, c.expected) << index;
    EXPECT_EQ(slurp(s.staged), "content");
    // Targets t0 to t3 never existed, so there is no current file, while desired content was
    // given.
    EXPECT_FALSE(r->current());
    EXPECT_TRUE(r->desired());
    EXPECT_EQ(r->target(), target);
  }
}

// ------------------------------------------------------ install and back out

TEST_F(RestoreTest, InstallOverACurrentFileAndBackOut) {
  const fs::path target = work_ / "a.txt";
  put(target, "old content");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Distinct access and modification times with nanoseconds let the test tell the saved file is
  // the original one and not a rewritten copy.
  const struct timespec times[2] = {{1'000'000'000, 123}, {1'100'000'000, 456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  const struct stat old = lstat_of(target);

  const RestoreSlot s = slot();
  auto r = FileRestore::prepare(target, fp(target), std::string("new content"), std::nullopt, s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->current());
  // install puts the prepared content at the target and the previous file at the saved name;
  // matching inode, mode and times show it was renamed, not copied.
  ASSERT_TRUE(r->install());

  EXPECT_EQ(slurp(target), "new content");
  EXPECT_FALSE(exists_no_follow(s.staged));
  const struct stat saved = lstat_of(s.saved);
  EXPECT_EQ(saved.st_ino, old.st_ino);
  EXPECT_EQ(saved.st_dev, old.st_dev);
  EXPECT_EQ(saved.st_mode, old.st_mode);
  EXPECT_EQ(saved.st_mtim.tv_sec, old.st_mtim.tv_sec);
  EXPECT_EQ(saved.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
  EXPECT_EQ(slurp(s.saved), "old content");

  // Backing out renames the saved file back (same inode as before) and keeps the installed content
  // under the conflict name instead of deleting it.
  ASSERT_TRUE(r->restore_displaced());
  EXPECT_EQ(lstat_of(target).st_ino, old.st_ino);
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(slurp(s.conflict), "new content");
  EXPECT_FALSE(exists_no_follow(s.saved));
  EXPECT_FALSE(exists_no_follow(s.staged));
}

TEST_F(RestoreTest, InstallNeverOverwritesASavedFileThatAppeared) {
  const fs::path target = work_ / "a.txt";
  put(target, "old");
  const ino_t old_ino = lstat_of(target).st_ino;
  const RestoreSlot s = slot();
  auto r = FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, s);
  ASSERT_TRUE(r);
  // A file appears at the saved name after prepare.
  put(s.saved, "someone else's");

  // install fails rather than overwrite it; the checks below show its first step had already
  // swapped the target with the staged copy, so the staged name now holds the old file.
  EXPECT_FALSE(r->install());
  EXPECT_EQ(slurp(s.saved), "someone else's");
  // The exchange had already happened: it is not undone here.
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(lstat_of(s.staged).st_ino, old_ino);
  EXPECT_EQ(slurp(s.staged), "old");
}

TEST_F(RestoreTest, InstallWithoutDesiredContentMovesTheFileAside) {
  const fs::path target = work_ / "a.txt";
  put(target, "old");
  const ino_t old_ino = lstat_of(target).st_ino;
  const RestoreSlot s = slot();
  // Without desired content no staged file is written; install only moves the current file to the
  // saved name, leaving no target, and backing out renames it back with nothing sent to conflict.
  auto r = FileRestore::prepare(target, fp(target), std::nullopt, std::nullopt, s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->desired());
  EXPECT_FALSE(exists_no_follow(s.staged));
  ASSERT_TRUE(r->install());
  EXPECT_FALSE(exists_no_follow(target));
  EXPECT_EQ(lstat_of(s.saved).st_ino, old_ino);

  ASSERT_TRUE(r->restore_displaced());
  EXPECT_EQ(lstat_of(target).st_ino, old_ino);
  EXPECT_FALSE(exists_no_follow(s.saved));
  EXPECT_FALSE(exists_no_follow(s.conflict));
}

TEST_F(RestoreTest, InstallOfANewFileAndBackOutWithoutACurrentFile) {
  const fs::path target = work_ / "new.txt";
  const RestoreSlot s = slot();
  // The target is missing when fingerprinted, so install has nothing to move aside.
  auto r = FileRestore::prepare(target, fp(target), std::string("fresh"), std::nullopt, s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->current());
  ASSERT_TRUE(r->install());
  EXPECT_EQ(slurp(target), "fresh");
  EXPECT_FALSE(exists_no_follow(s.staged));

  // Nothing was displaced, so backing out changes nothing.
  ASSERT_TRUE(r->restore_displaced());
  EXPECT_EQ(slurp(target), "fresh");
  EXPECT_FALSE(exists_no_follow(s.saved));
  EXPECT_FALSE(exists_no_follow(s.conflict));

  // A file that appeared at the target after prepare is never replaced.
  const fs::path other = work_ / "other.txt";
  // Slot 1 keeps these names apart from the slot 0 files left above.
  auto r2 = FileRestore::prepare(other, fp(other), std::string("mine"), std::nullopt, slot(1));
  ASSERT_TRUE(r2);
  put(other, "theirs");
  // install fails and the staged copy stays under its name with the prepared content.
  EXPECT_FALSE(r2->install());
  EXPECT_EQ(slurp(other), "theirs");
  EXPECT_EQ(slurp(slot(1).staged), "mine");
}

TEST_F(RestoreTest, NothingToInstall) {
  const fs::path target = work_ / "never.txt";
  const RestoreSlot s = slot();
  // No current file and no desired content: both steps succeed and create nothing.
  auto r = FileRestore::prepare(target, fp(target), std::nullopt, std::nullopt, s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->install());
  EXPECT_TRUE(r->restore_displaced());
  EXPECT_FALSE(exists_no_follow(target));
  EXPECT_FALSE(exists_no_follow(s.staged));
}

TEST_F(RestoreTest, StepsActThroughTheOpenedFolders) {
  // Once prepared, swapping the folder path for another folder does not
  // redirect the renames: they still act on the folders that were verified.
  const fs::path target = work_ / "a.txt";
  put(target, "old");
  const RestoreSlot s = slot();
  auto r = FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, s);
  ASSERT_TRUE(r);
  // After prepare the work folder is moved and a decoy put at the old path. The decoy stays
  // untouched, the new content lands in work-moved, and the old file still reaches the saved name.
  fs::rename(work_, base_ / "work-moved");
  fs::create_directory(work_);
  put(target, "decoy");
  ASSERT_TRUE(r->install());
  EXPECT_EQ(slurp(target), "decoy");
  EXPECT_EQ(slurp(base_ / "work-moved" / "a.txt"), "new");
  EXPECT_EQ(slurp(s.saved), "old");
}

// Destroying a prepared restore without install leaves both the staged copy and the target as they
// were.
TEST_F(RestoreTest, DroppingARestoreDeletesNothing) {
  const fs::path target = work_ / "a.txt";
  put(target, "old");
  const RestoreSlot s = slot();
  {
    auto r = FileRestore::prepare(target, fp(target), std::string("new"), std::nullopt, s);
    ASSERT_TRUE(r);
    // Move construction keeps the slot the restore was prepared with.
    FileRestore moved = std::move(*r);
    EXPECT_EQ(moved.slot(), s);
  }
  EXPECT_EQ(slurp(s.staged), "new");
  EXPECT_EQ(slurp(target), "old");
}

TEST_F(RestoreTest, RestoresCloseTheirFoldersOnceWhateverTheyAreMovedInto) {
  // Counts entries in /proc/self/fd. The iterator's own descriptor is counted in both readings, so
  // equal counts show both restores released every folder they held.
  const auto open_descriptors = [] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const fs::path first = work_ / "a.txt";
  const fs::path second = work_ / "b.txt";
  put(first, "a");
  put(second, "b");
  const auto before = open_descriptors();
  {
    auto a = FileRestore::prepare(first, fp(first), std::string("new a"), std::nullopt, slot(0));
    auto b = FileRestore::prepare(second, fp(second), std::string("new b"), std::nullopt, slot(1));
    ASSERT_TRUE(a && b);
    // Taking another restore's place closes the folders of the one replaced;
    // the moved restore still acts through its own.
    *b = std::move(*a);
    FileRestore kept = std::move(*b);
    EXPECT_EQ(kept.target(), first);
    EXPECT_TRUE(kept.install());
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(slurp(first), "new a");
  EXPECT_EQ(slurp(second), "b");
}

// ------------------------------------------------------------ remove copies

TEST_F(RestoreTest, RemoveCopies) {
  const RestoreSlot s = slot();
  // With no copies present, removal succeeds.
  EXPECT_TRUE(s.remove_copies());  // nothing there yet

  put(s.staged, "a");
  put(s.saved, "b");
  put(s.conflict, "c");
  fs::create_symlink(base_ / "nowhere", backup_ / "keep-me");
  // Only the three slot names are removed; an unrelated dangling link in the same folder survives.
  EXPECT_TRUE(s.remove_copies());
  EXPECT_FALSE(exists_no_follow(s.staged));
  EXPECT_FALSE(exists_no_follow(s.saved));
  EXPECT_FALSE(exists_no_follow(s.conflict));
  EXPECT_TRUE(exists_no_follow(backup_ / "keep-me"));

  // A folder under a slot name is not a copy: removal fails and the later
  // files stay.
  fs::create_directory(s.saved);
  put(s.conflict, "c");
  // A folder under the saved name makes removal fail.
  EXPECT_FALSE(s.remove_copies());
  EXPECT_TRUE(exists_no_follow(s.conflict));
  fs::remove(s.saved);

  // A slot whose paths left its folder is refused.
  RestoreSlot strayed = s;
  // The saved path now points into work_, outside the recorded slot folder.
  strayed.saved = base_ / "work" / "x.saved";
  EXPECT_FALSE(strayed.remove_copies());

  // A replaced folder is not the recorded one, and a removed one is gone.
  fs::rename(backup_, base_ / "backup-moved");
  fs::create_directory(backup_);
  put(s.staged, "decoy");
  // The folder at the path no longer matches the recorded identity, so the decoy under the staged
  // name survives; once the folder is gone removal still fails.
  EXPECT_FALSE(s.remove_copies());
  EXPECT_EQ(slurp(s.staged), "decoy");
  fs::remove_all(backup_);
  EXPECT_FALSE(s.remove_copies());
}

}  // namespace
