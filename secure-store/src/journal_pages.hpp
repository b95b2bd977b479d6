// The journal read straight from its pages, for the key's proof: a damaged
// journal must cost at most one read of itself, whatever its pages claim.
// SQLite reads a table by following the pointers of its interior pages,
// which damage can bend into cycles, shared children or a tree whose
// listing by rowid never ends; read here, every page (interior, leaf or
// overflow) is read at most once, a page met again is passed by, and a
// page that cannot be read tells nothing and is stepped past. What a walk
// holds follows the pages it takes, never the size the file or its header
// claims (a sparse file may claim a terabyte).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.hpp"

namespace secure_store::detail {

// The start's wish to give up, as a descriptor that becomes readable; -1
// for none. Looked at once for every page read.
class GiveUp {
 public:
  explicit GiveUp(int fd) : fd_(fd) {}
  // Whether the start has given up, looking at the descriptor now.
  bool look();
  bool given_up() const { return given_up_; }

 private:
  int fd_;
  bool given_up_ = false;
};

// The pages a walk has taken, costing memory by how many it took, never by
// how many the file claims to hold: a sparse file or a header can claim
// billions. Pages go in groups of 65,536; a group lists the few it holds,
// sorted, and becomes a bitmap of 8 KiB once its list would cost a quarter
// of that: a walk over a whole large table costs a bit per page of it, and
// pages scattered over the file a few bytes each, beyond a hundred or so
// for each group they fall in.
class PageSet {
 public:
  // Adds page `n`; false when it was there already.
  bool insert(std::uint32_t n);
  void clear() {
    groups_.clear();
    last_ = nullptr;
  }

 private:
  static constexpr unsigned kGroupBits = 16;
  static constexpr std::size_t kGroupPages = std::size_t{1} << kGroupBits;
  static constexpr std::size_t kMostListed = kGroupPages / 64;

  struct Group {
    std::vector<std::uint16_t> listed;
    std::vector<std::uint64_t> bits;
  };

  static bool set(std::vector<std::uint64_t>& bits, std::uint16_t low);

  std::unordered_map<std::uint32_t, Group> groups_;
  // The group of the page added last: a walk mostly stays in one.
  Group* last_ = nullptr;
  std::uint32_t last_key_ = 0;
};

// One column of a record as the page stores it. `bytes` is valid until the
// row's callback returns.
struct Field {
  // TooLong: every column of a record longer than the store ever writes
  // (kLongestStoredValue), which is judged by its length and never read.
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob, TooLong };
  Kind kind = Kind::Null;
  // An integer's value; a real's 8 bytes as stored (big-endian IEEE 754).
  std::int64_t integer = 0;
  ByteView bytes;

  bool is_bytes() const { return kind == Kind::Text || kind == Kind::Blob; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// At most this many columns are read from each row.
inline constexpr std::size_t kMaxFields = 8;

// The columns of one row, in the order they were asked for.
using Fields = std::span<const Field>;

// Whether to go on after a row.
using RowSink = std::function<bool(Fields row)>;
// The same, told the row's rowid too.
using IdRowSink = std::function<bool(std::int64_t rowid, Fields row)>;

// What going through a table's pages met.
struct Walked {
  // A page or a value could not be read.
  bool unreadable = false;
};

// Where a journal was cut: its page size, the bytes the cut left, and the
// pages its header counted then. The page holding the cut's byte (from that
// byte on) and every one after it, to the count, are what the cut took:
// growing the file back to its count wrote zeros there, which would read as
// pages that hold nothing and as ends of values.
struct JournalCut {
  std::uint64_t page_size = 0;
  std::uint64_t bytes = 0;
  std::uint64_t pages_counted = 0;

  bool any() const { return page_size != 0 && first_page() <= pages_counted; }
  std::uint64_t first_page() const { return page_size == 0 ? 0 : bytes / page_size + 1; }
  bool took(std::uint32_t page) const { return any() && page >= first_page() && page <= pages_counted; }
};

class JournalPages {
 public:
  // The pages as the connection's files hold them: the newest committed
  // copy of each in the write-ahead log (indexed here, once), else the
  // database file's. Read through the connection's own open files; nothing
  // is written and no lock is taken, and SQLite is asked nothing that makes
  // it parse the schema. Made within a read the connection has begun, so
  // that the log is open. What `cut` took does not read, wherever it lies:
  // the zeros from its byte to the end of the page it fell in, and every
  // later page of it that reads as zeros. A page of the cut holding
  // anything else was written whole by SQLite since (a free page taken
  // again) and reads as it wrote it. A row is given whenever every byte of
  // it reads so, in the page the cut fell in too. None when the files
  // cannot be reached or their header makes no sense, or when the start
  // gave up meanwhile.
  static std::unique_ptr<JournalPages> open(Connection& connection, GiveUp& give_up, const JournalCut& cut = {});

  ~JournalPages();
  JournalPages(const JournalPages&) = delete;
  JournalPages& operator=(const JournalPages&) = delete;

  // Calls `row` with the columns at `positions` (a column the record does
  // not hold is NULL) for each row on the leaves of the table tree whose
  // root is `root`, until `row` returns false or the start gives up. Every
  // leaf a pointer of a readable page leads to is reached, whatever the
  // dividers say, each page once in a call. Pages are claimed per call: a
  // page another table's walk (or one of its overflow chains) used is read
  // again here, so that no table's pages, or pointers crafted to name them,
  // can hide another table's values; a walk costs at most one read of the
  // journal. The first leaf below each interior page comes at once; the
  // others then in an order spread over the table, so that an intact run
  // anywhere is met early. The schema's own tree has root 1.
  Walked rows(std::uint32_t root, std::span<const int> positions, const RowSink& row);
  // As `rows`, each row with its rowid.
  Walked rows_with_ids(std::uint32_t root, std::span<const int> positions, const IdRowSink& row);
  // From now on a page one call took is passed by in every later call too,
  // so that going through every table reads each page at most once: for
  // copying what the journal holds once the key is proved, where a page two
  // trees point to belongs to the first.
  void take_each_page_once();
  // From now on a row that reaches into bytes a cut took is given where all
  // of those bytes lie in sealed values that `opens`: a value that opens is
  // whole, its last bytes zeros as written. Else such a row is not given.
  void take_rows_whole_where_sealed_values_open(std::function<bool(ByteView sealed)> opens);

 private:
  struct Impl;
  explicit JournalPages(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace secure_store::detail
