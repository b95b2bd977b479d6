// Pending history reverts: deciding from the runtime's own turn list whether
// a revert recorded in the journal was applied, never happened, or cannot be
// told, and settling the journal to match.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>
#include <utility>

#include "async_util.hpp"
#include "crash.hpp"
#include "session.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ze = zark::events;
using namespace boost::asio::experimental::awaitable_operators;

namespace session {

namespace {

// expected_turn_ids gives up with nullopt instead of building a list longer than this, so a
// runtime thread with 10,001 mapped turns is classified Inconclusive.
constexpr std::size_t kMaxExpectedTurns = 10'000;
// How long stop_live_turn_for_revert waits for the runtime to confirm the interrupt before it
// fails with SessionError::Runtime.
constexpr auto kRevertInterruptLimit = std::chrono::milliseconds(800);

}  // namespace

// Builds the Runtime-category error coded THREAD_REVERT_RECOVERY_REQUIRED, whose message tells the
// user the chat's messages stay readable and exportable.
zark::ZarkError revert_recovery_required() {
  return zark::ZarkError::make("THREAD_REVERT_RECOVERY_REQUIRED", zark::ErrorCategory::Runtime, false,
                               "This chat's history needs checking before another edit or reply. Its messages are "
                               "still readable and exportable.");
}

namespace revert_reconcile {

// Lists the journal's turn ids for one runtime thread, in mapping order. Mappings for another or
// no upstream thread are skipped. A matching mapping with a missing or empty turn id, a repeated
// turn id, or a list that would pass kMaxExpectedTurns makes the whole answer unknown. For
// example, turns a, b, a give nullopt at the second a.
std::optional<std::vector<std::string>> expected_turn_ids(const std::vector<secure_store::UpstreamTurnMapping>& mappings,
                                                          std::string_view runtime_thread_id) {
  std::vector<std::string> ids;
  // Views into the mappings' own strings, valid for as long as `mappings` lives.
  std::set<std::string_view> seen;
  for (const auto& m : mappings) {
    if (!m.upstream_thread_id || *m.upstream_thread_id != runtime_thread_id) continue;
    if (!m.upstream_turn_id || m.upstream_turn_id->empty()) return std::nullopt;
    if (!seen.insert(*m.upstream_turn_id).second) return std::nullopt;
    // Checked before the push, so the list never holds more than kMaxExpectedTurns ids.
    if (ids.size() == kMaxExpectedTurns) return std::nullopt;
    ids.push_back(*m.upstream_turn_id);
  }
  return ids;
}

// Compares the runtime's real turn list with the two lists the journal predicts: the full expected
// list (the revert never reached the runtime) and the turns before the cut (the revert was
// applied). With expected [t1, t2, t3] and cut t2, the prefix must be [t1]. Runtime [t1, t2, t3]
// gives Unchanged, [t1] gives Applied, and [t1, t2] or anything else gives Inconclusive.
Classification classify_revert(const secure_store::PendingRevert& intent,
                               const std::vector<secure_store::UpstreamTurnMapping>& mappings,
                               const std::vector<std::string>& runtime_turn_ids) {
  const auto expected = expected_turn_ids(mappings, intent.upstream_thread_id);
  if (!expected) return Classification::Inconclusive;
  // The cut turn must be one of the expected turns. Because duplicates were rejected, it matches
  // at exactly one place.
  const auto cut = std::find(expected->begin(), expected->end(), intent.upstream_turn_id);
  if (cut == expected->end()) return Classification::Inconclusive;
  const auto kept = static_cast<std::size_t>(cut - expected->begin());
  const auto& prefix = intent.upstream_prefix_turn_ids;
  // The recorded prefix must be exactly the turns before the cut. Otherwise the intent does not
  // describe this journal.
  if (prefix.size() != kept || !std::equal(prefix.begin(), prefix.end(), expected->begin()))
    return Classification::Inconclusive;
  // Both outcomes cannot match at once, because the expected list always holds at least one more
  // turn (the cut) than the prefix. If the cut is the first turn, an empty runtime list means
  // Applied.
  if (runtime_turn_ids == *expected) return Classification::Unchanged;
  if (runtime_turn_ids == prefix) return Classification::Applied;
  return Classification::Inconclusive;
}

}  // namespace revert_reconcile

// True only when the result is Committed or Discarded and the store no longer holds a pending
// revert for the thread. Errors, NoneStored, Inconclusive and Unconfirmed give false, and a failed
// store read passes its error through.
boost::system::result<bool, secure_store::StoreError> reconciliation_resolved(
    const secure_store::SecureStore& store, std::string_view thread_id, const ReconcileResult& result) {
  if (!result) return false;
  if (*result != Reconciliation::Committed && *result != Reconciliation::Discarded) return false;
  auto pending = store.pending_revert(thread_id);
  if (!pending) return pending.error();
  return !pending->has_value();
}

// Clears the stored revert by passing the intent's generation to the store, and hands back any
// store error unchanged.
boost::system::result<void, secure_store::StoreError> resolve_unchanged_revert(
    const secure_store::SecureStore& store, std::string_view thread_id, std::string_view generation) {
  if (auto cleared = store.clear_pending_revert(thread_id, generation); !cleared) return cleared.error();
  return {};
}

// Returns false without acting when the live turn is not the named one. Otherwise it interrupts
// the turn within the limit, cancels model requests, kills descendants, closes questions and task
// activities, emits a cancelled terminal turn and drops the shown approvals. It yields true only
// when every step succeeds, and any earlier failure returns with the live turn still set.
Awaitable<SessionResult<bool>> Session::stop_live_turn_for_revert(const std::string& thread_id,
                                                                 const std::string& turn_id) {
  if (!live_turn_ || live_turn_->thread_id != thread_id || live_turn_->turn_id != turn_id) co_return false;
  if (!runtime_) co_return SessionError::Runtime;

  // A revert goes on only once the runtime has confirmed that the turn
  // stopped; a late answer is dropped without closing the runtime.
  asio::steady_timer limit(executor(), kRevertInterruptLimit);
  // The || operator races the interrupt against the timer and cancels the loser. Index 0 means the
  // interrupt finished first.
  auto raced = co_await (runtime_->turn_interrupt(live_turn_->runtime_thread_id, live_turn_->runtime_turn_id) ||
                         limit.async_wait(async_util::kTuple));
  // A timeout (index 1) or an interrupt that reported failure gives Runtime, and the live turn
  // stays in place.
  if (raced.index() != 0 || !std::get<0>(raced)) co_return SessionError::Runtime;
  // runtime_ is checked again after the suspension, since it may have changed while the coroutine
  // waited.
  if (!runtime_) co_return SessionError::Runtime;
  runtime_->cancel_model_requests();
  co_await runtime_->kill_descendants();

  auto r = co_await close_user_questions("interrupted");
  if (!r) co_return r.error();
  r = co_await finish_task_activities("interrupted");
  if (!r) co_return r.error();

  // Unlike an ordinary stop, the turn's approval rules stay and no subagent
  // is signalled.
  if (!live_turn_) co_return SessionError::Runtime;
  // The turn is moved out and live_turn_ reset before the terminal turn is emitted, so the session
  // no longer shows a live turn at that point.
  LiveTurn taken = std::move(*live_turn_);
  live_turn_.reset();
  crash::clear_checkpoint(ctx_.files_dir());
  r = co_await emit_terminal_turn(std::move(taken), "cancelled");
  if (!r) co_return r.error();
  // The adapter forgot the turn's runtime requests when it was asked to
  // interrupt it; the session forgets every approval it still shows.
  pending_approvals_.clear();
  co_return true;
}

// Settles one thread's stored revert. It reads the intent, checks the runtime, stops any live turn
// on the thread and links the rollout. It then resumes the runtime thread in a workspace, reads
// the runtime's turn ids and classifies them. Applied commits the revert and prunes
// runtime_turns_. Unchanged clears the intent only when the rollout pointer agrees, and returns
// Unconfirmed otherwise. Inconclusive leaves the intent stored.
Awaitable<ReconcileResult> Session::reconcile_pending_revert_inner(const std::string& thread_id) {
  auto stored = ctx_.store->pending_revert(thread_id);
  if (!stored) co_return stored.error();
  if (!*stored) co_return Reconciliation::NoneStored;
  const secure_store::PendingRevert intent = std::move(**stored);
  const std::string& runtime_thread = intent.upstream_thread_id;

  // The runtime is asked what its thread holds. Without one (its folder has
  // moved away) that cannot be known now, and the thread waits for it.
  auto available = co_await runtime_available();
  if (!available) co_return available.error();
  // Only an unavailable runtime whose folder has moved waits. In any other case the steps go on,
  // and a runtime_ that is still absent fails below with Runtime.
  if (!*available && runtime_moved_) co_return Reconciliation::Inconclusive;

  if (live_turn_ && live_turn_->thread_id == thread_id) {
    // A copy is needed, because stop_live_turn_for_revert resets live_turn_, and a reference into
    // it would dangle during the call.
    const std::string turn_id = live_turn_->turn_id;
    auto stopped = co_await stop_live_turn_for_revert(thread_id, turn_id);
    if (!stopped) co_return stopped.error();
    if (!*stopped) co_return SessionError::Runtime;
  }

  // Before the runtime is resumed, this session's runtime home must hold a hard link to the
  // thread's single rollout file. Ambiguity or any link failure gives Store.
  if (auto linked = ensure_revert_rollout(ctx_.files_dir(), session_id_, runtime_thread); !linked)
    co_return linked.error();

  // Handed to the runtime by its path, so only while that path still
  // reaches the data directory the host holds.
  const auto runtime_dir = ctx_.runtime_data_dir();
  if (!runtime_dir) co_return Reconciliation::Inconclusive;
  const fs::path workspace = *runtime_dir / "runtime" / "workspace" / session_id_;
  std::error_code ec;
  fs::create_directories(workspace, ec);
  // A failure to create the folder and a workspace path that is not valid UTF-8 both end the
  // reconcile with Store.
  if (ec || !zark::unicode::is_valid_utf8(workspace.native())) co_return SessionError::Store;

  if (!runtime_) co_return SessionError::Runtime;
  // The runtime thread is unsubscribed before the resume only when this session thread is
  // currently bound to that same runtime thread.
  if (auto bound = runtime_threads_.find(thread_id); bound != runtime_threads_.end() && bound->second == runtime_thread) {
    auto off = co_await runtime_->thread_unsubscribe(runtime_thread);
    if (!off) co_return SessionError::Runtime;
  }
  // The thread is resumed without apps, in the default sandbox mode, so that its turn ids can be
  // read.
  auto resumed =
      co_await runtime_->thread_resume_without_apps(runtime_thread, workspace.native(), adapter::HostSandboxMode::Default);
  if (!resumed) co_return SessionError::Runtime;
  auto runtime_turns = co_await runtime_->thread_turn_ids(runtime_thread);
  if (!runtime_turns) co_return SessionError::Runtime;

  auto mappings = ctx_.store->upstream_turn_mappings_for_thread(thread_id);
  if (!mappings) co_return mappings.error();
  const auto kind = revert_reconcile::classify_revert(intent, *mappings, *runtime_turns);
  // Returns before the unsubscribe below, and the intent stays in the store.
  if (kind == revert_reconcile::Classification::Inconclusive) co_return Reconciliation::Inconclusive;

  auto off = co_await runtime_->thread_unsubscribe(runtime_thread);
  if (!off) co_return SessionError::Runtime;

  Reconciliation outcome = Reconciliation::Discarded;
  if (kind == revert_reconcile::Classification::Applied) {
    // Commits for the intent's generation. The store's remaining mappings then show which local
    // turns survived.
    if (auto committed = ctx_.store->commit_pending_revert(thread_id, intent.generation); !committed)
      co_return committed.error();
    auto remaining = ctx_.store->upstream_turn_mappings_for_thread(thread_id);
    if (!remaining) co_return remaining.error();
    std::set<std::string_view> kept;
    for (const auto& m : *remaining) kept.insert(m.turn_id);
    // Each local turn that was mapped before the commit but not after it is dropped from
    // runtime_turns_. With mappings for A, B and C and only A remaining, B and C are erased.
    for (const auto& m : *mappings) {
      if (!kept.contains(m.turn_id)) runtime_turns_.erase(m.turn_id);
    }
    outcome = Reconciliation::Committed;
  } else {
    // An unchanged runtime is settled only when the runtime's authoritative rollout pointer names
    // the same file as the revert candidate. Otherwise the intent stays stored as Unconfirmed.
    if (!fresh_host_rollout_matches_authoritative_pointer(ctx_.files_dir(), runtime_names(), intent))
      co_return Reconciliation::Unconfirmed;
    if (auto cleared = resolve_unchanged_revert(*ctx_.store, thread_id, intent.generation); !cleared)
      co_return cleared.error();
  }
  // The next turn resumes the runtime thread afresh.
  runtime_threads_.erase(thread_id);
  sandbox_modes_.erase(thread_id);
  co_return outcome;
}

}  // namespace session
