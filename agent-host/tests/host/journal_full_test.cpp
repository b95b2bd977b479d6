// A data folder whose file system fills up under a running host, driven from
// outside: the executable on its real socket, the built-in mock runtime as
// its runtime, the data folder on a small file system of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_process.hpp"
#include "journal_edit.hpp"
#include "small_file_system.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::journal_number;

namespace {

class Client : public test_support::ZarkSession {
 public:
  explicit Client(const fs::path& socket) : ZarkSession(socket) {}
  // Starts a turn the mock runtime holds on its approval; the approval's
  // request, or null.
  json start_turn(const std::string& thread, const std::string& input) {
    json r = call("turn.create", {{"threadId", thread}, {"input", input}});
    EXPECT_EQ(r["type"], "turn.create") << r.dump();
    if (r["type"] != "turn.create") return json();
    return until("approval.requested");
  }
  // Grants the approval; whether the turn then ran to its end.
  bool finish_turn(const json& asked) {
    if (asked.is_null()) return false;
    const json& p = asked["payload"];
    json r = call("approval.resolve",
                  {{"approvalId", p["approvalId"]}, {"actionHash", p["actionHash"]}, {"decision", "allow_once"}});
    EXPECT_EQ(r["type"], "approval.resolve") << r.dump();
    return r["type"] == "approval.resolve" && !until("turn.completed").is_null();
  }
  bool turn(const std::string& thread, const std::string& input) { return finish_turn(start_turn(thread, input)); }
};

}  // namespace

// With the data folder's file system full, "thread.create", "turn.create",
// "thread.delete" and "thread.merge" are answered as a history not saved,
// retryable, and the connection goes on; none of them keeps anything, and a
// refused delete leaves the chat's live turn running. Once space is back
// the same commands succeed, the turns run to their end, and every turn has
// its message.
TEST(FullJournalDisk, WritesAreAnsweredRetryableAndSucceedOnceSpaceIsBack) {
  test_support::SmallFileSystem small;
  if (!small.mounted()) GTEST_SKIP() << "no file system can be mounted here";
  test_support::TempDir outside;
  const fs::path data = small.path() / "data";
  const fs::path journal = data / "journal.sqlite";
  test_support::KillableHost host(data, outside.path / "host.sock");
  ASSERT_TRUE(host.ready());
  const json merge = {{"threadId", "merged-chat-0001"},
                      {"title", "Merged"},
                      {"messages",
                       {{{"id", "merged-msg-0001"},
                         {"role", "user"},
                         {"text", "A merged question"},
                         {"createdAt", ""},
                         {"planOnly", false}},
                        {{"id", "merged-msg-0002"},
                         {"role", "assistant"},
                         {"text", "A merged answer"},
                         {"createdAt", ""},
                         {"planOnly", false}}}}};
  std::string chat;
  {
    Client client(outside.path / "host.sock");
    chat = client.new_thread();
    ASSERT_FALSE(chat.empty());
    ASSERT_TRUE(client.turn(chat, "A first question"));

    ASSERT_TRUE(small.fill());
    test_support::expect_journal_not_saved(client.call("thread.create", {{"title", "Refused chat"}}));
    EXPECT_EQ(client.call("health.check", json::object())["type"], "health.check");
    // Twice: a refused write leaves the journal ready for the next one.
    for (int i = 0; i < 2; ++i) {
      test_support::expect_journal_not_saved(
          client.call("turn.create", {{"threadId", chat}, {"input", "A question on a full disk"}}));
      EXPECT_EQ(client.call("health.check", json::object())["type"], "health.check");
    }
    const json listed = client.call("thread.list", json::object());
    EXPECT_EQ(listed["type"], "thread.list") << listed.dump();
    EXPECT_EQ(listed["payload"]["threads"].size(), 1u) << listed.dump();
    small.free_space();

    // A turn that waits on its approval while the disk fills again: a
    // refused delete of its chat leaves it live, and a refused merge makes
    // no chat.
    const json asked = client.start_turn(chat, "The same question once space is back");
    ASSERT_FALSE(asked.is_null());
    ASSERT_TRUE(small.fill());
    test_support::expect_journal_not_saved(client.call("thread.delete", {{"threadId", chat}}));
    test_support::expect_journal_not_saved(client.call("thread.merge", merge));
    EXPECT_EQ(client.call("health.check", json::object())["type"], "health.check");
    small.free_space();
    EXPECT_TRUE(client.finish_turn(asked));

    client.events.clear();
    const json merged = client.call("thread.merge", merge);
    EXPECT_EQ(merged["type"], "thread.merge") << merged.dump();
    EXPECT_EQ(merged["payload"]["created"], true) << merged.dump();
    EXPECT_EQ(merged["payload"]["imported"], 2) << merged.dump();
    ASSERT_EQ(client.events.size(), 1u);
    EXPECT_EQ(client.events[0]["type"], "thread.created");
    const std::string later = client.new_thread();
    EXPECT_FALSE(later.empty());
    const json read = client.call("thread.read", {{"threadId", chat}});
    ASSERT_EQ(read["type"], "thread.read") << read.dump();
    std::vector<std::string> users;
    for (const json& m : read["payload"]["messages"])
      if (m["role"] == "user") users.push_back(m.value("text", ""));
    EXPECT_EQ(users, (std::vector<std::string>{"A first question", "The same question once space is back"}));
  }
  host.stop();
  EXPECT_EQ(journal_number(journal, "SELECT COUNT(*) FROM threads"), 3);
  EXPECT_EQ(journal_number(journal, "SELECT COUNT(*) FROM turns"), 4);
  EXPECT_EQ(journal_number(journal,
                           "SELECT COUNT(*) FROM turns WHERE NOT EXISTS (SELECT 1 FROM events WHERE events.turn_id = "
                           "turns.id AND events.sequence = 1 AND events.type IN ('journal.user_message', "
                           "'message.completed'))"),
            0);
}
