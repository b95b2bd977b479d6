// Where a table's rows lie, page by page, when reading them in rowid order
// stops at a page that cannot be read. SQLite finds a row by its rowid
// through the table's interior pages; their divider keys split the rowids
// into one span per leaf. A read started at a span's first rowid reaches
// that leaf whatever lies on either side of it, which no guess of rowids
// can promise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db.hpp"

namespace secure_store::detail {

// The rowids one leaf may hold, both ends included.
struct RowidSpan {
  std::int64_t first;
  std::int64_t last;
};

// The spans of `table`'s leaves in rowid order, together covering every
// rowid. A page below the root that cannot be read gives the whole span it
// stands for. Read through the connection's own open files, the write-ahead
// log's committed pages first, as SQLite reads them; nothing is written and
// no lock is taken. None when the tree cannot be read at all (no such
// table, its root unreadable, files the connection does not show).
std::optional<std::vector<RowidSpan>> leaf_spans(Connection& connection, std::string_view table);

}  // namespace secure_store::detail
