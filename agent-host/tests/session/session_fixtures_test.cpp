// The mock runtime's contract fixtures driven through the host over the real
// socket: what the client sees of notices for other turns, and of a turn whose
// approval makes the runtime write files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "secure_store/secure_store.hpp"

using namespace test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Every frame body is kept in `frames`, every event in `events`.
class Client : public ZarkSession {
 public:
  explicit Client(HostProcess& host) : ZarkSession(host.socket(), options()) {}
  static Options options() {
    Options o;
    o.max_frames = 100;
    o.keep_frames = true;
    return o;
  }

  // Events until one of `type` (kept in `events` too); null when none came.
  json wait_for(std::string_view type) {
    for (const json& e : events)
      if (e.value("type", "") == type) return e;
    for (int i = 0; i < 100; ++i) {
      json r = next();
      if (r.is_null()) return r;
      events.push_back(r);
      if (r.value("type", "") == type) return r;
    }
    return json();
  }
  std::string start_turn(json payload) {
    json r = call("turn.create", payload);
    EXPECT_EQ(r["type"], "turn.create") << r.dump();
    return r["payload"].value("turnId", "");
  }
};

secure_store::SecureStore open_journal(const fs::path& data_dir) {
  auto key = secure_store::MasterKey::from_hex(HostProcess::key());
  EXPECT_TRUE(key.has_value());
  auto store = secure_store::SecureStore::open_in_data_dir(data_dir, *key);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

std::size_t count_type(const std::vector<json>& events, std::string_view type, std::string_view turn_id) {
  std::size_t n = 0;
  for (const json& e : events)
    if (e.value("type", "") == type && e.value("turnId", "") == turn_id) ++n;
  return n;
}

TEST(MockFixturesHost, StaleNoticesNeverReachTheClient) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::string old_turn, fresh_turn;
  {
    Client c(host);
    const std::string thread = c.new_thread();
    old_turn = c.start_turn({{"threadId", thread}, {"input", "Tidy the notes"}});
    json r = c.call("turn.interrupt", {{"threadId", thread}, {"turnId", old_turn}});
    ASSERT_EQ(r["type"], "turn.interrupt") << r.dump();
    ASSERT_EQ(count_type(c.events, "turn.completed", old_turn), 1u);

    // The runtime writes the interrupted turn's notices, a foreign thread's
    // and an unscoped set before this turn starts, then this turn as usual.
    c.events.clear();
    fresh_turn = c.start_turn({{"threadId", thread}, {"input", "Go on with stale-notices-contract please"}});
    const json delta = c.wait_for("message.delta");
    ASSERT_FALSE(delta.is_null());
    EXPECT_EQ(delta["turnId"], fresh_turn);
    EXPECT_EQ(delta["payload"]["text"], "Hello from the local runtime.");
    // The only approval is the new turn's own, and answering it finishes
    // that turn: the stale approval's refusal touched nothing.
    const json asked = c.wait_for("approval.requested");
    ASSERT_FALSE(asked.is_null());
    EXPECT_EQ(asked["turnId"], fresh_turn);
    EXPECT_EQ(asked["payload"]["structuredAction"]["argv"], json::array({"echo", "ok"}));
    r = c.call("approval.resolve", {{"approvalId", asked["payload"]["approvalId"]},
                                    {"actionHash", asked["payload"]["actionHash"]},
                                    {"decision", "allow_once"}});
    EXPECT_EQ(r["type"], "approval.resolve") << r.dump();
    const json done = c.wait_for("turn.completed");
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["turnId"], fresh_turn);
    EXPECT_EQ(done["payload"]["outcome"], "completed");
    const json said = c.wait_for("message.completed");
    EXPECT_EQ(said["payload"]["text"], "Hello from the local runtime. Continuing.");
    EXPECT_EQ(count_type(c.events, "approval.requested", fresh_turn), 1u);

    for (const std::string& body : c.frames) {
      EXPECT_EQ(body.find("STALE-CONTENT"), std::string::npos) << body;
      EXPECT_EQ(body.find("stale-command"), std::string::npos) << body;
      EXPECT_EQ(body.find("stale.txt"), std::string::npos) << body;
      EXPECT_EQ(body.find("stale failure"), std::string::npos) << body;
      EXPECT_EQ(body.find("foreign-thread"), std::string::npos) << body;
    }
    EXPECT_EQ(count_type(c.events, "turn.completed", old_turn), 0u);
    EXPECT_EQ(count_type(c.events, "turn.failed", old_turn), 0u);
    EXPECT_EQ(count_type(c.events, "turn.completed", fresh_turn), 1u);
    EXPECT_EQ(count_type(c.events, "turn.failed", fresh_turn), 0u);
  }
  host.stop();
  // The journal of the old turn ends once; the new one holds nothing stale.
  auto store = open_journal(host.data_dir());
  auto old_events = store.events_for_turn(old_turn);
  ASSERT_TRUE(old_events.has_value());
  std::size_t ends = 0;
  for (const auto& e : *old_events) {
    if (e.event_type == "turn.completed" || e.event_type == "turn.failed") ++ends;
  }
  EXPECT_EQ(ends, 1u);
  auto fresh_events = store.events_for_turn(fresh_turn);
  ASSERT_TRUE(fresh_events.has_value());
  for (const auto& e : *fresh_events) EXPECT_EQ(e.payload.find("STALE"), std::string::npos) << e.payload;
}

TEST(MockFixturesHost, AllowedFileChangeWritesBothFilesAndEndsWithThem) {
  TempDir files;
  const fs::path folder = fs::canonical(files.path);
  for (const char* name : {"recovery-contract-a.txt", "recovery-contract-b.txt"})
    std::ofstream(folder / name, std::ios::binary) << "before\n";
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  const std::string thread = c.new_thread();
  const std::string turn = c.start_turn({{"threadId", thread},
                                         {"input", "Mend both files file-recovery-contract"},
                                         {"workType", "do"},
                                         {"cwd", folder.string()}});
  const json asked = c.wait_for("approval.requested");
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["turnId"], turn);
  EXPECT_EQ(asked["payload"]["category"], "file_write") << asked.dump();
  // Nothing is written before the answer.
  EXPECT_EQ(read_file(folder / "recovery-contract-a.txt"), "before\n");

  json r = c.call("approval.resolve", {{"approvalId", asked["payload"]["approvalId"]},
                                       {"actionHash", asked["payload"]["actionHash"]},
                                       {"decision", "allow_once"}});
  EXPECT_EQ(r["type"], "approval.resolve") << r.dump();
  const json done = c.wait_for("turn.completed");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["turnId"], turn);
  EXPECT_EQ(done["payload"]["outcome"], "completed") << done.dump();
  const json& changes = done["payload"]["fileChanges"];
  ASSERT_EQ(changes.size(), 2u) << done.dump();
  // In the runtime's order, each with the text the approval wrote.
  const char* const names[] = {"recovery-contract-a.txt", "recovery-contract-b.txt"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(changes[i]["outputPath"], names[i]);
    EXPECT_EQ(changes[i]["changeKind"], "update");
    EXPECT_EQ(changes[i]["diff"], "@@ -1 +1 @@\n-before\n+after\n");
    EXPECT_EQ(changes[i]["contentText"], "after\n");
  }
  EXPECT_EQ(count_type(c.events, "turn.failed", turn), 0u);
  EXPECT_EQ(read_file(folder / "recovery-contract-a.txt"), "after\n");
  EXPECT_EQ(read_file(folder / "recovery-contract-b.txt"), "after\n");
}

// The runtime asks again after every approval, for "echo ok", "echo changed"
// and "echo ok": the rule of the first answer covers the repeats of its own
// command, and only the changed one comes to the client.
TEST(MockFixturesHost, ApprovalForTheTurnCoversTheSameCommandOnly) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  Client c(host);
  const std::string thread = c.new_thread();
  const std::string turn = c.start_turn({{"threadId", thread}, {"input", "Run it approval-rules-contract"}});
  std::vector<json> argvs;
  for (const char* decision : {"allow_turn", "allow_once"}) {
    SCOPED_TRACE(decision);
    const json asked = c.wait_for("approval.requested");
    ASSERT_FALSE(asked.is_null());
    EXPECT_EQ(asked["turnId"], turn);
    argvs.push_back(asked["payload"]["structuredAction"]["argv"]);
    c.events.clear();
    json r = c.call("approval.resolve", {{"approvalId", asked["payload"]["approvalId"]},
                                         {"actionHash", asked["payload"]["actionHash"]},
                                         {"decision", decision}});
    EXPECT_EQ(r["type"], "approval.resolve") << r.dump();
    EXPECT_EQ(r["payload"]["decision"], decision);
  }
  const json done = c.wait_for("turn.completed");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["turnId"], turn);
  EXPECT_EQ(done["payload"]["outcome"], "completed") << done.dump();
  EXPECT_EQ(argvs, (std::vector<json>{json::array({"echo", "ok"}), json::array({"echo", "changed"})}));
  EXPECT_EQ(count_type(c.events, "approval.requested", turn), 0u);
}

}  // namespace
