/*
 * Tests the store's pending-revert intent. The intent is a per-thread record, sealed with the
 * store key in pending_reverts, that names a user message, its local turn, the runtime ids and a
 * generation. begin_pending_revert checks every id and the journal, and refuses a second intent
 * for the thread. clear_pending_revert and commit_pending_revert both need the stored generation.
 * The commit cuts the thread's turns from the message's turn onward and rolls back as a whole on
 * failure. A second fixture builds a runtime state database on disk and checks when
 * authoritative_runtime_rollout_path returns a rollout file, nothing, or a Database error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "pending_revert.hpp"
#include "store_impl.hpp"
#include "test_support.hpp"
#include "zark/hex.hpp"

using secure_store::PendingRevert;
using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::StoreResult;
using store_test::RawDb;
using store_test::TempDir;
namespace detail = secure_store::detail;
namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Gives each test a fresh store in its own temporary data directory. dir_ is declared before
// store_, so the directory exists before the store opens and outlives it on destruction.
class PendingRevertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    // The store comes from a factory result, so it is held in an optional and emplaced once the
    // open has succeeded.
    store_.emplace(std::move(*s));
  }
  SecureStore& store() { return *store_; }
  // Each call opens journal.sqlite directly, past the store API, so tests can read raw rows and
  // plant timestamps, triggers or blobs.
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }

  // A turn with its runtime ids and, when `message_id` is given, a user
  // message between two other events.
  void add_turn(const std::string& thread, const std::string& turn, const std::string& created_at,
                const std::optional<std::string>& message_id,
                std::optional<std::pair<std::string, std::string>> upstream) {
    // The turn starts without a runtime mapping; the mapping is added only when `upstream` is
    // given, which is how the "bare" turn of later tests is built.
    ASSERT_TRUE(store().insert_turn(turn, thread, std::nullopt).has_value());
    if (upstream) {
      ASSERT_TRUE(store().set_turn_upstream_mapping(turn, upstream->first, upstream->second).has_value());
    }
    // Events are appended in this order, so a user message always sits between the start and done
    // events; the commit test expects exactly this sequence order for the turns that survive.
    ASSERT_TRUE(store().append_event(turn, turn + "-start", "turn.started", "{}").has_value());
    if (message_id) {
      ASSERT_TRUE(store().append_event(turn, *message_id, "journal.user_message", "{}").has_value());
    }
    ASSERT_TRUE(store().append_event(turn, turn + "-done", "turn.completed", "{}").has_value());
    // Overwrites created_at so that turn order comes from the given timestamps rather than from
    // insert timing; cutting from b must find a before it and c after it.
    ASSERT_EQ(raw().exec("UPDATE turns SET created_at = '" + created_at + "' WHERE id = '" + turn + "'"), "");
  }

  // Exactly the journal that the intent names, whatever its ids are.
  void seed(const PendingRevert& p) {
    ASSERT_TRUE(store().insert_thread(p.thread_id, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(store().insert_turn(p.local_turn_id, p.thread_id, std::nullopt).has_value());
    // The mapping is set only when both runtime ids are non-empty, because an empty runtime id
    // cannot be recorded; the intent can still carry one.
    if (!p.upstream_thread_id.empty() && !p.upstream_turn_id.empty()) {
      ASSERT_TRUE(
          store().set_turn_upstream_mapping(p.local_turn_id, p.upstream_thread_id, p.upstream_turn_id).has_value());
    }
    // Unlike add_turn, the message is the turn's only event.
    ASSERT_TRUE(store().append_event(p.local_turn_id, p.message_id, "journal.user_message", "{}").has_value());
  }

  // Threads t (turns a, b, c; the message m-b in b) and other (turn o).
  void seed_abc() {
    ASSERT_TRUE(store().insert_thread("t", "title", "rt").has_value());
    ASSERT_TRUE(store().insert_thread("other", std::nullopt, std::nullopt).has_value());
    // Thread t gets a, b and c one second apart, each with runtime thread rt and its own runtime
    // turn.
    add_turn("t", "a", "2024-01-01T00:00:01Z", "m-a", std::pair{"rt", "ra"});
    add_turn("t", "b", "2024-01-01T00:00:02Z", "m-b", std::pair{"rt", "rb"});
    add_turn("t", "c", "2024-01-01T00:00:03Z", "m-c", std::pair{"rt", "rc"});
    // Turn o of the other thread has the same created_at as b, so a cut that matched turns by time
    // rather than by thread would remove it; the commit test expects it to stay.
    add_turn("other", "o", "2024-01-01T00:00:02Z", "m-o", std::pair{"ro", "roo"});
  }

  // Concatenates turns, events and the hex of every sealed intent into one list, so that a single
  // equality shows that a refused call changed nothing, including the stored intent bytes.
  Rows journal() {
    RawDb db = raw();
    Rows rows = db.rows("SELECT id, thread_id, created_at FROM turns ORDER BY id");
    Rows events = db.rows("SELECT turn_id, sequence, message_id, type FROM events ORDER BY turn_id, sequence");
    Rows reverts = db.rows("SELECT thread_id, hex(intent_enc) FROM pending_reverts ORDER BY thread_id");
    rows.insert(rows.end(), events.begin(), events.end());
    rows.insert(rows.end(), reverts.begin(), reverts.end());
    return rows;
  }

  // Replaces the thread's stored intent with `json` sealed under the key.
  void store_intent_json(const std::string& thread, std::string_view json) {
    // Seals with the store's own key, so pending_revert opens the blob and the test reaches the
    // JSON reading step.
    auto sealed = store().encrypt(secure_store::as_bytes(json));
    ASSERT_TRUE(sealed.has_value());
    // The VALUES list is positional: thread id, then the sealed blob given as an SQL hex literal.
    ASSERT_EQ(raw().exec("INSERT OR REPLACE INTO pending_reverts VALUES ('" + thread + "', x'" + zark::to_hex(*sealed) + "')"),
              "");
  }

  TempDir dir_;
  std::optional<SecureStore> store_;
};

// Matches seed_abc: message m-b in turn b, runtime ids rt and rb, and ra as the one runtime turn
// before b.
PendingRevert intent_b(std::string generation = "g1") {
  return PendingRevert{"t", "m-b", "b", "rt", "rb", {"ra"}, "sess-1", std::move(generation)};
}

// Fields in declaration order: thread, message, local turn, runtime thread, runtime turn, prefix
// list, session, generation; the stored JSON keys follow the same order.
PendingRevert simple_intent() { return PendingRevert{"t", "m", "u", "rt", "ru", {"p1", "p2"}, "sess", "g"}; }

}  // namespace

// Every id of an intent is checked before anything else: the journal below
// holds exactly the ids of the intent, so only the id rule can refuse.
TEST(PendingRevertIds, BoundaryTable) {
  using Field = std::function<std::string&(PendingRevert&)>;
  // Each accessor returns a reference to one id field, so the same value table is written into
  // every field in turn; "prefix entry" replaces p2, the last entry.
  const std::vector<std::pair<const char*, Field>> fields = {
      {"thread_id", [](PendingRevert& p) -> std::string& { return p.thread_id; }},
      {"message_id", [](PendingRevert& p) -> std::string& { return p.message_id; }},
      {"local_turn_id", [](PendingRevert& p) -> std::string& { return p.local_turn_id; }},
      {"upstream_thread_id", [](PendingRevert& p) -> std::string& { return p.upstream_thread_id; }},
      {"upstream_turn_id", [](PendingRevert& p) -> std::string& { return p.upstream_turn_id; }},
      {"generation", [](PendingRevert& p) -> std::string& { return p.generation; }},
      {"prefix entry", [](PendingRevert& p) -> std::string& { return p.upstream_prefix_turn_ids.back(); }},
  };
  // Each value is paired with whether the id rule accepts it: 200 bytes pass and 201 fail, empty
  // fails, and so do dot, slash, space, newline, colon and non-ASCII bytes, while letters, digits,
  // underscore and hyphen pass.
  const std::vector<std::pair<std::string, bool>> values = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"\xc3\xa9", false},
      {"Az_-09", true},
      {"a\nb", false},
      {"a:b", false},
  };
  TempDir dir;
  auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(store.has_value());
  RawDb db(dir / "journal.sqlite");
  for (const auto& [field_name, field] : fields) {
    for (const auto& [value, accepted] : values) {
      SCOPED_TRACE(std::string(field_name) + " of " + std::to_string(value.size()) + " bytes");
      // Empties every table so each case starts from a blank journal, and the count at the end
      // sees only this case.
      ASSERT_EQ(db.exec("DELETE FROM pending_reverts; DELETE FROM events; DELETE FROM turns; DELETE FROM threads"), "");
      PendingRevert p = simple_intent();
      field(p) = value;
      // The journal side, built through the store with the same ids (an
      // empty runtime id cannot be recorded).
      ASSERT_TRUE(store->insert_thread(p.thread_id, std::nullopt, std::nullopt).has_value());
      ASSERT_TRUE(store->insert_turn(p.local_turn_id, p.thread_id, std::nullopt).has_value());
      // The local turn id is checked too, because a mapping cannot be set on a turn with an empty
      // id.
      if (!p.local_turn_id.empty() && !p.upstream_thread_id.empty() && !p.upstream_turn_id.empty()) {
        ASSERT_TRUE(
            store->set_turn_upstream_mapping(p.local_turn_id, p.upstream_thread_id, p.upstream_turn_id).has_value());
      }
      ASSERT_TRUE(store->append_event(p.local_turn_id, p.message_id, "journal.user_message", "{}").has_value());

      // The journal holds exactly the intent's ids, so a refusal here can only come from the id
      // rule.
      auto r = store->begin_pending_revert(p);
      if (accepted) {
        ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error());
        auto back = store->pending_revert(p.thread_id);
        ASSERT_TRUE(back.has_value());
        // Reading back must give the same intent, so a 200-byte value survives sealing and JSON in
        // every field.
        EXPECT_EQ(*back, p);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), StoreError::RevertMismatch);
        // A refused intent leaves no row behind.
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pending_reverts"), "0");
      }
    }
  }
}

// Checks both limits: at most 10000 prefix entries, and at most 524288 bytes of compact JSON.
TEST_F(PendingRevertTest, PrefixListAndJsonSizeLimits) {
  PendingRevert base = simple_intent();
  seed(base);

  auto with_prefix = [&](std::vector<std::string> prefix, std::string generation) {
    PendingRevert p = base;
    p.upstream_prefix_turn_ids = std::move(prefix);
    p.generation = std::move(generation);
    return p;
  };
  // Builds ids p0 to p(n-1). For 10000 entries the JSON list is about 48890 id bytes plus 20000
  // quotes and 9999 commas, so 10001 is refused by the count limit and not by the size limit.
  auto numbered = [](std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("p" + std::to_string(i));
    return ids;
  };
  // Reads the stored blob back as hex, turns each pair of digits into a byte and opens it with the
  // store key to get the exact plaintext JSON.
  auto stored_json = [&]() {
    std::string blob_hex = raw().scalar("SELECT hex(intent_enc) FROM pending_reverts WHERE thread_id = 't'");
    secure_store::Bytes blob;
    for (std::size_t i = 0; i + 1 < blob_hex.size(); i += 2)
      blob.push_back(static_cast<std::uint8_t>(std::stoi(blob_hex.substr(i, 2), nullptr, 16)));
    auto plain = store().decrypt(blob);
    EXPECT_TRUE(plain.has_value());
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  };

  struct Case {
    std::size_t entries;
    bool accepted;
  };
  // 0 and 10000 bound the accepted range from both ends; 10001 is the first count refused.
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{10000, true}, Case{10001, false}}) {
    SCOPED_TRACE(c.entries);
    auto r = store().begin_pending_revert(with_prefix(numbered(c.entries), "g"));
    if (c.accepted) {
      ASSERT_TRUE(r.has_value());
      auto back = store().pending_revert("t");
      ASSERT_TRUE(back.has_value() && back->has_value());
      EXPECT_EQ((*back)->upstream_prefix_turn_ids.size(), c.entries);
      if (c.entries == 0) {
        // The stored form: the eight keys in their order, snake case.
        EXPECT_EQ(stored_json(), R"({"thread_id":"t","message_id":"m","local_turn_id":"u","upstream_thread_id":"rt",)"
                                 R"("upstream_turn_id":"ru","upstream_prefix_turn_ids":[],"runtime_session_id":"sess",)"
                                 R"("generation":"g"})");
      }
      // begin never replaces an intent, so each accepted case clears with the same generation
      // before the next one begins.
      ASSERT_EQ(*store().clear_pending_revert("t", "g"), true);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), StoreError::RevertMismatch);
      EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM pending_reverts"), "0");
    }
  }

  // The compact JSON may have 524288 bytes, not one more. With no prefix
  // entries it has `empty` bytes; each entry adds its length, two quotes
  // and (after the first) a comma.
  ASSERT_TRUE(store().begin_pending_revert(with_prefix({}, "g")).has_value());
  // Measured from the real output rather than counted by hand, so the fill below does not depend
  // on exact key spelling.
  const std::size_t empty = stored_json().size();
  ASSERT_EQ(*store().clear_pending_revert("t", "g"), true);
  const std::size_t limit = 524288;
  std::vector<std::string> ids;
  std::size_t size = empty;
  // Greedy fill up to exactly `limit`. Example: with 205 bytes left and entries already present,
  // overhead is 3 and room is 202; len 200 would leave 2, so it drops to 196, leaving 6; the next
  // pass has room 3, takes len 3 and ends at 0.
  while (size < limit) {
    const std::size_t overhead = ids.empty() ? 2 : 3;
    const std::size_t room = limit - size - overhead;
    std::size_t len = std::min<std::size_t>(200, room);
    // Never leave less room than the smallest entry takes.
    if (room - len != 0 && room - len < 4) len -= 4;
    ids.push_back(std::string(len, 'x'));
    size += len + overhead;
  }
  ASSERT_TRUE(store().begin_pending_revert(with_prefix(ids, "g")).has_value());
  // The fill lands exactly on the limit, so the boundary value itself is accepted.
  EXPECT_EQ(stored_json().size(), limit);
  ASSERT_EQ(*store().clear_pending_revert("t", "g"), true);
  // One byte more, through a longer generation.
  auto r = store().begin_pending_revert(with_prefix(ids, "gg"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::RevertMismatch);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM pending_reverts"), "0");
}

// runtime_session_id is not in the id table above, so an empty one passes begin, is stored as is,
// and later yields no rollout path rather than an error.
TEST_F(PendingRevertTest, EmptyRuntimeSessionIdIsStoredAndLooksUpNothing) {
  PendingRevert p = simple_intent();
  p.runtime_session_id = "";
  seed(p);
  ASSERT_TRUE(store().begin_pending_revert(p).has_value());
  auto back = store().pending_revert("t");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->runtime_session_id, "");
  // The session id serves as the subdirectory under the data directory; an empty subdirectory
  // falls outside the id rule, and the lookup gives nothing.
  auto path = secure_store::authoritative_runtime_rollout_path(dir_.path(), (*back)->runtime_session_id, "rt");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::nullopt);
}

TEST_F(PendingRevertTest, BeginChecksTheJournalAndNeverReplaces) {
  seed_abc();
  // A turn with no runtime mapping, dated after c, so that only its missing runtime ids can refuse
  // it.
  ASSERT_TRUE(store().insert_turn("bare", "t", std::nullopt).has_value());
  ASSERT_TRUE(store().append_event("bare", "m-bare", "journal.user_message", "{}").has_value());
  ASSERT_EQ(raw().exec("UPDATE turns SET created_at = '2024-01-01T00:00:04Z' WHERE id = 'bare'"), "");

  struct Case {
    const char* name;
    std::function<void(PendingRevert&)> change;
  };
  // Each case changes one part of intent_b; "other runtime turn" names rc, which exists but
  // belongs to turn c.
  const std::vector<Case> refused = {
      {"message of another turn", [](PendingRevert& p) { p.message_id = "m-a"; }},
      {"event that is not a user message", [](PendingRevert& p) { p.message_id = "b-start"; }},
      {"unknown message", [](PendingRevert& p) { p.message_id = "m-x"; }},
      {"turn of another thread",
       [](PendingRevert& p) {
         p.local_turn_id = "o";
         p.message_id = "m-o";
         p.upstream_thread_id = "ro";
         p.upstream_turn_id = "roo";
       }},
      {"unknown thread", [](PendingRevert& p) { p.thread_id = "nope"; }},
      {"other runtime thread", [](PendingRevert& p) { p.upstream_thread_id = "rt2"; }},
      {"other runtime turn", [](PendingRevert& p) { p.upstream_turn_id = "rc"; }},
      {"turn without runtime ids",
       [](PendingRevert& p) {
         p.local_turn_id = "bare";
         p.message_id = "m-bare";
       }},
  };
  // A refused begin must leave turns, events and reverts as they were.
  const Rows before = journal();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    PendingRevert p = intent_b();
    c.change(p);
    auto r = store().begin_pending_revert(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::RevertMismatch);
  }
  EXPECT_EQ(journal(), before);

  ASSERT_TRUE(store().begin_pending_revert(intent_b("g1")).has_value());
  const Rows stored = journal();
  // A second intent for the thread is refused even when it is the same one.
  for (const auto& second : {intent_b("g1"), intent_b("g2")}) {
    auto r = store().begin_pending_revert(second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::RevertPending);
  }
  EXPECT_EQ(journal(), stored);
  EXPECT_EQ(**store().pending_revert("t"), intent_b("g1"));
  // A thread without an intent reads as an empty optional, not as an error.
  EXPECT_EQ(*store().pending_revert("other"), std::nullopt);
}

TEST_F(PendingRevertTest, ClearNeedsTheStoredGeneration) {
  seed_abc();
  // Clearing when nothing is stored gives false without an error; a commit in the same state is an
  // error.
  EXPECT_EQ(*store().clear_pending_revert("t", "g1"), false);
  ASSERT_TRUE(store().begin_pending_revert(intent_b("g1")).has_value());
  const Rows with_intent = journal();
  // A wrong generation is an error and keeps the stored row.
  auto wrong = store().clear_pending_revert("t", "g2");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), StoreError::RevertMismatch);
  EXPECT_EQ(journal(), with_intent);

  EXPECT_EQ(*store().clear_pending_revert("t", "g1"), true);
  EXPECT_EQ(*store().pending_revert("t"), std::nullopt);
  // Clearing drops only the intent; all three turns of t remain.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM turns WHERE thread_id = 't'"), "3");
  // A new intent may follow once the old one is gone.
  EXPECT_TRUE(store().begin_pending_revert(intent_b("g3")).has_value());
}

TEST_F(PendingRevertTest, CommitCutsFromTheMessagesTurnAndKeepsRecoveryRecords) {
  seed_abc();
  // Rows that hang off the turns: an output of c goes with its turn, the
  // recovery records of b and c stay.
  ASSERT_EQ(raw().exec("INSERT INTO binary_outputs VALUES ('out-c', 't', 'c', 1, x'00', 'x');"
                       "INSERT INTO binary_output_receipts VALUES ('rcpt-b', 't', 'b', 1, x'00', 'x');"),
            "");
  for (const char* turn : {"b", "c"}) {
    // Hexadecimal digits b and c end the ids.
    const std::string id = std::string("0190a0b0-0000-7000-8000-00000000000") + turn;
    // Recovery rows for b and c are written before the commit so the test can show that the cut
    // leaves them.
    auto rec = store().insert_recovery_change(id, "t", turn, secure_store::RecoveryState::Confirmed,
                                              secure_store::as_bytes("{}"), false);
    ASSERT_TRUE(rec.has_value());
  }
  ASSERT_TRUE(store().begin_pending_revert(intent_b("g1")).has_value());
  const Rows before = journal();

  // Without the stored generation, or with none stored, nothing changes.
  for (const auto& [thread, generation] : {std::pair{"t", "g0"}, std::pair{"t", ""}, std::pair{"other", "g1"}}) {
    auto r = store().commit_pending_revert(thread, generation);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::RevertMismatch);
  }
  EXPECT_EQ(journal(), before);

  // Cuts from b: b and c go with their events, c's output and b's receipt; a, the other thread,
  // and both recovery rows remain.
  auto r = store().commit_pending_revert("t", "g1");
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error());
  EXPECT_TRUE(*r);
  EXPECT_EQ(raw().rows("SELECT id FROM turns ORDER BY id"), (Rows{{"a"}, {"o"}}));
  EXPECT_EQ(raw().rows("SELECT turn_id, message_id FROM events ORDER BY turn_id, sequence"),
            (Rows{{"a", "a-start"}, {"a", "m-a"}, {"a", "a-done"}, {"o", "o-start"}, {"o", "m-o"}, {"o", "o-done"}}));
  EXPECT_EQ(*store().pending_revert("t"), std::nullopt);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM binary_outputs"), "0");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM binary_output_receipts"), "0");
  EXPECT_EQ(raw().rows("SELECT turn_id FROM recovery_changes ORDER BY turn_id"), (Rows{{"b"}, {"c"}}));
  // The recovery rows remain readable through the store after their turns are gone.
  auto listed = store().list_recovery_changes();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  // Committing again finds no intent.
  auto again = store().commit_pending_revert("t", "g1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), StoreError::RevertMismatch);
}

TEST_F(PendingRevertTest, CommitOfAVanishedMessageChangesNothing) {
  seed_abc();
  ASSERT_TRUE(store().begin_pending_revert(intent_b("g1")).has_value());
  // The message is removed after begin, so the commit must check the journal again rather than
  // trust the intent.
  ASSERT_EQ(raw().exec("DELETE FROM events WHERE message_id = 'm-b'"), "");
  const Rows before = journal();
  auto r = store().commit_pending_revert("t", "g1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::RevertMismatch);
  EXPECT_EQ(journal(), before);
}

TEST_F(PendingRevertTest, CommitRollsBackWhenACutStepFails) {
  seed_abc();
  ASSERT_TRUE(store().begin_pending_revert(intent_b("g1")).has_value());
  // Turn c cannot be deleted: the cut fails half way and must leave nothing.
  ASSERT_EQ(raw().exec("CREATE TRIGGER keep_c BEFORE DELETE ON turns WHEN OLD.id = 'c' "
                       "BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
            "");
  const Rows before = journal();
  auto r = store().commit_pending_revert("t", "g1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Database);
  EXPECT_EQ(journal(), before);
}

TEST_F(PendingRevertTest, TruncateOutsideATransactionOrWithoutTheMessage) {
  seed_abc();
  // StoreAccess reaches the store's internals; locked hands its callable a Connection and returns
  // its result.
  auto* impl = detail::StoreAccess::impl(store());
  auto outside = impl->locked(
      [](detail::Connection& c) { return secure_store::truncate_thread_from_message_tx(c, "t", "m-b", "b"); });
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), StoreError::Database);

  const Rows before = journal();
  // Pairs that do not match: m-a is not in b, b-start is not a user message, and m-o belongs to
  // the other thread. Each one returns false without error and deletes nothing.
  for (const auto& [message, turn] : {std::pair{"m-a", "b"}, std::pair{"b-start", "b"}, std::pair{"m-o", "o"}}) {
    auto r = impl->locked([&](detail::Connection& c) -> StoreResult<bool> {
      auto tx = detail::Transaction::begin(c);
      if (!tx) return tx.error();
      auto cut = secure_store::truncate_thread_from_message_tx(c, "t", message, turn);
      if (!cut) return cut.error();
      if (auto done = tx->commit(); !done) return done.error();
      return *cut;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(journal(), before);

  // The first turn: nothing of the thread is left.
  auto r = impl->locked([&](detail::Connection& c) -> StoreResult<bool> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    // Cutting from the first turn removes every turn of t, but the thread row itself stays.
    auto cut = secure_store::truncate_thread_from_message_tx(c, "t", "m-a", "a");
    if (!cut) return cut.error();
    if (auto done = tx->commit(); !done) return done.error();
    return *cut;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(raw().rows("SELECT id FROM turns ORDER BY id"), (Rows{{"o"}}));
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM threads WHERE id = 't'"), "1");
}

TEST_F(PendingRevertTest, ReadingAStoredIntent) {
  ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  // The body has no braces and no generation, so each case can add or rearrange around it.
  const std::string body =
      R"("thread_id":"t","message_id":"m","local_turn_id":"u","upstream_thread_id":"rt",)"
      R"("upstream_turn_id":"ru","upstream_prefix_turn_ids":["p1","p2"],"runtime_session_id":"sess")";
  struct Case {
    const char* name;
    std::string json;
    std::optional<StoreError> error;  // none: reads as simple_intent()
  };
  // Whitespace around the object, unknown keys and any key order are accepted. A missing or
  // repeated key, a wrong type, trailing text, a form feed (not JSON whitespace), a thread id
  // other than the row's, a non-object and invalid UTF-8 are all RevertMismatch.
  const std::vector<Case> cases = {
      {"as written", "{" + body + R"(,"generation":"g"})", std::nullopt},
      {"keys in another order", R"({"generation":"g",)" + body + "}", std::nullopt},
      {"unknown keys", "{" + body + R"(,"extra":{"x":[1,2]},"generation":"g","extra":null})", std::nullopt},
      {"white space around", " \n{" + body + R"(,"generation":"g"})" + " \t\r\n", std::nullopt},
      {"missing generation", "{" + body + "}", StoreError::RevertMismatch},
      {"repeated key", "{" + body + R"(,"generation":"g","message_id":"m"})", StoreError::RevertMismatch},
      {"text after the object", "{" + body + R"(,"generation":"g"} x)", StoreError::RevertMismatch},
      {"second object", "{" + body + R"(,"generation":"g"}{})", StoreError::RevertMismatch},
      {"form feed after", "{" + body + R"(,"generation":"g"})" + "\f", StoreError::RevertMismatch},
      {"number for a text", "{" + body + R"(,"generation":7})", StoreError::RevertMismatch},
      {"null for a text", "{" + body + R"(,"generation":null})", StoreError::RevertMismatch},
      {"prefix not a list",
       R"({"thread_id":"t","message_id":"m","local_turn_id":"u","upstream_thread_id":"rt",)"
       R"("upstream_turn_id":"ru","upstream_prefix_turn_ids":"p1","runtime_session_id":"s",)"
       R"("generation":"g"})",
       StoreError::RevertMismatch},
      {"another thread", R"({"thread_id":"t2",)" + body.substr(body.find(',') + 1) + R"(,"generation":"g"})",
       StoreError::RevertMismatch},
      {"not an object", R"(["t"])", StoreError::RevertMismatch},
      {"invalid UTF-8", "{" + body + ",\"generation\":\"\xff\"}", StoreError::RevertMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_intent_json("t", c.json);
    auto r = store().pending_revert("t");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(**r, simple_intent());
    }
  }

  // Blobs that do not open.
  for (const char* blob :
       {"x'00'", "x'000102030405060708090a0b'", "x'000102030405060708090a0b0c0d0e0f1011121314151617'"}) {
    SCOPED_TRACE(blob);
    ASSERT_EQ(raw().exec(std::string("UPDATE pending_reverts SET intent_enc = ") + blob), "");
    auto r = store().pending_revert("t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::Decrypt);
  }
  // A flipped bit of a good blob.
  store_intent_json("t", "{" + body + R"(,"generation":"g"})");
  std::string blob_hex = raw().scalar("SELECT hex(intent_enc) FROM pending_reverts");
  // Changes the last hex digit, and so the last byte of an otherwise good blob; the open must
  // detect this.
  blob_hex.back() = blob_hex.back() == '0' ? '1' : '0';
  ASSERT_EQ(raw().exec("UPDATE pending_reverts SET intent_enc = x'" + blob_hex + "'"), "");
  auto flipped = store().pending_revert("t");
  ASSERT_FALSE(flipped.has_value());
  EXPECT_EQ(flipped.error(), StoreError::Decrypt);

  // Clear and commit pass the read failure on and keep the row.
  for (auto op : {&SecureStore::clear_pending_revert, &SecureStore::commit_pending_revert}) {
    auto r = (store().*op)("t", "g");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::Decrypt);
  }
  // A read failure never deletes the row.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM pending_reverts"), "1");
}

// ------------------------------------------------------ rollout pointer

namespace {

// Builds root_/sess/state_5.sqlite, whose threads table maps runtime thread ids to a rollout path
// and a history mode. Beside it is a rollouts folder holding a regular file, a folder and a
// symlink to that file.
class RolloutLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "codex-home";
    fs::create_directories(root_ / "sess");
    fs::create_directories(dir_ / "rollouts" / "a-directory");
    store_test::write_file(dir_ / "rollouts" / "r1.jsonl", "{}\n");
    fs::create_symlink(dir_ / "rollouts" / "r1.jsonl", dir_ / "rollouts" / "link.jsonl");
    RawDb db(root_ / "sess" / "state_5.sqlite");
    const std::string r = (dir_ / "rollouts").native();
    // rt-1's path has a doubled slash. The lookup returns the stored text unchanged, and the test
    // at 562 expects it as written.
    ASSERT_EQ(db.exec("CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, history_mode TEXT);"
                      "INSERT INTO threads VALUES ('rt-1', '" +
                      r +
                      "//r1.jsonl', 'paginated');"
                      "INSERT INTO threads VALUES ('rt-flat', '" +
                      r +
                      "/r1.jsonl', 'legacy');"
                      "INSERT INTO threads VALUES ('rt-nomode', '" +
                      r +
                      "/r1.jsonl', NULL);"
                      "INSERT INTO threads VALUES ('rt-dir', '" +
                      r +
                      "/a-directory', 'paginated');"
                      "INSERT INTO threads VALUES ('rt-link', '" +
                      r +
                      "/link.jsonl', 'paginated');"
                      "INSERT INTO threads VALUES ('rt-gone', '" +
                      r +
                      "/gone.jsonl', 'paginated');"
                      "INSERT INTO threads VALUES ('rt-empty', '', 'paginated');"
                      "INSERT INTO threads VALUES ('rt-null', NULL, 'paginated');"),
              "");
  }

  StoreResult<std::optional<fs::path>> lookup(std::string_view subdirectory, std::string_view thread) {
    return secure_store::authoritative_runtime_rollout_path(root_, subdirectory, thread);
  }

  // Sorted names of a folder, used to show that a lookup creates no file beside a database or in
  // an empty folder.
  std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  fs::path root_;
};

}  // namespace

TEST_F(RolloutLookup, FindsThePaginatedThreadsRegularFile) {
  auto r = lookup("sess", "rt-1");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  // Exactly as the runtime stored it.
  EXPECT_EQ((*r)->native(), (dir_ / "rollouts").native() + "//r1.jsonl");
}

// Each case must give an empty result without an error: links on the way to the database, a
// database that is a folder, a missing or non-folder subdirectory, a subdirectory outside the id
// rule, and an unknown, non-paginated, folder, link, missing or empty rollout path.
TEST_F(RolloutLookup, GivesNothing) {
  // A database reached through a link, a folder that is a link, a database
  // that is a folder.
  fs::create_directories(root_ / "linked-db");
  fs::create_symlink(root_ / "sess" / "state_5.sqlite", root_ / "linked-db" / "state_5.sqlite");
  fs::create_directory_symlink(root_ / "sess", root_ / "linked-folder");
  fs::create_directories(root_ / "db-is-folder" / "state_5.sqlite");
  fs::create_directories(root_ / "empty");
  store_test::write_file(root_ / "a-file", "x");

  struct Case {
    const char* subdirectory;
    const char* thread;
  };
  for (const Case& c : {
           Case{"linked-db", "rt-1"},
           Case{"linked-folder", "rt-1"},
           Case{"db-is-folder", "rt-1"},
           Case{"empty", "rt-1"},    // no database: none, and none is created
           Case{"missing", "rt-1"},  // no folder
           Case{"a-file", "rt-1"},   // the folder is a file
           Case{"", "rt-1"},         // outside the id rule
           Case{".", "rt-1"},
           Case{"..", "rt-1"},
           Case{"../codex-home/sess", "rt-1"},
           Case{"sess/", "rt-1"},
           Case{"sess", ""},  // no runtime thread id
           Case{"sess", "rt-unknown"},
           Case{"sess", "rt-flat"},  // not paginated
           Case{"sess", "rt-nomode"},
           Case{"sess", "rt-dir"},   // rollout path is a folder
           Case{"sess", "rt-link"},  // rollout path is a link
           Case{"sess", "rt-gone"},  // rollout file missing
           Case{"sess", "rt-empty"},
       }) {
    SCOPED_TRACE(std::string(c.subdirectory) + " / " + c.thread);
    auto r = lookup(c.subdirectory, c.thread);
    ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error());
    EXPECT_EQ(*r, std::nullopt);
  }
  // The lookup created no database in the empty folder, nothing at all for the missing one, and no
  // extra file beside the real database.
  EXPECT_TRUE(listing(root_ / "empty").empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "missing")));
  EXPECT_EQ(listing(root_ / "sess"), (std::vector<std::string>{"state_5.sqlite"}));
}

// Unlike the empty cases, a NULL rollout path, bytes that are not a database, and a database
// without a threads table are all Database errors.
TEST_F(RolloutLookup, BrokenDatabaseOrNullPathIsAnError) {
  fs::create_directories(root_ / "junk");
  store_test::write_file(root_ / "junk" / "state_5.sqlite", std::string(4096, 'j'));
  fs::create_directories(root_ / "no-table");
  {
    RawDb db(root_ / "no-table" / "state_5.sqlite");
    ASSERT_EQ(db.exec("CREATE TABLE other (x)"), "");
  }
  for (const auto& [subdirectory, thread] :
       {std::pair{"sess", "rt-null"}, std::pair{"junk", "rt-1"}, std::pair{"no-table", "rt-1"}}) {
    SCOPED_TRACE(subdirectory);
    auto r = lookup(subdirectory, thread);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::Database);
  }
}

TEST_F(RolloutLookup, NeverWritesTheRuntimesDatabase) {
  const auto db_path = root_ / "sess" / "state_5.sqlite";
  const std::string before = store_test::read_file(db_path);
  struct stat st_before {};
  // Captures size-independent evidence of writes: file content plus modification time down to
  // nanoseconds.
  ASSERT_EQ(::stat(db_path.c_str(), &st_before), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lookup("sess", "rt-1").has_value());
  struct stat st_after {};
  ASSERT_EQ(::stat(db_path.c_str(), &st_after), 0);
  EXPECT_EQ(store_test::read_file(db_path), before);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  // After three lookups the folder still holds only the database, with no side file left behind.
  EXPECT_EQ(listing(root_ / "sess"), (std::vector<std::string>{"state_5.sqlite"}));
}
