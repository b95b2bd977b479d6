// Saved subagents on the session's side: the mention and id rules, the
// transcript pages and the children rebuilt from the journal (in process),
// then "subagent.start", the relay's tool calls and a reconnect through the
// real executable, whose children run the fake pinned runtime.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "control_client.hpp"
#include "host_process.hpp"
#include "session.hpp"
#include "session_rig.hpp"

namespace {

namespace zc = zark::commands;
using nlohmann::json;
using session_rig::Rig;
using namespace std::chrono_literals;

// ------------------------------------------------------------- pure rules

TEST(SubagentRules, MentionsNameTheSavedSubagent) {
  // Both "writer" entries share one name so the test can show which one wins. "ends-" is a name
  // ending in a hyphen, which no mention can match.
  const std::vector<zc::SavedSubagent> saved = {
      {"writer", "Writes."}, {"writer-2", "Writes twice."}, {"writer", "A later writer."}, {"ends-", "Never."}};
  // Each row gives the text to search, the saved name asked for, and whether a profile should come
  // back.
  struct Case {
    std::string input;
    std::string name;
    bool found;
  };
  // The rows show the mention rules. A mention starts the text or follows whitespace, including a
  // no-break space. The name then matches case-sensitively. A hyphen or period may follow it, but
  // a letter, digit or underscore may not. So "@writer-2" counts as a mention of both "writer" and
  // "writer-2".
  for (const Case& c : std::initializer_list<Case>{
           {"@writer-2 please", "writer", true},
           {"@writer-2 please", "writer-2", true},
           {"ask\t@writer.", "writer", true},
           {"ask\u00a0@writer", "writer", true},  // White_Space beyond ASCII
           {"a@writer", "writer", false},
           {"@Writer", "writer", false},
           {"@writer_x", "writer", false},
           {"@writer9", "writer", false},
           {"@ends- now", "ends-", false},  // a name ending in "-" never matches
           {"@writer", "unknown", false},
           {"", "writer", false},
       }) {
    // The result is an optional profile, empty when the name is not saved or not mentioned.
    auto p = session::find_subagent_profile(saved, c.input, c.name);
    // Printing the input and the name together shows which row failed.
    EXPECT_EQ(p.has_value(), c.found) << c.input << " / " << c.name;
  }
  // The first saved subagent of the name wins.
  auto p = session::find_subagent_profile(saved, "@writer", "writer");
  // Two saved entries are named "writer", and only the first one's role, "Writes.", may come back.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->role, "Writes.");
}

// Ids are checked both by length and by what characters they hold.
TEST(SubagentRules, ToolCallIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  // 256 bytes pass and 257 fail. Replacing two ASCII characters with the two-byte "é" keeps 256
  // bytes and also passes. Empty, whitespace-only, newline, DEL and C1-control ids all fail.
  for (const Case& c : std::initializer_list<Case>{
           {"call-1", true},
           {std::string(256, 'c'), true},
           {std::string(257, 'c'), false},
           {std::string(256, 'c').replace(0, 2, "\u00e9"), true},  // 255 characters, 256 bytes
           {"", false},
           {" \t", false},
           {"a\nb", false},
           {"a\x7f", false},
           {"a\u0085b", false},  // a C1 control
       }) {
    // json(...).dump() quotes and escapes the id, so control characters print readably when a row
    // fails.
    EXPECT_EQ(session::valid_subagent_tool_call_id(c.id), c.ok) << json(c.id).dump();
  }
}

// ------------------------------------------------- journal and transcript pages

// A rig whose live turn holds the child records seeded below.
class SeededChild : public ::testing::Test {
 protected:
  // Every seeded record names this one child, so observe and stop always ask about it.
  static constexpr std::string_view kChild = "child-7";
  // A binding is accepted only when its parentSessionId equals the rig's session, so this must
  // track the rig's id.
  static constexpr std::string_view kSession = "session-0001";  // the rig's own session id

  // Each test appends its records into the journal of this one live turn.
  void SetUp() override { turn = rig.start_turn(); }

  // ASSERT inside a void helper only returns from the helper, but a failed append still fails the
  // test. Each event gets a fresh message id.
  void append(std::string_view type, const json& payload) {
    ASSERT_TRUE(rig.mutable_store().append_event(turn, zark::ids::new_message_id(), type, payload.dump()));
  }
  // The timestamps are fixed so that only the status differs between records.
  json lifecycle(std::string_view status) const {
    return {{"childId", kChild}, {"agentName", "writer"}, {"status", status}, {"createdAt", 5}, {"updatedAt", 6}};
  }
  // Three binding fields are checked when the child is rebuilt: the parent session, the
  // 64-character task hash and a valid tool call id. BindingsThatDoNotMatchAreIgnored breaks each
  // one in turn.
  json binding(std::string_view session = kSession) const {
    return {{"childId", kChild},
            {"lifecycle", lifecycle("queued")},
            {"parentSessionId", session},
            {"parentThreadId", session_rig::kThread},
            {"parentTurnId", turn},
            {"taskHash", std::string(64, 'A')},
            {"toolCallId", "call-7"}};
  }
  // The sequence orders the rebuilt transcript, and duplicates of one sequence are resolved by
  // append order.
  json transcript(std::uint64_t sequence, std::string_view role, std::string text) const {
    return {{"childId", kChild},
            {"createdAt", "2026-01-01T00:00:00Z"},
            {"parentThreadId", session_rig::kThread},
            {"parentTurnId", turn},
            {"role", role},
            {"sequence", sequence},
            {"text", std::move(text)}};
  }

  // The command goes straight to session().on_command. The unscoped form leaves thread and turn
  // ids off the header. The helper returns the single frame the command produced, or null JSON
  // when none came. EXPECT is used rather than ASSERT so the caller can still inspect the result.
  json command(zc::CommandPayload payload, bool scoped = true) {
    auto h = zark::EnvelopeHeader::make(zark::MessageKind::Command, std::string(payload.type_name()),
                                        std::string(kSession));
    if (scoped) {
      h.thread_id = std::string(session_rig::kThread);
      h.turn_id = turn;
    }
    EXPECT_TRUE(rig.run(rig.session().on_command(h, std::move(payload))));
    auto f = rig.frame();
    EXPECT_TRUE(f);
    return f ? *f : json();
  }
  // after and limit are optional, so tests can page with any cursor and page size.
  json observe(std::optional<std::uint64_t> after, std::optional<std::uint32_t> limit, bool scoped = true) {
    return command(zc::CommandPayload{zc::SubagentObserve{std::string(kChild), after, limit}}, scoped);
  }
  // Counts journalled end records for the turn. This shows whether rebuilding a child wrote its
  // end once, or not at all.
  std::size_t finished_records() const {
    std::size_t n = 0;
    // The bool comparison adds 0 or 1 per event.
    for (const auto& e : rig.journal(turn)) n += e.event_type == "subagent.finished";
    return n;
  }

  // The rig owns the store and the session; turn holds the id returned by start_turn in SetUp.
  Rig rig;
  std::string turn;
};

// The end record is journalled before the transcript, and the transcript is still fully rebuilt.
TEST_F(SeededChild, ObservePagesThroughARebuiltTranscript) {
  // The binding must come first so that the later child records have a child to attach to.
  append("subagent.binding", binding());
  append("subagent.finished", lifecycle("completed"));
  append("subagent.transcript", transcript(0, "user", "the task"));
  append("subagent.transcript", transcript(1, "assistant", "first"));
  append("subagent.transcript", transcript(2, "assistant", "second"));

  // Without the parent's ids the child is out of reach, and stop is refused.
  json r = observe(0, 1, /*scoped=*/false);
  // The session reports an unscoped observe as unavailable rather than naming what is missing.
  EXPECT_EQ(r["payload"]["safeMessage"], "subagent is unavailable") << r.dump();
  // A stop without thread and turn ids comes back with accepted false rather than as an error
  // frame.
  r = command(zc::CommandPayload{zc::SubagentStop{std::string(kChild)}}, false);
  EXPECT_EQ(r["payload"]["accepted"], false) << r.dump();

  // afterSequence acts as the first sequence to return. With limit 1, after=0 returns sequence 0
  // with nextSequence 1, after=1 returns "first", and after=2 returns "second" with hasMore false.
  std::uint64_t after = 0;
  for (std::string_view text : {"the task", "first", "second"}) {
    r = observe(after, 1);
    ASSERT_EQ(r["type"], "subagent.observe") << r.dump();
    const json& p = r["payload"];
    ASSERT_EQ(p["transcript"].size(), 1u) << r.dump();
    EXPECT_EQ(p["transcript"][0]["text"], text);
    EXPECT_EQ(p["transcript"][0]["sequence"], after);
    EXPECT_EQ(p["nextSequence"], after + 1);
    // hasMore turns false only on the page that holds the last entry.
    EXPECT_EQ(p["hasMore"], text != "second");
    // The status comes from the journalled end record, so it is "completed" rather than
    // "interrupted".
    EXPECT_EQ(p["child"]["status"], "completed");
    // Feeding nextSequence back as the cursor walks the transcript without gaps or repeats.
    after = p["nextSequence"];
  }
  // At the end: nothing new, no transcript member.
  r = observe(after, 1);
  // Past the end, the member is left out rather than sent as an empty array, and the cursor stays
  // at 3.
  EXPECT_FALSE(r["payload"].contains("transcript")) << r.dump();
  EXPECT_EQ(r["payload"]["hasMore"], false);
  EXPECT_EQ(r["payload"]["nextSequence"], after);
  // A finished child is rebuilt as it was: nothing more journalled.
  EXPECT_EQ(finished_records(), 1u);
}

// The child has a binding and an update but no end record, as a child would leave when its host
// went away mid-run.
TEST_F(SeededChild, AnUnfinishedChildIsRebuiltInterruptedOnce) {
  append("subagent.binding", binding());
  // The progress text must survive the rebuild even though the status changes.
  json running = lifecycle("running");
  running["progress"] = "half way";
  append("subagent.updated", running);
  // Equal sequences keep the first; a foreign role and an over-long text are skipped.
  append("subagent.transcript", transcript(1, "assistant", "kept"));
  append("subagent.transcript", transcript(1, "assistant", "dropped"));
  append("subagent.transcript", transcript(0, "user", "task"));
  append("subagent.transcript", transcript(2, "system", "no"));
  append("subagent.transcript", transcript(3, "assistant", std::string(16385, 'x')));

  // Limit 100 exceeds the record count, so the whole rebuilt transcript comes in one page.
  json r = observe(0, 100);
  ASSERT_EQ(r["type"], "subagent.observe") << r.dump();
  const json& p = r["payload"];
  EXPECT_EQ(p["child"]["status"], "interrupted");
  // An interrupted rebuild carries no errorCode.
  EXPECT_FALSE(p["child"].contains("errorCode"));
  EXPECT_EQ(p["child"]["progress"], "half way");
  ASSERT_EQ(p["transcript"].size(), 2u) << r.dump();
  EXPECT_EQ(p["transcript"][0]["text"], "task");
  EXPECT_EQ(p["transcript"][1]["text"], "kept");
  // Rebuilding an unfinished child journals one end record.
  EXPECT_EQ(finished_records(), 1u);

  // A second observe finds the child already ended and must not journal another end.
  r = observe(0, 100);
  EXPECT_EQ(r["payload"]["child"]["status"], "interrupted");
  EXPECT_EQ(finished_records(), 1u);
}

// Each binding breaks exactly one rule: another session, a 63-character hash, or a tool call id
// holding a newline.
TEST_F(SeededChild, BindingsThatDoNotMatchAreIgnored) {
  json bad_hash = binding();
  bad_hash["taskHash"] = std::string(63, 'a');
  json bad_call = binding();
  bad_call["toolCallId"] = "a\nb";
  append("subagent.binding", binding("another-session"));
  append("subagent.binding", bad_hash);
  append("subagent.binding", bad_call);
  // A transcript alone, with no accepted binding, does not make the child reachable.
  append("subagent.transcript", transcript(0, "user", "task"));

  json r = observe(0, 1);
  EXPECT_EQ(r["payload"]["safeMessage"], "subagent is unavailable") << r.dump();
  // An unbound child is never rebuilt, so no end record is written.
  EXPECT_EQ(finished_records(), 0u);
}

// ------------------------------------------------------------ through the host

const std::string kBroker = "[9,\"" + std::string(64, 'b') + "\",\"broker-model\"]";
// The profile list reaches the host through its environment. The shim test below clears and
// re-sets this same variable.
const std::string kProfiles = R"(MIRKEL_SUBAGENT_PROFILES=[{"name":"writer","role":"You write."}])";

// A cloud host whose parent turns run the mock runtime and whose children
// run the fake pinned runtime.
std::unique_ptr<test_support::HostProcess> child_host(bool cloud = true) {
  // Parent turns always use the mock runtime, and children use the fake pinned runtime named in
  // the environment. Only a cloud host gets the broker argument.
  return std::make_unique<test_support::HostProcess>(
      std::vector<std::string>{std::string("MIRKEL_CODEX_APP_SERVER=") + FAKE_PINNED_RUNTIME, kProfiles},
      std::vector<std::string>{}, nullptr, /*force_mock=*/true, cloud, MIRKEL_FAKE_PIN_HOST_EXE,
      cloud ? std::optional<std::string>(kBroker) : std::nullopt);
}

// Builds extra envelope members, each starting with a comma and omitted when empty; scope("t1",
// "") gives ,"threadId":"t1".
std::string scope(const std::string& thread, const std::string& turn) {
  std::string s;
  if (!thread.empty()) s += R"(,"threadId":")" + thread + "\"";
  if (!turn.empty()) s += R"(,"turnId":")" + turn + "\"";
  return s;
}

// A cloud hello must name its session.
test_support::ZarkSession::Options cloud_session(std::string id = "0191e4a2-7c3b-7d2e-9f10-0000000000c1") {
  // Only the session id is set; every other option keeps its default.
  test_support::ZarkSession::Options o;
  o.session_id = std::move(id);
  return o;
}

// A new cloud session right after another one closed: the host takes it once
// the closed one is gone.
std::unique_ptr<test_support::ZarkSession> reopen(const std::filesystem::path& socket, const std::string& sid) {
  // No hello is expected on each attempt. Sessions are rebuilt until the host reports this id,
  // because it refuses the id while the closed one lingers. wait_until's result is not checked, so
  // callers assert on sid() themselves.
  auto o = cloud_session(sid);
  o.expect_hello = false;
  std::unique_ptr<test_support::ZarkSession> z;
  test_support::wait_until([&] {
    z = std::make_unique<test_support::ZarkSession>(socket, o);
    return z->sid() == sid;
  });
  return z;
}

// A session with a live parent turn that mentions @writer (the mock's turn
// stays open on its approval).
struct ParentTurn {
  // The turn is opened during construction, so every ParentTurn starts with a live turn.
  explicit ParentTurn(const std::filesystem::path& socket, test_support::ZarkSession::Options options = cloud_session())
      : zark(socket, std::move(options)) {
    open_turn();
  }
  // A turn of its own in a new thread of the same session.
  void open_turn() {
    // Each turn gets a new thread. Both writer and editor are saved, but only @writer is
    // mentioned, which is why an editor start is refused.
    thread = zark.new_thread();
    json r = zark.call("turn.create", {{"threadId", thread},
                                       {"input", "please ask @writer"},
                                       {"savedSubagents", json::array({{{"name", "writer"}, {"role", "You write."}},
                                                                       {{"name", "editor"}, {"role", "You edit."}}})}});
    // An empty turn id means turn.create failed; callers check this themselves.
    turn = r["payload"].value("turnId", "");
    EXPECT_FALSE(turn.empty()) << r.dump();
  }
  // With with_turn false only threadId is sent, which is the "no matching live turn" case.
  json start(const json& payload, bool with_turn = true) {
    return zark.call("subagent.start", payload, scope(thread, with_turn ? turn : ""));
  }

  test_support::ZarkSession zark;
  std::string thread;
  std::string turn;
};

// The defaults match the saved writer's name and role, so only the arguments a test changes break
// trust.
json start_payload(std::string child, std::string call, std::string task, std::string name = "writer",
                   std::string role = "You write.") {
  return {{"childId", std::move(child)},
          {"toolCallId", std::move(call)},
          {"agentName", std::move(name)},
          {"role", std::move(role)},
          {"task", std::move(task)}};
}

// Checks the frame type, code and safe message together, so each refusal is pinned to one exact
// reply.
void expect_error(const json& r, std::string_view code, std::string_view message) {
  EXPECT_EQ(r["type"], "error") << r.dump();
  EXPECT_EQ(r["payload"]["code"], code) << r.dump();
  EXPECT_EQ(r["payload"]["safeMessage"], message) << r.dump();
}

// Each refused call carries one fault at a time. A bad scope, an unmentioned profile, a role that
// differs from the saved one and a bad call id each yield INVALID_ENVELOPE. An oversized task
// yields SUBAGENT_UNAVAILABLE.
TEST(SubagentStartThroughHost, RefusalsInOrderThenOneChildPerSession) {
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  ParentTurn p(host->socket());
  ASSERT_FALSE(p.turn.empty());

  // "hold " is 5 bytes, plus 16,379 'x' characters, gives exactly 16,384 bytes.
  const std::string task = "hold " + std::string(16384 - 5, 'x');
  expect_error(p.start(start_payload("c1", "call-1", task), /*with_turn=*/false), "INVALID_ENVELOPE",
               "no matching live turn");
  expect_error(p.start(start_payload("c1", "call-1", task, "editor", "You edit.")), "INVALID_ENVELOPE",
               "subagent profile is unavailable");
  expect_error(p.start(start_payload("c1", "call-1", task, "writer", "You edit.")), "INVALID_ENVELOPE",
               "subagent role is not trusted");
  expect_error(p.start(start_payload("c1", "a\nb", task)), "INVALID_ENVELOPE", "invalid subagent tool call id");
  // One more byte, 16,385, is refused as a runtime condition rather than an envelope error.
  json r = p.start(start_payload("c1", "call-1", task + "x"));
  expect_error(r, "SUBAGENT_UNAVAILABLE", "The saved subagent is unavailable.");
  EXPECT_EQ(r["payload"]["category"], "runtime");
  EXPECT_EQ(r["payload"]["retryable"], true);

  // 16,384 bytes pass.
  r = p.start(start_payload("c1", "call-1", task));
  // An accepted start answers with a queued child and also emits a subagent.started event.
  ASSERT_EQ(r["type"], "subagent.start") << r.dump();
  EXPECT_EQ(r["payload"]["child"]["childId"], "c1");
  EXPECT_EQ(r["payload"]["child"]["status"], "queued");
  ASSERT_FALSE(p.zark.events.empty());
  EXPECT_EQ(p.zark.events.back()["type"], "subagent.started");

  // The same input again: the first child, whatever id is asked for.
  r = p.start(start_payload("c2", "call-1", task));
  // Repeating a call id with identical input returns the existing child "c1", ignoring the new
  // childId "c2".
  ASSERT_EQ(r["type"], "subagent.start") << r.dump();
  EXPECT_EQ(r["payload"]["child"]["childId"], "c1");
  // The same call id with a different task is refused as a reuse.
  expect_error(p.start(start_payload("c2", "call-1", "hold other")), "INVALID_ENVELOPE",
               "tool call id reused with different input");
  // A fresh call id still fails, because this session already has a child.
  expect_error(p.start(start_payload("c2", "call-2", "hold other")), "SUBAGENT_UNAVAILABLE",
               "The saved subagent is unavailable.");

  // The stop is accepted, which ends the child before the host is torn down.
  r = p.zark.call("subagent.stop", {{"childId", "c1"}}, scope(p.thread, p.turn));
  EXPECT_EQ(r["payload"]["accepted"], true) << r.dump();
}

TEST(SubagentStartThroughHost, UnavailableOnALocalHostAndForProtocolOneZero) {
  {
    // A local host gets no broker, and the session uses default options with no session id.
    auto host = child_host(/*cloud=*/false);
    ASSERT_TRUE(host->ready());
    ParentTurn p(host->socket(), test_support::ZarkSession::Options{});
    // Even with a live turn that mentions @writer, a local host refuses every start.
    expect_error(p.start(start_payload("c1", "call-1", "hold")), "SUBAGENT_UNAVAILABLE",
                 "The saved subagent is unavailable.");
  }
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  test_support::FramedClient c(host->socket());
  // Rewrites the first "version":"1.1" in a body to "1.0", so every frame this client sends speaks
  // protocol 1.0.
  auto one_zero = [](std::string body) {
    const std::string from = R"("version":"1.1")";
    body.replace(body.find(from), from.size(), R"("version":"1.0")");
    return body;
  };
  const std::string sid = "0191e4a2-7c3b-7d2e-9f10-0000000000d1";
  // The hello offers only 1.0, so the host must answer at that version.
  ASSERT_TRUE(c.send_frame(one_zero(test_support::command_body(
      "client.hello", "h1",
      R"({"supportedVersions":["1.0"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})",
      sid))));
  // A failed read gives null JSON, which call() treats as the end of the replies.
  auto next = [&] {
    auto body = c.read_frame();
    return body ? json::parse(*body) : json();
  };
  // Events interleave with responses, so up to 50 frames are read, looking for the response whose
  // correlationId matches.
  auto call = [&](std::string_view type, const json& payload, const std::string& extra, const std::string& id) {
    EXPECT_TRUE(c.send_frame(one_zero(test_support::command_body(type, id, payload.dump(), sid, extra))));
    for (int i = 0; i < 50; ++i) {
      json r = next();
      if (r.is_null() || (r["kind"] == "response" && r["correlationId"] == id)) return r;
    }
    return json();
  };
  json hello = next();
  ASSERT_EQ(hello["type"], "client.hello") << hello.dump();
  // This confirms the session really runs at 1.0 before the start is tried.
  ASSERT_EQ(hello["version"], "1.0") << hello.dump();
  const std::string thread = call("thread.create", json::object(), "", "m1")["payload"].value("threadId", "");
  json turn = call("turn.create",
                   {{"threadId", thread},
                    {"input", "please ask @writer"},
                    {"savedSubagents", json::array({{{"name", "writer"}, {"role", "You write."}}})}},
                   "", "m2");
  const std::string turn_id = turn["payload"].value("turnId", "");
  ASSERT_FALSE(turn_id.empty()) << turn.dump();
  // The scope and mention are valid, so the protocol version alone decides the refusal.
  expect_error(call("subagent.start", start_payload("c1", "call-1", "hold"), scope(thread, turn_id), "m3"),
               "SUBAGENT_UNAVAILABLE", "The saved subagent is unavailable.");
}

// Each relay request is one JSON line, ended by a newline.
std::string relay_line(const std::string& call, const std::string& task) {
  return json{{"op", "subagent.start"}, {"toolCallId", call}, {"agentName", "writer"}, {"task", task}}.dump() + "\n";
}

TEST(SubagentRelayThroughHost, WaitersConflictsAndNoLiveTurn) {
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  // The relay listens on this socket in the host's data directory, apart from the main control
  // socket.
  const auto sock = host->data_dir() / "browser-ctl.sock";
  test_support::ZarkSession zark(host->socket(), cloud_session());

  // No live turn: no profile to run.
  {
    // The client is scoped to this block, so its connection closes before the turn exists.
    test_support::LineClient c(sock);
    ASSERT_TRUE(c.send(relay_line("call-r", "hold on")));
    // Relay failures come back inside an ok:true envelope, with the error in result.
    EXPECT_EQ(c.line(), R"({"ok":true,"result":{"error":"profile_unavailable","ok":false}})");
  }

  const std::string thread = zark.new_thread();
  json turn = zark.call("turn.create",
                        {{"threadId", thread},
                         {"input", "ask @writer"},
                         {"savedSubagents", json::array({{{"name", "writer"}, {"role", "You write."}}})}});
  const std::string turn_id = turn["payload"].value("turnId", "");
  ASSERT_FALSE(turn_id.empty()) << turn.dump();

  // The first call queues the child and waits for it; of eight more, seven
  // wait with it and one (whichever the hub hands over last) is refused.
  std::vector<std::unique_ptr<test_support::LineClient>> calls;
  // The first caller starts the child and keeps waiting for its result.
  calls.push_back(std::make_unique<test_support::LineClient>(sock));
  ASSERT_TRUE(calls.back()->send(relay_line("call-r", "hold on")));
  // No other code reads the session's frames here, so this loop pumps them into events until the
  // start is seen.
  ASSERT_TRUE(test_support::wait_until([&] {
    for (const auto& e : zark.events)
      if (e["type"] == "subagent.started") return true;
    if (auto f = zark.client().read_frame(50ms)) zark.events.push_back(json::parse(*f));
    return false;
  }));
  // Eight more callers reuse the same call id and task while the child runs.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::make_unique<test_support::LineClient>(sock));
    ASSERT_TRUE(calls.back()->send(relay_line("call-r", "hold on")));
  }
  std::vector<std::string> replies;
  // Waits until at least one of the nine callers has an answer.
  ASSERT_TRUE(test_support::wait_until([&] {
    for (auto& c : calls)
      if (auto line = c->line(5ms)) replies.push_back(*line);
    return !replies.empty();
  }));
  // A different task under a live child's call id is refused at once.
  test_support::LineClient other(sock);
  ASSERT_TRUE(other.send(relay_line("call-r", "another task")));
  EXPECT_EQ(other.line(), R"({"ok":true,"result":{"error":"tool_call_conflict","ok":false}})");
  // The eight others are still waiting on the running child.
  for (auto& c : calls)
    if (auto line = c->line(5ms)) replies.push_back(*line);
  // Across all nine callers exactly one reply came back, "subagent_unavailable"; the rest are
  // still blocked.
  EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":true,"result":{"error":"subagent_unavailable","ok":false}})"});
}

TEST(SubagentReconnectThroughHost, AClosedSessionsChildIsRebuiltInterrupted) {
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  const std::string sid = "0191e4a2-7c3b-7d2e-9f10-0000000000e1";
  std::string thread, turn;
  {
    // A fixed session id lets the same session be reopened later.
    ParentTurn p(host->socket(), cloud_session(sid));
    ASSERT_EQ(p.zark.sid(), sid);
    thread = p.thread;
    turn = p.turn;
    // The child is started, and then its session is closed while the child is still live.
    json r = p.start(start_payload("c1", "call-1", "hold on"));
    ASSERT_EQ(r["type"], "subagent.start") << r.dump();
    r = p.zark.call("session.close", json::object());
    EXPECT_EQ(r["type"], "session.close") << r.dump();
  }
  // An observe from sequence 0 asks for the whole transcript.
  const json observe = {{"childId", "c1"}, {"afterSequence", 0}};
  // Reads the turn's event replay from the start and counts end records, showing what the journal
  // holds.
  auto finished_in_replay = [&](test_support::ZarkSession& z) {
    json r = z.call("thread.read", {{"threadId", thread}, {"eventReplayTurnId", turn}, {"eventReplayAfterSequence", 0}},
                    scope(thread, turn));
    std::size_t n = 0;
    for (const auto& e : r["payload"]["eventReplay"]["events"]) n += e["type"] == "subagent.finished";
    return n;
  };
  // Another session's binding is never used.
  {
    const std::string other_sid = "0191e4a2-7c3b-7d2e-9f10-0000000000e2";
    // A session with a different id reuses the same thread and turn ids.
    auto other = reopen(host->socket(), other_sid);
    ASSERT_EQ(other->sid(), other_sid);
    // The binding names the first session, so this session cannot reach the child.
    expect_error(other->call("subagent.observe", observe, scope(thread, turn)), "INVALID_ENVELOPE",
                 "subagent is unavailable");
    // Observing from the wrong session journals no end record.
    EXPECT_EQ(finished_in_replay(*other), 0u);
    other->call("session.close", json::object());
  }
  auto again = reopen(host->socket(), sid);
  ASSERT_EQ(again->sid(), sid);
  json r = again->call("subagent.observe", observe, scope(thread, turn));
  ASSERT_EQ(r["type"], "subagent.observe") << r.dump();
  // The reopened session rebuilds the child as interrupted, with the task as the transcript's
  // first entry.
  EXPECT_EQ(r["payload"]["child"]["status"], "interrupted");
  EXPECT_EQ(r["payload"]["transcript"][0]["text"], "hold on");
  // The rebuild journalled one end record, and the repeated observe below adds none.
  EXPECT_EQ(finished_in_replay(*again), 1u);
  r = again->call("subagent.observe", observe, scope(thread, turn));
  EXPECT_EQ(r["payload"]["child"]["status"], "interrupted");
  EXPECT_EQ(finished_in_replay(*again), 1u);
}

}  // namespace

// ------------------------------------------- children end to end, with the shim

namespace {

// Reads frames until one of type `type` came (kept in `events` too); null
// when it did not come.
json await_event(test_support::ZarkSession& z, std::string_view type, std::chrono::milliseconds limit = test_support::kHostWait) {
  // Events already kept are checked first, since a call may have read the wanted frame earlier.
  // Frames are then read in 100 ms slices until the limit, and null JSON means none came.
  for (const auto& e : z.events)
    if (e["type"] == type) return e;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto body = z.client().read_frame(100ms);
    if (!body) continue;
    json f = json::parse(*body);
    z.events.push_back(f);
    if (f["type"] == type) return f;
  }
  return json();
}

// Keeps event order, so callers can check the first, middle and last types.
std::vector<std::string> event_types(const test_support::ZarkSession& z, std::string_view prefix) {
  std::vector<std::string> types;
  for (const auto& e : z.events) {
    const std::string t = e.value("type", "");
    if (t.starts_with(prefix)) types.push_back(t);
  }
  return types;
}

// The answer to a child interaction, from what "child.interaction.requested" showed.
json respond_to(const json& requested) {
  // Copies the ids that identify the child interaction, then whichever optional request ids and
  // hashes the request carried.
  const json& r = requested["payload"];
  json p = {{"childId", r["childId"]},
            {"childSessionId", r["childSessionId"]},
            {"childThreadId", r["childThreadId"]},
            {"childTurnId", r["childTurnId"]},
            {"kind", r["kind"]}};
  for (const char* k : {"approvalId", "actionHash", "requestId", "requestHash"})
    if (r.contains(k)) p[k] = r[k];
  return p;
}

}  // namespace

// Runs the executable's MCP shim against the relay socket and checks the full reply to one tool
// call.
TEST(SubagentChildThroughHost, TheShimsToolCallGetsTheChildsText) {
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  ParentTurn p(host->socket(), cloud_session("0191e4a2-7c3b-7d2e-9f10-0000000000f1"));
  ASSERT_FALSE(p.turn.empty());

  // env clears the profile variable and sets it again along with the cloud flag. The shim talks to
  // the same relay socket as LineClient.
  test_support::Child shim({"/usr/bin/env", "-u", "MIRKEL_SUBAGENT_PROFILES", "MIRKEL_DESKTOP_CLOUD=1", kProfiles, MIRKEL_HOST_EXE,
              "--subagent-mcp", "--control-sock", (host->data_dir() / "browser-ctl.sock").string()});
  ASSERT_TRUE(shim.started());
  // A single JSON-RPC line calls the writer's tool with a task.
  shim.send(R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"subagent_writer","arguments":{"task":"say-done please"}}})"
            "\n");
  auto line = shim.read_line(30s);
  ASSERT_TRUE(line);
  const json reply = json::parse(*line);
  EXPECT_EQ(reply["id"], 12);
  EXPECT_EQ(reply["result"]["isError"], false) << *line;
  // The tool's content text is itself the relay's JSON reply, so it is parsed again.
  const json text = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(text["result"].contains("childId")) << text.dump();
  // The host chooses the childId, so it is copied from the reply rather than fixed.
  const json want = {{"ok", true},
                     {"result", {{"childId", text["result"]["childId"]}, {"ok", true}, {"status", "completed"}, {"text", "done"}}}};
  EXPECT_EQ(text, want);
  // Keys sort in nlohmann::json objects, so the dump must match the shim's text exactly.
  EXPECT_EQ(reply["result"]["content"][0]["text"], want.dump());

  // The end event carries the child's final text under the parent turn's id.
  const json finished = await_event(p.zark, "subagent.finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["payload"]["finalText"], "done") << finished.dump();
  EXPECT_EQ(finished["turnId"], p.turn);
  // One update for the completed message; a slow start may add one for the delta.
  const auto types = event_types(p.zark, "subagent.");
  // At least three events are expected: started, one update, and finished.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "subagent.started");
  EXPECT_EQ(types.back(), "subagent.finished");
  for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "subagent.updated");
  // Once the tool call has been answered, the shim is expected to exit with status 0.
  const auto out = shim.finish(test_support::kHostWait);
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

TEST(SubagentChildThroughHost, ChildApprovalsAndQuestionsAreAnsweredByTheClient) {
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  ParentTurn p(host->socket(), cloud_session("0191e4a2-7c3b-7d2e-9f10-0000000000f2"));
  ASSERT_FALSE(p.turn.empty());
  const std::string sc = scope(p.thread, p.turn);

  // An approval: only what a child may be granted is offered.
  json r = p.start(start_payload("c-appr", "call-a", "ask-approval now"));
  ASSERT_EQ(r["type"], "subagent.start") << r.dump();
  json asked = await_event(p.zark, "child.interaction.requested");
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["turnId"], p.turn);
  EXPECT_EQ(asked["payload"]["kind"], "approval");
  // allow_turn is not among the offered decisions.
  EXPECT_EQ(asked["payload"]["allowedDecisions"], json::array({"allow_once", "deny", "cancel_turn"})) << asked.dump();

  json answer = respond_to(asked);
  // A decision that was not offered is refused.
  answer["decision"] = "allow_turn";
  expect_error(p.zark.call("child.interaction.respond", answer, sc), "INVALID_ENVELOPE",
               "child approval response does not match");
  answer["decision"] = "allow_once";
  // Dropping the turn id from the scope is refused even with an offered decision.
  expect_error(p.zark.call("child.interaction.respond", answer, scope(p.thread, "")), "INVALID_ENVELOPE",
               "child interaction scope or request changed");
  // Clearing first lets the check below see only events produced by this response.
  p.zark.events.clear();
  // The resolved event arrives with the response, before the child finishes.
  r = p.zark.call("child.interaction.respond", answer, sc);
  ASSERT_EQ(r["type"], "child.interaction.respond") << r.dump();
  EXPECT_EQ(r["payload"], json({{"accepted", true}}));
  ASSERT_FALSE(p.zark.events.empty());
  EXPECT_EQ(p.zark.events.back()["type"], "child.interaction.resolved");
  EXPECT_EQ(p.zark.events.back()["payload"]["decision"], "allow_once");
  // After approval the child completes with its final text.
  json finished = await_event(p.zark, "subagent.finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["payload"]["status"], "completed") << finished.dump();
  EXPECT_EQ(finished["payload"]["finalText"], "done");

  // A question: an answer must pick offered labels.
  p.zark.events.clear();
  // A second child of the same turn raises a question.
  r = p.start(start_payload("c-q", "call-q", "ask-question now"));
  ASSERT_EQ(r["type"], "subagent.start") << r.dump();
  asked = await_event(p.zark, "child.interaction.requested");
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["payload"]["kind"], "question");
  answer = respond_to(asked);
  // "Z" is not an offered label, so the answer is refused; "A" is accepted below.
  answer["selectedOptions"] = {{"q1", json::array({"Z"})}};
  expect_error(p.zark.call("child.interaction.respond", answer, sc), "INVALID_ENVELOPE",
               "invalid child question answer");
  answer["selectedOptions"] = {{"q1", json::array({"A"})}};
  r = p.zark.call("child.interaction.respond", answer, sc);
  ASSERT_EQ(r["type"], "child.interaction.respond") << r.dump();
  EXPECT_EQ(r["payload"]["accepted"], true);
  finished = await_event(p.zark, "subagent.finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["payload"]["status"], "completed") << finished.dump();
}

// The mock ends its turn by itself once its approval is granted: the child
// that the turn started stops with it, and the next turn may start one.
TEST(SubagentChildThroughHost, AChildStopsWithTheTurnTheRuntimeEnded) {
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  const std::string sid = "0191e4a2-7c3b-7d2e-9f10-0000000000f3";
  ParentTurn p(host->socket(), cloud_session(sid));
  ASSERT_FALSE(p.turn.empty());
  // The mock's turn waits on this approval, which keeps the turn live while the child starts.
  const json asked = await_event(p.zark, "approval.requested");
  ASSERT_FALSE(asked.is_null());
  json r = p.start(start_payload("c-end", "call-e", "hold until stopped"));
  ASSERT_EQ(r["type"], "subagent.start") << r.dump();
  // Each child gets a directory keyed by session and child id, where its endpoint port is written.
  const std::filesystem::path home = host->data_dir() / "runtime" / "subagents" / sid / "c-end" / "codex-home";
  // The port reads 0 until written, and the loopback check then confirms the child is serving.
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::endpoint_port(home) != 0; }));
  const std::uint16_t port = test_support::endpoint_port(home);
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::loopback_accepts(port); }));

  // Granting the approval lets the mock end its turn, and that ends the child.
  r = p.zark.call("approval.resolve",
                  {{"approvalId", asked["payload"]["approvalId"]},
                   {"actionHash", asked["payload"]["actionHash"]},
                   {"decision", "allow_once"}},
                  scope(p.thread, p.turn));
  ASSERT_EQ(r["type"], "approval.resolve") << r.dump();
  const json ended = await_event(p.zark, "turn.completed");
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["payload"]["outcome"], "completed");
  const json finished = await_event(p.zark, "subagent.finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["turnId"], p.turn);
  EXPECT_EQ(finished["payload"]["childId"], "c-end");
  // The child ended with the turn, so it is cancelled, under that turn's id.
  EXPECT_EQ(finished["payload"]["status"], "cancelled");
  // The child's endpoint closes once the child is gone.
  EXPECT_TRUE(test_support::wait_until([&] { return !test_support::loopback_accepts(port); }));

  // A new turn in a new thread may start a child, so the ended child no longer counts.
  p.open_turn();
  ASSERT_FALSE(p.turn.empty());
  r = p.start(start_payload("c-next", "call-n", "hold until stopped"));
  ASSERT_EQ(r["type"], "subagent.start") << r.dump();
  // Stopping the new child ends the test without a running child.
  r = p.zark.call("subagent.stop", {{"childId", "c-next"}}, scope(p.thread, p.turn));
  EXPECT_EQ(r["payload"]["accepted"], true) << r.dump();
}

// A chat deleted while its turn's child runs: the child goes with it, and
// whatever it still reports has no turn to be journalled in and is dropped.
TEST(SubagentChildThroughHost, DeletingTheChatOfARunningChildLeavesTheSessionServing) {
  auto host = child_host();
  ASSERT_TRUE(host->ready());
  const std::string sid = "0191e4a2-7c3b-7d2e-9f10-0000000000f4";
  ParentTurn p(host->socket(), cloud_session(sid));
  ASSERT_FALSE(p.turn.empty());
  json r = p.start(start_payload("c-del", "call-d", "hold until stopped"));
  ASSERT_EQ(r["type"], "subagent.start") << r.dump();
  // The path is built as in the previous test and is used only to find the child's port.
  const std::filesystem::path home = host->data_dir() / "runtime" / "subagents" / sid / "c-del" / "codex-home";
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::endpoint_port(home) != 0; }));
  const std::uint16_t port = test_support::endpoint_port(home);
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::loopback_accepts(port); }));

  p.zark.events.clear();
  // Deleting the thread answers with its id and deleted true.
  r = p.zark.call("thread.delete", {{"threadId", p.thread}});
  ASSERT_EQ(r["payload"], json({{"threadId", p.thread}, {"deleted", true}}));
  // The child's endpoint stops accepting after the delete.
  EXPECT_TRUE(test_support::wait_until([&] { return !test_support::loopback_accepts(port); }));

  // Another chat's turn may start a child at once; a host that still counted
  // the deleted chat's child would refuse it until that child's end came in.
  p.open_turn();
  ASSERT_FALSE(p.turn.empty());
  // Starts are retried until one is accepted or no reply comes; a null reply stops the loop and
  // the ASSERT below then fails.
  bool accepted = false;
  test_support::wait_until([&] {
    r = p.start(start_payload("c-next", "call-n", "hold until stopped"));
    accepted = r["type"] == "subagent.start";
    return accepted || r.is_null();
  });
  ASSERT_TRUE(accepted) << r.dump();
  // A health check answer shows the session still serves commands.
  r = p.zark.call("health.check", json::object());
  EXPECT_EQ(r["type"], "health.check") << r.dump();
  // Since the clear, no event may name the deleted chat's child.
  for (const json& e : p.zark.events) EXPECT_NE(e["payload"].value("childId", ""), "c-del") << e.dump();
  // Stops the second child so the test ends with none running.
  r = p.zark.call("subagent.stop", {{"childId", "c-next"}}, scope(p.thread, p.turn));
  EXPECT_EQ(r["payload"]["accepted"], true) << r.dump();
}
