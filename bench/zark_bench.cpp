// Frame encode, envelope read and full message parse throughput, and the
// JSON reader beside nlohmann::json::parse on the same frame bodies; the
// ratios of the two are printed after the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zark/envelope.hpp"
#include "zark/framing.hpp"
#include "zark/ids.hpp"
#include "zark/responses.hpp"

namespace {

struct TextPayload {
  std::string text;
};
// Writes the payload as an object with a constant thread id and the text as "delta", so only the
// text length changes with the benchmark argument.
void write_value(zark::json::Writer& w, const TextPayload& p) {
  w.begin_object();
  w.field("threadId", "0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5b");
  w.field("delta", p.text);
  w.end_object();
}

// Repeats the snippet until at least `bytes` long, cuts to exactly `bytes`, then trims so the text
// ends on a whole character. Trailing continuation bytes are dropped first, then the lead byte
// they belonged to. A multi-byte character that ends right at the cut is dropped too, so the
// result can be a few bytes short of `bytes`.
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

// The shared event header: fixed ids and sequence 42. The command frames clear the sequence from
// their copy.
zark::EnvelopeHeader header() {
  auto h = zark::EnvelopeHeader::make(zark::MessageKind::Event, "message.delta", "session");
  h.thread_id = "thread";
  h.turn_id = "turn";
  h.sequence = 42;
  return h;
}

// Encodes the frame anew each iteration. The bytes counted are whole frames, the length prefix
// included.
void BM_EncodeFrame(benchmark::State& state) {
  const auto p = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto h = header();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = zark::framing::encode_json_body(zark::ids::WireOut<TextPayload>{h, p});
    bytes += frame->size();
    // Keeps the encoded frame alive to the compiler so the encode cannot be dropped.
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ParseFrame(benchmark::State& state) {
  const auto p = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto h = header();
  // Encoded once, outside the timed loop, so only reading is measured.
  const auto frame = *zark::framing::encode_json_body(zark::ids::WireOut<TextPayload>{h, p});
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The first four bytes hold the body length. The body follows at offset 4, as in `body_of`.
    const std::uint32_t n = zark::framing::decode_length(frame.data());
    auto in = zark::ids::read_wire_in(
        std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, n));
    bytes += frame.size();
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A turn-creation command whose input text is `input_bytes` long, surrounded by fixed paths, an
// enum and a list of saved subagents.
std::vector<std::uint8_t> command_frame(std::size_t input_bytes) {
  zark::commands::TurnCreate turn;
  turn.thread_id = "0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5b";
  turn.input = payload_of(input_bytes).text;
  turn.cwd = "/home/user/project";
  turn.work_type = zark::commands::WorkType::Do;
  turn.attachment_paths = {"/home/user/project/notes.md", "/home/user/project/diagram.png"};
  turn.saved_subagents = std::vector<zark::commands::SavedSubagent>{{"reviewer", "Reviews every change"}};
  auto h = header();
  h.sequence.reset();
  return *zark::ids::encode_command(h, zark::commands::CommandPayload{std::move(turn)});
}

// An approval request whose file-write content is `diff_bytes` long, so most of the body is one
// long string.
std::vector<std::uint8_t> event_frame(std::size_t diff_bytes) {
  zark::events::ApprovalRequested a;
  a.approval_id = "0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5c";
  a.category = zark::events::ApprovalCategory::FileWrite;
  a.risk = zark::events::Risk::Medium;
  a.human_summary = "Edit src/main.rs";
  a.structured_action = zark::events::StructuredAction{
      zark::events::StructuredAction::FileWrite{"workspace/src/main.rs", payload_of(diff_bytes).text, "d1g3st", "rc-1", "update"}};
  a.action_hash = std::string(64, 'a');
  a.expires_at = "2026-01-01T00:10:00Z";
  a.allowed_decisions = {zark::commands::ApprovalDecision::AllowOnce, zark::commands::ApprovalDecision::Deny,
                         zark::commands::ApprovalDecision::CancelTurn};
  return *zark::ids::encode_event(header(), zark::events::EventPayload{std::move(a)});
}

// A browser's answer listing many tabs: one frame of many small values,
// just under the frame limit.
std::vector<std::uint8_t> many_values_frame() {
  zark::commands::BrowserOpResult r;
  r.ok = true;
  r.tabs.emplace();
  auto h = header();
  h.sequence.reset();
  std::size_t bytes = 512;  // the envelope around the tabs
  // Estimates the frame size by adding each tab's own text size plus one byte, starting from 512
  // for the envelope. Tabs are added until the estimate reaches 1 MiB less 128.
  for (int i = 0; bytes < (std::size_t{1} << 20) - 128; ++i) {
    zark::commands::BrowserTabInfo tab{std::to_string(i), "example.org", "Tab " + std::to_string(i)};
    bytes += zark::json::to_text(tab)->size() + 1;
    r.tabs->push_back(std::move(tab));
  }
  // When the estimate overshoots and encoding fails, the last tab is removed and encoding is tried
  // again. The first frame that encodes is returned.
  for (;;) {
    auto frame = zark::ids::encode_command(h, zark::commands::CommandPayload{r});
    if (frame) return *frame;
    r.tabs->pop_back();
  }
}

const std::vector<std::uint8_t>& input(int which) {
  // Built once, on the first call, so frame building is never timed and each reader sees the same
  // bytes. `which` must be 0, 1 or 2, as `DenseRange(0, 2)` gives.
  static const std::vector<std::uint8_t> frames[] = {command_frame(1024), event_frame(64 * 1024), many_values_frame()};
  return frames[which];
}

std::string_view body_of(const std::vector<std::uint8_t>& frame) {
  // Skips the four-byte length prefix; the frame must be at least four bytes.
  return {reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4};
}

// A whole frame body through parse_json_body: envelope, checks and payload.
void BM_ZarkMessage(benchmark::State& state) {
  const auto body = body_of(input(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto parsed = zark::ids::parse_json_body(body);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  // Counts body bytes only, without the prefix, so these three benchmarks compare on the same
  // figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same body read as a JSON document by the zark reader.
void BM_ZarkJson(benchmark::State& state) {
  const auto body = body_of(input(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto doc = zark::json::parse(body);
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// ... and by nlohmann::json, the reference.
void BM_Nlohmann(benchmark::State& state) {
  const auto body = body_of(input(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // Here a malformed body throws rather than returning an empty result, so there is no check.
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Prints, after the table, each zark reader's speed as a multiple of
// nlohmann's on the same input (above 1: faster).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // On a terminal, the default output with colour; when redirected, tabular columns without colour
  // codes.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for each benchmark.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // For each input, the ratio is nlohmann's time over the zark reader's. For example, 2.0 ms
  // against 0.5 ms prints 4.00x. An input whose nlohmann run was filtered out prints no line.
  void Finalize() override {
    ConsoleReporter::Finalize();
    static const char* kNames[] = {"1 KiB command", "64 KiB event", "1 MiB frame of many small values"};
    for (int i = 0; i < 3; ++i) {
      const std::string arg = "/" + std::to_string(i);
      const auto ref = times_.find("BM_Nlohmann" + arg);
      if (ref == times_.end()) continue;
      for (const char* reader : {"BM_ZarkJson", "BM_ZarkMessage"}) {
        const auto t = times_.find(reader + arg);
        if (t != times_.end())
          std::printf("%-34s %-15s %5.2fx nlohmann::json::parse\n", kNames[i], reader + 3, ref->second / t->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// The argument is the payload text length: 1 KiB and 64 KiB.
BENCHMARK(BM_EncodeFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseFrame)->Arg(1024)->Arg(64 * 1024);
// Inputs: 0 a 1 KiB command, 1 a 64 KiB event, 2 a 1 MiB frame of many small values.
BENCHMARK(BM_ZarkMessage)->DenseRange(0, 2);
BENCHMARK(BM_ZarkJson)->DenseRange(0, 2);
BENCHMARK(BM_Nlohmann)->DenseRange(0, 2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The custom reporter is passed here so the ratios print after the table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
