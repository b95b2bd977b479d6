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
namespace held_dir {
class MoveWatch;
}

namespace server {

// What every connection gets. Nothing in it changes after it is built; copies
// share the one store, policy, broker and relay hub.
struct HostContext {
  // The data directory as the host was given it: the text that keys and
  // names built from it keep, and the path handed to other processes.
  std::filesystem::path data_dir;
  // The same folder reached through the descriptor that holds its lock
  // ("/proc/self/fd/N"): the host's own files there (markers, recovery
  // copies, the runtime folders it reads back) go through it, so that a
  // folder moved away takes them along and the folder that now bears the
  // old name is never touched. Empty in a context built without the lock.
  std::filesystem::path held_data_dir;
  int data_dir_fd = -1;
  // The held folder's real path when the host locked it (absolute, through
  // no link), under which runtimes are handed their folders; and the watch
  // that reports the folder moved. Empty and none without the lock.
  std::filesystem::path runtime_root;
  std::shared_ptr<held_dir::MoveWatch> folder_watch;
  std::optional<std::filesystem::path> executable;
  std::shared_ptr<secure_store::SecureStore> store;
  std::shared_ptr<const policy_engine::LoadedPolicy> policy;
  std::shared_ptr<network_broker::NetworkBroker> network;
  std::shared_ptr<browser_relay::BrowserRelayHub> relay;
  bool force_mock = false;

  // Where the host's own files in the data directory are reached.
  const std::filesystem::path& files_dir() const { return held_data_dir.empty() ? data_dir : held_data_dir; }
  // The data directory as a runtime is handed it: `runtime_root` while it
  // still reaches the folder the host holds, none once the folder has moved
  // from it (a path handed to another process is resolved anew on every
  // file it opens). A context built without the lock has only `data_dir`.
  std::optional<std::filesystem::path> runtime_data_dir() const;
};

}  // namespace server
