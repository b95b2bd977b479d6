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

namespace session {

// The session's approval state; tests only.
struct ApprovalTestAccess {
  // Gives the tests the session's private approval state by reference, so they can read and change
  // it in place.
  static std::map<std::string, PendingApproval>& pending(Session& s) { return s.pending_approvals_; }
  static approval_rules::ApprovalRules& rules(Session& s) { return s.approval_rules_; }
  // Replaces the clock the session reads when it judges whether an approval has expired.
  static void set_clock(Session& s, std::function<std::chrono::steady_clock::time_point()> clock) {
    s.approval_clock_ = std::move(clock);
  }
};

}  // namespace session

namespace {

using session::ApprovalTestAccess;
using session_rig::Rig;
using N = adapter::RuntimeNotice;
using zc::ApprovalDecision;

// ------------------------------------------------------ the real executable

// `events` holds only the events that came before the latest reply.
class Client : public ZarkSession {
 public:
  explicit Client(HostProcess& host) : ZarkSession(host.socket(), options()) {}
  // The hello uses correlation id "hello", and `events` is cleared on each reply.
  static Options options() {
    Options o;
    o.hello_id = "hello";
    o.clear_events = true;
    return o;
  }
  // A turn, and the approval.requested that the mock asks first.
  json start_turn(const std::string& thread, const std::string& input, json extra = json::object()) {
    // `extra` is merged into the payload and may override its keys, for example workType and cwd.
    json payload = {{"threadId", thread}, {"input", input}};
    payload.update(extra);
    json r = call("turn.create", payload);
    EXPECT_EQ(r["type"], "turn.create") << r.dump();
    turn_id = r["payload"].value("turnId", "");
    thread_id = thread;
    // `seen` is cleared so that it follows the frames from this turn onward.
    seen.clear();
    return until("approval.requested");
  }
  // With no hash given, the request's own actionHash is sent; pass another to test a mismatch.
  json resolve(const json& approval, std::string_view decision, std::string hash = {}) {
    const json& p = approval["payload"];
    if (hash.empty()) hash = p.value("actionHash", "");
    return call("approval.resolve", {{"approvalId", p["approvalId"]}, {"actionHash", hash}, {"decision", decision}});
  }
  std::string scope() const { return R"(,"threadId":")" + thread_id + R"(","turnId":")" + turn_id + "\""; }

  std::string thread_id, turn_id;
};

std::string message_of(const json& r) { return r["payload"].value("safeMessage", ""); }

// Seconds from now until an RFC 3339 UTC time; a large negative number when
// it does not read.
long seconds_until(const std::string& text) {
  // Only date and time are parsed, so a zone or fraction after the seconds is ignored, and timegm
  // reads the fields as UTC. A text that does not parse gives -1,000,000, which fails the range
  // checks below.
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1'000'000;
  return static_cast<long>(::timegm(&tm) - ::time(nullptr));
}

// The full set in the order the host lists it.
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
  // A command approval expires about 600 s after it is asked; the ±10 s margin allows for test run
  // time.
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
  // Every refusal carries the same message, so the client cannot tell a wrong hash from a decision
  // never offered or from another turn. allow_session and allow_policy_scope are never offered.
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
  // An unknown approval id gets the same refusal.
  json reply = c.call("approval.resolve",
                      {{"approvalId", "no-such"}, {"actionHash", p["actionHash"]}, {"decision", "allow_once"}});
  EXPECT_EQ(message_of(reply), "unknown or expired approval");

  // The refusals left the entry in place: thread.read still lists it, equal to the request's
  // payload.
  json read = c.call("thread.read", {{"threadId", thread}});
  ASSERT_EQ(read["payload"]["pendingApprovals"].size(), 1u);
  EXPECT_EQ(read["payload"]["pendingApprovals"][0], p);

  reply = c.resolve(asked, "allow_once");
  ASSERT_EQ(reply["type"], "approval.resolve") << reply.dump();
  EXPECT_EQ(reply["payload"], json({{"approvalId", p["approvalId"]}, {"decision", "allow_once"}}));
  // approval.resolved carries the actionHash as well; the reply to the command does not.
  json resolved = c.until("approval.resolved");
  EXPECT_EQ(resolved["payload"],
            json({{"approvalId", p["approvalId"]}, {"actionHash", p["actionHash"]}, {"decision", "allow_once"}}));
  EXPECT_EQ(c.until("message.delta")["payload"]["text"], " Continuing.");
  // The completed message joins the text sent before the approval with the delta sent after it.
  EXPECT_EQ(c.until("message.completed")["payload"]["text"], "Hello from the local runtime. Continuing.");
  json ended = c.until("turn.completed");
  EXPECT_EQ(ended["payload"]["outcome"], "completed") << ended.dump();

  // The ended turn took its approval along.
  read = c.call("thread.read", {{"threadId", thread}});
  // Passes whether pendingApprovals is missing or empty.
  EXPECT_FALSE(read["payload"].contains("pendingApprovals") && !read["payload"]["pendingApprovals"].empty());
  // The entry is gone, so resolving it again is refused.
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
  // A denial ends the turn with outcome "denied" rather than as a failure.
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
  // The rule names the thread, the turn and the hash it was granted for.
  const json rule = reply["payload"]["rule"];
  EXPECT_EQ(rule["threadId"], thread);
  EXPECT_EQ(rule["turnId"], c.turn_id);
  EXPECT_EQ(rule["actionHash"], hash);
  EXPECT_EQ(reply["payload"]["decision"], "allow_turn");
  EXPECT_EQ(c.until("approval.resolved")["payload"]["decision"], "allow_turn");

  // The repeat: resolved by the rule, never asked.
  c.seen.clear();
  // `seen` being only "approval.resolved" shows that no request reached the client for the repeat,
  // which still got a new approval id.
  json repeat = c.until("approval.resolved");
  EXPECT_EQ(repeat["payload"]["decision"], "allow_turn");
  EXPECT_EQ(repeat["payload"]["actionHash"], hash);
  EXPECT_NE(repeat["payload"]["approvalId"], asked["payload"]["approvalId"]);
  EXPECT_EQ(c.seen, std::vector<std::string>{"approval.resolved"});

  // A command with another hash is asked again, with the full offer.
  json changed = c.until("approval.requested");
  EXPECT_NE(changed["payload"]["actionHash"], hash);
  EXPECT_EQ(changed["payload"]["allowedDecisions"], json(kFullOffer));
  json read = c.call("thread.read", {{"threadId", thread}});
  ASSERT_EQ(read["payload"]["approvalRules"].size(), 1u);
  EXPECT_EQ(read["payload"]["approvalRules"][0], rule);

  // Revocation: another envelope turn is refused, even for an existing rule.
  const std::string other = R"(,"turnId":")" + zark::ids::new_message_id() + "\"";
  json revoke = {{"ruleId", rule["id"]}, {"threadId", thread}, {"turnId", c.turn_id}};
  // A revocation whose envelope names another turn is refused, as is one with empty thread and
  // turn.
  reply = c.call("approval.revoke", revoke, other);
  EXPECT_EQ(message_of(reply), "approval rule belongs to another task");
  reply = c.call("approval.revoke", {{"ruleId", rule["id"]}, {"threadId", ""}, {"turnId", ""}});
  EXPECT_EQ(message_of(reply), "approval rule belongs to another task");

  reply = c.resolve(changed, "allow_once");
  EXPECT_EQ(reply["payload"]["decision"], "allow_once");
  c.seen.clear();
  repeat = c.until("turn.completed");
  EXPECT_EQ(repeat["payload"]["outcome"], "completed");
  // After allow_once for the changed command, two resolutions follow: that one, then the repeat
  // answered by the rule.
  EXPECT_EQ(c.seen, (std::vector<std::string>{"approval.resolved", "approval.resolved", "message.delta",
                                              "message.completed", "turn.completed"}));
  read = c.call("thread.read", {{"threadId", thread}});
  // The rule ended with its turn.
  EXPECT_TRUE(read["payload"]["approvalRules"].empty());
  host.stop();
}

TEST(ApprovalsHost, AllowTurnAnswersTheSameHashWaiting) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  json first = c.start_turn(c.new_thread(), "approval-queue-contract-same");
  // Two requests with the same hash wait at the same time.
  json second = c.until("approval.requested");
  ASSERT_EQ(first["payload"]["actionHash"], second["payload"]["actionHash"]);
  json reply = c.resolve(first, "allow_turn");
  EXPECT_TRUE(reply["payload"].contains("rule"));
  json a = c.until("approval.resolved");
  json b = c.until("approval.resolved");
  // One allow_turn answers both in the order they were asked, the second under the granted rule.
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
  // Refused forms: a relative path, an empty path, and a path with an embedded NUL (the length 8
  // keeps it).
  for (const std::string& bad : {std::string("relative/dir"), std::string(), std::string("/tmp/a\0b", 8)}) {
    json r = c.call("context.revoke", {{"grantPath", bad}});
    EXPECT_EQ(message_of(r), "invalid context revocation") << bad;
  }
  // A well-formed path that no thread uses is no error; it simply reports nothing revoked.
  json r = c.call("context.revoke", {{"grantPath", "/no/thread/uses/this"}});
  EXPECT_EQ(r["payload"], json({{"revoked", false}}));

  const std::string thread = c.new_thread();
  c.start_turn(thread, "Tidy the notes", {{"workType", "do"}, {"cwd", folder}});
  r = c.call("context.revoke", {{"grantPath", folder}});
  ASSERT_EQ(r["type"], "context.revoke") << r.dump();
  EXPECT_EQ(r["payload"], json({{"revoked", true}}));
  bool cancelled = false;
  // The turn's cancellation arrives before the revoke reply, so it is among `events`; the last
  // turn.completed found sets the flag.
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
  // The canonical form is given as the turn's cwd.
  const fs::path folder = fs::canonical(folder_dir.path);
  { std::ofstream(folder / "recovery-contract-a.txt") << "old a\n"; }
  Client c(host);
  json asked = c.start_turn(c.new_thread(), "file-recovery-contract", {{"workType", "do"}, {"cwd", folder.string()}});
  const json& p = asked["payload"];
  EXPECT_EQ(p["structuredAction"]["kind"], "file_write");
  // Two targets: no single recovery copy to name.
  EXPECT_FALSE(p["structuredAction"].contains("recoveryId"));
  // File writes are never offered allow_turn, and resolving one with it is refused like any
  // decision not offered.
  EXPECT_EQ(p["allowedDecisions"], json({"allow_once", "deny", "cancel_turn"}));
  json reply = c.resolve(asked, "allow_turn");
  EXPECT_EQ(message_of(reply), "unknown or expired approval");
  reply = c.resolve(asked, "allow_once");
  ASSERT_EQ(reply["type"], "approval.resolve") << reply.dump();
  EXPECT_EQ(c.until("turn.completed")["payload"]["outcome"], "completed");
  host.stop();
}

// ------------------------------------------------------------- in process

std::string command_request(int id) {
  // Every call asks for the same command in the same runtime thread and turn, so the requests
  // differ only by id and share one action hash.
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"item/commandExecution/requestApproval","params":{"command":"ls","threadId":"rt-thread","turnId":"rt-turn"}})";
}
// A file-change request for one item; `changes` lists its target files.
std::string file_request(int id, const std::string& item, const json& changes) {
  json params = {{"threadId", "rt-thread"}, {"turnId", "rt-turn"}, {"itemId", item}, {"changes", changes}};
  return json({{"id", id}, {"method", "item/fileChange/requestApproval"}, {"params", params}}).dump();
}
json update_change(const fs::path& path, const std::string& diff) {
  return {{"path", path.string()}, {"kind", "update"}, {"diff", diff}};
}
// A one-line diff that turns "one" into "two".
const std::string kOneToTwo = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";

// Waits until at least `count` lines have reached the runtime, then parses every line written so
// far, not only `count`.
std::vector<json> runtime_lines(fake_runtime::Runtime& rt, std::size_t count) {
  EXPECT_TRUE(rt.wait_lines(count));
  std::vector<json> out;
  for (const std::string& line : rt.lines()) out.push_back(json::parse(line));
  return out;
}

// The replies the session sends back to the runtime for an allowed or a refused request, under the
// request's id.
json accept(int id) { return {{"id", id}, {"result", {{"decision", "accept"}}}}; }
json decline(int id) { return {{"id", id}, {"result", {{"decision", "decline"}}}}; }

// The client's side of the rig: commands and the frames they bring.
struct Desk {
  Rig& rig;
  // Runs an approval.resolve command through the session and returns the frames it produced.
  std::vector<json> resolve(const std::string& approval_id, const std::string& hash, ApprovalDecision decision) {
    auto header = zark::EnvelopeHeader::make(zark::MessageKind::Command, "approval.resolve", "session-0001");
    zc::CommandPayload payload{zc::ApprovalResolve{approval_id, hash, decision}};
    EXPECT_TRUE(rig.run(rig.session().on_command(header, std::move(payload))));
    return rig.drain();
  }
  std::vector<json> resolve(const json& asked, ApprovalDecision decision) {
    return resolve(asked["payload"]["approvalId"], asked["payload"]["actionHash"], decision);
  }
  // The runtime's request as the adapter made it, then as the client saw it.
  std::pair<N::ApprovalRequested, json> ask(const std::string& line) {
    rig.runtime().send(line);
    auto n = rig.runtime_notice();
    EXPECT_TRUE(n && n->get<N::ApprovalRequested>());
    N::ApprovalRequested original = *n->get<N::ApprovalRequested>();
    EXPECT_TRUE(rig.notice(std::move(*n)));
    auto frames = rig.drain();
    EXPECT_EQ(frames.size(), 1u);
    return {original, frames.empty() ? json() : frames[0]};
  }
  // Every recovery record in the store; an error in listing is recorded and gives an empty list.
  std::vector<secure_store::RecoveryChange> changes() {
    auto listed = rig.store().list_recovery_changes();
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<secure_store::RecoveryChange>{};
  }
};

// The type of each frame, or an empty string where it has none.
std::vector<std::string> types_of(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const json& f : frames) out.push_back(f.value("type", ""));
  return out;
}

TEST(Approvals, GuardedFileChangeIsAuthorizedThenConfirmed) {
  Rig rig;
  Desk desk{rig};
  rig.start_turn();
  const fs::path file = rig.task_folder() / "a.txt";
  { std::ofstream(file) << "one\n"; }
  auto [original, asked] = desk.ask(file_request(41, "edit-1", json::array({update_change(file, kOneToTwo)})));
  ASSERT_EQ(asked["type"], "approval.requested");
  const json& p = asked["payload"];
  // Even a single guarded file change is not offered allow_turn.
  EXPECT_EQ(p["allowedDecisions"], json({"allow_once", "deny", "cancel_turn"}));

  // One target: the action names its recovery copy, and the hash binds the
  // guard's commitment.
  auto& pending = ApprovalTestAccess::pending(rig.session());
  ASSERT_EQ(pending.size(), 1u);
  const auto& entry = pending.begin()->second;
  // The pending entry's preparation holds the guard's prepared changes: one target, with a
  // snapshot taken.
  const auto* prepared = std::get_if<recovery_guard::PreparedFileChanges>(&entry.preparation);
  ASSERT_NE(prepared, nullptr);
  ASSERT_EQ(prepared->targets.size(), 1u);
  ASSERT_TRUE(prepared->targets[0].snapshot_id);
  // With exactly one target, the action names that snapshot as its recovery id.
  EXPECT_EQ(p["structuredAction"]["recoveryId"], *prepared->targets[0].snapshot_id);
  EXPECT_EQ(entry.action_hash, p["actionHash"]);
  // The client's hash binds the adapter's hash, the action and the guard's commitment, so it
  // differs from the adapter's hash.
  EXPECT_EQ(p["actionHash"], zark::events::action_binding_hash(original.request.action_hash, entry.action,
                                                              prepared->commitment()));
  EXPECT_NE(p["actionHash"], original.request.action_hash);
  // The adapter's own hash no longer answers it.
  auto frames = desk.resolve(p["approvalId"], original.request.action_hash, ApprovalDecision::AllowOnce);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["safeMessage"], "unknown or expired approval");

  frames = desk.resolve(asked, ApprovalDecision::AllowOnce);
  EXPECT_EQ(types_of(frames), (std::vector<std::string>{"approval.resolve", "approval.resolved"}));
  // The runtime is answered under its own request id 41.
  EXPECT_EQ(runtime_lines(rig.runtime(), 1), std::vector<json>{accept(41)});
  auto records = desk.changes();
  ASSERT_EQ(records.size(), 1u);
  // Allowing records the change as authorized before the runtime has acted.
  EXPECT_EQ(records[0].state, secure_store::RecoveryState::Authorized);

  // The runtime did it and says so: the record is confirmed with the after state.
  { std::ofstream(file, std::ios::trunc) << "two\n"; }
  // The completion names the same item and target path as the request; that moves the record to
  // confirmed.
  N::FileChangesCompleted done;
  done.scope = session_rig::live_scope();
  done.item_id = "edit-1";
  done.target_paths = std::vector<std::string>{file.string()};
  adapter::RuntimeFileChange change;
  change.display_name = "a.txt";
  change.change_kind = "update";
  change.path = file.string();
  done.changes = {change};
  ASSERT_TRUE(rig.notice(N{done}));
  records = desk.changes();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, secure_store::RecoveryState::Confirmed);
  // The record's metadata decodes to change data whose after state lists the one file.
  auto data = change_history::ChangeData::decode(
      std::string_view(reinterpret_cast<const char*>(records[0].metadata.data()), records[0].metadata.size()));
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(data->after);
  EXPECT_EQ(data->after->size(), 1u);
}

TEST(Approvals, DenySkipsTheGuardAndStoresNothing) {
  Rig rig;
  Desk desk{rig};
  rig.start_turn();
  const fs::path file = rig.task_folder() / "a.txt";
  { std::ofstream(file) << "one\n"; }
  // The file is changed after the request, but a denial does not check the file.
  auto [original, asked] = desk.ask(file_request(42, "edit-2", json::array({update_change(file, kOneToTwo)})));
  // Changed on disk, but a refusal does not look.
  { std::ofstream(file, std::ios::trunc) << "changed\n"; }
  auto frames = desk.resolve(asked, ApprovalDecision::Deny);
  EXPECT_EQ(types_of(frames), (std::vector<std::string>{"approval.resolve", "approval.resolved"}));
  EXPECT_EQ(runtime_lines(rig.runtime(), 1), std::vector<json>{decline(42)});
  // A denial stores no recovery record and removes the pending entry.
  EXPECT_TRUE(desk.changes().empty());
  EXPECT_TRUE(ApprovalTestAccess::pending(rig.session()).empty());
}

TEST(Approvals, HardLinkedTargetOffersOnlyRefusal) {
  Rig rig;
  Desk desk{rig};
  rig.start_turn();
  const fs::path file = rig.task_folder() / "a.txt";
  { std::ofstream(file) << "one\n"; }
  // A second name for the same file makes the guard unavailable.
  fs::create_hard_link(file, rig.task_folder() / "b.txt");
  auto [original, asked] = desk.ask(file_request(43, "edit-3", json::array({update_change(file, kOneToTwo)})));
  const json& p = asked["payload"];
  // Without a recovery copy only refusals are offered, and the summary is the guard's text.
  EXPECT_EQ(p["allowedDecisions"], json({"deny", "cancel_turn"}));
  EXPECT_EQ(p["humanSummary"], recovery_guard::user_text(recovery_guard::GuardError::Unavailable));
  // This hash is the adapter's hash with ":recovery:Unavailable" appended, then hashed; no
  // commitment is bound.
  EXPECT_EQ(p["actionHash"], recovery::sha256_hex(original.request.action_hash + ":recovery:Unavailable"));
  EXPECT_FALSE(p["structuredAction"].contains("recoveryId"));

  // Allowing decisions are refused as not offered.
  for (ApprovalDecision d : {ApprovalDecision::AllowOnce, ApprovalDecision::AllowTurn}) {
    auto frames = desk.resolve(asked, d);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["payload"]["safeMessage"], "unknown or expired approval");
  }
  // cancel_turn is accepted and stores no record.
  auto frames = desk.resolve(asked, ApprovalDecision::CancelTurn);
  EXPECT_EQ(types_of(frames), (std::vector<std::string>{"approval.resolve", "approval.resolved"}));
  EXPECT_TRUE(desk.changes().empty());
}

TEST(Approvals, FileChangedWhileWaitingBlocksTheApproval) {
  Rig rig;
  Desk desk{rig};
  rig.start_turn();
  const fs::path file = rig.task_folder() / "a.txt";
  { std::ofstream(file) << "one\n"; }
  auto [original, asked] = desk.ask(file_request(44, "edit-4", json::array({update_change(file, kOneToTwo)})));
  { std::ofstream(file, std::ios::app) << "more\n"; }

  // Allowing checks the file again; since it changed, the approval is asked anew with only
  // refusals on offer, and an error follows.
  auto frames = desk.resolve(asked, ApprovalDecision::AllowOnce);
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"approval.requested", "error"}));
  const std::string changed_text(recovery_guard::user_text(recovery_guard::GuardError::Changed));
  const json& blocked = frames[0]["payload"];
  EXPECT_EQ(blocked["allowedDecisions"], json({"deny", "cancel_turn"}));
  EXPECT_EQ(blocked["humanSummary"], changed_text);
  // The new hash is the previous client hash with ":recovery:Changed" appended, then hashed, so
  // the old hash no longer matches.
  EXPECT_EQ(blocked["actionHash"],
            recovery::sha256_hex(asked["payload"]["actionHash"].get<std::string>() + ":recovery:Changed"));
  EXPECT_EQ(frames[1]["payload"]["code"], "FILE_RECOVERY_UNAVAILABLE");
  EXPECT_EQ(frames[1]["payload"]["category"], "storage");
  EXPECT_EQ(frames[1]["payload"]["retryable"], false);
  EXPECT_EQ(frames[1]["payload"]["safeMessage"], changed_text);

  // "allow_once" is no longer offered, under either hash.
  frames = desk.resolve(frames[0], ApprovalDecision::AllowOnce);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["safeMessage"], "unknown or expired approval");
  EXPECT_TRUE(rig.runtime().lines().empty());
  EXPECT_TRUE(desk.changes().empty());
  // The one pending entry is kept, now carrying the guard's text as its summary.
  ASSERT_EQ(ApprovalTestAccess::pending(rig.session()).size(), 1u);
  EXPECT_EQ(ApprovalTestAccess::pending(rig.session()).begin()->second.request.human_summary, changed_text);
}

TEST(Approvals, ExpiredApprovalIsRefusedButKept) {
  Rig rig;
  Desk desk{rig};
  rig.start_turn();
  auto [original, asked] = desk.ask(command_request(45));
  const auto start = std::chrono::steady_clock::now();
  // At exactly 600 s after the start, the approval counts as expired.
  ApprovalTestAccess::set_clock(rig.session(), [start] { return start + std::chrono::seconds(600); });
  auto frames = desk.resolve(asked, ApprovalDecision::AllowOnce);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["safeMessage"], "unknown or expired approval");
  // An expired approval is refused but stays pending.
  EXPECT_EQ(ApprovalTestAccess::pending(rig.session()).size(), 1u);
  // With the clock set back to 1 s, the same approval is accepted: expiry is judged when the
  // decision arrives.
  ApprovalTestAccess::set_clock(rig.session(), [start] { return start + std::chrono::seconds(1); });
  frames = desk.resolve(asked, ApprovalDecision::AllowOnce);
  EXPECT_EQ(types_of(frames), (std::vector<std::string>{"approval.resolve", "approval.resolved"}));
  EXPECT_EQ(runtime_lines(rig.runtime(), 1), std::vector<json>{accept(45)});
}

TEST(Approvals, OneAllowTurnAnswersTheSameHashAndLaterRepeats) {
  Rig rig;
  Desk desk{rig};
  rig.start_turn();
  auto [first_original, first] = desk.ask(command_request(46));
  auto [second_original, second] = desk.ask(command_request(47));
  ASSERT_EQ(first["payload"]["actionHash"], second["payload"]["actionHash"]);
  EXPECT_EQ(first["payload"]["allowedDecisions"], json(kFullOffer));

  auto frames = desk.resolve(first, ApprovalDecision::AllowTurn);
  // One allow_turn yields the reply and two resolutions, the first request's and then the second's
  // under the rule.
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"approval.resolve", "approval.resolved", "approval.resolved"}));
  EXPECT_TRUE(frames[0]["payload"].contains("rule"));
  EXPECT_EQ(frames[1]["payload"]["approvalId"], first["payload"]["approvalId"]);
  EXPECT_EQ(frames[2]["payload"]["approvalId"], second["payload"]["approvalId"]);
  EXPECT_EQ(frames[2]["payload"]["decision"], "allow_turn");
  // Both runtime requests are accepted, in the order asked.
  EXPECT_EQ(runtime_lines(rig.runtime(), 2), (std::vector<json>{accept(46), accept(47)}));
  EXPECT_TRUE(ApprovalTestAccess::pending(rig.session()).empty());

  // A later repeat: answered by the rule, the client told only of that.
  rig.runtime().send(command_request(48));
  // A third request with the same hash is answered by the rule at once; the client is sent only
  // the resolution.
  ASSERT_TRUE(rig.forward_next_notice());
  frames = rig.drain();
  ASSERT_EQ(types_of(frames), std::vector<std::string>{"approval.resolved"});
  EXPECT_EQ(frames[0]["payload"]["decision"], "allow_turn");
  EXPECT_EQ(runtime_lines(rig.runtime(), 3).back(), accept(48));

  // The turn's end takes the rule along.
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  // Completing the turn removes its rules.
  EXPECT_EQ(ApprovalTestAccess::rules(rig.session()).size(), 0u);
}

// The pinned runtime asks each time under a new item id and with the time of
// the request: the rule granted for the first still answers the second.
TEST(Approvals, AllowTurnAnswersTheRuntimesRepeatedCommand) {
  Rig rig;
  Desk desk{rig};
  rig.start_turn();
  // Each request differs in item id and start time; startedAtMs is 750 ms later in the second.
  auto request = [](int id, const std::string& item, std::int64_t started_at) {
    json params = {{"threadId", "rt-thread"}, {"turnId", "rt-turn"}, {"itemId", item},
                   {"approvalId", nullptr},   {"command", "make test"}, {"cwd", "/work/project"},
                   {"reason", "Run the tests"}, {"startedAtMs", started_at}};
    return json({{"id", id}, {"method", "item/commandExecution/requestApproval"}, {"params", params}}).dump();
  };
  auto [original, asked] = desk.ask(request(51, "call-1", 1'754'000'000'000));
  ASSERT_EQ(asked["type"], "approval.requested");
  EXPECT_EQ(asked["payload"]["allowedDecisions"], json(kFullOffer));
  auto frames = desk.resolve(asked, ApprovalDecision::AllowTurn);
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"approval.resolve", "approval.resolved"}));
  const json rule = frames[0]["payload"]["rule"];
  // The rule is granted under the hash the client saw.
  EXPECT_EQ(rule["actionHash"], asked["payload"]["actionHash"]);
  EXPECT_EQ(runtime_lines(rig.runtime(), 1), std::vector<json>{accept(51)});

  rig.runtime().send(request(52, "call-2", 1'754'000'000'750));
  ASSERT_TRUE(rig.forward_next_notice());
  frames = rig.drain();
  ASSERT_EQ(types_of(frames), std::vector<std::string>{"approval.resolved"});
  EXPECT_EQ(frames[0]["payload"]["decision"], "allow_turn");
  // The second request matches the rule despite its new item id and start time.
  EXPECT_EQ(frames[0]["payload"]["actionHash"], rule["actionHash"]);
  EXPECT_EQ(runtime_lines(rig.runtime(), 2).back(), accept(52));
  EXPECT_TRUE(ApprovalTestAccess::pending(rig.session()).empty());
}

TEST(Approvals, RuleLimit) {
  Rig rig;
  Desk desk{rig};
  const std::string turn = rig.start_turn();
  auto& rules = ApprovalTestAccess::rules(rig.session());
  zark::events::StructuredAction action{zark::events::StructuredAction::Command{{"ls"}, "project"}};
  // Fills the turn with 127 rules directly, one short of the 128 limit.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(rules.grant(session_rig::kThread, turn, "hash-" + std::to_string(i), action));

  // 127 rules: still offered, but taken away before it is used.
  auto [o1, offered] = desk.ask(command_request(49));
  // At 127 rules allow_turn is still offered.
  EXPECT_EQ(offered["payload"]["allowedDecisions"], json(kFullOffer));
  // A 128th rule granted between offer and answer makes the offered allow_turn fail with its own
  // message.
  ASSERT_TRUE(rules.grant(session_rig::kThread, turn, "hash-127", action));
  auto frames = desk.resolve(offered, ApprovalDecision::AllowTurn);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["safeMessage"], "task permission unavailable");

  // 128 rules: not offered.
  auto [o2, full] = desk.ask(command_request(50));
  // At 128 rules allow_turn is not offered.
  EXPECT_EQ(full["payload"]["allowedDecisions"], json({"allow_once", "deny", "cancel_turn"}));
  // The refused allow_turn left its entry pending, next to the new one.
  EXPECT_EQ(ApprovalTestAccess::pending(rig.session()).size(), 2u);
}

}  // namespace
