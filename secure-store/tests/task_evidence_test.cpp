/*
 * Checks what task_evidence returns for a turn of a thread: the user's requests and final
 * assistant answers of a completed turn, in journal order, or else an error. Each test builds
 * turns through add_turn, which inserts the turn, appends its events with numbered message ids and
 * then sets its status. Results are read back through the store, and stored rows through a second
 * raw SQLite connection. The cases pin down which turns qualify, that evidence must belong to the
 * named thread, and the limits on message count, sealed size and text bytes, where count and size
 * fail before any payload is opened.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store_impl.hpp"
#include "test_support.hpp"

using secure_store::JournalMessage;
using secure_store::SecureStore;
using secure_store::StoreError;
using store_test::RawDb;
using store_test::TempDir;

namespace {

// Wraps text as a JSON object with one "text" string, the shape the store takes message text from.
std::string text_payload(std::string_view text) { return nlohmann::json{{"text", text}}.dump(); }

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// One journal event to append: its type and its plaintext JSON payload.
struct Ev {
  std::string type;
  std::string payload;
};

const Ev kStarted{"turn.started", "{}"};
const Ev kCompleted{"turn.completed", "{}"};
Ev user(std::string_view text) { return {"journal.user_message", text_payload(text)}; }
Ev answer(std::string_view text) { return {"message.completed", text_payload(text)}; }

class TaskEvidenceTest : public ::testing::Test {
 protected:
  // Two threads are made so that a turn of "t" can also be asked for under "other"; a failed open
  // ends the test before store_ is used.
  void SetUp() override {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
    ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(store().insert_thread("other", std::nullopt, std::nullopt).has_value());
  }
  SecureStore& store() { return *store_; }
  // Each call opens a new connection on the journal file, closed again when the temporary is
  // destroyed.
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }

  // Message ids are "<turn>-<n>", n counted from 1.
  void add_turn(const std::string& turn, const std::string& status, const std::vector<Ev>& events) {
    ASSERT_TRUE(store().insert_turn(turn, "t", std::nullopt).has_value());
    int n = 0;
    for (const auto& e : events)
      ASSERT_TRUE(store().append_event(turn, turn + "-" + std::to_string(++n), e.type, e.payload).has_value());
    // The status is set only after every event is appended, so the turn's events are all written
    // before it carries the status under test.
    ASSERT_TRUE(store().set_turn_status(turn, status).has_value());
  }
  // A sealed payload that cannot be opened.
  void corrupt(const std::string& message_id) {
    // Replaces one event's sealed bytes with 64 zero bytes, so the row still holds a payload of
    // that size but it cannot be unsealed.
    ASSERT_EQ(raw().exec("UPDATE events SET payload_enc = zeroblob(64) WHERE message_id = '" + message_id + "'"), "");
  }
  void expect_error(const std::string& thread, const std::string& turn, StoreError want) {
    auto r = store().task_evidence(thread, turn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), want);
  }

  TempDir dir_;
  std::optional<SecureStore> store_;
};

}  // namespace

TEST_F(TaskEvidenceTest, UserRequestAndFinalAnswersInJournalOrder) {
  // Events get ids a-1 to a-9 in list order; only the user message a-2 and the two
  // message.completed answers a-6 and a-8 come back, while the delta, the question events and the
  // activity are left out.
  add_turn("a", "completed",
           {kStarted, user("fix it"), {"message.delta", text_payload("fi")},
            {"task.question.requested", R"({"text":"sure?","requestId":"r"})"},
            {"task.question.submitted", R"({"text":"yes"})"}, answer("fixed"), {"task.activity", "{}"}, answer("also"),
            kCompleted});
  auto r = store().task_evidence("t", "a");
  ASSERT_TRUE(r.has_value());
  const std::string at2 = raw().scalar("SELECT created_at FROM events WHERE message_id = 'a-2'");
  ASSERT_EQ(r->size(), 3u);
  // The whole first record is compared, with created_at read from the stored row.
  EXPECT_EQ((*r)[0], (JournalMessage{"a-2", "user", "fix it", at2, std::nullopt, "a", false, false}));
  EXPECT_EQ((*r)[1].id, "a-6");
  EXPECT_EQ((*r)[1].role, "assistant");
  EXPECT_EQ((*r)[1].text, "fixed");
  EXPECT_EQ((*r)[2].id, "a-8");
  // Nothing is written.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM events"), "9");
}

TEST_F(TaskEvidenceTest, TurnsThatDoNotQualify) {
  // Each case is a turn that differs from a qualifying one in a single way, with the error
  // task_evidence must give. The status is matched with its exact case, a turn.failed after
  // turn.completed still disqualifies, and an answer whose payload is not JSON is reported as
  // Decrypt rather than NotFound.
  const struct {
    const char* name;
    const char* status;
    std::vector<Ev> events;
    StoreError want;
  } cases[] = {
      {"still running", "running", {kStarted, user("u"), answer("a"), kCompleted}, StoreError::NotFound},
      {"status in another case", "Completed", {kStarted, user("u"), answer("a"), kCompleted}, StoreError::NotFound},
      {"never started", "completed", {user("u"), answer("a"), kCompleted}, StoreError::NotFound},
      {"never completed", "completed", {kStarted, user("u"), answer("a")}, StoreError::NotFound},
      {"also failed", "completed", {kStarted, user("u"), answer("a"), kCompleted, {"turn.failed", "{}"}},
       StoreError::NotFound},
      {"no final answer", "completed", {kStarted, user("u"), kCompleted}, StoreError::NotFound},
      {"no user message", "completed", {kStarted, answer("a"), kCompleted}, StoreError::NotFound},
      {"no message at all", "completed", {kStarted, kCompleted}, StoreError::EvidenceTooLarge},
      {"plan only", "completed",
       {kStarted, {"journal.user_message", R"({"text":"u","planOnly":true})"}, answer("a"), kCompleted},
       StoreError::NotFound},
      {"answer without a text string", "completed",
       {kStarted, user("u"), {"message.completed", R"({"text":7})"}, kCompleted}, StoreError::NotFound},
      {"message that is JSON but no object", "completed",
       {kStarted, user("u"), {"message.completed", R"("a")"}, kCompleted}, StoreError::NotFound},
      {"payload not JSON", "completed", {kStarted, user("u"), {"message.completed", "a"}, kCompleted},
       StoreError::Decrypt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own turn id x1, x2 and so on, all in thread "t", since a turn id can be
    // inserted only once.
    const std::string turn = "x" + std::to_string(++n);
    add_turn(turn, c.status, c.events);
    expect_error("t", turn, c.want);
  }
}

TEST_F(TaskEvidenceTest, PlanOnlyFalseOrAbsentIsFine) {
  // Only a JSON true in planOnly excludes a message: false and the string "true" both count, so
  // the turn yields two user messages and one answer, 3 in all.
  add_turn("a", "completed",
           {kStarted, {"journal.user_message", R"({"text":"u","planOnly":false})"},
            {"journal.user_message", R"({"text":"v","planOnly":"true"})"}, answer("a"), kCompleted});
  auto r = store().task_evidence("t", "a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
}

TEST_F(TaskEvidenceTest, TurnMustBelongToTheThread) {
  add_turn("a", "completed", {kStarted, user("u"), answer("a"), kCompleted});
  // The turn exists, but under "t", so asking for it under "other" is NotFound just as an unknown
  // turn id is.
  expect_error("other", "a", StoreError::NotFound);
  expect_error("t", "missing", StoreError::NotFound);
  EXPECT_TRUE(store().task_evidence("t", "a").has_value());
}

TEST_F(TaskEvidenceTest, ImportedMessageIsNoTask) {
  // The message is imported under turn "imp" with no turn.started or turn.completed around it, so
  // that turn does not qualify.
  auto imported = store().import_journal_message("t", "imp", "m", "journal.user_message", text_payload("u"), "");
  ASSERT_TRUE(imported.has_value());
  ASSERT_TRUE(*imported);
  expect_error("t", "imp", StoreError::NotFound);
}

TEST_F(TaskEvidenceTest, UnreadablePayloadIsDecrypt) {
  add_turn("a", "completed", {kStarted, user("u"), answer("a"), kCompleted});
  // a-3 is the answer; its payload cannot be opened, and that fails the whole call as Decrypt.
  corrupt("a-3");
  expect_error("t", "a", StoreError::Decrypt);
}

TEST_F(TaskEvidenceTest, CountIsBoundedBeforeAnythingIsOpened) {
  std::vector<Ev> events{kStarted, user("u")};
  // The user message plus 31 answers makes 32 messages, which is accepted.
  for (int i = 0; i < 31; ++i) events.push_back(answer("a"));
  events.push_back(kCompleted);
  add_turn("ok", "completed", events);
  auto r = store().task_evidence("t", "ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 32u);

  // Inserting before turn.completed makes 33 messages. big-5 is an answer whose payload is
  // corrupted, yet the error is EvidenceTooLarge and not Decrypt, so the count is checked before
  // any payload is unsealed.
  events.insert(events.end() - 1, answer("one too many"));
  add_turn("big", "completed", events);
  corrupt("big-5");
  expect_error("t", "big", StoreError::EvidenceTooLarge);
}

TEST_F(TaskEvidenceTest, SealedSizeIsBoundedBeforeAnythingIsOpened) {
  // Two payloads that seal to exactly 32768 bytes each.
  const std::string head = R"({"text":"u","pad":")";
  // The 2 covers the closing quote and brace, so the plaintext is 32768 - kSealOverhead bytes long
  // and seals to exactly 32768.
  const std::size_t pad = 32768 - secure_store::kSealOverhead - head.size() - 2;
  const std::string payload = head + repeat("p", pad) + "\"}";
  add_turn("ok", "completed",
           {kStarted, {"journal.user_message", payload}, {"message.completed", payload}, kCompleted});
  ASSERT_EQ(raw().scalar("SELECT SUM(length(payload_enc)) FROM events WHERE turn_id = 'ok' AND type != 'turn.started' "
                         "AND type != 'turn.completed'"),
            "65536");
  EXPECT_TRUE(store().task_evidence("t", "ok").has_value());

  // One byte more, in a row that could not be opened either.
  add_turn("big", "completed",
           {kStarted, {"journal.user_message", payload}, {"message.completed", payload}, kCompleted});
  // big-2, the user message, becomes 32769 zero bytes, making the sum 65537; the result is
  // EvidenceTooLarge and not Decrypt, though that row cannot be opened.
  ASSERT_EQ(raw().exec("UPDATE events SET payload_enc = zeroblob(32769) WHERE message_id = 'big-2'"), "");
  expect_error("t", "big", StoreError::EvidenceTooLarge);
}

TEST_F(TaskEvidenceTest, TextIsBoundedInBytes) {
  // 16384 bytes of two-byte characters and 16384 ASCII bytes: 32768 in all.
  const std::string wide = repeat("\xC3\xA9", 8192);
  add_turn("ok", "completed", {kStarted, user(wide), answer(repeat("y", 16384)), kCompleted});
  auto r = store().task_evidence("t", "ok");
  ASSERT_TRUE(r.has_value());
  // 16384 + 16384 = 32768 bytes of text is still accepted.
  EXPECT_EQ((*r)[0].text.size() + (*r)[1].text.size(), 32768u);

  // One more ASCII byte makes 32769, which is refused.
  add_turn("big", "completed", {kStarted, user(wide), answer(repeat("y", 16385)), kCompleted});
  expect_error("t", "big", StoreError::EvidenceTooLarge);
}
