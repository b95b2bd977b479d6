/*
 * Tests the bounded file reads and small helpers of recovery. Both read forms run over a temporary
 * tree of files, symbolic and hard links, a named pipe and folders, each case listing what each
 * form returns; the confined form is expected to refuse links, dot-dot, a second hard link and
 * names outside its root. detail::read_opened gets a hook that changes the file between its
 * checks, descriptors are counted around a thousand calls, and lossy_utf8, the path helpers and
 * sha256_hex are checked against fixed answers. TempDirTest gives each test a fresh canonical
 * folder and removes it after.
 */
#include "recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The path is made canonical so base_ holds no symbolic link of its own, such as a linked
// temporary folder, which the link cases would otherwise meet; failure gives an empty path, which
// SetUp rejects.
fs::path make_temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

// Creates missing parent folders and replaces any earlier content.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Counts the entries of /proc/self/fd; the iterator's own descriptor is counted each time, so two
// counts still compare.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("recovery-test");
    ASSERT_FALSE(base_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

// ------------------------------------------------------------ bounded reads

class BoundedReadTest : public TempDirTest {};

TEST_F(BoundedReadTest, PlainAndConfinedFormsAgreeOrDifferAsDesigned) {
  // A 10-byte file is readable and an 11-byte one is refused.
  constexpr std::uint64_t kLimit = 10;
  const fs::path root = base_ / "root";
  put(root / "limit.bin", std::string(kLimit, 'x'));
  put(root / "over.bin", std::string(kLimit + 1, 'x'));
  put(root / "empty", "");
  put(root / "real" / "f.txt", "inside");
  // final-link points at a readable file, yet both forms refuse it.
  fs::create_symlink(root / "limit.bin", root / "final-link");
  fs::create_symlink(root / "real", root / "linked-dir");
  fs::create_symlink("real", root / "relative-linked-dir");
  put(root / "h1", "twice");
  fs::create_hard_link(root / "h1", root / "h2");
  // Opening a named pipe for reading can wait for a writer, which the two-second check below would
  // catch.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directories(root / "sub");
  // The root base_/a/b is a string prefix of base_/a/bc/f but not a whole-component one, so only
  // the plain form reads it.
  put(base_ / "a" / "b" / "inner", "in b");
  put(base_ / "a" / "bc" / "f", "next door");

  const std::string full(kLimit, 'x');
  struct Case {
    const char* name;
    fs::path path;
    fs::path root;
    std::optional<std::string> plain;
    std::optional<std::string> within;
  };
  // In "NUL in a name" the 12-byte string keeps the NUL and the x after it; both forms must refuse
  // it rather than read limit.bin, which the name would be if cut at the NUL.
  const Case cases[] = {
      {"exactly the limit", root / "limit.bin", root, full, full},
      {"one byte more", root / "over.bin", root, std::nullopt, std::nullopt},
      {"empty file", root / "empty", root, std::string(), std::string()},
      {"missing file", root / "nothing", root, std::nullopt, std::nullopt},
      {"final symbolic link", root / "final-link", root, std::nullopt, std::nullopt},
      {"linked folder inside the root", root / "linked-dir" / "f.txt", root, "inside", std::nullopt},
      {"relative linked folder", root / "relative-linked-dir" / "f.txt", root, "inside", std::nullopt},
      {"path equal to the root", root, root, std::nullopt, std::nullopt},
      {"dot-dot below the root", root / "sub" / ".." / "limit.bin", root, full, std::nullopt},
      {"root ending in a partial name", base_ / "a" / "bc" / "f", base_ / "a" / "b", "next door", std::nullopt},
      {"second hard link", root / "h1", root, "twice", std::nullopt},
      {"named pipe", root / "pipe", root, std::nullopt, std::nullopt},
      {"a folder", root / "real", root, std::nullopt, std::nullopt},
      {"repeated separators and dots", fs::path(root.native() + "//./real/./f.txt"), root, "inside", "inside"},
      {"root missing", base_ / "nowhere" / "f", base_ / "nowhere", std::nullopt, std::nullopt},
      {"root is a link", root / "linked-dir" / "f.txt", root / "linked-dir", "inside", std::nullopt},
      {"NUL in a name", fs::path(root.native() + std::string("/limit.bin\0x", 12)), root, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(recovery::bounded_read(c.path, kLimit), c.plain);
    EXPECT_EQ(recovery::bounded_read_within(c.path, kLimit, c.root), c.within);
    // Nothing may block, a named pipe included.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST_F(BoundedReadTest, ChangeBetweenTheTwoStatusCallsGivesNothing) {
  const fs::path file = base_ / "f.txt";
  put(file, "0123456789");
  // The access time is left alone and the modification time set to 1,000,000 s and 5 ns, so the
  // last case changes only the nanoseconds, from 5 to 6, with the size unchanged.
  struct timespec old_times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);

  struct Case {
    const char* name;
    std::function<void()> change;
    bool readable;
  };
  const Case cases[] = {
      {"untouched", [] {}, true},
      {"size grows",
       [&] {
         std::ofstream(file, std::ios::binary | std::ios::app) << "!";
       },
       false},
      {"size shrinks", [&] { fs::resize_file(file, 3); }, false},
      {"modification time alone",
       [&] {
         struct timespec t[2] = {{0, UTIME_OMIT}, {1'000'000, 6}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file and its time are reset for each case, since earlier cases changed its size or time.
    put(file, "0123456789");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The limit of 100 is well above the 10 bytes, so only the change hook can make the read fail.
    auto got = recovery::detail::read_opened(fd, 100, c.change);
    EXPECT_EQ(got.has_value(), c.readable);
    if (got) {
      EXPECT_EQ(*got, "0123456789");
    }
    // The descriptor was closed by the call.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
}

TEST_F(BoundedReadTest, NoDescriptorLeaksOverManyCalls) {
  const fs::path root = base_;
  put(root / "d" / "f", "bytes");
  put(root / "big", std::string(64, 'b'));
  put(root / "h1", "x");
  fs::create_hard_link(root / "h1", root / "h2");
  fs::create_symlink(root / "d", root / "ld");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  // Each path kind is read a thousand times, failing ones included, and the count must match at
  // the end.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    (void)recovery::bounded_read(root / "d" / "f", 16);
    (void)recovery::bounded_read(root / "big", 16);
    (void)recovery::bounded_read_within(root / "d" / "f", 16, root);
    (void)recovery::bounded_read_within(root / "big", 16, root);
    (void)recovery::bounded_read_within(root / "h1", 16, root);
    (void)recovery::bounded_read_within(root / "ld" / "f", 16, root);
    (void)recovery::bounded_read_within(root / "pipe", 16, root);
    (void)recovery::bounded_read_within(root / "d" / "missing", 16, root);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// ----------------------------------------------------------------- helpers

TEST(RecoveryHelpers, LossyUtf8ReplacesMaximalInvalidSequences) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated three-byte sequence: one replacement
      {"\xE2\x82" "x", r + "x"},
      {"\xED\xA0\x80", r + r + r},            // surrogates are not text
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
  };
  // A valid start cut short counts as one sequence, giving one replacement, while bytes that can
  // never begin a valid sequence, like those of "\xC0\xAF", are replaced one by one.
  for (const auto& c : cases) EXPECT_EQ(recovery::lossy_utf8(c.in), c.out);
}

TEST(RecoveryHelpers, PathsCompareByWholeComponents) {
  // Repeated slashes, "." and a trailing slash are ignored, but ".." is kept as a component, so
  // "/w/a/../a" differs from "/w/a".
  EXPECT_TRUE(recovery::same_path("/w/a.txt", "/w//./a.txt"));
  EXPECT_TRUE(recovery::same_path("/w/a/", "/w/a"));
  EXPECT_FALSE(recovery::same_path("/w/a", "/w/a/../a"));
  EXPECT_TRUE(recovery::starts_with_path("/a/b/c", "/a/b"));
  EXPECT_TRUE(recovery::starts_with_path("/a/b", "/a/b/"));
  EXPECT_FALSE(recovery::starts_with_path("/a/bc/f", "/a/b"));
  EXPECT_TRUE(recovery::starts_with_path("/x", "/"));
  EXPECT_EQ(recovery::path_components("./a/./b"), (std::vector<std::string>{".", "a", "b"}));
  // A leading double slash gives a single "/" component, and ".." is kept.
  EXPECT_EQ(recovery::path_components("//a/../b"), (std::vector<std::string>{"/", "a", "..", "b"}));
}

TEST(RecoveryHelpers, Sha256IsLowercaseHex) {
  // The expected values are the SHA-256 digests of the empty string and of "abc", in lowercase
  // hex.
  EXPECT_EQ(recovery::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(recovery::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
