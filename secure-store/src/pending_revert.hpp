// The steps of a history revert that run inside a caller that already holds
// the store's lock.
#pragma once

#include <optional>
#include <string_view>

#include "store_impl.hpp"

namespace secure_store {

// Reads and opens the thread's stored intent. Decrypt when the blob does not
// open; RevertMismatch when it does not parse or names another thread.
StoreResult<std::optional<PendingRevert>> pending_revert_from_conn(const SecureStore::Impl& impl,
                                                                   detail::Connection& connection,
                                                                   std::string_view thread_id);

// Deletes the turn `turn_id` (every event of it) and every later turn of the
// thread with their events, when `message_id` is a user message of that turn
// in that thread; false, having changed nothing, when it is not. Runs only
// inside an open transaction (Database otherwise), which the caller rolls
// back on any failure.
StoreResult<bool> truncate_thread_from_message_tx(detail::Connection& connection, std::string_view thread_id,
                                                  std::string_view message_id, std::string_view turn_id);

}  // namespace secure_store
