/*
 * Both server modes fail immediately with the text "not built", serving nothing.
 */
#include "browser_mcp.hpp"

namespace browser_mcp {

boost::system::result<void, std::string> run(const std::filesystem::path&) { return std::string("not built"); }

boost::system::result<void, std::string> run_output(const std::filesystem::path&) {
  return std::string("not built");
}

}  // namespace browser_mcp
