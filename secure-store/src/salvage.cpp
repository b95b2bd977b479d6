// A journal cut short (a full disk, a copy or a sync that stopped) reads
// wherever its pages are left, but SQLite adds to a table through the last
// leaf of its tree, and where the cut took that leaf every new chat, turn
// or event fails. Once the key is proved, what the pages still hold is
// copied, row by row with its rowid and its columns as stored, into a new
// journal written beside it; the new one takes the journal's name, and the
// damaged file is kept under a name of its own, its bytes as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "store_impl.hpp"

namespace secure_store::detail {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The files SQLite may keep beside a database.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

void remove_with_companions(const std::string& file) {
  (void)::unlink(file.c_str());
  for (const char* suffix : kCompanions) (void)::unlink((file + suffix).c_str());
}

bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

struct Column {
  std::string name;
  bool rowid_alias = false;
};

StoreResult<std::vector<Column>> columns_of(Connection& c, std::string_view table) {
  auto st = c.prepare("SELECT name, upper(type), pk FROM pragma_table_info(?1) ORDER BY cid");
  if (!st) return st.error();
  st->bind_text(1, table);
  std::vector<Column> out;
  int keys = 0;
  std::size_t integer_key = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    if (st->int64(2) > 0) {
      ++keys;
      if (st->text_view(1) == "INTEGER") integer_key = out.size() + 1;
    }
    out.push_back({st->text(0), false});
  }
  // An INTEGER PRIMARY KEY of its own is the rowid under another name: the
  // record stores NULL for it, and the rowid gives it.
  if (keys == 1 && integer_key != 0) out[integer_key - 1].rowid_alias = true;
  return out;
}

StoreResult<std::int64_t> root_of(Connection& c, std::string_view table) {
  auto st = c.prepare("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return st.error();
  st->bind_text(1, table);
  auto row = st->step();
  if (!row) return row.error();
  const std::int64_t root = *row ? st->int64(0) : 0;
  st->reset();
  return root;
}

// Binds one stored value as it is stored.
void bind_field(Statement& st, int index, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Integer:
      st.bind_int64(index, f.integer);
      break;
    case Field::Kind::Real: {
      double d = 0;
      static_assert(sizeof d == sizeof f.integer);
      std::memcpy(&d, &f.integer, sizeof d);
      st.bind_double(index, d);
      break;
    }
    case Field::Kind::Text:
      st.bind_text(index, f.text());
      break;
    case Field::Kind::Blob:
      st.bind_blob(index, f.bytes);
      break;
    default:
      st.bind_null(index);
  }
}

// Copies the rows of `table` the old journal's pages still hold into the
// same table of the new one. A row that clashes with one copied before (a
// key or rowid met twice) or that breaks a constraint of the table keeps
// its first copy, or none; the damaged file keeps every byte of it.
StoreResult<void> copy_table(Connection& old, Connection& fresh, JournalPages& pages, GiveUp& give_up,
                             const std::string& table) {
  auto root = root_of(old, table);
  if (!root) return root.error();
  // A table the old layout lacks, or whose root is no page, holds nothing.
  if (*root < 2 || *root > std::numeric_limits<std::uint32_t>::max()) return {};
  auto from = columns_of(old, table);
  if (!from) return from.error();
  auto to = columns_of(fresh, table);
  if (!to) return to.error();
  std::vector<int> positions;
  std::string names = "rowid";
  std::string values = "?1";
  for (const Column& column : *to) {
    if (column.rowid_alias) continue;
    std::size_t at = 0;
    while (at < from->size() && (*from)[at].name != column.name) ++at;
    // A column the old layout lacks takes its default.
    if (at == from->size()) continue;
    positions.push_back(static_cast<int>(at));
    names += ", " + sql_name(column.name);
    values += ", ?" + std::to_string(positions.size() + 1);
  }
  if (positions.size() > kMaxFields) return StoreError::Database;
  auto insert = fresh.prepare("INSERT OR IGNORE INTO " + sql_name(table) + " (" + names + ") VALUES (" + values + ")");
  if (!insert) return insert.error();
  StoreResult<void> failed;
  (void)pages.rows_with_ids(static_cast<std::uint32_t>(*root), positions, [&](std::int64_t rowid, Fields row) {
    // Longer than the store ever writes: no row of the store's.
    if (!row.empty() && row[0].kind == Field::Kind::TooLong) return true;
    insert->bind_int64(1, rowid);
    for (std::size_t i = 0; i < row.size(); ++i) bind_field(*insert, static_cast<int>(i) + 2, row[i]);
    failed = insert->run();
    insert->reset();
    return failed.has_value();
  });
  if (!failed) return failed.error();
  if (give_up.given_up()) return StoreError::KeyUnavailable;
  return {};
}

// The numbers AUTOINCREMENT last gave in the old journal, where readable:
// the new one never gives them again.
StoreResult<void> copy_sequences(Connection& old, Connection& fresh, JournalPages& pages, GiveUp& give_up) {
  auto root = root_of(old, "sqlite_sequence");
  if (!root) return root.error();
  if (*root < 2 || *root > std::numeric_limits<std::uint32_t>::max()) return {};
  auto raise = fresh.prepare(
      "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM sqlite_master WHERE "
      "type = 'table' AND name = ?1) AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?1 AND seq >= ?2)");
  auto drop = fresh.prepare("DELETE FROM sqlite_sequence WHERE name = ?1 AND seq < ?2");
  if (!raise) return raise.error();
  if (!drop) return drop.error();
  static constexpr int kColumns[] = {0, 1};
  StoreResult<void> failed;
  (void)pages.rows(static_cast<std::uint32_t>(*root), kColumns, [&](Fields row) {
    if (row[0].kind != Field::Kind::Text || row[1].kind != Field::Kind::Integer) return true;
    for (Statement* st : {&*drop, &*raise}) {
      st->bind_text(1, row[0].text());
      st->bind_int64(2, row[1].integer);
      failed = st->run();
      st->reset();
      if (!failed) return false;
    }
    return true;
  });
  if (!failed) return failed.error();
  if (give_up.given_up()) return StoreError::KeyUnavailable;
  return {};
}

// Reads one header field of the database file itself: its page size and
// the pages it counts, where its last writer kept the count.
bool header_of(int fd, std::uint64_t& page_size, std::uint64_t& pages) {
  std::uint8_t header[100];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return false;
  page_size = std::uint64_t{header[16]} << 8 | header[17];
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return false;
  if (be32(header + 24) != be32(header + 92)) return false;
  pages = be32(header + 28);
  return true;
}

// The time of the salvage, in the name of the copy kept: UTC, sortable.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(out, n);
}

}  // namespace

bool cut_short(const std::filesystem::path& journal) {
  struct stat st {};
  // A link is its owner's arrangement: the journal is read where it leads,
  // and never moved from under it.
  if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // What the log holds is the newest copy of pages the file may lack.
  struct stat log {};
  if (::lstat((journal.native() + "-wal").c_str(), &log) == 0 && (!S_ISREG(log.st_mode) || log.st_size > 0))
    return false;
  const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint64_t page_size = 0;
  std::uint64_t pages = 0;
  const bool read = ::fstat(fd, &st) == 0 && header_of(fd, page_size, pages);
  ::close(fd);
  return read && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < pages * page_size;
}

std::string salvage_name(const std::filesystem::path& journal) { return journal.native() + ".salvage"; }

StoreResult<void> write_salvage(Connection& old, const std::filesystem::path& journal, int give_up_fd,
                                StoreResult<void> (*make_tables)(Connection&)) {
  const std::string temp = salvage_name(journal);
  // One left by a salvage that stopped never took the journal's place: it
  // holds nothing the journal does not.
  remove_with_companions(temp);
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return StoreError::Io;
  ::close(fd);
  struct RemoveUnlessKept {
    const std::string& file;
    bool kept = false;
    ~RemoveUnlessKept() {
      if (!kept) remove_with_companions(file);
    }
  } remove{temp};
  StoreResult<void> copied = [&]() -> StoreResult<void> {
    auto encoding = old.prepare("PRAGMA encoding");
    if (!encoding) return encoding.error();
    if (auto row = encoding->step(); !row || !*row || encoding->text_view(0) != "UTF-8") return StoreError::Database;
    encoding->reset();
    auto page_size = old.prepare("PRAGMA page_size");
    if (!page_size) return page_size.error();
    auto size = page_size->single_int64();
    if (!size) return size.error();
    auto fresh = Connection::open(temp);
    if (!fresh) return fresh.error();
    // A rollback journal while it is written: the file is whole once the
    // one transaction commits, and has no log to move with it.
    const std::string settings =
        "PRAGMA page_size = " + std::to_string(*size) + "; PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL";
    if (auto r = fresh->exec(settings.c_str()); !r) return r.error();
    // The tables and their rows in one transaction: one commit to sync.
    auto tx = Transaction::begin(*fresh);
    if (!tx) return tx.error();
    if (auto r = make_tables(*fresh); !r) return r.error();
    EndRead end_read{old};
    if (auto r = begin_read(old); !r) return r.error();
    std::vector<std::string> tables;
    {
      auto st = fresh->prepare(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
          "ORDER BY rowid");
      if (!st) return st.error();
      for (;;) {
        auto row = st->step();
        if (!row) return row.error();
        if (!*row) break;
        tables.push_back(st->text(0));
      }
    }
    GiveUp give_up(give_up_fd);
    auto pages = JournalPages::open(old, give_up);
    if (!pages) return give_up.given_up() ? StoreError::KeyUnavailable : StoreError::Database;
    pages->take_each_page_once();
    for (const std::string& table : tables)
      if (auto r = copy_table(old, *fresh, *pages, give_up, table); !r) return r.error();
    if (auto r = copy_sequences(old, *fresh, *pages, give_up); !r) return r.error();
    return tx->commit();
  }();
  if (!copied) return copied.error();
  // SQLite synced the file at its commit; its data is synced again with
  // every connection to it closed, before its name changes.
  if (!sync_path(temp, O_RDONLY)) return StoreError::Io;
  remove.kept = true;
  return {};
}

StoreResult<std::string> put_salvage_in_place(const std::filesystem::path& journal) {
  const std::string temp = salvage_name(journal);
  const std::filesystem::path folder = journal.has_parent_path() ? journal.parent_path() : ".";
  const std::string name = journal.filename().native();
  // Every connection to the damaged journal is closed: a log of its own
  // left now would be taken for the new one's.
  struct stat st {};
  if (::lstat((journal.native() + "-wal").c_str(), &st) == 0) {
    (void)::unlink(temp.c_str());
    return StoreError::Unavailable;
  }
  // The damaged journal gets a second name first, and the new one then
  // takes its name in one step: at no moment is there no journal.
  const std::string stamp = utc_stamp();
  std::string kept;
  for (int i = 0; i < 100 && kept.empty(); ++i) {
    const std::string candidate = name + ".damaged-" + stamp + (i == 0 ? "" : "-" + std::to_string(i));
    if (::link(journal.c_str(), (folder / candidate).c_str()) == 0) {
      kept = candidate;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (kept.empty() || ::rename(temp.c_str(), journal.c_str()) != 0) {
    if (!kept.empty()) (void)::unlink((folder / kept).c_str());
    (void)::unlink(temp.c_str());
    return StoreError::Io;
  }
  // The new name and the copy's name last only once the folder is synced.
  // The swap is done either way; a sync that fails leaves the old name
  // on the damaged copy at worst, which the next start salvages again.
  (void)sync_path(folder.native(), O_RDONLY | O_DIRECTORY);
  return kept;
}

}  // namespace secure_store::detail
