// What a failed SQLite call is to the store: damage, or a write the disk
// refused for now. The refusals come from a file layer that wraps the
// default one and fails writes or syncs on demand, as a full disk or a
// failing device does, under the store's own layer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "db.hpp"
#include "store_impl.hpp"
#include "test_support.hpp"

using secure_store::MergeOutcome;
using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::detail::failure_of;
using store_test::RawDb;
using store_test::TempDir;

namespace {

// The result xWrite, xSync and xTruncate give while armed; SQLITE_OK passes
// every call through.
std::atomic<int> g_write_fails{SQLITE_OK};
std::atomic<int> g_sync_fails{SQLITE_OK};

sqlite3_vfs* g_default = nullptr;
sqlite3_vfs g_faulty{};

// The default layer's methods with the writing ones answered here: one
// copy per methods table the default layer hands out.
struct Swap {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods faulty{};
};
std::mutex g_swaps_mutex;
Swap g_swaps[8];

const sqlite3_io_methods* real_methods(sqlite3_file* f) {
  for (const Swap& s : g_swaps)
    if (&s.faulty == f->pMethods) return s.real;
  return nullptr;
}

int faulty_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = g_write_fails.load(); rc != SQLITE_OK) return rc;
  return real_methods(f)->xWrite(f, data, amount, offset);
}

int faulty_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = g_write_fails.load(); rc != SQLITE_OK) return rc;
  return real_methods(f)->xTruncate(f, size);
}

int faulty_sync(sqlite3_file* f, int flags) {
  if (const int rc = g_sync_fails.load(); rc != SQLITE_OK) return rc;
  return real_methods(f)->xSync(f, flags);
}

int faulty_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_default->xOpen(vfs, name, file, flags, out_flags);
  if (file->pMethods == nullptr) return rc;
  std::lock_guard lock(g_swaps_mutex);
  for (Swap& s : g_swaps) {
    if (s.real == nullptr) {
      s.real = file->pMethods;
      s.faulty = *file->pMethods;
      s.faulty.xWrite = &faulty_write;
      s.faulty.xTruncate = &faulty_truncate;
      s.faulty.xSync = &faulty_sync;
    }
    if (s.real == file->pMethods) {
      file->pMethods = &s.faulty;
      break;
    }
  }
  return rc;
}

// Made the default before the store's layer first looks for it, so that the
// store's layer wraps this one.
const bool g_registered = [] {
  (void)::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_default = ::sqlite3_vfs_find(nullptr);
  if (g_default == nullptr) return false;
  g_faulty = *g_default;
  g_faulty.pNext = nullptr;
  g_faulty.zName = "store-test-faulty";
  g_faulty.xOpen = &faulty_open;
  return ::sqlite3_vfs_register(&g_faulty, 1) == SQLITE_OK;
}();

// Arms the layer for one scope.
struct Refusing {
  Refusing(int write_rc, int sync_rc) {
    g_write_fails = write_rc;
    g_sync_fails = sync_rc;
  }
  ~Refusing() {
    g_write_fails = SQLITE_OK;
    g_sync_fails = SQLITE_OK;
  }
};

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
// memory, read-only, cannot open) are Unavailable; a read that fails or
// comes back short, and the codes of damage, are Database.
TEST(StoreFailureKind, RefusalsOfTheMomentAreNotDamage) {
  const std::vector<std::pair<int, StoreError>> cases = {
      {SQLITE_FULL, StoreError::Unavailable},
      {SQLITE_IOERR_WRITE, StoreError::Unavailable},
      {SQLITE_IOERR_FSYNC, StoreError::Unavailable},
      {SQLITE_IOERR_DIR_FSYNC, StoreError::Unavailable},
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
// failing write or a failing sync: the call answers Unavailable, the journal
// keeps nothing of it, and the same call succeeds once the disk takes
// writes again.
TEST(StoreRefusedWrite, NothingIsKeptAndTheSameCallSucceedsLater) {
  ASSERT_TRUE(g_registered);
  struct Refusal {
    const char* name;
    int write_rc;
    int sync_rc;
  };
  const Refusal refusals[] = {
      {"full", SQLITE_FULL, SQLITE_OK},
      {"write error", SQLITE_IOERR_WRITE, SQLITE_OK},
      {"sync error", SQLITE_OK, SQLITE_IOERR_FSYNC},
  };
  struct Write {
    const char* name;
    std::function<StoreError(const SecureStore&)> call;  // Unavailable-free success: StoreError{-1}
  };
  constexpr auto kDone = static_cast<StoreError>(-1);
  const auto kind = [&](const auto& r) { return r.has_value() ? kDone : r.error(); };
  const std::vector<Write> writes = {
      {"new chat with its runtime thread",
       [&](const SecureStore& s) { return kind(s.insert_thread("t-new", "New chat", "rt-new")); }},
      {"rename", [&](const SecureStore& s) { return kind(s.set_thread_title("t", "Renamed")); }},
      {"memory context", [&](const SecureStore& s) { return kind(s.set_thread_memory_context("t", "work")); }},
      {"turn with its message and first title",
       [&](const SecureStore& s) {
         return kind(s.insert_turn_with_message("u2", "t-untitled", "m2", "journal.user_message",
                                                R"({"planOnly":false,"text":"hello"})", "hello"));
       }},
      {"event of a turn",
       [&](const SecureStore& s) { return kind(s.append_event("u1", "m-ev", "message.completed", "{}")); }},
      {"delete", [&](const SecureStore& s) { return kind(s.delete_thread("t")); }},
      {"merge into a new chat",
       [&](const SecureStore& s) {
         return kind(s.merge_journal_messages("t-merged", "Merged",
                                              {{"i1", "msg-0001", "journal.user_message", "{}", ""},
                                               {"i2", "msg-0002", "message.completed", "{}", ""}}));
       }},
  };
  for (const Refusal& refusal : refusals) {
    for (const Write& write : writes) {
      SCOPED_TRACE(std::string(refusal.name) + ": " + write.name);
      TempDir dir;
      auto opened = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      ASSERT_TRUE(opened.has_value());
      const SecureStore& store = *opened;
      ASSERT_TRUE(store.insert_thread("t", "Chat", "rt-1").has_value());
      ASSERT_TRUE(store.insert_thread("t-untitled", std::nullopt, std::nullopt).has_value());
      ASSERT_TRUE(store.insert_turn_with_message("u1", "t", "m1", "journal.user_message",
                                                 R"({"planOnly":false,"text":"hi"})", std::nullopt)
                      .has_value());
      RawDb raw(dir / "journal.sqlite");
      const std::string before = journal_rows(raw);
      {
        Refusing refusing(refusal.write_rc, refusal.sync_rc);
        EXPECT_EQ(write.call(store), StoreError::Unavailable);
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
