// Message ids, timestamps, duplicate suppression and the envelope as it
// stands on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zark/envelope.hpp"
#include "zark/json.hpp"

namespace zark::ids {

// UUIDv7 text; strictly increasing across every thread of the process.
std::string new_message_id();
// RFC 3339 UTC of the real-time clock; "1970-01-01T00:00:00Z" when the year
// is outside 0000-9999.
std::string now_rfc3339();
// The same rule for a given instant (seconds since the epoch, nanoseconds).
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos);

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

}  // namespace zark::ids
