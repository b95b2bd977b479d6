// What a failed SQLite call is to the store: damage, or a write the disk
// refused for now (refusing_disk.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "db.hpp"
#include "refusing_disk.hpp"
#include "store_impl.hpp"
#include "test_support.hpp"

using secure_store::MergeOutcome;
using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::detail::failure_of;
using store_test::RawDb;
using store_test::TempDir;

namespace {

using refusing_disk::Refusing;

// What the disk answers a write or a sync with: full, a failing write, a
// failing sync; and what the store tells of a write so refused: nothing of
// it kept, or not known whether it is, the commit having reached the log.
struct Refusal {
  const char* name;
  int write_rc;
  int sync_rc;
  StoreError kind;
};
constexpr Refusal kRefusals[] = {
    {"full", SQLITE_FULL, SQLITE_OK, StoreError::Unavailable},
    {"write error", SQLITE_IOERR_WRITE, SQLITE_OK, StoreError::Unavailable},
    {"sync error", SQLITE_OK, SQLITE_IOERR_FSYNC, StoreError::Unconfirmed},
};

// A write a thread or turn command makes; what it answers, or kDone.
struct Write {
  const char* name;
  std::function<StoreError(const SecureStore&)> call;
};
constexpr auto kDone = static_cast<StoreError>(-1);
template <class R>
StoreError kind_of(const R& r) {
  return r.has_value() ? kDone : r.error();
}

// The journal in `dir` the writes are made on, open: two chats, one with a
// turn. None when it could not be made.
std::optional<SecureStore> open_for_writes(const TempDir& dir) {
  auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  if (!store || !store->insert_thread("t", "Chat", "rt-1") ||
      !store->insert_thread("t-untitled", std::nullopt, std::nullopt) ||
      !store->insert_turn_with_message("u1", "t", "m1", "journal.user_message", R"({"planOnly":false,"text":"hi"})",
                                       std::nullopt))
    return std::nullopt;
  return std::move(*store);
}

const std::vector<Write>& journal_writes() {
  static const std::vector<Write> writes = {
      {"new chat with its runtime thread",
       [](const SecureStore& s) { return kind_of(s.insert_thread("t-new", "New chat", "rt-new")); }},
      {"rename", [](const SecureStore& s) { return kind_of(s.set_thread_title("t", "Renamed")); }},
      {"memory context", [](const SecureStore& s) { return kind_of(s.set_thread_memory_context("t", "work")); }},
      {"turn with its message and first title",
       [](const SecureStore& s) {
         return kind_of(s.insert_turn_with_message("u2", "t-untitled", "m2", "journal.user_message",
                                                   R"({"planOnly":false,"text":"hello"})", "hello"));
       }},
      {"event of a turn",
       [](const SecureStore& s) { return kind_of(s.append_event("u1", "m-ev", "message.completed", "{}")); }},
      {"delete", [](const SecureStore& s) { return kind_of(s.delete_thread("t")); }},
      {"merge into a new chat",
       [](const SecureStore& s) {
         return kind_of(s.merge_journal_messages("t-merged", "Merged",
                                                 {{"i1", "msg-0001", "journal.user_message", "{}", ""},
                                                  {"i2", "msg-0002", "message.completed", "{}", ""}}));
       }},
  };
  return writes;
}

// The journal's rows, table by table, as one text: a refused write changes
// none of them.
std::string journal_rows(RawDb& raw) {
  std::string out;
  for (const char* table : {"threads", "turns", "events", "thread_memory_contexts"})
    out += std::string(table) + ":" +
           raw.scalar(std::string("SELECT COUNT(*) || ':' || COALESCE(SUM(LENGTH(quote(t.rowid))), 0) FROM ") +
                      table + " AS t") +
           ";";
  out += "titles:" + raw.scalar("SELECT COALESCE(GROUP_CONCAT(quote(title_enc)), '') FROM threads") + ";";
  out += "upstreams:" + raw.scalar("SELECT COALESCE(GROUP_CONCAT(quote(upstream_id_enc)), '') FROM threads") + ";";
  return out;
}

}  // namespace

// Codes of a moment (full, an I/O error on the way out, busy, locked, no
// memory, read-only, cannot open) are Unavailable; a failed sync, after
// which the write may be kept or not, is Unconfirmed; a read that fails or
// comes back short, and the codes of damage, are Database.
TEST(StoreFailureKind, RefusalsOfTheMomentAreNotDamage) {
  const std::vector<std::pair<int, StoreError>> cases = {
      {SQLITE_FULL, StoreError::Unavailable},
      {SQLITE_IOERR_WRITE, StoreError::Unavailable},
      {SQLITE_IOERR_FSYNC, StoreError::Unconfirmed},
      {SQLITE_IOERR_DIR_FSYNC, StoreError::Unconfirmed},
      {SQLITE_IOERR_TRUNCATE, StoreError::Unavailable},
      {SQLITE_IOERR_LOCK, StoreError::Unavailable},
      {SQLITE_IOERR_SHMMAP, StoreError::Unavailable},
      {SQLITE_IOERR_NOMEM, StoreError::Unavailable},
      {SQLITE_BUSY, StoreError::Unavailable},
      {SQLITE_BUSY_SNAPSHOT, StoreError::Unavailable},
      {SQLITE_LOCKED, StoreError::Unavailable},
      {SQLITE_NOMEM, StoreError::Unavailable},
      {SQLITE_READONLY, StoreError::Unavailable},
      {SQLITE_READONLY_DBMOVED, StoreError::Unavailable},
      {SQLITE_CANTOPEN, StoreError::Unavailable},
      {SQLITE_PROTOCOL, StoreError::Unavailable},
      {SQLITE_ABORT_ROLLBACK, StoreError::Unavailable},
      {SQLITE_IOERR, StoreError::Database},
      {SQLITE_IOERR_READ, StoreError::Database},
      {SQLITE_IOERR_SHORT_READ, StoreError::Database},
      {SQLITE_IOERR_CORRUPTFS, StoreError::Database},
      {SQLITE_CORRUPT, StoreError::Database},
      {SQLITE_CORRUPT_INDEX, StoreError::Database},
      {SQLITE_NOTADB, StoreError::Database},
      {SQLITE_TOOBIG, StoreError::Database},
      {SQLITE_ERROR, StoreError::Database},
      {SQLITE_CONSTRAINT_FOREIGNKEY, StoreError::Database},
      {SQLITE_MISMATCH, StoreError::Database},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(failure_of(code), kind) << ::sqlite3_errstr(code) << " (" << code << ")";
  }
}

// Each write a thread or turn command makes, refused by a full disk, a
// failing write or a failing sync: the call answers Unavailable (nothing
// kept), or Unconfirmed where the sync failed; the journal as this process
// reads it keeps nothing of it either way, and the same call succeeds once
// the disk takes writes again.
TEST(StoreRefusedWrite, NothingIsKeptAndTheSameCallSucceedsLater) {
  ASSERT_TRUE(refusing_disk::g_registered);
  for (const Refusal& refusal : kRefusals) {
    for (const Write& write : journal_writes()) {
      SCOPED_TRACE(std::string(refusal.name) + ": " + write.name);
      TempDir dir;
      auto opened = open_for_writes(dir);
      ASSERT_TRUE(opened.has_value());
      const SecureStore& store = *opened;
      RawDb raw(dir / "journal.sqlite");
      const std::string before = journal_rows(raw);
      {
        Refusing refusing(refusal.write_rc, refusal.sync_rc);
        EXPECT_EQ(write.call(store), refusal.kind);
      }
      EXPECT_EQ(journal_rows(raw), before);
      // What the store reads on the same connection is as it was too.
      auto threads = store.list_threads();
      ASSERT_TRUE(threads.has_value());
      EXPECT_EQ(threads->size(), 2u);
      EXPECT_EQ(write.call(store), kDone);
      EXPECT_NE(journal_rows(raw), before);
    }
  }
}

// Each write whose sync fails, in a process that then ends without closing
// the journal, as a killed host does: its commit had reached the log, and
// the next open takes it from there, so the call may never answer that
// nothing of it was kept. Refused by a full disk instead, nothing of it is
// ever found.
TEST(StoreRefusedWrite, AWriteWhoseSyncFailedIsNeverAnsweredAsNotKept) {
  ASSERT_TRUE(refusing_disk::g_registered);
  for (const Refusal& refusal : kRefusals) {
    for (const Write& write : journal_writes()) {
      SCOPED_TRACE(std::string(refusal.name) + ": " + write.name);
      TempDir dir;
      ASSERT_TRUE(open_for_writes(dir).has_value());
      std::string before;
      {
        RawDb raw(dir / "journal.sqlite");
        before = journal_rows(raw);
      }
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto opened = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
        // A first write that lands: the log holds it, as it does once a
        // host has served a while.
        if (!opened || !opened->insert_thread("t-landed", std::nullopt, std::nullopt)) _exit(100);
        Refusing refusing(refusal.write_rc, refusal.sync_rc);
        const StoreError kind = write.call(*opened);
        _exit(kind == kDone ? 101 : static_cast<int>(kind));
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const auto answered = static_cast<StoreError>(WEXITSTATUS(status));
      EXPECT_EQ(answered, refusal.kind) << WEXITSTATUS(status);
      RawDb raw(dir / "journal.sqlite");
      // The chat that landed is not the write: without it the journal is
      // as it was, or holds the write.
      ASSERT_EQ(raw.scalar("SELECT COUNT(*) FROM threads WHERE id = 't-landed'"), "1");
      ASSERT_EQ(raw.exec("DELETE FROM threads WHERE id = 't-landed'"), "");
      const bool kept = journal_rows(raw) != before;
      if (answered == StoreError::Unavailable) {
        EXPECT_FALSE(kept) << "answered as not kept, and found kept";
      }
      std::printf("%s, %s: answered %d, %s after the crash\n", refusal.name, write.name,
                  static_cast<int>(answered), kept ? "kept" : "not kept");
    }
  }
}

// A merge is one transaction: the chat it makes and each message it copies
// go in together; one that repeats a message copies only what is new.
TEST(StoreMerge, TheChatAndItsMessagesGoInTogether) {
  TempDir dir;
  auto opened = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(opened.has_value());
  const SecureStore& store = *opened;
  const std::vector<secure_store::ImportedMessage> first = {
      {"i1", "msg-0001", "journal.user_message", R"({"planOnly":false,"text":"question"})", ""},
      {"i2", "msg-0002", "message.completed", R"({"planOnly":false,"text":"answer"})", " 2026-01-02T03:04:05Z "},
      {"i3", "msg-0001", "journal.user_message", R"({"planOnly":false,"text":"again"})", ""},
  };
  auto merged = store.merge_journal_messages("t-merged", "Merged", first);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, (MergeOutcome{true, 2}));
  auto messages = store.messages_for_thread("t-merged");
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 2u);
  // The time given is kept, trimmed, and orders the chat.
  EXPECT_EQ((*messages)[0].id, "msg-0002");
  EXPECT_EQ((*messages)[0].created_at, "2026-01-02T03:04:05Z");
  // Again with one new message and another title: the stored title wins.
  auto again = store.merge_journal_messages(
      "t-merged", "Other", {first[0], {"i4", "msg-0003", "message.completed", R"({"planOnly":false,"text":"more"})", ""}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (MergeOutcome{false, 1}));
  auto threads = store.list_threads();
  ASSERT_TRUE(threads.has_value());
  ASSERT_EQ(threads->size(), 1u);
  EXPECT_EQ((*threads)[0].title, "Merged");
  // A chat without a title takes the merge's.
  ASSERT_TRUE(store.insert_thread("t-bare", std::nullopt, std::nullopt).has_value());
  auto titled = store.merge_journal_messages("t-bare", "Given", {});
  ASSERT_TRUE(titled.has_value());
  EXPECT_EQ(*titled, (MergeOutcome{false, 0}));
  threads = store.list_threads();
  ASSERT_TRUE(threads.has_value());
  for (const auto& t : *threads) {
    if (t.id == "t-bare") {
      EXPECT_EQ(t.title, "Given");
    }
  }
}

namespace {

// A journal of four chats, each with turns and events of a few pages, one
// event longer than a page, and a fifth chat deleted so that the events'
// counter stands past the last event kept. Closed, with no log left.
struct CutFixture {
  TempDir dir;
  std::filesystem::path journal = dir / "journal.sqlite";
  std::int64_t page_size = 0;
  std::int64_t pages = 0;
  bool ok = false;

  CutFixture() {
    {
      auto opened = SecureStore::open(journal, store_test::test_key());
      if (!opened) return;
      const SecureStore& store = *opened;
      const std::string line(400, 'x');
      for (int t = 0; t < 5; ++t) {
        const std::string thread = "t" + std::to_string(t);
        if (!store.insert_thread(thread, "Chat " + std::to_string(t), "rt-" + thread)) return;
        if (!store.set_thread_memory_context(thread, "memory of " + thread)) return;
        for (int u = 0; u < 2; ++u) {
          const std::string turn = thread + "-u" + std::to_string(u);
          if (!store.insert_turn_with_message(turn, thread, turn + "-m", "journal.user_message",
                                              R"({"planOnly":false,"text":"hello"})", std::nullopt))
            return;
          for (int e = 0; e < 12; ++e) {
            const std::string text = t == 1 && u == 0 && e == 0 ? std::string(9000, 'y') : line;
            if (!store.append_event(turn, turn + "-e" + std::to_string(e), "message.delta",
                                    R"({"text":")" + text + R"("})"))
              return;
          }
        }
      }
      if (!store.delete_thread("t4")) return;
    }
    {
      RawDb raw(journal);
      page_size = std::stoll(raw.scalar("PRAGMA page_size"));
      pages = std::stoll(raw.scalar("PRAGMA page_count"));
    }
    ok = !std::filesystem::exists(journal.string() + "-wal") &&
         static_cast<std::int64_t>(std::filesystem::file_size(journal)) == pages * page_size;
  }
};

// Each row of a table, its rowid and every column quoted as stored.
std::set<std::string> stored_rows(RawDb& raw, const std::string& table) {
  std::string select = "SELECT quote(rowid)";
  for (const auto& column : raw.rows("SELECT name FROM pragma_table_info('" + table + "')"))
    select += " || ',' || quote(\"" + column[0] + "\")";
  std::set<std::string> out;
  for (const auto& row : raw.rows(select + " FROM \"" + table + "\"")) out.insert(row[0]);
  return out;
}

const char* const kTables[] = {"threads",          "turns",          "thread_memory_contexts", "events",
                               "recovery_changes", "binary_outputs", "binary_output_receipts", "binary_output_chunks",
                               "pending_reverts",  "key_check",      "sqlite_sequence"};

std::vector<std::filesystem::path> salvage_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().find(".salvage") != std::string::npos) out.push_back(entry.path());
  return out;
}

}  // namespace

// A journal cut short at a page boundary, by one page, four, or to half its
// pages, is salvaged once the key is proved: every row the new journal
// holds is a row of the journal as written, with its rowid and every column
// byte for byte; a table whose pages the cut left has every row; the
// events' counter is kept; the new journal is whole, of the old page size,
// takes new chats, and is not salvaged again. The cut file is kept, byte
// for byte and the owner's alone, under the name the store gives; a
// salvage a crash left behind is cleared. A journal whole, or longer than
// its pages (sparse), is opened as it is.
TEST(CutJournalSalvage, EveryRowLeftIsCopiedWithItsIdAndTheCutFileIsKept) {
  CutFixture written;
  ASSERT_TRUE(written.ok);
  std::map<std::string, std::set<std::string>> rows_written;
  std::map<std::string, std::int64_t> last_page;
  {
    RawDb raw(written.journal);
    for (const char* table : kTables) {
      rows_written[table] = stored_rows(raw, table);
      last_page[table] = std::stoll(
          raw.scalar(std::string("SELECT COALESCE(MAX(pageno), 0) FROM dbstat WHERE name = '") + table + "'"));
    }
  }
  ASSERT_EQ(rows_written["threads"].size(), 4u);
  ASSERT_GT(std::stoll(RawDb(written.journal).scalar("SELECT seq FROM sqlite_sequence WHERE name = 'events'")),
            std::stoll(RawDb(written.journal).scalar("SELECT MAX(id) FROM events")));
  struct Case {
    const char* name;
    std::int64_t size;  // bytes
    bool salvaged;
  };
  const std::int64_t whole = written.pages * written.page_size;
  const Case cases[] = {
      {"whole", whole, false},
      {"longer than its pages", whole + (std::int64_t{1} << 30), false},
      {"cut by one page", whole - written.page_size, true},
      {"cut by four pages", whole - 4 * written.page_size, true},
      {"cut to half its pages", written.pages / 2 * written.page_size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path journal = dir / "journal.sqlite";
    std::filesystem::copy_file(written.journal, journal);
    std::filesystem::resize_file(journal, static_cast<std::uintmax_t>(c.size));
    const std::string cut = c.salvaged ? store_test::read_file(journal) : std::string();
    // What a salvage that stopped half way leaves.
    store_test::write_file(dir / "journal.sqlite.salvage", "half a journal");
    store_test::write_file(dir / "journal.sqlite.salvage-journal", "its rollback journal");
    std::string kept;
    {
      auto opened = SecureStore::open(journal, store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      kept = opened->kept_damaged_journal();
      EXPECT_EQ(!kept.empty(), c.salvaged) << kept;
      if (!c.salvaged) continue;
      EXPECT_TRUE(salvage_files(dir.path()).empty());
      EXPECT_EQ(kept.rfind("journal.sqlite.damaged-", 0), 0u) << kept;
      EXPECT_EQ(store_test::read_file(dir / kept), cut) << "the cut journal was not kept as it was";
      EXPECT_EQ(std::filesystem::status(dir / kept).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      EXPECT_EQ(std::filesystem::status(journal).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      // The sealed values open where they were copied to.
      auto threads = opened->list_threads();
      ASSERT_TRUE(threads.has_value());
      for (const auto& thread : *threads) EXPECT_TRUE(thread.title.has_value()) << thread.id;
      // A new chat's turn goes in, and the counter gives its event a number
      // no event had.
      ASSERT_TRUE(opened->insert_thread("t-new", "After the cut", std::nullopt).has_value());
      ASSERT_TRUE(opened
                      ->insert_turn_with_message("t-new-u", "t-new", "t-new-m", "journal.user_message",
                                                 R"({"planOnly":false,"text":"again"})", std::nullopt)
                      .has_value());
    }
    RawDb raw(journal);
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(std::stoll(raw.scalar("PRAGMA page_size")), written.page_size);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(journal)),
              std::stoll(raw.scalar("PRAGMA page_count")) * written.page_size);
    std::size_t copied = 0;
    for (const char* table : kTables) {
      SCOPED_TRACE(table);
      std::set<std::string> now = stored_rows(raw, table);
      // The new chat's rows.
      std::erase_if(now, [](const std::string& r) { return r.find("'t-new") != std::string::npos; });
      if (std::string_view(table) == "sqlite_sequence") {
        // The counter stands where it stood, or past it by the new event.
        if (last_page[table] <= c.size / written.page_size) {
          EXPECT_GE(std::stoll(raw.scalar("SELECT seq FROM sqlite_sequence WHERE name = 'events'")),
                    std::stoll(RawDb(written.journal).scalar("SELECT seq FROM sqlite_sequence WHERE name = 'events'")));
        }
        continue;
      }
      // A check the cut took is sealed anew.
      if (std::string_view(table) == "key_check" && last_page[table] > c.size / written.page_size) continue;
      for (const std::string& row : now) EXPECT_TRUE(rows_written[table].count(row)) << "not as written: " << row;
      if (last_page[table] <= c.size / written.page_size) {
        EXPECT_EQ(now, rows_written[table]);
      }
      copied += now.size();
    }
    EXPECT_GT(copied, 0u);
    std::printf("%s: %zu rows copied\n", c.name, copied);
    // Opened again: whole, so nothing more is salvaged.
    auto again = SecureStore::open(journal, store_test::test_key());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->kept_damaged_journal().empty());
    std::size_t damaged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      damaged += entry.path().filename().string().rfind("journal.sqlite.damaged-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(damaged, 1u);
  }
}

// A cut journal opened with a wrong key: refused, and nothing is written,
// kept aside or left beside it.
TEST(CutJournalSalvage, AWrongKeyWritesNothing) {
  CutFixture written;
  ASSERT_TRUE(written.ok);
  std::filesystem::resize_file(written.journal, static_cast<std::uintmax_t>((written.pages - 1) * written.page_size));
  const std::string cut = store_test::read_file(written.journal);
  auto wrong = secure_store::MasterKey::from_hex(std::string(64, 'b'));
  ASSERT_TRUE(wrong.has_value());
  auto opened = SecureStore::open(written.journal, *wrong);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), StoreError::InvalidKey);
  EXPECT_EQ(store_test::read_file(written.journal), cut);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(written.dir.path()))
    if (entry.path() != written.journal && entry.file_size() > 0) names.push_back(entry.path().filename().string());
  EXPECT_TRUE(names.empty()) << names.front();
  EXPECT_TRUE(salvage_files(written.dir.path()).empty());
}

// A salvage the disk refuses (full, a failing write, a failing sync) leaves
// the cut journal in place byte for byte and nothing beside it, and the
// journal opens as it did before: its chats read. Once the disk takes
// writes, the next open salvages it.
TEST(CutJournalSalvage, ARefusedSalvageLeavesTheJournalAsItWas) {
  ASSERT_TRUE(refusing_disk::g_registered);
  CutFixture written;
  ASSERT_TRUE(written.ok);
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    TempDir dir;
    const std::filesystem::path journal = dir / "journal.sqlite";
    std::filesystem::copy_file(written.journal, journal);
    std::filesystem::resize_file(journal, static_cast<std::uintmax_t>((written.pages - 1) * written.page_size));
    const std::string cut = store_test::read_file(journal);
    {
      Refusing refusing(refusal.write_rc, refusal.sync_rc);
      auto opened = SecureStore::open(journal, store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(opened->kept_damaged_journal().empty());
      EXPECT_EQ(opened->salvage_deferred().why, secure_store::SalvageDeferred::Why::WriteFailed);
      EXPECT_TRUE(salvage_files(dir.path()).empty());
      auto threads = opened->list_threads();
      ASSERT_TRUE(threads.has_value());
      EXPECT_FALSE(threads->empty());
    }
    EXPECT_EQ(store_test::read_file(journal), cut);
    std::size_t beside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      beside += entry.path() != journal && entry.file_size() > 0 ? 1 : 0;
    EXPECT_EQ(beside, 0u);
    auto later = SecureStore::open(journal, store_test::test_key());
    ASSERT_TRUE(later.has_value());
    EXPECT_FALSE(later->kept_damaged_journal().empty());
  }
}

namespace {

using Why = secure_store::SalvageDeferred::Why;

// A folder with a file in it at `path`: no file can be made or linked at
// that name, nor the folder removed by a plain unlink, for the scope.
struct TakenName {
  explicit TakenName(std::filesystem::path p) : path(std::move(p)) {
    std::filesystem::create_directories(path);
    store_test::write_file(path / "kept", "not the store's");
  }
  ~TakenName() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::int64_t header_pages(const std::filesystem::path& journal) {
  const std::string head = store_test::read_file(journal).substr(0, 100);
  if (head.size() < 32) return -1;
  const auto byte = [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<std::uint8_t>(head[i])); };
  return byte(28) << 24 | byte(29) << 16 | byte(30) << 8 | byte(31);
}

// The fixture's journal copied into `dir`, its free pages given back (as a
// journal never deleted from has none, so that new pages go past its end),
// then its last `cut_away` pages cut away.
std::filesystem::path cut_copy(const CutFixture& written, const TempDir& dir, std::int64_t cut_away) {
  const std::filesystem::path journal = dir / "journal.sqlite";
  std::filesystem::copy_file(written.journal, journal);
  {
    RawDb raw(journal);
    EXPECT_EQ(raw.exec("PRAGMA journal_mode = DELETE; VACUUM; PRAGMA journal_mode = WAL"), "");
  }
  const std::int64_t pages = header_pages(journal);
  std::filesystem::resize_file(journal, static_cast<std::uintmax_t>((pages - cut_away) * written.page_size));
  return journal;
}

// Chats with titles longer than a page, written through the store: each
// takes pages past the journal's end. How many went in.
int write_late_chats(const SecureStore& store, int count) {
  int written = 0;
  for (int i = 0; i < count; ++i)
    written += store.insert_thread("late-" + std::to_string(i), std::string(6000, 'a' + i % 26), std::nullopt) ? 1 : 0;
  return written;
}

}  // namespace

// A journal cut short whose salvage an open could not make (no second name
// for the file) takes new chats, and the writes grow the file to the pages
// its header counts and past them, zeros where the cut was, so that it is
// no longer shorter than its header: the cut is recorded beside it before
// that, and the first open that can make the salvage makes it, in the
// folder or in a copy of the folder. The new chats are in the new journal,
// and the record is gone.
TEST(CutJournalSalvage, ASalvageDeferredIsMadeByTheFirstOpenThatCanWhateverWasWritten) {
  CutFixture written;
  ASSERT_TRUE(written.ok);
  struct Case {
    const char* name;
    std::int64_t cut;  // pages cut away
    bool in_a_copy;
  };
  const Case cases[] = {
      {"cut by one page", 1, false},
      {"cut by four pages", 4, false},
      {"cut by four pages, opened in a copy of the folder", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::path journal = cut_copy(written, dir, c.cut);
    const std::string cut = store_test::read_file(journal);
    int late = 0;
    {
      TakenName taken(dir / "journal.sqlite.salvage");
      auto opened = SecureStore::open(journal, store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(opened->kept_damaged_journal().empty());
      EXPECT_EQ(opened->salvage_deferred().why, Why::LinksRefused);
      // Nothing is written for a salvage not made.
      EXPECT_EQ(store_test::read_file(journal), cut);
      EXPECT_FALSE(std::filesystem::exists(dir / "journal.sqlite.cut"));
      late = write_late_chats(*opened, 8);
      EXPECT_GT(late, 0);
    }
    // The writes hid the cut from its size, but not from the record.
    ASSERT_GE(static_cast<std::int64_t>(std::filesystem::file_size(journal)), header_pages(journal) * written.page_size);
    ASSERT_TRUE(std::filesystem::exists(dir / "journal.sqlite.cut"));
    TempDir copy;
    if (c.in_a_copy) {
      for (const char* name : {"journal.sqlite", "journal.sqlite.cut"})
        std::filesystem::copy_file(dir / name, copy / name);
      journal = copy / "journal.sqlite";
    }
    const std::string grown = store_test::read_file(journal);
    {
      auto opened = SecureStore::open(journal, store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      const std::string kept = opened->kept_damaged_journal();
      ASSERT_FALSE(kept.empty()) << "not salvaged";
      EXPECT_EQ(opened->salvage_deferred().why, Why::None);
      EXPECT_EQ(store_test::read_file(journal.parent_path() / kept), grown);
      auto threads = opened->list_threads();
      ASSERT_TRUE(threads.has_value());
      int found = 0;
      for (const auto& t : *threads) found += t.id.rfind("late-", 0) == 0 ? 1 : 0;
      EXPECT_EQ(found, late);
      ASSERT_TRUE(opened->insert_thread("after", "After the salvage", std::nullopt).has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(journal.parent_path() / "journal.sqlite.cut"));
    RawDb raw(journal);
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
    auto again = SecureStore::open(journal, store_test::test_key());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->kept_damaged_journal().empty()) << "salvaged twice";
  }
}

// A record beside a journal it no longer describes is removed and salvages
// nothing: a whole journal put back from a backup where the cut one was, a
// journal salvaged since (the record outlived the swap, as a crash between
// the two leaves it), a record of another page size, one that does not
// parse. Something else than a file at the record's name is left alone.
TEST(CutJournalSalvage, ARecordThatNoLongerDescribesTheJournalSalvagesNothing) {
  CutFixture written;
  ASSERT_TRUE(written.ok);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    bool record_removed;
  };
  const auto record = [&](const TempDir& dir, std::int64_t page_size, std::int64_t left, std::int64_t counted) {
    store_test::write_file(dir / "journal.sqlite.cut", "cut " + std::to_string(page_size) + " " +
                                                          std::to_string(left) + " " + std::to_string(counted) + "\n");
  };
  const Case cases[] = {
      {"a whole journal put back",
       [&](const TempDir& dir) {
         std::filesystem::copy_file(written.journal, dir / "journal.sqlite");
         record(dir, written.page_size, written.pages - 4, written.pages);
       },
       true},
      {"a journal salvaged since",
       [&](const TempDir& dir) {
         cut_copy(written, dir, written.pages / 2);
         auto salvaged = SecureStore::open(dir / "journal.sqlite", store_test::test_key());
         ASSERT_TRUE(salvaged.has_value());
         ASSERT_FALSE(salvaged->kept_damaged_journal().empty());
         record(dir, written.page_size, written.pages / 2, written.pages);
       },
       true},
      {"a record of another page size",
       [&](const TempDir& dir) {
         std::filesystem::copy_file(written.journal, dir / "journal.sqlite");
         record(dir, written.page_size * 2, 1, written.pages);
       },
       true},
      {"a record that does not parse",
       [&](const TempDir& dir) {
         std::filesystem::copy_file(written.journal, dir / "journal.sqlite");
         store_test::write_file(dir / "journal.sqlite.cut", "cut a lot\n");
       },
       true},
      {"a folder at the record's name",
       [&](const TempDir& dir) {
         std::filesystem::copy_file(written.journal, dir / "journal.sqlite");
         std::filesystem::create_directory(dir / "journal.sqlite.cut");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    if (HasFatalFailure()) return;
    const std::string before = store_test::read_file(dir / "journal.sqlite");
    {
      auto opened = SecureStore::open(dir / "journal.sqlite", store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(opened->kept_damaged_journal().empty()) << opened->kept_damaged_journal();
      EXPECT_EQ(opened->salvage_deferred().why, Why::None);
    }
    EXPECT_EQ(std::filesystem::exists(dir / "journal.sqlite.cut"), !c.record_removed);
    EXPECT_TRUE(salvage_files(dir.path()).empty());
    std::size_t damaged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      damaged += entry.path().filename().string().find(".damaged-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(damaged, std::string_view(c.name) == "a journal salvaged since" ? 1u : 0u);
  }
}

// While a cut cannot be recorded (something else stands at the record's
// name), the file is not grown past its end: the checkpoint that would
// grow it fails and its pages stay in the log, which the next open finds,
// and says so. Once the name is free, the open after the log is folded in
// salvages the journal, with what was written meanwhile.
TEST(CutJournalSalvage, AFileIsNotGrownPastItsCutBeforeTheCutIsRecorded) {
  CutFixture written;
  ASSERT_TRUE(written.ok);
  TempDir dir;
  const std::filesystem::path journal = cut_copy(written, dir, 4);
  const std::uintmax_t cut_size = std::filesystem::file_size(journal);
  int late = 0;
  {
    TakenName salvage(dir / "journal.sqlite.salvage");
    TakenName record(dir / "journal.sqlite.cut");
    {
      auto opened = SecureStore::open(journal, store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->salvage_deferred().why, Why::LinksRefused);
      late = write_late_chats(*opened, 8);
      EXPECT_GT(late, 0);
    }
    EXPECT_EQ(std::filesystem::file_size(journal), cut_size) << "grown past the cut before it was recorded";
    EXPECT_GT(std::filesystem::file_size(dir / "journal.sqlite-wal"), 0u);
  }
  {
    auto opened = SecureStore::open(journal, store_test::test_key());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->salvage_deferred().why, Why::LogHoldsWrites);
    EXPECT_TRUE(opened->kept_damaged_journal().empty());
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "journal.sqlite.cut"));
  auto opened = SecureStore::open(journal, store_test::test_key());
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->kept_damaged_journal().empty()) << "not salvaged";
  auto threads = opened->list_threads();
  ASSERT_TRUE(threads.has_value());
  int found = 0;
  for (const auto& t : *threads) found += t.id.rfind("late-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(found, late);
}

// A salvage that cannot be made is found so before anything is written:
// a log of newer writes beside the cut file, no second name for the file.
// The open says which, and leaves the journal's bytes as they were.
TEST(CutJournalSalvage, ASalvageThatCannotBeMadeWritesNothingAndSaysWhy) {
  CutFixture written;
  ASSERT_TRUE(written.ok);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> block;
    Why why;
  };
  const Case cases[] = {
      {"a log of newer writes",
       [](const TempDir& dir) {
         // A process that wrote and ended without closing the journal.
         const pid_t pid = ::fork();
         if (pid == 0) {
           RawDb raw(dir / "journal.sqlite");
           _exit(raw.exec("PRAGMA user_version = 7").empty() ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       Why::LogHoldsWrites},
      {"no second name for the file",
       [](const TempDir& dir) {
         std::filesystem::create_directory(dir / "journal.sqlite.salvage");
         store_test::write_file(dir / "journal.sqlite.salvage" / "kept", "not the store's");
       },
       Why::LinksRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path journal = cut_copy(written, dir, 0);
    const std::int64_t pages = header_pages(journal);
    c.block(dir);
    if (HasFatalFailure()) return;
    std::filesystem::resize_file(journal, static_cast<std::uintmax_t>((pages - 4) * written.page_size));
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      before[entry.path().filename().string()] = entry.is_regular_file() ? store_test::read_file(entry.path()) : "";
    {
      auto opened = SecureStore::open(dir / "journal.sqlite", store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->salvage_deferred().why, c.why);
      EXPECT_TRUE(opened->kept_damaged_journal().empty());
      EXPECT_EQ(store_test::read_file(dir / "journal.sqlite"), before["journal.sqlite"]);
    }
    // The log, folded in as the store closes, sets the file's size to the
    // pages its header counts, zeros where the cut was: the cut is
    // recorded first. Without a log nothing is written.
    EXPECT_EQ(std::filesystem::exists(dir / "journal.sqlite.cut"), c.why == Why::LogHoldsWrites);
    if (c.why == Why::LinksRefused) {
      EXPECT_EQ(store_test::read_file(dir / "journal.sqlite"), before["journal.sqlite"]);
    }
  }
}
