// What a saved subagent's child task reports to its session: its progress and
// its end become client events, a transcript entry and a kept history, and the
// tool calls waiting on it are answered; its file changes count against the
// parent turn's own.
#include <map>
#include <utility>

#include "session.hpp"
#include "zark/unicode.hpp"

namespace session {

namespace zc = zark::commands;
namespace ze = zark::events;

Awaitable<SessionResult<>> Session::handle_subagent_event(std::string child_id, SubagentChildEvent event) {
  if (auto* interaction = std::get_if<SubagentChildEvent::Interaction>(&event.value)) {
    SubagentChildEvent::Interaction request = std::move(*interaction);
    co_return co_await handle_child_interaction_requested(std::move(child_id), std::move(request));
  }
  if (auto* files = std::get_if<SubagentChildEvent::FileChanges>(&event.value))
    co_return co_await handle_subagent_files_changed(std::move(child_id), std::move(*files));
  // A report of a child that already ended, or of another one, is stale.
  if (!active_subagent_ || active_subagent_->child_id != child_id) co_return SessionResult<>{};
  if (auto* progress = std::get_if<SubagentChildEvent::Progress>(&event.value))
    co_return co_await report_subagent_progress(std::move(progress->text));
  if (auto* final = std::get_if<SubagentChildEvent::Final>(&event.value))
    co_return co_await finish_subagent(std::move(*final));
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::report_subagent_progress(std::string text) {
  ActiveSubagent& child = *active_subagent_;
  child.lifecycle.status = ze::SubagentStatus::Running;
  child.lifecycle.progress = std::move(text);
  child.lifecycle.updated_at = child_now();
  if (child.updates_sent >= kMaxSubagentUpdates) co_return SessionResult<>{};
  ++child.updates_sent;
  ze::EventPayload::SubagentUpdated updated;
  static_cast<ze::SubagentLifecycle&>(updated) = child.lifecycle;
  ze::EventPayload event{std::move(updated)};
  const std::string thread_id = child.parent_thread_id;
  const std::string turn_id = child.parent_turn_id;
  co_return co_await emit_subagent(std::move(event), thread_id, turn_id);
}

Awaitable<SessionResult<>> Session::finish_subagent(SubagentChildEvent::Final report) {
  ActiveSubagent& child = *active_subagent_;
  std::optional<std::string> text;
  if (report.final_text) {
    std::string bounded = bounded_subagent_text(*report.final_text, kMaxSubagentText);
    if (zark::unicode::is_nonblank(bounded)) text = std::move(bounded);
  }
  std::optional<zc::SubagentTranscriptMessage> message;
  if (text && child.transcript.size() < kMaxSubagentTranscript) {
    auto recorded = append_subagent_transcript(child.parent_turn_id, child.child_id, child.parent_thread_id,
                                               child.transcript.size(), "assistant", *text);
    if (recorded) message = std::move(*recorded);
  }
  // A final text the transcript could not keep fails the run: no answer
  // stands that the journal does not hold.
  if (text && !message) {
    report.status = ze::SubagentStatus::Failed;
    report.error_code = ze::SubagentErrorCode::Failed;
  }
  if (message) child.transcript.push_back(*message);
  child.lifecycle.status = report.status;
  child.lifecycle.error_code = report.error_code;
  child.lifecycle.final_text = message ? std::move(text) : std::nullopt;
  child.lifecycle.updated_at = child_now();

  std::vector<std::string> waiting = std::exchange(child.waiting_request_ids, {});
  const ze::SubagentLifecycle lifecycle = child.lifecycle;
  std::vector<zc::SubagentTranscriptMessage> transcript = child.transcript;
  const std::string child_id = child.child_id;
  const std::string thread_id = child.parent_thread_id;
  const std::string turn_id = child.parent_turn_id;
  std::string tool_call_id = child.tool_call_id;
  std::string task_hash = child.task_hash;

  ze::EventPayload::SubagentFinished finished;
  static_cast<ze::SubagentLifecycle&>(finished) = lifecycle;
  ze::EventPayload event{std::move(finished)};
  auto sent = co_await emit_subagent(std::move(event), thread_id, turn_id);
  if (!sent) co_return sent;

  retain_subagent_history(lifecycle.child_id, thread_id, turn_id, std::move(tool_call_id), std::move(task_hash),
                          lifecycle, std::move(transcript));
  // The child's open interactions end with it; their channels close unanswered.
  std::erase_if(pending_child_interactions_,
                [&](const auto& entry) { return entry.second.request.child_id == child_id; });
  // The run is over: its stop signal goes unsent.
  active_subagent_.reset();
  for (const std::string& request_id : waiting) complete_subagent_tool(request_id, lifecycle);
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::handle_subagent_files_changed(std::string child_id,
                                                                  SubagentChildEvent::FileChanges report) {
  if (!active_subagent_ || active_subagent_->child_id != child_id) co_return SessionResult<>{};
  if (!live_turn_ || live_turn_->thread_id != active_subagent_->parent_thread_id ||
      live_turn_->turn_id != active_subagent_->parent_turn_id)
    co_return SessionResult<>{};
  // From here on the child's changes are the parent turn's own: the same
  // activity, confirmation, and the turn's one budget of recorded changes.
  adapter::RuntimeNotice::FileChangesCompleted done;
  done.changes = std::move(report.changes);
  done.item_id = std::move(report.item_id);
  done.target_paths = std::move(report.paths);
  co_return co_await file_changes_done(std::move(done));
}

}  // namespace session
