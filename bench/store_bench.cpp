// append_event beside the bare SQLite work it stands on: the same sealed
// bytes inserted and committed one row per transaction, under the same
// pragmas. The ratio of the two rates is the store's overhead.
//
// Opening a large journal with a key it was not sealed under, beside
// opening it with its own: what refusing a wrong key costs once the check
// fails and every sealed value is tried. And opening it with its own key
// when only a small part of its values is intact, wherever that part is.
// A wrong key on a journal of 480 MiB of outputs, from the page cache and
// from the disk, beside the bare read and tag check of every chunk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "bench_support.hpp"
#include "secure_store/secure_store.hpp"

namespace {

using bench_support::TempDir;

const std::string kPayload =
    R"({"itemId":"item-1","delta":"A short piece of streamed assistant text, about the size of a typical delta."})";

secure_store::MasterKey bench_key() {
  return std::move(*secure_store::MasterKey::from_hex(std::string(64, '7')));
}

void BM_AppendEvent(benchmark::State& state) {
  TempDir dir("store-bench");
  auto store = secure_store::SecureStore::open_in_data_dir(dir.path, bench_key());
  if (!store || !store->insert_thread("t", std::nullopt, std::nullopt) || !store->insert_turn("u", "t", std::nullopt)) {
    state.SkipWithError("store setup failed");
    return;
  }
  for (auto _ : state) {
    auto seq = store->append_event("u", "0190f0a4-0000-7000-8000-000000000000", "message.delta", kPayload);
    if (!seq) {
      state.SkipWithError("append failed");
      break;
    }
    benchmark::DoNotOptimize(*seq);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSqliteInsert(benchmark::State& state) {
  TempDir dir("store-bench");
  // The schema and pragmas come from the store; the rows go in directly.
  {
    auto store = secure_store::SecureStore::open_in_data_dir(dir.path, bench_key());
    if (!store || !store->insert_thread("t", std::nullopt, std::nullopt) ||
        !store->insert_turn("u", "t", std::nullopt)) {
      state.SkipWithError("store setup failed");
      return;
    }
  }
  auto key_store = secure_store::SecureStore::open_in_data_dir(dir.path / "key-only", bench_key());
  auto sealed = key_store->encrypt(secure_store::as_bytes(kPayload));
  sqlite3* db = nullptr;
  const std::string journal = (dir.path / "journal.sqlite").string();
  sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &insert, nullptr);
  std::int64_t sequence = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, "u", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, ++sequence);
    sqlite3_bind_text(insert, 3, "0190f0a4-0000-7000-8000-000000000000", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "message.delta", -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "2024-05-23T13:25:27.5Z", -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

// The same statements as append_event, prepared for each call as the store
// does, without the store around them: what the store adds beyond this is
// its own work (sealing, lock, time text).
void BM_BareSqlitePreparedPerCall(benchmark::State& state) {
  TempDir dir("store-bench");
  {
    auto store = secure_store::SecureStore::open_in_data_dir(dir.path, bench_key());
    if (!store || !store->insert_thread("t", std::nullopt, std::nullopt) ||
        !store->insert_turn("u", "t", std::nullopt)) {
      state.SkipWithError("store setup failed");
      return;
    }
  }
  auto key_store = secure_store::SecureStore::open_in_data_dir(dir.path / "key-only", bench_key());
  auto sealed = key_store->encrypt(secure_store::as_bytes(kPayload));
  sqlite3* db = nullptr;
  const std::string journal = (dir.path / "journal.sqlite").string();
  sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr,
               nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* next = nullptr;
    sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM events WHERE turn_id = ?1", -1, &next,
                       nullptr);
    sqlite3_bind_text(next, 1, "u", -1, SQLITE_STATIC);
    sqlite3_step(next);
    const std::int64_t sequence = sqlite3_column_int64(next, 0);
    sqlite3_finalize(next);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, "u", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, sequence);
    sqlite3_bind_text(insert, 3, "0190f0a4-0000-7000-8000-000000000000", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "message.delta", -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "2024-05-23T13:25:27.5Z", -1, SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_finalize(insert);
    if (rc != SQLITE_DONE || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

secure_store::MasterKey wrong_key() { return std::move(*secure_store::MasterKey::from_hex(std::string(64, '8'))); }

// The journal of a long-used host: 200 threads with sealed titles and
// runtime ids, 2,000 turns with runtime ids, 200,000 events, every value
// sealed under bench_key(); once with its key check and once without, as
// journals from before the check are.
struct LargeJournal {
  static constexpr int kThreads = 200;
  static constexpr int kTurnsPerThread = 10;
  static constexpr int kEventsPerTurn = 100;

  TempDir with_check{"store-bench-large"};
  TempDir without_check{"store-bench-large"};
  bool ok = false;

  LargeJournal() { ok = build(); }

  bool build() {
    const auto journal = with_check.path / "journal.sqlite";
    {
      auto store = secure_store::SecureStore::open_in_data_dir(with_check.path, bench_key());
      if (!store) return false;
      sqlite3* db = nullptr;
      const bool filled = sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                          fill(*store, db);
      sqlite3_close_v2(db);
      if (!filled) return false;
    }
    std::error_code ec;
    std::filesystem::copy_file(journal, without_check.path / "journal.sqlite", ec);
    if (ec) return false;
    sqlite3* db = nullptr;
    const bool dropped =
        sqlite3_open_v2((without_check.path / "journal.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(db, "DROP TABLE key_check", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return dropped;
  }

  static bool fill(const secure_store::SecureStore& store, sqlite3* db) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* thread = nullptr;
    sqlite3_stmt* turn = nullptr;
    sqlite3_stmt* event = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO threads (id, created_at, title_enc, upstream_id_enc) VALUES (?1, ?2, ?3, ?4)",
                       -1, &thread, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO turns (id, thread_id, created_at, status, upstream_id_enc, upstream_thread_id_enc) "
                       "VALUES (?1, ?2, ?3, 'completed', ?4, ?5)",
                       -1, &turn, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                       "VALUES (?1, ?2, '0190f0a4-0000-7000-8000-000000000000', 'message.delta', ?3, ?4)",
                       -1, &event, nullptr);
    const auto sealed = [&](std::string_view text) { return store.encrypt(secure_store::as_bytes(text)); };
    const auto bind_blob = [](sqlite3_stmt* st, int i, const secure_store::Bytes& b) {
      sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    };
    const auto run = [](sqlite3_stmt* st) {
      const bool done = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
      return done;
    };
    bool ok = thread != nullptr && turn != nullptr && event != nullptr;
    for (int t = 0; ok && t < kThreads; ++t) {
      const std::string thread_id = "thread-" + std::to_string(t);
      auto title = sealed("A thread about item " + std::to_string(t));
      auto upstream = sealed("rt-" + std::to_string(t));
      ok = title && upstream;
      if (!ok) break;
      sqlite3_bind_text(thread, 1, thread_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(thread, 2, "2024-05-23T13:25:27.5Z", -1, SQLITE_STATIC);
      bind_blob(thread, 3, *title);
      bind_blob(thread, 4, *upstream);
      ok = run(thread);
      for (int u = 0; ok && u < kTurnsPerThread; ++u) {
        const std::string turn_id = thread_id + "-turn-" + std::to_string(u);
        auto upstream_turn = sealed("ru-" + turn_id);
        ok = upstream_turn.has_value();
        if (!ok) break;
        sqlite3_bind_text(turn, 1, turn_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(turn, 2, thread_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(turn, 3, "2024-05-23T13:25:27.5Z", -1, SQLITE_STATIC);
        bind_blob(turn, 4, *upstream_turn);
        bind_blob(turn, 5, *upstream);
        ok = run(turn);
        for (int e = 1; ok && e <= kEventsPerTurn; ++e) {
          auto payload = sealed(kPayload);
          ok = payload.has_value();
          if (!ok) break;
          sqlite3_bind_text(event, 1, turn_id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int64(event, 2, e);
          bind_blob(event, 3, *payload);
          sqlite3_bind_text(event, 4, "2024-05-23T13:25:27.5Z", -1, SQLITE_STATIC);
          ok = run(event);
        }
      }
    }
    sqlite3_finalize(thread);
    sqlite3_finalize(turn);
    sqlite3_finalize(event);
    return ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

const LargeJournal& large_journal() {
  static const LargeJournal journal;
  return journal;
}

// One open of the large journal a round: with the right key the check
// proves it at once (the reference); with a wrong key the open is refused
// only once every value tried has failed to open.
void BM_OpenLargeJournal(benchmark::State& state, bool right_key, bool with_check) {
  const LargeJournal& journal = large_journal();
  if (!journal.ok) {
    state.SkipWithError("journal setup failed");
    return;
  }
  const auto& dir = with_check ? journal.with_check.path : journal.without_check.path;
  for (auto _ : state) {
    auto store = secure_store::SecureStore::open_in_data_dir(dir, right_key ? bench_key() : wrong_key());
    if (store.has_value() != right_key || (!right_key && store.error() != secure_store::StoreError::InvalidKey)) {
      state.SkipWithError(right_key ? "the right key was refused" : "a wrong key was not refused as such");
      break;
    }
  }
  state.counters["events"] = LargeJournal::kThreads * LargeJournal::kTurnsPerThread * LargeJournal::kEventsPerTurn;
}

// The least a wrong key's refusal must do on the large journal: read every
// event's payload and check its tag under the key, through SQLite alone,
// one statement, no store around it.
void BM_BareEventTags(benchmark::State& state) {
  const LargeJournal& journal = large_journal();
  if (!journal.ok || ::sodium_init() < 0) {
    state.SkipWithError("journal setup failed");
    return;
  }
  const secure_store::MasterKey key = wrong_key();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    sqlite3_open_v2((journal.without_check.path / "journal.sqlite").c_str(), &db,
                    SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_prepare_v2(db, "SELECT payload_enc FROM events ORDER BY rowid", -1, &st, nullptr);
    std::int64_t opened = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* sealed = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
      if (size < secure_store::kSealOverhead) continue;
      const std::size_t body = size - secure_store::kSealOverhead;
      opened += crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, sealed + secure_store::kNonceSize,
                                                                   body, sealed + secure_store::kNonceSize + body,
                                                                   nullptr, 0, sealed, key.bytes().data()) == 0;
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    if (opened != 0) {
      state.SkipWithError("an event opened under the wrong key");
      break;
    }
  }
  state.counters["events"] = LargeJournal::kThreads * LargeJournal::kTurnsPerThread * LargeJournal::kEventsPerTurn;
}

// The large journal with every sealed value damaged (rewritten with random
// bytes of its length), the check too, but for the events `keep` names: what
// the right key costs when it is proved only by values deep in the journal.
struct DamagedJournal {
  TempDir dir{"store-bench-damaged"};
  bool ok = false;

  explicit DamagedJournal(const std::string& keep) {
    const LargeJournal& large = large_journal();
    std::error_code ec;
    const auto journal = dir.path / "journal.sqlite";
    std::filesystem::copy_file(large.with_check.path / "journal.sqlite", journal, ec);
    if (!large.ok || ec) return;
    std::string damage = "PRAGMA synchronous = OFF; BEGIN;";
    for (const char* column : {"threads.title_enc", "threads.upstream_id_enc", "turns.upstream_id_enc",
                               "turns.upstream_thread_id_enc", "key_check.check_enc"}) {
      const std::string_view c(column);
      const std::string table(c.substr(0, c.find('.')));
      const std::string name(c.substr(c.find('.') + 1));
      damage += "UPDATE " + table + " SET " + name + " = randomblob(length(" + name + "));";
    }
    damage += "UPDATE events SET payload_enc = randomblob(length(payload_enc)) WHERE NOT (" + keep + "); COMMIT;";
    ok = run(damage);
  }

  // The check sealed again by the last open is damaged once more.
  bool damage_check() const { return run("UPDATE key_check SET check_enc = randomblob(length(check_enc))"); }

  bool run(const std::string& sql) const {
    sqlite3* db = nullptr;
    const bool done =
        sqlite3_open_v2((dir.path / "journal.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return done;
  }
};

// 1 % of the events (2,000 side by side) intact at the start, in the middle
// or at the end; or 0.1 % (200) intact at random places.
std::string intact_events(std::string_view where) {
  constexpr int kEvents = LargeJournal::kThreads * LargeJournal::kTurnsPerThread * LargeJournal::kEventsPerTurn;
  constexpr int kBlock = kEvents / 100;
  const auto block = [](int first) {
    return "rowid BETWEEN " + std::to_string(first) + " AND " + std::to_string(first + kBlock - 1);
  };
  if (where == "start") return block(1);
  if (where == "middle") return block(kEvents / 2 - kBlock / 2);
  if (where == "end") return block(kEvents - kBlock + 1);
  return "rowid % 1000 = 317";
}

void BM_OpenDamagedJournal(benchmark::State& state, bool right_key, std::string_view intact) {
  const DamagedJournal journal(intact_events(intact));
  if (!journal.ok) {
    state.SkipWithError("journal setup failed");
    return;
  }
  for (auto _ : state) {
    {
      auto store = secure_store::SecureStore::open_in_data_dir(journal.dir.path, right_key ? bench_key() : wrong_key());
      if (store.has_value() != right_key || (!right_key && store.error() != secure_store::StoreError::InvalidKey)) {
        state.SkipWithError(right_key ? "the right key was refused" : "a wrong key was not refused as such");
        break;
      }
    }
    state.PauseTiming();
    const bool damaged = journal.damage_check();
    state.ResumeTiming();
    if (!damaged) {
      state.SkipWithError("damaging the check failed");
      break;
    }
  }
}

// A journal of 480 MiB of outputs (15 pending outputs of 32 MiB) sealed
// under bench_key(): a wrong key reads and judges every chunk before it is
// refused.
struct LargeOutputs {
  static constexpr int kOutputs = 15;
  static constexpr std::size_t kOutputBytes = std::size_t{32} << 20;

  TempDir dir{"store-bench-outputs"};
  bool ok = false;

  LargeOutputs() {
    auto store = secure_store::SecureStore::open_in_data_dir(dir.path, bench_key());
    if (!store || !store->insert_thread("t", std::nullopt, std::nullopt) || !store->insert_turn("u", "t", std::nullopt))
      return;
    std::string content(kOutputBytes, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
    for (int n = 0; n < kOutputs; ++n) {
      if (!store->save_binary_output("t", "u", "out/part-" + std::to_string(n) + ".bin", "application/octet-stream",
                                     secure_store::as_bytes(content)))
        return;
    }
    ok = true;
  }

  std::filesystem::path journal() const { return dir.path / "journal.sqlite"; }

  // Drops the journal's pages from the page cache, as after a restart.
  void evict() const {
    const int fd = ::open(journal().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
};

const LargeOutputs& large_outputs() {
  static const LargeOutputs outputs;
  return outputs;
}

// The outputs' journal opened with its own key (the check proves it at
// once), or refused with a wrong one; from the page cache, or from the disk.
void BM_OpenLargeOutputs(benchmark::State& state, bool right_key, bool from_disk) {
  const LargeOutputs& outputs = large_outputs();
  if (!outputs.ok) {
    state.SkipWithError("journal setup failed");
    return;
  }
  for (auto _ : state) {
    if (from_disk) {
      state.PauseTiming();
      outputs.evict();
      state.ResumeTiming();
    }
    auto store = secure_store::SecureStore::open_in_data_dir(outputs.dir.path, right_key ? bench_key() : wrong_key());
    if (store.has_value() != right_key || (!right_key && store.error() != secure_store::StoreError::InvalidKey)) {
      state.SkipWithError(right_key ? "the right key was refused" : "a wrong key was not refused as such");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LargeOutputs::kOutputs) *
                          static_cast<std::int64_t>(LargeOutputs::kOutputBytes));
}

// The least a wrong key's refusal must do on the outputs: read every chunk
// with the ids it is bound to and check its tag under the key, through
// SQLite alone, one statement, no store around it.
void BM_BareOutputTags(benchmark::State& state, bool from_disk) {
  const LargeOutputs& outputs = large_outputs();
  if (!outputs.ok || ::sodium_init() < 0) {
    state.SkipWithError("journal setup failed");
    return;
  }
  const secure_store::MasterKey key = wrong_key();
  std::string ad;
  for (auto _ : state) {
    if (from_disk) {
      state.PauseTiming();
      outputs.evict();
      state.ResumeTiming();
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    sqlite3_open_v2(outputs.journal().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT o.id, o.thread_id, o.turn_id, CAST(c.chunk_index AS TEXT), c.content_enc "
                       "FROM binary_output_chunks c JOIN binary_outputs o ON o.id = c.output_id ORDER BY c.rowid",
                       -1, &st, nullptr);
    std::int64_t opened = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto text = [&](int i) {
        return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      };
      ad.clear();
      ad.append("mirkel-output-v1");
      for (int i = 0; i < 4; ++i) ad.append(1, '\0').append(text(i));
      const auto* sealed = static_cast<const unsigned char*>(sqlite3_column_blob(st, 4));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 4));
      if (size < secure_store::kSealOverhead) continue;
      const std::size_t body = size - secure_store::kSealOverhead;
      opened += crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                    nullptr, nullptr, sealed + secure_store::kNonceSize, body, sealed + secure_store::kNonceSize + body,
                    reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), sealed, key.bytes().data()) == 0;
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    if (opened != 0) {
      state.SkipWithError("a chunk opened under the wrong key");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LargeOutputs::kOutputs) *
                          static_cast<std::int64_t>(LargeOutputs::kOutputBytes));
}

}  // namespace

BENCHMARK_CAPTURE(BM_OpenDamagedJournal, right_key_1pct_intact_at_start, true, "start")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDamagedJournal, right_key_1pct_intact_in_middle, true, "middle")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDamagedJournal, right_key_1pct_intact_at_end, true, "end")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDamagedJournal, right_key_0_1pct_intact_scattered, true, "scattered")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDamagedJournal, wrong_key_1pct_intact_at_end, false, "end")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenLargeJournal, right_key, true, true)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
// A wrong key beside 200,000 events, set against the bare read and tag
// check of every payload.
BENCHMARK(BM_BareEventTags)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenLargeJournal, wrong_key, false, true)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenLargeJournal, wrong_key_no_check, false, false)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// A wrong key beside 480 MiB of outputs, set against the right key (the
// check) and against the bare read and tag check of every chunk.
BENCHMARK_CAPTURE(BM_OpenLargeOutputs, right_key, true, false)
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareOutputTags, cached, false)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenLargeOutputs, wrong_key, false, false)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareOutputTags, from_disk, true)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenLargeOutputs, wrong_key_from_disk, false, true)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSqlitePreparedPerCall)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareSqliteInsert)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AppendEvent)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
