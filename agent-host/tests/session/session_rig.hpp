// A session in this process: its client is one end of a socket pair that the
// test reads, its runtime a scripted stand-in on pipes, its journal a real
// store in a folder of its own. The test hands it notices one at a time, as
// the connection loop does.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "browser_relay.hpp"
#include "crash.hpp"
#include "fake_runtime.hpp"
#include "host_process.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "recovery_history.hpp"
#include "secure_store/secure_store.hpp"
#include "session.hpp"
#include "zark/ids.hpp"

namespace session {

// The one door into a session's private state; tests only.
struct SessionTestAccess {
  static adapter::AppServerAdapter& runtime(Session& s) { return *s.runtime_; }
  static void start_turn(Session& s, LiveTurn turn) { s.live_turn_.emplace(std::move(turn)); }
  static LiveTurn* live_turn(Session& s) { return s.live_turn_ ? &*s.live_turn_ : nullptr; }
  static Awaitable<SessionResult<>> finish_task_activities(Session& s, std::string state) {
    return s.finish_task_activities(std::move(state));
  }
  static void set_protocol_version(Session& s, std::string version) { s.protocol_version_ = std::move(version); }
  static void set_question_clock(Session& s, std::function<std::chrono::steady_clock::time_point()> clock) {
    s.question_clock_ = std::move(clock);
  }
  static std::map<std::string, PendingQuestion>& pending_questions(Session& s) { return s.pending_questions_; }
  static Awaitable<SessionResult<bool>> stop_live_turn(Session& s, std::string thread_id, std::string turn_id) {
    return s.stop_live_turn(std::move(thread_id), std::move(turn_id));
  }
};

}  // namespace session

namespace session_rig {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::string_view kThread = "thread-0001";
inline constexpr std::string_view kRuntimeThread = "rt-thread";
inline constexpr std::string_view kRuntimeTurn = "rt-turn";

class Rig {
 public:
  // `omit_jsonrpc`: true for a runtime that speaks like the pinned one.
  explicit Rig(fake_runtime::Runtime::Answer answer = {}, bool omit_jsonrpc = true)
      : data_(std::filesystem::canonical(dir_.path)) {
    auto key = secure_store::MasterKey::from_hex(std::string(64, '5'));
    auto opened = secure_store::SecureStore::open_in_data_dir(data_, *key);
    if (!opened) std::abort();
    store_ = std::make_shared<secure_store::SecureStore>(std::move(*opened));
    if (!store_->insert_thread(kThread, std::nullopt, std::nullopt)) std::abort();

    server::HostContext ctx;
    ctx.data_dir = data_;
    ctx.store = store_;
    ctx.policy = std::make_shared<policy_engine::LoadedPolicy>(policy_engine::LoadedPolicy::embedded_consumer());
    ctx.network = std::make_shared<network_broker::NetworkBroker>();
    ctx.relay = std::make_shared<browser_relay::BrowserRelayHub>();
    digest_ = ctx.policy->digest;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    client_.emplace(pair[1]);
    adapter::TransportOptions options;
    options.omit_jsonrpc = omit_jsonrpc;
    runtime_.emplace(pool_, std::move(answer), std::move(options));
    session_ =
        std::make_unique<session::Session>(pool_.io, std::move(ctx), session::make_local_writer(pool_.io, pair[0]));
    session_->adopt_runtime_for_test(std::move(*runtime_->adapter), "session-0001");
    runtime_->adapter.reset();
  }
  ~Rig() {
    session_.reset();  // the runtime's pipes close with it
    runtime_.reset();
    client_.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  session::Session& session() { return *session_; }
  adapter::AppServerAdapter& adapter() { return session::SessionTestAccess::runtime(*session_); }
  fake_runtime::Runtime& runtime() { return *runtime_; }
  const secure_store::SecureStore& store() const { return *store_; }
  secure_store::SecureStore& mutable_store() { return *store_; }
  const std::filesystem::path& data_dir() const { return data_; }
  const std::string& policy_digest() const { return digest_; }
  session::LiveTurn* live_turn() { return session::SessionTestAccess::live_turn(*session_); }

  // The task folder of the turns that `start_turn` makes.
  std::filesystem::path task_folder() const { return data_ / "task"; }

  // Makes a journalled turn live under the runtime ids above, with a crash
  // checkpoint on disk as turn creation leaves it. Returns its host turn id.
  std::string start_turn() {
    auto guard = recovery_history::file_access()->try_read();
    if (!guard) std::abort();
    session::LiveTurn turn(std::move(*guard));
    turn.thread_id = kThread;
    turn.turn_id = zark::ids::new_message_id();
    turn.runtime_thread_id = kRuntimeThread;
    turn.runtime_turn_id = kRuntimeTurn;
    std::filesystem::create_directories(task_folder());
    turn.cwd = task_folder().string();
    turn.grant_root = result_snapshot::grant_root_identity(task_folder());
    if (!store_->insert_turn(turn.turn_id, kThread, std::nullopt)) std::abort();
    crash::write_checkpoint(data_,
                            crash::CrashCheckpoint{std::string(kThread), turn.turn_id, "do", "task", "running", true});
    std::string id = turn.turn_id;
    session::SessionTestAccess::start_turn(*session_, std::move(turn));
    return id;
  }

  // On the session's strand, as the connection loop runs it.
  template <class T>
  T run(session::Awaitable<T> task) {
    return pool_.run_on(session_->executor(), std::move(task));
  }
  // Hands one notice to the session as the connection loop does.
  session::SessionResult<> notice(adapter::RuntimeNotice n) { return run(session_->on_runtime_notice(std::move(n))); }
  // The adapter's next notice: what the runtime wrote, as the adapter read it.
  std::optional<adapter::RuntimeNotice> runtime_notice() { return pool_.run(adapter().next_notice()); }
  // The same, handed on to the session.
  session::SessionResult<> forward_next_notice() {
    auto n = runtime_notice();
    if (!n) return session::SessionError::Runtime;
    return notice(std::move(*n));
  }
  adapter::AdapterResult<void> resolve_approval(std::string approval_id, zark::commands::ApprovalDecision decision) {
    return pool_.run(adapter().approval_resolve(std::move(approval_id), decision));
  }

  // The next frame the client got; none when nothing came within `limit`.
  std::optional<json> frame(std::chrono::milliseconds limit = 5s) {
    auto body = client_->read_frame(limit);
    if (!body) return std::nullopt;
    return json::parse(*body);
  }
  // Every frame already written, without waiting for more.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto f = frame(50ms)) out.push_back(std::move(*f));
    return out;
  }

  std::vector<secure_store::EventRecord> journal(const std::string& turn_id) const {
    auto events = store_->events_for_turn(turn_id);
    return events ? *events : std::vector<secure_store::EventRecord>{};
  }
  std::string turn_status() const {
    auto run = store_->latest_task_run(kThread);
    return run && *run ? (*run)->status : std::string();
  }

 private:
  fake_runtime::IoPool pool_;
  test_support::TempDir dir_;
  std::filesystem::path data_;
  std::shared_ptr<secure_store::SecureStore> store_;
  std::string digest_;
  std::optional<test_support::FramedClient> client_;
  std::optional<fake_runtime::Runtime> runtime_;
  std::unique_ptr<session::Session> session_;
};

// Notices as the adapter makes them.
inline adapter::RuntimeScope live_scope() { return {std::string(kRuntimeThread), std::string(kRuntimeTurn)}; }
inline adapter::RuntimeNotice activity(std::string id, std::string kind, std::string state,
                                       adapter::RuntimeScope scope = live_scope()) {
  return adapter::RuntimeNotice{
      adapter::RuntimeNotice::TaskActivity{std::move(id), std::move(kind), std::move(state), std::move(scope)}};
}
inline adapter::RuntimeNotice turn_completed(std::string status, std::string turn = std::string(kRuntimeTurn)) {
  return adapter::RuntimeNotice{adapter::RuntimeNotice::TurnCompleted{std::move(turn), std::move(status)}};
}
inline adapter::RuntimeNotice delta(std::string text, std::optional<adapter::RuntimeScope> scope = live_scope()) {
  return adapter::RuntimeNotice{adapter::RuntimeNotice::MessageDelta{std::move(text), std::move(scope)}};
}

}  // namespace session_rig
