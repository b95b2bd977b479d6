// A journal after years of use: 1,000 chats of 10 turns of 20 events each
// (200,000 events; one streamed delta is one event), built through the store.
// Reading one chat, listing the chats and a search that finds nothing are
// measured through the store and through a running host over its socket,
// and an append is timed while searches run. The references in the same
// run: the store's own figure for the host's, an append on an idle store for
// the one during a search, and for the search one pass that reads every
// event's sealed payload and opens it with the same store and key, the least
// any search must do. The search and its reference are measured again on a
// journal of the same size where every event is a whole message, on
// journals of other kinds of text (answers with code, short CJK and
// accented-Latin messages, long CJK answers, and long runs of one letter
// searched for a run of it and a word), and the heap a search holds above
// idle is set beside what one chat's events take.
//
// The journals live on tmpfs (/dev/shm, or $MIRKEL_BENCH_DIR), so that their
// commits take seconds rather than an fsync each; the reads run from memory
// either way.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.hpp"
#include "framed.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/json.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace zc = zark::commands;
using namespace std::chrono_literals;

constexpr int kChats = 1000;
constexpr int kTurns = 10;
constexpr int kDeltas = 16;  // with the user message, start, answer and end: 20 events a turn
constexpr const char* kKeyHex = "4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d";
constexpr const char* kMissing = "zebra quantum";
// A query that nearly matches everywhere in a run of its letter.
const std::string kRunQuery = std::string(60, 'z') + " word";

secure_store::MasterKey bench_key() { return std::move(*secure_store::MasterKey::from_hex(kKeyHex)); }

std::string text_payload(const std::string& text) {
  std::string out;
  zark::json::Writer w(out);
  w.begin_object();
  w.field("text", text);
  w.end_object();
  return out;
}

fs::path bench_root() {
  if (const char* dir = std::getenv("MIRKEL_BENCH_DIR"); dir && *dir) return dir;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// How the answers of a turn were journalled.
enum class Shape {
  // The user's message, the turn's start, 16 streamed pieces, the whole
  // answer and the turn's end.
  Streamed,
  // The user's message, 18 answers of one piece each and the whole answer:
  // every event is a message.
  WholeMessages,
  // Every event a message as in `WholeMessages`, of other kinds of text:
  // ASCII with a line break or a quotation mark every few words, as answers
  // with code are (the JSON holds them as escapes),
  AsciiEscaped,
  // short CJK messages,
  ShortCjk,
  // short messages in accented Latin,
  ShortLatin,
  // 800 answers of 100 KB of CJK, each after a short question,
  LongCjk,
  // and 600 answers of 100,000 "z", each after a short question, searched
  // for `kRunQuery`.
  LetterRun,
};

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Streamed: return "streamed";
    case Shape::WholeMessages: return "whole messages";
    case Shape::AsciiEscaped: return "ASCII with escapes";
    case Shape::ShortCjk: return "short CJK";
    case Shape::ShortLatin: return "short accented Latin";
    case Shape::LongCjk: return "long CJK";
    case Shape::LetterRun: return "runs of one letter";
  }
  return "?";
}

// The query that finds nothing in a journal of that shape.
std::string missing_query(Shape shape) { return shape == Shape::LetterRun ? kRunQuery : kMissing; }

// Texts of the other shapes, the same in every run.
class TextMaker {
 public:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // A few words of code and prose, a line break or a quotation mark every
  // few words.
  std::string ascii_escaped(std::size_t words) {
    static const char* const kWords[] = {"the",   "build", "fails", "when",  "config", "std::string", "return",
                                         "value", "int",   "x",     "=",     "42;",    "if",          "(ok)",
                                         "call",  "make",  "test",  "print", "error",  "{",           "}"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) out += below(4) == 0 ? (below(2) == 0 ? "\n" : "\" ") : " ";
      out += kWords[below(std::size(kWords))];
    }
    return out;
  }

  // Ideographs with a comma or a full stop now and then.
  std::string cjk(std::size_t chars) {
    std::string out;
    out.reserve(chars * 3);
    for (std::size_t i = 0; i < chars; ++i) {
      const std::size_t r = below(24);
      append_utf8(out, r == 0 ? 0x3002 : r == 1 ? 0xFF0C : static_cast<char32_t>(0x4E00 + below(0x5000)));
    }
    return out;
  }

  // Words of French and German with their accents.
  std::string latin(std::size_t words) {
    static const char* const kWords[] = {"caf\u00e9",      "d\u00e9j\u00e0", "\u00e9l\u00e8ve", "na\u00efve",
                                         "\u00fcber",      "Stra\u00dfe",     "gr\u00f6\u00dfer", "\u00c9t\u00e9",
                                         "fa\u00e7ade",    "M\u00e4dchen",    "r\u00e9sum\u00e9", "o\u00f9",
                                         "tr\u00e8s",      "f\u00fcr",        "le",               "und"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      out += kWords[below(std::size(kWords))];
    }
    return out;
  }

 private:
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  std::mt19937_64 rng_{0x5eed};
};

// A journal of one shape, built once for the whole run and removed at exit.
class Journal {
 public:
  // Each journal is built on first use only, so that a run of a few rows
  // builds only theirs.
  static Journal& get(Shape shape = Shape::Streamed) {
    switch (shape) {
      case Shape::Streamed: {
        static Journal streamed(Shape::Streamed);
        return streamed;
      }
      case Shape::WholeMessages: {
        static Journal whole(Shape::WholeMessages);
        return whole;
      }
      case Shape::AsciiEscaped: {
        static Journal escaped(Shape::AsciiEscaped);
        return escaped;
      }
      case Shape::ShortCjk: {
        static Journal cjk(Shape::ShortCjk);
        return cjk;
      }
      case Shape::ShortLatin: {
        static Journal latin(Shape::ShortLatin);
        return latin;
      }
      case Shape::LongCjk: {
        static Journal long_cjk(Shape::LongCjk);
        return long_cjk;
      }
      case Shape::LetterRun: {
        static Journal run(Shape::LetterRun);
        return run;
      }
    }
    std::abort();
  }
  const fs::path& dir() const { return dir_.path; }
  fs::path journal_file() const { return dir_.path / "data" / "journal.sqlite"; }
  secure_store::SecureStore& store() { return *store_; }
  // A chat from the middle of the list.
  const std::string& sample_chat() const { return sample_; }
  bool ok() const { return ok_; }

  // The store closes before its directory goes.
  ~Journal() { store_.reset(); }

 private:
  explicit Journal(Shape shape) : dir_("journal-bench", bench_root()) {
    auto opened = secure_store::SecureStore::open_in_data_dir(dir_.path / "data", bench_key());
    if (!opened) return;
    store_.emplace(std::move(*opened));
    if (shape != Shape::Streamed && shape != Shape::WholeMessages) {
      build_texts(shape);
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    for (int c = 0; c < kChats; ++c) {
      char chat[32];
      std::snprintf(chat, sizeof chat, "chat-%04d", c);
      if (!store_->insert_thread(chat, "Chat about topic " + std::to_string(c), "runtime-" + std::string(chat)))
        return;
      for (int t = 0; t < kTurns; ++t) {
        const std::string turn = std::string(chat) + "-turn-" + std::to_string(t);
        if (!store_->insert_turn(turn, chat, std::nullopt)) return;
        int n = 0;
        auto append = [&](const char* type, const std::string& payload) {
          return store_->append_event(turn, turn + "-m" + std::to_string(++n), type, payload).has_value();
        };
        std::string answer;
        if (!append("journal.user_message",
                    text_payload("How do I make step " + std::to_string(t) + " of task " + std::to_string(c) +
                                 " work with the build?")))
          return;
        if (shape == Shape::Streamed && !append("turn.started", "{}")) return;
        for (int d = 0; d < kDeltas + (shape == Shape::WholeMessages ? 2 : 0); ++d) {
          const std::string piece = "Part " + std::to_string(d) + " of the answer walks through the change. ";
          answer += piece;
          if (!append(shape == Shape::Streamed ? "message.delta" : "message.completed", text_payload(piece))) return;
        }
        if (!append("message.completed", text_payload(answer))) return;
        if (shape == Shape::Streamed && !append("turn.completed", "{}")) return;
        if (!store_->set_turn_status(turn, "completed")) return;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Opened again, as a host starts on the journal it left: its write-ahead
    // log is folded into the file, as a long-used journal's mostly is.
    store_.reset();
    opened = secure_store::SecureStore::open_in_data_dir(dir_.path / "data", bench_key());
    if (!opened) return;
    store_.emplace(std::move(*opened));
    std::fprintf(stderr, "journal (%s): %d chats, %d events, built in %.1f s under %s\n",
                 shape == Shape::Streamed ? "streamed" : "whole messages", kChats, kChats * kTurns * (kDeltas + 4),
                 seconds, dir_.path.c_str());
    char sample[32];
    std::snprintf(sample, sizeof sample, "chat-%04d", kChats / 2);
    sample_ = sample;
    ok_ = true;
  }

  // The journals of other texts are written in one transaction through a
  // connection of their own, each payload sealed by the store: a commit per
  // event would make their build the longest part of the run.
  void build_texts(Shape shape) {
    const auto began = std::chrono::steady_clock::now();
    const bool long_answers = shape == Shape::LongCjk || shape == Shape::LetterRun;
    const int chats = shape == Shape::LongCjk ? 100 : shape == Shape::LetterRun ? 60 : kChats;
    const int turns = shape == Shape::LongCjk ? 8 : kTurns;
    const int answers = long_answers ? 1 : kDeltas + 3;  // with the user's message, 20 events a turn
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(journal_file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* thread_st = nullptr;
    sqlite3_stmt* turn_st = nullptr;
    sqlite3_stmt* event_st = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO threads (id, created_at) VALUES (?1, ?2)", -1, &thread_st,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO turns (id, thread_id, created_at, status) VALUES (?1, ?2, ?3, "
                                 "'completed')",
                                 -1, &turn_st, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 -1, &event_st, nullptr) == SQLITE_OK;
    auto run = [&](sqlite3_stmt* st) {
      const bool done = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
      return done;
    };
    TextMaker make;
    const std::string run_of_z(100000, 'z');
    std::size_t events = 0;
    // Every turn has a time of its own, as turns written a while apart do.
    int when = 0;
    char at[32];
    auto stamp = [&] {
      std::snprintf(at, sizeof at, "2024-01-01T%02d:%02d:%02dZ", when / 3600 % 24, when / 60 % 60, when % 60);
      ++when;
    };
    for (int c = 0; ok && c < chats; ++c) {
      char chat[32];
      std::snprintf(chat, sizeof chat, "chat-%04d", c);
      stamp();
      sqlite3_bind_text(thread_st, 1, chat, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(thread_st, 2, at, -1, SQLITE_TRANSIENT);
      ok = run(thread_st);
      for (int t = 0; ok && t < turns; ++t) {
        const std::string turn = std::string(chat) + "-turn-" + std::to_string(t);
        stamp();
        sqlite3_bind_text(turn_st, 1, turn.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(turn_st, 2, chat, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(turn_st, 3, at, -1, SQLITE_TRANSIENT);
        ok = run(turn_st);
        for (int n = 0; ok && n <= answers; ++n) {
          std::string text;
          switch (shape) {
            case Shape::AsciiEscaped: text = make.ascii_escaped(n == 0 ? 12 : 40); break;
            case Shape::ShortCjk: text = make.cjk(n == 0 ? 12 : 10 + make.below(40)); break;
            case Shape::ShortLatin: text = make.latin(n == 0 ? 6 : 4 + make.below(16)); break;
            case Shape::LongCjk: text = n == 0 ? make.cjk(12) : make.cjk(100 * 1024 / 3); break;
            default: text = n == 0 ? "What does this print?" : run_of_z; break;
          }
          auto sealed = store_->encrypt(secure_store::as_bytes(text_payload(text)));
          if (!sealed) {
            ok = false;
            break;
          }
          const std::string id = turn + "-m" + std::to_string(n + 1);
          sqlite3_bind_text(event_st, 1, turn.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int(event_st, 2, n + 1);
          sqlite3_bind_text(event_st, 3, id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(event_st, 4, n == 0 ? "journal.user_message" : "message.completed", -1, SQLITE_STATIC);
          sqlite3_bind_blob(event_st, 5, sealed->data(), static_cast<int>(sealed->size()), SQLITE_TRANSIENT);
          sqlite3_bind_text(event_st, 6, at, -1, SQLITE_TRANSIENT);
          ok = run(event_st);
          ++events;
        }
      }
    }
    sqlite3_finalize(thread_st);
    sqlite3_finalize(turn_st);
    sqlite3_finalize(event_st);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    if (!ok) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    store_.reset();
    auto opened = secure_store::SecureStore::open_in_data_dir(dir_.path / "data", bench_key());
    if (!opened) return;
    store_.emplace(std::move(*opened));
    std::fprintf(stderr, "journal (%s): %d chats, %zu events, built in %.1f s under %s\n", shape_name(shape), chats,
                 events, seconds, dir_.path.c_str());
    char sample[32];
    std::snprintf(sample, sizeof sample, "chat-%04d", chats / 2);
    sample_ = sample;
    ok_ = true;
  }

  bench_support::TempDir dir_;
  std::optional<secure_store::SecureStore> store_;
  std::string sample_;
  bool ok_ = false;
};

// The C++ heap in use, followed while `tracking` is set: enough to see what
// a search holds at its peak (SQLite's page cache is bounded on its own).
namespace heap {
std::atomic<bool> tracking{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void add(void* p) {
  const auto n = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t was = peak.load(std::memory_order_relaxed);
  while (now > was && !peak.compare_exchange_weak(was, now, std::memory_order_relaxed)) {
  }
}
void remove(void* p) { live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed); }
}  // namespace heap

// ------------------------------------------------------------ the store

void BM_StoreReadChat(benchmark::State& state) {
  Journal& j = Journal::get();
  if (!j.ok()) return state.SkipWithError("journal not built");
  for (auto _ : state) {
    auto messages = j.store().messages_for_thread(j.sample_chat());
    if (!messages || messages->size() != 2 * kTurns) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(messages->data());
  }
}

void BM_StoreListChats(benchmark::State& state) {
  Journal& j = Journal::get();
  if (!j.ok()) return state.SkipWithError("journal not built");
  for (auto _ : state) {
    auto threads = j.store().list_threads();
    if (!threads || threads->size() != kChats) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(threads->data());
  }
}

// The reference: every event's sealed payload read once, in the table's
// order, through a connection of its own, and opened by the store.
class Reference {
 public:
  explicit Reference(Journal& j) : j_(j) {
    if (sqlite3_open_v2(j.journal_file().c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK)
      sqlite3_prepare_v2(db_, "SELECT payload_enc FROM events", -1, &st_, nullptr);
  }
  ~Reference() {
    sqlite3_finalize(st_);
    sqlite3_close_v2(db_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // One pass; false when a payload did not open.
  bool pass() {
    if (st_ == nullptr) return false;
    std::size_t opened = 0;
    bool ok = true;
    while (ok && sqlite3_step(st_) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, 0));
      auto plain = j_.store().decrypt({p, static_cast<std::size_t>(sqlite3_column_bytes(st_, 0))});
      ok = plain.has_value();
      if (ok) opened += plain->size();
    }
    sqlite3_reset(st_);
    benchmark::DoNotOptimize(opened);
    return ok && opened > 0;
  }

 private:
  Journal& j_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// This thread's processor time: what the ratios are taken of, as other work
// on the machine stretches the wall-clock time of both sides unevenly.
double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_ReadAndOpenEvents(benchmark::State& state, Shape shape) {
  Journal& j = Journal::get(shape);
  if (!j.ok()) return state.SkipWithError("journal not built");
  Reference reference(j);
  for (auto _ : state)
    if (!reference.pass()) return state.SkipWithError("a payload did not open");
}

// The search that finds nothing examines every chat. Each iteration also
// runs one reference pass, untimed, so that `x_reference`, the search's
// processor time over the reference's, comes from passes made side by side.
void BM_StoreSearchNoHit(benchmark::State& state, Shape shape) {
  Journal& j = Journal::get(shape);
  if (!j.ok()) return state.SkipWithError("journal not built");
  Reference reference(j);
  const std::string query = missing_query(shape);
  double search_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    double began = thread_seconds();
    auto hits = j.store().search_messages(query, 40);
    search_seconds += thread_seconds() - began;
    if (!hits || !hits->empty()) return state.SkipWithError("search failed");
    state.PauseTiming();
    began = thread_seconds();
    const bool passed = reference.pass();
    reference_seconds += thread_seconds() - began;
    state.ResumeTiming();
    if (!passed) return state.SkipWithError("a payload did not open");
  }
  if (reference_seconds > 0) state.counters["x_reference"] = search_seconds / reference_seconds;
}

// The most heap one search holds above what was in use before it, beside
// what one chat's events take as records.
void BM_StoreSearchHeap(benchmark::State& state, Shape shape) {
  Journal& j = Journal::get(shape);
  if (!j.ok()) return state.SkipWithError("journal not built");
  auto events = j.store().events_for_thread(j.sample_chat());
  if (!events) return state.SkipWithError("read failed");
  std::size_t chat_bytes = 0;
  for (const auto& e : *events)
    chat_bytes += sizeof e + e.turn_id.capacity() + e.message_id.capacity() + e.event_type.capacity() +
                  e.payload.capacity() + e.created_at.capacity();
  std::int64_t most = 0;
  for (auto _ : state) {
    heap::live = 0;
    heap::peak = 0;
    heap::tracking = true;
    auto hits = j.store().search_messages(kMissing, 40);
    heap::tracking = false;
    if (!hits || !hits->empty()) return state.SkipWithError("search failed");
    most = std::max(most, heap::peak.load());
  }
  state.counters["peak_kib"] = static_cast<double>(most) / 1024;
  state.counters["chat_kib"] = static_cast<double>(chat_bytes) / 1024;
}

// Appends to a turn of a chat of its own (created on first use), each timed
// and spaced as streamed events come; with `searching`, a second thread
// searches all the while. Reports the longest append, the 99th percentile,
// the mean and how many took over 10 ms.
void appends(benchmark::State& state, bool searching) {
  Journal& j = Journal::get();
  if (!j.ok()) return state.SkipWithError("journal not built");
  static bool made = false;
  if (!made) {
    if (!j.store().insert_thread("appender", std::nullopt, std::nullopt) ||
        !j.store().insert_turn("appender-turn", "appender", std::nullopt))
      return state.SkipWithError("setup failed");
    made = true;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread searcher;
  if (searching) {
    searcher = std::thread([&] {
      while (!stop.load()) {
        (void)j.store().search_messages(kMissing, 40);
        searches.fetch_add(1);
      }
    });
  }
  const std::string payload = text_payload("A short piece of streamed assistant text.");
  std::vector<double> waits;
  waits.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    std::this_thread::sleep_for(2ms);
    const auto began = std::chrono::steady_clock::now();
    auto seq = j.store().append_event("appender-turn", "m", "message.delta", payload);
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (!seq) {
      state.SkipWithError("append failed");
      break;
    }
  }
  stop = true;
  if (searcher.joinable()) searcher.join();
  if (waits.empty()) return;
  double total = 0;
  for (double w : waits) total += w;
  std::sort(waits.begin(), waits.end());
  state.counters["longest_ms"] = waits.back();
  state.counters["p99_ms"] = waits[waits.size() * 99 / 100];
  state.counters["mean_ms"] = total / static_cast<double>(waits.size());
  state.counters["over_10ms"] =
      static_cast<double>(waits.end() - std::upper_bound(waits.begin(), waits.end(), 10.0));
  if (searching) state.counters["searches"] = searches.load();
}

void BM_StoreAppendIdle(benchmark::State& state) { appends(state, false); }
void BM_StoreAppendDuringSearch(benchmark::State& state) { appends(state, true); }

// ------------------------------------------------------------ the host

// The built host on the bench's journal, with the mock runtime and the
// bench's key, stopped by its pid; one framed connection to it.
class Host {
 public:
  static Host& get() {
    static Host host;
    return host;
  }
  bool ok() const { return ok_; }

  // Sends one command and reads frames up to its response; the response's
  // payload text, or none when the host answered with an error or not at all.
  std::optional<std::string> call(zc::CommandPayload payload) {
    auto fut = asio::co_spawn(io_, exchange(*client_, std::move(payload), session_), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

 private:
  static framed::Awaitable<std::optional<std::string>> exchange(framed::FramedClient& client, zc::CommandPayload payload,
                                                                std::string& session) {
    auto sent = co_await client.send_command(std::move(payload), session);
    if (!sent) co_return std::nullopt;
    for (;;) {
      auto got = co_await client.recv();
      if (!got) co_return std::nullopt;
      auto* response = std::get_if<zark::ids::ParsedMessage::Response>(&got->value);
      if (response == nullptr || response->header.correlation_id != *sent) continue;
      if (response->header.type == "error") co_return std::nullopt;
      if (response->header.type == "client.hello") {
        auto doc = zark::json::parse(response->payload);
        if (doc && doc->is_object())
          if (const auto* sid = doc->find("sessionId"); sid && sid->is_string()) session = std::string(sid->text());
      }
      co_return std::move(response->payload);
    }
  }

  Host() {
    Journal& j = Journal::get();
    if (!j.ok()) return;
    process_.emplace(j.dir() / "host.sock", j.dir() / "data", kKeyHex);
    if (!process_->listening()) return;
    asio::local::stream_protocol::socket stream(io_);
    boost::system::error_code ec;
    stream.connect(asio::local::stream_protocol::endpoint(process_->socket().native()), ec);
    if (ec) return;
    client_.emplace(std::move(stream));
    zc::CommandPayload hello{zc::ClientHello{{"1.1"}, "0.1.0", "linux", "local", "bench-nonce"}};
    ok_ = call(std::move(hello)).has_value() && !session_.empty();
  }

  // Declared first, so that it is stopped after the connection has closed.
  std::optional<bench_support::Host> process_;
  asio::io_context io_;
  std::optional<framed::FramedClient> client_;
  std::string session_;
  bool ok_ = false;
};

template <class Make>
void host_calls(benchmark::State& state, Make make) {
  Host& host = Host::get();
  if (!host.ok()) return state.SkipWithError("host did not start");
  for (auto _ : state) {
    auto reply = host.call(make());
    if (!reply) return state.SkipWithError("command failed");
    benchmark::DoNotOptimize(reply->data());
  }
}

// A command the host answers without the journal (a search query too short
// to run): the cost of one exchange over the socket.
void BM_HostRoundTrip(benchmark::State& state) {
  host_calls(state, [] { return zc::CommandPayload{zc::ThreadSearch{"a", 40}}; });
}

void BM_HostReadChat(benchmark::State& state) {
  host_calls(state, [] {
    zc::ThreadRead read;
    read.thread_id = Journal::get().sample_chat();
    return zc::CommandPayload{std::move(read)};
  });
}

void BM_HostListChats(benchmark::State& state) {
  host_calls(state, [] { return zc::CommandPayload{zc::ThreadList{}}; });
}

void BM_HostSearchNoHit(benchmark::State& state) {
  host_calls(state, [] { return zc::CommandPayload{zc::ThreadSearch{kMissing, 40}}; });
}

}  // namespace

BENCHMARK(BM_StoreReadChat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreListChats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadAndOpenEvents, streamed, Shape::Streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_StoreSearchNoHit, streamed, Shape::Streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_ReadAndOpenEvents, whole_messages, Shape::WholeMessages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_StoreSearchNoHit, whole_messages, Shape::WholeMessages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
// Other kinds of text, each search beside its reference.
#define TEXT_ROWS(name, shape)                                                                                  \
  BENCHMARK_CAPTURE(BM_ReadAndOpenEvents, name, shape)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0); \
  BENCHMARK_CAPTURE(BM_StoreSearchNoHit, name, shape)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0)
TEXT_ROWS(ascii_escaped, Shape::AsciiEscaped);
TEXT_ROWS(short_cjk, Shape::ShortCjk);
TEXT_ROWS(short_latin, Shape::ShortLatin);
TEXT_ROWS(long_cjk, Shape::LongCjk);
TEXT_ROWS(letter_run, Shape::LetterRun);
#undef TEXT_ROWS
BENCHMARK_CAPTURE(BM_StoreSearchHeap, streamed, Shape::Streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_StoreSearchHeap, whole_messages, Shape::WholeMessages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_StoreAppendIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_StoreAppendDuringSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_HostRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostReadChat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostListChats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSearchNoHit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Every allocation of the process goes through these, so that a search's
// heap can be followed; outside a tracked search they only add a flag test.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (heap::tracking.load(std::memory_order_relaxed)) heap::add(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p != nullptr && heap::tracking.load(std::memory_order_relaxed)) heap::remove(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
