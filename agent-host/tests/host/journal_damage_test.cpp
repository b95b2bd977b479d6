// Journals the host is started on after damage, or crafted by someone else,
// driven from outside: the executable on its real socket, with the built-in
// mock runtime as its runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "host_process.hpp"
#include "journal_edit.hpp"
#include "sanitized.hpp"
#include "small_file_system.hpp"
#include "zero_ended_pages.hpp"
#include "secure_store/secure_store.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Child;
using test_support::journal_exec;
using test_support::journal_number;

namespace {

const std::string kExe = MIRKEL_HOST_EXE;
const std::string kRightKey = test_support::HostProcess::key();
const std::string kWrongKey(64, 'b');
// What a start the store refuses prints.
const std::string kLine = "mirkel-agent-host: secure store failed\n";

// What a command may take on a damaged journal, and what a host may hold.
// A signal ends the host within a second whatever it is doing.
constexpr auto kAnswered = test_support::sanitized_or<std::chrono::milliseconds>(2s, 10s);
constexpr auto kStopped = test_support::sanitized_or<std::chrono::milliseconds>(1s, 5s);
constexpr std::size_t kMostMemory = test_support::sanitized_or<std::size_t>(100, 400) << 20;

// A client that waits for events of a type, and times its commands.
class Client : public test_support::ZarkSession {
 public:
  explicit Client(const fs::path& socket) : ZarkSession(socket) {}
  // The answer to one command (null when none came) and how long it took.
  json timed(std::string_view type, const json& payload, std::chrono::milliseconds& took) {
    const auto started = std::chrono::steady_clock::now();
    json r = call(type, payload);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return r;
  }
  // A chat with one turn the mock runtime runs to its end: the approval it
  // asks is granted. The chat's id; empty when a step failed.
  std::string chat(const std::string& title, const std::string& input) {
    const std::string thread = call("thread.create", {{"title", title}})["payload"].value("threadId", "");
    json answer;
    return turn(thread, input, answer) ? thread : "";
  }
  // One turn in the chat, run to its end as `chat` runs it; whether it
  // completed. `answer` is the answer to "turn.create".
  bool turn(const std::string& thread, const std::string& input, json& answer) {
    answer = call("turn.create", {{"threadId", thread}, {"input", input}});
    if (answer["type"] != "turn.create") return false;
    const json asked = until("approval.requested");
    if (asked.is_null()) return false;
    const json& p = asked["payload"];
    const json r = call("approval.resolve",
                        {{"approvalId", p["approvalId"]}, {"actionHash", p["actionHash"]}, {"decision", "allow_once"}});
    return r["type"] == "approval.resolve" && !until("turn.completed").is_null();
  }
};

// A data folder of its own holding a copy of the journal `from`, and the
// socket a host on it serves.
struct JournalCopy {
  explicit JournalCopy(const fs::path& from) {
    fs::create_directories(data);
    fs::copy_file(from, journal);
  }
  test_support::TempDir dir;
  fs::path data = dir.path / "data";
  fs::path socket = dir.path / "host.sock";
  fs::path journal = data / "journal.sqlite";
};

// The bytes of a journal and of its write-ahead log, as a digest: a refused
// start changes none of them.
std::string journal_digest(const fs::path& journal) {
  std::string out;
  for (const std::string suffix : {"", "-wal"}) {
    std::ifstream in(journal.string() + suffix, std::ios::binary);
    if (!in) continue;
    std::uint64_t h = 1469598103934665603ull;
    std::uint64_t n = 0;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
      n += static_cast<std::uint64_t>(in.gcount());
    }
    out += suffix + ":" + std::to_string(n) + ":" + std::to_string(h) + ";";
  }
  return out;
}

// One byte of a stored value turned over, the rest of the file as it was.
void flip_byte(const fs::path& journal, const std::string& table, const std::string& column, const std::string& where) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  const std::string read = "SELECT rowid, " + column + " FROM " + table + " WHERE " + where + " LIMIT 1";
  ASSERT_EQ(sqlite3_prepare_v2(db, read.c_str(), -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << read;
  const std::int64_t rowid = sqlite3_column_int64(st, 0);
  std::string value(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                    static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
  sqlite3_finalize(st);
  ASSERT_GT(value.size(), 20u);
  value[20] = static_cast<char>(value[20] ^ 0x01);
  const std::string write = "UPDATE " + table + " SET " + column + " = ?1 WHERE rowid = ?2";
  ASSERT_EQ(sqlite3_prepare_v2(db, write.c_str(), -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, rowid);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
}

// Zeros over the page a query names.
void zero_page(const fs::path& journal, const std::string& page_query) {
  const std::int64_t page_size = journal_number(journal, "PRAGMA page_size");
  const std::int64_t page = journal_number(journal, page_query);
  ASSERT_GT(page_size, 0);
  ASSERT_GT(page, 1) << page_query;
  ASSERT_TRUE(
      test_support::write_page(journal, page_size, page, std::string(static_cast<std::size_t>(page_size), '\0')));
}

// Three chats a host wrote through its own commands, each with one turn the
// mock runtime ran to its end; the second chat's message is 45 KB, longer
// than a page. Built once for the test process, by a host that then stopped.
struct HostJournal {
  test_support::TempDir dir;
  fs::path data = dir.path / "data";
  std::string alpha, beta, gamma;
  bool ok = false;
};

// Runs `write` on a connection to a host started on `data` (its socket in
// `dir`), then stops the host: whether `write` succeeded and the host
// closed its journal, leaving no log behind.
bool written_by_a_host(const fs::path& dir, const fs::path& data, const std::function<bool(Client&)>& write) {
  test_support::KillableHost host(data, dir / "host.sock");
  if (!host.ready()) return false;
  bool written = false;
  {
    Client c(dir / "host.sock");
    written = write(c);
  }
  host.stop();
  return written && !fs::exists(data / "journal.sqlite-wal");
}

const HostJournal& host_written_journal() {
  static HostJournal j;
  static const bool built = written_by_a_host(j.dir.path, j.data, [](Client& c) {
    j.alpha = c.chat("Alpha chat", "A first question about the alpha notes");
    std::string long_message;
    while (long_message.size() < 45'000) long_message += "A long message about the beta notes, line after line. ";
    j.beta = c.chat("Beta chat", long_message);
    j.gamma = c.chat("Gamma chat", "A question about the gamma notes");
    return !j.alpha.empty() && !j.beta.empty() && !j.gamma.empty();
  });
  j.ok = built;
  return j;
}

// Turns the journal keeps without the user's message that opens them.
std::int64_t turns_without_their_message(const fs::path& journal) {
  return journal_number(journal,
                        "SELECT COUNT(*) FROM turns NOT INDEXED WHERE NOT EXISTS (SELECT 1 FROM events NOT INDEXED "
                        "WHERE events.turn_id = turns.id AND events.sequence = 1 AND "
                        "events.type = 'journal.user_message')");
}

}  // namespace

// A journal the host wrote, each case with one damage: a flipped byte in a
// chat's title or in one of its events, a zeroed page of a long message, the
// root page of the events' index or of the index of a thread's turns
// zeroed. The chats are listed, read, their task history read, searched and
// given a turn (in the damaged chat, or a new one where the damage is to
// every chat's index): each command is answered within 2 s, with a response
// or an error, and a "health.check" on the same connection afterwards is
// answered. Chats the damage does not touch still read, and no turn is left
// in the journal without its user's message.
TEST(DamagedJournal, EveryCommandIsAnsweredAndTheConnectionGoesOn) {
  const HostJournal& built = host_written_journal();
  ASSERT_TRUE(built.ok) << "the host did not write its chats";
  struct Case {
    std::string name;
    std::function<void(const fs::path& journal)> damage;
    std::string damaged;  // the chat read and given a turn; empty: a new one
    bool others_read;     // whether the undamaged chat still reads
  };
  const std::vector<Case> cases = {
      {"a flipped byte in a title",
       [&](const fs::path& j) { flip_byte(j, "threads", "title_enc", "id = '" + built.alpha + "'"); }, built.alpha,
       true},
      {"a flipped byte in an event's payload",
       [&](const fs::path& j) {
         flip_byte(j, "events", "payload_enc",
                   "type = 'message.completed' AND turn_id IN (SELECT id FROM turns WHERE thread_id = '" + built.alpha +
                       "')");
       },
       built.alpha, true},
      {"a zeroed overflow page of a long message",
       [&](const fs::path& j) {
         zero_page(j,
                   "SELECT pageno FROM dbstat WHERE name = 'events' AND pagetype = 'overflow' ORDER BY pageno "
                   "LIMIT 1 OFFSET 5");
       },
       built.beta, true},
      {"the events' index root zeroed",
       [](const fs::path& j) {
         zero_page(j, "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_events_1'");
       },
       "", false},
      {"the root of the index of a thread's turns zeroed",
       [](const fs::path& j) { zero_page(j, "SELECT rootpage FROM sqlite_master WHERE name = 'turns_thread'"); }, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HostProcess host({}, {}, [&](const fs::path& data) {
      fs::copy_file(built.data / "journal.sqlite", data / "journal.sqlite");
      c.damage(data / "journal.sqlite");
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host.ready());
    Client client(host.socket());
    std::string chat = c.damaged;
    if (chat.empty()) {
      chat = client.new_thread();
      EXPECT_FALSE(chat.empty()) << "thread.create was not answered";
    }
    const std::vector<std::pair<std::string, json>> commands = {
        {"thread.list", json::object()},
        {"thread.read", {{"threadId", chat}}},
        {"thread.read", {{"threadId", chat}, {"taskHistoryOnly", true}}},
        {"thread.search", {{"query", "notes"}}},
        {"turn.create", {{"threadId", chat}, {"input", "One more question"}}},
    };
    std::string answers;
    for (const auto& [type, payload] : commands) {
      SCOPED_TRACE(type + " " + payload.dump());
      std::chrono::milliseconds took{};
      json answer = client.timed(type, payload, took);
      answers += " " + type + " " + (answer.is_object() ? answer.value("type", "?") : "unanswered") + " " +
                 std::to_string(took.count()) + " ms;";
      EXPECT_EQ(answer["kind"], "response") << "not answered: " << answer.dump();
      EXPECT_LT(took, kAnswered) << took.count() << " ms";
      // A turn may also be refused for what it asks of the runtime.
      if (answer["type"] == "error" && type != "turn.create") {
        EXPECT_EQ(answer["payload"]["code"], "JOURNAL_UNREADABLE") << answer.dump();
      }
      json health = client.call("health.check", json::object());
      EXPECT_EQ(health["type"], "health.check") << "the connection did not go on: " << health.dump();
    }
    std::printf("%s:%s\n", c.name.c_str(), answers.c_str());
    if (c.others_read) {
      json other = client.call("thread.read", {{"threadId", built.gamma}});
      EXPECT_EQ(other["type"], "thread.read") << other.dump();
      EXPECT_EQ(other["payload"]["messages"].size(), 2u) << other.dump();
    }
    EXPECT_TRUE(host.running());
    const auto stopped = host.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(turns_without_their_message(host.data_dir() / "journal.sqlite"), 0);
  }
}

namespace {

// A journal the store wrote under the test key: one chat with a title, its
// runtime thread and a memory context, and one turn of 1,000 streamed
// events. Built once for the test process; each case edits a copy.
struct StoreJournal {
  test_support::TempDir dir;
  fs::path data = dir.path / "data";
  bool ok = false;
};

const StoreJournal& store_written_journal() {
  static StoreJournal j;
  static const bool built = [] {
    auto key = secure_store::MasterKey::from_hex(kRightKey);
    if (!key) return false;
    auto store = secure_store::SecureStore::open_in_data_dir(j.data, *key);
    bool ok = store && store->insert_thread("chat", "A chat", "rt-chat") &&
              store->set_thread_memory_context("chat", "memory-chat") &&
              store->insert_turn("turn", "chat", std::nullopt);
    const std::string delta = R"({"itemId":"item-1","delta":"A short piece of streamed assistant text."})";
    for (int e = 0; ok && e < 1000; ++e)
      ok = store->append_event("turn", "m-" + std::to_string(e), "message.delta", delta).has_value();
    return ok;
  }();
  j.ok = built;
  return j;
}

// Every sealed value but the events' rewritten with random bytes, the key
// check's too: only the events can prove the key.
constexpr const char* kAllButTheEventsDamaged =
    "UPDATE key_check SET check_enc = randomblob(length(check_enc));"
    "UPDATE threads SET title_enc = randomblob(length(title_enc)), upstream_id_enc = "
    "randomblob(length(upstream_id_enc));"
    "UPDATE thread_memory_contexts SET context_key_enc = randomblob(length(context_key_enc));";

// A trigger that never ends, as a crafted journal may carry one.
std::string endless_trigger(const std::string& name, const std::string& table) {
  return "CREATE TRIGGER " + name + " BEFORE INSERT ON " + table +
         " BEGIN WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c; END;";
}

// The schema entry of `table` made to name the events' root page.
std::string root_of_events_for(const std::string& table) {
  return "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE "
         "name = 'events') WHERE name = '" +
         table + "';";
}

// The chat's runtime thread id given a one-page overflow chain whose pointer
// names the events' root page; what went wrong, or empty.
std::string overflow_into_the_events_root(const fs::path& journal) {
  if (auto e = journal_exec(journal, "UPDATE threads SET upstream_id_enc = randomblob(6000)"); !e.empty()) return e;
  const std::int64_t page_size = journal_number(journal, "PRAGMA page_size");
  const std::int64_t leaf = journal_number(journal, "SELECT rootpage FROM sqlite_master WHERE name = 'threads'");
  const std::int64_t overflow =
      journal_number(journal, "SELECT pageno FROM dbstat WHERE name = 'threads' AND pagetype = 'overflow'");
  const std::int64_t events = journal_number(journal, "SELECT rootpage FROM sqlite_master WHERE name = 'events'");
  if (overflow < 2) return "no overflow page";
  const auto be32 = [](std::int64_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return b;
  };
  std::string bytes = test_support::read_page(journal, page_size, leaf);
  const std::size_t at = bytes.find(be32(overflow));
  if (at == std::string::npos) return "no pointer to the overflow page";
  bytes.replace(at, 4, be32(events));
  return test_support::write_page(journal, page_size, leaf, bytes) ? "" : "the page was not written";
}

// Runs `craft` on the journal in a process of its own: building values of
// 100 MB takes SQLite that much memory, which a process keeps as its peak
// and hands on to every process it starts. What went wrong, or empty.
std::string apart(const std::function<std::string(const fs::path&)>& craft, const fs::path& journal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string error = craft(journal);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    ::_exit(error.empty() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no process to craft in";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "crafting failed";
}

// The host on `data` with `key`, on `socket`, the mock runtime forced.
std::vector<std::string> host_command(const std::string& key, const fs::path& data, const fs::path& socket) {
  return {"/usr/bin/env", "-u",          "MIRKEL_DESKTOP_CLOUD", "MIRKEL_AGENT_HOST_TEST_KEY=" + key,
          kExe,           "--socket",    socket.string(),        "--data-dir",
          data.string(),  "--force-mock"};
}

}  // namespace

// Journals crafted around a journal the store wrote: another table's
// overflow pointer or schema entry naming the events' root page (every other
// sealed value damaged, so that only the events prove the key); a trigger
// that never ends on the chats and on the key check; a value of 100 MB as the
// key check, an event's payload or a chat's title; 100,000 schema entries; a
// schema entry of 100 MB. With either key each start ends within 2 s holding
// under 100 MB. A wrong key is refused with nothing changed. The right key
// opens wherever SQLite still reads an intact value, and a schema the store
// did not write is refused with the one line; where the host opens, a
// "thread.create" and another connection's "thread.list" are answered
// within 2 s, and SIGTERM ends the host within half a second.
TEST(CraftedJournal, StartsEndSoonAndNothingTheFileBringsRunsOrSwells) {
  const StoreJournal& built = store_written_journal();
  ASSERT_TRUE(built.ok) << "the store did not write its journal";
  struct Case {
    std::string name;
    std::function<std::string(const fs::path& journal)> craft;  // what went wrong, or empty
    bool opens;                                                 // with the right key
  };
  const auto sql = [](std::string script) {
    return [script = std::move(script)](const fs::path& j) { return journal_exec(j, script); };
  };
  const std::vector<Case> cases = {
      {"an overflow pointer naming the events' root",
       [](const fs::path& j) {
         const std::string damaged = journal_exec(j, kAllButTheEventsDamaged);
         return damaged.empty() ? overflow_into_the_events_root(j) : damaged;
       },
       true},
      {"the pending reverts' schema entry naming the events' root",
       sql(kAllButTheEventsDamaged + root_of_events_for("pending_reverts")), true},
      {"the memory contexts' schema entry naming the events' root",
       sql(kAllButTheEventsDamaged + root_of_events_for("thread_memory_contexts")), true},
      {"a trigger on the chats", sql(endless_trigger("t", "threads")), false},
      {"a trigger on the key check", sql("DELETE FROM key_check;" + endless_trigger("k", "key_check")), false},
      {"a key check of 100 MB", sql("UPDATE key_check SET check_enc = zeroblob(100000000)"), true},
      {"an event's payload of 100 MB", sql("UPDATE events SET payload_enc = zeroblob(100000000) WHERE rowid = 500"),
       true},
      {"a chat's title of 100 MB", sql("UPDATE threads SET title_enc = zeroblob(100000000)"), true},
      {"100,000 schema entries",
       sql("PRAGMA writable_schema = ON; INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
           "SELECT 'view', 'v' || i, 'v' || i, 0, 'CREATE VIEW v' || i || ' AS SELECT id FROM threads WHERE id > ' "
           "|| i FROM n;"),
       false},
      {"a schema entry of 100 MB",
       sql("PRAGMA writable_schema = ON; INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) "
           "VALUES ('table', 'big', 'big', 0, 'CREATE TABLE big (a' || hex(zeroblob(50000000)) || ')');"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalCopy copy(built.data / "journal.sqlite");
    const fs::path& data = copy.data;
    const fs::path& socket = copy.socket;
    const fs::path& journal = copy.journal;
    ASSERT_EQ(apart(c.craft, journal), "");
    const std::string before = journal_digest(journal);

    // Ends on its own, refused with the one line, nothing of the journal changed.
    const auto refused = [&](const std::string& key) {
      // A spawned child begins on this process's pages, and the peak it
      // reports never falls below this process's own: past that, the peak
      // is the start's. Under a sanitizer this process alone holds about
      // 400 MB.
      const std::size_t carried = test_support::peak_resident_bytes(::getpid());
      const auto started = std::chrono::steady_clock::now();
      Child start(host_command(key, data, socket));
      const test_support::ChildOutcome r = start.finish(30s);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(r.timed_out);
      EXPECT_LT(took, kAnswered) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, kLine);
      const std::size_t peak = static_cast<std::size_t>(r.max_rss_kib) << 10;
      EXPECT_TRUE(peak <= carried || peak < kMostMemory)
          << r.max_rss_kib << " KiB, this process's own " << (carried >> 10) << " KiB";
      EXPECT_EQ(journal_digest(journal), before) << "a refused start changed the journal";
      EXPECT_FALSE(fs::exists(socket));
      std::printf(
          "%s, %s key: refused in %lld ms, at most %ld KiB\n", c.name.c_str(), key == kRightKey ? "right" : "wrong",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), r.max_rss_kib);
    };
    {
      SCOPED_TRACE("the wrong key");
      refused(kWrongKey);
    }
    SCOPED_TRACE("the right key");
    if (!c.opens) {
      refused(kRightKey);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    Child host(host_command(kRightKey, data, socket));
    if (!test_support::wait_until([&] { return fs::is_socket(fs::symlink_status(socket)); }, 30s)) {
      ADD_FAILURE() << "the right key did not open: " << host.finish(1s).err;
      continue;
    }
    const auto ready = std::chrono::steady_clock::now() - started;
    EXPECT_LT(ready, kAnswered) << std::chrono::duration_cast<std::chrono::milliseconds>(ready).count() << " ms";
    std::chrono::milliseconds created_in{}, listed_in{};
    {
      Client first(socket);
      json created = first.timed("thread.create", json::object(), created_in);
      EXPECT_EQ(created["kind"], "response") << created.dump();
      EXPECT_LT(created_in, kAnswered) << created_in.count() << " ms";
    }
    {
      Client second(socket);
      json listed = second.timed("thread.list", json::object(), listed_in);
      EXPECT_EQ(listed["kind"], "response") << listed.dump();
      EXPECT_LT(listed_in, kAnswered) << listed_in.count() << " ms";
    }
    const std::size_t peak = test_support::peak_resident_bytes(host.pid());
    EXPECT_LT(peak, kMostMemory);
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    const auto signalled = std::chrono::steady_clock::now();
    const test_support::ChildOutcome r = host.finish(test_support::kHostWait);
    const auto stopping =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(stopping, kStopped) << stopping.count() << " ms";
    std::printf(
        "%s, right key: serving in %lld ms, thread.create %lld ms, thread.list %lld ms, at most %zu KiB, "
        "ended %lld ms after SIGTERM\n",
        c.name.c_str(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ready).count()),
        static_cast<long long>(created_in.count()), static_cast<long long>(listed_in.count()), peak >> 10,
        static_cast<long long>(stopping.count()));
  }
}

namespace {

// Six chats a host wrote through its own commands, each with one turn the
// mock runtime ran to its end, and each chat's messages as "thread.read"
// answered while the journal was whole. Built once for the test process,
// by a host that then stopped.
struct SixChats {
  test_support::TempDir dir;
  fs::path data = dir.path / "data";
  std::vector<std::string> chats;
  std::vector<json> messages;
  bool ok = false;
};

const SixChats& six_chats() {
  static SixChats j;
  static const bool built = written_by_a_host(j.dir.path, j.data, [](Client& c) {
    for (int i = 0; i < 6; ++i) {
      // Each chat's message spans pages of its own, as a pasted text does.
      std::string input = "A question about the notes of chat " + std::to_string(i) + ":";
      while (input.size() < 6'000) input += " a line of the notes, pasted as the user had them;";
      const std::string chat = c.chat("Chat " + std::to_string(i), input);
      if (chat.empty()) return false;
      j.chats.push_back(chat);
    }
    for (const std::string& chat : j.chats)
      j.messages.push_back(c.call("thread.read", {{"threadId", chat}})["payload"]["messages"]);
    return true;
  });
  j.ok = built;
  return j;
}

// How long a host took to serve on its socket from its start.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

}  // namespace

// The journal the host wrote (six chats) cut short at a page boundary, as a
// full disk or a copy or sync that stopped leaves it: by one page, by four,
// and to half its pages; and, for its figures, whole. A wrong key is
// refused with the one line and the journal's bytes as they were. The right
// key serves within 2 s; every chat's "thread.read" is answered, an error
// only as unreadable history, on a connection that goes on, and with one or
// four pages cut at least four of the six chats read as before. The cut
// journal is kept beside the new one, byte for byte, under the name the
// host told once on its standard error. A new chat's turn completes, and
// after a restart it reads back, the chats read as they did, and the
// journal holds every page its header counts.
TEST(CutJournal, TheRightKeyOpensWhatIsLeftAndANewChatIsKept) {
  const SixChats& built = six_chats();
  ASSERT_TRUE(built.ok) << "the host did not write its chats";
  const fs::path written = built.data / "journal.sqlite";
  const std::int64_t page_size = journal_number(written, "PRAGMA page_size");
  const std::int64_t pages = journal_number(written, "PRAGMA page_count");
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(written)), page_size * pages);
  struct Case {
    std::string name;
    std::int64_t kept;            // pages left
    std::size_t least_as_before;  // chats that read as before, of six
  };
  const std::vector<Case> cases = {
      {"whole", pages, 6},
      {"cut by one page", pages - 1, 4},
      {"cut by four pages", pages - 4, 4},
      {"cut to half its pages", pages / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool cut = c.kept < pages;
    const JournalCopy copy(written);
    const fs::path& data = copy.data;
    const fs::path& socket = copy.socket;
    const fs::path& journal = copy.journal;
    fs::resize_file(journal, static_cast<std::uintmax_t>(c.kept * page_size));
    const std::string before = journal_digest(journal);
    // The copies of the journal kept aside in the data folder.
    const auto kept_aside = [&] {
      std::vector<fs::path> out;
      for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().rfind("journal.sqlite.damaged-", 0) == 0) out.push_back(entry.path());
      return out;
    };

    {
      SCOPED_TRACE("the wrong key");
      Child start(host_command(kWrongKey, data, socket));
      const test_support::ChildOutcome r = start.finish(30s);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, kLine);
      EXPECT_EQ(journal_digest(journal), before) << "a refused start changed the journal";
      EXPECT_TRUE(kept_aside().empty());
    }

    std::string fresh;
    json fresh_messages;
    std::vector<bool> read_as_before(built.chats.size(), false);
    {
      const auto started = std::chrono::steady_clock::now();
      test_support::KillableHost host(data, socket);
      ASSERT_TRUE(host.ready()) << "the right key did not open";
      const auto ready = since(started);
      EXPECT_LT(ready, kAnswered) << ready.count() << " ms";
      const std::size_t peak_at_start = test_support::peak_resident_bytes(host.pid());
      EXPECT_LT(peak_at_start, kMostMemory);
      Client client(socket);
      std::size_t as_before = 0;
      std::string answers;
      for (std::size_t i = 0; i < built.chats.size(); ++i) {
        std::chrono::milliseconds took{};
        const json r = client.timed("thread.read", {{"threadId", built.chats[i]}}, took);
        EXPECT_EQ(r["kind"], "response") << "not answered: " << r.dump();
        EXPECT_LT(took, kAnswered) << took.count() << " ms";
        if (r["type"] == "error") {
          EXPECT_EQ(r["payload"]["code"], "JOURNAL_UNREADABLE") << r.dump();
          answers += " error";
        } else if (r["type"] == "thread.read" && r["payload"]["messages"] == built.messages[i]) {
          ++as_before;
          read_as_before[i] = true;
          answers += " as before";
        } else {
          answers += " changed";
        }
        const json health = client.call("health.check", json::object());
        EXPECT_EQ(health["type"], "health.check") << "the connection did not go on: " << health.dump();
      }
      EXPECT_GE(as_before, c.least_as_before) << answers;
      fresh = client.new_thread();
      EXPECT_FALSE(fresh.empty()) << "thread.create was not answered with a chat";
      json answer;
      const bool completed = client.turn(fresh, "A question asked after the cut", answer);
      EXPECT_TRUE(completed) << answer.dump();
      const json health = client.call("health.check", json::object());
      EXPECT_EQ(health["type"], "health.check") << "the connection did not go on: " << health.dump();
      if (completed) {
        fresh_messages = client.call("thread.read", {{"threadId", fresh}})["payload"]["messages"];
        EXPECT_EQ(fresh_messages.size(), 2u) << fresh_messages.dump();
      }
      std::printf("%s: serving in %lld ms at most %zu KiB; chats:%s; a new chat's turn %s\n", c.name.c_str(),
                  static_cast<long long>(ready.count()), peak_at_start >> 10, answers.c_str(),
                  completed ? "completed" : answer.value("type", "unanswered").c_str());
      const test_support::ChildOutcome out = host.stop();
      const std::vector<fs::path> aside = kept_aside();
      if (cut) {
        ASSERT_EQ(aside.size(), 1u) << "the cut journal was not kept aside";
        EXPECT_EQ(journal_digest(aside[0]), before) << "the journal kept aside is not the cut journal";
        EXPECT_EQ(fs::status(aside[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(out.err.find("kept as " + (data / aside[0].filename()).string() + "\n"), std::string::npos)
            << out.err;
      } else {
        EXPECT_TRUE(aside.empty()) << "a whole journal was salvaged";
        EXPECT_EQ(out.err.find("cut short"), std::string::npos) << out.err;
      }
      EXPECT_FALSE(fs::exists(data / "journal.sqlite.salvage"));
    }
    {
      SCOPED_TRACE("after a restart");
      test_support::KillableHost host(data, socket);
      ASSERT_TRUE(host.ready());
      Client client(socket);
      const json r = client.call("thread.read", {{"threadId", fresh}});
      EXPECT_EQ(r["type"], "thread.read") << r.dump();
      EXPECT_EQ(r["payload"]["messages"], fresh_messages);
      for (std::size_t i = 0; i < built.chats.size(); ++i) {
        if (!read_as_before[i]) continue;
        const json again = client.call("thread.read", {{"threadId", built.chats[i]}});
        EXPECT_EQ(again["payload"]["messages"], built.messages[i]) << "chat " << i << " no longer reads as before";
      }
      const test_support::ChildOutcome out = host.stop();
      EXPECT_EQ(out.err.find("cut short"), std::string::npos) << "salvaged again: " << out.err;
      EXPECT_EQ(kept_aside().size(), cut ? 1u : 0u);
    }
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(journal)),
              journal_number(journal, "PRAGMA page_count") * page_size)
        << "the journal does not hold the pages its header counts";
  }
}

// The host's journal (six chats) with pages of 512 bytes, as a journal
// vacuumed with them has, extended sparse to one terabyte and to two past
// the pages its header counts. The right key serves within 2 s holding
// under 100 MB, and "thread.list" lists every chat.
TEST(SparseJournal, StartsByWhatItsPagesHoldAndListsEveryChat) {
  const SixChats& built = six_chats();
  ASSERT_TRUE(built.ok) << "the host did not write its chats";
  for (const int terabytes : {1, 2}) {
    SCOPED_TRACE(std::to_string(terabytes) + " TiB");
    const JournalCopy copy(built.data / "journal.sqlite");
    const fs::path& data = copy.data;
    const fs::path& socket = copy.socket;
    const fs::path& journal = copy.journal;
    ASSERT_EQ(journal_exec(journal, "PRAGMA journal_mode = DELETE; PRAGMA page_size = 512; VACUUM; "
                                    "PRAGMA journal_mode = WAL"),
              "");
    ASSERT_EQ(journal_number(journal, "PRAGMA page_size"), 512);
    fs::resize_file(journal, std::uintmax_t{static_cast<unsigned>(terabytes)} << 40);

    const auto started = std::chrono::steady_clock::now();
    test_support::KillableHost host(data, socket);
    ASSERT_TRUE(host.ready()) << "the right key did not open";
    const auto ready = since(started);
    EXPECT_LT(ready, kAnswered) << ready.count() << " ms";
    Client client(socket);
    const json listed = client.call("thread.list", json::object());
    ASSERT_EQ(listed["type"], "thread.list") << listed.dump();
    std::vector<std::string> ids;
    for (const json& thread : listed["payload"]["threads"]) ids.push_back(thread.value("threadId", ""));
    for (const std::string& chat : built.chats)
      EXPECT_NE(std::find(ids.begin(), ids.end(), chat), ids.end()) << chat << " not listed: " << listed.dump();
    const std::size_t peak = test_support::peak_resident_bytes(host.pid());
    EXPECT_LT(peak, kMostMemory);
    std::printf("%d TiB: serving in %lld ms, at most %zu KiB\n", terabytes, static_cast<long long>(ready.count()),
                peak >> 10);
    host.stop();
  }
}

namespace {

// A host on a file system that refuses hard links, on `data`.
std::unique_ptr<test_support::KillableHost> host_without_links(const fs::path& data, const fs::path& socket) {
  return std::make_unique<test_support::KillableHost>(
      data, socket, std::vector<std::string>{"MIRKEL_TEST_REFUSED_CALLS=link,linkat:EPERM"}, REFUSING_HOST_EXE, true);
}

// The pages the journal's header counts, read from the file.
std::int64_t header_pages(const fs::path& journal) {
  const std::string head = test_support::read_file(journal).substr(0, 32);
  if (head.size() < 32) return -1;
  const auto byte = [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<unsigned char>(head[i])); };
  return byte(28) << 24 | byte(29) << 16 | byte(30) << 8 | byte(31);
}

// The chats "thread.list" lists.
std::vector<std::string> listed_chats(Client& client) {
  const json listed = client.call("thread.list", json::object());
  EXPECT_EQ(listed["type"], "thread.list") << listed.dump();
  std::vector<std::string> ids;
  for (const json& thread : listed["payload"]["threads"]) ids.push_back(thread.value("threadId", ""));
  return ids;
}

}  // namespace

// The host's journal (six chats) cut four pages short, started first where
// the salvage cannot be made (a disk without room for the copy, a file
// system that refuses hard links), which it says on its standard error,
// naming why; a chat is created there, and the writes grow the file to
// the pages its header counts, hiding the cut from its size. The next start
// where it can be made (the room given back, links allowed) salvages it: its
// line on standard error, the damaged journal kept, every chat listed, and
// a new chat's turn completes and reads back after a restart.
TEST(CutJournal, ASalvageAStartCouldNotMakeIsMadeByTheFirstStartThatCan) {
  const SixChats& built = six_chats();
  ASSERT_TRUE(built.ok) << "the host did not write its chats";
  const fs::path written = built.data / "journal.sqlite";
  const std::int64_t page_size = journal_number(written, "PRAGMA page_size");
  const std::int64_t pages = journal_number(written, "PRAGMA page_count");
  struct Case {
    std::string name;
    bool no_room;         // else: no hard links
    std::string because;  // what the first start names
  };
  const std::vector<Case> cases = {
      {"no room for the copy", true, "its disk has no room for the new journal"},
      {"hard links refused", false, "its file system refuses it a second name (a hard link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::SmallFileSystem small;
    if (c.no_room && !small.mounted()) {
      std::printf("%s: skipped, no file system can be mounted here\n", c.name.c_str());
      continue;
    }
    test_support::TempDir outside;
    const fs::path data = (c.no_room ? small.path() : outside.path) / "data";
    const fs::path socket = outside.path / "host.sock";
    const fs::path journal = data / "journal.sqlite";
    fs::create_directories(data);
    fs::copy_file(written, journal);
    fs::resize_file(journal, static_cast<std::uintmax_t>((pages - 4) * page_size));
    // Room for the journal's shared memory and a chat, not for a copy of
    // the journal.
    if (c.no_room) {
      ASSERT_TRUE(small.fill(fs::file_size(journal) / 2 + (64 << 10)));
    }

    std::string early;
    {
      auto host = c.no_room ? std::make_unique<test_support::KillableHost>(data, socket)
                            : host_without_links(data, socket);
      ASSERT_TRUE(host->ready()) << host->stop().err;
      {
        Client client(socket);
        early = client.call("thread.create", {{"title", "A chat made before the salvage"}})["payload"].value(
            "threadId", "");
        EXPECT_FALSE(early.empty()) << "thread.create was not answered with a chat";
      }
      const test_support::ChildOutcome out = host->stop();
      EXPECT_NE(out.err.find("the journal was cut short and is not rebuilt at this start: " + c.because),
                std::string::npos)
          << out.err;
      EXPECT_EQ(out.err.find("kept as"), std::string::npos) << out.err;
    }
    // What hides the cut: the file is as long as its header says.
    ASSERT_GE(static_cast<std::int64_t>(fs::file_size(journal)), header_pages(journal) * page_size);
    small.free_space();

    std::string fresh;
    json fresh_messages;
    {
      test_support::KillableHost host(data, socket);
      ASSERT_TRUE(host.ready());
      {
        Client client(socket);
        const std::vector<std::string> ids = listed_chats(client);
        for (const std::string& chat : built.chats)
          EXPECT_NE(std::find(ids.begin(), ids.end(), chat), ids.end()) << chat << " is not listed";
        EXPECT_NE(std::find(ids.begin(), ids.end(), early), ids.end()) << "the chat made before is not listed";
        fresh = client.new_thread();
        ASSERT_FALSE(fresh.empty());
        json answer;
        EXPECT_TRUE(client.turn(fresh, "A question asked after the salvage", answer)) << answer.dump();
        fresh_messages = client.call("thread.read", {{"threadId", fresh}})["payload"]["messages"];
        EXPECT_EQ(fresh_messages.size(), 2u) << fresh_messages.dump();
      }
      const test_support::ChildOutcome out = host.stop();
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().rfind("journal.sqlite.damaged-", 0) == 0) aside.push_back(entry.path());
      ASSERT_EQ(aside.size(), 1u) << "the damaged journal was not kept: " << out.err;
      EXPECT_NE(out.err.find("kept as " + (data / aside[0].filename()).string() + "\n"), std::string::npos) << out.err;
      EXPECT_FALSE(fs::exists(data / "journal.sqlite.cut"));
    }
    {
      SCOPED_TRACE("after a restart");
      test_support::KillableHost host(data, socket);
      ASSERT_TRUE(host.ready());
      {
        Client client(socket);
        const json r = client.call("thread.read", {{"threadId", fresh}});
        EXPECT_EQ(r["payload"]["messages"], fresh_messages) << r.dump();
      }
      const test_support::ChildOutcome out = host.stop();
      EXPECT_EQ(out.err.find("cut short"), std::string::npos) << "salvaged again: " << out.err;
    }
  }
}

// A journal cut short on a file system that refuses hard links, started
// three times without a command: the salvage cannot be made, and no start
// writes a copy of the journal to find so (each writes under a tenth of
// the journal's size more than a start on the whole journal, which also
// counts what a sanitizer's runtime writes as each process starts);
// each says why on its standard error.
TEST(CutJournal, AStartThatCannotSalvageWritesLittleAndSaysWhy) {
  const StoreJournal& built = store_written_journal();
  ASSERT_TRUE(built.ok);
  std::uint64_t whole_wrote = 0;
  {
    const JournalCopy whole(built.data / "journal.sqlite");
    auto host = host_without_links(whole.data, whole.socket);
    ASSERT_TRUE(host->ready());
    whole_wrote = test_support::written_bytes(host->pid());
    const test_support::ChildOutcome out = host->stop();
    EXPECT_EQ(out.err.find("cut short"), std::string::npos) << out.err;
  }
  const JournalCopy copy(built.data / "journal.sqlite");
  const std::int64_t page_size = journal_number(copy.journal, "PRAGMA page_size");
  const std::int64_t pages = journal_number(copy.journal, "PRAGMA page_count");
  fs::resize_file(copy.journal, static_cast<std::uintmax_t>((pages - 4) * page_size));
  const std::uint64_t size = fs::file_size(copy.journal);
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto host = host_without_links(copy.data, copy.socket);
    ASSERT_TRUE(host->ready());
    const std::uint64_t wrote = test_support::written_bytes(host->pid());
    const test_support::ChildOutcome out = host->stop();
    EXPECT_LT(wrote, whole_wrote + size / 10)
        << "a start wrote " << wrote << " bytes for a journal of " << size << ", a start on it whole " << whole_wrote;
    EXPECT_NE(out.err.find("the journal was cut short and is not rebuilt at this start: its file system refuses it "
                           "a second name (a hard link)"),
              std::string::npos)
        << out.err;
    std::printf("start %d: %llu bytes written for a journal of %llu (%llu on it whole)\n", start,
                static_cast<unsigned long long>(wrote), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(whole_wrote));
  }
  EXPECT_FALSE(fs::exists(copy.data / "journal.sqlite.salvage"));
}

// "turn.create" and "thread.create" on a device whose syncs fail (fdatasync
// answering EIO), each in a host killed right after its answer, the next
// host started on a sound device: the answer and the journal agree. A
// write answered as not kept is not in the journal; one whose outcome is
// answered as not known may be. The log already holds writes when the
// command comes, as it does once a host has served a while.
TEST(JournalSync, AnAnswerAfterAFailedSyncSaysOnlyWhatIsKnown) {
  struct Case {
    std::string name;
    std::function<json(Client&, const std::string& chat)> command;
    // Whether the journal holds what the command wrote, once a host runs.
    std::function<bool(Client&, const std::string& chat)> kept;
  };
  const std::vector<Case> cases = {
      {"turn.create",
       [](Client& c, const std::string& chat) {
         return c.call("turn.create", {{"threadId", chat}, {"input", "A question asked as the sync failed"}});
       },
       [](Client& c, const std::string& chat) {
         const json read = c.call("thread.read", {{"threadId", chat}});
         for (const json& m : read["payload"]["messages"])
           if (m.value("text", "") == "A question asked as the sync failed") return true;
         return false;
       }},
      {"thread.create",
       [](Client& c, const std::string&) { return c.call("thread.create", {{"title", "Made as the sync failed"}}); },
       [](Client& c, const std::string&) { return listed_chats(c).size() > 1; }},
  };
  const json merge = {{"threadId", "merged-chat-0001"},
                      {"title", "Merged"},
                      {"messages",
                       {{{"id", "merged-msg-0001"},
                         {"role", "user"},
                         {"text", "A merged question"},
                         {"createdAt", ""},
                         {"planOnly", false}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path data = dir.path / "data";
    const fs::path socket = dir.path / "host.sock";
    {
      // A chat with no runtime thread yet (merged), left in the log of a
      // host that was killed.
      test_support::KillableHost host(data, socket);
      ASSERT_TRUE(host.ready());
      {
        Client client(socket);
        ASSERT_EQ(client.call("thread.merge", merge)["type"], "thread.merge");
      }
      host.kill();
    }
    ASSERT_TRUE(fs::exists(data / "journal.sqlite-wal"));
    json answer;
    {
      test_support::KillableHost host(data, socket, {"MIRKEL_TEST_REFUSED_CALLS=fdatasync:EIO"}, REFUSING_HOST_EXE,
                                      true);
      ASSERT_TRUE(host.ready());
      {
        Client client(socket);
        answer = c.command(client, "merged-chat-0001");
      }
      host.kill();
    }
    test_support::KillableHost host(data, socket);
    ASSERT_TRUE(host.ready());
    bool kept = false;
    {
      Client client(socket);
      kept = c.kept(client, "merged-chat-0001");
    }
    host.stop();
    std::printf("%s: answered %s; %s in the journal after the restart\n", c.name.c_str(), answer.dump().c_str(),
                kept ? "kept" : "not");
    if (answer["payload"].value("code", "") == "JOURNAL_WRITE_FAILED") {
      EXPECT_FALSE(kept) << "answered as not kept, and found kept";
    }
    test_support::expect_journal_save_unconfirmed(answer);
  }
}

namespace {

// Six chats of a host whose questions are 45 KB of pasted notes, each
// value on a chain of overflow pages. Built once, by a host that stopped.
struct LongQuestions {
  test_support::TempDir dir;
  fs::path data = dir.path / "data";
  std::vector<std::string> chats;
  bool ok = false;
};

const LongQuestions& long_questions() {
  static LongQuestions j;
  static const bool built = written_by_a_host(j.dir.path, j.data, [](Client& c) {
    for (int i = 0; i < 6; ++i) {
      std::string input = "The notes of chat " + std::to_string(i) + ":";
      while (input.size() < 45'000) input += " a line of the notes, pasted as the user had them;";
      const std::string chat = c.chat("Notes " + std::to_string(i), input);
      if (chat.empty()) return false;
      j.chats.push_back(chat);
    }
    return true;
  });
  j.ok = built;
  return j;
}

// The text a query on the journal gives first; empty when none.
std::string journal_text(const fs::path& journal, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return out;
}

// The tree and kind dbstat gives the journal's last page; empty for a
// page no tree holds.
std::string last_page_kind(const fs::path& journal) {
  return journal_text(journal,
                      "SELECT name || ' ' || pagetype FROM dbstat WHERE pageno = (SELECT page_count FROM "
                      "pragma_page_count)");
}

// Every chat's "thread.read" answer, as it answered: its messages, or its
// error's code.
std::vector<json> read_chats(Client& client, const std::vector<std::string>& chats) {
  std::vector<json> out;
  for (const std::string& chat : chats) {
    const json r = client.call("thread.read", {{"threadId", chat}});
    out.push_back(r["type"] == "thread.read" ? r["payload"]["messages"] : json(r["payload"].value("code", "none")));
  }
  return out;
}

}  // namespace

// The host's journal of 45 KB questions cut where a start cannot rebuild it
// (a file system that refuses hard links; once as a folder copied while its
// host wrote leaves it, a write in its log), whatever the cut took: the
// last page an index leaf, cut by it; the free list's trunk page; the last
// page of an overflow chain; 100 and 4,095 bytes; 9 and 14 pages and 20,000
// bytes. A chat is created there and the host stopped, its writes growing
// the file over the cut. The next start, where links are allowed, rebuilds
// it (its line on standard error, the damaged copy kept): every chat reads
// as a rebuild at the first start of the same cut file reads it, the chat
// made before is listed, a new chat's turn completes, SQLite finds the
// file sound, and a third start rebuilds nothing.
TEST(CutJournal, ACutWrittenOverBeforeItsRebuildIsRebuiltFromWhatTheCutLeft) {
  const LongQuestions& built = long_questions();
  ASSERT_TRUE(built.ok) << "the host did not write its chats";
  const fs::path written = built.data / "journal.sqlite";
  const std::int64_t page_size = journal_number(written, "PRAGMA page_size");
  const auto bytes = [](const fs::path& j) { return static_cast<std::int64_t>(fs::file_size(j)); };
  const auto cut_by = [&](std::int64_t n) { return [&, n](const fs::path& j) { return bytes(j) - n; }; };
  struct Case {
    std::string name;
    // Shapes the whole journal; the bytes the cut leaves.
    std::function<std::int64_t(const fs::path& journal)> shape;
    bool copied_folder = false;  // else: links refused
  };
  const std::vector<Case> cases = {
      {"its last page an index leaf, cut by that page",
       [&](const fs::path& j) {
         EXPECT_EQ(journal_exec(j, "DROP INDEX turns_thread; VACUUM; "
                                   "CREATE INDEX turns_thread ON turns(thread_id,created_at)"),
                   "");
         EXPECT_EQ(last_page_kind(j), "turns_thread leaf");
         return bytes(j) - page_size;
       }},
      {"its cut taking the free list's trunk page",
       [&](const fs::path& j) {
         EXPECT_EQ(journal_exec(j, "VACUUM; CREATE TABLE scratch (b); INSERT INTO scratch VALUES "
                                   "(randomblob(100000)); DROP TABLE scratch"),
                   "");
         const std::string head = test_support::read_file(j).substr(32, 4);
         std::int64_t trunk = 0;
         for (const char b : head) trunk = trunk << 8 | static_cast<unsigned char>(b);
         EXPECT_EQ(journal_number(j, "SELECT count(*) FROM dbstat WHERE pageno >= " + std::to_string(trunk)), 0);
         return (trunk - 1) * page_size;
       }},
      {"its cut taking the last page of an overflow chain",
       [&](const fs::path& j) {
         EXPECT_EQ(journal_exec(j, "VACUUM"), "");
         // A question asked once the file is packed: its chain ends the
         // file, unless a tree's page split after it.
         const std::string turn = journal_text(j, "SELECT id FROM turns ORDER BY rowid LIMIT 1");
         std::string question = R"({"text":"Notes asked last:)";
         while (question.size() < 45'000) question += " a line of the notes, as the user pasted them;";
         question += R"("})";
         for (int i = 0; i < 4 && last_page_kind(j).find("overflow") == std::string::npos; ++i) {
           auto store = secure_store::SecureStore::open_in_data_dir(j.parent_path(),
                                                                    *secure_store::MasterKey::from_hex(kRightKey));
           EXPECT_TRUE(store && store->append_event(turn, "m-late-" + std::to_string(i), "journal.user_message",
                                                    question));
         }
         EXPECT_NE(last_page_kind(j).find("overflow"), std::string::npos) << last_page_kind(j);
         return bytes(j) - page_size;
       }},
      {"cut by 100 bytes", cut_by(100)},
      {"cut by 4,095 bytes", cut_by(4095)},
      {"cut by 9 pages", cut_by(9 * page_size)},
      {"cut by 14 pages", cut_by(14 * page_size)},
      {"cut by 20,000 bytes", cut_by(20'000)},
      {"cut by 100 bytes, its folder copied while its host wrote", cut_by(100), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir shaped;
    fs::copy_file(written, shaped.path / "journal.sqlite");
    const std::int64_t kept = c.shape(shaped.path / "journal.sqlite");
    const auto cut_copy = [&](const fs::path& journal) {
      fs::resize_file(journal, static_cast<std::uintmax_t>(kept));
    };
    std::vector<json> at_first_start;
    {
      const JournalCopy first(shaped.path / "journal.sqlite");
      cut_copy(first.journal);
      test_support::KillableHost host(first.data, first.socket);
      ASSERT_TRUE(host.ready());
      {
        Client client(first.socket);
        at_first_start = read_chats(client, built.chats);
      }
      EXPECT_NE(host.stop().err.find("kept as"), std::string::npos) << "not rebuilt at the first start";
    }
    const JournalCopy copy(shaped.path / "journal.sqlite");
    std::string early;
    {
      std::unique_ptr<test_support::KillableHost> host;
      if (c.copied_folder) {
        // A write left in the log, as a copy taken while the host wrote has
        // it, and the journal's file copied short.
        {
          test_support::KillableHost writer(copy.data, copy.socket);
          ASSERT_TRUE(writer.ready());
          {
            Client client(copy.socket);
            EXPECT_FALSE(client.new_thread().empty());
          }
          writer.kill();
        }
        ASSERT_GT(fs::file_size(copy.data / "journal.sqlite-wal"), 0u);
        cut_copy(copy.journal);
        host = std::make_unique<test_support::KillableHost>(copy.data, copy.socket);
      } else {
        cut_copy(copy.journal);
        host = host_without_links(copy.data, copy.socket);
      }
      ASSERT_TRUE(host->ready());
      {
        Client client(copy.socket);
        early = client.call("thread.create", {{"title", "A chat made before the rebuild"}})["payload"].value(
            "threadId", "");
      }
      const test_support::ChildOutcome out = host->stop();
      EXPECT_NE(out.err.find("is not rebuilt at this start"), std::string::npos) << out.err;
    }
    ASSERT_GE(bytes(copy.journal), header_pages(copy.journal) * page_size) << "the file did not grow over the cut";
    ASSERT_TRUE(fs::exists(copy.data / "journal.sqlite.cut"));
    {
      test_support::KillableHost host(copy.data, copy.socket);
      ASSERT_TRUE(host.ready());
      {
        Client client(copy.socket);
        const std::vector<json> read = read_chats(client, built.chats);
        for (std::size_t i = 0; i < read.size(); ++i)
          EXPECT_EQ(read[i], at_first_start[i]) << "chat " << i << " reads otherwise than at a first start";
        const std::vector<std::string> ids = listed_chats(client);
        if (!early.empty()) {
          EXPECT_NE(std::find(ids.begin(), ids.end(), early), ids.end()) << "the chat made before is not listed";
        }
        const std::string fresh = client.new_thread();
        json answer;
        EXPECT_TRUE(!fresh.empty() && client.turn(fresh, "A question asked after the rebuild", answer))
            << answer.dump();
      }
      const test_support::ChildOutcome out = host.stop();
      EXPECT_NE(out.err.find("kept as " + copy.data.string() + "/journal.sqlite.damaged-"), std::string::npos)
          << out.err;
      std::printf("%s: rebuilt; the chat made before %s\n", c.name.c_str(), early.empty() ? "refused" : "listed");
    }
    EXPECT_FALSE(fs::exists(copy.data / "journal.sqlite.cut"));
    EXPECT_EQ(journal_number(copy.journal, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"),
              0);
    test_support::KillableHost third(copy.data, copy.socket);
    ASSERT_TRUE(third.ready());
    const test_support::ChildOutcome out = third.stop();
    EXPECT_EQ(out.err.find("cut short"), std::string::npos) << "rebuilt again: " << out.err;
  }
}

namespace {

// Two chats of short questions, a chat whose 100 KB question was deleted,
// its pages left free in the journal's middle, and a chat of a 45 KB
// question after them. Built once, by a host that stopped.
struct FreedPages {
  test_support::TempDir dir;
  fs::path data = dir.path / "data";
  std::vector<std::string> chats;
  bool ok = false;
};

std::string notes(const std::string& title, std::size_t size) {
  std::string input = "The notes of " + title + ":";
  while (input.size() < size) input += " a line of the notes, pasted as the user had them;";
  return input;
}

const FreedPages& freed_pages() {
  static FreedPages j;
  static const bool built = written_by_a_host(j.dir.path, j.data, [](Client& c) {
    for (int i = 0; i < 2; ++i) j.chats.push_back(c.chat("Short " + std::to_string(i), "A short question"));
    const std::string gone = c.chat("Deleted", notes("the deleted chat", 100'000));
    j.chats.push_back(c.chat("After", notes("the chat after", 45'000)));
    if (gone.empty() || c.call("thread.delete", {{"threadId", gone}})["type"] != "thread.delete") return false;
    return std::none_of(j.chats.begin(), j.chats.end(), [](const std::string& chat) { return chat.empty(); });
  });
  j.ok = built;
  return j;
}

// The pages below the journal's header count that no tree holds (its free
// pages), in order.
std::vector<std::int64_t> free_pages(const fs::path& journal) {
  const std::string list = journal_text(
      journal,
      "WITH RECURSIVE p(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM p WHERE n < (SELECT page_count FROM "
      "pragma_page_count)) SELECT group_concat(n, ' ') FROM (SELECT n FROM p WHERE n NOT IN (SELECT pageno FROM "
      "dbstat) ORDER BY n)");
  std::vector<std::int64_t> out;
  std::istringstream in(list);
  for (std::int64_t n = 0; in >> n;) out.push_back(n);
  return out;
}

// Whether the file holds anything but zeros from byte `from` to the end of
// the page holding it.
bool written_from(const fs::path& journal, std::int64_t page_size, std::int64_t from) {
  const std::string bytes = test_support::read_file(journal);
  const std::int64_t end = std::min<std::int64_t>((from / page_size + 1) * page_size, static_cast<std::int64_t>(bytes.size()));
  for (std::int64_t i = from; i < end; ++i)
    if (bytes[static_cast<std::size_t>(i)] != '\0') return true;
  return false;
}

}  // namespace

// The host's journal with free pages in its middle (a chat deleted) and a
// chat after them, cut inside one of those free pages (100 bytes into the
// 9th, 2,000 into the 22nd) where a start cannot rebuild it: a file system
// that refuses hard links, or a folder copied while its host wrote (a write
// in its log). Three 45 KB questions are asked and answered there: SQLite
// takes the free pages again for them, the page the cut fell inside too,
// writing each whole. The next start rebuilds the journal: the chat of the
// three questions reads as it did when they were answered, every other chat
// as a rebuild at the first start of the same cut file reads it, SQLite
// finds the file sound, and a third start rebuilds nothing.
TEST(CutJournal, QuestionsAnsweredAfterTheCutWasRecordedAreKeptByItsRebuild) {
  const FreedPages& built = freed_pages();
  ASSERT_TRUE(built.ok) << "the host did not write its chats";
  const fs::path written = built.data / "journal.sqlite";
  const std::int64_t page_size = journal_number(written, "PRAGMA page_size");
  const std::vector<std::int64_t> free = free_pages(written);
  ASSERT_GE(free.size(), 22u);
  ASSERT_GT(journal_number(written, "SELECT max(pageno) FROM dbstat"), free.back()) << "no data after the free pages";
  struct Case {
    std::string name;
    std::size_t free_page;  // of the free pages, counted from 1
    std::int64_t into;      // bytes into it
    bool copied_folder;     // else: links refused
  };
  const std::vector<Case> cases = {
      {"100 bytes into the 9th free page, links refused", 9, 100, false},
      {"100 bytes into the 9th free page, its folder copied while its host wrote", 9, 100, true},
      {"2,000 bytes into the 22nd free page, links refused", 22, 2000, false},
      {"2,000 bytes into the 22nd free page, its folder copied while its host wrote", 22, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t kept = (free[c.free_page - 1] - 1) * page_size + c.into;
    std::vector<json> at_first_start;
    {
      const JournalCopy first(written);
      fs::resize_file(first.journal, static_cast<std::uintmax_t>(kept));
      test_support::KillableHost host(first.data, first.socket);
      ASSERT_TRUE(host.ready());
      {
        Client client(first.socket);
        at_first_start = read_chats(client, built.chats);
      }
      EXPECT_NE(host.stop().err.find("kept as"), std::string::npos) << "not rebuilt at the first start";
    }
    const JournalCopy copy(written);
    std::string late;
    json answered;
    {
      std::unique_ptr<test_support::KillableHost> host;
      if (c.copied_folder) {
        {
          test_support::KillableHost writer(copy.data, copy.socket);
          ASSERT_TRUE(writer.ready());
          {
            Client client(copy.socket);
            EXPECT_FALSE(client.new_thread().empty());
          }
          writer.kill();
        }
        ASSERT_GT(fs::file_size(copy.data / "journal.sqlite-wal"), 0u);
        fs::resize_file(copy.journal, static_cast<std::uintmax_t>(kept));
        host = std::make_unique<test_support::KillableHost>(copy.data, copy.socket);
      } else {
        fs::resize_file(copy.journal, static_cast<std::uintmax_t>(kept));
        host = host_without_links(copy.data, copy.socket);
      }
      ASSERT_TRUE(host->ready());
      {
        Client client(copy.socket);
        late = client.chat("Late", notes("the first late question", 45'000));
        ASSERT_FALSE(late.empty()) << "the first question was not answered";
        for (int i = 2; i <= 3; ++i) {
          json answer;
          ASSERT_TRUE(client.turn(late, notes("late question " + std::to_string(i), 45'000), answer)) << answer.dump();
        }
        answered = client.call("thread.read", {{"threadId", late}});
        ASSERT_EQ(answered["type"], "thread.read") << answered.dump();
      }
      const test_support::ChildOutcome out = host->stop();
      EXPECT_NE(out.err.find("is not rebuilt at this start"), std::string::npos) << out.err;
    }
    ASSERT_TRUE(fs::exists(copy.data / "journal.sqlite.cut"));
    ASSERT_TRUE(written_from(copy.journal, page_size, kept)) << "the page the cut fell inside was not taken again";
    {
      test_support::KillableHost host(copy.data, copy.socket);
      ASSERT_TRUE(host.ready());
      {
        Client client(copy.socket);
        const json read = client.call("thread.read", {{"threadId", late}});
        EXPECT_TRUE(read["payload"]["messages"] == answered["payload"]["messages"])
            << "the questions answered after the cut read " << read.dump().size() << " bytes of "
            << answered.dump().size();
        const std::vector<json> chats = read_chats(client, built.chats);
        for (std::size_t i = 0; i < chats.size(); ++i)
          EXPECT_TRUE(chats[i] == at_first_start[i]) << "chat " << i << " reads " << chats[i].dump().size()
                                                     << " bytes, at a first start " << at_first_start[i].dump().size();
      }
      const test_support::ChildOutcome out = host.stop();
      EXPECT_NE(out.err.find("kept as " + copy.data.string() + "/journal.sqlite.damaged-"), std::string::npos)
          << out.err;
    }
    EXPECT_FALSE(fs::exists(copy.data / "journal.sqlite.cut"));
    EXPECT_EQ(journal_number(copy.journal, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"),
              0);
    test_support::KillableHost third(copy.data, copy.socket);
    ASSERT_TRUE(third.ready());
    const test_support::ChildOutcome out = third.stop();
    EXPECT_EQ(out.err.find("cut short"), std::string::npos) << "rebuilt again: " << out.err;
  }
}

// The host's journal of 45 KB questions, whole, beside a record whose byte
// falls 1, 16 and 100 bytes into the zeros that end a page holding data
// (the last pages of three overflow chains, as any journal has them): a
// record written so, and one a start with links refused wrote for the
// journal cut there, which was then put back whole from a backup. Whether
// the next start rebuilds it or not, every chat reads as it did, the record
// goes, and a third start rebuilds nothing.
TEST(CutJournal, ARecordWhoseByteFallsInTheZerosEndingAPageOfDataCostsNoMessage) {
  const LongQuestions& built = long_questions();
  ASSERT_TRUE(built.ok) << "the host did not write its chats";
  const fs::path written = built.data / "journal.sqlite";
  const std::int64_t page_size = journal_number(written, "PRAGMA page_size");
  const std::int64_t pages = header_pages(written);
  std::vector<json> whole;
  {
    const JournalCopy first(written);
    test_support::KillableHost host(first.data, first.socket);
    ASSERT_TRUE(host.ready());
    Client client(first.socket);
    whole = read_chats(client, built.chats);
  }
  // The last pages of overflow chains that end in more than 100 zeros, and
  // where their zeros begin: the first, one in the middle, the last.
  std::istringstream listed(journal_text(
      written, "SELECT group_concat(pageno, ' ') FROM (SELECT pageno FROM dbstat WHERE pagetype = 'overflow' "
               "ORDER BY pageno)"));
  std::vector<std::int64_t> overflow;
  for (std::int64_t p = 0; listed >> p;) overflow.push_back(p);
  const auto zero_ended = store_test::zero_ended_pages(test_support::read_file(written), page_size, overflow);
  ASSERT_GE(zero_ended.size(), 3u);
  const std::vector<std::pair<std::int64_t, std::int64_t>> at = {zero_ended.front(),
                                                                 zero_ended[zero_ended.size() / 2], zero_ended.back()};
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  for (const auto& [page, zeros] : at) {
    for (const std::int64_t into : {1, 16, 100}) {
      for (const bool crafted : {true, false}) {
        const std::int64_t byte = (page - 1) * page_size + zeros + into;
        SCOPED_TRACE("page " + n(page) + ", " + n(into) + " bytes into its zeros, " +
                     (crafted ? "a record written so" : "recorded for a cut, the journal put back whole"));
        const JournalCopy copy(written);
        if (crafted) {
          std::ofstream(copy.data / "journal.sqlite.cut")
              << "cut " + n(page_size) + " " + n(page - 1) + " " + n(pages) + " " + n(byte) + "\n";
        } else {
          fs::resize_file(copy.journal, static_cast<std::uintmax_t>(byte));
          {
            auto host = host_without_links(copy.data, copy.socket);
            ASSERT_TRUE(host->ready());
            {
              Client client(copy.socket);
              EXPECT_FALSE(client.new_thread().empty());
            }
            EXPECT_NE(host->stop().err.find("is not rebuilt at this start"), std::string::npos);
          }
          ASSERT_TRUE(fs::exists(copy.data / "journal.sqlite.cut"));
          fs::remove(copy.journal);
          fs::copy_file(written, copy.journal);
        }
        {
          test_support::KillableHost host(copy.data, copy.socket);
          ASSERT_TRUE(host.ready());
          {
            Client client(copy.socket);
            const std::vector<json> read = read_chats(client, built.chats);
            for (std::size_t i = 0; i < read.size(); ++i)
              EXPECT_TRUE(read[i] == whole[i]) << "chat " << i << " reads " << read[i].dump().size()
                                               << " bytes, in the whole journal " << whole[i].dump().size();
          }
          host.stop();
        }
        EXPECT_FALSE(fs::exists(copy.data / "journal.sqlite.cut"));
        test_support::KillableHost third(copy.data, copy.socket);
        ASSERT_TRUE(third.ready());
        const test_support::ChildOutcome out = third.stop();
        EXPECT_EQ(out.err.find("cut short"), std::string::npos) << "rebuilt again: " << out.err;
      }
    }
  }
}
