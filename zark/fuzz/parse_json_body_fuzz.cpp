// Fuzz target over the message parser. Beyond not crashing, every accepted
// message must survive writing and reading again unchanged, and every refusal
// must be one of the parser's own validation errors that an error reply can
// carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zark/ids.hpp"
#include "zark/responses.hpp"

namespace {

using zark::framing::FrameEncodeError;
using zark::ids::FrameResult;
using zark::ids::ParsedMessage;

void require(bool ok) {
  if (!ok) std::abort();
}

std::string_view body_of(const std::vector<std::uint8_t>& frame) {
  require(frame.size() >= 4 && zark::framing::decode_length(frame.data()) == frame.size() - 4);
  return {reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4};
}

// Encoding may fail only by size: everything read is valid UTF-8.
bool encoded(const FrameResult& frame) {
  if (frame) return true;
  require(frame.error() == FrameEncodeError::TooLarge);
  return false;
}

void check_refusal(const zark::ZarkError& e) {
  require(e.code == "INVALID_ENVELOPE" || e.code == "UNKNOWN_COMMAND" || e.code == "INVALID_DIRECTION");
  require(e.category == zark::ErrorCategory::Validation && !e.retryable);
  require(!e.local_diagnostic_id && !e.details);
  auto reply = zark::ids::encode_error("session", "correlation", e);
  if (!encoded(reply)) return;
  auto back = zark::ids::parse_json_body(body_of(*reply));
  require(back.has_value());
  const auto* response = std::get_if<ParsedMessage::Response>(&back->value);
  require(response && response->header.type == "error" && response->header.version == "1.1");
}

template <class Message>
FrameResult reencode(const Message& m) {
  if constexpr (std::is_same_v<Message, ParsedMessage::Command>)
    return zark::ids::encode_command(m.header, m.payload);
  else
    return zark::ids::encode_event(m.header, m.payload);
}

// Writing what was read, reading it back and writing again must give the
// same message and the same bytes.
template <class Message>
void check_round_trip(const Message& first) {
  const auto frame = reencode(first);
  if (!encoded(frame)) return;
  auto again = zark::ids::parse_json_body(body_of(*frame));
  require(again.has_value());
  const auto* second = std::get_if<Message>(&again->value);
  require(second != nullptr && *second == first);
  const auto frame2 = reencode(*second);
  require(frame2.has_value() && *frame2 == *frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = zark::ids::parse_json_body(body);
  if (!parsed) {
    check_refusal(parsed.error());
    return 0;
  }
  if (const auto* command = std::get_if<ParsedMessage::Command>(&parsed->value)) {
    require(command->header.kind == zark::MessageKind::Command);
    require(command->payload.type_name() == command->header.type);
    check_round_trip(*command);
  } else if (const auto* event = std::get_if<ParsedMessage::Event>(&parsed->value)) {
    require(event->header.kind == zark::MessageKind::Event);
    require(event->payload.type_name() == event->header.type);
    check_round_trip(*event);
  } else {
    const auto& response = std::get<ParsedMessage::Response>(parsed->value);
    // The kept payload is one JSON value taken verbatim from the body.
    require(body.find(response.payload) != std::string_view::npos);
    require(zark::json::parse(response.payload).has_value());
  }
  return 0;
}
