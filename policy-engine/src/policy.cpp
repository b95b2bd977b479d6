#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <initializer_list>
#include <span>

#include <nlohmann/json.hpp>

#include "fd_read/fd_read.hpp"
#include "internal.hpp"
#include "zark/unicode.hpp"

namespace policy_engine {

std::string_view profile_word(NetworkProfile profile) {
  switch (profile) {
    case NetworkProfile::Restricted: return "restricted";
    case NetworkProfile::Connected: return "connected";
    case NetworkProfile::Autonomous: break;
  }
  return "autonomous";
}

NetworkProfile profile_from_text(std::string_view text) {
  if (text == "restricted") return NetworkProfile::Restricted;
  if (text == "connected") return NetworkProfile::Connected;
  return NetworkProfile::Autonomous;
}

std::string_view autonomous() { return "autonomous"; }

namespace detail {
namespace {

// A boolean setting is an unquoted true or false in one of three letter
// cases, or a literal block scalar explicitly tagged as a boolean. A quoted
// "true", yes, 1, ~ and an empty value are not booleans here.
bool read_bool(const YamlNode& n, bool& out) {
  if (n.kind != NodeKind::Scalar) return false;
  const bool plain = n.tag == kPlainTag;
  const bool tagged = n.tag.starts_with(kCoreTagPrefix) &&
                      std::string_view(n.tag).substr(kCoreTagPrefix.size()) == "bool" &&
                      (n.style == ScalarStyle::Plain || n.style == ScalarStyle::Literal);
  if (!plain && !tagged) return false;
  const std::string& s = n.value;
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

// A text setting takes any scalar as written: 123, true and ~ are texts.
bool read_text(const YamlNode& n, std::string& out) {
  if (n.kind != NodeKind::Scalar && n.kind != NodeKind::Null) return false;
  out = n.value;
  return true;
}

// The name of a key in a section or at the top: a scalar, as written.
const std::string* key_name(const YamlNode& key) {
  if (key.kind != NodeKind::Scalar && key.kind != NodeKind::Null) return nullptr;
  return &key.value;
}

struct Field {
  std::string_view name;
  bool* flag = nullptr;
  std::string* text = nullptr;
};

// A section is a mapping, or nothing at all after its key (all defaults).
// Listed keys are read once each; other keys are skipped whatever they hold.
bool read_section(const YamlTree& tree, const YamlNode& section, std::initializer_list<Field> fields) {
  if (section.kind == NodeKind::Null && !section.written_null) return true;
  if (section.kind != NodeKind::Mapping) return false;
  std::bitset<8> seen;
  for (std::size_t i = 0; i + 1 < section.children.size(); i += 2) {
    const std::string* name = key_name(tree.at(section.children[i]));
    if (!name) return false;
    std::size_t slot = 0;
    for (const Field& f : fields) {
      if (f.name == *name) {
        if (seen[slot]) return false;
        seen[slot] = true;
        const YamlNode& value = tree.at(section.children[i + 1]);
        if (f.flag ? !read_bool(value, *f.flag) : !read_text(value, *f.text)) return false;
        break;
      }
      ++slot;
    }
  }
  return true;
}

}  // namespace

Result<Document> read_document(const YamlTree& tree) {
  Document doc;
  PrivacySection& pr = doc.privacy;
  NetworkSection& net = doc.network;
  RuntimeSection& rt = doc.runtime;
  PermissionsSection& pm = doc.permissions;
  const std::initializer_list<Field> privacy = {
      {"telemetryEnabled", &pr.telemetry_enabled},
      {"crashUploadEnabled", &pr.crash_upload_enabled},
  };
  const std::initializer_list<Field> network = {
      {"profile", nullptr, &net.profile},
      {"directFallbackAllowed", &net.direct_fallback_allowed},
      {"webSearchEnabled", &net.web_search_enabled},
      {"localNetworkEnabled", &net.local_network_enabled},
  };
  const std::initializer_list<Field> runtime = {
      {"experimentalApi", &rt.experimental_api},
      {"silentProviderFallback", &rt.silent_provider_fallback},
  };
  const std::initializer_list<Field> permissions = {
      {"defaultFilesystem", nullptr, &pm.default_filesystem},
      {"defaultShell", nullptr, &pm.default_shell},
      {"defaultNetwork", nullptr, &pm.default_network},
      {"defaultBrowser", nullptr, &pm.default_browser},
      {"approvals", nullptr, &pm.approvals},
      {"fullAccessVisible", &pm.full_access_visible},
  };
  struct Section {
    std::string_view name;
    const std::initializer_list<Field>* fields;
  };
  const Section sections[] = {
      {"privacy", &privacy}, {"network", &network}, {"runtime", &runtime}, {"permissions", &permissions}};

  const YamlNode& root = tree.at(tree.root);
  if (root.kind == NodeKind::Null && !root.written_null) return doc;
  if (root.kind != NodeKind::Mapping) return PolicyError::Invalid;
  std::bitset<4> seen;
  for (std::size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const std::string* name = key_name(tree.at(root.children[i]));
    if (!name) return PolicyError::Invalid;
    for (std::size_t s = 0; s < std::size(sections); ++s) {
      if (sections[s].name != *name) continue;
      if (seen[s]) return PolicyError::Invalid;
      seen[s] = true;
      if (!read_section(tree, tree.at(root.children[i + 1]), *sections[s].fields)) return PolicyError::Invalid;
      break;
    }
  }
  return doc;
}

}  // namespace detail

Result<Document> Document::parse(std::string_view text) {
  auto tree = detail::parse_tree(text);
  if (!tree) return tree.error();
  // Repeated keys anywhere and unreadable typed scalars make the document
  // invalid even where the reader skips them.
  if (auto value = detail::to_yaml_value(*tree); !value) return value.error();
  return detail::read_document(*tree);
}

Result<LoadedPolicy> LoadedPolicy::parse(std::string_view text) {
  try {
    auto tree = detail::parse_tree(text);
    if (!tree) return PolicyError::Invalid;
    auto value = detail::to_yaml_value(*tree);
    if (!value) return PolicyError::Invalid;
    auto json = yaml_to_canonical_json(*value);
    if (!json) return PolicyError::Invalid;
    auto canonical = detail::write_canonical(*json);
    if (!canonical) return PolicyError::Invalid;
    auto doc = detail::read_document(*tree);
    if (!doc) return PolicyError::Invalid;

    LoadedPolicy p;
    p.digest = detail::sha256_hex(*canonical);
    p.network_profile = profile_from_text(doc->network.profile);
    p.direct_fallback_allowed = doc->network.direct_fallback_allowed;
    p.web_search_enabled = doc->network.web_search_enabled;
    p.local_network_enabled = doc->network.local_network_enabled;
    p.full_access_visible = doc->permissions.full_access_visible;
    p.telemetry_enabled = doc->privacy.telemetry_enabled;
    p.crash_upload_enabled = doc->privacy.crash_upload_enabled;
    p.experimental_api = doc->runtime.experimental_api;
    p.silent_provider_fallback = doc->runtime.silent_provider_fallback;
    return p;
  } catch (...) {
    return PolicyError::Invalid;
  }
}

Result<LoadedPolicy> LoadedPolicy::load_path(const std::filesystem::path& path, int give_up_fd) {
  std::string text;
  try {
    // Without O_NONBLOCK, opening a FIFO would wait for its writer where
    // nothing can end the wait; the read below waits for it instead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return PolicyError::Io;
    // Up to one byte past the limit: a policy of a few hundred bytes costs
    // no megabyte, and an endless file no more than one.
    fd_read::ReadText read = fd_read::read_text(fd, kMaxFileBytes + 1, 0, give_up_fd);
    ::close(fd);
    if (read.end == fd_read::ReadEnd::GivenUp) return PolicyError::GivenUp;
    if (read.end == fd_read::ReadEnd::Failed) return PolicyError::Io;
    text = std::move(read.text);
  } catch (...) {
    return PolicyError::Io;
  }
  if (text.size() > kMaxFileBytes) return PolicyError::Invalid;
  if (!zark::unicode::is_valid_utf8(text)) return PolicyError::Io;
  return parse(text);
}

LoadedPolicy LoadedPolicy::load_path_or_deny_all(const std::filesystem::path& path) {
  auto loaded = load_path(path);
  return loaded ? std::move(*loaded) : deny_all_policy();
}

LoadedPolicy LoadedPolicy::embedded_consumer() {
  auto loaded = parse(embedded_consumer_text());
  return loaded ? std::move(*loaded) : deny_all_policy();
}

LoadedPolicy LoadedPolicy::deny_all_policy() {
  LoadedPolicy p;
  p.digest = detail::sha256_hex("deny-all");
  p.deny_all = true;
  return p;
}

}  // namespace policy_engine
