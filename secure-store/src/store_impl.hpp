// What every module of the store shares: the key copy and the one connection
// behind the one mutex. Each public operation seals first (outside the lock),
// then runs its whole database work inside one `locked` call; work that must
// be atomic opens a `Transaction` there. A read of the whole journal (the
// search) goes through a read-only connection of its own instead, so that
// it never keeps the writers waiting.
#pragma once

#include <atomic>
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
  Impl(const detail::Key& key, detail::Connection&& conn, detail::Connection&& reader);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // Runs `f(connection)` holding the mutex. An exception escaping `f` marks
  // the store poisoned (it cannot know what `f` left half done); from then
  // on every call fails with Database at once.
  template <class F>
  auto locked(F&& f) noexcept -> std::invoke_result_t<F, detail::Connection&> {
    return run_on(mutex, connection, /*poison=*/true, std::forward<F>(f));
  }

  // As `locked`, on the reader: under write-ahead logging it sees the last
  // commit and takes no lock a writer waits for. Nothing is written there,
  // so an exception leaves nothing half done and poisons nothing.
  template <class F>
  auto reading(F&& f) noexcept -> std::invoke_result_t<F, detail::Connection&> {
    return run_on(reader_mutex, reader, /*poison=*/false, std::forward<F>(f));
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
  std::atomic<bool> poisoned = false;
  detail::Connection connection;
  std::mutex reader_mutex;
  detail::Connection reader;

 private:
  template <class F>
  auto run_on(std::mutex& m, detail::Connection& c, bool poison, F&& f) noexcept
      -> std::invoke_result_t<F, detail::Connection&> {
    try {
      std::lock_guard lock(m);
      if (poisoned) return StoreError::Database;
      try {
        return std::forward<F>(f)(c);
      } catch (...) {
        if (poison) poisoned = true;
        return StoreError::Database;
      }
    } catch (...) {
      return StoreError::Database;
    }
  }
};

namespace detail {

// The store's internals, for the store's own modules and tests.
struct StoreAccess {
  static SecureStore::Impl* impl(SecureStore& store) { return store.impl_.get(); }
};

}  // namespace detail

// Journal reads shared by the operations that take the lock and the search
// that runs on the reader; the caller holds the connection's mutex.
namespace detail {

// What the sealed values of a journal tell about a key.
enum class KeyVerdict : std::uint8_t { NothingSealed, Opens, DoesNotOpen };

// Rows of each sealed column tried when a key is proved by the values a
// journal holds: enough that a few damaged values cannot refuse the owner,
// few enough that opening a large journal stays quick.
inline constexpr int kKeySampleRows = 4;

// The verdict of two samples together: one value that opens proves the key.
inline KeyVerdict either(KeyVerdict a, KeyVerdict b) {
  if (a == KeyVerdict::Opens || b == KeyVerdict::Opens) return KeyVerdict::Opens;
  if (a == KeyVerdict::DoesNotOpen || b == KeyVerdict::DoesNotOpen) return KeyVerdict::DoesNotOpen;
  return KeyVerdict::NothingSealed;
}

StoreResult<std::vector<ThreadRecord>> list_threads(const SecureStore::Impl& impl, Connection& c,
                                                    std::optional<std::uint32_t> limit = std::nullopt);

// The thread's events in journal order, each with whether its turn has
// finished.
struct ThreadEvents {
  std::vector<EventRecord> events;
  std::vector<bool> turn_finished;
};
StoreResult<ThreadEvents> thread_events(const SecureStore::Impl& impl, Connection& c, std::string_view thread_id);

}  // namespace detail

namespace recovery_changes {

// Brings `recovery_changes` to its current shape (no reference to `turns`)
// and installs the trigger that keeps retained records.
StoreResult<void> migrate_schema(detail::Connection& connection);

// Whether the metadata of one of the first few records opens under `key`;
// NothingSealed when there is no record of a shape to tell.
StoreResult<detail::KeyVerdict> sample_opens(detail::Connection& connection, const detail::Key& key);

}  // namespace recovery_changes

namespace binary_outputs {

// Whether one of the first few outputs' metadata, receipts' metadata or
// content chunks opens under `key`; NothingSealed when there is none.
StoreResult<detail::KeyVerdict> sample_opens(detail::Connection& connection, const detail::Key& key);

}  // namespace binary_outputs

}  // namespace secure_store
