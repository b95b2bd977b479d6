// Parameters of runtime thread and turn requests: sandbox modes, permission
// profiles and the host's MCP server entries; acceptance of client paths;
// reading ids out of thread and turn replies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.hpp"
#include "zark/commands.hpp"

namespace adapter {

// Trimmed, then compared exactly with the client names; anything else is
// Default.
HostSandboxMode accepted_sandbox_mode(std::optional<std::string_view> name);
bool is_restricted(HostSandboxMode mode);
// "mirkel_sample" .. "mirkel_recipe"; empty for modes 0 to 2.
std::string_view profile_name(HostSandboxMode mode);
// "untrusted", "on-request" or "never".
std::string_view approval_policy(HostSandboxMode mode);

// 64 ASCII hexadecimal digits, either case.
bool valid_browser_task_token(std::string_view token);

// The mode-dependent core of the thread parameters.
zark::json::Value thread_start_params(const std::optional<std::string>& cwd, HostSandboxMode mode);

// {"args","command","enabled","env":{"MIRKEL_BROWSER_TASK_TOKEN"},"tool_timeout_sec":700};
// enabled with the token only when the token is valid.
zark::json::Value browser_task_config(std::string_view command, const std::vector<std::string>& args,
                                      const std::optional<std::string>& browser_task_token);

// What the thread parameters need of their adapter.
struct ThreadParamsContext {
  std::filesystem::path executable;  // canonical runtime path
  bool pinned = true;                // the pinned runtime, not the mock
  std::string bubblewrap_manifest;   // embedded manifest text
};

// The complete "thread/start" / "thread/resume" params. Reads the
// environment afresh; in the restricted modes on the pinned runtime, hashes
// the bubblewrap beside it (Spawn when missing, Integrity when changed).
AdapterResult<zark::json::Value> build_thread_params(const ThreadParamsContext& context,
                                                     const std::optional<std::string>& cwd, HostSandboxMode mode,
                                                     const std::optional<std::string>& browser_task_token,
                                                     const std::vector<zark::commands::SavedSubagent>& subagents);

// "codex-resources/bwrap" beside the executable against the manifest's
// "binarySha256".
AdapterResult<void> check_bubblewrap_pin(const std::filesystem::path& executable, std::string_view manifest);

// Checks that a restricted thread's reply names the requested profile.
AdapterResult<void> verify_restricted_profile(std::string_view result, HostSandboxMode mode);

// Switches the four host MCP servers off for history work.
AdapterResult<void> disable_retired_mcp_for_history(zark::json::Value& params, const std::filesystem::path& executable,
                                                    bool apps, bool browser, bool result, bool subagents);

// A client's working directory, accepted only when named by its canonical
// path (a trailing "/" tolerated); the canonical text, or none.
std::optional<std::string> accepted_workspace_cwd(const std::optional<std::string>& path);
// HOME as a working directory; unlike a client's path it may go through
// symbolic links.
std::optional<std::string> accepted_home_cwd();
// An existing regular file named canonically, under `root` when one is given.
bool accepted_attachment_path(std::string_view path, const std::optional<std::string>& root);

// The id of a thread or turn reply: "thread"."id" (or "turn"."id"), else
// "threadId" (or "turnId"); Protocol when neither is an id.
AdapterResult<std::string> parse_thread_id_result(std::string_view result);
AdapterResult<std::string> parse_turn_id_result(std::string_view result);

inline constexpr std::size_t kTurnPageLimit = 100;
inline constexpr std::size_t kMaxTurnIds = 10'000;
inline constexpr std::size_t kMaxTurnIdBytes = 200;
inline constexpr std::size_t kMaxCursorBytes = 512;

}  // namespace adapter
