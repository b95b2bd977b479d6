/*
 * Constructs protocol errors from a code, category, retry flag and display message, and writes
 * them and their details as JSON objects. Each named constructor fixes its code's category and
 * retry flag, and both optional fields start out unset.
 */
#include "zark/error.hpp"

namespace zark {

ZarkError ZarkError::make(std::string code, ErrorCategory category, bool retryable, std::string safe_message) {
  return ZarkError{std::move(code), category, retryable, std::move(safe_message), std::nullopt, std::nullopt};
}

ZarkError ZarkError::handshake_required() {
  return make("HANDSHAKE_REQUIRED", ErrorCategory::Auth, true,
              "only client.hello, health.check, and session.close are allowed before host.hello");
}

ZarkError ZarkError::duplicate_message_id() {
  return make("DUPLICATE_MESSAGE_ID", ErrorCategory::Validation, false,
              "messageId was already processed; command was not re-executed");
}

ZarkError ZarkError::invalid_envelope(std::string safe_message) {
  return make("INVALID_ENVELOPE", ErrorCategory::Validation, false, std::move(safe_message));
}

void write_value(json::Writer& w, const ErrorDetail& d) {
  // Writes whichever alternative the detail holds with the json::write_value overload for that
  // type, so a detail adds no wrapper object of its own.
  std::visit([&w](const auto& v) { json::write_value(w, v); }, d.value);
}

void write_value(json::Writer& w, const ZarkError& e) {
  w.begin_object();
  w.field("code", e.code);
  w.field("category", e.category);
  w.field("retryable", e.retryable);
  w.field("safeMessage", e.safe_message);
  w.field("localDiagnosticId", e.local_diagnostic_id);
  w.field("details", e.details);
  w.end_object();
}

}  // namespace zark
