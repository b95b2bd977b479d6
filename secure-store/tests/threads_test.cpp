/*
 * Exercises the store's thread and turn records. It covers listing threads by latest activity
 * under a limit, titles, runtime ids and memory contexts, constraint failures, and deleting a
 * thread with everything tied to it. It also covers recording a turn's runtime ids once and
 * writing a turn with its first message in one step. Each test opens a fresh store in a temporary
 * folder and checks results through the store and through a separate raw SQLite connection, which
 * also plants fixture rows, damaged sealed values and failing triggers. Failures are checked as
 * StoreError values: Database for refused writes, Decrypt for values that cannot be unsealed,
 * RevertMismatch for refused runtime mappings.
 */
#include <gtest/gtest.h>

#include "store_impl.hpp"
#include "test_support.hpp"
#include "zark/hex.hpp"

using secure_store::SecureStore;
using secure_store::StoreError;
using store_test::RawDb;
using store_test::TempDir;

namespace {

class ThreadsTest : public ::testing::Test {
 protected:
  // A failed open ends the test here, before store_ is ever dereferenced.
  void SetUp() override {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
  }
  SecureStore& store() { return *store_; }
  // A fresh connection on each call, closed when the temporary is destroyed.
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }

  TempDir dir_;
  std::optional<SecureStore> store_;
};

// Collects ids in the order the list gave them, so order is compared in one assertion.
std::vector<std::string> ids_of(const std::vector<secure_store::ThreadRecord>& threads) {
  std::vector<std::string> out;
  for (const auto& t : threads) out.push_back(t.id);
  return out;
}

}  // namespace

TEST_F(ThreadsTest, ListIsOrderedByNewestActivity) {
  // t-new is inserted after t-old, so with no turns yet it is the newer and comes first; it has a
  // runtime id but no title.
  ASSERT_TRUE(store().insert_thread("t-old", "Old", std::nullopt).has_value());
  ASSERT_TRUE(store().insert_thread("t-new", std::nullopt, "rt-1").has_value());
  auto list = store().list_threads();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"t-new", "t-old"}));
  // Before any turn, a thread's latest activity is its own creation time.
  for (const auto& t : *list) EXPECT_EQ(t.updated_at, t.created_at);
  EXPECT_EQ((*list)[0].title, std::nullopt);
  EXPECT_EQ((*list)[1].title, "Old");

  // A turn in the older thread brings it to the front.
  ASSERT_TRUE(store().insert_turn("u1", "t-old", std::nullopt).has_value());
  list = store().list_threads();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"t-old", "t-new"}));
  // The thread's updated_at becomes its newest turn's created_at, which is later than the thread's
  // own.
  EXPECT_EQ((*list)[0].updated_at, raw().scalar("SELECT created_at FROM turns WHERE id = 'u1'"));
  EXPECT_GT((*list)[0].updated_at, (*list)[0].created_at);

  // A limit keeps the newest; one past the list, and the largest, keep all.
  ASSERT_TRUE(store().insert_thread("t-third", std::nullopt, std::nullopt).has_value());
  // A limit of 0 yields nothing, and 4294967295, the largest 32-bit value, caps nothing; t-third
  // is newest, then t-old through its turn, then t-new.
  const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> limits = {
      {0, {}},
      {1, {"t-third"}},
      {2, {"t-third", "t-old"}},
      {4, {"t-third", "t-old", "t-new"}},
      {4294967295u, {"t-third", "t-old", "t-new"}},
  };
  for (const auto& [limit, ids] : limits) {
    list = store().list_threads(limit);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(ids_of(*list), ids) << limit;
  }
}

TEST_F(ThreadsTest, TitlesAndRuntimeIds) {
  ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(*store().thread_exists("t"), true);
  EXPECT_EQ(*store().thread_exists("missing"), false);

  // No title and no row read the same.
  EXPECT_EQ(*store().thread_title("t"), std::nullopt);
  EXPECT_EQ(*store().thread_title("missing"), std::nullopt);

  // Only the first call sets a title; the second finds one already set and leaves it.
  EXPECT_EQ(*store().set_thread_title_if_empty("t", "first"), true);
  EXPECT_EQ(*store().set_thread_title_if_empty("t", "second"), false);
  EXPECT_EQ(*store().thread_title("t"), "first");
  // An empty title is stored as such and reads back as "", not as nullopt.
  EXPECT_EQ(*store().set_thread_title("t", ""), true);
  EXPECT_EQ(*store().thread_title("t"), "");
  // Both title setters report false for an unknown thread instead of failing.
  EXPECT_EQ(*store().set_thread_title("missing", "x"), false);
  EXPECT_EQ(*store().set_thread_title_if_empty("missing", "x"), false);

  EXPECT_EQ(*store().thread_upstream("t"), std::nullopt);
  ASSERT_TRUE(store().set_thread_upstream("t", "rt-9").has_value());
  EXPECT_EQ(*store().thread_upstream("t"), "rt-9");
  // An unknown id is not an error and writes nothing.
  ASSERT_TRUE(store().set_thread_upstream("missing", "rt-x").has_value());
  // Still one thread row: the unknown id was not created.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM threads"), "1");

  EXPECT_EQ(*store().thread_memory_context("t"), std::nullopt);
  ASSERT_TRUE(store().set_thread_memory_context("t", "ctx-1").has_value());
  ASSERT_TRUE(store().set_thread_memory_context("t", "ctx-2").has_value());
  EXPECT_EQ(*store().thread_memory_context("t"), "ctx-2");
  // Setting the context twice replaces it in one row rather than adding a second.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM thread_memory_contexts"), "1");
  // A context for a thread that does not exist is refused as Database, unlike the title and
  // runtime id setters.
  auto orphan = store().set_thread_memory_context("missing", "ctx");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), StoreError::Database);
}

TEST_F(ThreadsTest, ConstraintFailuresAreDatabase) {
  ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(store().insert_turn("u", "t", std::nullopt).has_value());
  // A repeated thread id, a repeated turn id and a turn in an unknown thread each fail as
  // Database.
  auto dup_thread = store().insert_thread("t", "again", std::nullopt);
  auto dup_turn = store().insert_turn("u", "t", std::nullopt);
  auto orphan_turn = store().insert_turn("u2", "missing", std::nullopt);
  // Pointers to the three results, so one loop checks them all.
  for (const auto* r : {&dup_thread, &dup_turn, &orphan_turn}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), StoreError::Database);
  }
  // A new turn starts as "running", and the refused duplicate did not change it.
  EXPECT_EQ(raw().scalar("SELECT status FROM turns WHERE id = 'u'"), "running");
  ASSERT_TRUE(store().set_turn_status("u", "completed").has_value());
  // A status for an unknown turn is not an error and changes nothing.
  ASSERT_TRUE(store().set_turn_status("missing", "failed").has_value());
  EXPECT_EQ(raw().scalar("SELECT status FROM turns WHERE id = 'u'"), "completed");
}

TEST_F(ThreadsTest, DeleteThreadRemovesEverythingOfItOnly) {
  for (const char* t : {"t", "keep"}) {
    ASSERT_TRUE(store().insert_thread(t, "title", "rt").has_value());
    ASSERT_TRUE(store().set_thread_memory_context(t, "ctx").has_value());
  }
  ASSERT_TRUE(store().insert_turn("u1", "t", std::nullopt).has_value());
  ASSERT_TRUE(store().insert_turn("u2", "t", "rturn").has_value());
  ASSERT_TRUE(store().insert_turn("k1", "keep", std::nullopt).has_value());
  // Each turn gets one event, so events holds three rows, one of them in "keep".
  for (const char* u : {"u1", "u2", "k1"}) ASSERT_TRUE(store().append_event(u, "m", "message.delta", "{}").has_value());
  {
    // The connection lives only in this block, so it is closed before the store deletes; foreign
    // keys are switched on for this connection's inserts alone.
    RawDb db = raw();
    ASSERT_EQ(db.exec(R"sql(
PRAGMA foreign_keys = ON;
INSERT INTO binary_outputs VALUES ('o1', 't', 'u1', 3, x'00', 'x');
INSERT INTO binary_output_chunks VALUES ('o1', 0, x'00');
INSERT INTO binary_output_receipts VALUES ('r1', 't', 'u2', 3, x'00', 'x');
INSERT INTO pending_reverts VALUES ('t', x'00');
INSERT INTO recovery_changes VALUES ('c1', 't', 'u1', 1, 'applied', 'x', x'00', 0);
INSERT INTO binary_outputs VALUES ('o2', 'keep', 'k1', 3, x'00', 'x');
)sql"),
              "");
  }
  auto deleted = store().delete_thread("t");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  RawDb db = raw();
  // These tables held rows of both threads, and only the row of "keep" is left in each.
  for (const char* table : {"threads", "turns", "events", "thread_memory_contexts", "binary_outputs"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db.scalar(std::string("SELECT COUNT(*) FROM ") + table), "1");
  }
  // These tables held rows of "t" only, so the delete empties them.
  for (const char* table :
       {"binary_output_chunks", "binary_output_receipts", "pending_reverts", "recovery_changes"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db.scalar(std::string("SELECT COUNT(*) FROM ") + table), "0");
  }
  // The thread that remains is the one not deleted.
  EXPECT_EQ(db.scalar("SELECT id FROM threads"), "keep");

  // Deleting the same id again succeeds but reports that nothing was deleted.
  deleted = store().delete_thread("t");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(*deleted);
}

TEST_F(ThreadsTest, RetainedRecoveryRecordBlocksTheWholeDelete) {
  ASSERT_TRUE(store().insert_thread("t", "title", std::nullopt).has_value());
  ASSERT_TRUE(store().insert_turn("u", "t", std::nullopt).has_value());
  ASSERT_TRUE(store().append_event("u", "m", "message.delta", "{}").has_value());
  // A recovery_changes row with status 'saved' and last value 1, where the deletable row in the
  // previous test had 'applied' and 0.
  ASSERT_EQ(raw().exec("INSERT INTO recovery_changes VALUES ('c', 't', 'u', 1, 'saved', 'x', x'00', 1)"), "");
  auto deleted = store().delete_thread("t");
  // The delete fails as Database and is undone as a whole: thread, turn, event and record all
  // remain.
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), StoreError::Database);
  RawDb db = raw();
  for (const char* table : {"threads", "turns", "events", "recovery_changes"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db.scalar(std::string("SELECT COUNT(*) FROM ") + table), "1");
  }
  // The store is still usable afterwards.
  EXPECT_TRUE(store().append_event("u", "m2", "message.delta", "{}").has_value());
}

TEST_F(ThreadsTest, TurnRuntimeIdsAreRecordedOnce) {
  ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(store().insert_turn("plain", "t", std::nullopt).has_value());
  ASSERT_TRUE(store().insert_turn("born-mapped", "t", "rturn-0").has_value());
  struct Case {
    const char* name;
    const char* turn;
    const char* upstream_thread;
    const char* upstream_turn;
    bool ok;
  };
  // Cases run in order and share turns: "first record" must come before "second record", which is
  // refused because "plain" is already mapped. Every refusal, empty ids and an unknown turn
  // included, is RevertMismatch.
  const Case cases[] = {
      {"empty runtime turn id", "plain", "rt", "", false},
      {"empty runtime thread id", "plain", "", "rturn", false},
      {"empty turn id", "", "rt", "rturn", false},
      {"unknown turn", "missing", "rt", "rturn", false},
      {"first record", "plain", "rt", "rturn-1", true},
      {"second record", "plain", "rt-other", "rturn-2", false},
      {"turn created with a runtime id", "born-mapped", "rt", "rturn-3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store().set_turn_upstream_mapping(c.turn, c.upstream_thread, c.upstream_turn);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), StoreError::RevertMismatch);
    }
  }
  // Only the two turns with a runtime turn id are listed. "born-mapped" got its id from
  // insert_turn, which records no runtime thread, hence nullopt.
  auto mappings = store().upstream_turn_mappings_for_thread("t");
  ASSERT_TRUE(mappings.has_value());
  ASSERT_EQ(mappings->size(), 2u);
  for (const auto& m : *mappings) {
    if (m.turn_id == "plain") {
      EXPECT_EQ(m.upstream_thread_id, "rt");
      EXPECT_EQ(m.upstream_turn_id, "rturn-1");
    } else {
      EXPECT_EQ(m.turn_id, "born-mapped");
      EXPECT_EQ(m.upstream_thread_id, std::nullopt);
      EXPECT_EQ(m.upstream_turn_id, "rturn-0");
    }
  }
}

TEST_F(ThreadsTest, MappingsComeInCreationOrderThenTurnId) {
  ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  for (const char* u : {"c", "a", "b", "z"}) ASSERT_TRUE(store().insert_turn(u, "t", std::nullopt).has_value());
  // c, a and b are given one shared created_at, and z an earlier one.
  ASSERT_EQ(raw().exec("UPDATE turns SET created_at = '2024-01-01T00:00:00Z' WHERE id IN ('c', 'a', 'b');"
                       "UPDATE turns SET created_at = '2023-12-31T00:00:00Z' WHERE id = 'z'"),
            "");
  auto mappings = store().upstream_turn_mappings_for_thread("t");
  ASSERT_TRUE(mappings.has_value());
  std::vector<std::string> order;
  for (const auto& m : *mappings) order.push_back(m.turn_id);
  // Earliest creation comes first, and the tie among c, a and b is broken by turn id, not by
  // insertion order.
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "b", "c"}));
}

TEST_F(ThreadsTest, AValueThatFailsToOpenFailsTheWholeCall) {
  ASSERT_TRUE(store().insert_thread("good", "fine", std::nullopt).has_value());
  ASSERT_TRUE(store().insert_thread("bad", "broken", "rt").has_value());
  ASSERT_TRUE(store().insert_turn("u", "bad", "rturn").has_value());
  // Twelve bytes: a nonce with nothing after it.
  ASSERT_EQ(raw().exec("UPDATE threads SET title_enc = x'000102030405060708090a0b' WHERE id = 'bad';"
                       "UPDATE threads SET upstream_id_enc = substr(upstream_id_enc, 1, length(upstream_id_enc) - 1) "
                       "WHERE id = 'bad';"
                       "UPDATE turns SET upstream_id_enc = upstream_id_enc || x'00'"),
            "");
  // Three values are damaged here: bad's title becomes a bare nonce, its runtime id loses its last
  // byte, and its turn's runtime id gains a trailing byte.
  auto list = store().list_threads();
  // One bad thread fails the whole list as Decrypt, though "good" alone reads fine.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), StoreError::Decrypt);
  EXPECT_EQ(store().thread_title("bad").error(), StoreError::Decrypt);
  EXPECT_EQ(store().thread_upstream("bad").error(), StoreError::Decrypt);
  EXPECT_EQ(store().upstream_turn_mappings_for_thread("bad").error(), StoreError::Decrypt);
  // Reads of the undamaged thread still succeed.
  EXPECT_EQ(*store().thread_title("good"), "fine");

  // A sealed title that is not UTF-8 is refused as well.
  auto* impl = secure_store::detail::StoreAccess::impl(store());
  // Seals bytes that are not valid UTF-8 under the store's own key, so they unseal and only the
  // text check can reject them.
  auto sealed = impl->seal(secure_store::as_bytes("\xff\xfe"));
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(raw().exec("UPDATE threads SET title_enc = x'" + zark::to_hex(*sealed) + "' WHERE id = 'good'"), "");
  EXPECT_EQ(store().thread_title("good").error(), StoreError::Decrypt);
}

// A turn, its opening message and the chat's first title are stored together
// or not at all: a failure at any of the three writes keeps none of them.
TEST_F(ThreadsTest, ATurnIsStoredWithItsMessageOrNotAtAll) {
  ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  // The last argument becomes the thread's title, since the thread has none yet.
  ASSERT_TRUE(
      store().insert_turn_with_message("u1", "t", "m1", "journal.user_message", R"({"text":"hello"})", "hello"));
  EXPECT_EQ(raw().scalar("SELECT status FROM turns WHERE id = 'u1'"), "running");
  auto events = store().events_for_turn("u1");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  // The message is the turn's first event, sequence 1.
  EXPECT_EQ((*events)[0].sequence, 1);
  EXPECT_EQ((*events)[0].message_id, "m1");
  EXPECT_EQ((*events)[0].payload, R"({"text":"hello"})");
  EXPECT_EQ(*store().thread_title("t"), "hello");
  // A later turn keeps the title the chat has; one without a title too.
  ASSERT_TRUE(store().insert_turn_with_message("u2", "t", "m2", "journal.user_message", "{}", "other"));
  ASSERT_TRUE(store().insert_turn_with_message("u3", "t", "m3", "journal.user_message", "{}", std::nullopt));
  EXPECT_EQ(*store().thread_title("t"), "hello");
  // The next append of the turn follows its message.
  EXPECT_EQ(*store().append_event("u3", "m4", "turn.started", "{}"), 2);

  ASSERT_TRUE(store().insert_thread("blank", std::nullopt, std::nullopt).has_value());
  // Each trigger aborts exactly one of the three writes; in every case the turn, its event and the
  // title are all absent afterwards.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"the message", "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"the title", "CREATE TRIGGER refuse BEFORE UPDATE ON threads BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"the turn", "CREATE TRIGGER refuse BEFORE INSERT ON turns BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const auto& [step, trigger] : failing) {
    SCOPED_TRACE(step);
    ASSERT_EQ(raw().exec(trigger), "");
    auto r = store().insert_turn_with_message("u9", "blank", "m9", "journal.user_message", "{}", "A title");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::Database);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM turns WHERE id = 'u9'"), "0");
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM events WHERE turn_id = 'u9'"), "0");
    EXPECT_EQ(raw().scalar("SELECT title_enc IS NULL FROM threads WHERE id = 'blank'"), "1");
    // Dropping the trigger leaves only the next case's trigger in force, so the same ids can be
    // tried again.
    ASSERT_EQ(raw().exec("DROP TRIGGER refuse"), "");
  }
  // A chat that is not there has no turn.
  auto r = store().insert_turn_with_message("u9", "missing", "m9", "journal.user_message", "{}", std::nullopt);
  ASSERT_FALSE(r.has_value());
  // The call fails and no turn row is written.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM turns WHERE id = 'u9'"), "0");
}
