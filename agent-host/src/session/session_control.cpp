// Turn control: stopping the live turn from the host side, and the commands
// that act on a turn after its creation (interrupt, steer, resume).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crash.hpp"
#include "session.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
namespace zc = zark::commands;
namespace ze = zark::events;

namespace session {

namespace {

constexpr std::size_t kMinResumeIdBytes = 8;
constexpr std::string_view kUncleanCode = "unclean_shutdown";
constexpr std::string_view kUncleanMessage = "The last task did not finish. Nothing was replayed.";

zark::ZarkError no_matching_live_turn() { return zark::ZarkError::invalid_envelope("no matching live turn"); }

zark::ZarkError steer_unconfirmed() {
  return zark::ZarkError::make("TURN_STEER_UNCONFIRMED", zark::ErrorCategory::Runtime, false,
                               "clarification acceptance could not be confirmed");
}

zark::ZarkError resume_revert_required() {
  return zark::ZarkError::make("THREAD_REVERT_RECOVERY_REQUIRED", zark::ErrorCategory::Runtime, false,
                               "This chat's history needs checking before another edit or reply. Its messages are "
                               "still readable and exportable.");
}

zark::ZarkError resume_busy() {
  return zark::ZarkError::make("RECOVERY_BUSY", zark::ErrorCategory::Runtime, true,
                               "Finish the current task before opening crash recovery.");
}

// An id of the payload counts only when it is long enough to be one.
std::optional<std::string> resume_id(const std::optional<std::string>& given, std::optional<std::string> fallback) {
  if (given && given->size() >= kMinResumeIdBytes) return given;
  return fallback;
}

}  // namespace

Awaitable<void> Session::halt_runtime_turn(std::string runtime_thread_id, std::string runtime_turn_id) {
  if (!runtime_) co_return;
  {
    // The stop does not wait on a runtime that never answers: past the limit
    // the call is abandoned (the adapter stays open) and the turn ends here.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(executor(), kInterruptLimit);
    auto outcome = co_await (runtime_->turn_interrupt(std::move(runtime_thread_id), std::move(runtime_turn_id)) ||
                             limit.async_wait(asio::use_awaitable));
    (void)outcome;
  }
  runtime_->cancel_model_requests();
  co_await runtime_->kill_descendants();
}

Awaitable<SessionResult<bool>> Session::stop_live_turn(std::string thread_id, std::string turn_id) {
  if (!live_turn_ || live_turn_->thread_id != thread_id || live_turn_->turn_id != turn_id) co_return false;
  std::string runtime_thread_id = live_turn_->runtime_thread_id;
  std::string runtime_turn_id = live_turn_->runtime_turn_id;
  // The running child stops with its parent turn, and the turn's rules go.
  signal_subagent_stop();
  approval_rules_.clear();
  if (!runtime_) co_return SessionError::Runtime;
  co_await halt_runtime_turn(std::move(runtime_thread_id), std::move(runtime_turn_id));

  auto closed = co_await close_user_questions("interrupted");
  if (!closed) co_return closed.error();
  auto finished = co_await finish_task_activities("interrupted");
  if (!finished) co_return finished.error();

  LiveTurn turn = std::move(*live_turn_);
  live_turn_.reset();
  crash::clear_checkpoint(ctx_.files_dir());
  auto ended = co_await emit_terminal_turn(std::move(turn), "cancelled");
  if (!ended) co_return ended.error();
  // Every pending approval goes, not only this turn's.
  pending_approvals_.clear();
  co_return true;
}

// A thread that is deleted takes its live turn along without any event: the
// turn is stopped on the runtime once the journal has forgotten the thread,
// its turns with it.
Awaitable<void> Session::stop_live_turn_of_deleted_thread(const std::string& thread_id) {
  if (!live_turn_ || live_turn_->thread_id != thread_id) co_return;
  LiveTurn turn = std::move(*live_turn_);
  live_turn_.reset();
  // A stopped turn leaves nothing of itself behind: its child is stopped,
  // and its pending approvals and the rules granted for it go.
  signal_subagent_stop();
  drop_turn_approvals(turn.turn_id);
  co_await halt_runtime_turn(turn.runtime_thread_id, turn.runtime_turn_id);
  crash::clear_checkpoint(ctx_.files_dir());
  // Dropping the turn gives back its read side of the file-restore lock.
}

Awaitable<SessionResult<>> Session::handle_interrupt(const zark::EnvelopeHeader& header, const zc::TurnInterrupt& p) {
  auto stopped = co_await stop_live_turn(p.thread_id, p.turn_id);
  if (!stopped) co_return stopped.error();
  if (!*stopped) {
    const zark::ZarkError err = no_matching_live_turn();
    co_return co_await write_error(header, err);
  }
  zc::ResponsePayload response{zc::ResponsePayload::TurnInterrupt{true}};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_turn_steer(const zark::EnvelopeHeader& header, const zc::TurnSteer& p) {
  if (zark::unicode::trim(p.input).empty() || p.input.size() > kMaxClarificationBytes) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("clarification is empty or too long");
    co_return co_await write_error(header, err);
  }
  if (!live_turn_ || live_turn_->thread_id != p.thread_id || live_turn_->turn_id != p.turn_id) {
    const zark::ZarkError err = no_matching_live_turn();
    co_return co_await write_error(header, err);
  }
  const bool plan_only = live_turn_->sandbox_mode == adapter::HostSandboxMode::Plan;
  const std::string turn_id = live_turn_->turn_id;
  if (!runtime_) co_return SessionError::Runtime;

  // The adapter accepts the reply only when it names the expected turn.
  auto steered = co_await runtime_->turn_steer(live_turn_->runtime_thread_id, live_turn_->runtime_turn_id, p.input);
  if (!steered) {
    const zark::ZarkError err = steer_unconfirmed();
    co_return co_await write_error(header, err);
  }

  std::string body;
  zark::json::Writer w(body);
  w.begin_object();
  w.field("planOnly", plan_only);
  w.field("text", p.input);
  w.end_object();
  if (!w.ok()) co_return SessionError::Encode;
  // The runtime already has the clarification and the turn goes on with it;
  // only its line in the history is missing, and the client hears so. A
  // retry sends it once more and records it.
  if (auto kept = ctx_.store->append_event(turn_id, zark::ids::new_message_id(), "journal.user_message", body); !kept)
    co_return co_await journal_failed(header, kept.error());

  zc::ResponsePayload response{zc::ResponsePayload::TurnSteer{{p.thread_id, p.turn_id, std::nullopt}}};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_turn_resume(const zark::EnvelopeHeader& header, const zc::TurnResume& p) {
  const std::optional<crash::CrashCheckpoint> checkpoint = crash::read_checkpoint(ctx_.files_dir());

  // A thread whose history is being reverted is not touched, neither the one
  // named nor the one the checkpoint names.
  std::vector<std::string> to_check;
  if (p.thread_id) to_check.push_back(*p.thread_id);
  if (checkpoint && (!p.thread_id || checkpoint->thread_id != *p.thread_id)) to_check.push_back(checkpoint->thread_id);
  for (const std::string& thread : to_check) {
    auto pending = ctx_.store->pending_revert(thread);
    if (!pending) co_return co_await journal_failed(header, pending.error());
    if (*pending) {
      const zark::ZarkError err = resume_revert_required();
      co_return co_await write_error(header, err);
    }
  }
  if (live_turn_) {
    const zark::ZarkError err = resume_busy();
    co_return co_await write_error(header, err);
  }

  zc::ResponsePayload::TurnResume reply;
  if (p.discard) {
    crash::resolve(ctx_.files_dir());
    reply.discarded = true;
    reply.thread_id = p.thread_id;
    reply.turn_id = p.turn_id;
    reply.outcome = "discarded";
    zc::ResponsePayload response{std::move(reply)};
    co_return co_await respond(header, std::move(response));
  }

  const std::optional<crash::CrashCheckpoint> current = crash::read_checkpoint(ctx_.files_dir());
  const std::optional<std::string> thread =
      resume_id(p.thread_id, current ? std::optional<std::string>(current->thread_id) : std::nullopt);
  const std::optional<std::string> turn =
      resume_id(p.turn_id, current ? std::optional<std::string>(current->turn_id) : std::nullopt);
  reply.turn_id = turn;
  reply.outcome = "none";
  if (!thread) {
    crash::resolve(ctx_.files_dir());
    zc::ResponsePayload response{std::move(reply)};
    co_return co_await respond(header, std::move(response));
  }
  reply.thread_id = thread;
  auto exists = ctx_.store->thread_exists(*thread);
  if (!exists) co_return co_await journal_failed(header, exists.error());
  if (!*exists) {
    crash::resolve(ctx_.files_dir());
    zc::ResponsePayload response{std::move(reply)};
    co_return co_await respond(header, std::move(response));
  }

  bool interrupted = false;
  if (turn) {
    auto run = ctx_.store->latest_task_run(*thread);
    if (!run) co_return co_await journal_failed(header, run.error());
    if (*run && (*run)->turn_id == *turn && (*run)->status == "running") {
      if (auto set = ctx_.store->set_turn_status(*turn, "interrupted"); !set)
        co_return co_await journal_failed(header, set.error());
      interrupted = true;
    }
  }
  auto messages = ctx_.store->messages_for_thread(*thread);
  if (!messages) co_return co_await journal_failed(header, messages.error());
  reply.messages.reserve(messages->size());
  for (const auto& m : *messages) reply.messages.push_back(thread_message(m));

  if (interrupted) {
    // Journalled in the turn before it is sent; a failure leaves the
    // checkpoint for the next attempt.
    ze::EventPayload failed{ze::TurnFailed{*thread, *turn, std::string(kUncleanCode), std::string(kUncleanMessage)}};
    auto sent = co_await emit(std::move(failed), *thread, *turn);
    if (!sent) co_return sent;
  }
  crash::resolve(ctx_.files_dir());
  reply.restored = true;
  reply.outcome = "restored";
  // The restore stands; only its messages cannot be shown, as a read of the
  // chat could not show them.
  zc::ResponsePayload response{std::move(reply)};
  const zark::ZarkError too_large = thread_read_too_large();
  co_return co_await respond_within_frame(header, std::move(response), too_large);
}

}  // namespace session
