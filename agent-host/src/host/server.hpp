// The host mode: start-up settings, the context every connection shares, the
// IPC listener and the shutdown on a signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/system/result.hpp>

#include "host_context.hpp"

namespace server {

struct HostConfig {
  std::filesystem::path socket;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> policy;
  // Started by sessions in place of the pinned runtime (the self-test's own
  // executable); never set from the command line.
  std::optional<std::filesystem::path> executable;
  std::optional<std::int32_t> wrap_fd;
  bool force_mock = false;
};

enum class ServerError : std::uint8_t { Bind, Io, Store, DataDirInUse, DataDirUnlockable };

std::string_view error_text(ServerError e);

// $XDG_RUNTIME_DIR/mirkel-agent-host.sock, else
// mirkel-agent-host-<pid>.sock in the temporary directory.
std::filesystem::path default_socket_path();
std::filesystem::path default_data_dir();

// Data directory and its lock, crash claim, policy, key, store, broker, relay
// hub. The lock is held until the process ends. `give_up_fd`, when not -1,
// ends a wait for the policy file or for the key on the wrap descriptor, and
// the key's proof against the journal, once it turns readable: the start is
// then refused like one without a key.
boost::system::result<HostContext, ServerError> build_context(const HostConfig& config, int give_up_fd = -1);

// A cloud session id: a UUID in its canonical lowercase, hyphenated form.
bool valid_cloud_session_id(std::string_view id);

// Runs the host until SIGTERM or SIGINT (status 0) or a failure, which it
// prints as one line on standard error (status 1).
int run_host(HostConfig config);

}  // namespace server
