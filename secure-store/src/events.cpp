// The event journal: appends that number the events of a turn, and the
// readers and replay pages over them.
#include <algorithm>
#include <limits>

#include "store_impl.hpp"

namespace secure_store {

namespace {

using detail::Connection;
using detail::Statement;

// Columns: turn_id, sequence, message_id, type, payload_enc, created_at.
StoreResult<EventRecord> read_event(const SecureStore::Impl& impl, const Statement& st) {
  auto payload = detail::open_string(impl.key, st.blob(4));
  if (!payload) return payload.error();
  return EventRecord{st.text(0), st.int64(1), st.text(2), st.text(3), std::move(*payload), st.text(5)};
}

StoreResult<std::vector<EventRecord>> read_all_events(const SecureStore::Impl& impl, Statement& st) {
  std::vector<EventRecord> out;
  for (;;) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto event = read_event(impl, st);
    if (!event) return event.error();
    out.push_back(std::move(*event));
  }
}

// Turn by turn: the turn id breaks ties between turns made in the same
// instant, so the events of two turns never interleave.
constexpr std::string_view kThreadOrder = "ORDER BY turns.created_at ASC, turns.id ASC, events.sequence ASC";

}  // namespace

namespace detail {

bool turn_finished(std::string_view status) {
  return status == "completed" || status == "cancelled" || status == "failed" || status == "interrupted";
}

StoreResult<ThreadWalk> ThreadWalk::prepare(Connection& c) {
  auto turns = c.prepare(
      "SELECT rowid, id, status, created_at FROM turns WHERE thread_id = ?1\n"
      "ORDER BY created_at ASC, rowid ASC");
  if (!turns) return turns.error();
  auto events = c.prepare(
      "SELECT turns.rowid, events.type, events.payload_enc\n"
      "FROM turns JOIN events ON events.turn_id = turns.id\n"
      "WHERE turns.thread_id = ?1\n"
      "ORDER BY turns.created_at ASC, turns.rowid ASC, events.sequence ASC");
  if (!events) return events.error();
  auto message_id = c.prepare("SELECT message_id FROM events WHERE turn_id = ?1 ORDER BY sequence ASC LIMIT 1 OFFSET ?2");
  if (!message_id) return message_id.error();
  auto sorted = c.prepare(
      "SELECT events.turn_id, turns.status, events.sequence, events.message_id, events.type, events.payload_enc\n"
      "FROM events JOIN turns ON turns.id = events.turn_id\n"
      "WHERE turns.thread_id = ?1\n" +
      std::string(kThreadOrder));
  if (!sorted) return sorted.error();
  return ThreadWalk(std::move(*turns), std::move(*events), std::move(*message_id), std::move(*sorted));
}

StoreResult<void> ThreadWalk::to_turn(std::int64_t turn_row) {
  for (;;) {
    auto next = turns_.step();
    if (!next) return next.error();
    // Both statements read one state of the journal: every turn that has
    // events is among the thread's turns.
    if (!*next) return StoreError::Database;
    if (turns_.int64(0) == turn_row) return {};
  }
}

StoreResult<std::string> ThreadWalk::message_id() {
  if (by_sort_) return sorted_.text(3);
  // Read while the walk's statements are open, in their transaction.
  message_id_.reset();
  message_id_.bind_text(1, turn_id_);
  message_id_.bind_int64(2, place_);
  auto row = message_id_.step();
  if (!row) return row.error();
  if (!*row) return StoreError::Database;
  std::string id = message_id_.text(0);
  message_id_.reset();
  return id;
}

StoreResult<ThreadEvents> thread_events(const SecureStore::Impl& impl, Connection& c, std::string_view thread_id) {
  // The status comes with each event, so one statement reads the thread.
  auto st = c.prepare(
      "SELECT events.turn_id, events.sequence, events.message_id, events.type, events.payload_enc, "
      "events.created_at, turns.status\n"
      "FROM events JOIN turns ON turns.id = events.turn_id\n"
      "WHERE turns.thread_id = ?1\n" +
      std::string(kThreadOrder));
  if (!st) return st.error();
  st->bind_text(1, thread_id);
  ThreadEvents out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto event = read_event(impl, *st);
    if (!event) return event.error();
    out.events.push_back(std::move(*event));
    out.turn_finished.push_back(turn_finished(st->text_view(6)));
  }
}

}  // namespace detail

StoreResult<std::int64_t> SecureStore::append_event(std::string_view turn_id, std::string_view message_id,
                                                    std::string_view event_type, std::string_view payload) const {
  auto sealed = impl_->seal(as_bytes(payload));
  if (!sealed) return sealed.error();
  return impl_->locked([&](Connection& c) -> StoreResult<std::int64_t> {
    // The read of the next number and the insert commit together, so a
    // failed append gives no number away and two appends never share one.
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    auto next = c.prepare("SELECT COALESCE(MAX(sequence), 0) + 1 FROM events WHERE turn_id = ?1");
    if (!next) return next.error();
    next->bind_text(1, turn_id);
    auto sequence = next->single_int64();
    if (!sequence) return sequence.error();
    const std::string now = now_rfc3339();
    auto insert = c.prepare(
        "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return insert.error();
    insert->bind_text(1, turn_id);
    insert->bind_int64(2, *sequence);
    insert->bind_text(3, message_id);
    insert->bind_text(4, event_type);
    insert->bind_blob(5, *sealed);
    insert->bind_text(6, now);
    if (auto r = insert->run(); !r) return r.error();
    if (auto r = tx->commit(); !r) return r.error();
    return *sequence;
  });
}

StoreResult<std::vector<EventRecord>> SecureStore::events_for_turn(std::string_view turn_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<EventRecord>> {
    auto st = c.prepare(
        "SELECT turn_id, sequence, message_id, type, payload_enc, created_at\n"
        "FROM events WHERE turn_id = ?1 ORDER BY sequence ASC");
    if (!st) return st.error();
    st->bind_text(1, turn_id);
    return read_all_events(*impl_, *st);
  });
}

StoreResult<std::vector<EventRecord>> SecureStore::events_for_thread(std::string_view thread_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<EventRecord>> {
    auto st = c.prepare(
        "SELECT events.turn_id, events.sequence, events.message_id, events.type, events.payload_enc, "
        "events.created_at\n"
        "FROM events JOIN turns ON turns.id = events.turn_id\n"
        "WHERE turns.thread_id = ?1\n" +
        std::string(kThreadOrder));
    if (!st) return st.error();
    st->bind_text(1, thread_id);
    return read_all_events(*impl_, *st);
  });
}

StoreResult<EventReplayPage> SecureStore::event_replay_page(std::string_view thread_id, std::string_view turn_id,
                                                            std::uint64_t after_sequence,
                                                            std::optional<std::uint64_t> through_sequence,
                                                            std::size_t limit) const {
  return impl_->locked([&](Connection& c) -> StoreResult<EventReplayPage> {
    {
      auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND thread_id = ?2)");
      if (!st) return st.error();
      st->bind_text(1, turn_id);
      st->bind_text(2, thread_id);
      auto exists = st->single_int64();
      if (!exists) return exists.error();
      if (*exists == 0) return StoreError::NotFound;
    }
    limit = std::max<std::size_t>(limit, 1);

    std::int64_t highest = 0;
    {
      auto st = c.prepare("SELECT COALESCE(MAX(sequence), 0) FROM events WHERE turn_id = ?1");
      if (!st) return st.error();
      st->bind_text(1, turn_id);
      auto h = st->single_int64();
      if (!h) return h.error();
      if (*h < 0) return StoreError::Database;
      highest = *h;
    }
    std::uint64_t bound = static_cast<std::uint64_t>(highest);
    if (through_sequence) bound = std::min(bound, *through_sequence);

    EventReplayPage page;
    page.high_water_sequence = bound;
    page.next_sequence = bound;
    // Nothing lies after a cursor at or past the bound. This also keeps
    // cursors of 2^63 and more from being bound as negative numbers, which
    // would start the page again from the first event.
    if (after_sequence >= bound) return page;

    // One row beyond the page tells whether more remain; the bound is below
    // 2^63, so capping the count there loses nothing.
    constexpr auto kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t fetch = std::min<std::uint64_t>(limit, kMaxRows - 1) + 1;
    auto st = c.prepare(
        "SELECT turn_id, sequence, message_id, type, payload_enc, created_at\n"
        "FROM events WHERE turn_id = ?1 AND sequence > ?2 AND sequence <= ?3\n"
        "ORDER BY sequence ASC LIMIT ?4");
    if (!st) return st.error();
    st->bind_text(1, turn_id);
    st->bind_int64(2, static_cast<std::int64_t>(after_sequence));
    st->bind_int64(3, static_cast<std::int64_t>(bound));
    st->bind_int64(4, static_cast<std::int64_t>(fetch));
    // Room for the rows that can exist, not for whatever limit was asked.
    page.events.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({fetch, bound - after_sequence, 256})));
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      if (st->int64(1) < 0) return StoreError::Database;
      auto event = read_event(*impl_, *st);
      if (!event) return event.error();
      page.events.push_back(std::move(*event));
    }
    if (page.events.size() > limit) {
      page.events.resize(limit);
      page.has_more = true;
      page.next_sequence = static_cast<std::uint64_t>(page.events.back().sequence);
    }
    return page;
  });
}

}  // namespace secure_store
