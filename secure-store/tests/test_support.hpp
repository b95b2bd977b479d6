// Shared by the store's tests: private temporary folders, a fixed key, an
// environment given as a table, a raw SQLite handle for fixtures, and
// values sealed under the test key for journals written by hand.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sealing.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/hex.hpp"

namespace store_test {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/store-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

inline secure_store::MasterKey test_key() { return std::move(*secure_store::MasterKey::from_hex(kKeyHex)); }

// A value sealed under the test key as a journal column holds it, as SQL
// hexadecimal text: for journals written directly, as older hosts did.
inline std::string sealed_hex(std::string_view plaintext) {
  secure_store::detail::Key key{};
  const secure_store::MasterKey master = test_key();
  std::copy(master.bytes().begin(), master.bytes().end(), key.begin());
  auto sealed = secure_store::detail::seal(key, secure_store::as_bytes(plaintext));
  return zark::to_hex(*sealed);
}

inline secure_store::Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The whole file in one read (journals of megabytes are compared whole).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A second connection to a journal, for building fixtures and looking at
// what the store wrote.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // The error message, or empty on success.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    return msg;
  }

  // Every row of the query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// The three tables of journals written before the key check, the index on
// a thread's turns and the runtime thread of a turn, as those hosts made them.
inline constexpr const char* kOlderLayoutTables = R"sql(
CREATE TABLE threads (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, title_enc BLOB, upstream_id_enc BLOB);
CREATE TABLE turns (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id), created_at TEXT NOT NULL,
    status TEXT NOT NULL, upstream_id_enc BLOB);
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, turn_id TEXT NOT NULL REFERENCES turns(id),
    sequence INTEGER NOT NULL, message_id TEXT NOT NULL, type TEXT NOT NULL, payload_enc BLOB NOT NULL,
    created_at TEXT NOT NULL, UNIQUE (turn_id, sequence));
)sql";

}  // namespace store_test
