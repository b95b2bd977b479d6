// Saved-subagent profile lists, "subagent.start" request checks, and the
// subagent MCP server driven through the built executable's standard streams
// with a fake control socket served by a thread of the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_mcp.hpp"
#include "child_process.hpp"
#include "fake_control.hpp"
#include "subagent_mcp.hpp"

using namespace subagent_mcp;
namespace json = zark::json;

namespace {

// Sets MIRKEL_SUBAGENT_PROFILES for one scope and restores it afterwards.
class ProfilesVariable {
 public:
  // Copies the current value into saved_ before set() runs, because the pointer that getenv
  // returns may not stay valid once setenv or unsetenv changes the environment.
  explicit ProfilesVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    set(value);
  }
  // Puts back the value found at construction. When the variable was unset then, saved_ is empty
  // and set() removes it again.
  ~ProfilesVariable() { set(saved_); }
  // An empty optional unsets the variable rather than setting it to an empty string, so tests can
  // tell "unset" apart from "" or "[]".
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(kName, value->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "MIRKEL_SUBAGENT_PROFILES";
  std::optional<std::string> saved_;
};

// Joins n copies of piece. With the three-byte character it gives texts whose byte length is three
// times their character count: repeat(cjk, 256) is 256 characters but 768 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Builds one object-form profile with the name first. Nothing is escaped, so a backslash in name
// or role reaches the JSON as written; the tab case passes "\\t" for exactly that reason.
std::string profile(std::string_view name, std::string_view role = "r") {
  return R"({"name":")" + std::string(name) + R"(","role":")" + std::string(role) + "\"}";
}

// Builds a JSON array of count object-form profiles named p0, p1 and so on, each with role "r".
// For example, list_of(2) is [{"name":"p0","role":"r"},{"name":"p1","role":"r"}]. The names never
// repeat, so only the count decides whether the list is accepted.
std::string list_of(std::size_t count) {
  std::string s = "[";
  for (std::size_t i = 0; i < count; ++i) s += (i ? "," : "") + profile("p" + std::to_string(i));
  return s + "]";
}

// Turns JSON text into a json::Value for cases that the request lambdas cannot build. A parse
// failure is recorded as a test failure that shows the text, and a default Value is returned so
// the case table still builds.
json::Value val(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::to_value(*doc) : json::Value();
}

}  // namespace

// Each case expects either a profile count or refusal with "invalid_profiles". The boundaries are:
// 24 profiles pass and 25 fail; "a" plus 32 digits (33 characters) passes and 34 characters fail;
// a role of 2000 three-byte characters (6000 bytes) passes and one more fails. Names with
// capitals, underscores, spaces or a leading digit or hyphen are refused, and so are duplicate
// names, blank roles, missing, extra or repeated keys, non-string members, pairs of the wrong
// length and trailing text.
TEST(SavedProfiles, ListRules) {
  const std::string cjk = "\xE5\xBD\xB9";  // one character, three bytes
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // none: refused
  };
  const Case cases[] = {
      {"[]", 0},
      {list_of(24), 24},
      {list_of(25), std::nullopt},
      {"[" + profile("a") + "]", 1},
      {"[" + profile("a-") + "]", 1},
      {"[" + profile("a" + std::string(32, '9')) + "]", 1},
      {"[" + profile("a" + std::string(33, 'b')) + "]", std::nullopt},
      {"[" + profile("") + "]", std::nullopt},
      {"[" + profile("1a") + "]", std::nullopt},
      {"[" + profile("-a") + "]", std::nullopt},
      {"[" + profile("A") + "]", std::nullopt},
      {"[" + profile("aB") + "]", std::nullopt},
      {"[" + profile("a_b") + "]", std::nullopt},
      {"[" + profile("a b") + "]", std::nullopt},
      {"[" + profile("a") + "," + profile("a", "other") + "]", std::nullopt},
      {"[" + profile("a", "  ") + "]", std::nullopt},
      {"[" + profile("a", "\xE3\x80\x80\\t") + "]", std::nullopt},  // ideographic space and a tab
      {"[" + profile("a", repeat(cjk, 2000)) + "]", 1},
      {"[" + profile("a", repeat(cjk, 2001)) + "]", std::nullopt},
      {R"([{"name":"a","role":"r","model":"m"}])", std::nullopt},
      {R"([{"name":"a"}])", std::nullopt},
      {R"([{"name":"a","role":"r","role":"r"}])", std::nullopt},
      {R"([{"name":"a","role":5}])", std::nullopt},
      {R"([["n","r"]])", 1},
      {R"([["n"]])", std::nullopt},
      {R"([["n","r","x"]])", std::nullopt},
      {R"([["n",5]])", std::nullopt},
      {R"([[5,"r"]])", std::nullopt},
      {R"([["N","r"]])", std::nullopt},
      {R"([["n"," "]])", std::nullopt},
      {R"([["n","r"],{"name":"n","role":"s"}])", std::nullopt},
      {R"(["n"])", std::nullopt},
      {R"({"name":"a","role":"r"})", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"[" + profile("a") + "] x", std::nullopt},
  };
  // Messages cut the case text to 200 bytes so the long lists stay readable. ASSERT stops the test
  // at the first case with the wrong outcome, before r-> or r.error() is used on that result.
  for (const Case& c : cases) {
    auto r = parse_profiles(c.text);
    if (c.count) {
      ASSERT_TRUE(r.has_value()) << c.text.substr(0, 200);
      EXPECT_EQ(r->size(), *c.count) << c.text.substr(0, 200);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 200);
      EXPECT_EQ(r.error(), "invalid_profiles") << c.text.substr(0, 200);
    }
  }
}

// Object-form keys may come in either order, the role's surrounding spaces are kept, and pair-form
// and object-form entries mix in one list in their given positions.
TEST(SavedProfiles, BothFormsKeptInOrderAsGiven) {
  auto r = parse_profiles(R"([["n","r"],{"role":" the role ","name":"b-2"}])");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (SavedProfile{"n", "r"}));
  EXPECT_EQ((*r)[1], (SavedProfile{"b-2", " the role "}));
}

// profiles_from_env is called again after each set(), and its result follows every change, so no
// list carries over from an earlier call. Any unusable value, such as 25 profiles or a role that
// is not valid UTF-8, yields an empty list rather than an error.
TEST(SavedProfiles, EnvironmentIsReadAtEveryCall) {
  ProfilesVariable var(std::nullopt);
  EXPECT_TRUE(profiles_from_env().empty());
  var.set(R"([["writer","writes"]])");
  ASSERT_EQ(profiles_from_env().size(), 1u);
  EXPECT_EQ(profiles_from_env()[0].name, "writer");
  var.set(list_of(25));
  EXPECT_TRUE(profiles_from_env().empty());
  var.set("[[\"writer\",\"\xff\"]]");
  EXPECT_TRUE(profiles_from_env().empty());
  var.set(list_of(3));
  EXPECT_EQ(profiles_from_env().size(), 3u);
}

// The variable offers writer in object form and reviewer in pair form. These are the only
// agentName values that control_request can accept in this test.
TEST(ControlRequests, ChecksAndLimits) {
  ProfilesVariable var(R"([{"name":"writer","role":"r"},["reviewer","r2"]])");

  // Builds a request with the four keys control_request expects. The with and without helpers copy
  // a value and change one key, so each case differs from a valid request in a single way.
  auto request = [](std::string tool_call_id, std::string agent, std::string task) {
    json::Value v = json::Value::object();
    v["op"] = "subagent.start";
    v["toolCallId"] = std::move(tool_call_id);
    v["agentName"] = std::move(agent);
    v["task"] = std::move(task);
    return v;
  };
  auto with = [](json::Value v, const char* key, json::Value member) {
    v[key] = std::move(member);
    return v;
  };
  auto without = [](json::Value v, const char* key) {
    v.erase(key);
    return v;
  };
  const json::Value base = request("call-1", "writer", "do it");
  const std::string cjk = "\xE5\xBD\xB9";

  struct Case {
    const char* name;
    json::Value request;
    std::optional<ControlRequest> expected;
  };
  // Expected ControlRequest values list the agent, the tool call id and the task, in that order.
  // Ids are limited in characters: 256 three-byte characters (768 bytes) pass and 257 fail. Tasks
  // are limited in bytes: 32,768 pass, 32,769 fail, and 10,923 three-byte characters fail because
  // they make 32,769 bytes. Surrounding spaces are kept, never trimmed.
  const Case cases[] = {
      {"valid", base, ControlRequest{"writer", "call-1", "do it"}},
      {"second profile", request("c", "reviewer", "t"), ControlRequest{"reviewer", "c", "t"}},
      {"spaces kept", request("  call 2 ", "writer", "  task  "), ControlRequest{"writer", "  call 2 ", "  task  "}},
      {"op with a space", with(base, "op", "subagent.start "), std::nullopt},
      {"op missing", without(base, "op"), std::nullopt},
      {"op not a text", with(base, "op", 1), std::nullopt},
      {"fifth key", with(base, "role", "r"), std::nullopt},
      {"task missing", without(base, "task"), std::nullopt},
      {"task a number", with(base, "task", 5), std::nullopt},
      {"tool call id null", with(base, "toolCallId", nullptr), std::nullopt},
      {"unknown agent", request("c", "nobody", "t"), std::nullopt},
      {"agent in capitals", request("c", "Writer", "t"), std::nullopt},
      {"agent with a space", request("c", " writer", "t"), std::nullopt},
      {"line feed", request("a\nb", "writer", "t"), std::nullopt},
      {"next line", request("a\xC2\x85" "b", "writer", "t"), std::nullopt},
      {"delete", request("a\x7f", "writer", "t"), std::nullopt},
      {"no-break space is fine", request("a\xC2\xA0" "b", "writer", "t"), ControlRequest{"writer", "a\xC2\xA0" "b", "t"}},
      {"blank id", request(" \t ", "writer", "t"), std::nullopt},
      {"id of 256 characters", request(repeat(cjk, 256), "writer", "t"), ControlRequest{"writer", repeat(cjk, 256), "t"}},
      {"id of 257 characters", request(repeat(cjk, 257), "writer", "t"), std::nullopt},
      {"blank task", request("c", "writer", "   "), std::nullopt},
      {"task of 32,768 bytes", request("c", "writer", std::string(32'768, 'x')),
       ControlRequest{"writer", "c", std::string(32'768, 'x')}},
      {"task of 32,769 bytes", request("c", "writer", std::string(32'769, 'x')), std::nullopt},
      {"task over the limit in bytes, not characters", request("c", "writer", repeat(cjk, 10'923)), std::nullopt},
      {"not an object", val(R"(["subagent.start"])"), std::nullopt},
  };
  // Comparing whole optionals makes a wrong field, or an acceptance where refusal was expected,
  // fail under the case's name.
  for (const Case& c : cases) EXPECT_EQ(control_request(c.request), c.expected) << c.name;

  // Without a usable profile list every request is refused.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("[]"), std::optional<std::string>("nonsense"),
        std::optional<std::string>(list_of(25))}) {
    // This swaps the profile list under a request that passed a moment before. Unset, empty,
    // unparsable and 25-profile lists each leave no agent to match, so base is refused.
    var.set(value);
    EXPECT_FALSE(control_request(base).has_value()) << value.value_or("<unset>");
  }
}

// ------------------------------------------------------------ the server

namespace {

using test_support::FakeControl;
using test_support::kHangUp;
using test_support::run_child;
using test_support::split_lines;

const std::string kExe = MIRKEL_HOST_EXE;
// The writer role has a space on each side so the tool list can show that roles are used
// untrimmed. The two entries use the two forms that parse_profiles accepts.
const std::string kProfiles = R"([{"name":"writer","role":" Writes the docs "},["reviewer","Reviews"]])";
const std::string kPing = R"({"id":1,"method":"ping"})";
// Replies are compared as exact text. Keys come sorted (id, jsonrpc, result), and a reply has
// "jsonrpc" even when the request lacks it.
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// This is the whole standard-error output on bad input. It is compared exactly, so no parser
// detail may follow it.
const std::string kInvalidData = "subagent mcp failed: invalid data\n";

// The executable as a cloud desktop's runtime starts it, with exactly the
// profile variable given (none: unset).
std::vector<std::string> server(const std::filesystem::path& sock, std::optional<std::string> profiles = kProfiles) {
  // env -u drops any value the test process inherited, so the child sees only the assignment added
  // below, or no variable at all when profiles is empty.
  std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_SUBAGENT_PROFILES", "MIRKEL_DESKTOP_CLOUD=1"};
  if (profiles) cmd.push_back("MIRKEL_SUBAGENT_PROFILES=" + *profiles);
  // Most tests pass a socket path that does not exist. That is enough whenever no call is
  // forwarded to the host.
  cmd.insert(cmd.end(), {kExe, "--subagent-mcp", "--control-sock", sock.string()});
  return cmd;
}

// A "tools/call" line; `id` and `params` are JSON texts, left out when empty.
std::string call(std::string_view id, std::string_view params) {
  // Every line ends in a line feed, so calls can be joined into one input. Leaving id empty drops
  // the "id" key, and the server then answers with "id":null, as tool_reply builds.
  std::string m = R"({"jsonrpc":"2.0","method":"tools/call")";
  if (!id.empty()) m += R"(,"id":)" + std::string(id);
  if (!params.empty()) m += R"(,"params":)" + std::string(params);
  return m + "}\n";
}

// name and arguments are raw JSON texts, so a case can put a number, null or an array where a
// string or object belongs. An empty arguments leaves the key out.
std::string params(std::string_view name, std::string_view arguments) {
  std::string p = R"({"name":)" + std::string(name);
  if (!arguments.empty()) p += R"(,"arguments":)" + std::string(arguments);
  return p + "}";
}

// The reply carries the id as the call wrote it.
std::string tool_reply(std::string_view id, const std::string& text, bool is_error) {
  // nlohmann::json dumps object keys in sorted order, which matches the server's output: content
  // before isError, and text before type.
  nlohmann::json item = {{"text", text}, {"type", "text"}};
  nlohmann::json result = {{"content", nlohmann::json::array({item})}, {"isError", is_error}};
  // The id is spliced in as raw text, so the expected reply keeps forms such as 1.5 or "a\nb"
  // exactly as the call wrote them.
  return R"({"id":)" + std::string(id.empty() ? "null" : id) + R"(,"jsonrpc":"2.0","result":)" + result.dump() + "}\n";
}

}  // namespace

// Every unusable list makes the server answer nothing, print the fixed refusal and exit with 1.
// The socket path does not exist, which shows the refusal does not depend on the host.
TEST(SubagentMcpServer, RefusesToStartWithoutUsableProfiles) {
  const std::string refused = "subagent mcp failed: --subagent-mcp requires Host-generated profiles\n";
  const std::optional<std::string> lists[] = {std::nullopt, "[]", list_of(25), "nonsense", R"([["Writer","r"]])",
                                              "[[\"writer\",\"\xff\"]]"};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.value_or("<unset>").substr(0, 60));
    const auto r = run_child(server("/nonexistent/ctl.sock", list), kPing + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(r.exit_code, 1);
  }
  // The largest list is served.
  const auto r = run_child(server("/nonexistent/ctl.sock", list_of(24)), kPing + "\n");
  // This ping is answered without a connection, so a missing socket does not stop the server
  // starting.
  EXPECT_EQ(r.out, kPong + "\n");
  EXPECT_EQ(r.exit_code, 0);
}

// Input is one JSON value per line; white space around a line and a missing final line feed are
// allowed. Messages before a bad line are still answered, and then the server prints kInvalidData
// and exits with 1. Blank lines, header blocks, two values on a line, unfinished JSON and bytes
// that are not UTF-8 all count as bad lines. Initialize answers with its own protocol version
// whatever the client asks, and only the two initialized notifications get no reply.
TEST(SubagentMcpServer, OneJsonValuePerLine) {
  const std::string not_found = R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    const char* name;
    std::string input;
    std::string out;
    std::string err;
    int exit_code;
  };
  const Case cases[] = {
      {"ping", kPing + "\n", kPong + "\n", "", 0},
      {"no last line feed", kPing, kPong + "\n", "", 0},
      {"white space around the line", " \t" + kPing + " \r\n", kPong + "\n", "", 0},
      {"end of input", "", "", "", 0},
      {"initialize",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})" "\n",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"mirkel-subagents","version":"0.1.0"}}})" "\n",
       "", 0},
      {"initialized notifications are silent",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" R"({"method":"initialized"})" "\n", "", "", 0},
      {"other notification", R"({"method":"notifications/cancelled"})" "\n", not_found + "\n", "", 0},
      {"a batch is one value without a method", "[" + kPing + "]\n", not_found + "\n", "", 0},
      {"blank line", "\n" + kPing + "\n", "", kInvalidData, 1},
      {"blank line after a message", kPing + "\n \r\n" + kPing + "\n", kPong + "\n", kInvalidData, 1},
      {"header block", "Content-Length: 2\r\n\r\n{}", "", kInvalidData, 1},
      {"bad JSON, no parser message", kPing + "\n{\"id\":1,\n", kPong + "\n", kInvalidData, 1},
      {"two values on a line", kPing + " " + kPing + "\n", "", kInvalidData, 1},
      {"unfinished last line", kPing + "\n{\"id\":2", kPong + "\n", kInvalidData, 1},
      {"not UTF-8", "{\"id\":1,\"method\":\"\xff\"}\n", "", kInvalidData, 1},
  };
  // Each case runs its own child process, so one case's exit cannot hide the next. started
  // confirms the executable ran before its outputs are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_child(server("/nonexistent/ctl.sock"), c.input);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(SubagentMcpServer, LineCapOfTheOtherModes) {
  // at_cap is a ping with a padding member: the 31-byte prefix, cap minus 33 'a' bytes and the two
  // closing bytes add up to exactly cap bytes, not counting the line feed.
  const std::size_t cap = browser_mcp::kMaxMessageBytes;
  std::string at_cap = R"({"id":1,"method":"ping","pad":")";
  at_cap += std::string(cap - at_cap.size() - 2, 'a') + "\"}";
  ASSERT_EQ(at_cap.size(), cap);
  auto r = run_child(server("/nonexistent/ctl.sock"), at_cap + "\n");
  EXPECT_EQ(r.out, kPong + "\n");
  EXPECT_EQ(r.exit_code, 0);
  // One byte more is refused before the line ends.
  r = run_child(server("/nonexistent/ctl.sock"), kPing + "\n" + std::string(cap + 1, ' ') + "\n" + kPing + "\n");
  // The ping before the overlong line is answered and the one after it is not, so a line of cap +
  // 1 bytes ends the server.
  EXPECT_EQ(r.out, kPong + "\n");
  EXPECT_EQ(r.err, kInvalidData);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(SubagentMcpServer, ToolPerProfileWithTheRoleAsGiven) {
  const std::string schema =
      R"({"additionalProperties":false,"properties":{"task":{"maxLength":32768,"minLength":1,"type":"string"}},"required":["task"],"type":"object"})";
  const auto r = run_child(server("/nonexistent/ctl.sock"), R"({"id":"l","method":"tools/list"})" "\n");
  // Tools follow profile-list order, each named subagent_ plus the profile name. The description
  // embeds the role untrimmed, which gives the double spaces around " Writes the docs ". The
  // string id "l" is echoed as given.
  EXPECT_EQ(r.out, R"({"id":"l","jsonrpc":"2.0","result":{"tools":[)"
                   R"({"description":"Run the saved  Writes the docs  subagent role.","inputSchema":)" + schema +
                       R"(,"name":"subagent_writer"},)"
                       R"({"description":"Run the saved Reviews subagent role.","inputSchema":)" + schema +
                       R"(,"name":"subagent_reviewer"}]}})" "\n");
  EXPECT_EQ(r.exit_code, 0);
}

// Every case is answered as a tool result with isError true, not as a JSON-RPC error. The fake
// socket has no replies and records no request, which shows none of these calls connects. The last
// three cases give the order of checks: tool name first, then the argument keys, then the id, and
// after those the request checks. The request checks report blank tasks, oversized tasks, bad id
// text and unknown agents alike as "invalid or unknown subagent".
TEST(SubagentMcpServer, MalformedCallsAreAnsweredWithoutTheHost) {
  const std::string writer = R"("subagent_writer")";
  const std::string task = R"({"task":"t"})";
  struct Case {
    std::string id;      // JSON text; empty: no "id"
    std::string params;  // JSON text; empty: no "params"
    std::string text;
  };
  const Case cases[] = {
      {"1", "", "invalid tool call"},
      {"1", "{}", "tool name is required"},
      {"1", "[]", "tool name is required"},
      {"1", params("5", task), "tool name is required"},
      {"1", params("null", task), "tool name is required"},
      {"1", params(R"("subagent")", task), "unknown tool"},
      {"1", params(R"("Subagent_writer")", task), "unknown tool"},
      {"1", params(R"(" subagent_writer")", task), "unknown tool"},
      {"1", params(R"("browser_click")", task), "unknown tool"},
      {"1", params(R"("subagent_")", task), "invalid or unknown subagent"},
      {"1", params(R"("subagent_nobody")", task), "invalid or unknown subagent"},
      {"1", params(R"("subagent_a\nb")", task), "invalid or unknown subagent"},
      {"1", params(R"("subagent_writer ")", task), "invalid or unknown subagent"},
      {"1", params(writer, R"("t")"), "arguments must be an object"},
      {"1", params(writer, "null"), "arguments must be an object"},
      {"1", params(writer, R"({"task":"t","extra":1})"), "unknown arguments"},
      {"1", params(writer, R"({"extra":1})"), "unknown arguments"},
      {"1", params(writer, ""), "task is required"},
      {"1", params(writer, "{}"), "task is required"},
      {"1", params(writer, R"({"task":5})"), "task is required"},
      {"1.5", params(writer, task), "tool call id is required"},
      {"1e2", params(writer, task), "tool call id is required"},
      {"", params(writer, task), "tool call id is required"},
      {R"("")", params(writer, task), "tool call id is required"},
      {"null", params(writer, task), "tool call id is required"},
      {"true", params(writer, task), "tool call id is required"},
      {"[1]", params(writer, task), "tool call id is required"},
      {R"("a\nb")", params(writer, task), "invalid or unknown subagent"},
      {R"("  ")", params(writer, task), "invalid or unknown subagent"},
      {"1", params(writer, R"({"task":"   "})"), "invalid or unknown subagent"},
      {"1", params(writer, R"({"task":")" + std::string(32'769, 'x') + "\"}"), "invalid or unknown subagent"},
      // The first failing step answers.
      {"", params(R"("subagent")", R"({"x":1})"), "unknown tool"},
      {"", params(writer, R"({"x":1})"), "unknown arguments"},
      {"", params(R"("subagent_nobody")", R"({"task":"  "})"), "tool call id is required"},
  };
  // All cases go to one child in one input, so each later answer also shows that the earlier
  // failure did not end the server.
  std::string input, expected;
  for (const Case& c : cases) {
    input += call(c.id, c.params);
    expected += tool_reply(c.id, c.text, true);
  }
  FakeControl ctl({});
  ASSERT_TRUE(ctl.ok());
  const auto r = run_child(server(ctl.path()), input);
  // Lines are compared one by one so a failure names the case index. The size check comes first so
  // the loop never reads past either list.
  const auto got = split_lines(r.out), want = split_lines(expected);
  ASSERT_EQ(got.size(), want.size()) << r.err;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "case " << i;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ctl.requests().empty());
}

TEST(SubagentMcpServer, CallsBecomeStartRequests) {
  struct Case {
    const char* name;
    std::string id;
    std::string arguments;
    std::string reply;
    std::string request;
    std::string text;
    bool is_error;
  };
  // The host said ok:true but the result inside failed. This is still not a tool error: isError
  // follows only the top-level ok.
  const std::string refused_in_session = R"({"ok":true,"result":{"error":"subagent_unavailable","ok":false}})";
  // A finished child's whole text is far longer than one read of the socket.
  const std::string long_answer = R"({"ok":true,"result":{"childId":"c","ok":true,"status":"completed","text":")" +
                                  std::string(16'384, 'w') + R"("}})";
  // Expected texts show the host reply re-serialized with sorted keys and no outer spaces:
  // {"result":{"b":1,"a":2},"ok":true} comes back as {"ok":true,"result":{"a":2,"b":1}}. An ok
  // that is false or not a Boolean, or a reply that is not an object, sets isError. Integer ids
  // reach the host as their digits in a string.
  const Case cases[] = {
      {"integer id", "12", R"({"task":"Write it"})", refused_in_session,
       R"({"agentName":"writer","op":"subagent.start","task":"Write it","toolCallId":"12"})", refused_in_session, false},
      {"negative id, host refusal", "-3", R"({"task":"t"})", R"({"ok":false,"error":"lease_required"})",
       R"({"agentName":"writer","op":"subagent.start","task":"t","toolCallId":"-3"})",
       R"({"error":"lease_required","ok":false})", true},
      {"largest id", "18446744073709551615", R"({"task":"t"})", R"({"ok":true})",
       R"({"agentName":"writer","op":"subagent.start","task":"t","toolCallId":"18446744073709551615"})",
       R"({"ok":true})", false},
      {"text id and task kept untrimmed", R"(" call 7 ")", R"({"task":"  t  "})",
       R"({"result":{"b":1,"a":2},"ok":true})",
       R"({"agentName":"writer","op":"subagent.start","task":"  t  ","toolCallId":" call 7 "})",
       R"({"ok":true,"result":{"a":2,"b":1}})", false},
      {"reply longer than the read buffer", "4", R"({"task":"t"})", long_answer,
       R"({"agentName":"writer","op":"subagent.start","task":"t","toolCallId":"4"})", long_answer, false},
      {"ok not a Boolean", "1", R"({"task":"t"})", R"({"ok":"true"})",
       R"({"agentName":"writer","op":"subagent.start","task":"t","toolCallId":"1"})", R"({"ok":"true"})", true},
      {"reply not an object", "1", R"({"task":"t"})", " [1,2] ",
       R"({"agentName":"writer","op":"subagent.start","task":"t","toolCallId":"1"})", "[1,2]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake socket with one scripted reply, so requests() must hold exactly
    // the line this call sent, with its keys sorted.
    FakeControl ctl({c.reply});
    ASSERT_TRUE(ctl.ok());
    const auto r = run_child(server(ctl.path()), call(c.id, params(R"("subagent_writer")", c.arguments)));
    EXPECT_EQ(r.out, tool_reply(c.id, c.text, c.is_error));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(ctl.requests(), std::vector<std::string>{c.request});
  }

  // One connection per call, in order, for any profile of the list.
  FakeControl ctl({R"({"ok":true,"n":1})", R"({"ok":true,"n":2})"});
  ASSERT_TRUE(ctl.ok());
  // The fake answers connections in script order, so the n in each reply shows which connection
  // each call used. The ping between the calls needs no connection.
  const auto r = run_child(server(ctl.path()), call("1", params(R"("subagent_reviewer")", R"({"task":"a"})")) +
                                                   kPing + "\n" +
                                                   call("2", params(R"("subagent_writer")", R"({"task":"b"})")));
  EXPECT_EQ(r.out, tool_reply("1", R"({"n":1,"ok":true})", false) + kPong + "\n" +
                       tool_reply("2", R"({"n":2,"ok":true})", false));
  EXPECT_EQ(ctl.requests(),
            (std::vector<std::string>{R"({"agentName":"reviewer","op":"subagent.start","task":"a","toolCallId":"1"})",
                                      R"({"agentName":"writer","op":"subagent.start","task":"b","toolCallId":"2"})"}));
}

// The id is echoed as the client wrote it; an integer of any length is the
// tool call id as its digits, and a number that is no integer has none.
TEST(SubagentMcpServer, IdsComeBackAsTheirOwnText) {
  struct Case {
    std::string id;
    std::optional<std::string> tool_call_id;  // none: "tool call id is required"
  };
  const Case cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"-0", "0"},
      {"1e400", std::nullopt},
      {"1.50", std::nullopt},
      {"1e2", std::nullopt},
  };
  // A ping with the same id checks that plain replies also echo the id as written. "-0" is echoed
  // as -0 in both replies, while the host receives "0". Numbers with a fraction or an exponent,
  // even 1e2, which equals an integer, give no tool call id and make no connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeControl ctl({R"({"ok":true})"});
    ASSERT_TRUE(ctl.ok());
    const std::string ping = R"({"id":)" + c.id + R"(,"method":"ping"})";
    const auto r = run_child(server(ctl.path()),
                             ping + "\n" + call(c.id, params(R"("subagent_writer")", R"({"task":"t"})")) + kPing + "\n");
    const std::string reply_text = c.tool_call_id ? R"({"ok":true})" : "tool call id is required";
    // The expected result is built with nlohmann::json so it gets the same sorted keys and
    // escaping as tool_reply. The id itself is joined in as raw text.
    const std::string result = nlohmann::json{{"content", nlohmann::json::array({{{"text", reply_text}, {"type", "text"}}})},
                                              {"isError", !c.tool_call_id}}
                                   .dump();
    EXPECT_EQ(r.out, R"({"id":)" + c.id + R"(,"jsonrpc":"2.0","result":{}})" "\n" R"({"id":)" + c.id +
                         R"(,"jsonrpc":"2.0","result":)" + result + "}\n" + kPong + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    if (c.tool_call_id) {
      EXPECT_EQ(ctl.requests(), std::vector<std::string>{R"({"agentName":"writer","op":"subagent.start","task":"t","toolCallId":")" +
                                                         *c.tool_call_id + "\"}"});
    } else {
      EXPECT_TRUE(ctl.requests().empty());
    }
  }
}

TEST(SubagentMcpServer, ControlFailuresEndTheServer) {
  const std::string valid = call("3", params(R"("subagent_writer")", R"({"task":"t"})"));
  // Without a socket, everything but a forwarded call works.
  auto r = run_child(server("/nonexistent/ctl.sock"),
                     kPing + "\n" R"({"id":2,"method":"tools/list"})" "\n" + valid + kPing + "\n");
  // Two lines are expected: the ping and the tools/list reply. The failed connection answers
  // nothing and ends the server, so the ping after the call is never answered.
  const auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kPong);
  // Only the prefix is checked; the reason that follows is not compared.
  EXPECT_TRUE(r.err.starts_with("subagent mcp failed: cannot connect to the control socket: ")) << r.err;
  EXPECT_EQ(r.exit_code, 1);

  // The host closing without a reply, or a reply that is not JSON: no further
  // words than "invalid data".
  for (const std::string& reply : {kHangUp, std::string(""), std::string("not json"), std::string("{\"ok\":\xff}")}) {
    SCOPED_TRACE(reply);
    // An empty string scripts a reply that is a bare line feed, while kHangUp closes without
    // writing. The last reply holds a byte that is not UTF-8. The call is the first message, so
    // standard output stays empty in every case.
    FakeControl ctl({reply});
    ASSERT_TRUE(ctl.ok());
    r = run_child(server(ctl.path()), valid + kPing + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kInvalidData);
    EXPECT_EQ(r.exit_code, 1);
  }
}
