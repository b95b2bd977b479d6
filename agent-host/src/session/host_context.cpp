/*
 * Picks the data directory handed to runtimes, and refuses the held folder once it has moved.
 */
#include "host_context.hpp"

#include "held_dir.hpp"

namespace server {

std::optional<std::filesystem::path> HostContext::runtime_data_dir() const {
  if (data_dir_fd < 0) return data_dir;
  if (runtime_root.empty() || !held_dir::still_named(runtime_root, data_dir_fd)) return std::nullopt;
  return runtime_root;
}

}  // namespace server
