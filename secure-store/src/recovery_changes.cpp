#include <string>
#include <vector>

#include "store_impl.hpp"

namespace secure_store::recovery_changes {

namespace {

// Older journals tied a recovery record to its turn, so that deleting the
// turn was refused or lost the record; a record must outlive its turn.
constexpr const char* kRebuild = R"sql(
CREATE TABLE recovery_changes_migrated (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE, turn_id TEXT NOT NULL, revision INTEGER NOT NULL, state TEXT NOT NULL, created_at TEXT NOT NULL, metadata_enc BLOB NOT NULL, retained INTEGER NOT NULL DEFAULT 0);
INSERT INTO recovery_changes_migrated SELECT * FROM recovery_changes;
DROP TABLE recovery_changes;
ALTER TABLE recovery_changes_migrated RENAME TO recovery_changes;
)sql";

constexpr const char* kKeepSavedTrigger =
    "CREATE TRIGGER IF NOT EXISTS recovery_keep_saved BEFORE DELETE ON recovery_changes "
    "WHEN OLD.retained = 1 BEGIN SELECT RAISE(ABORT, 'clear saved recovery copies first'); END;";

StoreResult<bool> references_turns(detail::Connection& c) {
  auto st = c.prepare("PRAGMA foreign_key_list(recovery_changes)");
  if (!st) return st.error();
  bool found = false;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    if (st->text(2) == "turns") found = true;
  }
  return found;
}

}  // namespace

StoreResult<void> migrate_schema(detail::Connection& connection) {
  auto old_layout = references_turns(connection);
  if (!old_layout) return old_layout.error();
  if (*old_layout) {
    auto tx = detail::Transaction::begin(connection);
    if (!tx) return tx.error();
    if (auto r = connection.exec(kRebuild); !r) return r.error();
    if (auto r = tx->commit(); !r) return r.error();
  }
  return connection.exec(kKeepSavedTrigger);
}

}  // namespace secure_store::recovery_changes
