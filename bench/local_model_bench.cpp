// The answer that the loopback model endpoint synthesizes from a chat
// server's text: the memory it takes and the time it costs per MiB of text,
// for the worst text there is (control characters, six bytes each once
// escaped, five copies in the event stream). The heap is counted by this
// binary's own operator new; the text itself is not counted.
//
// Rows: the endpoint's answer written a piece at a time (what it sends), the
// whole body built in memory (what the same answer costs held at once), and
// the reference: one pass of the wire's escaping over the text into a piece
// of the same size, the least any answer must cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "local_provider.hpp"
#include "zark/json.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_in(std::size_t n) {
  const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

// The heap bytes taken while `work` runs, beyond what was live before it.
template <class F>
std::size_t peak_of(F&& work) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  work();
  return g_peak.load() - base;
}

constexpr std::size_t kPiece = 65536;  // as the endpoint writes it

std::string worst_text(std::size_t mib) { return std::string(mib << 20, '\x01'); }

void report(benchmark::State& state, std::size_t mib, std::size_t peak) {
  state.counters["peak_bytes_per_text_MiB"] = static_cast<double>(peak) / static_cast<double>(mib);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(mib << 20));
}

void BM_AnswerInPieces(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string text = worst_text(mib);
  std::size_t peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      local_provider::SsePreviewStream stream(text);
      std::string piece;
      std::uint64_t sent = 0;
      for (stream.next(piece, kPiece); !piece.empty(); stream.next(piece, kPiece)) sent += piece.size();
      benchmark::DoNotOptimize(sent);
    });
  }
  report(state, mib, peak);
}

void BM_AnswerHeldWhole(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string text = worst_text(mib);
  std::size_t peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      std::string body = local_provider::sse_preview_body(text);
      benchmark::DoNotOptimize(body.data());
    });
  }
  report(state, mib, peak);
}

void BM_ReferenceOneEscapingPass(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string text = worst_text(mib);
  std::size_t peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      std::string piece;
      piece.reserve(kPiece);
      std::uint64_t sent = 0;
      for (std::size_t at = 0; at < text.size(); at += kPiece / 6) {
        piece.clear();
        zark::json::append_escaped(piece, std::string_view(text).substr(at, kPiece / 6));
        sent += piece.size();
      }
      benchmark::DoNotOptimize(sent);
    });
  }
  report(state, mib, peak);
}

BENCHMARK(BM_ReferenceOneEscapingPass)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerInPieces)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerHeldWhole)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  count_in(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
