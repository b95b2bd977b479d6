/*
 * A per-connection session: a ClientWriter serialises frames onto the client socket, and an inbox
 * queue carries inputs to the session's loop. on_command screens each command for a cloud session
 * id mismatch, a repeated message id and a missing handshake before routing it to a handler.
 * Replies go through respond or write_error, and events through emit, which journals events tied
 * to a turn in the secure store before sending them. A process-wide registry hands out one async
 * mutex per data directory and thread, so that recovery operations on the same thread queue behind
 * each other.
 */
#include "session.hpp"

#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "async_util.hpp"
#include "browser_relay.hpp"
#include "policy_engine/policy.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
using async_util::kTuple;
using local_stream = asio::local::stream_protocol;
namespace zc = zark::commands;
namespace ze = zark::events;

namespace session {

// ------------------------------------------------------------------ writer

class ClientWriter {
 public:
  // A null socket makes the writer start detached; cloud_ may also be set later by make_cloud.
  ClientWriter(asio::any_io_executor ex, std::unique_ptr<local_stream::socket> sock, bool cloud)
      : mutex_(ex), sock_(std::move(sock)), cloud_(cloud) {}

  // Local: false when the write failed. Cloud: always true; a failed write
  // detaches the client and later frames are dropped until a reattach.
  asio::awaitable<bool> write(const std::vector<std::uint8_t>& frame) {
    // The async mutex keeps frames from interleaving on the socket, and because attach and detach
    // take the same lock, the socket is never swapped out mid-write.
    auto guard = co_await mutex_.lock();
    // With no socket, a local writer reports failure while a cloud writer reports success and
    // drops the frame.
    if (!sock_) co_return cloud_;
    auto [ec, n] = co_await asio::async_write(*sock_, asio::buffer(frame), kTuple);
    // A short write counts as a failure, just like an error code.
    if (!ec && n == frame.size()) co_return true;
    if (!cloud_) co_return false;
    // The socket is closed and cleared so that a later attach can fill the slot.
    close_locked();
    co_return true;
  }

  // Cloud slot: fills an empty slot; a slot that still holds a writer keeps
  // it and the new one is closed.
  asio::awaitable<bool> attach(std::unique_ptr<local_stream::socket> sock) {
    auto guard = co_await mutex_.lock();
    // A local writer never accepts a socket. In both refused cases the incoming socket is closed
    // here so that its descriptor is not left open.
    if (!cloud_ || sock_) {
      boost::system::error_code ec;
      sock->close(ec);
      co_return false;
    }
    sock_ = std::move(sock);
    co_return true;
  }
  asio::awaitable<void> detach() {
    auto guard = co_await mutex_.lock();
    close_locked();
  }
  // After this, a failed write detaches the client instead of reporting failure.
  void make_cloud() { cloud_ = true; }

 private:
  // The caller must hold mutex_; calling it on an empty slot does nothing.
  void close_locked() {
    if (!sock_) return;
    boost::system::error_code ec;
    sock_->close(ec);
    sock_.reset();
  }

  async_util::AsyncMutex mutex_;
  std::unique_ptr<local_stream::socket> sock_;
  bool cloud_;
};

// When assign fails, the descriptor is closed here and the writer starts without a socket, so its
// first write returns false and the session ends with Io.
std::shared_ptr<ClientWriter> make_local_writer(asio::io_context& io, int fd) {
  auto sock = std::make_unique<local_stream::socket>(io);
  boost::system::error_code ec;
  sock->assign(local_stream(), fd, ec);
  if (ec) ::close(fd);
  return std::make_shared<ClientWriter>(io.get_executor(), ec ? nullptr : std::move(sock), false);
}

// ------------------------------------------------------------------ inbox

struct Session::Inbox {
  explicit Inbox(asio::any_io_executor ex) : queue(std::move(ex)) {}
  async_util::UnboundedQueue<Input> queue;
};

// ---------------------------------------------------------------- helpers

std::optional<std::string> extract_message_id(std::string_view body) {
  // Returns none for a body that does not parse as JSON, for a messageId field that cannot be
  // read, and when the field is absent; other fields are skipped.
  auto doc = zark::json::parse(body);
  if (!doc) return std::nullopt;
  std::optional<std::string> id;
  if (!zark::json::Fields(zark::json::Unknown::Skip).optional("messageId", id).read(*doc)) return std::nullopt;
  return id;
}

// An empty expected id always counts as a mismatch, while an id the header leaves out never does.
// For example, with thread "t1" and turn "u1", a header with no thread and turn "u1" matches.
bool header_scope_mismatch(const zark::EnvelopeHeader& header, std::string_view thread_id, std::string_view turn_id) {
  if (thread_id.empty() || turn_id.empty()) return true;
  if (header.thread_id && *header.thread_id != thread_id) return true;
  if (header.turn_id && *header.turn_id != turn_id) return true;
  return false;
}

// These are the operations that take the per-thread revert gate before they run.
bool recovery_operation_blocked(std::string_view operation) {
  return operation == "clear" || operation == "copied" || operation == "restore";
}

namespace {

// The map holds weak pointers, so a gate lives only as long as some caller keeps it; entries whose
// gate has gone expire.
struct GateRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<async_util::AsyncMutex>> gates;
};

GateRegistry& gate_registry() {
  static GateRegistry registry;
  return registry;
}

}  // namespace

// The NUL keeps the pair of parts unambiguous: ("/a", "b/c") and ("/a/b", "c") give different
// keys. Expired entries are purged on every call, and a live gate is returned as is, so two
// sessions working on one thread share a single mutex that carries the first caller's executor.
std::shared_ptr<async_util::AsyncMutex> revert_gate(const asio::any_io_executor& ex,
                                                    const std::filesystem::path& data_dir, std::string_view thread_id) {
  std::string key = zark::unicode::to_utf8_lossy(data_dir.native());
  key.push_back('\0');
  key.append(thread_id);

  GateRegistry& r = gate_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.gates, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = r.gates[key];
  if (auto live = slot.lock()) return live;
  auto gate = std::make_shared<async_util::AsyncMutex>(ex);
  slot = gate;
  return gate;
}

// The count includes expired entries that no later revert_gate call has purged yet.
std::size_t revert_gate_entries() {
  GateRegistry& r = gate_registry();
  std::lock_guard lock(r.mutex);
  return r.gates.size();
}

namespace {

// Only hello, health check and session close pass before the handshake is done.
bool accepted_before_handshake(const zc::CommandPayload& p) {
  return std::holds_alternative<zc::ClientHello>(p.value) || std::holds_alternative<zc::HealthCheck>(p.value) ||
         std::holds_alternative<zc::SessionClose>(p.value);
}

zark::ZarkError error(std::string code, zark::ErrorCategory category, bool retryable, std::string message) {
  return zark::ZarkError::make(std::move(code), category, retryable, std::move(message));
}

}  // namespace

// ---------------------------------------------------------------- session

Session::Session(asio::io_context& io, server::HostContext ctx, std::shared_ptr<ClientWriter> writer)
    : io_(io), ctx_(std::move(ctx)), writer_(std::move(writer)), inbox_(std::make_shared<Inbox>(io.get_executor())) {}

// The inbox is shared with callables returned by poster(), which may outlive the session; its
// queue is discarded when the session goes.
Session::~Session() { inbox_->queue.discard(); }

Awaitable<std::optional<Input>> Session::next_input() { co_return co_await inbox_->queue.receive(); }

void Session::post(Input input) { inbox_->queue.push(std::move(input)); }

// Captures the inbox and not the session, so the callable stays valid after the session is
// destroyed.
std::function<void(Input)> Session::poster() const {
  return [inbox = inbox_](Input input) { inbox->queue.push(std::move(input)); };
}

zark::EnvelopeHeader Session::new_header(zark::MessageKind kind, std::string type) const {
  auto h = zark::EnvelopeHeader::make(kind, std::move(type), session_id_);
  h.version = protocol_version_;
  return h;
}

// Maps a false from the writer to Io; a cloud writer never returns false.
Awaitable<SessionResult<>> Session::write_frame(std::vector<std::uint8_t> frame) {
  const bool written = co_await writer_->write(frame);
  if (!written) co_return SessionError::Io;
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::respond(const zark::EnvelopeHeader& command, zc::ResponsePayload payload) {
  auto h = zark::EnvelopeHeader::make(zark::MessageKind::Response, std::string(payload.type_name()), session_id_);
  h.version = protocol_version_;
  // The response is tied to the command by carrying the command's message id as its correlation
  // id.
  h.correlation_id = command.message_id;
  auto frame = zark::ids::encode_response(h, payload);
  if (!frame) co_return SessionError::Encode;
  co_return co_await write_frame(std::move(*frame));
}

Awaitable<SessionResult<>> Session::write_error(const zark::EnvelopeHeader& command, const zark::ZarkError& err) {
  auto frame = zark::ids::encode_error(session_id_, command.message_id, err);
  if (!frame) co_return SessionError::Encode;
  co_return co_await write_frame(std::move(*frame));
}

Awaitable<SessionResult<>> Session::write_parse_error(std::string_view body, const zark::ZarkError& err) {
  // The body could not be decoded as a command, so the correlation id is read from the raw JSON
  // when possible and is empty otherwise.
  const std::string correlation = extract_message_id(body).value_or("");
  auto frame = zark::ids::encode_error(session_id_, correlation, err);
  if (!frame) co_return SessionError::Encode;
  co_return co_await write_frame(std::move(*frame));
}

Awaitable<SessionResult<>> Session::emit(ze::EventPayload payload, std::optional<std::string> thread_id,
                                         std::optional<std::string> turn_id) {
  auto h = new_header(zark::MessageKind::Event, std::string(payload.type_name()));
  h.thread_id = std::move(thread_id);
  h.turn_id = turn_id;
  h.policy_version = ctx_.policy->digest;
  // Only events tied to a turn are journalled, and their sequence number comes from the store.
  if (turn_id) {
    // A payload that cannot be turned into text is journalled as "{}".
    const std::string json = zark::json::to_text(payload).value_or("{}");
    auto seq = ctx_.store->append_event(*turn_id, h.message_id, h.type, json);
    if (seq) {
      h.sequence = static_cast<std::uint64_t>(*seq);
    } else if (cloud_) {
      co_return SessionError::Store;
    }
  }
  auto frame = zark::ids::encode_event(h, payload);
  if (!frame) co_return SessionError::Encode;
  co_return co_await write_frame(std::move(*frame));
}

// ---------------------------------------------------------------- commands

Awaitable<SessionResult<>> Session::on_command(const zark::EnvelopeHeader& header, zc::CommandPayload payload) {
  // The session id is compared only once the handshake is done, since the cloud session's id is
  // not fixed before that.
  if (cloud_ && handshake_done_ && header.session_id != session_id_) {
    co_return co_await write_error(header, zark::ZarkError::invalid_envelope("cloud session mismatch"));
  }
  // This check runs before the handshake check, so a repeated id is refused even on a health
  // check.
  if (seen_message_ids_.observe(header.message_id)) {
    co_return co_await write_error(header, zark::ZarkError::duplicate_message_id());
  }
  if (!handshake_done_ && !accepted_before_handshake(payload)) {
    co_return co_await write_error(header, zark::ZarkError::handshake_required());
  }

  if (std::holds_alternative<zc::HealthCheck>(payload.value)) {
    // The health check reports whether the handshake is done.
    zc::ResponsePayload r{zc::ResponsePayload::HealthCheck{true, handshake_done_}};
    co_return co_await respond(header, std::move(r));
  }
  if (std::holds_alternative<zc::SessionOpen>(payload.value)) co_return co_await handle_session_open(header);
  if (std::holds_alternative<zc::SessionClose>(payload.value)) co_return co_await handle_session_close(header);
  if (auto* p = std::get_if<zc::TaskEvidence>(&payload.value)) co_return co_await handle_task_evidence(header, *p);
  if (auto* p = std::get_if<zc::RecoveryManage>(&payload.value)) co_return co_await handle_recovery_manage(header, *p);
  co_return co_await not_available(header);
}

// A command whose handler is not part of this build.
Awaitable<SessionResult<>> Session::not_available(const zark::EnvelopeHeader& header) {
  co_return co_await write_error(
      header, error("COMMAND_UNAVAILABLE", zark::ErrorCategory::Internal, false, "This command is not available yet."));
}

Awaitable<SessionResult<>> Session::handle_session_open(const zark::EnvelopeHeader& header) {
  // The response goes out first; session.ready follows only when it was written, and it carries no
  // turn, so it is not journalled.
  auto r = co_await respond(header, zc::ResponsePayload{zc::ResponsePayload::SessionOpen{session_id_}});
  if (!r) co_return r;
  ze::SessionReady ready;
  ready.policy_digest = ctx_.policy->digest;
  ready.capabilities = {"thread.create", "thread.list", "thread.read", "thread.rename",
                        "thread.delete", "thread.merge", "thread.search"};
  ready.network_profile = std::string(policy_engine::profile_word(ctx_.policy->network_profile));
  co_return co_await emit(ze::EventPayload{std::move(ready)}, std::nullopt, std::nullopt);
}

Awaitable<SessionResult<>> Session::handle_session_close(const zark::EnvelopeHeader& header) {
  // The runtime is dropped and a new handshake is required before any further command other than
  // the three open ones.
  runtime_.reset();
  handshake_done_ = false;
  co_return co_await respond(header, zc::ResponsePayload{zc::ResponsePayload::SessionClose{true}});
}

Awaitable<SessionResult<>> Session::handle_task_evidence(const zark::EnvelopeHeader& header,
                                                         const zc::TaskEvidence&) {
  co_return co_await not_available(header);
}

Awaitable<SessionResult<>> Session::handle_recovery_manage(const zark::EnvelopeHeader& header,
                                                           const zc::RecoveryManage& payload) {
  // Outside scope means a cloud desktop, or a header thread that is missing or differs from the
  // payload's. Such a request gets an ordinary response with ok false, not an error.
  const bool in_scope =
      !browser_relay::is_cloud_desktop() && header.thread_id && *header.thread_id == payload.thread_id;
  if (!in_scope) {
    zark::json::Value v = zark::json::Value::object();
    v["ok"] = false;
    v["reason"] = "unavailable";
    co_return co_await respond(header, zc::ResponsePayload{zc::ResponsePayload::RecoveryManage{std::move(v)}});
  }
  std::shared_ptr<async_util::AsyncMutex> gate;
  async_util::AsyncMutex::Guard held;
  // The gate is held in held until the coroutine returns, that is, until after the reply has been
  // written.
  if (recovery_operation_blocked(payload.operation)) {
    gate = revert_gate(io_.get_executor(), ctx_.data_dir, payload.thread_id);
    held = co_await gate->lock();
  }
  co_return co_await not_available(header);
}

// Every runtime notice is accepted and succeeds with nothing done.
Awaitable<SessionResult<>> Session::on_runtime_notice(adapter::RuntimeNotice) { co_return SessionResult<>{}; }

Awaitable<SessionResult<>> Session::expire_user_questions() { co_return SessionResult<>{}; }

}  // namespace session
