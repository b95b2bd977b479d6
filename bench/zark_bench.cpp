// Frame encode, envelope read and full message parse throughput.
#include <benchmark/benchmark.h>

#include <string>

#include "zark/envelope.hpp"
#include "zark/framing.hpp"
#include "zark/ids.hpp"
#include "zark/responses.hpp"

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

// A whole frame body through parse_json_body: envelope, checks and payload.
void parse_message(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
  const std::string_view body(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = zark::ids::parse_json_body(body);
    if (!parsed) state.SkipWithError("parse failed");
    bytes += frame.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ParseCommand(benchmark::State& state) {
  zark::commands::TurnCreate turn;
  turn.thread_id = "0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5b";
  turn.input = payload_of(static_cast<std::size_t>(state.range(0))).text;
  turn.cwd = "/home/user/project";
  turn.work_type = zark::commands::WorkType::Do;
  turn.attachment_paths = {"/home/user/project/notes.md", "/home/user/project/diagram.png"};
  turn.saved_subagents = std::vector<zark::commands::SavedSubagent>{{"reviewer", "Reviews every change"}};
  auto h = header();
  h.sequence.reset();
  const auto frame = *zark::ids::encode_command(h, zark::commands::CommandPayload{std::move(turn)});
  parse_message(state, frame);
}

void BM_ParseEvent(benchmark::State& state) {
  zark::events::ApprovalRequested a;
  a.approval_id = "0190a5c2-7d1e-7c4b-8a55-0b1f2e3d4c5c";
  a.category = zark::events::ApprovalCategory::FileWrite;
  a.risk = zark::events::Risk::Medium;
  a.human_summary = "Edit src/main.rs";
  a.structured_action = zark::events::StructuredAction{zark::events::StructuredAction::FileWrite{
      "workspace/src/main.rs", payload_of(static_cast<std::size_t>(state.range(0))).text, "d1g3st", "rc-1", "update"}};
  a.action_hash = std::string(64, 'a');
  a.expires_at = "2026-01-01T00:10:00Z";
  a.allowed_decisions = {zark::commands::ApprovalDecision::AllowOnce, zark::commands::ApprovalDecision::Deny,
                         zark::commands::ApprovalDecision::CancelTurn};
  const auto frame = *zark::ids::encode_event(header(), zark::events::EventPayload{std::move(a)});
  parse_message(state, frame);
}

}  // namespace

BENCHMARK(BM_EncodeFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseCommand)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ParseEvent)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_MAIN();
