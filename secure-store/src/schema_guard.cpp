// What a journal the store did not write may bring with its schema. SQLite
// parses a file's whole schema at its first statement and runs the triggers
// and views it finds there as if they were the store's own: a schema of
// thousands of entries, or one entry of hundreds of megabytes, costs what
// its parse costs, and a trigger runs whatever it says inside every write.
// The store's schema is a few dozen entries of a few hundred bytes each and
// one trigger; a journal's schema is looked at from its pages before SQLite
// parses it, and a journal that holds more, or any other trigger or view,
// is not opened.
#include <string_view>

#include "store_impl.hpp"

namespace secure_store::detail {

namespace {

// Far more than the store's own schema (24 entries, 2.5 KB of text)
// holds, and far less than costs a start its time or memory to parse.
constexpr std::size_t kMostSchemaEntries = 256;
constexpr std::size_t kMostSchemaText = 256 << 10;

// Whether an entry of the schema (its type, name and text) is one SQLite
// would run on the store's behalf without the store having made it.
bool foreign_code(std::string_view type, std::string_view name, std::string_view sql) {
  if (type == "view") return true;
  if (type == "trigger") return !recovery_changes::own_trigger(name, sql);
  return false;
}

}  // namespace

bool schema_within_bounds(JournalPages& pages) {
  // sqlite_master: type, name, tbl_name, rootpage, sql.
  static constexpr int kColumns[] = {0, 1, 4};
  std::size_t entries = 0;
  std::size_t text = 0;
  bool fits = true;
  (void)pages.rows(1, kColumns, [&](Fields row) {
    if (row[0].kind == Field::Kind::TooLong || ++entries > kMostSchemaEntries) {
      fits = false;
      return false;
    }
    if (row[2].is_bytes()) text += row[2].bytes.size();
    if (text > kMostSchemaText || foreign_code(row[0].text(), row[1].text(), row[2].text())) {
      fits = false;
      return false;
    }
    return true;
  });
  return fits;
}

StoreResult<void> only_own_objects(Connection& c) {
  auto st = c.prepare("SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')");
  if (!st) return st.error();
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return {};
    if (foreign_code(st->text_view(0), st->text_view(1), st->text_view(2))) return StoreError::Database;
  }
}

}  // namespace secure_store::detail
