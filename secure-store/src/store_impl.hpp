// What every module of the store shares: the key copy and the one connection
// behind the one mutex. Each public operation seals first (outside the lock),
// then runs its whole database work inside one `locked` call; work that must
// be atomic opens a `Transaction` there.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "db.hpp"
#include "sealing.hpp"
#include "secure_store/secure_store.hpp"

namespace secure_store {

struct SecureStore::Impl {
  Impl(const MasterKey& master_key, detail::Connection&& conn);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // Runs `f(connection)` holding the mutex. An exception escaping `f` marks
  // the store poisoned (it cannot know what `f` left half done); from then
  // on every call fails with Database at once.
  template <class F>
  auto locked(F&& f) noexcept -> std::invoke_result_t<F, detail::Connection&> {
    try {
      std::lock_guard lock(mutex);
      if (poisoned) return StoreError::Database;
      try {
        return std::forward<F>(f)(connection);
      } catch (...) {
        poisoned = true;
        return StoreError::Database;
      }
    } catch (...) {
      return StoreError::Database;
    }
  }

  StoreResult<Bytes> seal(ByteView plaintext) const { return detail::seal(key, plaintext); }
  StoreResult<Bytes> seal_text(std::string_view text) const { return detail::seal(key, as_bytes(text)); }
  // None stays none.
  StoreResult<std::optional<Bytes>> seal_optional(const std::optional<std::string_view>& text) const;
  // Opens a sealed text column; NULL gives none.
  StoreResult<std::optional<std::string>> open_optional_text(const detail::Statement& row, int column) const;
  StoreResult<std::string> open_text(ByteView sealed) const { return detail::open_text(key, sealed); }

  detail::Key key{};
  std::mutex mutex;
  bool poisoned = false;
  detail::Connection connection;
};

namespace detail {

// The store's internals, for the store's own modules and tests.
struct StoreAccess {
  static SecureStore::Impl* impl(SecureStore& store) { return store.impl_.get(); }
};

}  // namespace detail

namespace recovery_changes {

// Brings `recovery_changes` to its current shape (no reference to `turns`)
// and installs the trigger that keeps retained records.
StoreResult<void> migrate_schema(detail::Connection& connection);

}  // namespace recovery_changes

}  // namespace secure_store
