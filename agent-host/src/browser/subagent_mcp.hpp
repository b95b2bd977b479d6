// Saved-subagent profiles and "subagent.start" requests, and the stdio MCP
// server for saved subagents (`--subagent-mcp`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "zark/commands.hpp"
#include "zark/json.hpp"

namespace subagent_mcp {

// One saved subagent: the name its tool is called by ("subagent_" + name)
// and the role shown in the tool's description. The record the client sends
// in a turn is the same one, under the same name and role rules.
using SavedProfile = zark::commands::SavedSubagent;

// The one refusal text of a profile list, whatever failed.
inline constexpr std::string_view kInvalidProfiles = "invalid_profiles";
inline constexpr std::string_view kProfilesVariable = "MIRKEL_SUBAGENT_PROFILES";

// Reads a profile list by the rule of zark::commands::read_saved_subagents:
// one JSON array (at most 24 elements) of objects with exactly "name" and
// "role", or of arrays of exactly two texts, name then role. Names are 1-33
// bytes of [a-z0-9-] starting with a letter and unique; roles are non-blank
// and at most 2,000 characters. Kept as given, in order.
boost::system::result<std::vector<SavedProfile>, std::string> parse_profiles(std::string_view text);

// The list in MIRKEL_SUBAGENT_PROFILES, read afresh at every call; empty
// when the variable is unset, not UTF-8 or refused.
std::vector<SavedProfile> profiles_from_env();

// A "subagent.start" request that passed `control_request`. The texts are the
// request's own, untrimmed; the name is the matched profile's.
struct ControlRequest {
  std::string agent_name;
  std::string tool_call_id;
  std::string task;
  bool operator==(const ControlRequest&) const = default;
};

inline constexpr std::size_t kMaxToolCallIdChars = 256;
inline constexpr std::size_t kMaxTaskBytes = 32'768;

// Checks a "subagent.start" request against the profiles of this process's
// environment: "op" exactly "subagent.start"; a non-empty profile list; an
// object with no key beside "op", "toolCallId", "agentName", "task"; the
// three texts present; a profile of that exact name; a non-blank tool call id
// of at most 256 characters without control characters; a non-blank task of
// at most 32,768 bytes. None on any failure.
std::optional<ControlRequest> control_request(const zark::json::Value& request);

// One tool per profile, in the list's order: "subagent_" + name, described
// by the role as given.
zark::json::Value tool_list(const std::vector<SavedProfile>& profiles);

// The tool result of one "tools/call" message: a malformed call or a request
// that `control_request` refuses is answered without the control socket; the
// error is that of `send_control` and ends the server.
// `id` is the message's "id" as the client wrote it (none when absent).
boost::system::result<zark::json::Value, std::string> call_tool(const zark::json::Value& message,
                                                                const std::optional<std::string>& id,
                                                                const std::filesystem::path& control_sock);

// One control-socket exchange that waits as long as the host takes to answer
// or hang up. A reply line that is not JSON fails as "invalid data".
boost::system::result<zark::json::Value, std::string> send_control(const std::filesystem::path& control_sock,
                                                                   const zark::json::Value& request);

// Serves standard input, one JSON message per line, until it ends; refuses
// to start outside a cloud desktop or without a usable profile list. The
// failure is described by its text.
boost::system::result<void, std::string> run(const std::filesystem::path& control_sock);

}  // namespace subagent_mcp
