// Threads and turns: the host's ids in the clear, everything the user or the
// runtime wrote sealed.
#include "store_impl.hpp"

namespace secure_store {

namespace {

using detail::Connection;

// Runs one statement that returns no rows and reports how many it changed.
template <class Bind>
StoreResult<std::int64_t> run_counted(Connection& c, std::string_view sql, Bind&& bind) {
  // The bind callback fills the placeholders of the newly prepared statement before it runs. A
  // prepare or run error is passed back unchanged. On success the count is read from the
  // connection straight after the run, so an UPDATE that matches nothing gives 0. update_title and
  // set_turn_upstream_mapping turn that 0 into false or RevertMismatch.
  auto st = c.prepare(sql);
  if (!st) return st.error();
  bind(*st);
  if (auto r = st->run(); !r) return r.error();
  return c.changes();
}

// One optional sealed text column of at most one row; no row reads as none.
StoreResult<std::optional<std::string>> optional_text_lookup(SecureStore::Impl& impl, std::string_view sql,
                                                             std::string_view id) {
  // The lock is held for the prepare, the single step and the decode. Only the first row is read,
  // the id always goes to placeholder ?1 and the value always comes from column 0, so each query
  // passed in must select that one sealed column. A value that fails to open is returned as an
  // error, not read as none.
  return impl.locked([&](Connection& c) -> StoreResult<std::optional<std::string>> {
    auto st = c.prepare(sql);
    if (!st) return st.error();
    st->bind_text(1, id);
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::string>();
    return impl.open_optional_text(*st, 0);
  });
}

}  // namespace

// Both optional values are sealed before the lock is taken, so a sealing failure returns before
// the database is touched. The thread id and creation time go in as clear text; only the title and
// the upstream id are stored sealed.
StoreResult<void> SecureStore::insert_thread(std::string_view thread_id, std::optional<std::string_view> title,
                                             std::optional<std::string_view> upstream_thread_id) const {
  auto title_enc = impl_->seal_optional(title);
  if (!title_enc) return title_enc.error();
  auto upstream_enc = impl_->seal_optional(upstream_thread_id);
  if (!upstream_enc) return upstream_enc.error();
  return impl_->locked([&](Connection& c) -> StoreResult<void> {
    // created_at is RFC 3339 text, and list_threads orders threads by comparing these strings.
    // Turns take their times from the same function.
    const std::string now = now_rfc3339();
    auto n = run_counted(c, "INSERT INTO threads (id, created_at, title_enc, upstream_id_enc) VALUES (?1, ?2, ?3, ?4)",
                         [&](detail::Statement& st) {
                           st.bind_text(1, thread_id);
                           st.bind_text(2, now);
                           // An absent title leaves title_enc to be filled later by
                           // set_thread_title_if_empty or insert_turn_with_message, both of which
                           // write only where title_enc IS NULL.
                           st.bind_optional_blob(3, *title_enc);
                           st.bind_optional_blob(4, *upstream_enc);
                         });
    if (!n) return n.error();
    return {};
  });
}

// COUNT(*) yields exactly one row even when no thread matches, so single_int64 always has a value
// to read and a missing thread answers false rather than an error.
StoreResult<bool> SecureStore::thread_exists(std::string_view thread_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto st = c.prepare("SELECT COUNT(*) FROM threads WHERE id = ?1");
    if (!st) return st.error();
    st->bind_text(1, thread_id);
    auto count = st->single_int64();
    if (!count) return count.error();
    return *count > 0;
  });
}

namespace detail {

// Takes a connection the caller has already locked. updated_at is the newest created_at among the
// thread's turns, or the thread's own created_at when it has none, and rows are sorted by that
// text, newest first. For example, a thread created at 10:00 with a turn at 12:00 lists above one
// created at 11:00 with no turns.
StoreResult<std::vector<ThreadRecord>> list_threads(const SecureStore::Impl& impl, Connection& c,
                                                    std::optional<std::uint32_t> limit) {
  // A negative limit is none to SQLite.
  auto st = c.prepare(
      "SELECT id, created_at, title_enc,\n"
      "COALESCE((SELECT MAX(created_at) FROM turns WHERE thread_id = threads.id), created_at) AS updated_at\n"
      "FROM threads ORDER BY updated_at DESC LIMIT ?1");
  if (!st) return st.error();
  // The limit is a uint32, so the cast never yields a negative value; only an absent limit binds
  // -1.
  st->bind_int64(1, limit ? static_cast<std::int64_t>(*limit) : -1);
  std::vector<ThreadRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    // Column 2 is the only sealed column; id, created_at and updated_at come back as clear text.
    // If any title fails to open, the whole listing fails and no partial vector is returned.
    auto title = impl.open_optional_text(*st, 2);
    if (!title) return title.error();
    out.push_back(ThreadRecord{st->text(0), st->text(1), std::move(*title), st->text(3)});
  }
  return out;
}

}  // namespace detail

// Takes the lock and hands the locked connection to the detail function above.
StoreResult<std::vector<ThreadRecord>> SecureStore::list_threads(std::optional<std::uint32_t> limit) const {
  return impl_->locked([&](Connection& c) { return detail::list_threads(*impl_, c, limit); });
}

// A missing thread and an untitled thread both read as none here; thread_exists tells them apart.
StoreResult<std::optional<std::string>> SecureStore::thread_title(std::string_view thread_id) const {
  return optional_text_lookup(*impl_, "SELECT title_enc FROM threads WHERE id = ?1", thread_id);
}

namespace {

// Shared by both title setters: sql must take the sealed title as ?1 and the thread id as ?2. The
// title is sealed before the lock. The result is true only when the UPDATE changed a row, so a
// missing thread gives false rather than an error.
StoreResult<bool> update_title(SecureStore::Impl& impl, std::string_view sql, std::string_view thread_id,
                               std::string_view title) {
  auto sealed = impl.seal_text(title);
  if (!sealed) return sealed.error();
  return impl.locked([&](Connection& c) -> StoreResult<bool> {
    auto n = run_counted(c, sql, [&](detail::Statement& st) {
      st.bind_blob(1, *sealed);
      st.bind_text(2, thread_id);
    });
    if (!n) return n.error();
    return *n > 0;
  });
}

}  // namespace

StoreResult<bool> SecureStore::set_thread_title(std::string_view thread_id, std::string_view title) const {
  return update_title(*impl_, "UPDATE threads SET title_enc = ?1 WHERE id = ?2", thread_id, title);
}

// The extra IS NULL condition means an existing title is never replaced, so false covers both a
// missing thread and one that already has a title.
StoreResult<bool> SecureStore::set_thread_title_if_empty(std::string_view thread_id, std::string_view title) const {
  return update_title(*impl_, "UPDATE threads SET title_enc = ?1 WHERE id = ?2 AND title_enc IS NULL", thread_id,
                      title);
}

StoreResult<bool> SecureStore::delete_thread(std::string_view thread_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    // All three deletes run in this one transaction, so either the thread goes with its turns and
    // events or nothing does.
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    // Events and turns are not cascaded; the thread's other rows are, and a
    // retained recovery record makes that cascade fail (and this roll back).
    static constexpr std::string_view kSteps[] = {
        "DELETE FROM events WHERE turn_id IN (SELECT id FROM turns WHERE thread_id = ?1)",
        "DELETE FROM turns WHERE thread_id = ?1",
        "DELETE FROM threads WHERE id = ?1",
    };
    std::int64_t deleted = 0;
    // The order matters: events are found through the thread's turns, so deleting the turns first
    // would leave the subquery empty and the events behind.
    for (const auto sql : kSteps) {
      auto n = run_counted(c, sql, [&](detail::Statement& st) { st.bind_text(1, thread_id); });
      if (!n) return n.error();
      // Only the last step's count is kept, the count for the threads row itself. The result is
      // therefore true exactly when the thread existed; turns and events removed on the way do not
      // count.
      deleted = *n;
    }
    // Any early return above leaves the transaction uncommitted.
    if (auto r = tx->commit(); !r) return r.error();
    return deleted > 0;
  });
}

// Same lookup as thread_title, on the upstream id column; a thread with no recorded upstream reads
// as none.
StoreResult<std::optional<std::string>> SecureStore::thread_upstream(std::string_view thread_id) const {
  return optional_text_lookup(*impl_, "SELECT upstream_id_enc FROM threads WHERE id = ?1", thread_id);
}

namespace {

// Takes a connection the caller already holds, so it serves both set_thread_upstream and the
// transaction in insert_turn_with_message. It overwrites any earlier upstream id and does not
// check the change count, so a missing thread is a silent success.
StoreResult<void> record_upstream(Connection& c, std::string_view thread_id, ByteView sealed) {
  auto n = run_counted(c, "UPDATE threads SET upstream_id_enc = ?1 WHERE id = ?2", [&](detail::Statement& st) {
    st.bind_blob(1, sealed);
    st.bind_text(2, thread_id);
  });
  if (!n) return n.error();
  return {};
}

// An upsert keyed on thread_id: a first call inserts the row and a later one replaces the sealed
// key, so a thread keeps at most one context. SQLite accepts ON CONFLICT(thread_id) only if that
// column carries a unique constraint or key.
StoreResult<void> record_memory_context(Connection& c, std::string_view thread_id, ByteView sealed) {
  auto n = run_counted(c,
                       "INSERT INTO thread_memory_contexts (thread_id, context_key_enc) VALUES (?1, ?2) "
                       "ON CONFLICT(thread_id) DO UPDATE SET context_key_enc = excluded.context_key_enc",
                       [&](detail::Statement& st) {
                         st.bind_text(1, thread_id);
                         st.bind_blob(2, sealed);
                       });
  if (!n) return n.error();
  return {};
}

}  // namespace

// Seals outside the lock, then writes unconditionally through record_upstream.
StoreResult<void> SecureStore::set_thread_upstream(std::string_view thread_id,
                                                   std::string_view upstream_thread_id) const {
  auto sealed = impl_->seal_text(upstream_thread_id);
  if (!sealed) return sealed.error();
  return impl_->locked([&](Connection& c) { return record_upstream(c, thread_id, *sealed); });
}

// Reads the thread's one context row; a thread with no row reads as none.
StoreResult<std::optional<std::string>> SecureStore::thread_memory_context(std::string_view thread_id) const {
  return optional_text_lookup(*impl_, "SELECT context_key_enc FROM thread_memory_contexts WHERE thread_id = ?1",
                              thread_id);
}

// Seals first, then upserts under the lock, replacing any earlier key.
StoreResult<void> SecureStore::set_thread_memory_context(std::string_view thread_id,
                                                         std::string_view context_key) const {
  auto sealed = impl_->seal_text(context_key);
  if (!sealed) return sealed.error();
  return impl_->locked([&](Connection& c) { return record_memory_context(c, thread_id, *sealed); });
}

// A new turn always starts as 'running'. Only the optional upstream id is sealed; the turn id,
// thread id and time stay in the clear. A turn given an upstream id here already has
// upstream_id_enc set, so set_turn_upstream_mapping, which writes only where that column is NULL,
// will refuse it.
StoreResult<void> SecureStore::insert_turn(std::string_view turn_id, std::string_view thread_id,
                                           std::optional<std::string_view> upstream_turn_id) const {
  auto upstream_enc = impl_->seal_optional(upstream_turn_id);
  if (!upstream_enc) return upstream_enc.error();
  return impl_->locked([&](Connection& c) -> StoreResult<void> {
    const std::string now = now_rfc3339();
    auto n = run_counted(c,
                         "INSERT INTO turns (id, thread_id, created_at, status, upstream_id_enc) "
                         "VALUES (?1, ?2, ?3, 'running', ?4)",
                         [&](detail::Statement& st) {
                           st.bind_text(1, turn_id);
                           st.bind_text(2, thread_id);
                           st.bind_text(3, now);
                           st.bind_optional_blob(4, *upstream_enc);
                         });
    if (!n) return n.error();
    return {};
  });
}

namespace detail {

// Writes a turn and its first event, sequence 1, with the same timestamp on both. It opens no
// transaction itself; insert_turn_with_message wraps it in one, so a failed event insert also
// undoes the turn. The kind picks between two full statements that differ only in the status
// literal, and both leave upstream_id_enc NULL.
StoreResult<void> insert_turn_with_first_event(Connection& c, NewTurn kind, std::string_view turn_id,
                                               std::string_view thread_id, std::string_view at,
                                               std::string_view message_id, std::string_view event_type,
                                               ByteView sealed_payload) {
  {
    // The enclosing block ends the turn statement's lifetime before the event statement is
    // prepared.
    auto st =
        c.prepare(kind == NewTurn::Running ? "INSERT INTO turns (id, thread_id, created_at, status, upstream_id_enc) "
                                             "VALUES (?1, ?2, ?3, 'running', NULL)"
                                           : "INSERT INTO turns (id, thread_id, created_at, status, upstream_id_enc) "
                                             "VALUES (?1, ?2, ?3, 'completed', NULL)");
    if (!st) return st.error();
    st->bind_text(1, turn_id);
    st->bind_text(2, thread_id);
    st->bind_text(3, at);
    if (auto r = st->run(); !r) return r.error();
  }
  auto st = c.prepare(
      "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at)\n"
      "VALUES (?1, 1, ?2, ?3, ?4, ?5)");
  if (!st) return st.error();
  st->bind_text(1, turn_id);
  st->bind_text(2, message_id);
  st->bind_text(3, event_type);
  st->bind_blob(4, sealed_payload);
  st->bind_text(5, at);
  // The event's message id, type and time go in clear; only the payload, sealed by the caller, is
  // stored encrypted.
  return st->run();
}

}  // namespace detail

// All four values are sealed before the lock, so a sealing failure writes nothing. Under the lock,
// one transaction adds the running turn with its first event. Then, for each optional value given,
// it fills an empty title, upserts the memory context and overwrites the upstream thread id. Any
// failure returns before the commit, leaving none of these changes.
StoreResult<void> SecureStore::insert_turn_with_message(std::string_view turn_id, std::string_view thread_id,
                                                        std::string_view message_id, std::string_view event_type,
                                                        std::string_view payload,
                                                        std::optional<std::string_view> title,
                                                        std::optional<std::string_view> memory_context,
                                                        std::optional<std::string_view> upstream_thread) const {
  auto sealed = impl_->seal(as_bytes(payload));
  if (!sealed) return sealed.error();
  auto title_enc = impl_->seal_optional(title);
  if (!title_enc) return title_enc.error();
  auto memory_enc = impl_->seal_optional(memory_context);
  if (!memory_enc) return memory_enc.error();
  auto upstream_enc = impl_->seal_optional(upstream_thread);
  if (!upstream_enc) return upstream_enc.error();
  return impl_->locked([&](Connection& c) -> StoreResult<void> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    const std::string now = now_rfc3339();
    if (auto r = detail::insert_turn_with_first_event(c, detail::NewTurn::Running, turn_id, thread_id, now, message_id,
                                                      event_type, *sealed);
        !r)
      return r.error();
    if (*title_enc) {
      // The same IS NULL condition as set_thread_title_if_empty keeps an existing title. The count
      // is not checked, since keeping the old title is not an error.
      auto n = run_counted(c, "UPDATE threads SET title_enc = ?1 WHERE id = ?2 AND title_enc IS NULL",
                           [&](detail::Statement& st) {
                             // The double dereference reaches the sealed bytes inside the
                             // optional, which itself sits inside the result.
                             st.bind_blob(1, **title_enc);
                             st.bind_text(2, thread_id);
                           });
      if (!n) return n.error();
    }
    if (*memory_enc) {
      if (auto r = record_memory_context(c, thread_id, **memory_enc); !r) return r.error();
    }
    if (*upstream_enc) {
      if (auto r = record_upstream(c, thread_id, **upstream_enc); !r) return r.error();
    }
    return tx->commit();
  });
}

// The status text is stored as given and the change count is not checked, so a missing turn is a
// silent success.
StoreResult<void> SecureStore::set_turn_status(std::string_view turn_id, std::string_view status) const {
  return impl_->locked([&](Connection& c) -> StoreResult<void> {
    auto n = run_counted(c, "UPDATE turns SET status = ?1 WHERE id = ?2", [&](detail::Statement& st) {
      st.bind_text(1, status);
      st.bind_text(2, turn_id);
    });
    if (!n) return n.error();
    return {};
  });
}

StoreResult<void> SecureStore::set_turn_upstream_mapping(std::string_view turn_id, std::string_view upstream_thread_id,
                                                         std::string_view upstream_turn_id) const {
  // An empty argument is refused with RevertMismatch before anything is sealed or locked.
  if (turn_id.empty() || upstream_thread_id.empty() || upstream_turn_id.empty()) return StoreError::RevertMismatch;
  auto thread_enc = impl_->seal_text(upstream_thread_id);
  if (!thread_enc) return thread_enc.error();
  auto turn_enc = impl_->seal_text(upstream_turn_id);
  if (!turn_enc) return turn_enc.error();
  return impl_->locked([&](Connection& c) -> StoreResult<void> {
    // Recorded at most once: never overwrite what a revert may be matched on.
    auto n = run_counted(c,
                         "UPDATE turns SET upstream_thread_id_enc = ?1, upstream_id_enc = ?2 WHERE id = ?3 "
                         "AND upstream_thread_id_enc IS NULL AND upstream_id_enc IS NULL",
                         [&](detail::Statement& st) {
                           st.bind_blob(1, *thread_enc);
                           st.bind_blob(2, *turn_enc);
                           st.bind_text(3, turn_id);
                         });
    if (!n) return n.error();
    // No changed row means the turn is missing or already holds one of the two values. Either way
    // the answer is RevertMismatch, never a second write.
    if (*n != 1) return StoreError::RevertMismatch;
    return {};
  });
}

// Lists every turn of the thread with its upstream ids opened; turns without a mapping still
// appear, with empty values. Rows are ordered by created_at text, with id breaking ties between
// turns made in the same instant. A value that fails to open fails the whole list.
StoreResult<std::vector<UpstreamTurnMapping>> SecureStore::upstream_turn_mappings_for_thread(
    std::string_view thread_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<UpstreamTurnMapping>> {
    auto st = c.prepare(
        "SELECT id, upstream_thread_id_enc, upstream_id_enc FROM turns WHERE thread_id = ?1 "
        "ORDER BY created_at ASC, id ASC");
    if (!st) return st.error();
    st->bind_text(1, thread_id);
    std::vector<UpstreamTurnMapping> out;
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      auto upstream_thread = impl_->open_optional_text(*st, 1);
      if (!upstream_thread) return upstream_thread.error();
      auto upstream_turn = impl_->open_optional_text(*st, 2);
      if (!upstream_turn) return upstream_turn.error();
      out.push_back(UpstreamTurnMapping{st->text(0), std::move(*upstream_thread), std::move(*upstream_turn)});
    }
    return out;
  });
}

}  // namespace secure_store
