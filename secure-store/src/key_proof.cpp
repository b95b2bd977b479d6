// Proving the master key against the journal it opens. A journal sealed
// under one key never takes a row, a migration or a check under another:
// the key is proved by what the journal already holds before anything is
// written. The check, a small value sealed under the key, proves it at
// once; without one that opens (a journal from before the check, or a
// damaged check), any sealed value that opens proves it, and a wrong key
// opens none. Damage must not lock the owner out while one value of theirs
// is intact: a key is refused only once every sealed value that can be
// read has failed to open, and a part of the file that cannot be read (a
// zeroed page, an I/O error) tells nothing and is stepped past.
#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leaf_spans.hpp"
#include "sealing.hpp"
#include "store_impl.hpp"

namespace secure_store::detail {

namespace {

constexpr std::string_view kCheckText = "mirkel journal key";
constexpr std::string_view kCheckBinding = "mirkel-key-check-v1";

// Rows of each sealed column tried first: with the right key the first
// value opens, so a sound journal is proved by a handful of opens.
constexpr std::int64_t kFirstRows = 4;

// Places each sealed column is tried at next, spread over its rowids:
// damage comes in runs (rows side by side share a page), so an intact run
// anywhere in a large column is met long before the walk through every
// value would reach it.
constexpr std::int64_t kSpreadRows = 64;

constexpr std::int64_t kFirstRowid = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastRowid = std::numeric_limits<std::int64_t>::max();

// A data version no journal has: a proof whose read snapshot an error ended
// saw no single version, and is taken again under the write lock.
constexpr std::int64_t kNoDataVersion = std::numeric_limits<std::int64_t>::min();

// Rows judged between two looks at the give-up descriptor: a few
// milliseconds of work at most, so that a signal ends a proof of any
// length as soon as it ends a wait for the key.
constexpr std::uint32_t kRowsPerLook = 256;

// What going through the journal has found so far.
struct Findings {
  bool opened = false;
  // A value was read and did not open.
  bool failed = false;
  // A part of the journal could not be read.
  bool unreadable = false;
  // An error ended the transaction the proof read in.
  bool snapshot_lost = false;
  // Readable once the start is to give up; -1 for none.
  int give_up_fd = -1;
  bool given_up = false;
  std::uint32_t since_look = 0;

  void add(KeyVerdict v) {
    opened = opened || v == KeyVerdict::Opens;
    failed = failed || v == KeyVerdict::DoesNotOpen;
    unreadable = unreadable || v == KeyVerdict::Unreadable;
  }

  // Nothing more to look for: a value opened, or the start gave up.
  bool over() const { return opened || given_up; }

  // Counts `rows` of work (a large value counts as many) and looks at the
  // give-up descriptor once enough has been done since the last look.
  void tick(std::uint32_t rows) {
    since_look += rows;
    if (since_look < kRowsPerLook || give_up_fd < 0) return;
    since_look = 0;
    pollfd p{give_up_fd, POLLIN, 0};
    given_up = given_up || (::poll(&p, 1, 0) > 0 && p.revents != 0);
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

enum class Step : std::uint8_t { Row, Done, Unreadable };

// One step of `st`; a read of content that cannot be read is Unreadable and
// leaves the statement reset. SQLite may end the transaction on an I/O
// error: the read goes on in a new one, and the findings say so.
StoreResult<Step> step(Connection& c, Statement& st, Findings& f) {
  auto row = st.step();
  if (row) return *row ? Step::Row : Step::Done;
  const bool unreadable = content_unreadable(c);
  st.reset();
  if (!unreadable) return row.error();
  f.unreadable = true;
  if (!c.in_transaction()) {
    f.snapshot_lost = true;
    if (auto r = c.exec("BEGIN DEFERRED"); !r) return r.error();
  }
  return Step::Unreadable;
}

// Whether `table` exists with every one of `columns`. Journals of older
// layouts lack tables and columns the proof would otherwise read.
StoreResult<bool> has_columns(Connection& c, std::string_view table, const std::vector<std::string_view>& columns) {
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return st.error();
  st->bind_text(1, table);
  std::vector<std::string> present;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    present.push_back(st->text(0));
  }
  for (const std::string_view column : columns)
    if (std::find(present.begin(), present.end(), column) == present.end()) return false;
  return true;
}

StoreResult<std::int64_t> data_version(Connection& c) {
  auto st = c.prepare("PRAGMA data_version");
  if (!st) return st.error();
  return st->single_int64();
}

// Whether the stored check opens under `key`; NothingSealed when the journal
// has none yet (or no table for it), Unreadable when its page cannot be read.
StoreResult<KeyVerdict> check_opens(Connection& c, const Key& key, Findings& f) {
  auto present = has_columns(c, "key_check", {"id", "check_enc"});
  if (!present) return present.error();
  if (!*present) return KeyVerdict::NothingSealed;
  auto st = c.prepare("SELECT check_enc FROM key_check WHERE id = 1");
  if (!st) return st.error();
  auto row = step(c, *st, f);
  if (!row) return row.error();
  if (*row == Step::Unreadable) return KeyVerdict::Unreadable;
  if (*row == Step::Done) return KeyVerdict::NothingSealed;
  auto plain = open_string(key, st->blob(0), as_bytes(kCheckBinding));
  return plain && *plain == kCheckText ? KeyVerdict::Opens : KeyVerdict::DoesNotOpen;
}

KeyVerdict opens_unbound(const Statement& row, const Key& key, std::string&) {
  return opens(key, row.blob(0)) ? KeyVerdict::Opens : KeyVerdict::DoesNotOpen;
}

// The journal columns sealed without associated data.
std::vector<KeySample> journal_samples() {
  static constexpr std::string_view kColumns[][2] = {
      {"events", "payload_enc"},
      {"threads", "title_enc"},
      {"threads", "upstream_id_enc"},
      {"turns", "upstream_id_enc"},
      {"turns", "upstream_thread_id_enc"},
      {"thread_memory_contexts", "context_key_enc"},
      {"pending_reverts", "intent_enc"},
  };
  std::vector<KeySample> out;
  for (const auto& [table, column] : kColumns) {
    out.push_back({{{table, {column}}},
                   std::string(column),
                   std::string(table),
                   std::string(column) + " IS NOT NULL",
                   "rowid",
                   table,
                   &opens_unbound});
  }
  return out;
}

// Rowid arithmetic over the whole signed range, done unsigned so that
// neither end overflows.
std::uint64_t distance(std::int64_t from, std::int64_t to) {
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}
std::int64_t advance(std::int64_t from, std::uint64_t by) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + by);
}

// The values of one sealed column, judged one row at a time in rowid order.
// Where a read stops at something it cannot read (a zeroed leaf, a damaged
// value's overflow, a damaged page above many leaves), the rows after it
// are found through the table's leaf spans: the rest of the span where the
// read stopped is listed by rowid alone and its rows are read one by one,
// then the read goes on at the next span. Every leaf that can be read is
// reached so, whatever lies on either side of it. Without the spans (a tree
// that cannot be read from the files), the rows after an unreadable range
// are looked for at growing steps.
class ColumnWalk {
 public:
  ColumnWalk(Connection& c, const KeySample& s, const Key& key, Findings& f) : c_(c), s_(s), key_(key), f_(f) {}

  StoreResult<void> prepare() {
    auto st = c_.prepare("SELECT " + s_.select + "," + s_.rowid + " FROM " + s_.from + " WHERE (" + s_.where +
                         ") AND " + s_.rowid + " BETWEEN ?1 AND ?2 ORDER BY " + s_.rowid);
    if (!st) return st.error();
    rows_ = std::move(*st);
    auto keys =
        c_.prepare("SELECT rowid FROM " + std::string(s_.table) + " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid");
    if (!keys) return keys.error();
    keys_ = std::move(*keys);
    return {};
  }

  // Tries the rows from rowid `from` on until one opens, `budget` rows have
  // been tried, the column ends or the start gives up. Returns the rowid to
  // go on from, none at the end of the column.
  StoreResult<std::optional<std::int64_t>> walk(std::int64_t from, std::int64_t budget) {
    std::optional<std::int64_t> pos = from;
    std::int64_t tried = 0;
    while (pos && tried < budget && !f_.over()) {
      auto s = start_at(*pos, kLastRowid);
      if (!s) return s.error();
      if (*s == Step::Unreadable) {
        auto next = past_unreadable(*pos, budget, tried);
        if (!next) return next.error();
        pos = *next;
        continue;
      }
      // Rows from here on, until the column ends, a row opens, the budget is
      // spent or a read fails (and the walk starts again where it failed).
      while (*s == Step::Row) {
        const std::int64_t rowid = judge_row(tried);
        pos = rowid == kLastRowid ? std::nullopt : std::optional<std::int64_t>(rowid + 1);
        if (!pos || f_.over() || tried >= budget) break;
        s = step(c_, rows_, f_);
        if (!s) return s.error();
      }
      if (*s == Step::Done) pos.reset();
    }
    rows_.reset();
    return pos;
  }

  // Tries the first row of each of kSpreadRows ranges that divide the rowids
  // from `from` to the table's last; a range that cannot be read is left.
  StoreResult<void> spread(std::int64_t from) {
    std::int64_t last = 0;
    {
      auto st = c_.prepare("SELECT max(rowid) FROM " + std::string(s_.table));
      if (!st) return st.error();
      auto s = step(c_, *st, f_);
      if (!s) return s.error();
      if (*s != Step::Row || st->is_null(0)) return {};
      last = st->int64(0);
    }
    if (last < from) return {};
    const std::uint64_t span = distance(from, last);
    const auto n = static_cast<std::uint64_t>(kSpreadRows);
    // Range i ends this far past `from` (and the next begins one further);
    // the last ends at `last`. Of `span`, as span + 1 may not fit.
    const auto offset = [&](std::uint64_t i) { return span / n * i + span % n * i / n; };
    for (std::uint64_t i = 0; i < n && !f_.over(); ++i) {
      const std::uint64_t lo = offset(i);
      const std::uint64_t hi = offset(i + 1);
      if (i > 0 && hi == lo) continue;
      auto s = start_at(advance(from, lo + (i > 0 ? 1 : 0)), advance(from, hi));
      if (!s) return s.error();
      std::int64_t tried = 0;
      if (*s == Step::Row) (void)judge_row(tried);
      f_.tick(1);
    }
    rows_.reset();
    return {};
  }

 private:
  StoreResult<Step> start_at(std::int64_t from, std::int64_t to) {
    rows_.reset();
    rows_.bind_int64(1, from);
    rows_.bind_int64(2, to);
    return step(c_, rows_, f_);
  }

  // Judges the row `rows_` stands on; its rowid.
  std::int64_t judge_row(std::int64_t& tried) {
    const std::int64_t rowid = rows_.int64(rows_.column_count() - 1);
    f_.add(s_.judge(rows_, key_, scratch_));
    ++tried;
    f_.tick(s_.cost);
    return rowid;
  }

  // After a read that could not go on from `from`: the rows of the span
  // holding `from`, one at a time, and then the next span's first rowid
  // (none past the last). Where the budget runs out first, the rowid to go
  // on from.
  StoreResult<std::optional<std::int64_t>> past_unreadable(std::int64_t from, std::int64_t budget,
                                                           std::int64_t& tried) {
    if (!spans_read_) {
      spans_ = leaf_spans(c_, s_.table);
      spans_read_ = true;
    }
    if (!spans_ || spans_->empty()) return next_readable(from);
    // The last span that begins at or before `from`; the spans cover every
    // rowid, the first from the lowest.
    auto it = std::upper_bound(spans_->begin(), spans_->end(), from,
                               [](std::int64_t r, const RowidSpan& s) { return r < s.first; });
    const RowidSpan span = *(it == spans_->begin() ? it : std::prev(it));
    if (span.last < from || span.first > from) return next_readable(from);
    // Listing rowids reads the leaf alone, never a value: it goes past a
    // value whose pages are damaged, and stops where the leaf cannot be read
    // or at a span after this one that cannot.
    keys_.reset();
    keys_.bind_int64(1, from);
    keys_.bind_int64(2, span.last);
    listed_.clear();
    for (;;) {
      auto s = step(c_, keys_, f_);
      if (!s) return s.error();
      if (*s != Step::Row) break;
      listed_.push_back(keys_.int64(0));
      f_.tick(1);
    }
    keys_.reset();
    for (const std::int64_t rowid : listed_) {
      if (tried >= budget || f_.over()) return std::optional<std::int64_t>(rowid);
      auto s = start_at(rowid, rowid);
      if (!s) return s.error();
      if (*s == Step::Row) (void)judge_row(tried);
      f_.tick(1);
    }
    rows_.reset();
    if (span.last == kLastRowid) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(span.last + 1);
  }

  // The first start past `failed` (a start that could not be read) that
  // reads, or none when nothing past it does.
  StoreResult<std::optional<std::int64_t>> next_readable(std::int64_t failed) {
    std::int64_t lo = failed;
    std::int64_t hi = 0;
    for (std::uint64_t stride = 1;; stride = std::min(stride * 2, std::uint64_t{1} << 62)) {
      if (lo == kLastRowid || f_.over()) return std::optional<std::int64_t>();
      const std::int64_t probe = distance(lo, kLastRowid) < stride ? kLastRowid : advance(lo, stride);
      auto s = start_at(probe, kLastRowid);
      if (!s) return s.error();
      f_.tick(1);
      if (*s != Step::Unreadable) {
        hi = probe;
        break;
      }
      lo = probe;
    }
    // `lo` cannot be read from and `hi` can: narrow back to where reading
    // starts to work again, so that the rows right after the unreadable
    // range are not passed over.
    while (distance(lo, hi) > 1) {
      const std::int64_t mid = advance(lo, distance(lo, hi) / 2);
      auto s = start_at(mid, kLastRowid);
      if (!s) return s.error();
      f_.tick(1);
      (*s == Step::Unreadable ? lo : hi) = mid;
    }
    rows_.reset();
    return std::optional<std::int64_t>(hi);
  }

  Connection& c_;
  const KeySample& s_;
  const Key& key_;
  Findings& f_;
  Statement rows_;
  Statement keys_;
  // The binding a judge builds for each row, its room kept from row to row.
  std::string scratch_;
  bool spans_read_ = false;
  std::optional<std::vector<RowidSpan>> spans_;
  std::vector<std::int64_t> listed_;
};

// Goes through the values sealed in the journal until one opens under
// `key`; one that opens proves the key (a wrong key opens none, and damaged
// values must not lock the owner out). The first rows of every column come
// first, where the right key decides at once; then places spread over each
// column; then every value left.
StoreResult<void> sealed_values_open(Connection& c, const Key& key, Findings& f) {
  std::vector<KeySample> samples = journal_samples();
  for (auto more : {&recovery_changes::key_samples, &binary_outputs::key_samples}) {
    auto list = more();
    samples.insert(samples.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // The columns of many values or of large ones last, where a wrong key
  // costs the most and the right one is met soonest elsewhere.
  std::stable_partition(samples.begin(), samples.end(),
                        [](const KeySample& s) { return s.table != "events" && s.table != "binary_output_chunks"; });
  struct Column {
    std::unique_ptr<ColumnWalk> walk;
    std::int64_t next;
  };
  std::vector<Column> further;
  for (const KeySample& s : samples) {
    bool readable = true;
    for (const auto& [table, columns] : s.reads) {
      auto present = has_columns(c, table, columns);
      if (!present) return present.error();
      readable = readable && *present;
    }
    if (!readable) continue;
    auto walk = std::make_unique<ColumnWalk>(c, s, key, f);
    if (auto r = walk->prepare(); !r) return r.error();
    auto next = walk->walk(kFirstRowid, kFirstRows);
    if (!next) return next.error();
    if (f.over()) return {};
    if (*next) further.push_back({std::move(walk), **next});
  }
  for (const Column& column : further) {
    if (auto r = column.walk->spread(column.next); !r) return r.error();
    if (f.over()) return {};
  }
  for (const Column& column : further) {
    auto end = column.walk->walk(column.next, std::numeric_limits<std::int64_t>::max());
    if (!end) return end.error();
    if (f.over()) return {};
  }
  return {};
}

// With a check that did not open: whether the values the journal holds
// prove the key. A check that does not open, with nothing else to prove the
// key, is a sealed value that none opens: the key is refused. When nothing
// opens and nothing read fails to, but parts could not be read, what they
// hold is not known: no key is taken on them. A start that gave up has the
// key neither proved nor refused: it is not to be had.
StoreResult<void> proved_by_values(Connection& c, const Key& key, KeyVerdict check, Findings& f) {
  if (auto r = sealed_values_open(c, key, f); !r) return r.error();
  if (f.opened) return {};
  if (f.given_up) return StoreError::KeyUnavailable;
  if (f.failed || check == KeyVerdict::DoesNotOpen) return StoreError::InvalidKey;
  if (f.unreadable || check == KeyVerdict::Unreadable) return StoreError::Database;
  return {};
}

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
  // the journal the proof saw.
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return r.error();
  struct EndRead {
    Connection& c;
    ~EndRead() {
      if (c.in_transaction()) (void)c.exec("ROLLBACK");
    }
  } end_read{c};
  Findings f;
  f.give_up_fd = give_up_fd;
  auto check = check_opens(c, key, f);
  if (!check) return check.error();
  if (*check == KeyVerdict::Opens) {
    keep_log.proved = true;
    return KeyProof{true, 0};
  }
  if (auto r = proved_by_values(c, key, *check, f); !r) return r.error();
  auto version = data_version(c);
  if (!version) return version.error();
  keep_log.proved = true;
  return KeyProof{false, f.snapshot_lost ? kNoDataVersion : *version};
}

StoreResult<void> record_key_check(Connection& c, const Key& key, const KeyProof& proof) {
  if (proof.check_opened) return {};
  // The look and the write are one step under the write lock, should
  // another process be writing the check this moment.
  auto tx = Transaction::begin(c);
  if (!tx) return tx.error();
  Findings f;
  auto check = check_opens(c, key, f);
  if (!check) return check.error();
  if (*check == KeyVerdict::Opens) return {};
  auto version = data_version(c);
  if (!version) return version.error();
  // Another connection wrote since the proof (or this one moved the journal
  // to write-ahead logging, which looks the same): what the proof read may
  // be gone, or another key's check may stand there now.
  if (*version != proof.data_version) {
    if (auto r = proved_by_values(c, key, *check, f); !r) return r.error();
  }
  // An error ended the transaction, and the write lock with it: the check
  // waits for the next open.
  if (f.snapshot_lost) return {};
  auto value = seal(key, as_bytes(kCheckText), as_bytes(kCheckBinding));
  if (!value) return value.error();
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
