// Decides whether one outbound connection may be made, from a few rules
// fixed at start-up. Pure: no state between calls, no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy_engine/policy.hpp"

namespace network_broker {

enum class RequestKind : std::uint8_t {
  Web = 0,      // the only kind the web-search rule admits
  General = 1,  // admitted by the loopback or configured-endpoint rule only
  Refused = 2,  // never admitted
};

struct NetworkRequest {
  std::string host;  // host name or literal IP (IPv6 with or without brackets)
  std::uint16_t port = 0;
  RequestKind kind = RequestKind::General;
};

enum class Verdict : std::uint8_t { Allowed = 0, Denied = 1 };
enum class AllowReason : std::uint8_t { Loopback = 0, WebSearch = 1, ConfiguredEndpoint = 2 };
enum class DenyReason : std::uint8_t { NotAdmitted = 0, KindRefused = 1, LoopbackDisabled = 2, NotAdmittedByProfile = 3 };

// The verdict and a reason whose meaning depends on it.
struct NetworkDecision {
  Verdict verdict = Verdict::Denied;
  std::uint8_t reason = 0;

  static NetworkDecision allowed(AllowReason r) { return {Verdict::Allowed, static_cast<std::uint8_t>(r)}; }
  static NetworkDecision denied(DenyReason r) { return {Verdict::Denied, static_cast<std::uint8_t>(r)}; }
  bool is_allowed() const { return verdict == Verdict::Allowed; }
  friend bool operator==(const NetworkDecision&, const NetworkDecision&) = default;
};

// The public host of the web-search API that the web-search rule admits.
inline constexpr std::string_view kWebSearchHost = "api.search.example";

struct NetworkBroker {
  std::optional<NetworkRequest> endpoint;
  bool loopback_allowed = false;
  bool web_search_allowed = false;
  policy_engine::NetworkProfile network_profile = policy_engine::NetworkProfile::Autonomous;

  // The first matching rule decides.
  NetworkDecision check(const NetworkRequest& request) const;
};

// True when the host, trimmed of white space and of square brackets at both
// ends, is a dotted-quad IPv4 or a standard IPv6 address (no zone index).
bool is_literal_ip(std::string_view host);

}  // namespace network_broker
