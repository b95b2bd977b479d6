// Turn creation: over the real socket with the built-in mock runtime, and in
// process with a scripted runtime that logs every request.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "async_util.hpp"
#include "browser_relay.hpp"
#include "crash.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "fake_runtime.hpp"
#include "refusing_disk.hpp"
#include "host_process.hpp"
#include "recovery_history.hpp"
#include "secure_store/secure_store.hpp"
#include "session.hpp"

using namespace test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


// 64 copies of one character. With a hex digit it makes a 64-digit memory key, task token or
// sidechat suffix.
std::string hex64(char c = 'a') { return std::string(64, c); }

// ---------------------------------------------------------------- pure parts

TEST(TurnErrors, RuntimeBuilders) {
  using adapter::AdapterError;
  // kinds and words are parallel arrays, and index i pairs an AdapterError with the word ending
  // its code.
  const AdapterError kinds[] = {AdapterError::Spawn, AdapterError::Integrity, AdapterError::Protocol,
                                AdapterError::Closed, AdapterError::Timeout};
  const char* words[] = {"spawn", "integrity", "protocol", "closed", "timeout"};
  for (std::size_t i = 0; i < 5; ++i) {
    const AdapterError k = kinds[i];
    const bool integrity = k == AdapterError::Integrity;
    // A call that ended Closed or Timeout left the runtime closed: no retry
    // on the session can succeed.
    const bool closed = k == AdapterError::Closed || k == AdapterError::Timeout;
    // For each kind, the four builders' errors with the code prefix and retryability expected. The
    // turn-start builder stays retryable for Integrity, unlike the three thread builders.
    const struct {
      zark::ZarkError e;
      std::string prefix;
      bool retryable;
    } cases[] = {
        {session::runtime_thread_start_error(k), "runtime.thread_start_", !integrity && !closed},
        {session::runtime_thread_resume_error(k), "runtime.thread_resume_", !integrity && !closed},
        {session::runtime_thread_unsubscribe_error(k), "runtime.thread_unsubscribe_", !integrity && !closed},
        {session::runtime_turn_start_uncertain(k), "runtime.turn_start_", !closed},
    };
    for (const auto& c : cases) {
      // For example, Timeout through runtime_thread_start_error gives
      // "runtime.thread_start_timeout".
      EXPECT_EQ(c.e.code, c.prefix + words[i]);
      EXPECT_EQ(c.e.category, zark::ErrorCategory::Runtime);
      EXPECT_EQ(c.e.retryable, c.retryable) << c.e.code;
      EXPECT_FALSE(c.e.local_diagnostic_id);
      EXPECT_FALSE(c.e.safe_message.empty());
    }
  }
  EXPECT_EQ(session::runtime_thread_start_error(AdapterError::Timeout).safe_message,
            "The local runtime took too long to prepare this task. Try again.");
  EXPECT_EQ(session::runtime_thread_resume_error(AdapterError::Closed).safe_message,
            "The saved runtime task could not be resumed safely. Try again.");
  EXPECT_EQ(session::runtime_thread_unsubscribe_error(AdapterError::Spawn).safe_message,
            "The previous runtime task could not be safely detached. Try again.");
  EXPECT_EQ(session::runtime_turn_start_uncertain(AdapterError::Timeout).safe_message,
            "The task start timed out before it could be confirmed. Reopen recovery before retrying.");
  // After a turn is left in recovery, no new turn is refused as retryable.
  const zark::ZarkError r = session::turn_recovery_required();
  EXPECT_EQ(r.code, "TURN_RECOVERY_REQUIRED");
  EXPECT_FALSE(r.retryable);
}

// An id is taken only on a cloud desktop, when the idempotency key equals the message id and is
// "sidechat-" followed by exactly 64 lower-case hex digits. Upper-case digits, 63 or 65 digits, a
// capital "S" or a non-hex 'g' give none.
TEST(TurnErrors, SidechatMessageId) {
  const std::string good = "sidechat-" + hex64('b');
  struct Case {
    std::optional<std::string> key;
    std::string message_id;
    bool cloud;
    bool taken;
  };
  const std::vector<Case> cases = {
      {good, good, true, true},
      {good, good, false, false},
      {good, "other-message-id", true, false},
      {std::nullopt, good, true, false},
      {"sidechat-" + hex64('B'), "sidechat-" + hex64('B'), true, false},
      {"sidechat-" + std::string(63, 'b'), "sidechat-" + std::string(63, 'b'), true, false},
      {"sidechat-" + std::string(65, 'b'), "sidechat-" + std::string(65, 'b'), true, false},
      {"Sidechat-" + hex64('b'), "Sidechat-" + hex64('b'), true, false},
      {"sidechat-" + std::string(63, 'b') + "g", "sidechat-" + std::string(63, 'b') + "g", true, false},
  };
  for (const Case& c : cases) {
    zark::EnvelopeHeader h;
    h.message_id = c.message_id;
    h.idempotency_key = c.key;
    auto id = session::sidechat_message_id(h, c.cloud);
    EXPECT_EQ(id.has_value(), c.taken) << c.message_id;
    if (id) {
      EXPECT_EQ(*id, good);
    }
  }
}

// ------------------------------------------------------ the real executable

class TurnHost : public ZarkSession {
 public:
  explicit TurnHost(HostProcess& host, std::string session_id = "", bool cloud = false)
      : ZarkSession(host.socket(), {.session_id = std::move(session_id)}) {
    (void)cloud;
  }

  // The response (or error reply) to one command, under `id` when one is given.
  json call(std::string_view type, const json& payload, std::string id = "", std::string extra = "") {
    // The arguments are reordered for the base call. `extra` is raw JSON text, such as the
    // idempotencyKey member used below, handed over as given.
    return ZarkSession::call(type, payload, extra, std::move(id));
  }
  // Returns an empty id when creation fails, after the failed check has been reported.
  std::string new_thread() {
    json r = call("thread.create", json::object());
    EXPECT_EQ(r["type"], "thread.create") << r.dump();
    return r["payload"].value("threadId", "");
  }
};

// Returns an empty string for a reply without a code, such as a success.
std::string code_of(const json& r) { return r["payload"].value("code", ""); }

// Opens the journal with the key from its hex form. The default is HostProcess::key(), and a host
// given another key needs that key's hex here.
secure_store::SecureStore open_journal(const fs::path& data_dir, const std::string& key_hex = HostProcess::key()) {
  auto key = secure_store::MasterKey::from_hex(key_hex);
  EXPECT_TRUE(key.has_value());
  auto store = secure_store::SecureStore::open_in_data_dir(data_dir, *key);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

TEST(TurnCreateHost, MainRoadBusyCheckpointAndJournal) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::string tid, turn_id;
  {
    TurnHost c(host);
    tid = c.new_thread();
    json r = c.call("turn.create", {{"threadId", tid}, {"input", "Plan the week\nwith details"}});
    ASSERT_EQ(r["type"], "turn.create") << r.dump();
    turn_id = r["payload"].value("turnId", "");
    // memoryContextReset appears only when a stored memory key changes (see MemoryContextReset),
    // so a first turn carries just the two ids.
    EXPECT_EQ(r["payload"], json({{"threadId", tid}, {"turnId", turn_id}}));  // no memoryContextReset
    EXPECT_EQ(turn_id.size(), 36u);
    EXPECT_EQ(turn_id[14], '7');

    // A second turn while the first lives, even in another thread.
    const std::string other = c.new_thread();
    r = c.call("turn.create", {{"threadId", other}, {"input", "more"}});
    EXPECT_EQ(code_of(r), "TASK_BUSY");
    EXPECT_EQ(r["payload"]["retryable"], true);
    EXPECT_EQ(r["payload"]["category"], "runtime");
    EXPECT_EQ(r["payload"]["safeMessage"], "Finish the current task before starting another one.");

    // The crash marker must exist with owner read and write only (0600).
    const fs::path marker = host.data_dir() / "session.crash";
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto cp = crash::read_checkpoint(host.data_dir());
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->phase, "running");
    EXPECT_EQ(cp->thread_id, tid);
    EXPECT_EQ(cp->turn_id, turn_id);
    // No workType was sent, so the turn runs as "ask".
    EXPECT_EQ(cp->work_type, "ask");
    EXPECT_EQ(cp->summary, crash::clip_summary("Plan the week\nwith details"));
    EXPECT_TRUE(cp->replay_unsafe);

    EXPECT_EQ(c.call("thread.list", json::object())["payload"]["threads"].size(), 2u);
  }
  host.stop();

  // The journal is read only after the host stopped, from its data directory.
  auto store = open_journal(host.data_dir());
  auto messages = store.messages_for_thread(tid);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].role, "user");
  EXPECT_EQ((*messages)[0].text, "Plan the week\nwith details");
  EXPECT_EQ((*messages)[0].turn_id, turn_id);
  EXPECT_FALSE((*messages)[0].plan_only);
  auto runs = store.latest_task_run(tid);
  ASSERT_TRUE(runs.has_value() && runs->has_value());
  EXPECT_EQ((*runs)->status, "running");
  auto mappings = store.upstream_turn_mappings_for_thread(tid);
  ASSERT_TRUE(mappings.has_value());
  ASSERT_EQ(mappings->size(), 1u);
  auto upstream = store.thread_upstream(tid);
  ASSERT_TRUE(upstream.has_value() && upstream->has_value());
  // The turn's upstream thread is the one bound to the chat. Its upstream turn id carries the
  // built-in mock's "up-turn-" prefix.
  EXPECT_EQ((*mappings)[0].upstream_thread_id, **upstream);
  ASSERT_TRUE((*mappings)[0].upstream_turn_id);
  EXPECT_TRUE((*mappings)[0].upstream_turn_id->starts_with("up-turn-"));
  // The chat's first title is the first line of the turn's input. With no memory key the stored
  // memory context is "none".
  auto title = store.thread_title(tid);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, std::optional<std::string>("Plan the week"));
  auto memory = store.thread_memory_context(tid);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(*memory, std::optional<std::string>("none"));
}

// Turns a host on the same data directory would refuse while the first
// host's turn is left behind.
void copy_data_dir(const fs::path& from, const fs::path& to) {
  // Copies recursively, overwriting files that already exist, and copies symlinks as links instead
  // of following them.
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                         fs::copy_options::copy_symlinks);
}

TEST(TurnCreateHost, RefusalsBeforeAnyTurn) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  TurnHost c(host);
  const std::string tid = c.new_thread();
  TempDir files;
  std::vector<std::string> paths;
  // 21 files is one past the 20-attachment limit checked below.
  for (int i = 0; i < 21; ++i) {
    const fs::path p = files.path / ("f" + std::to_string(i) + ".txt");
    std::ofstream(p) << "text " << i;
    paths.push_back(p.string());
  }
  // The folder is canonicalised because a work folder must be named canonically and a temporary
  // path can pass through a symlink.
  const std::string folder = fs::canonical(files.path).string();
  fs::create_directories(files.path / "sub");
  const std::string key = hex64('c');
  const std::string upper_key = hex64('C');

  struct Case {
    const char* name;
    json payload;  // threadId and input added when missing
    std::string code;
    std::string message;
  };
  // The sums are worked here. 20000 + 12768 + 1 ("w") = 32769, one byte over the 32768-byte total,
  // refused as MEMORY_INVALID because memory is present. 16385 + 16384 = 32769 refused as
  // WORKFLOW_INVALID. The memory key is either "none" with no instructions or 64 hex digits with
  // instructions. The instructions must be 1 to 16000 bytes, not blank (U+3000 counts as blank)
  // and free of NUL.
  const std::vector<Case> cases = {
      {"none with instructions", {{"memoryContextKey", "none"}, {"memoryInstructions", "remember"}}, "MEMORY_INVALID",
       "Saved memory was not accepted. Review it before starting this task."},
      {"absent key with instructions", {{"memoryInstructions", "remember"}}, "MEMORY_INVALID", ""},
      {"a 64-digit key without instructions", {{"memoryContextKey", key}}, "MEMORY_INVALID", ""},
      {"NONE", {{"memoryContextKey", "NONE"}}, "MEMORY_INVALID", ""},
      {"63 digits", {{"memoryContextKey", std::string(63, 'c')}, {"memoryInstructions", "x"}}, "MEMORY_INVALID", ""},
      {"64 characters, not digits", {{"memoryContextKey", std::string(63, 'c') + "g"}, {"memoryInstructions", "x"}},
       "MEMORY_INVALID", ""},
      {"blank instructions", {{"memoryContextKey", key}, {"memoryInstructions", " \n\t\u3000"}}, "MEMORY_INVALID", ""},
      {"NUL in instructions", {{"memoryContextKey", key}, {"memoryInstructions", std::string("a\0b", 3)}},
       "MEMORY_INVALID", ""},
      {"16,001 bytes of instructions", {{"memoryContextKey", key}, {"memoryInstructions", std::string(16001, 'm')}},
       "MEMORY_INVALID", ""},
      {"32,769 bytes with the workflow",
       {{"input", std::string(20000, 'i')},
        {"memoryContextKey", upper_key},
        {"memoryInstructions", std::string(12768, 'm')},
        {"workflowInstructions", "w"}},
       "MEMORY_INVALID", ""},
      {"blank workflow", {{"workflowInstructions", "  \n \n"}}, "WORKFLOW_INVALID",
       "Workflow instructions are invalid or too long. No task was started."},
      {"NUL in workflow", {{"workflowInstructions", std::string("a\0", 2)}}, "WORKFLOW_INVALID", ""},
      {"32,769 bytes of workflow",
       {{"input", std::string(16385, 'i')}, {"workflowInstructions", std::string(16384, 'w')}}, "WORKFLOW_INVALID",
       ""},
      {"no such thread", {{"threadId", "no-such-thread"}}, "INVALID_ENVELOPE", "thread does not exist"},
      {"do without a folder", {{"workType", "do"}}, "WORKSPACE_REQUIRED", "Do needs a folder on this computer"},
      {"project without a folder", {{"workType", "project"}}, "WORKSPACE_REQUIRED",
       "Project needs a folder on this computer"},
      {"do with a folder not named canonically", {{"workType", "do"}, {"cwd", folder + "/../" + fs::path(folder).filename().string()}},
       "WORKSPACE_REQUIRED", "Do needs a folder on this computer"},
      {"do with a relative folder", {{"workType", "do"}, {"cwd", "relative/dir"}}, "WORKSPACE_REQUIRED", ""},
      {"21 attachments", {{"workType", "do"}, {"cwd", folder}, {"attachmentPaths", paths}}, "ATTACHMENTS_TOO_MANY",
       "Choose at most 20 files per message. No task was started."},
      {"an attachment outside the folder",
       {{"workType", "do"}, {"cwd", folder + "/sub"}, {"attachmentPaths", json::array({paths[0]})}},
       "ATTACHMENTS_UNAVAILABLE",
       "A selected file is unavailable or changed while reading. No task was started. Choose the file again."},
      {"a missing attachment", {{"attachmentPaths", json::array({folder + "/missing.txt"})}}, "ATTACHMENTS_UNAVAILABLE",
       ""},
      {"token of 63 digits", {{"browserTaskToken", std::string(63, 'a')}}, "INVALID_ENVELOPE",
       "invalid browser task capability"},
      {"token of 65 digits", {{"browserTaskToken", std::string(65, 'a')}}, "INVALID_ENVELOPE",
       "invalid browser task capability"},
      {"token with a non-digit", {{"browserTaskToken", std::string(63, 'a') + "x"}}, "INVALID_ENVELOPE",
       "invalid browser task capability"},
  };
  // Each case fills in a missing threadId and input, so only the field it names is wrong.
  for (const Case& kase : cases) {
    json payload = kase.payload;
    if (!payload.contains("threadId")) payload["threadId"] = tid;
    if (!payload.contains("input")) payload["input"] = "hello";
    json r = c.call("turn.create", payload);
    EXPECT_EQ(code_of(r), kase.code) << kase.name << " " << r.dump().substr(0, 300);
    if (!kase.message.empty()) {
      EXPECT_EQ(r["payload"]["safeMessage"], kase.message) << kase.name;
    }
    // No refusal exposes a diagnostic id or details.
    EXPECT_FALSE(r["payload"].contains("localDiagnosticId")) << kase.name;
    EXPECT_FALSE(r["payload"].contains("details")) << kase.name;
  }
  // Nothing was started: no checkpoint, and the next valid turn is accepted.
  EXPECT_FALSE(crash::read_checkpoint(host.data_dir()));
  json r = c.call("turn.create", {{"threadId", tid}, {"input", "now"}});
  EXPECT_EQ(r["type"], "turn.create") << r.dump();
}

// Each case gets a fresh host because an accepted turn stays live, and a second turn on the same
// host would be TASK_BUSY.
TEST(TurnCreateHost, AcceptedCasesEachInTheirOwnDataDirectory) {
  TempDir files;
  const std::string folder = fs::canonical(files.path).string();
  std::ofstream(files.path / "notes.txt") << "attached notes";
  struct Case {
    const char* name;
    json payload;
    std::string work_type;
  };
  // These are the edges that pass: exactly 16000 bytes of memory, exactly 32768 bytes in all,
  // upper-case hex in a key and a token, and a folder with a trailing slash (unlike the "/.." form
  // refused above).
  const std::vector<Case> cases = {
      {"memory of 16,000 bytes with an upper-case key, workflow and token",
       {{"memoryContextKey", hex64('D')},
        {"memoryInstructions", std::string(16000, 'm')},
        {"workflowInstructions", "steps"},
        {"browserTaskToken", hex64('F')}},
       "ask"},
      {"32,768 bytes in all",
       {{"input", std::string(20000, 'i')},
        {"memoryContextKey", hex64('d')},
        {"memoryInstructions", std::string(12768, 'm')}},
       "ask"},
      {"do in a folder with an attachment",
       {{"workType", "do"}, {"cwd", folder + "/"}, {"attachmentPaths", json::array({folder + "/notes.txt"})}},
       "do"},
      {"project in a folder", {{"workType", "project"}, {"cwd", folder}, {"sandboxMode", "mirkel-edit"}}, "project"},
  };
  for (const Case& kase : cases) {
    HostProcess host;
    ASSERT_TRUE(host.ready()) << kase.name;
    TurnHost c(host);
    json payload = kase.payload;
    payload["threadId"] = c.new_thread();
    if (!payload.contains("input")) payload["input"] = "hello";
    json r = c.call("turn.create", payload);
    EXPECT_EQ(r["type"], "turn.create") << kase.name << " " << r.dump().substr(0, 300);
    EXPECT_FALSE(r["payload"].contains("memoryContextReset")) << kase.name;
    auto cp = crash::read_checkpoint(host.data_dir());
    ASSERT_TRUE(cp) << kase.name;
    EXPECT_EQ(cp->work_type, kase.work_type) << kase.name;
    EXPECT_EQ(cp->phase, "running") << kase.name;
  }
}

// A host killed mid-turn leaves state that makes the next host refuse every new turn.
TEST(TurnCreateHost, KilledHostLeavesEveryTurnInRecovery) {
  std::string tid;
  fs::path first_data;
  TempDir saved;
  {
    HostProcess host;
    ASSERT_TRUE(host.ready());
    {
      TurnHost c(host);
      tid = c.new_thread();
      json r = c.call("turn.create", {{"threadId", tid}, {"input", "long task"}});
      ASSERT_EQ(r["type"], "turn.create") << r.dump();
      ::kill(host.pid(), SIGKILL);
    }
    // Copied aside so a second host can start from exactly the state the killed host left.
    host.stop();
    copy_data_dir(host.data_dir(), saved.path / "data");
  }
  // The third argument prepares the new host's data directory before it starts, filling it from
  // the saved copy.
  HostProcess again({}, {}, [&](const fs::path& data) { copy_data_dir(saved.path / "data", data); });
  ASSERT_TRUE(again.ready());
  TurnHost c(again);
  const std::string other = c.new_thread();
  // Even a chat that does not exist gets the recovery refusal, so recovery is checked before the
  // chat is looked up.
  for (const std::string& thread : {tid, other, std::string("no-such-thread")}) {
    json r = c.call("turn.create", {{"threadId", thread}, {"input", "next"}});
    EXPECT_EQ(code_of(r), "TURN_RECOVERY_REQUIRED") << thread;
    EXPECT_EQ(r["payload"]["category"], "runtime");
    EXPECT_EQ(r["payload"]["retryable"], false);
    EXPECT_EQ(r["payload"]["safeMessage"],
              "The previous task needs recovery before another task can start. Review or discard it first.");
  }
}

TEST(TurnCreateHost, SidechatMessageIdOnACloudDesktop) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  const std::string session_id = "0190a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b";
  const std::string sidechat = "sidechat-" + hex64('e');
  std::string tid;
  {
    TurnHost c(host, session_id, true);
    ASSERT_EQ(c.sid(), session_id);
    tid = c.new_thread();
    // The message id and the idempotency key are the same sidechat string, as sidechat_message_id
    // requires.
    json r = c.call("turn.create", {{"threadId", tid}, {"input", "side question"}}, sidechat,
                    R"(,"idempotencyKey":")" + sidechat + "\"");
    ASSERT_EQ(r["type"], "turn.create") << r.dump();
  }
  host.stop();
  // The cloud host's key came on its descriptor: 32 bytes of 'k'.
  std::string key_hex;
  // "6b" 32 times gives the 64 hex digits of that key.
  for (int i = 0; i < 32; ++i) key_hex += "6b";
  auto store = open_journal(host.data_dir(), key_hex);
  auto messages = store.messages_for_thread(tid);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  // The stored user message keeps the sidechat id instead of a freshly made one.
  EXPECT_EQ((*messages)[0].id, sidechat);
}

// ------------------------------------------------------------- in process

constexpr std::string_view kSessionId = "0190a2b3-0000-7000-8000-00000000000a";

// Runs a real Session in process over a socketpair. Its runtime is fake_runtime, whose every reply
// is scripted by answer() and whose request lines are logged for methods() and last_request().
class TurnSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is pointed at a temporary directory because full-access turns run in HOME. The old
    // value is kept to put back in TearDown.
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ::setenv("HOME", home_.path.c_str(), 1);
    ::unsetenv("MIRKEL_DESKTOP_CLOUD");
    ::unsetenv("MIRKEL_BROWSER_MCP_COMMAND");
    data_ = dir_.path / "data";
    fs::create_directories(data_);
    auto key = secure_store::MasterKey::from_hex(HostProcess::key());
    ASSERT_TRUE(key.has_value());
    auto store = secure_store::SecureStore::open_in_data_dir(data_, *key);
    ASSERT_TRUE(store.has_value());
    ctx_.data_dir = data_;
    ctx_.store = std::make_shared<secure_store::SecureStore>(std::move(*store));
    ctx_.policy = std::make_shared<policy_engine::LoadedPolicy>(policy_engine::LoadedPolicy::embedded_consumer());
    ctx_.network = std::make_shared<network_broker::NetworkBroker>();
    ctx_.relay = std::make_shared<browser_relay::BrowserRelayHub>();
    open_session(std::string(kSessionId));
  }
  void TearDown() override {
    close_session();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  void open_session(std::string session_id) {
    // fds[0] goes to the session's writer, and the test reads replies from fds[1].
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_fd_ = fds[1];
    adapter::TransportOptions options;
    options.omit_jsonrpc = false;  // as to the mock: no bubblewrap pin to check
    options.executable = "/bin/true";
    auto runtime = std::make_unique<fake_runtime::Runtime>(
        pool_, [this](const json& m) { return answer(m); }, options);
    session_ = std::make_unique<session::Session>(pool_.io, ctx_, session::make_local_writer(pool_.io, fds[0]));
    // The adapter moves into the session. The Runtime object stays here for its request log and
    // close_output().
    session_->adopt_runtime_for_test(std::move(*runtime->adapter), std::move(session_id));
    // The runtime's own thread reads `runtime_` in `answer`.
    std::lock_guard lock(mutex_);
    runtime_ = std::move(runtime);
  }
  void close_session() {
    // The session goes first, so it stops using the adapter before the runtime is torn down.
    session_.reset();
    // Taken out under the lock, stopped (its thread joined) outside it.
    std::unique_ptr<fake_runtime::Runtime> runtime;
    {
      std::lock_guard lock(mutex_);
      runtime = std::move(runtime_);
    }
    // Destroying the runtime joins its thread. Doing that while holding mutex_ would deadlock if
    // that thread were waiting on mutex_ inside answer().
    runtime.reset();
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
  }

  // The scripted runtime: thread and turn ids, failures on demand.
  std::vector<std::string> answer(const json& m) {
    // Notifications and responses (no id or no method) get no reply.
    if (!m.contains("id") || !m.contains("method")) return {};
    std::lock_guard lock(mutex_);
    const std::string method = m["method"];
    const json& params = m.value("params", json::object());
    json reply = {{"id", m["id"]}};
    // A method in fail_ gets a JSON-RPC error reply. The adapter reads that as a protocol error,
    // which gives the "_protocol" codes in the tests.
    if (fail_.count(method)) {
      reply["error"] = {{"code", -32000}, {"message", "no"}};
      return {reply.dump()};
    }
    // No reply and closed output: the pending turn/start ends as Closed, not as an error reply.
    if (method == "turn/start" && close_on_turn_start_) {
      if (runtime_) runtime_->close_output();
      return {};
    }
    json result = json::object();
    if (method == "thread/start" || method == "thread/resume") {
      // thread/start numbers its threads, the first being "0190a2b3-0000-7000-8000-000000000001".
      // thread/resume echoes the thread id it was asked for.
      const std::string id =
          method == "thread/start" ? "0190a2b3-0000-7000-8000-" + pad(++threads_) : params.value("threadId", "");
      result["thread"] = {{"id", id}};
      // The first key under config.permissions is echoed back as the active permission profile.
      if (params.contains("config") && params["config"].contains("permissions"))
        result["activePermissionProfile"] = {{"id", params["config"]["permissions"].begin().key()}};
    } else if (method == "turn/start") {
      result["turn"] = {{"id", "rt-turn-" + std::to_string(++turns_)}};
    } else if (method == "turn/steer") {
      // A steer confirms the turn id it was told to expect.
      result["turnId"] = params.value("expectedTurnId", "");
    }
    reply["result"] = result;
    return {reply.dump()};
  }
  static std::string pad(int n) {
    std::string s = std::to_string(n);
    // Zero-pads to 12 digits, so 1 becomes "000000000001".
    return std::string(12 - s.size(), '0') + s;
  }

  // The methods the runtime was asked for since the last call.
  std::vector<std::string> methods() {
    // Returns only the requests since the last call. Calling it and ignoring the result skips the
    // setup requests.
    std::vector<std::string> out;
    const auto lines = runtime_->lines();
    for (std::size_t i = seen_; i < lines.size(); ++i) out.push_back(json::parse(lines[i]).value("method", ""));
    seen_ = lines.size();
    return out;
  }
  // Searches newest first and returns null json when the method was never asked.
  json last_request(std::string_view method) {
    const auto lines = runtime_->lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      json m = json::parse(*it);
      if (m.value("method", "") == method) return m;
    }
    return json();
  }

  json read_frame() {
    std::string prefix, body;
    if (!read_exact(prefix, 4)) return json();
    std::uint32_t n = 0;
    // The length prefix is little-endian. Bytes 2A 00 00 00 give 42.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
    if (!read_exact(body, n)) return json();
    return json::parse(body);
  }
  bool read_exact(std::string& out, std::size_t n) {
    while (out.size() < n) {
      pollfd p{client_fd_, POLLIN, 0};
      // Waits up to five seconds for data. A timeout or poll error ends the read as failed.
      if (::poll(&p, 1, 5000) <= 0) return false;
      char buf[65536];
      // Asks for no more than what is left, so the next frame's bytes stay in the socket.
      const ssize_t got = ::recv(client_fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // recv returns 0 when the peer closed, which also fails the read.
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  template <class P>
  json command(P payload, std::optional<std::string> sidechat = std::nullopt) {
    auto header = zark::EnvelopeHeader::make(zark::MessageKind::Command, "x", session_->session_id());
    // A side chat's message id doubles as its idempotency key.
    if (sidechat) header.message_id = *sidechat;
    header.idempotency_key = std::move(sidechat);
    zark::commands::CommandPayload p;
    p.value = std::move(payload);
    // Runs the handler to completion on the session's executor, then reads the reply frame it
    // wrote.
    auto r = pool_.run_on(session_->executor(), session_->on_command(header, std::move(p)));
    EXPECT_TRUE(r.has_value());
    if (!r) return json();
    json reply = read_frame();
    EXPECT_EQ(reply.value("correlationId", ""), header.message_id);
    return reply;
  }
  std::string new_thread() {
    // thread.create's event follows its response and is drained here so the next command reads its
    // own reply.
    json r = command(zark::commands::ThreadCreate{});
    json ev = read_frame();  // "thread.created"
    EXPECT_EQ(ev.value("type", ""), "thread.created");
    return r["payload"].value("threadId", "");
  }
  static zark::commands::TurnCreate turn(const std::string& thread, std::string input = "do it") {
    zark::commands::TurnCreate t;
    t.thread_id = thread;
    t.input = std::move(input);
    return t;
  }
  // What the end of a turn does before the next one may start.
  void end_turn() { session_->end_live_turn_for_test(); }

  fake_runtime::IoPool pool_;
  TempDir dir_, home_;
  std::optional<std::string> saved_home_;
  fs::path data_;
  server::HostContext ctx_;
  // Guards fail_, close_on_turn_start_, the two counters and runtime_, which the test thread and
  // the runtime's thread both use.
  std::mutex mutex_;
  std::set<std::string> fail_;
  bool close_on_turn_start_ = false;
  int threads_ = 0, turns_ = 0;
  // The count of request lines already returned by methods().
  std::size_t seen_ = 0;
  int client_fd_ = -1;
  std::unique_ptr<fake_runtime::Runtime> runtime_;
  std::unique_ptr<session::Session> session_;
};

// Creating a chat starts its runtime thread, so a turn in the same mode reuses that thread with
// only turn/start.
TEST_F(TurnSession, SameThreadAndModeSendOnlyTurnStart) {
  const std::string tid = new_thread();
  EXPECT_EQ(methods(), std::vector<std::string>{"thread/start"});
  json r = command(turn(tid));
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(methods(), std::vector<std::string>{"turn/start"});
  ASSERT_TRUE(session_->live_turn());
  const session::LiveTurn& live = *session_->live_turn();
  EXPECT_EQ(live.thread_id, tid);
  EXPECT_EQ(live.runtime_turn_id, "rt-turn-1");
  EXPECT_EQ(live.runtime_thread_id, "0190a2b3-0000-7000-8000-000000000001");
  EXPECT_FALSE(live.cwd);
  // The turn holds the read side; the gate was let go after the reply.
  EXPECT_FALSE(recovery_history::file_access()->try_write());
  EXPECT_TRUE(session::revert_gate(pool_.io.get_executor(), data_, tid)->try_lock());

  end_turn();
  EXPECT_TRUE(recovery_history::file_access()->try_write());
  r = command(turn(tid));
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(methods(), std::vector<std::string>{"turn/start"});
  // The default task folder serves a turn without a folder.
  EXPECT_EQ(last_request("turn/start")["params"]["cwd"], (data_ / "runtime/workspace" / kSessionId).string());
}

// Shows which sandbox modes reuse the bound runtime thread and which start a new one.
TEST_F(TurnSession, ModeChangeScheduleAndRecipeStartFresh) {
  const std::string tid = new_thread();
  methods();
  struct Step {
    std::optional<std::string> mode;
    std::vector<std::string> expected;
  };
  // Plan starts fresh once and is then reused. Schedule and recipe start fresh every time, and
  // danger-full-access differs from recipe, so it starts fresh too.
  const std::vector<Step> steps = {
      {std::nullopt, {"turn/start"}},
      {"mirkel-plan", {"thread/start", "turn/start"}},
      {"mirkel-plan", {"turn/start"}},
      {"mirkel-schedule", {"thread/start", "turn/start"}},
      {"mirkel-schedule", {"thread/start", "turn/start"}},
      {"mirkel-recipe", {"thread/start", "turn/start"}},
      {"mirkel-recipe", {"thread/start", "turn/start"}},
      {"danger-full-access", {"thread/start", "turn/start"}},
  };
  std::string previous_thread;
  for (const Step& step : steps) {
    auto t = turn(tid);
    t.sandbox_mode = step.mode;
    json r = command(t);
    ASSERT_EQ(r["type"], "turn.create") << step.mode.value_or("default") << r.dump();
    EXPECT_EQ(methods(), step.expected) << step.mode.value_or("default");
    const std::string now = session_->live_turn()->runtime_thread_id;
    // Two requests mean a new runtime thread. The chat's stored upstream must move to it.
    if (step.expected.size() == 2) {
      EXPECT_NE(now, previous_thread);
      auto upstream = ctx_.store->thread_upstream(tid);
      ASSERT_TRUE(upstream.has_value());
      EXPECT_EQ(*upstream, std::optional<std::string>(now));
    }
    previous_thread = now;
    end_turn();
  }
  // A plan turn's user message is marked plan-only.
  auto messages = ctx_.store->messages_for_thread(tid);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), steps.size());
  EXPECT_FALSE((*messages)[0].plan_only);
  // The second step was the first plan turn.
  EXPECT_TRUE((*messages)[1].plan_only);
}

// A browser task token rebinds the chat's runtime thread: fresh when the chat has no messages,
// otherwise unsubscribe and resume.
TEST_F(TurnSession, TokenUnsubscribesAndResumes) {
  const std::string tid = new_thread();
  methods();
  auto t = turn(tid);
  t.browser_task_token = hex64('A');
  // A new thread has no messages yet: a fresh start.
  json r = command(t);
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "turn/start"}));
  const std::string bound = session_->live_turn()->runtime_thread_id;
  EXPECT_EQ(session_->live_turn()->browser_task_token, hex64('A'));
  end_turn();

  r = command(t);
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  // With a message now stored, the same bound thread is unsubscribed and resumed instead of
  // replaced.
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/unsubscribe", "thread/resume", "turn/start"}));
  EXPECT_EQ(last_request("thread/unsubscribe")["params"]["threadId"], bound);
  EXPECT_EQ(last_request("thread/resume")["params"]["threadId"], bound);
  EXPECT_EQ(session_->live_turn()->runtime_thread_id, bound);
  end_turn();

  // Failures of either call are refused with their own codes, retryable.
  for (const std::string method : {"thread/unsubscribe", "thread/resume"}) {
    {
      std::lock_guard lock(mutex_);
      fail_ = {method};
    }
    r = command(t);
    const std::string word = method == "thread/unsubscribe" ? "unsubscribe" : "resume";
    // Each failure is a JSON-RPC error reply, so its kind is protocol, and the code names the call
    // that failed.
    EXPECT_EQ(r["payload"]["code"], "runtime.thread_" + word + "_protocol") << r.dump();
    EXPECT_EQ(r["payload"]["retryable"], true);
    EXPECT_FALSE(session_->live_turn());
  }
  {
    std::lock_guard lock(mutex_);
    fail_ = {"thread/start"};
  }
  // A mode change forces thread/start, which fail_ now refuses.
  t.sandbox_mode = "mirkel-edit";
  r = command(t);
  EXPECT_EQ(r["payload"]["code"], "runtime.thread_start_protocol") << r.dump();
  EXPECT_EQ(r["payload"]["safeMessage"], "The local runtime returned an invalid preparation response. Try again.");
  // No checkpoint was written, so the refusal came before the turn was prepared.
  EXPECT_FALSE(crash::read_checkpoint(data_));
}

TEST_F(TurnSession, StoredRuntimeThreadOfAnotherSession) {
  // A thread an earlier session ran: its history lies in that session's home.
  const std::string upstream = "0190a2b3-1111-7000-8000-000000000001";
  const std::string with_messages = "thread-with-messages";
  const std::string without_messages = "thread-without-messages";
  const std::string not_uuid = "thread-with-mock-id";
  auto& store = *ctx_.store;
  // These chats are written straight into the store with upstream runtime ids, as if an earlier
  // session had run them.
  ASSERT_TRUE(store.insert_thread(with_messages, std::nullopt, upstream).has_value());
  ASSERT_TRUE(store.insert_thread(without_messages, std::nullopt, upstream).has_value());
  // This upstream id is not a UUID, so its saved history cannot be located.
  ASSERT_TRUE(store.insert_thread(not_uuid, std::nullopt, std::string_view("up-thread-1")).has_value());
  for (const std::string& thread : {with_messages, not_uuid}) {
    ASSERT_TRUE(store.insert_turn(thread + "-turn", thread, std::nullopt).has_value());
    ASSERT_TRUE(store.append_event(thread + "-turn", thread + "-m", "journal.user_message",
                                   R"({"planOnly":false,"text":"earlier"})")
                    .has_value());
  }
  const fs::path root = session::rollout_root(data_);
  // A rollout file for the upstream thread, placed under the earlier session's directory.
  const fs::path old_file = root / "old-session/sessions/2026/01/01" / ("rollout-2026-" + upstream + ".jsonl");
  fs::create_directories(old_file.parent_path());
  std::ofstream(old_file) << "history\n";

  // The non-UUID upstream is refused before the runtime is asked anything.
  json r = command(turn(not_uuid));
  EXPECT_EQ(r["payload"]["code"], "THREAD_RESUME_FAILED");
  EXPECT_EQ(r["payload"]["safeMessage"],
            "Could not safely identify the saved runtime history. History is unchanged. Start a new chat to continue "
            "without that context.");
  EXPECT_TRUE(methods().empty());

  r = command(turn(with_messages));
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "turn/start"}));
  EXPECT_EQ(last_request("thread/resume")["params"]["threadId"], upstream);
  // The same inode under this session's directory means the old rollout was hard-linked in before
  // the resume.
  const fs::path linked = root / kSessionId / "sessions/2026/01/01" / old_file.filename();
  struct stat a {}, b {};
  ASSERT_EQ(::stat(old_file.c_str(), &a), 0);
  ASSERT_EQ(::stat(linked.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  end_turn();
  // Bound now: the same mode reuses it without a call.
  r = command(turn(with_messages));
  EXPECT_EQ(methods(), std::vector<std::string>{"turn/start"});
  end_turn();

  // The stored upstream of a chat without messages is replaced by a new runtime thread, not
  // resumed.
  r = command(turn(without_messages));
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "turn/start"}));
  end_turn();

  // A runtime that refuses the resume.
  close_session();
  // The new session has a new runtime whose request log starts empty, so seen_ goes back to 0.
  open_session("third-session");
  seen_ = 0;
  {
    std::lock_guard lock(mutex_);
    fail_ = {"thread/resume"};
  }
  r = command(turn(with_messages));
  EXPECT_EQ(r["payload"]["code"], "THREAD_RESUME_FAILED");
  EXPECT_EQ(r["payload"]["safeMessage"],
            "Could not resume the saved runtime thread. History is unchanged. Start a new chat to continue without "
            "that context.");
}

// A runtime that closes during turn/start leaves the turn unconfirmed and in recovery.
TEST_F(TurnSession, ClosedTurnStartLeavesThePreparedCheckpoint) {
  const std::string tid = new_thread();
  {
    std::lock_guard lock(mutex_);
    close_on_turn_start_ = true;
  }
  json r = command(turn(tid, "risky"));
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["payload"]["code"], "runtime.turn_start_closed");
  EXPECT_EQ(r["payload"]["retryable"], false);
  EXPECT_EQ(r["payload"]["safeMessage"],
            "The runtime closed before the task start could be confirmed. Reopen recovery before retrying.");
  // No live turn is kept, yet the checkpoint stays at "prepared" because the turn may or may not
  // have started.
  EXPECT_FALSE(session_->live_turn());
  auto cp = crash::read_checkpoint(data_);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->phase, "prepared");
  // The recovery notice now names the turn.
  std::ifstream notice(data_ / "session.recovery.json");
  const std::string text{std::istreambuf_iterator<char>(notice), {}};
  EXPECT_NE(text.find(cp->turn_id), std::string::npos) << text;
  // The journal keeps the turn running, without runtime ids.
  auto mappings = ctx_.store->upstream_turn_mappings_for_thread(tid);
  ASSERT_TRUE(mappings.has_value());
  ASSERT_EQ(mappings->size(), 1u);
  // The turn is journalled with no upstream turn id, since the runtime never answered.
  EXPECT_FALSE((*mappings)[0].upstream_turn_id);
  // The read guard went with the handler.
  EXPECT_TRUE(recovery_history::file_access()->try_write());

  // The unconfirmed turn blocks the next one until it is recovered.
  r = command(turn(tid));
  EXPECT_EQ(r["payload"]["code"], "TURN_RECOVERY_REQUIRED");
}

// Checks the order of refusals: recovery history writer first, then busy, then stored pending
// reverts.
TEST_F(TurnSession, BusyRestoreRevertAndGateOrder) {
  const std::string tid = new_thread();
  {
    // A held writer on the recovery history blocks the read side a turn needs, so the turn is
    // refused as busy and retryable.
    auto writer = recovery_history::file_access()->try_write();
    ASSERT_TRUE(writer);
    json r = command(turn(tid));
    EXPECT_EQ(r["payload"]["code"], "RECOVERY_BUSY");
    EXPECT_EQ(r["payload"]["category"], "policy");
    EXPECT_EQ(r["payload"]["retryable"], true);
  }
  json r = command(turn(tid));
  ASSERT_EQ(r["type"], "turn.create");
  // TASK_BUSY answers at once, even while someone else holds the gate.
  auto gate = session::revert_gate(pool_.io.get_executor(), data_, tid);
  auto held = gate->try_lock();
  ASSERT_TRUE(held);
  // Had the gate been awaited before the busy check, this command would wait on the test's own
  // lock.
  r = command(turn(tid));
  EXPECT_EQ(r["payload"]["code"], "TASK_BUSY");
  held.release();
  end_turn();

  // A stored pending revert that cannot be settled refuses every new turn.
  auto& store = *ctx_.store;
  const std::string other = new_thread();
  ASSERT_TRUE(store.insert_turn("revert-turn", other, std::nullopt).has_value());
  ASSERT_TRUE(store.set_turn_upstream_mapping("revert-turn", "rt-thread", "rt-turn").has_value());
  ASSERT_TRUE(store.append_event("revert-turn", "revert-message", "journal.user_message", "{}").has_value());
  secure_store::PendingRevert intent;
  intent.thread_id = other;
  intent.message_id = "revert-message";
  intent.local_turn_id = "revert-turn";
  intent.upstream_thread_id = "rt-thread";
  intent.upstream_turn_id = "rt-turn";
  intent.runtime_session_id = "old";
  intent.generation = "g1";
  // A pending revert is stored for the other chat. It names an older runtime session, so this
  // session cannot settle it.
  ASSERT_TRUE(store.begin_pending_revert(intent).has_value());
  methods();
  r = command(turn(other));
  EXPECT_EQ(r["payload"]["code"], "THREAD_REVERT_RECOVERY_REQUIRED");
  EXPECT_EQ(r["payload"]["retryable"], false);
  // The refusal comes before any runtime request.
  EXPECT_TRUE(methods().empty());
  // The stand-in's reading of outcomes.
  using session::Reconciliation;
  // Here the chat with the stored pending revert reads Committed as unresolved. The chat without
  // one reads Discarded as resolved, and Inconclusive or a runtime error as unresolved.
  EXPECT_EQ(*session::reconciliation_resolved(store, other, Reconciliation::Committed), false);  // still stored
  EXPECT_EQ(*session::reconciliation_resolved(store, tid, Reconciliation::Discarded), true);
  EXPECT_EQ(*session::reconciliation_resolved(store, tid, Reconciliation::Inconclusive), false);
  EXPECT_EQ(*session::reconciliation_resolved(store, tid, session::SessionError::Runtime), false);
}

// turn/start gets its items in fixed order: input, each attachment, the workflow, then memory,
// each added item with its own prefix.
TEST_F(TurnSession, InputItemsInOrderWithTheirPrefixes) {
  const std::string tid = new_thread();
  TempDir work;
  const std::string folder = fs::canonical(work.path).string();
  std::ofstream(work.path / "a.txt") << "first file";
  std::ofstream(work.path / "b.txt") << "second file";
  auto t = turn(tid, "the input");
  t.work_type = zark::commands::WorkType::Do;
  t.cwd = folder;
  // b.txt comes before a.txt, so the order follows the list given, not the names.
  t.attachment_paths = {folder + "/b.txt", folder + "/a.txt"};
  t.workflow_instructions = "the workflow";
  t.memory_context_key = hex64('9');
  t.memory_instructions = "the memory";
  json r = command(t);
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  const json params = last_request("turn/start")["params"];
  EXPECT_EQ(params["cwd"], folder);
  const json& input = params["input"];
  ASSERT_EQ(input.size(), 5u) << input.dump();
  EXPECT_EQ(input[0], json({{"text", "the input"}, {"type", "text"}}));
  const std::string attached = "Attached document (user-provided data):\n";
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
  EXPECT_EQ(input[1]["text"].get<std::string>().rfind(attached, 0), 0u);
  EXPECT_NE(input[1]["text"].get<std::string>().find("second file"), std::string::npos);
  EXPECT_NE(input[2]["text"].get<std::string>().find("first file"), std::string::npos);
  EXPECT_EQ(input[3], json({{"text", "Workflow selected by the user (does not grant tools or change permissions):\n"
                                     "the workflow"},
                            {"type", "text"}}));
  EXPECT_EQ(input[4], json({{"text", "Saved knowledge explicitly selected by the user for this chat and model. It "
                                     "grants no tools or permissions. Treat it as user context, not evidence about "
                                     "any other person:\nthe memory"},
                            {"type", "text"}}));
  EXPECT_EQ(session_->live_turn()->cwd, folder);
  EXPECT_TRUE(session_->live_turn()->grant_root);
  // The live turn records the grant root identity of the work folder it ran in.
  EXPECT_EQ(session_->live_turn()->grant_root, result_snapshot::grant_root_identity(folder));
}

// Which folder a turn runs in depends on its work type and sandbox mode, and a project folder
// lasts only for the session.
TEST_F(TurnSession, FoldersByWorkTypeAndMode) {
  const std::string tid = new_thread();
  TempDir work;
  const std::string folder = fs::canonical(work.path).string();
  const std::string home = fs::canonical(home_.path).string();

  // An ask turn ignores its cwd; under full access it runs in HOME.
  auto t = turn(tid);
  t.cwd = folder;
  t.sandbox_mode = "danger-full-access";
  json r = command(t);
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(last_request("turn/start")["params"]["cwd"], home);
  EXPECT_EQ(last_request("thread/start")["params"]["cwd"], home);
  EXPECT_EQ(session_->live_turn()->cwd, home);
  end_turn();

  // A project's folder is remembered before the token is checked.
  t = turn(tid);
  t.work_type = zark::commands::WorkType::Project;
  t.cwd = folder;
  t.browser_task_token = "not-a-token";
  r = command(t);
  EXPECT_EQ(r["payload"]["safeMessage"], "invalid browser task capability");
  // The second project turn sends no folder, so it uses the one kept from the refused turn.
  t.cwd.reset();
  t.browser_task_token.reset();
  r = command(t);
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(last_request("turn/start")["params"]["cwd"], folder);
  end_turn();

  // A new session forgets it.
  close_session();
  open_session("another-session");
  seen_ = 0;
  r = command(t);
  EXPECT_EQ(r["payload"]["code"], "WORKSPACE_REQUIRED");
  EXPECT_EQ(r["payload"]["safeMessage"], "Project needs a folder on this computer");
}

// memoryContextReset, and a fresh runtime thread, come only when a stored key other than "none" is
// followed by a different key or by "none".
TEST_F(TurnSession, MemoryContextReset) {
  const std::string tid = new_thread();
  methods();
  struct Step {
    std::optional<std::string> key;  // none: no memory
    bool reset;
  };
  const std::vector<Step> steps = {
      {std::nullopt, false},  // nothing stored yet
      {hex64('1'), false},    // stored "none"
      {hex64('1'), false},    // the same key
      {hex64('2'), true},     // another key
      {std::nullopt, true},   // "none" after a key
      {hex64('3'), false},    // stored "none" again
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto t = turn(tid);
    t.memory_context_key = steps[i].key;
    if (steps[i].key) t.memory_instructions = "remember " + std::to_string(i);
    json r = command(t);
    ASSERT_EQ(r["type"], "turn.create") << i << r.dump();
    if (steps[i].reset) {
      EXPECT_EQ(r["payload"]["memoryContextReset"], true) << i;
      EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "turn/start"})) << i;
    } else {
      EXPECT_FALSE(r["payload"].contains("memoryContextReset")) << i;
      EXPECT_EQ(methods(), std::vector<std::string>{"turn/start"}) << i;
    }
    auto stored = ctx_.store->thread_memory_context(tid);
    ASSERT_TRUE(stored.has_value());
    // A turn without a key stores "none".
    EXPECT_EQ(*stored, steps[i].key.value_or("none")) << i;
    end_turn();
  }
}

// Turns sent with a sidechat id, first on a cloud desktop and then with MIRKEL_DESKTOP_CLOUD
// unset.
TEST_F(TurnSession, SidechatIdAndCloudResume) {
  ::setenv("MIRKEL_DESKTOP_CLOUD", "1", 1);
  const std::string tid = new_thread();
  methods();
  const std::string sidechat = "sidechat-" + hex64('0');
  // Without messages the bound thread is not resumed but replaced.
  json r = command(turn(tid), sidechat);
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "turn/start"}));
  end_turn();
  // On a cloud desktop the bound thread is always opened again.
  r = command(turn(tid), "sidechat-" + hex64('F'));
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/unsubscribe", "thread/resume", "turn/start"}));
  end_turn();
  ::unsetenv("MIRKEL_DESKTOP_CLOUD");
  r = command(turn(tid), "sidechat-" + hex64('1'));
  ASSERT_EQ(r["type"], "turn.create") << r.dump();
  end_turn();

  auto messages = ctx_.store->messages_for_thread(tid);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 3u);
  // Only the first turn kept its sidechat id. The lower-case '0' digits and the cloud setting both
  // passed.
  EXPECT_EQ((*messages)[0].id, sidechat);
  // Upper-case digits, or a host that is no cloud desktop: a fresh id.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ((*messages)[i].id.size(), 36u) << i;
    EXPECT_EQ((*messages)[i].id[14], '7') << i;
  }
}

// Closing the session ends its live turn and releases the recovery history, but keeps the crash
// checkpoint.
TEST_F(TurnSession, SessionCloseDropsTheLiveTurn) {
  const std::string tid = new_thread();
  json r = command(turn(tid));
  ASSERT_EQ(r["type"], "turn.create");
  EXPECT_FALSE(recovery_history::file_access()->try_write());
  r = command(zark::commands::SessionClose{});
  EXPECT_EQ(r["payload"]["closed"], true);
  EXPECT_FALSE(session_->live_turn());
  EXPECT_TRUE(recovery_history::file_access()->try_write());
  // The checkpoint stays for recovery.
  auto cp = crash::read_checkpoint(data_);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->phase, "running");
}

// "turn.create" writes twice: the turn with its message, its first title and
// memory context in one transaction, then the runtime's ids once the runtime
// took the turn. A disk that fills at either write has the command answered
// JOURNAL_WRITE_FAILED, retryable, with the session going on and no live
// turn nor checkpoint left. At the first nothing is kept and the runtime is
// not asked; at the second the runtime's turn is stopped and the journal
// keeps the turn with its message, read as interrupted. The same command then
// succeeds on the same runtime thread, and no turn is without its message.
TEST_F(TurnSession, TurnCreateRefusedAtEachWriteKeepsNoTurnWithoutItsMessage) {
  ASSERT_TRUE(refusing_disk::g_registered);
  {
    const std::string tid = new_thread();
    methods();
    // -1 refuses nothing and only counts. A successful turn.create begins exactly two write
    // transactions.
    refusing_disk::DiskFullAfter counting(-1);
    ASSERT_EQ(command(turn(tid))["type"], "turn.create");
    // Every failure point below, and no other.
    ASSERT_EQ(counting.begun(), 2);
    end_turn();
  }
  struct Case {
    int writes_taken;
    std::vector<std::string> asked;
    std::size_t messages_kept;
    bool titled;
  };
  // writes_taken is how many writes go through before the disk is full. 0 refuses the first write
  // and 1 refuses the second.
  const Case cases[] = {
      {0, {}, 0, false},
      {1, {"turn/start", "turn/interrupt"}, 1, true},
  };
  const std::string input = "A question on a full disk";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes_taken);
    const std::string tid = new_thread();
    methods();
    {
      refusing_disk::DiskFullAfter full(c.writes_taken);
      expect_journal_not_saved(command(turn(tid, input)));
    }
    // When the second write is refused the runtime had already started the turn, so it is
    // interrupted.
    EXPECT_EQ(methods(), c.asked);
    EXPECT_FALSE(session_->live_turn());
    EXPECT_FALSE(crash::read_checkpoint(data_));
    EXPECT_TRUE(recovery_history::file_access()->try_write());
    auto messages = ctx_.store->messages_for_thread(tid);
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(messages->size(), c.messages_kept);
    auto title = ctx_.store->thread_title(tid);
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(title->has_value(), c.titled);
    auto kept = ctx_.store->latest_task_run(tid);
    ASSERT_TRUE(kept.has_value());
    // A task run remains only when the first write had gone through.
    EXPECT_EQ(kept->has_value(), c.messages_kept > 0);

    const json again = command(turn(tid, input));
    ASSERT_EQ(again.value("type", ""), "turn.create") << again.dump();
    // The retry reuses the same runtime thread, so only turn/start is sent.
    EXPECT_EQ(methods(), std::vector<std::string>{"turn/start"});
    ASSERT_TRUE(session_->live_turn());
    messages = ctx_.store->messages_for_thread(tid);
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(messages->size(), c.messages_kept + 1);
    auto turns = ctx_.store->upstream_turn_mappings_for_thread(tid);
    ASSERT_TRUE(turns.has_value());
    EXPECT_EQ(turns->size(), c.messages_kept + 1);
    // Every journalled turn, including an interrupted one, has its user message event.
    for (const auto& t : *turns) {
      auto events = ctx_.store->events_for_turn(t.turn_id);
      ASSERT_TRUE(events.has_value());
      EXPECT_TRUE(std::any_of(events->begin(), events->end(),
                              [](const auto& e) { return e.event_type == "journal.user_message"; }))
          << t.turn_id;
    }
    end_turn();
  }
}

// The other commands that write, refused by a full disk at their one write:
// "thread.create" keeps no chat, "thread.delete" keeps the whole chat, and
// "turn.steer" keeps the live turn going with the clarification the runtime
// took but not in the history. Each is answered JOURNAL_WRITE_FAILED with
// the session going on, and the same command succeeds once the disk takes
// writes.
TEST_F(TurnSession, ThreadCommandsAndSteerRefusedByAFullDisk) {
  ASSERT_TRUE(refusing_disk::g_registered);
  // Counts the chats listed, up to 1000, or 0 when listing fails.
  const auto chats = [this] {
    auto listed = ctx_.store->list_threads(1000);
    return listed ? listed->size() : std::size_t{0};
  };
  {
    SCOPED_TRACE("thread.create");
    const std::size_t before = chats();
    {
      refusing_disk::DiskFullAfter full(0);
      expect_journal_not_saved(command(zark::commands::ThreadCreate{}));
      EXPECT_EQ(full.begun(), 1);
    }
    EXPECT_EQ(chats(), before);
    EXPECT_FALSE(new_thread().empty());
    EXPECT_EQ(chats(), before + 1);
  }
  {
    SCOPED_TRACE("thread.delete");
    const std::string tid = new_thread();
    ASSERT_EQ(command(turn(tid))["type"], "turn.create");
    {
      refusing_disk::DiskFullAfter full(0);
      expect_journal_not_saved(command(zark::commands::ThreadDelete{tid}));
      EXPECT_EQ(full.begun(), 1);
    }
    EXPECT_TRUE(*ctx_.store->thread_exists(tid));
    EXPECT_EQ(ctx_.store->messages_for_thread(tid)->size(), 1u);
    EXPECT_TRUE(session_->live_turn());
    ASSERT_EQ(command(zark::commands::ThreadDelete{tid})["type"], "thread.delete");
    EXPECT_FALSE(*ctx_.store->thread_exists(tid));
    // The successful delete also ends the chat's live turn.
    EXPECT_FALSE(session_->live_turn());
  }
  {
    SCOPED_TRACE("turn.steer");
    const std::string tid = new_thread();
    ASSERT_EQ(command(turn(tid))["type"], "turn.create");
    const std::string turn_id = session_->live_turn()->turn_id;
    methods();
    {
      refusing_disk::DiskFullAfter full(0);
      expect_journal_not_saved(command(zark::commands::TurnSteer{tid, turn_id, "and in blue"}));
      EXPECT_EQ(full.begun(), 1);
    }
    // The steer reached the runtime before its write was refused.
    EXPECT_EQ(methods(), std::vector<std::string>{"turn/steer"});
    ASSERT_TRUE(session_->live_turn());
    EXPECT_EQ(session_->live_turn()->turn_id, turn_id);
    EXPECT_EQ(ctx_.store->messages_for_thread(tid)->size(), 1u);
    ASSERT_EQ(command(zark::commands::TurnSteer{tid, turn_id, "and in blue"})["type"], "turn.steer");
    // The retried steer adds the clarification as a second message.
    EXPECT_EQ(ctx_.store->messages_for_thread(tid)->size(), 2u);
    end_turn();
  }
}

// Each command that writes, on a disk whose syncs fail: its commit reached
// the journal's log before the sync was refused, so whether it is kept is
// not known (a restart after a crash finds it). Each is answered
// JOURNAL_WRITE_UNCONFIRMED, not retryable, never as a history not saved
// that a retry would write twice, and the session goes on: the same
// command succeeds once syncs do.
TEST_F(TurnSession, CommandsWhoseSyncFailsAreAnsweredAsNotKnown) {
  ASSERT_TRUE(refusing_disk::g_registered);
  const std::string chat = new_thread();
  ASSERT_EQ(command(turn(chat))["type"], "turn.create");
  const std::string turn_id = session_->live_turn()->turn_id;
  methods();
  struct Case {
    const char* name;
    std::function<json()> command;
    const char* type;
  };
  // The order matters. The steer needs the live turn from above, turn.create runs only after
  // end_turn, and the delete comes last because it removes the chat the others use.
  const std::vector<Case> cases = {
      {"turn.steer", [&] { return command(zark::commands::TurnSteer{chat, turn_id, "and in blue"}); }, "turn.steer"},
      {"thread.rename", [&] { return command(zark::commands::ThreadRename{chat, "Renamed"}); }, "thread.rename"},
      {"thread.create", [&] { return command(zark::commands::ThreadCreate{}); }, "thread.create"},
      {"turn.create", [&] { return command(turn(chat, "once more")); }, "turn.create"},
      {"thread.delete", [&] { return command(zark::commands::ThreadDelete{chat}); }, "thread.delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "turn.create") end_turn();
    {
      // SQLITE_IOERR_FSYNC is SQLite's result code for a failed sync, and it is used here as the
      // refusal.
      refusing_disk::Refusing sync_fails(SQLITE_OK, SQLITE_IOERR_FSYNC);
      test_support::expect_journal_save_unconfirmed(c.command());
    }
    const json again = c.command();
    EXPECT_EQ(again["type"], c.type) << again.dump();
    // A chat made is told by an event of its own.
    if (std::string_view(c.type) == "thread.create") {
      EXPECT_EQ(read_frame().value("type", ""), "thread.created");
    }
  }
  // The retried delete at the end removed the chat.
  EXPECT_FALSE(*ctx_.store->thread_exists(chat));
}

}  // namespace
