// The stdio MCP server for saved subagents (`--subagent-mcp`).
#pragma once

#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

namespace subagent_mcp {

// Serves standard input until it ends; the failure is described by its text.
boost::system::result<void, std::string> run(const std::filesystem::path& control_sock);

}  // namespace subagent_mcp
