// "thread.read" and "thread.truncate": the parameter checks, the task-run
// states, the replay page and its size guard in process; the commands over
// the real socket, on a local host and on a cloud desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "secure_store/master_key.hpp"
#include "secure_store/secure_store.hpp"
#include "session.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

// The largest integer a double holds exactly (2^53-1). The parameter cases accept sequences and
// cursors up to this value and refuse kMaxSafe + 1.
constexpr std::uint64_t kMaxSafe = 9'007'199'254'740'991;

// Aborts instead of asserting because it returns a store by value. gtest's ASSERT macros only work
// in functions returning void. A bad key or an unopenable data dir ends the test binary here
// rather than yielding a half-built store.
secure_store::SecureStore open_store(const std::filesystem::path& data, const std::string& hex_key) {
  auto key = secure_store::MasterKey::from_hex(hex_key);
  if (!key) std::abort();
  auto store = secure_store::SecureStore::open_in_data_dir(data, *key);
  if (!store) std::abort();
  return std::move(*store);
}

// The key the cloud test host gets on its wrap descriptor: 32 bytes of 'k'.
std::string cloud_key() {
  // The seeding callback in ReadOverSocket::start opens the cloud host's data dir with this key,
  // so it has to be the key the cloud host itself uses.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "6b";
  return hex;
}

// Left-pads n's decimal digits with '0' to 64 characters. For example, n = 21 gives 62 zeros then
// "21", so ids compare in the same order as their numbers. n must have at most 64 digits.
std::string activity_id(int n) {
  std::string id(64, '0');
  const std::string tail = std::to_string(n);
  id.replace(64 - tail.size(), tail.size(), tail);
  return id;
}

// ------------------------------------------------------------ parameters

struct ParamCase {
  std::string name;
  json payload;
  // The envelope's threadId and turnId. An empty optional means the header carries no id at all,
  // which is different from an empty string.
  std::optional<std::string> header_thread;
  std::optional<std::string> header_turn;
  // Whether the check runs as on a cloud host. Every case with replay members but cloud false is
  // refused as unavailable.
  bool cloud;
  // The expected safe_message, or none when the request must pass every check.
  std::optional<std::string> refusal;
};

// Each case expects the message of the first check it fails. Replay availability and shape come
// first (local host, no after sequence, turn id empty or over 128 bytes, a sequence past 2^53-1).
// Then come cursor order, then scope against the envelope, and last the task history cursors.
// Several cases would fail more than one check and pin that order.
TEST(ThreadReadParameters, ChecksInOrder) {
  // 128 bytes is the longest accepted id or cursor; 129 bytes probes one past it.
  const std::string t129(129, 't');
  const std::string t128(128, 't');
  const std::optional<std::string> none;
  const std::vector<ParamCase> cases = {
      {"plain", {}, none, none, false, none},
      {"replay on a local host", {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 0}}, "th", "tu", false,
       "event replay is unavailable"},
      {"after alone", {{"eventReplayAfterSequence", 0}}, none, none, true, "event replay is unavailable"},
      {"through alone", {{"eventReplayThroughSequence", 3}}, none, none, true, "event replay is unavailable"},
      {"turn without after", {{"eventReplayTurnId", "tu"}}, "th", "tu", true, "event replay is unavailable"},
      {"empty replay turn", {{"eventReplayTurnId", ""}, {"eventReplayAfterSequence", 0}}, "th", "", true,
       "event replay is unavailable"},
      {"129-byte replay turn", {{"eventReplayTurnId", t129}, {"eventReplayAfterSequence", 0}}, "th", t129, true,
       "event replay is unavailable"},
      {"after past 2^53-1", {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", kMaxSafe + 1}}, "th", "tu",
       true, "event replay is unavailable"},
      {"through past 2^53-1",
       {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 0}, {"eventReplayThroughSequence", kMaxSafe + 1}},
       "th", "tu", true, "event replay is unavailable"},
      {"through before after",
       {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 5}, {"eventReplayThroughSequence", 4}}, "th", "tu",
       true, "invalid event replay cursor"},
      // The cursor is checked before the scope.
      {"through before after, no scope",
       {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 5}, {"eventReplayThroughSequence", 4}}, none, none,
       true, "invalid event replay cursor"},
      {"through equals after",
       {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 5}, {"eventReplayThroughSequence", 5}}, "th", "tu",
       true, none},
      {"largest sequences",
       {{"eventReplayTurnId", t128},
        {"eventReplayAfterSequence", kMaxSafe},
        {"eventReplayThroughSequence", kMaxSafe}},
       "th", t128, true, none},
      {"no envelope thread", {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 0}}, none, "tu", true,
       "event replay scope does not match the request"},
      {"other envelope thread", {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 0}}, "other", "tu", true,
       "event replay scope does not match the request"},
      {"no envelope turn", {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 0}}, "th", none, true,
       "event replay scope does not match the request"},
      {"other envelope turn", {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 0}}, "th", "tv", true,
       "event replay scope does not match the request"},
      // The replay scope is checked before the history cursors.
      {"scope before cursors",
       {{"eventReplayTurnId", "tu"}, {"eventReplayAfterSequence", 0}, {"taskActivityBefore", 0}}, "th", "tv", true,
       "event replay scope does not match the request"},
      {"history cursor 128 bytes", {{"taskHistoryBefore", t128}}, none, none, false, none},
      {"history cursor 129 bytes", {{"taskHistoryBefore", t129}}, none, none, false, "invalid task history cursor"},
      {"empty history cursor", {{"taskHistoryBefore", ""}}, none, none, false, "invalid task history cursor"},
      {"empty activity turn", {{"taskActivityTurnId", ""}}, none, none, false, "invalid task history cursor"},
      {"129-byte activity turn", {{"taskActivityTurnId", t129}}, none, none, false, "invalid task history cursor"},
      {"activity cursor 0", {{"taskActivityTurnId", "tu"}, {"taskActivityBefore", 0}}, none, none, false,
       "invalid task history cursor"},
      {"activity cursor 1", {{"taskActivityTurnId", "tu"}, {"taskActivityBefore", 1}}, none, none, false, none},
      {"activity cursor 2^53-1", {{"taskActivityTurnId", "tu"}, {"taskActivityBefore", kMaxSafe}}, none, none, false,
       none},
      {"activity cursor 2^53", {{"taskActivityTurnId", "tu"}, {"taskActivityBefore", kMaxSafe + 1}}, none, none, false,
       "invalid task history cursor"},
      {"activity cursor without turn", {{"taskActivityBefore", 5}}, none, none, false, "invalid task history cursor"},
  };
  // Fills ThreadRead straight from the case's JSON, so only thread_read_parameter_error's rules
  // are exercised, not wire decoding. Members absent from the payload stay empty optionals.
  for (const auto& c : cases) {
    zark::commands::ThreadRead read;
    read.thread_id = "th";
    const json& p = c.payload;
    if (p.contains("taskHistoryBefore")) read.task_history_before = p["taskHistoryBefore"];
    if (p.contains("taskActivityTurnId")) read.task_activity_turn_id = p["taskActivityTurnId"];
    if (p.contains("taskActivityBefore")) read.task_activity_before = p["taskActivityBefore"].get<std::uint64_t>();
    if (p.contains("eventReplayTurnId")) read.event_replay_turn_id = p["eventReplayTurnId"];
    if (p.contains("eventReplayAfterSequence"))
      read.event_replay_after_sequence = p["eventReplayAfterSequence"].get<std::uint64_t>();
    if (p.contains("eventReplayThroughSequence"))
      read.event_replay_through_sequence = p["eventReplayThroughSequence"].get<std::uint64_t>();
    // The header starts without scope, and the case then sets or clears each id, so "no envelope
    // thread" really has none.
    auto header = zark::EnvelopeHeader::make(zark::MessageKind::Command, "thread.read", "");
    header.thread_id = c.header_thread;
    header.turn_id = c.header_turn;
    const auto refusal = session::thread_read_parameter_error(header, read, c.cloud);
    if (!c.refusal) {
      // gtest evaluates the streamed message only when the expectation fails, and that happens
      // only when refusal holds a value, so the dereference always has an object.
      EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal->safe_message;
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << c.name;
    // Every refusal from this function shares code, category and retryability; only the message
    // tells the checks apart.
    EXPECT_EQ(refusal->code, "INVALID_ENVELOPE") << c.name;
    EXPECT_EQ(refusal->category, zark::ErrorCategory::Validation) << c.name;
    EXPECT_FALSE(refusal->retryable) << c.name;
    EXPECT_EQ(refusal->safe_message, *c.refusal) << c.name;
  }
}

// ------------------------------------------------------------ task runs

TEST(ThreadReadTaskRuns, StateTable) {
  // One row per input: the stored status, whether the turn is live, the waits flag, the recorded
  // step phases in order, and the state the projection must give.
  struct Case {
    std::string status;
    bool live;
    bool waits;
    std::vector<std::string> phases;
    std::string state;
  };
  // Only a live "running" run looks at waits and phases. Waits gives waiting_user, a last phase of
  // waiting_approval gives that phase, and no steps gives starting. A running run that is not live
  // is interrupted. Terminal statuses ignore live and waits. Both spellings of cancel map to
  // cancelled, and anything unknown, including empty or differently cased, becomes failed.
  const std::vector<Case> cases = {
      {"running", false, false, {"starting", "running"}, "interrupted"},
      {"running", false, true, {"starting"}, "interrupted"},
      {"running", true, true, {"starting", "running"}, "waiting_user"},
      {"running", true, false, {"starting", "running", "waiting_approval"}, "waiting_approval"},
      {"running", true, false, {}, "starting"},
      {"completed", true, true, {"starting"}, "completed"},
      {"completed", false, false, {}, "completed"},
      {"cancelled", false, false, {}, "cancelled"},
      {"canceled", false, false, {}, "cancelled"},
      {"interrupted", false, false, {}, "interrupted"},
      {"failed", false, false, {}, "failed"},
      {"denied", false, false, {}, "failed"},
      {"", false, false, {}, "failed"},
      {"Completed", false, false, {}, "failed"},
  };
  for (const auto& c : cases) {
    secure_store::JournalTaskRun run;
    run.status = c.status;
    // All steps share one timestamp; only the phase names reach task_run_state.
    for (const auto& p : c.phases) run.steps.push_back({p, "2026-01-01T00:00:00Z"});
    EXPECT_EQ(session::task_run_state(run, c.live, c.waits), c.state) << c.status << " live=" << c.live;
  }
}

// The run's own status field is never set and never shown. The state member of the output comes
// from the second argument of thread_task_run.
TEST(ThreadReadTaskRuns, ProjectionTakesTheRunOverFieldForField) {
  secure_store::JournalTaskRun run;
  run.failure_code = "cloud_result_unavailable";
  run.turn_id = "tu";
  run.status = "failed";
  run.plan_only = true;
  run.steps = {{"starting", "t0"}, {"failed", "t1"}};
  // Activity members in initializer order: sequence 7, at, activityId, kind, state.
  run.activities = {{7, "t2", activity_id(1), "command", "running"}};
  run.activity_next = 7;
  const auto out = session::thread_task_run(run, "failed");
  const auto text = zark::json::to_text(out);
  ASSERT_TRUE(text);
  // Compared as text, so this pins member names, their order and the absence of unset members.
  // Reordering the serializer's fields fails here.
  EXPECT_EQ(*text,
            R"({"failureCode":"cloud_result_unavailable","turnId":"tu","state":"failed","planOnly":true,)"
            R"("steps":[{"state":"starting","at":"t0"},{"state":"failed","at":"t1"}],)"
            R"("activities":[{"sequence":7,"at":"t2","activityId":")" +
                activity_id(1) + R"(","kind":"command","state":"running"}],"activityNext":7})");
}

// ------------------------------------------------------------ replay page

class ReplayPage : public ::testing::Test {
 protected:
  // Two threads, each with one turn. "tv" belongs to "other", so tests can ask for a turn that is
  // outside the requested thread.
  void SetUp() override {
    ASSERT_TRUE(store_.insert_thread("th", std::nullopt, std::nullopt));
    ASSERT_TRUE(store_.insert_turn("tu", "th", std::nullopt));
    ASSERT_TRUE(store_.insert_thread("other", std::nullopt, std::nullopt));
    ASSERT_TRUE(store_.insert_turn("tv", "other", std::nullopt));
  }
  // Each append gets message id "m<n>" for the n-th append. In these tests the n-th appended event
  // also has sequence n, which the expected numbers below rely on.
  void append(std::string_view type, std::string_view payload, std::string_view turn = "tu") {
    ASSERT_TRUE(store_.append_event(turn, "m" + std::to_string(++counter_), type, payload));
  }

  TempDir dir_;
  // dir_ is declared before store_, so it is built first and its path exists when this initializer
  // runs. Swapping the two declarations would open a store in a directory not yet made.
  secure_store::SecureStore store_ = open_store(dir_.path, std::string(64, '1'));
  int counter_ = 0;
};

// Carries multiSelect, customInput and an option value, the members the legacy projection strips.
const std::string kQuestion =
    R"({"requestId":"q1","questionHash":"h","questions":[{"id":"a","header":"H","question":"Q?",)"
    R"("options":[{"label":"L","description":"D","value":"v"}],"multiSelect":true,"customInput":true}],)"
    R"("expiresAt":"2026-01-01T00:10:00Z","text":"Q?"})";

TEST_F(ReplayPage, KeepsClientEventsAndProjectsQuestionsForOldClients) {
  // Sequences 1 to 8 in append order. The replay keeps turn.started (2), the question (4),
  // message.delta (6) and child.interaction.resolved (8). It drops the journal user message, both
  // subagent records and thread.created.
  append("journal.user_message", R"({"planOnly":false,"text":"hi"})");
  append("turn.started", R"({"threadId":"th","turnId":"tu"})");
  append("subagent.binding", R"({"x":1})");
  append("task.question.requested", kQuestion);
  append("thread.created", R"({"threadId":"th"})");
  append("message.delta", R"({"text":"he"})");
  append("subagent.transcript", R"({"x":2})");
  append("child.interaction.resolved", R"({"childId":"c"})");

  for (const bool legacy : {false, true}) {
    // After-sequence 0 with no through bound reads from the start of the turn. The last argument
    // selects the legacy question projection.
    auto page = session::thread_event_replay_page(store_, "th", "tu", 0, std::nullopt, legacy);
    ASSERT_TRUE(page);
    std::vector<std::string> types;
    std::vector<std::uint64_t> sequences;
    for (const auto& e : page->events) {
      types.push_back(e.type);
      sequences.push_back(e.sequence);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"turn.started", "task.question.requested", "message.delta",
                                               "child.interaction.resolved"}));
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{2, 4, 6, 8}));
    EXPECT_EQ(page->events[0].message_id, "m2");
    EXPECT_FALSE(page->events[0].timestamp.empty());
    // Both cursors are 8 here because the last stored event is also the last one kept.
    EXPECT_EQ(page->next_sequence, 8u);
    EXPECT_EQ(page->high_water_sequence, 8u);
    EXPECT_FALSE(page->has_more);

    const json question = json::parse(page->events[1].payload_json);
    const auto& q = question["questions"][0];
    // For the legacy client the three optional members go; label and requestId stay.
    EXPECT_EQ(q.contains("multiSelect"), !legacy);
    EXPECT_EQ(q.contains("customInput"), !legacy);
    EXPECT_EQ(q["options"][0].contains("value"), !legacy);
    EXPECT_EQ(q["options"][0]["label"], "L");
    EXPECT_EQ(question["requestId"], "q1");
    // Only the old client's question is rewritten; everything else is the
    // stored text itself.
    if (!legacy) {
      EXPECT_EQ(page->events[1].payload_json, kQuestion);
    }
    EXPECT_EQ(page->events[0].payload_json, R"({"threadId":"th","turnId":"tu"})");
    EXPECT_EQ(page->events[3].payload_json, R"({"childId":"c"})");
  }
}

TEST_F(ReplayPage, PayloadsKeepTheirStoredTextAndOrder) {
  // Members out of byte order, nested ones too, and spaces around the value.
  const std::string approval =
      R"({"previewComplete":false,"approvalId":"a1","structuredAction":{"kind":"command","argv":["echo"]},)"
      R"("actionHash":"h","text":"caf\u00e9 \/"})";
  append("approval.requested", " " + approval + "\n");
  append("message.delta", R"({"text":"x","threadId":"th"})");
  // The legacy flag changes only question payloads, so both passes expect the same text.
  for (const bool legacy : {false, true}) {
    auto page = session::thread_event_replay_page(store_, "th", "tu", 0, std::nullopt, legacy);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->events.size(), 2u);
    EXPECT_EQ(page->events[0].payload_json, approval);
    EXPECT_EQ(page->events[1].payload_json, R"({"text":"x","threadId":"th"})");
  }
}

TEST_F(ReplayPage, QuestionWithoutOptionalMembersProjectsUnchanged) {
  const std::string plain =
      R"({"requestId":"q1","questionHash":"h","questions":[{"id":"a","header":"H","question":"Q?",)"
      R"("options":[{"label":"L","description":"D"}]}],"expiresAt":"x","text":"Q?"})";
  append("task.question.requested", plain);
  auto page = session::thread_event_replay_page(store_, "th", "tu", 0, std::nullopt, true);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  // Compared as parsed values: with none of the stripped members present, the projection leaves
  // the question's content the same.
  EXPECT_EQ(json::parse(page->events[0].payload_json), json::parse(plain));
  // Other shapes pass untouched.
  for (const char* odd : {R"({"questions":3})", R"({"questions":[1,{"options":7}]})", "[]", "5"}) {
    json v = json::parse(odd);
    session::project_legacy_question_request(v);
    EXPECT_EQ(v, json::parse(odd)) << odd;
  }
}

// Seventy user messages take sequences 1 to 70, and the completed message takes 71.
TEST_F(ReplayPage, CursorsComeFromTheStoreWhateverIsDropped) {
  for (int i = 0; i < 70; ++i) append("journal.user_message", R"({"planOnly":false,"text":"x"})");
  append("message.completed", R"({"text":"done"})");
  auto page = session::thread_event_replay_page(store_, "th", "tu", 0, std::nullopt, false);
  // The numbers show a window of 64 stored events. All of them are dropped, yet has_more is true
  // and next_sequence is 64, so a client keeps paging past a stretch with nothing to show.
  // high_water_sequence is the store's latest sequence, 71.
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_sequence, 64u);
  EXPECT_EQ(page->high_water_sequence, 71u);

  // Resuming after 64 scans 65 to 71 and keeps only 71. That is the end, so has_more turns false.
  page = session::thread_event_replay_page(store_, "th", "tu", 64, std::nullopt, false);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].sequence, 71u);
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page->next_sequence, 71u);

  // With after and through both 10 the range is empty. The high water mark is capped at the
  // through bound instead of the store's 71.
  page = session::thread_event_replay_page(store_, "th", "tu", 10, 10, false);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page->high_water_sequence, 10u);
}

TEST_F(ReplayPage, UnreadablePayloadOrForeignTurnFailsTheWholePage) {
  append("turn.started", R"({"threadId":"th","turnId":"tu"})");
  // Sequence 2 is not JSON. It is a type the replay drops, yet the page still fails, so payloads
  // are parsed before filtering.
  append("subagent.binding", "{not json");
  EXPECT_EQ(session::thread_event_replay_page(store_, "th", "tu", 0, std::nullopt, false).error(),
            session::SessionError::Store);
  // Only what the page covers is read.
  EXPECT_TRUE(session::thread_event_replay_page(store_, "th", "tu", 0, 1, false));
  // "tv" belongs to thread "other", and "missing" does not exist. Both fail as a store error, the
  // same as a corrupt payload.
  EXPECT_EQ(session::thread_event_replay_page(store_, "th", "tv", 0, std::nullopt, false).error(),
            session::SessionError::Store);
  EXPECT_EQ(session::thread_event_replay_page(store_, "th", "missing", 0, std::nullopt, false).error(),
            session::SessionError::Store);
}

// The budget is measured on the payload's own JSON: 1,044,480 bytes pass,
// one more is refused.
TEST(ThreadReadSizeGuard, LimitIsInclusive) {
  // Builds a response with one empty message and measures its JSON size as base. Padding the text
  // with target - base 'x' characters, one byte each in JSON, makes the whole encoding exactly
  // target bytes.
  zark::commands::ThreadReadResponse r;
  r.thread_id = "th";
  zark::commands::ThreadMessage m;
  m.id = "m";
  m.role = "user";
  m.created_at = "t";
  r.messages.push_back(m);
  const std::size_t base = zark::commands::to_json_bytes(r)->size();
  for (const std::size_t target : {session::kReplayResponseLimit, session::kReplayResponseLimit + 1}) {
    r.messages[0].text = std::string(target - base, 'x');
    ASSERT_EQ(zark::commands::to_json_bytes(r)->size(), target);
    // The outer result fails only when encoding fails. The inner optional is empty when the
    // response fits and holds the error when it does not.
    auto refusal = session::replay_size_refusal(r);
    ASSERT_TRUE(refusal);
    if (target == session::kReplayResponseLimit) {
      EXPECT_FALSE(refusal->has_value());
    } else {
      ASSERT_TRUE(refusal->has_value());
      EXPECT_EQ((*refusal)->code, "EVENT_REPLAY_TOO_LARGE");
      EXPECT_EQ((*refusal)->category, zark::ErrorCategory::Storage);
      EXPECT_TRUE((*refusal)->retryable);
      EXPECT_EQ((*refusal)->safe_message, "event replay page exceeds the ZARK size limit");
    }
  }
  // A lone 0xFF byte is not valid UTF-8, so the response cannot be encoded. The guard reports
  // Encode instead of a size verdict.
  r.messages[0].text = "\xFF";
  EXPECT_EQ(session::replay_size_refusal(r).error(), session::SessionError::Encode);
}

TEST(ThreadTruncate, ErrorObject) {
  const auto e = session::truncate_unsupported();
  EXPECT_EQ(e.code, "THREAD_TRUNCATE_UNSUPPORTED");
  EXPECT_EQ(e.category, zark::ErrorCategory::Runtime);
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(e.safe_message,
            "Editing saved history is unavailable in this build. The edit was not applied. You can continue the "
            "unchanged conversation, or start a new chat without its context.");
  // The error carries no diagnostic id and no details, only the fixed code, category and message.
  EXPECT_FALSE(e.local_diagnostic_id);
  EXPECT_FALSE(e.details);
}

// ------------------------------------------------------------ over the socket

// A journal as earlier sessions left it.
void seed_journal(secure_store::SecureStore& s) {
  // For tu-1 the user message is sequence 1 and turn.started is 2. Activities 1 to 21 take
  // sequences 3 to 23, message.completed is 24 and turn.completed is 25. The socket tests rely on
  // these numbers.
  ASSERT_TRUE(s.insert_thread("th-read", "Read me", std::nullopt));
  ASSERT_TRUE(s.insert_turn("tu-1", "th-read", std::nullopt));
  ASSERT_TRUE(s.append_event("tu-1", "user-1", "journal.user_message", R"({"planOnly":false,"text":"hello"})"));
  ASSERT_TRUE(s.append_event("tu-1", "ev-2", "turn.started", R"({"threadId":"th-read","turnId":"tu-1"})"));
  // Twenty-one activities: one page of 20, with activity 1 (sequence 3) left for a second page.
  for (int i = 1; i <= 21; ++i) {
    const std::string payload =
        R"({"activityId":")" + activity_id(i) + R"(","kind":"command","state":"running"})";
    ASSERT_TRUE(s.append_event("tu-1", "act-" + std::to_string(i), "task.activity", payload));
  }
  ASSERT_TRUE(s.append_event("tu-1", "ev-done", "message.completed", R"({"text":"hi there"})"));
  ASSERT_TRUE(s.append_event("tu-1", "ev-end", "turn.completed",
                             R"({"threadId":"th-read","turnId":"tu-1","outcome":"completed","fileChanges":[]})"));
  ASSERT_TRUE(s.set_turn_status("tu-1", "completed"));

  // Twenty and twenty-one runs: ids sort as they were made.
  for (const auto& [thread, runs] : {std::pair<std::string, int>{"th-20", 20}, {"th-21", 21}}) {
    ASSERT_TRUE(s.insert_thread(thread, std::nullopt, std::nullopt));
    for (int i = 0; i < runs; ++i) {
      // "run-%02d" needs at most 7 bytes with its terminator for i below 21.
      char id[16];
      std::snprintf(id, sizeof id, "run-%02d", i);
      ASSERT_TRUE(s.insert_turn(thread + "-" + id, thread, std::nullopt));
    }
  }

  // More than one frame of messages.
  ASSERT_TRUE(s.insert_thread("th-big", std::nullopt, std::nullopt));
  ASSERT_TRUE(s.insert_turn("tu-big", "th-big", std::nullopt));
  for (int i = 0; i < 3; ++i) {
    // Three messages of 400,000 bytes each, so any read that returns this thread's messages
    // exceeds one frame.
    const std::string payload = R"({"text":")" + std::string(400'000, 'a' + i) + R"("})";
    ASSERT_TRUE(s.append_event("tu-big", "big-" + std::to_string(i), "message.completed", payload));
  }
  ASSERT_TRUE(s.set_turn_status("tu-big", "completed"));

  // A pending revert that cannot be settled here: no runtime history exists.
  ASSERT_TRUE(s.insert_thread("th-revert", std::nullopt, "0191e4a2-7c3b-7d2e-9f10-aaaaaaaaaaaa"));
  ASSERT_TRUE(s.insert_turn("tu-r1", "th-revert", std::nullopt));
  ASSERT_TRUE(s.set_turn_upstream_mapping("tu-r1", "0191e4a2-7c3b-7d2e-9f10-aaaaaaaaaaaa", "rt-1"));
  ASSERT_TRUE(s.append_event("tu-r1", "user-r1", "journal.user_message", R"({"planOnly":false,"text":"a"})"));
  ASSERT_TRUE(s.set_turn_status("tu-r1", "completed"));
  secure_store::PendingRevert intent;
  intent.thread_id = "th-revert";
  intent.message_id = "user-r1";
  intent.local_turn_id = "tu-r1";
  intent.upstream_thread_id = "0191e4a2-7c3b-7d2e-9f10-aaaaaaaaaaaa";
  intent.upstream_turn_id = "rt-1";
  intent.runtime_session_id = "gone";
  intent.generation = "g1";
  ASSERT_TRUE(s.begin_pending_revert(intent));
}

class ReadOverSocket : public ::testing::Test {
 protected:
  // Starts a host whose store is seeded before it runs, then performs the handshake. A cloud host
  // gets a session id in client.hello, a local host an empty one. The reply's sessionId is kept
  // for every later command.
  void start(bool cloud, std::string version = "1.1") {
    const std::string key = cloud ? cloud_key() : HostProcess::key();
    host_.emplace(std::vector<std::string>{}, std::vector<std::string>{},
                  [key](const std::filesystem::path& data) {
                    auto s = open_store(data, key);
                    seed_journal(s);
                  },
                  true, cloud);
    ASSERT_TRUE(host_->ready());
    client_ = std::make_unique<FramedClient>(host_->socket());
    const std::string hello_sid = cloud ? "0191e4a2-7c3b-7d2e-9f10-123456789abc" : "";
    ASSERT_TRUE(client_->send_frame(command_body(
        "client.hello", "h1",
        R"({"supportedVersions":[")" + version +
            R"("],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})",
        hello_sid)));
    json r = next();
    ASSERT_EQ(r["type"], "client.hello");
    sid_ = r["payload"]["sessionId"];
    // The host sends these three frames in this order right after the hello reply. Reading them
    // here means the next frame after each command is its reply.
    for (const char* type : {"host.hello", "session.ready", "runtime.status"}) ASSERT_EQ(next()["type"], type);
  }
  void TearDown() override {
    if (host_) host_->stop();
  }

  json next() {
    auto body = client_->read_frame();
    EXPECT_TRUE(body.has_value());
    return body ? json::parse(*body) : json();
  }
  // Assumes the very next frame answers this command. Any event arriving in between fails the
  // correlationId check. Ids run m1, m2, and so on.
  json call(std::string_view type, const json& payload, const std::string& scope = "") {
    const std::string id = "m" + std::to_string(++counter_);
    EXPECT_TRUE(client_->send_frame(command_body(type, id, payload.dump(), sid_, scope)));
    json r = next();
    EXPECT_EQ(r["correlationId"], id);
    return r;
  }
  // A fragment starting with a comma: command_body splices it into the envelope to set its
  // threadId and turnId.
  static std::string scope(std::string_view thread, std::string_view turn) {
    return R"(,"threadId":")" + std::string(thread) + R"(","turnId":")" + std::string(turn) + "\"";
  }
  // Output is cut to 400 characters because some replies here exceed a megabyte.
  void expect_error(const json& r, std::string_view code, std::string_view message) {
    EXPECT_EQ(r["type"], "error") << r.dump().substr(0, 400);
    EXPECT_EQ(r["payload"]["code"], code) << r.dump().substr(0, 400);
    EXPECT_EQ(r["payload"]["safeMessage"], message) << r.dump().substr(0, 400);
  }

  std::optional<HostProcess> host_;
  std::unique_ptr<FramedClient> client_;
  std::string sid_;
  int counter_ = 0;
};

TEST_F(ReadOverSocket, LocalReadsAndRefusals) {
  start(false);

  json r = call("thread.read", {{"threadId", "th-read"}});
  ASSERT_EQ(r["type"], "thread.read") << r.dump();
  json p = r["payload"];
  EXPECT_EQ(p["threadId"], "th-read");
  EXPECT_EQ(p["title"], "Read me");
  EXPECT_FALSE(p.contains("recoveryRequired"));
  EXPECT_FALSE(p.contains("approvalRules"));
  EXPECT_FALSE(p.contains("pendingApprovals"));
  EXPECT_FALSE(p.contains("eventReplay"));
  // Only the user message and message.completed count as messages; turn and activity events do
  // not.
  ASSERT_EQ(p["messages"].size(), 2u);
  EXPECT_EQ(p["messages"][0]["id"], "user-1");
  EXPECT_EQ(p["messages"][0]["role"], "user");
  EXPECT_EQ(p["messages"][0]["text"], "hello");
  EXPECT_EQ(p["messages"][1]["text"], "hi there");
  EXPECT_EQ(p["taskRun"]["turnId"], "tu-1");
  EXPECT_EQ(p["taskRun"]["state"], "completed");
  // The task run carries 20 of the 21 activities.
  EXPECT_EQ(p["taskRun"]["activities"].size(), 20u);

  r = call("thread.read", {{"threadId", "th-read"}, {"taskHistoryOnly", true}});
  p = r["payload"];
  ASSERT_TRUE(p.contains("messages"));
  EXPECT_TRUE(p["messages"].empty());
  EXPECT_EQ(p["taskRun"]["turnId"], "tu-1");
  ASSERT_EQ(p["taskRuns"].size(), 1u);
  // With a single run there is no older page, so no cursor.
  EXPECT_FALSE(p.contains("taskHistoryNext"));

  // Activities come newest first. The first is activity 21 at sequence 23, and the cursor is the
  // sequence of the 20th item, activity 2 at sequence 4. Asking before 4 leaves only activity 1,
  // at sequence 3, with no further cursor.
  r = call("thread.read", {{"threadId", "th-read"}, {"taskActivityTurnId", "tu-1"}});
  p = r["payload"];
  EXPECT_TRUE(p["messages"].empty());
  EXPECT_FALSE(p.contains("taskRun"));
  EXPECT_EQ(p["taskActivityTurnId"], "tu-1");
  ASSERT_EQ(p["taskActivities"].size(), 20u);
  EXPECT_EQ(p["taskActivities"][0]["activityId"], activity_id(21));
  EXPECT_EQ(p["taskActivities"][0]["sequence"], 23);
  EXPECT_EQ(p["taskActivityNext"], p["taskActivities"][19]["sequence"]);
  r = call("thread.read", {{"threadId", "th-read"}, {"taskActivityTurnId", "tu-1"}, {"taskActivityBefore", 4}});
  p = r["payload"];
  ASSERT_EQ(p["taskActivities"].size(), 1u);
  EXPECT_EQ(p["taskActivities"][0]["activityId"], activity_id(1));
  EXPECT_FALSE(p.contains("taskActivityNext"));

  // Twenty older runs fit one page; twenty-one give a cursor at the 20th.
  r = call("thread.read", {{"threadId", "th-20"}, {"taskHistoryOnly", true}});
  EXPECT_EQ(r["payload"]["taskRuns"].size(), 20u);
  EXPECT_FALSE(r["payload"].contains("taskHistoryNext"));
  EXPECT_EQ(r["payload"]["taskRuns"][0]["state"], "interrupted");
  r = call("thread.read", {{"threadId", "th-21"}, {"taskHistoryOnly", true}});
  ASSERT_EQ(r["payload"]["taskRuns"].size(), 20u);
  EXPECT_EQ(r["payload"]["taskRuns"][0]["turnId"], "th-21-run-20");
  EXPECT_EQ(r["payload"]["taskHistoryNext"], "th-21-run-01");
  EXPECT_EQ(r["payload"]["taskRuns"][19]["turnId"], "th-21-run-01");
  r = call("thread.read", {{"threadId", "th-21"}, {"taskHistoryOnly", true}, {"taskHistoryBefore", "th-21-run-01"}});
  ASSERT_EQ(r["payload"]["taskRuns"].size(), 1u);
  EXPECT_EQ(r["payload"]["taskRuns"][0]["turnId"], "th-21-run-00");

  // Refusals.
  const std::string t129(129, 't');
  // The same refusals as in process, now over the socket on a local host. Replay is unavailable
  // even with a matching envelope scope.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"threadId", "th-read"}, {"taskActivityTurnId", "tu-1"}, {"taskActivityBefore", 0}},
       "invalid task history cursor"},
      {{{"threadId", "th-read"}, {"taskActivityBefore", 3}}, "invalid task history cursor"},
      {{{"threadId", "th-read"}, {"taskHistoryBefore", t129}}, "invalid task history cursor"},
      {{{"threadId", "th-read"}, {"eventReplayAfterSequence", 0}}, "event replay is unavailable"},
      {{{"threadId", "th-read"}, {"eventReplayTurnId", "tu-1"}, {"eventReplayAfterSequence", 0}},
       "event replay is unavailable"},
  };
  for (const auto& [payload, message] : refused) {
    expect_error(call("thread.read", payload, scope("th-read", "tu-1")), "INVALID_ENVELOPE", message);
  }
  r = call("thread.read", {{"threadId", "nope"}});
  expect_error(r, "THREAD_NOT_FOUND", "thread was not found");
  // A missing thread is reported under the storage category.
  EXPECT_EQ(r["payload"]["category"], "storage");
  // No cloud desktop, no manifest.
  r = call("thread.read", {{"threadId", "th-read"}, {"outputManifestTurnId", "tu-1"}}, scope("th-read", "tu-1"));
  expect_error(r, "OUTPUT_MANIFEST_UNAVAILABLE", "the requested cloud output manifest is unavailable");

  // A pending revert that cannot be settled keeps the thread in recovery.
  r = call("thread.read", {{"threadId", "th-revert"}});
  ASSERT_EQ(r["type"], "thread.read") << r.dump();
  EXPECT_EQ(r["payload"]["recoveryRequired"], true);
  EXPECT_EQ(r["payload"]["messages"].size(), 1u);

  // Editing history is refused whatever the request names.
  for (const json& payload : {json{{"threadId", "th-read"}, {"fromMessageId", "user-1"}},
                              json{{"threadId", "nope"}, {"fromMessageId", "nope"}}}) {
    r = call("thread.truncate", payload);
    expect_error(r, "THREAD_TRUNCATE_UNSUPPORTED",
                 "Editing saved history is unavailable in this build. The edit was not applied. You can continue "
                 "the unchanged conversation, or start a new chat without its context.");
    EXPECT_EQ(r["payload"]["category"], "runtime");
    EXPECT_EQ(r["payload"]["retryable"], false);
  }
  r = call("thread.read", {{"threadId", "th-read"}});
  EXPECT_EQ(r["payload"]["messages"].size(), 2u);

  // A chat larger than one frame is refused, and the session serves on.
  r = call("thread.read", {{"threadId", "th-big"}});
  expect_error(r, "THREAD_READ_TOO_LARGE", "thread read exceeds the ZARK size limit");
  EXPECT_EQ(r["payload"]["category"], "storage");
  EXPECT_EQ(r["payload"]["retryable"], false);
  r = call("thread.read", {{"threadId", "th-big"}, {"taskHistoryOnly", true}});
  EXPECT_EQ(r["type"], "thread.read");
  r = call("health.check", json::object());
  EXPECT_EQ(r["payload"]["handshakeComplete"], true);
}

// Cloud replay of tu-1 returns 24 of the 25 stored events. Only the user message at sequence 1 is
// left out, so the first event is ev-2 at 2 and the last is ev-end at 25, with activities
// included. The same reply still carries both messages.
TEST_F(ReadOverSocket, CloudReplay) {
  start(true);
  const std::string sc = scope("th-read", "tu-1");

  json r = call("thread.read", {{"threadId", "th-read"}, {"eventReplayTurnId", "tu-1"}, {"eventReplayAfterSequence", 0}},
                sc);
  ASSERT_EQ(r["type"], "thread.read") << r.dump();
  json replay = r["payload"]["eventReplay"];
  ASSERT_EQ(replay["events"].size(), 24u);
  EXPECT_EQ(replay["events"][0]["messageId"], "ev-2");
  EXPECT_EQ(replay["events"][0]["type"], "turn.started");
  EXPECT_EQ(replay["events"][0]["sequence"], 2);
  EXPECT_EQ(replay["events"][0]["payload"]["turnId"], "tu-1");
  EXPECT_EQ(replay["events"][23]["messageId"], "ev-end");
  EXPECT_EQ(replay["events"][23]["sequence"], 25);
  for (const auto& e : replay["events"]) EXPECT_NE(e["type"], "journal.user_message");
  EXPECT_EQ(replay["nextSequence"], 25);
  EXPECT_EQ(replay["highWaterSequence"], 25);
  EXPECT_EQ(replay["hasMore"], false);
  EXPECT_EQ(r["payload"]["messages"].size(), 2u);

  // With both bounds at 7 the page is empty and the high water mark is 7, not 25.
  r = call("thread.read",
           {{"threadId", "th-read"},
            {"eventReplayTurnId", "tu-1"},
            {"eventReplayAfterSequence", 7},
            {"eventReplayThroughSequence", 7}},
           sc);
  EXPECT_TRUE(r["payload"]["eventReplay"]["events"].empty());
  EXPECT_EQ(r["payload"]["eventReplay"]["highWaterSequence"], 7);

  r = call("thread.read",
           {{"threadId", "th-read"},
            {"eventReplayTurnId", "tu-1"},
            {"eventReplayAfterSequence", 7},
            {"eventReplayThroughSequence", 6}},
           sc);
  expect_error(r, "INVALID_ENVELOPE", "invalid event replay cursor");
  r = call("thread.read", {{"threadId", "th-read"}, {"eventReplayTurnId", "tu-1"}, {"eventReplayAfterSequence", 0}},
           scope("th-read", "tu-other"));
  expect_error(r, "INVALID_ENVELOPE", "event replay scope does not match the request");

  // A replay read is measured: a chat over the budget is refused.
  r = call("thread.read", {{"threadId", "th-big"}, {"eventReplayTurnId", "tu-big"}, {"eventReplayAfterSequence", 3}},
           scope("th-big", "tu-big"));
  expect_error(r, "EVENT_REPLAY_TOO_LARGE", "event replay page exceeds the ZARK size limit");
  EXPECT_EQ(r["payload"]["retryable"], true);

  // The manifest of a thread in recovery is unavailable.
  r = call("thread.read", {{"threadId", "th-revert"}, {"outputManifestTurnId", "tu-r1"}}, scope("th-revert", "tu-r1"));
  expect_error(r, "OUTPUT_MANIFEST_UNAVAILABLE", "the requested cloud output manifest is unavailable");

  // A replay of another thread's turn is a journal refusal: the session ends.
  EXPECT_TRUE(client_->send_frame(command_body(
      "thread.read", "foreign",
      json{{"threadId", "th-read"}, {"eventReplayTurnId", "tu-big"}, {"eventReplayAfterSequence", 0}}.dump(), sid_,
      scope("th-read", "tu-big"))));
  EXPECT_TRUE(client_->closed_by_host());
}

// ------------------------------------------------------------ after a turn

// A client of a host whose mock runtime has one live turn in a new thread.
class TurnClient : public ZarkSession {
 public:
  // The cloud host gets a session id in the handshake; the local one gets an empty id.
  TurnClient(HostProcess& host, std::string session_id)
      : ZarkSession(host.socket(), {.session_id = std::move(session_id), .id_prefix = "c"}) {}
  // Starts a turn and waits for its first three events: the mock's turn
  // then waits on its approval.
  void start_turn(const std::string& input) {
    // thread.create's reply is followed by a thread.created event, which is read here so that
    // turn.create's reply comes next.
    json r = call("thread.create", json::object());
    thread_id = r["payload"].value("threadId", "");
    EXPECT_EQ(next()["type"], "thread.created");
    r = call("turn.create", {{"threadId", thread_id}, {"input", input}});
    ASSERT_EQ(r["type"], "turn.create") << r.dump();
    turn_id = r["payload"].value("turnId", "");
    // Takes exactly three events. The mock's turn then blocks on its approval and sends nothing
    // more unasked, which keeps later call replies in step.
    while (events.size() < 3) {
      json e = next();
      ASSERT_FALSE(e.is_null());
      events.push_back(e);
    }
    ASSERT_EQ(events[0]["type"], "turn.started");
    ASSERT_EQ(events[1]["type"], "message.delta");
    ASSERT_EQ(events[2]["type"], "approval.requested");
  }

  std::string thread_id, turn_id;
};

TEST(ReadAfterTurn, LocalHost) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  TurnClient c(host, "");
  ASSERT_NO_FATAL_FAILURE(c.start_turn("Read this back"));
  const std::string& th = c.thread_id;

  json r = c.call("thread.read", {{"threadId", th}});
  ASSERT_EQ(r["type"], "thread.read") << r.dump();
  json p = r["payload"];
  // The turn has only streamed a delta so far, so the user message is the only message, and it is
  // tied to the turn.
  ASSERT_EQ(p["messages"].size(), 1u);
  EXPECT_EQ(p["messages"][0]["role"], "user");
  EXPECT_EQ(p["messages"][0]["text"], "Read this back");
  EXPECT_EQ(p["messages"][0]["turnId"], c.turn_id);
  const std::string user_message = p["messages"][0]["id"];
  EXPECT_EQ(p["taskRun"]["turnId"], c.turn_id);
  // The mock's turn waits on its approval, which the read shows.
  EXPECT_EQ(p["taskRun"]["state"], "approval");
  ASSERT_EQ(p["pendingApprovals"].size(), 1u);
  EXPECT_EQ(p["pendingApprovals"][0]["structuredAction"]["argv"], json::array({"echo", "ok"}));
  EXPECT_FALSE(p.contains("recoveryRequired"));
  // The thread's title is the first input.
  EXPECT_EQ(p["title"], "Read this back");

  r = c.call("thread.read", {{"threadId", th}, {"taskHistoryOnly", true}});
  EXPECT_TRUE(r["payload"]["messages"].empty());
  EXPECT_EQ(r["payload"]["taskRun"]["turnId"], c.turn_id);
  EXPECT_EQ(r["payload"]["taskRuns"].size(), 1u);
  r = c.call("thread.read", {{"threadId", th}, {"taskActivityTurnId", c.turn_id}});
  EXPECT_FALSE(r["payload"].contains("taskRun"));
  EXPECT_EQ(r["payload"]["taskActivityTurnId"], c.turn_id);

  // A local host gives the same cursor refusals for a live turn as for the seeded journal.
  for (const json& bad : {json{{"threadId", th}, {"taskActivityTurnId", c.turn_id}, {"taskActivityBefore", 0}},
                          json{{"threadId", th}, {"taskActivityBefore", 2}},
                          json{{"threadId", th}, {"taskHistoryBefore", std::string(129, 'x')}}}) {
    r = c.call("thread.read", bad);
    EXPECT_EQ(r["payload"]["safeMessage"], "invalid task history cursor") << bad.dump();
  }
  const std::string sc = R"(,"threadId":")" + th + R"(","turnId":")" + c.turn_id + "\"";
  // Replay is unavailable on a local host even with a matching scope, and so is a bare through
  // bound.
  for (const json& replay : {json{{"threadId", th}, {"eventReplayTurnId", c.turn_id}, {"eventReplayAfterSequence", 0}},
                             json{{"threadId", th}, {"eventReplayThroughSequence", 2}}}) {
    r = c.call("thread.read", replay, sc);
    EXPECT_EQ(r["payload"]["safeMessage"], "event replay is unavailable") << replay.dump();
  }

  // Refused both for the real user message id and for an unknown one.
  for (const std::string& message : {user_message, std::string("no-such-message")}) {
    r = c.call("thread.truncate", {{"threadId", th}, {"fromMessageId", message}});
    EXPECT_EQ(r["payload"]["code"], "THREAD_TRUNCATE_UNSUPPORTED");
  }
  // The turn runs on and the journal is unchanged.
  r = c.call("turn.create", {{"threadId", th}, {"input", "again"}});
  EXPECT_EQ(r["payload"]["code"], "TASK_BUSY");
  r = c.call("thread.read", {{"threadId", th}});
  EXPECT_EQ(r["payload"]["messages"].size(), 1u);
  EXPECT_EQ(r["payload"]["taskRun"]["state"], "approval");
}

TEST(ReadAfterTurn, CloudReplayMatchesWhatWasSent) {
  // The final true makes this a cloud host, as in ReadOverSocket::start; the other arguments stay
  // at their defaults.
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  TurnClient c(host, "0191e4a2-7c3b-7d2e-9f10-123456789abc");
  ASSERT_NO_FATAL_FAILURE(c.start_turn("Replay me"));
  const std::string sc = R"(,"threadId":")" + c.thread_id + R"(","turnId":")" + c.turn_id + "\"";

  json r = c.call("thread.read",
                  {{"threadId", c.thread_id}, {"eventReplayTurnId", c.turn_id}, {"eventReplayAfterSequence", 0}}, sc);
  ASSERT_EQ(r["type"], "thread.read") << r.dump();
  const json replay = r["payload"]["eventReplay"];
  ASSERT_GE(replay["events"].size(), 2u);
  // The replay's first two events must equal the live turn.started and message.delta in id,
  // sequence, type and payload. The first is sequence 2 because the user message holds 1.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replay["events"][i]["messageId"], c.events[i]["messageId"]);
    EXPECT_EQ(replay["events"][i]["sequence"], c.events[i]["sequence"]);
    EXPECT_EQ(replay["events"][i]["type"], c.events[i]["type"]);
    EXPECT_EQ(replay["events"][i]["payload"], c.events[i]["payload"]);
  }
  EXPECT_EQ(replay["events"][0]["sequence"], 2);
  for (const auto& e : replay["events"]) EXPECT_NE(e["type"], "journal.user_message");
  EXPECT_EQ(replay["hasMore"], false);

  // An empty range (2 to 2) passes. A through bound before the after bound is refused, and so is
  // an envelope naming another turn.
  r = c.call("thread.read",
             {{"threadId", c.thread_id},
              {"eventReplayTurnId", c.turn_id},
              {"eventReplayAfterSequence", 2},
              {"eventReplayThroughSequence", 2}},
             sc);
  EXPECT_TRUE(r["payload"]["eventReplay"]["events"].empty());
  r = c.call("thread.read",
             {{"threadId", c.thread_id},
              {"eventReplayTurnId", c.turn_id},
              {"eventReplayAfterSequence", 2},
              {"eventReplayThroughSequence", 1}},
             sc);
  EXPECT_EQ(r["payload"]["safeMessage"], "invalid event replay cursor");
  r = c.call("thread.read",
             {{"threadId", c.thread_id}, {"eventReplayTurnId", c.turn_id}, {"eventReplayAfterSequence", 0}},
             R"(,"threadId":")" + c.thread_id + R"(","turnId":"another-turn")");
  EXPECT_EQ(r["payload"]["safeMessage"], "event replay scope does not match the request");
}

// A client that compares or hashes what it was sent must find the same text
// in a replay: every payload comes back member for member, in its order.
TEST(ReadAfterTurn, CloudReplayCarriesEachPayloadAsItWasSent) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  ZarkSession c(host.socket(), {.session_id = "0191e4a2-7c3b-7d2e-9f10-123456789abd", .id_prefix = "c",
                                .keep_frames = true});
  const std::string thread = c.new_thread();
  json r = c.call("turn.create", {{"threadId", thread}, {"input", "Replay me"}});
  const std::string turn = r["payload"].value("turnId", "");
  ASSERT_FALSE(turn.empty()) << r.dump();
  bool asked = false;
  // Reads at most ten frames until the approval request; keep_frames stores each raw frame body.
  for (int i = 0; i < 10 && !asked; ++i) asked = c.next()["type"] == "approval.requested";
  ASSERT_TRUE(asked);

  // The live events of the turn, by message id, as written on the wire.
  std::map<std::string, std::string> live;
  // ordered_json keeps members in wire order, so each dump reproduces the live payload text. Only
  // events of this turn are kept, keyed by message id.
  for (const std::string& frame : c.frames) {
    const auto e = nlohmann::ordered_json::parse(frame);
    if (e["kind"] == "event" && e.value("turnId", "") == turn) live[e["messageId"]] = e["payload"].dump();
  }
  r = c.call("thread.read", {{"threadId", thread}, {"eventReplayTurnId", turn}, {"eventReplayAfterSequence", 0}},
             R"(,"threadId":")" + thread + R"(","turnId":")" + turn + "\"");
  ASSERT_EQ(r["type"], "thread.read") << r.dump();
  // The last kept frame is the raw thread.read reply, parsed in order so its payloads compare as
  // text with the live ones.
  const auto read = nlohmann::ordered_json::parse(c.frames.back());
  std::vector<std::string> types;
  for (const auto& e : read["payload"]["eventReplay"]["events"]) {
    types.push_back(e["type"]);
    ASSERT_TRUE(live.contains(e["messageId"])) << e.dump();
    EXPECT_EQ(e["payload"].dump(), live[e["messageId"]]) << e["type"];
  }
  // The replay holds exactly the turn's three live events, in their live order.
  EXPECT_EQ(types, (std::vector<std::string>{"turn.started", "message.delta", "approval.requested"}));
}

}  // namespace
