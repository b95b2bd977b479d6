#include "network_broker/broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "zark/unicode.hpp"

namespace network_broker {
namespace {

// White space trimmed, then every '[' and ']' at either end.
std::string_view bracket_form(std::string_view host) {
  host = zark::unicode::trim(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// White space trimmed, trailing dots removed, ASCII lower-cased.
std::string normalised_form(std::string_view host) {
  host = zark::unicode::trim(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool parses_as_ip(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), addr) == 1 || inet_pton(AF_INET6, s.c_str(), addr) == 1;
}

}  // namespace

bool is_literal_ip(std::string_view host) { return parses_as_ip(bracket_form(host)); }

NetworkDecision NetworkBroker::check(const NetworkRequest& request) const {
  if (request.kind == RequestKind::Refused) return NetworkDecision::denied(DenyReason::KindRefused);

  // Only these two literals are loopback: not a name that resolves there,
  // not the rest of 127.0.0.0/8, not a longer spelling of ::1.
  const std::string_view bare = bracket_form(request.host);
  if (bare == "::1" || bare == "127.0.0.1") {
    return loopback_allowed ? NetworkDecision::allowed(AllowReason::Loopback)
                            : NetworkDecision::denied(DenyReason::LoopbackDisabled);
  }

  const std::string host = normalised_form(request.host);
  if (request.kind == RequestKind::Web && web_search_allowed && request.port == 443 && !is_literal_ip(host) &&
      host == kWebSearchHost) {
    return NetworkDecision::allowed(AllowReason::WebSearch);
  }

  if (endpoint && !is_literal_ip(request.host) && !is_literal_ip(endpoint->host) && !host.empty() &&
      host == normalised_form(endpoint->host) && request.port == endpoint->port && request.kind == endpoint->kind) {
    return NetworkDecision::allowed(AllowReason::ConfiguredEndpoint);
  }

  return network_profile == policy_engine::NetworkProfile::Autonomous
             ? NetworkDecision::denied(DenyReason::NotAdmitted)
             : NetworkDecision::denied(DenyReason::NotAdmittedByProfile);
}

}  // namespace network_broker
