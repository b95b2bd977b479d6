#include "leaf_spans.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace secure_store::detail {

namespace {

// Page kinds of a table's tree, as the first byte of a page's header.
constexpr std::uint8_t kInteriorPage = 0x05;
constexpr std::uint8_t kLeafPage = 0x0d;

// The database file's own header comes before the tree's header on page 1.
constexpr std::size_t kFileHeader = 100;
constexpr std::size_t kInteriorHeader = 12;

// As deep as SQLite itself follows a tree.
constexpr int kMaxDepth = 20;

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

// SQLite's variable-length integer of at most 9 bytes; none past `end`.
std::optional<std::uint64_t> varint(const std::uint8_t* p, const std::uint8_t* end) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p + i >= end) return std::nullopt;
    if (i == 8) return v << 8 | p[i];
    v = v << 7 | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) return v;
  }
  return v;
}

// Pages as the connection's snapshot holds them: the newest committed copy
// in the write-ahead log, else the database file's.
class PageSource {
 public:
  static std::optional<PageSource> of(Connection& c) {
    PageSource s;
    if (::sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &s.db_) != SQLITE_OK || s.db_ == nullptr ||
        s.db_->pMethods == nullptr)
      return std::nullopt;
    auto size = c.prepare("PRAGMA page_size");
    if (!size) return std::nullopt;
    auto bytes = size->single_int64();
    if (!bytes || *bytes < 512 || *bytes > 65536) return std::nullopt;
    s.page_size_ = static_cast<std::size_t>(*bytes);
    auto mode = c.prepare("PRAGMA journal_mode");
    if (!mode) return std::nullopt;
    auto row = mode->step();
    if (!row || !*row) return std::nullopt;
    const bool logged = mode->text(0) == "wal";
    mode->reset();
    sqlite3_file* log = nullptr;
    if (logged && ::sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
        log != nullptr && log->pMethods != nullptr)
      s.index_log(log);
    return s;
  }

  std::size_t page_size() const { return page_size_; }

  bool read(std::uint32_t page, std::vector<std::uint8_t>& out) const {
    if (page == 0) return false;
    out.resize(page_size_);
    const auto logged = in_log_.find(page);
    if (logged != in_log_.end())
      return log_->pMethods->xRead(log_, out.data(), static_cast<int>(page_size_), logged->second) == SQLITE_OK;
    const auto offset = static_cast<sqlite3_int64>(page - 1) * static_cast<sqlite3_int64>(page_size_);
    return db_->pMethods->xRead(db_, out.data(), static_cast<int>(page_size_), offset) == SQLITE_OK;
  }

 private:
  // Where each page's newest copy lies in the log, counting only frames
  // that SQLite counts: each with the log's salt and a running checksum
  // that holds, up to the last frame that ends a transaction.
  void index_log(sqlite3_file* log) {
    sqlite3_int64 size = 0;
    if (log->pMethods->xFileSize(log, &size) != SQLITE_OK || size < static_cast<sqlite3_int64>(kLogHeader)) return;
    std::uint8_t header[kLogHeader];
    if (log->pMethods->xRead(log, header, kLogHeader, 0) != SQLITE_OK) return;
    const std::uint32_t magic = be32(header);
    if ((magic & ~1u) != kLogMagic || be32(header + 4) != kLogVersion || be32(header + 8) != page_size_) return;
    const bool big_endian = (magic & 1u) != 0;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    log_checksum(big_endian, header, 24, s1, s2);
    if (s1 != be32(header + 24) || s2 != be32(header + 28)) return;
    std::unordered_map<std::uint32_t, sqlite3_int64> pending;
    std::vector<std::uint8_t> frame(kFrameHeader + page_size_);
    const auto frame_size = static_cast<sqlite3_int64>(frame.size());
    for (sqlite3_int64 at = kLogHeader; at + frame_size <= size; at += frame_size) {
      if (log->pMethods->xRead(log, frame.data(), static_cast<int>(frame.size()), at) != SQLITE_OK) break;
      const std::uint32_t page = be32(frame.data());
      if (page == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
      log_checksum(big_endian, frame.data(), 8, s1, s2);
      log_checksum(big_endian, frame.data() + kFrameHeader, page_size_, s1, s2);
      if (s1 != be32(frame.data() + 16) || s2 != be32(frame.data() + 20)) break;
      pending[page] = at + static_cast<sqlite3_int64>(kFrameHeader);
      if (be32(frame.data() + 4) != 0) {
        for (const auto& [p, offset] : pending) in_log_[p] = offset;
        pending.clear();
      }
    }
    log_ = log;
  }

  sqlite3_file* db_ = nullptr;
  sqlite3_file* log_ = nullptr;
  std::size_t page_size_ = 0;
  std::unordered_map<std::uint32_t, sqlite3_int64> in_log_;
};

struct Child {
  std::uint32_t page;
  RowidSpan span;
};

// The children of a table's interior page and the spans their divider keys
// give them within `span`; none when the page is no such page, or its keys
// do not rise within `span` (a damaged page tells nothing).
std::optional<std::vector<Child>> children_of(const std::vector<std::uint8_t>& bytes, std::uint32_t page,
                                              RowidSpan span) {
  const std::size_t h = page == 1 ? kFileHeader : 0;
  if (bytes.size() < h + kInteriorHeader || bytes[h] != kInteriorPage) return std::nullopt;
  const std::uint8_t* base = bytes.data();
  const std::uint8_t* end = base + bytes.size();
  const std::size_t cells = be16(base + h + 3);
  if (h + kInteriorHeader + 2 * cells > bytes.size()) return std::nullopt;
  std::vector<Child> out;
  out.reserve(cells + 1);
  std::int64_t first = span.first;
  bool open_above = true;  // rowids above the last divider remain
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t at = be16(base + h + kInteriorHeader + 2 * i);
    if (!open_above || at + 4 >= bytes.size()) return std::nullopt;
    const auto key = varint(base + at + 4, end);
    if (!key) return std::nullopt;
    const auto divider = static_cast<std::int64_t>(*key);
    if (divider < first || divider > span.last) return std::nullopt;
    out.push_back({be32(base + at), {first, divider}});
    if (divider == std::numeric_limits<std::int64_t>::max()) {
      open_above = false;
    } else {
      first = divider + 1;
    }
  }
  if (open_above && first <= span.last) out.push_back({be32(base + h + 8), {first, span.last}});
  return out;
}

class TreeWalk {
 public:
  TreeWalk(const PageSource& pages, std::vector<RowidSpan>& out) : pages_(pages), out_(out) {}

  // The leaves below the interior page `page`, read into `bytes`.
  void below(std::uint32_t page, const std::vector<std::uint8_t>& bytes, RowidSpan span, int depth) {
    const auto children = children_of(bytes, page, span);
    if (!children || depth >= kMaxDepth) return whole(span);
    // A tree's leaves all lie at one depth: the first child that reads says
    // whether these children are the leaves.
    std::vector<std::uint8_t> child;
    bool leaves = true;
    for (const Child& c : *children) {
      if (seen_.contains(c.page) || !pages_.read(c.page, child)) continue;
      if (child[0] == kLeafPage || child[0] == kInteriorPage) {
        leaves = child[0] == kLeafPage;
        break;
      }
    }
    for (const Child& c : *children) {
      if (leaves || !seen_.insert(c.page).second || !pages_.read(c.page, child) || child[0] != kInteriorPage) {
        whole(c.span);
        continue;
      }
      below(c.page, child, c.span, depth + 1);
    }
  }

  // A span whose pages below cannot be told apart: one read covers it.
  void whole(RowidSpan span) { out_.push_back(span); }

  void mark(std::uint32_t page) { seen_.insert(page); }

 private:
  const PageSource& pages_;
  std::vector<RowidSpan>& out_;
  std::unordered_set<std::uint32_t> seen_;
};

}  // namespace

std::optional<std::vector<RowidSpan>> leaf_spans(Connection& c, std::string_view table) {
  std::int64_t root = 0;
  {
    auto st = c.prepare("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return std::nullopt;
    st->bind_text(1, table);
    auto found = st->single_int64();
    if (!found || *found <= 0 || *found > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    root = *found;
  }
  auto pages = PageSource::of(c);
  if (!pages) return std::nullopt;
  const auto root_page = static_cast<std::uint32_t>(root);
  std::vector<std::uint8_t> bytes;
  if (!pages->read(root_page, bytes)) return std::nullopt;
  const RowidSpan all{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  const std::uint8_t kind = bytes[root_page == 1 ? kFileHeader : 0];
  std::vector<RowidSpan> out;
  TreeWalk walk(*pages, out);
  if (kind == kLeafPage) {
    walk.whole(all);
  } else if (kind == kInteriorPage) {
    walk.mark(root_page);
    walk.below(root_page, bytes, all, 1);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace secure_store::detail
