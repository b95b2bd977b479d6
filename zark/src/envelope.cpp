/*
 * Builds envelope headers: make fills in the version, a new message id and the current time, and
 * with_correlation then sets a correlation id on a header being consumed.
 */
#include "zark/envelope.hpp"

#include "zark/ids.hpp"

namespace zark {

EnvelopeHeader EnvelopeHeader::make(MessageKind kind, std::string type, std::string session_id) {
  EnvelopeHeader h;
  h.version = "1.1";
  h.message_id = ids::new_message_id();
  h.kind = kind;
  h.type = std::move(type);
  h.timestamp = ids::now_rfc3339();
  h.session_id = std::move(session_id);
  return h;
}

EnvelopeHeader EnvelopeHeader::with_correlation(std::string id) && {
  correlation_id = std::move(id);
  return std::move(*this);
}

}  // namespace zark
