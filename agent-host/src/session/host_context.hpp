// The context that the host builds once at start-up and hands to every
// connection and cloud session. It sits with the session, which keeps a copy,
// so that the session needs nothing from the server above it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace secure_store {
class SecureStore;
}
namespace policy_engine {
struct LoadedPolicy;
}
namespace network_broker {
struct NetworkBroker;
}
namespace browser_relay {
class BrowserRelayHub;
}

namespace server {

// What every connection gets. Nothing in it changes after it is built; copies
// share the one store, policy, broker and relay hub.
struct HostContext {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> executable;
  std::shared_ptr<secure_store::SecureStore> store;
  std::shared_ptr<const policy_engine::LoadedPolicy> policy;
  std::shared_ptr<network_broker::NetworkBroker> network;
  std::shared_ptr<browser_relay::BrowserRelayHub> relay;
  bool force_mock = false;
};

}  // namespace server
