// Browser operations and output capture through the session: the real host
// as a cloud desktop with a zark client, control-socket clients and the MCP
// servers; and a local session in process with a scripted runtime.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "browser_relay.hpp"
#include "child_process.hpp"
#include "control_client.hpp"
#include "fake_runtime.hpp"
#include "host_process.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "recovery.hpp"
#include "secure_store/secure_store.hpp"
#include "server.hpp"
#include "session.hpp"

using namespace test_support;
using nlohmann::json;
namespace fs = std::filesystem;
namespace br = browser_relay;

namespace {

// Session id put into every command envelope by `command_body`; the browser.op event checks
// compare its sessionId against it.
constexpr std::string_view kSid = "0191e4a2-7c3b-7d2e-9f10-123456789abc";
// Fixed, and free of "9222", which the relay refuses anywhere in a request.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Bytes of the file that the tests publish. Each receipt must report this file's byte length and
// sha256 and the mime type "application/pdf".
const std::string kPdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
// Compared as exact text, also against `json::dump()` of a reply. nlohmann objects dump their keys
// in sorted order, so "error" comes before "ok".
const std::string kLeaseRequired = R"({"error":"lease_required","ok":false})";
// Payload of client.hello, which `Desktop::hello` parses and sends as the first command.
const std::string kHello =
    R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})";

// Creates the parent folders first, so nested paths such as "out/report.pdf" work. Binary mode
// keeps the bytes exact, so the sha256 in a receipt matches `recovery::sha256_hex(kPdf)`.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Builds one newline-terminated control-socket request. A nullopt token leaves "taskToken" out
// entirely, while an empty string sends it as ""; the tests cover both. Example:
// op_line("snapshot", kToken) gives {"op":"snapshot","taskToken":"0123…"} followed by "\n".
std::string op_line(std::string_view op, const std::optional<std::string>& token) {
  json r = {{"op", op}};
  if (token) r["taskToken"] = *token;
  return r.dump() + "\n";
}

// Same shape as `op_line` for "publish_output", with the path relative to the turn's folder. Paths
// such as "../report.pdf" are passed through untouched so the refusal can be tested.
std::string publish_line(std::string_view path, const std::optional<std::string>& token) {
  json r = {{"op", "publish_output"}, {"relativePath", path}};
  if (token) r["taskToken"] = *token;
  return r.dump() + "\n";
}

// Returns an envelope fragment that starts with a comma, for the `extra` argument of
// `command_body`. Example: scope("t","u") gives ,"threadId":"t","turnId":"u".
std::string scope(const std::string& thread, const std::string& turn) {
  return R"(,"threadId":")" + thread + R"(","turnId":")" + turn + "\"";
}

// The flat receipt that the publishing client gets: exactly these keys.
void expect_flat_receipt(const json& r, std::string_view path, const std::string& bytes) {
  // Asserted first, because each later check indexes into the object.
  ASSERT_TRUE(r.is_object()) << r.dump();
  // With the five named keys checked below plus "outputId", a size of six means the receipt holds
  // nothing else.
  EXPECT_EQ(r.size(), 6u) << r.dump();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["relativePath"], path);
  EXPECT_EQ(r["mimeType"], "application/pdf");
  EXPECT_TRUE(r["sizeBytes"].is_number_unsigned()) << r.dump();
  EXPECT_EQ(r["sizeBytes"], bytes.size());
  EXPECT_EQ(r["sha256"], recovery::sha256_hex(bytes));
  EXPECT_TRUE(r["outputId"].is_string());
}

// ------------------------------------------------------ the real executable

// The desktop of a cloud session: one zark connection. Events that arrive
// while it waits for something else are kept for later.
// Its waits are the frame's: the first hello starts the runtime, which a
// sanitized build beside a loaded suite takes well over 10 s to do.
class Desktop {
 public:
  // Message ids start with `prefix`: a cloud session remembers every id it saw.
  explicit Desktop(const fs::path& socket, std::string prefix = "m")
      : client_(std::make_unique<FramedClient>(socket)), prefix_(std::move(prefix)) {}

  // Answers of commands; events are kept.
  json call(std::string_view type, const json& payload, const std::string& extra = "") {
    // Ids run prefix+1, prefix+2, …, such as "m1" and "m2". A second Desktop on the same session
    // gets a different prefix, so none of its ids repeats one the session already saw.
    const std::string id = prefix_ + std::to_string(++counter_);
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot return a json from this function.
    EXPECT_TRUE(client_->send_frame(command_body(type, id, payload.dump(), kSid, extra)));
    for (;;) {
      // A timeout returns a null json, so callers see `is_null()` instead of an exception.
      auto body = client_->read_frame(kHostWait);
      if (!body) return json();
      json j = json::parse(*body);
      // Only the response whose correlationId is this id ends the wait. Every other frame is
      // queued in arrival order for `event`.
      if (j["kind"] == "response" && j["correlationId"] == id) return j;
      events_.push_back(std::move(j));
    }
  }
  // The next event of that type, or null when none comes in time.
  json event(std::string_view type, std::chrono::milliseconds limit = kHostWait) {
    // Frames queued earlier by `call` or by other waits are served first, oldest first. Erasing is
    // fine because the loop returns at once.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["type"] == type) {
        json j = std::move(*it);
        events_.erase(it);
        return j;
      }
    }
    // The deadline is fixed once, so unrelated frames that keep arriving cannot stretch the total
    // wait past `limit`.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Time left is recomputed on each pass. Example: with a limit of 300 ms and 120 ms already
      // spent, the next read may block for 180 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json();
      auto body = client_->read_frame(left);
      if (!body) return json();
      json j = json::parse(*body);
      // Frames of other types are queued, so a later `event` or `call` can still find them.
      if (j["type"] == type) return j;
      events_.push_back(std::move(j));
    }
  }
  // True only when the host's reply to client.hello echoes that type, meaning the runtime started.
  bool hello() {
    json r = call("client.hello", json::parse(kHello));
    return r["type"] == "client.hello";
  }
  // A thread and a live "do" turn in `cwd` that carries the token.
  bool start_turn(const fs::path& cwd) {
    // A missing id yields "". The turn.create reply then fails, and this method returns false.
    thread_ = call("thread.create", json::object())["payload"].value("threadId", "");
    // `browserTaskToken` binds kToken to this turn. Control-socket requests must then present
    // exactly this token.
    json p = {{"threadId", thread_},
              {"input", "Look this up"},
              {"workType", "do"},
              {"cwd", cwd.string()},
              {"browserTaskToken", kToken}};
    json r = call("turn.create", p);
    turn_ = r["payload"].value("turnId", "");
    // A reply of another type, or one without a turnId, counts as failure.
    if (r["type"] != "turn.create" || turn_.empty()) return false;
    // The mock's turn then waits on an approval: once that is shown, no
    // event of the turn's start is still on its way. It stays for `event`.
    json shown = event("approval.requested");
    // A null json here means no approval.requested event came within kHostWait.
    if (shown.is_null()) return false;
    // Put back in the queue, so the test can still wait for it after `start_turn` returns.
    events_.push_back(std::move(shown));
    return true;
  }
  // Answers a "browser.op" event.
  json answer(const json& event, const json& result) {
    // The event's messageId becomes the command's correlationId. This routes the result to the
    // relay request that is waiting on it.
    return call("browser.op.result", result, R"(,"correlationId":")" + event.value("messageId", "") + "\"");
  }
  // True when the host ends the connection within kHostWait.
  bool closed_by_host() { return client_->closed_by_host(kHostWait); }

  const std::string& thread_id() const { return thread_; }
  const std::string& turn_id() const { return turn_; }

 private:
  // The framed connection to the host's zark socket. Every command and event of this desktop
  // travels over it.
  std::unique_ptr<FramedClient> client_;
  std::string prefix_;
  // Frames that arrived while another wait was running, kept in arrival order.
  std::vector<json> events_;
  std::string thread_, turn_;
  // Counter behind the message ids. It only grows, so ids within one Desktop never repeat.
  int counter_ = 0;
};

struct CloudHost {
  TempDir work;  // the turn's folder
  HostProcess host{{}, {}, {}, true, true};
  // The control socket that relay clients use sits in the host's data directory.
  fs::path control() const { return host.data_dir() / "browser-ctl.sock"; }
};

TEST(SessionBrowserCloud, OperationsReachTheDesktopOnlyWithTheLiveTurnsToken) {
  // A fresh host per test, so leases, outputs and message ids from other tests cannot leak in.
  CloudHost h;
  ASSERT_TRUE(h.host.ready());
  Desktop d(h.host.socket());
  ASSERT_TRUE(d.hello());
  LineClient c(h.control());
  ASSERT_TRUE(c.connected());

  // No live turn yet.
  ASSERT_TRUE(c.send(op_line("snapshot", kToken)));
  // Without a live turn even the right token is refused with lease_required.
  EXPECT_EQ(c.line(), kLeaseRequired);
  ASSERT_TRUE(d.start_turn(h.work.path));

  // `other` differs from kToken only in its last character.
  std::string other = kToken;
  other.back() = 'e';
  // Each case gets the same refusal: a wrong last character, 63 characters, no token, an empty
  // token, and 65 characters. The reply does not reveal how the token failed.
  for (const std::optional<std::string>& token : std::initializer_list<std::optional<std::string>>{
           other, kToken.substr(0, 63), std::nullopt, std::string(), kToken + "0"}) {
    ASSERT_TRUE(c.send(op_line("snapshot", token)));
    EXPECT_EQ(c.line(), kLeaseRequired) << token.value_or("<none>");
  }
  // Refused requests never reach the desktop. A 200 ms quiet window shows that no browser.op event
  // was emitted.
  EXPECT_TRUE(d.event("browser.op", 200ms).is_null());

  ASSERT_TRUE(c.send(op_line("snapshot", kToken)));
  json e = d.event("browser.op");
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["kind"], "event");
  // The control-socket op "snapshot" arrives with a "browser_" prefix, and the payload carries
  // nothing else.
  EXPECT_EQ(e["payload"], json({{"op", "browser_snapshot"}}));
  EXPECT_EQ(e["threadId"], d.thread_id());
  EXPECT_EQ(e["turnId"], d.turn_id());
  EXPECT_EQ(e["sessionId"], kSid);
  // Browser ops carry no sequence number, unlike journalled events.
  EXPECT_FALSE(e.contains("sequence"));
  EXPECT_TRUE(e["policyVersion"].is_string());
  // The messageId has 36 characters. The desktop must echo it as the correlationId of its answer.
  EXPECT_EQ(e.value("messageId", "").size(), 36u);
  // The extra "path" field shows what the relay passes on: per the reply below, the client gets
  // only ok and snapshot.
  json r = d.answer(e, {{"ok", true}, {"snapshot", "s"}, {"path", "/p"}});
  EXPECT_EQ(r["type"], "browser.op.result");
  EXPECT_EQ(r["payload"], json({{"accepted", true}}));
  EXPECT_EQ(c.line(), R"({"ok":true,"snapshot":"s"})");

  // Answers that complete nothing are accepted all the same.
  EXPECT_EQ(d.call("browser.op.result", {{"ok", true}})["payload"], json({{"accepted", true}}));
  // Answering an already completed event again is still accepted, but nothing more reaches the
  // client, as the 200 ms read shows.
  EXPECT_EQ(d.answer(e, {{"ok", false}})["payload"], json({{"accepted", true}}));
  EXPECT_EQ(c.line(200ms), std::nullopt);

  // Two pipelined operations: the second event only after the first reply.
  ASSERT_TRUE(c.send(op_line("scroll", kToken) + op_line("get_tabs", kToken)));
  json first = d.event("browser.op");
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["payload"]["op"], "browser_scroll");
  // The second request waits in the relay until the first one is answered.
  EXPECT_TRUE(d.event("browser.op", 300ms).is_null());
  d.answer(first, {{"ok", true}, {"leaseId", "x"}});
  // The leaseId in the answer does not reach the client; only ok does.
  EXPECT_EQ(c.line(), R"({"ok":true})");
  json second = d.event("browser.op");
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second["payload"]["op"], "browser_get_tabs");
  EXPECT_NE(second["messageId"], first["messageId"]);
  d.answer(second, {{"ok", false}, {"error", "no_tabs"}});
  // A failed answer passes its error through to the client.
  EXPECT_EQ(c.line(), R"({"error":"no_tabs","ok":false})");
}

TEST(SessionBrowserCloud, AnAbandonedOperationCutsTheDesktopOffAndADetachedDesktopIsReported) {
  CloudHost h;
  ASSERT_TRUE(h.host.ready());
  {
    Desktop d(h.host.socket());
    ASSERT_TRUE(d.hello());
    ASSERT_TRUE(d.start_turn(h.work.path));
    LineClient c(h.control());
    ASSERT_TRUE(c.send(op_line("snapshot", kToken)));
    ASSERT_FALSE(d.event("browser.op").is_null());
    c.close();  // the hub drops the request: its watcher ends the desktop's connection
    // The desktop's connection is ended, instead of being left with an answer nobody waits for.
    EXPECT_TRUE(d.closed_by_host());
  }
  // Give the session a moment to see its client go.
  std::this_thread::sleep_for(200ms);
  {
    LineClient c(h.control());
    ASSERT_TRUE(c.send(op_line("snapshot", kToken)));
    // With the turn still live but no desktop attached, the reply is transport_detached rather
    // than lease_required.
    EXPECT_EQ(c.line(), R"({"error":"transport_detached","ok":false})");
  }
  // A new prefix, because the cloud session remembers ids it already saw.
  Desktop again(h.host.socket(), "again-");
  ASSERT_TRUE(again.hello());
  EXPECT_EQ(again.call("session.close", json::object())["type"], "session.close");
  LineClient c(h.control());
  ASSERT_TRUE(c.send(op_line("snapshot", kToken)));
  // After session.close, the token no longer matches a live turn.
  EXPECT_EQ(c.line(), kLeaseRequired);
}

TEST(SessionBrowserCloud, PublishedOutputsAndTheCaptureCommand) {
  CloudHost h;
  ASSERT_TRUE(h.host.ready());
  // Two files in the turn's folder: a PDF, which can be published, and a text file, which is
  // refused.
  write_file(h.work.path / "report.pdf", kPdf);
  write_file(h.work.path / "notes.txt", "plain");
  Desktop d(h.host.socket());
  ASSERT_TRUE(d.hello());
  LineClient c(h.control());

  ASSERT_TRUE(c.send(publish_line("report.pdf", kToken)));
  EXPECT_EQ(c.line(), kLeaseRequired);  // no live turn
  ASSERT_TRUE(d.start_turn(h.work.path));
  const std::string& tid = d.thread_id();
  const std::string& uid = d.turn_id();
  // Thread and turn ids that name no live turn get the same generic refusal text.
  json r = d.call("output.capture", {{"threadId", "x"}, {"turnId", "y"}, {"relativePath", "report.pdf"}});
  EXPECT_EQ(r["payload"]["safeMessage"], "output scope is unavailable");

  ASSERT_TRUE(c.send(publish_line("report.pdf", kToken)));
  auto line = c.line();
  ASSERT_TRUE(line.has_value());
  const json receipt = json::parse(*line);
  expect_flat_receipt(receipt, "report.pdf", kPdf);

  struct Refused {
    std::string line, reply;
  };
  // Bad paths get output_unavailable: a text file, a path leaving the folder, and a missing file.
  // Token failures get lease_required: no token, or a token of the right length with different
  // content.
  for (const Refused& k : std::initializer_list<Refused>{
           {publish_line("notes.txt", kToken), R"({"error":"output_unavailable","ok":false})"},
           {publish_line("../report.pdf", kToken), R"({"error":"output_unavailable","ok":false})"},
           {publish_line("missing.pdf", kToken), R"({"error":"output_unavailable","ok":false})"},
           {publish_line("report.pdf", std::nullopt), kLeaseRequired},
           {publish_line("report.pdf", kToken.substr(1) + "1"), kLeaseRequired},
       }) {
    ASSERT_TRUE(c.send(k.line));
    EXPECT_EQ(c.line(), k.reply) << k.line;
  }

  // The thread id goes both in the payload and in the envelope.
  r = d.call("output.list", {{"threadId", tid}}, R"(,"threadId":")" + tid + "\"");
  ASSERT_EQ(r["type"], "output.list") << r.dump();
  // Exactly one output: none of the refused publications left a record.
  ASSERT_EQ(r["payload"]["outputs"].size(), 1u);
  EXPECT_EQ(r["payload"]["outputs"][0]["outputId"], receipt["outputId"]);
  EXPECT_EQ(r["payload"]["outputs"][0]["turnId"], uid);

  // The command needs the envelope and the payload to name the live turn.
  const json payload = {{"threadId", tid}, {"turnId", uid}, {"relativePath", "report.pdf"}};
  struct Scope {
    json payload;
    std::string extra;
  };
  // `wrong_turn` names the thread id as its turn, so only the payload is wrong in the last case.
  json wrong_turn = payload;
  wrong_turn["turnId"] = d.thread_id();
  // Each case must fail: no scope in the envelope, only a threadId, a wrong turnId in the
  // envelope, or both envelope and payload wrong. All give INVALID_ENVELOPE with the same
  // safeMessage.
  for (const Scope& k : std::initializer_list<Scope>{
           {payload, ""},
           {payload, R"(,"threadId":")" + tid + "\""},
           {payload, scope(tid, tid)},
           {wrong_turn, scope(tid, tid)},
       }) {
    r = d.call("output.capture", k.payload, k.extra);
    EXPECT_EQ(r["type"], "error") << k.extra;
    EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE");
    EXPECT_EQ(r["payload"]["safeMessage"], "output scope is unavailable");
  }
  // Succeeds only when envelope and payload both name the live thread and turn.
  r = d.call("output.capture", payload, scope(tid, uid));
  ASSERT_EQ(r["type"], "output.capture") << r.dump();
  EXPECT_EQ(r["payload"]["threadId"], tid);
  EXPECT_EQ(r["payload"]["turnId"], uid);
  EXPECT_EQ(r["payload"]["relativePath"], "report.pdf");
  EXPECT_EQ(r["payload"]["sizeBytes"], kPdf.size());
  // The capture hashes the same bytes as the earlier publication.
  EXPECT_EQ(r["payload"]["sha256"], receipt["sha256"]);
  // The capture's own refusal reaches the command.
  r = d.call("output.capture", {{"threadId", tid}, {"turnId", uid}, {"relativePath", "notes.txt"}}, scope(tid, uid));
  EXPECT_EQ(r["type"], "error");
}

// The MCP servers that the runtime starts, over the host's control socket.
std::vector<std::string> mcp_command(bool output, const fs::path& sock) {
  // `/usr/bin/env` sets the cloud flag and the task token in the server's environment, then runs
  // the host executable. The `output` flag picks the output server or the browser server; both
  // connect to `sock`.
  return {"/usr/bin/env",
          "MIRKEL_DESKTOP_CLOUD=1",
          "MIRKEL_BROWSER_TASK_TOKEN=" + kToken,
          MIRKEL_HOST_EXE,
          output ? "--output-mcp" : "--browser-mcp",
          "--control-sock",
          sock.string()};
}

// One newline-terminated JSON-RPC "tools/call" request with id 1, which each server answers with
// one line.
std::string tool_call(std::string_view name, const json& arguments) {
  return json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

TEST(SessionBrowserCloud, TheMcpServersReachTheLiveTurn) {
  CloudHost h;
  ASSERT_TRUE(h.host.ready());
  // A nested path inside the turn's folder, published below as "out/report.pdf".
  write_file(h.work.path / "out" / "report.pdf", kPdf);
  Desktop d(h.host.socket());
  ASSERT_TRUE(d.hello());
  ASSERT_TRUE(d.start_turn(h.work.path));

  {
    Child mcp(mcp_command(false, h.control()));
    ASSERT_TRUE(mcp.started());
    mcp.send(tool_call("browser_snapshot", json::object()));
    // Nothing comes back within 300 ms, because the server is waiting for the desktop's answer.
    EXPECT_EQ(mcp.read_line(300ms), std::nullopt);  // passes the call on; waits for the desktop
    json e = d.event("browser.op");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["payload"], json({{"op", "browser_snapshot"}}));
    d.answer(e, {{"ok", true}, {"snapshot", "s"}});
    auto line = mcp.read_line(kHostWait);
    ASSERT_TRUE(line.has_value());
    json reply = json::parse(*line);
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["result"]["isError"], false);
    // The snapshot text becomes one MCP text content item.
    EXPECT_EQ(reply["result"]["content"], json::parse(R"([{"text":"s","type":"text"}])"));
    // The server then ends with exit code 0 and writes nothing to stderr.
    const auto out = mcp.finish(kHostWait);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.err, "");
  }
  {
    // A one-shot run: the request goes in, and the server's whole stdout is its one reply.
    auto out = run_child(mcp_command(true, h.control()), tool_call("publish_output", {{"relativePath", "out/report.pdf"}}),
                         kHostWait);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    const json reply = json::parse(out.out);
    EXPECT_EQ(reply["result"]["isError"], false);
    ASSERT_EQ(reply["result"]["content"].size(), 1u);
    // The receipt is JSON inside the text item. A missing text parses to null, which fails the
    // receipt's first assertion instead of throwing.
    expect_flat_receipt(json::parse(reply["result"]["content"][0].value("text", "null")), "out/report.pdf", kPdf);
  }
}

// ---------------------------------------------------------------- in process

// A local session on a real socket pair, with a scripted runtime attached in
// place of the handshake's: "thread/start" reports `active_profile` as the
// thread's permission profile, as a restricted mode needs.
class LocalSession {
 public:
  // `active_profile` is passed on to the scripted runtime. `send_buffer`, when positive, shrinks
  // the session socket's send buffer so large writes stall.
  explicit LocalSession(std::string active_profile = "", int send_buffer = 0) {
    data_ = dir_.path / "data";
    fs::create_directories(data_);
    // A fixed master key, so the store opens the same way in every run.
    auto key = secure_store::MasterKey::from_hex(std::string(64, 'a'));
    auto store = secure_store::SecureStore::open_in_data_dir(data_, *key);
    // abort, because gtest's ASSERT cannot be used in a constructor.
    if (!store) std::abort();
    ctx_.data_dir = data_;
    ctx_.store = std::make_shared<secure_store::SecureStore>(std::move(*store));
    ctx_.policy = std::make_shared<policy_engine::LoadedPolicy>(policy_engine::LoadedPolicy::embedded_consumer());
    ctx_.network = std::make_shared<network_broker::NetworkBroker>();
    ctx_.relay = std::make_shared<br::BrowserRelayHub>();

    // The session's end of a connection whose other end the test reads.
    const fs::path path = dir_.path / "c.sock";
    // A listening Unix socket lets both ends be created in this one thread.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
      std::abort();
    // The client connects before accept4. With a backlog of 1, the connection waits in the queue
    // until it is accepted below.
    client_ = std::make_unique<FramedClient>(path);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (fd < 0) std::abort();
    // With a 4096-byte buffer and no reader, a large frame cannot be written out, which the
    // mid-write test relies on.
    if (send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);

    adapter::TransportOptions options;
    options.omit_jsonrpc = false;
    options.executable = MIRKEL_HOST_EXE;
    // The scripted runtime answers each request from the lambda below. The session adopts it in
    // place of a spawned one.
    runtime_ = std::make_unique<fake_runtime::Runtime>(
        pool_,
        [profile = std::move(active_profile)](const json& m) -> std::vector<std::string> {
          // Notifications and replies carry no id or no method and get no answer.
          if (!m.contains("id") || !m.contains("method")) return {};
          const std::string method = m.value("method", "");
          json result = json::object();
          if (method == "thread/start") {
            result["thread"] = {{"id", "rt-thread"}};
            if (!profile.empty()) result["activePermissionProfile"] = {{"id", profile}};
          } else if (method == "turn/start") {
            result["turn"] = {{"id", "rt-turn"}};
          }
          // Each request is answered with a result that echoes its id. Methods other than
          // thread/start and turn/start get an empty result object.
          return {json{{"id", m["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump()};
        },
        std::move(options));
    // The session writes its frames to the accepted socket, which the test reads through
    // `client_`.
    session_ = std::make_unique<session::Session>(pool_.io, ctx_, session::make_local_writer(pool_.io, fd));
    // The session id is fixed to kSid, so default_folder() can name the session's workspace.
    session_->adopt_runtime_for_test(std::move(*runtime_->adapter), std::string(kSid));
    // The default folder must exist before a turn without a cwd publishes from it.
    fs::create_directories(default_folder());
  }
  // The session goes first, then the runtime whose adapter it adopted. Both go before the pool and
  // the temp folder.
  ~LocalSession() {
    session_.reset();
    runtime_.reset();
  }

  // The response or error reply to one command.
  json command(std::string_view type, const json& payload, const std::string& extra = "") {
    // Ids "m1", "m2", … never repeat within one LocalSession.
    const std::string id = "m" + std::to_string(++counter_);
    // The command is parsed from a real envelope body, the same way it would be when read off the
    // wire.
    auto parsed = zark::ids::parse_json_body(command_body(type, id, payload.dump(), kSid, extra));
    if (!parsed) return json();
    auto& cmd = std::get<zark::ids::ParsedMessage::Command>(parsed->value);
    // The command runs on the session's executor and completes before the reply is read.
    auto handled = pool_.run_on(session_->executor(), session_->on_command(cmd.header, std::move(cmd.payload)));
    EXPECT_TRUE(handled.has_value()) << type;
    // Events such as browser.op are skipped. Both responses and error replies carry kind
    // "response".
    for (;;) {
      auto body = client_->read_frame(5s);
      if (!body) return json();
      json j = json::parse(*body);
      if (j["kind"] == "response") return j;
    }
  }
  // The turn gets no cwd, so its outputs come from default_folder(). A non-empty `mode` is sent as
  // sandboxMode.
  void start_turn(const std::string& mode = "") {
    thread_ = command("thread.create", json::object())["payload"].value("threadId", "");
    json p = {{"threadId", thread_}, {"input", "go"}, {"browserTaskToken", kToken}};
    if (!mode.empty()) p["sandboxMode"] = mode;
    json r = command("turn.create", p);
    // ASSERT is allowed here because the method returns void.
    ASSERT_EQ(r["type"], "turn.create") << r.dump();
    turn_ = r["payload"].value("turnId", "");
  }

  // The next relay request that reached the session's inbox.
  session::Input next_input() {
    // Waits on the session's executor for the next request the relay put in the session's inbox.
    // An empty result aborts.
    auto in = pool_.run_on(session_->executor(), session_->next_input());
    if (!in) std::abort();
    return std::move(*in);
  }
  // The request is handed to the hub, taken from the session's inbox, and captured right away. The
  // method then waits up to 5 s for the reply the client would get, or returns null json if the
  // hub gives no guard.
  json publish(const std::string& path, const std::optional<std::string>& token) {
    auto guard = ctx_.relay->hand_over_output(path, token, 5s);
    if (!guard) return json();
    auto in = next_input();
    session_->capture_output(std::get<session::Input::OutputCapture>(in.value).request);
    auto r = pool_.run(guard->wait());
    return r ? *r : json();
  }

  // The workspace of a session whose turns name no folder: data/runtime/workspace/<kSid>.
  fs::path default_folder() const { return data_ / "runtime" / "workspace" / std::string(kSid); }

  // Declared first, so the pool is destroyed last, after everything that runs on it.
  fake_runtime::IoPool pool_;
  TempDir dir_;
  fs::path data_;
  server::HostContext ctx_;
  std::unique_ptr<FramedClient> client_;
  std::unique_ptr<fake_runtime::Runtime> runtime_;
  std::unique_ptr<session::Session> session_;
  std::string thread_, turn_;
  int counter_ = 0;
};

TEST(SessionBrowserLocal, PlanAndRecipeTurnsPublishNothing) {
  struct Case {
    std::string mode, profile;
  };
  for (const Case& k : {Case{"mirkel-plan", "mirkel_plan"}, Case{"mirkel-recipe", "mirkel_recipe"}}) {
    SCOPED_TRACE(k.mode);
    // The runtime reports the mode's profile as the thread's permission profile.
    LocalSession s(k.profile);
    s.start_turn(k.mode);
    write_file(s.default_folder() / "report.pdf", kPdf);
    // Even with the live turn's token, these modes hold no lease to publish with.
    EXPECT_EQ(s.publish("report.pdf", kToken).dump(), kLeaseRequired);
    json r = s.command("output.capture", {{"threadId", s.thread_}, {"turnId", s.turn_}, {"relativePath", "report.pdf"}},
                       scope(s.thread_, s.turn_));
    EXPECT_EQ(r["type"], "error");
    EXPECT_EQ(r["payload"]["safeMessage"], "output scope is unavailable");
  }
}

TEST(SessionBrowserLocal, OutputsOfATurnWithoutFolderComeFromTheDefaultFolder) {
  LocalSession s;
  // No turn exists yet, so even the right token is refused.
  EXPECT_EQ(s.publish("report.pdf", kToken).dump(), kLeaseRequired);  // no live turn
  s.start_turn();
  write_file(s.default_folder() / "out" / "report.pdf", kPdf);
  expect_flat_receipt(s.publish("out/report.pdf", kToken), "out/report.pdf", kPdf);
  // An empty token is refused as if no token were given.
  EXPECT_EQ(s.publish("out/report.pdf", "").dump(), kLeaseRequired);
  // Only out/report.pdf exists. The folder's root holds no report.pdf.
  EXPECT_EQ(s.publish("report.pdf", kToken).dump(), R"({"error":"output_unavailable","ok":false})");
  json r = s.command("output.capture", {{"threadId", s.thread_}, {"turnId", s.turn_}, {"relativePath", "out/report.pdf"}},
                     scope(s.thread_, s.turn_));
  ASSERT_EQ(r["type"], "output.capture") << r.dump();
  EXPECT_EQ(r["payload"]["mimeType"], "application/pdf");

  // Once the turn ended nothing holds the lease.
  s.session_->end_live_turn_for_test();
  // The same request that succeeded above now gets lease_required.
  EXPECT_EQ(s.publish("out/report.pdf", kToken).dump(), kLeaseRequired);
}

TEST(SessionBrowserLocal, ForwardedAnsweredOrDropped) {
  LocalSession s;
  s.start_turn();

  zark::events::BrowserOp op;
  op.op = "browser_snapshot";
  // The op goes straight to the hub, as a control-socket client's would, with a 5 s limit.
  auto guard = s.ctx_.relay->hand_over_browser_op(op, kToken, 5s);
  ASSERT_TRUE(guard);
  auto in = s.next_input();
  // The session takes the request from its inbox and sends it to the zark client.
  auto handled = s.pool_.run_on(s.session_->executor(), s.session_->emit_browser_op(std::get<session::Input::BrowserOp>(in.value).request));
  EXPECT_TRUE(handled.has_value());
  auto body = s.client_->read_frame(5s);
  ASSERT_TRUE(body.has_value());
  json e = json::parse(*body);
  EXPECT_EQ(e["type"], "browser.op");
  // The event's messageId is the relay request's id, so the answer's correlationId finds it.
  EXPECT_EQ(e["messageId"], guard->request_id());
  EXPECT_EQ(e["threadId"], s.thread_);
  EXPECT_EQ(e["turnId"], s.turn_);
  EXPECT_FALSE(e.contains("sequence"));
  json r = s.command("browser.op.result", {{"ok", true}, {"path", "/p"}, {"leaseId", "x"}},
                     R"(,"correlationId":")" + guard->request_id() + "\"");
  EXPECT_EQ(r["payload"], json({{"accepted", true}}));
  auto answer = s.pool_.run(guard->wait());
  ASSERT_TRUE(answer.has_value());
  // The answer is cut down to ok. The path and leaseId fields are not passed on.
  EXPECT_EQ(*answer, json({{"ok", true}}));
  // Releasing the guard ends the request in the hub.
  guard->release();
  // Never journalled: the turn's history holds its user message only.
  auto history = s.ctx_.store->events_for_turn(s.turn_);
  ASSERT_TRUE(history.has_value());
  for (const auto& ev : *history) EXPECT_NE(ev.event_type, "browser.op");
  // The only event in the turn's history is the user message.
  EXPECT_EQ(history->size(), 1u);

  // A request that left the hub before the session took it: nothing is sent.
  guard = s.ctx_.relay->hand_over_browser_op(op, kToken, 5s);
  ASSERT_TRUE(guard);
  // Released before the session takes it, so the hub no longer waits for an answer.
  guard->release();
  in = s.next_input();
  handled = s.pool_.run_on(s.session_->executor(), s.session_->emit_browser_op(std::get<session::Input::BrowserOp>(in.value).request));
  EXPECT_TRUE(handled.has_value());
  // No frame appears within 200 ms, even though the emit call succeeded.
  EXPECT_EQ(s.client_->read_frame(200ms), std::nullopt);
}

TEST(SessionBrowserLocal, ARequestEndingMidWriteShutsTheConnectionDown) {
  // A 4096-byte send buffer makes the 512 KiB frame below stall on write.
  LocalSession s("", 4096);
  s.start_turn();
  zark::events::BrowserOp op;
  op.op = "browser_type";
  op.text = std::string(512 * 1024, 'x');  // far more than the socket takes while nobody reads
  // A 300 ms limit ends the request while the write is still stalled.
  auto guard = s.ctx_.relay->hand_over_browser_op(op, kToken, 300ms);
  ASSERT_TRUE(guard);
  auto in = s.next_input();
  auto handled = s.pool_.run_on(s.session_->executor(), s.session_->emit_browser_op(std::get<session::Input::BrowserOp>(in.value).request));
  // The emit fails with SessionError::Io instead of leaving a half-written frame on a live
  // connection.
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error(), session::SessionError::Io);
  // What was written can still be read; then the stream ends.
  EXPECT_EQ(s.client_->read_frame(5s), std::nullopt);
  // The host then closes the connection within a second.
  EXPECT_TRUE(s.client_->closed_by_host(1s));
}

}  // namespace
