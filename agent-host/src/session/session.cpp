/*
 * A per-client session whose inputs reach it through a strand-bound inbox: relay senders, the
 * runtime notice pump and the child-event sender all push into it, and an armed flag plus a waker
 * let the loop sleep until a push arrives. on_command screens each command (cloud session id,
 * repeated id, handshake, a runtime whose folder moved), then dispatches through a visit over the
 * command variant that fails to compile for an unhandled alternative. handle_hello negotiates the
 * version, checks the session id as a folder name, starts a mock or pinned runtime under the held
 * folder's real path, and pumps its notices tagged with a generation so that notices from a
 * dropped runtime can be ignored. Store failures pass through journal_failed, which turns some of
 * them into client errors.
 */
#include "session.hpp"

#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "async_util.hpp"
#include "browser_relay.hpp"
#include "local_provider.hpp"
#include "network_broker/broker.hpp"
#include "output_handoff.hpp"
#include "policy_engine/policy.hpp"
#include "recovery.hpp"
#include "secure_store/secure_store.hpp"
#include "session_writer.hpp"
#include "strand_spawn.hpp"
#include "zark/framing.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
using async_util::kTuple;
using local_stream = asio::local::stream_protocol;
namespace zc = zark::commands;
namespace ze = zark::events;

namespace session {

// ------------------------------------------------------------------ writer

std::shared_ptr<ClientWriter> make_local_writer(asio::io_context& io, int fd) {
  // When assign fails, the descriptor is closed here and the writer starts without a socket.
  auto sock = std::make_unique<local_stream::socket>(io);
  boost::system::error_code ec;
  sock->assign(local_stream(), fd, ec);
  if (ec) ::close(fd);
  return std::make_shared<ClientWriter>(io.get_executor(), ec ? nullptr : std::move(sock), false);
}

// ------------------------------------------------------------------ inbox

struct Session::Inbox {
  // The strand and the queue are built on the same executor.
  explicit Inbox(const asio::any_io_executor& ex) : strand(ex), queue(ex) {}

  // False when the session no longer takes inputs.
  bool push(Input input) {
    // A false push queues nothing and wakes nothing.
    if (!queue.push(std::move(input))) return false;
    // The loop arms before it looks at the queue a last time, and the push
    // looks at the flag only after it queued: one of the two sees the other.
    if (armed.exchange(false)) waker();
    return true;
  }

  asio::any_io_executor strand;
  async_util::UnboundedQueue<Input> queue;
  std::atomic<bool> armed{false};
  std::function<void()> waker;  // set before the first arming, never after
};

// ---------------------------------------------------------------- helpers

std::optional<std::string> extract_message_id(std::string_view body) {
  auto doc = zark::json::parse(body);
  if (!doc) return std::nullopt;
  std::optional<std::string> id;
  if (!zark::json::Fields(zark::json::Unknown::Skip).optional("messageId", id).read(*doc)) return std::nullopt;
  return id;
}

bool header_scope_mismatch(const zark::EnvelopeHeader& header, std::string_view thread_id, std::string_view turn_id) {
  if (thread_id.empty() || turn_id.empty()) return true;
  if (header.thread_id && *header.thread_id != thread_id) return true;
  if (header.turn_id && *header.turn_id != turn_id) return true;
  return false;
}

// A session gets 13 capabilities in all; a "1.1" session on a cloud desktop gets the four subagent
// ones as well, for 17.
std::vector<std::string> session_capabilities(std::string_view version, bool cloud_desktop) {
  std::vector<std::string> caps = {"thread.create",  "thread.list",  "thread.read",      "thread.rename",
                                   "thread.delete",  "thread.merge", "thread.search",    "turn.create",
                                   "turn.interrupt", "turn.resume",  "approval.resolve", "approval.revoke",
                                   "browser.op"};
  if (version == "1.1" && cloud_desktop) {
    for (const char* c : {"subagent.start", "subagent.observe", "subagent.stop", "child.interaction.respond"})
      caps.emplace_back(c);
  }
  return caps;
}

// Hashes nonce, a '|' and other as SHA-256 hex; the separator keeps ("ab", "c") and ("a", "bc")
// apart. For example, nonce "n1" with "m9" hashes the text "n1|m9".
std::string nonce_proof(std::string_view nonce, std::string_view other) {
  std::string bytes;
  bytes.reserve(nonce.size() + 1 + other.size());
  bytes.append(nonce);
  bytes.push_back('|');
  bytes.append(other);
  return recovery::sha256_hex(bytes);
}

// Without model info the status reports the kind "preview" and no model id.
ze::RuntimeStatus runtime_status_event(ze::RuntimeState state, const std::optional<ModelInfo>& info) {
  ze::RuntimeStatus s;
  s.status = state;
  if (info) {
    s.model_kind = info->kind;
    s.model_id = info->model;
  } else {
    s.model_kind = "preview";
  }
  return s;
}

zark::ZarkError runtime_start_failed() {
  return zark::ZarkError::make("runtime.start_failed", zark::ErrorCategory::Runtime, false,
                               "isolated runtime failed to start");
}

// Copies the journal message field by field into the protocol's thread message.
zc::ThreadMessage thread_message(const secure_store::JournalMessage& m) {
  zc::ThreadMessage t;
  t.question_request_id = m.question_request_id;
  t.turn_id = m.turn_id;
  t.partial = m.partial;
  t.id = m.id;
  t.role = m.role;
  t.text = m.text;
  t.created_at = m.created_at;
  t.plan_only = m.plan_only;
  return t;
}

bool recovery_operation_blocked(std::string_view operation) {
  return operation == "clear" || operation == "copied" || operation == "restore";
}

namespace {

struct GateRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<async_util::AsyncMutex>> gates;
};

GateRegistry& gate_registry() {
  static GateRegistry registry;
  return registry;
}

}  // namespace

}  // namespace session

namespace session {

// The NUL separator keeps ("/a", "b/c") and ("/a/b", "c") apart. Expired entries are purged on
// each call, and a live gate is shared, so every session on one data directory and thread
// serialises its recovery work on one mutex, bound to the executor of whichever caller created it.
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

// Expired entries that no call has purged yet are counted too.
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
    : Session(io, asio::make_strand(io), std::move(ctx), std::move(writer)) {}

// The delegating constructor gives each session a fresh strand on io.
Session::Session(asio::io_context& io, const asio::any_io_executor& strand, server::HostContext ctx,
                 std::shared_ptr<ClientWriter> writer)
    : io_(io), ctx_(std::move(ctx)), writer_(std::move(writer)), inbox_(std::make_shared<Inbox>(strand)) {
  // The hub holds the only copies of these senders, so that a newer session
  // attaching in this one's place closes them and ends this session's loop.
  // The loop may be stuck writing to a client that reads nothing and never
  // come to take that end: its write is given up as well.
  auto sender = [inbox = inbox_, writer = std::weak_ptr<ClientWriter>(writer_)]<class T, class Wrap>(
                    std::type_identity<T>, Wrap) {
    // The request callback returns the push result, so the relay learns when this session no
    // longer takes inputs.
    return browser_relay::make_relay_sender<T>(
        [inbox](T request) { return inbox->push(Input{Wrap{std::move(request)}}); },
        [inbox, writer] {
          inbox->push(Input{Input::SourceClosed{}});
          asio::post(inbox->strand, [writer] {
            if (auto w = writer.lock()) w->abandon();
          });
        });
  };
  // The output and subagent senders are tied to the same attachment as the browser sender, so
  // detaching that one handle drops all three.
  auto& hub = *ctx_.relay;
  relay_attachment_ = hub.attach(sender(std::type_identity<browser_relay::BrowserOpRequest>{}, Input::BrowserOp{}));
  hub.attach_output(relay_attachment_,
                    sender(std::type_identity<browser_relay::OutputCaptureRequest>{}, Input::OutputCapture{}));
  hub.attach_subagent(relay_attachment_,
                      sender(std::type_identity<browser_relay::SubagentToolRequest>{}, Input::SubagentTool{}));
  // g++ 12 sees the moved-from variant's vector storage as uninitialised here
  // (a known false positive of its variant move); the move itself is sound.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // Subagent child events are pushed into the same inbox as every other input; the callable holds
  // the inbox, not the session.
  child_event_tx_ = ChildEventSender([inbox = inbox_](std::string child_id, SubagentChildEvent event) {
    return inbox->push(Input{Input::SubagentEvent{std::move(child_id), std::move(event)}});
  });
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
}

// The queue is discarded first, then the relay attachment is detached, which drops the senders,
// and the runtime goes last.
Session::~Session() {
  inbox_->queue.discard();
  ctx_.relay->detach(relay_attachment_);
  // The runtime's tree goes to the reaper, which stops it on its own strand.
  runtime_.reset();
}

Awaitable<std::optional<Input>> Session::next_input() { co_return co_await inbox_->queue.receive(); }

// Returns at once, with none when nothing is queued.
std::optional<Input> Session::try_next_input() { return inbox_->queue.try_receive(); }

bool Session::input_pending() const { return !inbox_->queue.empty(); }

// Must be called before the first arm_input_waker; the waker is read by push without a lock.
void Session::set_input_waker(std::function<void()> wake) { inbox_->waker = std::move(wake); }

// The flag is set before the queue is looked at, matching push's order of queueing and then
// testing the flag. If something is already queued, the flag is cleared and false is returned so
// the caller handles the input instead of sleeping. True means the next push will call the waker.
bool Session::arm_input_waker() {
  inbox_->armed.store(true);
  if (!inbox_->queue.empty()) {
    inbox_->armed.store(false);
    return false;
  }
  return true;
}

void Session::disarm_input_waker() { inbox_->armed.store(false); }

// The push result is dropped: an input posted to a session that no longer takes inputs is simply
// lost.
void Session::post(Input input) { inbox_->push(std::move(input)); }

std::function<bool(Input)> Session::poster() const {
  return [inbox = inbox_](Input input) { return inbox->push(std::move(input)); };
}

// The strand every session handler is expected to run on.
const asio::any_io_executor& Session::executor() const { return inbox_->strand; }

// From here on, a failed write detaches the cloud client instead of ending the session.
void Session::into_cloud() {
  cloud_ = true;
  writer_->make_cloud();
}

// Takes ownership of fd. It is closed when assign fails, when the session is not a cloud one, and
// by the writer when its slot is already filled; each refusal returns false.
Awaitable<bool> Session::attach_cloud_writer(int fd) {
  auto sock = std::make_unique<local_stream::socket>(io_);
  boost::system::error_code ec;
  sock->assign(local_stream(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return false;
  }
  if (!cloud_) {
    sock->close(ec);
    co_return false;
  }
  co_return co_await writer_->attach(std::move(sock));
}

Awaitable<void> Session::detach_cloud_writer() {
  // A local session has no detachable writer, so this does nothing there.
  if (cloud_) co_await writer_->detach();
}

Awaitable<bool> Session::cloud_writer_attached() { co_return co_await writer_->attached(); }

zark::EnvelopeHeader Session::new_header(zark::MessageKind kind, std::string type) const {
  auto h = zark::EnvelopeHeader::make(kind, std::move(type), session_id_);
  h.version = protocol_version_;
  return h;
}

Awaitable<SessionResult<>> Session::write_frame(std::vector<std::uint8_t> frame) {
  const bool written = co_await writer_->write(frame);
  if (!written) co_return SessionError::Io;
  co_return SessionResult<>{};
}

namespace {

// A response to `command`: typed by its payload, in the session's version.
zark::ids::FrameResult response_frame(const zark::EnvelopeHeader& command, const zc::ResponsePayload& payload,
                                      const std::string& session_id, const std::string& version) {
  auto h = zark::EnvelopeHeader::make(zark::MessageKind::Response, std::string(payload.type_name()), session_id);
  h.version = version;
  h.correlation_id = command.message_id;
  return zark::ids::encode_response(h, payload);
}

}  // namespace

Awaitable<SessionResult<>> Session::respond(const zark::EnvelopeHeader& command, zc::ResponsePayload payload) {
  auto frame = response_frame(command, payload, session_id_, protocol_version_);
  if (!frame) co_return SessionError::Encode;
  co_return co_await write_frame(std::move(*frame));
}

// An answer too large for one frame is refused, not a reason to end the
// session: a chat, or a list of chats, that no frame holds could otherwise
// never be opened again.
Awaitable<SessionResult<>> Session::respond_within_frame(const zark::EnvelopeHeader& command,
                                                         zc::ResponsePayload payload,
                                                         const zark::ZarkError& too_large) {
  // Only TooLarge is turned into the given client error; any other encoding failure still ends the
  // session with Encode.
  auto frame = response_frame(command, payload, session_id_, protocol_version_);
  if (!frame) {
    if (frame.error() != zark::framing::FrameEncodeError::TooLarge) co_return SessionError::Encode;
    co_return co_await write_error(command, too_large);
  }
  co_return co_await write_frame(std::move(*frame));
}

// The one table from the store's failures to the client's answers: damage
// is unreadable history, a call the disk or SQLite refused for now is a
// history not saved that the client may try again, a write whose sync
// failed is one that may or may not be kept, which a retry could make
// twice; the store's other kinds are its refusals, which no answer covers.
std::optional<zark::ZarkError> journal_refusal(secure_store::StoreError error) {
  // Database and Decrypt map to unreadable, Unavailable to not saved, and Unconfirmed to save
  // unconfirmed; any other kind yields none.
  switch (error) {
    case secure_store::StoreError::Database:
    case secure_store::StoreError::Decrypt:
      return journal_unreadable();
    case secure_store::StoreError::Unavailable:
      return journal_not_saved();
    case secure_store::StoreError::Unconfirmed:
      return journal_save_unconfirmed();
    default:
      return std::nullopt;
  }
}

// A journal that met damage or refused a write answers the command that met
// it, and the rest of the journal, and every other command, still serve;
// any other failure of the journal ends the session as before.
Awaitable<SessionResult<>> Session::journal_failed(const zark::EnvelopeHeader& command,
                                                   secure_store::StoreError error) {
  auto refusal = journal_refusal(error);
  // A kind with no mapped answer ends the session with Store and leaves the command unanswered.
  if (!refusal) co_return SessionError::Store;
  const zark::ZarkError err = std::move(*refusal);
  co_return co_await write_error(command, err);
}

Awaitable<SessionResult<>> Session::write_error(const zark::EnvelopeHeader& command, const zark::ZarkError& err) {
  auto frame = zark::ids::encode_error(session_id_, command.message_id, err);
  if (!frame) co_return SessionError::Encode;
  co_return co_await write_frame(std::move(*frame));
}

Awaitable<SessionResult<>> Session::write_parse_error(std::string_view body, const zark::ZarkError& err) {
  // The body never became a command, so the correlation id is read from the raw JSON when possible
  // and is empty otherwise.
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
  // Only turn events are journalled, and the store assigns their sequence number.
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
  // The session id is compared only after the handshake, once the cloud session's id is fixed.
  if (cloud_ && handshake_done_ && header.session_id != session_id_) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("cloud session mismatch");
    co_return co_await write_error(header, err);
  }
  // This runs before the handshake check, so a repeated id is refused even on a hello or a health
  // check.
  if (seen_message_ids_.observe(header.message_id)) {
    const zark::ZarkError err = zark::ZarkError::duplicate_message_id();
    co_return co_await write_error(header, err);
  }
  if (!handshake_done_ && !accepted_before_handshake(payload)) {
    const zark::ZarkError err = zark::ZarkError::handshake_required();
    co_return co_await write_error(header, err);
  }
  // A runtime stopped because its folder moved is let go before anything
  // else is asked: every command is then answered without it.
  if (runtime_ && runtime_->folder_lost()) {
    // When letting go fails, the command gets no answer and the session result carries the error.
    auto let_go = co_await let_go_of_moved_runtime();
    if (!let_go) co_return let_go;
  }

  // Every command of the catalogue has its handler: one without fails to build.
  co_return co_await std::visit(
      [&]<class T>(T& p) -> Awaitable<SessionResult<>> {
        if constexpr (std::is_same_v<T, zc::ClientHello>) {
          return handle_hello(header, p);
        } else if constexpr (std::is_same_v<T, zc::HealthCheck>) {
          // The health check reports whether the handshake is done.
          return respond(header, zc::ResponsePayload{zc::ResponsePayload::HealthCheck{true, handshake_done_}});
        } else if constexpr (std::is_same_v<T, zc::SessionOpen>) {
          return handle_session_open(header);
        } else if constexpr (std::is_same_v<T, zc::SessionClose>) {
          return handle_session_close(header);
        } else if constexpr (std::is_same_v<T, zc::TaskEvidence>) {
          return handle_task_evidence(header, p);
        } else if constexpr (std::is_same_v<T, zc::RecoveryManage>) {
          return handle_recovery_manage(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadCreate>) {
          return handle_thread_create(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadList>) {
          return handle_thread_list(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadRename>) {
          return handle_thread_rename(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadDelete>) {
          return handle_thread_delete(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadMerge>) {
          return handle_thread_merge(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadSearch>) {
          return handle_thread_search(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadRead>) {
          return handle_thread_read(header, p);
        } else if constexpr (std::is_same_v<T, zc::ThreadTruncate>) {
          return handle_thread_truncate(header, p);
        } else if constexpr (std::is_same_v<T, zc::TurnCreate>) {
          return handle_turn_create(header, p);
        } else if constexpr (std::is_same_v<T, zc::SubagentStart>) {
          return handle_subagent_start(header, p);
        } else if constexpr (std::is_same_v<T, zc::SubagentObserve>) {
          return handle_subagent_observe(header, p);
        } else if constexpr (std::is_same_v<T, zc::SubagentStop>) {
          return handle_subagent_stop(header, p);
        } else if constexpr (std::is_same_v<T, zc::ChildInteractionRespond>) {
          return handle_child_interaction_respond(header, p);
        } else if constexpr (std::is_same_v<T, zc::TurnInterrupt>) {
          return handle_interrupt(header, p);
        } else if constexpr (std::is_same_v<T, zc::TurnSteer>) {
          return handle_turn_steer(header, p);
        } else if constexpr (std::is_same_v<T, zc::TurnResume>) {
          return handle_turn_resume(header, p);
        } else if constexpr (std::is_same_v<T, zark::questions::QuestionReply>) {
          return handle_question_reply(header, p);
        } else if constexpr (std::is_same_v<T, zc::ApprovalResolve>) {
          return handle_approval_resolve(header, p);
        } else if constexpr (std::is_same_v<T, zc::ApprovalRevoke>) {
          return handle_approval_revoke(header, p);
        } else if constexpr (std::is_same_v<T, zc::ContextRevoke>) {
          return handle_context_revoke(header, p);
        } else if constexpr (std::is_same_v<T, zc::BrowserOpResult>) {
          return handle_browser_op_result(header, p);
        } else if constexpr (std::is_same_v<T, zc::OutputCapture>) {
          return handle_output_capture(header, p);
        } else if constexpr (std::is_same_v<T, zc::OutputList> || std::is_same_v<T, zc::OutputRead> ||
                             std::is_same_v<T, zc::OutputAck>) {
          // The three output commands share one handler, so the alternative is moved back into a
          // payload of its own.
          return handle_output_handoff(header, zc::CommandPayload{std::move(p)});
        } else {
          // The condition depends on T, so the assertion fires only for an alternative that no
          // branch above handles.
          static_assert(sizeof(T) == 0, "a command without a handler");
        }
      },
      payload.value);
}

Awaitable<SessionResult<>> Session::handle_output_handoff(const zark::EnvelopeHeader& header,
                                                          zc::CommandPayload payload) {
  // The cloud-desktop flag is passed on to the handoff, and a refusal is answered as an error
  // rather than ending the session.
  auto handled = output_handoff::handle(*ctx_.store, header, std::move(payload), browser_relay::is_cloud_desktop());
  if (!handled) co_return co_await write_error(header, handled.error());
  co_return co_await respond(header, std::move(*handled));
}

// ---------------------------------------------------------------- handshake

namespace {

// A public host for the egress probe: the policy must deny it.
constexpr std::string_view kEgressProbeHost = "example.com";

// "1.1" wins over "1.0" whatever the order offered: ["1.0", "1.1"] gives "1.1", and ["2.0"] gives
// none.
std::optional<std::string> negotiated_version(const std::vector<std::string>& offered) {
  bool v11 = false, v10 = false;
  for (const auto& v : offered) {
    v11 = v11 || v == "1.1";
    v10 = v10 || v == "1.0";
  }
  if (v11) return "1.1";
  if (v10) return "1.0";
  return std::nullopt;
}

// A preview model gives none, so the status falls back to "preview"; a broker model reports
// "connected". A chat model maps to its vendor's kind word, and a chat model with no vendor counts
// as the test vendor.
std::optional<ModelInfo> model_info_of(const std::optional<local_provider::LocalModelInfo>& info) {
  if (!info) return std::nullopt;
  switch (info->kind) {
    case local_provider::LocalModelInfo::Kind::Preview:
      return std::nullopt;
    case local_provider::LocalModelInfo::Kind::Broker:
      return ModelInfo{"connected", info->model};
    case local_provider::LocalModelInfo::Kind::Chat:
      switch (info->vendor.value_or(local_provider::ChatVendor::Test)) {
        case local_provider::ChatVendor::Ollama:
          return ModelInfo{"ollama", info->model};
        case local_provider::ChatVendor::LmStudio:
          return ModelInfo{"lmstudio", info->model};
        case local_provider::ChatVendor::Test:
          return ModelInfo{"test", info->model};
      }
  }
  // Reached only for a kind outside the enumerators.
  return std::nullopt;
}

}  // namespace

Awaitable<SessionResult<>> Session::handle_hello(const zark::EnvelopeHeader& header, const zc::ClientHello& hello) {
  const zark::ZarkError versions_refused = zark::ZarkError::invalid_envelope("client does not support ZARK 1.0 or 1.1");

  // A repeated hello is refused on a local session. A cloud session renegotiates the version and
  // announces again, keeping its session id and runtime and sending no runtime status.
  if (handshake_done_) {
    if (!cloud_) {
      {
        const zark::ZarkError err =
            error("HANDSHAKE_DONE", zark::ErrorCategory::Validation, false, "handshake already completed");
        co_return co_await write_error(header, err);
      }
    }
    auto version = negotiated_version(hello.supported_versions);
    if (!version) co_return co_await write_error(header, versions_refused);
    protocol_version_ = *version;
    co_return co_await announce(header, hello.nonce, false);
  }

  auto version = negotiated_version(hello.supported_versions);
  if (!version) co_return co_await write_error(header, versions_refused);
  // The client's session id is kept when it sends one; otherwise a fresh id is made.
  const std::string session_id = header.session_id.empty() ? zark::ids::new_message_id() : header.session_id;
  // The session id names the runtime's folders: one that is not a single
  // plain path component would place them outside `runtime/`.
  auto home = adapter::runtime_home_dir(ctx_.data_dir, session_id);
  auto workspace = adapter::runtime_workspace_dir(ctx_.data_dir, session_id);
  if (!home || !workspace) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("sessionId must be a single path component");
    co_return co_await write_error(header, err);
  }
  // Version and id are committed before the runtime starts; a failed start leaves them set with
  // the handshake still undone.
  protocol_version_ = *version;
  session_id_ = session_id;

  // The runtime is handed its folders by the held folder's real path: once
  // the folder has moved from it, a runtime would work in whatever bears
  // that path then, so it does not start.
  const auto runtime_dir = ctx_.runtime_data_dir();
  if (!runtime_dir) {
    const auto failed = runtime_start_failed();
    co_return co_await write_error(header, failed);
  }
  // The runtime's folders are computed again under the path the runtime is actually handed;
  // failing here ends the session with Runtime instead of replying.
  home = adapter::runtime_home_dir(*runtime_dir, session_id);
  workspace = adapter::runtime_workspace_dir(*runtime_dir, session_id);
  if (!home || !workspace) co_return SessionError::Runtime;
  // An explicit executable also selects the mock runtime; without one the current executable is
  // used as the mock.
  const bool use_mock = ctx_.force_mock || ctx_.executable.has_value();
  std::optional<adapter::AppServerAdapter> started;
  if (use_mock) {
    std::optional<std::filesystem::path> exe = ctx_.executable;
    if (!exe) exe = adapter::current_executable();
    if (!exe) co_return SessionError::Runtime;
    auto r = co_await adapter::AppServerAdapter::spawn_mock(io_, *exe, *home, adapter::call_limit(),
                                                            runtime_folder_guard(ctx_));
    if (r) started.emplace(std::move(*r));
  } else if (auto exe = adapter::find_pinned_app_server()) {
    adapter::SpawnOptions options;
    options.guard = runtime_folder_guard(ctx_);
    auto r = co_await adapter::AppServerAdapter::spawn_pinned(io_, *exe, *home, *workspace, std::move(options));
    if (r) started.emplace(std::move(*r));
  }
  if (!started) {
    const auto failed = runtime_start_failed();
    co_return co_await write_error(header, failed);
  }

  runtime_.reset();  // an earlier unfinished hello's runtime stops here
  runtime_.emplace(std::move(*started));
  runtime_moved_ = false;
  mock_runtime_ = use_mock;
  // The generation is bumped before the pump starts, so the pump's notices carry the new value and
  // anything from an earlier runtime is discarded.
  ++runtime_generation_;
  pump_notices();

  // The probe asks the broker about a public host on port 443; if the policy allows it, the
  // handshake is refused and stays undone.
  const auto egress = ctx_.network->check(
      network_broker::NetworkRequest{std::string(kEgressProbeHost), 443, network_broker::RequestKind::Web});
  if (egress.verdict == network_broker::Verdict::Allowed) {
    {
      const zark::ZarkError err =
          error("POLICY_DENIED", zark::ErrorCategory::Policy, false, "autonomous profile must deny public egress");
      co_return co_await write_error(header, err);
    }
  }
  handshake_done_ = true;
  co_return co_await announce(header, hello.nonce, true);
}

// The hello's response, then "host.hello", "session.ready" and, after a
// runtime start, "runtime.status". None of them is journalled.
Awaitable<SessionResult<>> Session::announce(const zark::EnvelopeHeader& header, const std::string& nonce,
                                             bool with_runtime_status) {
  // Mock is decided exactly as in handle_hello, so the reported runtime matches the one started.
  const bool mock = ctx_.force_mock || ctx_.executable.has_value();
  // The fresh id only feeds the nonce proof.
  const std::string fresh = zark::ids::new_message_id();
  const std::string profile(policy_engine::profile_word(ctx_.policy->network_profile));

  ze::HostHello hh;
  hh.selected_version = protocol_version_;
  hh.host_version = "0.1.0";
  hh.runtime_version = mock ? "mock-0.1.0" : "codex-app-server-0.152.1";
  hh.nonce_proof = nonce_proof(nonce, fresh);
  hh.policy_digest = ctx_.policy->digest;
  hh.capabilities = session_capabilities(protocol_version_, browser_relay::is_cloud_desktop());
  hh.effective_network_profile = profile;

  zc::ResponsePayload response{zc::ResponsePayload::ClientHello{session_id_}};
  auto r = co_await respond(header, std::move(response));
  if (!r) co_return r;
  // session.ready is built from hh before hh is moved. The events go out in the order response,
  // host.hello, session.ready, then runtime.status, and each stops the chain when its write fails.
  ze::EventPayload ready{ze::SessionReady{hh.policy_digest, hh.capabilities, profile}};
  ze::EventPayload host_hello{std::move(hh)};
  r = co_await emit(std::move(host_hello), std::nullopt, std::nullopt);
  if (!r) co_return r;
  r = co_await emit(std::move(ready), std::nullopt, std::nullopt);
  if (!r || !with_runtime_status) co_return r;
  std::optional<ModelInfo> info;
  // Model info is read only while a runtime is held; otherwise the status reports "preview".
  if (runtime_) info = model_info_of(runtime_->local_model_info());
  ze::EventPayload status{runtime_status_event(ze::RuntimeState::Ready, info)};
  co_return co_await emit(std::move(status), std::nullopt, std::nullopt);
}

// Requires runtime_ to be engaged.
void Session::pump_notices() {
  // The pump holds the notice stream only, never the adapter, so dropping the
  // runtime still stops its process tree; what it posts afterwards carries an
  // old generation and is discarded by the loop. It touches nothing of the
  // session but its inbox, and runs on a strand of its own, so that notices
  // queue while the session is busy.
  auto stream = runtime_->notice_stream();
  async_util::spawn_on(
      asio::make_strand(io_),
      [stream = std::move(stream), post = poster(),
       generation = runtime_generation_]() mutable -> asio::awaitable<void> {
        // Each notice is posted with the generation captured at spawn; an empty notice marks the
        // end of the stream, is posted like any other, and ends the pump.
        for (;;) {
          auto notice = co_await stream.next();
          const bool ended = !notice.has_value();
          post(Input{Input::Notice{generation, std::move(notice)}});
          if (ended) co_return;
        }
      },
      asio::detached);
}

// The runtime root comes first when the host holds the folder, then the plain data directory.
std::vector<std::filesystem::path> Session::runtime_names() const {
  std::vector<std::filesystem::path> names;
  if (!ctx_.runtime_root.empty()) names.push_back(ctx_.runtime_root);
  names.push_back(ctx_.data_dir);
  return names;
}

// A guard needs both the held descriptor and the real path; a context built without the lock gets
// none.
std::optional<adapter::FolderGuard> runtime_folder_guard(const server::HostContext& ctx) {
  if (ctx.data_dir_fd < 0 || ctx.runtime_root.empty()) return std::nullopt;
  return adapter::FolderGuard{ctx.runtime_root, ctx.data_dir_fd, ctx.folder_watch};
}

Awaitable<bool> Session::on_runtime_input(Input::Notice input) {
  // Returns false when the notice handler fails, or when the stream ended while the folder is
  // still in place. A stream that ended because the folder moved lets the runtime go and returns
  // whether that succeeded.
  if (!current_runtime(input.generation)) co_return true;  // from a runtime the session already let go
  if (input.notice) {
    auto handled = co_await on_runtime_notice(std::move(*input.notice));
    co_return handled.has_value();
  }
  if (!runtime_->folder_lost()) co_return false;
  auto let_go = co_await let_go_of_moved_runtime();
  co_return let_go.has_value();
}

Awaitable<SessionResult<bool>> Session::runtime_available() {
  // A runtime whose folder is no longer in place is let go first; the answer is then whether a
  // runtime is still held.
  if (runtime_ && !runtime_->folder_in_place()) {
    auto let_go = co_await let_go_of_moved_runtime();
    if (!let_go) co_return let_go.error();
  }
  co_return runtime_.has_value();
}

Awaitable<SessionResult<>> Session::let_go_of_moved_runtime() {
  // Stopped already; what it still sends carries an old generation.
  runtime_.reset();
  // The bump makes notices still queued from the dropped runtime stale, and runtime_moved_ records
  // why it went.
  ++runtime_generation_;
  runtime_moved_ = true;
  // Without a live turn nothing else needs ending; with one, subagents are signalled and questions
  // and activities are closed as interrupted, and the first failure returns.
  if (!live_turn_) co_return SessionResult<>{};
  signal_subagent_stop();
  auto closed = co_await close_user_questions("interrupted");
  if (!closed) co_return closed;
  auto finished = co_await finish_task_activities("interrupted");
  if (!finished) co_return finished;
  // The turn is checked again after the awaits, before its id is read.
  if (!live_turn_) co_return SessionResult<>{};
  const std::string turn_id = live_turn_->turn_id;
  // Dropping the turn gives back its read side of the file-restore lock.
  live_turn_.reset();
  // Approvals tied to the dropped turn go with it.
  drop_turn_approvals(turn_id);
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::handle_session_open(const zark::EnvelopeHeader& header) {
  zc::ResponsePayload response{zc::ResponsePayload::SessionOpen{session_id_}};
  auto r = co_await respond(header, std::move(response));
  if (!r) co_return r;
  ze::SessionReady ready;
  ready.policy_digest = ctx_.policy->digest;
  // This answer lists only the seven thread capabilities, fewer than the hello's announcement.
  ready.capabilities = {"thread.create", "thread.list",  "thread.read",  "thread.rename",
                        "thread.delete", "thread.merge", "thread.search"};
  ready.network_profile = std::string(policy_engine::profile_word(ctx_.policy->network_profile));
  ze::EventPayload event{std::move(ready)};
  co_return co_await emit(std::move(event), std::nullopt, std::nullopt);
}

Awaitable<SessionResult<>> Session::handle_session_close(const zark::EnvelopeHeader& header) {
  // The child is told to stop; its record stays until its final report.
  signal_subagent_stop();
  // The runtime's tree is killed and awaited before the runtime is dropped.
  if (runtime_) co_await runtime_->kill_tree();
  runtime_.reset();
  auto closed = co_await close_user_questions("interrupted");
  // When closing questions fails, the session returns before clearing anything else, and the
  // handshake stays done.
  if (!closed) co_return closed;
  pending_questions_.clear();
  handshake_done_ = false;
  // Gives back the turn's read side of the file-restore lock; its journal
  // status and the crash checkpoint stay as they are.
  live_turn_.reset();
  pending_approvals_.clear();
  approval_rules_.clear();
  project_folders_.clear();
  thread_cwds_.clear();
  sandbox_modes_.clear();
  runtime_threads_.clear();
  runtime_turns_.clear();
  zc::ResponsePayload response{zc::ResponsePayload::SessionClose{true}};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_task_evidence(const zark::EnvelopeHeader& header,
                                                         const zc::TaskEvidence& payload) {
  // Any store failure here becomes one non-retryable storage error and does not go through
  // journal_failed.
  auto messages = ctx_.store->task_evidence(payload.thread_id, payload.turn_id);
  if (!messages) {
    const zark::ZarkError err = error("TASK_EVIDENCE_UNAVAILABLE", zark::ErrorCategory::Storage, false,
                                      "Completed task evidence is unavailable or exceeds the review limit");
    co_return co_await write_error(header, err);
  }
  zc::ResponsePayload::TaskEvidence r;
  r.thread_id = payload.thread_id;
  r.turn_id = payload.turn_id;
  // The answer always marks the evidence as completed.
  r.completed = true;
  r.messages.reserve(messages->size());
  for (const auto& m : *messages) r.messages.push_back(thread_message(m));
  zc::ResponsePayload response{std::move(r)};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_recovery_manage(const zark::EnvelopeHeader& header,
                                                           const zc::RecoveryManage& payload) {
  // Outside scope means a cloud desktop, or a header thread that is missing or differs from the
  // payload's. Such a request gets an ordinary response with ok false.
  const bool in_scope =
      !browser_relay::is_cloud_desktop() && header.thread_id && *header.thread_id == payload.thread_id;
  if (!in_scope) {
    zark::json::Value v = zark::json::Value::object();
    v["ok"] = false;
    v["reason"] = "unavailable";
    zc::ResponsePayload response{zc::ResponsePayload::RecoveryManage{std::move(v)}};
    co_return co_await respond(header, std::move(response));
  }
  const bool blocked = recovery_operation_blocked(payload.operation);
  std::shared_ptr<async_util::AsyncMutex> gate;
  async_util::AsyncMutex::Guard held;
  if (blocked) {
    // The gate is created on the session's strand and held until the coroutine returns, so the
    // pending check, the operation and the reply all run under it.
    gate = revert_gate(executor(), ctx_.data_dir, payload.thread_id);
    held = co_await gate->lock();
  }
  auto pending = ctx_.store->pending_revert(payload.thread_id);
  if (!pending) co_return co_await journal_failed(header, pending.error());
  // A pending revert refuses only the gated operations; the others go ahead.
  if (*pending && blocked) {
    {
      const zark::ZarkError err =
          error("THREAD_REVERT_RECOVERY_REQUIRED", zark::ErrorCategory::Runtime, false,
                "This chat's history needs checking before another edit or reply. Its messages are still "
                "readable and exportable.");
      co_return co_await write_error(header, err);
    }
  }
  // The handler is given files_dir for the host's own files and data_dir for the text that keys
  // are built from.
  zc::ResponsePayload response{
      zc::ResponsePayload::RecoveryManage{recovery_history::handle(*ctx_.store, ctx_.files_dir(), ctx_.data_dir, payload)}};
  co_return co_await respond(header, std::move(response));
}

}  // namespace session
