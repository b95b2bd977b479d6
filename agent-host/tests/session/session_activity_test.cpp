// Task activities of the live turn and the end of a turn with its output
// manifest.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "recovery.hpp"
#include "session_rig.hpp"

using nlohmann::json;
using session_rig::Rig;
using N = adapter::RuntimeNotice;
namespace fs = std::filesystem;

namespace {

// The id is the SHA-256 hex of turn id, ':' and runtime id; with both empty it is the hash of ":"
// alone.
TEST(TaskActivityId, HashOfTurnAndRuntimeId) {
  EXPECT_EQ(session::task_activity_id("turn-1", "item-9"), recovery::sha256_hex("turn-1:item-9"));
  EXPECT_EQ(session::task_activity_id("", ""), recovery::sha256_hex(":"));
  // The same runtime id is another activity in another turn.
  EXPECT_NE(session::task_activity_id("turn-1", "item-9"), session::task_activity_id("turn-2", "item-9"));
  EXPECT_EQ(session::task_activity_id("t", "i").size(), 64u);
}

// ---------------------------------------------------------------- manifest

secure_store::BinaryOutput output(std::string id, std::uint64_t size = 10, std::string turn = "turn-1") {
  // Every record made here shares one digest of 64 'a's, so two with the same id and turn are
  // equal repeats; size and turn default to 10 and "turn-1".
  secure_store::BinaryOutput o;
  o.id = std::move(id);
  o.thread_id = "thread-1";
  o.turn_id = std::move(turn);
  o.relative_path = "out/" + o.id + ".html";
  o.mime_type = "text/html";
  o.size_bytes = size;
  o.sha256 = std::string(64, 'a');
  return o;
}

std::vector<std::string> ids_of(const std::vector<zark::commands::OutputReceipt>& receipts) {
  std::vector<std::string> out;
  for (const auto& r : receipts) out.push_back(r.output_id);
  return out;
}

TEST(OutputManifest, MergeTable) {
  using secure_store::BinaryOutput;
  using Error = session::ManifestError;
  auto other_sha = output("b");
  other_sha.sha256 = std::string(64, 'b');
  std::vector<BinaryOutput> many;
  // Ids run o1000 to o1256; with four digits each, string order equals numeric order. at_limit
  // keeps the first 256.
  for (int i = 0; i < 257; ++i) many.push_back(output("o" + std::to_string(1000 + i)));
  const std::vector<BinaryOutput> at_limit(many.begin(), many.end() - 1);
  const std::uint64_t mib = 1024 * 1024;

  struct Case {
    const char* name;
    std::vector<BinaryOutput> pending, published;
    // A case either names the expected ids in order or, with none, expects a failure with `error`.
    std::optional<std::vector<std::string>> ids;  // none: fails
    std::optional<Error> error;
  };
  // The cases cover sorting by id, removal of equal repeats, a conflict when the same id has
  // another digest, records of other turns being dropped, a count limit of 256, a total size limit
  // reached at 512 MiB, and sizes whose sum overflows.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::vector<std::string>{}, {}},
      {"sorted by id across both lists",
       {output("c"), output("a")},
       {output("b")},
       std::vector<std::string>{"a", "b", "c"},
       {}},
      {"an equal repeat is listed once",
       {output("b"), output("a")},
       {output("b")},
       std::vector<std::string>{"a", "b"},
       {}},
      {"a repeat with another digest", {output("b")}, {other_sha}, std::nullopt, Error::Conflict},
      {"another turn's record is skipped",
       {output("a"), output("z", 10, "turn-2")},
       {output("y", 10, "turn-0")},
       std::vector<std::string>{"a"},
       {}},
      {"another turn's record does not conflict",
       {output("a")},
       {output("a", 99, "turn-2")},
       std::vector<std::string>{"a"},
       {}},
      {"256 outputs", at_limit, {}, std::vector<std::string>(), {}},
      {"257 outputs", many, {}, std::nullopt, Error::TooLarge},
      {"256 pending and one more handed over", at_limit, {many.back()}, std::nullopt, Error::TooLarge},
      {"512 MiB exactly", {output("a", 256 * mib)}, {output("b", 256 * mib)}, std::vector<std::string>{"a", "b"}, {}},
      {"600 MiB", {output("a", 300 * mib)}, {output("b", 300 * mib)}, std::nullopt, Error::TooLarge},
      {"sizes that overflow", {output("a", UINT64_MAX)}, {output("b", 2)}, std::nullopt, Error::TooLarge},
  };
  // Each case merges pending and published records for turn-1.
  for (const auto& c : cases) {
    auto merged = session::merge_terminal_outputs(c.pending, c.published, "turn-1");
    ASSERT_EQ(merged.has_value(), c.ids.has_value()) << c.name;
    if (!merged) {
      EXPECT_EQ(merged.error(), *c.error) << c.name;
      continue;
    }
    // An empty expected list skips the order check; this also holds for the "256 outputs" case,
    // whose count is checked below.
    if (!c.ids->empty()) {
      EXPECT_EQ(ids_of(*merged), *c.ids) << c.name;
    }
  }
  auto full = session::merge_terminal_outputs(at_limit, {}, "turn-1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 256u);

  // Receipts carry the records' fields.
  auto one = session::merge_terminal_outputs({output("a", 7)}, {}, "turn-1");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // A receipt copies each field of its record unchanged.
  const auto& r = one->front();
  EXPECT_EQ(r.output_id, "a");
  EXPECT_EQ(r.thread_id, "thread-1");
  EXPECT_EQ(r.turn_id, "turn-1");
  EXPECT_EQ(r.relative_path, "out/a.html");
  EXPECT_EQ(r.mime_type, "text/html");
  EXPECT_EQ(r.size_bytes, 7u);
  EXPECT_EQ(r.sha256, std::string(64, 'a'));
}

// ------------------------------------------------------------- activities

TEST(TaskActivities, OpenOnceEndOnceUnderTheOpeningKind) {
  Rig rig;
  const std::string turn = rig.start_turn();
  // The activity id the client sees is the hash of the rig's turn and the runtime's id.
  const std::string id = session::task_activity_id(turn, "cmd-1");
  ASSERT_TRUE(rig.notice(session_rig::activity("cmd-1", "command", "running")));
  ASSERT_TRUE(rig.notice(session_rig::activity("cmd-1", "command", "running")));  // already open
  ASSERT_TRUE(rig.notice(session_rig::activity("never-opened", "command", "completed")));
  ASSERT_TRUE(rig.notice(session_rig::activity("cmd-1", "read", "failed")));
  ASSERT_TRUE(rig.notice(session_rig::activity("cmd-1", "command", "running")));  // finished
  ASSERT_TRUE(rig.notice(session_rig::activity("cmd-1", "command", "completed")));
  // An activity of another runtime turn is not this turn's.
  ASSERT_TRUE(rig.notice(session_rig::activity("cmd-2", "command", "running", {"rt-thread", "other"})));

  const auto frames = rig.drain();
  // Only two frames come out: the first "running" opens cmd-1, and "failed" ends it under the
  // opening kind "command", not "read". A repeated open, the end of an activity never opened, any
  // notice after the end, and another runtime turn's activity are all ignored.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "task.activity");
  EXPECT_EQ(frames[0]["payload"], json({{"activityId", id}, {"kind", "command"}, {"state", "running"}}));
  EXPECT_EQ(frames[1]["payload"], json({{"activityId", id}, {"kind", "command"}, {"state", "failed"}}));
  // The two frames are journaled under the turn as well, with the same payloads.
  const auto journal = rig.journal(turn);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].event_type, "task.activity");
  EXPECT_EQ(json::parse(journal[1].payload), frames[1]["payload"]);
}

TEST(TaskActivities, FinishingEndsOpenOnesWithoutMarkingThemFinished) {
  Rig rig;
  const std::string turn = rig.start_turn();
  for (const char* a : {"x", "y"}) ASSERT_TRUE(rig.notice(session_rig::activity(a, "tool", "running")));
  ASSERT_EQ(rig.drain().size(), 2u);
  // The finish ends each open activity with the given state and sends one frame for each.
  auto done = rig.run(session::SessionTestAccess::finish_task_activities(rig.session(), "interrupted"));
  ASSERT_TRUE(done);
  auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) EXPECT_EQ(f["payload"]["state"], "interrupted");
  // Both sets end empty: activities closed by a finish are not kept as finished, so their ids may
  // open again.
  EXPECT_TRUE(rig.live_turn()->open_activities.empty());
  EXPECT_TRUE(rig.live_turn()->finished_activities.empty());
  // Nothing is open any more: a second finish sends nothing, and the ids may open again.
  ASSERT_TRUE(rig.run(session::SessionTestAccess::finish_task_activities(rig.session(), "unknown")));
  EXPECT_TRUE(rig.drain().empty());
  ASSERT_TRUE(rig.notice(session_rig::activity("x", "tool", "running")));
  EXPECT_EQ(rig.drain().size(), 1u);
}

// ------------------------------------------------------ cloud end of turn

class CloudDesktop {
 public:
  // Sets the variable for the object's lifetime; the Rig is built after it in each test and is
  // removed again at the end.
  CloudDesktop() { ::setenv("MIRKEL_DESKTOP_CLOUD", "1", 1); }
  ~CloudDesktop() { ::unsetenv("MIRKEL_DESKTOP_CLOUD"); }
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A completed cloud turn lists its pending output a and its acknowledged output b, sorted by id.
TEST(TerminalManifest, CloudTurnListsItsOutputs) {
  CloudDesktop cloud;
  Rig rig;
  const std::string turn = rig.start_turn();
  auto a = rig.store().save_binary_output(session_rig::kThread, turn, "a.html", "text/html", bytes_of("<p>a</p>"));
  auto b = rig.store().save_binary_output(session_rig::kThread, turn, "b.html", "text/html", bytes_of("<p>b</p>"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(rig.store().acknowledge_binary_output(session_rig::kThread, turn, b->id, b->sha256));
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  const auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0]["type"], "turn.completed");
  const json& listed = frames[0]["payload"]["publishedOutputs"];
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> ids{a->id, b->id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(listed[0]["outputId"], ids[0]);
  EXPECT_EQ(listed[1]["outputId"], ids[1]);
  EXPECT_EQ(rig.turn_status(), "completed");
}

TEST(TerminalManifest, CloudTurnWithoutOutputsListsNone) {
  CloudDesktop cloud;
  Rig rig;
  rig.start_turn();
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  const auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 1u);
  // With no outputs the manifest is still present, as an empty array.
  EXPECT_EQ(frames[0]["payload"]["publishedOutputs"], json::array());
}

TEST(TerminalManifest, CancelledCloudTurnHasNoManifest) {
  CloudDesktop cloud;
  Rig rig;
  rig.start_turn();
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("cancelled")));
  const auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["outcome"], "cancelled");
  // A cancelled turn has no publishedOutputs field at all.
  EXPECT_FALSE(frames[0]["payload"].contains("publishedOutputs"));
}

// A receipt that the journal can no longer vouch for fails the manifest: the
// cloud turn ends failed, without its file changes.
TEST(TerminalManifest, UnreadableOutputsFailACloudTurn) {
  CloudDesktop cloud;
  Rig rig;
  const std::string turn = rig.start_turn();
  auto a = rig.store().save_binary_output(session_rig::kThread, turn, "a.html", "text/html", bytes_of("<p>a</p>"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(rig.store().acknowledge_binary_output(session_rig::kThread, turn, a->id, a->sha256));
  {
    sqlite3* db = nullptr;
    // Edits the journal behind the store's back; the busy timeout waits out any lock held by the
    // session's own connection.
    ASSERT_EQ(sqlite3_open((rig.data_dir() / "journal.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // Zeroes every receipt's size, so the stored output no longer matches its receipt.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE binary_output_receipts SET size_bytes=0", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  N::FileChangesCompleted done;
  done.scope = session_rig::live_scope();
  adapter::RuntimeFileChange c;
  c.display_name = "x.txt";
  c.change_kind = "add";
  done.changes = {c};
  // The turn has file changes before it ends, which the failed cloud turn must not publish.
  ASSERT_TRUE(rig.notice(N{done}));
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  const auto frames = rig.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "turn.failed");
  EXPECT_EQ(frames[0]["payload"], json({{"threadId", session_rig::kThread},
                                        {"turnId", turn},
                                        {"code", "cloud_result_unavailable"},
                                        {"safeMessage", "The cloud result is unavailable."}}));
  EXPECT_EQ(rig.turn_status(), "failed");
  EXPECT_EQ(rig.journal(turn).back().event_type, "turn.failed");
  // The failed turn is no longer live, and recovery history is left open for writes.
  EXPECT_EQ(rig.live_turn(), nullptr);
  EXPECT_TRUE(recovery_history::file_access()->try_write());
}

}  // namespace
