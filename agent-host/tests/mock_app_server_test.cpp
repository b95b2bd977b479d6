// The mock runtime, driven as the runtime adapter drives it: the built
// executable in `--mock-app-server` mode, spoken to over its standard streams.
// Its transcripts are compared byte for byte, with the ids it makes put into
// the expected lines after their form has been checked.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "zark/json.hpp"

namespace {

using test_support::Child;
using test_support::ChildOutcome;
using test_support::split_lines;

// The command line every mock is started with: the host executable named by the MIRKEL_HOST_EXE
// macro, switched into its mock runtime mode.
const std::vector<std::string> kMock = {MIRKEL_HOST_EXE, "--mock-app-server"};
// The exact standard error texts the mock writes when it gives up, trailing line feed included,
// because the tests compare stderr byte for byte.
constexpr std::string_view kInvalidRequest = "mock runtime failed: request was not valid JSON-RPC\n";
constexpr std::string_view kStdioFailed = "mock runtime failed: stdio failed\n";
// The longest input line the mock accepts, counting its line feed when it has one (2^20 bytes).
// Under LineLengthLimit a line of exactly this many bytes is answered, with or without the line
// feed, and one byte more fails.
constexpr std::size_t kMaxLine = 1'048'576;

// One-shot run: all of `input` is handed to a fresh mock and the whole outcome (exit code, stdout,
// stderr) is collected.
ChildOutcome run_mock(std::string_view input) { return test_support::run_child(kMock, input); }

// Replaces every {NAME} in `text` by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& vars) {
  // Names are handled in the map's sorted order, so a value holding a later name's token is
  // expanded in turn; names without a value, such as {T} and {A} in plain_turn, are left
  // untouched.
  for (const auto& [name, value] : vars) {
    const std::string token = "{" + name + "}";
    // The search resumes after the inserted value, so a value that contains its own token is not
    // expanded again. For example "{T}-{T}" with T = "x" becomes "x-x".
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  }
  return text;
}

// `prefix` followed by a lowercase hyphenated UUID version 7.
bool is_made_id(std::string_view id, std::string_view prefix) {
  // 36 is the length of the canonical UUID text, 32 hex digits plus 4 hyphens; with the "up-turn-"
  // prefix an id is therefore 44 bytes long.
  if (id.size() != prefix.size() + 36 || id.substr(0, prefix.size()) != prefix) return false;
  const std::string_view uuid = id.substr(prefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    // The hyphens sit between the 8-4-4-4-12 digit groups.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the UUID version digit, which must be 7, and position 19 holds the variant
  // digit, which must be 8, 9, a or b.
  return uuid[14] == '7' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

// The text member `key` inside the member `outer` ("result" or "params") of
// one written line; empty when there is none.
std::string inner_text(const std::string& line, std::string_view outer, std::string_view key) {
  // A line that does not parse, a missing member, a non-string value and an empty string all come
  // back as the empty string.
  auto doc = zark::json::parse(line);
  if (!doc) return {};
  const zark::json::Node* o = doc->find(outer);
  const zark::json::Node* v = o ? o->find(key) : nullptr;
  return v && v->is_string() ? v->text : std::string();
}

// The four lines of a plain turn/start, ids left as {T} and {A}.
std::vector<std::string> plain_turn(std::string_view request_id, std::string_view thread_id) {
  // Only ID and TH are filled here. The request id goes in unquoted because it is a JSON number,
  // while {T} and {A} wait for the ids the mock makes.
  const std::map<std::string, std::string> vars = {{"ID", std::string(request_id)}, {"TH", std::string(thread_id)}};
  // The order is fixed: the result for the request, then turn/started, the first message delta and
  // the approval request. The approval's fields other than its id are constant.
  return {
      fill(R"({"jsonrpc":"2.0","id":{ID},"result":{"turnId":"{T}"}})", vars),
      fill(R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"{TH}","turnId":"{T}"}})", vars),
      fill(R"({"jsonrpc":"2.0","method":"agent/message/delta","params":{"threadId":"{TH}","turnId":"{T}",)"
           R"("text":"Hello from the local runtime."}})",
           vars),
      fill(R"({"jsonrpc":"2.0","method":"approval/requested","params":{"threadId":"{TH}","turnId":"{T}",)"
           R"("approvalId":"{A}","category":"command","risk":"medium","humanSummary":"Run a project command",)"
           R"("actionHash":"pending","argv":["echo","ok"],"cwdAlias":"project"}})",
           vars),
  };
}

// The three lines that follow an approving resolve: a second delta, the completed message whose
// text joins both deltas, and turn/completed, which carries no threadId. Each line ends in a line
// feed so the result can be compared against joined output.
std::string completion_lines(std::string_view thread_id, std::string_view turn_id) {
  return fill(
      R"({"jsonrpc":"2.0","method":"agent/message/delta","params":{"threadId":"{TH}","turnId":"{T}","text":" Continuing."}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"agent/message/completed","params":{"threadId":"{TH}","turnId":"{T}",)"
      R"("text":"Hello from the local runtime. Continuing."}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"{T}","outcome":"completed"}})"
      "\n",
      {{"TH", std::string(thread_id)}, {"T", std::string(turn_id)}});
}

// The result line for an interrupt or resolve that carries an id. The id goes in raw and there is
// no trailing line feed.
std::string ok_line(std::string_view id) { return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"ok":true}})"; }

// A turn/start with fixed input and cwd; the id goes in unquoted as a JSON number.
std::string turn_start_request(std::string_view id, std::string_view thread_id) {
  return fill(R"({"jsonrpc":"2.0","id":{ID},"method":"turn/start","params":{"threadId":"{TH}",)"
              R"("input":[{"type":"text","text":"do the thing"}],"cwd":"/tmp"}})"
              "\n",
              {{"ID", std::string(id)}, {"TH", std::string(thread_id)}});
}

// The request has no id, so the mock writes no result line for it. `extra` is spliced straight
// after approvalId's closing quote and must begin with a comma, e.g. `,"decision":"deny"` gives
// `{"approvalId":"X","decision":"deny"}`.
std::string resolve_request(std::string_view approval_id, std::string_view extra = {}) {
  return R"({"jsonrpc":"2.0","method":"approval/resolve","params":{"approvalId":")" + std::string(approval_id) +
         "\"" + std::string(extra) + "}}\n";
}

// The two ids the mock made for one turn, as read back from its output.
struct Turn {
  std::string turn_id;
  std::string approval_id;
};

// Starts a plain turn on a running mock and checks its four lines.
Turn start_turn(Child& mock, std::string_view request_id, std::string_view thread_id) {
  // Exactly four lines are read, so no other output may be pending when this is called.
  mock.send(turn_start_request(request_id, thread_id));
  std::vector<std::string> got;
  // A missing line is recorded as "<no line>", so the comparison below fails instead of the test
  // stopping on an empty value.
  for (int i = 0; i < 4; ++i) got.push_back(mock.read_line().value_or("<no line>"));
  // The turn id comes from the result line and the approval id from the approval request, the
  // first and fourth lines.
  Turn t{inner_text(got[0], "result", "turnId"), inner_text(got[3], "params", "approvalId")};
  EXPECT_TRUE(is_made_id(t.turn_id, "up-turn-")) << t.turn_id;
  EXPECT_TRUE(is_made_id(t.approval_id, "appr-")) << t.approval_id;
  std::vector<std::string> want = plain_turn(request_id, thread_id);
  // With the read ids filled in, the expected lines must match the output byte for byte, which
  // also checks that each id appears everywhere it belongs.
  for (std::string& line : want) line = fill(line, {{"T", t.turn_id}, {"A", t.approval_id}});
  EXPECT_EQ(got, want);
  return t;
}

// Two initialize requests get the same fixed answer, with each id echoed, from 0 up to 2^64-1.
// Each thread/start makes a fresh thread id. thread/resume echoes the given thread id and ignores
// extra params, and a request without "jsonrpc" is still answered.
TEST(MockRuntime, HandshakeAnswersAndEchoedIds) {
  const ChildOutcome r = run_mock(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"host"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"initialize"})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"thread/start","params":{"cwd":"/x"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"thread/resume","params":{"threadId":"kept \u00fc as-is","x":1}})"
      "\n"
      R"({"id":7,"method":"thread/start"})"
      "\n");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const auto lines = split_lines(r.out);
  // One line per request, in request order.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const std::string init =
      R"("result":{"protocolVersion":"0.1.0","serverInfo":{"name":"mirkel-mock-app-server","version":"0.1.0"},)"
      R"("capabilities":{"experimentalApi":false}}})";
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":0,)" + init);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":18446744073709551615,)" + init);
  const std::string t1 = inner_text(lines[2], "result", "threadId");
  const std::string t2 = inner_text(lines[4], "result", "threadId");
  EXPECT_TRUE(is_made_id(t1, "up-thread-")) << t1;
  EXPECT_TRUE(is_made_id(t2, "up-thread-")) << t2;
  EXPECT_NE(t1, t2);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":5,"result":{"threadId":")" + t1 + "\"}}");
  EXPECT_EQ(lines[3], "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{\"threadId\":\"kept \xc3\xbc as-is\"}}");
}

// None of these lines is answered and none of them fails: blank or whitespace-only lines, Unicode
// spaces included; notifications; responses; unknown or wrongly cased methods; a null method; null
// jsonrpc, id and params; and duplicated unknown members.
TEST(MockRuntime, LinesWithoutAKnownMethodWriteNothing) {
  const ChildOutcome r = run_mock(
      "\n"
      "   \t \r\n"
      "\xc2\xa0\xe3\x80\x80\n"  // no-break space and ideographic space only
      R"({"jsonrpc":"2.0","method":"initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"result":{"decision":"accept"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"no"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"turn/steer","params":{"turnId":"x"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"Initialize"})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"method":null})"
      "\n"
      R"({"jsonrpc":null,"id":null,"method":"thread/unsubscribe","params":null})"
      "\n"
      R"({"id":9,"method":"thread/turns/list","unknown":1,"unknown":2})"
      "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// A CR LF ending, Unicode spaces around the object and a final line without its line feed do not
// change the request.
TEST(MockRuntime, LineEndingsAndUnicodeSpaceAroundARequest) {
  const ChildOutcome r = run_mock(
      R"({"id":1,"method":"turn/interrupt"})"
      "\r\n"
      "\xe2\x80\x83" R"({"id":2,"method":"turn/interrupt"})" "\xe3\x80\x80\n"
      R"({"id":3,"method":"turn/interrupt"})");  // the last line may lack its line feed
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::string want;
  for (const char* id : {"1", "2", "3"})
    want += ok_line(id) + "\n" + R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"","outcome":"cancelled"}})" + "\n";
  EXPECT_EQ(r.out, want);
}

TEST(MockRuntime, PlainTurnStartWritesFourLinesAndEndOfInputIsSilent) {
  // Driven line by line, so each output can be read back before the next request is sent.
  Child mock(kMock);
  ASSERT_TRUE(mock.started());
  const Turn t = start_turn(mock, "3", "thread-a");
  const ChildOutcome r = mock.finish();
  // Input ended with the turn still waiting: nothing more, and success.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The outcome's stdout holds the whole transcript, lines already taken with read_line included,
  // so four lines means nothing followed the turn.
  EXPECT_EQ(split_lines(r.out).size(), 4u) << r.out;
  // The substrings drop the "up-turn-" and "appr-" prefixes, so this checks that the two ids use
  // different UUIDs.
  EXPECT_NE(t.turn_id.substr(8), t.approval_id.substr(5));
}

// Params that are not an object, a thread id that is not a string or is duplicated, and a cwd that
// is not a string still start a turn. Its thread id is empty.
TEST(MockRuntime, UnreadableTurnParamsGiveTheDefaults) {
  const char* const params[] = {"5", R"(["t",null])", R"({"threadId":7})", R"({"threadId":"a","threadId":"b"})",
                                R"({"threadId":null})", R"({"cwd":3,"threadId":"a"})"};
  for (const char* p : params) {
    SCOPED_TRACE(p);
    const ChildOutcome r = run_mock(std::string(R"({"id":1,"method":"turn/start","params":)") + p + "}\n");
    EXPECT_EQ(r.exit_code, 0);
    const auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    std::vector<std::string> want = plain_turn("1", "");
    for (std::string& line : want)
      line = fill(line, {{"T", inner_text(lines[0], "result", "turnId")}, {"A", inner_text(lines[3], "params", "approvalId")}});
    EXPECT_EQ(lines, want);
  }
}

// Resolving with an id but no decision gives eight lines: the four of the turn, the result, and
// the three completion lines.
TEST(MockRuntime, ResolveWithoutDecisionApproves) {
  Child mock(kMock);
  const Turn t = start_turn(mock, "1", "th");
  mock.send(R"({"jsonrpc":"2.0","id":2,"method":"approval/resolve","params":{"approvalId":")" + t.approval_id + "\"}}\n");
  const ChildOutcome r = mock.finish();
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  std::string tail;
  // The tail starts after the four lines already checked by start_turn.
  for (std::size_t i = 4; i < lines.size(); ++i) tail += lines[i] + "\n";
  EXPECT_EQ(tail, ok_line("2") + "\n" + completion_lines("th", t.turn_id));
}

// Only the exact strings "deny" and "cancel_turn" deny. The match is case-sensitive, so "Deny"
// approves, and an empty decision or "cancel" approves too.
TEST(MockRuntime, EveryOtherDecisionApprovesButDenyAndCancelTurnDeny) {
  struct Case {
    const char* extra;  // members after approvalId
    bool approves;
  };
  const Case cases[] = {
      {R"(,"decision":"deny")", false},      {R"(,"decision":"cancel_turn")", false},
      {R"(,"decision":"allow_once")", true}, {R"(,"decision":"")", true},
      {R"(,"decision":"Deny")", true},       {R"(,"decision":"cancel")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Child mock(kMock);
    const Turn t = start_turn(mock, "1", "th");
    mock.send(resolve_request(t.approval_id, c.extra));  // no id: no result line
    // A second answer finds no turn left: only its result.
    mock.send(R"({"id":3,"method":"approval/resolve","params":{"approvalId":")" + t.approval_id + "\"}}\n");
    const ChildOutcome r = mock.finish();
    EXPECT_EQ(r.exit_code, 0);
    std::string want;
    for (const std::string& line : plain_turn("1", "th")) want += fill(line, {{"T", t.turn_id}, {"A", t.approval_id}}) + "\n";
    if (c.approves)
      want += completion_lines("th", t.turn_id);
    else
      want += R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":")" + t.turn_id + R"(","outcome":"denied"}})" "\n";
    want += ok_line("3") + "\n";
    EXPECT_EQ(r.out, want);
  }
}

// A second turn/start replaces the waiting turn. Resolving the first turn's approval then fails
// the second turn with a mismatch, after the result for the request.
TEST(MockRuntime, ResolvingAReplacedTurnsApprovalIsAMismatch) {
  Child mock(kMock);
  const Turn first = start_turn(mock, "1", "th");
  const Turn second = start_turn(mock, "2", "th");
  mock.send(R"({"id":3,"method":"approval/resolve","params":{"approvalId":")" + first.approval_id +
            R"(","decision":"allow_once"}})" "\n");
  EXPECT_EQ(mock.read_line(), ok_line("3"));
  EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","method":"turn/failed","params":{"code":"approval_mismatch",)"
                              R"("safeMessage":"approval id did not match","turnId":")" +
                                  second.turn_id + "\"}}");
  // The mismatch dropped the turn: an interrupt finds nothing pending.
  mock.send(R"({"method":"turn/interrupt"})" "\n");
  EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"","outcome":"cancelled"}})");
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockRuntime, InterruptWithoutIdOrParamsAndNothingPendingWritesOneLine) {
  const ChildOutcome r = run_mock(R"({"jsonrpc":"2.0","method":"turn/interrupt"})" "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"","outcome":"cancelled"}})" "\n");
}

// While a turn is pending, the interrupt reports that turn's id rather than the one in its params,
// and the turn is then cleared.
TEST(MockRuntime, InterruptReportsThePendingTurnAndDropsIt) {
  Child mock(kMock);
  const Turn t = start_turn(mock, "1", "th");
  mock.send(R"({"id":2,"method":"turn/interrupt","params":{"turnId":"another"}})" "\n");
  EXPECT_EQ(mock.read_line(), ok_line("2"));
  EXPECT_EQ(mock.read_line(),
            R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":")" + t.turn_id + R"(","outcome":"cancelled"}})");
  // Nothing pending now: the params' turn id is reported, and unreadable
  // params fall back to the empty one.
  mock.send(R"({"method":"turn/interrupt","params":{"turnId":"given","x":[]}})" "\n");
  EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"given","outcome":"cancelled"}})");
  mock.send(R"({"method":"turn/interrupt","params":{"turnId":5}})" "\n");
  EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"","outcome":"cancelled"}})");
  // The interrupted turn's approval finds no turn: nothing more is written.
  mock.send(resolve_request(t.approval_id));
  const ChildOutcome r = mock.finish();
  EXPECT_EQ(r.exit_code, 0);
  // The count is eight: the four turn lines, the result, and the three interrupt completions. The
  // late resolve added nothing.
  EXPECT_EQ(split_lines(r.out).size(), 8u) << r.out;
}

// With no turn waiting, a resolve with an id writes only its result and one without an id writes
// nothing. The next line read being the result for id 1, and start_turn then reading exactly its
// four lines, shows this.
TEST(MockRuntime, ResolveWithNothingToResolve) {
  Child mock(kMock);
  // No turn: a result when asked for one, nothing else.
  mock.send(R"({"id":1,"method":"approval/resolve","params":{"approvalId":"appr-x","decision":"deny"}})" "\n");
  mock.send(resolve_request("appr-y"));
  EXPECT_EQ(mock.read_line(), ok_line("1"));
  const Turn t = start_turn(mock, "2", "th");
  // The stale fixture's approval never touches the waiting turn.
  mock.send(R"({"id":3,"method":"approval/resolve","params":{"approvalId":"stale-fixture-approval","decision":"deny"}})" "\n");
  EXPECT_EQ(mock.read_line(), ok_line("3"));
  mock.send(resolve_request(t.approval_id));
  const ChildOutcome r = mock.finish();
  EXPECT_EQ(r.exit_code, 0);
  // The real approval still completes the turn, so the transcript ends with the three completion
  // lines.
  EXPECT_EQ(r.out.substr(r.out.size() - completion_lines("th", t.turn_id).size()), completion_lines("th", t.turn_id));
}

// Each line makes the mock exit with code 1, write one message and answer nothing. Bad requests
// are: requests needing an id without one; an id that is not a plain non-negative integer up to
// 2^64-1 (even -0, 1.0 or 1e2); a duplicated id, method, params or approvalId; a non-string
// jsonrpc or method; trailing text; a non-object; bad thread/resume or approval/resolve params.
// Malformed UTF-8, including an encoded surrogate, is reported as a stdio failure instead.
TEST(MockRuntime, FailuresEndTheDialogue) {
  struct Case {
    std::string line;
    std::string_view err;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"initialize"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":"1","method":"initialize"})", kInvalidRequest},
      {R"({"id":-1,"method":"initialize"})", kInvalidRequest},
      {R"({"id":-0,"method":"initialize"})", kInvalidRequest},
      {R"({"id":1.0,"method":"initialize"})", kInvalidRequest},
      {R"({"id":1e2,"method":"initialize"})", kInvalidRequest},
      {R"({"id":18446744073709551616,"method":"initialize"})", kInvalidRequest},
      {R"({"id":1,"id":2,"method":"initialize"})", kInvalidRequest},
      {R"({"id":1,"method":"initialize","method":"initialize"})", kInvalidRequest},
      {R"({"id":1,"method":"x","params":1,"params":2})", kInvalidRequest},
      {R"({"jsonrpc":2,"id":1,"method":"initialize"})", kInvalidRequest},
      {R"({"id":1,"method":5})", kInvalidRequest},
      {R"({"id":1,"method":"initialize"} x)", kInvalidRequest},
      {R"({"id":1,"method":"initialize"}{})", kInvalidRequest},
      {"not json", kInvalidRequest},
      {"[1]", kInvalidRequest},
      {"\x01{}", kInvalidRequest},
      {R"({"method":"thread/start"})", kInvalidRequest},
      {R"({"method":"turn/start","params":{}})", kInvalidRequest},
      {R"({"method":"thread/resume","params":{"threadId":"t"}})", kInvalidRequest},
      {R"({"id":1,"method":"thread/resume"})", kInvalidRequest},
      {R"({"id":1,"method":"thread/resume","params":null})", kInvalidRequest},
      {R"({"id":1,"method":"thread/resume","params":{}})", kInvalidRequest},
      {R"({"id":1,"method":"thread/resume","params":{"threadId":5}})", kInvalidRequest},
      {R"({"id":1,"method":"thread/resume","params":["t"]})", kInvalidRequest},
      {R"({"id":1,"method":"approval/resolve"})", kInvalidRequest},
      {R"({"method":"approval/resolve","params":{"decision":"deny"}})", kInvalidRequest},
      {R"({"method":"approval/resolve","params":{"approvalId":null}})", kInvalidRequest},
      {R"({"method":"approval/resolve","params":{"approvalId":"a","decision":5}})", kInvalidRequest},
      {R"({"method":"approval/resolve","params":{"approvalId":"a","approvalId":"a"}})", kInvalidRequest},
      {R"({"method":"approval/resolve","params":"a"})", kInvalidRequest},
      {"{\"id\":1,\"method\":\"initialize\",\"x\":\"\xff\"}", kStdioFailed},
      {"{\"id\":1,\"method\":\"initialize\",\"x\":\"\xc3\"}", kStdioFailed},
      {"{\"id\":1,\"method\":\"initialize\",\"x\":\"\xed\xa0\x80\"}", kStdioFailed},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Nothing after the failing line is read: the valid request never gets its answer.
    const ChildOutcome r = run_mock(c.line + "\n" + R"({"id":9,"method":"initialize"})" "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The interrupt's two lines are already on stdout when the next line, an initialize without an id,
// fails. They stay there and the failure message goes to stderr.
TEST(MockRuntime, OutputWrittenBeforeAFailureStays) {
  const ChildOutcome r = run_mock(R"({"id":1,"method":"turn/interrupt"})" "\n" R"({"method":"initialize"})" "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kInvalidRequest);
  EXPECT_EQ(split_lines(r.out).size(), 2u);
}

TEST(MockRuntime, WritingToAClosedOutputFails) {
  Child mock(kMock);
  // The test's side of the mock's stdout is closed first, so the answer to the initialize cannot
  // be delivered.
  mock.close_stdout();
  mock.send(R"({"id":1,"method":"initialize"})" "\n");
  const ChildOutcome r = mock.finish();
  // A signal number of 0 shows the mock ended through its own exit path, reporting the write
  // failure, rather than being killed by a signal.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kStdioFailed);
}

// One initialize line of exactly `size` bytes, the line feed included when
// `with_lf`.
std::string sized_line(std::size_t size, bool with_lf, char fill_byte = 'a') {
  // `size` must be at least the length of head plus tail, otherwise the unsigned subtraction
  // wraps.
  const std::string head = R"({"id":1,"method":"initialize","params":")";
  const std::string tail = with_lf ? "\"}\n" : "\"}";
  return head + std::string(size - head.size() - tail.size(), fill_byte) + tail;
}

TEST(MockRuntime, LineLengthLimit) {
  struct Case {
    const char* name;
    std::string input;
    int exit_code;
    std::string_view err;
  };
  // The 0xFF byte lies well inside the first kMaxLine bytes. The expected stdio failure shows it
  // is reported before the line is found to be too long.
  std::string bad_utf8 = sized_line(2 * kMaxLine, true);
  bad_utf8[100] = '\xff';
  // A whole three-byte character whose first two bytes are the last ones read.
  std::string truncated_char = sized_line(kMaxLine + 10, true);
  // The three bytes encode U+3000. The line is over the limit, and the expected invalid-request
  // error shows the character cut at the limit is not taken for malformed UTF-8.
  truncated_char.replace(kMaxLine - 1, 3, "\xe3\x80\x80");
  const Case cases[] = {
      {"limit with line feed", sized_line(kMaxLine, true), 0, ""},
      {"limit at end of input", sized_line(kMaxLine, false), 0, ""},
      {"one over with line feed", sized_line(kMaxLine + 1, true), 1, kInvalidRequest},
      {"one over at end of input", sized_line(kMaxLine + 1, false), 1, kInvalidRequest},
      {"far over", sized_line(3 * kMaxLine, true), 1, kInvalidRequest},
      {"far over with bad UTF-8 early", bad_utf8, 1, kStdioFailed},
      {"one over, character cut at the limit", truncated_char, 1, kInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutcome r = run_mock(c.input);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    // A line within the limit gets exactly one answer line; a failing one gets none.
    EXPECT_EQ(split_lines(r.out).size(), c.exit_code == 0 ? 1u : 0u);
  }
}

}  // namespace
