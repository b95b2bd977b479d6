/*
 * Runs the host's command line in three passes over the arguments, in a fixed order: a version
 * flag anywhere wins and exits at once, then the model-broker descriptor is read, then the mock
 * app server mode runs on standard input and output. With none of these, the usage text is printed
 * and the exit status is 0.
 */
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "local_provider.hpp"
#include "mock_app_server.hpp"

namespace {

constexpr const char* kUsage =
    "Local agent host for the desktop app\n"
    "\n"
    "Usage: mirkel-agent-host [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --socket <PATH>    IPC socket path\n"
    "  --data-dir <DIR>   data directory\n"
    "  --policy <FILE>    policy document (YAML)\n"
    "  --self-test        run the end-to-end self-test\n"
    "  -h, --help         print help\n"
    "  -V, --version      print version\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::fputs("mirkel-agent-host 0.1.0\n", stdout);
      return 0;
    }
  }
  // The model-broker descriptor is read before any mode starts.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model-broker-fd") != 0) continue;
    char* end = nullptr;
    // A missing argument leaves `end` null, so `number` is false. "12x" stops `end` at 'x' and
    // fails the same way; both exit with status 1.
    const long fd = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
    // strtol gives a long, which may be wider than int, so the range is checked before the cast.
    const bool number = end != nullptr && end != argv[i + 1] && *end == '\0' && fd >= INT32_MIN && fd <= INT32_MAX;
    if (!number || !local_provider::initialize_model_broker(static_cast<int>(fd)).has_value()) {
      std::fputs("model connection could not be opened\n", stderr);
      return 1;
    }
    // Only the first --model-broker-fd is used; any later one is ignored.
    break;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mock-app-server") == 0) {
      std::signal(SIGPIPE, SIG_IGN);  // a vanished client is a write error, not a silent death
      auto r = mock_app_server::run_stdio();
      if (r) return 0;
      const auto text = mock_app_server::error_text(r.error());
      std::fprintf(stderr, "mock runtime failed: %.*s\n", static_cast<int>(text.size()), text.data());
      return 1;
    }
  }
  std::fputs(kUsage, stdout);
  return 0;
}
