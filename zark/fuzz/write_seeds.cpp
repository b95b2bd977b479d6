// Writes the seed corpus of the parser's fuzz target: one framed body for
// every command and event sample of the catalogue tests, plus a response and
// an error reply, each under its own file in the given folder.
#include <cstdio>
#include <fstream>
#include <string>

#include "catalog_samples.hpp"
#include "zark/ids.hpp"
#include "zark/responses.hpp"

namespace {

bool write(const std::string& dir, const std::string& name, const zark::ids::FrameResult& frame) {
  if (!frame) return false;
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(frame->data()) + 4, static_cast<std::streamsize>(frame->size() - 4));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto header = zark::EnvelopeHeader::make(zark::MessageKind::Command, "", "session");
  header.thread_id = "th1";
  header.turn_id = "tu1";
  header.sequence = 7;
  header.correlation_id = "c1";

  bool ok = true;
  for (const auto& s : zark::samples::kCommands) {
    auto payload = zark::commands::CommandPayload::from_type(s.type, s.payload);
    ok = ok && payload && write(dir, "command-" + std::string(s.type), zark::ids::encode_command(header, *payload));
  }
  for (const auto& s : zark::samples::kEvents) {
    const auto payload = zark::events::EventPayload::from_type(s.type, s.payload);
    ok = ok && write(dir, "event-" + std::string(s.type), zark::ids::encode_event(header, payload));
  }
  const zark::commands::ResponsePayload response{zark::commands::ResponsePayload::TurnCreate{{"th1", "tu1", false}}};
  ok = ok && write(dir, "response-turn.create", zark::ids::encode_response(header, response));
  ok = ok && write(dir, "response-error",
                   zark::ids::encode_error("session", "c1", zark::ZarkError::invalid_envelope("protocol must be zark")));
  if (!ok) {
    std::fprintf(stderr, "could not write the seed corpus to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
