// Turn creation: over the real socket with the built-in mock runtime, and in
// process with a scripted runtime that logs every request.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "crash.hpp"
#include "fake_runtime.hpp"
#include "host_process.hpp"
#include "recovery_history.hpp"
#include "secure_store/secure_store.hpp"
#include "session.hpp"

using namespace test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Builds the 64-character body that follows "sidechat-" in the id cases; 'b' gives lowercase hex,
// and 'B' gives the uppercase variant that the cases refuse.
std::string hex64(char c = 'a') { return std::string(64, c); }

// ---------------------------------------------------------------- pure parts

TEST(TurnErrors, RuntimeBuilders) {
  using adapter::AdapterError;
  // `kinds` and `words` are parallel arrays: index i pairs an AdapterError with the code suffix it
  // must produce. For example, Timeout at index 4 gives "runtime.thread_start_timeout". The loop
  // bound of 5 must match both arrays.
  const AdapterError kinds[] = {AdapterError::Spawn, AdapterError::Integrity, AdapterError::Protocol,
                                AdapterError::Closed, AdapterError::Timeout};
  const char* words[] = {"spawn", "integrity", "protocol", "closed", "timeout"};
  for (std::size_t i = 0; i < 5; ++i) {
    const AdapterError k = kinds[i];
    // Integrity is the one kind that makes the thread start, resume and unsubscribe errors
    // non-retryable. The uncertain turn-start error stays retryable for every kind.
    const bool integrity = k == AdapterError::Integrity;
    const struct {
      zark::ZarkError e;
      std::string prefix;
      bool retryable;
    } cases[] = {
        {session::runtime_thread_start_error(k), "runtime.thread_start_", !integrity},
        {session::runtime_thread_resume_error(k), "runtime.thread_resume_", !integrity},
        {session::runtime_thread_unsubscribe_error(k), "runtime.thread_unsubscribe_", !integrity},
        {session::runtime_turn_start_uncertain(k), "runtime.turn_start_", true},
    };
    // Every builder must give the Runtime category, no local diagnostic id and a non-empty safe
    // message, whatever the kind.
    for (const auto& c : cases) {
      EXPECT_EQ(c.e.code, c.prefix + words[i]);
      EXPECT_EQ(c.e.category, zark::ErrorCategory::Runtime);
      EXPECT_EQ(c.e.retryable, c.retryable) << c.e.code;
      EXPECT_FALSE(c.e.local_diagnostic_id);
      EXPECT_FALSE(c.e.safe_message.empty());
    }
  }
  // Spot checks of the exact user-facing text, one kind per builder.
  EXPECT_EQ(session::runtime_thread_start_error(AdapterError::Timeout).safe_message,
            "The local runtime took too long to prepare this task. Try again.");
  EXPECT_EQ(session::runtime_thread_resume_error(AdapterError::Closed).safe_message,
            "The saved runtime task could not be resumed safely. Try again.");
  EXPECT_EQ(session::runtime_thread_unsubscribe_error(AdapterError::Spawn).safe_message,
            "The previous runtime task could not be safely detached. Try again.");
  EXPECT_EQ(session::runtime_turn_start_uncertain(AdapterError::Timeout).safe_message,
            "The task start timed out before it could be confirmed. Reopen recovery before retrying.");
  // Unlike the start-uncertain error, which points the user to recovery, the recovery-required
  // error has a fixed code and is never retryable.
  const zark::ZarkError r = session::turn_recovery_required();
  EXPECT_EQ(r.code, "TURN_RECOVERY_REQUIRED");
  EXPECT_FALSE(r.retryable);
}

// sidechat_message_id returns an id only when cloud is set and the idempotency key equals the
// message id. That value must be "sidechat-" plus exactly 64 lowercase hex characters. Uppercase
// hex, 63 or 65 characters, a capital "S" or a trailing 'g' are all refused.
TEST(TurnErrors, SidechatMessageId) {
  const std::string good = "sidechat-" + hex64('b');
  struct Case {
    std::optional<std::string> key;
    std::string message_id;
    bool cloud;
    bool taken;
  };
  // Each row gives the key, the message id, the cloud flag and whether an id comes back. Only the
  // first row is taken.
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
    // When an id is returned it must be `good`, the value of the single accepted row.
    auto id = session::sidechat_message_id(h, c.cloud);
    EXPECT_EQ(id.has_value(), c.taken) << c.message_id;
    if (id) {
      EXPECT_EQ(*id, good);
    }
  }
}

// ------------------------------------------------------ the real executable

class TurnHost {
 public:
  // The hello carries `session_id` when one is given, so a second client can ask to join an
  // existing session. `cloud` is accepted but not used.
  explicit TurnHost(HostProcess& host, std::string session_id = "", bool cloud = false)
      : host_(host), client_(host.socket()) {
    std::string hello_id = "h1";
    // The handshake reply holds the session id. Then exactly host.hello, session.ready and
    // runtime.status must follow, in that order, before any command is sent.
    EXPECT_TRUE(client_.send_frame(command_body(
        "client.hello", hello_id,
        R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})",
        session_id)));
    json r = next();
    EXPECT_EQ(r["type"], "client.hello") << r.dump();
    sid_ = r["payload"].value("sessionId", "");
    for (const char* type : {"host.hello", "session.ready", "runtime.status"}) EXPECT_EQ(next()["type"], type);
    (void)cloud;
  }

  json next() {
    auto body = client_.read_frame();
    EXPECT_TRUE(body.has_value());
    // A frame that cannot be read becomes a null json, which `call` returns at once.
    return body ? json::parse(*body) : json();
  }
  // The response (or error reply) to one command; events before it are kept.
  json call(std::string_view type, const json& payload, std::string id = "", std::string extra = "") {
    if (id.empty()) id = "m" + std::to_string(++counter_);
    EXPECT_TRUE(client_.send_frame(command_body(type, id, payload.dump(), sid_, extra)));
    // At most 50 frames are read per command. Events before the response go to `events`, and null
    // is returned if no response came within that many.
    for (int i = 0; i < 50; ++i) {
      json r = next();
      if (r.is_null()) return r;
      // A response must carry the command's own id as its correlationId.
      if (r["kind"] == "response") {
        EXPECT_EQ(r["correlationId"], id);
        return r;
      }
      events.push_back(r);
    }
    return json();
  }
  std::string new_thread() {
    json r = call("thread.create", json::object());
    EXPECT_EQ(r["type"], "thread.create") << r.dump();
    return r["payload"].value("threadId", "");
  }
  const std::string& sid() const { return sid_; }

  std::vector<json> events;

 private:
  HostProcess& host_;
  FramedClient client_;
  std::string sid_;
  int counter_ = 0;
};

// The error code in a reply's payload, or empty when there is none.
std::string code_of(const json& r) { return r["payload"].value("code", ""); }

// Reopens the host's encrypted store once the host has stopped, with the host's key unless another
// hex key is passed.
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
    // The payload must hold exactly threadId and turnId. An extra memoryContextReset key would
    // make the comparison fail.
    EXPECT_EQ(r["payload"], json({{"threadId", tid}, {"turnId", turn_id}}));  // no memoryContextReset
    // Thirty-six characters with '7' at index 14 is the canonical UUID form whose version digit is
    // 7.
    EXPECT_EQ(turn_id.size(), 36u);
    EXPECT_EQ(turn_id[14], '7');

    // A second turn while the first lives, even in another thread.
    const std::string other = c.new_thread();
    // The busy check spans threads: while the first turn runs, a turn in a different thread is
    // refused as TASK_BUSY, retryable, in the runtime category.
    r = c.call("turn.create", {{"threadId", other}, {"input", "more"}});
    EXPECT_EQ(code_of(r), "TASK_BUSY");
    EXPECT_EQ(r["payload"]["retryable"], true);
    EXPECT_EQ(r["payload"]["category"], "runtime");
    EXPECT_EQ(r["payload"]["safeMessage"], "Finish the current task before starting another one.");

    // While a turn runs, the crash marker must exist in the data directory and be readable and
    // writable by its owner only.
    const fs::path marker = host.data_dir() / "session.crash";
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The checkpoint records the running turn: its ids, the "ask" work type, the input clipped by
    // clip_summary, and replay_unsafe set.
    auto cp = crash::read_checkpoint(host.data_dir());
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->phase, "running");
    EXPECT_EQ(cp->thread_id, tid);
    EXPECT_EQ(cp->turn_id, turn_id);
    EXPECT_EQ(cp->work_type, "ask");
    EXPECT_EQ(cp->summary, crash::clip_summary("Plan the week\nwith details"));
    EXPECT_TRUE(cp->replay_unsafe);

    // Two threads exist, because the refused turn did not undo creating the second thread.
    EXPECT_EQ(c.call("thread.list", json::object())["payload"]["threads"].size(), 2u);
  }
  // The host is stopped before the journal is reopened, and the client's scope has already closed
  // its socket.
  host.stop();

  auto store = open_journal(host.data_dir());
  auto messages = store.messages_for_thread(tid);
  ASSERT_TRUE(messages.has_value());
  // Only the user's message is journaled for this thread, linked to the turn and not plan-only.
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
  // The turn's mapping points at the thread's own upstream thread, and its upstream turn id has
  // the "up-turn-" form.
  EXPECT_EQ((*mappings)[0].upstream_thread_id, **upstream);
  ASSERT_TRUE((*mappings)[0].upstream_turn_id);
  EXPECT_TRUE((*mappings)[0].upstream_turn_id->starts_with("up-turn-"));
  auto title = store.thread_title(tid);
  ASSERT_TRUE(title.has_value());
  // The title is the input's first line only.
  EXPECT_EQ(*title, std::optional<std::string>("Plan the week"));
  auto memory = store.thread_memory_context(tid);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(*memory, std::optional<std::string>("none"));
}

}  // namespace
