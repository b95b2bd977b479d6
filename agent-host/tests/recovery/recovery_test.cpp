/*
 * Exercises the recovery store through its public functions: bounded file reads with and without
 * confinement to a root, saving copies as a blob plus JSON metadata, reading, listing and pruning
 * them, and the text, id, path, time and digest helpers they rely on. Fixture tests run inside a
 * fresh temporary directory that SetUp creates and TearDown removes, so cases never see each
 * other's files. Expected results are kept in tables of cases looped under SCOPED_TRACE, so a
 * failure names its case. Several tests build files by hand with put and put_copy to reach states
 * that the store's own writers would not produce.
 */
#include "recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "zark/json.hpp"

namespace fs = std::filesystem;

namespace {

// Creates a unique directory under the system temp directory, letting mkdtemp fill in the six X
// characters in place; returns an empty path on failure, which SetUp asserts against. The result
// is made canonical so links in the temp directory's own path are resolved before tests add links
// of their own.
fs::path make_temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

// Writes bytes to path, creating missing parent folders and truncating any existing file; the
// stream is a temporary, so it is flushed and closed at the end of the statement.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns the whole file as bytes, or nullopt when it cannot be opened.
std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat so a link reports its own mode, not its target's, and keeps only the permission,
// setuid, setgid and sticky bits; a 0600 regular file gives 0600 rather than 0100600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts the entries of /proc/self/fd, which is Linux-specific; on an error it stops and returns
// what it has counted so far. The iterator's own descriptor is counted on each call, so two counts
// match when nothing leaked in between.
std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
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
    // The error-code overload keeps cleanup from throwing out of TearDown, even when the directory
    // is already gone.
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

// ------------------------------------------------------------ bounded reads

class BoundedReadTest : public TempDirTest {};

// Each case gives the expected result of the plain read and of the read confined to a root. The
// plain form accepts folder links, dot-dot and hard links that the confined form refuses, while
// both refuse a final link, a pipe, a folder, a missing file, a NUL in the name and anything over
// the limit.
TEST_F(BoundedReadTest, PlainAndConfinedFormsAgreeOrDifferAsDesigned) {
  constexpr std::uint64_t kLimit = 10;
  const fs::path root = base_ / "root";
  put(root / "limit.bin", std::string(kLimit, 'x'));
  put(root / "over.bin", std::string(kLimit + 1, 'x'));
  put(root / "empty", "");
  put(root / "real" / "f.txt", "inside");
  // final-link is absolute and relative-linked-dir is relative, so both kinds of link target are
  // covered; h1 and h2 below share one inode.
  fs::create_symlink(root / "limit.bin", root / "final-link");
  fs::create_symlink(root / "real", root / "linked-dir");
  fs::create_symlink("real", root / "relative-linked-dir");
  put(root / "h1", "twice");
  fs::create_hard_link(root / "h1", root / "h2");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directories(root / "sub");
  // base_/a/bc shares the prefix "b" with the root base_/a/b, so this checks that confinement
  // compares whole components rather than characters.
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
  // The NUL case is built with an explicit length of 12 so the NUL and the byte after it stay in
  // the path instead of ending the string.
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
    // Timing each case makes a read that waits for a writer on the FIFO fail the check below.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(recovery::bounded_read(c.path, kLimit), c.plain);
    EXPECT_EQ(recovery::bounded_read_within(c.path, kLimit, c.root), c.within);
    // Nothing may block, a named pipe included.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// read_opened takes an open descriptor, a limit and a callback; the test passes each change as the
// callback and expects nothing back whenever size or modification time differ around it.
TEST_F(BoundedReadTest, ChangeBetweenTheTwoStatusCallsGivesNothing) {
  const fs::path file = base_ / "f.txt";
  put(file, "0123456789");
  // Leaves the access time alone and sets the modification time to 1,000,000 seconds plus 5
  // nanoseconds; the last case moves only the nanoseconds from 5 to 6, so the comparison must
  // include nanoseconds to catch it.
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
         // Appends one byte, making the file 11 bytes long.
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
    // Rewriting the file changes its modification time, so it is reset to the fixed value and
    // every case starts from the same state.
    put(file, "0123456789");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A limit of 100 is well above the 10 bytes, so only the callback's change can make the read
    // fail.
    auto got = recovery::detail::read_opened(fd, 100, c.change);
    EXPECT_EQ(got.has_value(), c.readable);
    if (got) {
      EXPECT_EQ(*got, "0123456789");
    }
    // The descriptor was closed by the call.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
}

// Repeats success, oversize, hard-link, linked-folder, pipe and missing-file paths 1000 times, so
// a descriptor left open on any one path raises the count.
TEST_F(BoundedReadTest, NoDescriptorLeaksOverManyCalls) {
  const fs::path root = base_;
  put(root / "d" / "f", "bytes");
  put(root / "big", std::string(64, 'b'));
  put(root / "h1", "x");
  fs::create_hard_link(root / "h1", root / "h2");
  fs::create_symlink(root / "d", root / "ld");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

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

// ----------------------------------------------------------- copy store

class StoreTest : public TempDirTest {
 protected:
  // data_ and folder_ are only paths here; nothing exists until a test or the store creates it.
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = base_ / "data";
    folder_ = data_ / "recovery";
  }

  // Returns the sorted file names in the copy folder; with the error-code iterator a missing
  // folder yields an empty list instead of throwing.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A copy written by hand, with metadata as given.
  void put_copy(const std::string& id, const std::string& meta_json, std::string_view bytes) const {
    fs::create_directories(folder_);
    put(folder_ / (id + ".bin"), bytes);
    put(folder_ / (id + ".meta.json"), meta_json);
  }
  static std::string meta(const std::string& id, const std::string& created, std::string_view bytes,
                          std::optional<std::string> digest = std::nullopt, const std::string& display = "f.txt") {
    // Builds metadata in the same key order as the golden text in the first store test; digest
    // defaults to the real SHA-256 of bytes and can be overridden to plant a bad one.
    return R"({"id":")" + id + R"(","displayName":")" + display + R"(","createdAt":")" + created +
           R"(","bytes":)" + std::to_string(bytes.size()) + R"(,"changeKind":"update","sha256":")" +
           digest.value_or(recovery::sha256_hex(bytes)) + R"("})";
  }

  fs::path data_;
  fs::path folder_;
};

TEST_F(StoreTest, SavedCopyHasItsGoldenMetadataAndPrivateFiles) {
  fs::create_directories(folder_);
  // The folder starts as 0755, so the later 0700 check shows that saving tightened an existing
  // folder's mode.
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  const std::string bytes = "hello world\n";
  ASSERT_EQ(bytes.size(), 12u);
  const auto id = recovery::snapshot_bytes(data_, "src/app.txt", bytes, "update");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '7');  // UUID version 7

  const auto meta = recovery::read_meta(data_, *id);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(recovery::is_rfc3339(meta->info.created_at));
  EXPECT_EQ(slurp(recovery::meta_path(data_, *id)),
            R"({"id":")" + *id + R"(","displayName":"src/app.txt","createdAt":")" + meta->info.created_at +
                R"(","bytes":12,"changeKind":"update","sha256":")" + recovery::sha256_hex(bytes) + R"("})");
  EXPECT_EQ(recovery::blob_path(data_, *id), folder_ / (*id + ".bin"));

  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(recovery::blob_path(data_, *id)), 0600u);
  EXPECT_EQ(mode_of(recovery::meta_path(data_, *id)), 0600u);
  // Exactly two files remain, so no temporary file is left behind by the save.
  EXPECT_EQ(names(), (std::vector<std::string>{*id + ".bin", *id + ".meta.json"}));

  const auto copy = recovery::read_bytes(data_, *id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->display_name, "src/app.txt");
  EXPECT_EQ(copy->bytes, bytes);

  const auto listed = recovery::list(data_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], meta->info);
  // The listing's JSON carries no sha256 key, unlike the stored metadata.
  EXPECT_EQ(zark::json::to_text(listed[0]),
            R"({"id":")" + *id + R"(","displayName":"src/app.txt","createdAt":")" + meta->info.created_at +
                R"(","bytes":12,"changeKind":"update"})");
}

TEST_F(StoreTest, SizesAndKinds) {
  const auto empty = recovery::snapshot_bytes(data_, "e", "", "add");
  ASSERT_TRUE(empty);
  EXPECT_EQ(recovery::read_meta(data_, *empty)->sha256, recovery::sha256_hex(""));
  EXPECT_EQ(recovery::read_bytes(data_, *empty)->bytes, "");

  // Exactly kMaxFileBytes is accepted here, while one byte more is refused below.
  const std::string full(recovery::kMaxFileBytes, 'z');
  const auto big = recovery::snapshot_bytes(data_, "b", full, "update");
  ASSERT_TRUE(big);
  EXPECT_EQ(recovery::read_bytes(data_, *big)->bytes, full);

  // Twenty characters of kind, cut to sixteen code points.
  const auto kinds = recovery::snapshot_bytes(data_, "k", "x", "\xC3\xA9" "bcdefghijklmnopqrst");
  ASSERT_TRUE(kinds);
  // The kept kind is sixteen code points but seventeen bytes, since its first character takes two
  // bytes.
  EXPECT_EQ(recovery::read_meta(data_, *kinds)->info.change_kind, "\xC3\xA9" "bcdefghijklmnop");

  // One byte too many is refused before the folder is made.
  const fs::path other = base_ / "other";
  EXPECT_FALSE(recovery::snapshot_bytes(other, "b", full + "z", "update"));
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(StoreTest, DisplayAliases) {
  const std::string sixty_a(60, 'a'), sixty_b(60, 'b');
  // Every expected alias must itself pass is_safe_display_alias. Both long cases end with a first
  // part of 40 code points: 40 'a', or one two-byte character plus 39 'x'.
  const struct {
    std::string display, alias;
  } cases[] = {
      {"  /home/user/project/report.txt  ", "home/user"},
      {"../secret/.env", "secret"},
      {"", "file"},
      {"/", "file"},
      {"...", "file"},
      {sixty_a + "/" + sixty_b, std::string(40, 'a')},
      {"src/app.txt", "src/app.txt"},
      {"app.txt", "app.txt"},
      {"a:b/c\\d/e", "e"},
      {"\xC3\xA9" + std::string(45, 'x') + "/y", "\xC3\xA9" + std::string(39, 'x') + "/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(recovery::sanitize_display_alias(c.display), c.alias);
    EXPECT_TRUE(recovery::is_safe_display_alias(c.alias));
  }
  // Saving applies the same alias, so the stored display name is the alias rather than the text
  // given.
  const auto id = recovery::snapshot_bytes(data_, "  /home/user/project/report.txt  ", "r", "update");
  ASSERT_TRUE(id);
  EXPECT_EQ(recovery::read_bytes(data_, *id)->display_name, "home/user");

  // In these cases an alias holds one or two safe parts, and a safe part is 1 to 80 bytes with no
  // leading dot, "..", colon, backslash or NUL.
  const struct {
    std::string text;
    bool part, alias;
  } checks[] = {
      // Parts come from splitting on "/", so the part rule does not look for it.
      {"a", true, true},         {"a/b", true, true},        {"a/b/c", true, false},  {"a/", true, false},
      {"/a", true, false},       {"a/.b", true, false},      {".a", false, false},       {"a..b", false, false},  {"a:b", false, false},
      {"a\\b", false, false},  {std::string(80, 'a'), true, true},                  {std::string(81, 'a'), false, false},
      {std::string("a\0b", 3), false, false},               {"", false, false},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recovery::is_safe_part(c.text), c.part);
    EXPECT_EQ(recovery::is_safe_display_alias(c.text), c.alias);
  }
}

// In these cases clean_id trims white space, Unicode spaces included, and keeps only ids of
// letters, digits and hyphens up to 80 characters.
TEST_F(StoreTest, Ids) {
  const struct {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"  Abc-9\t\n", "Abc-9"},
      {"\xE2\x80\x83id\xE2\x80\x83", "id"},  // em spaces are white space too
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {"a_b", std::nullopt},
      {"a.b", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recovery::clean_id(c.text), c.id);
  }

  const auto id = recovery::snapshot_bytes(data_, "f", "bytes", "update");
  ASSERT_TRUE(id);
  // read_bytes cleans the id it is given while read_meta needs it exact, and the padded id shows
  // the difference.
  EXPECT_TRUE(recovery::read_bytes(data_, "  " + *id + " "));
  EXPECT_FALSE(recovery::read_meta(data_, "  " + *id + " "));
  EXPECT_TRUE(recovery::read_meta(data_, *id));
}

TEST_F(StoreTest, InvalidMetadataIsNeitherListedNorRead) {
  const std::string bytes = "content";
  const std::string when = "2024-05-06T07:08:09.5Z";
  // Trailing spaces are valid JSON, so padding tests only the size limit: "pad" ends one byte over
  // 4096 and "fits" at exactly 4096.
  std::string padded = meta("pad", when, bytes);
  padded.append(4097 - padded.size(), ' ');
  std::string at_limit = meta("fits", when, bytes);
  at_limit.append(4096 - at_limit.size(), ' ');
  struct Case {
    const char* name;
    std::string id;
    std::string json;
    bool meta_ok, bytes_ok;
  };
  // meta_ok and bytes_ok can differ: an upper-case digest or a length of 8 for the 7 blob bytes
  // leaves metadata readable but the bytes refused, while a missing or null digest falls back to
  // checking the length alone.
  const Case cases[] = {
      {"valid", "valid", meta("valid", when, bytes), true, true},
      {"4,096 bytes", "fits", at_limit, true, true},
      {"4,097 bytes", "pad", padded, false, false},
      {"another id inside", "other", meta("else", when, bytes), false, false},
      {"bytes over 8 MiB", "huge",
       R"({"id":"huge","displayName":"f","createdAt":")" + when + R"(","bytes":8388609})", false, false},
      {"createdAt not RFC 3339", "time", meta("time", "2024-05-06 07:08", bytes), false, false},
      {"February 30th", "feb", meta("feb", "2023-02-30T00:00:00Z", bytes), false, false},
      {"63-character digest", "short", meta("short", when, bytes, std::string(63, 'a')), false, false},
      {"upper-case digest", "upper", meta("upper", when, bytes, [&] {
         std::string d = recovery::sha256_hex(bytes);
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }()),
       true, false},
      {"no digest: length only", "nodigest",
       R"({"id":"nodigest","displayName":"f","createdAt":")" + when + R"(","bytes":7,"x":[1,2]})", true, true},
      {"null digest and kind", "nulls",
       R"({"id":"nulls","displayName":"f","createdAt":")" + when +
           R"(","bytes":7,"changeKind":null,"sha256":null})",
       true, true},
      {"wrong length", "length", R"({"id":"length","displayName":"f","createdAt":")" + when + R"(","bytes":8})",
       true, false},
      {"unsafe display name", "unsafe", meta("unsafe", when, bytes, std::nullopt, "../x"), false, false},
      {"repeated key", "twice",
       R"({"id":"twice","id":"twice","displayName":"f","createdAt":")" + when + R"(","bytes":7})", false, false},
      {"repeated unknown key", "twice2",
       R"({"id":"twice2","x":1,"x":1,"displayName":"f","createdAt":")" + when + R"(","bytes":7})", false, false},
      {"missing displayName", "nodisplay", R"({"id":"nodisplay","createdAt":")" + when + R"(","bytes":7})", false,
       false},
      {"bytes as text", "textbytes",
       R"({"id":"textbytes","displayName":"f","createdAt":")" + when + R"(","bytes":"7"})", false, false},
      {"something after the object", "trailing", meta("trailing", when, bytes) + "x", false, false},
  };
  // Every case gets the same 7-byte blob, so only the metadata differs between them.
  for (const Case& c : cases) put_copy(c.id, c.json, bytes);
  // Names the listing must pass over.
  put(folder_ / "x.meta.json.bak", meta("x", when, bytes));
  put(folder_ / ".meta.json", meta("", when, bytes));
  put(folder_ / "pending.pending", meta("pending", when, bytes));

  std::vector<std::string> listed;
  // The listing should hold exactly the ids whose read_meta succeeds, so the expected list is
  // built from meta_ok.
  for (const auto& p : recovery::list(data_)) listed.push_back(p.id);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recovery::read_meta(data_, c.id).has_value(), c.meta_ok);
    EXPECT_EQ(recovery::read_bytes(data_, c.id).has_value(), c.bytes_ok);
    if (c.meta_ok) expected.push_back(c.id);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(StoreTest, ListIsNewestFirstByTheBytesOfCreatedAt) {
  // Compared as bytes: "…00Z" sorts after "…00.5Z" although it is earlier.
  put_copy("b", meta("b", "2024-01-01T00:00:00.5Z", "x"), "x");
  put_copy("a", meta("a", "2024-01-01T00:00:00Z", "x"), "x");
  put_copy("c", meta("c", "2023-12-31T23:59:59Z", "x"), "x");
  // d comes first because "2024-01-02" is byte-wise above the other dates, whatever its +01:00
  // offset.
  put_copy("d", meta("d", "2024-01-02T00:00:00+01:00", "x"), "x");
  std::vector<std::string> order;
  for (const auto& p : recovery::list(data_)) order.push_back(p.id);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "c"}));
}

TEST_F(StoreTest, PruneKeepsTheNewest32) {
  // Gives second i of a fixed minute, e.g. i = 7 gives "2020-01-01T00:00:07Z", so old-0 sorts
  // lowest of all.
  auto created = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2020-01-01T00:00:%02dZ", i);
    return std::string(buf);
  };
  for (int i = 0; i < 31; ++i) put_copy("old-" + std::to_string(i), meta("old-" + std::to_string(i), created(i), "x"), "x");
  // 32 copies in all: nothing goes.
  const auto first = recovery::snapshot_bytes(data_, "f", "new", "update");
  ASSERT_TRUE(first);
  EXPECT_EQ(recovery::list(data_).size(), 32u);
  EXPECT_TRUE(fs::exists(folder_ / "old-0.bin"));

  // 33: the copy whose createdAt sorts lowest goes, metadata and blob.
  const auto second = recovery::snapshot_bytes(data_, "f", "newer", "update");
  ASSERT_TRUE(second);
  const auto listed = recovery::list(data_);
  ASSERT_EQ(listed.size(), 32u);
  EXPECT_FALSE(fs::exists(folder_ / "old-0.meta.json"));
  EXPECT_FALSE(fs::exists(folder_ / "old-0.bin"));
  EXPECT_TRUE(fs::exists(folder_ / "old-1.meta.json"));
  EXPECT_EQ(listed.back().id, "old-1");
  // The two new copies may share a createdAt value or land in either order, so either may head the
  // list.
  EXPECT_TRUE(listed[0].id == *second || listed[0].id == *first);

  // Files that never became copies are left alone.
  put(folder_ / "stray.pending", "{}");
  put(folder_ / "broken.meta.json", "{");
  recovery::prune(data_);
  EXPECT_TRUE(fs::exists(folder_ / "stray.pending"));
  EXPECT_TRUE(fs::exists(folder_ / "broken.meta.json"));
}

TEST_F(StoreTest, LinkedFolderIsRefused) {
  // The first save creates base_/real/recovery; data_/recovery is then made a link to it, and
  // every operation through the link is refused while the real folder still lists its one copy.
  const auto id = recovery::snapshot_bytes(base_ / "real", "f", "bytes", "update");
  ASSERT_TRUE(id);
  fs::create_directories(data_);
  fs::create_symlink(base_ / "real" / "recovery", folder_);
  EXPECT_FALSE(recovery::snapshot_bytes(data_, "f", "bytes", "update"));
  EXPECT_TRUE(recovery::list(data_).empty());
  EXPECT_FALSE(recovery::read_meta(data_, *id));
  EXPECT_FALSE(recovery::read_bytes(data_, *id));
  EXPECT_EQ(recovery::list(base_ / "real").size(), 1u);
}

// Lowers the soft file-size limit for the life of the object; writes past it
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The old limit is saved before lowering so the destructor can restore it; only the soft limit
  // changes, and the signal is ignored before the lower limit takes effect.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the saved limit, then the previous SIGXFSZ handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

TEST_F(StoreTest, FailedWriteLeavesNoFileOfTheCopy) {
  const auto kept = recovery::snapshot_bytes(data_, "kept", "kept", "update");
  ASSERT_TRUE(kept);
  const auto before = names();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"blob write fails part way", std::string(4096, 'b')},
      {"metadata write fails after the blob", std::string(10, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A 1000-byte limit cuts the 4096-byte blob part way; a 100-byte limit lets the 10-byte blob
      // through but not its metadata, whose 36-character id plus keys exceed 100 bytes.
      FileSizeLimit limit(c.bytes.size() > 100 ? 1000 : 100);
      EXPECT_FALSE(recovery::snapshot_bytes(data_, "f", c.bytes, "update"));
    }
    // The limit ends with the inner block, and no file of the failed copy may remain in either
    // case.
    EXPECT_EQ(names(), before);
  }
  // With the limit gone the same 4096-byte copy saves, so the failures came from the limit.
  EXPECT_TRUE(recovery::snapshot_bytes(data_, "f", std::string(4096, 'b'), "update"));
}

TEST_F(StoreTest, WritePrivateCreatesOnlyNewFiles) {
  fs::create_directories(folder_);
  const fs::path p = folder_ / "x";
  // A false error code means success; the file is created 0600, and a second write to the same
  // path fails with file_exists and keeps "one".
  EXPECT_FALSE(recovery::write_private(p, "one"));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(recovery::write_private(p, "two"), std::errc::file_exists);
  EXPECT_EQ(slurp(p), "one");
  fs::create_symlink(folder_ / "target", folder_ / "link");
  // A link at the path is refused and its target is not created, so the write does not follow
  // links.
  EXPECT_TRUE(recovery::write_private(folder_ / "link", "x"));
  EXPECT_FALSE(fs::exists(folder_ / "target"));
}

TEST(RecoveryHelpers, Rfc3339) {
  // Accepted: a leap second, lower-case t and z, nine fraction digits and a -00:00 offset.
  // Rejected: February 29 in 2023, month 13, hour 24, no zone, a space for T, an offset without a
  // colon, a dot with no digits, a one-digit month, trailing text and the empty string.
  for (const char* ok : {"2024-02-29T23:59:60Z", "1970-01-01T00:00:00Z", "2024-05-06t07:08:09.123456789z",
                         "2024-05-06T07:08:09+05:30", "2024-05-06T07:08:09.1-00:00"})
    EXPECT_TRUE(recovery::is_rfc3339(ok)) << ok;
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-06T24:00:00Z",
                          "2024-05-06T07:08:09", "2024-05-06 07:08:09Z", "2024-05-06T07:08:09.Z",
                          "2024-05-06T07:08:09+0530", "2024-5-06T07:08:09Z", "2024-05-06T07:08:09Zx", ""})
    EXPECT_FALSE(recovery::is_rfc3339(bad)) << bad;
}

// ----------------------------------------------------------------- helpers

TEST(RecoveryHelpers, LossyUtf8ReplacesMaximalInvalidSequences) {
  // Each maximal invalid sequence becomes one r: ED may only be followed by 80 to 9F, so ED A0 80
  // gives three; C0 never leads a valid sequence and AF alone is a continuation byte, so C0 AF
  // gives two.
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
  for (const auto& c : cases) EXPECT_EQ(recovery::lossy_utf8(c.in), c.out);
}

TEST(RecoveryHelpers, PathsCompareByWholeComponents) {
  // same_path ignores repeated separators, "." parts and a trailing slash but does not resolve
  // "..".
  EXPECT_TRUE(recovery::same_path("/w/a.txt", "/w//./a.txt"));
  EXPECT_TRUE(recovery::same_path("/w/a/", "/w/a"));
  EXPECT_FALSE(recovery::same_path("/w/a", "/w/a/../a"));
  EXPECT_TRUE(recovery::starts_with_path("/a/b/c", "/a/b"));
  EXPECT_TRUE(recovery::starts_with_path("/a/b", "/a/b/"));
  EXPECT_FALSE(recovery::starts_with_path("/a/bc/f", "/a/b"));
  EXPECT_TRUE(recovery::starts_with_path("/x", "/"));
  // path_components keeps a leading "." but drops later ones, and a doubled leading slash becomes
  // a single "/" component.
  EXPECT_EQ(recovery::path_components("./a/./b"), (std::vector<std::string>{".", "a", "b"}));
  EXPECT_EQ(recovery::path_components("//a/../b"), (std::vector<std::string>{"/", "a", "..", "b"}));
}

TEST(RecoveryHelpers, Sha256IsLowercaseHex) {
  // Both digests are compared byte for byte, so upper-case hex output would fail.
  EXPECT_EQ(recovery::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(recovery::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
