#include "browser_relay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>
#include <cctype>
#include <cstring>
#include <deque>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accept_backoff.hpp"
#include "connection_slots.hpp"
#include "line_limit.hpp"
#include "deadline_io.hpp"
#include "socket_path.hpp"
#include "strand_spawn.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace browser_relay {

namespace asio = boost::asio;
namespace json = zark::json;
using boost::system::error_code;

// ------------------------------------------------------------------ rules

bool is_cloud_desktop() {
  const char* v = std::getenv("MIRKEL_DESKTOP_CLOUD");
  return v != nullptr && std::string_view(v) == "1";
}

namespace {

constexpr std::string_view kShortNames[] = {"type",   "wait",     "click",    "select",   "scroll",
                                            "submit", "upload",   "snapshot", "navigate", "get_tabs",
                                            "download", "request_takeover"};

constexpr std::string_view kPublicOpKeys[] = {"ref", "url", "text", "deltaY", "timeoutMs", "fileId"};

constexpr std::string_view kPrivateResultKeys[] = {"filePath", "path",    "dest",     "leaseId",
                                                   "cookies",  "cookie",  "evaluate", "cdp"};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> text_of(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Integers are taken whole and clamped; other numbers are truncated toward
// zero first.
std::optional<std::int64_t> clamped_delta(const json::Value& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> timeout_ms(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string normalize_browser_op(std::string_view name) {
  const std::string_view trimmed = zark::unicode::trim(name);
  if (trimmed == "tabs") return "browser_get_tabs";
  for (std::string_view s : kShortNames)
    if (trimmed == s) return "browser_" + std::string(s);
  return std::string(trimmed);
}

std::chrono::seconds operation_timeout(std::string_view name) {
  const std::string op = normalize_browser_op(name);
  if (op == "browser_click" || op == "browser_submit" || op == "browser_select" || op == "browser_upload")
    return std::chrono::seconds(180);
  if (op == "browser_request_takeover") return std::chrono::seconds(660);
  return std::chrono::seconds(60);
}

bool op_forbidden(const json::Value& request) {
  const std::optional<std::string> text = json::to_text(request);
  // Text that cannot be written cannot be searched either.
  if (!text) return true;
  const std::string lowered = ascii_lower(*text);
  return lowered.find("evaluate") != std::string::npos || lowered.find("9222") != std::string::npos ||
         lowered.find("\"cdp\"") != std::string::npos;
}

json::Value public_browser_op(const json::Value& request) {
  json::Value out = json::Value::object();
  if (!request.is_object()) return out;
  if (auto op = request.find("op"); op != request.end() && op->is_string()) out["op"] = *op;
  for (std::string_view key : kPublicOpKeys) {
    const std::string k(key);
    if (auto it = request.find(k); it != request.end()) out[k] = *it;
  }
  return out;
}

std::optional<zark::events::BrowserOp> browser_op_from_value(const json::Value& value) {
  const bool object = value.is_object();
  std::string op = normalize_browser_op(object ? text_of(value, "op").value_or("") : "");
  if (op.empty()) return std::nullopt;
  if (ascii_lower(op).find("evaluate") != std::string::npos || op.find("9222") != std::string::npos)
    return std::nullopt;
  zark::events::BrowserOp out;
  out.op = std::move(op);
  out.ref = text_of(value, "ref");
  out.url = text_of(value, "url");
  out.text = text_of(value, "text");
  out.file_id = text_of(value, "fileId");
  if (auto it = value.find("deltaY"); it != value.end()) out.delta_y = clamped_delta(*it);
  if (auto it = value.find("timeoutMs"); it != value.end()) out.timeout_ms = timeout_ms(*it);
  return out;
}

json::Value public_browser_result(json::Value result) {
  if (result.is_object())
    for (std::string_view key : kPrivateResultKeys) result.erase(std::string(key));
  return result;
}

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

struct DoneState {
  std::mutex mutex;
  bool value = false;
  bool writer_gone = false;
  Bells waiting;
};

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
  for (const auto& b : bells) b->try_send(error_code{});
}

// Takes the bell off the waiting list however the wait ends.
template <class State>
struct Registration {
  Registration(std::shared_ptr<State> s, std::shared_ptr<Bell> b) : state(std::move(s)), bell(std::move(b)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    std::lock_guard lock(state->mutex);
    auto& w = state->waiting;
    w.erase(std::remove(w.begin(), w.end(), bell), w.end());
  }
  std::shared_ptr<State> state;
  std::shared_ptr<Bell> bell;
};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Returns once `ready` holds (checked under the state's lock), at the
// deadline, or when the caller is cancelled.
template <class State, class Ready>
Awaitable<void> wait_until(std::shared_ptr<State> s, Ready ready, Clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  for (;;) {
    Registration<State> reg(s, std::make_shared<Bell>(ex, 1));
    bool is_ready = false;
    {
      std::lock_guard lock(s->mutex);
      is_ready = ready(*s);
      if (!is_ready) s->waiting.push_back(reg.bell);
    }
    if (is_ready || Clock::now() >= deadline) co_return;
    auto [order, bell_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(reg.bell->async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)bell_ec;
    (void)timer_ec;
    if (order[0] == 1) co_return;
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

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

Awaitable<ReplyResult> receive_reply(std::shared_ptr<detail::ReplyState> s, Clock::time_point deadline) {
  if (!s) co_return ReplyResult(boost::system::in_place_error, ReplyFailure::Closed);
  co_await wait_until(s, [](const detail::ReplyState& r) { return r.value.has_value() || r.sender_gone; }, deadline);
  std::optional<json::Value> value;
  bool closed = false;
  {
    std::lock_guard lock(s->mutex);
    value = std::move(s->value);
    s->value.reset();
    closed = s->sender_gone;
  }
  if (value) co_return ReplyResult(boost::system::in_place_value, std::move(*value));
  if (closed) co_return ReplyResult(boost::system::in_place_error, ReplyFailure::Closed);
  co_return ReplyResult(boost::system::in_place_error, ReplyFailure::Timeout);
}

void close_done(const std::shared_ptr<detail::DoneState>& s) {
  if (!s) return;
  Bells bells;
  {
    std::lock_guard lock(s->mutex);
    s->writer_gone = true;
    bells.swap(s->waiting);
  }
  ring(bells);
}

void close_reply_sender(const std::shared_ptr<detail::ReplyState>& s) {
  if (!s) return;
  Bells bells;
  {
    std::lock_guard lock(s->mutex);
    s->sender_gone = true;
    bells.swap(s->waiting);
  }
  ring(bells);
}

void close_reply_receiver(const std::shared_ptr<detail::ReplyState>& s) {
  if (!s) return;
  std::optional<json::Value> dropped;  // freed outside the lock
  std::lock_guard lock(s->mutex);
  s->receiver_gone = true;
  dropped = std::move(s->value);
  s->value.reset();
}

}  // namespace

bool DoneReader::value() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool DoneReader::writer_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->writer_gone;
}

Awaitable<bool> DoneReader::wait(Clock::time_point deadline) const { return wait_done(state_, deadline); }

DoneWriter& DoneWriter::operator=(DoneWriter&& o) noexcept {
  if (this != &o) {
    close_done(state_);
    state_ = std::move(o.state_);
  }
  return *this;
}

DoneWriter::~DoneWriter() { close_done(state_); }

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

PendingGuard::PendingGuard(PendingGuard&& o) noexcept
    : hub_(std::exchange(o.hub_, nullptr)),
      table_(o.table_),
      id_(std::move(o.id_)),
      deadline_(o.deadline_),
      reply_(std::move(o.reply_)) {}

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

void PendingGuard::release() {
  if (hub_) std::exchange(hub_, nullptr)->release(table_, id_);
}

}  // namespace detail

// ------------------------------------------------------------------- hub

using detail::Table;

// What a critical section lets go of; destroyed after the lock is released,
// so no closure runs, no waiter wakes and no entry is freed under it.
struct BrowserRelayHub::Trash {
  RelayState state;
  std::optional<SessionAttachment> attachment;
  std::optional<RelaySender<OutputCaptureRequest>> output_captures;
  std::optional<RelaySender<SubagentToolRequest>> subagent_tools;
  std::vector<PendingReply> replies;
  RelayState broken;
};

namespace {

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

json::Value refusal(std::string error) {
  json::Value v = json::Value::object();
  v["error"] = std::move(error);
  v["ok"] = false;
  return v;
}

// A flat answer for the publishing client: {"ok":true} with the receipt
// keys, or {"error":E,"ok":false}.
json::Value output_answer(const json::Value& answer) {
  if (!answer.is_object()) return refusal("output_unavailable");
  if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && !ok->get<bool>()) {
    auto error = answer.find("error");
    return refusal(error != answer.end() && error->is_string() ? error->get<std::string>() : "output_unavailable");
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  for (const char* key : {"outputId", "relativePath", "mimeType", "sizeBytes", "sha256"})
    if (auto it = answer.find(key); it != answer.end()) v[key] = *it;
  return v;
}

void deliver(PendingReply entry, json::Value value) {
  if (entry.reply.send(std::move(value))) entry.done.set(true);
  // `entry` goes here: the flag closes and keeps its last value.
}

}  // namespace

BrowserRelayHub::~BrowserRelayHub() = default;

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
    trash.broken = std::move(state_);
    state_ = RelayState{};
    return false;
  }
}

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
    if (!state_.attachment || state_.attachment->id != id) return;
    trash.attachment = std::move(state_.attachment);
    state_.attachment.reset();
    trash.state.browser_replies.swap(state_.browser_replies);
    trash.state.subagent_replies.swap(state_.subagent_replies);
  });
}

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

void BrowserRelayHub::release(Table table, const std::string& request_id) {
  // Declared before the lock is taken, so freed after it is released.
  std::optional<PendingReply> entry = take(table, request_id);
}

void BrowserRelayHub::complete(std::string_view request_id, json::Value answer) {
  std::optional<PendingReply> entry = take(Table::Browser, request_id);
  if (entry) deliver(std::move(*entry), public_browser_result(std::move(answer)));
}

void BrowserRelayHub::complete_output(std::string_view request_id, const json::Value& answer) {
  std::optional<PendingReply> entry = take(Table::Browser, request_id);
  if (entry) deliver(std::move(*entry), output_answer(answer));
}

void BrowserRelayHub::complete_subagent(std::string_view request_id, json::Value answer) {
  std::optional<PendingReply> entry = take(Table::Subagent, request_id);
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
    deadline = Clock::now() + limit;
    if (auto it = pending.find(id); it != pending.end()) {
      trash.replies.push_back(std::move(it->second));
      pending.erase(it);
    }
    auto [it, inserted] = pending.emplace(id, PendingReply{std::move(flag.writer), std::move(reply.sender)});
    (void)inserted;
    sent = send(*state_.attachment, id, deadline, flag.reader);
    if (!sent) {
      trash.replies.push_back(std::move(it->second));
      pending.erase(it);
    }
  });
  if (!sent) return std::nullopt;
  return Guard(*this, std::move(id), deadline, std::move(reply.receiver));
}

std::optional<PendingRequest> BrowserRelayHub::hand_over_browser_op(zark::events::BrowserOp op,
                                                                    std::optional<std::string> task_token,
                                                                    Clock::duration limit) {
  return hand_over<PendingRequest>(
      Table::Browser, limit,
      [&](const SessionAttachment& a, const std::string& id, Clock::time_point deadline, const DoneReader& done) {
        return a.browser_ops.send(BrowserOpRequest{id, std::move(op), std::move(task_token), deadline, done});
      });
}

std::optional<PendingRequest> BrowserRelayHub::hand_over_output(std::string relative_path,
                                                                std::optional<std::string> task_token,
                                                                Clock::duration limit) {
  return hand_over<PendingRequest>(
      Table::Browser, limit,
      [&](const SessionAttachment& a, const std::string& id, Clock::time_point deadline, const DoneReader& done) {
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

// ------------------------------------------------------------ dispatcher

namespace {

// "taskToken" counts only as 64 hexadecimal digits.
std::optional<std::string> task_token_of(const json::Value& request) {
  if (!request.is_object()) return std::nullopt;
  std::optional<std::string> t = text_of(request, "taskToken");
  if (!t || t->size() != 64) return std::nullopt;
  for (char c : *t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return t;
}

bool op_is(const json::Value& request, std::string_view name) {
  if (!request.is_object()) return false;
  auto op = text_of(request, "op");
  return op && *op == name;
}

json::Value failure_reply(ReplyFailure f) { return refusal(f == ReplyFailure::Timeout ? "timeout" : "lease_required"); }

}  // namespace

Awaitable<json::Value> dispatch_output(BrowserRelayHub& hub, json::Value request) {
  std::optional<std::string> path = request.is_object() ? text_of(request, "relativePath") : std::nullopt;
  if (!path || path->empty() || path->size() > 1024) co_return refusal("invalid_path");
  std::optional<PendingRequest> guard =
      hub.hand_over_output(std::move(*path), task_token_of(request), operation_timeout("publish_output"));
  if (!guard) co_return refusal("lease_required");
  ReplyResult r = co_await guard->wait();
  guard->release();
  if (!r) co_return failure_reply(r.error());
  co_return std::move(*r);
}

Awaitable<json::Value> dispatch_subagent(BrowserRelayHub& hub, json::Value request) {
  std::optional<subagent_mcp::ControlRequest> valid = subagent_mcp::control_request(request);
  if (!valid) co_return refusal("invalid_request");
  std::optional<PendingSubagentRequest> guard = hub.hand_over_subagent(std::move(*valid), kSubagentLimit);
  if (!guard) co_return refusal("lease_required");
  ReplyResult r = co_await guard->wait();
  guard->release();
  if (!r) co_return failure_reply(r.error());
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["result"] = std::move(*r);
  co_return out;
}

Awaitable<json::Value> dispatch(BrowserRelayHub& hub, json::Value request) {
  if (op_is(request, "subagent.start")) co_return co_await dispatch_subagent(hub, std::move(request));
  if (op_is(request, "publish_output")) co_return co_await dispatch_output(hub, std::move(request));
  if (op_forbidden(request)) co_return refusal("forbidden");
  std::optional<zark::events::BrowserOp> op = browser_op_from_value(public_browser_op(request));
  if (!op) co_return refusal("forbidden");
  const auto limit = operation_timeout(op->op);
  std::optional<PendingRequest> guard = hub.hand_over_browser_op(std::move(*op), task_token_of(request), limit);
  if (!guard) co_return refusal("lease_required");
  ReplyResult r = co_await guard->wait();
  guard->release();
  if (!r) co_return failure_reply(r.error());
  co_return public_browser_result(std::move(*r));
}

// ---------------------------------------------------------- control socket

namespace {

using local_stream = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTupled = asio::as_tuple(asio::use_awaitable);

// At most this many bytes of a connection wait unserved: a whole line of the
// largest size and its CR LF. Nothing is read beyond them, so a client that
// pipelines more waits in its own socket buffer, and all connections
// together hold at most the connection bound times this.
constexpr std::size_t kMaxHeld = kMaxControlLine + 2;
constexpr std::size_t kReadStep = 8192;

// One client: its socket and the bytes read from it that are not served yet,
// from `start` on. Lines are served from here in their order; none is
// dropped to keep a bound, reading just stops.
struct ControlConnection {
  local_stream::socket socket;
  asio::steady_timer timer;
  std::string buffer;
  std::size_t start = 0;

  explicit ControlConnection(local_stream::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  std::size_t held() const { return buffer.size() - start; }

  // The next whole line without its line feed (and a carriage return before
  // it); none when no whole line is held. Valid until the next read. A line
  // over the limit is taken too: the caller ends the connection.
  std::optional<std::string_view> take_line() {
    const std::size_t nl = buffer.find('\n', start);
    if (nl == std::string::npos) return std::nullopt;
    const std::string_view line(buffer.data() + start, nl + 1 - start);
    start = nl + 1;
    return line_limit::text_of(line);
  }

  // Whether what is held can no longer become a line of the allowed size.
  bool line_too_long() const {
    return buffer.find('\n', start) == std::string::npos &&
           !line_limit::may_still_fit(std::string_view(buffer).substr(start), kMaxControlLine);
  }

  // Room for at most `room` more bytes; the buffer grows with what arrives,
  // never past kMaxHeld.
  asio::mutable_buffer prepare(std::size_t room) {
    if (start > 0) {
      buffer.erase(0, start);
      start = 0;
    }
    const std::size_t want = std::min(kReadStep, room);
    const std::size_t needed = buffer.size() + want;
    if (buffer.capacity() < needed) buffer.reserve(std::min(std::max(needed, 2 * buffer.capacity()), kMaxHeld));
    const std::size_t at = buffer.size();
    buffer.resize(needed);
    return asio::buffer(buffer.data() + at, want);
  }
  void commit(std::size_t unused) { buffer.resize(buffer.size() - unused); }
};

// Reads more, until `deadline`; false when the connection must end: end of
// input, a read failure, or the deadline.
Awaitable<bool> read_until(ControlConnection* c, Clock::time_point deadline) {
  const asio::mutable_buffer room = c->prepare(kMaxHeld - c->held());
  c->timer.expires_at(deadline);
  auto raced = co_await (c->socket.async_read_some(room, kTupled) || c->timer.async_wait(kTupled));
  if (raced.index() != 0) {
    c->commit(room.size());
    co_return false;
  }
  auto [ec, n] = std::get<0>(raced);
  c->commit(room.size() - (ec ? 0 : n));
  co_return !ec;
}

// Runs beside a dispatch and returns only when the connection ends (end of
// input or a read failure), which abandons the request in service. The
// client's next lines are read ahead while there is room, then left unread.
Awaitable<void> watch(ControlConnection* c) {
  while (c->held() < kMaxHeld) {
    const asio::mutable_buffer room = c->prepare(kMaxHeld - c->held());
    auto [ec, n] = co_await c->socket.async_read_some(room, kTupled);
    c->commit(room.size() - (ec ? 0 : n));
    if (ec) co_return;
  }
  // Full: wait for the dispatch, which cancels this wait when it is done.
  c->timer.expires_at(Clock::time_point::max());
  co_await c->timer.async_wait(kTupled);
}

json::Value parse_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return json::Value::object();
  return json::to_value(*doc);
}

// Only the host's own user reaches the socket; this also covers the moment
// between binding and narrowing the file's mode.
bool same_user(const local_stream::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(const_cast<local_stream::socket&>(socket).native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) !=
      0)
    return false;
  return cred.uid == ::geteuid();
}

}  // namespace

Awaitable<void> handle_mcp_client(local_stream::socket socket, std::shared_ptr<BrowserRelayHub> hub) {
  ControlConnection c(std::move(socket));
  for (;;) {
    // A client sends its request as soon as it connects, and the next one
    // (if any) as soon as it has its reply: one that sends no whole line in
    // time holds a connection for nothing. Blank lines do not count.
    const Clock::time_point deadline = Clock::now() + kControlLineWait;
    std::optional<std::string_view> line;
    std::string_view trimmed;
    for (;;) {
      while (!(line = c.take_line())) {
        if (c.line_too_long() || !co_await read_until(&c, deadline)) co_return;
      }
      if (line->size() > kMaxControlLine) co_return;
      if (!zark::unicode::is_valid_utf8(*line)) co_return;
      trimmed = zark::unicode::trim(*line);
      if (!trimmed.empty()) break;
    }
    json::Value request = parse_request(trimmed);

    // The connection is watched while the request is served; its end
    // abandons the request (its guard removes the pending entry) and nothing
    // is written.
    auto raced = co_await (dispatch(*hub, std::move(request)) || watch(&c));
    if (raced.index() != 0) co_return;
    std::optional<std::string> text = json::to_text(std::get<0>(raced));
    if (!text) co_return;
    text->push_back('\n');
    // A client that reads no replies keeps its slot only as long as its
    // socket takes them.
    if (!co_await async_util::write_progressing(c.socket, *text)) co_return;
  }
}

// Runs on a strand of its own; each client gets another, which its
// request and its reader share.
Awaitable<void> accept_loop(local_stream::acceptor acceptor, std::filesystem::path /*path*/,
                            std::shared_ptr<BrowserRelayHub> hub) {
  const auto pool = async_util::pool_executor(acceptor.get_executor());
  async_util::ConnectionSlots slots(kMaxControlConnections);
  for (;;) {
    const auto strand = async_util::new_strand(pool);
    local_stream::socket socket(strand);
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors or memory: waited out. Any other failure ends
      // serving for good; the file stays behind.
      if (async_util::accept_resources_exhausted(ec) && co_await async_util::accept_backoff()) continue;
      co_return;
    }
    // Another user's connection, or one past the bound, is closed here,
    // unanswered.
    if (!same_user(socket)) continue;
    std::optional<async_util::ConnectionSlots::Slot> slot = slots.take();
    if (!slot) continue;
    async_util::spawn_on(
        strand,
        // The slot lives in the coroutine's frame: freed when the
        // connection's service ends.
        [](local_stream::socket s, std::shared_ptr<BrowserRelayHub> h,
           [[maybe_unused]] async_util::ConnectionSlots::Slot held) -> Awaitable<void> {
          co_await handle_mcp_client(std::move(s), std::move(h));
        }(std::move(socket), hub, std::move(*slot)),
        asio::detached);
  }
}

void spawn_cloud_listener(boost::asio::io_context& io, const std::filesystem::path& data_dir,
                          std::shared_ptr<BrowserRelayHub> hub) {
  if (!is_cloud_desktop()) return;
  const std::filesystem::path path = data_dir / "browser-ctl.sock";
  std::error_code fs_ec;
  std::filesystem::create_directories(path.parent_path(), fs_ec);
  // Placed as the IPC socket is: only a host's socket gives way, and the
  // socket has its mode before it can be reached.
  const int fd = socket_path::bind_listening(path, 0700);
  if (fd < 0) return;
  const auto strand = asio::make_strand(io);
  local_stream::acceptor acceptor(strand);
  error_code ec;
  acceptor.assign(local_stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  async_util::spawn_on(strand, accept_loop(std::move(acceptor), path, std::move(hub)), asio::detached);
}

}  // namespace browser_relay
