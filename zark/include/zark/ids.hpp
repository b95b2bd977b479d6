// Message ids, timestamps, duplicate suppression and the envelope as it
// stands on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "zark/commands.hpp"
#include "zark/envelope.hpp"
#include "zark/error.hpp"
#include "zark/events.hpp"
#include "zark/framing.hpp"
#include "zark/json.hpp"

namespace zark::commands {
// Defined in zark/responses.hpp.
struct ResponsePayload;
}  // namespace zark::commands

namespace zark::ids {

// UUIDv7 text; strictly increasing across every thread of the process.
std::string new_message_id();
// RFC 3339 UTC of the real-time clock; "1970-01-01T00:00:00Z" when the year
// is outside 0000-9999.
std::string now_rfc3339();
// The same rule for a given instant (seconds since the epoch, nanoseconds).
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos);
// An RFC 3339 date and time ("T" or "t", "Z", "z" or a numeric offset, any
// number of fraction digits, a leap second allowed) as seconds since the
// epoch and nanoseconds (fraction digits past the ninth are cut off); none
// when the text does not read or names no calendar day.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
std::optional<Instant> parse_rfc3339(std::string_view text);

// The command message ids a session has already processed.
class MessageIdSet {
 public:
  // False when the id is new (it is now held), true when it was seen before.
  bool observe(std::string_view id);
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_set<std::string> ids_;
};

// An incoming envelope; the payload is kept as its exact JSON text.
struct WireIn {
  std::string protocol;  // must be "zark"; checked by the message parser
  EnvelopeHeader header;
  std::string payload;
};

// Reads a frame body as an envelope. Unknown keys are skipped; a known key
// given twice fails.
json::ReadResult<WireIn> read_wire_in(std::string_view body);

// An outgoing envelope: "protocol" first, the header, "payload" last.
template <class Payload>
struct WireOut {
  const EnvelopeHeader& header;
  const Payload& payload;
};

void write_header_members(json::Writer& w, const EnvelopeHeader& h);

template <class Payload>
void write_value(json::Writer& w, const WireOut<Payload>& out) {
  w.begin_object();
  write_header_members(w, out.header);
  w.key("payload");
  write_value(w, out.payload);
  w.end_object();
}

// ------------------------------------------------------ parser and encoders

// One frame body as read. The header keeps every member as the sender wrote
// it (version and type included); a response's payload stays its raw text,
// byte for byte.
struct ParsedMessage {
  struct Command {
    EnvelopeHeader header;
    commands::CommandPayload payload;
    bool operator==(const Command&) const = default;
  };
  struct Response {
    EnvelopeHeader header;
    std::string payload;
    bool operator==(const Response&) const = default;
  };
  struct Event {
    EnvelopeHeader header;
    events::EventPayload payload;
    bool operator==(const Event&) const = default;
  };

  std::variant<Command, Response, Event> value;

  const EnvelopeHeader& header() const;
  bool operator==(const ParsedMessage&) const = default;
};

// Reads a frame body: the envelope, then its protocol ("zark") and version
// ("1.1" or any "1.x"), then the payload by kind. Every refusal is a
// validation ZarkError; an event payload that does not read is not one.
boost::system::result<ParsedMessage, ZarkError> parse_json_body(std::string_view body);

using FrameResult = boost::system::result<std::vector<std::uint8_t>, framing::FrameEncodeError>;

// The encoders write the caller's header with `kind` and `type` set from the
// payload; every other member, version included, goes out as given.
FrameResult encode_command(const EnvelopeHeader& header, const commands::CommandPayload& payload);
FrameResult encode_response(const EnvelopeHeader& header, const commands::ResponsePayload& payload);
FrameResult encode_event(const EnvelopeHeader& header, const events::EventPayload& payload);
// A complete "error" reply under a fresh header (version "1.1", a new message
// id and timestamp) whose correlationId is `correlation_id`, written even
// when empty.
FrameResult encode_error(std::string_view session_id, std::string_view correlation_id, const ZarkError& error);

}  // namespace zark::ids
