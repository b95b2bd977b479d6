/*
 * Tests the store's event journal: per-turn sequence numbers from append_event, and reading them
 * back through events_for_turn, events_for_thread and event_replay_page. It also covers appends
 * from many threads and from two forked processes, damaged rows, write-ahead-log checkpointing,
 * and a byte scan of the journal files for plaintext. The EventsTest fixture opens a fresh store
 * in a temporary folder and creates thread "t" before each test, so add_turn and append_n work at
 * once. RawDb opens the same journal file apart from the store to inspect or tamper with rows.
 * Tests that fork or check the files after close manage their own store instead.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include "store_impl.hpp"
#include "test_support.hpp"

using secure_store::EventRecord;
using secure_store::SecureStore;
using secure_store::StoreError;
using store_test::RawDb;
using store_test::TempDir;

namespace {

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
    // Every turn add_turn makes belongs to this thread "t" unless another thread is named.
    ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
  }
  SecureStore& store() { return *store_; }
  // A separate connection opened on each call, outside the store's mutex, used to read or alter
  // rows behind the store's back.
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }
  void add_turn(const char* turn, const char* thread = "t") {
    ASSERT_TRUE(store().insert_turn(turn, thread, std::nullopt).has_value());
  }
  // Each call takes the turn's next sequence number, so on a fresh turn the n events are numbered
  // 1 to n; all share message id "m" and payload "{}".
  void append_n(const char* turn, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(store().append_event(turn, "m", "message.delta", "{}").has_value());
  }

  TempDir dir_;
  // An optional because the store can only be built once open_in_data_dir has returned a value
  // inside SetUp.
  std::optional<SecureStore> store_;
};

// Reduces events to their sequence numbers so a whole result can be compared with one expected
// vector.
std::vector<std::int64_t> sequences(const std::vector<EventRecord>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

}  // namespace

TEST_F(EventsTest, SequencesCountPerTurnAndReadBackOpened) {
  add_turn("a");
  add_turn("b");
  // Numbers count per turn: "a" goes 1, 2, 3 while "b" starts again at 1, and a payload that is
  // not JSON is stored and returned unchanged.
  EXPECT_EQ(*store().append_event("a", "m1", "turn.started", R"({"n":1})"), 1);
  EXPECT_EQ(*store().append_event("a", "m2", "message.delta", R"({"n":2})"), 2);
  EXPECT_EQ(*store().append_event("b", "m3", "turn.started", R"({"n":3})"), 1);
  EXPECT_EQ(*store().append_event("a", "m4", "turn.completed", "not json either"), 3);

  auto events = store().events_for_turn("a");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(sequences(*events), (std::vector<std::int64_t>{1, 2, 3}));
  const auto& e = (*events)[1];
  EXPECT_EQ(e.turn_id, "a");
  EXPECT_EQ(e.message_id, "m2");
  EXPECT_EQ(e.event_type, "message.delta");
  EXPECT_EQ(e.payload, R"({"n":2})");
  // created_at is timestamp text ending in 'Z', the same form the thread-ordering test writes by
  // hand.
  EXPECT_EQ(e.created_at.back(), 'Z');
  EXPECT_EQ((*events)[2].payload, "not json either");
  EXPECT_TRUE(store().events_for_turn("nobody")->empty());
}

TEST_F(EventsTest, AppendToUnknownTurnFailsAndTakesNoNumber) {
  add_turn("a");
  append_n("a", 2);
  // The failed append reports Database and uses up no number: the next append to "a" still gets 3,
  // right after the two made before.
  auto r = store().append_event("missing", "m", "message.delta", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Database);
  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events WHERE turn_id = 'missing'"), "0");
  EXPECT_EQ(*store().append_event("a", "m", "message.delta", "{}"), 3);
}

TEST_F(EventsTest, ConcurrentAppendsToOneTurnGetEveryNumberOnce) {
  add_turn("a");
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = std::to_string(t) + ":" + std::to_string(i);
        auto seq = store().append_event("a", "m", "message.delta", payload);
        // A failed append is recorded as -1, which falls outside 1..800 and so fails the range and
        // count checks below.
        got[t].push_back(seq ? *seq : -1);
      }
    });
  }
  for (auto& w : workers) w.join();

  std::set<std::int64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    // Each worker's own appends are numbered in the order it made them.
    EXPECT_TRUE(std::is_sorted(got[t].begin(), got[t].end()));
    all.insert(got[t].begin(), got[t].end());
  }
  // 8 workers times 100 appends: 800 distinct numbers spanning 1 to 800 mean no number was lost or
  // given twice.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);

  // The stored row under each number is the append that was given it.
  auto events = store().events_for_turn("a");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].sequence, static_cast<std::int64_t>(i) + 1);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // Sequences are 1-based and the result is in sequence order, so number minus one indexes it;
      // for example, worker 3's fifth append numbered 42 must be events[41], holding payload
      // "3:4".
      const auto& e = (*events)[static_cast<std::size_t>(got[t][static_cast<std::size_t>(i)] - 1)];
      EXPECT_EQ(e.payload, std::to_string(t) + ":" + std::to_string(i));
    }
  }
}

// Two hosts on one data directory (a restarting host that overlaps the old
// one) append to the same turn at the same moment: every event is stored,
// each under a number of its own.
TEST(EventsTwoProcesses, AppendsToOneJournalAreAllKept) {
  TempDir dir;
  {
    // Closed before the fork: a child must not inherit an open connection.
    auto s = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->insert_thread("t", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(s->insert_turn("a", "t", std::nullopt).has_value());
  }
  constexpr int kEach = 300;
  // A start gate: each child blocks in read on gate[0] until the parent has closed every write
  // end, and read then returns 0.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t children[2] = {-1, -1};
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      ::close(gate[1]);
      // Opened before the gate so that both start appending together.
      auto s = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
      char go;
      const bool released = ::read(gate[0], &go, 1) == 0;
      // A failed open or a gate that did not return end-of-input counts as all kEach appends
      // failed; the exit status is capped at 255 because only its low byte reaches waitpid.
      int failed = s.has_value() && released ? 0 : kEach;
      for (int i = 0; s.has_value() && i < kEach; ++i) {
        const std::string payload = std::to_string(child) + ":" + std::to_string(i);
        if (!s->append_event("a", "m", "message.delta", payload)) ++failed;
      }
      ::_exit(std::min(failed, 255));
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);  // end of input releases both
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "appends that failed in one process";
  }

  auto s = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
  ASSERT_TRUE(s.has_value());
  auto events = s->events_for_turn("a");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u * kEach);
  int next[2] = {0, 0};
  for (std::size_t i = 0; i < events->size(); ++i) {
    const auto& e = (*events)[i];
    EXPECT_EQ(e.sequence, static_cast<std::int64_t>(i) + 1);
    // Each process's appends keep the order it made them in.
    const int child = e.payload[0] - '0';
    ASSERT_TRUE(child == 0 || child == 1) << e.payload;
    EXPECT_EQ(e.payload, std::to_string(child) + ":" + std::to_string(next[child]++));
  }
}

TEST_F(EventsTest, ThreadEventsComeTurnByTurnEvenAtTheSameInstant) {
  add_turn("u-b");
  add_turn("u-a");
  add_turn("u-early");
  for (const char* u : {"u-b", "u-a", "u-b", "u-a", "u-early"})
    ASSERT_TRUE(store().append_event(u, u, "message.delta", "{}").has_value());
  // u-a and u-b get the same instant and u-early an earlier one; the expected order puts u-early
  // first, then u-a before u-b even though u-b was added first, each turn's events by sequence.
  ASSERT_EQ(raw().exec("UPDATE turns SET created_at = '2024-05-23T13:25:27.5Z' WHERE id IN ('u-a', 'u-b');"
                       "UPDATE turns SET created_at = '2024-05-23T13:25:27.4Z' WHERE id = 'u-early'"),
            "");
  // Another thread's events stay out.
  ASSERT_TRUE(store().insert_thread("other", std::nullopt, std::nullopt).has_value());
  add_turn("x", "other");
  append_n("x", 1);

  auto events = store().events_for_thread("t");
  ASSERT_TRUE(events.has_value());
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& e : *events) order.emplace_back(e.turn_id, e.sequence);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"u-early", 1}, {"u-a", 1}, {"u-a", 2}, {"u-b", 1}, {"u-b", 2}}));
}

TEST_F(EventsTest, ReplayPages) {
  add_turn("empty");
  add_turn("ten");
  append_n("ten", 10);
  constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    const char* turn;
    std::uint64_t after;
    std::optional<std::uint64_t> through;
    std::size_t limit;
    std::vector<std::int64_t> events;
    std::uint64_t next;
    std::uint64_t high_water;
    bool more;
  };
  // after is an exclusive cursor and through an optional inclusive bound. high_water is the
  // highest sequence up to through, and next is the last sequence returned, otherwise the cursor
  // clamped to high_water. Example "first page": cursor 0, limit 4 gives 1 to 4, next 4, high
  // water 10, and more is true. "cursor past through" (10, through 5) gives nothing and next 5.
  // Cursors at or above 2^63 must not wrap into negative values.
  const Case cases[] = {
      {"turn without events", "empty", 0, std::nullopt, 4, {}, 0, 0, false},
      {"first page", "ten", 0, std::nullopt, 4, {1, 2, 3, 4}, 4, 10, true},
      {"middle page", "ten", 4, std::nullopt, 4, {5, 6, 7, 8}, 8, 10, true},
      {"last page", "ten", 8, std::nullopt, 4, {9, 10}, 10, 10, false},
      {"exactly the rest is not more", "ten", 6, std::nullopt, 4, {7, 8, 9, 10}, 10, 10, false},
      {"through lowers the bound", "ten", 0, 3, 4, {1, 2, 3}, 3, 3, false},
      {"through with exactly limit rows", "ten", 0, 3, 3, {1, 2, 3}, 3, 3, false},
      {"through with more", "ten", 0, 3, 2, {1, 2}, 2, 3, true},
      {"cursor past through", "ten", 10, 5, 4, {}, 5, 5, false},
      {"cursor at the end", "ten", 10, std::nullopt, 4, {}, 10, 10, false},
      {"cursor past the end", "ten", 11, std::nullopt, 4, {}, 10, 10, false},
      {"limit 0 is 1", "ten", 0, std::nullopt, 0, {1}, 1, 10, true},
      {"through above the highest", "ten", 0, 50, 20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 10, false},
      {"through 0", "ten", 0, 0, 4, {}, 0, 0, false},
      {"largest limit", "ten", 7, std::nullopt, std::numeric_limits<std::size_t>::max(), {8, 9, 10}, 10, 10, false},
      {"cursor 2^63-1", "ten", k2p63 - 1, std::nullopt, 4, {}, 10, 10, false},
      {"cursor 2^63", "ten", k2p63, std::nullopt, 4, {}, 10, 10, false},
      {"cursor 2^64-1", "ten", kMax, std::nullopt, 4, {}, 10, 10, false},
      {"cursor 2^63 through 2^64-1", "ten", k2p63, kMax, 4, {}, 10, 10, false},
      {"through 2^63", "ten", 8, k2p63, 4, {9, 10}, 10, 10, false},
      {"through 2^64-1", "ten", 0, kMax, 3, {1, 2, 3}, 3, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store().event_replay_page("t", c.turn, c.after, c.through, c.limit);
    ASSERT_TRUE(page.has_value()) << static_cast<int>(page.error());
    EXPECT_EQ(sequences(page->events), c.events);
    EXPECT_EQ(page->next_sequence, c.next);
    EXPECT_EQ(page->high_water_sequence, c.high_water);
    EXPECT_EQ(page->has_more, c.more);
    for (const auto& e : page->events) EXPECT_EQ(e.payload, "{}");
  }
}

TEST_F(EventsTest, ReplayOfATurnOutsideTheThreadIsNotFound) {
  add_turn("mine");
  ASSERT_TRUE(store().insert_thread("other", std::nullopt, std::nullopt).has_value());
  add_turn("theirs", "other");
  append_n("theirs", 3);
  // A turn of another thread, a missing turn, and a missing thread all read as NotFound, without
  // telling which one.
  for (auto [thread, turn] : {std::pair{"t", "theirs"}, {"t", "missing"}, {"missing", "mine"}}) {
    auto page = store().event_replay_page(thread, turn, 0, std::nullopt, 4);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), StoreError::NotFound);
  }
}

TEST_F(EventsTest, BrokenRowsFailTheWholeRead) {
  add_turn("a");
  append_n("a", 3);
  // Twelve bytes that are not a sealed value replace sequence 2's payload; every read that reaches
  // that row fails whole with Decrypt instead of skipping it.
  ASSERT_EQ(raw().exec("UPDATE events SET payload_enc = x'000102030405060708090a0b' WHERE sequence = 2"), "");
  EXPECT_EQ(store().events_for_turn("a").error(), StoreError::Decrypt);
  EXPECT_EQ(store().events_for_thread("t").error(), StoreError::Decrypt);
  EXPECT_EQ(store().event_replay_page("t", "a", 0, std::nullopt, 4).error(), StoreError::Decrypt);
  // A page that stops before the broken row still reads.
  EXPECT_TRUE(store().event_replay_page("t", "a", 0, 1, 4).has_value());

  // A stored sequence of the wrong sign.
  add_turn("neg");
  // Foreign keys are switched on so the copied row must name an existing turn; it copies row 1
  // under "neg" with sequence -5, which replay rejects as Database rather than Decrypt.
  ASSERT_EQ(raw().exec("PRAGMA foreign_keys = ON; INSERT INTO events (turn_id, sequence, message_id, type, "
                       "payload_enc, created_at) SELECT 'neg', -5, message_id, type, payload_enc, created_at "
                       "FROM events WHERE sequence = 1"),
            "");
  EXPECT_EQ(store().event_replay_page("t", "neg", 0, std::nullopt, 4).error(), StoreError::Database);
}

// An append must not keep a read open across its commit: the write-ahead log
// could then never be reset by a checkpoint and would grow without end.
TEST_F(EventsTest, AppendsLetTheLogBeCheckpointed) {
  add_turn("a");
  auto* impl = secure_store::detail::StoreAccess::impl(store());
  // Set on the store's own connection under its lock so that checkpoints are attempted after every
  // 8 pages written to the log.
  ASSERT_TRUE(impl->locked([](secure_store::detail::Connection& c) { return c.exec("PRAGMA wal_autocheckpoint = 8"); })
                  .has_value());
  append_n("a", 80);
  // The log file keeps the size of its largest run (the schema written at
  // open, about 40 frames). Each append writes a few pages, so 80 appends
  // without a reset would leave well over 200 frames.
  const auto wal = std::filesystem::file_size(dir_ / "journal.sqlite-wal");
  // The bound is 100 frames, taking pages as 4096 bytes plus the 24-byte header of each log frame.
  EXPECT_LT(wal, 100u * (4096 + 24));
}

// Nothing the user or the runtime wrote may reach the disk in the clear:
// not the journal, not its write-ahead log, not its shared memory.
TEST(EventsCanary, SecretsNeverReachTheJournalFiles) {
  TempDir dir;
  const std::string title_canary = "CANARY-TITLE-5d1f0e";
  const std::string event_canary = "CANARY-EVENT-a93c27";
  const std::string others[] = {"CANARY-UPSTREAM-THREAD-77", "CANARY-UPSTREAM-TURN-88", "CANARY-CONTEXT-99"};
  // While the store is open all three files must exist; after close the log and shared memory may
  // be gone, but whatever remains is still scanned.
  auto check_files = [&](bool must_exist) {
    for (const char* name : {"journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm"}) {
      SCOPED_TRACE(name);
      const auto path = dir / name;
      if (!std::filesystem::exists(path)) {
        EXPECT_FALSE(must_exist);
        continue;
      }
      const std::string bytes = store_test::read_file(path);
      for (const auto& canary : {title_canary, event_canary, others[0], others[1], others[2]})
        EXPECT_EQ(bytes.find(canary), std::string::npos) << canary;
    }
  };
  {
    auto store = SecureStore::open_in_data_dir(dir.path(), store_test::test_key());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->insert_thread("t", title_canary, others[0]).has_value());
    ASSERT_TRUE(store->set_thread_title("t", title_canary + "-renamed").has_value());
    ASSERT_TRUE(store->set_thread_memory_context("t", others[2]).has_value());
    ASSERT_TRUE(store->insert_turn("u", "t", std::nullopt).has_value());
    ASSERT_TRUE(store->set_turn_upstream_mapping("u", others[0], others[1]).has_value());
    for (int i = 0; i < 50; ++i) {
      const std::string payload = R"({"delta":")" + event_canary + std::to_string(i) + R"("})";
      ASSERT_TRUE(store->append_event("u", "m", "message.delta", payload).has_value());
    }
    // While open, the recent writes sit in the write-ahead log.
    check_files(true);
    auto events = store->events_for_turn("u");
    ASSERT_TRUE(events.has_value());
    // The canary reads back through the store, so its absence on disk shows it was sealed, not
    // that it was never written.
    EXPECT_NE((*events)[0].payload.find(event_canary), std::string::npos);
  }
  // After close the log has been folded into the main file; the scan of that file must still find
  // none of the canaries.
  check_files(false);
}
