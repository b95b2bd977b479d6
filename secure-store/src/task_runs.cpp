// The task-run projection: what the client shows of each turn in which the
// runtime did work, built on demand from the turn row and its events.
#include <algorithm>
#include <array>

#include "task_activity.hpp"
#include "zark/json.hpp"

namespace secure_store {

namespace {

// The limit of task_runs_before is clamped to 1..21, so a limit of 0 gives one run and 100 gives
// 21.
constexpr std::size_t kMaxTaskRunsPerPage = 21;

}  // namespace

namespace task_activity {

namespace {

// Only these codes reach the record. failure_code_of gives no code for any other.
constexpr std::array<std::string_view, 12> kFailureCodes = {
    "model_auth",    "model_rate",    "model_tools",   "model_policy",   "model_vision",     "model_budget",
    "model_missing", "model_context", "model_content", "model_response", "unclean_shutdown", "model_unavailable"};

// The lifecycle phase an event moves its turn into.
std::string_view phase_of(std::string_view event_type, std::string_view status) {
  // An answered approval or question returns the turn to working, the same phase as its start.
  if (event_type == "turn.started" || event_type == "approval.resolved" || event_type == "task.question.answered")
    return "working";
  if (event_type == "approval.requested") return "approval";
  if (event_type == "task.question.requested") return "waiting_user";
  if (event_type == "turn.completed") {
    if (status == "completed") return "completed";
    // Both spellings and an interruption map to one client phase.
    if (status == "cancelled" || status == "canceled" || status == "interrupted") return "cancelled";
    // A turn that says it completed but was not recorded as such did not
    // finish cleanly.
    return "failed";
  }
  // Any type not named above falls here. lifecycle_steps selects only the seven lifecycle types,
  // so in practice this is "turn.failed".
  return "failed";  // "turn.failed"
}

// The "planOnly" flag of the turn's first user message.
StoreResult<bool> plan_only_flag(const SecureStore::Impl& impl, detail::Connection& c, std::string_view turn_id) {
  // Only the earliest user message by sequence is read. No such message, or a payload that is not
  // a JSON object, gives false. A payload that fails to open gives Decrypt.
  auto query = c.prepare(
      "SELECT payload_enc FROM events WHERE turn_id = ?1 AND type = "
      "'journal.user_message' ORDER BY sequence ASC LIMIT 1");
  if (!query) return query.error();
  query->bind_text(1, turn_id);
  auto row = query->step();
  if (!row) return row.error();
  if (!*row) return false;
  auto sealed = query->stored_blob(0);
  if (!sealed) return StoreError::Database;
  auto opened = detail::open_string(impl.key, *sealed);
  if (!opened) return StoreError::Decrypt;
  auto doc = zark::json::parse(*opened);
  if (!doc || !doc->is_object()) return false;
  const zark::json::Node* flag = doc->find("planOnly");
  return flag != nullptr && flag->kind == zark::json::Kind::Bool && flag->boolean();
}

// ("starting", creation time), then one step per change of phase over the
// turn's newest lifecycle events, oldest first.
StoreResult<std::vector<JournalTaskRunStep>> lifecycle_steps(detail::Connection& c, std::string_view turn_id,
                                                             std::string_view status, const std::string& created_at) {
  // The query reads newest first and keeps at most 31 events. On a longer turn the earliest
  // transitions drop out, but "starting" always comes first.
  auto query = c.prepare(
      "SELECT type, created_at FROM events WHERE turn_id = ?1\n"
      "             AND type IN ('turn.started', 'approval.requested', 'approval.resolved', "
      "'task.question.requested', 'task.question.answered', 'turn.completed', 'turn.failed')\n"
      "             ORDER BY sequence DESC LIMIT 31");
  if (!query) return query.error();
  query->bind_text(1, turn_id);
  struct Event {
    std::string type;
    std::string at;
  };
  std::vector<Event> newest_first;
  newest_first.reserve(31);
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    if (!*row) break;
    auto type = query->stored_text(0);
    auto at = query->stored_text(1);
    if (!type || !at) return StoreError::Database;
    newest_first.push_back(Event{std::move(*type), std::move(*at)});
  }

  std::vector<JournalTaskRunStep> steps;
  steps.reserve(newest_first.size() + 1);
  // The turn's own creation time dates the first step, not any event.
  steps.push_back(JournalTaskRunStep{"starting", created_at});
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    const std::string_view phase = phase_of(it->type, status);
    // A repeated phase keeps the time it was first entered.
    if (phase == steps.back().phase) continue;
    // Each event is visited once, so its time can be moved out.
    steps.push_back(JournalTaskRunStep{std::string(phase), std::move(it->at)});
  }
  return steps;
}

// The known code of the turn's newest failure, for a failed turn only.
StoreResult<std::optional<std::string>> failure_code_of(const SecureStore::Impl& impl, detail::Connection& c,
                                                        std::string_view turn_id, std::string_view status) {
  // Only the newest "turn.failed" event counts. A turn without one has no code.
  auto query = c.prepare(
      "SELECT payload_enc FROM events WHERE turn_id = ?1 AND type = 'turn.failed' "
      "ORDER BY sequence DESC LIMIT 1");
  if (!query) return query.error();
  query->bind_text(1, turn_id);
  auto row = query->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  auto sealed = query->stored_blob(0);
  if (!sealed) return StoreError::Database;
  // The payload is checked for presence before the status. So a failed event with no blob is
  // Database whatever the status, and only a turn stored as "failed" is opened.
  if (status != "failed") return std::optional<std::string>();
  auto opened = detail::open_string(impl.key, *sealed);
  if (!opened) return StoreError::Decrypt;
  auto code = json_string_field(*opened, "code");
  // A missing code or an unknown one gives none rather than an error.
  if (!code || std::find(kFailureCodes.begin(), kFailureCodes.end(), *code) == kFailureCodes.end())
    return std::optional<std::string>();
  return code;
}

}  // namespace

// Four reads on the caller's connection, under the caller's lock, in this order. The first that
// fails returns its error, and no partial run is built.
StoreResult<JournalTaskRun> project_task_run(const SecureStore::Impl& impl, detail::Connection& connection,
                                             std::string turn_id, std::string status, std::string created_at) {
  auto plan_only = plan_only_flag(impl, connection, turn_id);
  if (!plan_only) return plan_only.error();
  auto steps = lifecycle_steps(connection, turn_id, status, created_at);
  if (!steps) return steps.error();
  auto failure_code = failure_code_of(impl, connection, turn_id, status);
  if (!failure_code) return failure_code.error();
  auto activities = task_activity_rows(impl, connection, turn_id, std::nullopt);
  if (!activities) return activities.error();

  std::optional<std::uint64_t> activity_next;
  // activity_next is the sequence of the oldest row kept. task_activities_before treats it as an
  // exclusive bound, so the dropped row leads the next page.
  if (activities->size() == kTaskActivityPageRows) {
    // The extra row only says that older ones exist; the next page starts
    // below the oldest row shown.
    activities->pop_back();
    activity_next = activities->back().sequence;
  }
  return JournalTaskRun{std::move(*failure_code), std::move(turn_id),     std::move(status), std::move(created_at),
                        std::move(*steps),        std::move(*activities), *plan_only,        activity_next};
}

}  // namespace task_activity

StoreResult<std::vector<JournalTaskRun>> SecureStore::task_runs_before(std::string_view thread_id,
                                                                       std::optional<std::string_view> cursor_turn_id,
                                                                       std::size_t limit) const {
  // The clamp is done in size_t before narrowing, so a huge limit still becomes 21.
  const auto effective_limit = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, kMaxTaskRunsPerPage));
  return impl_->locked([&](detail::Connection& c) -> StoreResult<std::vector<JournalTaskRun>> {
    // A cursor that names no turn of this thread compares as unknown against
    // every row, so its page is empty.
    auto query = c.prepare(
        "SELECT id, status, created_at FROM turns WHERE thread_id = ?1 AND\n"
        "             (status = 'running' OR EXISTS (SELECT 1 FROM events WHERE turn_id = turns.id\n"
        "              AND type IN ('turn.started', 'turn.completed', 'turn.failed')))\n"
        "             AND (?2 IS NULL OR (created_at, id) <\n"
        "                (SELECT created_at, id FROM turns WHERE id = ?2 AND thread_id = ?1))\n"
        "             ORDER BY created_at DESC, id DESC LIMIT ?3");
    // Only turns that are running, or that have a started, completed or failed event, are listed,
    // newest first with ties broken by id. The cursor's (created_at, id) is compared strictly, so
    // the cursor's own turn is left out and the page continues after it.
    if (!query) return query.error();
    query->bind_text(1, thread_id);
    if (cursor_turn_id)
      query->bind_text(2, *cursor_turn_id);
    else
      query->bind_null(2);
    // The clamped limit, already within 1..21.
    query->bind_int64(3, effective_limit);

    struct TurnRow {
      std::string id;
      std::string status;
      std::string created_at;
    };
    // All turn rows are read to the end before any projection runs its own statements on the same
    // connection.
    std::vector<TurnRow> turns;
    turns.reserve(static_cast<std::size_t>(effective_limit));
    for (;;) {
      auto row = query->step();
      if (!row) return row.error();
      if (!*row) break;
      auto id = query->stored_text(0);
      auto status = query->stored_text(1);
      auto created_at = query->stored_text(2);
      if (!id || !status || !created_at) return StoreError::Database;
      turns.push_back(TurnRow{std::move(*id), std::move(*status), std::move(*created_at)});
    }

    std::vector<JournalTaskRun> runs;
    runs.reserve(turns.size());
    for (auto& turn : turns) {
      auto run = task_activity::project_task_run(*impl_, c, std::move(turn.id), std::move(turn.status),
                                                 std::move(turn.created_at));
      // One turn that fails to project fails the whole page.
      if (!run) return run.error();
      runs.push_back(std::move(*run));
    }
    return runs;
  });
}

// Takes the store mutex itself through task_runs_before, so it is for callers not already holding
// it. The result is the newest turn with runtime work, or none.
StoreResult<std::optional<JournalTaskRun>> SecureStore::latest_task_run(std::string_view thread_id) const {
  auto runs = task_runs_before(thread_id, std::nullopt, 1);
  if (!runs) return runs.error();
  if (runs->empty()) return std::optional<JournalTaskRun>();
  return std::optional<JournalTaskRun>(std::move(runs->front()));
}

}  // namespace secure_store
