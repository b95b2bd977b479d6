#include "env_allowlist.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace env_allowlist {

namespace {

constexpr std::array<const char*, 9> kAllowed = {
    "PATH", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ", "TMPDIR", "TEMP", "TMP",
};

constexpr std::string_view kDefaultPath = "/usr/bin:/bin";

constexpr std::array<std::string_view, 3> kForbiddenFragments = {"KEY=", "TOKEN=", "SECRET="};

}  // namespace

std::vector<EnvPair> child_environment(const std::filesystem::path& runtime_home) {
  std::vector<EnvPair> env;
  env.reserve(kAllowed.size() + 3);
  bool has_path = false;
  for (const char* name : kAllowed) {
    // Values are passed on byte for byte, whatever their encoding.
    if (const char* value = std::getenv(name)) {
      env.emplace_back(name, value);
      if (std::string_view(name) == "PATH") has_path = true;
    }
  }
  if (!has_path) env.emplace_back("PATH", kDefaultPath);
  env.emplace_back("HOME", runtime_home.native());
  env.emplace_back("CODEX_HOME", runtime_home.native());
  return env;
}

bool command_line_is_clean(std::span<const std::string> args) {
  // Matched on the raw bytes: the fragments are ASCII, and replacing bytes
  // that are not UTF-8 never creates or removes an ASCII match.
  for (const std::string& arg : args) {
    for (std::string_view fragment : kForbiddenFragments)
      if (arg.find(fragment) != std::string::npos) return false;
    if (arg == "exec") return false;
  }
  return true;
}

}  // namespace env_allowlist
