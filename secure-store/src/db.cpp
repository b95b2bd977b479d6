#include "db.hpp"

#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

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

// The reads' give-up of this thread's open, if one is under way.
thread_local ReadsEndOnGiveUp* t_reads_end = nullptr;

// What must be done before the database file grows past `end` bytes.
struct GrowthGuard {
  sqlite3_int64 end;
  std::function<bool()> before;
};

// A file of the unix layer, held inside the store's own so that its reads
// can be made to fail; every other call goes to it unchanged.
struct HeldFile {
  sqlite3_file base;
  sqlite3_file* real;
  // The database itself, not one of its companions.
  bool main_db;
  // Owned; none unless the store set one (Connection::before_growing_past).
  GrowthGuard* guard;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<HeldFile*>(f)->real; }

int held_close(sqlite3_file* f) {
  auto* held = reinterpret_cast<HeldFile*>(f);
  delete std::exchange(held->guard, nullptr);
  return real_of(f)->pMethods->xClose(real_of(f));
}

int held_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  if (ReadsEndOnGiveUp* end = t_reads_end; end != nullptr && end->read_fails()) return SQLITE_IOERR_READ;
  return real_of(f)->pMethods->xRead(real_of(f), out, amount, offset);
}

// False when the file may not grow to `size` bytes yet: what had to come
// first failed, and the write that would grow it fails in turn (a
// checkpoint that fails keeps its pages in the log, for a later one).
bool may_grow_to(sqlite3_file* f, sqlite3_int64 size) {
  auto* held = reinterpret_cast<HeldFile*>(f);
  if (held->guard == nullptr || size <= held->guard->end) return true;
  if (!held->guard->before()) return false;
  delete std::exchange(held->guard, nullptr);
  return true;
}

int held_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (!may_grow_to(f, offset + amount)) return SQLITE_IOERR_WRITE;
  return real_of(f)->pMethods->xWrite(real_of(f), data, amount, offset);
}

int held_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (!may_grow_to(f, size)) return SQLITE_IOERR_TRUNCATE;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int held_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }

// What the header of the database says of its size: its page size, where
// it names one SQLite takes, and its count of pages, where SQLite would take
// that too (a count, and one the header's last writer kept, as its version
// number says).
struct HeaderSize {
  std::uint32_t page_size = 0;
  std::uint32_t pages = 0;
};

HeaderSize header_size(sqlite3_file* real) {
  std::uint8_t header[100];
  if (real->pMethods->xRead(real, header, sizeof header, 0) != SQLITE_OK) return {};
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return {};
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
           std::uint32_t{header[at + 2]} << 8 | header[at + 3];
  };
  HeaderSize out;
  out.page_size = std::uint32_t{header[16]} << 8 | header[17];
  if (out.page_size == 1) out.page_size = 65536;
  if (out.page_size < 512 || out.page_size > 65536 || (out.page_size & (out.page_size - 1)) != 0) return {};
  if (be32(24) == be32(92)) out.pages = be32(28);
  return out;
}

// The most pages SQLite numbers; a size of more wraps around in its count.
constexpr sqlite3_int64 kMostPages = 0xfffffffe;

// The database's size as SQLite is to count its pages. A database cut short
// (a full disk, a copy or a sync that stopped) is shorter than the pages
// its header counts, and SQLite refuses every statement on it, the right
// key's proof included: its size is told as the header counts it, so that
// the pages past the end read as the zeros of a short read, which SQLite
// takes for damaged pages, as it takes pages zeroed in place. Nothing is
// written for it; the file grows to its count when SQLite next writes its
// pages back from the log and sets its size. A file larger than SQLite can
// count in pages (sparse, say) is told as the most it counts, which is
// never less than the pages the header counts.
int held_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* real = real_of(f);
  const int rc = real->pMethods->xFileSize(real, size);
  if (rc != SQLITE_OK || !reinterpret_cast<HeldFile*>(f)->main_db) return rc;
  const HeaderSize header = header_size(real);
  if (header.page_size == 0) return SQLITE_OK;
  *size = std::max(*size, sqlite3_int64{header.pages} * header.page_size);
  *size = std::min(*size, kMostPages * header.page_size);
  return SQLITE_OK;
}

int held_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }

int held_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }

int held_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

int held_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int held_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }

int held_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

int held_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}

int held_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}

void held_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }

int held_shm_unmap(sqlite3_file* f, int delete_flag) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag);
}

int held_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}

int held_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, p);
}

// The methods of a held file, at the version of the file it holds: SQLite
// calls the later ones only where the version offers them.
const sqlite3_io_methods* held_methods(int version) {
  static const sqlite3_io_methods by_version[3] = {
      {1, &held_close, &held_read, &held_write, &held_truncate, &held_sync, &held_file_size, &held_lock,
       &held_unlock, &held_check_reserved_lock, &held_file_control, &held_sector_size, &held_device_characteristics,
       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {2, &held_close, &held_read, &held_write, &held_truncate, &held_sync, &held_file_size, &held_lock,
       &held_unlock, &held_check_reserved_lock, &held_file_control, &held_sector_size, &held_device_characteristics,
       &held_shm_map, &held_shm_lock, &held_shm_barrier, &held_shm_unmap, nullptr, nullptr},
      {3, &held_close, &held_read, &held_write, &held_truncate, &held_sync, &held_file_size, &held_lock,
       &held_unlock, &held_check_reserved_lock, &held_file_control, &held_sector_size, &held_device_characteristics,
       &held_shm_map, &held_shm_lock, &held_shm_barrier, &held_shm_unmap, &held_fetch, &held_unfetch},
  };
  return &by_version[std::clamp(version, 1, 3) - 1];
}

int held_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* held = reinterpret_cast<HeldFile*>(file);
  held->base.pMethods = nullptr;
  held->real = reinterpret_cast<sqlite3_file*>(held + 1);
  held->real->pMethods = nullptr;
  held->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  held->guard = nullptr;
  // The unix layer's own open, given this layer: its private data is the
  // unix layer's.
  const int rc = g_unix_vfs->xOpen(vfs, name, held->real, flags, out_flags);
  // A file the unix layer left methods on is closed through them, even
  // after a failed open.
  if (held->real->pMethods != nullptr) held->base.pMethods = held_methods(held->real->pMethods->iVersion);
  return rc;
}

}  // namespace

StoreError failure_of(int result_code) {
  switch (result_code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    // A read ended because a refused write rolled its transaction back.
    case SQLITE_ABORT:
      return StoreError::Unavailable;
    case SQLITE_IOERR:
      switch (result_code) {
        // The log's commit was written before its sync failed.
        case SQLITE_IOERR_FSYNC:
        case SQLITE_IOERR_DIR_FSYNC:
          return StoreError::Unconfirmed;
        case SQLITE_IOERR:
        case SQLITE_IOERR_READ:
        case SQLITE_IOERR_SHORT_READ:
        case SQLITE_IOERR_CORRUPTFS:
          return StoreError::Database;
        default:
          return StoreError::Unavailable;
      }
    default:
      return StoreError::Database;
  }
}

ReadsEndOnGiveUp::ReadsEndOnGiveUp(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  outer_ = t_reads_end;
  t_reads_end = this;
  active_ = true;
}

ReadsEndOnGiveUp::~ReadsEndOnGiveUp() { release(); }

void ReadsEndOnGiveUp::release() {
  if (!active_) return;
  active_ = false;
  t_reads_end = outer_;
}

bool ReadsEndOnGiveUp::read_fails() {
  // A poll on every read would cost as much as a read of a cached page.
  constexpr unsigned kReadsBetweenLooks = 64;
  if (ended_) return true;
  if (++reads_ % kReadsBetweenLooks != 0) return false;
  pollfd p{fd_, POLLIN, 0};
  ended_ = ::poll(&p, 1, 0) > 0 && p.revents != 0;
  return ended_;
}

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
    shim.xOpen = &held_open;
    shim.szOsFile = static_cast<int>(sizeof(HeldFile)) + g_unix_vfs->szOsFile;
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

void Statement::bind_double(int index, double value) {
  if (::sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) bind_failed_ = true;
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
      return failure_of(::sqlite3_extended_errcode(::sqlite3_db_handle(stmt_)));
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
  for (const auto& [option, on] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}}) {
    int now = -1;
    if (::sqlite3_db_config(db, option, on, &now) != SQLITE_OK || now != on) return StoreError::Database;
  }
  ::sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLongestStoredValue);
  ::sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kLongestStatement);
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
  if (db_ == nullptr) return StoreError::Database;
  if (::sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return failure_of(::sqlite3_extended_errcode(db_));
  return {};
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr || sql.size() > static_cast<std::size_t>(INT_MAX)) return StoreError::Database;
  sqlite3_stmt* stmt = nullptr;
  const int rc = ::sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement statement(stmt);
  if (rc != SQLITE_OK) return failure_of(::sqlite3_extended_errcode(db_));
  if (stmt == nullptr) return StoreError::Database;
  return statement;
}

std::int64_t Connection::changes() const { return ::sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ != nullptr && ::sqlite3_get_autocommit(db_) == 0; }

bool Connection::read_only() const { return db_ == nullptr || ::sqlite3_db_readonly(db_, "main") != 0; }

bool Connection::before_growing_past(std::int64_t end, std::function<bool()> before) {
  sqlite3_file* file = nullptr;
  if (db_ == nullptr || ::sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods != held_methods(file->pMethods->iVersion))
    return false;
  auto* held = reinterpret_cast<HeldFile*>(file);
  delete std::exchange(held->guard, new GrowthGuard{end, std::move(before)});
  return true;
}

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
