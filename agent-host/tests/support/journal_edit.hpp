// Looking into and editing a journal from outside the host, as damage or a
// crafted file leaves it: a second SQLite connection of the test's own (not
// defensive, so that it may rewrite the schema) and raw page writes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

// A number a query on the journal gives; -1 when it gives none.
inline std::int64_t journal_number(const std::filesystem::path& journal, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t out = -1;
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return out;
}

// Runs a script of statements on the journal; SQLite's message, or empty
// when every statement ran.
inline std::string journal_exec(const std::filesystem::path& journal, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = "cannot open";
  } else {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err != nullptr ? err : "error";
    sqlite3_free(err);
  }
  sqlite3_close_v2(db);
  return out;
}

// Page `page` of the file, of `page_size` bytes.
inline std::string read_page(const std::filesystem::path& file, std::int64_t page_size, std::int64_t page) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(page_size), '\0');
  in.seekg((page - 1) * page_size);
  in.read(bytes.data(), page_size);
  return in.gcount() == page_size ? bytes : std::string();
}

// Writes `bytes` over page `page` of the file; false when it could not.
inline bool write_page(const std::filesystem::path& file, std::int64_t page_size, std::int64_t page,
                       const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  if (!f.is_open()) return false;
  f.seekp((page - 1) * page_size);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.flush();
  return f.good();
}

}  // namespace test_support
