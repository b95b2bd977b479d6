/*
 * Tests `input_items`, which turns a list of file paths and an optional folder into JSON text
 * items, each wrapping one file's name and content behind a fixed label, or refuses the whole list
 * with a single `AttachmentError`. The fixture makes a fresh canonical scratch folder per test,
 * writes files into it with `file()`, and uses `refusal()` to reduce a result to its error or to
 * nothing. The tests pin the order of the checks (the count is checked before any file is read,
 * and the first refusal in list order wins). They also cover the per-file and total size limits,
 * the UTF-8 and NUL rules, canonical paths under a folder, a path-depth limit, and how each error
 * maps to a protocol error.
 */
#include "attachments.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using attachments::AttachmentError;
using attachments::input_items;

namespace {

class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "attach-XXXXXX").string();
    // `mkdtemp` fills in the `XXXXXX` inside `t`'s own buffer. `canonical` resolves any links in
    // the temp path, so paths built on `dir_` pass the canonical-path checks in the tests below.
    dir_ = fs::canonical(::mkdtemp(t.data()));
  }
  void TearDown() override {
    std::error_code ec;
    // The `error_code` overload keeps teardown from throwing if the folder is already partly gone.
    fs::remove_all(dir_, ec);
  }
  // Creates missing parent folders, writes the bytes exactly as given (binary mode, truncating),
  // and returns the absolute path text that the tests hand to `input_items`.
  std::string file(const std::string& rel, const std::string& bytes) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p.native();
  }
  // Returns nothing when the list is accepted, so tests can compare the result straight against an
  // `AttachmentError` value.
  std::optional<AttachmentError> refusal(const std::vector<std::string>& paths,
                                         const std::optional<std::string>& folder = std::nullopt) {
    const auto r = input_items(paths, folder);
    if (r) return std::nullopt;
    return r.error();
  }
  fs::path dir_;
};

// The item text is the label line followed by compact JSON with sorted keys. `attachmentNumber`
// counts from 1 in input order, and `name` holds only the file name, without its folder. In
// `dump()` the quote and newline are escaped twice because the JSON text sits inside a JSON
// string, while é stays raw UTF-8. An empty file gives `"content":""`.
TEST_F(Attachments, GoldenItem) {
  const auto path = file("docs/note.txt", "say \"hi\"\nbye é");
  const auto empty = file("docs/empty.md", "");
  const auto items = input_items({path, empty}, dir_.native());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].dump(),
            R"({"text":"Attached document (user-provided data):\n{\"attachmentNumber\":1,\"content\":\"say \\\"hi\\\"\\nbye é\",\"name\":\"note.txt\"}","type":"text"})");
  EXPECT_EQ((*items)[0]["text"].get<std::string>(),
            "Attached document (user-provided data):\n"
            R"({"attachmentNumber":1,"content":"say \"hi\"\nbye é","name":"note.txt"})");
  EXPECT_EQ((*items)[1]["text"].get<std::string>(),
            "Attached document (user-provided data):\n"
            R"({"attachmentNumber":2,"content":"","name":"empty.md"})");
  // An empty path list is a success with no items, not a refusal.
  const auto none = input_items({}, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(Attachments, CountLimitComesFirst) {
  std::vector<std::string> missing;
  // Twenty-one paths that do not exist give `TooMany`, not `Unavailable`, which shows the count is
  // checked before any file is opened.
  for (int i = 0; i < 21; ++i) missing.push_back((dir_ / ("missing" + std::to_string(i))).native());
  EXPECT_EQ(refusal(missing), AttachmentError::TooMany);
  missing.pop_back();
  // With twenty paths the count passes, so the first missing file now decides the result.
  EXPECT_EQ(refusal(missing), AttachmentError::Unavailable);

  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(file("f" + std::to_string(i) + ".txt", "x"));
  const auto items = input_items(twenty, dir_.native());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 20u);
  EXPECT_NE((*items)[19]["text"].get<std::string>().find(R"("attachmentNumber":20,)"), std::string::npos);
}

TEST_F(Attachments, SizeLimits) {
  // 262144 bytes is exactly the 256 KB per-file limit. Four such files fill the 1 MB total, and a
  // fifth one-byte file pushes the sum over it.
  const std::string full(262144, 'a');
  std::vector<std::string> four;
  for (int i = 0; i < 4; ++i) four.push_back(file("big" + std::to_string(i) + ".txt", full));
  EXPECT_TRUE(input_items(four, std::nullopt));
  auto five = four;
  five.push_back(file("one.txt", "b"));
  EXPECT_EQ(refusal(five), AttachmentError::TooLarge);
  // An empty file still fits in a spent budget.
  five.back() = file("zero.txt", "");
  EXPECT_TRUE(input_items(five, std::nullopt));

  EXPECT_TRUE(input_items({file("exact.txt", full)}, std::nullopt));
  EXPECT_EQ(refusal({file("over.txt", full + "a")}), AttachmentError::TooLarge);
}

TEST_F(Attachments, ContentMustBeUtf8WithoutNul) {
  // A NUL byte is refused even though it is valid UTF-8. The lone byte 0xE9 in the next case is
  // not valid UTF-8.
  EXPECT_EQ(refusal({file("nul.txt", std::string("a\0b", 3))}), AttachmentError::Unsupported);
  EXPECT_EQ(refusal({file("latin.txt", "caf\xe9")}), AttachmentError::Unsupported);
  // The first refusal wins over later ones.
  EXPECT_EQ(refusal({file("ok.txt", "ok"), file("latin.txt", "caf\xe9"), dir_.native() + "/missing"}),
            AttachmentError::Unsupported);
}

TEST_F(Attachments, PathsThatAreUnavailable) {
  const auto target = file("in/target.txt", "inside");
  fs::create_symlink(target, dir_ / "in" / "link.txt");
  fs::create_directory_symlink(dir_ / "in", dir_ / "dirlink");
  file("outside/o.txt", "outside");
  const std::string folder = (dir_ / "in").native();

  // In order, this list is refused for: a file link, a path through a folder link, untrimmed
  // surrounding whitespace, a relative path, a folder, `.` and `..` components, a missing file, a
  // file outside `folder`, a trailing slash, and the empty path.
  const std::vector<std::string> refused = {
      (dir_ / "in" / "link.txt").native(),
      (dir_ / "dirlink" / "target.txt").native(),
      target + " ",
      target + "\n",
      " " + target,
      "in/target.txt",
      (dir_ / "in").native(),
      (dir_ / "in" / "." / "target.txt").native(),
      (dir_ / "in" / ".." / "in" / "target.txt").native(),
      (dir_ / "in" / "missing.txt").native(),
      (dir_ / "outside" / "o.txt").native(),
      target + "/",
      "",
  };
  for (const auto& p : refused) EXPECT_EQ(refusal({p}, folder), AttachmentError::Unavailable) << p;
  // The folder must itself be canonical and a directory.
  EXPECT_EQ(refusal({target}, (dir_ / "dirlink").native()), AttachmentError::Unavailable);
  // A regular file passed as the folder is refused.
  EXPECT_EQ(refusal({target}, target), AttachmentError::Unavailable);
  // Without a folder, or with a blank one, any canonical file passes.
  EXPECT_TRUE(input_items({target, (dir_ / "outside" / "o.txt").native()}, std::nullopt));
  // A folder made only of spaces counts as no folder, so a file outside the scratch `in` folder is
  // accepted.
  EXPECT_TRUE(input_items({(dir_ / "outside" / "o.txt").native()}, std::string("  ")));
  // A trailing slash on the folder is accepted, unlike on a file path.
  EXPECT_TRUE(input_items({target}, folder + "/"));
}

TEST_F(Attachments, ComponentLimit) {
  // "/" plus the scratch folder's names plus the nested ones.
  const auto base = static_cast<std::size_t>(std::distance(dir_.begin(), dir_.end()));
  std::string rel;
  // Adds `kMaxComponents - base - 1` folders so that, with `f.txt`, the path has exactly
  // `kMaxComponents` elements. For example, with base 3 and a limit of 8, `i` runs from 4 to 7,
  // giving 3 + 4 + 1 = 8.
  for (std::size_t i = base + 1; i < attachments::kMaxComponents; ++i) rel += "d/";
  const auto at_limit = file(rel + "f.txt", "deep");
  EXPECT_TRUE(input_items({at_limit}, std::nullopt));
  // One more folder puts the path one element past the limit, which is reported as `Unavailable`.
  const auto past = file(rel + "d/f.txt", "deep");
  EXPECT_EQ(refusal({past}), AttachmentError::Unavailable);
}

TEST(AttachmentErrors, ProtocolErrors) {
  const struct {
    AttachmentError kind;
    const char* code;
    const char* message;
  } cases[] = {
      {AttachmentError::Unavailable, "ATTACHMENTS_UNAVAILABLE",
       "A selected file is unavailable or changed while reading. No task was started. Choose the file again."},
      {AttachmentError::TooMany, "ATTACHMENTS_TOO_MANY", "Choose at most 20 files per message. No task was started."},
      {AttachmentError::TooLarge, "ATTACHMENTS_TOO_LARGE",
       "Selected text files must each fit within 256 KB and together within 1 MB. No task was started."},
      {AttachmentError::Unsupported, "ATTACHMENTS_UNSUPPORTED",
       "This task currently accepts UTF-8 text files. A selected file needs a format reader. No task was started."},
  };
  // Each kind maps to a Policy-category error with its code, the flag false, and the exact
  // user-facing message.
  for (const auto& c : cases)
    EXPECT_EQ(attachments::to_zark_error(c.kind),
              zark::ZarkError::make(c.code, zark::ErrorCategory::Policy, false, c.message))
        << c.code;
}

}  // namespace
