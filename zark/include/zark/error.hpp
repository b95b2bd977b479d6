// The protocol's one error object, written as the payload of "error"
// responses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "zark/json.hpp"

namespace zark {

enum class ErrorCategory : std::uint8_t {
  Validation,
  Policy,
  Runtime,
  Provider,
  Network,
  Storage,
  Auth,
  Sync,
  Internal,
};

// Written as the bare value: text, signed integer or boolean.
struct ErrorDetail {
  // Alternative 0 is the string, so a default-constructed detail holds an empty string.
  std::variant<std::string, std::int64_t, bool> value;

  ErrorDetail() = default;
  ErrorDetail(std::string s) : value(std::move(s)) {}
  // Without this overload a string literal would bind to the bool constructor, since
  // pointer-to-bool is a standard conversion and beats the user-defined one to std::string.
  ErrorDetail(const char* s) : value(std::string(s)) {}
  ErrorDetail(std::int64_t v) : value(v) {}
  ErrorDetail(bool b) : value(b) {}
  bool operator==(const ErrorDetail&) const = default;
};

struct ZarkError {
  std::string code;
  // A default-constructed error is Internal and not retryable, with empty code and message and no
  // optional members.
  ErrorCategory category = ErrorCategory::Internal;
  bool retryable = false;
  std::string safe_message;
  std::optional<std::string> local_diagnostic_id;
  // Absent details and an empty map are distinct values and compare unequal.
  std::optional<std::map<std::string, ErrorDetail>> details;

  static ZarkError make(std::string code, ErrorCategory category, bool retryable, std::string safe_message);
  static ZarkError handshake_required();
  static ZarkError duplicate_message_id();
  static ZarkError invalid_envelope(std::string safe_message);

  // Comparison includes which alternative each detail holds, so a detail of integer 1 differs from
  // one of true.
  bool operator==(const ZarkError&) const = default;
};

void write_value(json::Writer& w, const ErrorDetail& d);
void write_value(json::Writer& w, const ZarkError& e);

}  // namespace zark

template <>
struct zark::json::EnumNames<zark::ErrorCategory> {
  static constexpr std::pair<ErrorCategory, std::string_view> names[] = {
      {ErrorCategory::Validation, "validation"}, {ErrorCategory::Policy, "policy"},
      {ErrorCategory::Runtime, "runtime"},       {ErrorCategory::Provider, "provider"},
      {ErrorCategory::Network, "network"},       {ErrorCategory::Storage, "storage"},
      {ErrorCategory::Auth, "auth"},             {ErrorCategory::Sync, "sync"},
      {ErrorCategory::Internal, "internal"},
  };
};
