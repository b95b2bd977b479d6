// A journal cut short (a full disk, a copy or a sync that stopped) reads
// wherever its pages are left, but SQLite adds to a table through the last
// leaf of its tree, and where the cut took that leaf every new chat, turn
// or event fails. Once the key is proved, what the pages still hold is
// copied, row by row with its rowid and its columns as stored, into a new
// journal written beside it; the new one takes the journal's name, and the
// damaged file is kept under a name of its own, its bytes as they were.
//
// Where the salvage cannot be made yet (no room, no second name for the
// file, a log of newer writes beside it), the cut is written down beside
// the journal before any write could hide it: SQLite grows the file to the
// pages its header counts at its next checkpoint, zeros where the cut was,
// and the file is then as long as its header says. The first open that
// can make the salvage makes it from what the cut left, reading what it
// took as missing where it still reads as the zeros the growth wrote (a
// page SQLite wrote whole since holds what it wrote), and removes the
// record once the new journal is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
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

// The name the new journal is written under before it takes the journal's.
std::string salvage_name(const std::filesystem::path& journal) { return journal.native() + ".salvage"; }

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

// Where a cut that could not be salvaged yet is remembered.
std::string cut_record_name(const std::filesystem::path& journal) { return journal.native() + ".cut"; }

// A cut as recorded, and whether the record names the byte it fell at: an
// earlier release wrote the whole pages left alone, which name the same
// pages cut but not where in the first of them the zeros begin.
struct CutRecord {
  JournalCut cut;
  bool exact = false;
};

constexpr std::size_t kLongestCutRecord = 96;
// The most pages SQLite numbers.
constexpr std::uint64_t kMostPages = 0xfffffffe;

// The record beside the journal; none when there is none, or what stands
// there is not a small file of the form the store writes: "cut <page size>
// <whole pages left> <pages counted> <bytes left>", the last missing from
// an earlier release's.
std::optional<CutRecord> read_cut_record(const std::filesystem::path& journal) {
  const int fd = ::open(cut_record_name(journal).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[kLongestCutRecord + 1];
  struct stat st {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kLongestCutRecord))
    n = ::pread(fd, text, kLongestCutRecord, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  unsigned long long page_size = 0, left = 0, counted = 0, bytes = 0;
  int end = 0;
  CutRecord record;
  if (std::sscanf(text, "cut %llu %llu %llu %llu\n%n", &page_size, &left, &counted, &bytes, &end) == 4 && end == n) {
    record.exact = true;
  } else if (std::sscanf(text, "cut %llu %llu %llu\n%n", &page_size, &left, &counted, &end) == 3 && end == n) {
    bytes = left * page_size;
  } else {
    return std::nullopt;
  }
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0 || left >= counted ||
      counted > kMostPages || bytes / page_size != left)
    return std::nullopt;
  record.cut = JournalCut{page_size, bytes, counted};
  return record;
}

// Removes the record, where one of the store's kind stands there.
void remove_cut_record(const std::filesystem::path& journal) {
  const std::string name = cut_record_name(journal);
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(name.c_str());
}

// Writes the record durably: a file of the owner's alone, synced, renamed
// into place, its folder synced. False when it is not on the disk, or
// something else than a record stands at its name.
bool write_cut_record(const std::filesystem::path& journal, const JournalCut& cut) {
  const std::string name = cut_record_name(journal);
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  const std::string temp = name + "-new";
  (void)::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = "cut " + std::to_string(cut.page_size) + " " + std::to_string(cut.bytes / cut.page_size) +
                           " " + std::to_string(cut.pages_counted) + " " + std::to_string(cut.bytes) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), name.c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return false;
  }
  const std::filesystem::path folder = journal.has_parent_path() ? journal.parent_path() : ".";
  return sync_path(folder.native(), O_RDONLY | O_DIRECTORY);
}

enum class RecordFits : std::uint8_t { Describes, DoesNot, CannotTell };

// The pages from `first` to `last` that the journal's free list holds, as
// its trunk pages read. A free page holds nothing, and reads as zeros in a
// whole journal too: SQLite overwrites the pages a deleted chat leaves. A
// trunk page counts only where the walk met as many pages as the header
// counts free: a trunk the cut took reads as an empty one.
std::vector<bool> free_pages(int fd, const JournalSize& size, std::uint64_t first, std::uint64_t last) {
  std::vector<bool> free(last - first + 1, false);
  std::uint8_t header[100];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return free;
  const std::uint64_t counted_free = be32(header + 36);
  const std::uint64_t usable = size.page_size - header[20];
  const std::uint64_t pages = std::min(size.pages_counted, size.bytes / size.page_size);
  const auto mark = [&](std::uint64_t p) {
    if (p >= first && p <= last) free[p - first] = true;
  };
  std::vector<std::uint64_t> trunks;
  std::vector<std::uint8_t> page(size.page_size);
  std::uint64_t met = 0;
  // More trunks than free pages, or than the file holds, is a loop: the
  // walk costs at most one read of the file.
  const std::uint64_t most = std::min(counted_free, pages);
  for (std::uint64_t trunk = be32(header + 32); trunk >= 1 && trunk <= pages && trunks.size() <= most;) {
    if (::pread(fd, page.data(), page.size(), static_cast<off_t>((trunk - 1) * size.page_size)) !=
        static_cast<ssize_t>(page.size()))
      break;
    trunks.push_back(trunk);
    const std::uint64_t leaves = std::min<std::uint64_t>(be32(page.data() + 4), usable / 4 - 2);
    for (std::uint64_t i = 0; i < leaves; ++i) mark(be32(page.data() + 8 + 4 * i));
    met += 1 + leaves;
    trunk = be32(page.data());
  }
  if (met == counted_free)
    for (const std::uint64_t trunk : trunks) mark(trunk);
  return free;
}

// Whether the record still describes the journal: of its page size, and
// what the cut took, where the file holds it, still reading as the zeros
// SQLite grew the file by: the bytes from the recorded one to the end of
// the page it fell in, or a whole page past it. SQLite changes no page it
// cannot read, so those stay zeros whatever is written since; a journal
// rebuilt since, or put back whole from a backup, holds its data there. A
// page of the free list tells nothing either way. A record of an earlier
// release names no byte: the page it names counts as zeros only whole, and
// where it is the only page the record names and merely ends in zeros, the
// record cannot tell. Nor do pages that hold nothing in any journal: a
// table's or an index's leaf whose header, read before the cut's byte,
// counts no cell (an empty table's root), and the page SQLite leaves to its
// file locks.
RecordFits record_fits(const std::filesystem::path& journal, const CutRecord& record, const JournalSize& size) {
  const JournalCut& cut = record.cut;
  if (cut.page_size != size.page_size) return RecordFits::DoesNot;
  const std::uint64_t last = std::min({cut.pages_counted, size.pages_counted, size.bytes / size.page_size});
  const std::uint64_t first = cut.first_page();
  if (first > last) return RecordFits::DoesNot;
  const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return RecordFits::CannotTell;
  const std::vector<bool> free = free_pages(fd, size, first, last);
  std::vector<std::uint8_t> page(size.page_size);
  const auto zeros_from = [&](std::size_t at) {
    return std::all_of(page.begin() + static_cast<std::ptrdiff_t>(at), page.end(), [](std::uint8_t b) { return b == 0; });
  };
  bool data = false;
  bool ends_in_zeros = false;
  RecordFits fits = RecordFits::DoesNot;
  // The page holding the bytes from 1 GiB on, which SQLite never writes.
  const std::uint64_t lock_page = (std::uint64_t{1} << 30) / size.page_size + 1;
  const auto holds_nothing = [&](std::uint64_t p, std::size_t read_to) {
    const std::size_t h = p == 1 ? 100 : 0;
    return read_to >= h + 8 && (page[h] == 0x0d || page[h] == 0x0a) && page[h + 3] == 0 && page[h + 4] == 0;
  };
  for (std::uint64_t p = first; p <= last && fits == RecordFits::DoesNot; ++p) {
    if (free[p - first] || p == lock_page) continue;
    const std::size_t cut_at = p == first && record.exact ? cut.bytes % size.page_size : 0;
    if (::pread(fd, page.data(), page.size(), static_cast<off_t>((p - 1) * size.page_size)) !=
        static_cast<ssize_t>(page.size())) {
      fits = RecordFits::CannotTell;
    } else if (holds_nothing(p, p == first ? (record.exact ? cut_at : 0) : page.size())) {
      continue;
    } else if (zeros_from(cut_at)) {
      fits = RecordFits::Describes;
    } else if (p == first && !record.exact && zeros_from(page.size() - 1)) {
      ends_in_zeros = true;
    } else {
      data = true;
    }
  }
  ::close(fd);
  return fits == RecordFits::DoesNot && ends_in_zeros && !data ? RecordFits::CannotTell : fits;
}

std::optional<JournalSize> journal_size(const std::filesystem::path& journal) {
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  JournalSize size;
  struct stat log {};
  size.log_holds_writes =
      ::lstat((journal.native() + "-wal").c_str(), &log) == 0 && (!S_ISREG(log.st_mode) || log.st_size > 0);
  const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && header_of(fd, size.page_size, size.pages_counted);
  ::close(fd);
  if (!read) return std::nullopt;
  size.bytes = static_cast<std::uint64_t>(st.st_size);
  size.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return size;
}

}  // namespace

CutFound find_cut(const std::filesystem::path& journal) {
  CutFound found;
  found.size = journal_size(journal);
  const std::optional<CutRecord> record = read_cut_record(journal);
  if (!found.size) {
    // An empty journal (a new one, made where the old one was removed)
    // holds no page a cut took; a journal that is no file, or whose header
    // does not read, is left with its record.
    struct stat st {};
    if (record && ::lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
      remove_cut_record(journal);
    return found;
  }
  const JournalSize& size = *found.size;
  // Cut again after a cut that was written over: both are missing.
  const auto with_record = [&](bool record_describes) {
    found.cut = JournalCut{size.page_size, size.bytes, size.pages_counted};
    if (!record_describes) return;
    found.cut.bytes = std::min(found.cut.bytes, record->cut.bytes);
    found.cut.pages_counted = std::max(found.cut.pages_counted, record->cut.pages_counted);
  };
  if (size.log_holds_writes) {
    // The pages past the file's end may be in the log: what is cut is
    // told once they are in the file. The record waits for that, and is
    // kept as the wider of the two should this cut be recorded.
    found.maybe = size.shorter() || record.has_value();
    if (size.shorter()) with_record(record && record->cut.page_size == size.page_size);
    return found;
  }
  const RecordFits fits = record ? record_fits(journal, *record, size) : RecordFits::DoesNot;
  if (size.shorter()) {
    found.due = true;
    with_record(fits == RecordFits::Describes);
  } else if (fits == RecordFits::Describes) {
    found.due = true;
    found.cut = record->cut;
  } else if (fits == RecordFits::CannotTell) {
    found.unclear = true;
  } else {
    // Nor is one that does not read as a record kept.
    remove_cut_record(journal);
  }
  return found;
}

std::optional<SalvageDeferred> salvage_blocked(const std::filesystem::path& journal, const JournalSize& size) {
  // The damaged file is kept by a second name while the new one takes its
  // name: a file system that refuses it is found by trying, under the name
  // the new journal is written as, before a page of it is.
  const std::string temp = salvage_name(journal);
  remove_with_companions(temp);
  if (::link(journal.c_str(), temp.c_str()) != 0) return SalvageDeferred{SalvageDeferred::Why::LinksRefused};
  (void)::unlink(temp.c_str());
  // The new journal holds at most what the file's pages do, packed anew:
  // what the file takes on its disk, and room for its index pages and
  // SQLite's rollback journal beside it.
  const std::uint64_t used = std::min(size.bytes, size.allocated);
  const std::uint64_t needed = used + used / 8 + 16 * size.page_size;
  const std::filesystem::path folder = journal.has_parent_path() ? journal.parent_path() : ".";
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0) {
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free < needed) return SalvageDeferred{SalvageDeferred::Why::NoRoom, needed, free};
  }
  return std::nullopt;
}

void remember_cut(Connection& connection, const std::filesystem::path& journal, const JournalSize& size,
                  const JournalCut& cut) {
  (void)connection.before_growing_past(static_cast<std::int64_t>(size.bytes),
                                       [journal, cut] { return write_cut_record(journal, cut); });
}

StoreResult<void> write_salvage(Connection& old, const std::filesystem::path& journal, const JournalCut& cut,
                                const Key& key, int give_up_fd, StoreResult<void> (*make_tables)(Connection&)) {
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
    auto pages = JournalPages::open(old, give_up, cut);
    if (!pages) return give_up.given_up() ? StoreError::KeyUnavailable : StoreError::Database;
    pages->take_each_page_once();
    // A value the store sealed ends in its tag: one that opens is whole,
    // whatever zeros the cut's byte fell among.
    pages->take_rows_whole_where_sealed_values_open([&key](ByteView sealed) { return opens(key, sealed); });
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
  // A record that outlives this (a crash now) no longer describes the
  // journal, whose pages are all there: the next open removes it.
  remove_cut_record(journal);
  return kept;
}

}  // namespace secure_store::detail
