/*
 * Tests how subagent lifecycle records, subagent start, observe and stop commands, transcript
 * lines and child-interaction request, respond and resolve records are read from and written to
 * JSON. Each test sends text through the record_test helpers: expect_round_trip checks the
 * normalised output, read_error returns the exact error description (or "<ok>" when the read
 * succeeds), read_ok returns the value, and written returns the writer's text. Error positions are
 * part of each expected description, so adding or moving a character in an input changes the
 * expected column. The child-interaction tests share read-only fixtures (kQuestion, kApproval,
 * kIds) built at namespace scope and the requested() helper.
 */
#include <gtest/gtest.h>

#include "record_test_util.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zark/commands.hpp"
#include "zark/events.hpp"

namespace zc = zark::commands;
namespace ze = zark::events;
namespace zj = zark::json;

namespace {

using record_test::read_error;
using record_test::written;
using record_test::expect_round_trip;
using record_test::read_ok;

// The expected texts spell this value out as 18446744073709551615, so every reader and writer
// tested here must keep the full 64 bits and never pass the number through a double.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::string as_json_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

// `n` copies of a string.
std::string repeat(std::string_view s, std::size_t n) {
  // The byte count is known in advance. repeat("é", 128) holds 256 bytes because "é" is two bytes
  // in UTF-8, which is why the column numbers below count bytes rather than characters.
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A valid "subagent.start" payload with one member's JSON value replaced.
std::string start_with(std::string_view key, const std::string& json_value) {
  // The members are listed in the writer's order, so the round-trip test can compare output to
  // input directly. The replacement is spliced in as raw JSON, so a caller can append extra
  // members after a value, as in start_with("task", R"("t","threadId":"x")"). A key that is not in
  // the table leaves the payload unchanged.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"childId", R"("c1")"}, {"toolCallId", R"("call-1")"}, {"agentName", R"("Reviewer")"},
      {"role", R"("r")"},     {"task", R"("t")"},
  };
  std::string s = "{";
  for (const auto& [k, v] : members) {
    // s starts as "{", so a size above 1 means a member has already been written and needs a comma
    // before the next one.
    if (s.size() > 1) s += ',';
    s += as_json_text(k) + ":" + (k == key ? json_value : std::string(v));
  }
  return s + "}";
}

}  // namespace

// ------------------------------------------------------- lifecycle records

TEST(SubagentLifecycle, RoundTrip) {
  // Only the five required members: exactly those, in table order, no null.
  expect_round_trip<ze::SubagentLifecycle>(
      R"({"updatedAt":2,"createdAt":0,"status":"queued","agentName":"rev","childId":"c1"})",
      R"({"childId":"c1","agentName":"rev","status":"queued","createdAt":0,"updatedAt":2})");
  // Explicit nulls for the three optional members read as absent and are dropped on write, so this
  // input and its expected output differ.
  expect_round_trip<ze::SubagentLifecycle>(
      R"({"childId":"c","agentName":"a","status":"running","createdAt":1,"updatedAt":1,"progress":null,"finalText":null,"errorCode":null})",
      R"({"childId":"c","agentName":"a","status":"running","createdAt":1,"updatedAt":1})");
  // Empty strings for the ids and the largest u64 timestamps survive unchanged, and the members
  // are re-emitted in table order whatever order they were read in.
  expect_round_trip<ze::SubagentLifecycle>(
      R"({"errorCode":"cancelled","finalText":"","progress":"50%","updatedAt":18446744073709551615,)"
      R"("createdAt":18446744073709551615,"status":"cancelled","agentName":"","childId":""})",
      R"({"childId":"","agentName":"","status":"cancelled","createdAt":18446744073709551615,)"
      R"("updatedAt":18446744073709551615,"progress":"50%","finalText":"","errorCode":"cancelled"})");
  // All six status spellings; each must read and write back byte-for-byte.
  const std::string_view statuses[] = {"queued", "running", "completed", "failed", "cancelled", "interrupted"};
  for (std::string_view s : statuses) {
    std::string text = R"({"childId":"c","agentName":"a","status":)" + as_json_text(s) + R"(,"createdAt":1,"updatedAt":2})";
    expect_round_trip<ze::SubagentLifecycle>(text, text);
  }
  // "failed" is one of the two errorCode variants, alongside "cancelled" above.
  std::string failed =
      R"({"childId":"c","agentName":"a","status":"failed","createdAt":1,"updatedAt":2,"errorCode":"failed"})";
  expect_round_trip<ze::SubagentLifecycle>(failed, failed);
}

TEST(SubagentLifecycle, Refusals) {
  // base has no closing brace, so cases can append members. It is 77 bytes long; for example base
  // + "} {}" puts the '{' of the trailing object at column 80. Columns mark the last character of
  // the offending member's value: for the duplicate childId, the closing quote of its second value
  // is at column 28. A missing field is reported at the object's closing brace.
  const std::string base = R"({"childId":"c","agentName":"a","status":"running","createdAt":1,"updatedAt":2)";
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {base + R"(,"errorCode":"interrupted"})",
       "unknown variant, expected one of `failed`, `cancelled` at line 1 column 103"},
      {R"({"childId":"c","agentName":"a","status":"Running","createdAt":1,"updatedAt":2})",
       "unknown variant, expected one of `queued`, `running`, `completed`, `failed`, `cancelled`, `interrupted` at "
       "line 1 column 49"},
      {base + R"(,"parentTurnId":"t"})",
       "unknown field `parentTurnId`, expected one of `childId`, `agentName`, `status`, `createdAt`, `updatedAt`, "
       "`progress`, `finalText`, `errorCode` at line 1 column 96"},
      {R"({"childId":"c","agentName":"a","status":"running","createdAt":-1,"updatedAt":2})",
       "invalid value: integer, expected u64 at line 1 column 64"},
      {R"({"childId":"c","agentName":"a","status":"running","createdAt":1.5,"updatedAt":2})",
       "invalid type: floating point, expected u64 at line 1 column 65"},
      {R"({"childId":"c","agentName":"a","status":"running","createdAt":1,"updatedAt":18446744073709551616})",
       "invalid type: floating point, expected u64 at line 1 column 96"},
      {R"({"childId":"c","agentName":"a","status":null,"createdAt":1,"updatedAt":2})",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"({"childId":"c","childId":"c"})", "duplicate field `childId` at line 1 column 28"},
      {R"({"agentName":"a","status":"running","createdAt":1,"updatedAt":2})",
       "missing field `childId` at line 1 column 64"},
      {R"({"childId":"c","agentName":"a","createdAt":1})", "missing field `status` at line 1 column 45"},
      {R"({"childId":"c","agentName":"a","status":"running","createdAt":1})",
       "missing field `updatedAt` at line 1 column 64"},
      // A bad value is reported before a missing member.
      {R"({"childId":5})", "invalid type: integer, expected a string at line 1 column 12"},
      {R"(["c","a","running",1,2])", "invalid type: sequence, expected an object at line 1 column 23"},
      {base + "} {}", "trailing characters at line 1 column 80"},
  };
  // A failing comparison prints the input, so a broken case can be found without counting table
  // rows.
  for (const auto& c : cases) EXPECT_EQ(read_error<ze::SubagentLifecycle>(c.text), c.error) << c.text;
}

TEST(SubagentLifecycle, InMemoryValueForm) {
  // Every optional member is set, and error_code uses the same spelling as status, so this value
  // exercises all eight keys.
  ze::SubagentLifecycle full;
  full.child_id = "child-1";
  full.agent_name = "Reviewer \"one\"";
  full.status = ze::SubagentStatus::Failed;
  full.created_at = kMaxU64;
  full.updated_at = kMaxU64;
  full.progress = "step 2";
  full.final_text = "";
  full.error_code = ze::SubagentErrorCode::Failed;
  // to_value builds an in-memory JSON value. Its text form lists keys in ascending order, unlike
  // written(), which uses table order.
  zj::Value v = ze::to_value(full);
  // The timestamps must be stored as unsigned numbers. A signed or floating-point store could not
  // hold kMaxU64 exactly.
  EXPECT_TRUE(v.at("createdAt").is_number_unsigned());
  EXPECT_EQ(v.at("updatedAt").get<std::uint64_t>(), kMaxU64);
  // The quotes inside agent_name come back escaped, and final_text = "" is kept as an empty string
  // rather than omitted.
  EXPECT_EQ(zj::to_text(v),
            R"({"agentName":"Reviewer \"one\"","childId":"child-1","createdAt":18446744073709551615,"errorCode":"failed",)"
            R"("finalText":"","progress":"step 2","status":"failed","updatedAt":18446744073709551615})");
  auto back = zj::from_value<ze::SubagentLifecycle>(v);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, full);

  // Optional members are left out of the value too, never null.
  ze::SubagentLifecycle bare;
  // Only the ids are set. The expected texts show that status defaults to queued and both
  // timestamps default to 0.
  bare.child_id = "c";
  bare.agent_name = "a";
  zj::Value b = ze::to_value(bare);
  EXPECT_EQ(zj::to_text(b), R"({"agentName":"a","childId":"c","createdAt":0,"status":"queued","updatedAt":0})");
  // The same bare record written as text uses table order; the line above shows it in
  // ascending-key order.
  EXPECT_EQ(written(bare), R"({"childId":"c","agentName":"a","status":"queued","createdAt":0,"updatedAt":0})");
  auto bare_back = zj::from_value<ze::SubagentLifecycle>(b);
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(*bare_back, bare);

  // The value form refuses what the text form refuses. Its keys are met in
  // ascending order, so the unknown "aaa" is reported before the bad status.
  zj::Value extra = b;
  // nlohmann's default object stores keys in a sorted map, so "aaa" is met before "status". That
  // ordering is why the unknown-key message wins over the bad "Queued" status.
  extra["aaa"] = 1;
  extra["status"] = "Queued";
  auto e = zj::from_value<ze::SubagentLifecycle>(extra);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().description.substr(0, 20), "unknown field `aaa`,");
  zj::Value negative = b;
  // The value form refuses a negative timestamp, just as the text form refuses -1.
  negative["createdAt"] = -1;
  EXPECT_FALSE(zj::from_value<ze::SubagentLifecycle>(negative));
  zj::Value missing = b;
  missing.erase("updatedAt");
  auto m = zj::from_value<ze::SubagentLifecycle>(missing);
  ASSERT_FALSE(m);
  // The first 27 characters of the description are checked, so the test still holds whatever
  // position text follows.
  EXPECT_EQ(m.error().description.substr(0, 27), "missing field `updatedAt` a");
  // An array or a bare string must be refused in value form, mirroring the text-form sequence
  // refusal.
  EXPECT_FALSE(zj::from_value<ze::SubagentLifecycle>(zj::Value::array({"c", "a", "queued", 0, 0})));
  EXPECT_FALSE(zj::from_value<ze::SubagentLifecycle>(zj::Value("c")));
}

// ------------------------------------------------------- subagent commands

TEST(SubagentCommands, RoundTrip) {
  // The child id "Ab-9._x" shows that letters, digits, '-', '.' and '_' are accepted. The task
  // keeps its leading and trailing spaces, so task text is not trimmed.
  expect_round_trip<zc::SubagentStart>(
      R"({"task":" do it ","role":"Reviews.","agentName":"Code Reviewer","toolCallId":"call_1","childId":"Ab-9._x"})",
      R"({"childId":"Ab-9._x","toolCallId":"call_1","agentName":"Code Reviewer","role":"Reviews.","task":" do it "})");
  expect_round_trip<zc::SubagentObserve>(R"({"childId":"c"})", R"({"childId":"c"})");
  // Explicit nulls for afterSequence and limit are dropped on write, as for the lifecycle record's
  // optional members.
  expect_round_trip<zc::SubagentObserve>(R"({"limit":null,"afterSequence":null,"childId":"c"})", R"({"childId":"c"})");
  // 0 is a valid afterSequence, and 1 is the lowest limit accepted. Output order is childId,
  // afterSequence, limit.
  expect_round_trip<zc::SubagentObserve>(R"({"limit":1,"afterSequence":0,"childId":"c"})",
                                         R"({"childId":"c","afterSequence":0,"limit":1})");
  // 100 is the top of the limit range, and afterSequence takes the full u64 range.
  expect_round_trip<zc::SubagentObserve>(R"({"childId":"c","limit":100,"afterSequence":18446744073709551615})",
                                         R"({"childId":"c","afterSequence":18446744073709551615,"limit":100})");
  expect_round_trip<zc::SubagentStop>(R"({"childId":"7"})", R"({"childId":"7"})");
}

TEST(SubagentCommands, Refusals) {
  // Both blank and over-long strings give this same message, with the column of the value's
  // closing quote appended.
  const std::string nonblank = "string must be nonblank and within bounds at line 1 column ";
  struct Case {
    // A function pointer lets one table cover three command types. Each read_error instantiation
    // decays to a plain function taking the text.
    std::string (*read)(std::string_view);
    std::string text;
    std::string error;
  } cases[] = {
      // Unknown keys are refused; the same payload without one reads.
      {read_error<zc::SubagentStart>, start_with("task", R"("t","threadId":"x")"),
       "unknown field `threadId`, expected one of `childId`, `toolCallId`, `agentName`, `role`, `task` at line 1 "
       "column 97"},
      {read_error<zc::SubagentStart>, start_with("task", R"("t")"), "<ok>"},
      {read_error<zc::SubagentStart>, start_with("agentName", as_json_text(repeat("é", 128))), "<ok>"},
      {read_error<zc::SubagentStart>, start_with("agentName", as_json_text(repeat("é", 129))), nonblank + "310"},
      {read_error<zc::SubagentStart>, start_with("agentName", R"("   ")"), nonblank + "55"},
      {read_error<zc::SubagentStart>, start_with("agentName", R"("\u00a0\t")"), nonblank + "60"},
      {read_error<zc::SubagentStart>, start_with("toolCallId", as_json_text(std::string(256, 'x'))), "<ok>"},
      {read_error<zc::SubagentStart>, start_with("toolCallId", as_json_text(std::string(257, 'x'))), nonblank + "288"},
      {read_error<zc::SubagentStart>, start_with("role", as_json_text(std::string(8192, 'x'))), "<ok>"},
      {read_error<zc::SubagentStart>, start_with("role", as_json_text(std::string(8193, 'x'))), nonblank + "8263"},
      {read_error<zc::SubagentStart>, start_with("task", as_json_text(std::string(32768, 'x'))), "<ok>"},
      {read_error<zc::SubagentStart>, start_with("task", as_json_text(std::string(32769, 'x'))), nonblank + "32850"},
      {read_error<zc::SubagentStart>, start_with("task", "null"), "invalid type: null, expected a string at line 1 column 83"},
      {read_error<zc::SubagentStart>, start_with("childId", R"("..")"),
       "subagent child id is invalid at line 1 column 15"},
      // The first bad member in text order is the one reported.
      {read_error<zc::SubagentStart>, R"({"task":" ","childId":"/"})", nonblank + "11"},
      {read_error<zc::SubagentStart>, R"({"childId":"c","toolCallId":"t","agentName":"a","role":"r"})",
       "missing field `task` at line 1 column 59"},
      {read_error<zc::SubagentStart>, "", "EOF while parsing a value at line 1 column 0"},
      {read_error<zc::SubagentStart>, "null", "invalid type: null, expected an object at line 1 column 4"},

      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":0})", "limit must be between 1 and 100 at line 1 column 24"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":101})",
       "limit must be between 1 and 100 at line 1 column 26"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":4294967295})",
       "limit must be between 1 and 100 at line 1 column 33"},
      // Not a u32: the reader's own description, not the range message.
      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":"5"})",
       "invalid type: string, expected u32 at line 1 column 26"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":5.5})",
       "invalid type: floating point, expected u32 at line 1 column 26"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":-1})",
       "invalid value: integer, expected u32 at line 1 column 25"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":4294967296})",
       "invalid value: integer, expected u32 at line 1 column 33"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","afterSequence":-1})",
       "invalid value: integer, expected u64 at line 1 column 33"},
      {read_error<zc::SubagentObserve>, R"({"limit":5})", "missing field `childId` at line 1 column 11"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","limit":5,"limit":5})",
       "duplicate field `limit` at line 1 column 34"},
      {read_error<zc::SubagentObserve>, R"({"childId":"c","cursor":"x"})",
       "unknown field `cursor`, expected one of `childId`, `afterSequence`, `limit` at line 1 column 27"},

      {read_error<zc::SubagentStop>, R"({"childId":"."})", "subagent child id is invalid at line 1 column 14"},
      {read_error<zc::SubagentStop>, R"({"childId":".."})", "subagent child id is invalid at line 1 column 15"},
      {read_error<zc::SubagentStop>, R"({"childId":"c","force":true})",
       "unknown field `force`, expected `childId` at line 1 column 27"},
      {read_error<zc::SubagentStop>, "{}", "missing field `childId` at line 1 column 2"},
      {read_error<zc::SubagentStop>, "  ", "EOF while parsing a value at line 1 column 2"},
  };
  // Some inputs are over 32 KB, so only their first 120 characters are printed on failure.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text.substr(0, 120);
}

TEST(SubagentCommands, TranscriptLineWriter) {
  // Writer only. Empty strings are written, not omitted, and the key order is sequence, role,
  // text, createdAt.
  zc::SubagentTranscriptMessage line{.sequence = 7, .role = "assistant", .text = "", .created_at = "2026-03-01T10:00:00Z"};
  EXPECT_EQ(written(line), R"({"sequence":7,"role":"assistant","text":"","createdAt":"2026-03-01T10:00:00Z"})");
  // A vector is written as a JSON array of the same per-line objects. The newline in "a\nb" is
  // escaped, and kMaxU64 is written in full.
  std::vector<zc::SubagentTranscriptMessage> page = {
      {.sequence = 0, .role = "user", .text = "a\nb", .created_at = ""},
      {.sequence = kMaxU64, .role = "", .text = "", .created_at = ""}};
  EXPECT_EQ(written(page), R"([{"sequence":0,"role":"user","text":"a\nb","createdAt":""},)"
                           R"({"sequence":18446744073709551615,"role":"","text":"","createdAt":""}])");
}

// Child ids name folders of subagent homes. Whatever the validator lets
// through must be a single, plain path component: never empty, ".", "..",
// never holding a separator or a NUL, and never leaving its parent folder.
TEST(SubagentCommands, AcceptedChildIdsAreSinglePathComponents) {
  const std::vector<std::string> alphabet = {"a", "Z", "0", "-", ".", "_", "/", "\\\\", " ", "~", "\\u0000", "é", "%2e"};
  std::vector<std::string> candidates = {""};
  std::vector<std::string> level = {""};
  // Every string of 1 to 3 tokens is built: 13, 169 and 2197 strings, plus the empty string, for
  // 2380 candidates.
  for (int len = 1; len <= 3; ++len) {
    std::vector<std::string> next;
    for (const std::string& prefix : level)
      for (const std::string& c : alphabet) next.push_back(prefix + c);
    candidates.insert(candidates.end(), next.begin(), next.end());
    level = std::move(next);
  }
  // Multi-segment strings that length three cannot reach, such as parent-directory prefixes and
  // doubled separators.
  for (const char* traversal : {"../x", "a/../..", "./a", "a/.", "/etc", "a//b", "..\\\\a", "a\\/b", "..%2f"})
    candidates.push_back(traversal);

  const std::filesystem::path home = "/data/subagents";
  std::size_t accepted = 0;
  for (const std::string& json_text : candidates) {
    // read_text is called directly so that both the parsed value and the error are available.
    auto r = zj::read_text<zc::SubagentStop>(R"({"childId":)" + as_json_text(json_text) + "}");
    if (!r) {
      // Any refusal must be the child-id rule itself, never some other parse error caused by the
      // escapes in the candidate.
      EXPECT_EQ(r.error().description.substr(0, 28), "subagent child id is invalid") << json_text;
      continue;
    }
    ++accepted;
    const std::string& id = r->child_id;
    EXPECT_NE(id, ".");
    EXPECT_NE(id, "..");
    EXPECT_FALSE(id.empty());
    // The length argument 3 is needed: without it the constructor would stop at the embedded NUL
    // and search only for '/' and '\'.
    EXPECT_EQ(id.find_first_of(std::string("/\\\0", 3)), std::string::npos) << id;
    const std::filesystem::path p = home / id;
    // lexically_normal collapses "." and "..", so an id that climbs out of home or collapses into
    // it ends up with a different parent path.
    EXPECT_EQ(p.lexically_normal().parent_path(), home) << id;
    // This catches ids that split into several components or normalise to something else, such as
    // a trailing separator that leaves the filename empty.
    EXPECT_EQ(p.filename(), id) << id;
  }
  // The alphabet's letters, digits and inner punctuation do get through.
  EXPECT_GT(accepted, 100u);
  // Dots are refused only as whole "." or "..", not inside a longer id.
  EXPECT_EQ(read_ok<zc::SubagentStop>(R"({"childId":"a..b"})").child_id, "a..b");
  // 128 characters is the longest id accepted; the next line shows that 129 is refused.
  EXPECT_EQ(read_ok<zc::SubagentStop>(R"({"childId":")" + std::string(128, 'x') + "\"}").child_id.size(), 128u);
  EXPECT_NE(read_error<zc::SubagentStop>(R"({"childId":")" + std::string(129, 'x') + "\"}"), "<ok>");
}

// ------------------------------------------------------ child interactions

namespace {

// 64 lowercase hex characters, the only hash form the respond command accepts.
const std::string kHash = repeat("0123456789abcdef", 4);

// A complete question record and a complete approval record, each in its
// writer's own key order.
const std::string kQuestion =
    R"({"requestId":"q1","questionHash":")" + kHash +
    R"(","questions":[{"id":"scope","header":"Scope","question":"Which files?","options":[{"label":"All","description":"every file"}],"multiSelect":false}],)"
    R"("expiresAt":"2026-03-01T10:05:00Z","text":"Pick one"})";
// Read back and written, each fixture must reproduce itself exactly, which
// QuestionAndApprovalShapes asserts first.
const std::string kApproval =
    R"({"previewComplete":true,"approvalId":"a1","category":"command","risk":"high","humanSummary":"Run tests",)"
    R"("structuredAction":{"kind":"command","argv":["make","test"],"cwd_alias":"workspace"},"actionHash":")" + kHash +
    R"(","expiresAt":"2026-03-01T10:05:00Z","allowedDecisions":["allow_once","deny"]})";

// The four id members without braces, so they can be spliced at the start of any child-interaction
// object.
const std::string kIds = R"("childId":"c1","childSessionId":"s","childThreadId":"t","childTurnId":"u")";

std::string requested(std::string_view kind, const std::string& request, std::string_view rest = "") {
  // rest goes after request, so a case can add a member or repeat one, for example a second
  // "request".
  return "{" + kIds + R"(,"kind":")" + std::string(kind) + R"(","request":)" + request + std::string(rest) + "}";
}

}  // namespace

TEST(ChildInteractionRespond, RoundTrip) {
  // The four ids and kind are the only required members.
  const std::string five = "{" + kIds + R"(,"kind":"question"})";
  expect_round_trip<zc::ChildInteractionRespond>(five, five);
  // Nulls and empty maps for the optional members are all dropped on write, leaving only the five
  // required members.
  expect_round_trip<zc::ChildInteractionRespond>(
      R"({"kind":"approval","childTurnId":"u","childThreadId":"t","childSessionId":"s","childId":"c1",)"
      R"("requestHash":null,"actionHash":null,"selectedOptions":{},"customText":{},"decision":null,"requestId":null})",
      "{" + kIds + R"(,"kind":"approval"})");
  // Maps come out in ascending key order; a repeated key keeps its last value.
  expect_round_trip<zc::ChildInteractionRespond>(
      "{" + kIds + R"(,"kind":"question","requestId":"","requestHash":")" + kHash +
          R"(","selectedOptions":{"z":["b","a"],"b":[],"z":["c"]},"customText":{"z":"typed","a":""}})",
      "{" + kIds + R"(,"kind":"question","requestId":"","requestHash":")" + kHash +
          R"(","selectedOptions":{"b":[],"z":["c"]},"customText":{"a":"","z":"typed"}})");
  // Nothing relates the members to `kind`.
  expect_round_trip<zc::ChildInteractionRespond>(
      "{" + kIds + R"(,"kind":"question","decision":"allow_once","approvalId":"a","actionHash":")" + kHash + R"("})",
      "{" + kIds + R"(,"kind":"question","approvalId":"a","actionHash":")" + kHash + R"(","decision":"allow_once"})");
  // Ids are kept untrimmed.
  expect_round_trip<zc::ChildInteractionRespond>(
      R"({"childId":"c","childSessionId":" s ","childThreadId":")" + repeat("é", 128) +
          R"(","childTurnId":"u","kind":"approval"})",
      R"({"childId":"c","childSessionId":" s ","childThreadId":")" + repeat("é", 128) +
          R"(","childTurnId":"u","kind":"approval"})");
}

TEST(ChildInteractionRespond, Refusals) {
  // Extra members go after "kind", so a repeated "kind" can be tested as a duplicate.
  auto with = [](std::string_view rest) { return "{" + kIds + R"(,"kind":"question")" + std::string(rest) + "}"; };
  // Only the first 16 characters are uppercase. That is enough to break the lowercase rule while
  // keeping the length at 64.
  const std::string upper_hash = "0123456789ABCDEF" + repeat("0123456789abcdef", 3);
  struct Case {
    std::string text;
    // Only a prefix is compared, so most cases need not pin a column.
    std::string error;  // the start of the description
  } cases[] = {
      {with(R"(,"requestHash":")" + upper_hash + "\""), "hash must be 64 lowercase hexadecimal characters at "},
      {with(R"(,"actionHash":")" + kHash + " \""), "hash must be 64 lowercase hexadecimal characters at "},
      {with(R"(,"actionHash":")" + kHash.substr(1) + "\""), "hash must be 64 lowercase hexadecimal characters at "},
      {with(R"(,"requestHash":5)"), "invalid type: integer, expected a string at "},
      {with(R"(,"selectedOptions":null)"), "invalid type: null, expected a map at "},
      {with(R"(,"customText":null)"), "invalid type: null, expected a map at "},
      {with(R"(,"selectedOptions":{"q":"a"})"), "invalid type: string, expected a sequence at "},
      {with(R"(,"customText":{"q":["a"]})"), "invalid type: sequence, expected a string at "},
      {with(R"(,"decision":"Allow_once")"), "unknown variant, expected one of `allow_once`, "},
      {with(R"(,"requestId":1)"), "invalid type: integer, expected a string at "},
      {with(R"(,"answers":{})"), "unknown field `answers`, expected one of `childId`, `childSessionId`, "},
      {with(R"(,"kind":"question")"), "duplicate field `kind` at "},
      {R"({"childId":"c1","childSessionId":"s","childThreadId":"t","childTurnId":"u","kind":"Question"})",
       "unknown variant, expected one of `question`, `approval` at "},
      {R"({"childId":"c1","childSessionId":"s","childThreadId":"t"})", "missing field `childTurnId` at line 1 column 57"},
      {R"({"childId":"c1","childSessionId":"s","childThreadId":"t","childTurnId":"u"})",
       "missing field `kind` at line 1 column 75"},
      {R"({"childId":"c1","childSessionId":"","childThreadId":"t","childTurnId":"u","kind":"question"})",
       "string must be nonblank and within bounds at line 1 column 35"},
      {R"({"childId":"c1","childSessionId":"s","childThreadId":")" + std::string(129, 't') +
           R"(","childTurnId":"u","kind":"question"})",
       "string must be nonblank and within bounds at "},
      {R"({"childId":"c1","childSessionId":"s","childThreadId":"t","childTurnId":" ","kind":"question"})",
       "string must be nonblank and within bounds at "},
      {R"({"childId":"..","childSessionId":"s","childThreadId":"t","childTurnId":"u","kind":"question"})",
       "subagent child id is invalid at line 1 column 15"},
      // A bad value comes before the missing members.
      {R"({"childId":"c1","requestHash":"x"})", "hash must be 64 lowercase hexadecimal characters at "},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected an object at line 1 column 4"},
  };
  for (const auto& c : cases) {
    std::string got = read_error<zc::ChildInteractionRespond>(c.text);
    // The full description is printed too, so a mismatched prefix can be diagnosed.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.text.substr(0, 160) << "\n  got: " << got;
  }
  // A refused hash is never echoed.
  EXPECT_EQ(read_error<zc::ChildInteractionRespond>(with(R"(,"requestHash":")" + upper_hash + "\"")).find(upper_hash),
            std::string::npos);
}

TEST(ChildInteractionRequested, QuestionAndApprovalShapes) {
  const auto question = read_ok<zark::questions::QuestionRequested>(kQuestion);
  const auto approval = read_ok<ze::ApprovalRequested>(kApproval);
  // These assertions guard the fixtures: if they fail, every later comparison in this test would
  // be meaningless.
  ASSERT_EQ(written(question), kQuestion);
  ASSERT_EQ(written(approval), kApproval);

  ze::ChildInteractionRequested q;
  q.child_id = "c1";
  q.child_session_id = "s";
  q.child_thread_id = "t";
  q.child_turn_id = "u";
  q.kind = ze::ChildInteractionKind::Question;
  // request.value holds the whole question. The flattened members below are copied from it
  // separately; nothing ties them together.
  q.request.value = question;
  q.request_id = question.request_id;
  q.request_hash = question.question_hash;
  q.questions = question.questions;
  q.text = question.text;
  q.expires_at = question.expires_at;
  // `request` is the question writer's own object, untagged.
  const std::string q_text = "{" + kIds + R"(,"kind":"question","request":)" + kQuestion + R"(,"requestId":"q1","requestHash":")" +
                             kHash + R"(","questions":[{"id":"scope","header":"Scope","question":"Which files?",)"
                             R"("options":[{"label":"All","description":"every file"}],"multiSelect":false}],)"
                             R"("text":"Pick one","expiresAt":"2026-03-01T10:05:00Z"})";
  EXPECT_EQ(written(q), q_text);
  // Reading the written text back must give the same text and an equal value, including which
  // variant request holds.
  expect_round_trip<ze::ChildInteractionRequested>(q_text, q_text);
  EXPECT_EQ(read_ok<ze::ChildInteractionRequested>(q_text), q);

  ze::ChildInteractionRequested a;
  a.child_id = "c1";
  a.child_session_id = "s";
  a.child_thread_id = "t";
  a.child_turn_id = "u";
  a.kind = ze::ChildInteractionKind::Approval;
  // The approval members copied below are approvalId, actionHash, expiresAt and allowedDecisions.
  a.request.value = approval;
  a.approval_id = approval.approval_id;
  a.action_hash = approval.action_hash;
  a.expires_at = approval.expires_at;
  a.allowed_decisions = approval.allowed_decisions;
  const std::string a_text = "{" + kIds + R"(,"kind":"approval","request":)" + kApproval +
                             R"(,"approvalId":"a1","actionHash":")" + kHash +
                             R"(","expiresAt":"2026-03-01T10:05:00Z","allowedDecisions":["allow_once","deny"]})";
  EXPECT_EQ(written(a), a_text);
  expect_round_trip<ze::ChildInteractionRequested>(a_text, a_text);
  auto back = read_ok<ze::ChildInteractionRequested>(a_text);
  // The reader picks the approval variant here because the approval object lacks the question's
  // required members.
  EXPECT_TRUE(std::holds_alternative<ze::ChildInteractionRequest::Approval>(back.request.value));
  EXPECT_EQ(back, a);

  // Without offered decisions `allowedDecisions` is left out.
  a.allowed_decisions.clear();
  // allowedDecisions was the last member, so with the list cleared the text must end right after
  // expiresAt.
  const std::string tail = R"(,"expiresAt":"2026-03-01T10:05:00Z"})";
  EXPECT_EQ(written(a).substr(written(a).size() - tail.size()), tail);
}

TEST(ChildInteractionRequested, RequestTriesQuestionFirst) {
  // One object holding every member of both records (they share
  // `expiresAt`, given once): the question wins.
  std::string both = kQuestion;
  // The closing brace of kQuestion is dropped, and the approval members without their opening
  // brace are appended.
  both.pop_back();
  std::string approval_members = kApproval.substr(1);
  const std::string shared = R"("expiresAt":"2026-03-01T10:05:00Z",)";
  // expiresAt appears in both records. Removing the approval's copy avoids a duplicate-key
  // refusal, so the merged object keeps only the question's.
  approval_members.erase(approval_members.find(shared), shared.size());
  both += "," + approval_members;
  // The merged object still reads as an approval, so the approval record ignores the question's
  // keys. Both variants therefore match.
  ASSERT_TRUE(zj::read_text<ze::ApprovalRequested>(both)) << both;
  auto r = read_ok<ze::ChildInteractionRequested>(requested("approval", both));
  // Both variants match, yet the question is chosen: the untagged request is tried as a question
  // first.
  ASSERT_TRUE(std::holds_alternative<ze::ChildInteractionRequest::Question>(r.request.value));
  EXPECT_EQ(std::get<ze::ChildInteractionRequest::Question>(r.request.value),
            read_ok<zark::questions::QuestionRequested>(kQuestion));
  // `kind` is read as given; nothing checks that it agrees with `request`.
  EXPECT_EQ(r.kind, ze::ChildInteractionKind::Approval);
  // Written back, `request` is the question alone.
  EXPECT_EQ(written(r), requested("approval", kQuestion));

  // A question with a broken member falls through to the approval, which
  // ignores the question's keys.
  std::string approval_with_noise = kApproval;
  approval_with_noise.pop_back();
  // "questions" is made a string so the question variant fails, and "extra" shows the approval
  // tolerates any unknown member.
  approval_with_noise += R"(,"requestId":"q1","questions":"not a list","extra":{"a":[1]}})";
  auto ap = read_ok<ze::ChildInteractionRequested>(requested("question", approval_with_noise));
  ASSERT_TRUE(std::holds_alternative<ze::ChildInteractionRequest::Approval>(ap.request.value));
  // The noise is gone on write, because only the approval's own members are kept.
  EXPECT_EQ(written(ap), requested("question", kApproval));
  // kind still reads as question even though request holds an approval.
  EXPECT_EQ(ap.kind, ze::ChildInteractionKind::Question);
}

TEST(ChildInteractionRequested, Refusals) {
  struct Case {
    std::string text;
    std::string error;  // the start of the description
  } cases[] = {
      {requested("question", "{}"), "data did not match any variant of untagged enum ChildInteractionRequest at "},
      {requested("question", R"("text")"), "data did not match any variant of untagged enum ChildInteractionRequest at "},
      {requested("question", "null"), "data did not match any variant of untagged enum ChildInteractionRequest at "},
      {requested("question", "[]"), "data did not match any variant of untagged enum ChildInteractionRequest at "},
      {requested("Question", kQuestion), "unknown variant, expected one of `question`, `approval` at "},
      {requested("question", kQuestion, R"(,"questions":null)"), "invalid type: null, expected a sequence at "},
      {requested("question", kQuestion, R"(,"questions":[{"id":"x"}])"), "missing field `header` at "},
      {requested("approval", kApproval, R"(,"allowedDecisions":null)"), "invalid type: null, expected a sequence at "},
      {requested("approval", kApproval, R"(,"allowedDecisions":["allow_once","maybe"])"),
       "unknown variant, expected one of `allow_once`, "},
      {requested("question", kQuestion, R"(,"requestId":1)"), "invalid type: integer, expected a string at "},
      {requested("question", kQuestion, R"(,"decision":"deny")"),
       "unknown field `decision`, expected one of `childId`, `childSessionId`, "},
      {requested("question", kQuestion, R"(,"request":{})"), "duplicate field `request` at "},
      {"{" + kIds + R"(,"kind":"question"})", "missing field `request` at "},
      {R"({"kind":"question","request":)" + kQuestion + "}", "missing field `childId` at "},
      {requested("question", kQuestion) + " x", "trailing characters at "},
  };
  for (const auto& c : cases) {
    std::string got = read_error<ze::ChildInteractionRequested>(c.text);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.text.substr(0, 160) << "\n  got: " << got;
  }
  // Without the two lists both read empty.
  auto r = read_ok<ze::ChildInteractionRequested>(requested("question", kQuestion));
  EXPECT_TRUE(r.questions.empty());
  EXPECT_TRUE(r.allowed_decisions.empty());
  EXPECT_EQ(written(r), requested("question", kQuestion));
}

TEST(ChildInteractionResolved, RoundTripAndRefusals) {
  const std::string five = "{" + kIds + R"(,"kind":"approval"})";
  expect_round_trip<ze::ChildInteractionResolved>(five, five);
  // A null decision is dropped, so the output is the five required members.
  expect_round_trip<ze::ChildInteractionResolved>("{" + kIds + R"(,"kind":"approval","decision":null})", five);
  // Members come out in the order approvalId, actionHash, decision, whatever order they were read
  // in.
  expect_round_trip<ze::ChildInteractionResolved>(
      "{" + kIds + R"(,"kind":"approval","decision":"cancel_turn","approvalId":"a1","actionHash":")" + kHash + R"("})",
      "{" + kIds + R"(,"kind":"approval","approvalId":"a1","actionHash":")" + kHash + R"(","decision":"cancel_turn"})");
  // No text rules here: what the command refuses is read.
  expect_round_trip<ze::ChildInteractionResolved>(
      R"({"childId":"..","childSessionId":"","childThreadId":" ","childTurnId":"","kind":"question","requestHash":"ABC",)"
      R"("customText":{"z":"x","a":"y"},"selectedOptions":{"q3":["b"],"q1":["a","c"]},"requestId":"r"})",
      R"({"childId":"..","childSessionId":"","childThreadId":" ","childTurnId":"","kind":"question","requestId":"r",)"
      R"("requestHash":"ABC","selectedOptions":{"q1":["a","c"],"q3":["b"]},"customText":{"a":"y","z":"x"}})");

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{" + kIds + R"(,"kind":"approval","extra":1})",
       "unknown field `extra`, expected one of `childId`, `childSessionId`, `childThreadId`, `childTurnId`, `kind`, "
       "`requestId`, `approvalId`, `requestHash`, `actionHash`, `selectedOptions`, `customText`, `decision` at line 1 "
       "column 102"},
      {"{" + kIds + R"(,"kind":"Approval"})", "unknown variant, expected one of `question`, `approval` at line 1 column 92"},
      {"{" + kIds + R"(,"kind":"approval","selectedOptions":null})",
       "invalid type: null, expected a map at line 1 column 115"},
      {"{" + kIds + R"(,"kind":"approval","decision":"ok"})",
       "unknown variant, expected one of `allow_once`, `allow_turn`, `allow_session`, `allow_policy_scope`, `deny`, "
       "`cancel_turn` at line 1 column 108"},
      {R"({"childId":"c1","childSessionId":"s","childThreadId":"t"})", "missing field `childTurnId` at line 1 column 57"},
  };
  // An exact match rather than a prefix match, unlike the other child-interaction refusal tables.
  for (const auto& c : cases) EXPECT_EQ(read_error<ze::ChildInteractionResolved>(c.text), c.error) << c.text;
}
