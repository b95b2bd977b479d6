// The browser and output MCP servers, driven through the built executable's
// standard streams, with a fake control socket served by a thread of the test.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_mcp.hpp"
#include "child_process.hpp"
#include "fake_control.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeControl;
using test_support::kHangUp;
using test_support::kSilent;
using test_support::run_child;

namespace {

// Every case runs this one executable; only the mode flag, the control socket path and the
// task-token variable change between runs.
const std::string kExe = MIRKEL_HOST_EXE;
// Sixty-four characters, so a token forwarded whole in a request can be checked by plain string
// comparison.
const std::string kToken(64, 'c');
const std::string kPing = R"({"id":1,"method":"ping"})";
// Replies are compared as exact text, so these goldens also fix the server's key order: id, then
// jsonrpc, then result or error.
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// A message without an id gets this reply with "id":null; the "other notification" case relies on
// it.
const std::string kNotFound = R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})";

// The executable in one mode with exactly the task-token variable given
// (none: unset).
std::vector<std::string> command(bool output, const fs::path& sock, std::optional<std::string> token = std::nullopt) {
  // The -u drops any inherited task-token variable, so a run sees one only when a test passes it.
  // For example, command(true, "/s", "t") gives: env -u MIRKEL_BROWSER_TASK_TOKEN
  // MIRKEL_DESKTOP_CLOUD=1 MIRKEL_BROWSER_TASK_TOKEN=t <exe> --output-mcp --control-sock /s.
  std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_BROWSER_TASK_TOKEN", "MIRKEL_DESKTOP_CLOUD=1"};
  // An engaged but empty optional still sets the variable, to the empty string; the "empty token"
  // case needs that difference from unset.
  if (token) cmd.push_back("MIRKEL_BROWSER_TASK_TOKEN=" + *token);
  cmd.push_back(kExe);
  cmd.push_back(output ? "--output-mcp" : "--browser-mcp");
  cmd.push_back("--control-sock");
  cmd.push_back(sock.string());
  return cmd;
}

// The name and arguments go into the text unescaped, so callers pass JSON-safe names and ready
// JSON. An empty arguments view leaves the key out entirely; call(3, "browser_snapshot", "{}")
// yields
// {"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"name":"browser_snapshot","arguments":{}}}
// and a line feed.
std::string call(int id, std::string_view name, std::string_view arguments) {
  std::string params = R"({"name":")" + std::string(name) + "\"";
  if (!arguments.empty()) params += R"(,"arguments":)" + std::string(arguments);
  params += "}";
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"tools/call","params":)" + params + "}\n";
}

// Builds the expected reply through nlohmann::json, whose default object keeps keys sorted. Its
// compact dump therefore lists content before isError and text before type, the same order the
// server writes.
std::string tool_reply(int id, const std::string& text, bool is_error) {
  nlohmann::json item = {{"text", text}, {"type", "text"}};
  nlohmann::json r = {{"id", id},
                      {"jsonrpc", "2.0"},
                      {"result", {{"content", nlohmann::json::array({item})}, {"isError", is_error}}}};
  return r.dump() + "\n";
}

// Views into string literals, so the table needs no storage of its own.
struct ToolRow {
  std::string_view name, description, schema;
};

// Row order is the order tools/list must report, because ListGoldens joins these rows in sequence
// and compares the result as one string.
const ToolRow kBrowserTools[] = {
    {"browser_snapshot",
     "Sanitized accessibility snapshot of the local Agent Browser. No passwords, cookies, or query strings.",
     R"({"properties":{},"type":"object"})"},
    {"browser_click",
     "Ask the user to review and click a node from the last snapshot by ref (e1, e2, \xe2\x80\xa6" "). The page action needs separate one-time confirmation. If denied, the page stays paused for manual completion; do not retry or use another tool to bypass the decision.",
     R"({"properties":{"ref":{"type":"string"}},"required":["ref"],"type":"object"})"},
    {"browser_type",
     "Type into an editable field from the last snapshot. Buttons and links are not editable. Never use this for passwords or verification codes; request manual takeover instead.",
     R"({"properties":{"ref":{"type":"string"},"text":{"type":"string"}},"required":["ref","text"],"type":"object"})"},
    {"browser_navigate",
     "Navigate the local Agent Browser to an http(s) URL.",
     R"({"properties":{"url":{"type":"string"}},"required":["url"],"type":"object"})"},
    {"browser_select",
     "Ask the user to review and select a snapshot node by ref (option, radio, checkbox). Uses the same one-time page-action confirmation as click.",
     R"({"properties":{"ref":{"type":"string"}},"required":["ref"],"type":"object"})"},
    {"browser_scroll",
     "Scroll a snapshot node into view, or wheel the page. deltaY is optional.",
     R"({"properties":{"deltaY":{"type":"number"},"ref":{"type":"string"}},"type":"object"})"},
    {"browser_submit",
     "Ask the user to review a form action with its target and current page details before one submit click. Changed form details require new confirmation. Denial leaves the page paused for manual completion; do not retry or bypass it. Never includes passwords or URL query.",
     R"({"properties":{"ref":{"type":"string"}},"required":["ref"],"type":"object"})"},
    {"browser_request_takeover",
     "Pause automation so the user can type in the page. Snapshots are blocked until Continue. Returns a fresh sanitized snapshot after Continue.",
     R"({"properties":{},"type":"object"})"},
    {"browser_wait",
     "Wait until the current Agent Browser tab finishes loading, or until timeoutMs. Does not return page HTML.",
     R"({"properties":{"timeoutMs":{"type":"number"}},"type":"object"})"},
    {"browser_get_tabs",
     "List open Agent Browser tabs. Host and title only \xe2\x80\x94" " no query strings, cookies, or paths.",
     R"({"properties":{},"type":"object"})"},
    {"browser_upload",
     "Ask the user to review the file and page before attaching a previously picked fileId. The site may upload it immediately. Denial leaves manual control with the user. The filesystem path is never returned.",
     R"({"properties":{"fileId":{"type":"string"},"ref":{"type":"string"}},"required":["ref","fileId"],"type":"object"})"},
    {"browser_download",
     "Allow the next download into app quarantine. Returns filename and size only \xe2\x80\x94" " never a path.",
     R"({"properties":{"timeoutMs":{"type":"number"}},"type":"object"})"},
};

// Keys are written in sorted order (description, inputSchema, name) to match the server's output.
// Description and schema are inserted raw, so each row must already be valid JSON text.
std::string descriptor(const ToolRow& t) {
  return R"({"description":")" + std::string(t.description) + R"(","inputSchema":)" + std::string(t.schema) +
         R"(,"name":")" + std::string(t.name) + R"("})";
}

// ------------------------------------------------------------ framing

struct FramingCase {
  const char* name;
  std::string input;
  std::string out;
  // With no '*' the captured stream must equal the text exactly, so an empty string demands
  // silence on standard error.
  std::string err;  // a trailing '*' matches any rest of the line
  int exit_code;
};

// With a trailing '*', the error must start with the prefix and be exactly one line. For example,
// "browser mcp failed: *" accepts "browser mcp failed: parse error\n" but rejects the same text
// followed by a second line.
bool err_matches(const std::string& err, const std::string& want) {
  if (!want.empty() && want.back() == '*')
    return err.starts_with(want.substr(0, want.size() - 1)) && err.ends_with("\n") &&
           err.find('\n') == err.size() - 1;
  return err == want;
}

TEST(BrowserMcpFraming, InputBytesToOutputAndStatus) {
  // The trailing space counts toward the 31 bytes the "content-length 31" header declares, so the
  // body ends exactly before kPing.
  const std::string body = R"({"id":1,"method":"tools/list"} )";  // 31 bytes
  ASSERT_EQ(body.size(), 31u);
  const std::string ping_len = std::to_string(kPing.size());
  const std::string missing = "browser mcp failed: missing content-length\n";
  const std::string cap = std::to_string(browser_mcp::kMaxMessageBytes);
  // The cap appears in decimal in the message, so this stays correct if kMaxMessageBytes changes.
  const std::string over_cap = "browser mcp failed: content-length larger than " + cap + " bytes\n";
  // These cases show the rules for input. A line that starts with '{' is a JSON message. Any other
  // line, a blank one included, opens a header block, and the block needs a readable
  // Content-Length. The header name ignores case and a plus sign is allowed, while a minus sign, a
  // space before the colon or a value past 64 bits counts as missing. End of input inside a header
  // block or a body exits 0 without output. A bad message still leaves the earlier replies in
  // place.
  const std::vector<FramingCase> cases = {
      {"ping", R"({"id":7,"method":"ping"})" "\n", R"({"id":7,"jsonrpc":"2.0","result":{}})" "\n", "", 0},
      {"ping without a last line feed", R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})" "\n", "", 0},
      {"white space around a JSON line", " \t" + kPing + " \r\n", kPong + "\n", "", 0},
      {"initialized notifications are silent",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" R"({"method":"initialized"})" "\n", "", "", 0},
      {"other notification", R"({"jsonrpc":"2.0","method":"x"})" "\n", kNotFound + "\n", "", 0},
      {"no method", R"({"id":3})" "\n", R"({"error":{"code":-32601,"message":"method not found"},"id":3,"jsonrpc":"2.0"})" "\n", "", 0},
      {"method not a text", R"({"id":4,"method":1})" "\n", R"({"error":{"code":-32601,"message":"method not found"},"id":4,"jsonrpc":"2.0"})" "\n", "", 0},
      {"method compared exactly", R"({"id":1,"method":"Ping"})" "\n", R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})" "\n", "", 0},
      {"initialize ignores its params",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01","x":[1]}})" "\n",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"mirkel-browser","version":"0.1.0"}}})" "\n",
       "", 0},
      {"content-length 31", "Content-Length: 31\r\n\r\n" + body + kPing + "\n", "", "", 0},  // out filled below
      {"plus sign and any case", "CONTENT-length: +2\r\n\r\n{}", kNotFound + "\n", "", 0},
      {"first readable length wins, other headers ignored",
       "Content-Type: application/json\ncontent-length: x\nContent-Length: " + ping_len + "\ncontent-length: 2\n\n" + kPing,
       kPong + "\n", "", 0},
      {"minus sign", "Content-Length: -2\r\n\r\n{}", "", missing, 1},
      {"space before the colon", "Content-Length : 5\r\n\r\n{}   ", "", missing, 1},
      {"length past 64 bits", "Content-Length: 18446744073709551616\r\n\r\n{}", "", missing, 1},
      {"batch opens a header block", "[" + kPing + "]\n\n", "", missing, 1},
      {"blank line opens a header block", "\n" + kPing + "\n\n", "", missing, 1},
      {"end of input in a header block", "Content-Length: 5\r\n", "", "", 0},
      {"end of input in a body", "Content-Length: 50\r\n\r\n{\"id\":1", "", "", 0},
      {"replies before the end of input mid-body", kPing + "\nContent-Length: 50\r\n\r\n{", kPong + "\n", "", 0},
      {"bad JSON line", kPing + "\n{\"id\":1,\n", kPong + "\n", "browser mcp failed: *", 1},
      {"bad JSON body", "Content-Length: 3\r\n\r\n{x}", "", "browser mcp failed: *", 1},
      {"empty body", "Content-Length: 0\r\n\r\n", "", "browser mcp failed: *", 1},
      {"invalid UTF-8 line", "{\"id\":1,\"method\":\"\xff\"}\n", "", "browser mcp failed: *", 1},
      {"length just over the cap, then end of input",
       "Content-Length: " + std::to_string(browser_mcp::kMaxMessageBytes + 1) + "\r\n\r\n", "", over_cap, 1},
      {"huge length", "Content-Length: 99999999999999\r\n\r\n{}", "", over_cap, 1},
  };
  // Taken by value, because one case has its expected output filled in below.
  for (FramingCase c : cases) {
    SCOPED_TRACE(c.name);
    // The expected tools/list reply is long, so this case takes it from a run of the same request
    // sent as a plain line, then appends the pong for the line after the body.
    if (std::string_view(c.name) == "content-length 31") {
      // The framed message gets a JSON line like any other; the JSON line
      // that follows the body is read as the next message.
      auto listed = run_child(command(false, "/nonexistent/ctl.sock"), R"({"id":1,"method":"tools/list"})" "\n");
      c.out = listed.out + kPong + "\n";
    }
    // None of these cases calls a tool, so the socket path never has to exist.
    const auto r = run_child(command(false, "/nonexistent/ctl.sock"), c.input);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(err_matches(r.err, c.err)) << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(BrowserMcpFraming, LineAtTheCap) {
  const std::size_t cap = browser_mcp::kMaxMessageBytes;
  // A JSON line of exactly the cap (before its line feed) is read.
  std::string at_cap = R"({"id":1,"method":"ping","pad":")";
  // The two subtracted bytes leave room for the closing quote and brace. The prefix is 31 bytes,
  // so the padding is cap - 33 and the line totals exactly cap.
  at_cap += std::string(cap - at_cap.size() - 2, 'a') + "\"}";
  ASSERT_EQ(at_cap.size(), cap);
  auto r = run_child(command(false, "/nonexistent/ctl.sock"), at_cap + "\n");
  EXPECT_EQ(r.out, kPong + "\n");
  EXPECT_EQ(r.exit_code, 0);
  // One byte more is refused before the line ends.
  r = run_child(command(false, "/nonexistent/ctl.sock"), std::string(cap + 1, ' ') + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "browser mcp failed: input line longer than " + std::to_string(cap) + " bytes\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST(BrowserMcpFraming, FailedWriteEndsTheProcess) {
  test_support::Child child(command(false, "/nonexistent/ctl.sock"));
  ASSERT_TRUE(child.started());
  // Closing the read end first means the server's reply to the ping is written into a closed pipe.
  // That must end the run with exit code 1 and the strerror text of the failure.
  child.close_stdout();
  child.send(kPing + "\n");
  const auto r = child.finish();
  EXPECT_EQ(r.err, "browser mcp failed: cannot write standard output: Broken pipe\n");
  EXPECT_EQ(r.exit_code, 1);
}

// An id comes back as the client wrote it, whatever a double makes of it,
// and a number no double holds is still a message that is answered.
TEST(BrowserMcpFraming, IdsComeBackAsTheirOwnText) {
  // These ids lie past the 64-bit range, overflow a double, carry a trailing zero or an exponent,
  // are negative zero, or are a nested structure. A reply that re-encoded the id through a number
  // would change its text.
  const std::string ids[] = {"123456789012345678901234567890", "-9223372036854775809", "1e400", "1.50", "1e2",
                             "-0", "[1.0,{\"k\":-1E-0}]"};
  // Both modes, browser and output, must echo the ids the same way.
  for (const bool output : {false, true}) {
    for (const std::string& id : ids) {
      SCOPED_TRACE(std::string(output ? "output: " : "browser: ") + id);
      // The framed copy puts method before id, so key order in the input makes no difference to
      // the echoed id.
      const std::string framed = R"({"method":"ping","id":)" + id + "}";
      const auto r = run_child(command(output, "/nonexistent/ctl.sock"),
                               R"({"id":)" + id + R"(,"method":"ping"})" "\n" R"({"id":)" + id +
                                   R"(,"method":"nope"})" "\n" "Content-Length: " + std::to_string(framed.size()) +
                                   "\r\n\r\n" + framed + kPing + "\n");
      // Four replies are expected in order: the line ping, the unknown method, the framed ping and
      // the trailing kPing.
      EXPECT_EQ(r.out, R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})" "\n" R"({"error":{"code":-32601,"message":"method not found"},"id":)" +
                           id + R"(,"jsonrpc":"2.0"})" "\n" R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})" "\n" +
                           kPong + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exit_code, 0);
    }
  }
  // A tool call's reply carries the id too, and a number out of a double's
  // range among the arguments does not end the server.
  FakeControl ctl({R"({"ok":true,"snapshot":"s"})"});
  ASSERT_TRUE(ctl.ok());
  const auto r = run_child(command(false, ctl.path()),
                           R"({"id":1e400,"method":"tools/call","params":{"name":"browser_scroll","arguments":{"deltaY":-1e999}}})"
                           "\n" + kPing + "\n");
  EXPECT_EQ(r.out, R"({"id":1e400,"jsonrpc":"2.0","result":{"content":[{"text":"s","type":"text"}],"isError":false}})"
                   "\n" + kPong + "\n");
  EXPECT_EQ(r.exit_code, 0);
  // The request with the out-of-range deltaY still reached the control socket, exactly once.
  EXPECT_EQ(ctl.requests().size(), 1u);
}

// ------------------------------------------------------------ tool lists

TEST(BrowserMcpTools, ListGoldens) {
  std::string tools;
  // Joins the descriptors with commas, in table order.
  for (const ToolRow& t : kBrowserTools) tools += (tools.empty() ? "" : ",") + descriptor(t);
  // The cursor parameter is ignored; the whole list comes back in one reply.
  auto r = run_child(command(false, "/nonexistent/ctl.sock"), R"({"id":2,"method":"tools/list","params":{"cursor":"x"}})" "\n");
  EXPECT_EQ(r.out, R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)" + tools + "]}}\n");
  // Guards the row count, so a tool added to the server without a row here makes the test fail.
  EXPECT_EQ(std::size(kBrowserTools), 12u);
  EXPECT_NE(r.out.find("e2, \xe2\x80\xa6)"), std::string::npos);
  EXPECT_EQ(r.exit_code, 0);

  const std::string publish =
      R"({"description":"Publish a completed file from the current cloud task using its relative sandbox path. If this fails, do not claim the file was attached.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"relativePath":{"maxLength":240,"type":"string"}},"required":["relativePath"],"type":"object"},)"
      R"("name":"publish_output"})";
  // In output mode, initialize reports a different serverInfo name, and tools/list offers
  // publish_output alone.
  r = run_child(command(true, "/nonexistent/ctl.sock"),
                R"({"id":1,"method":"initialize"})" "\n" R"({"id":2,"method":"tools/list"})" "\n");
  EXPECT_EQ(r.out,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"mirkel-result","version":"0.1.0"}}})" "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)" + publish + "]}}\n");
  EXPECT_EQ(r.exit_code, 0);
}

// ------------------------------------------------------------ browser calls

TEST(BrowserMcpCalls, RequestsAndResults) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::string input;
    // When this is empty, the case also requires that the control socket received no request.
    std::string reply;    // scripted control reply; empty: nothing may be sent
    std::string request;  // the line the control socket must see
    std::string text;
    bool is_error;
  };
  // The expected requests show the forwarding rules. Keys come out sorted. Only op, the six
  // argument keys listed in the second case (of any JSON type) and taskToken appear, and taskToken
  // appears only when the variable is set, even to an empty value. A string snapshot replaces the
  // reply text. isError holds unless ok is the boolean true. The download case drops path, file
  // and dest. Names are matched exactly, and unknown ones send nothing.
  const std::vector<Case> cases = {
      {"extra key dropped", kToken, call(1, "browser_click", R"({"ref":"e1","extra":true})"),
       R"({"ok":true,"b":1,"a":2})", R"({"op":"browser_click","ref":"e1","taskToken":")" + kToken + "\"}",
       R"({"a":2,"b":1,"ok":true})", false},
      {"every forwarded key, any type", std::nullopt,
       call(1, "browser_wait", R"({"ref":null,"text":[1],"url":{"u":1},"deltaY":1.5,"fileId":7,"timeoutMs":"x","z":1})"),
       R"({"ok":true})",
       R"({"deltaY":1.5,"fileId":7,"op":"browser_wait","ref":null,"text":[1],"timeoutMs":"x","url":{"u":1}})",
       R"({"ok":true})", false},
      {"arguments not an object, token unset", std::nullopt, call(1, "browser_snapshot", R"("ref")"),
       R"({"ok":false,"error":"lease_required"})", R"({"op":"browser_snapshot"})",
       R"({"error":"lease_required","ok":false})", true},
      {"no arguments, empty token", "", call(1, "browser_get_tabs", ""), R"({"ok":true,"tabs":[]})",
       R"({"op":"browser_get_tabs","taskToken":""})", R"({"ok":true,"tabs":[]})", false},
      {"number too small for a double", std::nullopt, call(1, "browser_scroll", R"({"deltaY":-1e-400})"),
       R"({"ok":true})", R"({"deltaY":-0.0,"op":"browser_scroll"})", R"({"ok":true})", false},
      {"deltaY text kept", std::nullopt, call(1, "browser_scroll", R"({"deltaY":"12"})"), R"({"ok":true})",
       R"({"deltaY":"12","op":"browser_scroll"})", R"({"ok":true})", false},
      {"snapshot alone", std::nullopt, call(1, "browser_snapshot", "{}"),
       R"({"ok":true,"snapshot":"- button \"Go\" [e1]","url":"x"})", R"({"op":"browser_snapshot"})",
       "- button \"Go\" [e1]", false},
      {"snapshot with ok false", std::nullopt, call(1, "browser_request_takeover", "{}"),
       R"({"ok":false,"snapshot":"S"})", R"({"op":"browser_request_takeover"})", "S", true},
      {"snapshot without ok", std::nullopt, call(1, "browser_snapshot", "{}"), R"({"snapshot":"S"})",
       R"({"op":"browser_snapshot"})", "S", true},
      {"snapshot not a text", std::nullopt, call(1, "browser_snapshot", "{}"), R"({"ok":true,"snapshot":1})",
       R"({"op":"browser_snapshot"})", R"({"ok":true,"snapshot":1})", false},
      {"path dropped from a download", std::nullopt, call(1, "browser_download", R"({"timeoutMs":5})"),
       R"({"ok":true,"path":"/q/a.txt","file":"f","dest":"d","filename":"a.txt","size":3})",
       R"({"op":"browser_download","timeoutMs":5})", R"({"filename":"a.txt","ok":true,"size":3})", false},
      {"ok not a Boolean", std::nullopt, call(1, "browser_wait", "{}"), R"({"ok":"true"})",
       R"({"op":"browser_wait"})", R"({"ok":"true"})", true},
      {"reply not an object", std::nullopt, call(1, "browser_wait", "{}"), R"( [1,2] )", R"({"op":"browser_wait"})",
       "[1,2]", true},
      {"host refusal", std::nullopt, call(1, "browser_navigate", R"({"url":"http://x:9222"})"),
       R"({"error":"forbidden","ok":false})", R"({"op":"browser_navigate","url":"http://x:9222"})",
       R"({"error":"forbidden","ok":false})", true},
      {"letter case", std::nullopt, call(1, "Browser_click", R"({"ref":"e1"})"), "", "", "unknown tool", true},
      {"surrounding space", std::nullopt, call(1, " browser_click", "{}"), "", "", "unknown tool", true},
      {"short name", std::nullopt, call(1, "click", "{}"), "", "", "unknown tool", true},
      {"output tool in browser mode", std::nullopt, call(1, "publish_output", R"({"relativePath":"a"})"), "", "",
       "unknown tool", true},
      {"no params", std::nullopt, R"({"id":1,"method":"tools/call"})" "\n", "", "", "unknown tool", true},
  };
  // Each case gets its own control socket, scripted with at most one reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl ctl(c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply});
    ASSERT_TRUE(ctl.ok());
    const auto r = run_child(command(false, ctl.path(), c.token), c.input);
    // Each case must produce exactly one reply line with id 1 and exit 0, even when the control
    // socket reports an error.
    EXPECT_EQ(r.out, tool_reply(1, c.text, c.is_error));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    const auto seen = ctl.requests();
    if (c.request.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{c.request});
    }
  }
}

TEST(BrowserMcpCalls, OneConnectionPerCallInOrder) {
  // Replies are handed out in script order, so n tells which call received which reply.
  FakeControl ctl({R"({"ok":true,"n":1})", R"({"ok":true,"n":2})"});
  ASSERT_TRUE(ctl.ok());
  // Both calls use id 1 and a ping sits between them. The ping is answered locally, and the
  // repeated id is echoed without complaint.
  const auto r = run_child(command(false, ctl.path(), kToken),
                           call(1, "browser_click", R"({"ref":"e1"})") + kPing + "\n" +
                               call(1, "browser_type", R"({"ref":"e2","text":"hi"})"));
  EXPECT_EQ(r.out, tool_reply(1, R"({"n":1,"ok":true})", false) + kPong + "\n" +
                       tool_reply(1, R"({"n":2,"ok":true})", false));
  EXPECT_EQ(r.exit_code, 0);
  // Each tool call produces one request, in the order the calls arrive, with the token added to
  // both.
  EXPECT_EQ(ctl.requests(), (std::vector<std::string>{
                                R"({"op":"browser_click","ref":"e1","taskToken":")" + kToken + "\"}",
                                R"({"op":"browser_type","ref":"e2","taskToken":")" + kToken + R"(","text":"hi"})"}));
}

TEST(BrowserMcpCalls, ControlFailuresEndTheProcess) {
  // Without a socket, everything but a tool call works; the call gets no reply.
  auto r = run_child(command(false, "/nonexistent/ctl.sock"),
                     R"({"id":1,"method":"initialize"})" "\n" + kPing + "\n" R"({"id":2,"method":"tools/list"})" "\n" +
                         call(3, "browser_snapshot", "{}") + kPing + "\n");
  // Three replies come back, from initialize, the ping and tools/list. The failed tool call and
  // the ping after it get none.
  const auto lines = test_support::split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], kPong);
  EXPECT_TRUE(r.err.starts_with("browser mcp failed: cannot connect to the control socket: ")) << r.err;
  EXPECT_EQ(r.exit_code, 1);

  // The host closing without a reply, or a reply that is not JSON.
  for (const std::string& reply : {kHangUp, std::string("not json")}) {
    SCOPED_TRACE(reply);
    FakeControl ctl({reply});
    ASSERT_TRUE(ctl.ok());
    r = run_child(command(false, ctl.path()), call(1, "browser_snapshot", "{}") + kPing + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("browser mcp failed: control reply is not JSON: ")) << r.err;
    EXPECT_EQ(r.exit_code, 1);
  }

  // The output mode ends the same way, under its own prefix.
  r = run_child(command(true, "/nonexistent/ctl.sock"), call(1, "publish_output", R"({"relativePath":"a"})"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("output mcp failed: cannot connect to the control socket: ")) << r.err;
  EXPECT_EQ(r.exit_code, 1);
}

TEST(BrowserMcpCalls, ReadTimeOutGivesTheLocalTimeoutReply) {
  // The kSilent entry makes the first exchange wait past the timeout; the second scripted entry
  // answers the next connection.
  FakeControl ctl({kSilent, R"({"ok":true})"});
  ASSERT_TRUE(ctl.ok());
  const auto request = nlohmann::json{{"op", "browser_click"}, {"ref", "e1"}};
  const auto start = std::chrono::steady_clock::now();
  // Calls the library function directly with a short timeout instead of running the executable.
  // That is why the request carries no taskToken.
  auto reply = browser_mcp::send_control(ctl.path(), request, 150ms);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // A read timeout is a successful result holding a local error object, not an error from
  // send_control.
  EXPECT_EQ(reply->dump(), R"({"error":"timeout","ok":false})");
  // The wait lasts at least the full timeout before that reply is produced.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The next exchange runs on a connection of its own.
  reply = browser_mcp::send_control(ctl.path(), request, 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"ok":true})");
  // The socket saw both exchanges, so the timed-out one did not keep the second request from
  // arriving.
  EXPECT_EQ(ctl.requests().size(), 2u);
  EXPECT_EQ(ctl.requests()[0], R"({"op":"browser_click","ref":"e1"})");
}

// ------------------------------------------------------------ output calls

TEST(OutputMcpCalls, RequestsAndResults) {
  struct Case {
    const char* name;
    std::string input;
    std::string reply;
    std::string request;
    std::string text;
    bool is_error;
  };
  // Longer than the 240 maxLength the publish_output schema declares. The case shows the server
  // forwards it anyway and leaves the refusal to the host.
  const std::string long_path(300, 'p');
  // relativePath is forwarded exactly as given: empty, long or with surrounding spaces. Other
  // argument keys are dropped. A reply is passed through whole with sorted keys, and unlike the
  // browser download case it keeps path and snapshot. A missing or non-string relativePath is
  // rejected locally with no request sent.
  const std::vector<Case> cases = {
      {"empty path is sent", call(1, "publish_output", R"({"relativePath":"","extra":1})"),
       R"({"ok":false,"error":"invalid_path"})", R"({"op":"publish_output","relativePath":"","taskToken":")" + kToken + "\"}",
       R"({"error":"invalid_path","ok":false})", true},
      {"long path unchanged", call(1, "publish_output", R"({"relativePath":")" + long_path + "\"}"),
       R"({"ok":false,"error":"output_unavailable"})",
       R"({"op":"publish_output","relativePath":")" + long_path + R"(","taskToken":")" + kToken + "\"}",
       R"({"error":"output_unavailable","ok":false})", true},
      {"receipt kept whole", call(1, "publish_output", R"({"relativePath":" out/a.txt "})"),
       R"({"sizeBytes":3,"ok":true,"outputId":"o1","relativePath":"out/a.txt","mimeType":"text/plain","sha256":"ab","path":"p","snapshot":"s"})",
       R"({"op":"publish_output","relativePath":" out/a.txt ","taskToken":")" + kToken + "\"}",
       R"({"mimeType":"text/plain","ok":true,"outputId":"o1","path":"p","relativePath":"out/a.txt","sha256":"ab","sizeBytes":3,"snapshot":"s"})",
       false},
      {"path missing", call(1, "publish_output", R"({"path":"a"})"), "", "", "relativePath is required", true},
      {"path a number", call(1, "publish_output", R"({"relativePath":1})"), "", "", "relativePath is required", true},
      {"path null", call(1, "publish_output", R"({"relativePath":null})"), "", "", "relativePath is required", true},
      {"no arguments", call(1, "publish_output", ""), "", "", "relativePath is required", true},
      {"browser tool name", call(1, "browser_click", R"({"ref":"e1"})"), "", "", "unknown tool", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl ctl(c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply});
    ASSERT_TRUE(ctl.ok());
    // Every output case runs with kToken set, so each request that is sent carries it.
    const auto r = run_child(command(true, ctl.path(), kToken), c.input);
    EXPECT_EQ(r.out, tool_reply(1, c.text, c.is_error));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    const auto seen = ctl.requests();
    if (c.request.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{c.request});
    }
  }
}

}  // namespace
