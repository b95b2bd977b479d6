/*
 * Exercises the adapter's path helpers through gtest tables that pair each input with its exact
 * expected output. The helpers cover short display aliases for paths, rewriting and bounding of
 * unified diffs, mapping change words to kinds, sensitivity checks by pattern and by where links
 * lead, and extraction of recovery targets from JSON change parameters. value_of and repeat build
 * inputs for the tables. Each failure prints the offending input, so a changed rule shows up as a
 * named case. The link test builds real files and symlinks in a fresh temporary directory and
 * removes it at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "zark/unicode.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = zark::json;
using recovery_guard::FileTarget;
using recovery_guard::PostimagePlan;

// Parses JSON text into a json::Value. A parse failure records a non-fatal failure naming the text
// and returns a default Value, so the remaining assertions still run.
json::Value value_of(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::to_value(*doc) : json::Value();
}

// Concatenates piece the given number of times after a single reservation. For example,
// repeat("ab", 3) gives "ababab", and a count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// ------------------------------------------------------------------ aliases

TEST(AdapterPaths, AliasShowsAtMostTheLastTwoShowableComponents) {
  // The alias keeps at most the last two components, after trimming whitespace and dropping empty
  // and "." parts. An unshowable last component becomes "file" while a showable parent stays, so
  // "/srv/app/.env" gives "app/file". An unshowable parent is simply dropped, so
  // "/home/u/.ssh/id_rsa" gives "id_rsa". A backslash path is one component holding backslashes
  // and a colon, so it gives "file". The empty path, a blank path and "/" also give "file". An
  // 80-byte name shows, but 81 bytes do not.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/project/src/main.rs", "src/main.rs"},
      {"  /home/u/project/src/main.rs \n", "src/main.rs"},
      {"/home/u/.ssh/id_rsa", "id_rsa"},
      {"/srv/app/.env", "app/file"},
      {"/p/.hidden/a.txt", "a.txt"},
      {"main.rs", "main.rs"},
      {"/main.rs", "main.rs"},
      {"/a/b/", "a/b"},
      {"/a/./b/.", "a/b"},
      {"/a/..", "a/file"},
      {"/x/a..b", "x/file"},
      {"/x/c:d", "x/file"},
      {"/x/\xff.txt", "x/file"},
      {"/h\xc3\xa9llo/w\xc3\xb6rld.txt", "h\xc3\xa9llo/w\xc3\xb6rld.txt"},
      {"C:\\Windows\\System32\\drivers", "file"},
      {"/p/" + std::string(80, 'n'), "p/" + std::string(80, 'n')},
      {"/p/" + std::string(81, 'n'), "p/file"},
      {"/" + std::string(81, 'd') + "/f", "f"},
      {"/", "file"},
      {"", "file"},
      {"   ", "file"},
  };
  for (const auto& [path, alias] : cases) EXPECT_EQ(adapter::opaque_path_alias(path), alias) << path;
}

// A part is safe only if it is 1 to 80 bytes long and has no leading dot, no "..", no backslash,
// no colon and no NUL. Interior dots and a leading dash are allowed. The explicit length in
// std::string("a\0b", 3) is needed so the NUL byte is kept in the string.
TEST(AdapterPaths, SafeAliasParts) {
  const std::pair<std::string, bool> cases[] = {
      {"main.rs", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {".env", false},
      {"a..b", false},
      {"a\\b", false},
      {"c:", false},
      {std::string("a\0b", 3), false},
      {"a.b.c", true},
      {"-dash", true},
  };
  for (const auto& [part, safe] : cases) EXPECT_EQ(adapter::is_safe_alias_part(part), safe) << part;
}

// -------------------------------------------------------------------- diffs

TEST(AdapterPaths, DiffHeadersNameOnlyTheAliasAndLinesEndInLineFeeds) {
  struct Case {
    std::string diff, out;
  };
  // A line starting "--- " or "+++ " becomes a header naming only the alias, with a/ or b/ in
  // front, whatever path it held. "---" with no space and "--x" are left as they are. CRLF becomes
  // LF and NUL bytes are dropped. A lone CR stays, including a trailing one, and a final LF is
  // added when missing. Empty input stays empty.
  const Case cases[] = {
      {"--- /abs/one\r\n+++ /abs/two\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n",
       "--- a/src/x.rs\n+++ b/src/x.rs\n@@ -1 +1 @@\n-a\n+b\n"},
      {"--- \n+++ \n", "--- a/src/x.rs\n+++ b/src/x.rs\n"},
      {"---\n+++\n--x\n", "---\n+++\n--x\n"},
      {std::string("a\0b\n\0", 5), "ab\n"},
      {"no final line feed", "no final line feed\n"},
      {"a\rb\nlast\r", "a\rb\nlast\r\n"},
      {"\n\n", "\n\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter::sanitize_unified_diff(c.diff, "src/x.rs"), c.out) << c.diff;
}

// The bound is 32,768 bytes per the test's own comments, and the marker is appended only when
// something was cut.
TEST(AdapterPaths, DiffIsCutAtItsBoundOnACharacterBoundary) {
  const std::string marker(adapter::kTruncatedMarker);
  EXPECT_EQ(marker, "\n[truncated]\n");
  constexpr std::size_t kCap = adapter::kMaxSanitizedDiffBytes;

  // 40,000 bytes of 100-byte lines: the first 32,768 bytes, then the marker.
  const std::string lines = repeat(std::string(99, 'x') + "\n", 400);
  // 400 lines of 100 bytes make 40,000 bytes. The cut lands mid-line at exactly kCap, so it does
  // not back up to a line break.
  EXPECT_EQ(adapter::sanitize_unified_diff(lines, "a"), lines.substr(0, kCap) + marker);

  // One long line of two- and four-byte characters: a byte cut at the bound
  // would split one, so the cut falls before it.
  struct Case {
    std::string diff;
    std::size_t kept;
  };
  // Traced cuts: "a" plus 2-byte sequences puts a sequence start at byte 32,767 (1 + 2 × 16,383),
  // so 32,767 bytes are kept. "ab" plus 4-byte sequences gives 2 + 4 × 8,191 = 32,766 bytes kept.
  // Only 4-byte sequences fill exactly 4 × 8,192 = 32,768 bytes.
  const Case cases[] = {
      {"a" + repeat("\xc3\xa9", 20'000), kCap - 1},
      {"ab" + repeat("\xf0\x9f\x98\x80", 10'000), kCap - 2},
      {repeat("\xf0\x9f\x98\x80", 10'000), kCap},
  };
  for (const auto& c : cases) {
    const std::string out = adapter::sanitize_unified_diff(c.diff, "a");
    EXPECT_EQ(out, c.diff.substr(0, c.kept) + marker);
    // The result must stay valid UTF-8 even after the marker is appended.
    EXPECT_TRUE(zark::unicode::is_valid_utf8(out));
  }

  // Output of 32,767 bytes stays whole; the bound is only reached at 32,768.
  const std::string under = std::string(kCap - 2, 'y') + "\n";
  EXPECT_EQ(adapter::sanitize_unified_diff(under, "a"), under);
  // A header rewritten past the bound is cut like any other line.
  const std::string header_late = std::string(kCap - 3, 'z') + "\n--- /etc/passwd\n";
  const std::string out = adapter::sanitize_unified_diff(header_late, "alias");
  EXPECT_EQ(out, std::string(kCap - 3, 'z') + "\n--" + marker);
}

// ------------------------------------------------------------- change kinds

TEST(AdapterPaths, ChangeKindsFromFreeWords) {
  // The word is trimmed and compared without regard to case. Only the delete and add synonyms
  // listed here change the kind; every other word, including empty, blank, rename and move_path,
  // gives "update".
  const std::pair<std::string, std::string> cases[] = {
      {" RM ", "delete"}, {"delete", "delete"}, {"Remove", "delete"}, {"unlink", "delete"}, {"New", "add"},
      {"add", "add"},     {"CREATE\t", "add"},  {"write", "update"},  {"modify", "update"}, {"move_path", "update"},
      {"", "update"},     {"  ", "update"},     {"rename", "update"},
  };
  for (const auto& [word, kind] : cases) EXPECT_EQ(adapter::change_kind_from(word), kind) << word;
}

// -------------------------------------------------------------- sensitivity

TEST(AdapterPaths, SensitivePathsByPattern) {
  const std::pair<std::string, bool> cases[] = {
      {"/etc/hosts", true},
      {"/home/u/p/.env.local", true},
      {"/home/u/p/.environment", true},
      {"/home/u/.ssh/config", true},
      {"C:\\Windows\\System32\\drivers", true},
      {"a/../b", true},
      {"/home/u/p/.git/config", true},
      {"/home/u/p/AGENTS.md", true},
      {"/home/u/p/sub/Skill.md", true},
      {"/home/u/.bashrc", true},
      {"/home/u/p/.config/tool.toml", true},
      {"/usr/local/bin/x", true},
      {"/var/lib/dpkg/status", true},
      {"/Library/Preferences/x", true},
      {"", true},
      {"/home/u/p/notes.txt", false},
      {"/home/u/p/env", false},
      {"/home/u/p/etc/hosts", false},
      {"src/main.rs", false},
      {"/home/u/p/authorized_keys.txt", false},
  };
  for (const auto& [path, sensitive] : cases) EXPECT_EQ(adapter::sensitive_file_target(path), sensitive) << path;
  EXPECT_FALSE(adapter::sensitive_path_pattern("/home/u/p/notes.txt"));
  // The pattern check ignores case, since ".ENV" matches like ".env".
  EXPECT_TRUE(adapter::sensitive_path_pattern("/home/u/p/.ENV"));
}

// Symlinks in an otherwise plain project must be judged by their resolved target, not by the name
// given.
TEST(AdapterPaths, LinksAreJudgedByWhereTheyLead) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "alias-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The project path is made canonical, and the next line checks that it matches no pattern by
  // itself, so each case judges only the links created below it.
  const fs::path project = fs::canonical(tmpl);
  ASSERT_FALSE(adapter::sensitive_path_pattern(project.string() + "/x"));
  std::ofstream(project / "plain.txt") << "x";
  fs::create_directory_symlink("/etc", project / "etc-link");
  fs::create_symlink("/etc/hosts", project / "hosts-link");

  // A new file under a linked folder counts as sensitive, because its parent resolves into /etc. A
  // new file under a folder that does not exist stays non-sensitive.
  const std::pair<std::string, bool> cases[] = {
      {"etc-link/hosts", true},          // an existing file behind a linked folder
      {"etc-link/not-there-yet", true},  // a new file in a linked folder
      {"hosts-link", true},
      {"plain.txt", false},
      {"new.txt", false},
      {"missing-dir/new.txt", false},
  };
  for (const auto& [name, sensitive] : cases)
    EXPECT_EQ(adapter::sensitive_file_target((project / name).string()), sensitive) << name;
  // The error_code overload keeps a cleanup failure from throwing.
  std::error_code ec;
  fs::remove_all(project, ec);
}

// --------------------------------------------------------- recovery targets

FileTarget target(std::string path, std::string alias, std::string kind, PostimagePlan plan) {
  // Builds a FileTarget with its fields in the order path, alias, kind, plan, so the expected
  // tables stay short.
  return FileTarget{std::move(path), std::move(alias), std::move(kind), std::move(plan)};
}

// Builds {"changes":[...]} with count update entries named /p/f0, /p/f1, and so on. extra_last is
// spliced into the last object before its closing brace, so it must begin with a comma. A count of
// zero gives an empty changes array.
std::string changes_json(std::size_t count, std::string_view extra_last = {}) {
  std::string out = R"({"changes":[)";
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += ",";
    out += R"({"path":"/p/f)" + std::to_string(k) + R"(","kind":"update")";
    if (k + 1 == count) out += extra_last;
    out += "}";
  }
  return out + "]}";
}

// One bad entry refuses the whole list. Refused inputs include a relative path, a NUL in a path,
// an unknown or missing kind, a non-string path, and a null path even with filePath beside it. A
// changes key that is present but empty, null or an object blocks the fallbacks. At most 16
// targets are allowed: 17 plain changes are refused, 16 pass, and 16 changes with one move make 17
// targets and are refused. A move is also refused on an add, to a relative destination, or with a
// non-string destination.
TEST(AdapterPaths, RecoveryTargetsAreAllOrNothing) {
  const std::string refused[] = {
      changes_json(17),
      R"({"changes":[{"path":"/p/a","kind":"update"},{"path":"rel/b","kind":"update"}]})",
      R"({"changes":[{"path":"/p/a\u0000b","kind":"update"}]})",
      R"({"changes":[{"path":"/p/a","kind":"rename"}]})",
      R"({"changes":[{"path":"/p/a"}]})",
      R"({"changes":[{"path":"/p/a","kind":{"move_path":"/p/b"}}]})",
      R"({"changes":[{"path":7,"kind":"update"}]})",
      R"({"changes":[{"path":null,"filePath":"/p/a","kind":"update"}]})",
      R"({"changes":[],"item":{"changes":[{"path":"/p/a","kind":"update"}]}})",
      R"({"changes":{"path":"/p/a","kind":"update"}})",
      R"({"changes":null,"files":[{"path":"/p/a","kind":"update"}]})",
      R"({"changes":[{"path":"/p/a","kind":"add","move_path":"/p/b"}]})",
      R"({"changes":[{"path":"/p/a","kind":{"type":"update","move_path":"rel/b"}}]})",
      R"({"changes":[{"path":"/p/a","kind":{"type":"update","movePath":5}}]})",
      changes_json(16, R"(,"move_path":"/p/moved")"),
      R"({})",
      R"([])",
  };
  for (const auto& params : refused) EXPECT_FALSE(adapter::recovery_targets(value_of(params))) << params;
  EXPECT_EQ(adapter::recovery_targets(value_of(changes_json(16)))->size(), 16u);
  // 15 changes plus one move give 15 sources and one destination, exactly 16 targets.
  EXPECT_EQ(adapter::recovery_targets(value_of(changes_json(15, R"(,"move_path":"/p/moved")")))->size(), 16u);
}

// Diff plans carry the source path and the diff text, Content plans carry the text of an added
// file, Delete plans carry nothing, and Unspecified plans are used when no text applies.
TEST(AdapterPaths, RecoveryTargetsCarryTheirPlans) {
  using P = PostimagePlan;
  struct Case {
    std::string params;
    std::vector<FileTarget> targets;
  };
  // The path may come from path, filePath, filename or file, and the kind from kind, type,
  // changeKind or kind.type. Diff text may come from diff, patch or newText. unifiedDiff is not
  // read, so a null diff leaves the plan Unspecified. An add turns its text into Content. A delete
  // ignores any diff. Each alias is the path's last two components.
  const Case cases[] = {
      {R"({"changes":[{"path":"/p/src/a.rs","kind":{"type":"update"},"diff":"@@ d"}]})",
       {target("/p/src/a.rs", "src/a.rs", "update", P{P::Diff{"/p/src/a.rs", "@@ d"}})}},
      {R"({"changes":[{"filePath":"/p/a","type":" Modify ","unifiedDiff":"u","diff":null}]})",
       {target("/p/a", "p/a", "update", P{P::Unspecified{}})}},
      {R"({"changes":[{"filename":"/p/a","changeKind":"write","patch":"x"}]})",
       {target("/p/a", "p/a", "update", P{P::Diff{"/p/a", "x"}})}},
      {R"({"changes":[{"file":"/p/n.txt","kind":"New","newText":"hello"}]})",
       {target("/p/n.txt", "p/n.txt", "add", P{P::Content{"hello"}})}},
      {R"({"changes":[{"path":"/p/n.txt","kind":"create","diff":"whole"}]})",
       {target("/p/n.txt", "p/n.txt", "add", P{P::Content{"whole"}})}},
      {R"({"changes":[{"path":"/p/n.txt","kind":"add"}]})",
       {target("/p/n.txt", "p/n.txt", "add", P{P::Unspecified{}})}},
      {R"({"changes":[{"path":"/p/old","kind":{"type":"RM"},"diff":"ignored"}]})",
       {target("/p/old", "p/old", "delete", P{P::Delete{}})}},
      // Without "changes": the item's changes, then "files", then the params themselves.
      {R"({"item":{"changes":[{"path":"/p/i","kind":"delete"}]},"files":[{"path":"/p/f","kind":"delete"}]})",
       {target("/p/i", "p/i", "delete", P{P::Delete{}})}},
      {R"({"files":[{"path":"/p/f","kind":"delete"}]})", {target("/p/f", "p/f", "delete", P{P::Delete{}})}},
      {R"({"path":"/p/self","kind":"unlink"})", {target("/p/self", "p/self", "delete", P{P::Delete{}})}},
      // A move: the source goes away, the destination gets the change.
      {R"({"changes":[{"path":"/p/a/old.rs","kind":{"type":"update","move_path":"/p/b/new.rs"},"diff":"D"}]})",
       {target("/p/a/old.rs", "a/old.rs", "update", P{P::Delete{}}),
        target("/p/b/new.rs", "b/new.rs", "update", P{P::Diff{"/p/a/old.rs", "D"}})}},
      {R"({"changes":[{"path":"/p/a","kind":"update","movePath":"/p/b","move_path":null}]})",
       {target("/p/a", "p/a", "update", P{P::Delete{}}), target("/p/b", "p/b", "update", P{P::Unspecified{}})}},
      // Two destinations: each move takes over from the previous target.
      {R"({"changes":[{"path":"/p/a","kind":{"type":"update","movePath":"/p/b"},"move_path":"/p/c","diff":"D"}]})",
       {target("/p/a", "p/a", "update", P{P::Delete{}}), target("/p/b", "p/b", "update", P{P::Delete{}}),
        target("/p/c", "p/c", "update", P{P::Diff{"/p/a", "D"}})}},
  };
  for (const auto& c : cases) {
    auto targets = adapter::recovery_targets(value_of(c.params));
    ASSERT_TRUE(targets) << c.params;
    // Targets are compared as a whole vector, so order counts: each move source comes before its
    // destination.
    EXPECT_EQ(*targets, c.targets) << c.params;
  }
}

}  // namespace
