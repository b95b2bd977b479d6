// The hub: where the session attaches its senders, and where a relay client's
// request waits for the session's reply under a deadline.
#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_relay_internal.hpp"
#include "zark/ids.hpp"

namespace browser_relay {

namespace asio = boost::asio;
namespace json = zark::json;
using boost::system::error_code;
using detail::refusal;

// ----------------------------------------------------------- wait handles
//
// A waiting coroutine registers a fresh one-slot channel (a bell) with the
// shared state and races it against a timer; a change rings every bell. The
// bell is buffered, so a ring that comes before the wait starts is not lost,
// and it is used for one wait only: in this Boost a cancelled receive can
// leave a channel refusing later sends, which must never reach a live bell.

namespace detail {

using Bell = asio::experimental::concurrent_channel<void(error_code)>;
using Bells = std::vector<std::shared_ptr<Bell>>;

// Shared by one DoneWriter and its DoneReaders. value is the completion flag, and writer_gone
// turns true once the writer is destroyed or reassigned. waiting holds the bells of coroutines
// inside wait_until. Every field is touched only under mutex.
struct DoneState {
  std::mutex mutex;
  bool value = false;
  bool writer_gone = false;
  Bells waiting;
};

// Shared by one ReplySender and one ReplyReceiver. sent lets send succeed at most once, and value
// holds the reply until the receiver takes it. sender_gone and receiver_gone record which end has
// closed, so the other end can stop waiting or refuse to send.
struct ReplyState {
  std::mutex mutex;
  std::optional<json::Value> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  Bells waiting;
};

}  // namespace detail

namespace {

using detail::Bell;
using detail::Bells;

// Rung after the state's lock is released.
void ring(const Bells& bells) {
  // try_send does not block. With a one-slot buffer, a second ring on a bell that already holds
  // one is dropped. That is enough, because the woken waiter rechecks the state itself.
  for (const auto& b : bells) b->try_send(error_code{});
}

// Takes the bell off the waiting list however the wait ends.
template <class State>
struct Registration {
  Registration(std::shared_ptr<State> s, std::shared_ptr<Bell> b) : state(std::move(s)), bell(std::move(b)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Runs on every exit from a round of wait_until, including co_return and exceptions. If a ringer
  // has already swapped the list out, the bell is not found and nothing is erased.
  ~Registration() {
    std::lock_guard lock(state->mutex);
    auto& w = state->waiting;
    w.erase(std::remove(w.begin(), w.end(), bell), w.end());
  }
  std::shared_ptr<State> state;
  std::shared_ptr<Bell> bell;
};

// Any cancellation type counts here, not only terminal cancellation.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Returns once `ready` holds (checked under the state's lock), at the
// deadline, or when the caller is cancelled.
template <class State, class Ready>
Awaitable<void> wait_until(std::shared_ptr<State> s, Ready ready, Clock::time_point deadline) {
  // Cancellation must not throw inside this loop. The loop checks it itself and returns normally,
  // and the caller then reads whatever the state holds.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  // One timer serves the whole wait, so going round the loop after a ring never pushes the
  // deadline back.
  asio::steady_timer timer(ex, deadline);
  for (;;) {
    // Each round gets a new bell, because a bell whose receive lost the race may refuse later
    // sends. The Registration takes it off the list when the round ends.
    Registration<State> reg(s, std::make_shared<Bell>(ex, 1));
    bool is_ready = false;
    {
      // The predicate is checked and the bell registered under the same lock. Any change made
      // after this point therefore finds the bell on the list and rings it, so no wakeup can fall
      // between the check and the wait.
      std::lock_guard lock(s->mutex);
      is_ready = ready(*s);
      if (!is_ready) s->waiting.push_back(reg.bell);
    }
    // The deadline is also checked here, so a deadline already past returns without starting the
    // race.
    if (is_ready || Clock::now() >= deadline) co_return;
    // wait_for_one cancels whichever operation loses. order[0] is the index of the one that
    // finished first: 0 for the bell, 1 for the timer.
    auto [order, bell_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(reg.bell->async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)bell_ec;
    (void)timer_ec;
    // The timer won, so the deadline is reached. A bell win falls through and loops to recheck the
    // predicate, since a ring only says that something changed.
    if (order[0] == 1) co_return;
    // A cancelled caller also ends the wait. The caller then sees the current state, for example
    // false or Timeout.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

// Gives the flag's value however the wait ended: by set, by the writer closing, or by the
// deadline. A writer that closed without ever setting true gives false.
Awaitable<bool> wait_done(std::shared_ptr<detail::DoneState> s, Clock::time_point deadline) {
  if (!s) co_return false;
  co_await wait_until(s, [](const detail::DoneState& d) { return d.value || d.writer_gone; }, deadline);
  bool value = false;
  {
    std::lock_guard lock(s->mutex);
    value = s->value;
  }
  co_return value;
}

// Yields the reply if one arrived. It yields Closed if the sender went away without one, and
// Timeout otherwise, including after cancellation.
Awaitable<ReplyResult> receive_reply(std::shared_ptr<detail::ReplyState> s, Clock::time_point deadline) {
  if (!s) co_return ReplyResult(boost::system::in_place_error, ReplyFailure::Closed);
  co_await wait_until(s, [](const detail::ReplyState& r) { return r.value.has_value() || r.sender_gone; }, deadline);
  std::optional<json::Value> value;
  bool closed = false;
  {
    std::lock_guard lock(s->mutex);
    // Moving the value out means a later receive sees no value. It then reports Closed if the
    // sender is gone.
    value = std::move(s->value);
    s->value.reset();
    closed = s->sender_gone;
  }
  // A value is checked before closed because deliver sends and then drops the sender, so both are
  // usually true when the receiver wakes.
  if (value) co_return ReplyResult(boost::system::in_place_value, std::move(*value));
  if (closed) co_return ReplyResult(boost::system::in_place_error, ReplyFailure::Closed);
  co_return ReplyResult(boost::system::in_place_error, ReplyFailure::Timeout);
}

// Runs when a DoneWriter is destroyed or overwritten. value is left as it was, so readers keep the
// last set value and stop waiting.
void close_done(const std::shared_ptr<detail::DoneState>& s) {
  if (!s) return;
  Bells bells;
  {
    std::lock_guard lock(s->mutex);
    s->writer_gone = true;
    // The list is swapped out under the lock and rung afterwards, so no bell is sent to while the
    // mutex is held.
    bells.swap(s->waiting);
  }
  ring(bells);
}

void close_reply_sender(const std::shared_ptr<detail::ReplyState>& s) {
  if (!s) return;
  Bells bells;
  {
    std::lock_guard lock(s->mutex);
    // Waking the receiver with sender_gone lets it return Closed now instead of at its deadline.
    s->sender_gone = true;
    bells.swap(s->waiting);
  }
  ring(bells);
}

// No bells are rung here. Only the receiver waits on this state, and it is the end being closed.
void close_reply_receiver(const std::shared_ptr<detail::ReplyState>& s) {
  if (!s) return;
  // dropped is declared before the lock_guard, so it is destroyed after the lock is released.
  std::optional<json::Value> dropped;  // freed outside the lock
  std::lock_guard lock(s->mutex);
  s->receiver_gone = true;
  dropped = std::move(s->value);
  // After this, send sees receiver_gone and returns false, so a late reply is refused rather than
  // stored.
  s->value.reset();
}

}  // namespace

bool DoneReader::value() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

// A reader without state reports its writer as gone, so live() treats such a request as finished.
bool DoneReader::writer_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->writer_gone;
}

Awaitable<bool> DoneReader::wait(Clock::time_point deadline) const { return wait_done(state_, deadline); }

// The old state is closed first, so its readers stop waiting before this writer takes over the
// other state.
DoneWriter& DoneWriter::operator=(DoneWriter&& o) noexcept {
  if (this != &o) {
    close_done(state_);
    state_ = std::move(o.state_);
  }
  return *this;
}

DoneWriter::~DoneWriter() { close_done(state_); }

// Sets may repeat. Each one wakes every current waiter, and the waiters recheck value or
// writer_gone.
void DoneWriter::set(bool value) {
  if (!state_) return;
  Bells bells;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    bells.swap(state_->waiting);
  }
  ring(bells);
}

// Writer and reader share one state, so a set on the writer is seen by every copy of the reader.
DoneFlag DoneFlag::make() {
  DoneFlag f;
  f.writer.state_ = std::make_shared<detail::DoneState>();
  f.reader.state_ = f.writer.state_;
  return f;
}

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    close_reply_sender(state_);
    state_ = std::move(o.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { close_reply_sender(state_); }

// Returns false when there is no state, when the receiver has closed, or on a second send. Only
// the first accepted value is kept.
bool ReplySender::send(json::Value value) {
  if (!state_) return false;
  Bells bells;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->sent) return false;
    state_->sent = true;
    state_->value = std::move(value);
    bells.swap(state_->waiting);
  }
  ring(bells);
  return true;
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& o) noexcept {
  if (this != &o) {
    close_reply_receiver(state_);
    state_ = std::move(o.state_);
  }
  return *this;
}

ReplyReceiver::~ReplyReceiver() { close_reply_receiver(state_); }

Awaitable<ReplyResult> ReplyReceiver::receive(Clock::time_point deadline) const {
  return receive_reply(state_, deadline);
}

ReplyChannel ReplyChannel::make() {
  ReplyChannel c;
  c.sender.state_ = std::make_shared<detail::ReplyState>();
  c.receiver.state_ = c.sender.state_;
  return c;
}

// ---------------------------------------------------------------- records

namespace {

// A request stays live until its flag is set, its writer closes or its deadline passes. For
// example, once a client's guard releases the entry, the session's copy is no longer live even
// before the deadline.
bool live(const DoneReader& done, Clock::time_point deadline) {
  return !done.value() && !done.writer_gone() && Clock::now() < deadline;
}

}  // namespace

bool BrowserOpRequest::is_live() const { return live(done, deadline); }
Awaitable<bool> BrowserOpRequest::finished() const { return done.wait(deadline); }
bool OutputCaptureRequest::is_live() const { return live(done, deadline); }
bool SubagentToolRequest::is_live() const { return live(done, deadline); }

// ------------------------------------------------------------------ guards

namespace detail {

PendingGuard::PendingGuard(BrowserRelayHub& hub, Table table, std::string id, Clock::time_point deadline,
                           ReplyReceiver reply)
    : hub_(&hub), table_(table), id_(std::move(id)), deadline_(deadline), reply_(std::move(reply)) {}

// hub_ is nulled in the source, so only one guard ever releases a given entry.
PendingGuard::PendingGuard(PendingGuard&& o) noexcept
    : hub_(std::exchange(o.hub_, nullptr)),
      table_(o.table_),
      id_(std::move(o.id_)),
      deadline_(o.deadline_),
      reply_(std::move(o.reply_)) {}

// Releasing first drops this guard's own pending entry before it takes over the other one.
PendingGuard& PendingGuard::operator=(PendingGuard&& o) noexcept {
  if (this != &o) {
    release();
    hub_ = std::exchange(o.hub_, nullptr);
    table_ = o.table_;
    id_ = std::move(o.id_);
    deadline_ = o.deadline_;
    reply_ = std::move(o.reply_);
  }
  return *this;
}

PendingGuard::~PendingGuard() { release(); }

Awaitable<ReplyResult> PendingGuard::wait() const { return reply_.receive(deadline_); }

// exchange clears hub_ before the call, so release runs once. A second call, or the destructor
// after an explicit release, does nothing.
void PendingGuard::release() {
  if (hub_) std::exchange(hub_, nullptr)->release(table_, id_);
}

}  // namespace detail

// ------------------------------------------------------------------- hub

using detail::Table;

// What a critical section lets go of; destroyed after the lock is released,
// so no closure runs, no waiter wakes and no entry is freed under it.
struct BrowserRelayHub::Trash {
  // Receives whole pending tables swapped out by attach or detach. Destroying them closes each
  // reply sender and done writer, so waiting clients wake with Closed.
  RelayState state;
  std::optional<SessionAttachment> attachment;
  std::optional<RelaySender<OutputCaptureRequest>> output_captures;
  std::optional<RelaySender<SubagentToolRequest>> subagent_tools;
  std::vector<PendingReply> replies;
  // Holds the entire state when a critical body throws.
  RelayState broken;
};

namespace {

// Packs a new message id into id.bytes at two hex characters per byte, skipping '-', for example
// "ab-cd" gives 0xab then 0xcd. It stops when bytes is full or fewer than two characters remain.
AttachmentId new_attachment_id() {
  const std::string text = zark::ids::new_message_id();
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  AttachmentId id;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size() && n < id.bytes.size(); ++i) {
    if (text[i] == '-') continue;
    id.bytes[n++] = static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    ++i;
  }
  return id;
}

// A flat answer for the publishing client: {"ok":true} with the receipt
// keys, or {"error":E,"ok":false}.
json::Value output_answer(const json::Value& answer) {
  // Non-object answers and answers with "ok":false become refusals. A missing or non-string error
  // falls back to "output_unavailable".
  if (!answer.is_object()) return refusal("output_unavailable");
  if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && !ok->get<bool>()) {
    auto error = answer.find("error");
    return refusal(error != answer.end() && error->is_string() ? error->get<std::string>() : "output_unavailable");
  }
  // Any other object counts as success, even without an "ok" key. Only the five receipt keys are
  // copied, so no other field reaches the client.
  json::Value v = json::Value::object();
  v["ok"] = true;
  for (const char* key : {"outputId", "relativePath", "mimeType", "sizeBytes", "sha256"})
    if (auto it = answer.find(key); it != answer.end()) v[key] = *it;
  return v;
}

// entry is taken by value, so it is destroyed when deliver returns. That closes both its reply
// sender and its done writer.
void deliver(PendingReply entry, json::Value value) {
  // The flag is set true only when the receiver accepted the value. Otherwise closing the writer
  // still ends the request's liveness.
  if (entry.reply.send(std::move(value))) entry.done.set(true);
  // `entry` goes here: the flag closes and keeps its last value.
}

}  // namespace

BrowserRelayHub::~BrowserRelayHub() = default;

// Once the hub is broken, this returns false without running body, so every later call does
// nothing. The callers here ignore the result and go by their own flags, such as sent.
template <class F>
bool BrowserRelayHub::critical(Trash& trash, F&& body) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  try {
    body();
    return true;
  } catch (...) {
    // A half-done change cannot be trusted: behave as detached from now on.
    broken_ = true;
    // Moving the state into trash lets its pending entries close after the lock, which wakes their
    // clients with Closed.
    trash.broken = std::move(state_);
    state_ = RelayState{};
    return false;
  }
}

// A new attachment replaces any old one. Pending replies in both tables go to trash, so clients of
// the previous session get Closed instead of waiting out their deadlines. Output and subagent
// senders start empty and are added later with the returned id.
AttachmentId BrowserRelayHub::attach(RelaySender<BrowserOpRequest> browser_ops) {
  const AttachmentId id = new_attachment_id();
  Trash trash;
  critical(trash, [&] {
    trash.state.browser_replies.swap(state_.browser_replies);
    trash.state.subagent_replies.swap(state_.subagent_replies);
    trash.attachment = std::move(state_.attachment);
    state_.attachment = SessionAttachment{std::move(browser_ops), id, std::nullopt, std::nullopt};
  });
  return id;
}

void BrowserRelayHub::attach_output(const AttachmentId& id, RelaySender<OutputCaptureRequest> output_captures) {
  Trash trash;
  critical(trash, [&] {
    // The id check ignores calls meant for a session that has since been replaced or detached. A
    // replaced sender is dropped after the lock.
    if (!state_.attachment || state_.attachment->id != id) return;
    trash.output_captures = std::move(state_.attachment->output_captures);
    state_.attachment->output_captures = std::move(output_captures);
  });
}

void BrowserRelayHub::attach_subagent(const AttachmentId& id, RelaySender<SubagentToolRequest> subagent_tools) {
  Trash trash;
  critical(trash, [&] {
    if (!state_.attachment || state_.attachment->id != id) return;
    trash.subagent_tools = std::move(state_.attachment->subagent_tools);
    state_.attachment->subagent_tools = std::move(subagent_tools);
  });
}

void BrowserRelayHub::detach(const AttachmentId& id) {
  Trash trash;
  critical(trash, [&] {
    // Only the current attachment can detach, so a stale id leaves a newer session attached.
    if (!state_.attachment || state_.attachment->id != id) return;
    trash.attachment = std::move(state_.attachment);
    state_.attachment.reset();
    trash.state.browser_replies.swap(state_.browser_replies);
    trash.state.subagent_replies.swap(state_.subagent_replies);
  });
}

// Removes the entry under the lock and returns it, so delivery and destruction happen outside the
// lock. An id already completed or released gives nullopt.
std::optional<PendingReply> BrowserRelayHub::take(Table table, std::string_view request_id) {
  std::optional<PendingReply> entry;
  Trash trash;
  critical(trash, [&] {
    auto& pending = table == Table::Browser ? state_.browser_replies : state_.subagent_replies;
    auto it = pending.find(std::string(request_id));
    if (it == pending.end()) return;
    entry.emplace(std::move(it->second));
    pending.erase(it);
  });
  return entry;
}

// Called by PendingGuard when its client stops waiting. Dropping the entry closes its done writer,
// so the session sees the request as no longer live.
void BrowserRelayHub::release(Table table, const std::string& request_id) {
  // Declared before the lock is taken, so freed after it is released.
  std::optional<PendingReply> entry = take(table, request_id);
}

// Browser answers lose their private keys before reaching the client. A second answer for the same
// id finds nothing and is ignored.
void BrowserRelayHub::complete(std::string_view request_id, json::Value answer) {
  std::optional<PendingReply> entry = take(Table::Browser, request_id);
  if (entry) deliver(std::move(*entry), public_browser_result(std::move(answer)));
}

void BrowserRelayHub::complete_output(std::string_view request_id, const json::Value& answer) {
  // Output captures are registered in the Browser table by hand_over_output, so they are taken
  // from it here.
  std::optional<PendingReply> entry = take(Table::Browser, request_id);
  if (entry) deliver(std::move(*entry), output_answer(answer));
}

void BrowserRelayHub::complete_subagent(std::string_view request_id, json::Value answer) {
  std::optional<PendingReply> entry = take(Table::Subagent, request_id);
  // Subagent answers pass through unchanged.
  if (entry) deliver(std::move(*entry), std::move(answer));
}

// The request is handed over and its reply registered in one critical
// section, so the session can never answer a request the hub does not know.
template <class Guard, class Send>
std::optional<Guard> BrowserRelayHub::hand_over(Table table, Clock::duration limit, Send send) {
  std::string id = zark::ids::new_message_id();
  DoneFlag flag = DoneFlag::make();
  ReplyChannel reply = ReplyChannel::make();
  Trash trash;
  bool sent = false;
  Clock::time_point deadline{};
  critical(trash, [&] {
    if (!state_.attachment) return;
    auto& pending = table == Table::Browser ? state_.browser_replies : state_.subagent_replies;
    // The deadline is taken under the lock, just before the request is sent. The same value goes
    // to the session and to the guard.
    deadline = Clock::now() + limit;
    // If the new id already names an entry, that entry is moved out so the emplace below always
    // inserts.
    if (auto it = pending.find(id); it != pending.end()) {
      trash.replies.push_back(std::move(it->second));
      pending.erase(it);
    }
    auto [it, inserted] = pending.emplace(id, PendingReply{std::move(flag.writer), std::move(reply.sender)});
    (void)inserted;
    // send runs under the hub lock. A false result, meaning no sender of this kind or a refused
    // send, removes the entry again, so nothing is left pending that could never be answered.
    sent = send(*state_.attachment, id, deadline, flag.reader);
    if (!sent) {
      trash.replies.push_back(std::move(it->second));
      pending.erase(it);
    }
  });
  // When nothing was sent, flag and reply are destroyed here. A guard exists only for a sent
  // request, and it releases the entry when destroyed.
  if (!sent) return std::nullopt;
  return Guard(*this, std::move(id), deadline, std::move(reply.receiver));
}

std::optional<PendingRequest> BrowserRelayHub::hand_over_browser_op(zark::events::BrowserOp op,
                                                                    std::optional<std::string> task_token,
                                                                    Clock::duration limit) {
  return hand_over<PendingRequest>(
      Table::Browser, limit,
      [&](const SessionAttachment& a, const std::string& id, Clock::time_point deadline, const DoneReader& done) {
        // op and task_token are moved only here, inside the single call to send.
        return a.browser_ops.send(BrowserOpRequest{id, std::move(op), std::move(task_token), deadline, done});
      });
}

std::optional<PendingRequest> BrowserRelayHub::hand_over_output(std::string relative_path,
                                                                std::optional<std::string> task_token,
                                                                Clock::duration limit) {
  return hand_over<PendingRequest>(
      Table::Browser, limit,
      [&](const SessionAttachment& a, const std::string& id, Clock::time_point deadline, const DoneReader& done) {
        // Without an output sender the request is not sent, and the dispatcher answers
        // lease_required.
        return a.output_captures &&
               a.output_captures->send(
                   OutputCaptureRequest{id, std::move(relative_path), std::move(task_token), deadline, done});
      });
}

std::optional<PendingSubagentRequest> BrowserRelayHub::hand_over_subagent(subagent_mcp::ControlRequest request,
                                                                          Clock::duration limit) {
  return hand_over<PendingSubagentRequest>(
      Table::Subagent, limit,
      [&](const SessionAttachment& a, const std::string& id, Clock::time_point deadline, const DoneReader& done) {
        return a.subagent_tools &&
               a.subagent_tools->send(SubagentToolRequest{id, std::move(request.tool_call_id),
                                                          std::move(request.agent_name), std::move(request.task),
                                                          deadline, done});
      });
}


}  // namespace browser_relay
