// Turn control: interrupt, steer and resume over the real socket with the
// built-in mock runtime (whose turn waits on its approval), a crash of the
// host in the middle of a turn, and in process with a scripted runtime where
// the mock cannot go.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "session_rig.hpp"

using namespace test_support;
using nlohmann::json;
using session_rig::Rig;
using N = adapter::RuntimeNotice;
namespace fs = std::filesystem;
namespace zc = zark::commands;

namespace {

// ------------------------------------------------------ the real executable

// `events` holds only the events that came before the latest reply; hellos
// are numbered with the commands, so a second hello has a fresh id.
class Client : public ZarkSession {
 public:
  // Connects over the host's socket with the shared options below, so each Client in a test opens
  // its own session on the same host process.
  explicit Client(HostProcess& host) : ZarkSession(host.socket(), options()) {}
  // Also used by the test that builds a plain ZarkSession, so that session reads `events` the same
  // way a Client does.
  static Options options() {
    Options o;
    o.hello_id = "";
    o.clear_events = true;
    return o;
  }

  // A live turn of the mock: it waits on an approval that nobody answers.
  // Returns once that approval was shown, so that no event of the turn's
  // start is still on its way when the next command is answered.
  std::string start_turn(const std::string& thread, const std::string& input = "Tidy the notes") {
    // Events that arrived before this reply are already in `events`; the approval request may only
    // come after it, so the loop below reads on.
    json r = call("turn.create", {{"threadId", thread}, {"input", input}});
    EXPECT_EQ(r["type"], "turn.create") << r.dump();
    // Scans both the events that came with the reply and those pulled in afterwards by next().
    auto shown = [&] {
      for (const json& e : events)
        if (e.value("type", "") == "approval.requested") return true;
      return false;
    };
    // At most ten further events are read, and a null event ends the loop early. A turn that never
    // asks for approval therefore fails the EXPECT below instead of hanging the test.
    for (int i = 0; i < 10 && !shown(); ++i) {
      json e = next();
      if (e.is_null()) break;
      events.push_back(std::move(e));
    }
    EXPECT_TRUE(shown());
    // Empty when the reply carried no turnId, for example when turn.create was refused.
    return r["payload"].value("turnId", "");
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e.value("type", ""));
    return out;
  }
};

// Each reads one field of a reply's payload and yields an empty string when that field is absent,
// so a reply that is not an error fails the comparison.
std::string code_of(const json& r) { return r["payload"].value("code", ""); }
std::string message_of(const json& r) { return r["payload"].value("safeMessage", ""); }

// Opens the data directory's store with the same hex key the test host is given. The tests read
// the run statuses and turn events the host persisted through it.
secure_store::SecureStore open_journal(const fs::path& data_dir) {
  auto key = secure_store::MasterKey::from_hex(HostProcess::key());
  EXPECT_TRUE(key.has_value());
  auto store = secure_store::SecureStore::open_in_data_dir(data_dir, *key);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// Searches the runs that task_runs_before returns for the thread for the one whose turn_id
// matches. An empty string means no run matched or the query failed.
std::string status_of(const fs::path& data_dir, const std::string& thread, const std::string& turn) {
  auto store = open_journal(data_dir);
  auto runs = store.task_runs_before(thread, std::nullopt, 21);
  if (!runs) return {};
  for (const auto& run : *runs)
    if (run.turn_id == turn) return run.status;
  return {};
}

// The crash checkpoint file exists while a turn is live; the tests check it after starting,
// interrupting, closing, deleting and resuming.
bool has_checkpoint(const HostProcess& host) { return fs::exists(host.data_dir() / crash::kCheckpointFile); }

// One live mock turn is held open while a wrong interrupt, a second turn and malformed steers are
// refused; then the real interrupt cancels it.
TEST(TurnControlHost, InterruptAndSteerRefusals) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::string thread, turn;
  {
    Client c(host);
    thread = c.new_thread();
    turn = c.start_turn(thread);

    // A fresh message id matches no live turn, and the refusal must leave the checkpoint in place.
    json r = c.call("turn.interrupt", {{"threadId", thread}, {"turnId", zark::ids::new_message_id()}});
    EXPECT_EQ(r["type"], "error");
    EXPECT_EQ(code_of(r), "INVALID_ENVELOPE");
    EXPECT_EQ(message_of(r), "no matching live turn");
    EXPECT_TRUE(has_checkpoint(host));
    const std::string other = c.new_thread();
    // While the first turn is live, a turn on another thread of the same session is refused as
    // TASK_BUSY.
    EXPECT_EQ(code_of(c.call("turn.create", {{"threadId", other}, {"input", "x"}})), "TASK_BUSY");

    // Refused before the runtime is asked: the mock never answers "turn/steer",
    // so a call would hold the reply for a minute.
    struct Steer {
      const char* name;
      json payload;
      std::string message;
    };
    // 32'769 characters is one more than the 32'768 that the in-process steer test accepts. The
    // white-space case includes U+3000, so input made only of blanks counts as empty even beyond
    // ASCII white space.
    const std::vector<Steer> steers = {
        {"too long", {{"threadId", thread}, {"turnId", turn}, {"input", std::string(32'769, 'x')}},
         "clarification is empty or too long"},
        {"white space", {{"threadId", thread}, {"turnId", turn}, {"input", " \t\n\u3000 "}},
         "clarification is empty or too long"},
        {"another turn", {{"threadId", thread}, {"turnId", zark::ids::new_message_id()}, {"input", "more"}},
         "no matching live turn"},
        {"another thread", {{"threadId", other}, {"turnId", turn}, {"input", "more"}}, "no matching live turn"},
    };
    for (const Steer& s : steers) {
      // Five seconds is far under the minute named above, so a refusal that had waited on the
      // runtime fails this bound.
      const auto before = std::chrono::steady_clock::now();
      r = c.call("turn.steer", s.payload);
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << s.name;
      EXPECT_EQ(code_of(r), "INVALID_ENVELOPE") << s.name;
      EXPECT_EQ(message_of(r), s.message) << s.name;
    }

    // When the interrupt's reply arrives, the cancelled turn.completed is already the last
    // collected event and the checkpoint is gone.
    r = c.call("turn.interrupt", {{"threadId", thread}, {"turnId", turn}});
    EXPECT_EQ(r["type"], "turn.interrupt");
    EXPECT_EQ(r["payload"], json({{"accepted", true}}));
    ASSERT_FALSE(c.events.empty());
    const json& ended = c.events.back();
    EXPECT_EQ(ended["type"], "turn.completed");
    EXPECT_EQ(ended["turnId"], turn);
    EXPECT_EQ(ended["payload"]["outcome"], "cancelled");
    EXPECT_TRUE(ended.contains("sequence"));
    EXPECT_FALSE(has_checkpoint(host));

    // Stopped once: the same ids find nothing now, and a new turn may start.
    EXPECT_EQ(message_of(c.call("turn.interrupt", {{"threadId", thread}, {"turnId", turn}})), "no matching live turn");
    // Succeeds only if the interrupt freed the slot that made the second turn TASK_BUSY.
    c.start_turn(thread, "Again");
  }
  host.stop();
  // The cancellation is persisted as the journal run's status, read here after the host has
  // stopped.
  EXPECT_EQ(status_of(host.data_dir(), thread, turn), "cancelled");
}

// The built-in runtime takes no clarification: a steer of a turn that waits
// for its approval is refused at once as unconfirmed, a health check sent
// right behind it is answered as promptly, and the turn goes on to complete
// once its approval is allowed. Nothing of the steer is journalled.
TEST(TurnControlHost, SteerWithTheBuiltInRuntimeIsRefusedAtOnceAndTheTurnGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds run slower, so the bound for a prompt answer widens from two to six seconds.
  constexpr auto kPrompt = 6s;
#else
  constexpr auto kPrompt = 2s;
#endif
  // Runs once with a local host and once with cloud mode, which is the fifth HostProcess argument;
  // only the cloud run sets an explicit session id.
  for (const bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    HostProcess host({}, {}, {}, true, cloud);
    ASSERT_TRUE(host.ready());
    ZarkSession::Options o = Client::options();
    if (cloud) o.session_id = "0192a0b0-0000-7000-8000-0000000000e1";
    ZarkSession c(host.socket(), o);
    const std::string thread = c.new_thread();
    const json created = c.call("turn.create", {{"threadId", thread}, {"input", "Tidy the notes"}});
    ASSERT_EQ(created["type"], "turn.create") << created.dump();
    const std::string turn = created["payload"].value("turnId", "");
    // Starts from the events that came with the reply and keeps reading until the approval request
    // shows up. Unlike start_turn, this loop has no count limit and fails the test on a null
    // event.
    std::vector<json> seen = c.events;
    const auto find = [&](std::string_view type) -> const json* {
      for (const json& e : seen)
        if (e.value("type", "") == type) return &e;
      return nullptr;
    };
    while (find("approval.requested") == nullptr) {
      const json e = c.next();
      ASSERT_FALSE(e.is_null());
      seen.push_back(e);
    }
    // Copied rather than kept as the pointer, because `seen` is reassigned below and the pointer
    // into it would dangle.
    const json asked = *find("approval.requested");

    // Both frames are sent raw, with no wait for a reply between them. If the host held the steer,
    // the health check queued behind it would be held too.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.client().send_frame(command_body(
        "turn.steer", "steer-1", json({{"threadId", thread}, {"turnId", turn}, {"input", "Only the notes"}}).dump(),
        c.sid())));
    ASSERT_TRUE(c.client().send_frame(command_body("health.check", "health-1", "{}", c.sid())));
    std::map<std::string, json> replies;
    // Replies may come in either order with events in between. Only frames of kind response are
    // kept, keyed by correlation id, until both have arrived.
    while (replies.size() < 2) {
      const auto body = c.client().read_frame(kPrompt);
      ASSERT_TRUE(body.has_value()) << "answered so far: " << replies.size();
      const json r = json::parse(*body);
      if (r.value("kind", "") == "response") replies[r.value("correlationId", "")] = r;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kPrompt);
    EXPECT_EQ(replies["steer-1"]["type"], "error") << replies["steer-1"].dump();
    EXPECT_EQ(code_of(replies["steer-1"]), "TURN_STEER_UNCONFIRMED");
    EXPECT_EQ(replies["health-1"]["payload"]["handshakeComplete"], true) << replies["health-1"].dump();

    // allow_once lets the mock's turn run to its end; the approval id and action hash come from
    // the copied request.
    const json resolved = c.call("approval.resolve", {{"approvalId", asked["payload"].value("approvalId", "")},
                                                      {"actionHash", asked["payload"].value("actionHash", "")},
                                                      {"decision", "allow_once"}});
    ASSERT_EQ(resolved["type"], "approval.resolve") << resolved.dump();
    // The search for turn.completed restarts from the events that came with the resolve reply.
    seen = c.events;
    while (find("turn.completed") == nullptr) {
      const json e = c.next();
      ASSERT_FALSE(e.is_null());
      seen.push_back(e);
    }
    EXPECT_EQ((*find("turn.completed"))["turnId"], turn);
    EXPECT_EQ((*find("turn.completed"))["payload"].value("outcome", ""), "completed");
    const json read = c.call("thread.read", {{"threadId", thread}});
    // The steer's text must appear nowhere in the thread, showing that nothing of the refused
    // steer was stored.
    EXPECT_EQ(read.dump().find("Only the notes"), std::string::npos) << read.dump();
  }
}

// Deleting a thread that has a live turn ends the turn: the checkpoint goes away, no completion or
// failure event is sent, and a new turn can start afterwards.
TEST(TurnControlHost, DeletingTheThreadStopsItsTurnWithoutEvents) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  const std::string thread = c.new_thread();
  c.start_turn(thread);
  json r = c.call("thread.delete", {{"threadId", thread}});
  EXPECT_EQ(r["payload"], json({{"threadId", thread}, {"deleted", true}}));
  EXPECT_FALSE(has_checkpoint(host));
  // The mock reports the interrupted turn; that notice finds no turn now.
  r = c.call("health.check", json::object());
  EXPECT_EQ(r["type"], "health.check");
  // Because of the events setting, event_types covers what arrived before the health reply, which
  // would include a late turn.completed or turn.failed produced from the mock's notice.
  for (const std::string& type : c.event_types()) {
    EXPECT_NE(type, "turn.completed");
    EXPECT_NE(type, "turn.failed");
  }
  // The turn gave back the restore lock and left no checkpoint.
  c.start_turn(c.new_thread());
}

// Everything of the data directory, as a killed host left it.
void copy_data(const fs::path& from, const fs::path& to) {
  // Copies each top-level entry, recursing into directories; fs::copy throws when a name already
  // exists in `to`, so `to` must not hold those names yet.
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive);
}

// A host killed in the middle of a turn leaves its checkpoint behind. A second host started on a
// copy of that data refuses new turns until turn.resume marks the turn failed and returns what was
// journalled.
TEST(TurnControlHost, ResumeAfterTheHostWasKilledMidTurn) {
  std::string thread, turn;
  HostProcess first;
  ASSERT_TRUE(first.ready());
  {
    Client c(first);
    thread = c.new_thread();
    turn = c.start_turn(thread, "Sort the photos");
    ASSERT_TRUE(has_checkpoint(first));
    // SIGKILL gives the host no chance to remove the checkpoint or end the turn; the Client then
    // leaves scope against a dead host.
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  }
  first.stop();

  std::size_t journalled = 0;
  // The third argument is given the new host's data directory. The killed host's files are copied
  // into it, and the journal's event count for the turn there becomes the baseline.
  HostProcess host({}, {}, [&](const fs::path& data) {
    copy_data(first.data_dir(), data);
    auto store = open_journal(data);
    auto events = store.events_for_turn(turn);
    ASSERT_TRUE(events.has_value());
    journalled = events->size();
  });
  ASSERT_TRUE(host.ready());
  ASSERT_GE(journalled, 1u);  // at least the user's message
  {
    Client c(host);
    // Any new turn is refused until recovery, even on a fresh thread.
    json r = c.call("turn.create", {{"threadId", c.new_thread()}, {"input", "x"}});
    EXPECT_EQ(code_of(r), "TURN_RECOVERY_REQUIRED");

    r = c.call("turn.resume", json::object());
    ASSERT_EQ(r["type"], "turn.resume") << r.dump();
    // The resume emits exactly one event, turn.failed. Its sequence follows the journalled events:
    // with 3 events journalled, it carries sequence 4.
    ASSERT_EQ(c.events.size(), 1u);
    const json& failed = c.events[0];
    EXPECT_EQ(failed["type"], "turn.failed");
    EXPECT_EQ(failed["threadId"], thread);
    EXPECT_EQ(failed["turnId"], turn);
    EXPECT_EQ(failed["sequence"], journalled + 1);
    EXPECT_EQ(failed["payload"], json({{"threadId", thread},
                                       {"turnId", turn},
                                       {"code", "unclean_shutdown"},
                                       {"safeMessage", "The last task did not finish. Nothing was replayed."}}));
    const json& p = r["payload"];
    EXPECT_EQ(p["restored"], true);
    EXPECT_EQ(p["replayed"], false);
    EXPECT_EQ(p["discarded"], false);
    EXPECT_EQ(p["threadId"], thread);
    EXPECT_EQ(p["turnId"], turn);
    EXPECT_EQ(p["outcome"], "restored");
    // The user's message, and the reply the runtime had begun.
    ASSERT_EQ(p["messages"].size(), 2u) << p.dump();
    EXPECT_EQ(p["messages"][0]["role"], "user");
    EXPECT_EQ(p["messages"][0]["text"], "Sort the photos");
    EXPECT_EQ(p["messages"][1]["role"], "assistant");
    EXPECT_EQ(p["messages"][1]["partial"], true);
    EXPECT_EQ(p["messages"][1]["text"], "Hello from the local runtime.");
    // The resume cleared the checkpoint, which is what lets the turn.create calls below get past
    // recovery.
    EXPECT_FALSE(has_checkpoint(host));

    // The checkpoint no longer stops a turn; the old thread's runtime history
    // cannot be found (the mock writes none), a new thread starts.
    r = c.call("turn.create", {{"threadId", thread}, {"input", "Go on"}});
    EXPECT_EQ(code_of(r), "THREAD_RESUME_FAILED") << r.dump();
    c.start_turn(c.new_thread());
  }
  host.stop();
  auto store = open_journal(host.data_dir());
  auto events = store.events_for_turn(turn);
  ASSERT_TRUE(events.has_value());
  // The resume added exactly one journal event, the turn.failed, and set the run's status to
  // interrupted.
  ASSERT_EQ(events->size(), journalled + 1);
  EXPECT_EQ(events->back().event_type, "turn.failed");
  EXPECT_EQ(status_of(host.data_dir(), thread, turn), "interrupted");
}

// turn.resume returns "none" when there is nothing to recover and RECOVERY_BUSY while a turn is
// live. It returns "discarded" or "restored" for a checkpoint left by a closed session, and "none"
// for ids that name no thread.
TEST(TurnControlHost, ResumeOutcomes) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::string first_thread, first_turn, second_thread, second_turn;
  {
    Client c(host);
    json r = c.call("turn.resume", json::object());
    EXPECT_EQ(r["payload"], json({{"restored", false}, {"replayed", false}, {"discarded", false}, {"outcome", "none"}}));

    first_thread = c.new_thread();
    first_turn = c.start_turn(first_thread);
    // Both a plain resume and a discard are refused while the turn is live, and neither removes
    // the checkpoint.
    for (const json& payload : {json::object(), json({{"discard", true}})}) {
      r = c.call("turn.resume", payload);
      EXPECT_EQ(code_of(r), "RECOVERY_BUSY");
      EXPECT_EQ(r["payload"]["category"], "runtime");
      EXPECT_EQ(r["payload"]["retryable"], true);
      EXPECT_EQ(message_of(r), "Finish the current task before opening crash recovery.");
      EXPECT_TRUE(has_checkpoint(host));
    }

    // A closed session lets its turn go without touching the checkpoint.
    r = c.call("session.close", json::object());
    EXPECT_EQ(r["payload"], json({{"closed", true}}));
    // Closing emits no turn event.
    EXPECT_TRUE(c.events.empty());
    // The session is reopened with hello before the next command.
    c.hello();
    // A discard echoes whatever ids it is given and removes the checkpoint. The journal's run
    // keeps its status, as the final check reading "running" shows.
    r = c.call("turn.resume", {{"discard", true}, {"threadId", "abc"}, {"turnId", "t1"}});
    EXPECT_EQ(r["payload"], json({{"restored", false},
                                  {"replayed", false},
                                  {"discarded", true},
                                  {"threadId", "abc"},
                                  {"turnId", "t1"},
                                  {"outcome", "discarded"}}));
    EXPECT_FALSE(has_checkpoint(host));

    second_thread = c.new_thread();
    second_turn = c.start_turn(second_thread, "Second task");
    c.call("session.close", json::object());
    c.hello();
    // Ids of seven bytes or fewer are not taken: the checkpoint's are.
    r = c.call("turn.resume", {{"threadId", "1234567"}, {"turnId", "7654321"}});
    ASSERT_EQ(r["type"], "turn.resume") << r.dump();
    EXPECT_EQ(r["payload"]["outcome"], "restored");
    // The checkpoint's own ids come back, not the short ones that were passed in.
    EXPECT_EQ(r["payload"]["threadId"], second_thread);
    EXPECT_EQ(r["payload"]["turnId"], second_turn);
    // A restore emits exactly one turn.failed event, for the checkpointed turn.
    ASSERT_EQ(c.event_types(), std::vector<std::string>{"turn.failed"});
    EXPECT_EQ(c.events[0]["turnId"], second_turn);

    // A named thread that does not exist: "none", the ids echoed.
    r = c.call("turn.resume", {{"threadId", "no-such-thread"}, {"turnId", "no-such-turn"}});
    EXPECT_EQ(r["payload"], json({{"restored", false},
                                  {"replayed", false},
                                  {"discarded", false},
                                  {"threadId", "no-such-thread"},
                                  {"turnId", "no-such-turn"},
                                  {"outcome", "none"}}));
  }
  host.stop();
  EXPECT_EQ(status_of(host.data_dir(), first_thread, first_turn), "running");  // discarding keeps it
  EXPECT_EQ(status_of(host.data_dir(), second_thread, second_turn), "interrupted");
}

// The restore goes through as it would for any chat, but the messages that
// no frame can hold are refused as a read of them is.
TEST(TurnControlHost, ResumeOfAChatNoFrameHoldsIsRefusedAsItsReadIs) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::string thread, turn;
  {
    Client c(host);
    thread = c.new_thread();
    // Four merges of forty 8000-character messages put 160 messages and 1,280,000 characters of
    // text into the thread. Each batch uses its own letter and the ids run from merged-0 to
    // merged-159.
    for (int batch = 0; batch < 4; ++batch) {
      json messages = json::array();
      for (int i = 0; i < 40; ++i)
        messages.push_back({{"id", "merged-" + std::to_string(batch * 40 + i)},
                            {"role", "user"},
                            {"text", std::string(8000, static_cast<char>('a' + batch))},
                            {"createdAt", "2026-01-01T00:00:00Z"},
                            {"planOnly", false}});
      // Each merge must import all forty messages; the dump is cut to 300 characters so a failure
      // message stays readable.
      json r = c.call("thread.merge", {{"threadId", thread}, {"messages", messages}});
      ASSERT_EQ(r["payload"]["imported"], 40) << r.dump().substr(0, 300);
    }
    turn = c.start_turn(thread, "Sort the photos");
    ASSERT_FALSE(turn.empty());
    // Closing the session leaves the live turn's checkpoint behind for the resume below.
    c.call("session.close", json::object());
    c.hello();
    ASSERT_TRUE(has_checkpoint(host));

    // The reply is an error, yet the turn is still failed and the checkpoint cleared: only the
    // messages of the restore are refused.
    json r = c.call("turn.resume", json::object());
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["type"], "error") << r.dump().substr(0, 300);
    EXPECT_EQ(code_of(r), "THREAD_READ_TOO_LARGE");
    EXPECT_EQ(r["payload"]["category"], "storage");
    EXPECT_EQ(r["payload"]["retryable"], false);
    EXPECT_EQ(message_of(r), "thread read exceeds the ZARK size limit");
    ASSERT_EQ(c.event_types(), std::vector<std::string>{"turn.failed"});
    EXPECT_EQ(c.events[0]["turnId"], turn);
    EXPECT_FALSE(has_checkpoint(host));
    // A plain read of the thread gives the same refusal, and the session still answers afterwards.
    EXPECT_EQ(code_of(c.call("thread.read", {{"threadId", thread}})), "THREAD_READ_TOO_LARGE");
    EXPECT_EQ(c.call("health.check", json::object())["type"], "health.check");
  }
  host.stop();
  EXPECT_EQ(status_of(host.data_dir(), thread, turn), "interrupted");
}

// ---------------------------------------------------------------- in process

// A runtime that confirms a steer by the text it got, and answers every
// other call but "turn/interrupt".
std::vector<std::string> steering(const json& line) {
  // Returns the lines the scripted runtime writes back for one request line. turn/interrupt and
  // lines without a method get no answer, and every other method gets an empty result object.
  const std::string method = line.value("method", "");
  json result = json::object();
  if (method == "turn/steer") {
    // The text is taken from the first input item only.
    const std::string text = line["params"]["input"][0]["text"];
    // "number" returns an integer turnId, "other" a different id and "none" no turnId at all. Any
    // other text echoes expectedTurnId, which is the only answer that confirms the steer.
    if (text == "number") {
      result["turnId"] = 5;
    } else if (text == "other") {
      result["turnId"] = "rt-other";
    } else if (text == "none") {
      result["ok"] = true;
    } else {
      result["turnId"] = line["params"]["expectedTurnId"];
    }
  } else if (method == "turn/interrupt" || method.empty()) {
    return {};
  }
  return {json({{"id", line["id"]}, {"result", result}}).dump()};
}

session::SessionResult<> command(Rig& rig, zc::CommandPayload payload) {
  // Builds a command envelope named after the payload's type and forces the session's protocol
  // version. It then runs on_command to completion on the rig and returns its result.
  auto h = zark::EnvelopeHeader::make(zark::MessageKind::Command, std::string(payload.type_name()), "session-0001");
  session::SessionTestAccess::set_protocol_version(rig.session(), "1.1");
  return rig.run(rig.session().on_command(h, std::move(payload)));
}

TEST(TurnControl, SteerIsJournalledOnlyWhenTheRuntimeConfirmsIt) {
  Rig rig(steering);
  const std::string turn = rig.start_turn();
  // Plan mode on the live turn shows up as planOnly true in the journalled message below.
  rig.live_turn()->sandbox_mode = adapter::HostSandboxMode::Plan;
  const std::string thread(session_rig::kThread);

  // Each unconfirmed answer gives exactly one error frame, journals nothing and leaves the turn
  // live.
  for (const char* text : {"number", "other", "none"}) {
    ASSERT_TRUE(command(rig, zc::CommandPayload{zc::TurnSteer{thread, turn, text}})) << text;
    const auto frames = rig.drain();
    ASSERT_EQ(frames.size(), 1u) << text;
    EXPECT_EQ(frames[0]["payload"]["code"], "TURN_STEER_UNCONFIRMED") << text;
    EXPECT_EQ(frames[0]["payload"]["category"], "runtime");
    EXPECT_EQ(frames[0]["payload"]["retryable"], false);
    EXPECT_EQ(frames[0]["payload"]["safeMessage"], "clarification acceptance could not be confirmed");
  }
  EXPECT_TRUE(rig.journal(turn).empty());
  ASSERT_NE(rig.live_turn(), nullptr);

  // Refusals that never reach the runtime.
  const std::size_t asked = rig.runtime().lines().size();
  for (const std::string& text : {std::string(32'769, 'x'), std::string(" \n\t")}) {
    ASSERT_TRUE(command(rig, zc::CommandPayload{zc::TurnSteer{thread, turn, text}}));
    EXPECT_EQ(rig.drain().at(0)["payload"]["safeMessage"], "clarification is empty or too long");
  }
  EXPECT_EQ(rig.runtime().lines().size(), asked);

  // 32'768 characters is accepted, while 32'769 was refused, so the limit includes its bound.
  const std::string longest(32'768, 'y');
  ASSERT_TRUE(command(rig, zc::CommandPayload{zc::TurnSteer{thread, turn, longest}}));
  const auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "turn.steer");
  EXPECT_EQ(frames[0]["payload"], json({{"threadId", thread}, {"turnId", turn}}));
  // The steer sent to the runtime carries the runtime's ids rather than the host's, with the text
  // as a single text item.
  const json sent = json::parse(rig.runtime().lines().back());
  EXPECT_EQ(sent["params"], json({{"expectedTurnId", "rt-turn"},
                                  {"input", json::array({{{"text", longest}, {"type", "text"}}})},
                                  {"threadId", "rt-thread"}}));
  const auto journal = rig.journal(turn);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].event_type, "journal.user_message");
  // The journalled payload is exact JSON text, with planOnly before text.
  EXPECT_EQ(journal[0].payload, R"({"planOnly":true,"text":")" + longest + R"("})");
  // The confirmed steer is stored under a new 36-character message id.
  EXPECT_EQ(journal[0].message_id.size(), 36u);
}

// The steering runtime never answers turn/interrupt, so the interrupt command waits and then ends
// the turn by itself.
TEST(TurnControl, InterruptThatTheRuntimeNeverAnswersEndsTheTurnAfterTheLimit) {
  Rig rig(steering);
  const std::string turn = rig.start_turn();
  const std::string thread(session_rig::kThread);
  // One running activity is started and its frame drained, so the end of the turn has an activity
  // to mark as interrupted.
  ASSERT_TRUE(rig.notice(session_rig::activity("a1", "command", "running")));
  ASSERT_EQ(rig.drain().size(), 1u);

  // A wrong turn id is refused before anything is sent to the runtime.
  ASSERT_TRUE(command(rig, zc::CommandPayload{zc::TurnInterrupt{thread, "another-turn"}}));
  EXPECT_EQ(rig.drain().at(0)["payload"]["safeMessage"], "no matching live turn");
  EXPECT_TRUE(rig.runtime().lines().empty());
  ASSERT_NE(rig.live_turn(), nullptr);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(command(rig, zc::CommandPayload{zc::TurnInterrupt{thread, turn}}));
  const auto took = std::chrono::steady_clock::now() - before;
  // The lower bound shows the command did wait on the runtime rather than end the turn at once;
  // the upper bound shows it did not wait indefinitely.
  EXPECT_GE(took, std::chrono::milliseconds(780));
  EXPECT_LT(took, std::chrono::seconds(5));
  const auto frames = rig.drain();
  // The order is fixed: the activity is marked interrupted, then the turn completes as cancelled,
  // and the interrupt's own reply comes last.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "task.activity");
  EXPECT_EQ(frames[0]["payload"]["state"], "interrupted");
  EXPECT_EQ(frames[1]["type"], "turn.completed");
  EXPECT_EQ(frames[1]["payload"]["outcome"], "cancelled");
  EXPECT_EQ(frames[2]["type"], "turn.interrupt");
  EXPECT_EQ(frames[2]["payload"], json({{"accepted", true}}));
  EXPECT_EQ(rig.live_turn(), nullptr);
  EXPECT_EQ(rig.turn_status(), "cancelled");
  EXPECT_FALSE(fs::exists(rig.data_dir() / crash::kCheckpointFile));
  // The file-restore lock is free again.
  EXPECT_TRUE(recovery_history::file_access()->try_write());

  // The abandoned call left the runtime usable.
  EXPECT_FALSE(rig.adapter().is_closed());
  // A further request still goes through. The first line the runtime ever received was the
  // unanswered turn/interrupt.
  EXPECT_TRUE(rig.run(rig.adapter().thread_unsubscribe("rt-thread")));
  EXPECT_EQ(json::parse(rig.runtime().lines().front())["method"], "turn/interrupt");
}

}  // namespace
