// Thread commands: the text rules, the revert gate, and the commands over the
// real socket with the built-in mock runtime.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "async_util.hpp"
#include "host_process.hpp"
#include "session.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

struct TitleCase {
  std::string in;
  std::optional<std::string> sanitized;
  std::optional<std::string> from_input;
};

// Both title functions keep only the first line and cap it at 72 characters. sanitize_thread_title
// drops tabs, slashes, backslashes and control characters and squeezes runs of spaces.
// thread_title_from_input turns any whitespace run into one space, keeps slashes and C0/DEL bytes,
// and marks a cut with "...".
TEST(ThreadTextRules, Titles) {
  const std::string s72(72, 'a');
  const std::string s73 = std::string(72, 'b') + "c";
  // Each "\xC3\xA9" is one two-byte character, so e72 is 72 characters in 73 bytes and still fits
  // the 72-character cap.
  const std::string e72 = std::string(71, 'a') + "\xC3\xA9";  // 72 characters, 73 bytes
  // Worked rows: "a\tb" loses its tab in the sanitised form ("ab") but gets a space in the input
  // form ("a b"). s73 is cut to 72 'b' when sanitised, and to 69 'b' plus "..." (72 in all) for
  // the input form. U+0085 ("\xC2\x85") becomes a space in the input form while \x01 and \x7F
  // stay.
  const std::vector<TitleCase> cases = {
      {"Plan\r\nsecond", "Plan", "Plan"},
      {"\nlater line", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"a\tb", "ab", "a b"},
      {"  one   two\t\tthree  \nfour", "one twothree", "one two three"},
      {" /etc\\x ", "etcx", "/etc\\x"},
      {std::string("a\x01" "b\x7F" "c\xC2\x85" "d"), "abcd", std::string("a\x01" "b\x7F" "c d")},
      {" \t ", std::nullopt, std::nullopt},
      {s72, s72, s72},
      {e72, e72, e72},
      {s73, std::string(72, 'b'), std::string(69, 'b') + "..."},
  };
  for (const auto& c : cases) {
    // json(...).dump() prints the input with its control bytes escaped. nlohmann's dump throws on
    // invalid UTF-8 by default, so the ill-formed rows below are labelled by index instead.
    EXPECT_EQ(session::sanitize_thread_title(c.in), c.sanitized) << json(c.in).dump();
    EXPECT_EQ(session::thread_title_from_input(c.in), c.from_input) << json(c.in).dump();
  }
  // Cuts count characters, not bytes.
  std::string e80;
  // 80 two-byte characters make 160 bytes. The cut keeps 72 characters, which is 144 bytes, and
  // never splits a character.
  for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";
  auto cut = session::sanitize_thread_title(e80);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 144u);

  // Bytes that are not UTF-8 stay as they are: an overlong form, a surrogate
  // or a value past U+10FFFF is never read as the character it would spell
  // (a space, a NUL, a slash).
  const std::string ill_formed[] = {"a\xC0\xA0" "b", "a\xE0\x80\xA0" "b", "a\xC0\x80" "b", "a\xC0\xAF" "b",
                                    "a\xED\xA0\x80" "b", "a\xF4\x90\x80\x80" "b"};
  // These rows are named by index because dumping their bytes as JSON would throw.
  for (std::size_t i = 0; i < std::size(ill_formed); ++i) {
    EXPECT_EQ(session::sanitize_thread_title(ill_formed[i]), ill_formed[i]) << "row " << i;
    EXPECT_EQ(session::thread_title_from_input(ill_formed[i]), ill_formed[i]) << "row " << i;
  }
}

// sanitize_merged_text trims the ends, turns CRLF into LF, keeps tabs and drops control
// characters. Text that starts like an absolute path (a slash, a UNC "\\\\" after leading spaces,
// or a drive letter directly followed by a slash or backslash) becomes empty. "C: x" and "1:/x"
// stay because the drive form needs a letter and then a separator.
TEST(ThreadTextRules, MergedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  hello\r\nworld\t! ", "hello\nworld\t!"},
      {"/etc/passwd", ""},
      {"  \\\\server\\share", ""},
      {"C:\\x", ""},
      {"c:/x", ""},
      {"C: x", "C: x"},
      {"1:/x", "1:/x"},
      {"\x01\x02 \r", ""},
      {"ok\xC2\x9F", "ok"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(session::sanitize_merged_text(in), out) << json(in).dump();
  // The cap is 8000, and the 8001st 'x' is dropped.
  EXPECT_EQ(session::sanitize_merged_text(std::string(8000, 'x')).size(), 8000u);
  EXPECT_EQ(session::sanitize_merged_text(std::string(8001, 'x')).size(), 8000u);
  std::string wide;
  // 5000 characters fit under the 8000-character cap though they take 10000 bytes, so the cap
  // counts characters.
  for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";  // 10000 bytes, 5000 characters
  EXPECT_EQ(session::sanitize_merged_text(wide), wide);
  std::string wider;
  for (int i = 0; i < 9000; ++i) wider += "\xC3\xA9";
  // 9000 two-byte characters are cut to 8000 characters, which is 16000 bytes.
  EXPECT_EQ(session::sanitize_merged_text(wider).size(), 16000u);
}

// Message ids take 1 to 128 characters after trimming, and sync ids need at least 8. Both refuse a
// slash, a backslash and an embedded NUL.
TEST(ThreadTextRules, Ids) {
  struct Case {
    std::string in;
    bool message_ok;
    bool sync_ok;
  };
  // An id of 129 characters fails both rules, while 128 passes both. "1234567" is one short of the
  // sync-id minimum.
  const std::vector<Case> cases = {
      {"", false, false},
      {"   ", false, false},
      {"a", true, false},
      {"1234567", true, false},
      {"12345678", true, true},
      {"  12345678  ", true, true},
      {std::string(128, 'i'), true, true},
      {std::string(129, 'i'), false, false},
      {"abcd/efgh", false, false},
      {"abcd\\efgh", false, false},
      {std::string("abcd\0efgh", 9), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::sanitize_message_id(c.in).has_value(), c.message_ok) << json(c.in).dump();
    EXPECT_EQ(session::sanitize_sync_id(c.in).has_value(), c.sync_ok) << json(c.in).dump();
  }
  // The accepted sync id comes back trimmed, not just validated.
  EXPECT_EQ(session::sanitize_sync_id("  12345678 "), "12345678");
}

// effective_search_limit maps 0 to the default 40, passes 1 to 40 through, and clamps anything
// above 40 (up to UINT32_MAX) to 40.
TEST(ThreadTextRules, SearchLimit) {
  const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
      {0, 40}, {1, 1}, {7, 7}, {39, 39}, {40, 40}, {41, 40}, {500, 40}, {UINT32_MAX, 40}};
  for (const auto& [in, out] : cases) EXPECT_EQ(session::effective_search_limit(in), out) << in;
}

// Delete and merge of one thread hold its gate: a second holder waits for
// the first to let go.
TEST(ThreadRevertGate, SecondHolderWaitsForTheFirst) {
  // The same data directory and thread id give both holders one shared gate.
  boost::asio::io_context io;
  const std::filesystem::path dir = "/data/dir";
  std::vector<std::string> order;
  boost::asio::steady_timer release(io);
  // Each holder takes the gate and logs its entry. The long holder then keeps the lock across a 30
  // ms timer so the other coroutine runs and has to wait. `held` keeps the lock until the
  // coroutine returns.
  auto holder = [&](std::string name, bool hold_long) -> boost::asio::awaitable<void> {
    auto gate = session::revert_gate(io.get_executor(), dir, "thread-1");
    auto held = co_await gate->lock();
    order.push_back(name + " in");
    if (hold_long) {
      release.expires_after(std::chrono::milliseconds(30));
      co_await release.async_wait(boost::asio::use_awaitable);
    }
    order.push_back(name + " out");
  };
  // "delete" is spawned first, so it reaches the lock before "merge" does.
  boost::asio::co_spawn(io, holder("delete", true), boost::asio::detached);
  boost::asio::co_spawn(io, holder("merge", false), boost::asio::detached);
  // Another thread's gate is independent.
  bool other_free = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto other = session::revert_gate(io.get_executor(), dir, "thread-2");
        // thread-2's gate is tried while "delete" still holds thread-1's. A truthy try_lock shows
        // the gates are keyed per thread.
        other_free = static_cast<bool>(other->try_lock());
        co_return;
      },
      boost::asio::detached);
  // run() returns only after all three coroutines end, including the timer wait.
  io.run();
  EXPECT_TRUE(other_free);
  // "merge in" comes after "delete out", so the second holder waited for the first to release.
  EXPECT_EQ(order, (std::vector<std::string>{"delete in", "delete out", "merge in", "merge out"}));
}

// Each test gets its own host process and one client that has finished the hello exchange, with
// its session id kept for later envelopes.
class ThreadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ready());
    client_ = std::make_unique<FramedClient>(host_.socket());
    // The hello response comes first, then three events in fixed order. They are all drained here
    // so each later next() lines up with a test's own command.
    ASSERT_TRUE(client_->send_frame(command_body(
        "client.hello", "h1",
        R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})")));
    json r = next();
    ASSERT_EQ(r["type"], "client.hello");
    sid_ = r["payload"]["sessionId"];
    for (const char* type : {"host.hello", "session.ready", "runtime.status"}) ASSERT_EQ(next()["type"], type);
  }
  void TearDown() override { host_.stop(); }

  // On a failed read the test gets a null json instead of a parse exception, so the following
  // checks fail one by one.
  json next() {
    auto body = client_->read_frame();
    EXPECT_TRUE(body.has_value());
    return body ? json::parse(*body) : json();
  }
  // Sends a command and returns its response (or error reply).
  json call(std::string_view type, const json& payload) {
    // Ids run m1, m2, and so on. Each is unique, so the correlation check catches a reply that
    // belongs to another command.
    const std::string id = "m" + std::to_string(++counter_);
    EXPECT_TRUE(client_->send_frame(command_body(type, id, payload.dump(), sid_)));
    json r = next();
    // A stray event before the reply fails this check. Tests that expect an event read it with
    // next() themselves.
    EXPECT_EQ(r["correlationId"], id);
    return r;
  }

  // Ids are "message-" plus 1000+i, even i is a user message and odd i an assistant one. For
  // example, messages(6, 100) gives message-1100 to message-1105, starting with a user.
  static json messages(int count, int first = 0) {
    json list = json::array();
    for (int i = first; i < first + count; ++i) {
      list.push_back({{"id", "message-" + std::to_string(1000 + i)},
                      {"role", i % 2 ? "assistant" : "user"},
                      {"text", "text " + std::to_string(i)},
                      {"createdAt", "2026-01-01T00:00:00Z"},
                      {"planOnly", false}});
    }
    return list;
  }

  // The whole file is read in binary. A file that cannot be opened gives an empty string.
  std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  HostProcess host_;
  std::unique_ptr<FramedClient> client_;
  std::string sid_;
  int counter_ = 0;
};

TEST_F(ThreadCommands, CreatedTitleIsListedAndNeverStoredInTheClear) {
  const std::string canary = "canary-7f3e1a9c-title /as sent ";
  json r = call("thread.create", {{"title", canary}});
  ASSERT_EQ(r["type"], "thread.create") << r.dump();
  const std::string tid = r["payload"]["threadId"];
  // 36 characters with '7' at index 14 is the text form of a version-7 UUID.
  EXPECT_EQ(tid.size(), 36u);
  EXPECT_EQ(tid[14], '7');
  json ev = next();
  EXPECT_EQ(ev["type"], "thread.created");
  EXPECT_EQ(ev["threadId"], tid);
  EXPECT_FALSE(ev.contains("turnId"));
  EXPECT_EQ(ev["payload"], json({{"threadId", tid}}));

  json list = call("thread.list", json::object());
  ASSERT_EQ(list["payload"]["threads"].size(), 1u) << list.dump();
  const json& t = list["payload"]["threads"][0];
  EXPECT_EQ(t["threadId"], tid);
  EXPECT_EQ(t["title"], canary);  // stored exactly as sent
  EXPECT_TRUE(t.contains("createdAt"));
  EXPECT_TRUE(t.contains("updatedAt"));

  // The title must not appear in plain bytes in the journal or in its WAL and shared-memory files.
  // Searching for the canary prefix covers all three.
  for (const char* name : {"journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm"}) {
    const std::string bytes = read_file(host_.data_dir() / name);
    EXPECT_EQ(bytes.find("canary-7f3e1a9c"), std::string::npos) << name;
  }

  // A rename sanitises what creation kept.
  r = call("thread.rename", {{"threadId", tid}, {"title", canary}});
  // The rename applies the title rules. " /as" loses its slash, the doubled space closes up and
  // the trailing space is trimmed.
  EXPECT_EQ(r["payload"], json({{"threadId", tid}, {"title", "canary-7f3e1a9c-title as sent"}}));
  r = call("thread.rename", {{"threadId", tid}, {"title", " /\t\\ "}});
  EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE");
  EXPECT_EQ(r["payload"]["safeMessage"], "chat title is empty");
  r = call("thread.rename", {{"threadId", "no-such-thread"}, {"title", "x"}});
  EXPECT_EQ(r["payload"]["code"], "THREAD_NOT_FOUND");
  EXPECT_EQ(r["payload"]["safeMessage"], "chat was not found on this computer");

  r = call("thread.delete", {{"threadId", tid}});
  EXPECT_EQ(r["payload"], json({{"threadId", tid}, {"deleted", true}}));
  EXPECT_EQ(call("thread.list", json::object())["payload"]["threads"].size(), 0u);
  // Deleting an id that never existed still answers deleted=true, so repeating a delete is not an
  // error.
  r = call("thread.delete", {{"threadId", "never-existed"}});
  EXPECT_EQ(r["type"], "thread.delete");
  EXPECT_EQ(r["payload"], json({{"threadId", "never-existed"}, {"deleted", true}}));
}

TEST_F(ThreadCommands, MergeImportsTheFirstFortyOnceAndOnlyExactRoles) {
  const std::string tid = "merged-thread-0001";
  // The spaces around the thread id are trimmed as sync ids are, so the stored chat is
  // "merged-thread-0001".
  ASSERT_TRUE(client_->send_frame(command_body(
      "thread.merge", "merge1", json({{"threadId", " " + tid + " "}, {"title", "Old /chat"}, {"messages", messages(45)}}).dump(),
      sid_)));
  // The thread.created event arrives before the response. That is why the frame is sent raw and
  // read with next() instead of call(), whose correlation check would fail.
  json ev = next();
  EXPECT_EQ(ev["type"], "thread.created");  // before the response
  EXPECT_EQ(ev["threadId"], tid);
  json r = next();
  EXPECT_EQ(r["correlationId"], "merge1");
  // Of the 45 messages sent, only the first 40 are imported.
  EXPECT_EQ(r["payload"], json({{"threadId", tid}, {"created", true}, {"imported", 40}}));

  // A merge into an existing chat creates nothing, imports none of the same messages and keeps the
  // stored title.
  r = call("thread.merge", {{"threadId", tid}, {"title", "Other"}, {"messages", messages(45)}});
  EXPECT_EQ(r["payload"], json({{"threadId", tid}, {"created", false}, {"imported", 0}}));
  json list = call("thread.list", json::object());
  // "Old /chat" was sanitised when first merged: the slash dropped and the spaces closed up.
  EXPECT_EQ(list["payload"]["threads"][0]["title"], "Old chat");  // the stored title wins

  // Rows 0 to 4 are each spoiled one way: a capitalised role, a padded role, an unknown role, a
  // path as text and the id "short". Only row 5 is left as built.
  json mixed = messages(6, 100);
  mixed[0]["role"] = "User";
  mixed[1]["role"] = " assistant ";
  mixed[2]["role"] = "system";
  mixed[3]["text"] = "/home/user/secret";
  mixed[4]["id"] = "short";
  r = call("thread.merge", {{"threadId", tid}, {"messages", mixed}});
  EXPECT_EQ(r["payload"]["imported"], 2);  // " assistant " and the untouched last one

  // "1234567" is seven characters, under the eight-character sync-id minimum, and the refusal
  // calls it empty.
  r = call("thread.merge", {{"threadId", "1234567"}, {"messages", json::array()}});
  EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE");
  EXPECT_EQ(r["payload"]["safeMessage"], "chat id is empty");
}

TEST_F(ThreadCommands, SearchLimits) {
  // 45 chats titled "findable 0" to "findable 44". Each merge sends its thread.created event, then
  // its response.
  for (int i = 0; i < 45; ++i) {
    const std::string tid = "search-thread-" + std::to_string(100 + i);
    ASSERT_TRUE(client_->send_frame(command_body(
        "thread.merge", "s" + std::to_string(i),
        json({{"threadId", tid}, {"title", "findable " + std::to_string(i)}, {"messages", json::array()}}).dump(),
        sid_)));
    EXPECT_EQ(next()["type"], "thread.created");
    EXPECT_EQ(next()["payload"]["created"], true);
  }
  // Each pair gives the limit sent and the number of hits expected, following
  // effective_search_limit: 0 and 500 both give 40.
  const std::vector<std::pair<int, std::size_t>> cases = {{0, 40}, {7, 7}, {500, 40}};
  for (const auto& [limit, most] : cases) {
    json r = call("thread.search", {{"query", "findable"}, {"limit", limit}});
    EXPECT_EQ(r["payload"]["query"], "findable");
    EXPECT_LE(r["payload"]["hits"].size(), most) << limit;
    EXPECT_GT(r["payload"]["hits"].size(), 0u) << limit;
    EXPECT_EQ(r["payload"]["hits"].size(), most) << limit;
  }
  // No query and a one-character query are both answered with an empty query and no hits.
  json r = call("thread.search", json::object());
  EXPECT_EQ(r["payload"], json({{"query", ""}, {"hits", json::array()}}));
  r = call("thread.search", {{"query", "x"}});
  EXPECT_EQ(r["payload"], json({{"query", ""}, {"hits", json::array()}}));
}

// Titles are kept as sent, so four chats with 300,000-byte titles make a
// list that no frame can hold.
TEST_F(ThreadCommands, ListHonoursItsLimitAndRefusesAListNoFrameHolds) {
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    // Each title is 300,000 copies of one letter, 'a' to 'd', so the newest chat's title is all
    // 'd'.
    json r = call("thread.create", {{"title", std::string(300'000, static_cast<char>('a' + i))}});
    ASSERT_EQ(r["type"], "thread.create") << r.dump().substr(0, 300);
    made.push_back(r["payload"]["threadId"]);
    ASSERT_EQ(next()["type"], "thread.created");
  }
  // Newest activity first, as many as asked for.
  for (std::size_t limit : {1u, 3u}) {
    json r = call("thread.list", {{"limit", limit}});
    ASSERT_EQ(r["type"], "thread.list") << r.dump().substr(0, 300);
    const json& threads = r["payload"]["threads"];
    ASSERT_EQ(threads.size(), limit);
    // made[3 - i] walks the chats newest first: index 0 is the fourth chat created.
    for (std::size_t i = 0; i < limit; ++i) EXPECT_EQ(threads[i]["threadId"], made[3 - i]) << i;
    EXPECT_EQ(threads[0]["title"], std::string(300'000, 'd'));
  }
  // No limit, or one past the whole list: refused, and the session serves on.
  for (const json& payload : {json::object(), json{{"limit", nullptr}}, json{{"limit", 0}}, json{{"limit", 4}},
                              json{{"limit", 4294967295u}}}) {
    json r = call("thread.list", payload);
    EXPECT_EQ(r["type"], "error") << payload.dump();
    EXPECT_EQ(r["payload"]["code"], "THREAD_LIST_TOO_LARGE") << payload.dump();
    EXPECT_EQ(r["payload"]["category"], "storage");
    EXPECT_EQ(r["payload"]["retryable"], false);
    EXPECT_EQ(r["payload"]["safeMessage"], "thread list exceeds the ZARK size limit");
  }
  // A plain command still answers after the refusals, so they did not end the session.
  EXPECT_EQ(call("health.check", json::object())["type"], "health.check");
}

}  // namespace
