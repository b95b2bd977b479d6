// The bridge from the runtime to the client: every runtime notice either
// belongs to the live turn and becomes events, journal records and changes of
// that turn, or it is answered (a question refused, an approval denied) or
// dropped without the client seeing anything of it.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "change_history.hpp"
#include "crash.hpp"
#include "session.hpp"

namespace ze = zark::events;
using adapter::RuntimeNotice;

namespace session {

// ---------------------------------------------------------------- pure parts

namespace {

// True only when a scope is present and both ids match. A notice whose optional scope is empty is
// therefore always foreign.
bool same_scope(const std::optional<adapter::RuntimeScope>& scope, std::string_view thread_id,
                std::string_view turn_id) {
  return scope && scope->thread_id == thread_id && scope->turn_id == turn_id;
}

}  // namespace

// Chooses, for each notice kind, which runtime ids must equal the live turn's. Every kind not
// listed, Ignored included, falls through to the final branch and counts as foreign.
bool notice_in_turn_scope(const RuntimeNotice& notice, std::string_view runtime_thread_id,
                          std::string_view runtime_turn_id) {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, RuntimeNotice::TurnStarted>) {
          // An empty turn id never matches. This holds even when the live turn's runtime turn id
          // is also empty, so two blanks cannot pair up.
          return !n.turn_id.empty() && n.thread_id == runtime_thread_id && n.turn_id == runtime_turn_id;
        } else if constexpr (std::is_same_v<T, RuntimeNotice::MessageDelta> ||
                             std::is_same_v<T, RuntimeNotice::MessageCompleted> ||
                             std::is_same_v<T, RuntimeNotice::ApprovalRequested> ||
                             std::is_same_v<T, RuntimeNotice::FileChangesCompleted>) {
          return same_scope(n.scope, runtime_thread_id, runtime_turn_id);
        } else if constexpr (std::is_same_v<T, RuntimeNotice::QuestionRequested> ||
                             std::is_same_v<T, RuntimeNotice::TaskActivity>) {
          // These kinds carry a scope that is always present, so both ids are compared directly
          // with no presence check.
          return n.scope.thread_id == runtime_thread_id && n.scope.turn_id == runtime_turn_id;
        } else if constexpr (std::is_same_v<T, RuntimeNotice::TurnCompleted> ||
                             std::is_same_v<T, RuntimeNotice::TurnFailed>) {
          // The runtime names no thread when a turn ends.
          return !n.turn_id.empty() && n.turn_id == runtime_turn_id;
        } else {
          return false;
        }
      },
      notice.value);
}

// Clamps to zero once the held list has reached the cap, so the unsigned subtraction never wraps.
// Example: a cap of 100 with 98 held leaves 2 slots.
std::size_t free_file_change_slots(const std::vector<ze::CompletedFileChange>& held) {
  return held.size() >= kMaxTurnFileChanges ? 0 : kMaxTurnFileChanges - held.size();
}

// Sums the sizes of the held texts; changes without text add nothing. It returns 0 as soon as the
// sum passes the cap, which keeps the final subtraction from wrapping. Example: a cap of 1000 with
// texts of 300 and 500 leaves 200.
std::uint64_t snapshot_budget(const std::vector<ze::CompletedFileChange>& held) {
  std::uint64_t used = 0;
  for (const auto& change : held) {
    if (change.content_text) used += change.content_text->size();
    if (used > kMaxTurnSnapshotBytes) return 0;
  }
  return kMaxTurnSnapshotBytes - used;
}

// Appends at most the free slots' worth of changes, in the order given; the rest are dropped. Each
// copy starts with the runtime's own text, hash and path. For a non-delete change under a known
// root, those three are replaced by a snapshot read from disk, asked for at no more than the
// remaining turn budget or the per-file cap.
void record_completed_file_changes(std::vector<ze::CompletedFileChange>& held,
                                   const std::optional<std::filesystem::path>& root,
                                   const std::optional<result_snapshot::GrantRootIdentity>& identity,
                                   const std::vector<adapter::RuntimeFileChange>& changes) {
  const std::size_t slots = free_file_change_slots(held);
  std::uint64_t budget = snapshot_budget(held);
  const std::size_t take = std::min(slots, changes.size());
  for (std::size_t i = 0; i < take; ++i) {
    const adapter::RuntimeFileChange& change = changes[i];
    ze::CompletedFileChange done;
    done.display_name = change.display_name;
    done.change_kind = change.change_kind;
    done.diff = change.diff;
    done.content_text = change.content_text;
    done.content_sha256 = change.content_sha256;
    done.output_path = change.output_path;
    // Deleted files are not read, and without a root no snapshot is tried. In both cases the
    // runtime-supplied fields stay.
    if (root && change.change_kind != "delete") {
      const std::filesystem::path path(change.path);
      auto snapshot = result_snapshot::text_snapshot(*root, path, identity, std::min(budget, kMaxFileSnapshotBytes));
      if (snapshot) {
        // The min keeps the budget from wrapping if a snapshot is larger than what remains.
        // Example: a budget of 200 and a 150-byte text leave 50, so the next file asks for at most
        // 50.
        budget -= std::min<std::uint64_t>(budget, snapshot->text.size());
        done.content_text = std::move(snapshot->text);
        done.content_sha256 = std::move(snapshot->sha256);
        done.output_path = result_snapshot::relative_output_path(*root, path);
      }
    }
    held.push_back(std::move(done));
  }
}

// ---------------------------------------------------------------- the bridge

Awaitable<SessionResult<>> Session::on_runtime_notice(RuntimeNotice notice) {
  // Ignored notices return before any scope check, so they are neither refused nor bridged, even
  // when no turn is live.
  if (notice.is<RuntimeNotice::Ignored>()) co_return SessionResult<>{};
  // With no live turn, every notice counts as foreign. The notice is matched against the runtime's
  // own thread and turn ids, not the ids the client sees.
  const bool in_scope =
      live_turn_ && notice_in_turn_scope(notice, live_turn_->runtime_thread_id, live_turn_->runtime_turn_id);
  if (!in_scope) co_return co_await refuse_foreign_notice(std::move(notice));
  co_return co_await bridge_live_notice(std::move(notice));
}

// Nothing of a notice for another turn reaches the client or the journal; a
// runtime request among them is answered so that the runtime does not wait.
Awaitable<SessionResult<>> Session::refuse_foreign_notice(RuntimeNotice notice) {
  // The answers from reject and deny are discarded, and this method always reports success.
  // Without a runtime, the request gets no answer.
  if (const auto* question = notice.get<RuntimeNotice::QuestionRequested>()) {
    if (runtime_) {
      auto refused = co_await runtime_->reject_question(question->question_id);
      (void)refused;
    }
  } else if (const auto* approval = notice.get<RuntimeNotice::ApprovalRequested>()) {
    if (runtime_) {
      auto denied =
          co_await runtime_->approval_resolve(approval->request.approval_id, zark::commands::ApprovalDecision::Deny);
      (void)denied;
    }
  }
  co_return SessionResult<>{};
}

// Reached only with a live turn. Events carry the client-facing thread and turn ids, not the
// runtime's. A notice of any other kind is dropped with success.
Awaitable<SessionResult<>> Session::bridge_live_notice(RuntimeNotice notice) {
  // The ids are copied rather than referenced so they stay valid across the awaited emit, even if
  // live_turn_ changes meanwhile.
  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;
  if (notice.is<RuntimeNotice::TurnStarted>()) {
    ze::EventPayload event{ze::TurnStarted{thread_id, turn_id}};
    co_return co_await emit(std::move(event), thread_id, turn_id);
  }
  if (auto* delta = std::get_if<RuntimeNotice::MessageDelta>(&notice.value)) {
    ze::EventPayload event{ze::MessageDelta{std::move(delta->text)}};
    co_return co_await emit(std::move(event), thread_id, turn_id);
  }
  if (auto* completed = std::get_if<RuntimeNotice::MessageCompleted>(&notice.value)) {
    ze::EventPayload event{ze::MessageCompleted{std::move(completed->text)}};
    co_return co_await emit(std::move(event), thread_id, turn_id);
  }
  if (auto* question = std::get_if<RuntimeNotice::QuestionRequested>(&notice.value))
    co_return co_await request_user_questions(std::move(question->question_id), std::move(question->questions));
  if (auto* approval = std::get_if<RuntimeNotice::ApprovalRequested>(&notice.value))
    co_return co_await request_approval(std::move(approval->request), std::move(approval->recovery_targets),
                                        std::move(approval->item_id));
  if (auto* activity = std::get_if<RuntimeNotice::TaskActivity>(&notice.value))
    co_return co_await emit_task_activity(std::move(activity->activity_id), std::move(activity->kind),
                                          std::move(activity->state));
  if (auto* done = std::get_if<RuntimeNotice::FileChangesCompleted>(&notice.value))
    co_return co_await file_changes_done(std::move(*done));
  if (auto* ended = std::get_if<RuntimeNotice::TurnCompleted>(&notice.value))
    co_return co_await turn_completed(std::move(ended->status));
  if (auto* failed = std::get_if<RuntimeNotice::TurnFailed>(&notice.value))
    co_return co_await turn_failed(std::move(failed->code), std::move(failed->safe_message));
  co_return SessionResult<>{};
}

// The turn's own cwd wins. Otherwise the default folder is used; when that is absent, the recorded
// changes get no snapshots.
std::optional<std::filesystem::path> Session::task_folder(const LiveTurn& turn) const {
  if (turn.cwd) return std::filesystem::path(*turn.cwd);
  return default_task_folder();
}

// The changes go out with the turn's "turn.completed"; here they are only
// confirmed in the change history and recorded with their result text.
Awaitable<SessionResult<>> Session::file_changes_done(RuntimeNotice::FileChangesCompleted done) {
  // The files activity is shown as completed first. If that emit fails, the change history is not
  // confirmed and nothing is recorded.
  if (done.item_id) {
    auto shown = co_await emit_task_activity(*done.item_id, "files", "completed");
    if (!shown) co_return shown;
  }
  // Checked again because the awaited emit above may have let the turn end.
  if (!live_turn_) co_return SessionResult<>{};
  change_history::confirm(*ctx_.store, live_turn_->thread_id, live_turn_->turn_id, done.item_id, done.target_paths);
  record_completed_file_changes(live_turn_->file_changes, task_folder(*live_turn_), live_turn_->grant_root,
                                done.changes);
  co_return SessionResult<>{};
}

// Moves the turn out and clears live_turn_ before the cleanup, so any later notice for this turn
// is refused as foreign. Returns nullopt when no turn is live.
std::optional<LiveTurn> Session::take_ending_turn() {
  if (!live_turn_) return std::nullopt;
  std::optional<LiveTurn> turn(std::move(*live_turn_));
  live_turn_.reset();
  // The runtime's requests still waiting for the user are never answered:
  // the adapter forgets them when it reads the turn's end.
  drop_turn_approvals(turn->turn_id);
  // The turn's running child ends with it, as with an interrupted turn; its
  // end still comes in as its final report.
  if (active_subagent_ && active_subagent_->parent_turn_id == turn->turn_id) signal_subagent_stop();
  crash::clear_checkpoint(ctx_.files_dir());
  return turn;
}

// Questions and activities are closed while the turn is still live. A failure in either step
// returns early and leaves the turn in place.
Awaitable<SessionResult<>> Session::turn_completed(std::string status) {
  auto closed = co_await close_user_questions("closed");
  if (!closed) co_return closed;
  // A "completed" turn leaves its still-open activities as "unknown"; any other status, such as an
  // interrupted one, marks them "interrupted".
  std::string final_state = status == "completed" ? "unknown" : "interrupted";
  auto finished = co_await finish_task_activities(std::move(final_state));
  if (!finished) co_return finished;
  std::optional<LiveTurn> turn = take_ending_turn();
  // Nothing is emitted if the turn already ended during the awaits above.
  if (!turn) co_return SessionResult<>{};
  co_return co_await emit_terminal_turn(std::move(*turn), std::move(status));
}

// Follows the same order as turn_completed, but open questions and activities always end as
// "interrupted".
Awaitable<SessionResult<>> Session::turn_failed(std::string code, std::string safe_message) {
  auto closed = co_await close_user_questions("interrupted");
  if (!closed) co_return closed;
  auto finished = co_await finish_task_activities("interrupted");
  if (!finished) co_return finished;
  std::optional<LiveTurn> turn = take_ending_turn();
  if (!turn) co_return SessionResult<>{};
  (void)ctx_.store->set_turn_status(turn->turn_id, "failed");
  const std::string thread_id = turn->thread_id;
  const std::string turn_id = turn->turn_id;
  ze::EventPayload event{ze::TurnFailed{thread_id, turn_id, std::move(code), std::move(safe_message)}};
  // The turn is still held during the emit and released only afterwards.
  auto sent = co_await emit(std::move(event), thread_id, turn_id);
  turn.reset();  // gives the file-restore lock back
  co_return sent;
}

}  // namespace session
