/*
 * Tests how the store handles recovery-change records. The first tests build a journal in the
 * older layout and check what opening it does: turns gain the thread column, recovery_changes
 * loses its foreign key to turns, rows are kept, a second open changes nothing, a table of the
 * wrong shape fails the open and is left as it was, and a trigger guards retained records. The
 * `RecoveryRecords` fixture opens a store with threads "t" and "t2". Its `put` seals metadata with
 * the store's own `encrypt_recovery` and inserts the row directly, skipping the store's insert
 * path and its pruning. The remaining tests cover the associated-data binding, id and size limits,
 * sealing bounds, pruning to 64, the newest-64 listing, tamper detection, and compare-and-swap
 * update and delete.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "store_impl.hpp"
#include "test_support.hpp"
#include "zark/hex.hpp"

using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::StoreResult;
using store_test::RawDb;
using store_test::TempDir;
namespace detail = secure_store::detail;

namespace {

// A journal as older hosts wrote it: turns without the runtime-thread column,
// recovery records tied to their turn. Its event is sealed under the test
// key, which the store checks its key against on open.
void write_legacy_journal(const std::filesystem::path& path, const char* recovery_columns) {
  // The journal is built by raw SQL before any store opens it, so the store first meets it in the
  // older layout. `exec` returns SQLite's error text, or "" on success.
  RawDb db(path);
  // The caller's column list goes into a `CREATE TABLE` statement, so one script can produce
  // either the eight-column old table or a differently shaped one. The single event's payload is
  // sealed under the test key, which lets the later open pass its key check.
  const std::string script = std::string("PRAGMA journal_mode = WAL;") + store_test::kOlderLayoutTables +
                             "CREATE TABLE recovery_changes (" + recovery_columns + R"sql();
INSERT INTO threads VALUES ('t1', '2024-01-01T00:00:00Z', NULL, x'0102');
INSERT INTO turns VALUES ('u1', 't1', '2024-01-01T00:00:01Z', 'completed', x'0304');
INSERT INTO turns VALUES ('u2', 't1', '2024-01-01T00:00:02Z', 'running', NULL);
INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at)
    VALUES ('u1', 1, 'm1', 'turn.started', x')sql" + store_test::sealed_hex("{}") + R"sql(', '2024-01-01T00:00:01Z');
)sql";
  // `ASSERT_EQ` in a void helper only returns from the helper. The calling test keeps running with
  // whatever part of the journal was written.
  ASSERT_EQ(db.exec(script), "");
}

// These are the old eight columns in the order the positional copy fills them: `turn_id` still
// refers to turns, and `retained` defaults to 0.
constexpr const char* kOldRecoveryColumns =
    "id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE, "
    "turn_id TEXT NOT NULL REFERENCES turns(id), revision INTEGER NOT NULL, state TEXT NOT NULL, "
    "created_at TEXT NOT NULL, metadata_enc BLOB NOT NULL, retained INTEGER NOT NULL DEFAULT 0";

// Adds one applied record tied to completed turn u1, not retained, and one saved record tied to
// running turn u2 with `retained` = 1. The retained one is what the trigger later protects.
void add_legacy_recovery_rows(const std::filesystem::path& path) {
  RawDb db(path);
  ASSERT_EQ(db.exec(R"sql(
INSERT INTO recovery_changes VALUES ('r1', 't1', 'u1', 1, 'applied', '2024-01-01T00:00:03Z', x'b1', 0);
INSERT INTO recovery_changes VALUES ('r2', 't1', 'u2', 2, 'saved', '2024-01-01T00:00:04Z', x'b2', 1);
)sql"),
            "");
}

// Every column, with the blob as hex, ordered by id, so two snapshots can be compared for
// equality.
std::vector<std::vector<std::string>> recovery_rows(RawDb& db) {
  return db.rows("SELECT id, thread_id, turn_id, revision, state, created_at, hex(metadata_enc), retained "
                 "FROM recovery_changes ORDER BY id");
}

}  // namespace

// Checks that an open migrates the old layout in place and that the stored data comes through
// unchanged.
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

  // Opening with the data dir and test key is what triggers the migration. On failure the error
  // enum is printed as an int.
  auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(store.has_value()) << static_cast<int>(store.error());

  RawDb db(journal);
  // turns gained the column; old rows read it as NULL and keep the rest.
  EXPECT_EQ(db.rows("SELECT id, status, hex(upstream_id_enc), upstream_thread_id_enc FROM turns ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"u1", "completed", "0304", "NULL"}, {"u2", "running", "", "NULL"}}));
  // recovery_changes no longer refers to turns, still to threads, with every row.
  EXPECT_EQ(db.rows("SELECT \"table\" FROM pragma_foreign_key_list('recovery_changes')"),
            (std::vector<std::vector<std::string>>{{"threads"}}));
  // Each record must survive with every column unchanged, including `turn_id` values that will no
  // longer be checked against turns.
  EXPECT_EQ(recovery_rows(db), before);
  // The temporary table used for the copy must be gone after a successful migration.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'recovery_changes_migrated'"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='recovery_keep_saved'"), "1");
  // The sealed event is still there after the migration.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "1");

  // A record now outlives its turn.
  auto drop_turn = detail::StoreAccess::impl(*store)->locked([](detail::Connection& c) {
    return c.exec("DELETE FROM turns WHERE id = 'u2'");
  });
  EXPECT_TRUE(drop_turn.has_value());
  // With no reference to turns left, deleting turn u2 leaves record r2 in place with its stale
  // `turn_id`.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM recovery_changes WHERE turn_id = 'u2'"), "1");
}

// Checks that migration is idempotent: after the first open has migrated the journal, a second
// open must leave the schema and the data unchanged.
TEST(RecoveryMigration, SecondOpenOfAMigratedJournalChangesNothing) {
  TempDir dir;
  const auto journal = dir / "journal.sqlite";
  write_legacy_journal(journal, kOldRecoveryColumns);
  add_legacy_recovery_rows(journal);
  { ASSERT_TRUE(SecureStore::open_in_data_dir(dir.path(), store_test::test_key()).has_value()); }
  // Snapshots every schema object's type, name and SQL text, followed by all recovery rows. Any
  // rebuilt table, index or trigger therefore shows up as a difference.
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

// A seven-column old table is used. The copy into the eight-column table cannot succeed, so the
// open must report `Database`.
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
  // A failed migration must leave no partial state. The checks below find no temporary table, the
  // original row, and the original foreign key to turns.
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), StoreError::Database);
  RawDb db(journal);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'recovery_changes_migrated'"), "0");
  EXPECT_EQ(db.scalar("SELECT turn_id FROM recovery_changes"), "u1");
  EXPECT_EQ(db.scalar("SELECT \"table\" FROM pragma_foreign_key_list('recovery_changes') WHERE \"from\" = 'turn_id'"),
            "turns");
}

// Checks that the keep-saved trigger blocks removal of retained records, whether deleted directly
// or reached by cascade from threads.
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
    // Foreign keys are off by default on a fresh SQLite connection. Without this, deleting the
    // thread would not cascade into recovery_changes, and the trigger would never see r2.
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = ON"), "");
    EXPECT_EQ(db.exec("DELETE FROM recovery_changes WHERE id = 'r2'"), "clear saved recovery copies first");
    // The cascade from thread t1 reaches retained r2, so the trigger's error text comes back for
    // the thread delete as well.
    EXPECT_EQ(db.exec("DELETE FROM threads WHERE id = 't1'"), "clear saved recovery copies first");
  }

  // Through the store: a deleting transaction that meets the retained record
  // by cascade fails as a whole.
  auto r = impl->locked([](detail::Connection& c) -> StoreResult<void> {
    // The four deletes run in one explicit transaction. The early returns leave without calling
    // `commit`.
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    // Deleting r1 succeeds because it is not retained. The thread delete then cascades to r2 and
    // fails, and after that failure the test expects r1 back too.
    for (const char* sql : {"DELETE FROM recovery_changes WHERE id = 'r1'",
                            "DELETE FROM events WHERE turn_id IN (SELECT id FROM turns WHERE thread_id = 't1')",
                            "DELETE FROM turns WHERE thread_id = 't1'", "DELETE FROM threads WHERE id = 't1'"}) {
      // The first failing statement's error is returned at once, which ends the lambda before
      // `commit`.
      if (auto s = c.exec(sql); !s) return s.error();
    }
    return tx->commit();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Database);

  RawDb db(journal);
  // Every count matches the state before the transaction, which shows all four deletes were undone
  // together.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM recovery_changes"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM turns"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM threads"), "1");

  // Once the record is no longer retained it goes with its thread.
  auto cleared = impl->locked([](detail::Connection& c) -> StoreResult<void> {
    // These run outside any explicit transaction, in order. Clearing `retained` first lets the
    // cascade from threads remove both records, r1 and r2, without the trigger firing.
    for (const char* sql : {"UPDATE recovery_changes SET retained = 0",
                            "DELETE FROM events", "DELETE FROM turns", "DELETE FROM threads"}) {
      if (auto s = c.exec(sql); !s) return s.error();
    }
    return {};
  });
  EXPECT_TRUE(cleared.has_value());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM recovery_changes"), "0");
}

// ------------------------------------------------------------- records

using secure_store::Bytes;
using secure_store::RecoveryChange;
using secure_store::RecoveryState;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Copies the characters byte for byte into `Bytes`, without a terminator.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "00000000-0000-7000-8000-0000000000NN"
std::string uuid(int n) {
  char buf[40];
  // `%012d` zero-pads to twelve digits, so ids compare as strings in the same order as their
  // numbers. For example, uuid(7) ends "000000000007" and sorts before uuid(12).
  std::snprintf(buf, sizeof buf, "00000000-0000-7000-8000-%012d", n);
  return buf;
}

// Seconds after an hour, as RFC 3339.
std::string at(int seconds) {
  char buf[32];
  // Splits the argument into minutes and seconds: at(75) gives minute 01, second 15. Only values
  // below 3600 keep the two-digit fields correct.
  std::snprintf(buf, sizeof buf, "2024-01-01T10:%02d:%02dZ", seconds / 60, seconds % 60);
  return buf;
}

class RecoveryRecords : public ::testing::Test {
 protected:
  // Every test here starts with a freshly opened store and the two threads, "t" and "t2", that
  // records can refer to.
  void SetUp() override {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
    // Without these rows, thread references would fail. The ids test relies on "no-such-thread"
    // failing with `Database`.
    for (const char* t : {"t", "t2"}) ASSERT_TRUE(store().insert_thread(t, std::nullopt, std::nullopt).has_value());
  }
  SecureStore& store() { return *store_; }
  // A new raw connection on each call, so every read sees what the store has committed by then.
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }
  // Fixture rows by the dozen: no waiting for the disk on each.
  RawDb& fixture() {
    // Opened lazily and then reused. With `synchronous = OFF`, the many fixture inserts skip
    // syncing to disk.
    if (!fixture_) {
      fixture_.emplace(dir_ / "journal.sqlite");
      EXPECT_EQ(fixture_->exec("PRAGMA synchronous = OFF"), "");
    }
    return *fixture_;
  }

  // A record written as the store writes it, with a chosen creation time.
  RecoveryChange put(const std::string& id, const std::string& created_at,
                     RecoveryState state = RecoveryState::Confirmed, bool retained = false,
                     const std::string& thread = "t") {
    // The turn id is "u-" plus the id's last two characters, so uuid(7) gets "u-07". The revision
    // is always 1 and the metadata is "meta " plus the id. These values are what the tamper tests
    // change.
    RecoveryChange r{id,    thread,     "u-" + id.substr(id.size() - 2), 1,
                     state, created_at, bytes_of("meta " + id),          retained};
    // Sealing goes through the store, so the blob is bound to this record's fields exactly as the
    // store would bind them.
    auto sealed = store().encrypt_recovery(r);
    EXPECT_TRUE(sealed.has_value());
    // Values are placed positionally, in the migrated table's column order. If sealing failed, an
    // empty blob is written after the expectation above has already failed.
    EXPECT_EQ(fixture().exec("INSERT INTO recovery_changes VALUES ('" + r.id + "','" + r.thread_id + "','" + r.turn_id +
                             "',1,'" + std::string(secure_store::recovery_state_text(state)) + "','" + created_at +
                             "',x'" + zark::to_hex(sealed ? *sealed : Bytes{}) + "'," + (retained ? "1" : "0") + ")"),
              "");
    return r;
  }

  Rows table() {
    return raw().rows(
        "SELECT id, thread_id, turn_id, revision, state, created_at, hex(metadata_enc), retained "
        "FROM recovery_changes ORDER BY id");
  }
  // Ids oldest first, with ties broken by id. This is the order in which pruning is expected to
  // consider records.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& row : raw().rows("SELECT id FROM recovery_changes ORDER BY created_at, id")) out.push_back(row[0]);
    return out;
  }

  TempDir dir_;
  std::optional<SecureStore> store_;
  std::optional<RawDb> fixture_;
};

}  // namespace

// Checks the exact associated-data bytes: a prefix string followed by id, thread, turn, decimal
// revision and state text, each separated by a NUL. The creation time and the retained flag are
// joined by ':'. The metadata is not part of it.
TEST(RecoveryBinding, BytesOfTheAssociatedData) {
  RecoveryChange r{"a", "t", "u", 12, RecoveryState::Restored, "1970-01-01T00:00:00Z", bytes_of("ignored"), false};
  const std::string expected = std::string("mirkel-recovery-v1") + '\0' + "a" + '\0' + "t" + '\0' + "u" + '\0' + "12" +
                               '\0' + "restored" + '\0' + "1970-01-01T00:00:00Z:false";
  EXPECT_EQ(secure_store::recovery_changes::binding(r), bytes_of(expected));
  r.retained = true;
  // The largest 64-bit revision must print in full decimal, and clearing the metadata must not
  // change the binding.
  r.revision = 18446744073709551615ull;
  r.state = RecoveryState::Authorized;
  r.metadata.clear();
  const std::string expected2 = std::string("mirkel-recovery-v1") + '\0' + "a" + '\0' + "t" + '\0' + "u" + '\0' +
                                "18446744073709551615" + '\0' + "authorized" + '\0' + "1970-01-01T00:00:00Z:true";
  EXPECT_EQ(secure_store::recovery_changes::binding(r), bytes_of(expected2));

  const std::pair<RecoveryState, const char*> names[] = {{RecoveryState::Authorized, "authorized"},
                                                         {RecoveryState::Confirmed, "confirmed"},
                                                         {RecoveryState::Restoring, "restoring"},
                                                         {RecoveryState::Restored, "restored"},
                                                         {RecoveryState::Conflict, "conflict"}};
  // The state text is lowercase and is the same text stored in the table's state column.
  for (const auto& [state, name] : names) EXPECT_EQ(secure_store::recovery_state_text(state), name);
}

TEST_F(RecoveryRecords, InsertListAndTheStoredRow) {
  const std::string meta = R"({"version":1,"secret":"do not store me in the clear"})";
  auto r = store().insert_recovery_change(uuid(1), "t", "turn-1", RecoveryState::Authorized,
                                          secure_store::as_bytes(meta), false);
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error());
  EXPECT_EQ(r->id, uuid(1));
  // A new record starts at revision 1, with the creation time filled in by the store.
  EXPECT_EQ(r->revision, 1u);
  EXPECT_EQ(r->state, RecoveryState::Authorized);
  EXPECT_EQ(r->metadata, bytes_of(meta));
  EXPECT_FALSE(r->retained);
  EXPECT_FALSE(r->created_at.empty());

  auto listed = store().list_recovery_changes();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *r);

  const Rows rows = table();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "t");
  EXPECT_EQ(rows[0][2], "turn-1");
  EXPECT_EQ(rows[0][3], "1");
  EXPECT_EQ(rows[0][4], "authorized");
  EXPECT_EQ(rows[0][5], r->created_at);
  EXPECT_EQ(rows[0][7], "0");
  // The hex column has two characters per byte, and the sealed value is 28 bytes longer than the
  // metadata. For this metadata the hex string is 2 × (meta.size() + 28) characters long.
  EXPECT_EQ(rows[0][6].size(), 2 * (meta.size() + 28));
  // `instr` gives 0 when the plaintext word does not occur anywhere in the stored blob.
  EXPECT_EQ(raw().scalar("SELECT instr(metadata_enc, CAST('secret' AS BLOB)) FROM recovery_changes"), "0");
}

// Accepted ids include lowercase or uppercase hyphenated form, 32 bare hex digits, braces, a
// "urn:uuid:" prefix, and any version. Rejected are ids with a bad length, bad character, bad
// hyphen position, unbalanced brace or leading space. Metadata may be 1 to 262144 bytes.
TEST_F(RecoveryRecords, IdsAndLimitsOnInsert) {
  struct Case {
    std::string id;
    std::string thread;
    std::string turn;
    std::size_t metadata;
    std::optional<StoreError> error;
  };
  const std::string hy = "0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5f6";
  // This is the uppercase form of `hy`. It is accepted as a separate record, so ids are compared
  // and stored as the given text.
  const std::string big = "0190F3A1-7B2C-7D4E-8F90-A1B2C3D4E5F6";
  const std::vector<Case> cases = {
      {hy, "t", "u", 1, std::nullopt},
      {big, "t", "u", 262144, std::nullopt},
      {"0190f3a17b2c7d4e8f90a1b2c3d4e5f7", "t", "u", 10, std::nullopt},
      {"{0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5f8}", "t", "u", 10, std::nullopt},
      {"urn:uuid:0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5f9", "t", "u", 10, std::nullopt},
      {"00000000-0000-0000-0000-000000000000", "t", "u", 10, std::nullopt},  // any version
      {"", "t", "u", 10, StoreError::InvalidInput},
      {"not-a-uuid", "t", "u", 10, StoreError::InvalidInput},
      {"0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5f", "t", "u", 10, StoreError::InvalidInput},
      {"0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5f60", "t", "u", 10, StoreError::InvalidInput},
      {"0190f3a17-b2c-7d4e-8f90-a1b2c3d4e5f6", "t", "u", 10, StoreError::InvalidInput},
      {"0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5fg", "t", "u", 10, StoreError::InvalidInput},
      {"{0190f3a1-7b2c-7d4e-8f90-a1b2c3d4e5f6", "t", "u", 10, StoreError::InvalidInput},
      {" " + hy, "t", "u", 10, StoreError::InvalidInput},
      {uuid(50), "", "u", 10, StoreError::InvalidInput},
      {uuid(51), "t", "", 10, StoreError::InvalidInput},
      {uuid(52), "t", "u", 0, StoreError::InvalidInput},
      {uuid(53), "t", "u", 262145, StoreError::InvalidInput},
      // The database refuses a repeated id and an unknown thread.
      {hy, "t", "u", 10, StoreError::Database},
      {uuid(54), "no-such-thread", "u", 10, StoreError::Database},
  };
  std::vector<std::string> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.thread + " " + c.turn + " " + std::to_string(c.metadata));
    // Metadata of the case's size, filled with a single repeated byte.
    const Bytes meta(c.metadata, 0x5a);
    auto r = store().insert_recovery_change(c.id, c.thread, c.turn, RecoveryState::Authorized, meta, false);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error());
      EXPECT_EQ(r->metadata.size(), c.metadata);
      // The id is stored exactly as passed. Braced and urn forms keep their wrapping, so the table
      // comparison below uses the raw strings.
      stored.push_back(c.id);  // unchanged
    }
  }
  // `std::sort` on these ASCII strings gives the same order as SQLite's default binary collation
  // used by `ORDER BY id`.
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> in_table;
  for (const auto& row : raw().rows("SELECT id FROM recovery_changes ORDER BY id")) in_table.push_back(row[0]);
  EXPECT_EQ(in_table, stored);
  auto listed = store().list_recovery_changes();
  ASSERT_TRUE(listed.has_value());
  // Every accepted record is listed. There are fewer than 64, so none is pruned.
  EXPECT_EQ(listed->size(), stored.size());
}

TEST_F(RecoveryRecords, SealingAndOpeningBounds) {
  // The largest allowed metadata, 262144 bytes, seals to 262144 + 28 = 262172 bytes.
  RecoveryChange r{uuid(1), "t", "u", 1, RecoveryState::Confirmed, at(0), Bytes(262144, 1), false};
  auto sealed = store().encrypt_recovery(r);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 262172u);
  // `decode_recovery` takes a record without metadata plus the sealed bytes, and returns the
  // record with the metadata filled in.
  RecoveryChange bare = r;
  bare.metadata.clear();
  auto opened = store().decode_recovery(bare, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, r);

  // Sealing refuses empty metadata and metadata one byte over the limit before any encryption.
  for (std::size_t n : {std::size_t{0}, std::size_t{262145}}) {
    r.metadata.assign(n, 1);
    auto refused = store().encrypt_recovery(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StoreError::InvalidInput);
  }
  struct Case {
    std::size_t size;
    StoreError error;
  };
  // Opening refuses sizes of 0 and 12 as input errors. Sizes 13 and 28 get through to decryption
  // and fail there. 262173 is one byte over the largest sealed value, 262172, so it is refused.
  for (const Case& c :
       {Case{0, StoreError::InvalidInput}, Case{12, StoreError::InvalidInput}, Case{13, StoreError::Decrypt},
        Case{28, StoreError::Decrypt}, Case{262173, StoreError::InvalidInput}}) {
    SCOPED_TRACE(c.size);
    auto d = store().decode_recovery(bare, Bytes(c.size, 7));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.error);
  }
  // Any field of the record that differs from the sealing one fails to open.
  r.metadata = bytes_of("m");
  auto small = store().encrypt_recovery(r);
  ASSERT_TRUE(small.has_value());
  // Each lambda changes exactly one bound field. Each of them alone must make the sealed value
  // fail to open.
  const std::vector<std::function<void(RecoveryChange&)>> changes = {
      [](RecoveryChange& x) { x.id = uuid(2); },
      [](RecoveryChange& x) { x.thread_id = "t2"; },
      [](RecoveryChange& x) { x.turn_id = "u2"; },
      [](RecoveryChange& x) { x.revision = 2; },
      [](RecoveryChange& x) { x.state = RecoveryState::Restoring; },
      [](RecoveryChange& x) { x.created_at = at(1); },
      [](RecoveryChange& x) { x.retained = true; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    RecoveryChange other = r;
    changes[i](other);
    auto d = store().decode_recovery(other, *small);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), StoreError::Decrypt);
  }
}

// Checks pruning at the 64-record limit. Records that are restoring or retained are never pruned.
// uuid(4) is put before uuid(3) at the same time, so the expected order comes from the ids, not
// from insertion order.
TEST_F(RecoveryRecords, SixtyThreeThenSixtyFourPruneExactlyTheOldestThatMayGo) {
  // Oldest first: a record being restored and a retained one (never pruned),
  // then two of the same time in two threads (id order decides).
  put(uuid(1), at(0), RecoveryState::Restoring);
  put(uuid(2), at(1), RecoveryState::Confirmed, true);
  put(uuid(4), at(2), RecoveryState::Authorized, false, "t2");
  put(uuid(3), at(2), RecoveryState::Conflict, false, "t");
  // Fills records 5 to 62, one second apart. Each is confirmed, not retained, in thread "t".
  for (int i = 5; i <= 62; ++i) put(uuid(i), at(i));
  ASSERT_EQ(raw().scalar("SELECT COUNT(*) FROM recovery_changes"), "62");

  // The 63rd and 64th: no pruning.
  for (int i : {63, 64}) {
    // These go through the store's insert, unlike `put`, so the insert's pruning runs. At 63 and
    // 64 records there is still room.
    ASSERT_TRUE(
        store().insert_recovery_change(uuid(i), "t", "u", RecoveryState::Authorized, bytes_of("m"), false).has_value());
  }
  ASSERT_EQ(raw().scalar("SELECT COUNT(*) FROM recovery_changes"), "64");
  const auto all64 = ids();

  // Each further insert removes exactly one: uuid(3), then uuid(4), then uuid(5).
  for (int i : {65, 66, 67}) {
    ASSERT_TRUE(
        store().insert_recovery_change(uuid(i), "t", "u", RecoveryState::Authorized, bytes_of("m"), false).has_value());
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM recovery_changes"), "64");
  }
  std::vector<std::string> expected;
  for (const auto& id : all64)
    if (id != uuid(3) && id != uuid(4) && id != uuid(5)) expected.push_back(id);
  for (int i : {65, 66, 67}) expected.push_back(uuid(i));
  auto now = ids();
  std::sort(now.begin(), now.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(now, expected);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM recovery_changes WHERE id IN ('" + uuid(1) + "','" + uuid(2) + "')"),
            "2");
}

// Starting from 66 records, one insert must bring the total to 64. 66 + 1 − 64 = 3 removals, so
// uuid(1) to uuid(3) go and uuid(4) becomes the smallest id.
TEST_F(RecoveryRecords, MoreThanSixtyFourAreBroughtBackToSixtyFour) {
  for (int i = 1; i <= 66; ++i) put(uuid(i), at(i));
  ASSERT_TRUE(
      store().insert_recovery_change(uuid(99), "t", "u", RecoveryState::Authorized, bytes_of("m"), false).has_value());
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM recovery_changes"), "64");
  EXPECT_EQ(raw().scalar("SELECT MIN(id) FROM recovery_changes"), uuid(4));
}

// Checks that an insert fails with `RecoveryFull`, without partial deletes, when too few records
// can be pruned.
TEST_F(RecoveryRecords, FullWhenTooFewMayGoAndNothingChanges) {
  // 64 records all restoring or retained.
  for (int i = 1; i <= 64; ++i)
    put(uuid(i), at(i), i % 2 ? RecoveryState::Restoring : RecoveryState::Restored, i % 2 == 0);
  const Rows before = table();
  for (bool retained : {false, true}) {
    auto r = store().insert_recovery_change(uuid(100), "t", "u", RecoveryState::Authorized, bytes_of("m"), retained);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::RecoveryFull);
  }
  EXPECT_EQ(table(), before);

  // 65 records of which one may go, two would have to: its delete is undone.
  put(uuid(65), at(0), RecoveryState::Confirmed);
  const Rows with_one = table();
  auto r = store().insert_recovery_change(uuid(100), "t", "u", RecoveryState::Authorized, bytes_of("m"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::RecoveryFull);
  EXPECT_EQ(table(), with_one);
}

TEST_F(RecoveryRecords, ListingIsTheNewestSixtyFour) {
  // i/2 gives each pair the same time: uuid(2) and uuid(3) share at(1), and uuid(66) alone has
  // at(33).
  for (int i = 1; i <= 66; ++i) put(uuid(i), at(i / 2));  // pairs share a time
  auto listed = store().list_recovery_changes();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 64u);
  std::vector<std::string> got;
  for (const auto& r : *listed) got.push_back(r.id);
  std::vector<std::string> expected;
  // Newest first, with ties by descending id, so uuid(65) comes before uuid(64). uuid(1) and
  // uuid(2) fall outside the 64: uuid(3) outranks uuid(2) at the shared time.
  for (int i = 66; i >= 3; --i) expected.push_back(uuid(i));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(listed->front().metadata, bytes_of("meta " + uuid(66)));
}

// Checks that each kind of altered row makes the whole listing fail, and with which error.
TEST_F(RecoveryRecords, AlteredRowsFailTheListing) {
  struct Case {
    const char* name;
    std::string sql;
    StoreError error;
  };
  const std::string id = uuid(1);
  const std::string where = " WHERE id = '" + id + "'";
  const std::vector<Case> cases = {
      {"another valid state", "UPDATE recovery_changes SET state = 'restored'" + where, StoreError::Decrypt},
      {"another revision", "UPDATE recovery_changes SET revision = 2" + where, StoreError::Decrypt},
      {"another id", "UPDATE recovery_changes SET id = '" + uuid(9) + "'" + where, StoreError::Decrypt},
      {"another time", "UPDATE recovery_changes SET created_at = '" + at(7) + "'" + where, StoreError::Decrypt},
      {"retained flag", "UPDATE recovery_changes SET retained = 1" + where, StoreError::Decrypt},
      {"another thread", "UPDATE recovery_changes SET thread_id = 't2'" + where, StoreError::Decrypt},
      {"another turn", "UPDATE recovery_changes SET turn_id = 'u-99'" + where, StoreError::Decrypt},
      {"metadata of another row",
       "UPDATE recovery_changes SET metadata_enc = (SELECT metadata_enc FROM recovery_changes WHERE id = '" + uuid(2) +
           "')" + where,
       StoreError::Decrypt},
      {"unknown state text", "UPDATE recovery_changes SET state = 'applied'" + where, StoreError::InvalidInput},
      {"upper-case state text", "UPDATE recovery_changes SET state = 'RESTORED'" + where, StoreError::InvalidInput},
      {"negative revision", "UPDATE recovery_changes SET revision = -1" + where, StoreError::Database},
      {"sealed value too long", "UPDATE recovery_changes SET metadata_enc = zeroblob(262173)" + where,
       StoreError::Database},
      {"sealed value too short", "UPDATE recovery_changes SET metadata_enc = x'0001020304'" + where,
       StoreError::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `retained` is cleared first because the "retained flag" case leaves a retained row, and the
    // trigger would refuse to delete it.
    ASSERT_EQ(raw().exec("UPDATE recovery_changes SET retained = 0; DELETE FROM recovery_changes"), "");
    put(uuid(1), at(1));
    put(uuid(2), at(2));
    // The listing must work before the change, so its later failure comes only from the altered
    // row.
    ASSERT_TRUE(store().list_recovery_changes().has_value());
    ASSERT_EQ(raw().exec(c.sql), "");
    auto r = store().list_recovery_changes();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Checks that update only changes a record whose every stored field still matches the caller's
// copy.
TEST_F(RecoveryRecords, UpdateIsACompareAndSwap) {
  auto first = store().insert_recovery_change(uuid(1), "t", "u", RecoveryState::Authorized, bytes_of("v1"), false);
  ASSERT_TRUE(first.has_value());
  // The result holds an optional. A value means the row matched and was replaced; the revision
  // rises from 1 to 2.
  auto second = store().update_recovery_change(*first, RecoveryState::Confirmed, bytes_of("v2"), true);
  ASSERT_TRUE(second.has_value()) << static_cast<int>(second.error());
  ASSERT_TRUE(second->has_value());
  RecoveryChange expected = *first;
  expected.revision = 2;
  expected.state = RecoveryState::Confirmed;
  expected.metadata = bytes_of("v2");
  expected.retained = true;
  EXPECT_EQ(**second, expected);
  auto listed = store().list_recovery_changes();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), expected);

  // The record as first read is no longer current: none, nothing changed.
  const Rows after_second = table();
  // `first` still has revision 1, so it no longer matches. The result is a success with no record,
  // and the table is untouched.
  auto stale = store().update_recovery_change(*first, RecoveryState::Restored, bytes_of("v3"), false);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, std::nullopt);
  // Every field of the old record takes part in the match.
  const std::vector<std::function<void(RecoveryChange&)>> off = {
      [](RecoveryChange& x) { x.thread_id = "t2"; },
      [](RecoveryChange& x) { x.turn_id = "other"; },
      [](RecoveryChange& x) { x.state = RecoveryState::Restoring; },
      [](RecoveryChange& x) { x.created_at = "2000-01-01T00:00:00Z"; },
      [](RecoveryChange& x) { x.retained = false; },
      [](RecoveryChange& x) { x.id = uuid(2); },
  };
  for (const auto& change : off) {
    RecoveryChange other = **second;
    change(other);
    auto r = store().update_recovery_change(other, RecoveryState::Restored, bytes_of("v3"), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::nullopt);
  }
  EXPECT_EQ(table(), after_second);

  // A stored row that matches but does not open fails, and stays.
  ASSERT_EQ(raw().exec("UPDATE recovery_changes SET metadata_enc = zeroblob(40)"), "");
  const Rows tampered = table();
  auto bad = store().update_recovery_change(**second, RecoveryState::Restored, bytes_of("v3"), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), StoreError::Decrypt);
  EXPECT_EQ(table(), tampered);

  // Refusals before the table is looked at.
  RecoveryChange top = **second;
  // A revision at the 64-bit maximum has no next value, so the update is refused like an empty or
  // oversized payload.
  top.revision = 18446744073709551615ull;
  for (const auto& [record, metadata] :
       {std::pair{top, bytes_of("v")}, std::pair{**second, Bytes{}}, std::pair{**second, Bytes(262145, 1)}}) {
    auto r = store().update_recovery_change(record, RecoveryState::Restored, metadata, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::InvalidInput);
  }
  EXPECT_EQ(table(), tampered);
}

// Checks that when the matching row has vanished, the update gives none instead of an error.
TEST_F(RecoveryRecords, UpdateOfAPrunedRecordGivesNone) {
  auto r = store().insert_recovery_change(uuid(1), "t", "u", RecoveryState::Confirmed, bytes_of("m"), false);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(raw().exec("DELETE FROM recovery_changes"), "");
  auto u = store().update_recovery_change(*r, RecoveryState::Restored, bytes_of("m2"), false);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, std::nullopt);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM recovery_changes"), "0");
}

// Checks delete as a compare-and-swap: a stale read deletes nothing, a retained record is refused,
// and a current read deletes exactly once.
TEST_F(RecoveryRecords, DeleteIsACompareAndSwapAndSparesRetainedRecords) {
  auto first = store().insert_recovery_change(uuid(1), "t", "u", RecoveryState::Restoring, bytes_of("v1"), false);
  ASSERT_TRUE(first.has_value());
  auto second = store().update_recovery_change(*first, RecoveryState::Conflict, bytes_of("v2"), false);
  ASSERT_TRUE(second.has_value() && second->has_value());
  auto kept = store().insert_recovery_change(uuid(2), "t", "u", RecoveryState::Conflict, bytes_of("k"), true);
  ASSERT_TRUE(kept.has_value());

  // The record as first read is gone by its revision; a stale read deletes nothing.
  const Rows before = table();
  // `first` carries revision 1 while the row is at 2. The result is `false`, and the table is
  // untouched.
  auto stale = store().delete_recovery_change(*first);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(*stale);
  EXPECT_EQ(table(), before);

  // A retained record keeps its copies' only description: the journal refuses.
  auto refused = store().delete_recovery_change(*kept);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(table(), before);

  auto deleted = store().delete_recovery_change(**second);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(ids(), std::vector<std::string>{uuid(2)});
  // Once the row is gone, a repeated delete of the same read finds no match and gives `false`, not
  // an error.
  auto again = store().delete_recovery_change(**second);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}
