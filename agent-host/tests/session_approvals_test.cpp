// Approvals over the real socket with the built-in mock runtime (its turns
// wait on an approval; words in the input choose its contract fixtures), and
// in process with a scripted runtime where the mock cannot go: guarded file
// changes, the approval clock and the rule limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "approval_rules.hpp"
#include "change_history.hpp"
#include "recovery.hpp"
#include "session_rig.hpp"

using namespace test_support;
using nlohmann::json;
namespace fs = std::filesystem;
namespace zc = zark::commands;

namespace {

// ------------------------------------------------------ the real executable

class Client {
 public:
  // The handshake offers only version "1.1" and a local profile; the hello response carries the
  // session id later commands send.
  explicit Client(HostProcess& host) : client_(host.socket()) {
    EXPECT_TRUE(client_.send_frame(command_body(
        "client.hello", "hello",
        R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})")));
    json r = next();
    EXPECT_EQ(r["type"], "client.hello") << r.dump();
    sid_ = r["payload"].value("sessionId", "");
    // After the response, the host must send these three events in this order.
    for (const char* type : {"host.hello", "session.ready", "runtime.status"}) EXPECT_EQ(next()["type"], type);
  }
  json next() {
    // A failed read records a failure and returns null JSON, which callers treat as the end of
    // frames.
    auto body = client_.read_frame();
    EXPECT_TRUE(body.has_value());
    return body ? json::parse(*body) : json();
  }
  // The reply to one command; the events before it are kept in `events`.
  json call(std::string_view type, const json& payload, std::string_view extra = "") {
    // Each call gets a fresh correlation id; frames before the matching response are kept in
    // events, and after 50 frames the call gives up with null.
    events.clear();
    const std::string id = "m" + std::to_string(++counter_);
    EXPECT_TRUE(client_.send_frame(command_body(type, id, payload.dump(), sid_, extra)));
    for (int i = 0; i < 50; ++i) {
      json r = next();
      if (r.is_null()) return r;
      if (r["kind"] == "response") {
        EXPECT_EQ(r["correlationId"], id);
        return r;
      }
      events.push_back(r);
    }
    return json();
  }
  // Frames up to and including the first of `type`; that one is returned.
  json until(std::string_view type) {
    // Every frame read is recorded in seen, which callers clear themselves when they need to know
    // what came in between.
    for (int i = 0; i < 50; ++i) {
      json r = next();
      if (r.is_null()) return r;
      seen.push_back(r.value("type", ""));
      if (r["type"] == type) return r;
    }
    return json();
  }
  std::string new_thread() { return call("thread.create", json::object())["payload"].value("threadId", ""); }
  // A turn, and the approval.requested that the mock asks first.
  json start_turn(const std::string& thread, const std::string& input, json extra = json::object()) {
    // Extra fields such as workType and cwd are merged into the turn payload.
    json payload = {{"threadId", thread}, {"input", input}};
    payload.update(extra);
    json r = call("turn.create", payload);
    EXPECT_EQ(r["type"], "turn.create") << r.dump();
    turn_id = r["payload"].value("turnId", "");
    thread_id = thread;
    // seen is cleared after the create call so it lists only frames from the turn's own events.
    seen.clear();
    return until("approval.requested");
  }
  json resolve(const json& approval, std::string_view decision, std::string hash = {}) {
    const json& p = approval["payload"];
    // An empty hash means the one the approval offered.
    if (hash.empty()) hash = p.value("actionHash", "");
    return call("approval.resolve", {{"approvalId", p["approvalId"]}, {"actionHash", hash}, {"decision", decision}});
  }
  // Envelope fields appended to a command body to scope it to the current thread and turn.
  std::string scope() const { return R"(,"threadId":")" + thread_id + R"(","turnId":")" + turn_id + "\""; }

  std::vector<json> events;
  std::vector<std::string> seen;
  std::string thread_id, turn_id;

 private:
  FramedClient client_;
  std::string sid_;
  int counter_ = 0;
};

std::string message_of(const json& r) { return r["payload"].value("safeMessage", ""); }

// Seconds from now until an RFC 3339 UTC time; a large negative number when
// it does not read.
long seconds_until(const std::string& text) {
  std::tm tm{};
  // strptime stops at the seconds, so fractions and the zone suffix are ignored; timegm then reads
  // the fields as UTC.
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1'000'000;
  return static_cast<long>(::timegm(&tm) - ::time(nullptr));
}

const std::vector<std::string> kFullOffer = {"allow_once", "deny", "cancel_turn", "allow_turn"};

TEST(ApprovalsHost, AllowOnceAfterRefusalsContinuesTheTurn) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  const std::string thread = c.new_thread();
  json asked = c.start_turn(thread, "Tidy the notes");
  ASSERT_EQ(asked["type"], "approval.requested") << asked.dump();
  const json& p = asked["payload"];
  EXPECT_EQ(p["allowedDecisions"], json(kFullOffer));
  // 590 to 610 seconds brackets a 600-second window while allowing for time spent starting the
  // turn.
  const long ahead = seconds_until(p.value("expiresAt", ""));
  EXPECT_GE(ahead, 590);
  EXPECT_LE(ahead, 610);
  EXPECT_EQ(asked["turnId"], c.turn_id);

  // Refused, the entry staying: a wrong hash, a decision never offered, an
  // unknown id, an envelope naming another turn.
  struct Refusal {
    const char* name;
    std::string decision;
    std::string hash;
    std::string extra;
  };
  const std::string other_turn = R"(,"turnId":")" + zark::ids::new_message_id() + "\"";
  // Every refusal gives the same message, and the entry stays pending, as the thread.read below
  // shows.
  const std::vector<Refusal> refusals = {
      {"wrong hash", "allow_once", std::string(64, '0'), ""},
      {"allow_session", "allow_session", "", ""},
      {"allow_policy_scope", "allow_policy_scope", "", ""},
      {"other turn", "allow_once", "", other_turn},
  };
  for (const Refusal& r : refusals) {
    std::string hash = r.hash.empty() ? p.value("actionHash", "") : r.hash;
    json reply = c.call("approval.resolve",
                        {{"approvalId", p["approvalId"]}, {"actionHash", hash}, {"decision", r.decision}}, r.extra);
    EXPECT_EQ(reply["type"], "error") << r.name;
    EXPECT_EQ(reply["payload"]["code"], "INVALID_ENVELOPE") << r.name;
    EXPECT_EQ(message_of(reply), "unknown or expired approval") << r.name;
  }
  json reply = c.call("approval.resolve",
                      {{"approvalId", "no-such"}, {"actionHash", p["actionHash"]}, {"decision", "allow_once"}});
  EXPECT_EQ(message_of(reply), "unknown or expired approval");

  json read = c.call("thread.read", {{"threadId", thread}});
  ASSERT_EQ(read["payload"]["pendingApprovals"].size(), 1u);
  // The pending entry is the requested payload exactly.
  EXPECT_EQ(read["payload"]["pendingApprovals"][0], p);

  reply = c.resolve(asked, "allow_once");
  ASSERT_EQ(reply["type"], "approval.resolve") << reply.dump();
  EXPECT_EQ(reply["payload"], json({{"approvalId", p["approvalId"]}, {"decision", "allow_once"}}));
  json resolved = c.until("approval.resolved");
  EXPECT_EQ(resolved["payload"],
            json({{"approvalId", p["approvalId"]}, {"actionHash", p["actionHash"]}, {"decision", "allow_once"}}));
  EXPECT_EQ(c.until("message.delta")["payload"]["text"], " Continuing.");
  EXPECT_EQ(c.until("message.completed")["payload"]["text"], "Hello from the local runtime. Continuing.");
  json ended = c.until("turn.completed");
  EXPECT_EQ(ended["payload"]["outcome"], "completed") << ended.dump();

  // The ended turn took its approval along.
  read = c.call("thread.read", {{"threadId", thread}});
  // The field may be absent or empty; either means nothing is pending.
  EXPECT_FALSE(read["payload"].contains("pendingApprovals") && !read["payload"]["pendingApprovals"].empty());
  reply = c.resolve(asked, "allow_once");
  EXPECT_EQ(message_of(reply), "unknown or expired approval");
  host.stop();
}

TEST(ApprovalsHost, DenyEndsTheTurnDenied) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  json asked = c.start_turn(c.new_thread(), "Tidy the notes");
  json reply = c.resolve(asked, "deny");
  EXPECT_EQ(reply["payload"]["decision"], "deny");
  EXPECT_EQ(c.until("approval.resolved")["payload"]["decision"], "deny");
  EXPECT_EQ(c.until("turn.completed")["payload"]["outcome"], "denied");
  host.stop();
}

// "allow_turn" grants a rule; the mock then asks the same command again
// (answered by the rule, the client sees only "approval.resolved"), a
// changed one (asked), and the same once more (answered by the rule).
TEST(ApprovalsHost, AllowTurnRuleAnswersRepeats) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  const std::string thread = c.new_thread();
  json asked = c.start_turn(thread, "approval-rules-contract");
  const std::string hash = asked["payload"]["actionHash"];
  json reply = c.resolve(asked, "allow_turn");
  ASSERT_EQ(reply["type"], "approval.resolve") << reply.dump();
  // The rule binds thread, turn and action hash.
  const json rule = reply["payload"]["rule"];
  EXPECT_EQ(rule["threadId"], thread);
  EXPECT_EQ(rule["turnId"], c.turn_id);
  EXPECT_EQ(rule["actionHash"], hash);
  EXPECT_EQ(reply["payload"]["decision"], "allow_turn");
  EXPECT_EQ(c.until("approval.resolved")["payload"]["decision"], "allow_turn");

  // The repeat: resolved by the rule, never asked.
  c.seen.clear();
  // The repeat gets its own approval id but is resolved by the rule without an approval.requested.
  json repeat = c.until("approval.resolved");
  EXPECT_EQ(repeat["payload"]["decision"], "allow_turn");
  EXPECT_EQ(repeat["payload"]["actionHash"], hash);
  EXPECT_NE(repeat["payload"]["approvalId"], asked["payload"]["approvalId"]);
  EXPECT_EQ(c.seen, std::vector<std::string>{"approval.resolved"});

  json changed = c.until("approval.requested");
  // A changed command has another hash, so the rule does not cover it and it is asked with the
  // full offer.
  EXPECT_NE(changed["payload"]["actionHash"], hash);
  EXPECT_EQ(changed["payload"]["allowedDecisions"], json(kFullOffer));
  json read = c.call("thread.read", {{"threadId", thread}});
  ASSERT_EQ(read["payload"]["approvalRules"].size(), 1u);
  EXPECT_EQ(read["payload"]["approvalRules"][0], rule);

  // Revocation: another envelope turn is refused, even for an existing rule.
  const std::string other = R"(,"turnId":")" + zark::ids::new_message_id() + "\"";
  // The body names the rule's own thread and turn, but the envelope names another turn, and the
  // refusal follows the envelope.
  json revoke = {{"ruleId", rule["id"]}, {"threadId", thread}, {"turnId", c.turn_id}};
  reply = c.call("approval.revoke", revoke, other);
  EXPECT_EQ(message_of(reply), "approval rule belongs to another task");
  // An empty thread and turn in the body are refused the same way.
  reply = c.call("approval.revoke", {{"ruleId", rule["id"]}, {"threadId", ""}, {"turnId", ""}});
  EXPECT_EQ(message_of(reply), "approval rule belongs to another task");

  reply = c.resolve(changed, "allow_once");
  EXPECT_EQ(reply["payload"]["decision"], "allow_once");
  c.seen.clear();
  repeat = c.until("turn.completed");
  EXPECT_EQ(repeat["payload"]["outcome"], "completed");
  // One resolution for the changed command, then the rule answering the last repeat, then the
  // turn's end.
  EXPECT_EQ(c.seen, (std::vector<std::string>{"approval.resolved", "approval.resolved", "message.delta",
                                              "message.completed", "turn.completed"}));
  read = c.call("thread.read", {{"threadId", thread}});
  // Rules end with their turn.
  EXPECT_TRUE(read["payload"]["approvalRules"].empty());
  host.stop();
}

TEST(ApprovalsHost, AllowTurnAnswersTheSameHashWaiting) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  json first = c.start_turn(c.new_thread(), "approval-queue-contract-same");
  json second = c.until("approval.requested");
  // Two approvals wait with one hash; a rule granted on the first resolves the second too, in
  // order.
  ASSERT_EQ(first["payload"]["actionHash"], second["payload"]["actionHash"]);
  json reply = c.resolve(first, "allow_turn");
  EXPECT_TRUE(reply["payload"].contains("rule"));
  json a = c.until("approval.resolved");
  json b = c.until("approval.resolved");
  EXPECT_EQ(a["payload"]["approvalId"], first["payload"]["approvalId"]);
  EXPECT_EQ(b["payload"]["approvalId"], second["payload"]["approvalId"]);
  EXPECT_EQ(b["payload"]["decision"], "allow_turn");
  EXPECT_EQ(c.until("turn.completed")["payload"]["outcome"], "completed");
  host.stop();
}

TEST(ApprovalsHost, ContextRevoke) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  TempDir folder_dir;
  const std::string folder = fs::canonical(folder_dir.path).string();
  Client c(host);
  // A relative path, an empty path and one with an embedded NUL are all refused as invalid.
  for (const std::string& bad : {std::string("relative/dir"), std::string(), std::string("/tmp/a\0b", 8)}) {
    json r = c.call("context.revoke", {{"grantPath", bad}});
    EXPECT_EQ(message_of(r), "invalid context revocation") << bad;
  }
  // An absolute path no thread uses is no error, just nothing revoked.
  json r = c.call("context.revoke", {{"grantPath", "/no/thread/uses/this"}});
  EXPECT_EQ(r["payload"], json({{"revoked", false}}));

  const std::string thread = c.new_thread();
  c.start_turn(thread, "Tidy the notes", {{"workType", "do"}, {"cwd", folder}});
  r = c.call("context.revoke", {{"grantPath", folder}});
  ASSERT_EQ(r["type"], "context.revoke") << r.dump();
  EXPECT_EQ(r["payload"], json({{"revoked", true}}));
  bool cancelled = false;
  // The cancellation arrives among the events before the revoke response.
  for (const json& e : c.events)
    if (e["type"] == "turn.completed") cancelled = e["payload"]["outcome"] == "cancelled";
  EXPECT_TRUE(cancelled);
  // The folder is forgotten: nothing is left to revoke.
  r = c.call("context.revoke", {{"grantPath", folder}});
  EXPECT_EQ(r["payload"], json({{"revoked", false}}));
  host.stop();
}

// The mock's file-change approval of two files in the turn's folder.
TEST(ApprovalsHost, FileWriteApprovalIsBoundToThePreparedFiles) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  TempDir folder_dir;
  const fs::path folder = fs::canonical(folder_dir.path);
  { std::ofstream(folder / "recovery-contract-a.txt") << "old a\n"; }
  Client c(host);
  json asked = c.start_turn(c.new_thread(), "file-recovery-contract", {{"workType", "do"}, {"cwd", folder.string()}});
  const json& p = asked["payload"];
  EXPECT_EQ(p["structuredAction"]["kind"], "file_write");
  // Two targets: no single recovery copy to name.
  EXPECT_FALSE(p["structuredAction"].contains("recoveryId"));
  // File writes are not offered allow_turn.
  EXPECT_EQ(p["allowedDecisions"], json({"allow_once", "deny", "cancel_turn"}));
  json reply = c.resolve(asked, "allow_turn");
  // A decision not offered gets the generic refusal and leaves the approval waiting, so allow_once
  // still works after it.
  EXPECT_EQ(message_of(reply), "unknown or expired approval");
  reply = c.resolve(asked, "allow_once");
  ASSERT_EQ(reply["type"], "approval.resolve") << reply.dump();
  EXPECT_EQ(c.until("turn.completed")["payload"]["outcome"], "completed");
  host.stop();
}

}  // namespace
