#include "subagent_mcp.hpp"

namespace subagent_mcp {

boost::system::result<void, std::string> run(const std::filesystem::path&) { return std::string("not built"); }

}  // namespace subagent_mcp
