// What every module of the store shares: the key copy and the one connection
// behind the one mutex. Each public operation seals first (outside the lock),
// then runs its whole database work inside one `locked` call; work that must
// be atomic opens a `Transaction` there. A read of the whole journal (the
// search) goes through a read-only connection of its own instead, so that
// it never keeps the writers waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The proof of the master key against the journal, before anything is
// written under it (key_proof.cpp), while the opener has the connection to
// itself.
namespace detail {

// What the sealed values of a journal tell about a key. Unreadable: a part
// of the journal could not be read (a damaged page, an I/O error), so what
// it holds is not known; it tells nothing about the key.
enum class KeyVerdict : std::uint8_t { NothingSealed, Opens, DoesNotOpen, Unreadable };

// A sealed column a key can be proved by: its rows are read as
// "SELECT <select>,<rowid> FROM <from> WHERE (<where>) ..." and each row is
// judged on its own.
struct KeySample {
  // Every column the query reads, table by table: a journal of an older
  // layout, which lacks some of them, is sampled where it has them.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> reads;
  std::string select;
  std::string from;
  // Which rows hold a value to try.
  std::string where;
  // The rowid of the row sampled, as the query names it, and the table it
  // belongs to: rows are tried in its order and spread over its range.
  std::string rowid;
  std::string_view table;
  // What one row tells: Opens, DoesNotOpen, or NothingSealed for a row that
  // cannot tell (a value too long to be one, a row of the wrong shape).
  // `scratch` is the judge's own, kept from row to row so that judging a
  // row allocates nothing.
  KeyVerdict (*judge)(const Statement& row, const Key& key, std::string& scratch);
  // What judging one row costs, in rows of a few hundred bytes: the proof
  // looks at its give-up descriptor after so many of them.
  std::uint32_t cost = 1;
};

// The proof of a key against the journal it opens, taken before anything is
// written under it.
struct KeyProof {
  // The stored check opened: nothing more to write.
  bool check_opened = false;
  // The journal's data version when the proof read it: another connection's
  // commit since changes it, this connection's own do not.
  std::int64_t data_version = 0;
};

// Proves `key` by what the journal already holds, writing nothing: the
// check when it opens, else any sealed value that opens, looked for through
// every sealed value and past every part that cannot be read; InvalidKey
// when a check or a sealed value was read and nothing opens, Database when
// nothing opens and nothing was read that fails to (all that may be sealed
// is unreadable). Reads journals of any older layout, and a new empty file,
// which proves any key. Once `give_up_fd` (not -1) is readable the proof
// ends where it stands: KeyUnavailable.
StoreResult<KeyProof> prove_key(Connection& connection, const Key& key, int give_up_fd = -1);

// Seals the check under a proved key, unless it opened already. Once the
// write lock is held the check is looked at again, and the key proved again
// should another connection have written since the proof. A check that
// cannot be written over an unreadable page is left as it is: the values
// proved the key, and will again.
StoreResult<void> record_key_check(Connection& connection, const Key& key, const KeyProof& proof);

}  // namespace detail

// Journal reads shared by the operations that take the lock and the search
// that runs on the reader; the caller holds the connection's mutex.
namespace detail {

StoreResult<std::vector<ThreadRecord>> list_threads(const SecureStore::Impl& impl, Connection& c,
                                                    std::optional<std::uint32_t> limit = std::nullopt);

// The thread's events in journal order, each with whether its turn has
// finished.
struct ThreadEvents {
  std::vector<EventRecord> events;
  std::vector<bool> turn_finished;
};
StoreResult<ThreadEvents> thread_events(const SecureStore::Impl& impl, Connection& c, std::string_view thread_id);

// Whether a turn of this stored status has finished.
bool turn_finished(std::string_view status);

// A walk over a thread's events in the same order, for a reader that goes
// through many threads: each row is read in place and its payload opened
// only where it is needed, and the statements serve thread after thread.
class ThreadWalk {
 public:
  static StoreResult<ThreadWalk> prepare(Connection& c);

  // Calls `turn(turn_id, turn_finished)` for each turn of the thread and
  // then `row(event)` for each of its events, in journal order, `event`
  // standing on its row: columns message_id, type, payload_enc, valid until
  // the next call, as `turn_id` is until the next turn. The turns and their
  // events are read in one read of the journal, so a thread is seen as one
  // commit left it. A failure of `turn` or `row` ends the walk with it.
  template <class Turn, class Row>
  StoreResult<void> run(std::string_view thread_id, Turn&& turn, Row&& row) {
    turns_.reset();
    turns_.bind_text(1, thread_id);
    StoreResult<void> result = walk(turn, row);
    // Nothing stays open between threads: a read left open keeps the
    // write-ahead log from being checkpointed.
    events_.reset();
    turns_.reset();
    return result;
  }

 private:
  ThreadWalk(Statement&& turns, Statement&& events) : turns_(std::move(turns)), events_(std::move(events)) {}

  template <class Turn, class Row>
  StoreResult<void> walk(Turn& turn, Row& row) {
    for (;;) {
      // While this statement stands on a turn, the events' statement reads
      // in the same transaction.
      auto next = turns_.step();
      if (!next) return next.error();
      if (!*next) return {};
      const std::string_view turn_id = turns_.text_view(0);
      if (auto r = turn(turn_id, turn_finished(turns_.text_view(1))); !r) return r.error();
      events_.reset();
      events_.bind_text(1, turn_id);
      for (;;) {
        auto event = events_.step();
        if (!event) return event.error();
        if (!*event) break;
        if (auto r = row(static_cast<const Statement&>(events_)); !r) return r.error();
      }
    }
  }

  Statement turns_;
  Statement events_;
};

}  // namespace detail

namespace recovery_changes {

// Brings `recovery_changes` to its current shape (no reference to `turns`)
// and installs the trigger that keeps retained records.
StoreResult<void> migrate_schema(detail::Connection& connection);

// The records' metadata, bound to their rows, as a key may be proved by;
// a record of the wrong shape tells nothing.
std::vector<detail::KeySample> key_samples();

}  // namespace recovery_changes

namespace binary_outputs {

// The outputs' and receipts' metadata and the content chunks, bound to
// their output, as a key may be proved by.
std::vector<detail::KeySample> key_samples();

}  // namespace binary_outputs

}  // namespace secure_store
