// Revert intents: the journal's half of cutting a thread at a user message,
// kept durable between asking the runtime to drop its turns and seeing that
// it did. Also the read-only look into the runtime's own state database that
// settles an intent left over from an earlier run.
#include "pending_revert.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zark/json.hpp"

namespace secure_store {

namespace json = zark::json;

namespace {

using detail::Connection;

constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxPrefixTurns = 10000;
constexpr std::size_t kMaxIntentJson = 512 * 1024;

// Ids of an intent end up in SQL parameters and a folder name; one plain
// alphabet keeps both unambiguous.
bool valid_id(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool valid_intent(const PendingRevert& p) {
  for (const std::string* id :
       {&p.thread_id, &p.message_id, &p.local_turn_id, &p.upstream_thread_id, &p.upstream_turn_id, &p.generation}) {
    if (!valid_id(*id)) return false;
  }
  if (p.upstream_prefix_turn_ids.size() > kMaxPrefixTurns) return false;
  return std::all_of(p.upstream_prefix_turn_ids.begin(), p.upstream_prefix_turn_ids.end(),
                     [](const std::string& id) { return valid_id(id); });
}

// Runs one statement that returns no rows, with the text parameters given.
StoreResult<void> run_with_texts(Connection& c, std::string_view sql, std::initializer_list<std::string_view> args) {
  auto st = c.prepare(sql);
  if (!st) return st.error();
  int index = 1;
  for (std::string_view arg : args) st->bind_text(index++, arg);
  return st->run();
}

StoreResult<void> delete_intent(Connection& c, std::string_view thread_id) {
  return run_with_texts(c, "DELETE FROM pending_reverts WHERE thread_id = ?1", {thread_id});
}

}  // namespace

// The intent's JSON keys are lower snake case, unlike the host's other files.
void write_value(json::Writer& w, const PendingRevert& p) {
  w.begin_object();
  w.field("thread_id", p.thread_id);
  w.field("message_id", p.message_id);
  w.field("local_turn_id", p.local_turn_id);
  w.field("upstream_thread_id", p.upstream_thread_id);
  w.field("upstream_turn_id", p.upstream_turn_id);
  w.field("upstream_prefix_turn_ids", p.upstream_prefix_turn_ids);
  w.field("runtime_session_id", p.runtime_session_id);
  w.field("generation", p.generation);
  w.end_object();
}

// Every member required, a repeated one refused; keys a later host may add
// are passed over.
json::Status read_value(const json::Node& n, PendingRevert& p) {
  return json::Fields(json::Unknown::Skip)
      .required("thread_id", p.thread_id)
      .required("message_id", p.message_id)
      .required("local_turn_id", p.local_turn_id)
      .required("upstream_thread_id", p.upstream_thread_id)
      .required("upstream_turn_id", p.upstream_turn_id)
      .required("upstream_prefix_turn_ids", p.upstream_prefix_turn_ids)
      .required("runtime_session_id", p.runtime_session_id)
      .required("generation", p.generation)
      .read(n);
}

StoreResult<std::optional<PendingRevert>> pending_revert_from_conn(const SecureStore::Impl& impl, Connection& c,
                                                                   std::string_view thread_id) {
  auto st = c.prepare("SELECT intent_enc FROM pending_reverts WHERE thread_id = ?1");
  if (!st) return st.error();
  st->bind_text(1, thread_id);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<PendingRevert>();
  if (st->is_null(0)) return StoreError::Database;
  const ByteView sealed = st->blob(0);
  if (sealed.size() < kNonceSize + 1) return StoreError::Decrypt;
  auto plain = detail::open_string(impl.key, sealed);
  if (!plain) return StoreError::Decrypt;
  auto intent = json::read_text<PendingRevert>(*plain);
  if (!intent) return StoreError::RevertMismatch;
  if (intent->thread_id != thread_id) return StoreError::RevertMismatch;
  return std::optional<PendingRevert>(std::move(*intent));
}

StoreResult<bool> truncate_thread_from_message_tx(Connection& c, std::string_view thread_id,
                                                  std::string_view message_id, std::string_view turn_id) {
  // Each delete below commits nothing by itself; outside a transaction a
  // failure half way would leave a half-cut thread behind.
  if (!c.in_transaction()) return StoreError::Database;

  std::string cut_turn;
  {
    auto st = c.prepare(
        "SELECT events.turn_id, events.sequence FROM events JOIN turns ON turns.id = events.turn_id "
        "WHERE turns.thread_id = ?1 AND events.message_id = ?2 AND events.turn_id = ?3 "
        "AND events.type = 'journal.user_message'");
    if (!st) return st.error();
    st->bind_text(1, thread_id);
    st->bind_text(2, message_id);
    st->bind_text(3, turn_id);
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return false;
    cut_turn = st->text(0);
  }

  std::vector<std::string> turns;
  {
    auto st = c.prepare("SELECT id FROM turns WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC");
    if (!st) return st.error();
    st->bind_text(1, thread_id);
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      turns.push_back(st->text(0));
    }
  }
  const auto at = std::find(turns.begin(), turns.end(), cut_turn);
  if (at == turns.end()) return StoreError::Database;

  // The whole turn goes, the events before its user message included.
  {
    auto st = c.prepare("DELETE FROM events WHERE turn_id = ?1 AND sequence >= ?2");
    if (!st) return st.error();
    st->bind_text(1, cut_turn);
    st->bind_int64(2, 0);
    if (auto r = st->run(); !r) return r.error();
  }
  for (auto later = std::next(at); later != turns.end(); ++later) {
    if (auto r = run_with_texts(c, "DELETE FROM events WHERE turn_id = ?1", {*later}); !r) return r.error();
    // Binary outputs and receipts of the turn go with it by cascade;
    // recovery records do not refer to turns and stay.
    if (auto r = run_with_texts(c, "DELETE FROM turns WHERE id = ?1", {*later}); !r) return r.error();
  }
  std::int64_t left = 0;
  {
    auto st = c.prepare("SELECT COUNT(*) FROM events WHERE turn_id = ?1");
    if (!st) return st.error();
    st->bind_text(1, cut_turn);
    auto count = st->single_int64();
    if (!count) return count.error();
    left = *count;
  }
  if (left == 0) {
    if (auto r = run_with_texts(c, "DELETE FROM turns WHERE id = ?1", {cut_turn}); !r) return r.error();
  }
  return true;
}

StoreResult<std::optional<PendingRevert>> SecureStore::pending_revert(std::string_view thread_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::optional<PendingRevert>> {
    return pending_revert_from_conn(*impl_, c, thread_id);
  });
}

StoreResult<void> SecureStore::begin_pending_revert(const PendingRevert& intent) const {
  if (!valid_intent(intent)) return StoreError::RevertMismatch;
  std::optional<std::string> text;
  try {
    text = json::to_text(intent, 256);
  } catch (...) {
    return StoreError::RevertMismatch;
  }
  if (!text || text->size() > kMaxIntentJson) return StoreError::RevertMismatch;
  auto sealed = impl_->seal_text(*text);
  if (!sealed) return sealed.error();

  return impl_->locked([&](Connection& c) -> StoreResult<void> {
    // The intent must name a user message of that very turn, and the runtime
    // ids it carries must be the ones recorded for the turn: a revert aimed
    // at the wrong runtime turn would cut the wrong history.
    {
      auto st = c.prepare(
          "SELECT turns.upstream_thread_id_enc, turns.upstream_id_enc FROM events JOIN turns "
          "ON turns.id = events.turn_id WHERE turns.thread_id = ?1 AND events.message_id = ?2 "
          "AND turns.id = ?3 AND events.type = 'journal.user_message'");
      if (!st) return st.error();
      st->bind_text(1, intent.thread_id);
      st->bind_text(2, intent.message_id);
      st->bind_text(3, intent.local_turn_id);
      auto row = st->step();
      if (!row) return row.error();
      if (!*row || st->is_null(0) || st->is_null(1)) return StoreError::RevertMismatch;
      auto upstream_thread = detail::open_string(impl_->key, st->blob(0));
      if (!upstream_thread) return StoreError::Decrypt;
      if (*upstream_thread != intent.upstream_thread_id) return StoreError::RevertMismatch;
      auto upstream_turn = detail::open_string(impl_->key, st->blob(1));
      if (!upstream_turn) return StoreError::Decrypt;
      if (*upstream_turn != intent.upstream_turn_id) return StoreError::RevertMismatch;
    }
    auto insert = c.prepare("INSERT OR IGNORE INTO pending_reverts (thread_id, intent_enc) VALUES (?1, ?2)");
    if (!insert) return insert.error();
    insert->bind_text(1, intent.thread_id);
    insert->bind_blob(2, *sealed);
    if (auto r = insert->run(); !r) return r.error();
    // An intent is never replaced in place, whatever its generation.
    if (c.changes() == 0) return StoreError::RevertPending;
    return {};
  });
}

StoreResult<bool> SecureStore::clear_pending_revert(std::string_view thread_id, std::string_view generation) const {
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto intent = pending_revert_from_conn(*impl_, c, thread_id);
    if (!intent) return intent.error();
    if (!*intent) return false;
    if ((*intent)->generation != generation) return StoreError::RevertMismatch;
    if (auto r = delete_intent(c, thread_id); !r) return r.error();
    return c.changes() > 0;
  });
}

StoreResult<bool> SecureStore::commit_pending_revert(std::string_view thread_id, std::string_view generation) const {
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto intent = pending_revert_from_conn(*impl_, c, thread_id);
    if (!intent) return intent.error();
    if (!*intent || (*intent)->generation != generation) return StoreError::RevertMismatch;
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    auto cut = truncate_thread_from_message_tx(c, thread_id, (*intent)->message_id, (*intent)->local_turn_id);
    if (!cut) return cut.error();
    if (!*cut) return StoreError::RevertMismatch;
    if (auto r = delete_intent(c, thread_id); !r) return r.error();
    if (auto r = tx->commit(); !r) return r.error();
    return true;
  });
}

namespace {

struct SqliteCloser {
  void operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
};

// Looked at without following a link; a name with a NUL byte cannot be.
bool lstat_is(const std::string& path, bool (*kind)(mode_t)) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return kind(st.st_mode);
}

bool is_directory(mode_t m) { return S_ISDIR(m); }
bool is_regular(mode_t m) { return S_ISREG(m); }

StoreResult<std::optional<std::string>> query_rollout_path(const std::string& database,
                                                           std::string_view runtime_thread_id) {
  std::string name = database;
  // A name beginning with "file:" could be taken as a URI with options of
  // its own; this is always a plain path.
  if (name.rfind("file:", 0) == 0) name.insert(0, "./");
  sqlite3* raw = nullptr;
  // Read-only and nothing else: the runtime's database is never created or
  // written from here.
  const int rc = ::sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY, detail::held_folder_vfs());
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK || raw == nullptr) {
    if ((rc & 0xff) == SQLITE_CANTOPEN) return std::optional<std::string>();
    return StoreError::Database;
  }
  ::sqlite3_extended_result_codes(raw, 1);
  if (::sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return StoreError::Database;

  sqlite3_stmt* raw_st = nullptr;
  constexpr std::string_view kSql = "SELECT rollout_path FROM threads WHERE id = ?1 AND history_mode = 'paginated'";
  const int prepared = ::sqlite3_prepare_v2(raw, kSql.data(), static_cast<int>(kSql.size()), &raw_st, nullptr);
  detail::Statement st(raw_st);
  if (prepared != SQLITE_OK || raw_st == nullptr) return StoreError::Database;
  st.bind_text(1, runtime_thread_id);
  auto row = st.step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  if (st.is_null(0)) return StoreError::Database;
  return std::optional<std::string>(st.text(0));
}

}  // namespace

// The rollout path is the runtime's own text: it is only looked at (without
// following a link) and handed back, never opened or written here; whoever
// reads the file must open it through its own confined path.
StoreResult<std::optional<std::filesystem::path>> authoritative_runtime_rollout_path(
    const std::filesystem::path& root, std::string_view subdirectory, std::string_view runtime_thread_id) {
  using Result = std::optional<std::filesystem::path>;
  try {
    if (!valid_id(subdirectory) || runtime_thread_id.empty()) return Result();
    const std::filesystem::path folder = root / std::string(subdirectory);
    const std::filesystem::path database = folder / "state_5.sqlite";
    // Neither the folder nor the database may be a symbolic link; the
    // database is opened only once it is known to be a regular file.
    if (!lstat_is(folder.native(), &is_directory) || !lstat_is(database.native(), &is_regular)) return Result();
    auto rollout = query_rollout_path(database.native(), runtime_thread_id);
    if (!rollout) return rollout.error();
    if (!*rollout || !lstat_is(**rollout, &is_regular)) return Result();
    return Result(std::filesystem::path(std::move(**rollout)));
  } catch (...) {
    return StoreError::Database;
  }
}

}  // namespace secure_store
