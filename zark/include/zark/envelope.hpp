// The header every zark message carries around its payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zark/json.hpp"

namespace zark {

// Given its wire names by the EnumNames table at the end of this file; a header left at its
// default is a Command.
enum class MessageKind : std::uint8_t { Command, Response, Event };

struct EnvelopeHeader {
  std::string version;
  std::string message_id;
  MessageKind kind = MessageKind::Command;
  std::string type;
  std::string timestamp;
  std::string session_id;
  std::optional<std::string> device_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> causation_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> idempotency_key;
  // Every member from device_id down is optional, so an absent member and one holding an empty
  // string stay distinct and compare unequal.
  std::optional<std::string> policy_version;

  // Version "1.1", a fresh message id and the current time; nothing optional.
  static EnvelopeHeader make(MessageKind kind, std::string type, std::string session_id);
  // Callable only on an rvalue, so it chains onto a temporary such as the result of make:
  // make(kind, type, session).with_correlation(id).
  EnvelopeHeader with_correlation(std::string id) &&;

  bool operator==(const EnvelopeHeader&) const = default;
};

}  // namespace zark

template <>
struct zark::json::EnumNames<zark::MessageKind> {
  static constexpr std::pair<MessageKind, std::string_view> names[] = {
      {MessageKind::Command, "command"},
      {MessageKind::Response, "response"},
      {MessageKind::Event, "event"},
  };
};
