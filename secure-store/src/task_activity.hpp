// Task activity pages and the task-run projection, as the store's own modules
// use them: on a connection whose store mutex the caller already holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_impl.hpp"

struct sqlite3_stmt;

namespace secure_store::task_activity {

// The turn's newest task activities below `before_sequence` (exclusive) when
// given: at most kTaskActivityPageRows, highest sequence first.
StoreResult<std::vector<JournalTaskActivity>> task_activity_rows(const SecureStore::Impl& impl,
                                                                 detail::Connection& connection,
                                                                 std::string_view turn_id,
                                                                 std::optional<std::uint64_t> before_sequence);

// The task run of one turn; the three texts are taken over by the record.
StoreResult<JournalTaskRun> project_task_run(const SecureStore::Impl& impl, detail::Connection& connection,
                                             std::string turn_id, std::string status, std::string created_at);

// A statement whose columns are read only in the storage class asked for.
// The shared statement converts between classes silently; here a damaged row
// (a sequence stored as text, a payload stored as a number) must fail the
// read instead of passing as 0 or as the bytes of some other value.
class CheckedQuery {
 public:
  static StoreResult<CheckedQuery> prepare(detail::Connection& connection, std::string_view sql);

  void bind_text(int index, std::string_view value);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);

  // True while a row is available; a failed bind fails the first step.
  StoreResult<bool> step();

  // None when the column does not hold a value of that class (NULL included).
  std::optional<std::int64_t> integer(int column) const;
  std::optional<std::string> text(int column) const;
  std::optional<Bytes> blob(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  explicit CheckedQuery(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  bool bind_failed_ = false;
};

}  // namespace secure_store::task_activity
