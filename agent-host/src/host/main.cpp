// Process entry: parse the command line, take the inherited broker
// descriptors, pick one mode and turn its outcome into an exit status.
#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "browser_mcp.hpp"
#include "browser_relay.hpp"
#include "child_limits.hpp"
#include "inherited_fd.hpp"
#include "local_provider.hpp"
#include "mock_app_server.hpp"
#include "plugin_broker.hpp"
#include "secure_store/master_key.hpp"
#include "self_test.hpp"
#include "server.hpp"
#include "subagent_mcp.hpp"

namespace {

struct Cli {
  std::optional<std::string> socket;
  std::optional<std::string> data_dir;
  std::optional<std::string> policy;
  bool self_test = false;
  bool mock_app_server = false;
  bool browser_mcp = false;
  bool output_mcp = false;
  bool subagent_mcp = false;
  std::optional<std::string> control_sock;
  std::optional<std::int32_t> wrap_fd;
  std::optional<std::int32_t> model_broker_fd;
  std::optional<std::int32_t> plugin_broker_fd;
  bool force_mock = false;
};

// A descriptor number in decimal, with an optional sign. The parser's own
// conversion would also take "0x10" as 16, "016" as 14 and "  16" as 16.
std::optional<std::int32_t> decimal_fd(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Parses the command line; exits by itself for help, version (0) and usage
// errors (2).
Cli parse_cli(int argc, char** argv) {
  CLI::App app{"Mirkel Agent Host", "mirkel-agent-host"};
  app.set_version_flag("-V,--version", "mirkel-agent-host 0.1.0");

  std::string socket, data_dir, policy, control_sock;
  std::string wrap_fd, model_broker_fd, plugin_broker_fd;
  Cli cli;
  const CLI::Validator decimal(
      [](std::string& value) {
        return decimal_fd(value) ? std::string() : "not a decimal descriptor number: '" + value + "'";
      },
      "", "DECIMAL");

  auto* o_socket =
      app.add_option("--socket", socket, "Local IPC endpoint: Unix domain socket path or Windows \\\\.\\pipe\\ name")
          ->type_name("SOCKET");
  auto* o_data_dir = app.add_option("--data-dir", data_dir,
                                    "Data directory for the encrypted journal and isolated runtime home")
                         ->type_name("DATA_DIR");
  auto* o_policy =
      app.add_option("--policy", policy, "Optional policy YAML path. Missing/invalid files fail closed")->type_name("POLICY");
  app.add_flag("--self-test", cli.self_test, "Run one mock thread/turn and print ZARK event types");

  // Internal options: accepted, never shown in the help.
  const std::string hidden;
  app.add_flag("--mock-app-server", cli.mock_app_server,
               "Internal: speak JSON-RPC JSONL on stdio as the mock runtime. Not for users")
      ->group(hidden);
  app.add_flag("--browser-mcp", cli.browser_mcp,
               "Internal: stdio MCP shim for the local Agent Browser. Not a CDP listener")
      ->group(hidden);
  app.add_flag("--output-mcp", cli.output_mcp, "Internal: stdio MCP shim for the private cloud output producer")
      ->group(hidden);
  app.add_flag("--subagent-mcp", cli.subagent_mcp, "Internal: stdio MCP shim for Host-generated saved subagents")
      ->group(hidden);
  auto* o_control = app.add_option("--control-sock", control_sock,
                                   "Unix socket or Windows named pipe for --browser-mcp \u2192 Electron Browser Controller")
                        ->type_name("CONTROL_SOCK")
                        ->group(hidden);
  auto* o_wrap = app.add_option("--wrap-fd", wrap_fd,
                                "Internal: inherited fd with the 32-byte journal wrap key. Not a secret on argv")
                     ->type_name("WRAP_FD")
                     ->check(decimal)
                     ->group(hidden);
  auto* o_model = app.add_option("--model-broker-fd", model_broker_fd,
                                 "Internal: model broker connection delivered through an inherited pipe")
                      ->type_name("MODEL_BROKER_FD")
                      ->check(decimal)
                      ->group(hidden);
  auto* o_plugin = app.add_option("--plugin-broker-fd", plugin_broker_fd,
                                  "Internal: app-owned MCP endpoint delivered through a private inherited pipe")
                       ->type_name("PLUGIN_BROKER_FD")
                       ->check(decimal)
                       ->group(hidden);
  app.add_flag("--force-mock", cli.force_mock, "Internal: force the mock runtime even when a pinned binary is present")
      ->group(hidden);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    std::exit(rc == 0 ? 0 : 2);
  }

  if (o_socket->count()) cli.socket = socket;
  if (o_data_dir->count()) cli.data_dir = data_dir;
  if (o_policy->count()) cli.policy = policy;
  if (o_control->count()) cli.control_sock = control_sock;
  if (o_wrap->count()) cli.wrap_fd = decimal_fd(wrap_fd);
  if (o_model->count()) cli.model_broker_fd = decimal_fd(model_broker_fd);
  if (o_plugin->count()) cli.plugin_broker_fd = decimal_fd(plugin_broker_fd);
  return cli;
}

int fail(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  return 1;
}

template <class Result>
int finish_mode(const Result& r, std::string_view prefix) {
  if (r) return 0;
  return fail(std::string(prefix) + std::string(r.error()));
}

}  // namespace

int main(int argc, char** argv) {
  // A child on its way to its own program: it keeps the signal state it was
  // started with, so nothing of the host's may run before.
  if (child_limits::is_exec_mode(argc, argv)) return child_limits::exec_mode(argc, argv);
  child_limits::serve_exec_mode();

  // A vanished peer must show up as a write error in every mode, never as a
  // silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);

  const Cli cli = parse_cli(argc, argv);
  const bool host_mode = !cli.browser_mcp && !cli.output_mcp && !cli.subagent_mcp && !cli.mock_app_server && !cli.self_test;

  // The descriptors handed in are checked and moved before the process opens
  // anything of its own: a number that was never passed would otherwise be
  // read as whatever the host opened there first. Numbers that their owners
  // refuse by the number alone reach them unchanged, to be refused as
  // before; the wrap key is read only by the host.
  std::array<inherited_fd::Handed, 3> handed{{
      {cli.plugin_broker_fd, cli.plugin_broker_fd >= plugin_broker::kLowestFd, plugin_broker::kLowestFd},
      {cli.model_broker_fd, cli.model_broker_fd >= local_provider::kLowestModelBrokerFd,
       local_provider::kLowestModelBrokerFd},
      {cli.wrap_fd, host_mode && secure_store::MasterKey::uses_wrap_fd(cli.wrap_fd)},
  }};
  inherited_fd::take(handed);
  const auto& [plugin, model, wrap] = handed;

  if (plugin.fd && (!plugin.taken || !plugin_broker::initialize(*plugin.taken)))
    return fail("app tools could not be opened");
  if (model.fd && (!model.taken || !local_provider::initialize_model_broker(*model.taken)))
    return fail("model connection could not be opened");

  if (cli.browser_mcp) {
    if (!cli.control_sock) return fail("--browser-mcp requires --control-sock");
    return finish_mode(browser_mcp::run(*cli.control_sock), "browser mcp failed: ");
  }
  if (cli.output_mcp) {
    if (!browser_relay::is_cloud_desktop()) return fail("--output-mcp is available only to a cloud Host");
    if (!cli.control_sock) return fail("--output-mcp requires --control-sock");
    return finish_mode(browser_mcp::run_output(*cli.control_sock), "output mcp failed: ");
  }
  if (cli.subagent_mcp) {
    if (!browser_relay::is_cloud_desktop()) return fail("--subagent-mcp is available only to a cloud Host");
    if (!cli.control_sock) return fail("--subagent-mcp requires --control-sock");
    return finish_mode(subagent_mcp::run(*cli.control_sock), "subagent mcp failed: ");
  }
  if (cli.mock_app_server) {
    auto r = mock_app_server::run_stdio();
    if (r) return 0;
    return fail(std::string("mock runtime failed: ") + std::string(mock_app_server::error_text(r.error())));
  }
  if (cli.self_test) return finish_mode(self_test::run(), "self-test failed: ");

  // A key descriptor that is not there is a key that cannot be read.
  if (wrap.fd && !wrap.taken)
    return fail(std::string("mirkel-agent-host: ") + std::string(server::error_text(server::ServerError::Store)));

  // A desktop session's usual soft limit of 1,024 open files is far below
  // what its hard limit allows a long-running server: raised to that, as
  // daemons do, and given back as found to every child the host starts.
  // Every listener bounds its own connections all the same.
  child_limits::raise_open_files();

  server::HostConfig config;
  config.socket = cli.socket ? std::filesystem::path(*cli.socket) : server::default_socket_path();
  config.data_dir = cli.data_dir ? std::filesystem::path(*cli.data_dir) : server::default_data_dir();
  if (cli.policy) config.policy = *cli.policy;
  config.wrap_fd = wrap.taken;
  config.force_mock = cli.force_mock;
  return server::run_host(std::move(config));
}
