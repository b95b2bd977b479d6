#include "browser_relay.hpp"

#include <cstdlib>
#include <string_view>

namespace browser_relay {

bool is_cloud_desktop() {
  const char* v = std::getenv("MIRKEL_DESKTOP_CLOUD");
  return v != nullptr && std::string_view(v) == "1";
}

void spawn_cloud_listener(boost::asio::io_context&, const std::filesystem::path&, std::shared_ptr<BrowserRelayHub>) {
  // The browser control socket is not served yet.
}

}  // namespace browser_relay
