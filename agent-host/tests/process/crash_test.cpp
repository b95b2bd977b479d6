/*
 * Tests for the crash module, which records on disk what the host is doing so that the next start
 * can report an unclean stop. The `claim` function reads what a previous host left and writes a
 * live marker holding this process id, plus a notice. During a turn, `write_checkpoint` and
 * `refresh_notice` describe the turn. At the turn's end, `clear_checkpoint`, `resolve` and
 * `clear_live` undo those records. Other tests check how `read_checkpoint` validates ids and
 * fields, how `clip_summary` and `looks_like_path` shape the summary, and how markers behave when
 * they are links, pipes, oversized files, foreign markers or folders reached through a descriptor.
 */
#include "crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh root made by mkdtemp, and `dir_` is a "data" folder under it that is
// deliberately not created, so the crash code (or `put`) must create it.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "crash-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the writable buffer of `tmpl` is passed.
    // A null result ends SetUp through the assertion.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path file(std::string_view name) const { return dir_ / name; }

  // Returns nullopt when the file cannot be opened, so tests can compare an absent marker directly
  // against `std::nullopt`.
  std::optional<std::string> slurp(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The folder is created first because SetUp leaves it absent. The stream truncates any existing
  // file before writing the bytes.
  void put(std::string_view name, std::string_view bytes) const {
    fs::create_directories(dir_);
    std::ofstream(file(name), std::ios::binary) << bytes;
  }

  // lstat reports a link's own mode rather than its target's. Masking with 07777 drops the
  // file-type bits, so a regular file with mode 0100600 compares as 0600.
  unsigned mode(std::string_view name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(file(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }

  fs::path root_;
  fs::path dir_;
};

// The exact bytes of a notice with nothing to report. Key order and the absence of id keys matter,
// because tests compare whole files.
constexpr std::string_view kAllFalse =
    R"({"needed":false,"unclean":false,"inProgress":false,"replayed":false,"bills_hp":false,"charged_hp":false})";

// The summary carries a line feed, which reads back as "Fix the loginform". The final false is
// written as `"replayUnsafe":true`.
crash::CrashCheckpoint running_turn() {
  return {"thread-0001", "turn-00001", "do", "Fix the login\nform", "running", false};
}

// In an empty folder there is no leftover live marker and no checkpoint, so the notice equals a
// default CrashNotice. Only the live marker and the notice files appear, and both are 0600.
TEST_F(CrashTest, FirstStartGivesAllFalseNoticeAndOwnerOnlyLiveMarker) {
  const crash::CrashNotice notice = crash::claim(dir_);
  EXPECT_EQ(notice, crash::CrashNotice{});
  EXPECT_EQ(slurp(crash::kNoticeFile), std::string(kAllFalse));
  EXPECT_EQ(slurp(crash::kLiveFile), R"({"pid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(mode(crash::kLiveFile), 0600u);
  EXPECT_EQ(mode(crash::kNoticeFile), 0600u);
  EXPECT_FALSE(fs::exists(file(crash::kCheckpointFile)));
}

TEST_F(CrashTest, KilledHostDuringRunningTurnIsReportedAtNextClaim) {
  // A forked child runs a turn and then kills itself with SIGKILL, so it never clears its live
  // marker. The `_exit` after `raise` is never reached.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    crash::claim(dir_);
    crash::write_checkpoint(dir_, running_turn());
    crash::refresh_notice(dir_);
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFSIGNALED confirms the child died by the signal rather than by exiting.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(slurp(crash::kCheckpointFile),
            R"({"threadId":"thread-0001","turnId":"turn-00001","workType":"do","summary":"Fix the loginform",)"
            R"("phase":"running","replayUnsafe":true})");
  EXPECT_EQ(mode(crash::kCheckpointFile), 0600u);

  // The child's leftover live marker makes `unclean` true, and its checkpoint fills in the turn
  // fields.
  const crash::CrashNotice notice = crash::claim(dir_);
  EXPECT_TRUE(notice.needed);
  EXPECT_TRUE(notice.unclean);
  EXPECT_TRUE(notice.in_progress);
  EXPECT_EQ(notice.thread_id, "thread-0001");
  EXPECT_EQ(notice.turn_id, "turn-00001");
  EXPECT_EQ(notice.work_type, "do");
  EXPECT_EQ(notice.summary, "Fix the loginform");
  // These three flags stay false on this path, and the notice file spells them out as false as
  // well.
  EXPECT_FALSE(notice.replayed || notice.bills_hp || notice.charged_hp);
  EXPECT_EQ(slurp(crash::kNoticeFile),
            R"({"needed":true,"unclean":true,"inProgress":true,"threadId":"thread-0001","turnId":"turn-00001",)"
            R"("workType":"do","summary":"Fix the loginform","replayed":false,"bills_hp":false,"charged_hp":false})");
  // This host is live now, under its own id.
  EXPECT_EQ(slurp(crash::kLiveFile), R"({"pid":)" + std::to_string(::getpid()) + "}");
}

TEST_F(CrashTest, CleanShutdownThenRestartIsNotUnclean) {
  // After `clear_live` removes the marker, the next claim returns a default notice. That claim
  // leaves its own marker, so a third claim in the same process reports `unclean`.
  crash::claim(dir_);
  crash::clear_live(dir_);
  EXPECT_FALSE(fs::exists(file(crash::kLiveFile)));
  EXPECT_EQ(crash::claim(dir_), crash::CrashNotice{});
  // A host that never cleared its marker is reported by the next start.
  EXPECT_TRUE(crash::claim(dir_).unclean);
}

TEST_F(CrashTest, TurnLifecycleAndResolve) {
  crash::claim(dir_);
  crash::write_checkpoint(dir_, running_turn());
  crash::refresh_notice(dir_);
  // Here `unclean` is false because this test's own claim found no earlier marker. The checkpoint
  // alone makes `needed` and `inProgress` true.
  EXPECT_EQ(slurp(crash::kNoticeFile),
            R"({"needed":true,"unclean":false,"inProgress":true,"threadId":"thread-0001","turnId":"turn-00001",)"
            R"("workType":"do","summary":"Fix the loginform","replayed":false,"bills_hp":false,"charged_hp":false})");

  // Clearing the checkpoint leaves the notice describing the cleared turn.
  crash::clear_checkpoint(dir_);
  EXPECT_FALSE(fs::exists(file(crash::kCheckpointFile)));
  EXPECT_NE(slurp(crash::kNoticeFile)->find("thread-0001"), std::string::npos);
  crash::refresh_notice(dir_);
  // Once no checkpoint exists, `refresh_notice` writes the all-false notice again.
  EXPECT_EQ(slurp(crash::kNoticeFile), std::string(kAllFalse));

  crash::write_checkpoint(dir_, running_turn());
  // `resolve` both removes the checkpoint and writes the all-false notice, with no separate
  // `refresh_notice` call.
  crash::resolve(dir_);
  EXPECT_FALSE(fs::exists(file(crash::kCheckpointFile)));
  EXPECT_EQ(slurp(crash::kNoticeFile), std::string(kAllFalse));
  EXPECT_EQ(mode(crash::kNoticeFile), 0600u);
}

TEST_F(CrashTest, CheckpointWriteKeepsIdsAndForcesReplayUnsafe) {
  // The ids and phase are written as given, the empty summary becomes the fallback text, and the
  // false is still written as true. Reading it back fails because "  short " trims to five bytes
  // and "../x" contains two dots.
  crash::write_checkpoint(dir_, {"  short ", "../x", "weird", "", "whatever", false});
  EXPECT_EQ(slurp(crash::kCheckpointFile),
            R"({"threadId":"  short ","turnId":"../x","workType":"weird","summary":"A task on this computer",)"
            R"("phase":"whatever","replayUnsafe":true})");
  // Written unchecked, but refused on the way back in.
  EXPECT_EQ(crash::read_checkpoint(dir_), std::nullopt);
}

TEST_F(CrashTest, CheckpointReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<crash::CrashCheckpoint> want;
  };
  // Both ids are nine bytes, above the eight-byte minimum that CheckpointIdRefusals shows.
  const std::string ids = R"("threadId":"thread-01","turnId":"turn-0001")";
  // Missing optional keys take the defaults "ask", "prepared" and the fallback summary.
  // Unrecognised words such as "Do" and "Running" also fall back, because words are compared
  // case-sensitively, and replayUnsafe reads as true even when false is stored. A wrong type, a
  // null value, a repeated key, trailing text or a broken object rejects the whole file.
  const Case cases[] = {
      {"ids only take the defaults", "{" + ids + "}",
       crash::CrashCheckpoint{"thread-01", "turn-0001", "ask", "A task on this computer", "prepared", true}},
      {"kept words", "{" + ids + R"(,"workType":"project","phase":"running","summary":"Tidy up"})",
       crash::CrashCheckpoint{"thread-01", "turn-0001", "project", "Tidy up", "running", true}},
      {"words compared exactly", "{" + ids + R"(,"workType":"Do","phase":"Running","replayUnsafe":false})",
       crash::CrashCheckpoint{"thread-01", "turn-0001", "ask", "A task on this computer", "prepared", true}},
      {"summary clipped on read", "{" + ids + R"(,"summary":"\tline one\nline two "})",
       crash::CrashCheckpoint{"thread-01", "turn-0001", "ask", "line oneline two", "prepared", true}},
      {"unknown keys skipped, white space after", "{" + ids + R"(,"extra":[1,{"a":null}]})" + " \n",
       crash::CrashCheckpoint{"thread-01", "turn-0001", "ask", "A task on this computer", "prepared", true}},
      {"missing turnId", R"({"threadId":"thread-01"})", std::nullopt},
      {"null summary", "{" + ids + R"(,"summary":null})", std::nullopt},
      {"number for workType", "{" + ids + R"(,"workType":1})", std::nullopt},
      {"repeated key", "{" + ids + R"(,"phase":"running","phase":"running"})", std::nullopt},
      {"text after the object", "{" + ids + "} x", std::nullopt},
      {"truncated", "{" + ids, std::nullopt},
      {"empty file", "", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same checkpoint file before reading it.
    put(crash::kCheckpointFile, c.text);
    EXPECT_EQ(crash::read_checkpoint(dir_), c.want) << c.name;
  }
  fs::remove(file(crash::kCheckpointFile));
  // A missing file reads as absent, the same as a damaged one.
  EXPECT_EQ(crash::read_checkpoint(dir_), std::nullopt) << "no file";
}

TEST_F(CrashTest, CheckpointIdRefusals) {
  struct Case {
    // The strings are JSON string contents, so C++ "\\t" becomes the JSON escape \t, which decodes
    // to a tab before trimming.
    const char* thread_id;  // JSON string contents
    const char* turn_id;
    bool reads;
  };
  // An id must be at least eight bytes after trimming. It is refused if it starts with a slash or
  // backslash, or with a letter, a colon and a slash or backslash, all after any leading blanks.
  // Two dots anywhere or a NUL also refuse it.
  const Case cases[] = {
      {"1234567", "turn-0001", false},          // seven bytes
      {"  1234567 \\t", "turn-0001", false},    // seven after trimming
      {"\\u30001234567", "turn-0001", false},   // ideographic space trimmed too
      {"12345678", "turn-0001", true},          // eight bytes
      {" 12345678\\n", "turn-0001", true},      // eight after trimming
      {"thread-01", "/turn-0001", false},       // slash
      {"thread-01", "\\\\turn-0001", false},    // backslash
      {"thread-01", "C:\\\\turn-001", false},   // drive letter, colon, backslash
      {"thread-01", "z:/turn-0001", false},     // drive letter, colon, slash
      {"thread-01", "  /turn-0001", false},     // slash after blanks
      {"thread-01", "turn..0001", false},       // two dots anywhere
      {"thread..01", "turn-0001", false},
      {"thread-01", "turn\\u00000001", false},  // NUL
      {"thread-01", "1:\\\\turn-001", true},    // not a letter before the colon
      {"thread-01", "turn:/0001", true},        // colon not second
      {"thread-01", "turn.0.01", true},         // single dots
  };
  for (const Case& c : cases) {
    put(crash::kCheckpointFile,
        std::string(R"({"threadId":")") + c.thread_id + R"(","turnId":")" + c.turn_id + R"("})");
    const auto got = crash::read_checkpoint(dir_);
    EXPECT_EQ(got.has_value(), c.reads) << c.thread_id << " / " << c.turn_id;
    if (got) {
      // An id that reads is returned trimmed, so no blank survives at either end.
      EXPECT_EQ(got->thread_id.find_first_of(" \t\n"), std::string::npos) << "trimmed: " << c.thread_id;
    }
  }
}

// Control characters, including tab, line feed, CR and DEL, are dropped before counting. The first
// 160 characters are kept and then trimmed. An empty or path-like result gives the fallback text.
TEST(CrashSummary, ClipSummary) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string fallback(crash::kFallbackSummary);
  std::string e_acute_200;
  // Each é is two bytes, so 200 of them are 400 bytes, and keeping 160 characters keeps 320 bytes.
  for (int i = 0; i < 200; ++i) e_acute_200 += "\xc3\xa9";
  // In the clipping case, 159 x plus " y" is 161 characters. Clipping at 160 leaves a trailing
  // blank, which trimming removes. "Refactor this..." falls back because ".." makes it path-like,
  // and the stray byte 0xff becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  const Case cases[] = {
      {"200 letters keep 160", std::string(200, 'a'), std::string(160, 'a')},
      {"160 characters, not bytes", e_acute_200, e_acute_200.substr(0, 320)},
      {"line feed dropped", "first line\nsecond line", "first linesecond line"},
      {"tabs and DEL dropped", "a\tb\x7f" "c\r", "abc"},
      {"controls do not count", std::string(50, '\n') + std::string(170, 'b'), std::string(160, 'b')},
      {"trimmed after clipping", std::string(159, 'x') + " y", std::string(159, 'x')},
      {"only blanks", "   \t  ", fallback},
      {"empty", "", fallback},
      {"ellipsis", "Refactor this...", fallback},
      {"absolute path", " /etc/passwd", fallback},
      {"drive path", "C:\\Users", fallback},
      {"non-ASCII kept", "  Übersetze ✓ ", "Übersetze ✓"},
      {"stray byte made U+FFFD", "ok \xff", "ok \xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(crash::clip_summary(c.in), c.want) << c.name;
}

TEST(CrashSummary, LooksLikePath) {
  struct Case {
    std::string in;
    bool want;
  };
  // Path-like means: ".." anywhere, a NUL, a leading slash or backslash after blanks, or a letter,
  // colon and separator at the start. "a/b" and "./x" are not path-like because their slash is not
  // first and they hold only one dot.
  const Case cases[] = {
      {"", false},          {"   ", false},        {"..", true},         {"a..b", true},
      {"/", true},          {" \\x", true},        {"a:/", true},        {"Z:\\", true},
      {"a:", false},        {"1:/", false},        {"ab:/", false},      {"hello", false},
      {std::string("a\0b", 3), true},              {"a/b", false},       {"./x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(crash::looks_like_path(c.in), c.want) << '"' << c.in << '"';
}

TEST_F(CrashTest, MarkersAreOwnerOnlyAndNeverFollowLinks) {
  // An existing world-readable file becomes owner-only.
  put(crash::kCheckpointFile, "old");
  fs::permissions(file(crash::kCheckpointFile), fs::perms(0644));
  // Rewriting an existing file with mode 0644 leaves it at 0600.
  crash::write_checkpoint(dir_, running_turn());
  EXPECT_EQ(mode(crash::kCheckpointFile), 0600u);

  // A link planted at a marker's name is not written through.
  const fs::path target = root_ / "elsewhere";
  std::ofstream(target) << "untouched";
  fs::remove(file(crash::kNoticeFile));
  fs::create_symlink(target, file(crash::kNoticeFile));
  crash::resolve(dir_);  // removes the link itself, then writes a fresh file
  EXPECT_FALSE(fs::is_symlink(file(crash::kNoticeFile)));
  fs::remove(file(crash::kNoticeFile));
  fs::create_symlink(target, file(crash::kNoticeFile));
  // Unlike `resolve`, `refresh_notice` leaves a link at the notice's name in place and does not
  // write through it. The target's unchanged first line proves this.
  crash::refresh_notice(dir_);
  EXPECT_TRUE(fs::is_symlink(file(crash::kNoticeFile)));
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "untouched");
}

// Pipes at the markers' names: reading or writing one would wait for a
// peer that never comes, and no signal would end the start. The claim runs
// in a child that an alarm ends should it hang.
TEST_F(CrashTest, MarkersThatArePipesNeverHoldTheClaim) {
  fs::create_directories(dir_);
  // Pipes are made 0600 so that only their file type can matter. With no peer, opening any of them
  // for reading or writing would block.
  for (std::string_view name : {crash::kLiveFile, crash::kCheckpointFile, crash::kNoticeFile})
    ASSERT_EQ(::mkfifo(file(name).c_str(), 0600), 0) << name;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    crash::claim(dir_);
    crash::write_checkpoint(dir_, running_turn());
    crash::refresh_notice(dir_);
    // Exit 0 means the pipe checkpoint read as absent even after `write_checkpoint`.
    _exit(crash::read_checkpoint(dir_) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A checkpoint is read only from a regular file of a marker's size, never
// through a link: a link to an endless device or a huge sparse file would
// otherwise be read until memory runs out. Each case reads in a child that
// an alarm ends should it hang, and a damaged checkpoint reads as absent
// before a turn and at the claim alike.
TEST_F(CrashTest, CheckpointsThatAreNoMarkerReadAsDamaged) {
  const std::string good = R"({"threadId":"thread-0001","turnId":"turn-00001","phase":"running"})";
  // 64 KiB is the largest checkpoint that reads. A file of exactly this size reads, and one byte
  // more does not.
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool reads;
  };
  const fs::path elsewhere = root_ / "elsewhere.json";
  const std::vector<Case> cases = {
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"a link to a good checkpoint",
       [&](const fs::path& p) {
         std::ofstream(elsewhere, std::ios::binary) << good;
         fs::create_symlink(elsewhere, p);
       },
       false},
      {"a sparse file of 3 GB",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "{";
         // 3ull << 30 gives a sparse file of 3 GiB holding only "{" at the start.
         fs::resize_file(p, 3ull << 30);
       },
       false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a good checkpoint padded to one byte past the cap",
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << good << std::string(kCap + 1 - good.size(), ' '); },
       false},
      {"a good checkpoint padded to the cap",
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << good << std::string(kCap - good.size(), ' '); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case so that one case's file cannot affect the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make(file(crash::kCheckpointFile));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);
      const bool read = crash::read_checkpoint(dir_).has_value();
      const crash::CrashNotice notice = crash::claim(dir_);
      // Exit 2 when `read_checkpoint` and `claim` disagree on whether a turn is in progress.
      // Otherwise the exit is 1 if the checkpoint read and 0 if not.
      _exit(read == notice.in_progress ? (read ? 1 : 0) : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.reads ? 1 : 0);
  }
  // The link's target was never written to or removed.
  EXPECT_EQ(fs::file_size(elsewhere), good.size());
}

// A live marker that names another process belongs to a host that now runs
// in a folder of this name: only this host's own is removed at its stop.
TEST_F(CrashTest, OnlyThisHostsLiveMarkerIsCleared) {
  const std::string other = R"({"pid":)" + std::to_string(::getpid() + 1) + "}";
  // The markers are another process id (this pid plus one), a truncated marker and plain text, and
  // `clear_live` keeps each byte for byte. Only a marker naming this process is removed.
  for (const std::string& marker : {other, std::string("{\"pid\":"), std::string("not a marker")}) {
    put(crash::kLiveFile, marker);
    crash::clear_live(dir_);
    EXPECT_EQ(slurp(crash::kLiveFile), marker);
  }
  crash::claim(dir_);
  crash::clear_live(dir_);
  EXPECT_FALSE(fs::exists(file(crash::kLiveFile)));
}

// Reached through a descriptor of the folder, the markers go with the folder
// when it is moved away, and the folder that now bears its name is left
// alone: neither written nor cleared.
TEST_F(CrashTest, MarkersFollowAFolderReachedThroughItsDescriptor) {
  fs::create_directories(dir_);
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path under /proc/self/fd reaches the opened folder itself, so it keeps reaching it after a
  // rename.
  const fs::path through = "/proc/self/fd/" + std::to_string(fd);
  crash::claim(through);
  const fs::path moved = root_ / "moved";
  fs::rename(dir_, moved);
  fs::create_directories(dir_);
  const std::string others_live = R"({"pid":1})";
  put(crash::kLiveFile, others_live);
  put(crash::kCheckpointFile, R"({"threadId":"thread-other","turnId":"turn-other1"})");

  // The moved folder has no checkpoint yet, so nothing is read even though the new folder of the
  // old name holds one.
  EXPECT_EQ(crash::read_checkpoint(through), std::nullopt);
  crash::write_checkpoint(through, running_turn());
  crash::refresh_notice(through);
  EXPECT_EQ(crash::read_checkpoint(through)->turn_id, "turn-00001");
  EXPECT_TRUE(fs::exists(moved / crash::kCheckpointFile));
  crash::clear_checkpoint(through);
  crash::resolve(through);
  crash::clear_live(through);
  ::close(fd);

  EXPECT_FALSE(fs::exists(moved / crash::kLiveFile));
  EXPECT_FALSE(fs::exists(moved / crash::kCheckpointFile));
  // `resolve` writes the all-false notice, so a notice remains while the live marker and the
  // checkpoint are gone.
  EXPECT_TRUE(fs::exists(moved / crash::kNoticeFile));
  // The new folder of the old name holds exactly what it held.
  EXPECT_EQ(slurp(crash::kLiveFile), others_live);
  EXPECT_EQ(slurp(crash::kCheckpointFile), R"({"threadId":"thread-other","turnId":"turn-other1"})");
  EXPECT_FALSE(fs::exists(file(crash::kNoticeFile)));
}

TEST_F(CrashTest, FailedWritesNeverStopTheHost) {
  // The data directory cannot exist: its parent is a regular file.
  std::ofstream(root_ / "file") << "x";
  const fs::path bad = root_ / "file" / "data";
  // Every call returns without throwing, and `claim` gives a default notice when nothing can be
  // created.
  EXPECT_EQ(crash::claim(bad), crash::CrashNotice{});
  crash::write_checkpoint(bad, running_turn());
  crash::refresh_notice(bad);
  EXPECT_EQ(crash::read_checkpoint(bad), std::nullopt);
  crash::clear_checkpoint(bad);
  crash::resolve(bad);
  crash::clear_live(bad);
  EXPECT_FALSE(fs::exists(bad));

  // A missing data directory is created with its parents.
  crash::write_checkpoint(root_ / "a" / "b", running_turn());
  EXPECT_TRUE(fs::is_regular_file(root_ / "a" / "b" / crash::kCheckpointFile));
}

}  // namespace
