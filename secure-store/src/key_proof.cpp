// Proving the master key against the journal it opens. A journal sealed
// under one key never takes a row, a migration or a check under another:
// the key is proved by what the journal already holds before anything is
// written. The check, a small value sealed under the key, proves it at
// once; without one that opens (a journal from before the check, or a
// damaged check), any sealed value that opens proves it, and a wrong key
// opens none. Damage must not lock the owner out while one value of theirs
// is intact: a key is refused only once every sealed value that can be
// read has failed to open, and a part of the file that cannot be read (a
// zeroed page, an I/O error) tells nothing and is stepped past. Nor may
// damage make the proof cost more than one read of the journal: the values
// are read from the pages themselves, each page once, never by a walk that
// trusts the pages' pointers to make progress.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "journal_pages.hpp"
#include "sealing.hpp"
#include "store_impl.hpp"

namespace secure_store::detail {

namespace {

constexpr std::string_view kCheckText = "mirkel journal key";
constexpr std::string_view kCheckBinding = "mirkel-key-check-v1";

// A data version no journal has: a proof whose read snapshot an error ended
// saw no single version, and is taken again under the write lock.
constexpr std::int64_t kNoDataVersion = std::numeric_limits<std::int64_t>::min();

// What going through the journal has found so far.
struct Findings {
  bool opened = false;
  // A value was read and did not open.
  bool failed = false;
  // A part of the journal could not be read.
  bool unreadable = false;
  bool given_up = false;

  void add(KeyVerdict v) {
    opened = opened || v == KeyVerdict::Opens;
    failed = failed || v == KeyVerdict::DoesNotOpen;
    unreadable = unreadable || v == KeyVerdict::Unreadable;
  }
};

// Whether the statement that just failed on `c` failed on the journal's
// content: a damaged page, a file that is not a database where a page should
// be, or a read the file system refused. Anything else (a busy lock, memory)
// is an error of the open itself.
bool content_unreadable(Connection& c) {
  switch (::sqlite3_errcode(c.raw()) & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// Whether `table` exists with every one of `columns`; where it does, each
// column's place in the table's records. Journals of older layouts lack
// tables and columns the proof would otherwise read.
StoreResult<bool> find_columns(Connection& c, std::string_view table, const std::vector<std::string_view>& columns,
                               std::vector<int>* places = nullptr) {
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  if (!st) return st.error();
  st->bind_text(1, table);
  std::vector<std::string> present;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    present.push_back(st->text(0));
  }
  if (places != nullptr) places->clear();
  for (const std::string_view column : columns) {
    const auto at = std::find(present.begin(), present.end(), column);
    if (at == present.end()) return false;
    if (places != nullptr) places->push_back(static_cast<int>(at - present.begin()));
  }
  return true;
}

StoreResult<std::int64_t> data_version(Connection& c) {
  auto st = c.prepare("PRAGMA data_version");
  if (!st) return st.error();
  return st->single_int64();
}

// Whether the stored check opens under `key`; NothingSealed when the journal
// has none yet (or no table for it), Unreadable when its page cannot be read.
// One row found by its key: a few pages, however damaged the table.
StoreResult<KeyVerdict> check_opens(Connection& c, const Key& key) {
  auto present = find_columns(c, "key_check", {"id", "check_enc"});
  if (!present) return present.error();
  if (!*present) return KeyVerdict::NothingSealed;
  auto st = c.prepare("SELECT check_enc FROM key_check WHERE id = 1");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) {
    // Longer than the store ever writes: no check of the store's.
    if (::sqlite3_errcode(c.raw()) == SQLITE_TOOBIG) return KeyVerdict::DoesNotOpen;
    const bool unreadable = content_unreadable(c);
    st->reset();
    if (!unreadable) return row.error();
    // SQLite may have ended the transaction on an I/O error: the caller
    // sees it.
    return KeyVerdict::Unreadable;
  }
  if (!*row) return KeyVerdict::NothingSealed;
  auto plain = open_string(key, st->blob(0), as_bytes(kCheckBinding));
  return plain && *plain == kCheckText ? KeyVerdict::Opens : KeyVerdict::DoesNotOpen;
}

// A value sealed without associated data; NULL holds none.
KeyVerdict opens_unbound(Fields row, const Key& key, std::string&) {
  if (row[0].kind == Field::Kind::Null) return KeyVerdict::NothingSealed;
  if (!row[0].is_bytes()) return KeyVerdict::DoesNotOpen;
  return opens(key, row[0].bytes) ? KeyVerdict::Opens : KeyVerdict::DoesNotOpen;
}

// The journal columns sealed without associated data.
std::vector<KeySample> journal_samples() {
  static constexpr std::string_view kColumns[][2] = {
      {"events", "payload_enc"},           {"threads", "title_enc"},
      {"threads", "upstream_id_enc"},      {"turns", "upstream_id_enc"},
      {"turns", "upstream_thread_id_enc"}, {"thread_memory_contexts", "context_key_enc"},
      {"pending_reverts", "intent_enc"},
  };
  std::vector<KeySample> out;
  for (const auto& [table, column] : kColumns) out.push_back({table, {column}, &opens_unbound});
  return out;
}

// Goes through the values sealed in the journal until one opens under
// `key`; one that opens proves the key (a wrong key opens none, and damaged
// values must not lock the owner out). The columns of few values come
// first, where the right key decides at once; within a table, the first
// leaves and then leaves spread over it, so that an intact run anywhere is
// met early.
StoreResult<void> sealed_values_open(Connection& c, const Key& key, Findings& f, JournalPages* pages, GiveUp& give_up) {
  std::vector<KeySample> samples = journal_samples();
  for (auto more : {recovery_changes::key_samples(), binary_outputs::key_samples(c)})
    samples.insert(samples.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  // The columns of many values or of large ones last, where a wrong key
  // costs the most and the right one is met soonest elsewhere.
  std::stable_partition(samples.begin(), samples.end(),
                        [](const KeySample& s) { return s.table != "events" && s.table != "binary_output_chunks"; });
  struct Column {
    const KeySample* sample;
    std::uint32_t root;
    std::vector<int> places;
  };
  std::vector<Column> columns;
  for (const KeySample& s : samples) {
    Column column{&s, 0, {}};
    auto present = find_columns(c, s.table, s.columns, &column.places);
    if (!present) return present.error();
    if (!*present) continue;
    auto st = c.prepare("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return st.error();
    st->bind_text(1, s.table);
    auto root = st->single_int64();
    if (!root) return root.error();
    // A root that is no page of the file cannot be read.
    if (*root < 2 || *root > std::numeric_limits<std::uint32_t>::max()) {
      f.unreadable = true;
      continue;
    }
    column.root = static_cast<std::uint32_t>(*root);
    columns.push_back(std::move(column));
  }
  if (columns.empty()) return {};
  if (pages == nullptr) {
    f.unreadable = true;
    return {};
  }
  std::string scratch;
  // Each table's pages are read once: the columns of one table are judged
  // together, row by row.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string_view table = columns[i].sample->table;
    bool done = false;
    for (std::size_t j = 0; j < i && !done; ++j) done = columns[j].sample->table == table;
    if (done) continue;
    std::vector<int> places;
    std::vector<std::pair<const KeySample*, std::size_t>> judges;  // sample, its first place
    for (std::size_t j = i; j < columns.size(); ++j) {
      if (columns[j].sample->table != table) continue;
      judges.emplace_back(columns[j].sample, places.size());
      places.insert(places.end(), columns[j].places.begin(), columns[j].places.end());
    }
    if (places.size() > kMaxFields) return StoreError::Database;
    const Walked walked = pages->rows(columns[i].root, places, [&](Fields row) {
      // A row longer than the store ever writes holds no value of its own.
      if (!row.empty() && row[0].kind == Field::Kind::TooLong) {
        f.add(KeyVerdict::DoesNotOpen);
        return true;
      }
      for (const auto& [sample, first] : judges) {
        f.add(sample->judge(row.subspan(first, sample->columns.size()), key, scratch));
        if (f.opened) return false;
      }
      return true;
    });
    f.unreadable = f.unreadable || walked.unreadable;
    if (give_up.given_up()) f.given_up = true;
    if (f.opened || f.given_up) return {};
  }
  return {};
}

// With a check that did not open: whether the values the journal holds
// prove the key. A check that does not open, with nothing else to prove the
// key, is a sealed value that none opens: the key is refused. When nothing
// opens and nothing read fails to, but parts could not be read, what they
// hold is not known: no key is taken on them. A start that gave up has the
// key neither proved nor refused: it is not to be had.
StoreResult<void> proved_by_values(Connection& c, const Key& key, KeyVerdict check, Findings& f, JournalPages* pages,
                                   GiveUp& give_up) {
  if (auto r = sealed_values_open(c, key, f, pages, give_up); !r) return r.error();
  if (f.opened) return {};
  if (f.given_up) return StoreError::KeyUnavailable;
  if (f.failed || check == KeyVerdict::DoesNotOpen) return StoreError::InvalidKey;
  if (f.unreadable || check == KeyVerdict::Unreadable) return StoreError::Database;
  return {};
}

// The connection's secure deletion set to "fast" while it lives, and back
// to what it was afterwards; false when it could not be set.
class SecureDeleteFast {
 public:
  explicit SecureDeleteFast(Connection& c) : c_(c) {
    auto now = c_.prepare("PRAGMA secure_delete");
    if (!now) return;
    auto was = now->single_int64();
    if (!was || !c_.exec("PRAGMA secure_delete = FAST")) return;
    was_ = *was;
  }
  ~SecureDeleteFast() {
    if (was_ < 0) return;
    const std::string restore = "PRAGMA secure_delete = " + std::to_string(was_);
    (void)c_.exec(restore.c_str());
  }
  SecureDeleteFast(const SecureDeleteFast&) = delete;
  SecureDeleteFast& operator=(const SecureDeleteFast&) = delete;
  explicit operator bool() const { return was_ >= 0; }

 private:
  Connection& c_;
  std::int64_t was_ = -1;
};

// Whether the journal's write-ahead log holds anything (writes of a host
// that stopped without closing the journal): closing the connection would
// copy them into the journal and remove the log.
bool log_holds_writes(Connection& c) {
  sqlite3_file* log = nullptr;
  if (::sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr)
    return false;
  sqlite3_int64 size = 0;
  return log->pMethods->xFileSize(log, &size) == SQLITE_OK && size > 0;
}

}  // namespace

EndRead::~EndRead() {
  if (c.in_transaction()) (void)c.exec("ROLLBACK");
}

StoreResult<void> begin_read(Connection& c) {
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return r.error();
  auto begin = c.prepare("PRAGMA schema_version");
  if (!begin) return begin.error();
  if (auto r = begin->step(); !r) return r.error();
  return {};
}

StoreResult<KeyProof> prove_key(Connection& c, const Key& key, int give_up_fd) {
  // Until the key is proved nothing is written, not even by closing the
  // connection: a refused key leaves a write-ahead log that holds writes as
  // it found it. An empty one goes as usual, as it came with this open.
  struct KeepLog {
    Connection& c;
    bool proved = false;
    ~KeepLog() {
      const int keep = !proved && log_holds_writes(c) ? 1 : 0;
      (void)::sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep, nullptr);
    }
  } keep_log{c};
  if (::sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
    return StoreError::Database;
  // One read snapshot: the data version read at its end is the one of
  // the journal the proof saw. The read begins (and the log opens) before
  // SQLite parses the schema: the schema is looked at from its pages first,
  // and what SQLite then parses is known to be small and the store's own.
  EndRead end_read{c};
  if (auto r = begin_read(c); !r) return r.error();
  GiveUp give_up(give_up_fd);
  auto pages = JournalPages::open(c, give_up);
  if (give_up.given_up()) return StoreError::KeyUnavailable;
  // Pages that cannot be read tell nothing; SQLite reports them as it parses.
  if (pages && !schema_within_bounds(*pages))
    return give_up.given_up() ? StoreError::KeyUnavailable : StoreError::Database;
  if (auto r = only_own_objects(c); !r) return r.error();
  // An I/O error may end the read snapshot; the proof reads on in a new
  // one, and says so.
  bool snapshot_lost = false;
  const auto read_on = [&]() -> StoreResult<void> {
    if (c.in_transaction()) return {};
    snapshot_lost = true;
    return c.exec("BEGIN DEFERRED");
  };
  auto check = check_opens(c, key);
  if (!check) return check.error();
  if (*check == KeyVerdict::Opens) {
    keep_log.proved = true;
    return KeyProof{true, 0};
  }
  if (auto r = read_on(); !r) return r.error();
  Findings f;
  if (auto r = proved_by_values(c, key, *check, f, pages.get(), give_up); !r) return r.error();
  if (auto r = read_on(); !r) return r.error();
  auto version = data_version(c);
  if (!version) return version.error();
  keep_log.proved = true;
  return KeyProof{false, snapshot_lost ? kNoDataVersion : *version};
}

StoreResult<void> record_key_check(Connection& c, const Key& key, const KeyProof& proof) {
  if (proof.check_opened) return {};
  // The look and the write are one step under the write lock, should
  // another process be writing the check this moment.
  auto tx = Transaction::begin(c);
  if (!tx) return tx.error();
  auto check = check_opens(c, key);
  if (!check) return check.error();
  if (*check == KeyVerdict::Opens) return {};
  // An error ended the transaction, and the write lock with it: the check
  // waits for the next open.
  if (!c.in_transaction()) return {};
  auto version = data_version(c);
  if (!version) return version.error();
  // Another connection wrote since the proof (or this one moved the journal
  // to write-ahead logging, which looks the same): what the proof read may
  // be gone, or another key's check may stand there now.
  if (*version != proof.data_version) {
    Findings f;
    GiveUp never(-1);
    auto pages = JournalPages::open(c, never);
    if (auto r = proved_by_values(c, key, *check, f, pages.get(), never); !r) return r.error();
  }
  // An error ended the transaction, and the write lock with it: the check
  // waits for the next open.
  if (!c.in_transaction()) return {};
  auto value = seal(key, as_bytes(kCheckText), as_bytes(kCheckBinding));
  if (!value) return value.error();
  // What the check replaces is no secret (a check, or what stands in its
  // place): its pages are freed without being written over, so that a
  // value the store never wrote costs a read of its pages and no more.
  SecureDeleteFast fast(c);
  if (!fast) return StoreError::Database;
  auto st = c.prepare("INSERT OR REPLACE INTO key_check (id, check_enc) VALUES (1, ?1)");
  if (!st) return st.error();
  st->bind_blob(1, *value);
  if (auto r = st->run(); !r) {
    // The check's page cannot be read, so nor written: the values proved
    // the key, and prove it at every open.
    if (content_unreadable(c)) return {};
    return r.error();
  }
  return tx->commit();
}

}  // namespace secure_store::detail
