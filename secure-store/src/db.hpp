// The SQLite layer every module of the store goes through: one connection,
// statements prepared per call, and a transaction guard. A failure is
// StoreError::Database (damage), StoreError::Unavailable (refused for now)
// or StoreError::Unconfirmed (a sync failed), as failure_of tells them apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "secure_store/secure_store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace secure_store::detail {

// The longest value (and row) the store ever writes: a title, an event's
// payload or a chunk is at most a few frames of the wire. SQLite is told so
// on every connection, so that it refuses to write a longer one and to
// assemble one it finds (SQLITE_TOOBIG), and the key's proof judges a longer
// one from its stored length, without reading it.
inline constexpr int kLongestStoredValue = 4 << 20;
// The longest statement the store runs; a schema entry beyond it is not the
// store's, and SQLite refuses to parse it.
inline constexpr int kLongestStatement = 64 << 10;

// The store's kind for an SQLite result code (extended or primary). A full
// disk, an I/O error other than a failed read or sync, busy or locked past
// the timeout, no memory, a read-only file, a file that cannot be opened and
// a read ended by the rollback of such a write are Unavailable: nothing the
// journal holds is wrong, and the call may succeed later. A failed sync is
// Unconfirmed: the write it was to make durable may or may not be kept.
// A read that fails or comes back short is damage, as a page that
// cannot be read (a journal cut short reads so), and so is every other code
// (corrupt, not a database, a value too big, a schema that does not parse).
StoreError failure_of(int result_code);

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), bind_failed_(other.bind_failed_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blobs are bound without a copy:
  // what they point to must outlive the statement, so temporaries are refused.
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_null(int index);
  void bind_text(int index, std::string_view value);
  void bind_text(int index, std::string&&) = delete;
  void bind_blob(int index, ByteView value);
  void bind_blob(int index, Bytes&&) = delete;
  // NULL when absent.
  void bind_optional_blob(int index, const std::optional<Bytes>& value);

  // True while a row is available, false once the statement is done. A bind
  // that failed earlier makes the first step fail.
  StoreResult<bool> step();
  // Steps to the end, for statements that return no rows.
  StoreResult<void> run();
  // Back to before the first step, keeping the bindings, so that the same
  // statement runs again with some of them bound anew.
  void reset();
  // One row expected holding one integer; no row is Database. The statement
  // is reset afterwards, so that it holds no read open: a read left open
  // across a COMMIT keeps the write-ahead log from ever being checkpointed.
  StoreResult<std::int64_t> single_int64();

  // Columns in each row of the result.
  int column_count() const;

  // The current row's columns, numbered from 0, read as SQLite converts
  // them: NULL reads as 0, as "" or as no bytes.
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  // The same text without a copy; valid until the next step.
  std::string_view text_view(int column) const;
  // Valid until the next step.
  ByteView blob(int column) const;

  // The same columns read only in the storage class asked for: none for a
  // value of any other class, NULL included. Where a damaged row (a sequence
  // stored as text, a payload stored as a number) must fail the read instead
  // of passing as 0 or as the bytes of some other value.
  std::optional<std::int64_t> stored_int64(int column) const;
  std::optional<std::string> stored_text(int column) const;
  // Valid until the next step.
  std::optional<ByteView> stored_blob(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool bind_failed_ = false;
};

// The unix file layer, except that a name reached through a held folder's
// descriptor ("/proc/self/fd/N/...") is kept as given rather than resolved
// into the folder's name when the database is opened. SQLite opens and
// removes the companions (-wal, -shm) by that name later on; kept, they stay
// with the folder if it is moved away while the database is open, and the
// folder that now bears the old name is never touched. A name whose last
// part is a link is resolved as before, so that its companions stay beside
// the file it stands for. Its files are the unix layer's, held so that
// their reads can end on a give-up (ReadsEndOnGiveUp), and so that a
// database cut short is sized as its header counts it: the pages past its
// end read as damaged pages do. Null when it could not be registered
// (SQLite's default layer is then used).
const char* held_folder_vfs();

// While one lives, every read this thread makes of a store's files through
// SQLite (the store's own page reads included) fails once `fd` (not -1) is
// readable: SQLite's pass over a large write-ahead log at its first read
// looks at nothing else, and a start must end soon after a signal. Only
// reads fail, and only on this thread, so that what the host serves from
// other threads, or once the start is over, never sees it; a write that
// reads nothing goes as it would. The descriptor is looked at on every
// 64th read, so that reads cost what they did. Kept on the stack of the
// thread that opens the store, and released before anything is written.
class ReadsEndOnGiveUp {
 public:
  explicit ReadsEndOnGiveUp(int fd);
  ~ReadsEndOnGiveUp();
  ReadsEndOnGiveUp(const ReadsEndOnGiveUp&) = delete;
  ReadsEndOnGiveUp& operator=(const ReadsEndOnGiveUp&) = delete;

  // Whether a read has failed because the descriptor was readable.
  bool ended() const { return ended_; }
  // From here on reads go as usual.
  void release();
  // For the file layer: whether the read about to be made is to fail.
  bool read_fails();

 private:
  int fd_;
  unsigned reads_ = 0;
  bool ended_ = false;
  bool active_ = false;
  ReadsEndOnGiveUp* outer_ = nullptr;
};

class Connection {
 public:
  // Read-write, created when missing, no URI interpretation, no SQLite mutex
  // (the store's mutex serialises all use), busy timeout 5000 ms. A reader
  // is opened read-only and never creates the file. Either is set up for a
  // file the store may not have written: defensive, its schema untrusted
  // (no function with side effects runs from it), values and statements no
  // longer than the store's own.
  enum class Mode { ReadWrite, Reader };
  static StoreResult<Connection> open(const std::filesystem::path& path, Mode mode = Mode::ReadWrite);

  Connection() = default;
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of one or more statements.
  StoreResult<void> exec(const char* sql);
  StoreResult<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  // True when SQLite could open the file only for reading (its mode, its
  // folder or its file system), whatever was asked for.
  bool read_only() const;
  // The name SQLite opened the database by, every link on the way
  // resolved: its log and shared memory lie beside it.
  std::string file_name() const;
  // Until `before` has returned true once, a write that would take the
  // database file past `end` bytes calls it first, and fails when it
  // returns false. False when the file is not one of the store's layer.
  bool before_growing_past(std::int64_t end, std::function<bool()> before);
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A write transaction that rolls back unless committed, so that every early
// return of an operation leaves the journal as it was. It takes the write
// lock when it begins: a transaction that read first and asked for the lock
// later would fail at once, without the busy wait, whenever another process
// wrote in between.
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // On failure the guard still rolls back when it goes out of scope.
  StoreResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace secure_store::detail
