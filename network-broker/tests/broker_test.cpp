/*
 * Table-driven checks of NetworkBroker::check and is_literal_ip. Each test builds a broker from
 * host_rules, changes its public fields, and feeds it lists of named requests. Each decision is
 * compared with the expected one by verdict and by reason. The rows pin the order the broker
 * applies: a Refused kind is denied before anything else, then come the two exact loopback
 * literals, then the web-search rule, then the configured endpoint, and last a denial whose reason
 * depends on whether the profile is Autonomous.
 */
#include "network_broker/broker.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace nb = network_broker;
using policy_engine::NetworkProfile;

namespace {

constexpr auto Web = nb::RequestKind::Web;
constexpr auto General = nb::RequestKind::General;
constexpr auto Refused = nb::RequestKind::Refused;

// These are built with the same factories the broker uses; check_all compares only their verdict
// and reason.
const nb::NetworkDecision kLoopback = nb::NetworkDecision::allowed(nb::AllowReason::Loopback);
const nb::NetworkDecision kWebSearch = nb::NetworkDecision::allowed(nb::AllowReason::WebSearch);
const nb::NetworkDecision kEndpoint = nb::NetworkDecision::allowed(nb::AllowReason::ConfiguredEndpoint);
const nb::NetworkDecision kNotAdmitted = nb::NetworkDecision::denied(nb::DenyReason::NotAdmitted);
const nb::NetworkDecision kKindRefused = nb::NetworkDecision::denied(nb::DenyReason::KindRefused);
const nb::NetworkDecision kLoopbackDisabled = nb::NetworkDecision::denied(nb::DenyReason::LoopbackDisabled);
const nb::NetworkDecision kByProfile = nb::NetworkDecision::denied(nb::DenyReason::NotAdmittedByProfile);

// The rules the host sets: loopback allowed, no web search, no endpoint.
nb::NetworkBroker host_rules(NetworkProfile profile = NetworkProfile::Autonomous) {
  // Only loopback and profile are set; every other field keeps the value of a freshly constructed
  // NetworkBroker.
  nb::NetworkBroker b;
  b.loopback_allowed = true;
  b.network_profile = profile;
  return b;
}

struct Case {
  std::string name;
  nb::NetworkRequest request;
  nb::NetworkDecision expected;
};

// Every case runs even after a failure, since EXPECT_EQ does not stop the test; the case name is
// streamed into each message to tell which row failed.
void check_all(const nb::NetworkBroker& broker, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    nb::NetworkDecision d = broker.check(c.request);
    EXPECT_EQ(d.verdict, c.expected.verdict) << c.name;
    EXPECT_EQ(d.reason, c.expected.reason) << c.name;
  }
}

}  // namespace

TEST(NetworkBroker, HostRules) {
  check_all(host_rules(), {
                              {"IPv4 loopback", {"127.0.0.1", 8080, General}, kLoopback},
                              {"IPv6 loopback", {"::1", 8080, General}, kLoopback},
                              {"bracketed IPv6 loopback", {"[::1]", 11434, General}, kLoopback},
                              {"loopback with blanks", {" 127.0.0.1 ", 80, General}, kLoopback},
                              {"Unicode white space", {"\u3000[::1]\t", 80, Web}, kLoopback},
                              {"brackets in any mix", {"[]::1]][", 80, General}, kLoopback},
                              {"loopback name", {"localhost", 8080, General}, kNotAdmitted},
                              {"rest of 127/8", {"127.0.0.2", 8080, General}, kNotAdmitted},
                              {"long form of ::1", {"0:0:0:0:0:0:0:1", 8080, General}, kNotAdmitted},
                              {"mapped IPv4 loopback", {"::ffff:127.0.0.1", 8080, General}, kNotAdmitted},
                              {"blank inside brackets", {"[ ::1 ]", 8080, General}, kNotAdmitted},
                              {"public probe", {"example.com", 443, Web}, kNotAdmitted},
                              {"empty host", {"", 443, General}, kNotAdmitted},
                              {"kind 2 to loopback", {"127.0.0.1", 8080, Refused}, kKindRefused},
                              {"kind 2 anywhere", {"example.com", 443, Refused}, kKindRefused},
                          });
  // A profile other than Autonomous changes only the reason of the final denial, to
  // NotAdmittedByProfile; loopback and Refused keep their own outcomes.
  for (NetworkProfile p : {NetworkProfile::Restricted, NetworkProfile::Connected}) {
    check_all(host_rules(p), {
                                 {"public probe", {"example.com", 443, Web}, kByProfile},
                                 {"loopback name", {"localhost", 80, General}, kByProfile},
                                 {"loopback", {"::1", 80, General}, kLoopback},
                                 {"kind 2", {"::1", 80, Refused}, kKindRefused},
                             });
  }
}

TEST(NetworkBroker, LoopbackDisabled) {
  nb::NetworkBroker b = host_rules();
  b.loopback_allowed = false;
  // Refused is still checked before the loopback rule, so turning loopback off changes only the
  // two loopback literals.
  check_all(b, {
                   {"::1", {"::1", 80, General}, kLoopbackDisabled},
                   {"127.0.0.1", {"127.0.0.1", 80, Web}, kLoopbackDisabled},
                   {"kind 2 still refused first", {"::1", 80, Refused}, kKindRefused},
               });
}

TEST(NetworkBroker, WebSearchRule) {
  nb::NetworkBroker b = host_rules();
  b.web_search_allowed = true;
  const std::string host(nb::kWebSearchHost);
  std::string upper = host;
  // std::toupper takes an unsigned char value; the cast keeps a byte above 127 from being passed
  // as a negative int.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // All three of kind Web, port 443 and the flag must hold; upper case and a final dot are
  // normalised away before the host is compared.
  check_all(b, {
                   {"exact", {host, 443, Web}, kWebSearch},
                   {"upper case with trailing dot", {upper + ".", 443, Web}, kWebSearch},
                   {"port 80", {host, 80, Web}, kNotAdmitted},
                   {"kind 1", {host, 443, General}, kNotAdmitted},
                   {"another host", {"search.example", 443, Web}, kNotAdmitted},
               });
  // Clearing the flag alone turns the exact request into NotAdmitted.
  b.web_search_allowed = false;
  check_all(b, {{"not allowed", {host, 443, Web}, kNotAdmitted}});
}

TEST(NetworkBroker, ConfiguredEndpoint) {
  // Restricted makes every non-matching row NotAdmittedByProfile, so an allow here can only come
  // from the endpoint rule.
  nb::NetworkBroker b = host_rules(NetworkProfile::Restricted);
  // A match needs normalised host, port and kind all equal; a literal IP in the request never
  // matches, even the address the name might resolve to.
  b.endpoint = nb::NetworkRequest{"models.example.net", 8443, General};
  check_all(b, {
                   {"same", {"models.example.net", 8443, General}, kEndpoint},
                   {"upper case, trailing dot, blanks", {" MODELS.Example.NET. ", 8443, General}, kEndpoint},
                   {"another port", {"MODELS.example.net.", 8444, General}, kByProfile},
                   {"another kind", {"models.example.net", 8443, Web}, kByProfile},
                   {"resolved address", {"192.0.2.10", 8443, General}, kByProfile},
               });

  // An endpoint host that is itself a literal address, IPv4 here and bracketed IPv6 below,
  // disables the rule, so even an identical request is denied.
  b.endpoint = nb::NetworkRequest{"192.0.2.10", 8443, General};
  check_all(b, {{"endpoint given by IP", {"192.0.2.10", 8443, General}, kByProfile}});

  b.endpoint = nb::NetworkRequest{"[2001:db8::1]", 8443, General};
  check_all(b, {{"endpoint given by IPv6", {"[2001:db8::1]", 8443, General}, kByProfile}});

  // An empty endpoint host never matches: the broker rejects an empty normalised host, and ".."
  // normalises to empty once its trailing dots go.
  b.endpoint = nb::NetworkRequest{"", 8443, General};
  check_all(b, {{"empty endpoint host", {"", 8443, General}, kByProfile},
                {"only dots", {"..", 8443, General}, kByProfile}});
}

TEST(NetworkBroker, LiteralIp) {
  struct IpCase {
    std::string host;
    bool literal;
  } cases[] = {
      {"1.2.3.4", true},           {" 10.0.0.1\n", true},         {"[2001:db8::1]", true},
      {"::ffff:192.0.2.1", true},  {"::", true},                  {"[[::1]]", true},
      {"01.2.3.4", false},         {"1.2.3", false},              {"1.2.3.256", false},
      {"1.2.3.4.", false},         {"0x7f.0.0.1", false},         {"fe80::1%eth0", false},
      {"::ffff:01.2.3.4", false},  {"12345::1", false},           {"example.com", false},
      {"", false},                 {std::string("::1\0x", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::is_literal_ip(c.host), c.literal) << c.host;
}
