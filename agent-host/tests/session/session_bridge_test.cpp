// The runtime notice bridge: which notices belong to the live turn, what
// happens to those that do not, the file changes a turn records, and the
// end of a turn, in a session of this process with a scripted runtime.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "recovery.hpp"
#include "session_rig.hpp"

using nlohmann::json;
using session_rig::Rig;
using N = adapter::RuntimeNotice;
namespace ze = zark::events;
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------- scope

TEST(NoticeScope, EachKindByItsOwnTest) {
  // The live turn is runtime thread "th" with turn "tu"; each other scope changes exactly one of
  // the two ids, so a mismatch of the thread and a mismatch of the turn are each tested on their
  // own.
  const adapter::RuntimeScope live{"th", "tu"};
  const adapter::RuntimeScope other_turn{"th", "tx"};
  const adapter::RuntimeScope other_thread{"tx", "tu"};
  // One row of the table: a label streamed on failure, the notice to test, and whether it should
  // count as part of the live turn.
  struct Case {
    const char* name;
    N notice;
    bool in_scope;
  };
  // Taken together, the rows show the rule: a notice is in scope only when both its thread and its
  // turn equal the live ones. A notice with no scope (nullopt or default-built) is out, an empty
  // turn id is out, and an Ignored notice is always out.
  const std::vector<Case> cases = {
      {"started", N{N::TurnStarted{"th", "tu"}}, true},
      {"started, other thread", N{N::TurnStarted{"tx", "tu"}}, false},
      {"started, other turn", N{N::TurnStarted{"th", "tx"}}, false},
      {"started, empty turn", N{N::TurnStarted{"th", ""}}, false},
      {"delta", N{N::MessageDelta{"x", live}}, true},
      {"delta, no scope", N{N::MessageDelta{"x", std::nullopt}}, false},
      {"delta, other turn", N{N::MessageDelta{"x", other_turn}}, false},
      {"delta, other thread", N{N::MessageDelta{"x", other_thread}}, false},
      {"completed message", N{N::MessageCompleted{"x", live}}, true},
      {"completed message, no scope", N{N::MessageCompleted{"x", std::nullopt}}, false},
      {"question", N{N::QuestionRequested{"q", live, {}}}, true},
      {"question, other turn", N{N::QuestionRequested{"q", other_turn, {}}}, false},
      {"question, other thread", N{N::QuestionRequested{"q", other_thread, {}}}, false},
      {"approval", N{adapter::ApprovalRequest{{}, live, {}, {}, {}}}, true},
      {"approval, no scope", N{adapter::ApprovalRequest{}}, false},
      {"approval, other turn", N{adapter::ApprovalRequest{{}, other_turn, {}, {}, {}}}, false},
      {"activity", N{N::TaskActivity{"a", "command", "running", live}}, true},
      {"activity, other thread", N{N::TaskActivity{"a", "command", "running", other_thread}}, false},
      {"files", N{N::FileChangesCompleted{{}, live, {}, {}}}, true},
      {"files, no scope", N{N::FileChangesCompleted{}}, false},
      {"files, other turn", N{N::FileChangesCompleted{{}, other_turn, {}, {}}}, false},
      // A turn's end names no thread; its turn id alone decides.
      {"turn completed", N{N::TurnCompleted{"tu", "completed"}}, true},
      {"turn completed, other turn", N{N::TurnCompleted{"tx", "completed"}}, false},
      {"turn completed, empty turn", N{N::TurnCompleted{"", "completed"}}, false},
      {"turn failed", N{N::TurnFailed{"tu", "c", "m"}}, true},
      {"turn failed, empty turn", N{N::TurnFailed{"", "c", "m"}}, false},
      {"ignored", N{N::Ignored{}}, false},
  };
  // Every row is checked against live thread "th" and turn "tu"; the streamed name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(session::notice_in_turn_scope(c.notice, "th", "tu"), c.in_scope) << c.name;
  // A live turn with empty runtime ids still needs a named turn.
  EXPECT_FALSE(session::notice_in_turn_scope(N{N::TurnCompleted{"", "completed"}}, "", ""));
  // Here the notice's empty ids equal the live empty ids, yet both checks still refuse. So an
  // empty turn id is rejected before any comparison, not just by a string mismatch.
  EXPECT_FALSE(session::notice_in_turn_scope(N{N::TurnStarted{"", ""}}, "", ""));
}

// ---------------------------------------------------------- file changes

class FileChangeBudget : public ::testing::Test {
 protected:
  // root_ is the canonical form of the temporary folder. Every file written and every change built
  // below takes its path from it.
  void SetUp() override { root_ = fs::canonical(dir_.path); }

  // Creates any missing parent folders, then writes `bytes` copies of `fill` in binary mode. For
  // example, write("out/page.html", 5, 'p') leaves "ppppp" at root_/out/page.html and returns that
  // path.
  fs::path write(const std::string& name, std::size_t bytes, char fill = 'x') {
    const fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
    return p;
  }
  // Builds a runtime change with a fixed diff and a display name taken from the file name, leaving
  // content_text and output_path unset. Any text or output path seen after recording therefore
  // came from the snapshot step, unless a test sets them itself.
  adapter::RuntimeFileChange change(const fs::path& path, std::string kind = "update") {
    adapter::RuntimeFileChange c;
    c.display_name = path.filename().string();
    c.change_kind = std::move(kind);
    c.diff = "@@ -1 +1 @@\n";
    c.path = path.string();
    return c;
  }
  // An already-held change whose only filled field is `bytes` bytes of text, used to spend part of
  // the turn's snapshot budget.
  static ze::CompletedFileChange held_text(std::size_t bytes) {
    ze::CompletedFileChange c;
    c.content_text = std::string(bytes, 'h');
    return c;
  }
  // Appends `changes` to `held`, giving the recorder root_ together with the identity that
  // grant_root_identity pins for that folder.
  void record(std::vector<ze::CompletedFileChange>& held, const std::vector<adapter::RuntimeFileChange>& changes) {
    session::record_completed_file_changes(held, root_, result_snapshot::grant_root_identity(root_), changes);
  }

  test_support::TempDir dir_;
  fs::path root_;
};

// A fresh turn has 16 slots and a 65,536-byte budget. After one 50,000-byte entry and one entry
// with no text, 14 slots remain and the budget is 65,536 − 50,000 = 15,536. An entry without text
// uses a slot but no bytes.
TEST_F(FileChangeBudget, SlotsAndBudgetOfWhatIsHeld) {
  std::vector<ze::CompletedFileChange> held;
  EXPECT_EQ(session::free_file_change_slots(held), 16u);
  EXPECT_EQ(session::snapshot_budget(held), 65'536u);
  held.push_back(held_text(50'000));
  held.push_back(ze::CompletedFileChange{});  // no text counts nothing
  EXPECT_EQ(session::free_file_change_slots(held), 14u);
  EXPECT_EQ(session::snapshot_budget(held), 15'536u);
  held.push_back(held_text(15'536));
  EXPECT_EQ(session::snapshot_budget(held), 0u);
  // Held text now totals 65,537, one byte past the budget. The unsigned result stops at 0 instead
  // of wrapping to a huge value.
  held.push_back(held_text(1));  // over the bound: nothing is left, no wrap
  EXPECT_EQ(session::snapshot_budget(held), 0u);
  // Exactly 16 entries leave no slot; 20 entries, more than the bound, also give 0 rather than a
  // wrapped count.
  held.resize(16);
  EXPECT_EQ(session::free_file_change_slots(held), 0u);
  held.resize(20);
  EXPECT_EQ(session::free_file_change_slots(held), 0u);
}

// Fifteen empty entries leave one free slot, so only the first of the two changes is kept. It
// still gets its 4-byte snapshot, because empty entries spend no budget. A later report against a
// full list adds nothing.
TEST_F(FileChangeBudget, SixteenChangesATurn) {
  const fs::path file = write("a.txt", 4);
  std::vector<ze::CompletedFileChange> held(15);
  record(held, {change(file), change(file)});
  ASSERT_EQ(held.size(), 16u);  // the 17th is not recorded
  EXPECT_EQ(held[15].content_text, "xxxx");
  record(held, {change(file)});
  EXPECT_EQ(held.size(), 16u);
}

// Two limits are probed: 32,768 bytes for one file, and the 65,536-byte turn budget minus what is
// already held. A file that fits gets both its text and its output path; one that does not gets
// neither.
TEST_F(FileChangeBudget, SnapshotLimits) {
  struct Case {
    const char* name;
    std::size_t held_bytes;
    std::size_t file_bytes;
    bool snapshot;
  };
  const std::vector<Case> cases = {
      {"fresh turn, one file at the per-file bound", 0, 32'768, true},
      {"fresh turn, one byte over the per-file bound", 0, 32'769, false},
      {"50,000 held, the rest exactly", 50'000, 15'536, true},
      {"50,000 held, one byte more", 50'000, 15'537, false},
      {"budget spent", 65'536, 1, false},
  };
  // Each row starts from an empty list. doc.md is rewritten to the row's size each time, since the
  // ofstream truncates the file.
  for (const auto& c : cases) {
    std::vector<ze::CompletedFileChange> held;
    if (c.held_bytes > 0) held.push_back(held_text(c.held_bytes));
    record(held, {change(write("doc.md", c.file_bytes))});
    // The change itself is recorded whether or not a snapshot was taken, so the list ends with one
    // entry, plus the held one when held_bytes is set.
    ASSERT_EQ(held.size(), c.held_bytes > 0 ? 2u : 1u) << c.name;
    EXPECT_EQ(held.back().content_text.has_value(), c.snapshot) << c.name;
    EXPECT_EQ(held.back().output_path.has_value(), c.snapshot) << c.name;
  }
}

// a and b each sit exactly at the per-file bound, and together they spend 32,768 + 32,768 =
// 65,536, the whole budget. c, reported last, finds 0 bytes left: the budget is spent in the order
// the changes arrive within one report.
TEST_F(FileChangeBudget, OneReportSpendsTheBudgetInOrder) {
  const fs::path a = write("a.txt", 32'768, 'a');
  const fs::path b = write("b.txt", 32'768, 'b');
  const fs::path c = write("c.txt", 1, 'c');
  std::vector<ze::CompletedFileChange> held;
  record(held, {change(a), change(b), change(c)});
  ASSERT_EQ(held.size(), 3u);
  EXPECT_TRUE(held[0].content_text);
  EXPECT_TRUE(held[1].content_text);
  EXPECT_FALSE(held[2].content_text);  // 65,536 bytes are recorded
  EXPECT_EQ(session::snapshot_budget(held), 0u);
}

// Five changes in one report: a text file in a subfolder, a deletion of that same file carrying
// its own text and path, data.bin, a path under root_ that was never written, and a path outside
// root_.
TEST_F(FileChangeBudget, WhatEachChangeKeeps) {
  const fs::path text = write("out/page.html", 5, 'p');
  const fs::path binary = write("data.bin", 5);
  adapter::RuntimeFileChange deleted = change(text, "delete");
  deleted.content_text = "own text";
  deleted.output_path = "own/path";
  adapter::RuntimeFileChange unreadable = change(binary);
  adapter::RuntimeFileChange missing = change(root_ / "gone.txt");
  // /etc/hostname.txt lies outside root_, so it is not snapshot even if such a file exists.
  adapter::RuntimeFileChange outside = change("/etc/hostname.txt");
  std::vector<ze::CompletedFileChange> held;
  record(held, {change(text), deleted, unreadable, missing, outside});
  // All five are recorded. The budget left is 65,536 − 5 ("ppppp") − 8 ("own text") = 65,523.
  ASSERT_EQ(held.size(), 5u);

  EXPECT_EQ(held[0].display_name, "page.html");
  EXPECT_EQ(held[0].change_kind, "update");
  EXPECT_EQ(held[0].diff, "@@ -1 +1 @@\n");
  // The snapshot copies the file's bytes and records their SHA-256 in hex.
  EXPECT_EQ(held[0].content_text, "ppppp");
  EXPECT_EQ(held[0].content_sha256, recovery::sha256_hex("ppppp"));
  // The output path is relative to root_, not the absolute path the change arrived with.
  EXPECT_EQ(held[0].output_path, "out/page.html");

  // A deletion takes no snapshot, even of a file that is still there.
  EXPECT_EQ(held[1].change_kind, "delete");
  // The runtime's own text and path pass through unchanged; no hash is computed for a deletion.
  EXPECT_EQ(held[1].content_text, "own text");
  EXPECT_FALSE(held[1].content_sha256);
  EXPECT_EQ(held[1].output_path, "own/path");

  // A failed snapshot leaves the change's own (unset) values: no outputPath.
  for (std::size_t i = 2; i < 5; ++i) {
    // Entries 2 to 4 are the data.bin, never-written and outside changes.
    EXPECT_FALSE(held[i].content_text) << i;
    EXPECT_FALSE(held[i].content_sha256) << i;
    EXPECT_FALSE(held[i].output_path) << i;
  }
  // The deletion's own text counts too.
  EXPECT_EQ(session::snapshot_budget(held), 65'536u - 5u - 8u);
}

// The pinned identity of root_ has its inode changed, so it no longer matches the folder actually
// at that path. The file, though inside root_ and readable, is then not read; the change is still
// recorded without text.
TEST_F(FileChangeBudget, AnotherFolderInPlaceOfThePinnedOneIsNotRead) {
  const fs::path file = write("a.txt", 3);
  auto pinned = result_snapshot::grant_root_identity(root_);
  ASSERT_TRUE(pinned);
  pinned->inode += 1;
  std::vector<ze::CompletedFileChange> held;
  session::record_completed_file_changes(held, root_, pinned, {change(file)});
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].content_text);
}

// ------------------------------------------------------------- the bridge

std::vector<std::string> types_of(const std::vector<json>& frames) {
  // Frames without a "type" field contribute an empty string, so the result stays aligned with
  // `frames`.
  std::vector<std::string> out;
  for (const json& f : frames) out.push_back(f.value("type", ""));
  return out;
}

// start_turn returns the session's own turn id, while the scripted runtime speaks of
// "rt-thread"/"rt-turn". The frames must carry the session's ids, not the runtime's.
TEST(RuntimeBridge, LiveTurnNoticesBecomeJournalledEvents) {
  Rig rig;
  const std::string turn = rig.start_turn();
  ASSERT_TRUE(rig.notice(N{N::TurnStarted{"rt-thread", "rt-turn"}}));
  ASSERT_TRUE(rig.notice(session_rig::delta("Hel")));
  ASSERT_TRUE(rig.notice(N{N::MessageCompleted{"Hello", session_rig::live_scope()}}));
  const auto frames = rig.drain();
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"turn.started", "message.delta", "message.completed"}));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["kind"], "event");
    EXPECT_EQ(frames[i]["threadId"], session_rig::kThread);
    EXPECT_EQ(frames[i]["turnId"], turn);
    EXPECT_EQ(frames[i]["policyVersion"], rig.policy_digest());
    // Sequence numbers start at 1 for the first event of this turn and rise by one per frame.
    EXPECT_EQ(frames[i]["sequence"], i + 1);
  }
  EXPECT_EQ(frames[0]["payload"], json({{"threadId", session_rig::kThread}, {"turnId", turn}}));
  EXPECT_EQ(frames[1]["payload"], json({{"text", "Hel"}}));
  EXPECT_EQ(frames[2]["payload"], json({{"text", "Hello"}}));
  // The journal holds the same three events, and the frame's messageId is the one journalled for
  // the delta.
  const auto journal = rig.journal(turn);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].event_type, "message.delta");
  EXPECT_EQ(journal[1].message_id, frames[1]["messageId"]);
}

// Three activities are left running when the turn completes.
TEST(RuntimeBridge, CompletedTurnFinishesActivitiesInIdOrderThenEnds) {
  Rig rig;
  const std::string turn = rig.start_turn();
  for (const char* id : {"item-1", "item-2", "item-3"})
    ASSERT_TRUE(rig.notice(session_rig::activity(id, "command", "running")));
  ASSERT_EQ(rig.drain().size(), 3u);

  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  const auto frames = rig.drain();
  // Each open activity is closed with its own task.activity frame before turn.completed.
  ASSERT_EQ(types_of(frames),
            (std::vector<std::string>{"task.activity", "task.activity", "task.activity", "turn.completed"}));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    // After an outcome of "completed", activities that never reported an end are closed with state
    // "unknown", keeping their kind.
    EXPECT_EQ(frames[i]["payload"]["state"], "unknown");
    EXPECT_EQ(frames[i]["payload"]["kind"], "command");
    ids.push_back(frames[i]["payload"]["activityId"]);
  }
  // The closing frames come in activity-id order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(frames[3]["payload"],
            json({{"threadId", session_rig::kThread}, {"turnId", turn}, {"outcome", "completed"}}));
  // 3 running frames, then 3 closing frames, then the end gives the end sequence 7.
  EXPECT_EQ(frames[3]["sequence"], 7);

  // Ending the turn records its status, clears the live turn, and deletes the crash checkpoint. It
  // also frees recovery_history's file access, so try_write succeeds.
  EXPECT_EQ(rig.turn_status(), "completed");
  EXPECT_EQ(rig.live_turn(), nullptr);
  EXPECT_FALSE(crash::read_checkpoint(rig.data_dir()));
  EXPECT_FALSE(fs::exists(rig.data_dir() / crash::kCheckpointFile));
  EXPECT_TRUE(recovery_history::file_access()->try_write());
  // The turn is over: its later notices show nothing.
  ASSERT_TRUE(rig.notice(session_rig::delta("late")));
  // A second end for the same turn is accepted but, like the late delta, adds no frame.
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  EXPECT_TRUE(rig.drain().empty());
}

// Outcomes other than "completed" close open activities as "interrupted" instead of "unknown"; a
// failure ends with turn.failed.
TEST(RuntimeBridge, OtherEndsOfATurn) {
  struct Case {
    const char* name;
    N end;
    std::string activity_state;
    std::string event;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"cancelled", session_rig::turn_completed("cancelled"), "interrupted", "turn.completed", "cancelled"},
      {"denied", session_rig::turn_completed("denied"), "interrupted", "turn.completed", "denied"},
      {"failed", N{N::TurnFailed{"rt-turn", "model_rate", "The model is busy. Try again."}}, "interrupted",
       "turn.failed", "failed"},
  };
  for (const auto& c : cases) {
    // A new Rig for each case, so no turn, activity or checkpoint carries over between cases.
    Rig rig;
    const std::string turn = rig.start_turn();
    ASSERT_TRUE(rig.notice(session_rig::activity("a", "search", "running")));
    ASSERT_EQ(rig.drain().size(), 1u);
    ASSERT_TRUE(rig.notice(c.end));
    const auto frames = rig.drain();
    ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.activity", c.event})) << c.name;
    EXPECT_EQ(frames[0]["payload"]["state"], c.activity_state) << c.name;
    EXPECT_EQ(frames[0]["payload"]["kind"], "search") << c.name;
    if (c.event == "turn.failed") {
      // The runtime's code and text go out unchanged, without a manifest.
      EXPECT_EQ(frames[1]["payload"], json({{"threadId", session_rig::kThread},
                                            {"turnId", turn},
                                            {"code", "model_rate"},
                                            {"safeMessage", "The model is busy. Try again."}}))
          << c.name;
    } else {
      // For turn.completed ends, the outcome field repeats the status word, and none of these ends
      // carries publishedOutputs.
      EXPECT_EQ(frames[1]["payload"]["outcome"], c.status) << c.name;
      EXPECT_FALSE(frames[1]["payload"].contains("publishedOutputs")) << c.name;
    }
    EXPECT_EQ(rig.turn_status(), c.status) << c.name;
    // Each end is journalled as the turn's last event and releases the same state as a completed
    // turn.
    EXPECT_EQ(rig.journal(turn).back().event_type, c.event) << c.name;
    EXPECT_EQ(rig.live_turn(), nullptr) << c.name;
    EXPECT_FALSE(crash::read_checkpoint(rig.data_dir())) << c.name;
    EXPECT_TRUE(recovery_history::file_access()->try_write()) << c.name;
  }
}

// What a scripted runtime that speaks like the pinned one wrote to us, as JSON.
std::vector<json> runtime_lines(fake_runtime::Runtime& rt, std::size_t count) {
  // Waits for at least `count` lines; EXPECT_TRUE lets the test go on with whatever arrived. Every
  // line written so far is parsed, so the result may hold more than `count`.
  EXPECT_TRUE(rt.wait_lines(count));
  std::vector<json> out;
  for (const std::string& line : rt.lines()) out.push_back(json::parse(line));
  return out;
}

// One question with two options, used by every question request below.
const std::string kQuestionJson =
    R"({"id":"q1","header":"Pick","question":"Which one?","options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]})";

// A JSON-RPC request with an id, so the runtime awaits an answer, asking the user a question for
// the given runtime turn in thread "rt-thread".
std::string question_request(int id, const std::string& turn) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"item/tool/requestUserInput","params":{"threadId":"rt-thread","turnId":")" + turn +
         R"(","questions":[)" + kQuestionJson + "]}}";
}
// A JSON-RPC request with an id, asking approval to run "ls" in the given runtime turn.
std::string approval_request(int id, const std::string& turn) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"item/commandExecution/requestApproval","params":{"command":"ls","threadId":"rt-thread","turnId":")" +
         turn + R"("}})";
}

// The question, the approval and the delta all name "old-turn", not the live "rt-turn". Only the
// two requests carry ids, so only they are answered: the question with error −32602 and the
// approval with a decline. The delta has no id and gets no reply.
TEST(RuntimeBridge, NoticesOfAnotherTurnAreAnsweredAndNotShown) {
  Rig rig;
  const std::string turn = rig.start_turn();
  rig.runtime().send(question_request(11, "old-turn"));
  ASSERT_TRUE(rig.forward_next_notice());
  rig.runtime().send(approval_request(12, "old-turn"));
  ASSERT_TRUE(rig.forward_next_notice());
  rig.runtime().send(
      R"({"method":"agent/message/delta","params":{"threadId":"rt-thread","turnId":"old-turn","delta":"STALE"}})");
  ASSERT_TRUE(rig.forward_next_notice());
  // Empty turn ids name no turn.
  ASSERT_TRUE(rig.notice(N{N::TurnStarted{"rt-thread", ""}}));
  // The second argument gives this turn end an empty runtime turn id, which names no turn.
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed", "")));
  ASSERT_TRUE(rig.notice(N{N::TurnFailed{"", "x", "y"}}));
  ASSERT_TRUE(rig.notice(N{N::Ignored{}}));

  // Exactly two answers arrive, in the order the requests were sent.
  const auto lines = runtime_lines(rig.runtime(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], json::parse(R"({"id":11,"error":{"code":-32602,"message":"Question unavailable"}})"));
  EXPECT_EQ(lines[1], json::parse(R"({"id":12,"result":{"decision":"decline"}})"));
  EXPECT_TRUE(rig.drain().empty());  // the client saw nothing
  EXPECT_TRUE(rig.journal(turn).empty());
  // Stale or unnamed notices end nothing: the live turn and its checkpoint file remain.
  ASSERT_NE(rig.live_turn(), nullptr);
  EXPECT_TRUE(fs::exists(rig.data_dir() / crash::kCheckpointFile));
}

// No turn is started here, so even requests naming "rt-turn" are answered as refusals, and the
// delta and the end are dropped.
TEST(RuntimeBridge, WithoutALiveTurnEveryNoticeIsRefusedOrDropped) {
  Rig rig;
  rig.runtime().send(question_request(21, "rt-turn"));
  ASSERT_TRUE(rig.forward_next_notice());
  rig.runtime().send(approval_request(22, "rt-turn"));
  ASSERT_TRUE(rig.forward_next_notice());
  ASSERT_TRUE(rig.notice(session_rig::delta("no turn")));
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  const auto lines = runtime_lines(rig.runtime(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"]["code"], -32602);
  EXPECT_EQ(lines[1], json::parse(R"({"id":22,"result":{"decision":"decline"}})"));
  EXPECT_TRUE(rig.drain().empty());
}

// Towards the mock runtime an approval is denied by an "approval/resolve"
// call, which the session waits for.
TEST(RuntimeBridge, MockRuntimeIsDeniedByACall) {
  // The scripted runtime replies only to "approval/resolve" calls, with {"ok": true} under the
  // same id; any other line it reads gets no reply.
  Rig rig(
      [](const json& line) -> std::vector<std::string> {
        if (line.value("method", "") != "approval/resolve") return {};
        return {json({{"jsonrpc", "2.0"}, {"id", line["id"]}, {"result", {{"ok", true}}}}).dump()};
      },
      false);
  rig.start_turn();
  // A mock-runtime approval notice for "old-turn", identified by approvalId rather than a request
  // id.
  rig.runtime().send(
      R"({"jsonrpc":"2.0","method":"approval/requested","params":{"threadId":"rt-thread","turnId":"old-turn","approvalId":"stale-fixture-approval","argv":["stale-command"],"category":"command"}})");
  ASSERT_TRUE(rig.forward_next_notice());
  const auto lines = runtime_lines(rig.runtime(), 1);
  ASSERT_EQ(lines.size(), 1u);
  // The stale approval is denied by a call of the runtime's own method carrying decision "deny",
  // not by a "decline" result.
  EXPECT_EQ(lines[0]["method"], "approval/resolve");
  EXPECT_EQ(lines[0]["params"], json({{"approvalId", "stale-fixture-approval"}, {"decision", "deny"}}));
  EXPECT_TRUE(rig.drain().empty());
}

// An approval of the live turn is shown and waits; a question of the turn is
// shown and closed with the turn's end, which leaves nothing of the approval
// behind.
TEST(RuntimeBridge, LiveTurnApprovalWaitsAndQuestionClosesWithTheTurn) {
  Rig rig;
  const std::string turn = rig.start_turn();
  rig.runtime().send(approval_request(31, "rt-turn"));
  // The notice is read first so its approval id is known, then handed to the session like any
  // other notice.
  auto approval = rig.runtime_notice();
  ASSERT_TRUE(approval);
  const auto* requested = approval->get<N::ApprovalRequested>();
  ASSERT_NE(requested, nullptr);
  const std::string approval_id = requested->request.approval_id;
  ASSERT_TRUE(rig.notice(std::move(*approval)));
  rig.runtime().send(question_request(32, "rt-turn"));
  ASSERT_TRUE(rig.forward_next_notice());
  EXPECT_EQ(types_of(rig.drain()), (std::vector<std::string>{"approval.requested", "task.question.requested"}));

  // The runtime's own turn-end notice for "rt-turn", sent as raw JSON and parsed by the adapter.
  rig.runtime().send(R"({"method":"turn/completed","params":{"turn":{"id":"rt-turn","status":"completed"}}})");
  ASSERT_TRUE(rig.forward_next_notice());
  const auto frames = rig.drain();
  // The open question is closed before the turn ends. No frame about the pending approval is sent.
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.question.closed", "turn.completed"}));
  EXPECT_EQ(frames[0]["payload"]["status"], "closed");
  // The runtime's request was dropped with the turn, unanswered.
  auto resolved = rig.resolve_approval(approval_id, zark::commands::ApprovalDecision::AllowOnce);
  // Resolving the approval after the turn fails, and nothing is written back to the runtime,
  // because the request was dropped unanswered.
  EXPECT_FALSE(resolved);
  EXPECT_TRUE(rig.runtime().lines().empty());
}

TEST(RuntimeBridge, FileChangesGoOutWithTheTurnsEnd) {
  Rig rig;
  const std::string turn = rig.start_turn();
  { std::ofstream(rig.task_folder() / "notes.md") << "# done\n"; }
  // A file-change report for the live turn naming notes.md, which was just written in the task
  // folder.
  N::FileChangesCompleted done;
  done.scope = session_rig::live_scope();
  done.item_id = "edit-1";
  adapter::RuntimeFileChange c;
  c.display_name = "notes.md";
  c.change_kind = "update";
  c.diff = "+# done\n";
  c.path = (rig.task_folder() / "notes.md").string();
  done.changes = {c};
  // Its item opened: the end of the item is shown.
  ASSERT_TRUE(rig.notice(session_rig::activity("edit-1", "files", "running")));
  ASSERT_TRUE(rig.notice(N{done}));
  // Without an item id nothing is shown; the change is still recorded.
  done.item_id.reset();
  // The second report has no item id, so no frame is shown, but its change is recorded.
  ASSERT_TRUE(rig.notice(N{done}));
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));

  const auto frames = rig.drain();
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.activity", "task.activity", "turn.completed"}));
  EXPECT_EQ(frames[1]["payload"]["state"], "completed");
  EXPECT_EQ(frames[1]["payload"]["kind"], "files");
  // Both recorded changes go out in the turn.completed payload. They are identical because they
  // describe the same file with the same content, and outputPath is relative to the task folder.
  const json& changes = frames[2]["payload"]["fileChanges"];
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], json({{"displayName", "notes.md"},
                              {"changeKind", "update"},
                              {"diff", "+# done\n"},
                              {"contentText", "# done\n"},
                              {"contentSha256", recovery::sha256_hex("# done\n")},
                              {"outputPath", "notes.md"}}));
  EXPECT_EQ(changes[1], changes[0]);
}

// ------------------------------------------------- the real executable

// The built-in mock runtime greets, then asks for an approval that is held:
// the client sees the turn start and the greeting, journalled after the user
// message, and a close ends the session without a turn event.
TEST(RuntimeBridgeHost, TurnEventsFollowTheResponseInJournalOrder) {
  // Starts the real host process and connects a framed client to its socket.
  test_support::HostProcess host;
  ASSERT_TRUE(host.ready());
  test_support::FramedClient client(host.socket());
  ASSERT_TRUE(client.connected());
  // Reads one frame within `limit` (10 s by default) and parses it; returns nullopt when no frame
  // arrives in time.
  auto next = [&](std::chrono::milliseconds limit = std::chrono::seconds(10)) -> std::optional<json> {
    auto body = client.read_frame(limit);
    if (!body) return std::nullopt;
    return json::parse(*body);
  };
  using test_support::command_body;
  ASSERT_TRUE(client.send_frame(command_body(
      "client.hello", "h1",
      R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})")));
  auto hello = next();
  ASSERT_TRUE(hello);
  // The first frame answers client.hello and gives the session id that later commands must carry.
  const std::string sid = (*hello)["payload"]["sessionId"];
  std::string digest;
  // Three frames follow in this order; the policy digest from host.hello is kept to compare with
  // each event's policyVersion.
  for (const char* type : {"host.hello", "session.ready", "runtime.status"}) {
    auto f = next();
    ASSERT_TRUE(f);
    ASSERT_EQ((*f)["type"], type);
    if ((*f)["type"] == "host.hello") digest = (*f)["payload"]["policyDigest"];
  }
  // thread.create is answered first, then a thread.created event follows.
  ASSERT_TRUE(client.send_frame(command_body("thread.create", "c1", "{}", sid)));
  auto created = next();
  ASSERT_TRUE(created);
  const std::string thread = (*created)["payload"]["threadId"];
  ASSERT_EQ((*next())["type"], "thread.created");

  ASSERT_TRUE(client.send_frame(command_body(
      "turn.create", "t1", json({{"threadId", thread}, {"input", "Say hello"}, {"workType", "ask"}}).dump(), sid)));
  // The command's response, matched by correlation id "t1", comes before any event of the new
  // turn.
  auto response = next();
  ASSERT_TRUE(response);
  ASSERT_EQ((*response)["type"], "turn.create") << response->dump();
  EXPECT_EQ((*response)["correlationId"], "t1");
  const std::string turn = (*response)["payload"]["turnId"];

  auto started = next();
  auto greeting = next();
  ASSERT_TRUE(started && greeting);
  EXPECT_EQ((*started)["type"], "turn.started");
  EXPECT_EQ((*started)["payload"], json({{"threadId", thread}, {"turnId", turn}}));
  EXPECT_EQ((*greeting)["type"], "message.delta");
  EXPECT_EQ((*greeting)["payload"], json({{"text", "Hello from the local runtime."}}));
  for (const json* f : {&*started, &*greeting}) {
    EXPECT_EQ((*f)["threadId"], thread);
    EXPECT_EQ((*f)["turnId"], turn);
    EXPECT_EQ((*f)["policyVersion"], digest);
    EXPECT_EQ((*f)["sessionId"], sid);
  }
  // The journalled user message holds sequence 1 and is never sent.
  EXPECT_EQ((*started)["sequence"], 2);
  // The greeting follows turn.started directly, at sequence 3.
  EXPECT_EQ((*greeting)["sequence"], 3);
  // The runtime's approval of the turn is shown and waits.
  auto asked = next();
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["type"], "approval.requested");
  EXPECT_EQ((*asked)["sequence"], 4);
  // No frame within 300 ms: the approval is held with no answer.
  EXPECT_FALSE(next(std::chrono::milliseconds(300)));

  ASSERT_TRUE(client.send_frame(command_body("session.close", "x1", "{}", sid)));
  auto closed = next();
  ASSERT_TRUE(closed);
  // Closing answers with closed: true, and no turn event follows it.
  EXPECT_EQ((*closed)["type"], "session.close");
  EXPECT_EQ((*closed)["payload"], json({{"closed", true}}));
  EXPECT_FALSE(next(std::chrono::milliseconds(300)));
  host.stop();
}

// A turn that the runtime ends leaves nothing behind: no checkpoint, no busy
// turn, no held file-restore lock, so the next turn starts at once.
TEST(RuntimeBridgeHost, TurnEndedByTheRuntimeLetsTheNextOneStart) {
  test_support::HostProcess host;
  ASSERT_TRUE(host.ready());
  test_support::FramedClient client(host.socket());
  ASSERT_TRUE(client.connected());
  // Here every read must yield a frame; a missing one fails the test and gives a null json.
  auto next = [&]() -> json {
    auto body = client.read_frame();
    EXPECT_TRUE(body.has_value());
    return body ? json::parse(*body) : json();
  };
  using test_support::command_body;
  ASSERT_TRUE(client.send_frame(command_body(
      "client.hello", "h1",
      R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})")));
  const std::string sid = next()["payload"]["sessionId"];
  // Skips host.hello, session.ready and runtime.status.
  for (int i = 0; i < 3; ++i) next();
  ASSERT_TRUE(client.send_frame(command_body("thread.create", "c1", "{}", sid)));
  const std::string thread = next()["payload"]["threadId"];
  ASSERT_EQ(next()["type"], "thread.created");

  // Two turns on one thread. The second turn.create succeeding shows that the first turn left
  // nothing busy.
  for (int round = 0; round < 2; ++round) {
    const std::string id = "t" + std::to_string(round);
    // The mock runtime's attachments fixture answers and ends the turn at once.
    ASSERT_TRUE(client.send_frame(command_body(
        "turn.create", id,
        json({{"threadId", thread}, {"input", "attachments-contract " + id}, {"workType", "ask"}}).dump(), sid)));
    json response = next();
    ASSERT_EQ(response["type"], "turn.create") << response.dump();
    const std::string turn = response["payload"]["turnId"];
    std::vector<std::string> types;
    std::vector<int> sequences;
    json last;
    // Each turn yields exactly three events, all tagged with that turn's id.
    for (int i = 0; i < 3; ++i) {
      last = next();
      types.push_back(last.value("type", ""));
      sequences.push_back(last.value("sequence", 0));
      EXPECT_EQ(last["turnId"], turn);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"turn.started", "message.completed", "turn.completed"}));
    // Both rounds give sequences 2, 3 and 4, so sequences count within a turn, with 1 taken by the
    // journalled user message.
    EXPECT_EQ(sequences, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(last["payload"], json({{"threadId", thread}, {"turnId", turn}, {"outcome", "completed"}}));
    // The checkpoint is gone once the runtime has ended the turn.
    EXPECT_FALSE(fs::exists(host.data_dir() / crash::kCheckpointFile));
  }
  host.stop();
}

}  // namespace
