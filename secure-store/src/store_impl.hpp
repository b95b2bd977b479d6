// What every module of the store shares: the key copy and the one connection
// behind the one mutex. Each public operation seals first (outside the lock),
// then runs its whole database work inside one `locked` call; work that must
// be atomic opens a `Transaction` there. A read of the whole journal (the
// search) goes through a read-only connection of its own instead, so that
// it never keeps the writers waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db.hpp"
#include "journal_pages.hpp"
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
  // The name the damaged journal was kept under when this open salvaged it.
  std::string damaged_copy;
  // Why this open left a cut journal as it was.
  SalvageDeferred salvage_deferred;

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

// A sealed column a key can be proved by, read straight from its table's
// pages: `columns` are read from each row, in this order, and the row is
// judged on its own.
struct KeySample {
  std::string_view table;
  // A journal of an older layout, which lacks some of them, is sampled
  // where it has them.
  std::vector<std::string_view> columns;
  // What one row tells: Opens, DoesNotOpen, or NothingSealed for a row that
  // cannot tell (a value too long to be one, a row of the wrong shape).
  // `scratch` is the judge's own, kept from row to row so that judging a
  // row allocates nothing.
  std::function<KeyVerdict(Fields row, const Key& key, std::string& scratch)> judge;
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

// Whether the journal's schema, read from its pages (root 1) before SQLite
// parses it, is no larger than the store's own many times over and runs no
// code the store did not write (a view, a trigger of another's); false
// also when the start gave up on the way.
bool schema_within_bounds(JournalPages& pages);
// The same rule on the schema SQLite parsed: Database when it holds a view
// or a trigger the store did not make.
StoreResult<void> only_own_objects(Connection& connection);

// Proves `key` by what the journal already holds, writing nothing: the
// check when it opens, else any sealed value that opens, looked for through
// every sealed value and past every part that cannot be read; InvalidKey
// when a check or a sealed value was read and nothing opens, Database when
// nothing opens and nothing was read that fails to (all that may be sealed
// is unreadable). Reads journals of any older layout, and a new empty file,
// which proves any key. A journal whose schema is not the store's (see
// schema_within_bounds) is refused first, whatever the key: Database. Once
// `give_up_fd` (not -1) is readable the proof ends where it stands:
// KeyUnavailable.
StoreResult<KeyProof> prove_key(Connection& connection, const Key& key, int give_up_fd = -1);

// Seals the check under a proved key, unless it opened already. Once the
// write lock is held the check is looked at again, and the key proved again
// should another connection have written since the proof. A check that
// cannot be written over an unreadable page is left as it is: the values
// proved the key, and will again.
StoreResult<void> record_key_check(Connection& connection, const Key& key, const KeyProof& proof);

// Rolls back whatever read or write is still open on the connection when
// it goes out of scope.
struct EndRead {
  Connection& c;
  ~EndRead();
};
// Begins a read transaction and has it take its snapshot, the log open,
// before SQLite parses the schema; the pages can then be read.
StoreResult<void> begin_read(Connection& c);

// The journal's size against the pages its header counts, as a start
// finds it.
struct JournalSize {
  std::uint64_t page_size = 0;
  std::uint64_t pages_counted = 0;
  // The file's size, and what it takes on its disk (less, where it has holes).
  std::uint64_t bytes = 0;
  std::uint64_t allocated = 0;
  // Its write-ahead log holds writes, the newest copy of pages the file may
  // lack.
  bool log_holds_writes = false;
  bool shorter() const { return bytes < pages_counted * page_size; }
};

// What an open is to do about a journal cut short.
struct CutFound {
  // Where the cut fell, when the journal is shorter than its header or the
  // salvage is due: the pages from the one holding its byte to the last its
  // header then counted are what it took.
  JournalCut cut;
  // None when the journal is not a file (a link is its owner's arrangement,
  // never moved from under it) or its header tells no size.
  std::optional<JournalSize> size;
  // The salvage is due: the journal is shorter than its header counts, or
  // was found so before and what the cut took still reads as the zeros the
  // file grew by; no log of newer writes is beside it.
  bool due = false;
  // As long as its header counts, beside a record of an earlier release
  // that cannot tell whether it still describes it: the record stays.
  bool unclear = false;
  // Shorter than its header, or found so before, beside a log of newer
  // writes: whether it is cut is told once they are in the file.
  bool maybe = false;
};
// Looks at the journal's header and size and at what an earlier open
// recorded beside it; a record shown no longer to describe the journal (a
// journal salvaged since, or put back whole from a backup: data where the
// cut was) is removed.
CutFound find_cut(const std::filesystem::path& journal);
// What the salvage needs that is missing, checked before anything is
// written: a second name for the damaged file, room for the new one. None
// when it can be made.
std::optional<SalvageDeferred> salvage_blocked(const std::filesystem::path& journal, const JournalSize& size);
// Copies every row the pages of the journal `old` is open on still hold,
// with its rowid and its columns as stored, into a new journal beside it
// whose tables `make_tables` makes at the current layout: one transaction,
// synced, in a file of the owner's alone. On failure nothing of it is left.
// To be called once the key is proved; the journal is only read, what
// `cut` took as missing, and a row that reaches into it is not copied
// unless the values it reaches with are sealed values that open with `key`.
// Once `give_up_fd` is readable it ends: KeyUnavailable.
StoreResult<void> write_salvage(Connection& old, const std::filesystem::path& journal, const JournalCut& cut,
                                const Key& key, int give_up_fd, StoreResult<void> (*make_tables)(Connection&));
// With every connection to the journal closed: the damaged journal keeps
// its bytes under a name of its own ("<name>.damaged-<UTC time>", which is
// returned), the new journal takes its name, and the record of the cut
// goes. On failure the journal is where and as it was, and the new one is
// removed.
StoreResult<std::string> put_salvage_in_place(const std::filesystem::path& journal);
// The journal, of `size` and cut at `cut`, stays as it is for now: before
// the first write that would take the file past its end (a checkpoint),
// the cut is recorded beside it, durably, so that no write hides it from a
// later open; where it cannot be, that write fails and its pages stay in
// the log.
void remember_cut(Connection& connection, const std::filesystem::path& journal, const JournalSize& size,
                  const JournalCut& cut);

}  // namespace detail

// Journal reads shared by the operations that take the lock and the search
// that runs on the reader; the caller holds the connection's mutex.
namespace detail {

StoreResult<std::vector<ThreadRecord>> list_threads(const SecureStore::Impl& impl, Connection& c,
                                                    std::optional<std::uint32_t> limit = std::nullopt);

// A turn made at `at`, "running" (a turn of the session) or "completed" (a
// message imported), and its first event, sequence 1, holding the sealed
// payload; inside the caller's transaction.
enum class NewTurn : std::uint8_t { Running, Completed };
StoreResult<void> insert_turn_with_first_event(Connection& c, NewTurn kind, std::string_view turn_id,
                                               std::string_view thread_id, std::string_view at,
                                               std::string_view message_id, std::string_view event_type,
                                               ByteView sealed_payload);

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
// through many threads: each row is read in place and only what is needed
// is read at all, and the statements serve thread after thread.
//
// A thread is read by two statements stepped side by side, so that both read
// in one transaction and see the thread as one commit left it: its events,
// with no more of their turn per row than which turn it is, and its turns,
// whose id, status and time are read once for each. Both go in the order of
// the index on a thread's turns (by time, then as written) and need no
// sorting. Turns made in the same instant go by their ids, though: the few
// threads that have such turns are read again by one sorted statement.
class ThreadWalk {
 public:
  static StoreResult<ThreadWalk> prepare(Connection& c);

  // Calls `begin()`, then `turn(turn_id, turn_finished)` as each turn with
  // events starts and `row()` for each event, in journal order; `turn_id`
  // stays valid until the next turn. `begin` comes again when the walk
  // starts over from the first event. A failure of `turn` or `row` ends the
  // walk with it.
  template <class Begin, class Turn, class Row>
  StoreResult<void> run(std::string_view thread_id, Begin&& begin, Turn&& turn, Row&& row) {
    auto walked = side_by_side(thread_id, begin, turn, row);
    if (walked && *walked == Walked::Tied) walked = sorted(thread_id, begin, turn, row);
    // Nothing stays open between threads: a read left open keeps the
    // write-ahead log from being checkpointed.
    events_.reset();
    turns_.reset();
    sorted_.reset();
    message_id_.reset();
    if (!walked) return walked.error();
    return {};
  }

  // The event `row` is called for: its type and sealed payload, valid until
  // `row` returns, and its message id, read only when asked for.
  std::string_view type() const { return by_sort_ ? sorted_.text_view(4) : events_.text_view(1); }
  ByteView payload() const { return by_sort_ ? sorted_.blob(5) : events_.blob(2); }
  StoreResult<std::string> message_id();

 private:
  enum class Walked : std::uint8_t { Done, Tied };

  ThreadWalk(Statement&& turns, Statement&& events, Statement&& message_id, Statement&& sorted)
      : turns_(std::move(turns)),
        events_(std::move(events)),
        message_id_(std::move(message_id)),
        sorted_(std::move(sorted)) {}

  // Brings the turns' statement to the turn of row id `turn_row`, past
  // turns without events.
  StoreResult<void> to_turn(std::int64_t turn_row);

  template <class Begin, class Turn, class Row>
  StoreResult<Walked> side_by_side(std::string_view thread_id, Begin& begin, Turn& turn, Row& row) {
    by_sort_ = false;
    turns_.reset();
    turns_.bind_text(1, thread_id);
    events_.reset();
    events_.bind_text(1, thread_id);
    begin();
    bool started = false;
    std::int64_t current = 0;
    for (;;) {
      auto next = events_.step();
      if (!next) return next.error();
      if (!*next) return Walked::Done;
      const std::int64_t turn_row = events_.int64(0);
      if (started && turn_row == current) {
        ++place_;
      } else {
        if (auto r = to_turn(turn_row); !r) return r.error();
        // Times are texts (or, written by hand, blobs), which SQLite holds
        // equal exactly when their bytes are.
        const std::string_view at = turns_.text_view(3);
        if (started && at == last_at_) return Walked::Tied;
        last_at_.assign(at);
        started = true;
        current = turn_row;
        place_ = 0;
        turn_id_ = turns_.text_view(1);
        if (auto r = turn(turn_id_, turn_finished(turns_.text_view(2))); !r) return r.error();
      }
      if (auto r = row(); !r) return r.error();
    }
  }

  template <class Begin, class Turn, class Row>
  StoreResult<Walked> sorted(std::string_view thread_id, Begin& begin, Turn& turn, Row& row) {
    by_sort_ = true;
    events_.reset();
    turns_.reset();
    sorted_.reset();
    sorted_.bind_text(1, thread_id);
    begin();
    bool started = false;
    for (;;) {
      auto next = sorted_.step();
      if (!next) return next.error();
      if (!*next) return Walked::Done;
      if (!started || sorted_.text_view(0) != turn_) {
        started = true;
        turn_.assign(sorted_.text_view(0));
        if (auto r = turn(std::string_view(turn_), turn_finished(sorted_.text_view(1))); !r) return r.error();
      }
      if (auto r = row(); !r) return r.error();
    }
  }

  Statement turns_;
  Statement events_;
  Statement message_id_;
  Statement sorted_;
  bool by_sort_ = false;
  // Side by side: the current turn, as the turns' statement holds it, and
  // the event's place in it.
  std::string_view turn_id_;
  std::int64_t place_ = 0;
  std::string last_at_;
  // Sorted: the current turn.
  std::string turn_;
};

}  // namespace detail

namespace recovery_changes {

// Brings `recovery_changes` to its current shape (no reference to `turns`)
// and installs the trigger that keeps retained records.
StoreResult<void> migrate_schema(detail::Connection& connection);

// Whether a trigger of this name and stored text is the one
// `migrate_schema` installs, as SQLite keeps it in the schema.
bool own_trigger(std::string_view name, std::string_view sql);

// The records' metadata, bound to their rows, as a key may be proved by;
// a record of the wrong shape tells nothing.
std::vector<detail::KeySample> key_samples();

}  // namespace recovery_changes

namespace binary_outputs {

// The outputs' and receipts' metadata and the content chunks, bound to
// their output, as a key may be proved by; a chunk's output is looked up
// through `connection`.
std::vector<detail::KeySample> key_samples(detail::Connection& connection);

}  // namespace binary_outputs

}  // namespace secure_store
