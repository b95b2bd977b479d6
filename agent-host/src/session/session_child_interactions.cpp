// Child interactions: the approvals and questions of a saved subagent's
// child runtime, shown to the client and answered through the session.
//
// The child's task waits on a one-shot reply channel for each of them. A
// request the session refuses is never shown: its reply sender is dropped and
// the child sees the channel close. An answer goes back with an
// acknowledgement channel of its own, and the client hears "resolved" only
// after the child said it applied the answer.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "change_history.hpp"
#include "oneshot_wait.hpp"
#include "session.hpp"
#include "session_subagent_runtime.hpp"
#include "zark/ids.hpp"
#include "zark/questions.hpp"

namespace session {

namespace zc = zark::commands;
namespace ze = zark::events;
namespace zq = zark::questions;
using recovery_guard::GuardError;
using recovery_guard::PreparedFileChanges;
using Decision = zc::ApprovalDecision;
using Kind = ze::ChildInteractionKind;

namespace {

using Clock = std::chrono::system_clock;

// Decisions that would outlive the one request: never offered to a child.
bool standing_decision(Decision d) {
  // Used twice: to strip these decisions from the child's offer before the client sees it, and
  // again to refuse an answer that names one. The answer check therefore holds even if an offer
  // list arrived unfiltered.
  return d == Decision::AllowTurn || d == Decision::AllowSession || d == Decision::AllowPolicyScope;
}

// The id must be non-empty and at most 128 bytes. An id of exactly 128 bytes passes; one of 129
// fails.
bool id_length_ok(std::string_view id) { return !id.empty() && id.size() <= 128; }

// An approval request whose header repeats its body.
bool approval_consistent(const ze::ChildInteractionRequested& r, const ze::ApprovalRequested& body) {
  // The header must name the same approval and action hash as the body and carry neither question
  // field. Expiry must match exactly, so both absent also counts as equal. The hash must pass
  // valid_lower_sha256.
  return r.approval_id == body.approval_id && r.action_hash == body.action_hash && !r.request_id &&
         !r.request_hash && r.expires_at == body.expires_at && id_length_ok(body.approval_id) &&
         valid_lower_sha256(body.action_hash);
}

// This mirrors the approval check: the header repeats the request id, hash, questions, text and
// expiry, and carries no approval fields. The questions must also pass zq::valid_questions.
bool question_consistent(const ze::ChildInteractionRequested& r, const zq::QuestionRequested& body) {
  return r.request_id == body.request_id && r.request_hash == body.question_hash && !r.approval_id &&
         !r.action_hash && r.questions == body.questions && r.text == body.text && r.expires_at == body.expires_at &&
         zq::valid_questions(body.questions) && id_length_ok(body.request_id) &&
         valid_lower_sha256(body.question_hash);
}

// Every refusal of a client answer in this file uses this invalid-envelope error. The only
// exceptions are the not-applied and recovery errors below.
zark::ZarkError invalid(std::string message) { return zark::ZarkError::invalid_envelope(std::move(message)); }

// This is not retryable, because the entry is already gone from the pending map when it is
// reported.
zark::ZarkError not_applied() {
  return zark::ZarkError::make("CHILD_INTERACTION_NOT_APPLIED", zark::ErrorCategory::Runtime, false,
                               "child runtime did not apply the interaction");
}

// The message shown is whatever recovery_guard::user_text gives for the guard error.
zark::ZarkError recovery_unavailable(GuardError error) {
  return zark::ZarkError::make("FILE_RECOVERY_UNAVAILABLE", zark::ErrorCategory::Storage, false,
                               std::string(recovery_guard::user_text(error)));
}

// Hands the decision to the waiting child and waits up to `limit` for its
// acknowledgement: none when the child no longer waits, else whether it
// answered true in time.
Awaitable<std::optional<bool>> send_child_decision(oneshot::Sender<SubagentInteractionDecision> reply,
                                                   SubagentInteractionDecision decision,
                                                   oneshot::Receiver<bool> ack, std::chrono::milliseconds limit) {
  // A false send means the child's receiver is gone. The decision, together with the ack sender
  // inside it, is consumed either way, and the ack receiver is then dropped unused.
  if (!reply.send(std::move(decision))) co_return std::nullopt;
  // The deadline is on the steady clock. A timeout or a closed ack channel leaves `acked` empty.
  auto acked = co_await oneshot::receive_until(ack, std::chrono::steady_clock::now() + limit);
  // Only an explicit true counts. Example: a timeout gives optional(false), an ack of false gives
  // optional(false), and an ack of true gives optional(true).
  const bool applied = acked.has_value() && *acked;
  co_return std::optional<bool>(applied);
}

}  // namespace

// ------------------------------------------------------------- pure parts

std::string child_interaction_key(std::string_view child_id, ze::ChildInteractionKind kind, std::string_view id) {
  // Example: child "c1" with approval "a7" gives "c1:approval:a7". An approval and a question that
  // share an id therefore never collide, and any kind other than Approval takes the question tag.
  std::string key(child_id);
  key += kind == Kind::Approval ? ":approval:" : ":question:";
  key += id;
  return key;
}

std::optional<std::chrono::steady_clock::time_point> child_interaction_deadline(
    std::string_view expires_at, Clock::time_point utc_now, std::chrono::steady_clock::time_point steady_now) {
  // An unparsable expiry yields no deadline, and the caller then drops the request.
  auto parsed = zark::ids::parse_rfc3339(expires_at);
  if (!parsed) return std::nullopt;
  // This rebuilds the instant from seconds and nanoseconds since the epoch. The cast truncates to
  // system_clock's resolution.
  const Clock::time_point at(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(parsed->seconds) +
                                                                         std::chrono::nanoseconds(parsed->nanos)));
  // The remaining time must be strictly positive and no longer than kChildInteractionLifetime. An
  // expiry in the past, at the present instant, or too far ahead is refused.
  const auto distance = at - utc_now;
  if (distance <= Clock::duration::zero() || distance > kChildInteractionLifetime) return std::nullopt;
  // The deadline moves onto the steady clock so that later wall-clock changes cannot stretch or
  // shorten it. Example: an expiry 30 s after utc_now gives steady_now + 30 s.
  return steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(distance);
}

// The request handler does not use this overload: it passes child_interaction_clock_ as the steady
// source, so its deadlines share a clock with the answer check.
std::optional<std::chrono::steady_clock::time_point> child_interaction_deadline(std::string_view expires_at) {
  return child_interaction_deadline(expires_at, Clock::now(), std::chrono::steady_clock::now());
}

// Ids and hashes are compared against the stored request, not the client's header. Approval
// answers must carry no question fields, and question answers no approval fields and no decision.
bool child_interaction_response_matches(const PendingSubagentInteraction& pending, const zc::ChildInteractionRespond& p) {
  const ze::ChildInteractionRequested& r = pending.request;
  // All five scope fields must match exactly, or the answer is refused.
  if (r.child_id != p.child_id || r.child_session_id != p.child_session_id || r.child_thread_id != p.child_thread_id ||
      r.child_turn_id != p.child_turn_id || r.kind != p.kind)
    return false;
  if (p.kind == Kind::Approval) {
    // get_if returns null when the stored body is the other alternative, and that counts as no
    // match.
    const auto* body = std::get_if<ze::ApprovalRequested>(&r.request.value);
    return body != nullptr && p.approval_id == body->approval_id && p.action_hash == body->action_hash &&
           !p.request_id && !p.request_hash && p.selected_options.empty() && p.custom_text.empty();
  }
  const auto* body = std::get_if<zq::QuestionRequested>(&r.request.value);
  // The selections and custom texts of a question are not checked here. normalize_rich_answers
  // validates them later in the respond handler.
  return body != nullptr && p.request_id == body->request_id && p.request_hash == body->question_hash &&
         !p.approval_id && !p.action_hash && !p.decision;
}

// Identity and ids are copied from the stored request rather than the client payload, so the
// resolved event names exactly the interaction that was requested.
ze::ChildInteractionResolved child_interaction_resolution(const PendingSubagentInteraction& pending,
                                                          std::map<std::string, std::vector<std::string>> selected,
                                                          std::map<std::string, std::string> custom_text,
                                                          std::optional<Decision> decision) {
  const ze::ChildInteractionRequested& r = pending.request;
  ze::ChildInteractionResolved out;
  out.child_id = r.child_id;
  out.child_session_id = r.child_session_id;
  out.child_thread_id = r.child_thread_id;
  out.child_turn_id = r.child_turn_id;
  out.kind = r.kind;
  out.request_id = r.request_id;
  out.approval_id = r.approval_id;
  out.request_hash = r.request_hash;
  out.action_hash = r.action_hash;
  out.selected_options = std::move(selected);
  out.custom_text = std::move(custom_text);
  // This stays empty for questions, which pass std::nullopt.
  out.decision = decision;
  return out;
}

// ---------------------------------------------------------------- requests

Awaitable<SessionResult<>> Session::handle_child_interaction_requested(std::string child_id,
                                                                       SubagentChildEvent::Interaction interaction) {
  // `r` aliases the request inside `interaction`. It is edited in place below and later moved into
  // the emitted event.
  ze::ChildInteractionRequested& r = interaction.request;
  // Every refusal here returns an empty success: the caller sees no error, and the request is
  // simply never shown.
  if (!active_subagent_ || active_subagent_->child_id != child_id ||
      active_subagent_->child_session_id != r.child_session_id)
    co_return SessionResult<>{};
  // The parent's live turn must still be the turn the subagent was started under.
  if (!live_turn_ || live_turn_->thread_id != active_subagent_->parent_thread_id ||
      live_turn_->turn_id != active_subagent_->parent_turn_id)
    co_return SessionResult<>{};
  // Both child runtime ids must pass valid_child_runtime_id.
  if (!valid_child_runtime_id(r.child_thread_id) || !valid_child_runtime_id(r.child_turn_id))
    co_return SessionResult<>{};

  std::string id;
  if (r.kind == Kind::Approval) {
    const auto* body = std::get_if<ze::ApprovalRequested>(&r.request.value);
    if (body == nullptr || !approval_consistent(r, *body)) co_return SessionResult<>{};
    id = body->approval_id;
  } else {
    const auto* body = std::get_if<zq::QuestionRequested>(&r.request.value);
    // Questions also require protocol 1.1, while approvals are accepted under any protocol
    // version.
    if (body == nullptr || !question_consistent(r, *body) || protocol_version_ != "1.1") co_return SessionResult<>{};
    id = body->request_id;
  }

  // The checks that need no file work come first: a request dropped here
  // leaves no recovery copies behind.
  std::string key = child_interaction_key(child_id, r.kind, id);
  // A missing expiry becomes "", which fails to parse, so a request without an expiry is dropped.
  const auto deadline = child_interaction_deadline(r.expires_at.value_or(""), Clock::now(), child_interaction_clock_());
  if (!deadline) co_return SessionResult<>{};
  // A full table or a duplicate key drops the new request, and any existing entry under that key
  // stays untouched.
  if (pending_child_interactions_.size() >= kMaxChildInteractions || pending_child_interactions_.contains(key))
    co_return SessionResult<>{};

  PendingSubagentInteraction entry;
  if (auto* body = std::get_if<ze::ApprovalRequested>(&r.request.value)) {
    // Standing decisions are removed from the body's offer, so neither the client nor the later
    // answer check ever sees them.
    std::erase_if(body->allowed_decisions, standing_decision);
    // The prepared file changes are kept in the entry so that an AllowOnce answer can recheck them
    // before the child may proceed.
    entry.prepared = prepare_file_approval(ctx_.files_dir(), *live_turn_, *body, interaction.file_targets);
    // The header is resynced from the edited body, so the emitted event and the stored copy show
    // the same offer.
    r.action_hash = body->action_hash;
    r.allowed_decisions = body->allowed_decisions;
    r.expires_at = body->expires_at;
  }
  // The stored copy is taken before `r` is moved into the event.
  entry.request = r;
  entry.runtime_item_id = std::move(interaction.runtime_item_id);
  entry.deadline = *deadline;
  entry.reply = std::move(interaction.reply);
  pending_child_interactions_.emplace(key, std::move(entry));

  // The ids are copied out before the await, which may suspend while the session state changes.
  const std::string thread_id = active_subagent_->parent_thread_id;
  const std::string turn_id = active_subagent_->parent_turn_id;
  ze::EventPayload event{std::move(r)};
  auto sent = co_await emit_subagent(std::move(event), thread_id, turn_id);
  // When the event cannot be sent, this entry and every other pending entry of the same child are
  // erased. Their reply senders are destroyed with them.
  if (!sent) {
    pending_child_interactions_.erase(key);
    std::erase_if(pending_child_interactions_,
                  [&](const auto& pending) { return pending.second.request.child_id == child_id; });
  }
  co_return sent;
}

// ---------------------------------------------------------------- answers

Awaitable<SessionResult<>> Session::handle_child_interaction_respond(const zark::EnvelopeHeader& header,
                                                                     const zc::ChildInteractionRespond& p) {
  // The kind decides which id field names the interaction, and that field must be present.
  const std::optional<std::string>& named = p.kind == Kind::Approval ? p.approval_id : p.request_id;
  if (!named) {
    const zark::ZarkError err = invalid("child interaction scope is incomplete");
    co_return co_await write_error(header, err);
  }
  // The lookup uses the same key format as the request. An entry that was already answered,
  // expired, dropped or never stored is reported as unavailable.
  auto it = pending_child_interactions_.find(child_interaction_key(p.child_id, p.kind, *named));
  if (it == pending_child_interactions_.end()) {
    const zark::ZarkError err = invalid("child interaction is unavailable");
    co_return co_await write_error(header, err);
  }
  // An answer that arrives exactly at the deadline counts as expired. Erasing the entry destroys
  // its reply sender.
  if (child_interaction_clock_() >= it->second.deadline) {
    pending_child_interactions_.erase(it);
    const zark::ZarkError err = invalid("child interaction expired");
    co_return co_await write_error(header, err);
  }
  // The header must name the parent turn, which must also be the live turn; the protocol must be
  // 1.1; and the answer must match the stored request.
  const bool in_scope =
      active_subagent_ && active_subagent_->child_id == p.child_id &&
      active_subagent_->child_session_id == p.child_session_id && header.thread_id &&
      *header.thread_id == active_subagent_->parent_thread_id && header.turn_id &&
      *header.turn_id == active_subagent_->parent_turn_id && live_turn_ && live_turn_->thread_id == *header.thread_id &&
      live_turn_->turn_id == *header.turn_id && protocol_version_ == "1.1" &&
      child_interaction_response_matches(it->second, p);
  // Every refusal from here up to the AllowOnce recheck leaves the entry pending, so a corrected
  // answer can still land.
  if (!in_scope) {
    const zark::ZarkError err = invalid("child interaction scope or request changed");
    co_return co_await write_error(header, err);
  }

  // The ack sender travels inside the decision to the child, and this handler keeps the receiver.
  auto [ack_tx, ack_rx] = oneshot::channel<bool>();
  SubagentInteractionDecision decision;
  ze::ChildInteractionResolved resolution;
  if (p.kind == Kind::Question) {
    const auto& body = std::get<zq::QuestionRequested>(it->second.request.request.value);
    // An answer that normalize_rich_answers rejects is refused, and the question stays pending.
    auto normalized = zq::normalize_rich_answers(body.questions, p.selected_options, p.custom_text);
    if (!normalized) {
      const zark::ZarkError err = invalid("invalid child question answer");
      co_return co_await write_error(header, err);
    }
    std::map<std::string, std::vector<std::string>> answers;
    std::map<std::string, std::string> custom_texts;
    // Empty selections and empty custom texts are left out of both the resolved event and the
    // child's answers.
    for (auto& [question_id, answer] : *normalized) {
      if (!answer.selected_options.empty()) answers.emplace(question_id, std::move(answer.selected_options));
      if (answer.custom_text && !answer.custom_text->empty())
        custom_texts.emplace(question_id, std::move(*answer.custom_text));
    }
    // The resolution copies the maps here, before they are moved into the child decision.
    resolution = child_interaction_resolution(it->second, answers, custom_texts, std::nullopt);
    decision.value = SubagentInteractionDecision::Answers{std::move(answers), std::move(custom_texts), std::move(ack_tx)};
  } else {
    if (!p.decision) {
      const zark::ZarkError err = invalid("child approval decision is missing");
      co_return co_await write_error(header, err);
    }
    const auto& body = std::get<ze::ApprovalRequested>(it->second.request.request.value);
    const auto& offered = body.allowed_decisions;
    // The decision must be in the filtered offer and must not be a standing decision.
    if (standing_decision(*p.decision) || std::find(offered.begin(), offered.end(), *p.decision) == offered.end()) {
      const zark::ZarkError err = invalid("child approval response does not match");
      co_return co_await write_error(header, err);
    }
    // Only AllowOnce rechecks the files. For approvals without prepared file changes, get_if
    // returns null and the recheck is skipped.
    if (*p.decision == Decision::AllowOnce) {
      if (const auto* prepared = std::get_if<PreparedFileChanges>(&it->second.prepared)) {
        std::optional<GuardError> failed;
        // The recheck against the files dir runs first. authorize runs only when it passes, and a
        // false result from authorize becomes Unavailable.
        if (auto checked = prepared->recheck(ctx_.files_dir()); !checked) {
          failed = checked.error();
        } else if (!change_history::authorize(*ctx_.store, *prepared, *header.thread_id, *header.turn_id,
                                              it->second.runtime_item_id)) {
          failed = GuardError::Unavailable;
        }
        // The entry is removed before the refusal, so it cannot be answered twice. The child then
        // receives Deny instead.
        if (failed) {
          PendingSubagentInteraction entry = std::move(it->second);
          pending_child_interactions_.erase(it);
          co_return co_await refuse_guarded_child_approval(header, std::move(entry), *failed);
        }
      }
    }
    resolution = child_interaction_resolution(it->second, {}, {}, *p.decision);
    decision.value = SubagentInteractionDecision::Decision{*p.decision, std::move(ack_tx)};
  }

  // The entry leaves the map before the await, so a concurrent answer for the same key finds it
  // unavailable.
  PendingSubagentInteraction entry = std::move(it->second);
  pending_child_interactions_.erase(it);
  auto acked = co_await send_child_decision(std::move(entry.reply), std::move(decision), std::move(ack_rx),
                                            child_ack_limit_);
  // The child stopped waiting before the decision could be delivered.
  if (!acked) {
    const zark::ZarkError err = invalid("child runtime is no longer waiting");
    co_return co_await write_error(header, err);
  }
  // The child either answered false or did not answer within child_ack_limit_.
  if (!*acked) {
    const zark::ZarkError err = not_applied();
    co_return co_await write_error(header, err);
  }
  // The resolved event is emitted only after the child confirmed, and the success response follows
  // the event.
  ze::EventPayload event{std::move(resolution)};
  auto sent = co_await emit_subagent(std::move(event), header.thread_id, header.turn_id);
  // If the event cannot be sent, its error is returned and no response is written.
  if (!sent) co_return sent;
  zc::ResponsePayload response{zc::ResponsePayload::ChildInteractionRespond{true}};
  co_return co_await respond(header, std::move(response));
}

// Always ends with FILE_RECOVERY_UNAVAILABLE for the client, unless emitting the resolved event
// fails.
Awaitable<SessionResult<>> Session::refuse_guarded_child_approval(const zark::EnvelopeHeader& header,
                                                                  PendingSubagentInteraction entry, GuardError error) {
  // The resolution records Deny, not the AllowOnce the client sent.
  ze::ChildInteractionResolved resolution = child_interaction_resolution(entry, {}, {}, Decision::Deny);
  auto [ack_tx, ack_rx] = oneshot::channel<bool>();
  SubagentInteractionDecision decision{SubagentInteractionDecision::Decision{Decision::Deny, std::move(ack_tx)}};
  auto acked = co_await send_child_decision(std::move(entry.reply), std::move(decision), std::move(ack_rx),
                                            child_ack_limit_);
  // The resolved event is emitted only when the child acknowledged the Deny. Without that
  // acknowledgement, only the error goes out.
  if (acked && *acked) {
    ze::EventPayload event{std::move(resolution)};
    auto sent = co_await emit_subagent(std::move(event), header.thread_id, header.turn_id);
    if (!sent) co_return sent;
  }
  const zark::ZarkError err = recovery_unavailable(error);
  co_return co_await write_error(header, err);
}

}  // namespace session
