// Review evidence of one finished task: the turn's user request and final
// answers, given whole and within fixed bounds or not at all.
#include "store_impl.hpp"
#include "zark/json.hpp"

namespace secure_store {

namespace {

using detail::Connection;

// At most 32 messages, at most 65536 bytes of sealed payload across them (nonce and tag included),
// and at most 32768 bytes of opened text across them. check_size tests the first two on the stored
// rows; the loop in task_evidence tests the text bound as each message is opened.
constexpr std::int64_t kMaxMessages = 32;
constexpr std::int64_t kMaxSealedBytes = 65536;
constexpr std::size_t kMaxTextBytes = 32768;

// The turn belongs to the thread, is stored as completed, was started and
// completed by the runtime, and never failed.
StoreResult<void> check_eligible(Connection& c, std::string_view thread_id, std::string_view turn_id) {
  {
    // A turn that is missing, belongs to another thread, or has any status but exactly "completed"
    // gives NotFound. The block lets this statement go before the second `st` is declared.
    auto st = c.prepare("SELECT status FROM turns WHERE id=?1 AND thread_id=?2");
    if (!st) return st.error();
    st->bind_text(1, turn_id);
    st->bind_text(2, thread_id);
    auto row = st->step();
    if (!row) return row.error();
    if (!*row || st->text(0) != "completed") return StoreError::NotFound;
  }
  // The three flags require a started event and a completed event, and no failed event at all. A
  // SELECT with no FROM yields one row, so no row is taken as Database.
  auto st = c.prepare(
      "SELECT EXISTS(SELECT 1 FROM events WHERE turn_id=?1 AND type='turn.started'),\n"
      "             EXISTS(SELECT 1 FROM events WHERE turn_id=?1 AND type='turn.completed'),\n"
      "             EXISTS(SELECT 1 FROM events WHERE turn_id=?1 AND type='turn.failed')");
  if (!st) return st.error();
  st->bind_text(1, turn_id);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return StoreError::Database;
  if (st->int64(0) == 0 || st->int64(1) == 0 || st->int64(2) != 0) return StoreError::NotFound;
  return {};
}

// Counted from the stored rows, so that nothing is loaded or opened for a
// turn past the bounds.
StoreResult<void> check_size(Connection& c, std::string_view turn_id) {
  auto st = c.prepare(
      "SELECT COUNT(*), COALESCE(SUM(length(payload_enc)),0) FROM events WHERE turn_id=?1 AND type IN "
      "('journal.user_message','message.completed')");
  if (!st) return st.error();
  st->bind_text(1, turn_id);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return StoreError::Database;
  const std::int64_t count = st->int64(0);
  const std::int64_t sealed_bytes = st->int64(1);
  // A turn with no messages fails here as EvidenceTooLarge, before the loop's user-and-assistant
  // rule could give NotFound. For example, 33 messages, or 2 messages whose payloads sum to 70000
  // bytes, both fail here without anything being opened.
  if (count < 1 || count > kMaxMessages || sealed_bytes > kMaxSealedBytes) return StoreError::EvidenceTooLarge;
  return {};
}

}  // namespace

StoreResult<std::vector<JournalMessage>> SecureStore::task_evidence(std::string_view thread_id,
                                                                     std::string_view turn_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<JournalMessage>> {
    if (auto r = check_eligible(c, thread_id, turn_id); !r) return r.error();
    if (auto r = check_size(c, turn_id); !r) return r.error();

    auto st = c.prepare(
        "SELECT message_id,type,payload_enc,created_at FROM events WHERE turn_id=?1 AND type IN "
        "('journal.user_message','message.completed') ORDER BY sequence");
    if (!st) return st.error();
    st->bind_text(1, turn_id);
    std::vector<JournalMessage> out;
    std::size_t text_bytes = 0;
    bool has_user = false;
    bool has_assistant = false;
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      // A payload that fails to open returns the error open_string gives. One that opens but is
      // not JSON gives Decrypt.
      auto opened = detail::open_string(impl_->key, st->blob(2));
      if (!opened) return opened.error();
      auto doc = zark::json::parse(*opened);
      if (!doc) return StoreError::Decrypt;
      // A plan-only exchange is not a task.
      if (const auto* plan = doc->find("planOnly");
          plan != nullptr && plan->kind == zark::json::Kind::Bool && plan->boolean())
        return StoreError::NotFound;
      const auto* text = doc->find("text");
      if (text == nullptr || !text->is_string()) return StoreError::NotFound;
      // A running total over the messages read so far. Three texts of 12000 bytes reach 36000 at
      // the third, which fails the request and discards the two already built.
      text_bytes += text->text().size();
      if (text_bytes > kMaxTextBytes) return StoreError::EvidenceTooLarge;

      // The query selects only these two types, so any row that is not a user message is a
      // "message.completed" and is given the assistant role.
      const bool user = st->text(1) == "journal.user_message";
      (user ? has_user : has_assistant) = true;
      out.push_back(JournalMessage{st->text(0), user ? "user" : "assistant", std::string(text->text()), st->text(3), std::nullopt,
                                   std::string(turn_id), false, false});
    }
    // Evidence needs both a request and an answer. A turn with messages of only one role is
    // NotFound.
    if (!has_user || !has_assistant) return StoreError::NotFound;
    return out;
  });
}

}  // namespace secure_store
