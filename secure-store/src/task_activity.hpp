// Task activity pages and the task-run projection, as the store's own modules
// use them: on a connection whose store mutex the caller already holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_impl.hpp"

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

}  // namespace secure_store::task_activity
