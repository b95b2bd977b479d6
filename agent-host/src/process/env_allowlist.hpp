// What a runtime child inherits from the host: a short allowlist of the
// host's variables plus its own home, and a guard on its argument list.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace env_allowlist {

using EnvPair = std::pair<std::string, std::string>;

// The child's whole environment, in order: the allowlisted host variables
// that are set (even empty), "PATH" = "/usr/bin:/bin" when the host has none,
// then "HOME" and "CODEX_HOME", both the runtime home.
std::vector<EnvPair> child_environment(const std::filesystem::path& runtime_home);

// False when an argument contains "KEY=", "TOKEN=" or "SECRET=" or is "exec".
bool command_line_is_clean(std::span<const std::string> args);

}  // namespace env_allowlist
