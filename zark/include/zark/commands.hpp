// Command payload records and the member validators they read with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "zark/json.hpp"
#include "zark/events.hpp"

namespace zark::commands {

// Member readers that validate while a command record is read. A refusal's
// description starts with the validator's own message.
json::Status validate_nonblank_bounded(const json::Node& n, std::string& out, std::size_t max_chars);

template <std::size_t N>
json::Status deserialize_nonblank_bounded(const json::Node& n, std::string& out) {
  return validate_nonblank_bounded(n, out, N);
}
json::Status deserialize_subagent_child_id(const json::Node& n, std::string& out);
// Use with Fields::optional: null is none.
json::Status deserialize_optional_hash(const json::Node& n, std::string& out);
json::Status deserialize_saved_subagent_name(const json::Node& n, std::string& out);

}  // namespace zark::commands

// ------------------------------------------------------------ approval commands

namespace zark::commands {

enum class ApprovalDecision : std::uint8_t {
  AllowOnce,
  AllowTurn,
  AllowSession,
  AllowPolicyScope,
  Deny,
  CancelTurn,
};

// Payload of "approval.resolve". `action_hash` is empty when the client sent
// none; it is always written.
struct ApprovalResolve {
  std::string approval_id;
  std::string action_hash;
  ApprovalDecision decision = ApprovalDecision::AllowOnce;
  bool operator==(const ApprovalResolve&) const = default;
};

// Payload of "approval.revoke"; unknown keys are refused.
struct ApprovalRevoke {
  std::string rule_id;
  std::string thread_id;
  std::string turn_id;
  bool operator==(const ApprovalRevoke&) const = default;
};

// Payload of "context.revoke"; unknown keys are refused.
struct ContextRevoke {
  std::string grant_path;
  bool operator==(const ContextRevoke&) const = default;
};

// A stored approval rule as reported to the client; written only.
struct ApprovalRule {
  std::string id;
  std::string thread_id;
  std::string turn_id;
  std::string action_hash;
  events::StructuredAction structured_action;
  bool operator==(const ApprovalRule&) const = default;
};

json::Status read_value(const json::Node& n, ApprovalResolve& out);
void write_value(json::Writer& w, const ApprovalResolve& v);
json::Status read_value(const json::Node& n, ApprovalRevoke& out);
void write_value(json::Writer& w, const ApprovalRevoke& v);
json::Status read_value(const json::Node& n, ContextRevoke& out);
void write_value(json::Writer& w, const ContextRevoke& v);
void write_value(json::Writer& w, const ApprovalRule& v);

}  // namespace zark::commands

template <>
struct zark::json::EnumNames<zark::commands::ApprovalDecision> {
  using E = zark::commands::ApprovalDecision;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::AllowOnce, "allow_once"},
      {E::AllowTurn, "allow_turn"},
      {E::AllowSession, "allow_session"},
      {E::AllowPolicyScope, "allow_policy_scope"},
      {E::Deny, "deny"},
      {E::CancelTurn, "cancel_turn"},
  };
};
