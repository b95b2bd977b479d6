/*
 * Tests the recovery guard, which fingerprints each target of a proposed file change, saves
 * recovery copies of existing targets, predicts their post-change state and later rechecks that
 * nothing moved. fingerprint is checked against path rules, the grant root and broad mode, links,
 * hard links, folders, the recovery::kMaxFileBytes size limit and path length after lossy UTF-8
 * replacement. JSON tests pin the stored form and the reader's key rules for FileState,
 * Fingerprint and PreparedFileChanges. render and commitment tests show the commitment is the
 * SHA-256 of the rendered targets. PrepareTest calls PreparedFileChanges::prepare with a data
 * folder, alters files, then calls recheck.
 */
#include "recovery_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "recovery.hpp"

namespace fs = std::filesystem;
namespace json = zark::json;
using recovery_guard::FileState;
using recovery_guard::FileTarget;
using recovery_guard::PostimagePlan;
using recovery_guard::Fingerprint;
using recovery_guard::GuardError;
using recovery_guard::PreparedFileChanges;
using recovery_guard::PreparedTarget;

namespace {

// Returns an empty path when mkdtemp fails, which SetUp asserts against.
fs::path make_temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds the device and inode JSON that the guard writes for parent_identity, taken from stat so
// an expected fingerprint can be compared as text.
std::string identity_json(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return R"({"device":)" + std::to_string(st.st_dev) + R"(,"inode":)" + std::to_string(st.st_ino) + "}";
}

// base_ holds root_ beside other entries (outside, via, data), so tests can place files and links
// just beyond the grant root.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("guard-test");
    ASSERT_FALSE(base_.empty());
    root_ = base_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  fs::path root_;
};

// A path of exactly `total` bytes below `dir`, in names short enough for the
// file system; with `invalid` its last byte is 0xFF.
std::string long_path(const fs::path& dir, std::size_t total, bool invalid) {
  std::string p = dir.native();
  while (p.size() < total) {
    // Each round appends a separator and then up to 200 'n' bytes, keeping each name within file
    // system name limits.
    const std::size_t room = total - p.size() - 1;  // after the separator
    p += '/';
    // When only the separator fits, it is turned into a name byte; one byte short of total becomes
    // "z", not a trailing "/".
    if (room == 0) {
      p.back() = 'z';  // never end in a separator
      break;
    }
    p.append(std::min<std::size_t>(room, 200), 'n');
  }
  // A lone 0xFF byte is not valid UTF-8, so the path needs lossy replacement before it can be
  // checked or stored.
  if (invalid) p.back() = '\xFF';
  return p;
}

// ------------------------------------------------------------- fingerprint

TEST_F(GuardTest, FingerprintOutcomes) {
  put(root_ / "f.txt", "hello");
  put(base_ / "outside" / "o.txt", "out");
  fs::create_symlink(root_ / "f.txt", root_ / "link");
  fs::create_directories(root_ / "dir");
  put(root_ / "h1", "two names");
  fs::create_hard_link(root_ / "h1", root_ / "h2");
  put(root_ / "real" / "x.txt", "x");
  fs::create_symlink(root_ / "real", root_ / "plink");
  put(root_ / "big", std::string(recovery::kMaxFileBytes, 'b'));
  put(root_ / "bigger", std::string(recovery::kMaxFileBytes + 1, 'b'));

  // Lossy conversion replaces the 0xFF byte with the three-byte U+FFFD, adding two bytes: 4094 raw
  // bytes become 4096 and 4095 become 4097. The guard's limit applies to the converted length, so
  // 4096 is accepted and 4097 refused as UnknownTargets. A valid 4096-byte path passes that check
  // but is too long for lstat.
  const auto at_limit = long_path(base_, 4094, true);
  const auto over_limit = long_path(base_, 4095, true);
  const auto plain_4096 = long_path(base_, 4096, false);
  ASSERT_EQ(at_limit.size(), 4094u);
  ASSERT_EQ(recovery::lossy_utf8(at_limit).size(), 4096u);
  ASSERT_EQ(recovery::lossy_utf8(over_limit).size(), 4097u);
  ASSERT_EQ(plain_4096.size(), 4096u);

  const std::optional<fs::path> root = root_;
  const std::optional<fs::path> no_root;
  struct Case {
    const char* name;
    fs::path path;
    std::optional<fs::path> root;
    bool broad;
    std::optional<GuardError> error;  // none: a fingerprint
    // exists means the fingerprint carries file facts and permissions and the result carries the
    // file's bytes.
    bool exists = false;
  };
  // Relative paths, "/" and ".." components are UnknownTargets; existing files outside the root,
  // or with no root, are OutsideGrant unless broad. Missing files are accepted anywhere, since
  // there is nothing to copy. Links, folders, multi-linked files, linked parents, files over the
  // limit and embedded NULs are Unavailable even when broad.
  const Case cases[] = {
      {"the root directory", "/", root, false, GuardError::UnknownTargets},
      {"relative", "root/f.txt", root, false, GuardError::UnknownTargets},
      {"dot-dot", root_ / "dir" / ".." / "f.txt", root, false, GuardError::UnknownTargets},
      {"4096 bytes after replacement", at_limit, root, true, std::nullopt},
      {"4097 bytes after replacement", over_limit, root, true, GuardError::UnknownTargets},
      {"plain 4096 bytes: lstat fails", plain_4096, root, true, GuardError::Unavailable},
      {"existing inside the root", root_ / "f.txt", root, false, std::nullopt, true},
      {"existing outside the root", base_ / "outside" / "o.txt", root, false, GuardError::OutsideGrant},
      {"existing outside, broad", base_ / "outside" / "o.txt", root, true, std::nullopt, true},
      {"existing with no root", root_ / "f.txt", no_root, false, GuardError::OutsideGrant},
      {"existing with no root, broad", root_ / "f.txt", no_root, true, std::nullopt, true},
      {"missing outside the root", base_ / "outside" / "new.txt", root, false, std::nullopt},
      {"missing with no root", base_ / "outside" / "new.txt", no_root, false, std::nullopt},
      {"symbolic link", root_ / "link", root, false, GuardError::Unavailable},
      {"symbolic link, broad", root_ / "link", root, true, GuardError::Unavailable},
      {"folder", root_ / "dir", root, false, GuardError::Unavailable},
      {"two hard links", root_ / "h1", root, false, GuardError::Unavailable},
      {"two hard links, broad", root_ / "h1", root, true, GuardError::Unavailable},
      {"parent is a link, target exists", root_ / "plink" / "x.txt", root, false, GuardError::Unavailable},
      {"parent is a link, target missing", root_ / "plink" / "y.txt", root, false, GuardError::Unavailable},
      {"8 MiB", root_ / "big", root, false, std::nullopt, true},
      {"8 MiB and one byte", root_ / "bigger", root, false, GuardError::Unavailable},
      {"8 MiB and one byte, broad", root_ / "bigger", root, true, GuardError::Unavailable},
      {"NUL in the name", fs::path(root_.native() + std::string("/f.txt\0x", 8)), root, true,
       GuardError::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = recovery_guard::fingerprint(c.path, c.root, c.broad);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << recovery_guard::name(r.error());
    EXPECT_EQ(r->fingerprint.file.has_value(), c.exists);
    EXPECT_EQ(r->bytes.has_value(), c.exists);
    EXPECT_EQ(r->fingerprint.permissions.has_value(), c.exists);
  }
}

TEST_F(GuardTest, FingerprintOfAnExistingFile) {
  const fs::path file = root_ / "f.txt";
  put(file, "hello");
  // 04755 sets the setuid bit; the fingerprint records 493, which is 0755, so only the lower
  // permission bits are kept.
  ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
  // UTIME_OMIT leaves the access time alone while the modification time is set to known seconds
  // and nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  auto r = recovery_guard::fingerprint(file, root_, false);
  ASSERT_TRUE(r.has_value());
  const Fingerprint& fp = r->fingerprint;
  // The parent is the canonical containing folder, here the root itself.
  EXPECT_EQ(fp.parent, root_);
  ASSERT_TRUE(fp.file);
  EXPECT_EQ(fp.file->identity.inode, st.st_ino);
  EXPECT_EQ(fp.file->identity.device, st.st_dev);
  EXPECT_EQ(fp.file->size, 5u);
  EXPECT_EQ(fp.file->modified.secs, 1'700'000'000);
  EXPECT_EQ(fp.file->modified.nanos, 123'456'789u);
  EXPECT_EQ(fp.file->sha256, recovery::sha256_hex("hello"));
  EXPECT_EQ(fp.permissions, 493u);
  EXPECT_EQ(r->bytes, "hello");

  // A "." component in the middle changes nothing.
  auto dotted = recovery_guard::fingerprint(root_.native() + "/./f.txt", root_, false);
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->fingerprint, fp);
}

// The parent becomes the nearest folder that exists, root_ here, with its identity; file and
// permissions serialize as null and no bytes are read.
TEST_F(GuardTest, MissingTargetInMissingFoldersIsRecordedAgainstTheNearestAncestor) {
  auto r = recovery_guard::fingerprint(root_ / "no" / "such" / "dir" / "f.txt", root_, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->bytes);
  EXPECT_EQ(json::to_text(r->fingerprint),
            R"({"parent":")" + root_.native() + R"(","parent_identity":)" + identity_json(root_) +
                R"(,"file":null,"permissions":null})");
}

// base_/via links to root_, so both an existing and a missing target reached through it get the
// resolved root_/real as parent.
TEST_F(GuardTest, LinkHigherUpIsResolvedIntoTheParent) {
  put(root_ / "real" / "x.txt", "x");
  fs::create_symlink(root_, base_ / "via");
  for (const char* name : {"x.txt", "missing.txt"}) {
    SCOPED_TRACE(name);
    auto r = recovery_guard::fingerprint(base_ / "via" / "real" / name, root_, false);
    ASSERT_TRUE(r.has_value()) << recovery_guard::name(r.error());
    EXPECT_EQ(r->fingerprint.parent, root_ / "real");
  }
}

// --------------------------------------------------------------------- JSON

PreparedFileChanges sample_record() {
  Fingerprint present;
  present.parent = "/w/src";
  present.parent_identity = {2049, 77};
  present.file = recovery_guard::FileFacts{{2049, 78}, 12, {1'700'000'000, 5}, std::string(64, 'a')};
  present.permissions = 0644;
  Fingerprint absent;
  absent.parent = "/w";
  absent.parent_identity = {2049, 2};

  PreparedFileChanges r;
  r.targets.push_back({"/w/src/app.txt", "src/app.txt", present, "0190-id", FileState::file(3, std::string(64, 'b'))});
  r.targets.push_back({"/w/new.txt", "new.txt", absent, std::nullopt, FileState::missing()});
  r.targets.push_back({"/w/other.txt", "other.txt", absent, std::nullopt, std::nullopt});
  r.root = "/w";
  r.broad = false;
  return r;
}

TEST(GuardJson, RecordsRoundTrip) {
  PreparedFileChanges r = sample_record();
  auto text = json::to_text(r);
  ASSERT_TRUE(text);
  // File facts serialize as a four-element array of identity, size, modification time and SHA-256;
  // times use secs_since_epoch and nanos_since_epoch.
  EXPECT_NE(text->find(R"("file":[{"device":2049,"inode":78},12,{"secs_since_epoch":1700000000,"nanos_since_epoch":5},")"),
            std::string::npos);
  EXPECT_NE(text->find(R"("postimage":{"kind":"file","bytes":3,"sha256":")"), std::string::npos);
  EXPECT_NE(text->find(R"("postimage":{"kind":"missing"})"), std::string::npos);
  EXPECT_NE(text->find(R"("snapshot_id":null,"postimage":null})"), std::string::npos);
  // Output is compact, with no spaces anywhere.
  EXPECT_EQ(text->find(' '), std::string::npos);
  auto back = json::read_text<PreparedFileChanges>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(*back, r);

  // A null root and broad true also survive the round trip.
  r.root.reset();
  r.broad = true;
  text = json::to_text(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("root":null,"broad":true})"), std::string::npos);
  back = json::read_text<PreparedFileChanges>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST(GuardJson, ReaderRules) {
  const std::string digest(64, 'c');
  const std::string fp_missing = R"({"parent":"/w","parent_identity":{"device":1,"inode":2}})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A FileState needs kind "missing" or "file", spelled exactly; a file also needs numeric bytes
  // and a sha256. Unknown keys are ignored, but any repeated key, known or not, is refused.
  const Case states[] = {
      {"missing with more keys", R"({"kind":"missing","x":1})", true},
      {"file", R"({"sha256":")" + digest + R"(","bytes":4,"kind":"file","extra":[1]})", true},
      {"kind File", R"({"kind":"File","bytes":4,"sha256":"x"})", false},
      {"other kind", R"({"kind":"gone"})", false},
      {"no kind", R"({"bytes":4,"sha256":"x"})", false},
      {"file without sha256", R"({"kind":"file","bytes":4})", false},
      {"repeated kind", R"({"kind":"missing","kind":"missing"})", false},
      {"repeated unknown key", R"({"kind":"missing","x":1,"x":2})", false},
      {"bytes as text", R"({"kind":"file","bytes":"4","sha256":"x"})", false},
  };
  for (const Case& c : states) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::read_text<FileState>(c.text).has_value(), c.ok);
  }
  EXPECT_TRUE(json::read_text<FileState>(R"({"kind":"missing","x":1})")->is_missing());

  const std::string time = R"({"secs_since_epoch":1,"nanos_since_epoch":2})";
  const std::string id = R"({"device":1,"inode":2})";
  // file and permissions may be absent or null; file must have exactly four elements; negative
  // sizes, seconds beyond the signed range, a missing nanos field or inode, a repeated or non-text
  // parent, and a missing parent_identity are refused.
  const Case prints[] = {
      {"file and permissions left out", fp_missing, true},
      {"nulls", R"({"parent":"/w","parent_identity":{"device":1,"inode":2},"file":null,"permissions":null})", true},
      {"keys in any order, unknown ignored",
       R"({"permissions":420,"zzz":{},"file":[)" + id + ",5," + time + R"(,"d"],"parent_identity":)" + id +
           R"(,"parent":"/w"})",
       true},
      {"three-element file", R"({"parent":"/w","parent_identity":)" + id + R"(,"file":[)" + id + ",5," + time + "]}",
       false},
      {"five-element file",
       R"({"parent":"/w","parent_identity":)" + id + R"(,"file":[)" + id + ",5," + time + R"(,"d",1]})", false},
      {"repeated parent", R"({"parent":"/w","parent":"/w","parent_identity":)" + id + "}", false},
      {"missing parent_identity", R"({"parent":"/w"})", false},
      {"parent as number", R"({"parent":1,"parent_identity":)" + id + "}", false},
      {"negative size",
       R"({"parent":"/w","parent_identity":)" + id + R"(,"file":[)" + id + ",-5," + time + R"(,"d"]})", false},
      {"seconds overflow",
       R"({"parent":"/w","parent_identity":)" + id + R"(,"file":[)" + id +
           R"(,5,{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":0},"d"]})",
       false},
      {"missing nanos",
       R"({"parent":"/w","parent_identity":)" + id + R"(,"file":[)" + id + R"(,5,{"secs_since_epoch":1},"d"]})",
       false},
      {"inode missing", R"({"parent":"/w","parent_identity":{"device":1}})", false},
  };
  for (const Case& c : prints) {
    SCOPED_TRACE(c.name);
    auto r = json::read_text<Fingerprint>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().description);
  }

  // targets and broad are required, root may be absent or null, and each target needs a
  // display_name.
  const Case records[] = {
      {"targets and broad only", R"({"targets":[],"broad":false})", true},
      {"no broad", R"({"targets":[]})", false},
      {"broad as text", R"({"targets":[],"broad":"no"})", false},
      {"target with nulls",
       R"({"targets":[{"path":"/w/a","display_name":"a","fingerprint":)" + fp_missing +
           R"(,"snapshot_id":null,"postimage":null}],"root":null,"broad":true})",
       true},
      {"target without display_name",
       R"({"targets":[{"path":"/w/a","fingerprint":)" + fp_missing + R"(}],"broad":true})", false},
  };
  for (const Case& c : records) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::read_text<PreparedFileChanges>(c.text).has_value(), c.ok);
  }

  // Nanoseconds beyond a whole second carry into the seconds.
  auto carried = json::read_text<Fingerprint>(R"({"parent":"/w","parent_identity":)" + id + R"(,"file":[)" + id +
                                              R"(,5,{"secs_since_epoch":1,"nanos_since_epoch":2500000000},"d"]})");
  ASSERT_TRUE(carried.has_value());
  // 1 second plus 2500000000 nanoseconds normalizes to 3 seconds and 500000000 nanoseconds.
  EXPECT_EQ(carried->file->modified.secs, 3);
  EXPECT_EQ(carried->file->modified.nanos, 500'000'000u);
}

TEST(GuardJson, WriterRefusesWhatItCannotStore) {
  PreparedFileChanges r = sample_record();
  // The writer fails on a negative modification time and on a path or root that is not valid
  // UTF-8, rather than storing a lossy form.
  r.targets[0].fingerprint.file->modified = {-1, 0};
  EXPECT_FALSE(json::to_text(r));
  r = sample_record();
  r.targets[1].path = "/w/\xFF.txt";
  EXPECT_FALSE(json::to_text(r));
  r = sample_record();
  r.root = "/\xFE";
  EXPECT_FALSE(json::to_text(r));
}

TEST(GuardRender, DeterministicAndTotal) {
  PreparedFileChanges r = sample_record();
  // render is a deterministic text form of the targets; equal records give equal text, and every
  // listed field name appears in it.
  const std::string a = recovery_guard::render(r.targets);
  EXPECT_EQ(a, recovery_guard::render(sample_record().targets));
  for (const char* field : {"path", "display_name", "fingerprint", "parent", "parent_identity", "device", "inode",
                            "file", "permissions", "snapshot_id", "postimage", "secs", "nanos"})
    EXPECT_NE(a.find(field), std::string::npos) << field;

  // What the JSON writer refuses still renders, and distinctly.
  r.targets[0].fingerprint.file->modified = {-1, 0};
  r.targets[1].path = "/w/\xFF.txt";
  const std::string b = recovery_guard::render(r.targets);
  EXPECT_NE(a, b);
  EXPECT_NE(b.find("secs: -1"), std::string::npos);
  EXPECT_NE(b.find("\\xff"), std::string::npos);

  // Every field counts.
  auto changed = sample_record();
  changed.targets[2].postimage = FileState::missing();
  EXPECT_NE(recovery_guard::render(changed.targets), a);
  changed = sample_record();
  changed.targets[0].fingerprint.file->modified.nanos = 6;
  EXPECT_NE(recovery_guard::render(changed.targets), a);
  changed = sample_record();
  changed.targets[0].snapshot_id = "0190-ie";
  EXPECT_NE(recovery_guard::render(changed.targets), a);
}

TEST(GuardErrors, NamesAndUserTexts) {
  // Pins each error's name and the text shown to the user.
  const struct {
    GuardError e;
    const char* name;
    const char* text;
  } cases[] = {
      {GuardError::UnknownTargets, "UnknownTargets",
       "This file change could not be checked completely. Ask for a smaller, explicit file change."},
      {GuardError::OutsideGrant, "OutsideGrant",
       "An existing file is outside this task's folder. Open its folder before changing it."},
      {GuardError::Unavailable, "Unavailable",
       "A recovery copy could not be saved or verified. The file change has not been allowed."},
      {GuardError::Changed, "Changed",
       "A file changed while this request was waiting. Review a new request before changing it."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery_guard::name(c.e), c.name);
    EXPECT_EQ(recovery_guard::user_text(c.e), c.text);
  }
}

// ---------------------------------------------------------------- prepare

class PrepareTest : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    // The data folder lies beside root_, outside the grant, so recovery copies are never among the
    // targets.
    data_ = base_ / "data";
  }

  // The display name is the file name; kind defaults to "update" and the plan to none, which
  // yields no postimage.
  static FileTarget target(const fs::path& path, std::string kind = "update", PostimagePlan plan = {}) {
    return FileTarget{path.native(), path.filename().native(), std::move(kind), std::move(plan)};
  }
  static PostimagePlan content(std::string text) { return {PostimagePlan::Content{std::move(text)}}; }
  static PostimagePlan diff(const fs::path& source, std::string text) {
    return {PostimagePlan::Diff{source.native(), std::move(text)}};
  }

  boost::system::result<PreparedFileChanges, GuardError> prepare(std::vector<FileTarget> targets, bool broad = false) {
    return PreparedFileChanges::prepare(data_, std::move(targets), root_, broad);
  }

  fs::path data_;
};

TEST_F(PrepareTest, TargetCounts) {
  // Sixteen targets are the most accepted; seventeen, an empty list, no list or a NUL in a path
  // are UnknownTargets. With sixteen, each existing file gets a copy whose metadata keeps the
  // change kind and display name and whose bytes are the old content. The content plan gives a
  // postimage of the new size and SHA-256, and recheck succeeds straight away.
  std::vector<FileTarget> sixteen;
  for (int i = 0; i < 16; ++i) {
    const fs::path p = root_ / ("f" + std::to_string(i));
    put(p, "old " + std::to_string(i));
    sixteen.push_back(target(p, "update", content("new " + std::to_string(i))));
  }
  auto seventeen = sixteen;
  seventeen.push_back(target(root_ / "g"));
  auto with_nul = std::vector<FileTarget>{target(root_ / "x")};
  with_nul[0].path += std::string("\0y", 2);

  const struct {
    const char* name;
    std::optional<std::vector<FileTarget>> targets;
    std::optional<GuardError> error;
  } cases[] = {
      {"sixteen", sixteen, std::nullopt},
      {"seventeen", seventeen, GuardError::UnknownTargets},
      {"none", std::vector<FileTarget>{}, GuardError::UnknownTargets},
      {"no list", std::nullopt, GuardError::UnknownTargets},
      {"NUL in a path", with_nul, GuardError::UnknownTargets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PreparedFileChanges::prepare(data_, c.targets, root_, false);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << recovery_guard::name(r.error());
    ASSERT_EQ(r->targets.size(), 16u);
    EXPECT_EQ(r->root, root_);
    for (int i = 0; i < 16; ++i) {
      const PreparedTarget& t = r->targets[static_cast<std::size_t>(i)];
      EXPECT_EQ(t.path, root_ / ("f" + std::to_string(i)));
      ASSERT_TRUE(t.snapshot_id);
      const auto meta = recovery::read_meta(data_, *t.snapshot_id);
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->info.change_kind, "update");
      EXPECT_EQ(meta->info.display_name, "f" + std::to_string(i));
      EXPECT_EQ(recovery::read_bytes(data_, *t.snapshot_id)->bytes, "old " + std::to_string(i));
      const std::string next = "new " + std::to_string(i);
      EXPECT_EQ(t.postimage, FileState::file(next.size(), recovery::sha256_hex(next)));
    }
    EXPECT_TRUE(r->recheck(data_).has_value());
  }
}

TEST_F(PrepareTest, RepeatedPathKeepsTheFirstEntryWithoutPostimage) {
  put(root_ / "a.txt", "a");
  auto first = target(root_ / "a.txt", "update", content("one"));
  first.display_name = "first";
  // "//./a.txt" names the same file as a.txt; the later duplicate is dropped, the first keeps its
  // name and kind, its postimage is cleared because the two plans differ, and a single recovery
  // copy is written.
  auto second = target(fs::path(root_.native() + "//./a.txt"), "delete", content("two"));
  second.display_name = "second";
  auto r = prepare({first, second, target(root_ / "b.txt", "add", content("b"))});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->targets.size(), 2u);
  EXPECT_EQ(r->targets[0].path, root_ / "a.txt");
  EXPECT_EQ(r->targets[0].display_name, "first");
  EXPECT_FALSE(r->targets[0].postimage);
  EXPECT_EQ(recovery::read_meta(data_, *r->targets[0].snapshot_id)->info.change_kind, "update");
  EXPECT_EQ(r->targets[1].postimage, FileState::file(1, recovery::sha256_hex("b")));
  EXPECT_EQ(recovery::list(data_).size(), 1u);
}

TEST_F(PrepareTest, RecheckSeesEveryChange) {
  const fs::path file = root_ / "f.txt";
  const fs::path fresh = root_ / "n.txt";
  const fs::path deeper = root_ / "new" / "m.txt";
  auto copy_of = [&](const PreparedFileChanges& r) { return *r.targets[0].snapshot_id; };
  struct Case {
    const char* name;
    std::function<void(const PreparedFileChanges&)> act;
    std::optional<GuardError> error;
  };
  // Each case rebuilds the root, prepares an existing file and two missing targets, one in a
  // missing folder, alters something, then rechecks. Creating a missing target, or just the deeper
  // target's folder, changes its nearest existing ancestor, so both are Changed. Damage to the
  // recovery copy is Unavailable, not Changed.
  const Case cases[] = {
      {"nothing", [](const PreparedFileChanges&) {}, std::nullopt},
      {"missing target created", [&](const PreparedFileChanges&) { put(fresh, "now here"); },
       GuardError::Changed},
      {"missing target's folder created", [&](const PreparedFileChanges&) { fs::create_directories(deeper.parent_path()); },
       GuardError::Changed},
      {"same size, old modification time restored",
       [&](const PreparedFileChanges&) {
         struct stat st {};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         // Overwrites in place without truncating, keeping the size at five bytes; restoring the
         // old modification time leaves only the content hash to show the change.
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "HELLO";
         struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       GuardError::Changed},
      {"permissions changed", [&](const PreparedFileChanges&) { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); },
       GuardError::Changed},
      {"file replaced", [&](const PreparedFileChanges&) {
         // Same content under a new inode still counts as Changed.
         fs::remove(file);
         put(file, "hello");
       },
       GuardError::Changed},
      {"file deleted", [&](const PreparedFileChanges&) { fs::remove(file); }, GuardError::Changed},
      {"copy's blob deleted",
       [&](const PreparedFileChanges& r) { fs::remove(recovery::blob_path(data_, copy_of(r))); },
       GuardError::Unavailable},
      {"copy's metadata deleted",
       [&](const PreparedFileChanges& r) { fs::remove(recovery::meta_path(data_, copy_of(r))); },
       GuardError::Unavailable},
      {"copy's blob altered",
       [&](const PreparedFileChanges& r) {
         const fs::path blob = recovery::blob_path(data_, copy_of(r));
         fs::remove(blob);
         put(blob, "jello");
       },
       GuardError::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    put(file, "hello");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    auto r = prepare({target(file), target(fresh, "add"), target(deeper, "add")});
    ASSERT_TRUE(r.has_value());
    for (std::size_t i : {1u, 2u}) {
      EXPECT_FALSE(r->targets[i].snapshot_id);
      EXPECT_FALSE(r->targets[i].fingerprint.file);
      EXPECT_EQ(r->targets[i].fingerprint.parent, root_);
    }
    c.act(*r);
    auto checked = r->recheck(data_);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
}

TEST_F(PrepareTest, Postimages) {
  const fs::path text = root_ / "text.txt";
  put(text, "a\nb\nc\n");
  const std::string full(recovery::kMaxFileBytes, 'c');
  const std::string change_b = "--- a/text.txt\n+++ b/text.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n";
  const FileState applied = FileState::file(6, recovery::sha256_hex("a\nB\nc\n"));
  struct Case {
    const char* name;
    fs::path path;
    PostimagePlan plan;
    std::optional<FileState> postimage;
  };
  // Delete predicts missing; content up to kMaxFileBytes predicts its size and hash, one byte more
  // predicts nothing. Empty content predicts a zero-byte file, unlike missing. A diff gets a
  // postimage only if it names a target in any spelling, covers one file, applies cleanly and has
  // an existing copy to apply to; otherwise the postimage is left out without an error.
  const Case cases[] = {
      {"unspecified", text, {}, std::nullopt},
      {"delete", text, {PostimagePlan::Delete{}}, FileState::missing()},
      {"content of 8 MiB", root_ / "c.txt", content(full), FileState::file(full.size(), recovery::sha256_hex(full))},
      {"content one byte longer", root_ / "c.txt", content(full + "c"), std::nullopt},
      {"empty content", root_ / "c.txt", content(""), FileState::file(0, recovery::sha256_hex(""))},
      {"diff of its own copy", text, diff(text, change_b), applied},
      {"diff naming the path another way", text, diff(root_.native() + "/./text.txt", change_b), applied},
      {"diff with two files", text, diff(text, change_b + "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"),
       std::nullopt},
      {"diff that does not fit", text, diff(text, "@@ -1 +1 @@\n-x\n+y\n"), std::nullopt},
      {"diff of a path that is not a target", text, diff(root_ / "other.txt", change_b), std::nullopt},
      {"diff of a file that does not exist", root_ / "none.txt", diff(root_ / "none.txt", "@@ -0,0 +1 @@\n+x\n"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = prepare({target(c.path, "update", c.plan)});
    ASSERT_TRUE(r.has_value()) << recovery_guard::name(r.error());
    EXPECT_EQ(r->targets[0].postimage, c.postimage);
  }
}

TEST_F(PrepareTest, MoveAppliesTheDiffToTheSourceCopy) {
  const fs::path src = root_ / "src.txt";
  const fs::path dst = root_ / "moved" / "dst.txt";
  put(src, "a\nb\nc\n");
  // For a move, the source is deleted and the destination's diff applies to the source's recovery
  // copy; the destination does not exist yet, so it gets no copy.
  auto r = prepare({target(src, "update", {PostimagePlan::Delete{}}),
                    target(dst, "update", diff(src, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"))});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->targets.size(), 2u);
  EXPECT_EQ(r->targets[0].postimage, FileState::missing());
  EXPECT_TRUE(r->targets[0].snapshot_id);
  EXPECT_FALSE(r->targets[1].snapshot_id);
  EXPECT_EQ(r->targets[1].postimage, FileState::file(6, recovery::sha256_hex("a\nB\nc\n")));
}

TEST_F(PrepareTest, RootsAndAccess) {
  const fs::path outside = base_ / "outside" / "o.txt";
  put(outside, "o");
  put(root_ / "in.txt", "i");
  fs::create_symlink(root_, base_ / "via");

  // The inside target's copy is already saved when the outside one is refused; prepare does not
  // remove it.
  auto refused = prepare({target(root_ / "in.txt"), target(outside)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), GuardError::OutsideGrant);
  // The copy saved before the refusal stays.
  EXPECT_EQ(recovery::list(data_).size(), 1u);

  // Broad mode drops the root from the record and accepts the outside file.
  auto broad = prepare({target(outside)}, true);
  ASSERT_TRUE(broad.has_value());
  EXPECT_FALSE(broad->root);
  EXPECT_TRUE(broad->broad);
  EXPECT_TRUE(broad->recheck(data_).has_value());

  // A root reached through a link is stored in its resolved form.
  auto linked = PreparedFileChanges::prepare(data_, std::vector<FileTarget>{target(root_ / "in.txt")}, base_ / "via",
                                             false);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->root, root_);

  // A missing root is Unavailable unless broad, which does not need one.
  auto missing_root = PreparedFileChanges::prepare(data_, std::vector<FileTarget>{target(root_ / "in.txt")},
                                                   base_ / "nowhere", false);
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error(), GuardError::Unavailable);
  EXPECT_TRUE(PreparedFileChanges::prepare(data_, std::vector<FileTarget>{target(root_ / "in.txt")},
                                           base_ / "nowhere", true)
                  .has_value());

  // Without a root, an existing target outside broad mode is OutsideGrant.
  auto no_root = PreparedFileChanges::prepare(data_, std::vector<FileTarget>{target(root_ / "in.txt")},
                                              std::nullopt, false);
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error(), GuardError::OutsideGrant);

  // A target whose parent is a link is refused while preparing.
  fs::create_symlink(root_, root_ / "loop");
  auto through_link = prepare({target(root_ / "loop" / "in.txt")});
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), GuardError::Unavailable);
}

TEST_F(PrepareTest, Commitments) {
  // Two preparations of the same unchanged file each save a copy with its own snapshot id, so
  // their commitments differ.
  put(root_ / "f.txt", "same");
  auto a = prepare({target(root_ / "f.txt")});
  auto b = prepare({target(root_ / "f.txt")});
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The commitment is lowercase hex SHA-256 of render(targets), so root and broad, which are not
  // rendered, do not affect it.
  const std::string ca = a->commitment();
  EXPECT_EQ(ca.size(), 64u);
  EXPECT_EQ(ca.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ca, recovery::sha256_hex(recovery_guard::render(a->targets)));
  // Each preparation has a copy of its own.
  EXPECT_NE(ca, b->commitment());
  // The root and the access mode are not committed to.
  PreparedFileChanges other = *a;
  other.root.reset();
  other.broad = true;
  EXPECT_EQ(other.commitment(), ca);

  // The prepared record survives its JSON form.
  const auto text = json::to_text(*a);
  ASSERT_TRUE(text);
  auto back = json::read_text<PreparedFileChanges>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *a);
  EXPECT_EQ(back->commitment(), ca);
  EXPECT_TRUE(back->recheck(data_).has_value());
}

// Missing states compare equal whatever their bytes field; file states compare size and a
// case-sensitive digest; an empty file differs from missing.
TEST(GuardState, EqualityIgnoresFieldsOfMissing) {
  FileState m1 = FileState::missing();
  FileState m2 = FileState::missing();
  m2.bytes = 9;
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(FileState::file(1, "ab"), FileState::file(1, "ab"));
  EXPECT_NE(FileState::file(1, "ab"), FileState::file(1, "AB"));
  EXPECT_NE(FileState::file(1, "ab"), FileState::file(2, "ab"));
  EXPECT_NE(FileState::file(0, ""), FileState::missing());
}

}  // namespace
