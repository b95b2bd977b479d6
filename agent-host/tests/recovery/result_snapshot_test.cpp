/*
 * Tests reading task output files under a task folder recorded by device and inode.
 * grant_root_identity records the folder only for an absolute path that reaches it without links
 * or ".." components. text_snapshot, file_snapshot and binary_snapshot take that identity with a
 * relative or absolute path and return content only while the folder at the path still matches it.
 * relative_output_path turns a name into a normalised path under the folder and refuses the
 * characters and components the tests list. The last test races a thread that swaps folders for
 * outward links against snapshot reads.
 */
#include "result_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "recovery.hpp"

namespace fs = std::filesystem;
using namespace result_snapshot;

namespace {

// Owns a canonical temporary folder removed on destruction; copying is deleted so only one owner
// removes it.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "snapshot-XXXXXX").string();
    dir = fs::canonical(::mkdtemp(t.data()));
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Makes a file of exactly size bytes by extending an empty file, so the size limit can be tested
// without writing the bytes.
void write_sized(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(p, size);
}

// root_ is the task folder and id_ its identity, taken once in SetUp; text() uses a default limit
// of 32768 bytes.
class ResultSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.dir / "task";
    fs::create_directories(root_);
    id_ = grant_root_identity(root_);
    ASSERT_TRUE(id_.has_value());
  }
  std::optional<TextSnapshot> text(const fs::path& rel, std::uint64_t limit = 32768) {
    return text_snapshot(root_, rel, id_, limit);
  }
  Scratch scratch_;
  fs::path root_;
  std::optional<GrantRootIdentity> id_;
};

TEST_F(ResultSnapshot, GrantRootIdentityNeedsACanonicalFolder) {
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(id_->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(id_->inode, static_cast<std::uint64_t>(st.st_ino));

  // A trailing separator or "//." names the same folder and is accepted; paths through a link or
  // "..", relative paths, files and missing paths are refused.
  EXPECT_EQ(grant_root_identity(root_.native() + "/"), id_);
  EXPECT_EQ(grant_root_identity(root_.native() + "//."), id_);

  fs::create_directory_symlink(scratch_.dir, scratch_.dir / "linked");
  EXPECT_FALSE(grant_root_identity(scratch_.dir / "linked" / "task"));
  EXPECT_FALSE(grant_root_identity(scratch_.dir / "task" / ".." / "task"));
  EXPECT_FALSE(grant_root_identity("relative/task"));
  write_file(root_ / "f.txt", "x");
  EXPECT_FALSE(grant_root_identity(root_ / "f.txt"));
  EXPECT_FALSE(grant_root_identity(scratch_.dir / "missing"));
}

TEST_F(ResultSnapshot, TextSnapshotReadsAbsoluteAndRelativePaths) {
  // Non-ASCII UTF-8 content and an uppercase ".MD" extension are accepted, and sha256 is the hex
  // digest of the text.
  write_file(root_ / "sub" / "notes.MD", "# héllo\n");
  const auto rel = text("sub/notes.MD");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->text, "# héllo\n");
  EXPECT_EQ(rel->sha256, recovery::sha256_hex("# héllo\n"));
  const auto abs = text(root_ / "sub" / "notes.MD");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->text, rel->text);
  // The task folder given through a trailing separator is the same folder.
  EXPECT_TRUE(text_snapshot(root_.native() + "/", "sub/notes.MD", id_, 100));
}

TEST_F(ResultSnapshot, TextSnapshotRefusals) {
  write_file(root_ / "a.markdown", "x");
  write_file(root_ / "README", "x");
  write_file(root_ / ".txt", "x");
  write_file(root_ / "nul.txt", std::string("a\0b", 3));
  write_file(root_ / "latin.txt", "caf\xe9");
  write_file(root_ / "empty.txt", "");
  write_file(root_ / "linked.txt", "x");
  fs::create_hard_link(root_ / "linked.txt", root_ / "second-name");
  write_file(scratch_.dir / "outside.txt", "outside");
  fs::create_symlink(scratch_.dir / "outside.txt", root_ / "link.txt");
  fs::create_directory(root_ / "dir.txt");
  write_file(root_ / "sub" / "ok.txt", "ok");

  // Refused: the .markdown, missing and bare ".txt" names, a NUL byte, invalid UTF-8, an empty
  // file, a file with two hard links, a link leading outside, a folder, a missing file,
  // non-normalised or escaping relative paths, and the empty path.
  for (const char* p : {"a.markdown", "README", ".txt", "nul.txt", "latin.txt", "empty.txt", "linked.txt",
                        "link.txt", "dir.txt", "missing.txt", "./sub/ok.txt", "sub/../sub/ok.txt", "../outside.txt",
                        ""})
    EXPECT_FALSE(text(p)) << p;
  EXPECT_FALSE(text(scratch_.dir / "outside.txt"));
  // With a zero limit even the two-byte file is too large; without an identity nothing is read.
  EXPECT_FALSE(text("sub/ok.txt", 0));
  EXPECT_TRUE(text("sub/ok.txt"));
  EXPECT_FALSE(text_snapshot(root_, "sub/ok.txt", std::nullopt, 100));
}

// The limit is in bytes: 100 bytes passes at 100 and fails at 99, for both text and file
// snapshots.
TEST_F(ResultSnapshot, SizeLimitIsInclusive) {
  write_file(root_ / "fit.txt", std::string(100, 'a'));
  EXPECT_TRUE(text("fit.txt", 100));
  EXPECT_FALSE(text("fit.txt", 99));
  EXPECT_TRUE(file_snapshot(root_, "fit.txt", id_, 100));
  EXPECT_FALSE(file_snapshot(root_, "fit.txt", id_, 99));
}

TEST_F(ResultSnapshot, ReplacedTaskFolderGivesNothing) {
  write_file(root_ / "r.txt", "before");
  write_file(root_ / "r.pdf", "%PDF");
  ASSERT_TRUE(text("r.txt"));
  // The folder is renamed and recreated at the same path, so the stale id_ refuses both kinds
  // while a fresh identity of the new folder works.
  fs::rename(root_, scratch_.dir / "moved");
  fs::create_directory(root_);
  write_file(root_ / "r.txt", "after");
  write_file(root_ / "r.pdf", "%PDF");
  EXPECT_FALSE(text("r.txt"));
  EXPECT_FALSE(binary_snapshot(root_, "r.pdf", id_));
  EXPECT_TRUE(text_snapshot(root_, "r.txt", grant_root_identity(root_), 100));
}

TEST_F(ResultSnapshot, RelativeOutputPath) {
  // Results use single separators, absolute paths inside the root become relative, and non-ASCII
  // names are allowed.
  EXPECT_EQ(relative_output_path(root_, "sub/report.pdf"), "sub/report.pdf");
  EXPECT_EQ(relative_output_path(root_, root_ / "sub" / "report.pdf"), "sub/report.pdf");
  EXPECT_EQ(relative_output_path(root_, "sub//report.pdf"), "sub/report.pdf");
  EXPECT_EQ(relative_output_path(root_, "日本/é.pdf"), "日本/é.pdf");

  // 2 + 234 + 4 = 240 bytes is accepted; the next name has one more "a", 241 bytes, and is
  // refused.
  const std::string name240 = "d/" + std::string(234, 'a') + ".pdf";
  ASSERT_EQ(name240.size(), 240u);
  EXPECT_EQ(relative_output_path(root_, name240), name240);
  EXPECT_FALSE(relative_output_path(root_, "d/a" + std::string(234, 'a') + ".pdf"));

  // Refused: colon, percent, question mark, hash, backslash, control characters including a C1
  // control, invalid UTF-8, "." or ".." components, and the empty name.
  for (const char* p : {"a:b.pdf", "a%20.pdf", "a?.pdf", "a#.pdf", "a\\b.pdf", "tab\t.pdf", "del\x7f.pdf",
                        "c1\xc2\x85.pdf", "bad\xff.pdf", "../x.pdf", "./x.pdf", "a/../x.pdf", ""})
    EXPECT_FALSE(relative_output_path(root_, p)) << p;
  // Paths outside the root, the root itself, and a missing root are all refused.
  EXPECT_FALSE(relative_output_path(root_, scratch_.dir / "x.pdf"));
  EXPECT_FALSE(relative_output_path(root_, root_));
  EXPECT_FALSE(relative_output_path(scratch_.dir / "missing", "x.pdf"));
}

TEST_F(ResultSnapshot, BinarySnapshotMimeAndForm) {
  write_file(root_ / "sub" / "r.pdf", "%PDF-1.7");
  write_file(root_ / "IMG.JPEG", "jpeg");
  write_file(root_ / "r.txt", "text");
  write_file(root_ / ".pdf", "hidden");
  write_file(root_ / "deck.PpTx", "pptx");

  // The MIME type follows the extension regardless of case.
  const auto pdf = binary_snapshot(root_, "sub/r.pdf", id_);
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(pdf->bytes, "%PDF-1.7");
  EXPECT_EQ(pdf->mime_type, "application/pdf");
  const auto jpeg = binary_snapshot(root_, "IMG.JPEG", id_);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->mime_type, "image/jpeg");
  const auto deck = binary_snapshot(root_, "deck.PpTx", id_);
  ASSERT_TRUE(deck.has_value());
  EXPECT_EQ(deck->mime_type, "application/vnd.openxmlformats-officedocument.presentationml.presentation");

  // relative_output_path normalises "sub//r.pdf", yet binary_snapshot takes only the exact
  // relative form: doubled separators, a leading ".", a trailing slash and absolute paths are
  // refused, as are ".txt" and the bare ".pdf" name.
  ASSERT_TRUE(relative_output_path(root_, "sub//r.pdf"));
  for (const char* p : {"sub//r.pdf", "./sub/r.pdf", "sub/r.pdf/", "r.txt", ".pdf"})
    EXPECT_FALSE(binary_snapshot(root_, p, id_)) << p;
  EXPECT_FALSE(binary_snapshot(root_, root_ / "sub" / "r.pdf", id_));
}

TEST_F(ResultSnapshot, BinarySnapshotTakes32MiB) {
  // Exactly kMaxBinaryBytes is accepted; one byte more is refused.
  write_sized(root_ / "big.pdf", kMaxBinaryBytes);
  const auto big = binary_snapshot(root_, "big.pdf", id_);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->bytes.size(), kMaxBinaryBytes);
  write_sized(root_ / "big.pdf", kMaxBinaryBytes + 1);
  EXPECT_FALSE(binary_snapshot(root_, "big.pdf", id_));
}

// One thread swaps a folder for a symbolic link that points outside while
// another takes snapshots: the outside bytes must never come back.
TEST_F(ResultSnapshot, SwappedFolderNeverYieldsOutsideBytes) {
  write_file(root_ / "sub" / "f.txt", "inside");
  write_file(scratch_.dir / "out" / "f.txt", "OUTSIDE");
  // A second task folder of the same name behind a parent that is swapped too.
  const fs::path parent = scratch_.dir / "p";
  const fs::path nested = parent / "task";
  write_file(nested / "sub" / "f.txt", "inside");
  write_file(scratch_.dir / "q" / "task" / "sub" / "f.txt", "OUTSIDE");
  const auto nested_id = grant_root_identity(nested);
  ASSERT_TRUE(nested_id);

  std::atomic<bool> stop{false};
  // Repeatedly replaces sub with a link to out and p with a link to q, then puts both back; error
  // codes keep failed steps from throwing mid-loop.
  std::thread swapper([&] {
    while (!stop.load()) {
      std::error_code ec;
      fs::rename(root_ / "sub", root_ / "sub.real", ec);
      fs::create_directory_symlink(scratch_.dir / "out", root_ / "sub", ec);
      fs::rename(parent, scratch_.dir / "p.real", ec);
      fs::create_directory_symlink(scratch_.dir / "q", parent, ec);
      std::this_thread::yield();
      fs::remove(root_ / "sub", ec);
      fs::rename(root_ / "sub.real", root_ / "sub", ec);
      fs::remove(parent, ec);
      fs::rename(scratch_.dir / "p.real", parent, ec);
    }
  });
  // Reads run for 300 ms against the swapper.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    // Both task folders are read by relative and absolute path; a read may fail during a swap, but
    // any read that succeeds must return "inside".
    for (const auto& [root, id] : {std::pair{root_, id_}, std::pair{nested, nested_id}}) {
      for (const fs::path& p : {fs::path("sub/f.txt"), root / "sub" / "f.txt"}) {
        const auto t = text_snapshot(root, p, id, 100);
        if (t) {
          EXPECT_EQ(t->text, "inside");
        }
      }
    }
  }
  stop = true;
  swapper.join();
}

}  // namespace
