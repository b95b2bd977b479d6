// Browser operations and output capture: what the relay hub asks of the
// attached session, and the client's answers to it.
#include <sodium.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "async_util.hpp"
#include "output_handoff.hpp"
#include "platform_ipc.hpp"
#include "policy_engine/policy.hpp"
#include "session.hpp"
#include "session_writer.hpp"
#include "strand_spawn.hpp"
#include "unique_fd.hpp"

namespace asio = boost::asio;
using async_util::kTuple;
namespace zc = zark::commands;
namespace ze = zark::events;

namespace session {

namespace {

zark::json::Value refusal(const char* error) {
  zark::json::Value v = zark::json::Value::object();
  v["ok"] = false;
  v["error"] = error;
  return v;
}

// Plan and Recipe turns only read: they publish nothing.
bool publishes_outputs(adapter::HostSandboxMode mode) {
  return mode != adapter::HostSandboxMode::Plan && mode != adapter::HostSandboxMode::Recipe;
}

zark::ZarkError output_scope_unavailable() {
  return zark::ZarkError::make("INVALID_ENVELOPE", zark::ErrorCategory::Validation, false,
                               "output scope is unavailable");
}

// Owns the duplicate of the client's socket for one forwarded operation. An
// operation that ends unanswered (deadline, or the hub dropped it) cuts the
// client's connection off, whichever session task holds it by then.
asio::awaitable<void> watch_browser_op(browser_relay::BrowserOpRequest request, UniqueFd transport) {
  const bool answered = co_await request.finished();
  if (!answered) platform_ipc::disconnect(transport.get());
}

void start_watcher(const asio::any_io_executor& ex, browser_relay::BrowserOpRequest request, UniqueFd transport) {
  async_util::spawn_on(ex, watch_browser_op(std::move(request), std::move(transport)), asio::detached);
}

// Takes the writer's mutex on a task of its own, so that the caller can stop
// waiting for it (its request ended) without cancelling a wait on the
// mutex's channel. A guard taken after the caller gave up is released at once.
struct LockRace {
  explicit LockRace(const asio::any_io_executor& ex) : bell(ex, 1) {}
  std::mutex mutex;
  async_util::AsyncMutex::Guard guard;
  bool abandoned = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

}  // namespace

bool Session::holds_browser_lease(const std::optional<std::string>& task_token) const {
  if (!live_turn_ || !live_turn_->browser_task_token || !task_token) return false;
  const std::string& expected = *live_turn_->browser_task_token;
  // The token is a secret of the turn: compared without an early exit.
  return task_token->size() == expected.size() &&
         sodium_memcmp(task_token->data(), expected.data(), expected.size()) == 0;
}

std::filesystem::path Session::capture_folder() const {
  if (live_turn_ && live_turn_->cwd) return *live_turn_->cwd;
  // No default folder only for a session id that is not one plain path
  // component, which the handshake never accepts: nothing can be read then.
  return default_task_folder().value_or(std::filesystem::path());
}

Awaitable<SessionResult<>> Session::emit_browser_op(browser_relay::BrowserOpRequest request) {
  if (!request.is_live()) co_return SessionResult<>{};
  if (!holds_browser_lease(request.task_token)) {
    ctx_.relay->complete(request.request_id, refusal("lease_required"));
    co_return SessionResult<>{};
  }
  if (cloud_) co_return co_await forward_browser_op_cloud(std::move(request));
  co_return co_await forward_browser_op_local(std::move(request));
}

namespace {

// The "browser.op" event of a request: its id as messageId, the live turn's
// scope, no sequence (never journalled).
zark::ids::FrameResult browser_op_frame(zark::EnvelopeHeader header, const browser_relay::BrowserOpRequest& request,
                                        const LiveTurn& turn, const std::string& policy_digest) {
  header.message_id = request.request_id;
  header.thread_id = turn.thread_id;
  header.turn_id = turn.turn_id;
  header.policy_version = policy_digest;
  return zark::ids::encode_event(header, ze::EventPayload{request.op});
}

}  // namespace

// The cloud path waits for its lock and its write: a failed write detaches
// the client, and the watcher still ends the connection if no answer comes.
Awaitable<SessionResult<>> Session::forward_browser_op_cloud(browser_relay::BrowserOpRequest request) {
  auto held = co_await writer_->mutex().lock();
  ClientWriter::Socket* sock = writer_->socket_locked();
  if (sock == nullptr) {
    held.release();
    ctx_.relay->complete(request.request_id, refusal("transport_detached"));
    co_return SessionResult<>{};
  }
  if (!request.is_live()) co_return SessionResult<>{};
  auto dup = platform_ipc::cancellation_transport(sock->native_handle());
  if (!dup) co_return SessionError::Io;
  UniqueFd transport(*dup);
  auto frame = browser_op_frame(new_header(zark::MessageKind::Event, "browser.op"), request, *live_turn_,
                                ctx_.policy->digest);
  if (!frame) co_return SessionError::Encode;
  auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(*frame), kTuple);
  if (ec || n != frame->size()) writer_->close_locked();
  held.release();
  start_watcher(executor(), std::move(request), std::move(transport));
  co_return SessionResult<>{};
}

// The local path races the request's end against the lock and against the
// write; when both are ready the request's end wins.
Awaitable<SessionResult<>> Session::forward_browser_op_local(browser_relay::BrowserOpRequest request) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = executor();
  auto race = std::make_shared<LockRace>(ex);
  async_util::spawn_on(
      ex,
      [race, writer = writer_]() -> asio::awaitable<void> {
        auto guard = co_await writer->mutex().lock();
        {
          std::lock_guard lock(race->mutex);
          if (race->abandoned) co_return;  // `guard` lets go here
          race->guard = std::move(guard);
        }
        race->bell.try_send(boost::system::error_code{});
      },
      asio::detached);
  co_await (race->bell.async_receive(kTuple) || request.finished());
  async_util::AsyncMutex::Guard held;
  {
    std::lock_guard lock(race->mutex);
    race->abandoned = true;
    held = std::move(race->guard);
  }
  if (!held || !request.is_live()) co_return SessionResult<>{};

  ClientWriter::Socket* sock = writer_->socket_locked();
  if (sock == nullptr) co_return SessionError::Io;
  auto dup = platform_ipc::cancellation_transport(sock->native_handle());
  if (!dup) co_return SessionError::Io;
  UniqueFd transport(*dup);
  auto frame = browser_op_frame(new_header(zark::MessageKind::Event, "browser.op"), request, *live_turn_,
                                ctx_.policy->digest);
  if (!frame) co_return SessionError::Encode;

  auto written = co_await (asio::async_write(*sock, asio::buffer(*frame), kTuple) || request.finished());
  if (written.index() == 1 || !request.is_live()) {
    // Part of the event may be on the wire: the connection cannot go on.
    platform_ipc::disconnect(transport.get());
    co_return SessionError::Io;
  }
  auto [ec, n] = std::get<0>(written);
  if (ec || n != frame->size()) co_return SessionError::Io;
  held.release();
  start_watcher(ex, std::move(request), std::move(transport));
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::handle_browser_op_result(const zark::EnvelopeHeader& header,
                                                             const zc::BrowserOpResult& payload) {
  if (header.correlation_id)
    ctx_.relay->complete(*header.correlation_id, browser_relay::public_browser_result(zc::to_value(payload)));
  zc::ResponsePayload response{zc::ResponsePayload::BrowserOpResult{true}};
  co_return co_await respond(header, std::move(response));
}

void Session::capture_output(const browser_relay::OutputCaptureRequest& request) {
  if (!request.is_live()) return;
  if (!holds_browser_lease(request.task_token) || !publishes_outputs(live_turn_->sandbox_mode)) {
    ctx_.relay->complete_output(request.request_id, refusal("lease_required"));
    return;
  }
  zc::OutputCapture scope{live_turn_->thread_id, live_turn_->turn_id, request.relative_path};
  auto captured = output_handoff::capture(*ctx_.store, capture_folder(), live_turn_->grant_root, std::move(scope));
  if (!captured) {
    ctx_.relay->complete_output(request.request_id, refusal("output_unavailable"));
    return;
  }
  zark::json::Value answer = zark::json::Value::object();
  answer["ok"] = true;
  answer["outputId"] = captured->output_id;
  answer["relativePath"] = captured->relative_path;
  answer["mimeType"] = captured->mime_type;
  answer["sizeBytes"] = captured->size_bytes;
  answer["sha256"] = captured->sha256;
  ctx_.relay->complete_output(request.request_id, answer);
}

Awaitable<SessionResult<>> Session::handle_output_capture(const zark::EnvelopeHeader& header,
                                                          const zc::OutputCapture& payload) {
  const bool in_scope = live_turn_ && publishes_outputs(live_turn_->sandbox_mode) &&
                        live_turn_->thread_id == payload.thread_id && live_turn_->turn_id == payload.turn_id &&
                        header.thread_id == payload.thread_id && header.turn_id == payload.turn_id;
  if (!in_scope) {
    const zark::ZarkError err = output_scope_unavailable();
    co_return co_await write_error(header, err);
  }
  auto captured = output_handoff::capture(*ctx_.store, capture_folder(), live_turn_->grant_root, payload);
  if (!captured) co_return co_await write_error(header, captured.error());
  zc::ResponsePayload::OutputCapture receipt;
  static_cast<zc::OutputReceipt&>(receipt) = std::move(*captured);
  zc::ResponsePayload response{std::move(receipt)};
  co_return co_await respond(header, std::move(response));
}

}  // namespace session
