// The mock runtime, driven as the runtime adapter drives it: the built
// executable in `--mock-app-server` mode, spoken to over its standard streams.
// Its transcripts are compared byte for byte, with the ids it makes put into
// the expected lines after their form has been checked.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "zark/json.hpp"

namespace {

using test_support::Child;
using test_support::ChildOutcome;
using test_support::split_lines;

// Runs the host executable in its mock runtime mode and checks the JSON-RPC lines it writes to
// standard output for the requests written to its standard input. One-shot cases pass all their
// input to run_mock and inspect the finished process. Dialogues use a Child to send lines and read
// the answers as they come. Ids the mock generates are pulled out of its lines with inner_text,
// checked by is_made_id, and filled into expected templates by fill, so whole lines can be
// compared exactly. The fixture tests further down choose behaviours by words in a turn's input
// and give the file-writing ones a fresh temporary folder.
const std::vector<std::string> kMock = {MIRKEL_HOST_EXE, "--mock-app-server"};
// The whole of standard error when the mock stops on an input line it refuses; the tests expect
// exit code 1 with it.
constexpr std::string_view kInvalidRequest = "mock runtime failed: request was not valid JSON-RPC\n";
// The whole of standard error when reading or writing the standard streams fails; input bytes that
// are not valid UTF-8 end the same way.
constexpr std::string_view kStdioFailed = "mock runtime failed: stdio failed\n";
// The longest accepted input line in bytes, counting its line feed when it has one. A
// 1,048,576-byte line passes with or without a line feed, while 1,048,577 bytes fails either way.
constexpr std::size_t kMaxLine = 1'048'576;

ChildOutcome run_mock(std::string_view input) { return test_support::run_child(kMock, input); }

// Replaces every {NAME} in `text` by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& vars) {
  // Variables are applied in the map's key order. A token with no entry stays as it is, which lets
  // a template be filled in stages.
  for (const auto& [name, value] : vars) {
    const std::string token = "{" + name + "}";
    // The search resumes after the inserted value, so a value containing its own token is not
    // expanded again. For example, filling "{T}/{T}" with T="x" finds 0, then 2, giving "x/x".
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  }
  return text;
}

// `prefix` followed by a lowercase hyphenated UUID version 7.
bool is_made_id(std::string_view id, std::string_view prefix) {
  // The length must be the prefix plus 36 characters; with "appr-" that is 41.
  if (id.size() != prefix.size() + 36 || id.substr(0, prefix.size()) != prefix) return false;
  const std::string_view uuid = id.substr(prefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    // Dashes sit at offsets 8, 13, 18 and 23 of the 36 characters; every other character must be a
    // digit or a lowercase hex letter.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Offset 14 is the version digit and offset 19 the variant digit, which for a version 7 UUID is
  // one of 8, 9, a or b.
  return uuid[14] == '7' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

// The text member `key` inside the member `outer` ("result" or "params") of
// one written line; empty when there is none.
std::string inner_text(const std::string& line, std::string_view outer, std::string_view key) {
  // Empty for a line that does not parse, a missing outer or key, or a non-string value, so a bad
  // line shows up later as a failed comparison rather than a crash.
  auto doc = zark::json::parse(line);
  if (!doc) return {};
  const zark::json::Node* o = doc->find(outer);
  const zark::json::Node* v = o ? o->find(key) : nullptr;
  return v && v->is_string() ? std::string(v->text()) : std::string();
}

// The four lines of a plain turn/start, ids left as {T} and {A}.
std::vector<std::string> plain_turn(std::string_view request_id, std::string_view thread_id) {
  // Only ID and TH are filled here. {T} and {A} stay for the caller, which learns them from the
  // mock's own lines.
  const std::map<std::string, std::string> vars = {{"ID", std::string(request_id)}, {"TH", std::string(thread_id)}};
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

// The three lines after an approved plain turn: a further delta, the completed message joining
// both texts, and turn/completed. Each ends in a line feed, so the result can be compared with the
// tail of a transcript.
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

// id is inserted as raw JSON text, so callers pass "3" and not a quoted string.
std::string ok_line(std::string_view id) { return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"ok":true}})"; }

std::string turn_start_request(std::string_view id, std::string_view thread_id) {
  // threadId is inserted without escaping, so it must be plain text; fixture_turn_request is the
  // escaping variant.
  return fill(R"({"jsonrpc":"2.0","id":{ID},"method":"turn/start","params":{"threadId":"{TH}",)"
              R"("input":[{"type":"text","text":"do the thing"}],"cwd":"/tmp"}})"
              "\n",
              {{"ID", std::string(id)}, {"TH", std::string(thread_id)}});
}

// The request has no id, so the mock writes no result line for it. extra is inserted raw after
// approvalId and must start with a comma.
std::string resolve_request(std::string_view approval_id, std::string_view extra = {}) {
  return R"({"jsonrpc":"2.0","method":"approval/resolve","params":{"approvalId":")" + std::string(approval_id) +
         "\"" + std::string(extra) + "}}\n";
}

// The two ids a started turn is given, read back from its first and fourth lines.
struct Turn {
  std::string turn_id;
  std::string approval_id;
};

// Starts a plain turn on a running mock and checks its four lines.
Turn start_turn(Child& mock, std::string_view request_id, std::string_view thread_id) {
  mock.send(turn_start_request(request_id, thread_id));
  std::vector<std::string> got;
  // A missing line becomes "<no line>", so the indexing below stays valid and the comparison fails
  // instead.
  for (int i = 0; i < 4; ++i) got.push_back(mock.read_line().value_or("<no line>"));
  Turn t{inner_text(got[0], "result", "turnId"), inner_text(got[3], "params", "approvalId")};
  // Forms are checked before filling, so a malformed id is reported on its own rather than only as
  // a line mismatch.
  EXPECT_TRUE(is_made_id(t.turn_id, "up-turn-")) << t.turn_id;
  EXPECT_TRUE(is_made_id(t.approval_id, "appr-")) << t.approval_id;
  std::vector<std::string> want = plain_turn(request_id, thread_id);
  for (std::string& line : want) line = fill(line, {{"T", t.turn_id}, {"A", t.approval_id}});
  EXPECT_EQ(got, want);
  return t;
}

TEST(MockRuntime, HandshakeAnswersAndEchoedIds) {
  // Ids 0 and 18446744073709551615, the largest unsigned 64-bit value, are echoed unchanged. The
  // last request has no jsonrpc member and is still answered.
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
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const std::string init =
      R"("result":{"protocolVersion":"0.1.0","serverInfo":{"name":"mirkel-mock-app-server","version":"0.1.0"},)"
      R"("capabilities":{"experimentalApi":false}}})";
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":0,)" + init);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":18446744073709551615,)" + init);
  // Each thread/start makes a new thread id, as the inequality below checks.
  const std::string t1 = inner_text(lines[2], "result", "threadId");
  const std::string t2 = inner_text(lines[4], "result", "threadId");
  EXPECT_TRUE(is_made_id(t1, "up-thread-")) << t1;
  EXPECT_TRUE(is_made_id(t2, "up-thread-")) << t2;
  EXPECT_NE(t1, t2);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":5,"result":{"threadId":")" + t1 + "\"}}");
  // thread/resume echoes the given thread id. The escaped character comes back as raw UTF-8 bytes,
  // and the extra member x is ignored.
  EXPECT_EQ(lines[3], "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{\"threadId\":\"kept \xc3\xbc as-is\"}}");
}

TEST(MockRuntime, LinesWithoutAKnownMethodWriteNothing) {
  // Blank and whitespace-only lines, notifications, responses, a method in other case, a null
  // method and unknown methods all pass without output or failure. A null jsonrpc, id or params is
  // tolerated here, whereas FailuresEndTheDialogue shows that a numeric jsonrpc or method is
  // refused.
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
      R"({"jsonrpc":"2.0","id":7,"method":"Initialize"})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"method":null})"
      "\n"
      R"({"jsonrpc":null,"id":null,"method":"thread/unsubscribe","params":null})"
      "\n"
      R"({"id":9,"method":"thread/turns/list","unknown":1,"other":2})"
      "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(MockRuntime, LineEndingsAndUnicodeSpaceAroundARequest) {
  // A carriage return before the line feed and the Unicode space around the object are trimmed
  // away before parsing.
  const ChildOutcome r = run_mock(
      R"({"id":1,"method":"turn/interrupt"})"
      "\r\n"
      "\xe2\x80\x83" R"({"id":2,"method":"turn/interrupt"})" "\xe3\x80\x80\n"
      R"({"id":3,"method":"turn/interrupt"})");  // the last line may lack its line feed
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::string want;
  // Each interrupt with an id gets its result, then a cancelled turn/completed with an empty
  // turnId because no turn is pending.
  for (const char* id : {"1", "2", "3"})
    want += ok_line(id) + "\n" + R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"","outcome":"cancelled"}})" + "\n";
  EXPECT_EQ(r.out, want);
}

TEST(MockRuntime, PlainTurnStartWritesFourLinesAndEndOfInputIsSilent) {
  // A Child keeps the mock running, so the turn's lines can be read before input ends.
  Child mock(kMock);
  ASSERT_TRUE(mock.started());
  const Turn t = start_turn(mock, "3", "thread-a");
  const ChildOutcome r = mock.finish();
  // Input ended with the turn still waiting: nothing more, and success.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(split_lines(r.out).size(), 4u) << r.out;
  // Stripping "up-turn-" (8 characters) and "appr-" (5) leaves the two UUIDs. They differ, so the
  // approval id is made separately from the turn id.
  EXPECT_NE(t.turn_id.substr(8), t.approval_id.substr(5));
}

TEST(MockRuntime, UnreadableTurnParamsGiveTheDefaults) {
  // Each params value is unreadable in its own way: not an object, a non-string threadId, a
  // repeated threadId, a null one, or a non-string cwd. None of them fails the request; each turn
  // runs with an empty thread id, so a bad cwd discards a good threadId as well.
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

TEST(MockRuntime, ResolveWithoutDecisionApproves) {
  Child mock(kMock);
  const Turn t = start_turn(mock, "1", "th");
  mock.send(R"({"jsonrpc":"2.0","id":2,"method":"approval/resolve","params":{"approvalId":")" + t.approval_id + "\"}}\n");
  const ChildOutcome r = mock.finish();
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = split_lines(r.out);
  // Four turn lines, the result for id 2, and three completion lines.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  std::string tail;
  for (std::size_t i = 4; i < lines.size(); ++i) tail += lines[i] + "\n";
  EXPECT_EQ(tail, ok_line("2") + "\n" + completion_lines("th", t.turn_id));
}

TEST(MockRuntime, EveryOtherDecisionApprovesButDenyAndCancelTurnDeny) {
  struct Case {
    const char* extra;  // members after approvalId
    bool approves;
  };
  // Only the exact words deny and cancel_turn refuse. An empty, differently cased or unknown
  // decision approves.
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

TEST(MockRuntime, ResolvingAReplacedTurnsApprovalIsAMismatch) {
  Child mock(kMock);
  const Turn first = start_turn(mock, "1", "th");
  // Starting a second turn replaces the waiting first one, so the first one's approval no longer
  // matches.
  const Turn second = start_turn(mock, "2", "th");
  mock.send(R"({"id":3,"method":"approval/resolve","params":{"approvalId":")" + first.approval_id +
            R"(","decision":"allow_once"}})" "\n");
  // The result comes first, then the failure naming the turn that was waiting.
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

TEST(MockRuntime, InterruptReportsThePendingTurnAndDropsIt) {
  Child mock(kMock);
  const Turn t = start_turn(mock, "1", "th");
  // The pending turn's own id is reported, not the one given in the params.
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
  // Four turn lines, the ok and cancelled lines, and two later cancelled lines make eight; the
  // final resolve added nothing.
  EXPECT_EQ(split_lines(r.out).size(), 8u) << r.out;
}

// The host lets go of a thread before it opens it again, and may steer the
// turn that waits for its approval: every such request with an id is
// answered with an empty result, whatever its params (for a steer: nothing
// confirmed), and the waiting turn is left as it was. Without an id, nothing
// is written.
TEST(MockRuntime, UnsubscribeAndSteerAreAnsweredAndTheWaitingTurnStays) {
  for (const std::string method : {"thread/unsubscribe", "turn/steer"}) {
    SCOPED_TRACE(method);
    Child mock(kMock);
    const Turn t = start_turn(mock, "1", "th");
    mock.send(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"threadId":"th"}})" "\n");
    const std::string requests[] = {
        R"({"jsonrpc":"2.0","id":2,"method":")" + method + R"(","params":{"threadId":"th","expectedTurnId":")" +
            t.turn_id + R"(","input":[{"text":"more","type":"text"}]}})",
        R"({"jsonrpc":"2.0","id":3,"method":")" + method + R"("})",
        R"({"id":4,"method":")" + method + R"(","params":5})",
    };
    for (const std::string& request : requests) mock.send(request + "\n");
    for (const char* id : {"2", "3", "4"})
      EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{}})");
    mock.send(resolve_request(t.approval_id));
    const ChildOutcome r = mock.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::string tail = completion_lines("th", t.turn_id);
    // Four turn lines, three empty results, and the three completion lines after the approval; the
    // id-less first request adds none.
    EXPECT_EQ(split_lines(r.out).size(), 4u + 3u + 3u) << r.out;
    ASSERT_GE(r.out.size(), tail.size());
    // The transcript ends with the completion, so the turn was still waiting after all those
    // requests.
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  }
}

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
  // The turn completes as usual, so the stale id's deny left it untouched.
  EXPECT_EQ(r.out.substr(r.out.size() - completion_lines("th", t.turn_id).size()), completion_lines("th", t.turn_id));
}

TEST(MockRuntime, FailuresEndTheDialogue) {
  struct Case {
    std::string line;
    std::string_view err;
  };
  // Grouped, these cases are: an id that is missing where one is needed (thread/start, turn/start,
  // thread/resume), or that is not an unsigned integer without sign, fraction or exponent and at
  // most 18446744073709551615; any repeated top-level member; a non-string jsonrpc or method; text
  // after the object, or a line that is not an object; thread/resume without a params object
  // holding a string threadId; and approval/resolve without one string approvalId or with a
  // non-string decision. Bytes that are not valid UTF-8 give the stdio failure instead.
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
      // A member the mock never reads is still one member too many when repeated.
      {R"({"id":1,"result":{},"result":{}})", kInvalidRequest},
      {R"({"id":1,"method":"initialize","error":1,"error":1})", kInvalidRequest},
      {R"({"id":1,"method":"initialize","x":1,"y":2,"x":3})", kInvalidRequest},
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
    // A failure means exit code 1, exactly one message on standard error, and nothing on standard
    // output.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(MockRuntime, OutputWrittenBeforeAFailureStays) {
  // The interrupt's two lines are written before the id-less initialize fails.
  const ChildOutcome r = run_mock(R"({"id":1,"method":"turn/interrupt"})" "\n" R"({"method":"initialize"})" "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kInvalidRequest);
  EXPECT_EQ(split_lines(r.out).size(), 2u);
}

TEST(MockRuntime, WritingToAClosedOutputFails) {
  Child mock(kMock);
  // The mock's standard output is closed before it writes, so its first answer cannot be
  // delivered.
  mock.close_stdout();
  mock.send(R"({"id":1,"method":"initialize"})" "\n");
  const ChildOutcome r = mock.finish();
  // term_signal 0 means the mock exited by itself and reported the failed write, rather than being
  // ended by a signal such as SIGPIPE.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kStdioFailed);
}

// One initialize line of exactly `size` bytes, the line feed included when
// `with_lf`.
std::string sized_line(std::size_t size, bool with_lf, char fill_byte = 'a') {
  // The head is 40 bytes and the tail 3 with a line feed or 2 without; for example,
  // sized_line(100, true) pads with 57 bytes. size must cover head and tail.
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
  std::string bad_utf8 = sized_line(2 * kMaxLine, true);
  // The bad byte at offset 100 lies well inside the limit, so it is met and reported as a stdio
  // failure before the line's length is.
  bad_utf8[100] = '\xff';
  // A whole three-byte character whose first two bytes are the last ones read.
  std::string truncated_char = sized_line(kMaxLine + 10, true);
  // Offsets kMaxLine-1 through kMaxLine+1 hold the character, so the line is valid UTF-8
  // throughout and still too long. The cut character must not be taken for bad UTF-8.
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
    // A passing run answers its one initialize; a failing one writes nothing.
    EXPECT_EQ(split_lines(r.out).size(), c.exit_code == 0 ? 1u : 0u);
  }
}

// ------------------------------------------------------------ fixtures
//
// Contract fixtures are chosen by words in the turn input. Their transcripts
// are compared byte for byte too; the fixture files are written into a fresh
// temporary folder.

namespace fs = std::filesystem;

// Owns a fresh folder made by mkdtemp, which replaces the XXXXXX with a unique suffix. path()
// stays empty if creation failed. On destruction the folder and everything in it are removed, with
// errors ignored. Copying is deleted so that only one owner removes it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mock-fixtures-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// None for anything but a regular file: a FIFO must not block the test.
std::optional<std::string> read_file(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view content) {
  // Truncates any existing file. The stream is a temporary that closes at the end of the
  // statement, so the content is on disk before the mock is sent anything.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The two files that the file-recovery fixture writes under the turn's cwd.
constexpr std::string_view kFileA = "recovery-contract-a.txt";
constexpr std::string_view kFileB = "recovery-contract-b.txt";

// A turn/start line; `input` is raw JSON, `cwd` is left out when none.
std::string fixture_turn_request(std::string_view id, std::string_view thread_id, std::string_view input,
                                 const std::optional<std::string>& cwd = std::nullopt) {
  // threadId and cwd go through to_text, so they are escaped as JSON strings. input is spliced in
  // raw, so tests can send any JSON shape.
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"turn/start","params":{"threadId":)" +
                     *zark::json::to_text(std::string(thread_id)) + R"(,"input":)" + std::string(input);
  if (cwd) line += R"(,"cwd":)" + *zark::json::to_text(*cwd);
  return line + "}}\n";
}

std::string text_input(std::string_view text) {
  return R"([{"type":"text","text":)" + *zark::json::to_text(std::string(text)) + "}]";
}

std::vector<std::string> read_lines(Child& mock, std::size_t n) {
  std::vector<std::string> lines;
  // A missing line becomes "<no line>", so the result always has n entries.
  for (std::size_t i = 0; i < n; ++i) lines.push_back(mock.read_line().value_or("<no line>"));
  return lines;
}

// The two file change entries for the fixture files under `dir` (as joined).
std::string change_entries(std::string_view dir) {
  std::string out = "[";
  for (std::string_view name : {kFileA, kFileB}) {
    // Every entry but the first gets a leading comma, which out.size() > 1 detects because out
    // starts as "[". dir is joined to each name as given, so callers pass it with a trailing
    // slash.
    if (out.size() > 1) out += ",";
    out += R"({"diff":"@@ -1 +1 @@\n-before\n+after\n","kind":{"type":"update"},"path":)" +
           *zark::json::to_text(std::string(dir) + std::string(name)) + "}";
  }
  return out + "]";
}

std::string file_change_request_line(std::string_view dir, std::string_view thread_id) {
  // {A} fills both approvalId and itemId; it is left for the caller together with {T}.
  return fill(R"({"jsonrpc":"2.0","method":"item/fileChange/requestApproval","params":{"approvalId":"{A}",)"
              R"("changes":{CH},"itemId":"{A}","threadId":"{TH}","turnId":"{T}"}})",
              {{"CH", change_entries(dir)}, {"TH", std::string(thread_id)}});
}

std::string file_completed_line(std::string_view dir, std::string_view thread_id, std::string_view resolved,
                                std::string_view turn_id) {
  // The completed item's id is the approval that was resolved.
  return fill(R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"changes":{CH},"id":"{R}",)"
              R"("status":"completed","type":"fileChange"},"threadId":"{TH}","turnId":"{T}"}})",
              {{"CH", change_entries(dir)}, {"R", std::string(resolved)}, {"TH", std::string(thread_id)},
               {"T", std::string(turn_id)}});
}

std::string approval_line(std::string_view thread_id, std::string_view turn_id, std::string_view approval_id,
                          std::string_view summary, std::string_view second_arg) {
  // The approval/requested form used for follow-up and queued approvals; unlike plain_turn's
  // fourth line, the summary and the second argv entry vary.
  return fill(R"({"jsonrpc":"2.0","method":"approval/requested","params":{"threadId":"{TH}","turnId":"{T}",)"
              R"("approvalId":"{A}","category":"command","risk":"medium","humanSummary":"{S}",)"
              R"("actionHash":"pending","argv":["echo","{ARG}"],"cwdAlias":"project"}})",
              {{"TH", std::string(thread_id)},
               {"T", std::string(turn_id)},
               {"A", std::string(approval_id)},
               {"S", std::string(summary)},
               {"ARG", std::string(second_arg)}});
}

std::string denied_line(std::string_view turn_id) {
  return R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":")" + std::string(turn_id) +
         R"(","outcome":"denied"}})";
}

std::vector<std::string> completion(std::string_view thread_id, std::string_view turn_id) {
  return split_lines(completion_lines(thread_id, turn_id));
}

// Writes a line that always gets exactly one answer, and checks that it is
// the next line: nothing else was written before it.
void expect_quiet(Child& mock) {
  // thread/resume with an id is always answered by echoing its thread id. If the mock had written
  // anything else first, that line would be read here instead and the check would fail.
  mock.send(R"({"id":77,"method":"thread/resume","params":{"threadId":"marker"}})" "\n");
  EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","id":77,"result":{"threadId":"marker"}})");
}

// Drops the prefix, leaving the UUID text that ApprovalQueue compares for creation order.
std::string uuid_of(std::string_view id, std::string_view prefix) { return std::string(id.substr(prefix.size())); }

TEST(MockFixtures, FileRecoveryFullTurn) {
  // The cwd given with and without a trailing slash names the same files.
  for (const bool trailing_slash : {false, true}) {
    SCOPED_TRACE(trailing_slash ? "trailing slash" : "plain");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // File a starts longer than the new content, so a write that did not truncate would leave a
    // tail behind.
    write_file(dir.file(kFileA), "before\nand a longer tail that must go\n");
    Child mock(kMock);
    mock.send(R"({"jsonrpc":"2.0","id":1,"method":"thread/start"})" "\n");
    const std::string thread_id = inner_text(mock.read_line().value_or(""), "result", "threadId");
    EXPECT_TRUE(is_made_id(thread_id, "up-thread-")) << thread_id;
    // 10 characters of "up-thread-" plus the 36 of the UUID.
    EXPECT_EQ(thread_id.size(), 46u);

    mock.send(fixture_turn_request("2", thread_id, text_input("please file-recovery-contract now"),
                                   dir.path() + (trailing_slash ? "/" : "")));
    auto got = read_lines(mock, 4);
    const std::string turn_id = inner_text(got[0], "result", "turnId");
    const std::string approval_id = inner_text(got[3], "params", "approvalId");
    EXPECT_TRUE(is_made_id(turn_id, "up-turn-")) << turn_id;
    EXPECT_TRUE(is_made_id(approval_id, "appr-")) << approval_id;
    // 8 + 36 for the turn, and 5 + 36 for the approval just below.
    EXPECT_EQ(turn_id.size(), 44u);
    EXPECT_EQ(approval_id.size(), 41u);
    const std::map<std::string, std::string> ids = {{"T", turn_id}, {"A", approval_id}};
    std::vector<std::string> want = plain_turn("2", thread_id);
    // Paths are reported under the cwd with exactly one slash after it, whichever form was sent.
    want[3] = file_change_request_line(dir.path() + "/", thread_id);
    for (std::string& line : want) line = fill(line, ids);
    EXPECT_EQ(got, want);
    // Nothing is touched before the approval.
    EXPECT_EQ(read_file(dir.file(kFileA)), "before\nand a longer tail that must go\n");
    EXPECT_FALSE(fs::exists(dir.file(kFileB)));

    mock.send(R"({"jsonrpc":"2.0","id":3,"method":"approval/resolve","params":{"approvalId":")" + approval_id +
              R"(","decision":"allow_once"}})" "\n");
    got = read_lines(mock, 5);
    want = {ok_line("3"), file_completed_line(dir.path() + "/", thread_id, approval_id, turn_id)};
    for (const std::string& line : completion(thread_id, turn_id)) want.push_back(line);
    EXPECT_EQ(got, want);
    const ChildOutcome r = mock.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file(kFileA)), "after\n");
    EXPECT_EQ(read_file(dir.file(kFileB)), "after\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(kFileB).c_str(), &st), 0);
    // 0022 masks the write bits for group and others; file b, created by the mock, has neither.
    EXPECT_EQ(st.st_mode & 0022, 0u);  // never writable by others
  }
}

TEST(MockFixtures, FileRecoveryPathsFromAnEmptyCwdAreTheBareNames) {
  Child mock(kMock);
  // An empty cwd is sent, which is not the same as leaving cwd out.
  mock.send(fixture_turn_request("1", "th", text_input("file-recovery-contract"), std::string()));
  const auto got = read_lines(mock, 4);
  EXPECT_EQ(got[3], fill(file_change_request_line("", "th"),
                         {{"T", inner_text(got[0], "result", "turnId")}, {"A", inner_text(got[3], "params", "approvalId")}}));
  // Not approved: the files would land in the test's own working directory.
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockFixtures, FileRecoveryWithoutCwdEndsTheMockAfterTheDelta) {
  // A missing cwd and a null cwd behave alike.
  for (const char* cwd_member : {"", R"(,"cwd":null)"}) {
    SCOPED_TRACE(cwd_member);
    const ChildOutcome r = run_mock(R"({"id":1,"method":"turn/start","params":{"threadId":"th","input":)" +
                                    text_input("file-recovery-contract") + cwd_member + "}}\n" +
                                    R"({"id":2,"method":"initialize"})" "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kInvalidRequest);
    const auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::vector<std::string> want = plain_turn("1", "th");
    // The approval line never comes. The turn writes its first three lines, the mock stops with
    // the invalid-request failure, and the initialize after it goes unanswered.
    want.pop_back();
    for (std::string& line : want) line = fill(line, {{"T", inner_text(lines[0], "result", "turnId")}});
    EXPECT_EQ(lines, want);
  }
}

TEST(MockFixtures, UnwritableFixtureFilesEndTheMockWithStdio) {
  struct Case {
    const char* name;
    std::string cwd_suffix;                            // appended to the temporary folder
    std::function<void(const TempDir&)> setup;
    std::optional<std::string> file_a;  // file a's content afterwards
    std::map<std::string, std::string> untouched;     // file name -> content it keeps
  };
  // Each case gives the folder something the mock must not write through or into, and each one
  // ends in the stdio failure right after the result for the approval.
  const Case cases[] = {
      {"missing folder", "/missing", [](const TempDir&) {}, std::nullopt, {}},
      {"symbolic link as file a", "",
       [](const TempDir& d) {
         write_file(d.file("target"), "target\n");
         fs::create_symlink(d.file("target"), d.file(kFileA));
       },
       std::nullopt, {{"target", "target\n"}}},
      {"symbolic link as file b, after file a was written", "",
       [](const TempDir& d) {
         write_file(d.file("target"), "target\n");
         fs::create_symlink(d.file("target"), d.file(kFileB));
       },
       "after\n", {{"target", "target\n"}}},
      {"dangling symbolic link", "",
       [](const TempDir& d) { fs::create_symlink(d.file("created"), d.file(kFileA)); }, std::nullopt, {}},
      {"folder as file a", "", [](const TempDir& d) { fs::create_directory(d.file(kFileA)); }, std::nullopt, {}},
      {"FIFO as file a", "", [](const TempDir& d) { ::mkfifo(d.file(kFileA).c_str(), 0600); }, std::nullopt, {}},
      // Without care the path would end at the NUL byte and name "victim".
      {"NUL byte in cwd", std::string("/victim\0", 8), [](const TempDir& d) { write_file(d.file("victim"), "keep\n"); },
       std::nullopt, {{"victim", "keep\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    Child mock(kMock);
    mock.send(fixture_turn_request("1", "th", text_input("file-recovery-contract"), dir.path() + c.cwd_suffix));
    const auto got = read_lines(mock, 4);
    const std::string approval_id = inner_text(got[3], "params", "approvalId");
    mock.send(R"({"id":2,"method":"approval/resolve","params":{"approvalId":")" + approval_id + "\"}}\n");
    mock.send(R"({"id":3,"method":"initialize"})" "\n");
    const ChildOutcome r = mock.finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kStdioFailed);
    // The result came first; no "item/completed" and nothing after it.
    EXPECT_EQ(r.out.substr(r.out.find(ok_line("2"))), ok_line("2") + "\n");
    if (c.file_a)
      EXPECT_EQ(read_file(dir.file(kFileA)), *c.file_a);
    else
      EXPECT_NE(read_file(dir.file(kFileA)), "after\n");
    EXPECT_NE(read_file(dir.file(kFileB)), "after\n");
    // "created" is where the dangling link points; the mock must not make it.
    EXPECT_FALSE(fs::exists(dir.file("created")));
    for (const auto& [name, content] : c.untouched) EXPECT_EQ(read_file(dir.file(name)), content) << name;
  }
}

TEST(MockFixtures, ApprovalRulesAskThreeFollowUps) {
  Child mock(kMock);
  mock.send(fixture_turn_request("1", "th", text_input("approval-rules-contract")));
  const auto got = read_lines(mock, 4);
  const std::string turn_id = inner_text(got[0], "result", "turnId");
  std::string approval_id = inner_text(got[3], "params", "approvalId");
  std::vector<std::string> want = plain_turn("1", "th");
  for (std::string& line : want) line = fill(line, {{"T", turn_id}, {"A", approval_id}});
  EXPECT_EQ(got, want);
  // Collects every approval id, so each follow-up can be checked as new.
  std::vector<std::string> seen = {approval_id};
  // Each allow_once gets one follow-up approval at once and no result line, because the resolve
  // has no id. The follow-ups' second argv entries run ok, changed, ok.
  for (const char* arg : {"ok", "changed", "ok"}) {
    SCOPED_TRACE(arg);
    mock.send(resolve_request(approval_id, R"(,"decision":"allow_once")"));
    const std::string line = mock.read_line().value_or("");
    approval_id = inner_text(line, "params", "approvalId");
    EXPECT_TRUE(is_made_id(approval_id, "appr-")) << approval_id;
    EXPECT_EQ(line, approval_line("th", turn_id, approval_id, "Run a project command", arg));
    for (const std::string& earlier : seen) EXPECT_NE(approval_id, earlier);
    seen.push_back(approval_id);
  }
  // An earlier follow-up's id no longer matches.
  mock.send(fixture_turn_request("2", "th", text_input("approval-rules-contract")));
  const auto second = read_lines(mock, 4);
  mock.send(resolve_request(inner_text(second[3], "params", "approvalId")));
  // Discards the follow-up line; the second turn now waits on that follow-up's id.
  mock.read_line();
  mock.send(resolve_request(seen[0]));
  EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","method":"turn/failed","params":{"code":"approval_mismatch",)"
                              R"("safeMessage":"approval id did not match","turnId":")" +
                                  inner_text(second[0], "result", "turnId") + "\"}}");
  // The fourth approval completes the turn.
  mock.send(fixture_turn_request("3", "th", text_input("approval-rules-contract")));
  const auto third = read_lines(mock, 4);
  const std::string third_turn = inner_text(third[0], "result", "turnId");
  approval_id = inner_text(third[3], "params", "approvalId");
  // Three approvals step through the follow-ups, each answer carrying the next id.
  for (int i = 0; i < 3; ++i) {
    mock.send(resolve_request(approval_id));
    approval_id = inner_text(mock.read_line().value_or(""), "params", "approvalId");
  }
  mock.send(resolve_request(approval_id));
  EXPECT_EQ(read_lines(mock, 3), completion("th", third_turn));
  expect_quiet(mock);
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockFixtures, ApprovalRulesFollowUpCanBeDenied) {
  Child mock(kMock);
  mock.send(fixture_turn_request("1", "th", text_input("approval-rules-contract")));
  const auto got = read_lines(mock, 4);
  const std::string turn_id = inner_text(got[0], "result", "turnId");
  mock.send(resolve_request(inner_text(got[3], "params", "approvalId")));
  const std::string follow_up = inner_text(mock.read_line().value_or(""), "params", "approvalId");
  // Denying a follow-up ends the turn just as denying the first approval does.
  mock.send(resolve_request(follow_up, R"(,"decision":"deny")"));
  EXPECT_EQ(mock.read_line(), denied_line(turn_id));
  mock.send(resolve_request(follow_up));  // the turn is gone
  expect_quiet(mock);
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockFixtures, ApprovalRulesWithFileRecoveryWriteTheFilesOnEveryApproval) {
  TempDir dir;
  Child mock(kMock);
  mock.send(fixture_turn_request("1", "th", text_input("file-recovery-contract approval-rules-contract"), dir.path()));
  const auto got = read_lines(mock, 4);
  const std::string turn_id = inner_text(got[0], "result", "turnId");
  std::string approval_id = inner_text(got[3], "params", "approvalId");
  EXPECT_EQ(got[3], fill(file_change_request_line(dir.path() + "/", "th"), {{"T", turn_id}, {"A", approval_id}}));
  // nullptr marks the fourth approval, after which the completion comes instead of another
  // follow-up.
  for (const char* arg : std::initializer_list<const char*>{"ok", "changed", "ok", nullptr}) {
    SCOPED_TRACE(arg ? arg : "completion");
    // Both files are reset before each approval, so reading "after\n" afterwards shows that this
    // approval wrote them again.
    write_file(dir.file(kFileA), "before\n");
    write_file(dir.file(kFileB), "before\n");
    // allow_session approves, like any decision other than deny or cancel_turn.
    mock.send(resolve_request(approval_id, R"(,"decision":"allow_session")"));
    EXPECT_EQ(mock.read_line(), file_completed_line(dir.path() + "/", "th", approval_id, turn_id));
    EXPECT_EQ(read_file(dir.file(kFileA)), "after\n");
    EXPECT_EQ(read_file(dir.file(kFileB)), "after\n");
    if (arg == nullptr) break;
    const std::string line = mock.read_line().value_or("");
    approval_id = inner_text(line, "params", "approvalId");
    EXPECT_EQ(line, approval_line("th", turn_id, approval_id, "Run a project command", arg));
  }
  EXPECT_EQ(read_lines(mock, 3), completion("th", turn_id));
  expect_quiet(mock);
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockFixtures, ApprovalQueueAnnouncesTwoApprovalsResolvedInOrder) {
  struct Case {
    const char* text;
    const char* queued_arg;
  };
  // The -same word makes the queued approval's argv end in "ok" instead of "queued", also when
  // both words appear.
  const Case cases[] = {
      {"approval-queue-contract", "queued"},
      {"approval-queue-contract-same", "ok"},
      {"approval-queue-contract and approval-queue-contract-same", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Child mock(kMock);
    // The cwd is a folder that does not exist; this does no harm because no file-recovery word is
    // present.
    mock.send(fixture_turn_request("1", "th", text_input(c.text), "/nonexistent"));
    const auto got = read_lines(mock, 5);
    const std::string turn_id = inner_text(got[0], "result", "turnId");
    const std::string approval_id = inner_text(got[3], "params", "approvalId");
    const std::string queued_id = inner_text(got[4], "params", "approvalId");
    EXPECT_TRUE(is_made_id(queued_id, "appr-")) << queued_id;
    // The queued id is made first, then the turn's, then its own approval's.
    EXPECT_LT(uuid_of(queued_id, "appr-"), uuid_of(turn_id, "up-turn-"));
    EXPECT_LT(uuid_of(turn_id, "up-turn-"), uuid_of(approval_id, "appr-"));
    std::vector<std::string> want = plain_turn("1", "th");
    for (std::string& line : want) line = fill(line, {{"T", turn_id}, {"A", approval_id}});
    want.push_back(approval_line("th", turn_id, queued_id, "Run another project command", c.queued_arg));
    EXPECT_EQ(got, want);

    // The first approval leaves the turn waiting for the queued one.
    mock.send(resolve_request(approval_id));
    // The queued approval was announced up front, so this answer writes nothing.
    expect_quiet(mock);
    mock.send(resolve_request(queued_id));
    EXPECT_EQ(read_lines(mock, 3), completion("th", turn_id));
    expect_quiet(mock);
    EXPECT_EQ(mock.finish().exit_code, 0);
  }
}

TEST(MockFixtures, ApprovalQueueOutOfOrderOrDenied) {
  Child mock(kMock);
  // The queued id answered first is a mismatch that ends the turn.
  mock.send(fixture_turn_request("1", "th", text_input("approval-queue-contract")));
  auto got = read_lines(mock, 5);
  std::string turn_id = inner_text(got[0], "result", "turnId");
  mock.send(resolve_request(inner_text(got[4], "params", "approvalId")));
  EXPECT_EQ(mock.read_line(), R"({"jsonrpc":"2.0","method":"turn/failed","params":{"code":"approval_mismatch",)"
                              R"("safeMessage":"approval id did not match","turnId":")" + turn_id + "\"}}");
  // The mismatch dropped the turn, so resolving its first approval now writes nothing.
  mock.send(resolve_request(inner_text(got[3], "params", "approvalId")));
  expect_quiet(mock);

  // Denying the first drops the queued approval with it.
  mock.send(fixture_turn_request("2", "th", text_input("approval-queue-contract")));
  got = read_lines(mock, 5);
  turn_id = inner_text(got[0], "result", "turnId");
  mock.send(resolve_request(inner_text(got[3], "params", "approvalId"), R"(,"decision":"cancel_turn")"));
  EXPECT_EQ(mock.read_line(), denied_line(turn_id));
  mock.send(resolve_request(inner_text(got[4], "params", "approvalId")));
  expect_quiet(mock);

  // Denying the queued one after the first was approved.
  mock.send(fixture_turn_request("3", "th", text_input("approval-queue-contract")));
  got = read_lines(mock, 5);
  turn_id = inner_text(got[0], "result", "turnId");
  mock.send(resolve_request(inner_text(got[3], "params", "approvalId")));
  // Both resolves are sent before anything is read. The first writes nothing, so the denied line
  // is the only output.
  mock.send(resolve_request(inner_text(got[4], "params", "approvalId"), R"(,"decision":"deny")"));
  EXPECT_EQ(mock.read_line(), denied_line(turn_id));
  expect_quiet(mock);
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockFixtures, ApprovalQueueWithFileRecoveryWritesTheFilesAfterEachApproval) {
  TempDir dir;
  Child mock(kMock);
  // Joined by a slash, the two words still both select their fixtures.
  mock.send(fixture_turn_request("1", "th", text_input("approval-queue-contract/file-recovery-contract"), dir.path()));
  const auto got = read_lines(mock, 5);
  const std::string turn_id = inner_text(got[0], "result", "turnId");
  const std::string approval_id = inner_text(got[3], "params", "approvalId");
  const std::string queued_id = inner_text(got[4], "params", "approvalId");
  const std::map<std::string, std::string> ids = {{"T", turn_id}, {"A", approval_id}};
  // The first approval is the file-change request; the queued one stays a plain command approval.
  EXPECT_EQ(got[3], fill(file_change_request_line(dir.path() + "/", "th"), ids));
  EXPECT_EQ(got[4], approval_line("th", turn_id, queued_id, "Run another project command", "queued"));
  // No file is written before an approval.
  EXPECT_FALSE(fs::exists(dir.file(kFileA)));

  mock.send(resolve_request(approval_id));
  EXPECT_EQ(mock.read_line(), file_completed_line(dir.path() + "/", "th", approval_id, turn_id));
  expect_quiet(mock);
  EXPECT_EQ(read_file(dir.file(kFileA)), "after\n");
  EXPECT_EQ(read_file(dir.file(kFileB)), "after\n");

  // The files are reset, so the second approval's write can be seen.
  write_file(dir.file(kFileA), "before\n");
  write_file(dir.file(kFileB), "before\n");
  mock.send(resolve_request(queued_id));
  EXPECT_EQ(mock.read_line(), file_completed_line(dir.path() + "/", "th", queued_id, turn_id));
  EXPECT_EQ(read_lines(mock, 3), completion("th", turn_id));
  EXPECT_EQ(read_file(dir.file(kFileA)), "after\n");
  EXPECT_EQ(read_file(dir.file(kFileB)), "after\n");
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockFixtures, DenialOrMismatchWritesNoFixtureFile) {
  for (const char* extra : {R"(,"decision":"deny")", R"(,"decision":"cancel_turn")", "mismatch"}) {
    SCOPED_TRACE(extra);
    TempDir dir;
    Child mock(kMock);
    mock.send(fixture_turn_request("1", "th", text_input("file-recovery-contract"), dir.path()));
    const auto got = read_lines(mock, 4);
    // "mismatch" resolves an id the turn never gave; the other cases refuse with the real id.
    const bool mismatch = std::string_view(extra) == "mismatch";
    mock.send(resolve_request(mismatch ? "appr-other" : inner_text(got[3], "params", "approvalId"),
                              mismatch ? "" : extra));
    const std::string line = mock.read_line().value_or("");
    EXPECT_NE(line.find(mismatch ? "turn/failed" : "\"denied\""), std::string::npos) << line;
    expect_quiet(mock);
    EXPECT_EQ(mock.finish().exit_code, 0);
    // Neither a refusal nor a mismatch writes the files.
    EXPECT_FALSE(fs::exists(dir.file(kFileA)));
    EXPECT_FALSE(fs::exists(dir.file(kFileB)));
  }
}

// The 14 stale lines for stale scope (thread, turn) and the new turn `fresh`.
std::vector<std::string> stale_lines(std::string_view thread_id, std::string_view turn_id, std::string_view fresh) {
  // Four lines per scope: the stale scope, a foreign thread carrying the fresh turn's id, and an
  // empty scope. Then come a completion and a failure for the stale turn, so 3 × 4 + 2 = 14.
  std::vector<std::string> lines;
  const std::pair<std::string_view, std::string_view> scopes[] = {
      {thread_id, turn_id}, {"foreign-thread", fresh}, {"", ""}};
  for (const auto& [th, t] : scopes) {
    const std::map<std::string, std::string> vars = {{"TH", std::string(th)}, {"T", std::string(t)}};
    lines.push_back(fill(R"({"jsonrpc":"2.0","method":"agent/message/delta","params":{"text":"STALE-CONTENT",)"
                         R"("threadId":"{TH}","turnId":"{T}"}})",
                         vars));
    lines.push_back(fill(R"({"jsonrpc":"2.0","method":"agent/message/completed","params":{"text":"STALE-CONTENT",)"
                         R"("threadId":"{TH}","turnId":"{T}"}})",
                         vars));
    lines.push_back(fill(R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"changes":)"
                         R"([{"kind":"delete","path":"/stale.txt"}],"status":"completed","type":"fileChange"},)"
                         R"("threadId":"{TH}","turnId":"{T}"}})",
                         vars));
    lines.push_back(fill(R"({"jsonrpc":"2.0","method":"approval/requested","params":{"approvalId":"stale-fixture-approval",)"
                         R"("argv":["stale-command"],"category":"command","threadId":"{TH}","turnId":"{T}"}})",
                         vars));
  }
  lines.push_back(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"outcome":"completed","turnId":")" +
                  std::string(turn_id) + "\"}}");
  lines.push_back(R"({"jsonrpc":"2.0","method":"turn/failed","params":{"code":"stale","safeMessage":"stale failure",)"
                  R"("turnId":")" + std::string(turn_id) + "\"}}");
  return lines;
}

// Starts a stale-notices turn and checks its lines; `stale` is the expected
// stale scope, or none when no stale lines are due.
Turn start_stale_turn(Child& mock, std::string_view request_id, std::string_view thread_id,
                      const std::optional<std::pair<std::string, std::string>>& stale) {
  mock.send(fixture_turn_request(request_id, thread_id, text_input("stale-notices-contract")));
  const std::size_t extra = stale ? 14 : 0;
  const auto got = read_lines(mock, 4 + extra);
  // The approval id is on the last line read, after any stale lines.
  Turn t{inner_text(got[0], "result", "turnId"), inner_text(got.back(), "params", "approvalId")};
  std::vector<std::string> plain = plain_turn(request_id, thread_id);
  for (std::string& line : plain) line = fill(line, {{"T", t.turn_id}, {"A", t.approval_id}});
  // When stale lines are due, they sit between the result line and turn/started.
  std::vector<std::string> want = {plain[0]};
  if (stale)
    for (const std::string& line : stale_lines(stale->first, stale->second, t.turn_id)) want.push_back(line);
  want.insert(want.end(), plain.begin() + 1, plain.end());
  EXPECT_EQ(got, want);
  return t;
}

TEST(MockFixtures, StaleNoticesOnlyAfterAnInterruptThatFoundATurn) {
  Child mock(kMock);
  // Nothing was ever interrupted.
  Turn t = start_stale_turn(mock, "1", "th", std::nullopt);
  mock.send(resolve_request(t.approval_id));
  // Discards turn 1's three completion lines.
  read_lines(mock, 3);
  // A normal turn completed: still nothing.
  t = start_stale_turn(mock, "2", "th", std::nullopt);

  // The waiting turn is interrupted: it becomes the stale scope.
  mock.send(R"({"method":"turn/interrupt"})" "\n");
  // Discards the cancelled line; this interrupt found turn 2 waiting on th.
  mock.read_line();
  const Turn first = start_stale_turn(mock, "3", "th-new", std::pair<std::string, std::string>{"th", t.turn_id});
  // The scope outlives that turn; the foreign scope carries each turn's id.
  const Turn second = start_stale_turn(mock, "4", "th-new", std::pair<std::string, std::string>{"th", t.turn_id});
  EXPECT_NE(first.turn_id, second.turn_id);

  // The stale approval is answered and touches nothing.
  mock.send(R"({"id":5,"method":"approval/resolve","params":{"approvalId":"stale-fixture-approval"}})" "\n");
  EXPECT_EQ(mock.read_line(), ok_line("5"));
  mock.send(resolve_request("stale-fixture-approval", R"(,"decision":"deny")"));
  expect_quiet(mock);

  // Another interrupt moves the scope to the turn it found...
  mock.send(R"({"method":"turn/interrupt"})" "\n");
  mock.read_line();
  // An empty thread id is accepted. The stale scope is the turn the last interrupt found, not
  // anything about this turn's own thread.
  const Turn third = start_stale_turn(mock, "6", "", std::pair<std::string, std::string>{"th-new", second.turn_id});
  mock.send(resolve_request(third.approval_id));
  EXPECT_EQ(read_lines(mock, 3), completion("", third.turn_id));
  // ...and one that found no turn clears it.
  mock.send(R"({"method":"turn/interrupt"})" "\n");
  // Turn 6 was completed, so this interrupt finds nothing pending.
  mock.read_line();
  start_stale_turn(mock, "7", "th", std::nullopt);
  EXPECT_EQ(mock.finish().exit_code, 0);
}

TEST(MockFixtures, AttachmentsEchoTheExactInputText) {
  struct Case {
    std::string input;
    std::string echo;  // as the JSON text of the echoed string
  };
  // The echo is the input re-serialized with object keys sorted and then written as a JSON string,
  // so an escape inside the input ends up escaped twice. The word counts when it appears as a key
  // as well as in text.
  const Case cases[] = {
      {R"([{"type":"text","text":"x attachments-contract"}])",
       R"("[{\"text\":\"x attachments-contract\",\"type\":\"text\"}]")"},
      {R"({"z":[1,-2,true],"a":{"y":null,"b":"attachments-contract \u00e9\n"}})",
       "\"{\\\"a\\\":{\\\"b\\\":\\\"attachments-contract \xc3\xa9\\\\n\\\",\\\"y\\\":null},\\\"z\\\":[1,-2,true]}\""},
      {R"({"attachments-contract":true})", R"("{\"attachments-contract\":true}")"},
      // Every other word is ignored, a file-recovery turn needs no cwd here.
      {text_input("attachments-contract file-recovery-contract approval-queue-contract approval-rules-contract"),
       R"("[{\"text\":\"attachments-contract file-recovery-contract approval-queue-contract approval-rules-contract\",\"type\":\"text\"}]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Child mock(kMock);
    mock.send(R"({"id":1,"method":"turn/start","params":{"threadId":"th","input":)" + c.input + "}}\n");
    const auto got = read_lines(mock, 4);
    const std::string turn_id = inner_text(got[0], "result", "turnId");
    const std::map<std::string, std::string> vars = {{"T", turn_id}, {"E", c.echo}};
    // An attachments turn completes at once, with no delta and no approval, and its turn/completed
    // carries threadId.
    const std::vector<std::string> want = {
        fill(R"({"jsonrpc":"2.0","id":1,"result":{"turnId":"{T}"}})", vars),
        fill(R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"th","turnId":"{T}"}})", vars),
        fill(R"({"jsonrpc":"2.0","method":"agent/message/completed","params":{"threadId":"th","turnId":"{T}","text":{E}}})",
             vars),
        fill(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"outcome":"completed","threadId":"th","turnId":"{T}"}})",
             vars),
    };
    EXPECT_EQ(got, want);
    expect_quiet(mock);
    const ChildOutcome r = mock.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(MockFixtures, AttachmentsLeaveTheWaitingTurnAndWriteNoFile) {
  TempDir dir;
  Child mock(kMock);
  const Turn waiting = start_turn(mock, "1", "th");
  // The file-recovery word is ignored here, and the attachments turn does not replace the turn
  // that is still waiting.
  mock.send(fixture_turn_request("2", "th", text_input("attachments-contract file-recovery-contract"), dir.path()));
  const auto got = read_lines(mock, 4);
  EXPECT_NE(got[2].find("agent/message/completed"), std::string::npos);
  EXPECT_NE(got[3].find("turn/completed"), std::string::npos);
  expect_quiet(mock);
  // The earlier turn still waits and is resolved as usual.
  mock.send(resolve_request(waiting.approval_id));
  EXPECT_EQ(read_lines(mock, 3), completion("th", waiting.turn_id));
  EXPECT_EQ(mock.finish().exit_code, 0);
  // No fixture file was written into the folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MockFixtures, WordsAreCaseSensitive) {
  // Each spelling differs from a fixture word only in case or by spaces, so every one must run as
  // a plain turn.
  const char* const words[] = {"Approval-Rules-Contract", "APPROVAL-QUEUE-CONTRACT", "Stale-Notices-Contract",
                               "attachments-Contract", "File-Recovery-Contract", "approval rules contract"};
  for (const char* word : words) {
    SCOPED_TRACE(word);
    Child mock(kMock);
    // Give the stale fixture a scope it could write.
    start_turn(mock, "1", "th");
    mock.send(R"({"method":"turn/interrupt"})" "\n");
    mock.read_line();
    // No cwd is sent, so a matched file-recovery word would end the mock instead of producing the
    // plain approval line.
    mock.send(fixture_turn_request("2", "th", text_input(word)));  // no cwd either
    const auto got = read_lines(mock, 4);
    const Turn t{inner_text(got[0], "result", "turnId"), inner_text(got[3], "params", "approvalId")};
    std::vector<std::string> want = plain_turn("2", "th");
    for (std::string& line : want) line = fill(line, {{"T", t.turn_id}, {"A", t.approval_id}});
    EXPECT_EQ(got, want);
    mock.send(resolve_request(t.approval_id));
    EXPECT_EQ(read_lines(mock, 3), completion("th", t.turn_id));
    expect_quiet(mock);
    EXPECT_EQ(mock.finish().exit_code, 0);
  }
}

}  // namespace
