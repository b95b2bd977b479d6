// The stdio MCP servers for the desktop's browser (`--browser-mcp`) and for
// output publishing (`--output-mcp`).
#pragma once

#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

namespace browser_mcp {

// Serves standard input until it ends; the failure is described by its text.
boost::system::result<void, std::string> run(const std::filesystem::path& control_sock);
boost::system::result<void, std::string> run_output(const std::filesystem::path& control_sock);

}  // namespace browser_mcp
