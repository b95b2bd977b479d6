#include <gtest/gtest.h>

#include "store_impl.hpp"
#include "test_support.hpp"

using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::StoreResult;
using store_test::RawDb;
using store_test::TempDir;
namespace detail = secure_store::detail;

namespace {

// A journal as older hosts wrote it: turns without the runtime-thread column,
// recovery records tied to their turn.
void write_legacy_journal(const std::filesystem::path& path, const char* recovery_columns) {
  RawDb db(path);
  const std::string script = std::string(R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE threads (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, title_enc BLOB, upstream_id_enc BLOB);
CREATE TABLE turns (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id), created_at TEXT NOT NULL,
    status TEXT NOT NULL, upstream_id_enc BLOB);
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, turn_id TEXT NOT NULL REFERENCES turns(id),
    sequence INTEGER NOT NULL, message_id TEXT NOT NULL, type TEXT NOT NULL, payload_enc BLOB NOT NULL,
    created_at TEXT NOT NULL, UNIQUE (turn_id, sequence));
CREATE TABLE recovery_changes ()sql") + recovery_columns + R"sql();
INSERT INTO threads VALUES ('t1', '2024-01-01T00:00:00Z', NULL, x'0102');
INSERT INTO turns VALUES ('u1', 't1', '2024-01-01T00:00:01Z', 'completed', x'0304');
INSERT INTO turns VALUES ('u2', 't1', '2024-01-01T00:00:02Z', 'running', NULL);
INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at)
    VALUES ('u1', 1, 'm1', 'turn.started', x'aa', '2024-01-01T00:00:01Z');
)sql";
  ASSERT_EQ(db.exec(script), "");
}

constexpr const char* kOldRecoveryColumns =
    "id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE, "
    "turn_id TEXT NOT NULL REFERENCES turns(id), revision INTEGER NOT NULL, state TEXT NOT NULL, "
    "created_at TEXT NOT NULL, metadata_enc BLOB NOT NULL, retained INTEGER NOT NULL DEFAULT 0";

void add_legacy_recovery_rows(const std::filesystem::path& path) {
  RawDb db(path);
  ASSERT_EQ(db.exec(R"sql(
INSERT INTO recovery_changes VALUES ('r1', 't1', 'u1', 1, 'applied', '2024-01-01T00:00:03Z', x'b1', 0);
INSERT INTO recovery_changes VALUES ('r2', 't1', 'u2', 2, 'saved', '2024-01-01T00:00:04Z', x'b2', 1);
)sql"),
            "");
}

std::vector<std::vector<std::string>> recovery_rows(RawDb& db) {
  return db.rows("SELECT id, thread_id, turn_id, revision, state, created_at, hex(metadata_enc), retained "
                 "FROM recovery_changes ORDER BY id");
}

}  // namespace

TEST(RecoveryMigration, LegacyJournalOpensMigratesAndKeepsItsRows) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  write_legacy_journal(journal, kOldRecoveryColumns);
  add_legacy_recovery_rows(journal);
  std::vector<std::vector<std::string>> before;
  {
    RawDb db(journal);
    before = recovery_rows(db);
    ASSERT_EQ(before.size(), 2u);
  }

  auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(store.has_value()) << static_cast<int>(store.error());

  RawDb db(journal);
  // turns gained the column; old rows read it as NULL and keep the rest.
  EXPECT_EQ(db.rows("SELECT id, status, hex(upstream_id_enc), upstream_thread_id_enc FROM turns ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"u1", "completed", "0304", "NULL"}, {"u2", "running", "", "NULL"}}));
  // recovery_changes no longer refers to turns, still to threads, with every row.
  EXPECT_EQ(db.rows("SELECT \"table\" FROM pragma_foreign_key_list('recovery_changes')"),
            (std::vector<std::vector<std::string>>{{"threads"}}));
  EXPECT_EQ(recovery_rows(db), before);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'recovery_changes_migrated'"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='recovery_keep_saved'"), "1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "1");

  // A record now outlives its turn.
  auto drop_turn = detail::StoreAccess::impl(*store)->locked([](detail::Connection& c) {
    return c.exec("DELETE FROM turns WHERE id = 'u2'");
  });
  EXPECT_TRUE(drop_turn.has_value());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM recovery_changes WHERE turn_id = 'u2'"), "1");
}

TEST(RecoveryMigration, SecondOpenOfAMigratedJournalChangesNothing) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  write_legacy_journal(journal, kOldRecoveryColumns);
  add_legacy_recovery_rows(journal);
  { ASSERT_TRUE(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value()); }
  auto dump = [&] {
    RawDb db(journal);
    auto rows = db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    auto data = recovery_rows(db);
    rows.insert(rows.end(), data.begin(), data.end());
    return rows;
  };
  const auto first = dump();
  { ASSERT_TRUE(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value()); }
  EXPECT_EQ(dump(), first);
}

TEST(RecoveryMigration, OldTableOfAnotherShapeFailsTheOpenAndIsKept) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  // Seven columns: the positional copy cannot fill the new table.
  write_legacy_journal(journal,
                       "id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id), "
                       "turn_id TEXT NOT NULL REFERENCES turns(id), revision INTEGER NOT NULL, "
                       "state TEXT NOT NULL, created_at TEXT NOT NULL, metadata_enc BLOB NOT NULL");
  {
    RawDb db(journal);
    ASSERT_EQ(db.exec("INSERT INTO recovery_changes VALUES ('r1', 't1', 'u1', 1, 'applied', 'x', x'b1')"), "");
  }
  auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), StoreError::Database);
  RawDb db(journal);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'recovery_changes_migrated'"), "0");
  EXPECT_EQ(db.scalar("SELECT turn_id FROM recovery_changes"), "u1");
  EXPECT_EQ(db.scalar("SELECT \"table\" FROM pragma_foreign_key_list('recovery_changes') WHERE \"from\" = 'turn_id'"),
            "turns");
}

TEST(RecoveryKeepSaved, RetainedRecordBlocksDeletesAndTheTransactionIsUndone) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  write_legacy_journal(journal, kOldRecoveryColumns);
  add_legacy_recovery_rows(journal);
  auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(store.has_value());
  auto* impl = detail::StoreAccess::impl(*store);

  {
    // Directly, through another connection: the message is the trigger's.
    RawDb db(journal);
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = ON"), "");
    EXPECT_EQ(db.exec("DELETE FROM recovery_changes WHERE id = 'r2'"), "clear saved recovery copies first");
    EXPECT_EQ(db.exec("DELETE FROM threads WHERE id = 't1'"), "clear saved recovery copies first");
  }

  // Through the store: a deleting transaction that meets the retained record
  // by cascade fails as a whole.
  auto r = impl->locked([](detail::Connection& c) -> StoreResult<void> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    for (const char* sql : {"DELETE FROM recovery_changes WHERE id = 'r1'",
                            "DELETE FROM events WHERE turn_id IN (SELECT id FROM turns WHERE thread_id = 't1')",
                            "DELETE FROM turns WHERE thread_id = 't1'", "DELETE FROM threads WHERE id = 't1'"}) {
      if (auto s = c.exec(sql); !s) return s.error();
    }
    return tx->commit();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Database);

  RawDb db(journal);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM recovery_changes"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM turns"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM threads"), "1");

  // Once the record is no longer retained it goes with its thread.
  auto cleared = impl->locked([](detail::Connection& c) -> StoreResult<void> {
    for (const char* sql : {"UPDATE recovery_changes SET retained = 0",
                            "DELETE FROM events", "DELETE FROM turns", "DELETE FROM threads"}) {
      if (auto s = c.exec(sql); !s) return s.error();
    }
    return {};
  });
  EXPECT_TRUE(cleared.has_value());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM recovery_changes"), "0");
}
