// Runtime rollout files: selection, digests and links on real temporary trees.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "host_process.hpp"
#include "session.hpp"

namespace fs = std::filesystem;
using session::RolloutError;

namespace {

// The thread id the rollout tests look for, in the dashed lower-case form that the first
// UuidTextForms case accepts.
constexpr std::string_view kId = "0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b";
// 65 << 20 is 68,157,440 bytes, a size that rollout_digest refuses (the Digest test expects
// Unavailable for it), so separate copies this large can never be compared by content.
constexpr std::uint64_t k65MiB = 65ull << 20;

// Builds "rollout-<timestamp>-<id>.jsonl". Selection needs the id right after a dash and before
// ".jsonl": the bare "rollout-<id>.jsonl" form is found too, but "rollout-x<id>.jsonl" is not.
std::string rollout_name(std::string_view id = kId) {
  return "rollout-2026-01-01T00-00-00-" + std::string(id) + ".jsonl";
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // Truncates, so writing a path a second time replaces its bytes instead of appending to them.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  // Mode 0600 and O_TRUNC, so a second call on the same path starts again from an empty file.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate extends the empty file to `size` without writing any block, so a 65 MiB file costs
  // almost no disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Both names share one inode afterwards, so the selection sees one file under two paths rather
// than two copies.
void hard_link(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::create_hard_link(from, to);
}

// Uses lstat, so a symlink is compared as itself and never as its target. Equal device and inode
// numbers mean both paths name one file.
bool same_inode(const fs::path& a, const fs::path& b) {
  struct stat x {}, y {};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

TEST(RolloutFiles, UuidTextForms) {
  // Accepted: dashed in either case, 32 bare hex digits, the dashed form in braces, and the dashed
  // form after a lower-case "urn:uuid:". Rejected: empty text, any other prefix, a short id, a
  // misplaced dash, a non-hex digit, braces around the bare form, an unclosed brace, an upper-case
  // URN prefix and path-like text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b", true},
      {"0190A2B3-C4D5-7E6F-8A9B-0C1D2E3F4A5B", true},
      {"0190a2b3c4d57e6f8a9b0c1d2e3f4a5b", true},
      {"{0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b}", true},
      {"urn:uuid:0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b", true},
      {"", false},
      {"up-thread-0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b", false},
      {"0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5", false},
      {"0190a2b3-c4d57-e6f-8a9b-0c1d2e3f4a5b", false},
      {"0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5g", false},
      {"{0190a2b3c4d57e6f8a9b0c1d2e3f4a5b}", false},
      {"{0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b", false},
      {"URN:UUID:0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b", false},
      {"../../0190a2b3-c4d5-7e6f-8a9b-0c1d2e", false},
  };
  // Each failure prints the text that was tested.
  for (const auto& [text, ok] : cases) EXPECT_EQ(session::is_uuid_text(text), ok) << text;
}

// One tree per case: what is laid out under the root, which id is looked
// for, and what the turn selection and the revert selection give.
struct SelectCase {
  const char* name;
  // Lays out the case's files under a fresh, empty root.
  std::function<void(const fs::path& root)> build;
  std::string id = std::string(kId);
  // Every case in the table passes 6 explicitly; the "depth 0" case alone passes something else.
  std::size_t depth = session::kRolloutSearchDepth;
  // The path that the turn selection must return, relative to the root. When this is empty, the
  // selection must fail.
  std::optional<std::string> chosen;  // relative to the root; none: failure
  // Checked only when set, and only for the cases that expect a failure.
  std::optional<RolloutError> error;
  // Whether the stricter revert selection succeeds as well. In the table it is false only where
  // separate identical copies satisfy the turn selection but not the revert selection.
  bool revert_ok = false;  // only checked when `chosen`
};

TEST(RolloutFiles, SelectionTable) {
  const std::string n = rollout_name();
  const std::vector<SelectCase> cases = {
      {"one file", [&](const fs::path& r) { write_file(r / "s1/sessions/2026/01/01" / n, "x"); },
       std::string(kId), 6, "s1/sessions/2026/01/01/" + n, std::nullopt, true},
      {"bare name rollout-<id>.jsonl",
       [&](const fs::path& r) { write_file(r / "s1" / ("rollout-" + std::string(kId) + ".jsonl"), "x"); },
       std::string(kId), 6, "s1/rollout-" + std::string(kId) + ".jsonl", std::nullopt, true},
      {"not a UUID", [&](const fs::path& r) { write_file(r / "s1" / rollout_name("up-thread-1"), "x"); },
       "up-thread-1", 6, std::nullopt, RolloutError::InvalidId},
      {"depth 0", [&](const fs::path& r) { write_file(r / n, "x"); }, std::string(kId), 0, std::nullopt,
       RolloutError::InvalidId},
      {"five levels below the root", [&](const fs::path& r) { write_file(r / "a/b/c/d/e" / n, "x"); },
       std::string(kId), 6, "a/b/c/d/e/" + n, std::nullopt, true},
      {"six levels below the root", [&](const fs::path& r) { write_file(r / "a/b/c/d/e/f" / n, "x"); },
       std::string(kId), 6, std::nullopt, RolloutError::NotFound},
      {"another thread's file", [&](const fs::path& r) {
         // The last character differs from kId, so the name belongs to another thread and matches
         // nothing.
         write_file(r / "s1" / rollout_name("0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5c"), "x");
       },
       std::string(kId), 6, std::nullopt, RolloutError::NotFound},
      {"the id without its dash", [&](const fs::path& r) {
         // "x" sits between "rollout-" and the id, so the dash that must come right before the id
         // is missing.
         write_file(r / "s1" / ("rollout-x" + std::string(kId) + ".jsonl"), "x");
       },
       std::string(kId), 6, std::nullopt, RolloutError::NotFound},
      {"a link with a candidate's name is ignored",
       [&](const fs::path& r) {
         write_file(r / "elsewhere.txt", "x");
         fs::create_directories(r / "s1");
         // The symlink carries a candidate's exact name yet is skipped, so nothing is found.
         fs::create_symlink(r / "elsewhere.txt", r / "s1" / n);
       },
       std::string(kId), 6, std::nullopt, RolloutError::NotFound},
      {"a linked folder is not descended into",
       [&](const fs::path& r) {
         write_file(r / "s1" / n, "x");
         // The linked folder "s0" would give the same file a second path; since it is not
         // followed, only "s1" is seen.
         fs::create_directory_symlink(r / "s1", r / "s0");
       },
       std::string(kId), 6, "s1/" + n, std::nullopt, true},
      {"a candidate-named folder is no candidate",
       [&](const fs::path& r) {
         // A folder with a candidate's name is passed over, so only the regular file under "s2"
         // counts.
         fs::create_directories(r / "s1" / n);
         write_file(r / "s2" / n, "x");
       },
       std::string(kId), 6, "s2/" + n, std::nullopt, true},
      {"hard links of a sparse 65 MiB file",
       [&](const fs::path& r) {
         sparse_file(r / "s2" / n, k65MiB);
         // Two paths to one inode count as one history even though the file is too large to hash.
         // "s1/deeper" comes first in component order and is chosen.
         hard_link(r / "s2" / n, r / "s1/deeper" / n);
       },
       std::string(kId), 6, "s1/deeper/" + n, std::nullopt, true},
      {"copies of a sparse 65 MiB file",
       [&](const fs::path& r) {
         sparse_file(r / "s1" / n, k65MiB);
         // Two separate files too large to digest cannot be shown equal, so the selection reports
         // Ambiguous.
         sparse_file(r / "s2" / n, k65MiB);
       },
       std::string(kId), 6, std::nullopt, RolloutError::Ambiguous},
      {"identical small copies",
       [&](const fs::path& r) {
         // s2 is written before s1, yet s1 is chosen: the choice follows path order, not creation
         // order. Equal bytes satisfy the turn selection but not the revert selection.
         write_file(r / "s2" / n, "same bytes\n");
         write_file(r / "s1" / n, "same bytes\n");
       },
       std::string(kId), 6, "s1/" + n, std::nullopt, false},
      {"same size, different bytes",
       [&](const fs::path& r) {
         // Same length but different bytes: the digests differ, so the selection is Ambiguous.
         write_file(r / "s1" / n, "bytes one\n");
         write_file(r / "s2" / n, "bytes two\n");
       },
       std::string(kId), 6, std::nullopt, RolloutError::Ambiguous},
      {"different sizes",
       [&](const fs::path& r) {
         // Sizes already differ, and the result is again Ambiguous.
         write_file(r / "s1" / n, "short\n");
         write_file(r / "s2" / n, "longer text\n");
       },
       std::string(kId), 6, std::nullopt, RolloutError::Ambiguous},
      {"component order, not text order",
       [&](const fs::path& r) {
         write_file(r / "s-a/x" / n, "same");
         // In text order "s-a/x" sorts before "s/a", because '-' (0x2d) is less than '/' (0x2f).
         // Compared component by component, "s" sorts before "s-a", so "s/a" is chosen.
         hard_link(r / "s-a/x" / n, r / "s/a" / n);
       },
       std::string(kId), 6, "s/a/" + n, std::nullopt, true},
      {"braced id names braced files", [&](const fs::path& r) {
         // A braced id is looked for verbatim in file names: only a file named with the braces
         // matches.
         write_file(r / "s1" / rollout_name("{" + std::string(kId) + "}"), "x");
       },
       "{" + std::string(kId) + "}", 6, "s1/" + rollout_name("{" + std::string(kId) + "}"), std::nullopt, true},
      {"nothing at all", [](const fs::path&) {}, std::string(kId), 6, std::nullopt, RolloutError::NotFound},
  };
  for (const SelectCase& c : cases) {
    // Each case gets its own temporary tree, so no case sees another's files.
    test_support::TempDir dir;
    const fs::path root = dir.path / "codex-home";
    fs::create_directories(root);
    c.build(root);
    auto got = session::select_rollout_candidate(root, c.id, c.depth);
    if (c.chosen) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, root / *c.chosen) << c.name;
      // The revert selection takes no depth and uses the default. When it succeeds, it must pick
      // the same path as the turn selection.
      auto revert = session::select_revert_rollout_candidate(root, c.id);
      EXPECT_EQ(revert.has_value(), c.revert_ok) << c.name;
      if (revert) {
        EXPECT_EQ(*revert, *got) << c.name;
      }
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // A case without an expected error checks only that the selection failed.
      if (c.error) {
        EXPECT_EQ(got.error(), *c.error) << c.name;
      }
      // The revert call always searches at the default depth, so a case run at a different depth
      // says nothing about it and is skipped.
      if (c.depth == session::kRolloutSearchDepth) {
        EXPECT_FALSE(session::select_revert_rollout_candidate(root, c.id).has_value()) << c.name;
      }
    }
  }
}

TEST(RolloutFiles, CandidateLimit) {
  test_support::TempDir dir;
  const fs::path root = dir.path / "codex-home";
  // The first name plus kMaxRolloutCandidates - 1 hard links gives exactly the limit. All of them
  // share one inode, so selecting among them still succeeds.
  const fs::path first = root / "s" / ("rollout-0-" + std::string(kId) + ".jsonl");
  write_file(first, "x");
  for (std::size_t i = 1; i < session::kMaxRolloutCandidates; ++i)
    fs::create_hard_link(first, root / "s" / ("rollout-" + std::to_string(i) + "-" + std::string(kId) + ".jsonl"));
  std::vector<fs::path> found;
  // The names are gathered into `found`; the result only reports success or an error.
  ASSERT_TRUE(session::collect_rollout_candidates(root, kId, 6, found).has_value());
  EXPECT_EQ(found.size(), session::kMaxRolloutCandidates);
  EXPECT_TRUE(session::select_rollout_candidate(root, kId, 6).has_value());

  // One more name exceeds the limit. Collection then fails with TooMany, and selection fails with
  // it.
  fs::create_hard_link(first, root / "s" / ("rollout-last-" + std::string(kId) + ".jsonl"));
  // Cleared before each call, so the counts below reflect one search only.
  found.clear();
  auto r = session::collect_rollout_candidates(root, kId, 6, found);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RolloutError::TooMany);
  EXPECT_FALSE(session::select_rollout_candidate(root, kId, 6).has_value());

  found.clear();
  // Depth 0 gathers nothing and still succeeds, whereas the selection at depth 0 fails with
  // InvalidId in the table above.
  EXPECT_TRUE(session::collect_rollout_candidates(root, kId, 0, found).has_value());
  EXPECT_TRUE(found.empty());
  // A root that does not exist fails the search instead of yielding an empty list.
  EXPECT_FALSE(session::collect_rollout_candidates(root / "missing", kId, 6, found).has_value());
}

TEST(RolloutFiles, UnreadableFolderFailsTheSearch) {
  // Permission bits do not stop root from reading, so the locked folder would be read and the test
  // would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  test_support::TempDir dir;
  const fs::path root = dir.path / "codex-home";
  write_file(root / "s1" / rollout_name(), "x");
  fs::create_directories(root / "locked");
  // A match already exists under "s1", yet one folder that cannot be read fails the whole search
  // instead of being skipped.
  fs::permissions(root / "locked", fs::perms::none);
  auto r = session::select_rollout_candidate(root, kId, 6);
  // Permissions are restored before the assertions, so an early return cannot leave behind a
  // folder the temporary directory cannot delete.
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RolloutError::Unreadable);
}

TEST(RolloutFiles, Digest) {
  test_support::TempDir dir;
  const fs::path f = dir.path / "f";
  write_file(f, "abc");
  // The second argument is the size the caller saw; the digest is taken only when the file still
  // has that size.
  auto d = session::rollout_digest(f, 3);
  ASSERT_TRUE(d.has_value());
  // SHA-256("abc").
  const session::RolloutDigest abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(*d, abc);
  // The file no longer has the size its caller saw.
  EXPECT_EQ(session::rollout_digest(f, 2).error(), RolloutError::Unavailable);
  // A size larger than the file's fails just as a smaller one does.
  EXPECT_EQ(session::rollout_digest(f, 4).error(), RolloutError::Unavailable);
  // A missing file fails even when the expected size is 0.
  EXPECT_FALSE(session::rollout_digest(dir.path / "missing", 0).has_value());
  fs::create_symlink(f, dir.path / "link");
  // A symlink is refused even when it points to a readable file of the right size.
  EXPECT_FALSE(session::rollout_digest(dir.path / "link", 3).has_value());
  sparse_file(dir.path / "big", k65MiB);
  // The size matches, but the file is too large to hash.
  EXPECT_EQ(session::rollout_digest(dir.path / "big", k65MiB).error(), RolloutError::Unavailable);
}

// One case per target situation: the candidate lies in session "old", the
// link goes into session "new".
struct LinkCase {
  const char* name;
  // Sets up the target side before the link is made. The candidate already holds "history\n".
  std::function<void(const fs::path& root, const fs::path& candidate)> prepare;
  // Result expected from ensure_rollout_link when same_file_only is false: a separate file with
  // identical bytes is accepted.
  bool ok_turn;    // flag off
  // Result expected when same_file_only is true: only the candidate's own inode is accepted at the
  // target.
  bool ok_revert;  // flag on
};

TEST(RolloutFiles, LinkTable) {
  const std::string n = rollout_name();
  // The path below a session folder. The link keeps it and swaps only the first folder, "old", for
  // "new".
  const std::string rel = "sessions/2026/01/01/" + n;
  const std::vector<LinkCase> cases = {
      {"missing target and folders", [](const fs::path&, const fs::path&) {}, true, true},
      {"the same file already linked",
       [&](const fs::path& r, const fs::path& c) { hard_link(c, r / "new" / rel); }, true, true},
      {"an identical separate file",
       [&](const fs::path& r, const fs::path&) { write_file(r / "new" / rel, "history\n"); }, true, false},
      {"a different file", [&](const fs::path& r, const fs::path&) { write_file(r / "new" / rel, "other!!\n"); },
       false, false},
      {"a folder in the target's place",
       [&](const fs::path& r, const fs::path&) { fs::create_directories(r / "new" / rel); }, false, false},
      {"a link in the target's place",
       [&](const fs::path& r, const fs::path& c) {
         fs::create_directories(r / "new/sessions/2026/01/01");
         // A symlink to the candidate itself still fails: the target must be a real file.
         fs::create_symlink(c, r / "new" / rel);
       },
       false, false},
      {"a linked folder on the way",
       [&](const fs::path& r, const fs::path&) {
         fs::create_directories(r / "new/sessions");
         fs::create_directories(r / "elsewhere");
         // A linked folder on the way would let the link be written outside the new session, so it
         // must fail.
         fs::create_directory_symlink(r / "elsewhere", r / "new/sessions/2026");
       },
       false, false},
      {"a linked session home",
       [&](const fs::path& r, const fs::path&) {
         fs::create_directories(r / "elsewhere");
         // The session home itself is a symlink, which is refused just as a linked folder further
         // down is.
         fs::create_directory_symlink(r / "elsewhere", r / "new");
       },
       false, false},
      {"a file on the way", [&](const fs::path& r, const fs::path&) { write_file(r / "new/sessions/2026", "x"); },
       false, false},
  };
  for (const LinkCase& c : cases) {
    // Each case runs with both settings of the flag, each time on a fresh tree.
    for (const bool same_file_only : {false, true}) {
      test_support::TempDir dir;
      const fs::path root = dir.path / "codex-home";
      const fs::path candidate = root / "old" / rel;
      write_file(candidate, "history\n");
      c.prepare(root, candidate);
      const fs::path target = root / "new" / rel;
      // symlink_status, so a symlink in the target's place counts as existing, even one that
      // dangles.
      const bool existed = fs::exists(fs::symlink_status(target));
      // Bytes are captured only for a regular file, for the no-overwrite check below.
      const std::string before = existed && fs::is_regular_file(fs::symlink_status(target))
                                     ? std::string(std::istreambuf_iterator<char>(std::ifstream(target).rdbuf()), {})
                                     : "";
      auto r = session::ensure_rollout_link(root, "new", candidate, same_file_only);
      const bool want = same_file_only ? c.ok_revert : c.ok_turn;
      EXPECT_EQ(r.has_value(), want) << c.name << " same_file_only=" << same_file_only;
      if (!r) {
        // Every refusal in the table reports SessionError::Store.
        EXPECT_EQ(r.error(), session::SessionError::Store) << c.name;
      }
      if (!existed && r) {
        // Where nothing existed before, success must leave a hard link to the candidate, not a
        // copy.
        EXPECT_TRUE(same_inode(candidate, target)) << c.name;
      }
      // Nothing was ever written through the link on the way.
      EXPECT_FALSE(fs::exists(root / "elsewhere" / "01")) << c.name;
      // "sessions" would appear here only if the link had been made through the linked "new".
      EXPECT_FALSE(fs::exists(root / "elsewhere" / "sessions")) << c.name;
      // An existing target is never replaced.
      if (existed && fs::is_regular_file(fs::symlink_status(target))) {
        std::ifstream f(target, std::ios::binary);
        // A refused target, and an accepted identical one, both keep the bytes they had before.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), before) << c.name;
      }
    }
  }
}

TEST(RolloutFiles, LinkRefusesWhatIsNotBelowTheRoot) {
  test_support::TempDir dir;
  const fs::path root = dir.path / "codex-home";
  write_file(root / "old" / rollout_name(), "x");
  // A file directly under the root has no session folder for the link to replace.
  write_file(root / rollout_name(), "x");
  // A file outside the root must be refused even though its name matches.
  write_file(dir.path / "outside" / rollout_name(), "x");
  // A symlink inside the root, pointing at a real candidate, for the case that must refuse it.
  fs::create_symlink(root / "old" / rollout_name(), root / "old" / "link.jsonl");
  const struct {
    fs::path candidate;
    std::string session;
    bool ok;
  } cases[] = {
      {root / "old" / rollout_name(), "new", true},
      {root / "old" / rollout_name(), "old", true},  // already in place
      {root / "old" / rollout_name(), "..", false},
      {root / "old" / rollout_name(), "a/b", false},
      {root / "old" / rollout_name(), "", false},
      {root / rollout_name(), "new", false},  // no session folder to strip
      {dir.path / "outside" / rollout_name(), "new", false},
      {root / "old" / ".." / "old" / rollout_name(), "new", false},
      {root / "old" / "link.jsonl", "new", false},
      {root / "old" / "missing.jsonl", "new", false},
  };
  // same_file_only is true for every row.
  for (const auto& c : cases)
    EXPECT_EQ(session::ensure_rollout_link(root, c.session, c.candidate, true).has_value(), c.ok)
        << c.candidate << " " << c.session;
  // The ".." session must not have placed a file one folder above the root.
  EXPECT_FALSE(fs::exists(dir.path / rollout_name()));
  // A root that does not exist fails the link outright.
  EXPECT_FALSE(session::ensure_rollout_link(dir.path / "no-root", "new", dir.path / "no-root/old/f", false));
}

TEST(RolloutFiles, RevertRollout) {
  test_support::TempDir dir;
  // The rollout root sits at a fixed place below the data directory, as the next line checks.
  const fs::path root = session::rollout_root(dir.path);
  EXPECT_EQ(root, dir.path / "runtime/codex-home");
  write_file(root / "old/sessions" / rollout_name(), "history\n");
  // Selects by id with the revert rules and links the one history into the session "new".
  ASSERT_TRUE(session::ensure_revert_rollout(dir.path, "new", kId).has_value());
  // The link is a second name for the original file.
  EXPECT_TRUE(same_inode(root / "old/sessions" / rollout_name(), root / "new/sessions" / rollout_name()));
  // Now two links of one file: still one history.
  EXPECT_TRUE(session::ensure_revert_rollout(dir.path, "third", kId).has_value());
  // A copy makes it ambiguous for a revert.
  write_file(root / "copy" / rollout_name(), "history\n");
  // A separate copy with the same bytes makes two histories for a revert, so the call fails.
  EXPECT_FALSE(session::ensure_revert_rollout(dir.path, "fourth", kId).has_value());
  // A failed revert must not leave the new session's folder behind.
  EXPECT_FALSE(fs::exists(root / "fourth"));
  // An id that is not UUID text is refused before any search.
  EXPECT_FALSE(session::ensure_revert_rollout(dir.path, "new", "not-a-uuid").has_value());
}

// The runtime's state database, as the runtime keeps it in a session's home.
void write_state_db(const fs::path& home, std::string_view thread_id, const std::string& rollout_path) {
  fs::create_directories(home);
  sqlite3* db = nullptr;
  // The database file name and its one table match what AuthoritativePointer reads through the
  // session's home.
  ASSERT_EQ(::sqlite3_open((home / "state_5.sqlite").c_str(), &db), SQLITE_OK);
  const std::string sql = "CREATE TABLE threads (id TEXT, rollout_path TEXT, history_mode TEXT);"
                          "INSERT INTO threads VALUES ('" +
                          std::string(thread_id) + "', '" + rollout_path + "', 'paginated');";
  char* err = nullptr;
  // The SQLite error text is printed when the insert fails.
  EXPECT_EQ(::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  ::sqlite3_free(err);
  ::sqlite3_close(db);
}

TEST(RolloutFiles, AuthoritativePointer) {
  const std::string n = rollout_name();
  struct Case {
    const char* name;
    // The returned text is stored as rollout_path in the old session's database.
    std::function<std::string(const fs::path& root)> build;  // returns the recorded path
    // Whether the recorded path must be judged to name the same file as the selection finds.
    bool match;
  };
  const std::vector<Case> cases = {
      {"the recorded file is the one found",
       [&](const fs::path& r) {
         write_file(r / "old/sessions" / n, "h");
         return (r / "old/sessions" / n).string();
       },
       true},
      {"a second link of the same file is recorded",
       [&](const fs::path& r) {
         write_file(r / "old/sessions" / n, "h");
         // The database records the second name, which shares the found file's inode, and that
         // still matches.
         hard_link(r / "old/sessions" / n, r / "older/sessions" / n);
         return (r / "older/sessions" / n).string();
       },
       true},
      {"another file is recorded",
       [&](const fs::path& r) {
         write_file(r / "old/sessions" / n, "h");
         // The recorded file exists and has the same bytes but is not the found file, so it does
         // not match.
         write_file(r / "old/other.jsonl", "h");
         return (r / "old/other.jsonl").string();
       },
       false},
      {"the recorded path goes through a linked folder",
       [&](const fs::path& r) {
         write_file(r / "old/sessions" / n, "h");
         // A recorded path through a linked folder is refused even though it reaches the found
         // file.
         fs::create_directory_symlink(r / "old/sessions", r / "old/via");
         return (r / "old/via" / n).string();
       },
       false},
      {"the recorded path leaves the root",
       [&](const fs::path& r) {
         write_file(r / "old/sessions" / n, "h");
         // A recorded path that contains ".." is refused even though it resolves back to the same
         // file.
         return (r / "old/sessions/../sessions" / n).string();
       },
       false},
      {"two copies make the selection fail",
       [&](const fs::path& r) {
         write_file(r / "old/sessions" / n, "h");
         write_file(r / "copy/sessions" / n, "h");
         // The recorded file is right, but two copies stop the selection, so nothing can match.
         return (r / "old/sessions" / n).string();
       },
       false},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    const fs::path root = session::rollout_root(dir.path);
    const std::string recorded = c.build(root);
    // The database always goes into the "old" session's home.
    write_state_db(root / "old", kId, recorded);
    secure_store::PendingRevert intent;
    intent.upstream_thread_id = std::string(kId);
    intent.runtime_session_id = "old";
    // The intent points at the session whose database records the path.
    EXPECT_EQ(session::fresh_host_rollout_matches_authoritative_pointer(dir.path, {dir.path}, intent), c.match) << c.name;
    // A session with no state database never matches.
    intent.runtime_session_id = "missing";
    EXPECT_FALSE(session::fresh_host_rollout_matches_authoritative_pointer(dir.path, {dir.path}, intent)) << c.name;
  }
}

}  // namespace
