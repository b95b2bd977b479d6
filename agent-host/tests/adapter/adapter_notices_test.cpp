/*
 * Checks how the adapter turns a runtime method name and its raw JSON params into a RuntimeNotice,
 * mostly as tables of cases. Each Case holds the params as text, so malformed JSON can be fed in
 * as well. The tests cover turns, message deltas, completed messages, task activities, file
 * changes and the FileApprovalItems store. That store remembers in-progress file-change items from
 * "item/started" and uses one up when an approval request for the same thread, turn and item
 * arrives. The PrintTo overload makes gtest print a failing notice as its variant name and texts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "zark/unicode.hpp"

namespace adapter {

// Readable failures: the variant's name and its texts.
void PrintTo(const RuntimeNotice& n, std::ostream* os) {
  // Prints "-" for an absent scope and "(thread,turn)" otherwise, so a missing scope and an empty
  // one look different in failure output.
  auto scope = [](const std::optional<RuntimeScope>& s) {
    return s ? "(" + s->thread_id + "," + s->turn_id + ")" : std::string("-");
  };
  // std::visit calls the lambda with the alternative the notice holds, and the if-constexpr chain
  // keeps one branch per type. Any alternative not listed, Ignored among them, prints as
  // "Ignored".
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RuntimeNotice::TurnStarted>)
          *os << "TurnStarted{" << v.thread_id << "," << v.turn_id << "}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::MessageDelta>)
          *os << "MessageDelta{" << v.text.size() << " bytes," << scope(v.scope) << "}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::MessageCompleted>)
          *os << "MessageCompleted{" << v.text << "," << scope(v.scope) << "}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::ApprovalRequested>)
          *os << "ApprovalRequested{" << v.request.approval_id << "," << v.request.action_hash << "}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::TurnCompleted>)
          *os << "TurnCompleted{" << v.turn_id << "," << v.status << "}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::TurnFailed>)
          *os << "TurnFailed{" << v.turn_id << "," << v.code << "," << v.safe_message << "}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::TaskActivity>)
          *os << "TaskActivity{" << v.activity_id << "," << v.kind << "," << v.state << "," << scope(v.scope) << "}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::FileChangesCompleted>)
          *os << "FileChangesCompleted{" << v.changes.size() << " changes}";
        else if constexpr (std::is_same_v<T, RuntimeNotice::QuestionRequested>)
          *os << "QuestionRequested{" << v.question_id << "}";
        else
          *os << "Ignored";
      },
      n.value);
}

}  // namespace adapter

namespace {

namespace json = zark::json;
using adapter::FileApprovalItems;
using adapter::RuntimeScope;
using N = adapter::RuntimeNotice;

// A parse failure is recorded as a non-fatal failure that carries the text. A default-constructed
// json::Value is then returned, so the calling test keeps running.
json::Value value_of(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::to_value(*doc) : json::Value();
}

// Builds the piece repeated the given number of times, with the whole size reserved up front. For
// example, repeat("ab", 3) gives "ababab", and zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// The same scope in two forms: the struct for expected notices and the JSON text to splice into
// params. Params built with kScopeJson should therefore yield kScope.
const RuntimeScope kScope{"th", "tu"};
constexpr std::string_view kScopeJson = R"("threadId":"th","turnId":"tu")";

// One table row: a method name, params text that need not be valid JSON, and the exact notice
// expected back.
struct Case {
  std::string method;
  std::string params;
  N notice;
};

// EXPECT rather than ASSERT, so every row runs after an earlier one fails, and each failure names
// its method and params.
void expect_notices(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(adapter::notice_from_method(c.method, c.params), c.notice) << c.method << " " << c.params;
}

// -------------------------------------------------------------- turns

TEST(AdapterNotices, TurnStartsAndEnds) {
  // As these rows expect: numeric ids become their decimal text ("7", "-3"). A nested id that is
  // not a string or integer (1.5) gives way to "threadId", but true for the turn id leaves it "".
  // A present "turn" object, even null, wins over "turnId"/"outcome". For failed turns the table's
  // order decides: "model_auth" is picked though "model_rate" comes first in the message, and
  // matching is case-sensitive, so "Model_Auth" falls back to "runtime".
  expect_notices({
      {"turn/started", R"({"thread":{"id":"a"},"turn":{"id":7}})", N{N::TurnStarted{"a", "7"}}},
      {"turn/started", R"({"threadId":"b","turnId":-3})", N{N::TurnStarted{"b", "-3"}}},
      {"turn/started", R"({"thread":{"id":1.5},"threadId":"z","turn":{"id":true}})", N{N::TurnStarted{"z", ""}}},
      {"turn/started", "{}", N{N::TurnStarted{"", ""}}},
      // An interrupted turn: "cancelled" from the turn's status, the
      // outcome word unchanged.
      {"turn/completed", R"({"turn":{"id":"t1","status":"interrupted"}})", N{N::TurnCompleted{"t1", "cancelled"}}},
      {"turn/completed", R"({"turnId":"t1","outcome":"interrupted"})", N{N::TurnCompleted{"t1", "interrupted"}}},
      {"turn/completed", R"({"turnId":"t1","outcome":"failed"})", N{N::TurnCompleted{"t1", "failed"}}},
      {"turn/completed", R"({"turnId":"t1","outcome":""})", N{N::TurnCompleted{"t1", ""}}},
      {"turn/completed", R"({"turnId":42,"outcome":3})", N{N::TurnCompleted{"42", "completed"}}},
      {"turn/completed", R"({"turn":{"id":42}})", N{N::TurnCompleted{"42", "completed"}}},
      {"turn/completed", R"({"turn":{"id":4.5,"status":""}})", N{N::TurnCompleted{"", "completed"}}},
      {"turn/completed", R"({"turn":{"id":"t","status":"paused"}})", N{N::TurnCompleted{"t", "paused"}}},
      {"turn/completed", R"({"turn":null,"turnId":"x","outcome":"o"})", N{N::TurnCompleted{"", "completed"}}},
      {"turn/completed", "{}", N{N::TurnCompleted{"", "completed"}}},
      // Failed turns: the first word of the table that occurs anywhere wins.
      {"turn/completed", R"({"turn":{"id":"t1","status":"failed","error":{"message":"model_rate, then model_auth"}}})",
       N{N::TurnFailed{"t1", "model_auth", "turn failed"}}},
      {"turn/completed", R"({"turn":{"id":"t1","status":"failed","error":{"message":"x model_content y"}}})",
       N{N::TurnFailed{"t1", "model_content", "turn failed"}}},
      {"turn/completed", R"({"turn":{"id":"t1","status":"failed","error":{"message":"Model_Auth broke"}}})",
       N{N::TurnFailed{"t1", "runtime", "turn failed"}}},
      {"turn/completed", R"({"turn":{"id":"t1","status":"failed"}})", N{N::TurnFailed{"t1", "runtime", "turn failed"}}},
      {"turn/failed", R"({"turnId":"t2","code":"","safeMessage":null})",
       N{N::TurnFailed{"t2", "runtime", "turn failed"}}},
      {"turn/failed", R"({"turn":{"id":"t3"},"turnId":"no","code":"c","safeMessage":"m"})",
       N{N::TurnFailed{"t3", "c", "m"}}},
      {"turn/failed", "{}", N{N::TurnFailed{"", "runtime", "turn failed"}}},
      // Params that do not parse, and methods outside the table.
      {"turn/completed", "{", N{N::Ignored{}}},
      {"turn/failed", "nope", N{N::Ignored{}}},
      {"Turn/Completed", "{}", N{N::Ignored{}}},
      {"item/tool/requestUserInput", R"({"threadId":"a","turnId":"b","questions":[]})", N{N::Ignored{}}},
      {"mcpServer/elicitation/request", "{}", N{N::Ignored{}}},
      {"thread/started", "{}", N{N::Ignored{}}},
  });
}

// ------------------------------------------------------------ messages

TEST(AdapterNotices, DeltasAreCutByCharactersOnceTheyPassTheByteBound) {
  // Spliced after the delta so the first case also checks that a delta carries its scope.
  const std::string scope(kScopeJson);
  // 70,000 one-byte characters pass the bound, and the expected text is the first 65,536 of them,
  // so the cut counts characters.
  const std::string ascii(70'000, 'a');
  // Exactly kMaxDeltaBytes bytes are expected back whole, so reaching the bound does not cut; only
  // passing it does.
  const std::string exact(adapter::kMaxDeltaBytes, 'b');
  // 40,000 two-byte characters: past the byte bound, yet under the
  // character count, so nothing is cut.
  const std::string wide = repeat("\xc3\xa9", 40'000);
  // 1 + 70,000 two-byte characters make 140,001 bytes. Keeping 65,536 characters leaves the "a"
  // plus 65,535 pairs, which is 1 + 2 * 65,535 = 131,071 bytes.
  const std::string wider = "a" + repeat("\xc3\xa9", 70'000);
  // The later rows show three fallbacks. A non-string "delta" falls back to "text". An empty
  // turnId gives no scope at all. Params that parse but are not an object ("[]") still give an
  // empty delta rather than Ignored.
  expect_notices({
      {"agent/message/delta", R"({"delta":")" + ascii + R"(",)" + scope + "}",
       N{N::MessageDelta{ascii.substr(0, 65'536), kScope}}},
      {"item/agentMessage/delta", R"({"text":")" + exact + R"("})", N{N::MessageDelta{exact, std::nullopt}}},
      {"agent/message/delta", R"({"delta":")" + wide + R"("})", N{N::MessageDelta{wide, std::nullopt}}},
      {"agent/message/delta", R"({"delta":")" + wider + R"("})",
       N{N::MessageDelta{wider.substr(0, 1 + 2 * 65'535), std::nullopt}}},
      {"agent/message/delta", R"({"delta":7,"text":"t","threadId":"th","turnId":""})",
       N{N::MessageDelta{"t", std::nullopt}}},
      {"agent/message/delta", R"({"delta":"d","threadId":5,"turnId":6})",
       N{N::MessageDelta{"d", RuntimeScope{"5", "6"}}}},
      {"agent/message/delta", "[]", N{N::MessageDelta{"", std::nullopt}}},
  });
  // The input is parsed again to check that the 65,536-character cut falls between whole two-byte
  // sequences and never splits one.
  auto cut = adapter::notice_from_method("agent/message/delta", R"({"delta":")" + wider + R"("})");
  EXPECT_TRUE(zark::unicode::is_valid_utf8(cut.get<N::MessageDelta>()->text));
}

// Per these rows, an item's string text wins over the outer "text". The item's type may be
// "agentMessage", empty or missing. A non-string item text falls back to the outer text, and a
// non-string outer text gives "".
TEST(AdapterNotices, CompletedMessages) {
  const std::string scope(kScopeJson);
  expect_notices({
      {"agent/message/completed", R"({"text":"hi",)" + scope + "}", N{N::MessageCompleted{"hi", kScope}}},
      {"agent/message/completed", R"({"text":1})", N{N::MessageCompleted{"", std::nullopt}}},
      {"item/completed", R"({"item":{"type":"agentMessage","text":"item"},"text":"outer",)" + scope + "}",
       N{N::MessageCompleted{"item", kScope}}},
      {"item/completed", R"({"item":{"type":"","text":3},"text":"outer"})",
       N{N::MessageCompleted{"outer", std::nullopt}}},
      {"item/completed", R"({"item":{"text":"untyped"}})", N{N::MessageCompleted{"untyped", std::nullopt}}},
      {"item/completed", "{}", N{N::MessageCompleted{"", std::nullopt}}},
  });
}

// ---------------------------------------------------------- activities

std::string item_params(std::string_view item) {
  // Wraps an item in params whose thread "th" and turn "tu" match kScope, so expectations built by
  // activity() line up.
  return R"({"threadId":"th","turnId":"tu","item":)" + std::string(item) + "}";
}

// An expected activity that always carries kScope, the scope item_params writes.
N activity(std::string id, std::string kind, std::string state) {
  return N{N::TaskActivity{std::move(id), std::move(kind), std::move(state), kScope}};
}

TEST(AdapterNotices, TaskActivityKinds) {
  // Calls parse_task_activity directly with "item/started", skipping notice_from_method's
  // dispatch.
  auto started = [](std::string_view item) { return adapter::parse_task_activity("item/started", item_params(item)); };
  // For commandExecution the kind comes from commandActions. Read-like actions only (read,
  // listFiles) give "read", and searches only give "search". A mix, an action keyed "kind" instead
  // of "type", or an empty or missing list gives "command".
  const std::pair<std::string, std::string> kinds[] = {
      {R"({"id":"i","type":"commandExecution","commandActions":[{"type":"read"},{"type":"listFiles"}]})", "read"},
      {R"({"id":"i","type":"commandExecution","commandActions":[{"type":"search"},{"type":"search"}]})", "search"},
      {R"({"id":"i","type":"commandExecution","commandActions":[{"type":"read"},{"type":"search"}]})", "command"},
      {R"({"id":"i","type":"commandExecution","commandActions":[{"kind":"read"}]})", "command"},
      {R"({"id":"i","type":"commandExecution","commandActions":[]})", "command"},
      {R"({"id":"i","type":"commandExecution"})", "command"},
      {R"({"id":"i","type":"fileChange"})", "files"},
      {R"({"id":"i","type":"webSearch"})", "web"},
      {R"({"id":"i","type":"imageView"})", "image"},
      {R"({"id":"i","type":"imageGeneration"})", "image_create"},
      {R"({"id":"i","type":"mcpToolCall"})", "tool"},
      {R"({"id":"i","type":"dynamicToolCall"})", "tool"},
      {R"({"id":"i","type":"sleep"})", "wait"},
  };
  // A started item of each listed type is expected as a "running" activity.
  for (const auto& [item, kind] : kinds) EXPECT_EQ(started(item), activity("i", kind, "running")) << item;

  // An id of 256 characters is kept while 257 is ignored, so 256 is the largest id length
  // accepted.
  const std::string id256(256, 'x');
  EXPECT_EQ(started(R"({"id":")" + id256 + R"(","type":"sleep"})"), activity(id256, "wait", "running"));
  // Each of these is expected to be Ignored: an over-long, numeric or empty id, an unlisted type,
  // a type in the wrong case, or no type.
  const std::string ignored[] = {
      R"({"id":")" + std::string(257, 'x') + R"(","type":"sleep"})",
      R"({"id":17,"type":"sleep"})",
      R"({"id":"","type":"sleep"})",
      R"({"id":"i","type":"agentThought"})",
      R"({"id":"i","type":"Sleep"})",
      R"({"id":"i"})",
  };
  // Streaming `<< item` names the failing item, since the table runs in one loop.
  for (const auto& item : ignored) EXPECT_EQ(started(item), N{N::Ignored{}}) << item;
  // No scope, no activity.
  EXPECT_EQ(adapter::notice_from_method("item/started", R"({"item":{"id":"i","type":"sleep"},"threadId":"th"})"),
            N{N::Ignored{}});
  // With both threadId and turnId present, the dispatch gives the same activity that
  // parse_task_activity returned above.
  EXPECT_EQ(adapter::notice_from_method("item/started", item_params(R"({"id":"i","type":"sleep"})")),
            activity("i", "wait", "running"));
}

TEST(AdapterNotices, TaskActivityStates) {
  // commandExecution with status completed is judged by exitCode. Zero gives "completed", and any
  // integer that fits in a signed 64-bit value gives "failed". 2^63, 0.0, "0" or no exit code give
  // "unknown", while status "failed" wins even over exit code 0. Other kinds fail on a non-null
  // "error" (even {}), "success" exactly false, or result.isError exactly true. Without a status,
  // webSearch, imageView and sleep count as completed, while mcpToolCall, imageGeneration and
  // commandExecution stay unknown.
  const std::pair<std::string, std::string> states[] = {
      // Commands are judged by their exit code.
      {R"({"type":"commandExecution","status":"completed"})", "unknown"},
      {R"({"type":"commandExecution","status":"completed","exitCode":0})", "completed"},
      {R"({"type":"commandExecution","status":"completed","exitCode":2})", "failed"},
      {R"({"type":"commandExecution","status":"completed","exitCode":-1})", "failed"},
      {R"({"type":"commandExecution","status":"completed","exitCode":9223372036854775807})", "failed"},
      {R"({"type":"commandExecution","status":"completed","exitCode":9223372036854775808})", "unknown"},
      {R"({"type":"commandExecution","status":"completed","exitCode":0.0})", "unknown"},
      {R"({"type":"commandExecution","status":"completed","exitCode":"0"})", "unknown"},
      {R"({"type":"commandExecution","commandActions":[{"type":"read"}],"status":"completed","exitCode":1})", "failed"},
      {R"({"type":"commandExecution","status":"failed","exitCode":0})", "failed"},
      // Other kinds by their error signs.
      {R"({"type":"mcpToolCall","status":"completed"})", "completed"},
      {R"({"type":"mcpToolCall","status":"completed","error":{}})", "failed"},
      {R"({"type":"mcpToolCall","status":"completed","error":null})", "completed"},
      {R"({"type":"mcpToolCall","status":"completed","success":false})", "failed"},
      {R"({"type":"mcpToolCall","status":"completed","success":0})", "completed"},
      {R"({"type":"mcpToolCall","status":"completed","result":{"isError":true}})", "failed"},
      {R"({"type":"mcpToolCall","status":"completed","result":{"isError":"true"}})", "completed"},
      // Statuses.
      {R"({"type":"fileChange","status":"declined"})", "declined"},
      {R"({"type":"fileChange","status":"canceled"})", "interrupted"},
      {R"({"type":"fileChange","status":"cancelled"})", "interrupted"},
      {R"({"type":"fileChange","status":"interrupted"})", "interrupted"},
      {R"({"type":"fileChange","status":"inProgress"})", "unknown"},
      {R"({"type":"fileChange","status":"completed","changes":[]})", "completed"},
      // No status at all.
      {R"({"type":"webSearch"})", "completed"},
      {R"({"type":"imageView","status":null})", "completed"},
      {R"({"type":"sleep"})", "completed"},
      {R"({"type":"mcpToolCall"})", "unknown"},
      {R"({"type":"imageGeneration"})", "unknown"},
      {R"({"type":"commandExecution","exitCode":0})", "unknown"},
  };
  for (const auto& [item, state] : states) {
    // Drops the item's leading "{" and splices the id in as the first key, turning
    // {"type":"sleep"} into {"id":"i","type":"sleep"}.
    std::string with_id = R"({"id":"i",)" + item.substr(1);
    // The fileChange rows use no changes or an empty list, so they come back as activities rather
    // than FileChangesCompleted.
    auto n = adapter::notice_from_method("item/completed", item_params(with_id));
    const auto* a = n.get<N::TaskActivity>();
    // ASSERT ends the loop here, because the next line dereferences the pointer.
    ASSERT_TRUE(a) << item;
    EXPECT_EQ(a->state, state) << item;
  }
}

// --------------------------------------------------------- file changes

std::string changes_params(std::size_t count, std::string_view first_path = "/p/src/f0.rs") {
  // Builds "count" update changes whose diffs carry headers with the absolute path. The first path
  // can be overridden, and the rest follow the pattern /p/src/f1.rs, /p/src/f2.rs and so on.
  std::string items;
  for (std::size_t k = 0; k < count; ++k) {
    if (k) items += ",";
    // Only the first change takes first_path, so a relative first_path gives exactly one relative
    // change when count is 1.
    const std::string path = k == 0 ? std::string(first_path) : "/p/src/f" + std::to_string(k) + ".rs";
    items += R"({"path":")" + path + R"(","kind":{"type":"update"},"diff":"--- )" + path + R"(\n+++ )" + path +
             R"(\n-a\n+b\n"})";
  }
  // The item id is the number 5, which checks that a numeric item id becomes the string "5".
  return item_params(R"({"id":5,"type":"fileChange","status":"completed","changes":[)" + items + "]}");
}

TEST(AdapterNotices, CompletedFileChanges) {
  auto completed = [](const std::string& params) { return adapter::notice_from_method("item/completed", params); };

  // One change gives a full FileChangesCompleted notice. "/p/src/f0.rs" shows as "src/f0.rs", the
  // diff headers are rewritten to a/ and b/ prefixes on that name, and the absolute path is kept
  // in the last field.
  auto one = completed(changes_params(1));
  const auto* done = one.get<N::FileChangesCompleted>();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->changes.size(), 1u);
  EXPECT_EQ(done->changes[0],
            (adapter::RuntimeFileChange{"src/f0.rs", "update", "--- a/src/f0.rs\n+++ b/src/f0.rs\n-a\n+b\n",
                                        std::nullopt, std::nullopt, std::nullopt, "/p/src/f0.rs"}));
  EXPECT_EQ(done->scope, kScope);
  EXPECT_EQ(done->item_id, "5");
  // An absolute path becomes a target path, which is what the recovery targets in target_paths
  // hold.
  EXPECT_EQ(done->target_paths, (std::vector<std::string>{"/p/src/f0.rs"}));

  // Twenty changes: sixteen kept, and no recovery targets for so many.
  auto twenty = completed(changes_params(20));
  done = twenty.get<N::FileChangesCompleted>();
  ASSERT_TRUE(done);
  // Twenty changes are cut to sixteen. changes[15] being f15 shows the first sixteen are kept, in
  // order.
  ASSERT_EQ(done->changes.size(), 16u);
  EXPECT_EQ(done->changes[15].path, "/p/src/f15.rs");
  // target_paths is empty once the count passes what is kept, not merely shortened.
  EXPECT_FALSE(done->target_paths);

  // A relative path is shown but cannot be a target.
  auto relative = completed(changes_params(1, "src/rel.rs"));
  done = relative.get<N::FileChangesCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->changes[0].display_name, "src/rel.rs");
  // A single relative change leaves target_paths empty as a whole, not just without that path.
  EXPECT_FALSE(done->target_paths);

  // Move destinations are target paths too.
  auto moved = completed(item_params(
      R"({"id":"m","type":"fileChange","status":"completed","changes":[{"path":"/p/a","kind":{"type":"update","move_path":"/p/b"}}]})"));
  done = moved.get<N::FileChangesCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->changes.size(), 1u);
  EXPECT_EQ(done->target_paths, (std::vector<std::string>{"/p/a", "/p/b"}));

  // Without changes, or not completed: an activity of kind "files".
  EXPECT_EQ(completed(item_params(R"({"id":"e","type":"fileChange","status":"completed","changes":[]})")),
            activity("e", "files", "completed"));
  EXPECT_EQ(completed(item_params(R"({"id":"e","type":"fileChange","status":"failed","changes":[{"path":"/p/a"}]})")),
            activity("e", "files", "failed"));
  EXPECT_EQ(completed(item_params(R"({"id":"e","type":"fileChange","status":"completed","changes":{}})")),
            activity("e", "files", "completed"));
}

// As these rows expect: a missing or non-string path shows as "file" with an empty path. A
// non-string kind type falls back to "update", " RM " becomes "delete", and a present "kind" wins
// over "changeKind". A diff without a final newline gets one ("+x" becomes "+x\n"), and "\r\n"
// becomes "\n".
TEST(AdapterNotices, OneFileChange) {
  struct Case {
    std::string change;
    std::string display_name, change_kind, diff, path;
  };
  const Case cases[] = {
      {R"({"kind":"add","diff":"+x"})", "file", "add", "+x\n", ""},
      {R"({"path":5,"kind":{"type":"delete"}})", "file", "delete", "", ""},
      {R"({"path":"/srv/app/.env","kind":{"type":7},"diff":"--- /srv/app/.env\r\n"})", "app/file", "update",
       "--- a/app/file\n", "/srv/app/.env"},
      {R"({"path":"/p/x","kind":" RM ","changeKind":"add","newText":"ignored"})", "p/x", "delete", "", "/p/x"},
  };
  for (const auto& c : cases) {
    auto change = adapter::parse_file_change(value_of(c.change));
    EXPECT_EQ(change.display_name, c.display_name) << c.change;
    EXPECT_EQ(change.change_kind, c.change_kind) << c.change;
    EXPECT_EQ(change.diff, c.diff) << c.change;
    EXPECT_EQ(change.path, c.path) << c.change;
    // No case is expected to fill content_text, content_sha256 or output_path.
    EXPECT_FALSE(change.content_text || change.content_sha256 || change.output_path);
  }
  // The diff keeps its first 4,096 characters, without a marker.
  const std::string wide = "+" + repeat("\xc3\xa9", 5'000);
  auto change = adapter::parse_file_change(json::Value{{"path", "/p/w"}, {"diff", wide}});
  EXPECT_EQ(change.diff, wide.substr(0, 1 + 2 * 4'095));
  // The scalar count equal to kMaxFileChangeDiffChars ties that constant to the 4,096-character
  // cut.
  EXPECT_EQ(zark::unicode::scalar_count(change.diff), adapter::kMaxFileChangeDiffChars);
}

// ------------------------------------------------------ remembered items

std::string started_item(std::string_view thread, std::string_view turn, std::string_view item_id,
                         std::string_view status = "inProgress", std::string_view changes = R"([{"path":"/p/a"}])") {
  // Ids are spliced in without escaping, so callers pass plain ids. The default item is in
  // progress with one change at /p/a, which makes it eligible to be remembered.
  return R"({"threadId":")" + std::string(thread) + R"(","turnId":")" + std::string(turn) + R"(","item":{"id":")" +
         std::string(item_id) + R"(","type":"fileChange","status":")" + std::string(status) + R"(","changes":)" +
         std::string(changes) + "}}";
}

// "changes" is a string here, so any target path in the result must come from a remembered item.
// "reason" should appear as the human summary.
std::string approval_request(std::string_view thread, std::string_view turn, std::string_view item_id) {
  return R"({"threadId":")" + std::string(thread) + R"(","turnId":")" + std::string(turn) + R"(","itemId":")" +
         std::string(item_id) + R"(","reason":"r","changes":"own"})";
}

// The approval method that FileApprovalItems merges remembered items into.
constexpr std::string_view kApproval = "item/fileChange/requestApproval";

// The approval a notice carries. Every remembered item names /p/a (or
// another absolute path) while the requests name none of their own, so a
// target path shows that an item was merged in.
adapter::ApprovalRequest approval_of(const N& n) {
  // When the notice is not an approval, a failure is recorded and a default request is returned,
  // so callers can still read .target_path.
  const auto* a = n.get<N::ApprovalRequested>();
  EXPECT_TRUE(a);
  return a ? *a : adapter::ApprovalRequest{};
}

TEST(AdapterNotices, RememberedItemCompletesTheApprovalOnce) {
  FileApprovalItems items;
  const std::string started = started_item("th", "tu", "i1");
  // The store passes the usual activity through while it remembers the item.
  EXPECT_EQ(items.notice("item/started", started), activity("i1", "files", "running"));
  EXPECT_EQ(items.size(), 1u);

  const std::string request = approval_request("th", "tu", "i1");
  // The request's own "changes" is no list; the remembered item's is.
  auto merged = approval_of(items.notice(kApproval, request));
  // Merging uses up the entry, so the store is empty again.
  EXPECT_EQ(items.size(), 0u);
  EXPECT_EQ(merged.target_path, "/p/a");
  EXPECT_EQ(merged.item_id, "i1");
  EXPECT_EQ(merged.request.human_summary, "r");
  // Rebuilds what the merge should amount to: the request with "sourceRequest" set to itself, and
  // the item's "changes" and the item added. Equal action hashes show the merged request hashes
  // like this rewrite.
  json::Value rewritten = value_of(request);
  const json::Value item = value_of(started)["item"];
  rewritten["sourceRequest"] = value_of(request);
  rewritten["changes"] = item["changes"];
  rewritten["item"] = item;
  auto direct = adapter::read_approval_request(kApproval, *json::to_text(rewritten), adapter::default_approval_paths());
  ASSERT_TRUE(direct);
  EXPECT_EQ(merged.request.action_hash, direct->request.action_hash);

  // Used once: the next request stands on its own params.
  auto again = approval_of(items.notice(kApproval, request));
  EXPECT_FALSE(again.target_path);
  EXPECT_NE(again.request.action_hash, merged.request.action_hash);
  EXPECT_EQ(approval_of(adapter::notice_from_method(kApproval, request)).request.action_hash,
            again.request.action_hash);
  // Unparsable approval params give Ignored rather than a default approval.
  EXPECT_EQ(items.notice(kApproval, "{"), N{N::Ignored{}});
}

TEST(AdapterNotices, ATurnsEndForgetsItsItemsInEveryThread) {
  struct Ending {
    std::string method, params;
  };
  const Ending endings[] = {
      {"turn/completed", R"({"turn":{"id":"t1","status":"completed"}})"},
      {"turn/completed", R"({"turnId":"t1","outcome":"interrupted"})"},
      {"turn/failed", R"({"turnId":"t1"})"},
  };
  for (const auto& end : endings) {
    // A fresh store for each ending, so each one is judged from the same three items.
    FileApprovalItems items;
    (void)items.notice("item/started", started_item("a", "t1", "i1"));
    (void)items.notice("item/started", started_item("b", "t1", "i2"));
    (void)items.notice("item/started", started_item("a", "t2", "i3"));
    // Items (a,t1,i1), (b,t1,i2) and (a,t2,i3). The endings name turn t1 with no thread, and only
    // (a,t2,i3) should survive.
    ASSERT_EQ(items.size(), 3u);
    // An end that does not parse forgets nothing.
    EXPECT_EQ(items.notice(end.method, "{"), N{N::Ignored{}});
    EXPECT_EQ(items.size(), 3u);
    // Forgetting does not swallow the ending; its own notice still comes through.
    EXPECT_FALSE(items.notice(end.method, end.params).is<N::Ignored>());
    EXPECT_EQ(items.size(), 1u) << end.params;
    EXPECT_FALSE(approval_of(items.notice(kApproval, approval_request("a", "t1", "i1"))).target_path.has_value());
    // This call uses up i3 as well, which is harmless because the next pass starts with a new
    // store.
    EXPECT_TRUE(approval_of(items.notice(kApproval, approval_request("a", "t2", "i3"))).target_path.has_value());
  }
}

TEST(AdapterNotices, WhatIsRememberedAndWhatIsNot) {
  FileApprovalItems items;
  // Reports whether the approval came back with a target path. It uses up the entry if there is
  // one, so each key can be checked only once.
  auto remembered = [&](const std::string& thread, const std::string& turn, const std::string& id) {
    return approval_of(items.notice(kApproval, approval_request(thread, turn, id))).target_path.has_value();
  };

  // Not an in-progress file-change item with a list of changes.
  (void)items.notice("item/started", started_item("th", "tu", "done", "completed"));
  (void)items.notice("item/started", started_item("th", "tu", "nolist", "inProgress", R"({"path":"/p/a"})"));
  (void)items.notice(
      "item/started",
      R"({"threadId":"th","turnId":"tu","item":{"id":"cmd","type":"commandExecution","status":"inProgress","changes":[]}})");
  (void)items.notice(
      "item/started",
      R"({"turnId":"tu","item":{"id":"noscope","type":"fileChange","status":"inProgress","changes":[]}})");
  // None is kept: one is completed, one has changes that are not a list, one is a command, and one
  // has no threadId.
  EXPECT_EQ(items.size(), 0u);

  // Params over 262,144 bytes are not kept; at the bound they are.
  const std::string base = started_item("th", "tu", "big", "inProgress", R"([{"path":"/p/a","diff":""}])");
  // The pad is sized so that at_bound is exactly kMaxParamsBytes long.
  const std::size_t pad = FileApprovalItems::kMaxParamsBytes - base.size();
  std::string at_bound = base;
  // The 'd's go just after the opening quote of the empty diff, so the params stay valid JSON.
  at_bound.insert(at_bound.find(R"(""}])") + 1, std::string(pad, 'd'));
  ASSERT_EQ(at_bound.size(), FileApprovalItems::kMaxParamsBytes);
  std::string over = at_bound;
  // One more byte makes the params exactly one over the bound.
  over.insert(over.find(R"(""}])") + 1, "d");
  (void)items.notice("item/started", over);
  EXPECT_EQ(items.size(), 0u);
  (void)items.notice("item/started", at_bound);
  EXPECT_EQ(items.size(), 1u);
  // This check also uses up "big", leaving the store empty.
  EXPECT_TRUE(remembered("th", "tu", "big"));

  // The completed item is forgotten; a restarted one replaces or drops it.
  (void)items.notice("item/started", started_item("th", "tu", "c"));
  (void)items.notice("item/completed", started_item("th", "tu", "c", "completed"));
  // "c" was dropped when it completed, so no target comes back.
  EXPECT_FALSE(remembered("th", "tu", "c"));
  (void)items.notice("item/started", started_item("th", "tu", "r"));
  (void)items.notice("item/started", started_item("th", "tu", "r", "declined"));
  // Restarting "r" with status "declined" drops the entry instead of keeping the old one.
  EXPECT_FALSE(remembered("th", "tu", "r"));

  // Keys are thread, turn and item together; "itemId" names the item first.
  (void)items.notice("item/started", started_item("th", "tu", "k"));
  // The two misses do not use up (th,tu,k), so the exact key still finds it.
  EXPECT_FALSE(remembered("th", "other", "k"));
  EXPECT_FALSE(remembered("other", "tu", "k"));
  EXPECT_TRUE(remembered("th", "tu", "k"));
  (void)items.notice("item/started", started_item("th", "tu", "inner"));
  // "itemId" is read before item.id, so "outer" misses and leaves "inner" in place.
  EXPECT_FALSE(approval_of(
                   items.notice(kApproval, R"({"threadId":"th","turnId":"tu","itemId":"outer","item":{"id":"inner"}})"))
                   .target_path.has_value());
  // Without "itemId", item.id names "inner" and uses it up.
  EXPECT_TRUE(approval_of(items.notice(kApproval, R"({"threadId":"th","turnId":"tu","item":{"id":"inner"}})"))
                  .target_path.has_value());
  // Every entry added so far has been used up or dropped.
  EXPECT_EQ(items.size(), 0u);

  // At most 32 items; further ones are simply not remembered, and a repeat
  // of a remembered one replaces it.
  for (int k = 0; k < 40; ++k) (void)items.notice("item/started", started_item("th", "tu", "n" + std::to_string(k)));
  EXPECT_EQ(items.size(), FileApprovalItems::kMaxItems);
  (void)items.notice("item/started", started_item("th", "tu", "n0", "inProgress", R"([{"path":"/p/again"}])"));
  EXPECT_EQ(items.size(), FileApprovalItems::kMaxItems);
  EXPECT_FALSE(remembered("th", "tu", "n32"));
  EXPECT_TRUE(remembered("th", "tu", "n31"));
  // The target comes from the replacing entry, "/p/again", not the first /p/a.
  EXPECT_EQ(approval_of(items.notice(kApproval, approval_request("th", "tu", "n0"))).target_path, "/p/again");
}

}  // namespace
