/*
 * Checks unified_diff::apply, which takes an original text and a diff and returns the patched text
 * or nothing, against a table of hand-written cases, size limits, a search that must stay fast,
 * and patches written by the diff program itself. The table pins down where a hunk lands when its
 * header line is off, which diffs are refused, and how line endings and the no-newline marker
 * behave. The diff-program tests make text pairs with random_text and mutate, write them to a
 * temporary folder, run diff through run_diff, and require that applying its output to the first
 * text gives back the second byte for byte. Those tests are skipped unless diff_program_runs
 * succeeds first.
 */
#include "unified_diff.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Passed unchanged to posix_spawnp, so the spawned diff program runs with this process's
// environment.
extern char** environ;

namespace {

// Both bounds are included and each line gets the given ending: numbered(1, 3, "\r\n") gives
// "l1\r\nl2\r\nl3\r\n", and from greater than to gives an empty string.
std::string numbered(int from, int to, const char* ending = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) out += "l" + std::to_string(i) + ending;
  return out;
}

TEST(UnifiedDiff, Cases) {
  // Ten LF lines, l1 to l10, are the original of most cases.
  const std::string ten = numbered(1, 10);
  // Line 5 changed to X, with one line of context on either side.
  const std::string change5 = "@@ -4,3 +4,3 @@\n l4\n-l5\n+X\n l6\n";
  const std::string ten_x = "l1\nl2\nl3\nl4\nX\nl6\nl7\nl8\nl9\nl10\n";

  // Builds 4,097 one-line hunks, hunk i replacing "l<i>" with "m<i>"; many_hunks_4096 holds the
  // first 4,096, whose result has m1 to m4096 and l4097 untouched. Accepting 4,096 and refusing
  // 4,097 makes 4,096 the most hunks apply takes.
  std::string many_lines, many_hunks_4096, many_hunks_4097, many_result;
  for (int i = 1; i <= 4097; ++i) {
    many_lines += "l" + std::to_string(i) + "\n";
    // For i = 7 this is "@@ -7 +7 @@\n-l7\n+m7\n": a start without a count stands for one line on
    // each side.
    const std::string hunk = "@@ -" + std::to_string(i) + " +" + std::to_string(i) + " @@\n-l" + std::to_string(i) +
                             "\n+m" + std::to_string(i) + "\n";
    if (i <= 4096) many_hunks_4096 += hunk;
    many_hunks_4097 += hunk;
    many_result += (i <= 4096 ? "m" : "l") + std::to_string(i) + "\n";
  }

  // A result of nullopt means apply must refuse the diff.
  struct Case {
    const char* name;
    std::string original;
    std::string diff;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"at its header line", ten, change5, ten_x},
      {"with file headers", ten, "--- a/f\n+++ b/f\n" + change5, ten_x},
      {"header two lines too low: found above", ten, "@@ -6,3 +6,3 @@\n l4\n-l5\n+X\n l6\n", ten_x},
      {"header three lines too high: found below", ten, "@@ -1,3 +1,3 @@\n l4\n-l5\n+X\n l6\n", ten_x},
      {"header beyond the end: searched from the end", ten, "@@ -40,3 +40,3 @@\n l4\n-l5\n+X\n l6\n", ten_x},
      {"nearest place wins, before first on a tie", "a\nb\na\nb\na\n", "@@ -3 +3 @@\n-b\n+B\n",
       "a\nB\na\nb\na\n"},
      {"context not found", ten, "@@ -4,3 +4,3 @@\n l4\n-l5\n+X\n l7\n", std::nullopt},
      {"two hunks in order", ten, "@@ -1,2 +1,2 @@\n-l1\n+A\n l2\n@@ -9,2 +9,2 @@\n l9\n-l10\n+B\n",
       "A\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nB\n"},
      {"overlapping hunk refused: its context was written", ten,
       "@@ -4,3 +4,3 @@\n l4\n-l5\n+X\n l6\n@@ -6,2 +6,2 @@\n l6\n-l7\n+Y\n", std::nullopt},
      {"hunk that fits only over written lines refused", "a\nb\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -1 +1 @@\n-a\n+Z\n",
       std::nullopt},
      {"second hunk placed before the first", ten, "@@ -9,2 +9,2 @@\n l9\n-l10\n+B\n@@ -1,2 +1,2 @@\n-l1\n+A\n l2\n",
       "A\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nB\n"},
      {"two --- lines", ten, "--- a\n+++ b\n" + change5 + "--- c\n", std::nullopt},
      {"two +++ lines", ten, "+++ b\n@@ -4,3 +4,3 @@\n l4\n-l5\n+++ x\n l6\n", std::nullopt},
      {"removed line starting -- counts as a second ---", "-- x\nb\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n--- x\n+y\n b\n",
       std::nullopt},
      {"removed line starting -- without headers", "-- x\nb\n", "@@ -1,2 +1,2 @@\n--- x\n+y\n b\n", "y\nb\n"},
      {"CR LF lines match with their endings", numbered(1, 3, "\r\n"), "@@ -1,3 +1,3 @@\r\n l1\r\n-l2\r\n+X\r\n l3\r\n",
       "l1\r\nX\r\nl3\r\n"},
      {"LF diff does not match CR LF lines", numbered(1, 3, "\r\n"), "@@ -1,3 +1,3 @@\n l1\n-l2\n+X\n l3\n",
       std::nullopt},
      {"added line keeps its own ending", "a\nb\n", "@@ -1,2 +1,3 @@\n a\n+c\r\n b\n", "a\nc\r\nb\n"},
      {"no newline at the end, changed", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n",
       "a\nc"},
      {"no newline at the end, added", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n"},
      {"no newline at the end, removed", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n", "a\nb"},
      {"marker keeps a carriage return", "a\nb\r", "@@ -2 +2 @@\n-b\r\n\\ No newline at end of file\n+c\n", "a\nc\n"},
      {"marker on a context line", "a\nb", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n", "A\nb"},
      {"marker without a line before it", "a\n", "@@ -1 +1 @@\n\\ No newline at end of file\n-a\n+b\n", std::nullopt},
      {"missing newline not declared", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", std::nullopt},
      {"adding to an empty file", "", "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\n"},
      {"emptying a file", "x\ny\n", "@@ -1,2 +0,0 @@\n-x\n-y\n", ""},
      {"insertion after a line", "a\nb\n", "@@ -1,0 +2 @@\n+new\n", "a\nnew\nb\n"},
      {"header without counts means one line", "a\n", "@@ -1 +1 @@\n-a\n+b\n", "b\n"},
      {"section text after the header", "a\n", "@@ -1 +1 @@ int main()\n-a\n+b\n", "b\n"},
      {"body shorter than its counts", "a\nb\n", "@@ -1,2 +1,2 @@\n-a\n+b\n", std::nullopt},
      {"body longer than its counts", "a\nb\n", "@@ -1 +1 @@\n-a\n+c\n b\n", std::nullopt},
      {"line of an unknown kind", "a\n", "@@ -1 +1 @@\n*a\n+b\n", std::nullopt},
      {"text before the first hunk", "a\n", "diff --git a/f b/f\n@@ -1 +1 @@\n-a\n+b\n", std::nullopt},
      {"malformed header", "a\n", "@@ -x +1 @@\n-a\n+b\n", std::nullopt},
      {"header count overflow", "a\n", "@@ -1,99999999999999999999 +1 @@\n-a\n+b\n", std::nullopt},
      {"no hunks: unchanged", "a\n", "", "a\n"},
      {"4,096 hunks", many_lines, many_hunks_4096, many_result},
      {"4,097 hunks", many_lines, many_hunks_4097, std::nullopt},
  };
  // SCOPED_TRACE puts the case name in every failure message from this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals makes a refused diff, an accepted bad diff and a wrong text all fail.
    EXPECT_EQ(unified_diff::apply(c.original, c.diff), c.result);
  }
}

TEST(UnifiedDiff, SizeLimits) {
  // An original of exactly kMaxBytes with an empty diff comes back unchanged; one byte more is
  // refused, so the limit holds for the input even without a hunk.
  const std::string full(unified_diff::kMaxBytes, 'a');
  EXPECT_EQ(unified_diff::apply(full, ""), full);
  EXPECT_FALSE(unified_diff::apply(full + "a", ""));
  // A result one byte over the limit, from a small diff.
  const std::string lines = std::string(unified_diff::kMaxBytes - 3, 'a') + "\n";
  EXPECT_EQ(unified_diff::apply(lines, "@@ -0,0 +1 @@\n+x\n"), "x\n" + lines);
  EXPECT_FALSE(unified_diff::apply(lines + "a", "@@ -0,0 +1 @@\n+x\n"));
  // A diff over the limit, whose result would fit.
  const std::string head = "@@ -1 +1 @@\n-a\n+";
  // head plus the b's plus "\n" is exactly kMaxBytes and is accepted; over is one byte longer and
  // refused, though its result, about kMaxBytes - head.size() bytes, would fit.
  const std::string at_limit = head + std::string(unified_diff::kMaxBytes - head.size() - 1, 'b') + "\n";
  ASSERT_EQ(at_limit.size(), unified_diff::kMaxBytes);
  EXPECT_TRUE(unified_diff::apply("a\n", at_limit));
  const std::string over = head + std::string(unified_diff::kMaxBytes - head.size(), 'b') + "\n";
  EXPECT_FALSE(unified_diff::apply("a\n", over));
}

TEST(UnifiedDiff, SearchCostStaysLinear) {
  // A long hunk that almost matches everywhere: comparing every candidate in
  // full would take hours.
  std::string same;
  // One million "a\n" lines, against a 20,000-line hunk whose first 19,999 context lines match at
  // nearly every offset; comparing each of about a million starts in full would be some 2 × 10^10
  // line compares. With " b" last the hunk fits nowhere and must be refused.
  for (int i = 0; i < 1'000'000; ++i) same += "a\n";
  std::string diff = "@@ -1,20000 +1,20000 @@\n";
  for (int i = 0; i < 19'999; ++i) diff += " a\n";
  EXPECT_FALSE(unified_diff::apply(same, diff + " b\n"));
  // Found at the very end, far below its header line.
  same += "b\n";
  EXPECT_EQ(unified_diff::apply(same, diff + "-b\n+c\n").value_or("").substr(same.size() - 4), "a\nc\n");
}

// ------------------------------------------------- against the diff program

std::string slurp(const fs::path& p) {
  // Binary mode keeps carriage returns and a missing final line feed exactly as diff wrote them.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `diff -r -a -U<context> a b` with its output in `out`; its exit
// status, -1 when it could not be run. `a` and `b` are two files, or two
// folders whose files of the same name are compared.
int run_diff(const fs::path& a, const fs::path& b, const fs::path& out, int context = 3) {
  // The child's standard output is opened onto out, created or truncated with mode 0600, so each
  // run replaces the previous patch.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // -a makes diff treat every file as text, so pool lines with non-UTF-8 bytes still give hunks;
  // -r lets a and b be folders whose same-named files are compared.
  const std::string sa = a.string(), sb = b.string(), sc = "-U" + std::to_string(context);
  char* argv[] = {const_cast<char*>("diff"),     const_cast<char*>("-r"),        const_cast<char*>("-a"),
                  const_cast<char*>(sc.c_str()), const_cast<char*>(sa.c_str()), const_cast<char*>(sb.c_str()),
                  nullptr};
  pid_t pid = 0;
  // posix_spawnp finds diff on PATH; a nonzero rc means nothing was started, so there is no child
  // to wait for.
  const int rc = ::posix_spawnp(&pid, "diff", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // diff exits 0 for equal inputs, 1 when they differ and 2 on trouble; a child killed by a signal
  // gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Draws 0 to max_lines lines from pool with repeats; pool must not be empty. About one line in
// seven ends in CR LF.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pool, std::size_t max_lines) {
  std::uniform_int_distribution<std::size_t> count(0, max_lines), pick(0, pool.size() - 1);
  std::string out;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) out += pool[pick(rng)] + (rng() % 7 == 0 ? "\r\n" : "\n");
  // About one text in three loses its final line feed; after a CR LF line this leaves a lone
  // carriage return at the end.
  if (!out.empty() && rng() % 3 == 0) out.pop_back();  // no final line feed
  return out;
}

// Edits a text line by line: drops, replaces and inserts lines.
std::string mutate(std::mt19937& rng, const std::string& text, const std::vector<std::string>& pool) {
  // Splits text into lines with their endings kept; only the last may lack a line feed, and none
  // is empty, since each piece holds at least one byte.
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(i, end - i));
    i = end;
  }
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (const std::string& l : lines) {
    // Per line: r 0 drops it, 1 replaces it with a pool line, 2 inserts a pool line before it, and
    // 3 to 9 keep it, so about seven lines in ten survive.
    const unsigned r = rng() % 10;
    if (r == 0) continue;
    if (r == 1) {
      out += pool[pick(rng)] + "\n";
      continue;
    }
    if (r == 2) out += pool[pick(rng)] + "\n";
    out += l;
    // A last line without a line feed gains one half of the time, so the end of the file changes
    // from unterminated to terminated.
    if (l.back() != '\n' && rng() % 2) out += "\n";
  }
  // A quarter of the time an unterminated pool line is added, which joins onto the last line when
  // that line had no line feed.
  if (rng() % 4 == 0) out += pool[pick(rng)];
  return out;
}

// Lines that a diff line could confuse with headers ("-- ", "++ ") are left
// out; everything else goes, bytes that are not UTF-8 included.
const std::vector<std::string> kPool = {
    "alpha", "beta", "gamma", "", " ", "  indented", "\tz", "-x", "+y", "--", "++", "-", "+", "\\ back",
    "@@ -1 +1 @@", "caf\xC3\xA9", "\xFF\xFE", "a\rb", "tail\r", "same", "same", "same", "x y z", "---", "+++",
};

// Runs "diff --version" with its output sent to /dev/null; true only when the program started and
// exited with status 0.
bool diff_program_runs() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("diff"), const_cast<char*>("--version"), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "diff", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(UnifiedDiff, ReproducesWhatTheDiffProgramDescribes) {
  if (!diff_program_runs()) GTEST_SKIP() << "the diff program (GNU diffutils) is not installed";
  // mkdtemp replaces the six X's in tmpl in place, which data() allows on a non-const string.
  std::string tmpl = (fs::temp_directory_path() / "diff-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::vector<std::string>& pool = kPool;
  // A fixed seed gives the same texts every run, so a failing round number can be replayed.
  std::mt19937 rng(20240611);
  int differing = 0;
  // One round in five lets a reach 200 lines; one in eight gives b an unrelated text instead of an
  // edit of a.
  for (int round = 0; round < 160; ++round) {
    SCOPED_TRACE(round);
    const std::string a = random_text(rng, pool, round % 5 == 0 ? 200 : 30);
    const std::string b = rng() % 8 == 0 ? random_text(rng, pool, 30) : mutate(rng, a, pool);
    std::ofstream(dir / "a", std::ios::binary | std::ios::trunc) << a;
    std::ofstream(dir / "b", std::ios::binary | std::ios::trunc) << b;
    const int status = run_diff(dir / "a", dir / "b", dir / "out");
    // Status 2 or -1 means diff itself failed, and the patch is not worth applying.
    ASSERT_TRUE(status == 0 || status == 1) << status;
    // Status is 1 when the texts differ, so this counts the rounds with hunks; over 125 of 160
    // keeps the test from passing on mostly empty patches.
    differing += status;
    const std::string patch = slurp(dir / "out");
    const auto got = unified_diff::apply(a, patch);
    ASSERT_TRUE(got.has_value()) << patch;
    ASSERT_EQ(*got, b) << patch;
  }
  EXPECT_GT(differing, 125);

  // With every line distinct a hunk fits in one place only, so however far
  // off its header line is, it must still land there.
  std::vector<std::string> unique;
  // 4,000 distinct lines handed out without reuse by fresh; 40 rounds of 60 plus 20 take 3,200, so
  // none runs short.
  for (int i = 0; i < 4000; ++i) unique.push_back("u" + std::to_string(i));
  std::shuffle(unique.begin(), unique.end(), rng);
  std::size_t next_unique = 0;
  auto fresh = [&](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && next_unique < unique.size(); ++i) out.push_back(unique[next_unique++]);
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::string a;
    for (const auto& l : fresh(60)) a += l + "\n";
    const std::string b = mutate(rng, a, fresh(20));
    std::ofstream(dir / "a", std::ios::binary | std::ios::trunc) << a;
    std::ofstream(dir / "b", std::ios::binary | std::ios::trunc) << b;
    // Exit 0 is expected only when mutate left the text unchanged.
    ASSERT_EQ(run_diff(dir / "a", dir / "b", dir / "out"), a == b ? 0 : 1);
    const std::string patch = slurp(dir / "out");
    std::string shifted;
    std::size_t i = 0;
    // Copies the patch line by line, moving the new-side start of each hunk header by a random
    // amount from -20 to +20, never below 0: with a shift of -5, "@@ -12,7 +14,8 @@" becomes "@@
    // -12,7 +9,8 @@".
    while (i < patch.size()) {
      std::size_t end = patch.find('\n', i);
      end = end == std::string::npos ? patch.size() : end + 1;
      std::string line = patch.substr(i, end - i);
      i = end;
      const std::size_t plus = line.find(" +");
      if (line.rfind("@@ -", 0) == 0 && plus != std::string::npos) {
        const std::size_t digits_end = line.find_first_not_of("0123456789", plus + 2);
        const long start = std::stol(line.substr(plus + 2, digits_end - plus - 2));
        const long moved = std::max(0L, start + static_cast<long>(rng() % 41) - 20);
        line = line.substr(0, plus + 2) + std::to_string(moved) + line.substr(digits_end);
      }
      shifted += line;
    }
    // Since the lines of a are distinct, each hunk's context fits in one place, and apply must
    // find it despite the moved header.
    const auto got = unified_diff::apply(a, shifted);
    ASSERT_TRUE(got.has_value()) << shifted;
    EXPECT_EQ(*got, b) << shifted;
  }
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Every width of context the diff program writes, down to none: a hunk
// without context has nothing but its header line to go by, so its place
// must be read from the header exactly as the diff program meant it. The
// pairs of each width go to the diff program in one run, as two folders.
TEST(UnifiedDiff, RoundTripsAtEveryContextWidth) {
  if (!diff_program_runs()) GTEST_SKIP() << "the diff program (GNU diffutils) is not installed";
  std::string tmpl = (fs::temp_directory_path() / "diff-context-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // 250 pairs per width, all compared by a single diff run.
  constexpr int kPairs = 250;
  std::mt19937 rng(51);
  for (int context = 0; context <= 3; ++context) {
    SCOPED_TRACE("-U" + std::to_string(context));
    std::error_code ec;
    // Both folders are cleared so no file from the previous width is compared again.
    fs::remove_all(dir / "a", ec);
    fs::remove_all(dir / "b", ec);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < kPairs; ++i) {
      std::string a = random_text(rng, kPool, i % 5 == 0 ? 120 : 30);
      std::string b = rng() % 8 == 0 ? random_text(rng, kPool, 30) : mutate(rng, a, kPool);
      // Each pair is written as files named by its index, 0 to 249, which diff -r pairs by name.
      std::ofstream(dir / "a" / std::to_string(i), std::ios::binary) << a;
      std::ofstream(dir / "b" / std::to_string(i), std::ios::binary) << b;
      pairs.emplace_back(std::move(a), std::move(b));
    }
    // Exit status 1 means at least one pair differs and diff raised no trouble.
    ASSERT_EQ(run_diff(dir / "a", dir / "b", dir / "out", context), 1);
    // One section per pair that differs, each opened by the diff program's
    // own "diff ... <a>/<name> <b>/<name>" line; no line of a hunk body
    // starts with "diff ".
    std::map<int, std::string> patches;
    const std::string all = slurp(dir / "out");
    // For width 0 a section opens with "diff -r -a -U0 <dir>/a/" followed by the index, a space
    // and the b path, so the text before the first space is the pair number.
    const std::string opener = "diff -r -a -U" + std::to_string(context) + " " + (dir / "a").string() + "/";
    int current = -1;
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find('\n', pos);
      end = end == std::string::npos ? all.size() : end + 1;
      const std::string_view line(all.data() + pos, end - pos);
      if (line.substr(0, opener.size()) == opener) {
        const std::string_view rest = line.substr(opener.size());
        current = std::stoi(std::string(rest.substr(0, rest.find(' '))));
      } else {
        // Any line before the first opener has no pair to belong to and fails the test.
        ASSERT_GE(current, 0) << line;
        patches[current] += line;
      }
      pos = end;
    }
    int differing = 0;
    for (int i = 0; i < kPairs; ++i) {
      SCOPED_TRACE("pair " + std::to_string(i));
      const auto& [a, b] = pairs[static_cast<std::size_t>(i)];
      // operator[] inserts an empty patch for pairs diff found equal, and applying it must give a
      // back unchanged.
      const std::string& patch = patches[i];
      differing += !patch.empty();
      // A patch is empty exactly when the pair was equal.
      ASSERT_EQ(patch.empty(), a == b);
      const auto got = unified_diff::apply(a, patch);
      ASSERT_TRUE(got.has_value()) << patch;
      ASSERT_EQ(*got, b) << patch;
    }
    // Over 180 of 250 pairs must differ, so most of the checks use real hunks.
    EXPECT_GT(differing, 180);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(UnifiedDiff, DeletionWithoutContextAtItsHeaderLine) {
  // "@@ -3 +2,0 @@": the new side is empty, so 2 names the line after which
  // the removed one stood; the identical line 1 must stay.
  EXPECT_EQ(unified_diff::apply("x\nk\nx\n", "@@ -3 +2,0 @@\n-x\n"), "x\nk\n");
  // The same with CR LF lines and a CR LF header line.
  EXPECT_EQ(unified_diff::apply("a\r\nb\r\na\r\n", "@@ -3 +2,0 @@\r\n-a\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(unified_diff::apply("x\nx\n", "@@ -1 +0,0 @@\n-x\n"), "x\n");
  // After an earlier hunk: the image is counted in new-side lines.
  EXPECT_EQ(unified_diff::apply("x\nc\nk\nx\n", "@@ -2 +2,2 @@\n-c\n+C\n+D\n@@ -4 +4,0 @@\n-x\n"),
            "x\nC\nD\nk\n");
}

}  // namespace
