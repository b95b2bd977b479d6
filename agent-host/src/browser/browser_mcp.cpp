/*
 * Runs a JSON-RPC tool server on standard input and output that relays each tool call as one JSON
 * line over a Unix control socket and wraps the reply as a text tool result. serve loops:
 * read_message reads one message through the buffered Input, either as a bare JSON line or as a
 * header block followed by a content-length body. handle then dispatches on the method, and
 * write_text_line emits the reply with the client's id copied verbatim. run_with_tools builds the
 * ToolSet with either the browser tool table or the single output-publishing tool, and both send
 * through send_request, which opens a fresh connection for each request. Internal errors travel as
 * Failure and become plain strings at the public functions.
 */
#include "browser_mcp.hpp"

#include "browser_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "unique_fd.hpp"
#include "zark/unicode.hpp"

namespace browser_mcp {

namespace json = zark::json;
using json::Value;
using boost::system::result;

namespace {

using namespace std::chrono_literals;

// The internal error: a plain string would be ambiguous beside JSON values,
// which a string converts to.
struct Failure {
  // The text already names its context, for example "cannot read standard input: " followed by the
  // system's error text.
  std::string text;
  // The input itself is at fault (too long, not UTF-8), not the reading.
  bool bad_input = false;
};

// Every internal step returns Res, so a Failure is passed up unchanged until it reaches serve or a
// public function.
template <class T>
using Res = result<T, Failure>;

// A JSON value converts implicitly to nearly anything, so its results are
// built with the tag.
Res<zark::json::Value> value_of(zark::json::Value v) { return {boost::system::in_place_value, std::move(v)}; }

// Standard input grows the buffer by up to 64 KiB per read, while control replies are read 8 KiB
// at a time.
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kControlReadChunk = 8192;
// This limit applies to each wait for writability, not to the whole request.
constexpr std::chrono::milliseconds kControlWriteTimeout = 10s;

Failure os_error(std::string_view what, int err) {
  return Failure{std::string(what) + ": " + std::strerror(err)};
}

// ------------------------------------------------------------ standard input

template <class T>
using Read = Res<std::optional<T>>;  // none: the input ended

// Buffered reader of standard input that knows both framings' units: lines
// and bodies of an announced length.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}

  // The bytes up to and including the next line feed, or up to the end of
  // input; none when nothing at all is left.
  Read<std::string> line() {
    for (;;) {
      // scanned_ lets the search resume where the last one stopped, so a long line that arrives in
      // many chunks is not rescanned from its start.
      const std::size_t lf = buf_.find('\n', scanned_);
      const std::size_t end = lf == std::string::npos ? buf_.size() : lf;
      // Refused before reading more: a line without an end cannot grow the
      // buffer far past the cap.
      if (end - pos_ > kMaxMessageBytes)
        return Failure{"input line longer than " + std::to_string(kMaxMessageBytes) + " bytes", true};
      // The line is taken with its line feed; take_line checks the encoding afterwards, so length
      // is always checked before UTF-8.
      if (lf != std::string::npos) return take_line(lf + 1);
      // With no line feed yet, the whole buffer is marked scanned before fill, which shifts
      // scanned_ down together with the erased prefix.
      scanned_ = buf_.size();
      auto more = fill();
      if (!more) return more.error();
      if (!*more) {
        // At end of input, a trailing line without a line feed is still returned; only an empty
        // remainder means the input has ended.
        if (buf_.size() == pos_) return std::nullopt;
        return take_line(buf_.size());
      }
    }
  }

  // Exactly `n` bytes; none when the input ends first.
  Read<std::string> exact(std::size_t n) {
    // exact checks neither UTF-8 nor length; read_message bounds n by kMaxMessageBytes before
    // calling it.
    while (buf_.size() - pos_ < n) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return std::nullopt;
    }
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    // Without this reset, scanned_ could lie before pos_, and the next search could find a line
    // feed inside the consumed body.
    scanned_ = pos_;
    return std::optional<std::string>(std::move(out));
  }

 private:
  Read<std::string> take_line(std::size_t end) {
    // pos_ advances before the UTF-8 check, so an invalid line is consumed and the next call
    // continues with the following line.
    std::string out = buf_.substr(pos_, end - pos_);
    pos_ = end;
    scanned_ = pos_;
    if (!zark::unicode::is_valid_utf8(out)) return Failure{"standard input is not valid UTF-8", true};
    return std::optional<std::string>(std::move(out));
  }

  // Reads more input; false at its end.
  Res<bool> fill() {
    // Consumed bytes are dropped before reading, so the buffer holds only the unread tail plus at
    // most one new chunk.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scanned_ -= pos_;
      pos_ = 0;
    }
    if (eof_) return false;
    const std::size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
      // Interrupted reads are retried; any other error shrinks the buffer back to its old size
      // before reporting.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        buf_.resize(old);
        return os_error("cannot read standard input", err);
      }
      buf_.resize(old + static_cast<std::size_t>(n));
      if (n == 0) eof_ = true;
      return n > 0;
    }
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // no line feed in [pos_, scanned_)
  bool eof_ = false;
};

// Parsed without OutOfRange::Keep, unlike parse_message.
Res<Value> parse_value(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Failure{doc.error().description};
  return value_of(json::to_value(*doc));
}

// A message of a client. A number past a double's range is still JSON; the
// id is kept as the client wrote it.
Res<Message> parse_message(std::string_view text) {
  auto doc = json::parse(text, json::OutOfRange::Keep);
  if (!doc) return Failure{doc.error().description};
  Message m;
  // A message that is not an object gets no id, so its reply carries id null. A numeric id beyond
  // double range keeps its written digits.
  if (const json::Node* id = doc->is_object() ? doc->find("id") : nullptr) {
    std::string written;
    json::Writer w(written);
    json::write_as_read(w, *doc, *id);
    m.id = std::move(written);
  }
  m.value = json::to_value(*doc);
  return m;
}

// "+2" and "2" read as 2; anything else, or a value past 64 bits, as none.
std::optional<std::uint64_t> read_length(std::string_view s) {
  // One leading plus is dropped, so "++2", "-2" and "" all give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits only while v <= (UINT64_MAX - d) / 10. For example, 18446744073709551615 is
    // accepted and 18446744073709551616 is refused on its last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Scans the header block line by line, matching the header name case-insensitively after trimming,
// and the first content-length whose value parses wins. For example, "Content-Length: 42" gives
// 42; a content-length line with a malformed value is skipped, and a later one may still match.
std::optional<std::uint64_t> content_length(std::string_view block) {
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block = lf == std::string_view::npos ? std::string_view{} : block.substr(lf + 1);
    line = zark::unicode::trim(line);
    if (line.empty()) continue;
    std::string lower(line);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::string_view kName = "content-length:";
    if (!std::string_view(lower).starts_with(kName)) continue;
    if (auto n = read_length(zark::unicode::trim(line.substr(kName.size())))) return n;
  }
  return std::nullopt;
}

// Messages of a line-only mode: a line that is not one JSON value, whatever
// the reason, is reported without the parser's words.
Read<Message> read_json_line(Input& in) {
  const Failure invalid{"invalid data", true};
  auto line = in.line();
  // An over-long or non-UTF-8 line is reported as the same "invalid data", while an OS read error
  // keeps its own text.
  if (!line) return line.error().bad_input ? invalid : line.error();
  if (!*line) return std::nullopt;
  auto m = parse_message(zark::unicode::trim(**line));
  if (!m) return invalid;
  return std::optional<Message>(std::move(*m));
}

// One message in either framing; none when the input ended.
Read<Message> read_message(Input& in, bool lines_only) {
  if (lines_only) return read_json_line(in);
  auto first = in.line();
  if (!first) return first.error();
  if (!*first) return std::nullopt;
  const std::string_view head = zark::unicode::trim_start(**first);
  // In the mixed framing, a first line that starts with { after leading whitespace is taken as a
  // whole JSON message; anything else starts a header block.
  if (!head.empty() && head.front() == '{') {
    auto m = parse_message(zark::unicode::trim(head));
    if (!m) return m.error();
    return std::optional<Message>(std::move(*m));
  }

  // The first line stays part of the header block, so content-length may appear on it.
  std::string block = std::move(**first);
  for (;;) {
    auto line = in.line();
    if (!line) return line.error();
    // Input that ends inside the headers is treated as plain end of input, not as an error.
    if (!*line) return std::nullopt;
    // Only an exactly empty line (LF or CRLF) ends the headers; a line of spaces is added to the
    // block and later skipped by content_length.
    if (**line == "\n" || **line == "\r\n") break;
    if (block.size() + (*line)->size() > kMaxMessageBytes)
      return Failure{std::string("header block longer than " + std::to_string(kMaxMessageBytes) + " bytes")};
    block += **line;
  }
  const auto length = content_length(block);
  if (!length) return Failure{std::string("missing content-length")};
  // The announced length is bounded before exact is called, so exact never waits for more than
  // kMaxMessageBytes of body.
  if (*length > kMaxMessageBytes)
    return Failure{std::string("content-length larger than " + std::to_string(kMaxMessageBytes) + " bytes")};
  auto body = in.exact(static_cast<std::size_t>(*length));
  if (!body) return body.error();
  // A body cut short by end of input is dropped, and serve then ends without error.
  if (!*body) return std::nullopt;
  // Unlike the line-only mode, parse errors here keep the parser's description.
  auto m = parse_message(**body);
  if (!m) return m.error();
  return std::optional<Message>(std::move(*m));
}

// ------------------------------------------------------------ replies

// A reply: "error" or "result" beside the message's id as the client wrote
// it, keys in ascending order.
struct Reply {
  std::optional<Value> error;
  std::optional<Value> result;
};

// The id is emitted raw, as the text that parse_message recorded, and null when there is none. The
// result is none when the writer reports failure.
std::optional<std::string> reply_text(const std::optional<std::string>& id, const Reply& reply) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (reply.error) w.field("error", *reply.error);
  w.key("id");
  if (id)
    w.raw(*id);
  else
    w.null();
  w.field("jsonrpc", "2.0");
  if (reply.result) w.field("result", *reply.result);
  w.end_object();
  if (!w.ok()) return std::nullopt;
  return out;
}

Reply result_reply(Value result) { return Reply{std::nullopt, std::move(result)}; }

Reply error_reply(int code, std::string_view message) {
  return Reply{Value{{"code", code}, {"message", std::string(message)}}, std::nullopt};
}

Value tool_result(std::string text, bool is_error) {
  Value item = Value::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  Value r = Value::object();
  r["content"] = Value::array({std::move(item)});
  r["isError"] = is_error;
  return r;
}

// Only a boolean true under ok counts as success; a missing key, the string "true" or the number 1
// all make the tool result an error.
bool ok_true(const Value& reply) {
  if (!reply.is_object()) return false;
  const auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// A value that cannot be written as text is shown as {}.
std::string compact(const Value& v) { return json::to_text(v).value_or("{}"); }

// Read afresh at every call; a value that is not valid Unicode is left out.
std::optional<std::string> task_token() {
  const char* v = std::getenv("MIRKEL_BROWSER_TASK_TOKEN");
  // An unset variable and an invalid one both leave taskToken out of the request.
  if (v == nullptr || !zark::unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// For a non-object or a missing key this returns a reference to one static empty object, so
// lookups chain without null checks. Otherwise the reference stays valid only as long as v does.
const Value& member_or_empty(const Value& v, std::string_view key) {
  static const Value kEmpty = Value::object();
  if (!v.is_object()) return kEmpty;
  const auto it = v.find(key);
  return it == v.end() ? kEmpty : *it;
}

// ------------------------------------------------------------ tool sets

Res<Value> send_request(const std::filesystem::path& control_sock, const Value& request);

// The loop's interface to a tool set, whose failures are plain texts.
Res<Value> call_tools(const ToolSet& tools, const Message& message) {
  auto r = tools.call(message);
  if (!r) return Failure{std::move(r.error())};
  return value_of(std::move(*r));
}

Value tool(std::string name, std::string description, Value input_schema) {
  Value t = Value::object();
  t["description"] = std::move(description);
  t["inputSchema"] = std::move(input_schema);
  t["name"] = std::move(name);
  return t;
}

// The text must be valid JSON; only the literal schemas in this file are passed in.
Value schema(std::string_view text) { return *parse_value(text); }

struct BrowserTool {
  std::string_view name;
  std::string_view description;
  std::string_view schema;
};

// Both tool_list and call_browser_tool read this table, so a tool added here is listed and
// accepted. Its arguments still pass only if their keys are in call_browser_tool's fixed list.
constexpr std::array<BrowserTool, 12> kBrowserTools = {{
    {"browser_snapshot",
     "Sanitized accessibility snapshot of the local Agent Browser. No passwords, cookies, or query strings.",
     R"({"properties":{},"type":"object"})"},
    {"browser_click",
     "Ask the user to review and click a node from the last snapshot by ref (e1, e2, \u2026). The page action needs "
     "separate one-time confirmation. If denied, the page stays paused for manual completion; do not retry or use "
     "another tool to bypass the decision.",
     R"({"properties":{"ref":{"type":"string"}},"required":["ref"],"type":"object"})"},
    {"browser_type",
     "Type into an editable field from the last snapshot. Buttons and links are not editable. Never use this for "
     "passwords or verification codes; request manual takeover instead.",
     R"({"properties":{"ref":{"type":"string"},"text":{"type":"string"}},"required":["ref","text"],"type":"object"})"},
    {"browser_navigate", "Navigate the local Agent Browser to an http(s) URL.",
     R"({"properties":{"url":{"type":"string"}},"required":["url"],"type":"object"})"},
    {"browser_select",
     "Ask the user to review and select a snapshot node by ref (option, radio, checkbox). Uses the same one-time "
     "page-action confirmation as click.",
     R"({"properties":{"ref":{"type":"string"}},"required":["ref"],"type":"object"})"},
    {"browser_scroll", "Scroll a snapshot node into view, or wheel the page. deltaY is optional.",
     R"({"properties":{"deltaY":{"type":"number"},"ref":{"type":"string"}},"type":"object"})"},
    {"browser_submit",
     "Ask the user to review a form action with its target and current page details before one submit click. "
     "Changed form details require new confirmation. Denial leaves the page paused for manual completion; do not "
     "retry or bypass it. Never includes passwords or URL query.",
     R"({"properties":{"ref":{"type":"string"}},"required":["ref"],"type":"object"})"},
    {"browser_request_takeover",
     "Pause automation so the user can type in the page. Snapshots are blocked until Continue. Returns a fresh "
     "sanitized snapshot after Continue.",
     R"({"properties":{},"type":"object"})"},
    {"browser_wait",
     "Wait until the current Agent Browser tab finishes loading, or until timeoutMs. Does not return page HTML.",
     R"({"properties":{"timeoutMs":{"type":"number"}},"type":"object"})"},
    {"browser_get_tabs", "List open Agent Browser tabs. Host and title only \u2014 no query strings, cookies, or paths.",
     R"({"properties":{},"type":"object"})"},
    {"browser_upload",
     "Ask the user to review the file and page before attaching a previously picked fileId. The site may upload it "
     "immediately. Denial leaves manual control with the user. The filesystem path is never returned.",
     R"({"properties":{"fileId":{"type":"string"},"ref":{"type":"string"}},"required":["ref","fileId"],"type":"object"})"},
    {"browser_download", "Allow the next download into app quarantine. Returns filename and size only \u2014 never a path.",
     R"({"properties":{"timeoutMs":{"type":"number"}},"type":"object"})"},
}};

Value tool_list() {
  Value tools = Value::array();
  for (const BrowserTool& t : kBrowserTools)
    tools.push_back(tool(std::string(t.name), std::string(t.description), schema(t.schema)));
  return tools;
}

Value output_tool_list() {
  return Value::array({tool("publish_output",
                            "Publish a completed file from the current cloud task using its relative sandbox path. If "
                            "this fails, do not claim the file was attached.",
                            schema(R"({"additionalProperties":false,"properties":{"relativePath":{"maxLength":240,)"
                                   R"("type":"string"}},"required":["relativePath"],"type":"object"})"))});
}

// A missing or non-string name gives the empty string, which matches no tool.
std::string name_of(const Value& params) {
  const Value& name = member_or_empty(params, "name");
  return name.is_string() ? name.get<std::string>() : std::string();
}

Res<Value> call_browser_tool(const Value& params, const std::filesystem::path& sock) {
  const std::string name = name_of(params);
  bool known = false;
  for (const BrowserTool& t : kBrowserTools) known = known || t.name == name;
  if (!known) return value_of(tool_result("unknown tool", true));

  const Value& args = member_or_empty(params, "arguments");
  Value request = Value::object();
  request["op"] = name;
  if (auto token = task_token()) request["taskToken"] = std::move(*token);
  if (args.is_object()) {
    // Only these argument keys are forwarded, with values passed as given; any other key, and a
    // non-object arguments member, are dropped.
    for (std::string_view key : {"ref", "text", "url", "deltaY", "fileId", "timeoutMs"}) {
      const auto it = args.find(key);
      if (it != args.end()) request[std::string(key)] = *it;
    }
  }

  auto reply = send_request(sock, request);
  if (!reply) return reply.error();
  Value& r = *reply;
  if (r.is_object()) {
    // The keys file, path and dest are removed from the relay's reply before it reaches the
    // client.
    for (const char* key : {"file", "path", "dest"}) r.erase(key);
    const auto snap = r.find("snapshot");
    // A string snapshot is returned as the text itself instead of the compact JSON of the reply;
    // whether it is an error still depends on ok.
    if (snap != r.end() && snap->is_string()) return value_of(tool_result(snap->get<std::string>(), !ok_true(r)));
  }
  return value_of(tool_result(compact(r), !ok_true(r)));
}

Res<Value> call_output_tool(const Value& params, const std::filesystem::path& sock) {
  if (name_of(params) != "publish_output") return value_of(tool_result("unknown tool", true));
  const Value& args = member_or_empty(params, "arguments");
  const auto path = args.is_object() ? args.find("relativePath") : args.end();
  // Argument problems come back as tool results with isError set, not as JSON-RPC errors; only
  // relay failures become Failure.
  if (!args.is_object() || path == args.end() || !path->is_string())
    return value_of(tool_result("relativePath is required", true));

  Value request = Value::object();
  request["op"] = "publish_output";
  request["relativePath"] = *path;
  if (auto token = task_token()) request["taskToken"] = std::move(*token);

  auto reply = send_request(sock, request);
  if (!reply) return reply.error();
  return value_of(tool_result(compact(*reply), !ok_true(*reply)));
}

// ------------------------------------------------------------ dispatch

// The reply to one message; none for the two initialized notifications.
Res<std::optional<Reply>> handle(const Message& m, const ToolSet& tools) {
  // Dispatch needs a string method, so a message without one, including a non-object, falls
  // through to method not found.
  const Value& message = m.value;
  std::string method;
  bool has_method = false;
  if (message.is_object()) {
    if (const auto it = message.find("method"); it != message.end() && it->is_string()) {
      method = it->get<std::string>();
      has_method = true;
    }
  }
  const auto answer = [&](Value result) { return std::optional<Reply>(result_reply(std::move(result))); };

  // These two notification names get no reply at all; every other message, notification or not, is
  // answered.
  if (has_method && (method == "notifications/initialized" || method == "initialized")) return std::nullopt;
  if (has_method && method == "initialize") {
    Value r = Value::object();
    r["capabilities"] = Value{{"tools", Value::object()}};
    r["protocolVersion"] = "2024-11-05";
    r["serverInfo"] = Value{{"name", tools.server_name}, {"version", "0.1.0"}};
    return answer(std::move(r));
  }
  if (has_method && method == "ping") return answer(Value::object());
  if (has_method && method == "tools/list") return answer(Value{{"tools", tools.list()}});
  // A Failure from the tool set, such as an unreachable control socket, propagates out of handle
  // and ends serve, unlike a tool-level error, which is only a result.
  if (has_method && method == "tools/call") {
    auto r = call_tools(tools, m);
    if (!r) return r.error();
    return answer(std::move(*r));
  }
  return std::optional<Reply>(error_reply(-32601, "method not found"));
}

// ------------------------------------------------------------ control socket

// Waits for `events` on the socket for at most `limit` (none: without a
// limit); false on expiry.
Res<bool> wait_for(int fd, short events, std::optional<std::chrono::milliseconds> limit) {
  // The deadline is measured from entry, so signal interruptions do not extend it; for example, a
  // 10 s limit interrupted after 4 s polls again for the remaining 6 s.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - (std::chrono::steady_clock::now() - start));
      if (left.count() <= 0) return false;
      // The wait is rounded up, so a sub-millisecond remainder still waits 1 ms, and it is capped
      // to fit poll's int argument.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("cannot wait on the control socket", errno);
    // Any returned event, including an error or hang-up flag, counts as ready; the following send
    // or recv then reports the actual failure.
    if (n > 0) return true;
  }
}

Res<void> send_all(int fd, std::string_view bytes, std::optional<std::chrono::milliseconds> timeout) {
  while (!bytes.empty()) {
    auto ready = wait_for(fd, POLLOUT, timeout);
    if (!ready) return ready.error();
    if (!*ready) return Failure{std::string("cannot write to the control socket: timed out")};
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // EAGAIN after a ready poll goes back to waiting, which starts the time-out afresh.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return os_error("cannot write to the control socket", errno);
    if (n == 0) return Failure{std::string("cannot write to the control socket: nothing was written")};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The reply line; none when the read time-out expired.
Read<std::string> exchange_line(const std::filesystem::path& control_sock, const Value& request,
                                std::optional<std::chrono::milliseconds> read_timeout,
                                std::optional<std::chrono::milliseconds> write_timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = control_sock.native();
  // The path must leave room in sun_path for the terminating NUL that the zeroed addr provides,
  // and it may not contain a NUL itself.
  if (native.empty() || native.size() >= sizeof addr.sun_path || native.find('\0') != std::string::npos)
    return Failure{std::string("cannot connect to the control socket: invalid path")};
  std::memcpy(addr.sun_path, native.data(), native.size());

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return os_error("cannot open a socket", errno);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return os_error("cannot connect to the control socket", errno);
  // The socket becomes non-blocking only after connect, so connect itself blocks without a
  // time-out; sends and receives are then paced by poll.
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return os_error("cannot set the control socket's time-outs", errno);

  // The request goes out as one line: its compact JSON text followed by a line feed.
  auto text = json::to_text(request);
  if (!text) return Failure{std::string("control request is not valid UTF-8")};
  if (auto w = send_all(sock.get(), *text, write_timeout); !w) return w.error();
  if (auto w = send_all(sock.get(), "\n", write_timeout); !w) return w.error();

  std::string line;
  char chunk[kControlReadChunk];
  for (;;) {
    // Reading stops at the first line feed or when the peer closes; bytes after the line feed are
    // discarded.
    if (line.find('\n') != std::string::npos) break;
    // The size is checked before each read, so a reply whose line feed arrives in the final chunk
    // is kept even if it ends up to one chunk past the cap.
    if (line.size() > kMaxMessageBytes)
      return Failure{std::string("control reply longer than " + std::to_string(kMaxMessageBytes) + " bytes")};
    auto ready = wait_for(sock.get(), POLLIN, read_timeout);
    if (!ready) return ready.error();
    if (!*ready) return std::nullopt;
    const ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return os_error("cannot read the control socket", errno);
    // A peer that closes without sending a line feed still yields the bytes read so far as the
    // reply line.
    if (n == 0) break;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  // npos is the largest size_t, so a reply with no line feed keeps its full length.
  line.resize(std::min(line.size(), line.find('\n')));
  return std::optional<std::string>(std::move(line));
}

Res<Value> exchange(const std::filesystem::path& control_sock, const Value& request,
                    std::chrono::milliseconds read_timeout) {
  auto line = exchange_line(control_sock, request, read_timeout, kControlWriteTimeout);
  if (!line) return line.error();
  // A read time-out is not a Failure: it becomes {"error":"timeout","ok":false}, which ok_true
  // turns into an error tool result.
  if (!*line) return value_of(Value{{"error", "timeout"}, {"ok", false}});
  if (!zark::unicode::is_valid_utf8(**line)) return Failure{std::string("control reply is not valid UTF-8")};
  auto reply = parse_value(zark::unicode::trim(**line));
  if (!reply) return Failure{"control reply is not JSON: " + reply.error().text};
  return reply;
}

Res<Value> send_request(const std::filesystem::path& control_sock, const Value& request) {
  const auto op = request.is_object() ? request.find("op") : request.end();
  const std::string name = request.is_object() && op != request.end() && op->is_string() ? op->get<std::string>() : "";
  // The read time-out is the relay's per-operation time-out plus 10 s; an op that is missing or
  // not a string is looked up under the empty name.
  return exchange(control_sock, request, browser_relay::operation_timeout(name) + 10s);
}

Res<void> write_text_line(int fd, std::optional<std::string> text) {
  // A reply that cannot be written as UTF-8 text stops the loop with this error.
  if (!text) return Failure{std::string("reply is not valid UTF-8")};
  text->push_back('\n');
  std::string_view rest = *text;
  while (!rest.empty()) {
    // The write is repeated until every byte is out, because write may accept fewer bytes than
    // asked.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("cannot write standard output", errno);
    if (n == 0) return Failure{std::string("cannot write standard output: nothing was written")};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Res<void> write_line(int fd, const Value& reply) { return write_text_line(fd, json::to_text(reply)); }

// The loop ends cleanly only at end of input; any Failure from reading, dispatch, tool relay or
// writing stops it and is returned.
Res<void> serve(const ToolSet& tools) {
  Input in(STDIN_FILENO);
  for (;;) {
    auto message = read_message(in, tools.lines_only);
    if (!message) return message.error();
    if (!*message) return {};
    auto reply = handle(**message, tools);
    if (!reply) return reply.error();
    if (!*reply) continue;
    // The reply copies the request's raw id; a message without an id, other than the initialized
    // notifications, is answered with id null.
    if (auto w = write_text_line(STDOUT_FILENO, reply_text((*message)->id, **reply)); !w) return w.error();
  }
}

}  // namespace

// ------------------------------------------------------------ public

result<Value, std::string> send_control(const std::filesystem::path& control_sock, const Value& request,
                                        std::chrono::milliseconds read_timeout) {
  // This uses the caller's read time-out with the fixed write time-out.
  auto r = exchange(control_sock, request, read_timeout);
  if (!r) return {boost::system::in_place_error, std::move(r.error().text)};
  return {boost::system::in_place_value, std::move(*r)};
}

result<Value, std::string> send_control(const std::filesystem::path& control_sock, const Value& request) {
  // Here the read time-out comes from the request's op, as it does for tool calls.
  auto r = send_request(control_sock, request);
  if (!r) return {boost::system::in_place_error, std::move(r.error().text)};
  return {boost::system::in_place_value, std::move(*r)};
}

result<void, std::string> write_rpc(int fd, const Value& reply) {
  auto r = write_line(fd, reply);
  if (!r) return std::move(r.error().text);
  return {};
}

result<std::optional<std::string>, std::string> control_line(const std::filesystem::path& control_sock,
                                                             const Value& request,
                                                             std::optional<std::chrono::milliseconds> read_timeout,
                                                             std::optional<std::chrono::milliseconds> write_timeout) {
  // Gives the raw reply line; none means the read time-out expired, and a time-out of none waits
  // without limit.
  auto r = exchange_line(control_sock, request, read_timeout, write_timeout);
  if (!r) return {boost::system::in_place_error, std::move(r.error().text)};
  return {boost::system::in_place_value, std::move(*r)};
}

result<void, std::string> serve_stdio(const ToolSet& tools) {
  auto r = serve(tools);
  if (!r) return std::move(r.error().text);
  return {};
}

result<void, std::string> run_with_tools(const std::filesystem::path& control_sock, bool output) {
  // The tool calls answer with the loop's internal failure; the tool set
  // speaks plain texts.
  const auto plain = [](Res<Value> r) -> result<Value, std::string> {
    if (!r) return {boost::system::in_place_error, std::move(r.error().text)};
    return {boost::system::in_place_value, std::move(*r)};
  };
  ToolSet tools;
  // The output set exposes only publish_output; otherwise the browser table is served.
  if (output) {
    tools.server_name = "mirkel-result";
    tools.list = output_tool_list;
    // The lambdas capture control_sock by reference; tools is used only inside serve_stdio below,
    // while control_sock is still alive.
    tools.call = [&](const Message& message) {
      return plain(call_output_tool(member_or_empty(message.value, "params"), control_sock));
    };
  } else {
    tools.server_name = "mirkel-browser";
    tools.list = tool_list;
    tools.call = [&](const Message& message) {
      return plain(call_browser_tool(member_or_empty(message.value, "params"), control_sock));
    };
  }
  return serve_stdio(tools);
}

result<void, std::string> run(const std::filesystem::path& control_sock) {
  return run_with_tools(control_sock, false);
}

result<void, std::string> run_output(const std::filesystem::path& control_sock) {
  return run_with_tools(control_sock, true);
}

}  // namespace browser_mcp
