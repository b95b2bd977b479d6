// The executable's command line, mode switch, start-up and shutdown, driven
// from outside.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Child;
using test_support::run_child;

namespace {

const std::string kExe = MIRKEL_HOST_EXE;
const std::string kTestKey(64, 'a');

// Runs the executable under `env` so each case sets exactly the variables it
// needs, whatever the test runner's own environment holds.
std::vector<std::string> command(std::vector<std::string> env, const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_DESKTOP_CLOUD", "-u", "MIRKEL_AGENT_HOST_TEST_KEY"};
  cmd.insert(cmd.end(), env.begin(), env.end());
  cmd.push_back(kExe);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "mirkel-main-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool wait_for_socket(const fs::path& p, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::is_socket(fs::symlink_status(p, ec))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

TEST(CommandLine, RefusalsAndModeChoice) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{}, {"--output-mcp"}, "--output-mcp is available only to a cloud Host\n", 1},
      {{"MIRKEL_DESKTOP_CLOUD= 1"}, {"--output-mcp", "--control-sock", "x"}, "--output-mcp is available only to a cloud Host\n", 1},
      {{"MIRKEL_DESKTOP_CLOUD=true"}, {"--subagent-mcp"}, "--subagent-mcp is available only to a cloud Host\n", 1},
      {{"MIRKEL_DESKTOP_CLOUD=1"}, {"--output-mcp"}, "--output-mcp requires --control-sock\n", 1},
      {{"MIRKEL_DESKTOP_CLOUD=1"}, {"--subagent-mcp"}, "--subagent-mcp requires --control-sock\n", 1},
      {{}, {"--browser-mcp"}, "--browser-mcp requires --control-sock\n", 1},
      // The first matching mode wins; later flags are ignored.
      {{}, {"--browser-mcp", "--output-mcp", "--self-test"}, "--browser-mcp requires --control-sock\n", 1},
      // Broker descriptors are read before any mode, and the plugin broker first.
      {{}, {"--mock-app-server", "--plugin-broker-fd", "3"}, "app tools could not be opened\n", 1},
      {{}, {"--self-test", "--plugin-broker-fd", "3", "--model-broker-fd", "3"}, "app tools could not be opened\n", 1},
  };
  for (const auto& c : cases) {
    auto r = run_child(command(c.env, c.args), "");
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(CommandLine, UsageErrorsAndHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--wrap-fd", "abc"}, {"--wrap-fd", "99999999999"}, {"--socket"}, {"--bogus"}, {"extra"}}) {
    auto r = run_child(command({}, args), "");
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }

  // Descriptors are decimal numbers and nothing else. Each case starts the
  // browser MCP mode without its control socket, which ends at once should
  // the value be taken.
  for (const char* option : {"--wrap-fd", "--model-broker-fd", "--plugin-broker-fd"}) {
    for (const char* value : {"0x10", "0X10", " 16", "16 ", "\t16", "1e1", "16.0", "", "-", "2147483648"}) {
      auto r = run_child(command({}, {"--browser-mcp", option, value}), "");
      EXPECT_EQ(r.exit_code, 2) << option << " '" << value << "'";
      EXPECT_NE(r.err, "") << option << " '" << value << "'";
    }
  }
  for (const char* value : {"016", "+16", "-1", "2147483647"}) {
    auto r = run_child(command({}, {"--browser-mcp", "--plugin-broker-fd", value}), "");
    EXPECT_EQ(r.err, "app tools could not be opened\n") << value;
    EXPECT_EQ(r.exit_code, 1) << value;
  }

  auto help = run_child(command({}, {"--help"}), "");
  EXPECT_EQ(help.exit_code, 0);
  for (const char* shown : {"--socket", "--data-dir", "--policy", "--self-test", "Mirkel Agent Host"})
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"--force-mock", "--wrap-fd", "--mock-app-server", "--control-sock", "--browser-mcp"})
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;

  auto version = run_child(command({}, {"-V"}), "");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "mirkel-agent-host 0.1.0\n");
}

TEST(HostStartup, NoKeyStopsWithStoreFailureAndCreatesNothing) {
  TempDir t;
  const fs::path data = t.path / "data";
  auto r = run_child(command({"HOME=" + t.path.string(), "XDG_DATA_HOME=" + t.path.string()},
                             {"--socket", (t.path / "s").string(), "--data-dir", data.string(), "--force-mock"}),
                     "");
  EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fs::exists(data / "session.live"));  // an unclean stop leaves the live marker
  EXPECT_FALSE(fs::exists(data / "master.key"));
  EXPECT_FALSE(fs::exists(data / "journal.sqlite"));
  EXPECT_FALSE(fs::exists(t.path / "s"));
}

TEST(HostStartup, DataDirThatIsAFileIsAnIoFailure) {
  TempDir t;
  const fs::path file = t.path / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  auto r = run_child(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                             {"--socket", (t.path / "s").string(), "--data-dir", file.string()}),
                     "");
  EXPECT_EQ(r.err, "mirkel-agent-host: host I/O failed\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST(HostStartup, EverySocketPathThatFitsTheAddressBinds) {
  TempDir t;
  const fs::path data = t.path / "data";
  // The address holds 108 bytes with the terminating NUL: 107 is the longest path.
  const std::string leaf = "host.sock";
  const std::size_t pad = 107 - t.path.native().size() - 2 - leaf.size();
  const fs::path sock = t.path / std::string(pad, 'd') / leaf;
  ASSERT_EQ(sock.native().size(), 107u);

  Child host(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                     {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}));
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(wait_for_socket(sock)) << host.finish(1s).err;
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(sock.parent_path()), fs::directory_iterator()), 1);
  {
    test_support::ZarkSession client(sock);
    const nlohmann::json r = client.call("health.check", nlohmann::json::object());
    EXPECT_EQ(r["payload"]["handshakeComplete"], true) << r.dump();
  }
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.finish(10s).exit_code, 0);

  // One byte more no longer fits.
  const fs::path too_long = t.path / std::string(pad + 1, 'd') / leaf;
  auto r = run_child(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                             {"--socket", too_long.string(), "--data-dir", data.string(), "--force-mock"}),
                     "");
  EXPECT_EQ(r.err, "mirkel-agent-host: failed to bind local IPC endpoint\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(too_long));
  EXPECT_EQ(std::distance(fs::directory_iterator(too_long.parent_path()), fs::directory_iterator()), 0);
}

TEST(HostStartup, ServesUntilSigtermThenCleansUp) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "run" / "host.sock";
  fs::create_directories(sock.parent_path());
  { std::FILE* f = std::fopen(sock.c_str(), "w"); std::fclose(f); }  // stale file from a crashed host

  Child host(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                     {"--socket", sock.string(), "--data-dir", data.string(), "--policy",
                      (t.path / "missing.yaml").string(), "--force-mock"}));
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(wait_for_socket(sock));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(data / "session.live"));
  // No staging folder is left beside the socket.
  EXPECT_EQ(std::distance(fs::directory_iterator(sock.parent_path()), fs::directory_iterator()), 1);

  ::kill(host.pid(), SIGTERM);
  auto r = host.finish(10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(data / "session.live"));
}
