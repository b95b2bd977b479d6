#include "db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

namespace secure_store::detail {

namespace {

// SQLite reads a null pointer as SQL NULL; an empty value must stay a value.
const char kEmpty[1] = {0};

// Unless told otherwise before its first use, SQLite counts every allocation
// under one process-wide mutex: a search reading the whole journal on one
// connection then keeps an append on the other waiting its turn at the
// allocator for milliseconds. The store uses none of the counts. Once SQLite
// is running (another part of the process opened a database first) the call
// is refused and changes nothing.
void skip_allocation_counts() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

sqlite3_vfs* g_unix_vfs = nullptr;

int full_pathname_through_held(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  constexpr std::string_view kHeld = "/proc/self/fd/";
  if (name != nullptr && std::string_view(name).starts_with(kHeld)) {
    struct stat st {};
    const bool link = ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
    const std::size_t length = std::strlen(name);
    if (!link) {
      if (size < 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
      std::memcpy(out, name, length + 1);
      return SQLITE_OK;
    }
  }
  return g_unix_vfs->xFullPathname(vfs, name, size, out);
}

}  // namespace

const char* held_folder_vfs() {
  static sqlite3_vfs shim{};
  static const char* registered = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    skip_allocation_counts();
    g_unix_vfs = ::sqlite3_vfs_find(nullptr);
    if (g_unix_vfs == nullptr) return;
    // Everything else is the unix layer's own, its private data included.
    shim = *g_unix_vfs;
    shim.pNext = nullptr;
    shim.zName = "mirkel-held-folder";
    shim.xFullPathname = &full_pathname_through_held;
    if (::sqlite3_vfs_register(&shim, 0) == SQLITE_OK) registered = shim.zName;
  });
  return registered;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) ::sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    bind_failed_ = other.bind_failed_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) ::sqlite3_finalize(stmt_);
}

void Statement::bind_int64(int index, std::int64_t value) {
  if (::sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) bind_failed_ = true;
}

void Statement::bind_null(int index) {
  if (::sqlite3_bind_null(stmt_, index) != SQLITE_OK) bind_failed_ = true;
}

void Statement::bind_text(int index, std::string_view value) {
  const char* data = value.empty() ? kEmpty : value.data();
  if (::sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    bind_failed_ = true;
}

void Statement::bind_blob(int index, ByteView value) {
  const void* data = value.empty() ? static_cast<const void*>(kEmpty) : value.data();
  if (::sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_STATIC) != SQLITE_OK) bind_failed_ = true;
}

void Statement::bind_optional_blob(int index, const std::optional<Bytes>& value) {
  if (value)
    bind_blob(index, *value);
  else
    bind_null(index);
}

StoreResult<bool> Statement::step() {
  if (stmt_ == nullptr || bind_failed_) return StoreError::Database;
  switch (::sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return StoreError::Database;
  }
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

void Statement::reset() {
  if (stmt_ != nullptr) ::sqlite3_reset(stmt_);
}

int Statement::column_count() const { return stmt_ == nullptr ? 0 : ::sqlite3_column_count(stmt_); }

StoreResult<std::int64_t> Statement::single_int64() {
  auto row = step();
  if (!row) return row.error();
  if (!*row) return StoreError::Database;
  const std::int64_t value = int64(0);
  ::sqlite3_reset(stmt_);
  return value;
}

bool Statement::is_null(int column) const { return ::sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return ::sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* p = ::sqlite3_column_text(stmt_, column);
  const int n = ::sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string_view Statement::text_view(int column) const {
  const auto* p = ::sqlite3_column_text(stmt_, column);
  const int n = ::sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

ByteView Statement::blob(int column) const {
  const void* p = ::sqlite3_column_blob(stmt_, column);
  const int n = ::sqlite3_column_bytes(stmt_, column);
  // A blob of no bytes comes back as a null pointer.
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::optional<std::int64_t> Statement::stored_int64(int column) const {
  if (::sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::stored_text(int column) const {
  if (::sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = ::sqlite3_column_text(stmt_, column);
  const int n = ::sqlite3_column_bytes(stmt_, column);
  // No pointer for a text of some length is SQLite out of memory, not an
  // empty text.
  if (n < 0 || (p == nullptr && n > 0)) return std::nullopt;
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<ByteView> Statement::stored_blob(int column) const {
  if (::sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::nullopt;
  return blob(column);
}

StoreResult<Connection> Connection::open(const std::filesystem::path& path, Mode mode) {
  std::string name = path.native();
  if (name.find('\0') != std::string::npos) return StoreError::Database;
  // A name that begins with "file:" would be read as a URI by a library
  // built to take URIs everywhere; the journal is always a plain path.
  if (name.rfind("file:", 0) == 0) name.insert(0, "./");
  skip_allocation_counts();
  sqlite3* db = nullptr;
  const int flags = mode == Mode::Reader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = ::sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, held_folder_vfs());
  Connection connection(db);
  if (rc != SQLITE_OK || db == nullptr) return StoreError::Database;
  if (::sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return StoreError::Database;
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) ::sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) ::sqlite3_close_v2(db_);
}

StoreResult<void> Connection::exec(const char* sql) {
  if (db_ == nullptr || ::sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return StoreError::Database;
  return {};
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr || sql.size() > static_cast<std::size_t>(INT_MAX)) return StoreError::Database;
  sqlite3_stmt* stmt = nullptr;
  const int rc = ::sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement statement(stmt);
  if (rc != SQLITE_OK || stmt == nullptr) return StoreError::Database;
  return statement;
}

std::int64_t Connection::changes() const { return ::sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ != nullptr && ::sqlite3_get_autocommit(db_) == 0; }

bool Connection::read_only() const { return db_ == nullptr || ::sqlite3_db_readonly(db_, "main") != 0; }

std::string Connection::file_name() const {
  const char* name = db_ == nullptr ? nullptr : ::sqlite3_db_filename(db_, "main");
  return name == nullptr ? std::string() : std::string(name);
}

StoreResult<Transaction> Transaction::begin(Connection& connection) {
  if (auto r = connection.exec("BEGIN IMMEDIATE"); !r) return r.error();
  return Transaction(connection);
}

Transaction::~Transaction() {
  // SQLite ends a transaction by itself after some errors; roll back only
  // what is still open.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
}

StoreResult<void> Transaction::commit() {
  if (connection_ == nullptr) return StoreError::Database;
  if (auto r = connection_->exec("COMMIT"); !r) return r.error();
  connection_ = nullptr;
  return {};
}

}  // namespace secure_store::detail
