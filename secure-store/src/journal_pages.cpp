#include "journal_pages.hpp"

#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace secure_store::detail {

namespace {

// Page kinds of a table's tree, as the first byte of a page's header.
constexpr std::uint8_t kInteriorPage = 0x05;
constexpr std::uint8_t kLeafPage = 0x0d;

// The database file's own header comes before the tree's header on page 1.
constexpr std::size_t kFileHeader = 100;
constexpr std::size_t kLeafHeader = 8;
constexpr std::size_t kInteriorHeader = 12;

// The write-ahead log: a header of 32 bytes, then frames of a 24-byte header
// and one page each.
constexpr std::uint32_t kLogMagic = 0x377f0682;  // the lowest bit says how checksums read words
constexpr std::uint32_t kLogVersion = 3007000;
constexpr std::size_t kLogHeader = 32;
constexpr std::size_t kFrameHeader = 24;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The log's running checksum over `n` bytes (a multiple of 8), words read in
// the order its header names.
void log_checksum(bool big_endian, const std::uint8_t* p, std::size_t n, std::uint32_t& s1, std::uint32_t& s2) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s1 += (big_endian ? be32(p + i) : le32(p + i)) + s2;
    s2 += (big_endian ? be32(p + i + 4) : le32(p + i + 4)) + s1;
  }
}

// SQLite's variable-length integer of at most 9 bytes at `p`, moving `p`
// past it; none past `end`.
std::optional<std::uint64_t> varint(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return std::nullopt;
    const std::uint8_t b = *p++;
    if (i == 8) return v << 8 | b;
    v = v << 7 | (b & 0x7f);
    if ((b & 0x80) == 0) return v;
  }
  return v;
}

// Where the leaves waiting to be read are taken from: the i-th of n in the
// order of i's bits reversed, which halves the gaps between the places read
// so far with each round of leaves.
std::size_t spread_index(std::size_t i, unsigned bits) {
  std::size_t r = 0;
  for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
  return r;
}

}  // namespace

bool PageSet::insert(std::uint32_t n) {
  const std::uint32_t key = n >> kGroupBits;
  if (last_ == nullptr || last_key_ != key) {
    // Elements of the map stay where they are as it grows.
    last_ = &groups_[key];
    last_key_ = key;
  }
  Group& g = *last_;
  const auto low = static_cast<std::uint16_t>(n & (kGroupPages - 1));
  if (!g.bits.empty()) return set(g.bits, low);
  const auto at = std::lower_bound(g.listed.begin(), g.listed.end(), low);
  if (at != g.listed.end() && *at == low) return false;
  if (g.listed.size() < kMostListed) {
    g.listed.insert(at, low);
    return true;
  }
  g.bits.assign(kGroupPages / 64, 0);
  for (const std::uint16_t listed : g.listed) set(g.bits, listed);
  std::vector<std::uint16_t>().swap(g.listed);
  return set(g.bits, low);
}

bool PageSet::set(std::vector<std::uint64_t>& bits, std::uint16_t low) {
  std::uint64_t& word = bits[low >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (low & 63);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

bool GiveUp::look() {
  if (given_up_ || fd_ < 0) return given_up_;
  pollfd p{fd_, POLLIN, 0};
  given_up_ = ::poll(&p, 1, 0) > 0 && p.revents != 0;
  return given_up_;
}

struct JournalPages::Impl {
  sqlite3_file* db = nullptr;
  sqlite3_file* log = nullptr;
  GiveUp* give_up = nullptr;
  std::size_t page_size = 0;
  // The bytes of a page the tree uses; the rest is reserved.
  std::size_t usable = 0;
  // The pages SQLite counts in the journal, as many as the file claims:
  // it bounds page numbers, and costs nothing by itself.
  std::uint32_t page_count = 0;
  // The pages a cut took, which read as missing.
  JournalCut cut;
  // Where each page's newest committed copy lies in the log.
  std::unordered_map<std::uint32_t, sqlite3_int64> in_log;
  // Pages the current walk has taken: each is read once in it.
  PageSet taken;
  // Whether the pages stay taken from one walk to the next.
  bool taken_once = false;

  // Room reused from page to page and from value to value.
  std::vector<std::uint8_t> page;
  std::vector<std::uint8_t> child;
  std::vector<std::uint8_t> overflow;
  std::vector<std::uint8_t> value;
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> waiting;
  std::vector<std::uint32_t> next_waiting;
  std::array<Field, kMaxFields> fields{};
  // The rowid of the cell whose record was read last.
  std::int64_t rowid = 0;
  // Where in that record the bytes a cut took begin; kWhole when it lies
  // wholly in bytes that read as they were written.
  static constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  std::size_t missing_from = kWhole;
  // Whether a sealed value opens with the key: a record whose missing bytes
  // all lie in values that open is whole, its last bytes zeros as written.
  std::function<bool(ByteView)> sealed_opens;

  bool take(std::uint32_t n) {
    return n >= 1 && n <= page_count && taken.insert(n);
  }

  // Reads page `n` (which the caller took) into `out`, `whole_to` the bytes
  // from its start that read as they were written; false when none do, it
  // cannot be read, or the start gives up.
  bool read(std::uint32_t n, std::vector<std::uint8_t>& out, std::size_t& whole_to) {
    whole_to = 0;
    if (give_up->look()) return false;
    out.resize(page_size);
    const auto logged = in_log.find(n);
    const auto offset = static_cast<sqlite3_int64>(n - 1) * static_cast<sqlite3_int64>(page_size);
    const int rc = logged != in_log.end()
                       ? log->pMethods->xRead(log, out.data(), static_cast<int>(page_size), logged->second)
                       : db->pMethods->xRead(db, out.data(), static_cast<int>(page_size), offset);
    // A file that ends inside the cut reads short, the rest as zeros.
    if (rc != SQLITE_OK && !(rc == SQLITE_IOERR_SHORT_READ && cut.took(n))) return false;
    whole_to = reads_to(n, out);
    return whole_to != 0;
  }

  // The bytes of page `n`, as read, that hold what was written there: all
  // of a page the cut did not take. Of the page the cut's byte fell in, the
  // bytes before it; from it on, the zeros the file grew by are missing,
  // and anything else there shows that SQLite wrote the page whole since
  // (it writes whole pages only, a free page taken again), all of it data.
  // Any other page of the cut is missing where it reads as zeros, and is
  // data where SQLite wrote it since.
  std::size_t reads_to(std::uint32_t n, const std::vector<std::uint8_t>& bytes) const {
    if (!cut.took(n)) return page_size;
    const std::size_t from = n == cut.first_page() ? static_cast<std::size_t>(cut.bytes % page_size) : 0;
    const bool written = std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                     [](std::uint8_t b) { return b != 0; });
    return written ? page_size : from;
  }

  // Indexes the log's frames that SQLite counts: each with the log's salt
  // and a running checksum that holds, up to the last frame that ends a
  // transaction; the journal's size in pages is the one that frame gives.
  // False when the start gave up.
  bool index_log(sqlite3_file* file, std::uint32_t& committed_pages) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < static_cast<sqlite3_int64>(kLogHeader))
      return true;
    std::uint8_t header[kLogHeader];
    if (file->pMethods->xRead(file, header, kLogHeader, 0) != SQLITE_OK) return true;
    const std::uint32_t magic = be32(header);
    if ((magic & ~1u) != kLogMagic || be32(header + 4) != kLogVersion || be32(header + 8) != page_size) return true;
    const bool big_endian = (magic & 1u) != 0;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    log_checksum(big_endian, header, 24, s1, s2);
    if (s1 != be32(header + 24) || s2 != be32(header + 28)) return true;
    std::unordered_map<std::uint32_t, sqlite3_int64> pending;
    std::vector<std::uint8_t> frame(kFrameHeader + page_size);
    const auto frame_size = static_cast<sqlite3_int64>(frame.size());
    for (sqlite3_int64 at = kLogHeader; at + frame_size <= size; at += frame_size) {
      if (give_up->look()) return false;
      if (file->pMethods->xRead(file, frame.data(), static_cast<int>(frame.size()), at) != SQLITE_OK) break;
      const std::uint32_t n = be32(frame.data());
      if (n == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
      log_checksum(big_endian, frame.data(), 8, s1, s2);
      log_checksum(big_endian, frame.data() + kFrameHeader, page_size, s1, s2);
      if (s1 != be32(frame.data() + 16) || s2 != be32(frame.data() + 20)) break;
      pending[n] = at + static_cast<sqlite3_int64>(kFrameHeader);
      if (const std::uint32_t pages = be32(frame.data() + 4); pages != 0) {
        for (const auto& [p, offset] : pending) in_log[p] = offset;
        pending.clear();
        committed_pages = pages;
      }
    }
    log = file;
    return true;
  }

  // The record of the cell at `cell` on a leaf page held in `bytes`, whole,
  // its overflow read as far as the cell's declared length and through no
  // page used before; none when it cannot be read. A record longer than the
  // store ever writes is not read at all: `too_long` says so.
  // Of a page only its first `whole_to` bytes read as written: a record
  // reaching past them is marked in `missing_from`, and one whose length,
  // rowid or overflow pointer lies past them does not read.
  std::optional<ByteView> record_of(const std::vector<std::uint8_t>& bytes, std::size_t whole_to, std::size_t cell,
                                    bool& too_long) {
    too_long = false;
    missing_from = kWhole;
    const std::uint8_t* p = bytes.data() + cell;
    const std::uint8_t* end = bytes.data() + usable;
    const std::uint8_t* whole_end = bytes.data() + std::min(whole_to, usable);
    const auto length = varint(p, end);
    if (!length) return std::nullopt;
    const auto id = varint(p, end);
    if (!id || p > whole_end) return std::nullopt;
    rowid = static_cast<std::int64_t>(*id);
    if (*length > static_cast<std::uint64_t>(kLongestStoredValue)) {
      too_long = true;
      return std::nullopt;
    }
    // More than every page could hold is no length at all.
    if (*length > std::uint64_t{page_count} * usable) return std::nullopt;
    const std::size_t most_local = usable - 35;
    std::size_t local = static_cast<std::size_t>(*length);
    if (*length > most_local) {
      const std::size_t least = (usable - 12) * 32 / 255 - 23;
      const std::size_t k = least + static_cast<std::size_t>((*length - least) % (usable - 4));
      local = k <= most_local ? k : least;
    }
    if (static_cast<std::size_t>(end - p) < local + (local < *length ? 4 : 0)) return std::nullopt;
    if (p + local > whole_end) missing_from = static_cast<std::size_t>(whole_end - p);
    if (local == *length) return ByteView(p, local);
    if (p + local + 4 > whole_end) return std::nullopt;
    value.assign(p, p + local);
    std::uint32_t next = be32(p + local);
    while (value.size() < *length) {
      std::size_t read_to = 0;
      if (!take(next) || !read(next, overflow, read_to)) return std::nullopt;
      const std::size_t part = std::min<std::size_t>(usable - 4, static_cast<std::size_t>(*length) - value.size());
      if (4 + part > read_to) missing_from = std::min(missing_from, value.size() + (read_to > 4 ? read_to - 4 : 0));
      value.insert(value.end(), overflow.begin() + 4, overflow.begin() + 4 + static_cast<std::ptrdiff_t>(part));
      if (value.size() < *length && read_to < 4) return std::nullopt;
      next = be32(overflow.data());
    }
    return ByteView(value.data(), value.size());
  }

  // Fills `fields` with the record's columns at `positions`; false when the
  // record's header does not hold together, or it reaches into bytes a cut
  // took (`missing_from`) that are not all of sealed values that open.
  bool parse(ByteView record, std::span<const int> positions) {
    const std::uint8_t* p = record.data();
    const std::uint8_t* end = record.data() + record.size();
    const auto header = varint(p, end);
    if (!header || *header > record.size()) return false;
    if (missing_from != kWhole && (missing_from < *header || !sealed_opens)) return false;
    const std::uint8_t* types_end = record.data() + *header;
    std::uint64_t offset = *header;
    for (std::size_t i = 0; i < positions.size(); ++i) fields[i] = Field{};
    for (int column = 0; p < types_end; ++column) {
      const auto type = varint(p, types_end);
      if (!type) return false;
      std::uint64_t size = 0;
      Field f;
      switch (*type) {
        case 0:
          break;
        case 1:
        case 2:
        case 3:
        case 4:
          size = *type;
          f.kind = Field::Kind::Integer;
          break;
        case 5:
          size = 6;
          f.kind = Field::Kind::Integer;
          break;
        case 6:
          size = 8;
          f.kind = Field::Kind::Integer;
          break;
        case 7:
          size = 8;
          f.kind = Field::Kind::Real;
          break;
        case 8:
        case 9:
          f.kind = Field::Kind::Integer;
          f.integer = *type == 9;
          break;
        case 10:
        case 11:
          return false;
        default:
          size = (*type - 12) / 2;
          f.kind = *type % 2 == 0 ? Field::Kind::Blob : Field::Kind::Text;
      }
      if (size > record.size() - offset) return false;
      const std::uint8_t* at = record.data() + offset;
      if (missing_from != kWhole && offset + size > missing_from &&
          !(f.is_bytes() && sealed_opens(ByteView(at, static_cast<std::size_t>(size)))))
        return false;
      // A real keeps its 8 bytes as they are stored, in `integer`.
      if ((f.kind == Field::Kind::Integer || f.kind == Field::Kind::Real) && size > 0) {
        std::uint64_t v = (at[0] & 0x80) ? ~std::uint64_t{0} : 0;
        for (std::uint64_t b = 0; b < size; ++b) v = v << 8 | at[b];
        f.integer = static_cast<std::int64_t>(v);
      } else if (f.is_bytes()) {
        f.bytes = ByteView(at, static_cast<std::size_t>(size));
      }
      offset += size;
      for (std::size_t i = 0; i < positions.size(); ++i)
        if (positions[i] == column) fields[i] = f;
    }
    return true;
  }

  // The rows of the leaf page held in `bytes`, of which the first
  // `whole_to` read as written; false once `row` has had enough.
  bool leaf_rows(const std::vector<std::uint8_t>& bytes, std::size_t whole_to, std::size_t h,
                 std::span<const int> positions, const IdRowSink& row, Walked& walked) {
    if (h + kLeafHeader > whole_to) {
      walked.unreadable = true;
      return true;
    }
    const std::size_t cells = be16(bytes.data() + h + 3);
    const std::size_t fit = (usable - h - kLeafHeader) / 2;
    if (cells > fit) walked.unreadable = true;
    for (std::size_t i = 0; i < std::min(cells, fit); ++i) {
      const std::size_t at = h + kLeafHeader + 2 * i;
      const std::size_t cell = at + 2 <= whole_to ? be16(bytes.data() + at) : 0;
      if (cell < h + kLeafHeader || cell >= usable) {
        walked.unreadable = true;
        continue;
      }
      bool too_long = false;
      const auto record = record_of(bytes, whole_to, cell, too_long);
      if (give_up->given_up()) return false;
      if (too_long) {
        for (std::size_t f = 0; f < positions.size(); ++f) fields[f] = Field{Field::Kind::TooLong, 0, {}};
        if (!row(rowid, Fields(fields.data(), positions.size()))) return false;
        continue;
      }
      if (!record || !parse(*record, positions)) {
        walked.unreadable = true;
        continue;
      }
      if (!row(rowid, Fields(fields.data(), positions.size()))) return false;
    }
    return true;
  }

  // Takes the children of the interior page held in `bytes` for the walk:
  // the first one that reads says whether they are the leaves (a tree's
  // leaves all lie at one depth) and is gone through at once; the others
  // wait, on the stack when they stand above leaves, else among the leaves.
  bool children(const std::vector<std::uint8_t>& bytes, std::size_t whole_to, std::size_t h,
                std::span<const int> positions, const IdRowSink& row, Walked& walked) {
    if (h + kInteriorHeader > whole_to) {
      walked.unreadable = true;
      return true;
    }
    const std::size_t cells = be16(bytes.data() + h + 3);
    const std::size_t fit = (usable - h - kInteriorHeader) / 2;
    if (cells > fit) walked.unreadable = true;
    enum class Below : std::uint8_t { Unknown, Leaves, Interior } below = Below::Unknown;
    const std::size_t count = std::min(cells, fit);
    for (std::size_t i = 0; i <= count; ++i) {
      std::uint32_t n = 0;
      if (i < count) {
        const std::size_t at = h + kInteriorHeader + 2 * i;
        const std::size_t cell = at + 2 <= whole_to ? be16(bytes.data() + at) : 0;
        if (cell < h + kInteriorHeader || cell + 4 > std::min(usable, whole_to)) {
          walked.unreadable = true;
          continue;
        }
        n = be32(bytes.data() + cell);
      } else {
        n = be32(bytes.data() + h + 8);
      }
      if (!take(n)) continue;
      if (below == Below::Leaves) {
        next_waiting.push_back(n);
        continue;
      }
      if (below == Below::Interior) {
        stack.push_back(n);
        continue;
      }
      std::size_t child_to = 0;
      if (!read(n, child, child_to)) {
        if (give_up->given_up()) return false;
        walked.unreadable = true;
        continue;
      }
      const std::uint8_t kind = child[0];
      if (kind == kLeafPage) {
        below = Below::Leaves;
        if (!leaf_rows(child, child_to, 0, positions, row, walked)) return false;
      } else if (kind == kInteriorPage) {
        below = Below::Interior;
        if (!children_later(n, child_to)) return false;
      } else {
        walked.unreadable = true;
      }
    }
    return true;
  }

  // An interior page read as a first child: its bytes are gone through
  // from the stack, where it is read no more but kept as read.
  bool children_later(std::uint32_t n, std::size_t whole_to) {
    read_interior.push_back({n, child, whole_to});
    return true;
  }
  struct ReadPage {
    std::uint32_t n;
    std::vector<std::uint8_t> bytes;
    std::size_t whole_to;
  };
  std::vector<ReadPage> read_interior;

  // One page taken by the walk: a leaf's rows, or an interior page's
  // children.
  bool page_rows(std::uint32_t n, const std::vector<std::uint8_t>& bytes, std::size_t whole_to,
                 std::span<const int> positions, const IdRowSink& row, Walked& walked) {
    const std::size_t h = n == 1 ? kFileHeader : 0;
    if (bytes[h] == kLeafPage) return leaf_rows(bytes, whole_to, h, positions, row, walked);
    if (bytes[h] == kInteriorPage) return children(bytes, whole_to, h, positions, row, walked);
    walked.unreadable = true;
    return true;
  }

  // Goes through the interior pages waiting (and the first leaf below each)
  // until none waits.
  bool drain(std::span<const int> positions, const IdRowSink& row, Walked& walked) {
    for (;;) {
      if (!read_interior.empty()) {
        ReadPage p = std::move(read_interior.back());
        read_interior.pop_back();
        if (!page_rows(p.n, p.bytes, p.whole_to, positions, row, walked)) return false;
        continue;
      }
      if (stack.empty()) return true;
      const std::uint32_t n = stack.back();
      stack.pop_back();
      std::size_t whole_to = 0;
      if (!read(n, page, whole_to)) {
        if (give_up->given_up()) return false;
        walked.unreadable = true;
        continue;
      }
      if (!page_rows(n, page, whole_to, positions, row, walked)) return false;
    }
  }
};

JournalPages::JournalPages(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JournalPages::~JournalPages() = default;

std::unique_ptr<JournalPages> JournalPages::open(Connection& c, GiveUp& give_up, const JournalCut& cut) {
  auto impl = std::make_unique<Impl>();
  impl->give_up = &give_up;
  impl->cut = cut;
  if (::sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &impl->db) != SQLITE_OK ||
      impl->db == nullptr || impl->db->pMethods == nullptr)
    return nullptr;
  auto size = c.prepare("PRAGMA page_size");
  if (!size) return nullptr;
  auto bytes = size->single_int64();
  if (!bytes || *bytes < 512 || *bytes > 65536) return nullptr;
  impl->page_size = static_cast<std::size_t>(*bytes);
  // The file's size as the store's file layer tells it: at least what the
  // header counts, for a file cut short.
  sqlite3_int64 file_size = 0;
  if (impl->db->pMethods->xFileSize(impl->db, &file_size) != SQLITE_OK || file_size < 0) return nullptr;
  std::uint64_t pages = static_cast<std::uint64_t>(file_size) / impl->page_size;
  // The log SQLite has open, if any: asking for the journal mode would
  // have SQLite parse the schema first. A rollback journal it may have open
  // instead has no log's header, and is passed by.
  sqlite3_file* log = nullptr;
  if (::sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
      log->pMethods != nullptr) {
    std::uint32_t committed = 0;
    if (!impl->index_log(log, committed)) return nullptr;
    // The log's last commit gives the journal's size.
    if (committed != 0) pages = committed;
  }
  if (pages < 1) return nullptr;
  impl->page_count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, std::numeric_limits<std::uint32_t>::max() - 1));
  // The file's own header must read whole.
  std::size_t header_to = 0;
  if (!impl->read(1, impl->page, header_to) || header_to < kFileHeader) return nullptr;
  // As SQLite counts them: the header's count where the header's last
  // writer kept it (its version matches the change counter), else the
  // file's. A file sparse to a terabyte holds the pages its header counts.
  const std::uint32_t counted = be32(impl->page.data() + 28);
  if (counted != 0 && std::memcmp(impl->page.data() + 24, impl->page.data() + 92, 4) == 0)
    impl->page_count = std::min(impl->page_count, counted);
  // The space each page reserves at its end, as the header of page 1 says.
  const std::size_t reserved = impl->page[20];
  if (reserved + 480 > impl->page_size) return nullptr;
  impl->usable = impl->page_size - reserved;
  return std::unique_ptr<JournalPages>(new JournalPages(std::move(impl)));
}

void JournalPages::take_each_page_once() { impl_->taken_once = true; }

void JournalPages::take_rows_whole_where_sealed_values_open(std::function<bool(ByteView sealed)> opens) {
  impl_->sealed_opens = std::move(opens);
}

Walked JournalPages::rows(std::uint32_t root, std::span<const int> positions, const RowSink& row) {
  return rows_with_ids(root, positions, [&](std::int64_t, Fields fields) { return row(fields); });
}

Walked JournalPages::rows_with_ids(std::uint32_t root, std::span<const int> positions, const IdRowSink& row) {
  Impl& s = *impl_;
  Walked walked;
  if (positions.size() > kMaxFields) return walked;
  if (!s.taken_once) s.taken.clear();
  s.stack.clear();
  s.read_interior.clear();
  s.waiting.clear();
  s.next_waiting.clear();
  if (!s.take(root)) {
    walked.unreadable = true;
    return walked;
  }
  s.stack.push_back(root);
  if (!s.drain(positions, row, walked)) return walked;
  // The leaves that wait, in rounds: a page among them that turns out to
  // stand above others (damage moved a tree's levels) adds its children to
  // the next round.
  while (!s.next_waiting.empty()) {
    s.waiting.swap(s.next_waiting);
    s.next_waiting.clear();
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < s.waiting.size()) ++bits;
    for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
      const std::size_t at = spread_index(i, bits);
      if (at >= s.waiting.size()) continue;
      const std::uint32_t n = s.waiting[at];
      std::size_t whole_to = 0;
      if (!s.read(n, s.page, whole_to)) {
        if (s.give_up->given_up()) return walked;
        walked.unreadable = true;
        continue;
      }
      if (!s.page_rows(n, s.page, whole_to, positions, row, walked)) return walked;
      if (!s.drain(positions, row, walked)) return walked;
    }
  }
  return walked;
}

}  // namespace secure_store::detail
