// "recovery.manage" over the real socket: the session's scope checks and the
// handler behind them, against a journal seeded before the host starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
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

// ------------------------------------------------- a host killed mid-restore

// One seeded change of six files: two modified, two created, two deleted,
// so that a restore exchanges, removes and re-creates.
struct SeededChange {
  std::string id;
  std::vector<fs::path> files;
  std::vector<std::string> before;  // the original content, "" for a file that did not exist
  std::vector<std::string> after;   // the task's version, "" for a file it deleted
};

SeededChange seed_six(const fs::path& data_dir, const fs::path& work, int round) {
  SeededChange c;
  auto key = secure_store::MasterKey::from_hex(HostProcess::key());
  EXPECT_TRUE(key.has_value());
  auto store = secure_store::SecureStore::open_in_data_dir(data_dir, *key);
  EXPECT_TRUE(store.has_value());
  if (!store) return c;
  if (round == 0) {
    EXPECT_TRUE(store->insert_thread(kThread, std::nullopt, std::nullopt));
  }
  const fs::path dir = work / ("round-" + std::to_string(round));
  fs::create_directories(dir);
  std::vector<recovery_guard::FileTarget> targets;
  for (int i = 0; i < 6; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i) + ".txt");
    const std::string tag = "round " + std::to_string(round) + " file " + std::to_string(i);
    const std::string old_text = i < 2 || i >= 4 ? std::string(3000, 'o') + tag + " before\n" : "";
    const std::string new_text = i < 4 ? std::string(3000, 'n') + tag + " after\n" : "";
    if (!old_text.empty()) put(file, old_text);
    recovery_guard::PostimagePlan plan;
    if (new_text.empty())
      plan.value = recovery_guard::PostimagePlan::Delete{};
    else
      plan.value = recovery_guard::PostimagePlan::Content{new_text};
    targets.push_back(recovery_guard::FileTarget{file.native(), file.filename().native(), "update", plan});
    c.files.push_back(file);
    c.before.push_back(old_text);
    c.after.push_back(new_text);
  }
  auto prepared = recovery_guard::PreparedFileChanges::prepare(data_dir, targets, work, false);
  EXPECT_TRUE(prepared.has_value());
  if (!prepared) return c;
  const std::string turn = "turn-" + std::to_string(round);
  auto id = change_history::authorize(*store, *prepared, kThread, turn, std::string("item"));
  EXPECT_TRUE(id.has_value());
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    if (c.after[i].empty())
      fs::remove(c.files[i]);
    else
      put(c.files[i], c.after[i]);
    paths.push_back(c.files[i].native());
  }
  change_history::confirm(*store, kThread, turn, std::string("item"), paths);
  c.id = id.value_or("");
  return c;
}

// "recovery.manage" in the seeded thread over one connection.
class Manager {
 public:
  explicit Manager(const fs::path& socket) : session_(socket) {}
  json manage(json payload) {
    payload["threadId"] = kThread;
    return session_.call("recovery.manage", payload, R"(,"threadId":")" + std::string(kThread) + "\"")["payload"];
  }
  // Sends a restore without waiting for its answer.
  void send_restore(const json& item) {
    json payload = {{"operation", "restore"}, {"threadId", kThread}, {"id", item["id"]}, {"revision", item["revision"]}};
    EXPECT_TRUE(session_.client().send_frame(command_body("recovery.manage", "kill-me", payload.dump(), session_.sid(),
                                                          R"(,"threadId":")" + std::string(kThread) + "\"")));
  }
  json items() { return manage({{"operation", "list"}})["items"]; }
  // Deletes every restore copy of the profile.
  json purge() {
    return session_.call("recovery.manage", {{"operation", "purge"}, {"threadId", "local-profile"}},
                         R"(,"threadId":"local-profile")")["payload"];
  }
  // Every copy that "read" hands out whole, of the change `id` and of the
  // records that undid it.
  std::vector<std::string> readable(const std::string& id) {
    std::vector<std::string> out;
    for (const json& item : items()) {
      if (item["id"] != id && item["undoOf"] != id) continue;
      for (std::size_t i = 0; i < item["files"].size(); ++i) {
        for (const char* source : {"before", "staged", "saved", "conflict"}) {
          std::string bytes;
          for (std::uint64_t chunk = 0;; ++chunk) {
            const json got = manage({{"operation", "read"}, {"id", item["id"]}, {"revision", item["revision"]},
                                     {"fileIndex", i}, {"source", source}, {"chunk", chunk}});
            if (got["ok"] != true) break;
            const std::string hex = got["hex"];
            for (std::size_t h = 0; h + 1 < hex.size(); h += 2)
              bytes.push_back(static_cast<char>(std::stoi(hex.substr(h, 2), nullptr, 16)));
            if (got["done"] == true) {
              out.push_back(std::move(bytes));
              break;
            }
          }
        }
      }
    }
    return out;
  }

 private:
  ZarkSession session_;
};

const json* item_of(const json& items, const std::string& id) {
  for (const json& item : items)
    if (item["id"] == id) return &item;
  return nullptr;
}

// The newest record that undid `id`.
const json* undo_item(const json& items, const std::string& id) {
  for (const json& item : items)
    if (item["undoOf"] == id) return &item;
  return nullptr;
}

// Every byte of the change's original files and of the task's version is in
// its file or readable through "recovery.manage".
void expect_every_byte_kept(Manager& m, const SeededChange& c) {
  const std::vector<std::string> readable = m.readable(c.id);
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    for (const std::string* bytes : {&c.before[i], &c.after[i]}) {
      if (bytes->empty()) continue;
      const bool kept = content_of(c.files[i]) == *bytes ||
                        std::find(readable.begin(), readable.end(), *bytes) != readable.end();
      EXPECT_TRUE(kept) << c.files[i] << (bytes == &c.before[i] ? " before" : " after");
    }
  }
}

// How the change ended after the kill, once the next host has loaded it:
// restorable again (nothing had moved), restored (the restore was done or
// could be finished), or a conflict kept for the client (files had moved).
enum class Ending { Restorable, Restored, Conflict };

Ending ending_of(Manager& m, const SeededChange& c) {
  const json items = m.items();
  const json* item = item_of(items, c.id);
  EXPECT_NE(item, nullptr);
  if (item == nullptr) return Ending::Conflict;
  const json* undo = undo_item(items, c.id);
  const std::string state = (*item)["state"];
  if (state == "confirmed") {
    // Put back as it was: restorable. The undo record is gone, unless a copy
    // it staged needs exporting first (one the stop cut short), and then it
    // is a conflict that moved nothing.
    EXPECT_EQ((*item)["canRestore"], true) << item->dump();
    if (undo != nullptr) {
      EXPECT_EQ((*undo)["state"], "conflict") << undo->dump();
    }
    return Ending::Restorable;
  }
  EXPECT_NE(undo, nullptr);
  if (undo == nullptr) return Ending::Conflict;
  if (state == "restored") {
    // Done: the undo record verified and can itself be restored.
    EXPECT_EQ((*undo)["state"], "confirmed") << undo->dump();
    EXPECT_EQ((*undo)["canRestore"], true) << undo->dump();
    return Ending::Restored;
  }
  // Some files had moved: the undo record is a conflict whose copies the
  // client can read, and the change says it is being restored.
  EXPECT_EQ(state, "restoring") << item->dump();
  EXPECT_EQ((*undo)["state"], "conflict") << undo->dump();
  return Ending::Conflict;
}

// After the kill: every byte kept, and the change restorable again or
// answering why not. Then the restore copies go, so that the slot limit
// never stops a later round.
Ending check_after_kill(Manager& m, const SeededChange& c) {
  expect_every_byte_kept(m, c);
  const Ending ending = ending_of(m, c);
  const json items = m.items();
  const json* item = item_of(items, c.id);
  if (item == nullptr) return ending;
  const json answer = m.manage({{"operation", "restore"}, {"id", (*item)["id"]}, {"revision", (*item)["revision"]}});
  switch (ending) {
    case Ending::Restorable:
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(content_of(c.files[i]), c.before[i]);
      break;
    case Ending::Restored: {
      EXPECT_EQ(answer, json({{"ok", false}, {"reason", "unchanged"}}));
      // Redone from the undo record: the task's version comes back.
      const json* undo = undo_item(items, c.id);
      const json redo = m.manage({{"operation", "restore"}, {"id", (*undo)["id"]}, {"revision", (*undo)["revision"]}});
      EXPECT_EQ(redo["ok"], true) << redo.dump();
      for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(content_of(c.files[i]), c.after[i]);
      break;
    }
    case Ending::Conflict:
      // Stopped with some files moved: as a restore that failed while
      // applying, the change is not restored again; its copies are listed.
      EXPECT_EQ(answer, json({{"ok", false}, {"reason", "unverified"}}));
      break;
  }
  expect_every_byte_kept(m, c);
  EXPECT_EQ(m.purge(), json({{"ok", true}}));
  return ending;
}

TEST(RestoreKilledHost, EveryChangeStaysRestorableOrSaysWhy) {
  constexpr std::uint32_t kSeed = 62;
  constexpr int kRounds = 12;
  RecordProperty("seed", static_cast<int>(kSeed));
  std::mt19937 rng(kSeed);

  TempDir dir;
  const fs::path data = dir.path / "data";
  const fs::path work = dir.path / "work";
  const fs::path socket = dir.path / "host.sock";
  fs::create_directories(data);
  fs::create_directories(work);

  // A restore as long as one takes on this machine, timed once whole: the
  // kills fall anywhere from before it starts to just after it ends.
  std::chrono::microseconds window{0};
  {
    const SeededChange timed = seed_six(data, work, 0);
    KillableHost host(data, socket);
    ASSERT_TRUE(host.ready());
    {
      Manager m(socket);
      const json items = m.items();
      const json* item = item_of(items, timed.id);
      ASSERT_NE(item, nullptr);
      const auto start = std::chrono::steady_clock::now();
      const json done =
          m.manage({{"operation", "restore"}, {"id", (*item)["id"]}, {"revision", (*item)["revision"]}});
      window = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) * 5 / 4;
      ASSERT_EQ(done["ok"], true) << done.dump();
      EXPECT_EQ(m.purge(), json({{"ok", true}}));
    }
    host.stop();
  }
  std::cout << "[ seed ] " << kSeed << ", " << kRounds << " rounds, kills within " << window.count() << " us"
            << std::endl;
  std::uniform_int_distribution<long> delay_us(0, window.count());

  std::vector<SeededChange> changes;
  std::map<Ending, int> endings;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round < kRounds) changes.push_back(seed_six(data, work, round + 1));
    KillableHost host(data, socket);
    ASSERT_TRUE(host.ready());
    {
      Manager m(socket);
      if (round > 0) endings[check_after_kill(m, changes[round - 1])]++;
      if (round == kRounds) {
        host.stop();
        break;
      }
      const json items = m.items();
      const json* item = item_of(items, changes.back().id);
      ASSERT_NE(item, nullptr);
      ASSERT_EQ((*item)["canRestore"], true);
      m.send_restore(*item);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      host.kill();  // with the connection still open
    }
    if (HasFatalFailure()) return;
  }
  std::cout << "[ endings ] restorable " << endings[Ending::Restorable] << ", restored "
            << endings[Ending::Restored] << ", conflict " << endings[Ending::Conflict] << std::endl;
}

}  // namespace
