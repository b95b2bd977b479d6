// Saved subagents: the relay's subagent tool calls, the three client
// commands, the binding and transcript records that tie a child to its parent
// turn, and the kept histories rebuilt from them.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "oneshot_wait.hpp"
#include "recovery.hpp"
#include "session.hpp"
#include "session_subagent_runtime.hpp"
#include "zark/unicode.hpp"

namespace session {

namespace asio = boost::asio;
namespace zc = zark::commands;
namespace ze = zark::events;
namespace json = zark::json;

namespace {

// Counts C0 controls (U+0000–U+001F), DEL and the C1 range (U+007F–U+009F) as control characters.
// The test runs on decoded scalar values, not bytes.
bool control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decides whether a mention runs on past the name. Only ASCII letters, digits and underscore
// count. A hyphen or any non-ASCII byte ends the mention, so "@rev-bot" still mentions "rev".
bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every command-level rejection in this file is reported as an invalid-envelope error with the
// given message.
zark::ZarkError invalid(std::string message) { return zark::ZarkError::invalid_envelope(std::move(message)); }

// Used only by handle_subagent_start, when queue_subagent refuses a start that passed the
// command's own checks.
zark::ZarkError subagent_unavailable() {
  return zark::ZarkError::make("SUBAGENT_UNAVAILABLE", zark::ErrorCategory::Runtime, true,
                               "The saved subagent is unavailable.");
}

// Builds the relay answer {"error": code, "ok": false}. Every refused or failed relay tool call is
// answered with this shape.
json::Value relay_refusal(std::string_view code) {
  json::Value answer = json::Value::object();
  answer["error"] = std::string(code);
  answer["ok"] = false;
  return answer;
}

// Any status other than Queued or Running counts as final. Rehydration uses this to mark children
// that were never finished as Interrupted.
bool is_final(ze::SubagentStatus s) { return s != ze::SubagentStatus::Queued && s != ze::SubagentStatus::Running; }

// A member that is a string equal to `want`.
bool string_is(const json::Value& v, const char* key, std::string_view want) {
  // A missing key and a value of the wrong type both read as a mismatch, so malformed journal
  // records are simply skipped.
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The pointer refers into `v` and is valid only while `v` lives unchanged. A missing or non-string
// member yields null.
const std::string* string_member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A parse failure and a top level that is not an object both give nullopt, which callers treat as
// a record to skip.
std::optional<json::Value> parse_object(std::string_view payload) {
  auto doc = json::parse(payload);
  if (!doc) return std::nullopt;
  json::Value v = json::to_value(*doc);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Accepts upper- and lowercase hex, unlike valid_lower_sha256. Rehydration uses it to vet a
// journalled task hash.
bool hex_digits_64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// ------------------------------------------------------------- pure rules

bool valid_subagent_name(std::string_view name) {
  // Must start with a lowercase ASCII letter, hold only lowercase letters, digits and hyphens, and
  // not end with a hyphen. For example "code-review2" passes, while "2x", "a-", "Ab" and "" fail.
  // Repeated hyphens such as "a--b" are allowed.
  if (name.empty()) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name.back() != '-';
}

bool mentions_subagent(std::string_view input, std::string_view name) {
  // Tries every '@', not just the first, so a bad early mention cannot hide a good later one.
  for (std::size_t at = input.find('@'); at != std::string_view::npos; at = input.find('@', at + 1)) {
    // The '@' must open the input or follow a whitespace scalar. Only the single scalar before it
    // is decoded, so "x@rev" is not a mention.
    if (at > 0 && !zark::unicode::is_white_space(zark::unicode::decode_before(input, at).value)) continue;
    const std::size_t start = at + 1;
    if (input.substr(start, name.size()) != name) continue;
    const std::size_t end = start + name.size();
    // Example: in "ask @rev now" with name "rev", the '@' sits at 4 after a space, "rev" matches
    // at 5, and byte 8 is a space, so the result is true. "@reviewer" does not mention "review",
    // because 'e' is a word character.
    if (end == input.size() || !ascii_word_char(input[end])) return true;
  }
  return false;
}

// A profile is found only when the name is well formed, the turn input mentions it as "@name", and
// the saved list holds it. The first saved entry with that name supplies the role.
std::optional<SubagentProfile> find_subagent_profile(const std::vector<zc::SavedSubagent>& saved,
                                                     std::string_view input, std::string_view name) {
  if (!valid_subagent_name(name)) return std::nullopt;
  if (!mentions_subagent(input, name)) return std::nullopt;
  for (const auto& s : saved) {
    if (s.name == name) return SubagentProfile{s.name, s.role};
  }
  return std::nullopt;
}

bool valid_subagent_tool_call_id(std::string_view id) {
  // Requires a non-blank id of at most 256 scalars. The limit counts scalars, not bytes, so
  // multibyte ids may be longer in bytes.
  if (!zark::unicode::is_nonblank(id)) return false;
  if (zark::unicode::scalar_count(id) > 256) return false;
  // An ill-formed byte reads as U+FFFD, which is no control character.
  for (std::size_t i = 0; i < id.size();) {
    const zark::unicode::Scalar c = zark::unicode::decode(id, i);
    if (control_char(c.value)) return false;
    i += c.length;
  }
  return true;
}

// The hex SHA-256 of the task bytes. Comparing hashes is how a reused tool call id with a
// different task is detected without keeping the task.
std::string subagent_task_hash(std::string_view task) { return recovery::sha256_hex(task); }

// Lowercase only: exactly 64 characters from 0–9 and a–f.
bool valid_lower_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Drops control scalars except tab, LF and CR, and writes each ill-formed byte as U+FFFD (three
// bytes). It stops at the first scalar that would push the output past `limit` bytes, so no scalar
// is split. Example: limit 5 and "abcd€" give "abcd", because the 3-byte € would make 7. Later
// shorter scalars are not tried.
std::string bounded_subagent_text(std::string_view text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const zark::unicode::Scalar c = zark::unicode::decode(text, i);
    const std::string_view bytes = text.substr(i, c.length);
    i += c.length;
    if (control_char(c.value) && c.value != '\t' && c.value != '\n' && c.value != '\r') continue;
    // Ill-formed bytes are kept as the replacement character they read as.
    const std::string_view kept = c.valid ? bytes : std::string_view("\xEF\xBF\xBD");
    // The check uses the bytes actually appended, so a replacement character counts as three
    // bytes, not as the one ill-formed byte it replaced.
    if (out.size() + kept.size() > limit) break;
    out.append(kept);
  }
  return out;
}

// Whole Unix seconds for lifecycle timestamps. A clock set before the epoch is clamped to 0
// instead of wrapping the unsigned value.
std::uint64_t Session::child_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// -------------------------------------------------------- lookups and scope

std::optional<SubagentProfile> Session::subagent_profile(std::string_view name) const {
  // Profiles exist only during a live turn and are judged against that turn's saved subagents and
  // input text.
  if (!live_turn_) return std::nullopt;
  return find_subagent_profile(live_turn_->saved_subagents, live_turn_->input, name);
}

// A call is identified by parent thread, parent turn and tool call id. The active child is checked
// first and reported with active=true. Kept histories are then scanned linearly and must also
// belong to this session.
std::optional<SubagentCallSnapshot> Session::existing_subagent_call(std::string_view thread_id,
                                                                    std::string_view turn_id,
                                                                    std::string_view tool_call_id) const {
  if (active_subagent_ && active_subagent_->parent_thread_id == thread_id &&
      active_subagent_->parent_turn_id == turn_id && active_subagent_->tool_call_id == tool_call_id) {
    return SubagentCallSnapshot{active_subagent_->lifecycle, active_subagent_->task_hash, true};
  }
  for (const auto& [id, h] : subagent_histories_) {
    if (h.parent_session_id == session_id_ && h.parent_thread_id == thread_id && h.parent_turn_id == turn_id &&
        h.tool_call_id == tool_call_id) {
      return SubagentCallSnapshot{h.lifecycle, h.task_hash, false};
    }
  }
  return std::nullopt;
}

// Brings a call that was journalled but is not in memory back into the kept histories, so a
// repeated tool call finds its earlier child instead of starting a second one. An invalid id, an
// already known call or a store failure returns without effect.
void Session::rehydrate_subagent_call(const std::string& thread_id, const std::string& turn_id,
                                      const std::string& tool_call_id) {
  if (!valid_subagent_tool_call_id(tool_call_id)) return;
  if (existing_subagent_call(thread_id, turn_id, tool_call_id)) return;
  auto events = ctx_.store->events_for_turn(turn_id);
  if (!events) return;
  for (const auto& e : *events) {
    if (e.event_type != "subagent.binding") continue;
    auto v = parse_object(e.payload);
    if (!v) continue;
    // Only a binding that matches this session, thread, turn and tool call id counts. The first
    // such binding with a string childId decides the child, and the walk stops there.
    if (!string_is(*v, "parentSessionId", session_id_) || !string_is(*v, "parentThreadId", thread_id) ||
        !string_is(*v, "parentTurnId", turn_id) || !string_is(*v, "toolCallId", tool_call_id))
      continue;
    const std::string* child_id = string_member(*v, "childId");
    if (!child_id) continue;
    const std::string id = *child_id;
    rehydrate_subagent_history(id, thread_id, turn_id);
    return;
  }
}

// A child is visible only under the thread and turn it was bound to. For kept histories it must
// also belong to this session, and the stored lifecycle must name the same child id as the key.
std::optional<Session::SubagentView> Session::subagent_snapshot_in_scope(std::string_view child_id,
                                                                         std::string_view thread_id,
                                                                         std::string_view turn_id) const {
  if (active_subagent_ && active_subagent_->child_id == child_id && active_subagent_->parent_thread_id == thread_id &&
      active_subagent_->parent_turn_id == turn_id && active_subagent_->lifecycle.child_id == child_id) {
    return SubagentView{active_subagent_->lifecycle, active_subagent_->transcript};
  }
  auto it = subagent_histories_.find(std::string(child_id));
  if (it == subagent_histories_.end()) return std::nullopt;
  const SubagentHistory& h = it->second;
  if (h.parent_session_id != session_id_ || h.parent_thread_id != thread_id || h.parent_turn_id != turn_id ||
      h.lifecycle.child_id != child_id)
    return std::nullopt;
  return SubagentView{h.lifecycle, h.transcript};
}

// ---------------------------------------------------------------- queueing

std::optional<ze::SubagentLifecycle> Session::queue_subagent(std::string child_id, std::string tool_call_id,
                                                            std::string agent_name, std::string role,
                                                            std::string task, std::vector<std::string> waiting_ids) {
  // Any failed check before the binding append returns nullopt with no side effect. Only one child
  // may be active at a time, and the role must equal the saved profile's role.
  if (!browser_relay::is_cloud_desktop()) return std::nullopt;
  if (protocol_version_ != "1.1") return std::nullopt;
  if (active_subagent_) return std::nullopt;
  if (!live_turn_) return std::nullopt;
  auto profile = subagent_profile(agent_name);
  if (!profile) return std::nullopt;
  if (role != profile->role) return std::nullopt;
  if (!zark::unicode::is_nonblank(task)) return std::nullopt;
  // The task byte limit applies before hashing and journalling. The transcript copy is further
  // bounded to kMaxSubagentText.
  if (task.size() > kMaxSubagentTaskBytes) return std::nullopt;

  const std::uint64_t now = child_now();
  std::string child_session_id = zark::ids::new_message_id();
  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;
  std::string task_hash = subagent_task_hash(task);
  ze::SubagentLifecycle lifecycle;
  lifecycle.child_id = child_id;
  lifecycle.agent_name = agent_name;
  lifecycle.status = ze::SubagentStatus::Queued;
  lifecycle.created_at = now;
  lifecycle.updated_at = now;

  // The binding is written first so rehydration can tie the child to this tool call. The task then
  // becomes transcript sequence 0 with role "user".
  if (!append_subagent_binding(turn_id, child_id, thread_id, tool_call_id, task_hash, lifecycle)) return std::nullopt;
  auto first = append_subagent_transcript(turn_id, child_id, thread_id, 0, "user", task);
  if (!first) return std::nullopt;

  // The sender stays with the active child for signal_subagent_stop, and the receiver goes to the
  // runtime.
  auto [stop_tx, stop_rx] = oneshot::channel<oneshot::Signal>();
  ActiveSubagent active;
  active.child_id = child_id;
  active.child_session_id = child_session_id;
  active.parent_thread_id = thread_id;
  active.parent_turn_id = turn_id;
  active.tool_call_id = std::move(tool_call_id);
  active.task_hash = std::move(task_hash);
  active.lifecycle = lifecycle;
  active.transcript.push_back(std::move(*first));
  active.waiting_request_ids = std::move(waiting_ids);
  active.stop_signal.emplace(std::move(stop_tx));
  // The active record is in place before the runtime is started, so observe, stop and repeated
  // tool calls already see the child as active.
  active_subagent_.emplace(std::move(active));

  // The runtime gets the full task rather than the bounded transcript copy, along with the live
  // turn's cwd and sandbox mode and the channel for child events.
  SubagentRunInputs inputs{ctx_,
                           session_id_,
                           std::move(child_id),
                           std::move(child_session_id),
                           std::move(role),
                           std::move(task),
                           live_turn_->cwd,
                           live_turn_->sandbox_mode,
                           child_event_tx_,
                           std::move(stop_rx)};
  start_subagent_runtime(std::move(inputs));
  return lifecycle;
}

void Session::start_subagent_runtime(SubagentRunInputs inputs) { start_subagent_task(io_, std::move(inputs)); }

// The sender is moved out and cleared, so a second stop request does nothing. A oneshot sender can
// send once.
void Session::signal_subagent_stop() {
  if (!active_subagent_ || !active_subagent_->stop_signal) return;
  auto signal = std::move(*active_subagent_->stop_signal);
  active_subagent_->stop_signal.reset();
  signal.send(oneshot::Signal{});
}

// The deleted thread's turns are gone from the journal, so nothing of its
// child can be journalled any more: the child is stopped and forgotten now,
// its open interactions close unanswered and its waiting tool calls fail.
void Session::drop_subagent_of_deleted_thread(const std::string& thread_id) {
  if (!active_subagent_ || active_subagent_->parent_thread_id != thread_id) return;
  signal_subagent_stop();
  ActiveSubagent child = std::move(*active_subagent_);
  active_subagent_.reset();
  // Open interactions of this child are removed unanswered, as described above; other children's
  // entries are kept.
  std::erase_if(pending_child_interactions_,
                [&](const auto& entry) { return entry.second.request.child_id == child.child_id; });
  // Cancelled is not Completed, so every waiting relay request is answered with the
  // "subagent_failed" refusal. No event is emitted and no history is kept.
  ze::SubagentLifecycle ended = std::move(child.lifecycle);
  ended.status = ze::SubagentStatus::Cancelled;
  ended.error_code = ze::SubagentErrorCode::Cancelled;
  ended.updated_at = child_now();
  for (const std::string& request_id : child.waiting_request_ids) complete_subagent_tool(request_id, ended);
}

Awaitable<SessionResult<>> Session::emit_subagent(ze::EventPayload payload, std::optional<std::string> thread_id,
                                                  std::optional<std::string> turn_id) {
  co_return co_await emit(std::move(payload), std::move(thread_id), std::move(turn_id));
}

// ------------------------------------------------------- relay tool calls

Awaitable<SessionResult<>> Session::handle_subagent_request(browser_relay::SubagentToolRequest request) {
  // Requests that are no longer live are dropped without an answer. Every other path either
  // answers the relay once or adds the request id to the active child's waiters.
  if (!request.is_live()) co_return SessionResult<>{};
  auto& hub = *ctx_.relay;
  auto profile = subagent_profile(request.agent_name);
  if (!profile) {
    hub.complete_subagent(request.request_id, relay_refusal("profile_unavailable"));
    co_return SessionResult<>{};
  }
  // live_turn_ is set here, because subagent_profile returns a profile only while a turn is live.
  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;
  const std::string task_hash = subagent_task_hash(request.task);
  // Rehydrating first lets a tool call bound before a restart be matched from the journal.
  rehydrate_subagent_call(thread_id, turn_id, request.tool_call_id);
  if (auto earlier = existing_subagent_call(thread_id, turn_id, request.tool_call_id)) {
    // The same tool call id with a different agent or task hash is refused as a conflict, never
    // rerun.
    if (earlier->lifecycle.agent_name != request.agent_name || earlier->task_hash != task_hash) {
      hub.complete_subagent(request.request_id, relay_refusal("tool_call_conflict"));
      co_return SessionResult<>{};
    }
    // While the earlier child is still active, the request waits for its result, up to
    // kMaxSubagentWaiters waiters. Past that cap it is refused.
    if (earlier->active && active_subagent_ && active_subagent_->lifecycle.child_id == earlier->lifecycle.child_id) {
      if (active_subagent_->waiting_request_ids.size() >= kMaxSubagentWaiters) {
        hub.complete_subagent(request.request_id, relay_refusal("subagent_unavailable"));
      } else {
        active_subagent_->waiting_request_ids.push_back(request.request_id);
      }
      co_return SessionResult<>{};
    }
    // An earlier child that is no longer active is answered at once from its recorded lifecycle:
    // ok only if Completed.
    complete_subagent_tool(request.request_id, earlier->lifecycle);
    co_return SessionResult<>{};
  }
  // Relay calls get a fresh child id, and the request itself is the first waiter.
  auto lifecycle = queue_subagent(zark::ids::new_message_id(), request.tool_call_id, request.agent_name,
                                  profile->role, request.task, {request.request_id});
  if (!lifecycle) {
    hub.complete_subagent(request.request_id, relay_refusal("subagent_unavailable"));
    co_return SessionResult<>{};
  }
  ze::EventPayload::SubagentStarted started;
  // The started event is a SubagentLifecycle with an event wrapper, so assigning through the base
  // reference copies every lifecycle field.
  static_cast<ze::SubagentLifecycle&>(started) = *lifecycle;
  ze::EventPayload event{std::move(started)};
  co_return co_await emit_subagent(std::move(event), thread_id, turn_id);
}

// ---------------------------------------------------------------- commands

Awaitable<SessionResult<>> Session::handle_subagent_start(const zark::EnvelopeHeader& header,
                                                          const zc::SubagentStart& payload) {
  // The header must name exactly the live turn's thread and turn. A missing id is rejected like a
  // mismatch.
  if (!live_turn_ || !header.thread_id || *header.thread_id != live_turn_->thread_id || !header.turn_id ||
      *header.turn_id != live_turn_->turn_id) {
    const zark::ZarkError err = invalid("no matching live turn");
    co_return co_await write_error(header, err);
  }
  auto profile = subagent_profile(payload.agent_name);
  if (!profile) {
    const zark::ZarkError err = invalid("subagent profile is unavailable");
    co_return co_await write_error(header, err);
  }
  if (payload.role != profile->role) {
    const zark::ZarkError err = invalid("subagent role is not trusted");
    co_return co_await write_error(header, err);
  }
  if (!valid_subagent_tool_call_id(payload.tool_call_id)) {
    const zark::ZarkError err = invalid("invalid subagent tool call id");
    co_return co_await write_error(header, err);
  }
  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;
  const std::string task_hash = subagent_task_hash(payload.task);
  rehydrate_subagent_call(thread_id, turn_id, payload.tool_call_id);
  // The start is idempotent per tool call id. The same agent and task hash return the earlier
  // lifecycle without starting anything, while differing input is an error.
  if (auto earlier = existing_subagent_call(thread_id, turn_id, payload.tool_call_id)) {
    if (earlier->lifecycle.agent_name == payload.agent_name && earlier->task_hash == task_hash) {
      zc::ResponsePayload response{zc::ResponsePayload::SubagentStart{std::move(earlier->lifecycle)}};
      co_return co_await respond(header, std::move(response));
    }
    const zark::ZarkError err = invalid("tool call id reused with different input");
    co_return co_await write_error(header, err);
  }
  // The client chooses the child id, so it must not collide with the active child or any kept
  // history.
  if ((active_subagent_ && active_subagent_->child_id == payload.child_id) ||
      subagent_histories_.contains(payload.child_id)) {
    const zark::ZarkError err = invalid("subagent id already exists");
    co_return co_await write_error(header, err);
  }
  auto lifecycle =
      queue_subagent(payload.child_id, payload.tool_call_id, payload.agent_name, profile->role, payload.task, {});
  if (!lifecycle) {
    const zark::ZarkError err = subagent_unavailable();
    co_return co_await write_error(header, err);
  }
  ze::EventPayload::SubagentStarted started;
  static_cast<ze::SubagentLifecycle&>(started) = *lifecycle;
  ze::EventPayload event{std::move(started)};
  // The started event goes out before the response. If emitting fails, that error is returned and
  // no response is written.
  auto sent = co_await emit_subagent(std::move(event), header.thread_id, header.turn_id);
  if (!sent) co_return sent;
  zc::ResponsePayload response{zc::ResponsePayload::SubagentStart{std::move(*lifecycle)}};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_subagent_observe(const zark::EnvelopeHeader& header,
                                                            const zc::SubagentObserve& payload) {
  // Missing header ids become empty strings. Rehydration then does nothing, and the scope check
  // fails unless the stored ids are also empty.
  const std::string thread_id = header.thread_id.value_or(std::string());
  const std::string turn_id = header.turn_id.value_or(std::string());
  const bool known = (active_subagent_ && active_subagent_->child_id == payload.child_id) ||
                     subagent_histories_.contains(payload.child_id);
  // An unknown child is loaded from the journal of the named turn before the scope check.
  if (!known) rehydrate_subagent_history(payload.child_id, thread_id, turn_id);
  auto view = subagent_snapshot_in_scope(payload.child_id, thread_id, turn_id);
  if (!view) {
    const zark::ZarkError err = invalid("subagent is unavailable");
    co_return co_await write_error(header, err);
  }
  // after_sequence is inclusive. The limit is clamped to kMaxObserveLimit, and a limit of 0
  // returns no messages. Example: sequences 0,1,2,3 with after=1 and limit=2 return 1 and 2, with
  // next_sequence 3 and has_more true.
  const std::uint64_t after = payload.after_sequence.value_or(0);
  const std::size_t limit = std::min<std::uint32_t>(payload.limit.value_or(zc::kMaxObserveLimit), zc::kMaxObserveLimit);
  zc::ResponsePayload::SubagentObserve observed;
  observed.child = view->lifecycle;
  for (const auto& m : view->transcript) {
    if (observed.transcript.size() >= limit) break;
    if (m.sequence >= after) observed.transcript.push_back(m);
  }
  // A sequence at the top of the range has no successor to point at.
  observed.next_sequence = observed.transcript.empty() ? after
                           : observed.transcript.back().sequence == UINT64_MAX
                               ? UINT64_MAX
                               : observed.transcript.back().sequence + 1;
  // An empty page repeats `after` as the next sequence, so the client polls from the same place.
  const std::uint64_t next = observed.next_sequence;
  const bool last_returned_is_max = !observed.transcript.empty() && observed.transcript.back().sequence == UINT64_MAX;
  // has_more scans the whole transcript for any sequence at or past `next`, not only the messages
  // after the returned ones.
  observed.has_more = !last_returned_is_max && std::any_of(view->transcript.begin(), view->transcript.end(),
                                                           [&](const auto& m) { return m.sequence >= next; });
  zc::ResponsePayload response{std::move(observed)};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_subagent_stop(const zark::EnvelopeHeader& header,
                                                         const zc::SubagentStop& payload) {
  // A stop is accepted only for the active child under the header's thread and turn. Kept
  // histories and other turns yield accepted=false rather than an error.
  const bool accepted = active_subagent_ && active_subagent_->child_id == payload.child_id && header.thread_id &&
                        *header.thread_id == active_subagent_->parent_thread_id && header.turn_id &&
                        *header.turn_id == active_subagent_->parent_turn_id;
  // Only the signal is sent. The lifecycle is not changed here.
  if (accepted) signal_subagent_stop();
  zc::ResponsePayload response{zc::ResponsePayload::SubagentStop{accepted}};
  co_return co_await respond(header, std::move(response));
}

// ------------------------------------------------------ results and records

void Session::complete_subagent_tool(const std::string& request_id, const ze::SubagentLifecycle& lifecycle) {
  json::Value value = json::Value::object();
  // Only a Completed child answers ok, with its final text or null. Every other status, including
  // Interrupted and Cancelled, becomes the "subagent_failed" refusal.
  if (lifecycle.status == ze::SubagentStatus::Completed) {
    value["childId"] = lifecycle.child_id;
    value["ok"] = true;
    value["status"] = "completed";
    value["text"] = lifecycle.final_text ? json::Value(*lifecycle.final_text) : json::Value(nullptr);
  } else {
    value = relay_refusal("subagent_failed");
  }
  ctx_.relay->complete_subagent(request_id, std::move(value));
}

void Session::retain_subagent_history(std::string child_id, std::string parent_thread_id, std::string parent_turn_id,
                                      std::string tool_call_id, std::string task_hash,
                                      ze::SubagentLifecycle lifecycle,
                                      std::vector<zc::SubagentTranscriptMessage> transcript) {
  // A history for the same child id is replaced. Eviction then removes the entry with the smallest
  // updated_at until at most kMaxSubagentHistories remain, so the entry just inserted can itself
  // be evicted if it is the oldest.
  subagent_histories_.insert_or_assign(
      std::move(child_id), SubagentHistory{session_id_, std::move(parent_thread_id), std::move(parent_turn_id),
                                           std::move(tool_call_id), std::move(task_hash), std::move(lifecycle),
                                           std::move(transcript)});
  while (subagent_histories_.size() > kMaxSubagentHistories) {
    // The map's byte order of ids breaks ties: the first of equal times wins.
    auto oldest = subagent_histories_.begin();
    for (auto it = subagent_histories_.begin(); it != subagent_histories_.end(); ++it) {
      if (it->second.lifecycle.updated_at < oldest->second.lifecycle.updated_at) oldest = it;
    }
    // Each eviction is a full linear scan of the map.
    subagent_histories_.erase(oldest);
  }
}

SessionResult<> Session::append_subagent_binding(const std::string& parent_turn_id, const std::string& child_id,
                                                 const std::string& parent_thread_id, const std::string& tool_call_id,
                                                 const std::string& task_hash, const ze::SubagentLifecycle& lifecycle) {
  // Keys in sorted order.
  std::string text;
  // Rehydration reads back childId and the session, thread, turn and tool call fields. The task is
  // kept only as its hash.
  json::Writer w(text);
  w.begin_object();
  w.key("childId");
  w.string(child_id);
  w.key("lifecycle");
  w.value(ze::to_value(lifecycle));
  w.key("parentSessionId");
  w.string(session_id_);
  w.key("parentThreadId");
  w.string(parent_thread_id);
  w.key("parentTurnId");
  w.string(parent_turn_id);
  w.key("taskHash");
  w.string(task_hash);
  w.key("toolCallId");
  w.string(tool_call_id);
  w.end_object();
  // A writer failure or store failure both surface as SessionError::Store, and queue_subagent then
  // refuses the child.
  if (!w.ok()) return SessionError::Store;
  if (!ctx_.store->append_event(parent_turn_id, zark::ids::new_message_id(), "subagent.binding", text))
    return SessionError::Store;
  return {};
}

SessionResult<zc::SubagentTranscriptMessage> Session::append_subagent_transcript(
    const std::string& parent_turn_id, const std::string& child_id, const std::string& parent_thread_id,
    std::uint64_t sequence, const std::string& role, std::string_view text) {
  zc::SubagentTranscriptMessage message;
  message.sequence = sequence;
  message.role = role;
  // The text is bounded before both journalling and returning, so the journal and memory hold the
  // same text.
  message.text = bounded_subagent_text(text, kMaxSubagentText);
  message.created_at = zark::ids::now_rfc3339();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("childId");
  w.string(child_id);
  w.key("createdAt");
  w.string(message.created_at);
  w.key("parentThreadId");
  w.string(parent_thread_id);
  w.key("parentTurnId");
  w.string(parent_turn_id);
  w.key("role");
  w.string(role);
  w.key("sequence");
  // The caller chooses the sequence number; queue_subagent writes the task as 0.
  w.unsigned_(sequence);
  w.key("text");
  w.string(message.text);
  w.end_object();
  if (!w.ok()) return SessionError::Store;
  if (!ctx_.store->append_event(parent_turn_id, zark::ids::new_message_id(), "subagent.transcript", out))
    return SessionError::Store;
  return message;
}

void Session::rehydrate_subagent_history(const std::string& child_id, const std::string& thread_id,
                                         const std::string& turn_id) {
  // Does nothing if the child is already kept, if either id is empty, or if the store cannot list
  // the turn's events.
  if (subagent_histories_.contains(child_id) || thread_id.empty() || turn_id.empty()) return;
  auto events = ctx_.store->events_for_turn(turn_id);
  if (!events) return;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> task_hash;
  std::optional<ze::SubagentLifecycle> lifecycle;
  std::vector<zc::SubagentTranscriptMessage> transcript;
  for (const auto& e : *events) {
    // Matching bindings are read in journal order. The last valid one sets the tool call id and
    // hash, while the lifecycle comes from the first binding that carries one for this child.
    if (e.event_type == "subagent.binding") {
      auto v = parse_object(e.payload);
      if (!v) continue;
      if (!string_is(*v, "childId", child_id) || !string_is(*v, "parentSessionId", session_id_) ||
          !string_is(*v, "parentThreadId", thread_id) || !string_is(*v, "parentTurnId", turn_id))
        continue;
      const std::string* call = string_member(*v, "toolCallId");
      const std::string* hash = string_member(*v, "taskHash");
      if (!call || !valid_subagent_tool_call_id(*call) || !hash || !hex_digits_64(*hash)) continue;
      tool_call_id = *call;
      task_hash = *hash;
      if (!lifecycle) {
        auto it = v->find("lifecycle");
        if (it != v->end()) {
          auto read = json::from_value<ze::SubagentLifecycle>(*it);
          if (read && read->child_id == child_id) lifecycle = std::move(*read);
        }
      }
    } else if (e.event_type == "subagent.started" || e.event_type == "subagent.updated" ||
               e.event_type == "subagent.finished") {
      // Payloads that are not valid UTF-8 are skipped before decoding.
      if (!zark::unicode::is_valid_utf8(e.payload)) continue;
      auto payload = ze::EventPayload::from_type(e.event_type, e.payload);
      const ze::SubagentLifecycle* read = nullptr;
      // Each of the three event types is a SubagentLifecycle, so any of them converts to the base
      // pointer.
      if (auto* p = std::get_if<ze::EventPayload::SubagentStarted>(&payload.value)) read = p;
      if (auto* p = std::get_if<ze::EventPayload::SubagentUpdated>(&payload.value)) read = p;
      if (auto* p = std::get_if<ze::EventPayload::SubagentFinished>(&payload.value)) read = p;
      if (!read || read->child_id != child_id) continue;
      lifecycle = *read;
    } else if (e.event_type == "subagent.transcript") {
      auto v = parse_object(e.payload);
      if (!v) continue;
      if (!string_is(*v, "childId", child_id) || !string_is(*v, "parentThreadId", thread_id) ||
          !string_is(*v, "parentTurnId", turn_id))
        continue;
      auto seq = v->find("sequence");
      if (seq == v->end() || !seq->is_number_unsigned()) continue;
      const std::string* role = string_member(*v, "role");
      const std::string* text = string_member(*v, "text");
      const std::string* created = string_member(*v, "createdAt");
      if (!role || !text || !created) continue;
      // The cap counts records before duplicate sequences are removed. Once it is full, later
      // records are dropped.
      if (transcript.size() >= kMaxSubagentTranscript) continue;
      // Only "assistant" and "user" roles are kept. Oversized texts are skipped, not cut, and kept
      // texts are bounded again so control characters are stripped.
      if (*role != "assistant" && *role != "user") continue;
      if (text->size() > kMaxSubagentText) continue;
      transcript.push_back(zc::SubagentTranscriptMessage{seq->get<std::uint64_t>(), *role,
                                                         bounded_subagent_text(*text, kMaxSubagentText), *created});
    }
  }
  // The tool call id, task hash and lifecycle are all required. Without any one of them, nothing
  // is kept.
  if (!tool_call_id || !task_hash || !lifecycle) return;
  // A child still Queued or Running in the journal is recorded as Interrupted with no error code
  // and a fresh time. A failed append is ignored and the in-memory history is kept anyway.
  if (!is_final(lifecycle->status)) {
    lifecycle->status = ze::SubagentStatus::Interrupted;
    lifecycle->error_code.reset();
    lifecycle->updated_at = child_now();
    // Journalled only: a later replay of the turn carries it to the client.
    std::string text;
    json::Writer w(text);
    w.value(ze::to_value(*lifecycle));
    if (w.ok()) (void)ctx_.store->append_event(turn_id, zark::ids::new_message_id(), "subagent.finished", text);
  }
  // The stable sort followed by unique keeps the first journalled message of each sequence.
  // Example: sequences 2,0,2 become 0 and the first 2.
  std::stable_sort(transcript.begin(), transcript.end(),
                   [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  transcript.erase(std::unique(transcript.begin(), transcript.end(),
                               [](const auto& a, const auto& b) { return a.sequence == b.sequence; }),
                   transcript.end());
  if (transcript.size() > kMaxSubagentTranscript) transcript.resize(kMaxSubagentTranscript);
  // Keeping this history may evict the oldest other history.
  retain_subagent_history(child_id, thread_id, turn_id, std::move(*tool_call_id), std::move(*task_hash),
                          std::move(*lifecycle), std::move(transcript));
}

}  // namespace session
