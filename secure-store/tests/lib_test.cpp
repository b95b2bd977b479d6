#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "journal_pages.hpp"
#include "store_impl.hpp"
#include "test_support.hpp"
#include "zero_ended_pages.hpp"

using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::StoreResult;
using store_test::RawDb;
using store_test::TempDir;
namespace detail = secure_store::detail;

namespace {

SecureStore open_store(const std::filesystem::path& dir) {
  auto s = SecureStore::open_in_data_dir(dir, store_test::test_key());
  if (!s) ADD_FAILURE() << "open failed: " << static_cast<int>(s.error());
  return std::move(*s);
}

std::string schema_dump(const std::filesystem::path& journal) {
  RawDb db(journal);
  std::string out;
  for (const auto& row : db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    for (const auto& col : row) out += col + "|";
    out += "\n";
  }
  return out;
}

const std::string kOtherKeyHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

secure_store::MasterKey other_key() { return std::move(*secure_store::MasterKey::from_hex(kOtherKeyHex)); }

// Every row of every table, in a stable order: what a refused open must
// leave exactly as it was.
std::string content_dump(const std::filesystem::path& journal) {
  RawDb db(journal);
  std::string out;
  for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    out += table[0] + ":\n";
    for (const auto& row : db.rows("SELECT * FROM \"" + table[0] + "\" ORDER BY 1, 2")) {
      for (const auto& col : row) out += col + "|";
      out += "\n";
    }
  }
  return out;
}

// What a migration changes: every schema entry, the columns of every table,
// and the journal mode.
std::string layout_dump(const std::filesystem::path& journal) {
  RawDb db(journal);
  std::string out = "journal_mode " + db.scalar("PRAGMA journal_mode") + "\n";
  for (const auto& entry : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    for (const auto& col : entry) out += col + "|";
    out += "\n";
    if (entry[0] != "table") continue;
    for (const auto& column : db.rows("PRAGMA table_info(\"" + entry[1] + "\")")) {
      out += "  ";
      for (const auto& col : column) out += col + "|";
      out += "\n";
    }
  }
  return out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `f` in a child process, as an unprivileged user when the tests run
// as root (root reads and writes whatever the modes say); its exit status.
int run_unprivileged(const std::filesystem::path& owned_tree, const std::function<int()>& f) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(owned_tree))
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return 200;
    if (::lchown(owned_tree.c_str(), kNobody, kNobody) != 0) return 200;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return 201;
  if (pid == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(202);
    ::_exit(f());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 203;
  return WEXITSTATUS(status);
}

// Runs `sql` on the store's own connection, under its mutex.
StoreResult<void> exec_in_store(SecureStore& store, const std::string& sql) {
  return detail::StoreAccess::impl(store)->locked([&](detail::Connection& c) { return c.exec(sql.c_str()); });
}

}  // namespace

TEST(StoreOpen, CreatesEveryTableWithItsExactColumns) {
  TempDir dir;
  auto store = open_store(dir.path());
  RawDb db(dir / "journal.sqlite");
  struct Table {
    const char* name;
    std::vector<std::string> definitions;
  };
  const std::vector<std::string> output_columns = {
      "id TEXT PRIMARY KEY", "thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE",
      "turn_id TEXT NOT NULL REFERENCES turns(id) ON DELETE CASCADE", "size_bytes INTEGER NOT NULL",
      "metadata_enc BLOB NOT NULL", "created_at TEXT NOT NULL"};
  const Table tables[] = {
      {"threads", {"id TEXT PRIMARY KEY", "created_at TEXT NOT NULL", "title_enc BLOB", "upstream_id_enc BLOB"}},
      {"turns",
       {"id TEXT PRIMARY KEY", "thread_id TEXT NOT NULL REFERENCES threads(id)", "created_at TEXT NOT NULL",
        "status TEXT NOT NULL", "upstream_id_enc BLOB", "upstream_thread_id_enc BLOB"}},
      {"thread_memory_contexts",
       {"thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE", "context_key_enc BLOB NOT NULL"}},
      {"events",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "turn_id TEXT NOT NULL REFERENCES turns(id)",
        "sequence INTEGER NOT NULL", "message_id TEXT NOT NULL", "type TEXT NOT NULL", "payload_enc BLOB NOT NULL",
        "created_at TEXT NOT NULL", "UNIQUE (turn_id, sequence)"}},
      {"recovery_changes",
       {"id TEXT PRIMARY KEY", "thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE",
        "turn_id TEXT NOT NULL", "revision INTEGER NOT NULL", "state TEXT NOT NULL", "created_at TEXT NOT NULL",
        "metadata_enc BLOB NOT NULL", "retained INTEGER NOT NULL DEFAULT 0"}},
      {"binary_outputs", output_columns},
      {"binary_output_receipts", output_columns},
      {"binary_output_chunks",
       {"output_id TEXT NOT NULL REFERENCES binary_outputs(id) ON DELETE CASCADE", "chunk_index INTEGER NOT NULL",
        "content_enc BLOB NOT NULL", "PRIMARY KEY(output_id,chunk_index)"}},
      {"pending_reverts",
       {"thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE", "intent_enc BLOB NOT NULL"}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    const std::string sql =
        db.scalar(std::string("SELECT sql FROM sqlite_master WHERE type='table' AND name='") + t.name + "'");
    // Each definition, in order, as a whole comma-separated item.
    std::size_t at = 0;
    for (const auto& def : t.definitions) {
      const auto found = sql.find(def, at);
      ASSERT_NE(found, std::string::npos) << def << " in " << sql;
      const char after = sql[found + def.size()];
      EXPECT_TRUE(after == ',' || after == '\n' || after == ')') << def;
      at = found + def.size();
    }
    std::size_t columns = 0;
    for (const auto& def : t.definitions)
      if (def.rfind("UNIQUE", 0) != 0 && def.rfind("PRIMARY KEY(", 0) != 0) ++columns;
    EXPECT_EQ(db.rows(std::string("PRAGMA table_info(") + t.name + ")").size(), columns);
  }
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name='binary_outputs_thread'"),
            "CREATE INDEX binary_outputs_thread ON binary_outputs(thread_id,turn_id)");
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name='binary_output_receipts_turn'"),
            "CREATE INDEX binary_output_receipts_turn ON binary_output_receipts(thread_id,turn_id)");
  EXPECT_EQ(db.scalar("SELECT tbl_name FROM sqlite_master WHERE type='trigger' AND name='recovery_keep_saved'"),
            "recovery_changes");
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
}

TEST(StoreOpen, ConnectionSettings) {
  TempDir dir;
  auto store = open_store(dir.path());
  auto* impl = detail::StoreAccess::impl(store);
  auto pragma = [&](const char* sql) {
    return impl->locked([&](detail::Connection& c) -> StoreResult<std::int64_t> {
      auto st = c.prepare(sql);
      if (!st) return st.error();
      return st->single_int64();
    });
  };
  EXPECT_EQ(*pragma("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*pragma("PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(*pragma("PRAGMA busy_timeout"), 5000);
  // Foreign keys hold: no turn for a missing thread, no event for a missing turn.
  auto turn = exec_in_store(store, "INSERT INTO turns (id, thread_id, created_at, status) VALUES ('u', 'nope', 'x', 'running')");
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), StoreError::Database);
  auto event = exec_in_store(
      store,
      "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) VALUES ('nope', 1, 'm', 't', x'00', 'x')");
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), StoreError::Database);
}

TEST(StoreOpen, OpeningAgainChangesNothing) {
  TempDir dir;
  { auto store = open_store(dir.path()); }
  const auto before = schema_dump(dir / "journal.sqlite");
  { auto store = open_store(dir.path()); }
  { auto store = open_store(dir.path()); }
  EXPECT_EQ(schema_dump(dir / "journal.sqlite"), before);
}

TEST(StoreOpen, CreatesMissingFolders) {
  TempDir dir;
  auto store = SecureStore::open_in_data_dir(dir / "a/b/c", store_test::test_key());
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a/b/c/journal.sqlite"));
}

TEST(StoreOpen, FailuresAreTyped) {
  TempDir dir;
  store_test::write_file(dir / "plain-file", "x");
  std::filesystem::create_directories(dir / "journal-is-a-folder");
  struct Case {
    const char* name;
    std::filesystem::path path;
    StoreError error;
  };
  // A regular file where a folder is expected stands in for an unwritable
  // place: the tests may run as root.
  const Case cases[] = {
      {"folder under a file", dir / "plain-file/sub/journal.sqlite", StoreError::Io},
      {"journal path is a folder", dir / "journal-is-a-folder", StoreError::Database},
      {"journal under a file", dir / "plain-file/journal.sqlite", StoreError::Io},
      {"nul byte", dir / std::string("bad\0name/journal.sqlite", 24), StoreError::Database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SecureStore::open(c.path, store_test::test_key());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "bad"));
}

TEST(StoreOpen, DataDirStartingWithFileIsAPathNotAUri) {
  TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // As a URI this would be a private in-memory database.
    auto s = SecureStore::open_in_data_dir("file:data?mode=memory", store_test::test_key());
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(exec_in_store(*s, "INSERT INTO threads (id, created_at) VALUES ('t', 'x')").has_value());
  }
  std::filesystem::current_path(old_cwd);
  const auto journal = dir / "file:data?mode=memory" / "journal.sqlite";
  ASSERT_TRUE(std::filesystem::is_regular_file(journal));
  RawDb db(journal);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM threads"), "1");
}

// A journal reached through a held folder's descriptor stays with that
// folder when the folder is moved away while the store is open: its
// companions are written, and removed at the close, in the moved folder,
// and nothing is made in a new folder that now bears the old name.
TEST(StoreOpen, AJournalReachedThroughItsFolderStaysWithTheFolder) {
  TempDir dir;
  const std::filesystem::path named = dir / "data";
  std::filesystem::create_directories(named);
  const int fd = ::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::filesystem::path through = "/proc/self/fd/" + std::to_string(fd);
  {
    auto s = SecureStore::open_in_data_dir(through, store_test::test_key());
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->insert_thread("before", std::nullopt, std::nullopt));
    std::filesystem::rename(named, dir / "moved");
    std::filesystem::create_directories(named);
    ASSERT_TRUE(s->insert_thread("after", std::nullopt, std::nullopt));
    EXPECT_TRUE(std::filesystem::exists(dir / "moved" / "journal.sqlite-wal"));
    // The new folder of the old name gets a WAL of its own that must stay.
    std::ofstream(named / "journal.sqlite-wal") << "another host's";
  }
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(dir / "moved" / "journal.sqlite-wal"));
  EXPECT_EQ(store_test::read_file(named / "journal.sqlite-wal"), "another host's");
  EXPECT_FALSE(std::filesystem::exists(named / "journal.sqlite"));
  RawDb db(dir / "moved" / "journal.sqlite");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM threads"), "2");
}

// Reading one thread must cost what the thread holds, not what the journal
// holds: the turns of a thread are found through an index, in new journals
// and in journals made before it existed.
TEST(StoreOpen, TurnsAreIndexedByThread) {
  TempDir dir;
  { auto store = open_store(dir.path()); }
  const auto journal = dir / "journal.sqlite";
  {
    RawDb db(journal);
    ASSERT_EQ(db.exec("DROP INDEX turns_thread"), "");
  }
  { auto store = open_store(dir.path()); }
  RawDb db(journal);
  std::vector<std::string> columns;
  for (const auto& row : db.rows("PRAGMA index_info(turns_thread)")) columns.push_back(row[2]);
  EXPECT_EQ(columns, (std::vector<std::string>{"thread_id", "created_at"}));
  // The events of one thread are reached through its turns, not by a scan.
  std::string plan;
  for (const auto& row : db.rows("EXPLAIN QUERY PLAN SELECT events.payload_enc FROM events JOIN turns ON turns.id = "
                                 "events.turn_id WHERE turns.thread_id = 't' ORDER BY turns.created_at, "
                                 "events.sequence"))
    plan += row.back() + "\n";
  EXPECT_NE(plan.find("turns_thread"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN events"), std::string::npos) << plan;
}

TEST(StoreOpen, NewFoldersAndJournalFilesArePrivate) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  {
    auto store = SecureStore::open_in_data_dir(dir / "a/b/data", store_test::test_key());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->insert_thread("t", "title", std::nullopt).has_value());
    for (const char* folder : {"a", "a/b", "a/b/data"}) EXPECT_EQ(mode_of(dir / folder), 0700u) << folder;
    // The log and the shared memory exist while the journal is open.
    for (const char* file : {"journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm"})
      EXPECT_EQ(mode_of(dir / "a/b/data" / file), 0600u) << file;
  }
  // A folder that exists keeps its mode; journal files made open to others
  // by an older host are closed to them.
  std::filesystem::create_directory(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0755), 0);
  store_test::write_file(dir / "shared/journal.sqlite", "");
  ASSERT_EQ(::chmod((dir / "shared/journal.sqlite").c_str(), 0644), 0);
  {
    auto store = SecureStore::open_in_data_dir(dir / "shared", store_test::test_key());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->insert_thread("t", "title", std::nullopt).has_value());
    EXPECT_EQ(mode_of(dir / "shared"), 0755u);
    for (const char* file : {"journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm"})
      EXPECT_EQ(mode_of(dir / "shared" / file), 0600u) << file;
  }
  ::umask(old_umask);
}

// A journal that SQLite can open only for reading would fail every write
// later; it is refused at once.
// A pipe, a folder or a link to one where the journal, its log or its
// shared memory belongs is no journal file: the open is refused before
// SQLite reads it as one, and the journal is there as it was once the
// thing is gone.
TEST(StoreOpen, JournalFilesThatAreNoFilesAreRefused) {
  TempDir dir;
  const auto data = dir / "data";
  {
    auto store = open_store(data);
    ASSERT_TRUE(store.insert_thread("t", "title", std::nullopt).has_value());
  }
  const auto journal = data / "journal.sqlite";
  const std::string before = content_dump(journal);
  const auto moved = dir / "journal.moved";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    for (const char* kind : {"pipe", "folder", "link to a pipe"}) {
      SCOPED_TRACE(std::string(suffix) + " " + kind);
      const std::filesystem::path at = journal.native() + suffix;
      if (*suffix == '\0') std::filesystem::rename(journal, moved);
      const std::string k = kind;
      if (k == "pipe") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else if (k == "folder") {
        std::filesystem::create_directory(at);
      } else {
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        std::filesystem::create_symlink(dir / "pipe", at);
      }
      auto s = SecureStore::open_in_data_dir(data, store_test::test_key());
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), StoreError::Database);
      std::filesystem::remove(at);
      std::filesystem::remove(dir / "pipe");
      if (*suffix == '\0') std::filesystem::rename(moved, journal);
    }
  }
  EXPECT_EQ(content_dump(journal), before);
  {
    auto again = SecureStore::open_in_data_dir(data, store_test::test_key());
    EXPECT_TRUE(again.has_value());
  }

  // A journal reached through a link has its log and shared memory beside
  // the file the link leads to, where SQLite opens them.
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::rename(journal, elsewhere / "kept.sqlite");
  std::filesystem::create_symlink(elsewhere / "kept.sqlite", journal);
  for (const char* suffix : {"-wal", "-shm"}) {
    for (const char* kind : {"pipe", "folder"}) {
      SCOPED_TRACE(std::string("beside the link's target: ") + suffix + " " + kind);
      const std::filesystem::path at = (elsewhere / "kept.sqlite").native() + suffix;
      if (std::string_view(kind) == "pipe") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else {
        std::filesystem::create_directory(at);
      }
      auto s = SecureStore::open_in_data_dir(data, store_test::test_key());
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), StoreError::Database);
      std::filesystem::remove(at);
    }
  }
  EXPECT_TRUE(std::filesystem::is_symlink(journal));
  EXPECT_EQ(content_dump(elsewhere / "kept.sqlite"), before);
  auto linked = SecureStore::open_in_data_dir(data, store_test::test_key());
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->list_threads()->size(), 1u);
}

TEST(StoreOpen, ReadOnlyJournalIsRefused) {
  TempDir dir;
  const auto data = dir / "data";
  {
    auto store = open_store(data);
    ASSERT_TRUE(store.insert_thread("t", "title", std::nullopt).has_value());
  }
  const auto journal = data / "journal.sqlite";
  ASSERT_EQ(::chmod(journal.c_str(), 0444), 0);
  const std::string before = content_dump(journal);
  const int status = run_unprivileged(dir.path(), [&] {
    auto s = SecureStore::open_in_data_dir(data, store_test::test_key());
    return s.has_value() ? 100 : static_cast<int>(s.error());
  });
  EXPECT_EQ(status, static_cast<int>(StoreError::Database));
  EXPECT_EQ(content_dump(journal), before);
}

// A journal whose schema holds code the store did not write (a trigger of
// another's, a view), or far more than the store's own, is not opened, with
// either key, and nothing of it changes; SQLite never runs or builds what it
// brings. Tables and indexes of another's are no code, and open.
TEST(StoreOpen, ASchemaTheStoreDidNotWriteIsNotOpened) {
  TempDir built;
  {
    auto store = open_store(built.path());
    ASSERT_TRUE(store.insert_thread("t", "A chat", std::nullopt).has_value());
  }
  std::string many_tables;
  for (int i = 0; i < 300; ++i) many_tables += "CREATE TABLE extra" + std::to_string(i) + " (x);";
  struct Case {
    std::string name;
    std::string sql;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a trigger on the chats", "CREATE TRIGGER t BEFORE INSERT ON threads BEGIN SELECT 1; END", false},
      {"a trigger on the key check", "CREATE TRIGGER k AFTER DELETE ON key_check BEGIN SELECT 1; END", false},
      {"a view", "CREATE VIEW v AS SELECT id FROM threads", false},
      {"the store's trigger with another body",
       "DROP TRIGGER recovery_keep_saved; CREATE TRIGGER recovery_keep_saved BEFORE DELETE ON recovery_changes "
       "BEGIN SELECT 1; END",
       false},
      {"300 tables more", many_tables, false},
      {"an entry longer than any statement of the store's",
       "CREATE TABLE wide (x TEXT DEFAULT '" + std::string(70'000, 'x') + "')", false},
      {"a table and an index of another's", "CREATE TABLE notes (x); CREATE INDEX notes_x ON notes (x)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(built / "journal.sqlite", journal);
    {
      RawDb db(journal);
      ASSERT_EQ(db.exec(c.sql), "");
    }
    const std::string before = store_test::read_file(journal);
    for (const bool right_key : {true, false}) {
      auto opened = SecureStore::open_in_data_dir(dir.path(), right_key ? store_test::test_key() : other_key());
      if (c.opens && right_key) {
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened->thread_title("t"), "A chat");
        continue;
      }
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.opens ? StoreError::InvalidKey : StoreError::Database);
      EXPECT_TRUE(store_test::read_file(journal) == before) << "a refused open changed the journal";
    }
  }
}

// The store writes no value longer than its longest (a few frames of the
// wire), and one a journal holds beyond it fails the read that meets it
// without being assembled; a value within it is written and read back.
TEST(StoreOpen, NoValueLongerThanTheStoreWritesIsWrittenOrRead) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store.insert_thread("t", "A chat", std::nullopt).has_value());
  ASSERT_TRUE(store.insert_turn("u", "t", std::nullopt).has_value());
  const std::string megabyte = R"({"text":")" + std::string(1 << 20, 'a') + R"("})";
  ASSERT_TRUE(store.append_event("u", "m1", "message.completed", megabyte).has_value());
  EXPECT_EQ((*store.events_for_turn("u"))[0].payload, megabyte);

  const std::string too_long(static_cast<std::size_t>(detail::kLongestStoredValue), 'a');
  auto appended = store.append_event("u", "m2", "message.completed", too_long);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), StoreError::Database);
  auto titled = store.set_thread_title("t", too_long);
  ASSERT_FALSE(titled.has_value());
  EXPECT_EQ(titled.error(), StoreError::Database);
  RawDb raw(dir / "journal.sqlite");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM events"), "1");

  // Written by another hand: every read that meets it fails.
  ASSERT_EQ(raw.exec("UPDATE threads SET title_enc = zeroblob(8 << 20)"), "");
  ASSERT_EQ(raw.exec("UPDATE events SET payload_enc = zeroblob(8 << 20)"), "");
  EXPECT_EQ(store.list_threads().error(), StoreError::Database);
  EXPECT_EQ(store.thread_title("t").error(), StoreError::Database);
  EXPECT_EQ(store.events_for_turn("u").error(), StoreError::Database);
  EXPECT_EQ(store.messages_for_thread("t").error(), StoreError::Database);
  EXPECT_EQ(store.search_messages("aaa", 10).error(), StoreError::Database);
}

// The key is checked against the journal before anything is sealed with it:
// a journal sealed under one key never takes a row under another.
TEST(StoreKeyCheck, AnotherKeyIsRefusedAndWritesNothing) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store.insert_thread("t", "secret title", std::nullopt).has_value());
    ASSERT_TRUE(store.insert_turn("u", "t", std::nullopt).has_value());
    ASSERT_TRUE(store.append_event("u", "m", "journal.user_message", R"({"text":"hi"})").has_value());
  }
  const std::string before = content_dump(journal);
  auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), StoreError::InvalidKey);
  EXPECT_EQ(content_dump(journal), before);

  auto right = open_store(dir.path());
  EXPECT_EQ(*right.thread_title("t"), "secret title");
}

// Journals from before the check: one sealed value already in the journal
// decides, wherever it is; the check is written only once it opened. A
// journal with nothing sealed yet takes the key it is first opened with.
TEST(StoreKeyCheck, JournalWithoutACheckIsVerifiedByWhatItHolds) {
  const std::string meta = "{}";
  const secure_store::ByteView meta_bytes = secure_store::as_bytes(meta);
  struct Case {
    const char* name;
    std::function<void(SecureStore&)> fill;
    bool sealed;  // whether the journal holds a sealed value
  };
  const Case cases[] = {
      {"nothing sealed", [](SecureStore& s) { ASSERT_TRUE(s.insert_thread("t", std::nullopt, std::nullopt)); }, false},
      {"title", [](SecureStore& s) { ASSERT_TRUE(s.insert_thread("t", "title", std::nullopt)); }, true},
      {"runtime thread id", [](SecureStore& s) { ASSERT_TRUE(s.insert_thread("t", std::nullopt, "rt")); }, true},
      {"memory context",
       [](SecureStore& s) {
         ASSERT_TRUE(s.insert_thread("t", std::nullopt, std::nullopt));
         ASSERT_TRUE(s.set_thread_memory_context("t", "ctx"));
       },
       true},
      {"runtime turn id",
       [](SecureStore& s) {
         ASSERT_TRUE(s.insert_thread("t", std::nullopt, std::nullopt));
         ASSERT_TRUE(s.insert_turn("u", "t", "rturn"));
       },
       true},
      {"event payload",
       [](SecureStore& s) {
         ASSERT_TRUE(s.insert_thread("t", std::nullopt, std::nullopt));
         ASSERT_TRUE(s.insert_turn("u", "t", std::nullopt));
         ASSERT_TRUE(s.append_event("u", "m", "turn.started", "{}"));
       },
       true},
      {"binary output",
       [](SecureStore& s) {
         ASSERT_TRUE(s.insert_thread("t", std::nullopt, std::nullopt));
         ASSERT_TRUE(s.insert_turn("u", "t", std::nullopt));
         ASSERT_TRUE(s.save_binary_output("t", "u", "out/a.txt", "text/plain", secure_store::as_bytes("data")));
       },
       true},
      {"recovery record",
       [&](SecureStore& s) {
         ASSERT_TRUE(s.insert_thread("t", std::nullopt, std::nullopt));
         ASSERT_TRUE(s.insert_recovery_change("0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5f6", "t", "u",
                                              secure_store::RecoveryState::Authorized, meta_bytes, false));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    {
      auto store = open_store(dir.path());
      c.fill(store);
    }
    {
      RawDb db(journal);
      ASSERT_EQ(db.exec("DROP TABLE key_check"), "");
    }
    if (c.sealed) {
      auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
      ASSERT_FALSE(wrong.has_value());
      EXPECT_EQ(wrong.error(), StoreError::InvalidKey);
      RawDb db(journal);
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'key_check'"), "0")
          << "nothing is made under a refused key";
    }
    { auto right = open_store(dir.path()); }
    RawDb db(journal);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM key_check"), "1");
    // From now on the check alone refuses another key.
    auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), StoreError::InvalidKey);
  }
}

// One damaged value does not lock the owner out of an older journal: any
// sealed value that opens proves the key, and a wrong key opens none.
TEST(StoreKeyCheck, OneDamagedValueDoesNotRefuseTheRightKey) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store.insert_thread("t", "title", std::nullopt).has_value());
    ASSERT_TRUE(store.insert_turn("u", "t", std::nullopt).has_value());
    ASSERT_TRUE(store.append_event("u", "m", "turn.started", "{}").has_value());
  }
  {
    RawDb db(journal);
    ASSERT_EQ(db.exec("DROP TABLE key_check; UPDATE threads SET title_enc = randomblob(40)"), "");
  }
  auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), StoreError::InvalidKey);
  auto right = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(right->events_for_turn("u")->size(), 1u);
}

// Flips one byte in the middle of a stored value, as a bad sector or a
// stray write would.
static void damage_one_byte(RawDb& db, const std::string& table, const std::string& column, const std::string& where) {
  std::string hex = db.scalar("SELECT hex(" + column + ") FROM " + table + " WHERE " + where);
  ASSERT_GE(hex.size(), 4u) << table << "." << column;
  const std::size_t i = hex.size() / 4 * 2;
  hex[i] = hex[i] == '0' ? '1' : '0';
  ASSERT_EQ(db.exec("UPDATE " + table + " SET " + column + " = X'" + hex + "' WHERE " + where), "");
}

// One damaged value does not lock the owner out, with or without the check:
// any sampled value that opens proves the key, a wrong key opens none, and
// a damaged check is sealed again once the key is proved.
TEST(StoreKeyCheck, DamagedValuesDoNotRefuseTheRightKey) {
  struct Case {
    const char* name;
    const char* damage;  // SQL run on the journal after the first open
    bool damage_check;   // flip a byte of the check value
    bool damage_first_payload;
    bool right_opens;
  };
  const Case cases[] = {
      {"damaged check", "", true, false, true},
      {"damaged check and first payload", "", true, true, true},
      {"no check, damaged first payload", "DROP TABLE key_check", false, true, true},
      {"damaged check, nothing else opens", "UPDATE events SET payload_enc = randomblob(60)", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    {
      auto store = open_store(dir.path());
      ASSERT_TRUE(store.insert_thread("t", std::nullopt, std::nullopt).has_value());
      ASSERT_TRUE(store.insert_turn("u", "t", std::nullopt).has_value());
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(store.append_event("u", "m" + std::to_string(i), "turn.started", "{}").has_value());
    }
    std::string check_before;
    {
      RawDb db(journal);
      if (c.damage_check) damage_one_byte(db, "key_check", "check_enc", "id = 1");
      if (c.damage_first_payload) damage_one_byte(db, "events", "payload_enc", "id = (SELECT MIN(id) FROM events)");
      ASSERT_EQ(db.exec(c.damage), "");
      check_before = db.scalar("SELECT hex(check_enc) FROM key_check");
    }
    const auto rows = [&] { return layout_dump(journal) + content_dump(journal); };
    const std::string before = rows();
    auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), StoreError::InvalidKey);
    EXPECT_EQ(rows(), before) << "a refused key writes nothing";

    {
      auto right = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      EXPECT_EQ(right.has_value(), c.right_opens);
      if (!right) {
        EXPECT_EQ(right.error(), StoreError::InvalidKey);
        EXPECT_EQ(rows(), before);
        continue;
      }
      EXPECT_EQ(right->events_for_turn("u").has_value(), !c.damage_first_payload);
    }

    RawDb db(journal);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM key_check"), "1");
    EXPECT_NE(db.scalar("SELECT hex(check_enc) FROM key_check"), check_before) << "the check is sealed again";
    // With every other value gone, the check alone proves the key.
    ASSERT_EQ(db.exec("UPDATE events SET payload_enc = randomblob(60)"), "");
    EXPECT_TRUE(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value());
    auto still_wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(still_wrong.has_value());
    EXPECT_EQ(still_wrong.error(), StoreError::InvalidKey);
  }
}

namespace {

// The columns sealed under the key, in every table of the current layout.
struct SealedColumn {
  const char* table;
  const char* column;
};
constexpr SealedColumn kSealedColumns[] = {
    {"events", "payload_enc"},
    {"threads", "title_enc"},
    {"threads", "upstream_id_enc"},
    {"turns", "upstream_id_enc"},
    {"turns", "upstream_thread_id_enc"},
    {"thread_memory_contexts", "context_key_enc"},
    {"pending_reverts", "intent_enc"},
    {"binary_outputs", "metadata_enc"},
    {"binary_output_receipts", "metadata_enc"},
    {"binary_output_chunks", "content_enc"},
    {"recovery_changes", "metadata_enc"},
};

// Overwrites the first `rows` values of a column in row order, or all of
// them, as a damaged page does to the rows stored side by side on it.
void damage_first(RawDb& db, const std::string& table, const std::string& column, std::optional<int> rows) {
  const std::string limit = rows ? std::to_string(*rows) : "-1";
  ASSERT_EQ(db.exec("UPDATE " + table + " SET " + column + " = randomblob(length(" + column + ")) WHERE rowid IN " +
                    "(SELECT rowid FROM " + table + " WHERE " + column + " IS NOT NULL ORDER BY rowid LIMIT " + limit +
                    ")"),
            "")
      << table << "." << column;
}

// Twelve rows in each sealed column, every value sealed under the test key.
void fill_every_sealed_column(SecureStore& s, const std::filesystem::path& journal) {
  using secure_store::as_bytes;
  constexpr int kRows = 12;
  for (int i = 0; i < kRows; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    const std::string thread = "t" + n;
    const std::string turn = "u" + n;
    ASSERT_TRUE(s.insert_thread(thread, "title " + n, "rt" + n).has_value());
    ASSERT_TRUE(s.set_thread_memory_context(thread, "ctx" + n).has_value());
    ASSERT_TRUE(s.insert_turn(turn, thread, std::nullopt).has_value());
    ASSERT_TRUE(s.set_turn_upstream_mapping(turn, "rt" + n, "ru" + n).has_value());
    ASSERT_TRUE(s.append_event(turn, "m" + n, "turn.started", "{}").has_value());
    const std::string kept_text = "kept " + n;
    const std::string fetched_text = "fetched " + n;
    auto kept = s.save_binary_output(thread, turn, "out/kept.txt", "text/plain", as_bytes(kept_text));
    auto fetched = s.save_binary_output(thread, turn, "out/fetched.txt", "text/plain", as_bytes(fetched_text));
    ASSERT_TRUE(kept.has_value() && fetched.has_value());
    ASSERT_TRUE(*s.acknowledge_binary_output(thread, turn, fetched->id, fetched->sha256));
    ASSERT_TRUE(s.insert_recovery_change("0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5" + n, thread, turn,
                                         secure_store::RecoveryState::Authorized, as_bytes(std::string_view("{}")),
                                         false)
                    .has_value());
  }
  RawDb db(journal);
  for (int i = 0; i < kRows; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_EQ(db.exec("INSERT INTO pending_reverts VALUES ('t" + n + "', x'" +
                      store_test::sealed_hex(R"({"generation":"g)" + n + R"("})") + "')"),
              "");
  }
  for (const auto& [table, column] : kSealedColumns)
    ASSERT_EQ(db.scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " IS NOT NULL"),
              std::to_string(kRows))
        << table << "." << column;
}

// A journal as hosts wrote it before the key check, the index on a thread's
// turns and the runtime thread of a turn: its only sealed values are the
// payloads of `events` events, the first `damaged` of them damaged.
void write_older_journal(const std::filesystem::path& journal, int events, int damaged, bool wal) {
  RawDb db(journal);
  std::string script = std::string(wal ? "PRAGMA journal_mode = WAL;" : "") + store_test::kOlderLayoutTables + R"sql(
CREATE TABLE recovery_changes (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL REFERENCES turns(id), revision INTEGER NOT NULL, state TEXT NOT NULL,
    created_at TEXT NOT NULL, metadata_enc BLOB NOT NULL, retained INTEGER NOT NULL DEFAULT 0);
BEGIN;
INSERT INTO threads VALUES ('t', '2024-01-01T00:00:00Z', NULL, NULL);
INSERT INTO turns VALUES ('u', 't', '2024-01-01T00:00:01Z', 'completed', NULL);
)sql";
  for (int i = 1; i <= events; ++i) {
    const std::string payload = R"({"text":"event )" + std::to_string(i) + R"("})";
    script += "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) VALUES ('u', " +
              std::to_string(i) + ", 'm" + std::to_string(i) + "', 'message.delta', x'" +
              store_test::sealed_hex(payload) + "', '2024-01-01T00:00:02Z');\n";
  }
  script += "COMMIT;";
  ASSERT_EQ(db.exec(script), "");
  damage_first(db, "events", "payload_enc", damaged);
}

}  // namespace

// Damage comes in runs: the first rows of a column sit side by side, often
// on one page, and a damaged page takes them all. Any value further on still
// proves the key, wherever it is, also in journals without the check; a
// wrong key opens none and is refused before anything is written, older
// journals not migrated either.
TEST(StoreKeyCheck, ValuesPastDamagedFirstRowsProveTheKey) {
  static constexpr int kDamagedRows = 8;
  TempDir sample;
  {
    auto store = open_store(sample.path());
    fill_every_sealed_column(store, sample / "journal.sqlite");
  }
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& journal)> make;
    bool older;  // a journal of the layout before the check
    bool right_opens;
  };
  // With the check damaged: the first rows of every sealed column damaged
  // too (no `survivor`), then each column alone holding intact values past
  // its first rows (the column named), then none at all (no column named).
  const auto current = [&](std::optional<std::string> survivor) {
    return [&sample, survivor](const std::filesystem::path& journal) {
      std::filesystem::copy_file(sample / "journal.sqlite", journal);
      RawDb db(journal);
      damage_one_byte(db, "key_check", "check_enc", "id = 1");
      for (const auto& [table, column] : kSealedColumns) {
        const std::string name = std::string(table) + "." + column;
        const bool survives = !survivor || *survivor == name;
        damage_first(db, table, column, survives ? std::optional<int>(kDamagedRows) : std::nullopt);
      }
    };
  };
  std::vector<Case> cases = {
      {"damaged check, first rows of every sealed column damaged", current(std::nullopt), false, true},
      {"damaged check, every sealed value damaged", current("no column"), false, false},
  };
  for (const auto& [table, column] : kSealedColumns) {
    const std::string name = std::string(table) + "." + column;
    cases.push_back({"damaged check, only " + name + " past its first rows", current(name), false, true});
  }
  cases.push_back({"older layout, first events damaged",
                   [](const auto& journal) { write_older_journal(journal, 12, kDamagedRows, true); }, true, true});
  cases.push_back({"older layout without write-ahead log, first events damaged",
                   [](const auto& journal) { write_older_journal(journal, 12, kDamagedRows, false); }, true, true});
  // Past what is tried whole, the rows tried are spread over the table.
  cases.push_back({"older layout, all but the last 40 of 1000 events damaged",
                   [](const auto& journal) { write_older_journal(journal, 1000, 960, true); }, true, true});
  cases.push_back({"older layout, every event damaged",
                   [](const auto& journal) { write_older_journal(journal, 12, 12, true); }, true, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    c.make(journal);
    if (HasFatalFailure()) return;
    const std::string layout = layout_dump(journal);
    const std::string rows = content_dump(journal);

    auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), StoreError::InvalidKey);
    EXPECT_EQ(layout_dump(journal), layout) << "a refused key migrates nothing";
    EXPECT_EQ(content_dump(journal), rows) << "a refused key writes nothing";

    {
      auto right = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      EXPECT_EQ(right.has_value(), c.right_opens);
      if (right.has_value() != c.right_opens) continue;
      if (!right) {
        EXPECT_EQ(right.error(), StoreError::InvalidKey);
        EXPECT_EQ(layout_dump(journal), layout);
        EXPECT_EQ(content_dump(journal), rows);
        continue;
      }
    }
    RawDb db(journal);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM key_check"), "1");
    if (c.older) {
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pragma_table_info('turns') WHERE name = 'upstream_thread_id_enc'"), "1");
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'turns_thread'"), "1");
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pragma_foreign_key_list('recovery_changes') WHERE \"table\" = 'turns'"),
                "0");
      EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
    }
    // The check sealed now proves the key by itself from here on.
    EXPECT_TRUE(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value());
    auto still_wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(still_wrong.has_value());
    EXPECT_EQ(still_wrong.error(), StoreError::InvalidKey);
  }
}

// Between the proof and the check another opener may make the journal its
// own: the check is written only when the key is proved again on what the
// journal holds by then, and is left alone when it opens already.
TEST(StoreKeyCheck, AJournalWrittenSinceTheProofIsProvedAgain) {
  struct Case {
    const char* name;
    bool other_writes;  // another opener seals a title and its check between the proof and the check
    bool same_key;
    std::optional<StoreError> error;
  };
  const Case cases[] = {
      {"nothing written in between", false, true, std::nullopt},
      {"written under the same key", true, true, std::nullopt},
      {"written under another key", true, false, StoreError::InvalidKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    { auto made = open_store(dir.path()); }
    {
      RawDb db(journal);
      ASSERT_EQ(db.exec("DROP TABLE key_check"), "");
    }
    detail::Key key{};
    const auto master = store_test::test_key();
    std::copy(master.bytes().begin(), master.bytes().end(), key.begin());
    auto connection = detail::Connection::open(journal);
    ASSERT_TRUE(connection.has_value());
    auto proof = detail::prove_key(*connection, key);
    ASSERT_TRUE(proof.has_value());
    EXPECT_FALSE(proof->check_opened);
    if (c.other_writes) {
      auto other = SecureStore::open_in_data_dir(dir.path(), c.same_key ? store_test::test_key() : other_key());
      ASSERT_TRUE(other.has_value());
      ASSERT_TRUE(other->insert_thread("t", "title", std::nullopt).has_value());
    } else {
      ASSERT_TRUE(connection->exec("CREATE TABLE key_check (id INTEGER PRIMARY KEY CHECK (id = 1), "
                                   "check_enc BLOB NOT NULL)"));
    }
    RawDb db(journal);
    const std::string check_before = db.scalar("SELECT hex(check_enc) FROM key_check");
    auto recorded = detail::record_key_check(*connection, key, *proof);
    EXPECT_EQ(recorded.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(recorded.error(), *c.error);
    }
    if (c.other_writes) {
      EXPECT_EQ(db.scalar("SELECT hex(check_enc) FROM key_check"), check_before) << "the other opener's check stands";
    } else {
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM key_check"), "1");
    }
    EXPECT_EQ(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value(), c.same_key);
  }
}

namespace {

// A journal the store wrote, built once for the suite by `Content::build`
// in a folder of its own; each case damages a copy.
template <class Content>
class BuiltJournal : public Content {
 public:
  static const BuiltJournal& get() {
    static const BuiltJournal journal;
    return journal;
  }

  std::filesystem::path journal() const { return dir_ / "journal.sqlite"; }
  bool ok() const { return ok_; }

 private:
  BuiltJournal() { ok_ = Content::build(dir_.path()); }

  TempDir dir_;
  bool ok_ = false;
};

// A journal as a long-used host writes it, through the store's own calls:
// 20 threads with titles, runtime ids and memory contexts, 200 turns with
// runtime ids, 20,000 events (a user message opening each turn, then
// streamed deltas), binary outputs (one over three chunks) with receipts,
// recovery records and a pending revert. Built once for the suite; each
// case damages a copy.
struct HostJournalContent {
  static constexpr int kThreads = 20;
  static constexpr int kTurnsPerThread = 10;
  static constexpr int kEventsPerTurn = 100;
  static constexpr int kEvents = kThreads * kTurnsPerThread * kEventsPerTurn;

  static bool build(const std::filesystem::path& dir) {
    using secure_store::as_bytes;
    auto store = SecureStore::open_in_data_dir(dir, store_test::test_key());
    if (!store) return false;
    // Each write durable on its own would make the suite slow, and tells
    // this fixture nothing.
    if (!exec_in_store(*store, "PRAGMA synchronous = OFF")) return false;
    const std::string delta =
        R"({"itemId":"item-1","delta":"A short piece of streamed assistant text, about the size of a typical delta."})";
    for (int t = 0; t < kThreads; ++t) {
      const std::string thread = "thread-" + std::to_string(t);
      if (!store->insert_thread(thread, "A thread about item " + std::to_string(t), "rt-" + std::to_string(t)) ||
          !store->set_thread_memory_context(thread, "memory-" + std::to_string(t)))
        return false;
      for (int u = 0; u < kTurnsPerThread; ++u) {
        const std::string turn = thread + "-turn-" + std::to_string(u);
        if (!store->insert_turn(turn, thread, std::nullopt) ||
            !store->set_turn_upstream_mapping(turn, "rt-" + std::to_string(t), "ru-" + turn) ||
            !store->append_event(turn, "m-" + turn, "journal.user_message", R"({"text":"please look at item 1"})"))
          return false;
        for (int e = 1; e < kEventsPerTurn; ++e)
          if (!store->append_event(turn, "m-" + turn + "-" + std::to_string(e), "message.delta", delta)) return false;
      }
      const std::string turn = thread + "-turn-0";
      const std::string content = t == 0 ? std::string(600'000, 'x') : "output of " + thread;
      auto output = store->save_binary_output(thread, turn, "out/result.txt", "text/plain", as_bytes(content));
      if (!output || !store->acknowledge_binary_output(thread, turn, output->id, output->sha256)) return false;
      auto kept = store->save_binary_output(thread, turn, "out/kept.txt", "text/plain", as_bytes(content));
      if (!kept) return false;
      char id[48];
      std::snprintf(id, sizeof id, "0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5%02d", t);
      if (!store->insert_recovery_change(id, thread, turn, secure_store::RecoveryState::Authorized,
                                         as_bytes(std::string_view(R"({"path":"a.txt"})")), false))
        return false;
    }
    const secure_store::PendingRevert revert{"thread-1", "m-thread-1-turn-3", "thread-1-turn-3", "rt-1",
                                             "ru-thread-1-turn-3", {}, "session-1", "generation-1"};
    return store->begin_pending_revert(revert).has_value();
  }
};
using HostJournal = BuiltJournal<HostJournalContent>;

// Every sealed value of the journal rewritten with random bytes of its own
// length, the check's too, except the events `keep` names (an SQL condition
// on the events table).
void damage_all_but_events(RawDb& db, const std::string& keep) {
  ASSERT_EQ(db.exec("PRAGMA synchronous = OFF; BEGIN"), "");
  ASSERT_EQ(db.exec("UPDATE key_check SET check_enc = randomblob(length(check_enc))"), "");
  for (const auto& [table, column] : kSealedColumns) {
    const std::string c = column;
    const std::string spared = std::string(table) == "events" ? " AND NOT (" + keep + ")" : "";
    ASSERT_EQ(db.exec("UPDATE " + std::string(table) + " SET " + c + " = randomblob(length(" + c + ")) WHERE " + c +
                      " IS NOT NULL" + spared),
              "")
        << table << "." << column;
  }
  ASSERT_EQ(db.exec("COMMIT"), "");
}

std::int64_t page_size_of(RawDb& db) { return std::stoll(db.scalar("PRAGMA page_size")); }

// A page of a table's tree below its root, as `dbstat` names it: its path
// from the root orders the pages depth first, so leaves come in rowid order.
struct TreePage {
  std::int64_t page;
  std::string path;
  bool leaf;
};

std::vector<TreePage> tree_of(RawDb& db, const std::string& table) {
  std::vector<TreePage> out;
  for (const auto& row : db.rows("SELECT pageno, path, pagetype FROM dbstat WHERE name = '" + table +
                                 "' AND pagetype != 'overflow' AND path != '/' ORDER BY path"))
    out.push_back({std::stoll(row[0]), row[1], row[2] == "leaf"});
  return out;
}

// The varint SQLite wrote at byte `p` of what `byte` reads, `p` moved past it.
template <class Byte>
std::uint64_t sqlite_varint(const Byte& byte, std::size_t& p) {
  std::uint64_t v = 0;
  for (int k = 0; k < 9; ++k) {
    const std::uint8_t b = byte(p++);
    if (k == 8) return v << 8 | b;
    v = v << 7 | (b & 0x7f);
    if ((b & 0x80) == 0) break;
  }
  return v;
}

// The rowids on a table's leaf page, read from the file as SQLite laid it
// out: the cell pointers after the page header, each cell starting with its
// payload size and its rowid as varints.
std::vector<std::int64_t> leaf_rowids(const std::string& file, std::int64_t page_size, std::int64_t page) {
  const std::size_t base = static_cast<std::size_t>((page - 1) * page_size);
  const std::size_t header = base + (page == 1 ? 100 : 0);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(file.at(i)); };
  std::vector<std::int64_t> out;
  if (byte(header) != 0x0d) return out;
  const int cells = byte(header + 3) << 8 | byte(header + 4);
  for (int i = 0; i < cells; ++i) {
    std::size_t p = base + (byte(header + 8 + 2 * i) << 8 | byte(header + 9 + 2 * i));
    const auto varint = [&] { return sqlite_varint(byte, p); };
    varint();
    out.push_back(static_cast<std::int64_t>(varint()));
  }
  return out;
}

// Writes zeros over whole pages of the file, as a lost or wiped block does.
void zero_pages(const std::filesystem::path& file, std::int64_t page_size, const std::vector<std::int64_t>& pages) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open());
  const std::string zeros(static_cast<std::size_t>(page_size), '\0');
  for (const std::int64_t page : pages) {
    f.seekp((page - 1) * page_size);
    f.write(zeros.data(), page_size);
  }
  f.flush();
  ASSERT_TRUE(f.good());
}

// The journal's bytes and those of its write-ahead log, if any: a refused
// key leaves every one of them as it was.
std::string file_bytes(const std::filesystem::path& journal) {
  std::string out = store_test::read_file(journal);
  const std::filesystem::path wal = journal.string() + "-wal";
  if (std::filesystem::exists(wal)) out += "\n-wal:" + store_test::read_file(wal);
  return out;
}

}  // namespace

// A key is refused only when no sealed value opens: one intact run of values
// anywhere, or a few intact values scattered through the journal, prove the
// right key, and parts of the file that cannot be read (a zeroed check page,
// zeroed pages of events) are gone past. A wrong key opens none of what can
// be read and is refused without a byte of the journal changed; when nothing
// at all can be read no key is taken.
TEST(StoreKeyCheck, AnyIntactValueProvesTheKeyPastDamagedAndUnreadablePages) {
  const HostJournal& host = HostJournal::get();
  ASSERT_TRUE(host.ok());
  constexpr int kN = HostJournal::kEvents;
  constexpr int kBlock = kN / 100;
  {
    RawDb db(host.journal());
    ASSERT_EQ(db.scalar("SELECT min(rowid) || '-' || max(rowid) || '-' || count(*) FROM events"),
              "1-" + std::to_string(kN) + "-" + std::to_string(kN));
    ASSERT_EQ(db.scalar("SELECT count(*) FROM binary_output_chunks"), std::to_string(3 + 19));
    ASSERT_EQ(db.scalar("SELECT count(*) FROM pending_reverts"), "1");
  }
  const auto block = [](int first) {
    return "rowid BETWEEN " + std::to_string(first) + " AND " + std::to_string(first + kBlock - 1);
  };
  // 0.1 % of the events, at places a fixed seed picks.
  const std::string scattered = [] {
    std::mt19937 pick(70);
    std::set<int> rows;
    while (rows.size() < static_cast<std::size_t>(kN / 1000)) rows.insert(1 + static_cast<int>(pick() % kN));
    std::string in;
    for (int r : rows) in += (in.empty() ? "" : ",") + std::to_string(r);
    return "rowid IN (" + in + ")";
  }();

  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& journal)> damage;
    std::optional<StoreError> right;  // none: the right key opens
    StoreError wrong = StoreError::InvalidKey;
  };
  const auto values = [](std::string keep) {
    return [keep](const std::filesystem::path& journal) {
      RawDb db(journal);
      damage_all_but_events(db, keep);
    };
  };
  // Zeroes, with the store closed, the pages of the events' tree that `pick`
  // names, after damaging every value but those on the leaves it keeps.
  using Pages = std::vector<std::int64_t>;
  struct Zeroing {
    Pages zero;
    Pages keep;
  };
  // The rowids each leaf holds, leaf by leaf in rowid order.
  using LeafRows = std::vector<std::vector<std::int64_t>>;
  using Pick = std::function<Zeroing(const std::vector<TreePage>& tree, const Pages& leaves, const LeafRows& rows)>;
  const auto zeroed = [](Pick pick) {
    return [pick](const std::filesystem::path& journal) {
      std::int64_t page_size = 0;
      Zeroing z;
      {
        RawDb db(journal);
        page_size = page_size_of(db);
        const std::vector<TreePage> tree = tree_of(db, "events");
        Pages leaves;
        for (const TreePage& p : tree)
          if (p.leaf) leaves.push_back(p.page);
        ASSERT_GT(leaves.size(), 100u);
        const std::string file = store_test::read_file(journal);
        LeafRows rows;
        for (const std::int64_t leaf : leaves) rows.push_back(leaf_rowids(file, page_size, leaf));
        z = pick(tree, leaves, rows);
        std::string kept = "0";
        for (std::int64_t leaf : z.keep)
          for (std::int64_t rowid : leaf_rowids(file, page_size, leaf)) kept += " OR rowid = " + std::to_string(rowid);
        ASSERT_NE(kept, "0");
        damage_all_but_events(db, kept);
      }
      ASSERT_FALSE(z.zero.empty());
      zero_pages(journal, page_size, z.zero);
    };
  };
  const auto check_page = [](const std::filesystem::path& journal) {
    std::int64_t page_size = 0;
    std::int64_t root = 0;
    {
      RawDb db(journal);
      page_size = page_size_of(db);
      root = std::stoll(db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'key_check'"));
    }
    zero_pages(journal, page_size, {root});
  };

  std::vector<Case> cases = {
      {"1 % of the events intact at the start, every other value damaged", values(block(1)), std::nullopt},
      {"1 % of the events intact in the middle, every other value damaged", values(block(kN / 2 - kBlock / 2)),
       std::nullopt},
      {"1 % of the events intact at the end, every other value damaged", values(block(kN - kBlock + 1)), std::nullopt},
      {"99.9 % of the events damaged at random, every other value damaged", values(scattered), std::nullopt},
      {"every value damaged", values("0"), StoreError::InvalidKey},
      {"the check's page zeroed, every value intact", check_page, std::nullopt},
      {"the check's page zeroed, every value damaged",
       [&](const std::filesystem::path& journal) {
         values("0")(journal);
         check_page(journal);
       },
       StoreError::InvalidKey},
      // The first leaf's values damaged, the second leaf zeroed.
      {"an events page zeroed past damaged first rows, every other value intact",
       [](const std::filesystem::path& journal) {
         std::int64_t page_size = 0;
         Pages leaves;
         {
           RawDb db(journal);
           page_size = page_size_of(db);
           for (const TreePage& p : tree_of(db, "events"))
             if (p.leaf) leaves.push_back(p.page);
           const auto first = leaf_rowids(store_test::read_file(journal), page_size, leaves.at(0));
           ASSERT_GE(first.size(), 2u);
           ASSERT_EQ(db.exec("UPDATE key_check SET check_enc = randomblob(length(check_enc))"), "");
           ASSERT_EQ(db.exec("UPDATE events SET payload_enc = randomblob(length(payload_enc)) WHERE rowid <= " +
                             std::to_string(first.back())),
                     "");
         }
         zero_pages(journal, page_size, {leaves.at(1)});
       },
       std::nullopt},
      {"an events page zeroed past damaged first rows, only the page after it intact",
       zeroed([](const auto&, const Pages& leaves, const auto&) {
         return Zeroing{{leaves.at(1)}, {leaves.at(2)}};
       }),
       std::nullopt},
      {"every other events page zeroed, only the last page intact",
       zeroed([](const auto&, const Pages& leaves, const auto&) {
         Zeroing z{{}, {leaves.back()}};
         for (std::size_t i = 0; i + 1 < leaves.size(); i += 2) z.zero.push_back(leaves[i]);
         return z;
       }),
       std::nullopt},
      {"an events page above hundreds of leaves zeroed, only the leaf after them intact",
       zeroed([](const std::vector<TreePage>& tree, const Pages&, const auto&) {
         // The first page above leaves, and the first leaf not below it.
         const auto above = std::find_if(tree.begin(), tree.end(), [](const TreePage& p) { return !p.leaf; });
         Zeroing z;
         if (above == tree.end()) return z;
         z.zero.push_back(above->page);
         for (auto p = above; p != tree.end(); ++p) {
           if (p->leaf && p->path.rfind(above->path, 0) != 0) {
             z.keep.push_back(p->page);
             break;
           }
         }
         return z;
       }),
       std::nullopt},
  };
  // One readable leaf between two unreadable runs: the leaves before rowid
  // 2^k zeroed, the next one kept, the leaves after it up to rowid
  // 2^(k+1) - 1 zeroed, every value elsewhere damaged. The runs fall where
  // steps that double from a failed read land, and no such step starts a
  // read on the kept leaf.
  for (const int k : {9, 10, 11, 13}) {
    cases.push_back({"a leaf kept between the unreadable runs before and after rowid " + std::to_string(1 << k),
                     zeroed([k](const auto&, const Pages& leaves, const LeafRows& rows) {
                       const std::int64_t from = std::int64_t{1} << k;
                       Zeroing z;
                       std::size_t i = 0;
                       for (; i < leaves.size() && !rows[i].empty() && rows[i].front() < from; ++i)
                         z.zero.push_back(leaves[i]);
                       if (i < leaves.size()) z.keep.push_back(leaves[i++]);
                       for (; i < leaves.size() && !rows[i].empty() && rows[i].front() < 2 * from; ++i)
                         z.zero.push_back(leaves[i]);
                       return z;
                     }),
                     std::nullopt});
  }
  cases.push_back(
      {"the pages holding every sealed value and the check zeroed",
       [](const std::filesystem::path& journal) {
         std::int64_t page_size = 0;
         Pages pages;
         {
           RawDb db(journal);
           page_size = page_size_of(db);
           for (const auto& row : db.rows("SELECT pageno FROM dbstat WHERE name IN ('threads', 'turns', "
                                          "'thread_memory_contexts', 'events', 'pending_reverts', 'binary_outputs', "
                                          "'binary_output_receipts', 'binary_output_chunks', 'recovery_changes', "
                                          "'key_check') AND pagetype != 'overflow'"))
             pages.push_back(std::stoll(row[0]));
         }
         zero_pages(journal, page_size, pages);
       },
       StoreError::Database, StoreError::Database});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(host.journal(), journal);
    c.damage(journal);
    if (HasFatalFailure()) return;
    const std::string before = file_bytes(journal);

    auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), c.wrong);
    EXPECT_TRUE(file_bytes(journal) == before) << "a refused key changes no byte of the journal";

    {
      auto right = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      EXPECT_EQ(right.has_value(), !c.right);
      if (c.right) {
        if (!right) {
          EXPECT_EQ(right.error(), *c.right);
        }
        EXPECT_TRUE(file_bytes(journal) == before) << "a refused key changes no byte of the journal";
        continue;
      }
      if (!right) continue;
    }
    // Proved once, proved again (by the check sealed now, or by the values
    // where the check's page cannot be written), and a wrong key still
    // refused.
    EXPECT_TRUE(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value());
    auto still_wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(still_wrong.has_value());
    EXPECT_EQ(still_wrong.error(), StoreError::InvalidKey);
  }
}

// A proof that the start gives up on (a signal came) ends where it stands:
// the key is neither taken nor refused, and nothing is written. With the
// give-up descriptor quiet the same proof refuses the wrong key.
TEST(StoreKeyCheck, AProofEndsWhenTheStartGivesUp) {
  const HostJournal& host = HostJournal::get();
  ASSERT_TRUE(host.ok());
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  std::filesystem::copy_file(host.journal(), journal);
  const std::string before = file_bytes(journal);
  const int give_up = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(give_up, 0);
  auto quiet = SecureStore::open_in_data_dir(dir.path(), other_key(), give_up);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error(), StoreError::InvalidKey);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(give_up, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  auto given_up = SecureStore::open_in_data_dir(dir.path(), other_key(), give_up);
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error(), StoreError::KeyUnavailable);
  EXPECT_TRUE(file_bytes(journal) == before) << "a proof given up changes no byte of the journal";
  ::close(give_up);
  EXPECT_TRUE(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value());
}

// A journal whose write-ahead log holds writes a killed host left: SQLite
// goes over the whole log at its first read, before the key's check is
// read. A start that gives up ends there too, even with the right key, and
// leaves the journal and its log as they were; the next open reads them.
TEST(StoreKeyCheck, AGiveUpEndsSQLitesPassOverTheLog) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  {
    auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->insert_thread("chat", "A chat", std::nullopt).has_value());
    ASSERT_TRUE(store->insert_turn("turn", "chat", std::nullopt).has_value());
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(::sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Closed without a checkpoint, as a killed writer leaves its log: about
    // two thousand frames, each of which the pass reads.
    const int rc = ::sqlite3_exec(db,
                                  "PRAGMA wal_autocheckpoint = 0; BEGIN;"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                  "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                                  "SELECT 'turn', i, 'm', 'message.delta', zeroblob(4000), 'x' FROM n; COMMIT;",
                                  nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << ::sqlite3_errmsg(db);
    EXPECT_EQ(::sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ::sqlite3_close_v2(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  const auto log = dir / "journal.sqlite-wal";
  ASSERT_GT(std::filesystem::file_size(log), std::uintmax_t{2000} * 4000);
  const std::string journal_before = file_bytes(journal);
  const std::string log_before = file_bytes(log);
  const int give_up = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(give_up, 0);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(give_up, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  for (auto* key : {&store_test::test_key, &other_key}) {
    auto given_up = SecureStore::open_in_data_dir(dir.path(), (*key)(), give_up);
    ASSERT_FALSE(given_up.has_value());
    EXPECT_EQ(given_up.error(), StoreError::KeyUnavailable);
    EXPECT_TRUE(file_bytes(journal) == journal_before) << "a start given up changes no byte of the journal";
    EXPECT_TRUE(file_bytes(log) == log_before) << "a start given up changes no byte of the log";
  }
  ::close(give_up);
  auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(store.has_value());
  auto rows = detail::StoreAccess::impl(*store)->locked([](detail::Connection& c) -> StoreResult<std::int64_t> {
    auto st = c.prepare("SELECT count(*) FROM events");
    if (!st) return st.error();
    return st->single_int64();
  });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 2000);
}

// The give-up is the start's alone: once the store is open, a descriptor
// turned readable ends none of its reads or writes.
TEST(StoreKeyCheck, AGiveUpAfterTheOpenEndsNothing) {
  TempDir dir;
  const int give_up = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(give_up, 0);
  {
    auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key(), give_up);
    ASSERT_TRUE(store.has_value());
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(give_up, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    ASSERT_TRUE(store->insert_thread("chat", "A chat", std::nullopt).has_value());
    ASSERT_TRUE(store->insert_turn("turn", "chat", std::nullopt).has_value());
    // Enough reads of the journal to reach a look at the descriptor many
    // times over.
    for (int e = 0; e < 300; ++e) {
      ASSERT_TRUE(store->append_event("turn", "m-" + std::to_string(e), "message.delta", R"({"delta":"x"})").has_value());
      auto events = store->events_for_turn("turn");
      ASSERT_TRUE(events.has_value());
      ASSERT_EQ(events->size(), static_cast<std::size_t>(e + 1));
    }
  }
  ::close(give_up);
}

// Read from its pages, a table gives every row SQLite gives, each once, its
// values whole (those that run over onto overflow pages too): in a journal
// whose pages are all in the file, and in one whose newer pages (thousands
// of rows, and the interior pages over them) are still in the write-ahead
// log, as a host killed while it writes leaves it.
TEST(StoreKeyCheck, JournalPagesGiveEveryRowAsSQLiteReadsIt) {
  const HostJournal& host = HostJournal::get();
  ASSERT_TRUE(host.ok());
  for (const bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "newer pages in the write-ahead log" : "every page in the file");
    TempDir live;
    TempDir dir;
    std::filesystem::copy_file(host.journal(), live / "journal.sqlite");
    {
      RawDb db(live / "journal.sqlite");
      if (logged) {
        ASSERT_EQ(db.exec("PRAGMA wal_autocheckpoint = 0; BEGIN"), "");
        // Rows between existing ones would split leaves in the middle of
        // the tree; rows at the end grow it there.
        ASSERT_EQ(db.exec("UPDATE events SET payload_enc = randomblob(900) WHERE rowid % 7 = 0"), "");
        ASSERT_EQ(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                          "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                          "SELECT 'thread-0-turn-0', 1000 + i, 'm', 'message.delta', randomblob(200), 'x' FROM n"),
                  "");
        ASSERT_EQ(db.exec("COMMIT"), "");
      }
      // The files as they are now, the log included, while the writer is open.
      std::filesystem::copy_file(live / "journal.sqlite", dir / "journal.sqlite");
      if (logged) {
        ASSERT_GT(std::filesystem::file_size(live / "journal.sqlite-wal"), 1u << 20);
        std::filesystem::copy_file(live / "journal.sqlite-wal", dir / "journal.sqlite-wal");
      }
    }
    // What SQLite reads, first: the last connection to close would copy the
    // log into the file.
    using Rows = std::vector<std::string>;
    Rows events_by_sqlite;
    Rows chunks_by_sqlite;
    {
      RawDb db(dir / "journal.sqlite");
      for (const auto& row : db.rows("SELECT turn_id, sequence, length(payload_enc), hex(substr(payload_enc, -16)) "
                                     "FROM events"))
        events_by_sqlite.push_back(row[0] + "/" + row[1] + "/" + row[2] + "/" + row[3]);
      for (const auto& row : db.rows("SELECT output_id, chunk_index, length(content_enc), "
                                     "hex(substr(content_enc, -16)) FROM binary_output_chunks"))
        chunks_by_sqlite.push_back(row[0] + "/" + row[1] + "/" + row[2] + "/" + row[3]);
    }
    auto c = detail::Connection::open(dir / "journal.sqlite");
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec("BEGIN DEFERRED; SELECT count(*) FROM events;").has_value());
    detail::GiveUp give_up(-1);
    auto pages = detail::JournalPages::open(*c, give_up);
    ASSERT_NE(pages, nullptr);
    const auto root = [&](const char* table) {
      RawDb db(dir / "journal.sqlite");
      return static_cast<std::uint32_t>(
          std::stoll(db.scalar(std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + table + "'")));
    };
    const auto hex_tail = [](secure_store::ByteView b) {
      return zark::to_hex(b.subspan(b.size() - std::min<std::size_t>(16, b.size())));
    };
    const auto upper = [](std::string s) {
      for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return s;
    };
    Rows events_by_pages;
    const int event_columns[] = {1, 2, 5};
    const detail::Walked events = pages->rows(root("events"), event_columns, [&](detail::Fields row) {
      events_by_pages.push_back(std::string(row[0].text()) + "/" + std::to_string(row[1].integer) + "/" +
                                std::to_string(row[2].bytes.size()) + "/" + upper(hex_tail(row[2].bytes)));
      return true;
    });
    EXPECT_FALSE(events.unreadable);
    Rows chunks_by_pages;
    const int chunk_columns[] = {0, 1, 2};
    const detail::Walked chunks = pages->rows(root("binary_output_chunks"), chunk_columns, [&](detail::Fields row) {
      chunks_by_pages.push_back(std::string(row[0].text()) + "/" + std::to_string(row[1].integer) + "/" +
                                std::to_string(row[2].bytes.size()) + "/" + upper(hex_tail(row[2].bytes)));
      return true;
    });
    EXPECT_FALSE(chunks.unreadable);
    ASSERT_TRUE(c->exec("ROLLBACK").has_value());
    std::sort(events_by_sqlite.begin(), events_by_sqlite.end());
    std::sort(events_by_pages.begin(), events_by_pages.end());
    std::sort(chunks_by_sqlite.begin(), chunks_by_sqlite.end());
    std::sort(chunks_by_pages.begin(), chunks_by_pages.end());
    EXPECT_EQ(events_by_pages.size(), events_by_sqlite.size());
    EXPECT_TRUE(events_by_pages == events_by_sqlite);
    ASSERT_EQ(chunks_by_sqlite.size(), 22u);
    EXPECT_TRUE(chunks_by_pages == chunks_by_sqlite);
  }
}

// A row whose last value is sealed and ends in a zero as written, the
// cut's byte falling on that zero: the zeros from the cut's byte on read as
// missing, so the row is given only where its value opens with the key; a
// value that does not (its tag turned over, as a cut value's would be), or
// no key to tell, gives none.
TEST(StoreKeyCheck, ARowReachingIntoTheZerosOfACutIsGivenWhereItsSealedValuesOpen) {
  detail::Key key{};
  const auto master = store_test::test_key();
  std::copy(master.bytes().begin(), master.bytes().end(), key.begin());
  secure_store::Bytes sealed;
  for (int i = 0; i < 100'000 && (sealed.empty() || sealed.back() != 0); ++i) {
    auto s = detail::seal(key, secure_store::as_bytes(std::string_view("a note of the chat")));
    ASSERT_TRUE(s.has_value());
    sealed = std::move(*s);
  }
  ASSERT_EQ(sealed.back(), 0);
  secure_store::Bytes damaged = sealed;
  damaged[damaged.size() - 2] ^= 0x01;
  struct Case {
    std::string name;
    const secure_store::Bytes* value;
    bool judged;  // whether the walk is told how to open values
    bool given;
  };
  const std::vector<Case> cases = {
      {"a value that opens", &sealed, true, true},
      {"a value that does not open", &damaged, true, false},
      {"a value that opens, with no key to tell", &sealed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    {
      RawDb db(journal);
      ASSERT_EQ(db.exec("PRAGMA page_size = 4096; CREATE TABLE t (n INTEGER, v BLOB); INSERT INTO t VALUES (7, X'" +
                        zark::to_hex(*c.value) + "')"),
                "");
      ASSERT_EQ(db.scalar("PRAGMA page_count"), "2");
    }
    // The row's cell ends the table's only page, its last byte a zero.
    const std::string bytes = store_test::read_file(journal);
    ASSERT_EQ(bytes.size(), 8192u);
    ASSERT_EQ(bytes.back(), '\0');
    auto conn = detail::Connection::open(journal);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec("BEGIN DEFERRED; SELECT count(*) FROM t;").has_value());
    detail::GiveUp give_up(-1);
    auto pages = detail::JournalPages::open(*conn, give_up, detail::JournalCut{4096, 8191, 2});
    ASSERT_NE(pages, nullptr);
    if (c.judged)
      pages->take_rows_whole_where_sealed_values_open(
          [&key](secure_store::ByteView v) { return detail::opens(key, v); });
    int given = 0;
    const int columns[] = {0, 1};
    (void)pages->rows(2, columns, [&](detail::Fields row) {
      given += row[0].integer == 7 && row[1].bytes.size() == c.value->size();
      return true;
    });
    EXPECT_EQ(given, c.given ? 1 : 0);
    ASSERT_TRUE(conn->exec("ROLLBACK").has_value());
  }
}

namespace {

// A small journal as the store writes it: one chat titled, one turn, 1,000
// events, so that the events' root stands right above some sixty leaves.
struct SmallJournalContent {
  static constexpr int kEvents = 1000;

  static bool build(const std::filesystem::path& dir) {
    auto store = SecureStore::open_in_data_dir(dir, store_test::test_key());
    if (!store || !exec_in_store(*store, "PRAGMA synchronous = OFF")) return false;
    if (!store->insert_thread("t", "A chat", "rt") || !store->insert_turn("u", "t", std::nullopt)) return false;
    const std::string delta = R"({"itemId":"item-1","delta":"A short piece of streamed assistant text, about the )"
                              R"(size of a typical delta, and a little more to fill a page."})";
    for (int e = 0; e < kEvents; ++e)
      if (!store->append_event("u", "m-" + std::to_string(e), "message.delta", delta)) return false;
    return true;
  }
};
using SmallJournal = BuiltJournal<SmallJournalContent>;

std::string read_page(const std::filesystem::path& file, std::int64_t page_size, std::int64_t page) {
  const std::string all = store_test::read_file(file);
  return all.substr(static_cast<std::size_t>((page - 1) * page_size), static_cast<std::size_t>(page_size));
}

void write_page(const std::filesystem::path& file, std::int64_t page_size, std::int64_t page, const std::string& b) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open());
  f.seekp((page - 1) * page_size);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  f.flush();
  ASSERT_TRUE(f.good());
}

void put_be(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
}

std::string varint_bytes(std::uint64_t v) {
  if (v <= 0x7f) return std::string(1, static_cast<char>(v));
  std::string out;
  // At most eight 7-bit groups are enough for the rowids here.
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>((v & 0x7f) | (out.empty() ? 0 : 0x80)));
    v >>= 7;
  }
  return out;
}

// An interior page of a table tree: a cell per child with its divider
// (the same cell for every child when `overlapping`), then the right child.
std::string interior_page(std::int64_t page_size, const std::vector<std::uint32_t>& children,
                          const std::vector<std::int64_t>& dividers, std::uint32_t right, bool overlapping = false) {
  std::string b(static_cast<std::size_t>(page_size), '\0');
  b[0] = 0x05;
  put_be(b, 3, children.size(), 2);
  put_be(b, 8, right, 4);
  std::size_t end = b.size();
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!overlapping || i == 0) {
      std::string cell(4, '\0');
      put_be(cell, 0, children[i], 4);
      cell += varint_bytes(static_cast<std::uint64_t>(dividers[i]));
      end -= cell.size();
      b.replace(end, cell.size(), cell);
    }
    put_be(b, 12 + 2 * i, end, 2);
  }
  put_be(b, 5, end, 2);
  return b;
}

// The children of a table's interior page and their dividers, the right
// child last (its divider 0).
struct Child {
  std::uint32_t page;
  std::int64_t divider;
};
std::vector<Child> children_of(const std::string& b) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b.at(i)); };
  const int cells = byte(3) << 8 | byte(4);
  std::vector<Child> out;
  for (int i = 0; i < cells; ++i) {
    std::size_t p = static_cast<std::size_t>(byte(12 + 2 * i) << 8 | byte(13 + 2 * i));
    const std::uint32_t child =
        static_cast<std::uint32_t>(byte(p) << 24 | byte(p + 1) << 16 | byte(p + 2) << 8 | byte(p + 3));
    p += 4;
    std::uint64_t v = 0;
    for (int k = 0; k < 9; ++k) {
      const std::uint8_t x = byte(p++);
      if (k == 8) {
        v = v << 8 | x;
        break;
      }
      v = v << 7 | (x & 0x7f);
      if ((x & 0x80) == 0) break;
    }
    out.push_back({child, static_cast<std::int64_t>(v)});
  }
  out.push_back({static_cast<std::uint32_t>(byte(8) << 24 | byte(9) << 16 | byte(10) << 8 | byte(11)), 0});
  return out;
}

// How a start in a process of its own ended: the store's refusal (none
// when it opened), how long it took and the most memory it added to what
// it was forked with (a forked child's own peak counts this process's
// pages too: about 400 MB under a sanitizer once earlier cases ran). A
// start that has not ended after a minute is stopped and told as such.
struct ChildOpen {
  bool ended = false;
  std::optional<StoreError> refused;
  double seconds = 0;
  long added_rss_kib = 0;
  // The bytes its read calls returned (rchar), from the fork to its end.
  long read_bytes = 0;
};

// What a start may hold at most while it proves a key on a crafted journal;
// a sanitizer's shadow memory and quarantine come on top of the proof's own.
// And how long it may take: a sanitized build runs the same walk several
// times slower, more so beside other tests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kProofMemoryKib = 400 * 1024;
constexpr double kProofSeconds = 10.0;
#else
constexpr long kProofMemoryKib = 100 * 1024;
constexpr double kProofSeconds = 2.0;
#endif

// The bytes this process's read calls have returned so far.
long read_so_far() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("rchar:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A "Vm…:" line of this process's status, in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  return 0;
}

ChildOpen open_in_child(const std::filesystem::path& dir, bool right_key) {
  ChildOpen out;
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return out;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    const long forked_with = status_kib("VmRSS");
    const long read_before = read_so_far();
    int code = 0;
    {
      // Closed before the exit, as a start that ends closes it.
      auto store = SecureStore::open_in_data_dir(dir, right_key ? store_test::test_key() : other_key());
      code = store ? 0 : 10 + static_cast<int>(store.error());
    }
    const long counts[2] = {std::max(0L, status_kib("VmHWM") - forked_with), read_so_far() - read_before};
    if (::write(told[1], counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) code = 99;
    ::_exit(code);
  }
  ::close(told[1]);
  if (pid < 0) {
    ::close(told[0]);
    return out;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool in_time = pidfd >= 0 && ::poll(&ended, 1, 60'000) == 1;
  if (!in_time) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (pidfd >= 0) ::close(pidfd);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long counts[2] = {};
  const bool told_counts = ::read(told[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
  out.added_rss_kib = told_counts ? counts[0] : LONG_MAX;
  out.read_bytes = told_counts ? counts[1] : LONG_MAX;
  ::close(told[0]);
  out.ended = in_time && WIFEXITED(status);
  if (out.ended && WEXITSTATUS(status) != 0) out.refused = static_cast<StoreError>(WEXITSTATUS(status) - 10);
  return out;
}

// Whether a value SQLite reads from the events (in a scan, stopped after
// many rows or at the first error, or by each rowid) opens under the key.
bool an_event_opens_through_sqlite(const std::filesystem::path& journal) {
  secure_store::detail::Key key{};
  const auto master = store_test::test_key();
  std::copy(master.bytes().begin(), master.bytes().end(), key.begin());
  // Opened for writing (nothing is written), so that its close removes the
  // empty log it made.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  const auto opens_in = [&](const char* sql, std::optional<int> rowid) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    if (rowid) sqlite3_bind_int(st, 1, *rowid);
    for (int steps = 0; !found && steps < 200'000 && sqlite3_step(st) == SQLITE_ROW; ++steps) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      found = p != nullptr &&
              detail::opens(key, secure_store::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
    }
    sqlite3_finalize(st);
    return found;
  };
  bool found = opens_in("SELECT payload_enc FROM events", std::nullopt);
  for (int r = 1; !found && r <= SmallJournal::kEvents; ++r)
    found = opens_in("SELECT payload_enc FROM events WHERE rowid = ?1", r);
  sqlite3_close_v2(db);
  return found;
}

}  // namespace

// Journals of crafted pages, each the small journal with every sealed
// value damaged but those on the leaves a case keeps, and a few pages
// edited: a tree that loops, children shared many times over, dividers
// that lie, cells laid over each other. The key's proof reads each page
// once: the right key opens while any value can still be read through
// SQLite and is refused when none can, a wrong key is refused, and each
// start ends within 2 s holding less than 100 MB, a refusal changing no
// byte. An empty journal whose content lies in its write-ahead log is
// refused with either key and both files left as they are.
TEST(StoreKeyCheck, CraftedPagesCostOneReadOfTheJournal) {
  const SmallJournal& small = SmallJournal::get();
  ASSERT_TRUE(small.ok());
  using Pages = std::vector<std::uint32_t>;
  struct Tree {
    std::int64_t page_size;
    std::uint32_t root;
    std::string root_bytes;
    std::vector<Child> children;  // the root's, the right one last
  };
  // Edits the pages of a journal whose sealed values but those on `keep`
  // (picked from the root's children) are damaged.
  using Edit = std::function<void(const std::filesystem::path& journal, const Tree& tree)>;
  struct Case {
    std::string name;
    std::function<Pages(const Tree&)> keep;
    Edit edit;
    bool opens;  // with the right key
  };
  const auto leaf = [](std::size_t i) { return [i](const Tree& t) { return Pages{t.children.at(i).page}; }; };
  const auto none = [](const Tree&) { return Pages{}; };
  // The root's children all name the first of `levels - 1` pages taken
  // from the leaves, each of whose children all name the next, the last
  // naming the sixth leaf; dividers as they were, or zeroed.
  const auto one_page_below = [](int levels, bool zero_dividers) -> Edit {
    return [=](const std::filesystem::path& journal, const Tree& t) {
      std::vector<std::uint32_t> chain = {t.root};
      for (int i = 1; i < levels; ++i) chain.push_back(t.children.at(static_cast<std::size_t>(i)).page);
      chain.push_back(t.children.at(5).page);
      for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        const Pages children(56, chain[i + 1]);
        std::vector<std::int64_t> dividers;
        for (std::size_t k = 0; k < 56; ++k)
          dividers.push_back(zero_dividers ? 0 : static_cast<std::int64_t>(k + 1) * 20);
        write_page(journal, t.page_size, chain[i], interior_page(t.page_size, children, dividers, chain[i + 1]));
      }
    };
  };
  // The root's eleventh child pointer names the first leaf again and the
  // twelfth child is zeroed: a rowid scan goes back over what it has judged.
  const auto back_to_first_leaf = [](const std::filesystem::path& journal, const Tree& t) {
    Pages children;
    std::vector<std::int64_t> dividers;
    for (std::size_t i = 0; i + 1 < t.children.size(); ++i) {
      children.push_back(i == 10 ? t.children[0].page : t.children[i].page);
      dividers.push_back(t.children[i].divider);
    }
    write_page(journal, t.page_size, t.root, interior_page(t.page_size, children, dividers, t.children.back().page));
    write_page(journal, t.page_size, t.children.at(11).page, std::string(static_cast<std::size_t>(t.page_size), '\0'));
  };
  std::vector<Case> cases = {
      {"a child pointer back to the first leaf, then a zeroed page", leaf(40), back_to_first_leaf, true},
      {"the same, with nothing readable", none, back_to_first_leaf, false},
      {"interior pages whose children all name one page, three levels deep", leaf(5), one_page_below(3, false), true},
      {"interior pages whose children all name one page, five levels deep", leaf(5), one_page_below(5, false), true},
      {"five levels deep, the one leaf below them damaged", leaf(30), one_page_below(5, false), false},
      {"five levels deep, the dividers zeroed", leaf(5), one_page_below(5, true), true},
      {"one divider raised above the next, a zeroed leaf before the readable rows",
       [](const Tree& t) {
         return Pages{t.children.at(7).page, t.children.at(8).page};
       },
       [](const std::filesystem::path& journal, const Tree& t) {
         Pages children;
         std::vector<std::int64_t> dividers;
         for (std::size_t i = 0; i + 1 < t.children.size(); ++i) {
           children.push_back(t.children[i].page);
           dividers.push_back(i == 5 ? t.children[6].divider + 1 : t.children[i].divider);
         }
         write_page(journal, t.page_size, t.root,
                    interior_page(t.page_size, children, dividers, t.children.back().page));
         write_page(journal, t.page_size, t.children.at(6).page,
                    std::string(static_cast<std::size_t>(t.page_size), '\0'));
       },
       true},
      {"a root of 680 cells laid over each other", leaf(4),
       [](const std::filesystem::path& journal, const Tree& t) {
         const Pages children(680, t.children.at(3).page);
         const std::vector<std::int64_t> dividers(680, t.children.at(3).divider);
         write_page(journal, t.page_size, t.root,
                    interior_page(t.page_size, children, dividers, t.children.at(4).page, true));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(small.journal(), journal);
    Tree tree;
    {
      RawDb db(journal);
      tree.page_size = page_size_of(db);
      tree.root =
          static_cast<std::uint32_t>(std::stoll(db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'events'")));
      tree.root_bytes = read_page(journal, tree.page_size, tree.root);
      ASSERT_EQ(tree.root_bytes[0], '\x05');
      tree.children = children_of(tree.root_bytes);
      ASSERT_GT(tree.children.size(), 41u);
      std::string kept = "0";
      const std::string file = store_test::read_file(journal);
      for (const std::uint32_t page : c.keep(tree)) {
        const auto rowids = leaf_rowids(file, tree.page_size, page);
        ASSERT_FALSE(rowids.empty());
        for (const std::int64_t rowid : rowids) kept += " OR rowid = " + std::to_string(rowid);
      }
      damage_all_but_events(db, kept);
    }
    if (HasFatalFailure()) return;
    c.edit(journal, tree);
    if (HasFatalFailure()) return;
    ASSERT_EQ(an_event_opens_through_sqlite(journal), c.opens) << "the fixture is not what the case says";
    const std::string before = file_bytes(journal);

    const ChildOpen wrong = open_in_child(dir.path(), false);
    EXPECT_TRUE(wrong.ended) << "a wrong key's start did not end within a minute";
    EXPECT_EQ(wrong.refused, StoreError::InvalidKey);
    EXPECT_LT(wrong.seconds, kProofSeconds);
    EXPECT_LT(wrong.added_rss_kib, kProofMemoryKib);
    EXPECT_TRUE(file_bytes(journal) == before) << "a refused key changes no byte of the journal";

    const ChildOpen right = open_in_child(dir.path(), true);
    EXPECT_TRUE(right.ended) << "the right key's start did not end within a minute";
    if (!right.ended) continue;
    EXPECT_LT(right.seconds, kProofSeconds);
    EXPECT_LT(right.added_rss_kib, kProofMemoryKib);
    if (c.opens) {
      EXPECT_EQ(right.refused, std::nullopt);
    } else {
      EXPECT_EQ(right.refused, StoreError::InvalidKey);
      EXPECT_TRUE(file_bytes(journal) == before) << "a refused key changes no byte of the journal";
    }
  }

  SCOPED_TRACE("an empty journal with its content in the write-ahead log");
  TempDir live;
  TempDir dir;
  {
    auto store = open_store(live.path());
    ASSERT_TRUE(store.insert_thread("t", "A chat", std::nullopt).has_value());
    // The log as a host killed now leaves it, beside a journal emptied.
    std::filesystem::copy_file(live / "journal.sqlite-wal", dir / "journal.sqlite-wal");
    store_test::write_file(dir / "journal.sqlite", "");
  }
  const std::string log_before = store_test::read_file(dir / "journal.sqlite-wal");
  ASSERT_GT(log_before.size(), 0u);
  for (const bool right_key : {false, true}) {
    auto opened = SecureStore::open_in_data_dir(dir.path(), right_key ? store_test::test_key() : other_key());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), StoreError::Database);
    EXPECT_EQ(std::filesystem::file_size(dir / "journal.sqlite"), 0u);
    EXPECT_TRUE(store_test::read_file(dir / "journal.sqlite-wal") == log_before);
  }
  // Without its journal, the log is left alone the same way.
  std::filesystem::remove(dir / "journal.sqlite");
  auto opened = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "journal.sqlite"));
  EXPECT_TRUE(store_test::read_file(dir / "journal.sqlite-wal") == log_before);
}

// The pages a walk has taken, against a plain set: runs of pages that fill
// a group past its list into a bitmap, pages scattered over the whole range
// SQLite numbers, both ends of a group and of that range. Each page is new
// once, and again after the set is cleared.
TEST(StoreKeyCheck, APageSetTakesEachPageOnce) {
  std::mt19937 random(7);
  std::vector<std::uint32_t> pages;
  for (std::uint32_t p = 1; p <= 70'000; ++p) pages.push_back(p);  // a group's list, then its bitmap
  for (int i = 0; i < 20'000; ++i) pages.push_back(static_cast<std::uint32_t>(random() % 0xfffffffeu) + 1);
  for (const std::uint32_t p : {65'535u, 65'536u, 131'071u, 0xfffffffeu, 0xfffffffdu, 1u}) pages.push_back(p);
  std::vector<std::uint32_t> shuffled = pages;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  for (const auto* order : {&pages, &shuffled}) {
    detail::PageSet set;
    for (int round = 0; round < 2; ++round) {
      std::set<std::uint32_t> oracle;
      for (const std::uint32_t p : *order) ASSERT_EQ(set.insert(p), oracle.insert(p).second) << "page " << p;
      for (const std::uint32_t p : *order) ASSERT_FALSE(set.insert(p)) << "page " << p;
      set.clear();
    }
  }
}

namespace {

// The store's header fields of a journal file: its page size and the pages
// it counts.
std::pair<std::int64_t, std::int64_t> header_count(const std::filesystem::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  unsigned char h[32] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  std::int64_t page_size = h[16] << 8 | h[17];
  if (page_size == 1) page_size = 65536;
  const std::int64_t pages = std::int64_t{h[28]} << 24 | h[29] << 16 | h[30] << 8 | h[31];
  return {page_size, pages};
}

// Writes `bytes` at `offset` of the file.
void write_at(const std::filesystem::path& file, std::int64_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open());
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.flush();
  ASSERT_TRUE(f.good());
}

// Beside `journal`, the write-ahead log a host killed after one more write
// (a thread, "logged") to the journal `whole` leaves, as a folder copied
// while its host wrote holds it.
void log_one_more_write(const std::filesystem::path& whole, const std::filesystem::path& journal) {
  TempDir live;
  std::filesystem::copy_file(whole, live / "journal.sqlite");
  auto store = open_store(live.path());
  ASSERT_TRUE(store.insert_thread("logged", "Written last", std::nullopt).has_value());
  std::filesystem::copy_file(live / "journal.sqlite-wal", journal.string() + "-wal");
}

// Each of the journal's twenty threads' messages as text; empty where
// they do not read.
std::vector<std::string> thread_messages(const SecureStore& store, int threads = HostJournalContent::kThreads) {
  std::vector<std::string> out;
  for (int t = 0; t < threads; ++t) {
    auto messages = store.messages_for_thread("thread-" + std::to_string(t));
    std::string text;
    if (messages)
      for (const auto& m : *messages) text += m.id + "|" + m.role + "|" + m.text + "\n";
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// A journal the store wrote, cut short as a full disk or a copy or sync
// that stopped leaves it: by one page, by four, to half its pages, inside
// its last page; with its header counting a thousand pages more than the
// file holds; cut by four pages beside a write-ahead log that holds the
// newest writes. A wrong key is refused with the files' bytes as they were.
// The right key opens within 2 s under 100 MB: the threads whose pages are
// left read (most of them where a few pages are gone), and a new thread is
// kept with its turn's events: a journal cut short is salvaged into a whole
// one. Beside a log of newer writes the first open (the right key's, in a
// process of its own) opens it as it is, and as the log is folded in at its
// close the cut is recorded: the next open salvages it, the log's writes
// with it. Once the store has closed, the file holds every page its header
// counts, so that SQLite itself opens it.
TEST(StoreOpen, AJournalCutShortOpensWithItsKeyWhereItsValuesRead) {
  const HostJournal& host = HostJournal::get();
  ASSERT_TRUE(host.ok());
  const auto header = header_count(host.journal());
  const std::int64_t page_size = header.first;
  const std::int64_t pages = header.second;
  ASSERT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(host.journal())), page_size * pages);
  std::vector<std::string> whole;
  {
    TempDir dir;
    std::filesystem::copy_file(host.journal(), dir / "journal.sqlite");
    whole = thread_messages(open_store(dir.path()));
  }
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& journal)> damage;
    int least_read;  // threads that still read, of twenty
    bool appends;    // whether a new turn's events go in
    bool logged = false;  // a thread lies in the log alone
  };
  const auto cut_to = [&](std::int64_t size) {
    return [size](const std::filesystem::path& j) { std::filesystem::resize_file(j, static_cast<std::uintmax_t>(size)); };
  };
  // Whole reads of the files a start that salvages makes at most: the
  // key's proof, the copy, the new journal's proof, SQLite's own pass over
  // a log.
  constexpr long kReadsOfTheJournal = 4;
  const std::vector<Case> cases = {
      {"cut by one page", cut_to((pages - 1) * page_size), 15, true},
      {"cut by four pages", cut_to((pages - 4) * page_size), 15, true},
      {"cut to half its pages", cut_to(pages / 2 * page_size), 0, true},
      {"cut inside its last page", cut_to(pages * page_size - page_size / 2), 15, true},
      {"its header counting a thousand pages more",
       [&](const std::filesystem::path& j) {
         std::string count(4, '\0');
         for (int i = 0; i < 4; ++i) count[static_cast<std::size_t>(i)] = static_cast<char>((pages + 1000) >> (24 - 8 * i));
         write_at(j, 28, count);
       },
       20, true},
      {"cut by four pages beside a log of newer writes",
       [&](const std::filesystem::path& j) {
         log_one_more_write(host.journal(), j);
         std::filesystem::resize_file(j, static_cast<std::uintmax_t>((pages - 4) * page_size));
       },
       15, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(host.journal(), journal);
    c.damage(journal);
    if (HasFatalFailure()) return;
    const std::string before = file_bytes(journal);

    const ChildOpen wrong = open_in_child(dir.path(), false);
    EXPECT_TRUE(wrong.ended);
    EXPECT_EQ(wrong.refused, StoreError::InvalidKey);
    EXPECT_TRUE(file_bytes(journal) == before) << "a refused key changes no byte of the journal";
    const ChildOpen right = open_in_child(dir.path(), true);
    EXPECT_TRUE(right.ended);
    EXPECT_EQ(right.refused, std::nullopt);
    // Counted, not timed: the proof and the salvage each read the journal
    // (and its log) once, and the new journal is proved in turn; memory
    // stays bounded.
    const long files = static_cast<long>(before.size());
    EXPECT_LT(right.read_bytes, kReadsOfTheJournal * files + (1L << 20)) << "for files of " << files << " bytes";
    EXPECT_LT(right.added_rss_kib, kProofMemoryKib);
    std::printf("%s: the right key opens in %.0f ms, at most %ld KiB, reading %ld bytes of %ld\n", c.name.c_str(),
                right.seconds * 1000, right.added_rss_kib, right.read_bytes, files);
    bool appended = false;
    {
      auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value()) << static_cast<int>(store.error());
      const std::vector<std::string> read = thread_messages(*store);
      int as_before = 0;
      for (std::size_t t = 0; t < read.size(); ++t) as_before += !read[t].empty() && read[t] == whole[t];
      EXPECT_GE(as_before, c.least_read);
      std::printf("%s: %d of %zu threads read as before\n", c.name.c_str(), as_before, read.size());
      if (c.logged) {
        auto title = store->thread_title("logged");
        ASSERT_TRUE(title.has_value());
        EXPECT_EQ(*title, std::optional<std::string>("Written last"));
      }
      // The threads' tree has room on its intact root. A turn's events go
      // below the last leaf of the events' tree, which the cut took: had the
      // journal not been salvaged, the append would fail whole.
      ASSERT_TRUE(store->insert_thread("fresh", "A new chat", std::nullopt).has_value());
      appended = store->insert_turn("fresh-turn", "fresh", std::nullopt).has_value();
      for (int e = 0; appended && e < 50; ++e)
        appended = store->append_event("fresh-turn", "f-" + std::to_string(e), "message.delta",
                                       R"({"itemId":"i","delta":"written after the cut"})")
                       .has_value();
      std::printf("%s: a new turn's events %s\n", c.name.c_str(), appended ? "appended" : "refused");
      EXPECT_EQ(appended, c.appends);
    }
    {
      auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      if (appended) {
        auto events = store->events_for_turn("fresh-turn");
        ASSERT_TRUE(events.has_value());
        EXPECT_EQ(events->size(), 50u);
      }
      auto title = store->thread_title("fresh");
      ASSERT_TRUE(title.has_value());
      EXPECT_EQ(*title, std::optional<std::string>("A new chat"));
    }
    EXPECT_FALSE(std::filesystem::exists(journal.string() + "-wal"));
    const auto after = header_count(journal);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(journal)), after.first * after.second);
    RawDb db(journal);
    EXPECT_EQ(db.scalar("PRAGMA page_count"), std::to_string(after.second));
  }
}

namespace {

// Eight threads as pasted notes leave them: each a short turn, then one
// whose question is 45 KB of text, its value on a chain of overflow pages;
// each question answered in deltas.
struct LongQuestionsContent {
  static constexpr int kThreads = 8;

  static bool build(const std::filesystem::path& dir) {
    auto store = SecureStore::open_in_data_dir(dir, store_test::test_key());
    if (!store || !exec_in_store(*store, "PRAGMA synchronous = OFF")) return false;
    for (int t = 0; t < kThreads; ++t) {
      const std::string thread = "thread-" + std::to_string(t);
      if (!ask(*store, thread, thread + "-first", 100) || !ask(*store, thread, thread + "-turn")) return false;
    }
    return true;
  }

  // A turn of `thread` (made when missing) asking a question of `size`.
  static bool ask(SecureStore& store, const std::string& thread, const std::string& turn,
                  std::size_t size = 45'000) {
    std::string question = "Notes of " + turn + ":";
    while (question.size() < size) question += " a line of the notes, as the user pasted them;";
    if (!*store.thread_exists(thread) && !store.insert_thread(thread, "Chat " + thread, std::nullopt)) return false;
    if (!store.insert_turn(turn, thread, std::nullopt) ||
        !store.append_event(turn, "m-" + turn, "journal.user_message", R"({"text":")" + question + R"("})"))
      return false;
    for (int e = 1; e < 20; ++e)
      if (!store.append_event(turn, "m-" + turn + "-" + std::to_string(e), "message.delta",
                              R"({"itemId":"i","delta":"a part of the answer"})"))
        return false;
    return true;
  }
};
using LongQuestions = BuiltJournal<LongQuestionsContent>;

// Every thread's messages in a copy of the built journal, opened as it is.
std::vector<std::string> messages_of_a_copy(const LongQuestions& built) {
  TempDir dir;
  std::filesystem::copy_file(built.journal(), dir / "journal.sqlite");
  return thread_messages(open_store(dir.path()), LongQuestionsContent::kThreads);
}

// The tree and kind of the journal's last page as dbstat names them, and
// whether it is the last page the file counts; ("", "") for a page no tree
// holds (a free one).
std::pair<std::string, std::string> last_page_kind(const std::filesystem::path& journal) {
  RawDb db(journal);
  const std::string pages = db.scalar("PRAGMA page_count");
  const auto rows = db.rows("SELECT name, pagetype FROM dbstat WHERE pageno = " + pages);
  if (rows.empty()) return {"", ""};
  return {rows[0][0], rows[0][1]};
}

// The pages the journal's header counts.
std::size_t journal_pages(const std::filesystem::path& journal) {
  return static_cast<std::size_t>(header_count(journal).second);
}

}  // namespace

// A journal of 45 KB questions cut where a start could not rebuild it (a
// log of newer writes beside it, as a folder copied while its host wrote
// leaves it): the start opens it as it is and is written to, and SQLite
// grows the file over the cut, zeros where it was. The next start rebuilds
// it, whatever the cut took (an index leaf, the free list's trunk, the last
// page of an overflow chain, less than a page, many pages): the damaged
// file is kept, every thread reads as a rebuild at the first start of the
// same cut file reads it (the pages the cut took stay missing, and a value
// that reached into them is not taken for data), a thread made at the start
// before is there, new writes go in, SQLite finds the file sound, and the
// start after rebuilds nothing.
TEST(StoreOpen, ACutJournalWrittenToBeforeItsRebuildIsRebuiltFromWhatTheCutLeft) {
  const LongQuestions& built = LongQuestions::get();
  ASSERT_TRUE(built.ok());
  const std::int64_t page_size = header_count(built.journal()).first;
  constexpr int kThreads = LongQuestionsContent::kThreads;
  struct Case {
    std::string name;
    // Shapes the whole journal; the bytes its cut leaves.
    std::function<std::int64_t(const std::filesystem::path& journal)> shape;
  };
  const auto bytes = [](const std::filesystem::path& j) { return static_cast<std::int64_t>(std::filesystem::file_size(j)); };
  const auto cut_by = [&](std::int64_t n) { return [&, n](const std::filesystem::path& j) { return bytes(j) - n; }; };
  const std::vector<Case> cases = {
      {"its last page an index leaf, cut by that page",
       [&](const std::filesystem::path& j) -> std::int64_t {
         {
           RawDb db(j);
           EXPECT_EQ(db.exec("DROP INDEX turns_thread; VACUUM; CREATE INDEX turns_thread ON turns(thread_id,created_at)"), "");
         }
         EXPECT_EQ(last_page_kind(j), std::make_pair(std::string("turns_thread"), std::string("leaf")));
         return bytes(j) - page_size;
       }},
      {"its cut taking the free list's trunk page",
       [&](const std::filesystem::path& j) -> std::int64_t {
         {
           RawDb db(j);
           EXPECT_EQ(db.exec("VACUUM; CREATE TABLE scratch (b); INSERT INTO scratch VALUES (randomblob(100000)); "
                             "DROP TABLE scratch"),
                     "");
         }
         std::ifstream in(j, std::ios::binary);
         unsigned char h[36] = {};
         in.read(reinterpret_cast<char*>(h), sizeof h);
         const std::int64_t trunk = std::int64_t{h[32]} << 24 | h[33] << 16 | h[34] << 8 | h[35];
         EXPECT_GT(trunk, 1);
         RawDb db(j);
         EXPECT_EQ(db.scalar("SELECT count(*) FROM dbstat WHERE pageno >= " + std::to_string(trunk)), "0");
         return (trunk - 1) * page_size;
       }},
      {"its cut taking the last page of an overflow chain",
       [&](const std::filesystem::path& j) -> std::int64_t {
         {
           RawDb db(j);
           EXPECT_EQ(db.exec("VACUUM"), "");
         }
         // A question asked once the file is packed: its chain ends the
         // file, unless a tree's page split after it.
         for (int i = 0; i < 4 && last_page_kind(j).second != "overflow"; ++i) {
           auto store = open_store(j.parent_path());
           std::string question = "Notes asked last:";
           while (question.size() < 45'000) question += " a line of the notes, as the user pasted them;";
           EXPECT_TRUE(store.append_event("thread-1-turn", "m-late-" + std::to_string(i), "journal.user_message",
                                          R"({"text":")" + question + R"("})"));
         }
         EXPECT_EQ(last_page_kind(j).second, "overflow");
         return bytes(j) - page_size;
       }},
      {"cut by 100 bytes", cut_by(100)},
      {"cut by 4,095 bytes", cut_by(4095)},
      {"cut by 9 pages", cut_by(9 * page_size)},
      {"cut by 14 pages", cut_by(14 * page_size)},
      {"cut by 20,000 bytes", cut_by(20'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir shaped;
    std::filesystem::copy_file(built.journal(), shaped / "journal.sqlite");
    const std::int64_t kept = c.shape(shaped / "journal.sqlite");
    const std::int64_t whole_bytes = bytes(shaped / "journal.sqlite");
    ASSERT_LT(kept, whole_bytes);
    // The same cut file, rebuilt at its first start.
    std::vector<std::string> at_first_start;
    {
      TempDir first;
      std::filesystem::copy_file(shaped / "journal.sqlite", first / "journal.sqlite");
      std::filesystem::resize_file(first / "journal.sqlite", static_cast<std::uintmax_t>(kept));
      auto store = SecureStore::open_in_data_dir(first.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      ASSERT_FALSE(store->kept_damaged_journal().empty());
      at_first_start = thread_messages(*store, kThreads);
    }
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(shaped / "journal.sqlite", journal);
    log_one_more_write(shaped / "journal.sqlite", journal);
    if (HasFatalFailure()) return;
    std::filesystem::resize_file(journal, static_cast<std::uintmax_t>(kept));
    bool early = false;
    {
      auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      EXPECT_EQ(store->salvage_deferred().why, secure_store::SalvageDeferred::Why::LogHoldsWrites);
      EXPECT_TRUE(store->kept_damaged_journal().empty());
      early = store->insert_thread("early", "Made before the rebuild", std::nullopt).has_value();
    }
    // What hides the cut: the file is as long as its header says.
    ASSERT_GE(bytes(journal), static_cast<std::int64_t>(journal_pages(journal)) * page_size);
    ASSERT_TRUE(std::filesystem::exists(journal.string() + ".cut"));
    {
      auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      const bool rebuilt = !store->kept_damaged_journal().empty();
      EXPECT_TRUE(rebuilt) << "not rebuilt";
      EXPECT_EQ(store->salvage_deferred().why, secure_store::SalvageDeferred::Why::None);
      const std::vector<std::string> read = thread_messages(*store, kThreads);
      for (std::size_t t = 0; t < read.size(); ++t)
        EXPECT_TRUE(read[t] == at_first_start[t])
            << "thread " << t << " reads " << read[t].size() << " bytes, at a first start " << at_first_start[t].size();
      if (early) {
        EXPECT_EQ(*store->thread_exists("early"), true) << "the thread made before is lost";
      }
      EXPECT_TRUE(LongQuestionsContent::ask(*store, "fresh", "fresh-turn"));
      std::printf("%s: %s; a thread made before %s\n", c.name.c_str(), rebuilt ? "rebuilt" : "not rebuilt",
                  early ? "kept" : "refused");
    }
    EXPECT_FALSE(std::filesystem::exists(journal.string() + ".cut"));
    {
      RawDb db(journal);
      EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    }
    auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
    ASSERT_TRUE(store.has_value());
    EXPECT_TRUE(store->kept_damaged_journal().empty()) << "rebuilt again";
    const auto fresh = store->messages_for_thread("fresh");
    EXPECT_TRUE(fresh.has_value() && !fresh->empty()) << "the thread made after the rebuild does not read";
  }
}

// A whole journal beside a record of a cut that does not describe it: the
// journal put back whole from a backup after a start wrote the record, and
// records naming pages that hold data (in the current form and in the one
// an earlier release wrote). None is rebuilt, every thread reads as it did,
// and the record goes. A record of the earlier form where the page it names
// ends in zeros, as a page a cut fell inside would, cannot tell: the journal
// is opened as it is, the record stays, and the start says so.
TEST(StoreOpen, ARecordOfACutThatDoesNotDescribeTheJournalReplacesNothing) {
  const LongQuestions& built = LongQuestions::get();
  ASSERT_TRUE(built.ok());
  const auto [page_size, pages] = header_count(built.journal());
  const std::vector<std::string> whole = messages_of_a_copy(built);
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  struct Case {
    std::string name;
    std::string record;  // empty: the one a start wrote, the journal put back whole after
    bool tells;
  };
  const std::vector<Case> cases = {
      {"put back whole from a backup", "", true},
      {"a record naming pages that hold data",
       "cut " + n(page_size) + " " + n(pages - 3) + " " + n(pages) + " " + n((pages - 3) * page_size + 10) + "\n",
       true},
      {"an earlier release's record naming pages that hold data",
       "cut " + n(page_size) + " " + n(pages / 2) + " " + n(pages) + "\n", true},
      {"an earlier release's record naming a page that ends in zeros", "", false},
  };
  // A page that holds data and ends in zeros, as the last page of an
  // overflow chain mostly does.
  const std::string bytes = file_bytes(built.journal());
  std::int64_t zero_ended = 0;
  for (std::int64_t p = pages; p > 1 && zero_ended == 0; --p) {
    const std::string_view page(bytes.data() + (p - 1) * page_size, static_cast<std::size_t>(page_size));
    if (page.back() == '\0' && page.find_first_not_of('\0') != std::string_view::npos) zero_ended = p;
  }
  ASSERT_GT(zero_ended, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(built.journal(), journal);
    if (!c.tells) {
      store_test::write_file(journal.string() + ".cut",
                             "cut " + n(page_size) + " " + n(zero_ended - 1) + " " + n(zero_ended) + "\n");
    } else if (c.record.empty()) {
      std::filesystem::copy_file(built.journal(), dir / "backup");
      log_one_more_write(built.journal(), journal);
      if (HasFatalFailure()) return;
      std::filesystem::resize_file(journal, static_cast<std::uintmax_t>((pages - 2) * page_size));
      { auto store = open_store(dir.path()); }
      ASSERT_TRUE(std::filesystem::exists(journal.string() + ".cut"));
      std::filesystem::remove(journal);
      std::filesystem::rename(dir / "backup", journal);
    } else {
      store_test::write_file(journal.string() + ".cut", c.record);
    }
    {
      auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      EXPECT_TRUE(store->kept_damaged_journal().empty()) << "a whole journal was replaced";
      EXPECT_EQ(store->salvage_deferred().why,
                c.tells ? secure_store::SalvageDeferred::Why::None : secure_store::SalvageDeferred::Why::RecordUnclear);
      EXPECT_TRUE(thread_messages(*store, LongQuestionsContent::kThreads) == whole) << "a thread no longer reads";
    }
    EXPECT_EQ(std::filesystem::exists(journal.string() + ".cut"), !c.tells);
    RawDb db(journal);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  }
}

namespace {

// The pages below the journal's header count that no tree holds: its free
// pages, in order.
std::vector<std::int64_t> unheld_pages(const std::filesystem::path& journal) {
  RawDb db(journal);
  std::vector<std::int64_t> out;
  for (const auto& row : db.rows("WITH RECURSIVE p(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM p WHERE n < "
                                 "(SELECT page_count FROM pragma_page_count)) SELECT n FROM p WHERE n NOT IN "
                                 "(SELECT pageno FROM dbstat)"))
    out.push_back(std::stoll(row[0]));
  return out;
}

// Whether the file holds anything but zeros from `from` to the end of the
// page holding that byte.
bool written_from(const std::filesystem::path& journal, std::int64_t page_size, std::int64_t from) {
  const std::string bytes = store_test::read_file(journal);
  const std::int64_t end = (from / page_size + 1) * page_size;
  for (std::int64_t i = from; i < end && i < static_cast<std::int64_t>(bytes.size()); ++i)
    if (bytes[static_cast<std::size_t>(i)] != '\0') return true;
  return false;
}

}  // namespace

// A journal of 45 KB questions with free pages in its middle (100 KB
// deleted) and 45 KB written after them, cut inside one of the free
// pages where a start cannot rebuild it (a write in its log). That start
// opens it as it is, and three 45 KB questions asked there are kept: SQLite
// takes the free pages again for them, writing each whole, the page the cut
// fell inside too. The next start rebuilds the journal: each of the three
// reads whole, and every other thread reads as a rebuild at the first start
// of the same cut file reads it.
TEST(StoreOpen, QuestionsWrittenOverACutAfterItWasRecordedAreKeptByItsRebuild) {
  const LongQuestions& built = LongQuestions::get();
  ASSERT_TRUE(built.ok());
  const std::int64_t page_size = header_count(built.journal()).first;
  TempDir shaped;
  const auto whole = shaped / "journal.sqlite";
  std::filesystem::copy_file(built.journal(), whole);
  {
    // 100 KB deleted, and 45 KB written after it: the trees' own pages all
    // lie before the free pages.
    RawDb db(whole);
    ASSERT_EQ(db.exec("PRAGMA secure_delete = ON; CREATE TABLE deleted (b); INSERT INTO deleted VALUES "
                      "(randomblob(100000)); CREATE TABLE later (b); INSERT INTO later VALUES (randomblob(45000)); "
                      "DROP TABLE deleted"),
              "");
  }
  const std::vector<std::int64_t> free = unheld_pages(whole);
  ASSERT_GE(free.size(), 22u);
  {
    RawDb db(whole);
    ASSERT_GT(std::stoll(db.scalar("SELECT max(pageno) FROM dbstat")), free.back()) << "no data after the free pages";
  }
  std::vector<std::string> threads;
  for (int t = 0; t < LongQuestionsContent::kThreads; ++t) threads.push_back("thread-" + std::to_string(t));
  const auto read_threads = [&](const SecureStore& store, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      auto messages = store.messages_for_thread(name);
      std::string text;
      if (messages)
        for (const auto& m : *messages) text += m.id + "|" + m.role + "|" + m.text + "\n";
      out.push_back(std::move(text));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::int64_t free_page;  // of the free pages, counted from 1
    std::int64_t into;       // bytes into it
  };
  const std::vector<Case> cases = {
      {"100 bytes into the 9th free page", 9, 100},
      {"2,000 bytes into the 22nd free page", 22, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t kept = (free[static_cast<std::size_t>(c.free_page - 1)] - 1) * page_size + c.into;
    std::vector<std::string> at_first_start;
    {
      TempDir first;
      std::filesystem::copy_file(whole, first / "journal.sqlite");
      std::filesystem::resize_file(first / "journal.sqlite", static_cast<std::uintmax_t>(kept));
      auto store = SecureStore::open_in_data_dir(first.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      ASSERT_FALSE(store->kept_damaged_journal().empty());
      at_first_start = read_threads(*store, threads);
    }
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(whole, journal);
    log_one_more_write(whole, journal);
    if (HasFatalFailure()) return;
    std::filesystem::resize_file(journal, static_cast<std::uintmax_t>(kept));
    std::vector<std::string> asked;
    {
      auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      ASSERT_EQ(store->salvage_deferred().why, secure_store::SalvageDeferred::Why::LogHoldsWrites);
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(LongQuestionsContent::ask(*store, "late", "late-" + std::to_string(i)));
      asked = read_threads(*store, {"late"});
    }
    ASSERT_TRUE(std::filesystem::exists(journal.string() + ".cut"));
    ASSERT_TRUE(written_from(journal, page_size, kept)) << "SQLite did not take the page the cut fell inside again";
    {
      auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(store.has_value());
      EXPECT_FALSE(store->kept_damaged_journal().empty()) << "not rebuilt";
      const std::vector<std::string> late = read_threads(*store, {"late"});
      EXPECT_TRUE(late == asked) << "the questions asked after the cut read " << late[0].size() << " bytes of "
                                 << asked[0].size();
      const std::vector<std::string> read = read_threads(*store, threads);
      for (std::size_t t = 0; t < read.size(); ++t)
        EXPECT_TRUE(read[t] == at_first_start[t])
            << threads[t] << " reads " << read[t].size() << " bytes, at a first start " << at_first_start[t].size();
    }
    EXPECT_FALSE(std::filesystem::exists(journal.string() + ".cut"));
    RawDb db(journal);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  }
}

// A whole journal beside a record whose byte falls 1, 16 and 100 bytes
// into the zeros that end a page holding data (the last pages of overflow
// chains, as in any journal; an empty table's root): a record written so,
// and one a start wrote for the journal cut there, which was then put back
// whole from a backup. Whether the start rebuilds it or not, every thread
// reads as it did, the record goes, and the start after rebuilds nothing.
TEST(StoreOpen, ARecordWhoseByteFallsInTheZerosEndingAPageOfDataCostsNoMessage) {
  const LongQuestions& built = LongQuestions::get();
  ASSERT_TRUE(built.ok());
  const auto [page_size, pages] = header_count(built.journal());
  const std::vector<std::string> whole = messages_of_a_copy(built);
  // Pages a tree holds that end in at least 101 zeros, and where the zeros
  // begin.
  std::vector<std::pair<std::int64_t, std::int64_t>> zero_ended;
  std::int64_t empty_root = 0;
  {
    RawDb db(built.journal());
    std::vector<std::int64_t> overflow;
    for (const auto& row : db.rows("SELECT pageno, pagetype FROM dbstat WHERE pagetype = 'overflow' ORDER BY pageno"))
      overflow.push_back(std::stoll(row[0]));
    zero_ended = store_test::zero_ended_pages(file_bytes(built.journal()), page_size, overflow);
    const std::string root = db.scalar(
        "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' AND rootpage IN "
        "(SELECT pageno FROM dbstat WHERE ncell = 0 AND pagetype = 'leaf') ORDER BY rootpage DESC LIMIT 1");
    if (!root.empty() && root != "NULL") empty_root = std::stoll(root);
  }
  ASSERT_GE(zero_ended.size(), 3u);
  // The first, one in the middle and the last.
  std::vector<std::pair<std::int64_t, std::int64_t>> at = {zero_ended.front(), zero_ended[zero_ended.size() / 2],
                                                           zero_ended.back()};
  if (empty_root != 0) at.emplace_back(empty_root, 8);
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  for (const auto& [page, zeros] : at) {
    for (const std::int64_t into : {1, 16, 100}) {
      for (const bool crafted : {true, false}) {
        const std::int64_t byte = (page - 1) * page_size + zeros + into;
        SCOPED_TRACE("page " + n(page) + ", " + n(into) + " bytes into its zeros, " +
                     (crafted ? "a record written so" : "recorded for a cut, the journal put back whole"));
        TempDir dir;
        const auto journal = dir / "journal.sqlite";
        std::filesystem::copy_file(built.journal(), journal);
        if (crafted) {
          store_test::write_file(journal.string() + ".cut",
                                 "cut " + n(page_size) + " " + n(page - 1) + " " + n(pages) + " " + n(byte) + "\n");
        } else {
          log_one_more_write(built.journal(), journal);
          if (HasFatalFailure()) return;
          std::filesystem::resize_file(journal, static_cast<std::uintmax_t>(byte));
          { auto store = open_store(dir.path()); }
          ASSERT_TRUE(std::filesystem::exists(journal.string() + ".cut"));
          std::filesystem::remove(journal);
          std::filesystem::copy_file(built.journal(), journal);
        }
        {
          auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
          ASSERT_TRUE(store.has_value());
          EXPECT_TRUE(thread_messages(*store, LongQuestionsContent::kThreads) == whole) << "a message is lost";
          std::printf("page %lld, %lld bytes into its zeros, %s: %s\n", static_cast<long long>(page),
                      static_cast<long long>(into), crafted ? "written so" : "recorded for a cut",
                      store->kept_damaged_journal().empty() ? "opened as it is" : "rebuilt");
        }
        EXPECT_FALSE(std::filesystem::exists(journal.string() + ".cut"));
        auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
        ASSERT_TRUE(store.has_value());
        EXPECT_TRUE(store->kept_damaged_journal().empty()) << "rebuilt again";
        EXPECT_EQ(store->salvage_deferred().why, secure_store::SalvageDeferred::Why::None);
        EXPECT_TRUE(thread_messages(*store, LongQuestionsContent::kThreads) == whole);
      }
    }
  }
}

// A journal cut inside one of its events' leaves and rebuilt at its first
// start: the rows lying wholly before the cut's byte are kept, those that
// reach past it are not; at a cell's end, one byte past it, halfway into a
// cell, at the page's last byte, and where its cells begin.
TEST(StoreOpen, AJournalCutInsideATablePageKeepsTheRowsWhollyBeforeTheCutsByte) {
  const HostJournal& host = HostJournal::get();
  ASSERT_TRUE(host.ok());
  const std::int64_t page_size = header_count(host.journal()).first;
  const std::string file = store_test::read_file(host.journal());
  std::int64_t leaf = 0;
  std::map<std::int64_t, std::pair<std::string, std::string>> ids;  // rowid: turn, message
  {
    RawDb db(host.journal());
    std::vector<std::int64_t> leaves;
    for (const TreePage& p : tree_of(db, "events"))
      if (p.leaf) leaves.push_back(p.page);
    ASSERT_GT(leaves.size(), 10u);
    leaf = leaves[leaves.size() / 2];
    for (const auto& row : db.rows("SELECT rowid, turn_id, message_id FROM events")) ids[std::stoll(row[0])] = {row[1], row[2]};
  }
  // Each cell of the leaf: its rowid and the bytes it spans in the page.
  struct Cell {
    std::int64_t rowid;
    std::size_t start;
    std::size_t end;
  };
  std::vector<Cell> cells;
  const std::size_t base = static_cast<std::size_t>((leaf - 1) * page_size);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(file.at(base + i)); };
  const int count = byte(3) << 8 | byte(4);
  for (int i = 0; i < count; ++i) {
    const std::size_t start = byte(8 + 2 * static_cast<std::size_t>(i)) << 8 | byte(9 + 2 * static_cast<std::size_t>(i));
    std::size_t p = start;
    const auto varint = [&] { return sqlite_varint(byte, p); };
    const std::uint64_t length = varint();
    const auto rowid = static_cast<std::int64_t>(varint());
    ASSERT_LT(length, static_cast<std::uint64_t>(page_size) - 35) << "a row of the leaf overflows";
    cells.push_back({rowid, start, p + static_cast<std::size_t>(length)});
  }
  ASSERT_GT(cells.size(), 4u);
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.start < b.start; });
  const Cell& middle = cells[cells.size() / 2];
  struct Case {
    std::string name;
    std::size_t into;  // bytes of the page the cut leaves
  };
  const std::vector<Case> cases = {
      {"at a cell's end", middle.end},
      {"one byte past a cell's end", middle.end + 1},
      {"halfway into a cell", (middle.start + middle.end) / 2},
      {"at the page's last byte", static_cast<std::size_t>(page_size) - 1},
      {"where its cells begin", cells.front().start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    std::filesystem::copy_file(host.journal(), journal);
    std::filesystem::resize_file(journal, base + c.into);
    auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
    ASSERT_TRUE(store.has_value());
    ASSERT_FALSE(store->kept_damaged_journal().empty()) << "not rebuilt";
    int kept = 0;
    int whole = 0;
    for (const Cell& cell : cells) {
      const auto& [turn, message] = ids.at(cell.rowid);
      auto events = store->events_for_turn(turn);
      ASSERT_TRUE(events.has_value());
      const bool found = std::any_of(events->begin(), events->end(),
                                     [&](const secure_store::EventRecord& e) { return e.message_id == message; });
      const bool before = cell.end <= c.into;
      whole += before;
      kept += found;
      EXPECT_EQ(found, before) << "row " << cell.rowid << " spanning bytes " << cell.start << " to " << cell.end;
    }
    std::printf("%s (byte %zu of the page): %d of %zu rows kept, %d lying wholly before\n", c.name.c_str(), c.into,
                kept, cells.size(), whole);
  }
}

namespace {

// The journal the store wrote, moved to pages of 512 bytes as a journal
// made or vacuumed with them has.
void small_pages(const std::filesystem::path& journal) {
  RawDb db(journal);
  ASSERT_EQ(db.exec("PRAGMA journal_mode = DELETE; PRAGMA page_size = 512; VACUUM; PRAGMA journal_mode = WAL"), "");
}

}  // namespace

// A journal of 512-byte pages extended sparse to a terabyte and to two
// past the pages its header counts; the same with the header's count not
// kept by its last writer (its version number differs), where SQLite counts
// the pages by the file's size. Either key's start ends within 2 s holding
// under 100 MB: the proof holds what it walks, not what the file claims,
// and SQLite counts no more pages than it can number. The right key lists
// every thread; the wrong one is refused with the pages unchanged.
TEST(StoreKeyCheck, ASparseJournalCostsWhatItsPagesHold) {
  TempDir built;
  {
    auto store = open_store(built.path());
    for (int t = 0; t < 6; ++t) {
      const std::string thread = "thread-" + std::to_string(t);
      ASSERT_TRUE(store.insert_thread(thread, "Chat " + std::to_string(t), "rt").has_value());
      ASSERT_TRUE(store.insert_turn(thread + "-turn", thread, std::nullopt).has_value());
      for (int e = 0; e < 200; ++e)
        ASSERT_TRUE(store.append_event(thread + "-turn", "m-" + std::to_string(e), "message.delta",
                                       R"({"itemId":"i","delta":"a delta of the chat"})")
                        .has_value());
    }
  }
  small_pages(built / "journal.sqlite");
  if (HasFatalFailure()) return;
  const std::string written = store_test::read_file(built / "journal.sqlite");
  struct Case {
    std::string name;
    std::uintmax_t size;
    bool count_kept;
  };
  const std::vector<Case> cases = {
      {"one terabyte", std::uintmax_t{1} << 40, true},
      {"two terabytes", std::uintmax_t{2} << 40, true},
      {"one terabyte, the header's count not kept", std::uintmax_t{1} << 40, false},
      {"two terabytes, the header's count not kept", std::uintmax_t{2} << 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    store_test::write_file(journal, written);
    if (!c.count_kept) write_at(journal, 92, "\xff\xff\xff\xff");
    if (HasFatalFailure()) return;
    std::filesystem::resize_file(journal, c.size);
    const auto first_pages = [&] {
      std::ifstream in(journal, std::ios::binary);
      std::string out(written.size(), '\0');
      in.read(out.data(), static_cast<std::streamsize>(out.size()));
      return out;
    };
    const std::string before = first_pages();

    for (const bool right_key : {false, true}) {
      const ChildOpen start = open_in_child(dir.path(), right_key);
      EXPECT_TRUE(start.ended);
      if (right_key)
        EXPECT_EQ(start.refused, std::nullopt);
      else
        EXPECT_EQ(start.refused, StoreError::InvalidKey);
      EXPECT_LT(start.seconds, kProofSeconds);
      EXPECT_LT(start.added_rss_kib, kProofMemoryKib);
      std::printf("%s, %s key: %.0f ms, at most %ld KiB\n", c.name.c_str(), right_key ? "right" : "wrong",
                  start.seconds * 1000, start.added_rss_kib);
      if (!right_key) {
        EXPECT_TRUE(first_pages() == before) << "a refused key changes no byte of the journal";
        EXPECT_EQ(std::filesystem::file_size(journal), c.size);
      }
    }
    auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
    ASSERT_TRUE(store.has_value()) << static_cast<int>(store.error());
    auto threads = store->list_threads();
    ASSERT_TRUE(threads.has_value());
    EXPECT_EQ(threads->size(), 6u);
  }
}

// A host that stopped without closing its journal leaves the last writes in
// the write-ahead log. A refused key leaves the log as it is too: closing
// the refused connection copies nothing into the journal and removes
// nothing, and the right key then finds every write.
TEST(StoreKeyCheck, AWrongKeyLeavesAWriteAheadLogAsItIs) {
  for (const bool with_check : {true, false}) {
    SCOPED_TRACE(with_check ? "with the check" : "without the check");
    TempDir live;
    TempDir dir;
    const auto journal = dir / "journal.sqlite";
    const std::filesystem::path wal = journal.string() + "-wal";
    {
      auto store = open_store(live.path());
      if (!with_check) {
        ASSERT_TRUE(exec_in_store(store, "DROP TABLE key_check"));
      }
      ASSERT_TRUE(store.insert_thread("t", "title", std::nullopt).has_value());
      ASSERT_TRUE(store.insert_turn("u", "t", std::nullopt).has_value());
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(store.append_event("u", "m" + std::to_string(i), "message.delta", R"({"delta":"x"})"));
      // The files as a host killed now leaves them.
      std::filesystem::copy_file(live / "journal.sqlite", journal);
      std::filesystem::copy_file(live / "journal.sqlite-wal", wal);
    }
    const std::string journal_before = store_test::read_file(journal);
    const std::string wal_before = store_test::read_file(wal);
    ASSERT_GT(wal_before.size(), 0u);

    auto wrong = SecureStore::open_in_data_dir(dir.path(), other_key());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), StoreError::InvalidKey);
    EXPECT_TRUE(store_test::read_file(journal) == journal_before) << "the journal's bytes changed";
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_TRUE(store_test::read_file(wal) == wal_before) << "the write-ahead log's bytes changed";

    auto right = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->events_for_turn("u")->size(), 20u);
  }
}

TEST(StoreTransaction, RollsBackOnEveryEarlyExitAndKeepsACommit) {
  TempDir dir;
  auto store = open_store(dir.path());
  auto* impl = detail::StoreAccess::impl(store);
  auto count = [&] {
    return *impl->locked([](detail::Connection& c) -> StoreResult<std::int64_t> {
      auto st = c.prepare("SELECT COUNT(*) FROM threads");
      if (!st) return st.error();
      return st->single_int64();
    });
  };
  // Left early after a good statement, and failing on a bad one.
  for (bool fail_statement : {false, true}) {
    auto r = impl->locked([&](detail::Connection& c) -> StoreResult<void> {
      auto tx = detail::Transaction::begin(c);
      if (!tx) return tx.error();
      if (auto w = c.exec("INSERT INTO threads (id, created_at) VALUES ('a', 'x')"); !w) return w.error();
      if (fail_statement) {
        if (auto w = c.exec("INSERT INTO threads (id, created_at) VALUES ('a', 'x')"); !w) return w.error();
      }
      return StoreError::NotFound;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fail_statement ? StoreError::Database : StoreError::NotFound);
    EXPECT_EQ(count(), 0);
  }
  auto ok = impl->locked([&](detail::Connection& c) -> StoreResult<void> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    if (auto w = c.exec("INSERT INTO threads (id, created_at) VALUES ('a', 'x')"); !w) return w.error();
    return tx->commit();
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(count(), 1);
}

TEST(StoreTransaction, AnExceptionPoisonsTheStore) {
  TempDir dir;
  auto store = open_store(dir.path());
  auto* impl = detail::StoreAccess::impl(store);
  auto r = impl->locked([&](detail::Connection& c) -> StoreResult<void> {
    auto tx = detail::Transaction::begin(c);
    (void)c.exec("INSERT INTO threads (id, created_at) VALUES ('a', 'x')");
    throw std::runtime_error("holder died");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Database);
  auto later = exec_in_store(store, "SELECT 1");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), StoreError::Database);
  // What the dead holder wrote was rolled back.
  RawDb db(dir / "journal.sqlite");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM threads"), "0");
}

// Each value read both ways: as SQLite converts it, and only in its own
// storage class. NULL, the empty text and the empty blob stay three different
// things although SQLite hands back no pointer for an empty blob.
TEST(StoreRow, ColumnsReadAsConvertedAndAsStored) {
  TempDir dir;
  auto c = detail::Connection::open(dir / "rows.sqlite");
  ASSERT_TRUE(c.has_value());
  using Blob = std::vector<std::uint8_t>;
  struct Case {
    const char* value;
    bool null;
    std::int64_t int64;
    std::string text;
    Blob blob;
    std::optional<std::int64_t> stored_int64;
    std::optional<std::string> stored_text;
    std::optional<Blob> stored_blob;
  };
  const std::string nul_inside("a\0b", 3);
  const Case cases[] = {
      {"NULL", true, 0, "", {}, std::nullopt, std::nullopt, std::nullopt},
      {"''", false, 0, "", {}, std::nullopt, "", std::nullopt},
      {"x''", false, 0, "", {}, std::nullopt, std::nullopt, Blob{}},
      {"x'00ff'", false, 0, std::string("\0\xff", 2), {0x00, 0xff}, std::nullopt, std::nullopt, Blob{0x00, 0xff}},
      {"'a' || char(0) || 'b'", false, 0, nul_inside, {'a', 0, 'b'}, std::nullopt, nul_inside, std::nullopt},
      {"42", false, 42, "42", {'4', '2'}, 42, std::nullopt, std::nullopt},
      {"-9223372036854775808", false, INT64_MIN, "-9223372036854775808",
       Blob{'-', '9', '2', '2', '3', '3', '7', '2', '0', '3', '6', '8', '5', '4', '7', '7', '5', '8', '0', '8'}, INT64_MIN,
       std::nullopt, std::nullopt},
      {"'42'", false, 42, "42", {'4', '2'}, std::nullopt, "42", std::nullopt},
      {"1.5", false, 1, "1.5", {'1', '.', '5'}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    auto st = c->prepare(std::string("SELECT ") + k.value);
    ASSERT_TRUE(st.has_value()) << k.value;
    ASSERT_TRUE(*st->step()) << k.value;
    // Stored reads first: the converting ones may change what SQLite holds
    // for the current row.
    EXPECT_EQ(st->stored_int64(0), k.stored_int64) << k.value;
    EXPECT_EQ(st->stored_text(0), k.stored_text) << k.value;
    auto stored_blob = st->stored_blob(0);
    EXPECT_EQ(stored_blob.has_value(), k.stored_blob.has_value()) << k.value;
    if (stored_blob && k.stored_blob) {
      EXPECT_EQ(Blob(stored_blob->begin(), stored_blob->end()), *k.stored_blob) << k.value;
    }
    EXPECT_EQ(st->is_null(0), k.null) << k.value;
    EXPECT_EQ(st->int64(0), k.int64) << k.value;
    EXPECT_EQ(st->text(0), k.text) << k.value;
    const auto blob = st->blob(0);
    EXPECT_EQ(Blob(blob.begin(), blob.end()), k.blob) << k.value;
  }
}

TEST(DefaultDataDir, SourceOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  const Case cases[] = {
      {"xdg", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/mirkel-agent-host"},
      {"empty xdg counts as set", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "mirkel-agent-host"},
      {"xdg not unicode", {{"XDG_DATA_HOME", "/x/\xff"}, {"HOME", "/home/u"}}, "/home/u/.local/share/mirkel-agent-host"},
      {"home", {{"HOME", "/home/u"}}, "/home/u/.local/share/mirkel-agent-host"},
      {"nothing", {}, tmp / "mirkel-agent-host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secure_store::default_data_dir(store_test::env_of(c.env)), c.expected);
  }
}

TEST(JsonStringField, OnlyAStringMemberOfAnObject) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"text":"hi","n":1})", "hi"},
      {R"({"text":"caf\u00e9 \"q\""})", "caf\xc3\xa9 \"q\""},
      {R"({"text":""})", ""},
      {R"({"text":5})", std::nullopt},
      {R"({"text":null})", std::nullopt},
      {R"({"text":{"text":"inner"}})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["text","hi"])", std::nullopt},
      {R"("text")", std::nullopt},
      {"not json", std::nullopt},
      {R"({"text":"hi")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(secure_store::json_string_field(c.json, "text"), c.text);
  }
}
