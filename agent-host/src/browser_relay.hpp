// The relay between the runtime-side MCP servers and the attached session.
#pragma once

#include <filesystem>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace browser_relay {

// Only the exact value "1" of MIRKEL_DESKTOP_CLOUD makes a cloud desktop.
bool is_cloud_desktop();

// Serves one session at a time; shared by every connection of the host.
class BrowserRelayHub {
 public:
  BrowserRelayHub() = default;
  BrowserRelayHub(const BrowserRelayHub&) = delete;
  BrowserRelayHub& operator=(const BrowserRelayHub&) = delete;
};

// On a cloud desktop, binds the browser control socket in the data directory
// and serves it; elsewhere does nothing. Its failures are silent.
void spawn_cloud_listener(boost::asio::io_context& io, const std::filesystem::path& data_dir,
                          std::shared_ptr<BrowserRelayHub> hub);

}  // namespace browser_relay
