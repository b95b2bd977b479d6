// "thread.read": a thread's messages, task runs, activities and a replay page
// of one turn's journalled events; and "thread.truncate", which is refused.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "async_util.hpp"
#include "session.hpp"
#include "zark/json.hpp"

namespace zc = zark::commands;
namespace ze = zark::events;

namespace session {

namespace {

// The limit is inclusive, so a 128-byte id passes.
constexpr std::size_t kMaxIdBytes = 128;
// Pages show 20 rows and ask for one more to know whether another page exists.
constexpr std::size_t kPageRows = 20;
// This is the most events the store is asked for per replay page. Filtering happens afterwards, so
// a page can hold fewer entries.
constexpr std::size_t kReplayPageEvents = 64;

// The journal's client events; its own records ("journal.user_message",
// subagent bindings and transcripts) and unturned events are never replayed.
constexpr std::array<std::string_view, 17> kReplayedTypes = {
    "turn.started",
    "turn.completed",
    "turn.failed",
    "message.delta",
    "message.completed",
    "task.activity",
    "approval.requested",
    "approval.resolved",
    "task.question.requested",
    "task.question.submitted",
    "task.question.answered",
    "task.question.closed",
    "subagent.started",
    "subagent.updated",
    "subagent.finished",
    "child.interaction.requested",
    "child.interaction.resolved",
};

// A linear search over the fixed list of replayed types.
bool replayed_type(std::string_view type) {
  return std::find(kReplayedTypes.begin(), kReplayedTypes.end(), type) != kReplayedTypes.end();
}

bool id_length_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

// A thin wrapper around ZarkError::make.
zark::ZarkError read_error(std::string code, zark::ErrorCategory category, bool retryable, std::string message) {
  return zark::ZarkError::make(std::move(code), category, retryable, std::move(message));
}

// Sent both when the manifest is not allowed and when it cannot be built. The client cannot tell
// the two apart.
zark::ZarkError output_manifest_unavailable() {
  return read_error("OUTPUT_MANIFEST_UNAVAILABLE", zark::ErrorCategory::Storage, false,
                    "the requested cloud output manifest is unavailable");
}

// Copies sequence, time, id, kind and state.
zc::ThreadTaskActivity thread_task_activity(const secure_store::JournalTaskActivity& a) {
  return zc::ThreadTaskActivity{a.sequence, a.at, a.activity_id, a.kind, a.state};
}

}  // namespace

// The first failing check wins. Replay shape is checked first, then cursor order, then scope, then
// the task cursors. A replay needs an after-sequence, and its through-sequence is optional.
std::optional<zark::ZarkError> thread_read_parameter_error(const zark::EnvelopeHeader& header, const zc::ThreadRead& read,
                                                           bool cloud_desktop) {
  const auto unavailable = [] { return zark::ZarkError::invalid_envelope("event replay is unavailable"); };
  const bool replay = read.event_replay_turn_id.has_value();
  if (replay) {
    // Both sequences must be at most kMaxReplaySequence.
    const bool well_formed = id_length_ok(*read.event_replay_turn_id) && read.event_replay_after_sequence &&
                             *read.event_replay_after_sequence <= kMaxReplaySequence &&
                             (!read.event_replay_through_sequence ||
                              *read.event_replay_through_sequence <= kMaxReplaySequence);
    // Outside a cloud desktop, a replay gets the same "unavailable" refusal as a malformed one.
    if (!well_formed || !cloud_desktop) return unavailable();
    // Example: after 10 and through 5 is refused, while after 10 and through 10 passes.
    if (read.event_replay_through_sequence &&
        *read.event_replay_through_sequence < *read.event_replay_after_sequence)
      return zark::ZarkError::invalid_envelope("invalid event replay cursor");
  } else if (read.event_replay_after_sequence || read.event_replay_through_sequence) {
    // Sequence cursors without a replay turn id are refused.
    return unavailable();
  }

  if (replay) {
    // The envelope header must carry the same thread and the replayed turn.
    const bool in_scope = header.thread_id && *header.thread_id == read.thread_id && header.turn_id &&
                          *header.turn_id == *read.event_replay_turn_id;
    if (!in_scope) return zark::ZarkError::invalid_envelope("event replay scope does not match the request");
  }

  // task_activity_before is valid only together with task_activity_turn_id, and must lie in [1,
  // kMaxReplaySequence]. task_history_before is an id string.
  const bool cursors_ok =
      (!read.task_history_before || id_length_ok(*read.task_history_before)) &&
      (!read.task_activity_turn_id || id_length_ok(*read.task_activity_turn_id)) &&
      (!read.task_activity_before || (read.task_activity_turn_id && *read.task_activity_before >= 1 &&
                                      *read.task_activity_before <= kMaxReplaySequence));
  if (!cursors_ok) return zark::ZarkError::invalid_envelope("invalid task history cursor");
  return std::nullopt;
}

// A stored "running" status is trusted only for the live turn, and anything else counts as
// interrupted. Waiting on the user takes precedence over steps: no steps gives "starting",
// otherwise the last step's phase is used.
std::string task_run_state(const secure_store::JournalTaskRun& run, bool live, bool waits_on_user) {
  const std::string_view status = run.status;
  if (status == "running") {
    if (!live) return "interrupted";
    if (waits_on_user) return "waiting_user";
    if (run.steps.empty()) return "starting";
    return run.steps.back().phase;
  }
  if (status == "completed") return "completed";
  // Both spellings map to "cancelled".
  if (status == "cancelled" || status == "canceled") return "cancelled";
  if (status == "interrupted") return "interrupted";
  // Any status not handled above is reported as "failed".
  return "failed";
}

zc::ThreadTaskRun thread_task_run(const secure_store::JournalTaskRun& run, std::string state) {
  zc::ThreadTaskRun out;
  out.failure_code = run.failure_code;
  out.turn_id = run.turn_id;
  out.state = std::move(state);
  out.plan_only = run.plan_only;
  out.steps.reserve(run.steps.size());
  for (const auto& step : run.steps) out.steps.push_back(zc::ThreadTaskStep{step.phase, step.at});
  out.activities.reserve(run.activities.size());
  for (const auto& a : run.activities) out.activities.push_back(thread_task_activity(a));
  out.activity_next = run.activity_next;
  return out;
}

// Removes multiSelect and customInput from each question, and value from each option, for protocol
// 1.0 clients. Payloads of any other shape are left as they are.
void project_legacy_question_request(zark::json::Value& payload) {
  if (!payload.is_object()) return;
  auto questions = payload.find("questions");
  if (questions == payload.end() || !questions->is_array()) return;
  for (auto& question : *questions) {
    if (!question.is_object()) continue;
    question.erase("multiSelect");
    question.erase("customInput");
    auto options = question.find("options");
    if (options == question.end() || !options->is_array()) continue;
    for (auto& option : *options) {
      if (option.is_object()) option.erase("value");
    }
  }
}

// `failed` is set only on a store error. The caller can then send a journal failure, and still
// tell that apart from a payload that would not parse.
SessionResult<zc::EventReplay> thread_event_replay_page(const secure_store::SecureStore& store,
                                                        std::string_view thread_id, std::string_view turn_id,
                                                        std::uint64_t after, std::optional<std::uint64_t> through,
                                                        bool legacy, std::optional<secure_store::StoreError>* failed) {
  // next_sequence and has_more come from the store, so the cursor moves past events that the type
  // filter drops.
  auto page = store.event_replay_page(thread_id, turn_id, after, through, kReplayPageEvents);
  if (!page) {
    if (failed != nullptr) *failed = page.error();
    return SessionError::Store;
  }
  zc::EventReplay replay;
  replay.next_sequence = page->next_sequence;
  replay.high_water_sequence = page->high_water_sequence;
  replay.has_more = page->has_more;
  for (auto& event : page->events) {
    // Every stored payload must read, kept or not: a page is served whole.
    auto node = zark::json::parse(event.payload);
    // A parse failure fails the whole page, even for an event that would be skipped.
    if (!node) return SessionError::Store;
    if (!replayed_type(event.event_type)) continue;
    zc::EventReplayEntry entry;
    // Only question requests under protocol 1.0 are re-encoded, and those lose their original
    // member order.
    if (legacy && event.event_type == "task.question.requested") {
      zark::json::Value payload = zark::json::to_value(*node);
      project_legacy_question_request(payload);
      auto text = zark::json::to_text(payload);
      if (!text) return SessionError::Store;
      entry.payload_json = std::move(*text);
    } else {
      // The payload goes out as it was sent, member order and all.
      event.payload.erase(node->end);
      event.payload.erase(0, node->begin);
      entry.payload_json = std::move(event.payload);
    }
    entry.message_id = std::move(event.message_id);
    entry.type = std::move(event.event_type);
    entry.timestamp = std::move(event.created_at);
    entry.sequence = static_cast<std::uint64_t>(event.sequence);
    replay.events.push_back(std::move(entry));
  }
  return replay;
}

// The whole response is encoded just to measure it, and an encoding failure is a session error.
SessionResult<std::optional<zark::ZarkError>> replay_size_refusal(const zc::ThreadReadResponse& response) {
  auto bytes = zc::to_json_bytes(response);
  if (!bytes) return SessionError::Encode;
  // A response of exactly kReplayResponseLimit bytes still passes. The refusal below is marked
  // retryable.
  if (bytes->size() <= kReplayResponseLimit) return std::optional<zark::ZarkError>();
  return std::optional<zark::ZarkError>(read_error("EVENT_REPLAY_TOO_LARGE", zark::ErrorCategory::Storage, true,
                                                   "event replay page exceeds the ZARK size limit"));
}

// Always non-retryable.
zark::ZarkError truncate_unsupported() {
  return read_error("THREAD_TRUNCATE_UNSUPPORTED", zark::ErrorCategory::Runtime, false,
                    "Editing saved history is unavailable in this build. The edit was not applied. You can continue "
                    "the unchanged conversation, or start a new chat without its context.");
}

// Passed to respond_within_frame here and in the resume handler.
zark::ZarkError thread_read_too_large() {
  return read_error("THREAD_READ_TOO_LARGE", zark::ErrorCategory::Storage, false,
                    "thread read exceeds the ZARK size limit");
}

// ------------------------------------------------------------ session

// What the live turn of a thread still waits on: at most one unanswered
// question, and its approvals, earliest deadline first.
std::optional<zark::questions::QuestionRequested> Session::read_waiting_question(const std::string& thread_id) const {
  // Only the live turn's questions count. The first waiting match in the map's iteration order is
  // returned.
  if (!live_turn_) return std::nullopt;
  for (const auto& [id, q] : pending_questions_)
    if (q.thread_id == thread_id && q.turn_id == live_turn_->turn_id && q.waiting()) return q.request;
  return std::nullopt;
}

std::vector<ze::ApprovalRequested> Session::read_pending_approvals(const std::string& thread_id) const {
  if (!live_turn_) return {};
  std::vector<const PendingApproval*> open;
  // Approvals are kept only for this thread and for the live turn's id.
  for (const auto& [id, a] : pending_approvals_)
    if (a.thread_id == thread_id && a.turn_id == live_turn_->turn_id) open.push_back(&a);
  // The sort is stable, so approvals with equal deadlines keep the map's order.
  std::stable_sort(open.begin(), open.end(),
                   [](const PendingApproval* a, const PendingApproval* b) { return a->deadline < b->deadline; });
  std::vector<ze::ApprovalRequested> out;
  out.reserve(open.size());
  for (const PendingApproval* a : open) out.push_back(a->request);
  return out;
}

// A submitted answer keeps the turn waiting until the runtime took it.
bool Session::read_turn_waits_on_user(const std::string& turn_id) const {
  return std::any_of(pending_questions_.begin(), pending_questions_.end(), [&](const auto& entry) {
    const PendingQuestion& q = entry.second;
    // A question counts until it is closed or its status is "answered". Example: a question with
    // the status "submitted" still counts.
    return q.turn_id == turn_id && !q.closed && (!q.status || q.status->status != "answered");
  });
}

// The rules come only from approval_rules_, which are cleared when a live turn is stopped.
std::vector<zc::ApprovalRule> Session::read_approval_rules(const std::string& thread_id) const {
  return approval_rules_.for_thread(thread_id);
}

Awaitable<boost::system::result<bool, secure_store::StoreError>> Session::read_recovery_required(
    const std::string& thread_id, bool pending) {
  // With no pending revert, no gate is taken and no recovery is reported.
  if (!pending) co_return false;
  // A read never waits for another session's history edit of the thread.
  auto gate = revert_gate(executor(), ctx_.data_dir, thread_id);
  // If another holder has the gate, recovery is reported as required rather than waited for.
  auto held = gate->try_lock();
  if (!held) co_return true;
  // A reconciliation that failed, the journal's failures within it too,
  // leaves the history needing recovery, which the read reports.
  const ReconcileResult outcome = co_await reconcile_pending_revert_inner(thread_id);
  // Whether the revert is resolved is judged against the store once reconciliation has run, while
  // the gate is still held.
  auto resolved = reconciliation_resolved(*ctx_.store, thread_id, outcome);
  // The gate is released before any result is returned.
  held.release();
  if (!resolved) co_return resolved.error();
  co_return !*resolved;
}

Awaitable<SessionResult<>> Session::handle_thread_read(const zark::EnvelopeHeader& header, const zc::ThreadRead& read) {
  const bool cloud_desktop = browser_relay::is_cloud_desktop();
  if (auto refused = thread_read_parameter_error(header, read, cloud_desktop)) {
    const zark::ZarkError err = std::move(*refused);
    co_return co_await write_error(header, err);
  }
  const std::string& thread_id = read.thread_id;
  // A store failure goes out as a journal failure, and a missing thread as the non-retryable
  // THREAD_NOT_FOUND.
  auto exists = ctx_.store->thread_exists(thread_id);
  if (!exists) co_return co_await journal_failed(header, exists.error());
  if (!*exists) {
    const zark::ZarkError err = read_error("THREAD_NOT_FOUND", zark::ErrorCategory::Storage, false,
                                           "thread was not found");
    co_return co_await write_error(header, err);
  }

  zc::ThreadReadResponse out;
  out.thread_id = thread_id;
  auto pending = ctx_.store->pending_revert(thread_id);
  if (!pending) co_return co_await journal_failed(header, pending.error());
  // A value inside the pending result means a revert is pending, and only then is the gate taken.
  auto recovery = co_await read_recovery_required(thread_id, pending->has_value());
  if (!recovery) co_return co_await journal_failed(header, recovery.error());
  out.recovery_required = *recovery;

  auto title = ctx_.store->thread_title(thread_id);
  if (!title) co_return co_await journal_failed(header, title.error());
  out.title = std::move(*title);

  // Messages are sent only with a full read, not with a task-history page or an activity page.
  if (!read.task_history_only && !read.task_activity_turn_id) {
    auto messages = ctx_.store->messages_for_thread(thread_id);
    if (!messages) co_return co_await journal_failed(header, messages.error());
    out.messages.reserve(messages->size());
    for (const auto& m : *messages) out.messages.push_back(thread_message(m));
  }

  // `live` holds only for the live turn's run, and the waiting check runs only for that run.
  const auto project = [this](const secure_store::JournalTaskRun& run) {
    const bool live = live_turn_ && live_turn_->turn_id == run.turn_id;
    const bool waits = live && read_turn_waits_on_user(run.turn_id);
    return thread_task_run(run, task_run_state(run, live, waits));
  };

  // An activity page skips the latest run.
  if (!read.task_activity_turn_id) {
    auto latest = ctx_.store->latest_task_run(thread_id);
    if (!latest) co_return co_await journal_failed(header, latest.error());
    if (*latest) out.task_run = project(**latest);
  }

  if (read.output_manifest_turn_id) {
    const std::string& turn_id = *read.output_manifest_turn_id;
    // The manifest needs a cloud desktop, a header scoped to this thread and turn, a latest run
    // for that turn in state "completed", and no pending recovery. With an activity page, no
    // latest run is loaded, so the manifest is refused.
    const bool allowed = cloud_desktop && header.thread_id && *header.thread_id == thread_id && header.turn_id &&
                         *header.turn_id == turn_id && out.task_run && out.task_run->turn_id == turn_id &&
                         out.task_run->state == "completed" && !out.recovery_required;
    std::optional<std::vector<zark::commands::OutputReceipt>> manifest;
    if (allowed) {
      auto built = terminal_output_manifest(thread_id, turn_id);
      if (built) manifest = std::move(*built);
    }
    if (!manifest) {
      const zark::ZarkError err = output_manifest_unavailable();
      co_return co_await write_error(header, err);
    }
    out.published_outputs = std::move(*manifest);
  }

  if (read.task_history_only) {
    std::optional<std::string_view> cursor;
    if (read.task_history_before) cursor = *read.task_history_before;
    // One extra row is requested. Example: 21 rows come back, 20 are kept, and the 20th row's turn
    // id becomes the next cursor. With 20 or fewer rows there is no next cursor.
    auto runs = ctx_.store->task_runs_before(thread_id, cursor, kPageRows + 1);
    if (!runs) co_return co_await journal_failed(header, runs.error());
    if (runs->size() > kPageRows) {
      runs->resize(kPageRows);
      out.task_history_next = runs->back().turn_id;
    }
    out.task_runs.reserve(runs->size());
    for (const auto& run : *runs) out.task_runs.push_back(project(run));
  }

  if (read.task_activity_turn_id) {
    // Trimmed as for task runs, and the last kept activity's sequence becomes the next cursor.
    auto rows = ctx_.store->task_activities_before(thread_id, *read.task_activity_turn_id, read.task_activity_before);
    if (!rows) co_return co_await journal_failed(header, rows.error());
    if (rows->size() > kPageRows) {
      rows->resize(kPageRows);
      out.task_activity_next = rows->back().sequence;
    }
    out.task_activities.reserve(rows->size());
    for (const auto& a : *rows) out.task_activities.push_back(thread_task_activity(a));
    out.task_activity_turn_id = read.task_activity_turn_id;
  }

  const bool replay = read.event_replay_turn_id.has_value();
  if (replay) {
    std::optional<secure_store::StoreError> failed;
    auto page =
        thread_event_replay_page(*ctx_.store, thread_id, *read.event_replay_turn_id, *read.event_replay_after_sequence,
                                 read.event_replay_through_sequence, protocol_version_ == "1.0", &failed);
    // A store error goes out as a journal failure, and a parse or encode failure as a plain
    // session error.
    if (!page && failed) co_return co_await journal_failed(header, *failed);
    if (!page) co_return page.error();
    out.event_replay = std::move(*page);
  }

  // Pending questions and approvals are added only while some turn is live.
  if (live_turn_) {
    out.pending_user_question = read_waiting_question(thread_id);
    out.pending_approvals = read_pending_approvals(thread_id);
  }
  // Approval rules are included in every successful read.
  out.approval_rules = read_approval_rules(thread_id);

  // The replay limit is measured on the complete response, before the general frame limit is
  // applied.
  if (replay) {
    auto refusal = replay_size_refusal(out);
    if (!refusal) co_return refusal.error();
    if (*refusal) {
      const zark::ZarkError err = std::move(**refusal);
      co_return co_await write_error(header, err);
    }
  }

  zc::ResponsePayload response{zc::ResponsePayload::ThreadRead{std::move(out)}};
  const zark::ZarkError too_large = thread_read_too_large();
  // If the framed response is too large, the THREAD_READ_TOO_LARGE error is offered in its place.
  co_return co_await respond_within_frame(header, std::move(response), too_large);
}

Awaitable<SessionResult<>> Session::handle_thread_truncate(const zark::EnvelopeHeader& header,
                                                           const zc::ThreadTruncate&) {
  // Always refused, whatever the payload says.
  const zark::ZarkError err = truncate_unsupported();
  co_return co_await write_error(header, err);
}

}  // namespace session
