// Recovery-change records: the guard's description of each allowed file
// change, sealed bound to the row that holds it, capped at 64 by pruning,
// and updated only by compare-and-swap on the revision.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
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

// Created on every migration. A DELETE of a row whose retained is 1 aborts the statement, so
// pruning filters on retained=0, and deleting a retained record ends in an error rather than
// false.
constexpr const char* kKeepSavedTrigger =
    "CREATE TRIGGER IF NOT EXISTS recovery_keep_saved BEFORE DELETE ON recovery_changes "
    "WHEN OLD.retained = 1 BEGIN SELECT RAISE(ABORT, 'clear saved recovery copies first'); END;";

// The trigger as SQLite keeps it in the schema: without the clause that
// made its creation conditional, and without the closing semicolon.
constexpr std::string_view kKeepSavedName = "recovery_keep_saved";
// Must change together with kKeepSavedTrigger: own_trigger compares the stored schema text byte
// for byte, so any difference, even in spacing, stops it from recognizing the trigger.
constexpr std::string_view kKeepSavedStored =
    "CREATE TRIGGER recovery_keep_saved BEFORE DELETE ON recovery_changes "
    "WHEN OLD.retained = 1 BEGIN SELECT RAISE(ABORT, 'clear saved recovery copies first'); END";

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

// The rebuild runs only for the old layout, in its own transaction, so a failure leaves the old
// table as it was. SELECT * relies on the old columns having the new table's order. The trigger is
// created after any rebuild because dropping a table in SQLite drops its triggers.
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

namespace secure_store {

namespace {

using detail::Connection;

// Plain metadata is at most 256 KiB (262144 bytes). The sealed form may add kSealOverhead, and
// open_recovery rejects blobs beyond that sum before trying the key.
constexpr std::size_t kMaxMetadata = 256 * 1024;
constexpr std::size_t kMaxSealedMetadata = kMaxMetadata + kSealOverhead;
// Enforced only by pruning in insert_recovery_change; the list query writes its own LIMIT 64.
constexpr std::int64_t kMaxRecords = 64;

// The only mapping between states and their stored text, and it is used both ways. A state missing
// here gets empty text, which sealing, update and delete reject as InvalidInput.
constexpr std::pair<RecoveryState, std::string_view> kStateTexts[] = {
    {RecoveryState::Authorized, "authorized"}, {RecoveryState::Confirmed, "confirmed"},
    {RecoveryState::Restoring, "restoring"},   {RecoveryState::Restored, "restored"},
    {RecoveryState::Conflict, "conflict"},
};

std::optional<RecoveryState> state_from_text(std::string_view text) {
  for (const auto& [state, name] : kStateTexts)
    if (name == text) return state;
  return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 32 hexadecimal digits, bare or in the 8-4-4-4-12 groups.
bool uuid_digits(std::string_view s) {
  // Example: a 36-character form needs '-' exactly at indexes 8, 13, 18 and 23 and hex digits
  // everywhere else. Thirty-two hex digits without dashes also pass, and any other length fails.
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), is_hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Any version, either letter case, optionally braced or behind "urn:uuid:".
bool parses_as_uuid(std::string_view s) {
  // "urn:uuid:" is 9 characters. Braces are stripped only as a pair, so "{abc" keeps its brace and
  // then fails the digit check.
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  return uuid_digits(s);
}

// The binding goes in as associated data, so the blob opens only while every naming column and the
// retained flag keep the values it was sealed with.
StoreResult<Bytes> seal_recovery(const detail::Key& key, const RecoveryChange& record) {
  if (record.metadata.empty() || record.metadata.size() > kMaxMetadata) return StoreError::InvalidInput;
  if (recovery_state_text(record.state).empty()) return StoreError::InvalidInput;
  const Bytes associated = recovery_changes::binding(record);
  return detail::seal(key, record.metadata, associated);
}

// The metadata of `record` opened from `sealed`; `record.metadata` is not
// looked at.
StoreResult<Bytes> open_recovery(const detail::Key& key, const RecoveryChange& record, ByteView sealed) {
  // The lower bound requires at least a nonce plus one byte. Any failure to open (wrong key,
  // altered bytes or a changed binding) becomes Decrypt.
  if (sealed.size() < kNonceSize + 1 || sealed.size() > kMaxSealedMetadata) return StoreError::InvalidInput;
  const Bytes associated = recovery_changes::binding(record);
  auto plain = detail::open(key, sealed, associated);
  if (!plain) return StoreError::Decrypt;
  return plain;
}

// Columns: id, thread_id, turn_id, revision, state, created_at, metadata_enc
// (NULL when too long), retained.
StoreResult<RecoveryChange> read_record(const detail::Key& key, const detail::Statement& st) {
  // Any NULL fails as Database, including a metadata_enc that the list query blanked for being too
  // long. A negative revision is also Database, while unknown state text is InvalidInput.
  for (int column = 0; column < 8; ++column)
    if (st.is_null(column)) return StoreError::Database;
  const std::int64_t revision = st.int64(3);
  if (revision < 0) return StoreError::Database;
  const auto state = state_from_text(st.text(4));
  if (!state) return StoreError::InvalidInput;
  // Metadata stays empty here because open_recovery builds the binding from the other fields,
  // which must already hold the row's values.
  RecoveryChange record{st.text(0), st.text(1), st.text(2), static_cast<std::uint64_t>(revision),
                        *state,     st.text(5), {},         st.int64(7) != 0};
  auto metadata = open_recovery(key, record, st.blob(6));
  if (!metadata) return metadata.error();
  record.metadata = std::move(*metadata);
  return record;
}

// SQLite integers are signed 64-bit, so a revision above INT64_MAX would change sign when bound.
bool storable_revision(std::uint64_t revision) {
  return revision <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Binds ?1 to ?7 to the columns that name a record exactly as the caller
// last read it (id, thread, turn, revision, state, creation, retained), so
// that a statement acts only while nobody has changed it since.
void bind_as_read(detail::Statement& st, const RecoveryChange& current, std::string_view state) {
  // Every bound column must match for the row to be chosen, so a revision, state or retained flag
  // changed by another writer leaves no match.
  st.bind_text(1, current.id);
  st.bind_text(2, current.thread_id);
  st.bind_text(3, current.turn_id);
  st.bind_int64(4, static_cast<std::int64_t>(current.revision));
  st.bind_text(5, state);
  st.bind_text(6, current.created_at);
  st.bind_int64(7, current.retained ? 1 : 0);
}

}  // namespace

std::string_view recovery_state_text(RecoveryState state) {
  for (const auto& [value, name] : kStateTexts)
    if (value == state) return name;
  return {};
}

namespace recovery_changes {

namespace {

// A record's binding as `binding` writes it, into `out`, whose room is kept.
void bind_into(std::string& out, std::string_view id, std::string_view thread_id, std::string_view turn_id,
               std::uint64_t revision, std::string_view state, std::string_view created_at, bool retained) {
  // Any uint64 fits in 24 chars, since it has at most 20 decimal digits. assign drops the old
  // contents but keeps capacity, which lets record_opens reuse one scratch string across rows.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, revision);
  out.assign("mirkel-recovery-v1");
  // Example: revision 12 becomes the piece "12". Each piece follows a NUL separator, and so does
  // created_at; the retained flag then ends the string as ":true" or ":false" with no separator.
  for (const std::string_view piece : {id, thread_id, turn_id, std::string_view(digits, written.ptr), state}) {
    out.push_back('\0');
    out.append(piece);
  }
  out.push_back('\0');
  out.append(created_at);
  out.append(retained ? ":true" : ":false");
}

}  // namespace

// Shares bind_into with record_opens, so sealing a record and testing a key against a raw row
// build identical associated data for the same column values.
Bytes binding(const RecoveryChange& record) {
  std::string out;
  bind_into(out, record.id, record.thread_id, record.turn_id, record.revision, recovery_state_text(record.state),
            record.created_at, record.retained);
  return Bytes(out.begin(), out.end());
}

namespace {

// Columns: id, thread_id, turn_id, revision, state, created_at,
// metadata_enc, retained. A row of the wrong shape, which the store would
// not read either, tells nothing about the key.
detail::KeyVerdict record_opens(detail::Fields row, const detail::Key& key, std::string& scratch) {
  using Kind = detail::Field::Kind;
  // Text columns, a non-negative integer revision, an integer retained, byte metadata, a known
  // state and a blob within the sealed size bounds are all required. Anything else returns
  // NothingSealed, not DoesNotOpen.
  for (const int text : {0, 1, 2, 4, 5})
    if (row[text].kind != Kind::Text) return detail::KeyVerdict::NothingSealed;
  if (row[3].kind != Kind::Integer || row[3].integer < 0 || row[7].kind != Kind::Integer || !row[6].is_bytes())
    return detail::KeyVerdict::NothingSealed;
  if (!state_from_text(row[4].text())) return detail::KeyVerdict::NothingSealed;
  const ByteView sealed = row[6].bytes;
  if (sealed.size() < kNonceSize + 1 || sealed.size() > kMaxSealedMetadata) return detail::KeyVerdict::NothingSealed;
  // The state text comes straight from the row. It was checked above, so it equals what
  // recovery_state_text would give.
  bind_into(scratch, row[0].text(), row[1].text(), row[2].text(), static_cast<std::uint64_t>(row[3].integer),
            row[4].text(), row[5].text(), row[7].integer != 0);
  return detail::opens(key, sealed, as_bytes(scratch)) ? detail::KeyVerdict::Opens : detail::KeyVerdict::DoesNotOpen;
}

}  // namespace

// True only for the exact name and stored text of the store's own trigger.
bool own_trigger(std::string_view name, std::string_view sql) {
  return name == kKeepSavedName && sql == kKeepSavedStored;
}

// A single sample: the table, its eight columns in the order record_opens indexes them, and that
// function as the test.
std::vector<detail::KeySample> key_samples() {
  return {{"recovery_changes",
           {"id", "thread_id", "turn_id", "revision", "state", "created_at", "metadata_enc", "retained"},
           &record_opens}};
}

}  // namespace recovery_changes

StoreResult<Bytes> SecureStore::encrypt_recovery(const RecoveryChange& record) const {
  return seal_recovery(impl_->key, record);
}

// The opened blob replaces record.metadata, so the caller's other fields must match the row the
// blob came from, or Decrypt follows.
StoreResult<RecoveryChange> SecureStore::decode_recovery(RecoveryChange record, ByteView sealed) const {
  auto metadata = open_recovery(impl_->key, record, sealed);
  if (!metadata) return metadata.error();
  record.metadata = std::move(*metadata);
  return record;
}

// Newest first, with ties broken by id, and at most 64 rows. One row that fails to read or open
// fails the whole list.
StoreResult<std::vector<RecoveryChange>> SecureStore::list_recovery_changes() const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<RecoveryChange>> {
    auto st = c.prepare(
        "SELECT id,thread_id,turn_id,revision,state,created_at,"
        "CASE WHEN length(metadata_enc)<=262172 THEN metadata_enc ELSE NULL END,retained "
        "FROM recovery_changes ORDER BY created_at DESC,id DESC LIMIT 64");
    if (!st) return st.error();
    std::vector<RecoveryChange> out;
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) return out;
      auto record = read_record(impl_->key, *st);
      if (!record) return record.error();
      out.push_back(std::move(*record));
    }
  });
}

// Sealing happens before the lock, so only database work runs under it. The revision always starts
// at 1, and created_at is the current time.
StoreResult<RecoveryChange> SecureStore::insert_recovery_change(std::string_view id, std::string_view thread_id,
                                                                std::string_view turn_id, RecoveryState state,
                                                                ByteView metadata, bool retained) const {
  // The turn id only has to be non-empty; no turn row is looked up, since records outlive their
  // turns.
  if (!parses_as_uuid(id) || thread_id.empty() || turn_id.empty()) return StoreError::InvalidInput;
  RecoveryChange record{std::string(id),
                        std::string(thread_id),
                        std::string(turn_id),
                        1,
                        state,
                        now_rfc3339(),
                        Bytes(metadata.begin(), metadata.end()),
                        retained};
  auto sealed = seal_recovery(impl_->key, record);
  if (!sealed) return sealed.error();

  return impl_->locked([&](Connection& c) -> StoreResult<RecoveryChange> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    std::int64_t count = 0;
    {
      auto st = c.prepare("SELECT count(*) FROM recovery_changes");
      if (!st) return st.error();
      auto n = st->single_int64();
      if (!n) return n.error();
      count = *n;
    }
    // Example: with 64 rows, excess is 1, and one row is pruned before the insert brings the count
    // back to 64. With 65 rows, two are pruned.
    if (count >= kMaxRecords) {
      // Records being restored and records whose saved copies are still
      // held never go; the oldest of the rest, across all threads, do.
      const std::int64_t excess = count - (kMaxRecords - 1);
      auto st = c.prepare(
          "DELETE FROM recovery_changes WHERE id IN (SELECT id FROM recovery_changes "
          "WHERE state != 'restoring' AND retained=0 ORDER BY created_at,id LIMIT ?1)");
      if (!st) return st.error();
      st->bind_int64(1, excess);
      if (auto r = st->run(); !r) return r.error();
      // changes() counts the rows this DELETE removed. Fewer than excess means too many records
      // are restoring or retained.
      if (c.changes() < excess) return StoreError::RecoveryFull;  // the guard rolls the deletes back
    }
    auto st = c.prepare(
        "INSERT INTO recovery_changes(id,thread_id,turn_id,revision,state,created_at,metadata_enc,retained) "
        "VALUES(?1,?2,?3,1,?4,?5,?6,?7)");
    if (!st) return st.error();
    st->bind_text(1, record.id);
    st->bind_text(2, record.thread_id);
    st->bind_text(3, record.turn_id);
    st->bind_text(4, recovery_state_text(record.state));
    st->bind_text(5, record.created_at);
    st->bind_blob(6, *sealed);
    st->bind_int64(7, record.retained ? 1 : 0);
    // The prune and the insert commit together. A duplicate id fails on the primary key, and the
    // prune is then undone with it.
    if (auto r = st->run(); !r) return r.error();
    if (auto r = tx->commit(); !r) return r.error();
    return record;
  });
}

StoreResult<std::optional<RecoveryChange>> SecureStore::update_recovery_change(const RecoveryChange& current,
                                                                               RecoveryState state, ByteView metadata,
                                                                               bool retained) const {
  // Checked before the increment so the revision cannot wrap to 0.
  if (current.revision == std::numeric_limits<std::uint64_t>::max()) return StoreError::InvalidInput;
  RecoveryChange next = current;
  next.revision = current.revision + 1;
  next.state = state;
  next.metadata.assign(metadata.begin(), metadata.end());
  next.retained = retained;
  // The old state's text is needed to match the stored row, so a current record with an unknown
  // state is refused.
  const std::string_view old_state = recovery_state_text(current.state);
  if (old_state.empty()) return StoreError::InvalidInput;
  auto sealed = seal_recovery(impl_->key, next);
  if (!sealed) return sealed.error();
  // The column holds signed 64-bit integers; a revision beyond them can be
  // neither matched nor written.
  if (!storable_revision(next.revision)) return StoreError::Database;

  return impl_->locked([&](Connection& c) -> StoreResult<std::optional<RecoveryChange>> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    {
      // This SELECT is the compare step. A row whose blob exceeds the length bound matches
      // nothing, so it is reported like a changed row, as an empty optional.
      auto st = c.prepare(
          "SELECT metadata_enc FROM recovery_changes WHERE id=?1 AND thread_id=?2 AND turn_id=?3 AND revision=?4 "
          "AND state=?5 AND created_at=?6 AND retained=?7 AND length(metadata_enc)<=262172");
      if (!st) return st.error();
      bind_as_read(*st, current, old_state);
      auto row = st->step();
      if (!row) return row.error();
      // Changed, deleted or pruned since the caller read it.
      if (!*row) return std::optional<RecoveryChange>();
      if (st->is_null(0)) return StoreError::Database;
      // Only a proof that the stored row is authentic; the bytes are dropped.
      auto proof = open_recovery(impl_->key, current, st->blob(0));
      if (!proof) return proof.error();
    }
    // This runs in the same transaction as the check, so id and revision suffice here. Thread,
    // turn and created_at stay unchanged, and the new blob was sealed with a binding that keeps
    // them.
    auto st = c.prepare(
        "UPDATE recovery_changes SET revision=?1,state=?2,metadata_enc=?3,retained=?6 "
        "WHERE id=?4 AND revision=?5");
    if (!st) return st.error();
    st->bind_int64(1, static_cast<std::int64_t>(next.revision));
    st->bind_text(2, recovery_state_text(next.state));
    st->bind_blob(3, *sealed);
    st->bind_text(4, current.id);
    st->bind_int64(5, static_cast<std::int64_t>(current.revision));
    st->bind_int64(6, next.retained ? 1 : 0);
    if (auto r = st->run(); !r) return r.error();
    if (auto r = tx->commit(); !r) return r.error();
    // The caller must pass this record, one revision higher, as current for any later update or
    // delete.
    return std::optional<RecoveryChange>(std::move(next));
  });
}

// True when exactly the row as read was removed, and false when it has changed or is gone. For a
// retained record, the trigger aborts the DELETE and its error is returned.
StoreResult<bool> SecureStore::delete_recovery_change(const RecoveryChange& current) const {
  const std::string_view state = recovery_state_text(current.state);
  if (state.empty() || !storable_revision(current.revision)) return StoreError::InvalidInput;
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto st = c.prepare(
        "DELETE FROM recovery_changes WHERE id=?1 AND thread_id=?2 AND turn_id=?3 AND revision=?4 AND state=?5 "
        "AND created_at=?6 AND retained=?7");
    if (!st) return st.error();
    bind_as_read(*st, current, state);
    if (auto r = st->run(); !r) return r.error();
    return c.changes() == 1;
  });
}

}  // namespace secure_store
