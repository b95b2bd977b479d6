// append_event beside the bare SQLite work it stands on: the same sealed
// bytes inserted and committed one row per transaction, under the same
// pragmas. The ratio of the two rates is the store's overhead.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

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

}  // namespace

BENCHMARK(BM_BareSqlitePreparedPerCall)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareSqliteInsert)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AppendEvent)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
