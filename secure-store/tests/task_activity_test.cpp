/*
 * Tests how a `SecureStore` turns journal events into paged lists of task activities and into task
 * runs. A task run is a projection of one turn made of its phase steps, its newest activities, a
 * paging cursor, a failure code and a plan-only flag. The fixture opens a store in a temporary
 * directory, creates thread "t" and adds turns and events through the store's own API. It then
 * uses `RawDb` SQL on the journal file to fix creation times or to plant damaged columns, so that
 * results come out predictable and error paths can be reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "test_support.hpp"

using secure_store::JournalTaskActivity;
using secure_store::JournalTaskRun;
using secure_store::JournalTaskRunStep;
using secure_store::SecureStore;
using secure_store::StoreError;
using store_test::RawDb;
using store_test::TempDir;

namespace {

// 64 lower-case hexadecimal digits that differ per `n`.
std::string activity_id(unsigned n) {
  // `%064x` zero-pads the number to 64 lower-case hex digits, so n = 25 gives 62 zeros followed by
  // "19".
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

std::string activity_json(const std::string& id, const std::string& kind = "command",
                          const std::string& state = "running") {
  // Builds the object with its members in a fixed order. `kind` and `state` default to values that
  // the store accepts.
  return R"({"activityId":")" + id + R"(","kind":")" + kind + R"(","state":")" + state + R"("})";
}

// A fixed second of one day, so that times can be told apart and sorted.
std::string at(int second) {
  char buf[32];
  // Minutes come from second / 60 and seconds from second % 60, so at(100) ends in 13:01:40Z.
  // Values below 3600 therefore sort as text in the same order as numbers.
  std::snprintf(buf, sizeof buf, "2024-05-23T13:%02d:%02dZ", second / 60, second % 60);
  return buf;
}

std::vector<std::uint64_t> sequences(const std::vector<JournalTaskActivity>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.sequence);
  return out;
}

std::vector<std::string> phases(const JournalTaskRun& run) {
  std::vector<std::string> out;
  for (const auto& s : run.steps) out.push_back(s.phase);
  return out;
}

std::vector<std::string> turn_ids(const std::vector<JournalTaskRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.turn_id);
  return out;
}

class TaskActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
    // Every test starts with thread "t" present, and turns are added to it by default.
    ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  }
  SecureStore& store() { return *store_; }
  // Opens the journal database file directly so that tests can read or damage rows behind the
  // store's back.
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }

  void add_turn(const std::string& turn, const std::string& thread = "t") {
    ASSERT_TRUE(store().insert_turn(turn, thread, std::nullopt).has_value());
  }
  // A turn with a fixed creation time and status.
  void add_turn_at(const std::string& turn, int second, const std::string& status, const std::string& thread = "t") {
    add_turn(turn, thread);
    ASSERT_TRUE(store().set_turn_status(turn, status).has_value());
    // Overwrites the creation time the store recorded, because task runs are ordered by it.
    ASSERT_EQ(raw().exec("UPDATE turns SET created_at = '" + at(second) + "' WHERE id = '" + turn + "'"), "");
  }
  std::uint64_t append(const std::string& turn, const std::string& type, const std::string& payload = "{}") {
    auto seq = store().append_event(turn, "m", type, payload);
    EXPECT_TRUE(seq.has_value());
    // A failed append is recorded as a test failure and yields 0, so a failing test carries on
    // without using an optional that holds no value.
    return seq ? static_cast<std::uint64_t>(*seq) : 0;
  }
  // Gives every event of the turn the time of its sequence number.
  void stamp_events(const std::string& turn, int offset = 0) {
    // Mirrors `at()` in SQL, so the event with sequence s gets at(s + offset). With offset 100,
    // sequence 2 gets at(102).
    ASSERT_EQ(raw().exec("UPDATE events SET created_at = printf('2024-05-23T13:%02d:%02dZ', (sequence + " +
                         std::to_string(offset) + ") / 60, (sequence + " + std::to_string(offset) +
                         ") % 60) WHERE turn_id = '" + turn + "'"),
              "");
  }
  void set_column(const std::string& table_and_column, const std::string& value, const std::string& where) {
    // Splits "table.column" at its first dot. `value` and `where` are pasted in as raw SQL, so a
    // value can be a blob literal or a number.
    const auto dot = table_and_column.find('.');
    ASSERT_EQ(raw().exec("UPDATE " + table_and_column.substr(0, dot) + " SET " + table_and_column.substr(dot + 1) +
                         " = " + value + " WHERE " + where),
              "");
  }

  TempDir dir_;
  std::optional<SecureStore> store_;
};

}  // namespace

// ------------------------------------------------------------ activity rows

TEST_F(TaskActivityTest, PagesRunNewestFirstWithAnExclusiveBound) {
  add_turn("u");
  add_turn("other-turn");
  // This turn.started event precedes every activity. The events of "other-turn" are interleaved
  // with u's but belong to another turn, so they must never show up on u's pages.
  append("u", "turn.started");
  std::vector<std::uint64_t> activity_seqs;
  for (unsigned i = 1; i <= 25; ++i) {
    // Events of other types sit between the activities and never count.
    append("u", "message.delta");
    activity_seqs.push_back(append("u", "task.activity", activity_json(activity_id(i), "read", "completed")));
    append("other-turn", "task.activity", activity_json(activity_id(100 + i)));
  }
  append("u", "turn.completed");
  stamp_events("u");

  // With no bound the page holds up to 21 rows, newest first: 20 to show and one more that tells
  // the caller an older page exists.
  auto first = store().task_activities_before("t", "u", std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 21u);
  const std::vector<std::uint64_t> newest21(activity_seqs.rbegin(), activity_seqs.rbegin() + 21);
  EXPECT_EQ(sequences(*first), newest21);
  const JournalTaskActivity& top = first->front();
  EXPECT_EQ(top.activity_id, activity_id(25));
  EXPECT_EQ(top.kind, "read");
  EXPECT_EQ(top.state, "completed");
  // `stamp_events` with no offset makes each event's time equal to at(sequence).
  EXPECT_EQ(top.at, at(static_cast<int>(top.sequence)));

  // The caller shows 20 and pages on from the oldest row shown.
  auto rest = store().task_activities_before("t", "u", (*first)[19].sequence);
  ASSERT_TRUE(rest.has_value());
  const std::vector<std::uint64_t> oldest5(activity_seqs.rend() - 5, activity_seqs.rend());
  EXPECT_EQ(sequences(*rest), oldest5);
  EXPECT_EQ(rest->back().activity_id, activity_id(1));

  constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bound;
    std::vector<std::uint64_t> expected;
  };
  // Bounds at or below the oldest activity give an empty page. A bound one above it gives just
  // that one. Bounds far above the newest, including values that do not fit a signed 64-bit
  // integer, behave like having no bound at all.
  const Case cases[] = {
      {"bound at the oldest activity", activity_seqs.front(), {}},
      {"bound 0", 0, {}},
      {"bound 1", 1, {}},
      {"bound just above the oldest", activity_seqs.front() + 1, {activity_seqs.front()}},
      {"bound 2^63-1", k2p63 - 1, newest21},
      {"bound 2^63", k2p63, newest21},
      {"bound 2^64-1", std::numeric_limits<std::uint64_t>::max(), newest21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store().task_activities_before("t", "u", c.bound);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(sequences(*page), c.expected);
  }
}

TEST_F(TaskActivityTest, ATurnOutsideTheThreadGivesAnEmptyList) {
  add_turn("mine");
  append("mine", "task.activity", activity_json(activity_id(1)));
  ASSERT_TRUE(store().insert_thread("other", std::nullopt, std::nullopt).has_value());
  add_turn("theirs", "other");
  append("theirs", "task.activity", activity_json(activity_id(2)));
  // A turn of another thread, a missing turn and a missing thread each give an empty list rather
  // than an error.
  for (auto [thread, turn] : {std::pair{"t", "theirs"}, {"other", "mine"}, {"t", "missing"}, {"missing", "mine"}}) {
    SCOPED_TRACE(std::string(thread) + "/" + turn);
    auto page = store().task_activities_before(thread, turn, std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->empty());
  }
  EXPECT_EQ(store().task_activities_before("t", "mine", std::nullopt)->size(), 1u);
}

TEST_F(TaskActivityTest, StoredPayloadsAreCheckedAndReturnedAsWritten) {
  const std::string id = activity_id(7);
  const std::string upper(64, 'F');
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  // Each entry is one payload and whether the store accepts it. The id must be exactly 64 hex
  // digits in either case. `kind` and `state` must be lower-case strings from fixed sets, each
  // member must appear once, and extra members are allowed. The whole text must be one object,
  // optionally surrounded by white space, and be valid UTF-8 throughout.
  std::vector<Case> cases = {
      {"upper-case id kept as written", activity_json("0123456789ABCDEFabcdef" + std::string(42, 'E')), true},
      {"extra member dropped", R"({"activityId":")" + id + R"(","extra":[1,{"x":2}],"kind":"web","state":"failed"})",
       true},
      {"white space around", " \n" + activity_json(id) + "\r\n\t ", true},
      {"63 digits", activity_json(std::string(63, 'a')), false},
      {"65 digits", activity_json(std::string(65, 'a')), false},
      {"letter after f", activity_json(std::string(63, 'a') + "g"), false},
      {"empty id", activity_json(""), false},
      {"capitalised kind", activity_json(id, "Command"), false},
      {"unknown kind", activity_json(id, "shell"), false},
      {"turn status as state", activity_json(id, "command", "cancelled"), false},
      {"upper-case state", activity_json(id, "command", "RUNNING"), false},
      {"missing state", R"({"activityId":")" + id + R"(","kind":"web"})", false},
      {"kind given twice", R"({"activityId":")" + id + R"(","kind":"web","kind":"web","state":"failed"})", false},
      {"kind not a string", R"({"activityId":")" + id + R"(","kind":1,"state":"failed"})", false},
      {"state null", R"({"activityId":")" + id + R"(","kind":"web","state":null})", false},
      {"array", "[" + activity_json(id) + "]", false},
      {"text after the object", activity_json(id) + "x", false},
      {"second object", activity_json(id) + activity_json(id), false},
      {"not JSON", "activity", false},
      {"empty", "", false},
      {"invalid UTF-8 inside a member",
       R"({"activityId":")" + id + R"(","kind":"web","state":"failed","x":")" + std::string("\xff") + R"("})", false},
  };
  // All nine accepted kinds and all six accepted states are listed here, each paired with an
  // upper-case id.
  for (const char* kind : {"web", "read", "tool", "wait", "files", "image", "search", "command", "image_create"})
    cases.push_back({kind, activity_json(upper, kind), true});
  for (const char* state : {"running", "completed", "failed", "declined", "interrupted", "unknown"})
    cases.push_back({state, activity_json(upper, "tool", state), true});

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload gets its own turn, so one rejected payload cannot affect another case's page.
    const std::string turn = "u" + std::to_string(n++);
    add_turn(turn);
    append(turn, "task.activity", c.payload);
    auto page = store().task_activities_before("t", turn, std::nullopt);
    if (!c.ok) {
      ASSERT_FALSE(page.has_value());
      // A payload that opens but fails validation is reported as `Database`, not `Decrypt`.
      EXPECT_EQ(page.error(), StoreError::Database);
      continue;
    }
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->size(), 1u);
    // Exactly as stored: the same text written again reads the same.
    const auto& row = page->front();
    // These are substring checks only: the fields read back must occur in the stored text just as
    // written, with no change of case.
    EXPECT_NE(c.payload.find(row.activity_id), std::string::npos);
    EXPECT_NE(c.payload.find("\"" + row.kind + "\""), std::string::npos);
    EXPECT_NE(c.payload.find("\"" + row.state + "\""), std::string::npos);
  }
  // The id's case is never changed.
  auto page = store().task_activities_before("t", "u0", std::nullopt);
  // "u0" is the first case, the mixed-case id.
  EXPECT_EQ(page->front().activity_id, "0123456789ABCDEFabcdef" + std::string(42, 'E'));
}

TEST_F(TaskActivityTest, OneDamagedRowFailsTheWholePage) {
  struct Case {
    const char* name;
    // SQL run against the journal, with "$" standing for the case's turn.
    std::vector<std::string> damage;
    StoreError error;
  };
  // Copies the sealed payload of sequence 1, the turn.started event, so that an inserted row
  // carries a real sealed blob and fails only on the column being damaged.
  const std::string copy = "(SELECT payload_enc FROM events WHERE turn_id = '$' AND sequence = 1)";
  auto insert_row = [&](const std::string& sequence) {
    return "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) VALUES ('$', " +
           sequence + ", 'm', 'task.activity', " + copy + ", '2024-05-23T13:00:00Z')";
  };
  auto update = [](const std::string& column, const std::string& value, const std::string& sequence) {
    return "UPDATE events SET " + column + " = " + value + " WHERE turn_id = '$' AND sequence = " + sequence;
  };
  // Payloads that are blobs but do not open fail as `Decrypt`. A column of the wrong storage type,
  // or a sequence that is negative or not an integer, fails as `Database`.
  const Case cases[] = {
      {"payload of 12 bytes", {update("payload_enc", "x'000102030405060708090a0b'", "2")}, StoreError::Decrypt},
      {"empty payload", {update("payload_enc", "x''", "2")}, StoreError::Decrypt},
      {"payload under another key", {update("payload_enc", "randomblob(60)", "2")}, StoreError::Decrypt},
      {"payload stored as text", {update("payload_enc", "'sealed?'", "2")}, StoreError::Database},
      {"time stored as a blob", {update("created_at", "x'00'", "3")}, StoreError::Database},
      {"negative sequence", {insert_row("-5")}, StoreError::Database},
      {"sequence stored as text", {insert_row("'abc'")}, StoreError::Database},
      // Every row is fetched before any is opened: a row that cannot be
      // fetched wins over a newer one that cannot be opened.
      {"fetch failure below a seal failure",
       {update("payload_enc", "randomblob(60)", "4"), insert_row("-1")},
       StoreError::Database},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread of its own per case lets `task_runs_before` below see only this case's turn.
    const std::string thread = "th" + std::to_string(n);
    const std::string turn = "u" + std::to_string(n++);
    ASSERT_TRUE(store().insert_thread(thread, std::nullopt, std::nullopt).has_value());
    add_turn(turn, thread);
    append(turn, "turn.started");
    for (unsigned i = 1; i <= 4; ++i) append(turn, "task.activity", activity_json(activity_id(i)));
    // The undamaged turn reads all four activities, so any later failure comes from the damage.
    ASSERT_EQ(store().task_activities_before(thread, turn, std::nullopt)->size(), 4u);
    for (std::string sql : c.damage) {
      // Searches from the start after each replacement. This ends because the turn names contain
      // no '$'.
      for (auto pos = sql.find('$'); pos != std::string::npos; pos = sql.find('$')) sql.replace(pos, 1, turn);
      ASSERT_EQ(raw().exec(sql), "");
    }
    auto page = store().task_activities_before(thread, turn, std::nullopt);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), c.error);
    // The task run of the turn fails the same way, and with it the page.
    auto runs = store().task_runs_before(thread, std::nullopt, 5);
    ASSERT_FALSE(runs.has_value());
    EXPECT_EQ(runs.error(), c.error);
  }
}

// --------------------------------------------------------------- task runs

// Started, an approval asked and answered, a question asked and answered,
// completed: each event moves the turn into its phase at the event's time.
TEST_F(TaskActivityTest, ProjectionOfACompletedTurn) {
  add_turn_at("u", 100, "completed");
  append("u", "journal.user_message", R"({"text":"plan the change","planOnly":true})");  // 1
  append("u", "turn.started");                                                           // 2
  append("u", "message.delta", R"({"delta":"x"})");                                      // 3
  append("u", "approval.requested");                                                     // 4
  append("u", "approval.resolved");                                                      // 5
  append("u", "task.activity", activity_json(activity_id(1), "command", "running"));     // 6
  append("u", "task.question.requested");                                                // 7
  append("u", "task.question.answered");                                                 // 8
  append("u", "task.activity", activity_json(activity_id(1), "command", "completed"));   // 9
  append("u", "turn.completed", R"({"code":"model_rate"})");                             // 10
  stamp_events("u", 100);

  // Status "completed" with no turn.failed events leaves the failure code empty, even though the
  // turn.completed payload carries a code.
  auto latest = store().latest_task_run("t");
  ASSERT_TRUE(latest.has_value());
  ASSERT_TRUE(latest->has_value());
  const JournalTaskRun& run = **latest;

  EXPECT_EQ(run.failure_code, std::nullopt);
  EXPECT_EQ(run.turn_id, "u");
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.created_at, at(100));
  // "starting" takes the turn's creation time. The other steps take the times of turn.started (2),
  // approval.requested (4), approval.resolved (5), task.question.requested (7),
  // task.question.answered (8) and turn.completed (10). Events 1, 3, 6 and 9 open no step.
  const std::vector<std::pair<std::string, std::string>> golden_steps = {
      {"starting", at(100)},     {"working", at(102)}, {"approval", at(104)},  {"working", at(105)},
      {"waiting_user", at(107)}, {"working", at(108)}, {"completed", at(110)},
  };
  std::vector<std::pair<std::string, std::string>> steps;
  for (const auto& s : run.steps) steps.emplace_back(s.phase, s.at);
  EXPECT_EQ(steps, golden_steps);
  // Both updates of the same activity id are kept as separate rows, newest first.
  ASSERT_EQ(run.activities.size(), 2u);
  EXPECT_EQ(run.activities[0].sequence, 9u);
  EXPECT_EQ(run.activities[0].state, "completed");
  EXPECT_EQ(run.activities[0].at, at(109));
  EXPECT_EQ(run.activities[1].sequence, 6u);
  EXPECT_EQ(run.activities[1].state, "running");
  EXPECT_TRUE(run.plan_only);
  EXPECT_EQ(run.activity_next, std::nullopt);
}

TEST_F(TaskActivityTest, StepsFollowTheTurnStatusAndCollapseRepeats) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<std::string> events;
    std::vector<std::string> phases;
    // The sequence of the event that opened each step after "starting": a
    // repeated phase keeps the time it was first entered.
    std::vector<int> opened_by;
  };
  // turn.completed becomes "completed" only when the status is exactly "completed". It becomes
  // "cancelled" for "interrupted", "cancelled" and "canceled", and "failed" for any other status.
  // turn.failed always becomes "failed". A phase equal to the previous step's adds no step.
  const Case cases[] = {
      {"running without events", "running", {}, {"starting"}, {}},
      {"started twice", "running", {"turn.started", "turn.started"}, {"starting", "working"}, {1}},
      {"approval asked twice",
       "running",
       {"turn.started", "approval.requested", "approval.requested", "approval.resolved"},
       {"starting", "working", "approval", "working"},
       {1, 2, 4}},
      {"completed while interrupted",
       "interrupted",
       {"turn.started", "turn.completed"},
       {"starting", "working", "cancelled"},
       {1, 2}},
      {"completed while cancelled",
       "cancelled",
       {"turn.started", "turn.completed"},
       {"starting", "working", "cancelled"},
       {1, 2}},
      {"completed while canceled",
       "canceled",
       {"turn.started", "turn.completed"},
       {"starting", "working", "cancelled"},
       {1, 2}},
      {"completed while still running",
       "running",
       {"turn.started", "turn.completed"},
       {"starting", "working", "failed"},
       {1, 2}},
      {"completed with an odd status",
       "Completed",
       {"turn.started", "turn.completed"},
       {"starting", "working", "failed"},
       {1, 2}},
      {"failed then completed",
       "failed",
       {"turn.started", "turn.failed", "turn.completed"},
       {"starting", "working", "failed"},
       {1, 2}},
      {"failed on a completed turn", "completed", {"turn.failed"}, {"starting", "failed"}, {1}},
      {"other events add nothing",
       "completed",
       {"turn.started", "message.delta", "task.activity", "journal.user_message", "turn.completed"},
       {"starting", "working", "completed"},
       {1, 5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = "th" + std::to_string(n);
    const std::string turn = "u" + std::to_string(n++);
    ASSERT_TRUE(store().insert_thread(thread, std::nullopt, std::nullopt).has_value());
    // Each turn is created at second 10, so "starting" is at(10). Events are stamped with offset
    // 10, so the event with sequence s is at(10 + s).
    add_turn_at(turn, 10, c.status, thread);
    for (const auto& type : c.events)
      append(turn, type, type == "task.activity" ? activity_json(activity_id(1)) : "{}");
    stamp_events(turn, 10);
    auto run = store().latest_task_run(thread);
    ASSERT_TRUE(run.has_value() && run->has_value());
    EXPECT_EQ(phases(**run), c.phases);
    std::vector<std::string> times = {at(10)};
    // The expected times come from the sequences listed in `opened_by`.
    for (int seq : c.opened_by) times.push_back(at(10 + seq));
    std::vector<std::string> got;
    for (const auto& step : (*run)->steps) got.push_back(step.at);
    EXPECT_EQ(got, times);
  }
}

TEST_F(TaskActivityTest, OnlyTheNewest31LifecycleEventsMakeSteps) {
  add_turn_at("u", 0, "running");
  // turn.started is followed by 39 approval events that alternate between requested and resolved,
  // so no two neighbours share a phase and none collapse.
  append("u", "turn.started");  // 1
  for (int i = 2; i <= 40; ++i) {
    append("u", i % 2 == 0 ? "approval.requested" : "approval.resolved");
    // Eight deltas fall on multiples of five. They take sequence numbers but are not lifecycle
    // events.
    if (i % 5 == 0) append("u", "message.delta");  // not lifecycle: never counts
  }
  // Times that differ per event and sort like their sequence.
  stamp_events("u", 1000);
  auto all = raw().rows(
      "SELECT type, created_at FROM events WHERE turn_id = 'u' AND type <> 'message.delta' ORDER BY sequence");
  // Counts 40 lifecycle events, of which the newest 31 should become steps.
  ASSERT_EQ(all.size(), 40u);

  auto run = store().latest_task_run("t");
  ASSERT_TRUE(run.has_value() && run->has_value());
  const auto& steps = (*run)->steps;
  // The count is one "starting" step plus the 31 newest lifecycle events.
  ASSERT_EQ(steps.size(), 32u);
  EXPECT_EQ(steps[0].phase, "starting");
  for (std::size_t i = 1; i < steps.size(); ++i) {
    // Step i maps to the lifecycle event at index 9 + (i - 1), counted from the oldest.
    const auto& event = all[all.size() - 31 + (i - 1)];
    EXPECT_EQ(steps[i].phase, event[0] == "approval.requested" ? "approval" : "working");
    EXPECT_EQ(steps[i].at, event[1]);
  }
}

TEST_F(TaskActivityTest, FailureCodeOnlyForAFailedTurnWithAKnownNewestCode) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<std::string> failures;  // payloads of "turn.failed", oldest first
    std::optional<std::string> code;
  };
  // A code is reported only when the status is exactly "failed", the newest turn.failed payload is
  // a JSON object, and its "code" is a string from the fixed set. An unknown newest code hides an
  // older known one.
  std::vector<Case> cases = {
      {"known code", "failed", {R"({"code":"model_rate"})"}, "model_rate"},
      {"newest counts", "failed", {R"({"code":"model_rate"})", R"({"code":"unclean_shutdown"})"}, "unclean_shutdown"},
      {"newest unknown", "failed", {R"({"code":"model_rate"})", R"({"code":"model_other"})"}, std::nullopt},
      {"unknown code", "failed", {R"({"code":"MODEL_RATE"})"}, std::nullopt},
      {"code not a string", "failed", {R"({"code":7})"}, std::nullopt},
      {"no code", "failed", {R"({"message":"model_rate"})"}, std::nullopt},
      {"not JSON", "failed", {"model_rate"}, std::nullopt},
      {"failed without a failure event", "failed", {}, std::nullopt},
      {"completed turn", "completed", {R"({"code":"model_rate"})"}, std::nullopt},
      {"running turn", "running", {R"({"code":"model_rate"})"}, std::nullopt},
      {"status in capitals", "FAILED", {R"({"code":"model_rate"})"}, std::nullopt},
  };
  // Lists each of the twelve accepted codes, with an extra member to show that other members are
  // ignored.
  for (const char* code :
       {"model_auth", "model_rate", "model_tools", "model_policy", "model_vision", "model_budget", "model_missing",
        "model_context", "model_content", "model_response", "unclean_shutdown", "model_unavailable"})
    cases.push_back({code, "failed", {std::string(R"({"code":")") + code + R"(","extra":1})"}, code});

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string turn = "u" + std::to_string(n++);
    // `n` was already incremented, so each new turn is created later than every earlier one and is
    // the thread's latest run.
    add_turn_at(turn, n, c.status);
    append(turn, "turn.started");
    for (const auto& payload : c.failures) append(turn, "turn.failed", payload);
    auto run = store().latest_task_run("t");
    ASSERT_TRUE(run.has_value() && run->has_value());
    ASSERT_EQ((*run)->turn_id, turn);
    EXPECT_EQ((*run)->failure_code, c.code);
  }

  // A failure payload is opened only when it is used.
  add_turn_at("broken", 100, "completed");
  append("broken", "turn.failed", R"({"code":"model_rate"})");
  set_column("events.payload_enc", "x'0001'", "turn_id = 'broken'");
  auto run = store().latest_task_run("t");
  ASSERT_TRUE(run.has_value() && run->has_value());
  EXPECT_EQ((*run)->failure_code, std::nullopt);
  ASSERT_TRUE(store().set_turn_status("broken", "failed").has_value());
  // With status "failed" the newest failure payload must be opened, and the two-byte blob fails as
  // `Decrypt`.
  EXPECT_EQ(store().latest_task_run("t").error(), StoreError::Decrypt);
  // Even then a payload that is not a blob is a damaged row.
  ASSERT_TRUE(store().set_turn_status("broken", "completed").has_value());
  set_column("events.payload_enc", "42", "turn_id = 'broken'");
  // A non-blob payload is rejected while the row is read, before anything decides whether to open
  // it.
  EXPECT_EQ(store().latest_task_run("t").error(), StoreError::Database);
}

TEST_F(TaskActivityTest, PlanOnlyComesFromTheFirstUserMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool plan_only;
  };
  // plan_only is set only when the first journal.user_message is an object whose "planOnly" is the
  // JSON value true. Strings, numbers and later messages do not count.
  const Case cases[] = {
      {"true", {R"({"planOnly":true})"}, true},
      {"false", {R"({"planOnly":false})"}, false},
      {"text true", {R"({"planOnly":"true"})"}, false},
      {"number", {R"({"planOnly":1})"}, false},
      {"absent", {R"({"text":"hi"})"}, false},
      {"not JSON", {"planOnly"}, false},
      {"not an object", {"[true]"}, false},
      {"no user message", {}, false},
      {"only the first counts", {R"({"planOnly":false})", R"({"planOnly":true})"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string turn = "u" + std::to_string(n++);
    // Status "running" alone makes each of these turns a task run, even when no message is
    // appended.
    add_turn_at(turn, n, "running");
    for (const auto& m : c.messages) append(turn, "journal.user_message", m);
    auto run = store().latest_task_run("t");
    ASSERT_TRUE(run.has_value() && run->has_value());
    ASSERT_EQ((*run)->turn_id, turn);
    EXPECT_EQ((*run)->plan_only, c.plan_only);
  }

  // A first message that cannot be opened fails the projection.
  add_turn_at("broken", 100, "running");
  append("broken", "journal.user_message", R"({"planOnly":true})");
  // Thirteen bytes is below the 28-byte minimum, so opening the first message fails.
  set_column("events.payload_enc", "x'000102030405060708090a0b0c'", "turn_id = 'broken'");
  EXPECT_EQ(store().latest_task_run("t").error(), StoreError::Decrypt);
}

TEST_F(TaskActivityTest, TaskRunsShowTwentyActivitiesAndACursorWhenMoreExist) {
  for (int count : {0, 1, 20, 21, 30}) {
    SCOPED_TRACE(count);
    const std::string turn = "u" + std::to_string(count);
    // Each turn is created at second `count`, so the turn just added is the latest run.
    add_turn_at(turn, count, "running");
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < count; ++i) {
      append(turn, "message.delta");
      seqs.push_back(append(turn, "task.activity", activity_json(activity_id(static_cast<unsigned>(i)))));
    }
    auto run = store().latest_task_run("t");
    ASSERT_TRUE(run.has_value() && run->has_value());
    ASSERT_EQ((*run)->turn_id, turn);
    const auto& activities = (*run)->activities;
    // A run shows at most 20 activities, newest first.
    const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(count), 20);
    ASSERT_EQ(activities.size(), shown);
    EXPECT_EQ(sequences(activities), std::vector<std::uint64_t>(seqs.rbegin(), seqs.rbegin() + shown));
    if (count <= 20) {
      EXPECT_EQ((*run)->activity_next, std::nullopt);
      continue;
    }
    ASSERT_TRUE((*run)->activity_next.has_value());
    // The cursor is the sequence of the oldest activity shown. Used as an exclusive bound, it
    // leads to the remaining 10 of 30.
    EXPECT_EQ(*(*run)->activity_next, activities.back().sequence);
    // The cursor leads on to exactly the activities not shown.
    auto older = store().task_activities_before("t", turn, (*run)->activity_next);
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(sequences(*older), std::vector<std::uint64_t>(seqs.rbegin() + 20, seqs.rend()));
  }
}

TEST_F(TaskActivityTest, WhichTurnsAreTaskRunsAndTheirOrder) {
  // Imported messages only: not a task run, whatever its status.
  add_turn_at("imported", 50, "completed");
  append("imported", "journal.user_message", R"({"text":"hi"})");
  append("imported", "journal.assistant_message", R"({"text":"hello"})");
  // Lifecycle events that do not make a task run on their own.
  add_turn_at("asked-only", 51, "completed");
  append("asked-only", "approval.requested");
  append("asked-only", "task.activity", activity_json(activity_id(1)));
  add_turn_at("running", 10, "running");
  add_turn_at("started", 20, "completed");
  append("started", "turn.started");
  add_turn_at("failed-only", 30, "failed");
  append("failed-only", "turn.failed", R"({"code":"model_auth"})");
  add_turn_at("completed-only", 40, "interrupted");
  append("completed-only", "turn.completed");
  // Same creation time: the id decides, descending.
  add_turn_at("tie-a", 40, "running");
  add_turn_at("tie-b", 40, "running");
  // Another thread's task runs stay out.
  ASSERT_TRUE(store().insert_thread("other", std::nullopt, std::nullopt).has_value());
  add_turn_at("elsewhere", 60, "running", "other");

  // Runs are ordered by creation time, newest first, with ties broken by descending id.
  auto runs = store().task_runs_before("t", std::nullopt, 21);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(turn_ids(*runs),
            (std::vector<std::string>{"tie-b", "tie-a", "completed-only", "failed-only", "started", "running"}));
  EXPECT_EQ((*runs)[3].failure_code, "model_auth");
  // This turn has no turn.started event, so its turn.completed follows "starting" directly and,
  // under status "interrupted", becomes "cancelled".
  EXPECT_EQ(phases((*runs)[2]), (std::vector<std::string>{"starting", "cancelled"}));

  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // A limit of 0 is raised to 1. The cursor is a turn id, and a page lists the runs after that
  // turn in run order. A cursor that names a turn of the thread which is not a task run still
  // positions the page. A cursor naming a turn of another thread, no turn at all, or the empty id
  // gives an empty page.
  const Case cases[] = {
      {"limit 0 is 1", std::nullopt, 0, {"tie-b"}},
      {"limit 2", std::nullopt, 2, {"tie-b", "tie-a"}},
      {"after the first tie", "tie-b", 21, {"tie-a", "completed-only", "failed-only", "started", "running"}},
      {"after the second tie", "tie-a", 2, {"completed-only", "failed-only"}},
      {"cursor that is not a task run",
       "imported",
       21,
       {"tie-b", "tie-a", "completed-only", "failed-only", "started", "running"}},
      {"cursor at the oldest", "running", 21, {}},
      {"cursor of another thread", "elsewhere", 21, {}},
      {"cursor naming no turn", "missing", 21, {}},
      {"empty cursor", "", 21, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page =
        store().task_runs_before("t", c.cursor ? std::optional<std::string_view>(*c.cursor) : std::nullopt, c.limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(turn_ids(*page), c.expected);
  }

  auto latest = store().latest_task_run("t");
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->turn_id, "tie-b");
  // Both a missing thread and a thread without turns give an empty optional for the latest run and
  // an empty page of runs, not errors.
  for (const char* thread : {"missing", "empty"}) {
    if (std::string(thread) == "empty") {
      ASSERT_TRUE(store().insert_thread("empty", std::nullopt, std::nullopt).has_value());
    }
    auto none = store().latest_task_run(thread);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(store().task_runs_before(thread, std::nullopt, 5)->empty());
  }
}

TEST_F(TaskActivityTest, PagesOfTaskRunsHoldAtMost21AndCoverEveryRunOnce) {
  std::vector<std::string> newest_first;
  for (int i = 0; i < 45; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "turn-%02d", i);
    // Groups of three share a creation time.
    add_turn_at(id, i / 3, "running");
    newest_first.insert(newest_first.begin(), id);
  }
  // Any limit above 21, including the largest `size_t`, is cut to 21.
  for (std::size_t limit :
       {std::size_t{21}, std::size_t{22}, std::size_t{100}, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(limit);
    auto page = store().task_runs_before("t", std::nullopt, limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), 21u);
  }
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Paging by 7 across 45 runs takes six full pages, then one of three, then an empty page that
  // ends the loop. The limit of 10 pages only stops a cursor that never advances.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = store().task_runs_before("t", cursor, 7);
    ASSERT_TRUE(page.has_value());
    if (page->empty()) break;
    for (const auto& run : *page) seen.push_back(run.turn_id);
    cursor = page->back().turn_id;
  }
  EXPECT_EQ(seen, newest_first);
}

TEST_F(TaskActivityTest, ADamagedTurnRowFailsThePage) {
  add_turn_at("good", 1, "running");
  add_turn_at("bad", 2, "running");
  set_column("turns.status", "x'72756e6e696e67'", "id = 'bad'");  // "running" as a blob
  // A blob status is not 'running', so give the turn a start to keep it a task run.
  append("bad", "turn.started");
  // "bad" is the newer turn, so it lies on the first page and fails it as `Database`.
  auto page = store().task_runs_before("t", std::nullopt, 5);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), StoreError::Database);
  EXPECT_EQ(store().latest_task_run("t").error(), StoreError::Database);
  // Below it the page reads.
  auto older = store().task_runs_before("t", std::string_view("bad"), 5);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(turn_ids(*older), std::vector<std::string>{"good"});
}
