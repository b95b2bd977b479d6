// The policy document the host runs under: a YAML text read strictly into a
// `Document`, identified by a digest of its content, and reduced to the
// `LoadedPolicy` that the host keeps. Nothing here ever stops the host: every
// failure of the loaders that "never fail" ends in the deny-all policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/result.hpp>

#include "zark/json.hpp"

namespace policy_engine {

enum class PolicyError : std::uint8_t {
  Io = 0,       // the file cannot be read whole as UTF-8 text
  Invalid = 1,  // the text is not a valid policy
  // The wait for the file's bytes was ended through the give-up descriptor:
  // nothing is known of the file, and no policy stands in for it.
  GivenUp = 2,
};

template <class T>
using Result = boost::system::result<T, PolicyError>;

enum class NetworkProfile : std::uint8_t { Autonomous = 0, Restricted = 1, Connected = 2 };

// "autonomous", "restricted" or "connected": how the session spells a profile.
std::string_view profile_word(NetworkProfile profile);
// Exactly "restricted" or "connected" select those profiles; any other text
// (another case, blanks around it, empty) is Autonomous.
NetworkProfile profile_from_text(std::string_view text);
// The default text of `network.profile`.
std::string_view autonomous();

struct PrivacySection {
  bool telemetry_enabled = false;
  bool crash_upload_enabled = false;
};

struct NetworkSection {
  std::string profile{autonomous()};
  bool direct_fallback_allowed = false;
  bool web_search_enabled = false;
  bool local_network_enabled = false;
};

struct RuntimeSection {
  bool experimental_api = false;
  bool silent_provider_fallback = false;
};

struct PermissionsSection {
  std::string default_filesystem = "none";
  std::string default_shell = "none";
  std::string default_network = "none";
  std::string default_browser = "none";
  std::string approvals = "on-request";
  bool full_access_visible = false;

  static PermissionsSection defaults() { return {}; }
};

// The document as read. Missing sections and keys take their defaults;
// unlisted keys are skipped.
struct Document {
  PrivacySection privacy;
  NetworkSection network;
  RuntimeSection runtime;
  PermissionsSection permissions;

  // Exactly one YAML document; Invalid on any rule of the reader.
  static Result<Document> parse(std::string_view text);
};

// SHA-256 of the document turned into key-sorted compact JSON, as 64
// lower-case hex digits. Depends on content and scalar types, not on layout,
// comments, key order, quoting, anchors or tags.
Result<std::string> canonical_digest(std::string_view text);

// The policy in force: built once at start-up, then shared read-only.
struct LoadedPolicy {
  std::string digest;
  NetworkProfile network_profile = NetworkProfile::Autonomous;
  bool deny_all = false;
  bool direct_fallback_allowed = false;
  bool web_search_enabled = false;
  bool local_network_enabled = false;
  bool full_access_visible = false;
  bool telemetry_enabled = false;
  bool crash_upload_enabled = false;
  bool experimental_api = false;
  bool silent_provider_fallback = false;
  // Runtime actions always go through the host's own approvals; no document
  // can switch that off, so every policy carries it set.
  bool host_approvals_required = true;

  // The digest first, then the document.
  static Result<LoadedPolicy> parse(std::string_view text);
  // A policy file larger than this is no policy (Invalid); no more than one
  // byte past it is ever read.
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
  // The file may be a FIFO or a pipe whose writer takes its time: the read
  // waits for it, and `give_up_fd` (not -1) ends that wait once it turns
  // readable (GivenUp).
  static Result<LoadedPolicy> load_path(const std::filesystem::path& path, int give_up_fd = -1);
  // Never fails: any failure gives the deny-all policy, silently.
  static LoadedPolicy load_path_or_deny_all(const std::filesystem::path& path);
  // The built-in consumer policy, or deny-all should it ever fail to parse.
  static LoadedPolicy embedded_consumer();
  // Everything off, profile Autonomous, digest of the word "deny-all".
  static LoadedPolicy deny_all_policy();
};

// The built-in consumer policy text, as embedded at build time.
std::string_view embedded_consumer_text();

}  // namespace policy_engine

template <>
struct zark::json::EnumNames<policy_engine::NetworkProfile> {
  static constexpr std::string_view type_name = "NetworkProfile";
  static constexpr std::pair<policy_engine::NetworkProfile, std::string_view> names[] = {
      {policy_engine::NetworkProfile::Autonomous, "autonomous"},
      {policy_engine::NetworkProfile::Restricted, "restricted"},
      {policy_engine::NetworkProfile::Connected, "connected"},
  };
};
