// Proving the master key against the journal it opens. A journal sealed
// under one key never takes a row, a migration or a check under another:
// the key is proved by what the journal already holds before anything is
// written. The check, a small value sealed under the key, proves it at
// once; without one that opens (a journal from before the check, or a
// damaged check), any sealed value that opens proves it, and a wrong key
// opens none.
#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "sealing.hpp"
#include "store_impl.hpp"

namespace secure_store::detail {

namespace {

constexpr std::string_view kCheckText = "mirkel journal key";
constexpr std::string_view kCheckBinding = "mirkel-key-check-v1";

// Rows of each sealed column tried first: with the right key the first
// value opens, so a sound journal is proved by a handful of opens.
constexpr std::int64_t kFirstRows = 4;

// Rows of each sealed column tried further on when the first rows do not
// decide: damage comes in runs (rows side by side share a page), so the
// rows tried are spread over the whole column. A column with no more rows
// than this is tried whole; a larger one at this many places, which bounds
// what refusing a wrong key costs on a journal of any size.
constexpr std::int64_t kSpreadRows = 64;

KeyVerdict either(KeyVerdict a, KeyVerdict b) {
  if (a == KeyVerdict::Opens || b == KeyVerdict::Opens) return KeyVerdict::Opens;
  if (a == KeyVerdict::DoesNotOpen || b == KeyVerdict::DoesNotOpen) return KeyVerdict::DoesNotOpen;
  return KeyVerdict::NothingSealed;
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
// has none yet (or no table for it).
StoreResult<KeyVerdict> check_opens(Connection& c, const Key& key) {
  auto present = has_columns(c, "key_check", {"id", "check_enc"});
  if (!present) return present.error();
  if (!*present) return KeyVerdict::NothingSealed;
  auto st = c.prepare("SELECT check_enc FROM key_check WHERE id = 1");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return KeyVerdict::NothingSealed;
  auto plain = open_string(key, st->blob(0), as_bytes(kCheckBinding));
  return plain && *plain == kCheckText ? KeyVerdict::Opens : KeyVerdict::DoesNotOpen;
}

KeyVerdict opens_unbound(const Statement& row, const Key& key) {
  return open(key, row.blob(0)) ? KeyVerdict::Opens : KeyVerdict::DoesNotOpen;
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

// Tries the rows `st` gives, in order, until one opens; `tried` counts them
// and `last` is the rowid of the last one.
StoreResult<KeyVerdict> try_rows(Statement& st, const KeySample& sample, const Key& key, std::int64_t& tried,
                                 std::int64_t& last) {
  KeyVerdict verdict = KeyVerdict::NothingSealed;
  const int rowid_column = st.column_count() - 1;
  for (;;) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) return verdict;
    ++tried;
    last = st.int64(rowid_column);
    verdict = either(verdict, sample.judge(st, key));
    if (verdict == KeyVerdict::Opens) return verdict;
  }
}

std::string rows_from(const KeySample& s) {
  return "SELECT " + s.select + "," + s.rowid + " FROM " + s.from + " WHERE (" + s.where + ")";
}

// The first rows of the column from `from` on, in rowid order, at most `limit`.
StoreResult<KeyVerdict> try_first(Connection& c, const KeySample& s, const Key& key, std::int64_t from,
                                  std::int64_t limit, std::int64_t& tried, std::int64_t& last) {
  auto st = c.prepare(rows_from(s) + " AND " + s.rowid + " >= ?1 ORDER BY " + s.rowid + " LIMIT ?2");
  if (!st) return st.error();
  st->bind_int64(1, from);
  st->bind_int64(2, limit);
  return try_rows(*st, s, key, tried, last);
}

// The rows of the column from rowid `from` on: every one when there are no
// more than kSpreadRows, else the first of each of kSpreadRows ranges that
// divide the rowids from `from` to the table's last.
StoreResult<KeyVerdict> try_spread(Connection& c, const KeySample& s, const Key& key, std::int64_t from) {
  std::int64_t tried = 0;
  std::int64_t last = 0;
  std::int64_t rows = 0;
  {
    auto st = c.prepare("SELECT count(*) FROM (SELECT 1 FROM " + s.from + " WHERE (" + s.where + ") AND " + s.rowid +
                        " >= ?1 LIMIT ?2)");
    if (!st) return st.error();
    st->bind_int64(1, from);
    st->bind_int64(2, kSpreadRows + 1);
    auto n = st->single_int64();
    if (!n) return n.error();
    rows = *n;
  }
  if (rows == 0) return KeyVerdict::NothingSealed;
  if (rows <= kSpreadRows) return try_first(c, s, key, from, kSpreadRows, tried, last);

  std::int64_t max_rowid = 0;
  {
    auto st = c.prepare("SELECT max(rowid) FROM " + std::string(s.table));
    if (!st) return st.error();
    auto n = st->single_int64();
    if (!n) return n.error();
    max_rowid = *n;
  }
  if (max_rowid < from) return KeyVerdict::NothingSealed;
  auto st = c.prepare(rows_from(s) + " AND " + s.rowid + " BETWEEN ?1 AND ?2 ORDER BY " + s.rowid + " LIMIT 1");
  if (!st) return st.error();
  // Range i starts `offset(i)` past `from`; unsigned, so that rowids at
  // either end of the 64-bit range do not overflow.
  const std::uint64_t base = static_cast<std::uint64_t>(from);
  const std::uint64_t span = static_cast<std::uint64_t>(max_rowid) - base + 1;
  const auto offset = [&](std::uint64_t i) {
    const auto n = static_cast<std::uint64_t>(kSpreadRows);
    return span / n * i + span % n * i / n;
  };
  KeyVerdict verdict = KeyVerdict::NothingSealed;
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(kSpreadRows); ++i) {
    const std::uint64_t lo = offset(i);
    const std::uint64_t hi = offset(i + 1);
    if (hi == lo) continue;
    st->reset();
    st->bind_int64(1, static_cast<std::int64_t>(base + lo));
    st->bind_int64(2, static_cast<std::int64_t>(base + hi - 1));
    auto found = try_rows(*st, s, key, tried, last);
    if (!found) return found.error();
    verdict = either(verdict, *found);
    if (verdict == KeyVerdict::Opens) return verdict;
  }
  return verdict;
}

// Whether any value sealed in the journal opens under `key`. One value that
// opens proves the key (a wrong key opens none, and damaged values must not
// lock the owner out); NothingSealed when nothing is sealed, so that any key
// is as good as the next. The first rows of every column come first, where
// the right key decides at once; only then are the columns gone through.
StoreResult<KeyVerdict> sealed_values_open(Connection& c, const Key& key) {
  std::vector<KeySample> samples = journal_samples();
  for (auto more : {&binary_outputs::key_samples, &recovery_changes::key_samples}) {
    auto list = more();
    samples.insert(samples.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // The columns whose rows go on past the first, and the rowid to go on from.
  std::vector<std::pair<const KeySample*, std::int64_t>> further;
  KeyVerdict verdict = KeyVerdict::NothingSealed;
  for (const KeySample& s : samples) {
    bool readable = true;
    for (const auto& [table, columns] : s.reads) {
      auto present = has_columns(c, table, columns);
      if (!present) return present.error();
      readable = readable && *present;
    }
    if (!readable) continue;
    std::int64_t tried = 0;
    std::int64_t last = 0;
    auto found = try_first(c, s, key, std::numeric_limits<std::int64_t>::min(), kFirstRows, tried, last);
    if (!found) return found.error();
    verdict = either(verdict, *found);
    if (verdict == KeyVerdict::Opens) return verdict;
    if (tried == kFirstRows && last != std::numeric_limits<std::int64_t>::max()) further.emplace_back(&s, last + 1);
  }
  for (const auto& [s, from] : further) {
    auto found = try_spread(c, *s, key, from);
    if (!found) return found.error();
    verdict = either(verdict, *found);
    if (verdict == KeyVerdict::Opens) return verdict;
  }
  return verdict;
}

// With a check that did not open: whether the values the journal holds
// prove the key. A check that does not open, with nothing else to prove the
// key, is a sealed value that none opens: the key is refused.
StoreResult<void> proved_by_values(Connection& c, const Key& key, KeyVerdict check) {
  auto sealed = sealed_values_open(c, key);
  if (!sealed) return sealed.error();
  if (*sealed == KeyVerdict::DoesNotOpen) return StoreError::InvalidKey;
  if (*sealed == KeyVerdict::NothingSealed && check == KeyVerdict::DoesNotOpen) return StoreError::InvalidKey;
  return {};
}

}  // namespace

StoreResult<KeyProof> prove_key(Connection& c, const Key& key) {
  // One read snapshot: the data version read at its end is the one of
  // the journal the proof saw.
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return r.error();
  struct EndRead {
    Connection& c;
    ~EndRead() {
      if (c.in_transaction()) (void)c.exec("ROLLBACK");
    }
  } end_read{c};
  auto check = check_opens(c, key);
  if (!check) return check.error();
  if (*check == KeyVerdict::Opens) return KeyProof{true, 0};
  if (auto r = proved_by_values(c, key, *check); !r) return r.error();
  auto version = data_version(c);
  if (!version) return version.error();
  return KeyProof{false, *version};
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
  auto version = data_version(c);
  if (!version) return version.error();
  // Another connection wrote since the proof (or this one moved the journal
  // to write-ahead logging, which looks the same): what the proof read may
  // be gone, or another key's check may stand there now.
  if (*version != proof.data_version) {
    if (auto r = proved_by_values(c, key, *check); !r) return r.error();
  }
  auto value = seal(key, as_bytes(kCheckText), as_bytes(kCheckBinding));
  if (!value) return value.error();
  auto st = c.prepare("INSERT OR REPLACE INTO key_check (id, check_enc) VALUES (1, ?1)");
  if (!st) return st.error();
  st->bind_blob(1, *value);
  if (auto r = st->run(); !r) return r.error();
  return tx->commit();
}

}  // namespace secure_store::detail
