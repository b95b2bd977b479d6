// "recovery.manage" over the real socket: the session's scope checks and the
// handler behind them, against a journal seeded before the host starts.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "change_history.hpp"
#include "host_process.hpp"
#include "recovery_guard.hpp"
#include "secure_store/secure_store.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kThread = "thread-recovery";
constexpr std::string_view kCloudSession = "0191e4a2-7c3b-7d2e-9f10-123456789abc";

std::string hello_payload() {
  return R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})";
}

void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

std::string content_of(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The response to `id`, skipping events that come in between.
json response_to(FramedClient& client, std::string_view id) {
  for (int i = 0; i < 16; ++i) {
    auto body = client.read_frame();
    EXPECT_TRUE(body.has_value());
    if (!body) return json();
    json frame = json::parse(*body);
    if (frame["kind"] == "response" && frame["correlationId"] == id) return frame;
  }
  ADD_FAILURE() << "no response to " << id;
  return json();
}

// The change "old" -> "new" of `file`, allowed and confirmed in the journal of
// `data_dir` as a turn would have recorded it.
void seed_change(const fs::path& data_dir, const fs::path& work, const fs::path& file) {
  auto key = secure_store::MasterKey::from_hex(HostProcess::key());
  ASSERT_TRUE(key.has_value());
  auto store = secure_store::SecureStore::open_in_data_dir(data_dir, *key);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->insert_thread(kThread, std::nullopt, std::nullopt));
  put(file, "old");
  recovery_guard::PostimagePlan plan{recovery_guard::PostimagePlan::Content{"new"}};
  std::vector<recovery_guard::FileTarget> targets{recovery_guard::FileTarget{file.native(), "a.txt", "update", plan}};
  auto prepared = recovery_guard::PreparedFileChanges::prepare(data_dir, targets, work, false);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_TRUE(change_history::authorize(*store, *prepared, kThread, "turn-1", std::string("item-1")));
  put(file, "new");
  change_history::confirm(*store, kThread, "turn-1", std::string("item-1"), std::vector<std::string>{file.native()});
}

class RecoverySession : public ::testing::Test {
 protected:
  void start(bool cloud = false) {
    // A cloud host's journal key comes from the desktop, so only a local
    // host gets a seeded journal.
    std::function<void(const fs::path&)> seed;
    if (!cloud) seed = [this](const fs::path& data) { seed_change(data, work_.path, file()); };
    host_.emplace(std::vector<std::string>{}, std::vector<std::string>{}, seed, true, cloud);
    ASSERT_TRUE(host_->ready());
    client_.emplace(host_->socket());
    session_ = cloud ? std::string(kCloudSession) : std::string();
    ASSERT_TRUE(client_->send_frame(command_body("client.hello", "h1", hello_payload(), session_)));
    json r = response_to(*client_, "h1");
    ASSERT_EQ(r["type"], "client.hello") << r.dump();
    session_ = r["payload"]["sessionId"];
  }
  void TearDown() override {
    if (host_) host_->stop();
  }

  fs::path file() const { return work_.path / "a.txt"; }

  // One "recovery.manage" command; `envelope_thread` goes into the envelope.
  json manage(const json& payload, std::optional<std::string_view> envelope_thread = kThread) {
    const std::string id = "rm" + std::to_string(++counter_);
    std::string extra;
    if (envelope_thread) extra = R"(,"threadId":")" + std::string(*envelope_thread) + "\"";
    EXPECT_TRUE(client_->send_frame(command_body("recovery.manage", id, payload.dump(), session_, extra)));
    json r = response_to(*client_, id);
    EXPECT_EQ(r["type"], "recovery.manage") << r.dump();
    return r["payload"];
  }

  TempDir work_;
  std::optional<HostProcess> host_;
  std::optional<FramedClient> client_;
  std::string session_;
  int counter_ = 0;
};

TEST_F(RecoverySession, SeededChangeIsListedAndRestored) {
  start();
  const json unavailable = {{"ok", false}, {"reason", "unavailable"}};
  // The envelope must name the payload's thread.
  EXPECT_EQ(manage({{"operation", "list"}, {"threadId", kThread}}, std::nullopt), unavailable);
  EXPECT_EQ(manage({{"operation", "list"}, {"threadId", kThread}}, "another-thread"), unavailable);

  const json listed = manage({{"operation", "list"}, {"threadId", kThread}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["items"].size(), 1u);
  const json& item = listed["items"][0];
  EXPECT_EQ(item["canRestore"], true);
  EXPECT_EQ(item["state"], "confirmed");
  EXPECT_EQ(item["files"][0]["displayName"], "a.txt");

  const json restored = manage({{"operation", "restore"},
                                {"threadId", kThread},
                                {"id", item["id"]},
                                {"revision", item["revision"]}});
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(content_of(file()), "old");
  const json again = manage({{"operation", "list"}, {"threadId", kThread}});
  ASSERT_EQ(again["items"].size(), 2u);
  EXPECT_EQ(again["items"][0]["id"], restored["id"]);
  EXPECT_EQ(again["items"][1]["state"], "restored");
}

TEST_F(RecoverySession, CloudDesktopNeverRunsTheHandler) {
  start(true);
  const json unavailable = {{"ok", false}, {"reason", "unavailable"}};
  EXPECT_EQ(manage({{"operation", "list"}, {"threadId", kThread}}), unavailable);
  EXPECT_EQ(manage({{"operation", "purge"}, {"threadId", "local-profile"}}, "local-profile"), unavailable);
}

}  // namespace
