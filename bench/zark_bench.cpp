// Frame encode and envelope parse throughput.
#include <benchmark/benchmark.h>

#include <string>

#include "zark/envelope.hpp"
#include "zark/framing.hpp"
#include "zark/ids.hpp"

namespace {

struct TextPayload {
  std::string text;
};
void write_value(zark::json::Writer& w, const TextPayload& p) {
  w.begin_object();
  w.field("threadId", "0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5b");
  w.field("delta", p.text);
  w.end_object();
}

TextPayload payload_of(std::size_t bytes) {
  std::string text;
  const char* words = "fn main() {\n\tprintln!(\"héllo, wörld\");\n}\n";
  while (text.size() < bytes) text += words;
  text.resize(bytes);
  // Keep the cut on a character boundary.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return {text};
}

zark::EnvelopeHeader header() {
  auto h = zark::EnvelopeHeader::make(zark::MessageKind::Event, "message.delta", "session");
  h.thread_id = "thread";
  h.turn_id = "turn";
  h.sequence = 42;
  return h;
}

void BM_EncodeFrame(benchmark::State& state) {
  const auto p = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto h = header();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = zark::framing::encode_json_body(zark::ids::WireOut<TextPayload>{h, p});
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ParseFrame(benchmark::State& state) {
  const auto p = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto h = header();
  const auto frame = *zark::framing::encode_json_body(zark::ids::WireOut<TextPayload>{h, p});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::uint32_t n = zark::framing::decode_length(frame.data());
    auto in = zark::ids::read_wire_in(
        std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, n));
    bytes += frame.size();
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_EncodeFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_MAIN();
