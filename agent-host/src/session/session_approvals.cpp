// Approvals: what the runtime asks before it runs a command or writes a file,
// the client's decision on it, the turn-scoped rules that answer repeats, and
// the revocation of rules and folder grants.
//
// A file-write approval is bound to the exact files the guard prepared: its
// action hash is rebound over the guard's commitment, and the files are
// checked again before the runtime hears "yes".
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "change_history.hpp"
#include "recovery.hpp"
#include "session.hpp"

namespace ze = zark::events;
namespace zc = zark::commands;
using recovery_guard::GuardError;
using recovery_guard::PreparedFileChanges;

namespace session {

namespace {

using Decision = zc::ApprovalDecision;

// A linear search; the decision lists are short.
bool offers(const std::vector<Decision>& decisions, Decision d) {
  return std::find(decisions.begin(), decisions.end(), d) != decisions.end();
}

// Every rejected resolve gets this one message, so a wrong hash, an expired request and an unknown
// id look the same to the client.
zark::ZarkError unknown_approval() { return zark::ZarkError::invalid_envelope("unknown or expired approval"); }

// Ten minutes from now in RFC 3339; empty when the clock cannot be read.
std::string approval_expiry() {
  const auto at = std::chrono::system_clock::now() + std::chrono::minutes(10);
  const auto since = at.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // A time before the epoch yields the empty string instead of a negative timestamp.
  if (secs.count() < 0) return {};
  // The sub-second remainder: since is non-negative here, so it lies in [0, 1e9) nanoseconds and
  // fits the 32-bit cast.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return zark::ids::format_rfc3339(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace

// ---------------------------------------------------------------- pure parts

bool PendingApproval::accepts(const zark::EnvelopeHeader& header, std::string_view quoted_hash, Decision decision,
                              std::chrono::steady_clock::time_point now) const {
  // An empty quoted hash never matches, even when the stored hash is empty too.
  if (quoted_hash.empty() || quoted_hash != action_hash) return false;
  // Reaching the deadline exactly already counts as expired.
  if (!(now < deadline)) return false;
  // Thread and turn are compared only when the header carries them.
  if (header.thread_id && *header.thread_id != thread_id) return false;
  if (header.turn_id && *header.turn_id != turn_id) return false;
  return offers(allowed_decisions, decision);
}

// Leaves only Deny and CancelTurn, and rehashes over "<old hash>:recovery:<error name>", so a
// decision that quotes the earlier hash no longer matches.
void block_file_approval(ze::ApprovalRequested& payload, GuardError error) {
  std::erase_if(payload.allowed_decisions,
                [](Decision d) { return d != Decision::Deny && d != Decision::CancelTurn; });
  payload.human_summary = std::string(recovery_guard::user_text(error));
  std::string bound = payload.action_hash;
  bound += ":recovery:";
  bound += recovery_guard::name(error);
  payload.action_hash = recovery::sha256_hex(bound);
}

ApprovalPreparation prepare_file_approval(const std::filesystem::path& data_dir, const LiveTurn& turn,
                                          ze::ApprovalRequested& payload,
                                          const std::optional<std::vector<recovery_guard::FileTarget>>& targets) {
  // Only file-write actions are prepared. Other actions return monostate and are not rechecked
  // when allowed.
  auto* write = std::get_if<ze::StructuredAction::FileWrite>(&payload.structured_action.value);
  if (write == nullptr) return std::monostate{};
  std::optional<std::filesystem::path> root;
  if (turn.cwd) root = std::filesystem::path(*turn.cwd);
  const bool broad = turn.sandbox_mode == adapter::HostSandboxMode::DangerFullAccess;
  auto prepared = PreparedFileChanges::prepare(data_dir, targets, root, broad);
  if (!prepared) {
    block_file_approval(payload, prepared.error());
    return prepared.error();
  }
  // A recovery id is set only when exactly one file is involved; with several files, or none, it
  // is cleared.
  if (prepared->targets.size() == 1)
    write->recovery_id = prepared->targets.front().snapshot_id;
  else
    write->recovery_id.reset();
  // The new hash covers the old hash, the action and the guard's commitment, so a decision quoting
  // it is tied to these exact prepared files.
  auto bound = ze::action_binding_hash(payload.action_hash, payload.structured_action, prepared->commitment());
  if (!bound) {
    // A text that cannot be written faithfully cannot be bound to the files
    // either: the change is offered only for refusal.
    block_file_approval(payload, GuardError::UnknownTargets);
    return GuardError::UnknownTargets;
  }
  payload.action_hash = std::move(*bound);
  return std::move(*prepared);
}

// ---------------------------------------------------------------- requests

Awaitable<SessionResult<>> Session::request_approval(ze::ApprovalRequested payload,
                                                     std::optional<std::vector<recovery_guard::FileTarget>> targets,
                                                     std::optional<std::string> runtime_item_id) {
  if (!live_turn_) co_return SessionResult<>{};
  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;

  // Turn rules apply only to supported actions whose request offers AllowOnce.
  if (approval_rules::ApprovalRules::supports(payload.structured_action) &&
      offers(payload.allowed_decisions, Decision::AllowOnce)) {
    // A matching rule answers at once: no pending entry is kept and no ApprovalRequested event is
    // sent.
    if (approval_rules_.matching(thread_id, turn_id, payload.action_hash)) {
      // The runtime never hears "allow_turn"; the client sees the rule's word.
      if (!runtime_) co_return SessionError::Runtime;
      auto answered = co_await runtime_->approval_resolve(payload.approval_id, Decision::AllowOnce);
      if (!answered) co_return SessionError::Runtime;
      ze::EventPayload event{ze::ApprovalResolved{payload.approval_id, payload.action_hash, Decision::AllowTurn}};
      co_return co_await emit(std::move(event), thread_id, turn_id);
    }
    // AllowTurn is offered only while there is room for another rule.
    if (approval_rules_.size() < approval_rules::kMaxRules) payload.allowed_decisions.push_back(Decision::AllowTurn);
  }

  PendingApproval entry;
  // Runs after AllowTurn was added, so a blocked file approval loses AllowTurn again along with
  // the other allow decisions.
  entry.preparation = prepare_file_approval(ctx_.files_dir(), *live_turn_, payload, targets);
  // The client sees a wall-clock expiry of ten minutes. Acceptance uses the separate deadline from
  // approval_clock_ and kApprovalLifetime.
  payload.expires_at = approval_expiry();

  // Copied after preparation, so the entry holds the rebound hash and the same decisions the
  // client is shown.
  entry.action_hash = payload.action_hash;
  entry.thread_id = thread_id;
  entry.turn_id = turn_id;
  entry.allowed_decisions = payload.allowed_decisions;
  entry.request = payload;
  entry.runtime_item_id = std::move(runtime_item_id);
  entry.action = payload.structured_action;
  entry.deadline = approval_clock_() + kApprovalLifetime;
  // A request that reuses an approval id replaces the earlier entry.
  pending_approvals_.insert_or_assign(payload.approval_id, std::move(entry));

  ze::EventPayload event{std::move(payload)};
  co_return co_await emit(std::move(event), thread_id, turn_id);
}

// -------------------------------------------------------------- resolution

Awaitable<SessionResult<>> Session::handle_approval_resolve(const zark::EnvelopeHeader& header,
                                                            const zc::ApprovalResolve& p) {
  auto it = pending_approvals_.find(p.approval_id);
  // Approvals that belong to a turn other than the live one are rejected like unknown ones.
  if (it == pending_approvals_.end() || !live_turn_ || it->second.turn_id != live_turn_->turn_id ||
      !it->second.accepts(header, p.action_hash, p.decision, approval_clock_())) {
    const zark::ZarkError err = unknown_approval();
    co_return co_await write_error(header, err);
  }
  const std::string thread_id = it->second.thread_id;
  const std::string turn_id = it->second.turn_id;

  // Only allowing decisions recheck the files; Deny and CancelTurn go straight on.
  const bool allows = p.decision == Decision::AllowOnce || p.decision == Decision::AllowTurn;
  if (allows) {
    if (const auto* prepared = std::get_if<PreparedFileChanges>(&it->second.preparation)) {
      std::optional<GuardError> failed;
      // The files are checked again against what was prepared, then the change is authorized in
      // the change history. Either failure blocks the approval.
      if (auto checked = prepared->recheck(ctx_.files_dir()); !checked) {
        failed = checked.error();
      } else if (!change_history::authorize(*ctx_.store, *prepared, thread_id, turn_id,
                                            it->second.runtime_item_id)) {
        failed = GuardError::Unavailable;
      }
      if (failed) {
        // The entry stays, now offering only refusal under a new hash.
        PendingApproval& entry = it->second;
        entry.preparation = *failed;
        block_file_approval(entry.request, *failed);
        // From here the client must quote the new hash. Any decision that quotes the old one is
        // rejected as unknown.
        entry.action_hash = entry.request.action_hash;
        entry.allowed_decisions = entry.request.allowed_decisions;
        ze::EventPayload event{entry.request};
        auto sent = co_await emit(std::move(event), thread_id, turn_id);
        if (!sent) co_return sent;
        const zark::ZarkError err = zark::ZarkError::make("FILE_RECOVERY_UNAVAILABLE", zark::ErrorCategory::Storage,
                                                          false, std::string(recovery_guard::user_text(*failed)));
        co_return co_await write_error(header, err);
      }
    }
  }

  const bool rule_request = p.decision == Decision::AllowTurn;
  // Checked again here because rules can fill up between the request and its answer.
  if (rule_request && (!approval_rules::ApprovalRules::supports(it->second.action) ||
                       approval_rules_.size() >= approval_rules::kMaxRules)) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("task permission unavailable");
    co_return co_await write_error(header, err);
  }

  if (!runtime_) co_return SessionError::Runtime;
  // For a turn rule the runtime only ever hears AllowOnce.
  const Decision towards_runtime = rule_request ? Decision::AllowOnce : p.decision;
  auto answered = co_await runtime_->approval_resolve(p.approval_id, towards_runtime);
  if (!answered) co_return SessionError::Runtime;

  // Looked up again: the map is this task's alone, but the wait above is a
  // point where nothing should be taken for granted.
  it = pending_approvals_.find(p.approval_id);
  if (it == pending_approvals_.end()) co_return SessionError::Runtime;
  // The entry is removed only after the runtime accepted the decision. A runtime failure leaves it
  // pending.
  PendingApproval entry = std::move(it->second);
  pending_approvals_.erase(it);

  std::optional<zc::ApprovalRule> rule;
  if (rule_request) rule = approval_rules_.grant(entry.thread_id, entry.turn_id, entry.action_hash, entry.action);

  zc::ResponsePayload response{zc::ResponsePayload::ApprovalResolve{p.approval_id, p.decision, rule}};
  auto responded = co_await respond(header, std::move(response));
  if (!responded) co_return responded;

  // The event repeats the hash the client quoted.
  ze::EventPayload event{ze::ApprovalResolved{p.approval_id, p.action_hash, p.decision}};
  auto sent = co_await emit(std::move(event), thread_id, turn_id);
  if (!sent) co_return sent;

  if (!rule_request) co_return SessionResult<>{};
  // After a rule is granted, other pending requests with the same hash in this turn are answered
  // by it.
  co_return co_await resolve_covered_approvals(entry.thread_id, entry.turn_id, entry.action_hash);
}

Awaitable<SessionResult<>> Session::resolve_covered_approvals(std::string thread_id, std::string turn_id,
                                                              std::string action_hash) {
  // One clock reading is used for every entry in this pass.
  const auto now = approval_clock_();
  std::vector<std::string> covered;
  // Ids are collected first because the loop below suspends and erases entries, which must not
  // happen while the map is being iterated.
  for (const auto& [id, entry] : pending_approvals_) {
    if (entry.thread_id == thread_id && entry.turn_id == turn_id && entry.action_hash == action_hash &&
        now < entry.deadline && offers(entry.allowed_decisions, Decision::AllowOnce))
      covered.push_back(id);
  }
  for (const std::string& id : covered) {
    if (!runtime_) co_return SessionError::Runtime;
    auto answered = co_await runtime_->approval_resolve(id, Decision::AllowOnce);
    if (!answered) co_return SessionError::Runtime;
    // Each entry is erased only after the runtime answers it; on a failure, that entry and the
    // ones after it stay pending.
    pending_approvals_.erase(id);
    ze::EventPayload event{ze::ApprovalResolved{id, action_hash, Decision::AllowTurn}};
    auto sent = co_await emit(std::move(event), thread_id, turn_id);
    if (!sent) co_return sent;
  }
  co_return SessionResult<>{};
}

void Session::drop_turn_approvals(const std::string& turn_id) {
  // Clears every rule, whatever its turn, but drops pending approvals only for the given turn.
  approval_rules_.clear();
  std::erase_if(pending_approvals_, [&](const auto& entry) { return entry.second.turn_id == turn_id; });
}

// -------------------------------------------------------------- revocation

Awaitable<SessionResult<>> Session::handle_approval_revoke(const zark::EnvelopeHeader& header,
                                                           const zc::ApprovalRevoke& p) {
  if (header_scope_mismatch(header, p.thread_id, p.turn_id)) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("approval rule belongs to another task");
    co_return co_await write_error(header, err);
  }
  // A rule that is not found yields false in an ordinary response, not an error.
  const bool revoked = approval_rules_.revoke(p.thread_id, p.turn_id, p.rule_id);
  zc::ResponsePayload response{zc::ResponsePayload::ApprovalRevoke{p.rule_id, revoked}};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_context_revoke(const zark::EnvelopeHeader& header,
                                                          const zc::ContextRevoke& p) {
  const std::string& path = p.grant_path;
  // Rejects empty paths, paths with an embedded NUL and relative paths.
  if (path.empty() || path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute()) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("invalid context revocation");
    co_return co_await write_error(header, err);
  }
  std::vector<std::string> threads;
  // Plain string equality with no normalisation, so "/a/" and "/a" count as different folders.
  for (const auto& [thread, folder] : thread_cwds_)
    if (folder == path) threads.push_back(thread);
  // A thread can be listed twice; erasing it a second time does nothing.
  for (const auto& [thread, folder] : project_folders_)
    if (folder == path) threads.push_back(thread);

  bool stopped_turn = false;
  // The live turn is stopped first. If stopping fails, no folder or thread state is forgotten.
  if (live_turn_ && live_turn_->cwd && *live_turn_->cwd == path) {
    auto stopped = co_await stop_live_turn(live_turn_->thread_id, live_turn_->turn_id);
    if (!stopped) co_return stopped.error();
    stopped_turn = true;
  }
  for (const std::string& thread : threads) {
    project_folders_.erase(thread);
    thread_cwds_.erase(thread);
    runtime_threads_.erase(thread);
  }
  // True when a turn was stopped or at least one thread lost its folder.
  zc::ResponsePayload response{zc::ResponsePayload::ContextRevoke{stopped_turn || !threads.empty()}};
  co_return co_await respond(header, std::move(response));
}

}  // namespace session
