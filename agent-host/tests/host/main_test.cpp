// The executable's command line, mode switch, start-up and shutdown, driven
// from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "host_process.hpp"
#include "journal_edit.hpp"
#include "refused_call.hpp"
#include "sanitized.hpp"
#include "secure_store/secure_store.hpp"
#include "socket_path.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Child;
using test_support::journal_number;
using test_support::run_child;
using test_support::write_page;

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

// The host's image in the step that starts a child, with `program` open on
// descriptor 3: the shell opens it there and becomes the host's image, whose
// parent is then this process.
std::vector<std::string> exec_step(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"/bin/sh", "-c", "exec \"$0\" \"$@\" 3<'" + program.string() + "'", kExe,
                               "--exec-with-open-files"};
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

bool wait_for_socket(const fs::path& p, std::chrono::milliseconds limit = test_support::kHostWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::is_socket(fs::symlink_status(p, ec))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Every row of every table of a journal, in a stable order.
std::string journal_rows(const fs::path& journal) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return "<cannot open>";
  }
  auto rows = [&](const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const void* p = sqlite3_column_blob(st, i);
        row.emplace_back(p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(st, i)) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  };
  std::string out;
  for (const auto& table : rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    out += table[0] + ":\n";
    for (const auto& row : rows("SELECT * FROM \"" + table[0] + "\" ORDER BY 1, 2")) {
      for (const auto& col : row) out += col + "|";
      out += "\n";
    }
  }
  sqlite3_close_v2(db);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A chat of two messages, as the desktop hands over its own history.
nlohmann::json merged_chat(int n) {
  const std::string tag = std::to_string(1000 + n);
  return {{"threadId", "chat-" + tag},
          {"title", "Chat " + tag},
          {"messages",
           {{{"id", "question-" + tag},
             {"role", "user"},
             {"text", "question " + tag},
             {"createdAt", "2026-01-01T00:00:00Z"},
             {"planOnly", false}},
            {{"id", "answer-" + tag},
             {"role", "assistant"},
             {"text", "answer " + tag},
             {"createdAt", "2026-01-01T00:00:01Z"},
             {"planOnly", false}}}}};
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

// A child starts through the host's image, which binds it to the host's
// end and then becomes its program. It becomes it only while the host that
// started it is still its parent: a host that ended before the bind leaves
// a child that runs nothing, since no signal would ever end it.
TEST(CommandLine, AChildStartRunsItsProgramOnlyUnderTheHostThatStartedIt) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {"its parent", {"-", self, "3", "echo", "ran"}, "ran\n", 0},
      {"its parent, a limit", {"512", self, "3", "echo", "ran"}, "ran\n", 0},
      {"another process", {"-", "1", "3", "echo", "ran"}, "", 127},
      {"no process", {"-", "0", "3", "echo", "ran"}, "", 127},
      {"no number", {"-", "x1", "3", "echo", "ran"}, "", 127},
      {"no descriptor", {"-", self, "x3", "echo", "ran"}, "", 127},
  };
  for (const auto& c : cases) {
    const auto r = run_child(exec_step("/bin/echo", c.args), "");
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.exit_code, c.status) << c.name;
  }
}

// The same step runs the program open on the descriptor it is handed, never
// a path: a program starts holding none of it, a script's interpreter reads
// the script through it. Each reports its soft limit and whether descriptor
// 3 is open.
TEST(CommandLine, AChildStartRunsTheDescriptorItIsHanded) {
  TempDir dir;
  // No command substitution: its pipe would take descriptor 3.
  const std::string report = "ulimit -n; [ -e /proc/$$/fd/3 ] && echo held || echo closed";
  const fs::path script = dir.path / "script";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho script; " << report << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const std::string self = std::to_string(::getpid());
  struct Case {
    fs::path program;
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      {"/bin/sh", {"sh", "-c", "echo program; " + report}, "program\n64\nclosed\n"},
      {script, {"script"}, "script\n64\nheld\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"64", self, "3"};
    args.insert(args.end(), c.argv.begin(), c.argv.end());
    auto r = run_child(exec_step(c.program, args), "");
    EXPECT_EQ(r.exit_code, 0) << c.program << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.program;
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
  // The socket is placed from a staging folder beside it, removed just after.
  const auto entries = [&] { return std::distance(fs::directory_iterator(sock.parent_path()), fs::directory_iterator()); };
  EXPECT_TRUE(test_support::wait_until([&] { return entries() == 1; }, 2s)) << entries() << " entries";
  {
    test_support::ZarkSession client(sock);
    const nlohmann::json r = client.call("health.check", nlohmann::json::object());
    EXPECT_EQ(r["payload"]["handshakeComplete"], true) << r.dump();
  }
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.finish(test_support::kHostWait).exit_code, 0);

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
  ASSERT_TRUE(test_support::stale_socket(sock));

  Child host(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                     {"--socket", sock.string(), "--data-dir", data.string(), "--policy",
                      (t.path / "missing.yaml").string(), "--force-mock"}));
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::FramedClient(sock).connected(); }, test_support::kHostWait));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(data / "session.live"));
  // No staging folder is left beside the socket. The socket is renamed into
  // place just before its staging folder goes, so give the host a moment.
  const auto entries = [&] { return std::distance(fs::directory_iterator(sock.parent_path()), fs::directory_iterator()); };
  for (int i = 0; i < 200 && entries() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(entries(), 1);

  ::kill(host.pid(), SIGTERM);
  auto r = host.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(data / "session.live"));
}

// Whatever else stands at the socket path is someone's data: a file, a
// folder, or the host's own journal named by a slip of the hand. The start
// fails as a bind failure and leaves it as it was. A stale socket of a
// killed host is still replaced.
TEST(HostStartup, OnlyASocketIsReplacedAtTheSocketPath) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  {
    Child host(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                       {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}));
    ASSERT_TRUE(wait_for_socket(sock));
    {
      test_support::ZarkSession c(sock);
      for (int i = 0; i < 2; ++i) EXPECT_EQ(c.call("thread.merge", merged_chat(i))["payload"]["imported"], 2);
    }
    ::kill(host.pid(), SIGTERM);
    ASSERT_EQ(host.finish(test_support::kHostWait).exit_code, 0);
  }
  const std::string chats = journal_rows(data / "journal.sqlite");
  ASSERT_NE(chats.find("chat-1001"), std::string::npos);

  const fs::path notes = t.path / "notes.txt";
  { std::FILE* f = std::fopen(notes.c_str(), "w"); std::fputs("the user's own notes", f); std::fclose(f); }
  const fs::path folder = t.path / "folder";
  fs::create_directories(folder / "inside");
  const fs::path journal = data / "journal.sqlite";
  const std::string journal_bytes = test_support::read_file(journal);
  for (const fs::path& taken : {notes, folder, journal}) {
    SCOPED_TRACE(taken.string());
    auto r = run_child(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                               {"--socket", taken.string(), "--data-dir", data.string(), "--force-mock"}),
                       "", 20s);
    EXPECT_EQ(r.err, "mirkel-agent-host: failed to bind local IPC endpoint\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(fs::is_socket(fs::symlink_status(taken)));
    for (const auto& entry : fs::directory_iterator(taken.parent_path()))
      EXPECT_EQ(entry.path().filename().string().rfind(".mirkel-sock-", 0), std::string::npos) << entry.path();
  }
  EXPECT_EQ(test_support::read_file(notes), "the user's own notes");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(journal_rows(journal), chats);

  // A host killed outright leaves its socket behind; the next one takes the
  // path over and serves the same chats.
  {
    Child killed(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                         {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}));
    ASSERT_TRUE(wait_for_socket(sock));
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.finish(test_support::kHostWait).term_signal, SIGKILL);
  }
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(sock)));
  test_support::FramedClient refused(sock);
  EXPECT_FALSE(refused.connected()) << "the stale socket has no listener";
  Child next(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                     {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}));
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::FramedClient(sock).connected(); }, test_support::kHostWait));
  {
    test_support::ZarkSession c(sock);
    EXPECT_EQ(c.call("thread.list", nlohmann::json::object())["payload"]["threads"].size(), 2u);
  }
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.finish(test_support::kHostWait).exit_code, 0);
}

// Whose process accepts on the socket at `p`: -1 when nobody does.
static pid_t listener_pid(const fs::path& p) {
  UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  socklen_t len = 0;
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (!socket_path::address_of(AT_FDCWD, p.c_str(), addr, len) ||
      ::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
    return -1;
  return cred.pid;
}

// Another program's datagram or seqpacket socket can never be a host's: it
// stays at the path and keeps working, and the start fails as a bind
// failure. A live host's socket is still taken over by a newer host.
TEST(HostStartup, OnlyAStreamSocketIsTakenOverAtTheSocketPath) {
  TempDir t;
  const fs::path sock = t.path / "host.sock";
  for (const int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    SCOPED_TRACE(type);
    const int other = test_support::held_socket(sock, type);
    ASSERT_GE(other, 0);
    auto r = run_child(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                               {"--socket", sock.string(), "--data-dir", (t.path / "data").string(), "--force-mock"}),
                       "", 20s);
    EXPECT_EQ(r.err, "mirkel-agent-host: failed to bind local IPC endpoint\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(test_support::held_socket_works(sock, type, other));
    for (const auto& entry : fs::directory_iterator(t.path))
      EXPECT_EQ(entry.path().filename().string().rfind(".mirkel-sock-", 0), std::string::npos) << entry.path();
    ::close(other);
    fs::remove(sock);
  }

  Child first(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                      {"--socket", sock.string(), "--data-dir", (t.path / "first").string(), "--force-mock"}));
  ASSERT_TRUE(test_support::wait_until([&] { return listener_pid(sock) == first.pid(); }, test_support::kHostWait));
  Child second(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                       {"--socket", sock.string(), "--data-dir", (t.path / "second").string(), "--force-mock"}));
  ASSERT_TRUE(test_support::wait_until([&] { return listener_pid(sock) == second.pid(); }, test_support::kHostWait));
  {
    test_support::ZarkSession c(sock);
    EXPECT_EQ(c.call("health.check", nlohmann::json::object())["payload"]["handshakeComplete"], true);
  }
  for (Child* host : {&second, &first}) {
    ::kill(host->pid(), SIGTERM);
    const auto r = host->finish(test_support::kHostWait);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}


// How soon a refused start or a signal ends the process. A sanitizer's own
// work at start and exit (the leak check above all) comes on top.
constexpr auto kPromptly = test_support::sanitized_or<std::chrono::milliseconds>(1s, 5s);

// Signals a host that waits during its start: the signal ends the wait at
// once, as a refused start.
static void expect_signal_ends_start(Child& waiting, int signal) {
  ASSERT_EQ(::kill(waiting.pid(), signal), 0);
  const auto signalled = std::chrono::steady_clock::now();
  const auto r = waiting.finish(test_support::kHostWait);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_FALSE(r.timed_out) << "the signal did not end the wait";
  EXPECT_LT(took, kPromptly);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
}

// A cloud desktop's start whose wrapping key is read from descriptor 3,
// which the shell opens as `key_source` ("&0", or a quoted file) redirects.
static std::vector<std::string> cloud_start_keyed_by(const std::string& key_source, const fs::path& sock,
                                                     const fs::path& data) {
  return {"/usr/bin/env", "-u", "MIRKEL_AGENT_HOST_TEST_KEY", "MIRKEL_DESKTOP_CLOUD=1", "/bin/sh", "-c",
          "exec \"$0\" \"$@\" 3<" + key_source, kExe, "--socket", sock.string(), "--data-dir", data.string(),
          "--wrap-fd", "3", "--force-mock"};
}

// A desktop that hands over a key descriptor and then sends nothing on it:
// the host waits for its key, and SIGTERM ends that wait at once as a
// refused start. The lock goes with the process, so a start with a good key
// follows at once.
TEST(HostStartup, SignalEndsTheWaitForTheKey) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  const fs::path key_file = t.path / "wrap.key";
  { std::FILE* f = std::fopen(key_file.c_str(), "w"); std::fputs(std::string(32, 'k').c_str(), f); std::fclose(f); }
  // Descriptor 3 is the host's own standard input, a pipe whose writer (this
  // test) stays open and writes nothing; or the key file.
  auto cloud_host = [&](const std::string& key_source) { return cloud_start_keyed_by(key_source, sock, data); };
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Child waiting(cloud_host("&0"));
    ASSERT_TRUE(waiting.started());
    // The live marker is written just before the key is looked for.
    const std::string live = R"({"pid":)" + std::to_string(waiting.pid()) + "}";
    ASSERT_TRUE(test_support::wait_until([&] { return test_support::read_file(data / "session.live") == live; }, test_support::kHostWait));
    expect_signal_ends_start(waiting, signal);
    EXPECT_FALSE(fs::exists(sock));
  }
  Child served(cloud_host("'" + key_file.string() + "'"));
  ASSERT_TRUE(wait_for_socket(sock));
  ::kill(served.pid(), SIGTERM);
  const auto r = served.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A journal holding 480 MiB of outputs (15 pending outputs of 32 MiB),
// sealed under the test key: a wrong key reads all of it before it is
// refused. Built once for the test process.
static const fs::path& journal_of_large_outputs() {
  static const TempDir dir;
  static const fs::path data = dir.path / "data";
  static const bool built = [] {
    auto key = secure_store::MasterKey::from_hex(kTestKey);
    if (!key) return false;
    auto store = secure_store::SecureStore::open_in_data_dir(data, *key);
    if (!store || !store->insert_thread("chat-outputs", "outputs", std::nullopt) ||
        !store->insert_turn("turn-outputs", "chat-outputs", std::nullopt))
      return false;
    std::string content(std::size_t{32} << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
    for (int n = 0; n < 15; ++n) {
      if (!store->save_binary_output("chat-outputs", "turn-outputs", "out/part-" + std::to_string(n) + ".bin",
                                     "application/octet-stream", secure_store::as_bytes(content)))
        return false;
    }
    return true;
  }();
  EXPECT_TRUE(built) << "the journal of large outputs could not be written";
  return data;
}

// Drops a file's pages from the page cache, as after a restart.
static void evict_from_page_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The share of a file's pages in the page cache.
static double cached_share(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
  void* map = size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in_core((size + page - 1) / page);
  double share = -1;
  if (::mincore(map, size, in_core.data()) == 0)
    share = static_cast<double>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; })) /
            static_cast<double>(in_core.size());
  ::munmap(map, size);
  return share;
}

// The bytes a process has read so far (rchar in /proc/<pid>/io).
static std::uint64_t bytes_read_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// A wrong key on a journal of 480 MiB of outputs, read from the disk: the
// proof reads every output before it refuses the key, and SIGTERM or SIGINT
// sent while it reads ends the start at once, as a refused start whose lock
// goes with the process. The next start with the right key serves.
TEST(HostStartup, SignalEndsTheProofOfAWrongKey) {
  constexpr auto kEnded = test_support::sanitized_or<std::chrono::milliseconds>(500ms, 5s);
  const fs::path& data = journal_of_large_outputs();
  if (HasFailure()) return;
  TempDir t;
  const fs::path sock = t.path / "host.sock";
  const fs::path journal = data / "journal.sqlite";
  const std::vector<std::string> args{"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"};
  // Its size and last change stand for its bytes, which are too many to
  // compare whole at every run.
  const auto fingerprint = [&] {
    struct stat st {};
    if (::stat(journal.c_str(), &st) != 0) return std::string("absent");
    return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  const std::string before = fingerprint();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    evict_from_page_cache(journal);
    // A file system in memory has no page cache to empty.
    struct statfs fs_kind {};
    if (::statfs(journal.c_str(), &fs_kind) == 0 && fs_kind.f_type != TMPFS_MAGIC) {
      EXPECT_LT(cached_share(journal), 0.1) << "the journal stayed in the page cache";
    }
    Child wrong(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + std::string(64, 'b')}, args));
    ASSERT_TRUE(wrong.started());
    const auto started = std::chrono::steady_clock::now();
    // Well into the outputs, and 0.2 s into the start.
    ASSERT_TRUE(test_support::wait_until([&] { return bytes_read_by(wrong.pid()) > (std::uint64_t{32} << 20); }, 30s));
    std::this_thread::sleep_until(started + 200ms);
    ASSERT_GT(bytes_read_by(wrong.pid()), std::uint64_t{32} << 20) << "the start ended before it was signalled";
    ASSERT_EQ(::kill(wrong.pid(), signal), 0);
    const auto signalled = std::chrono::steady_clock::now();
    const auto r = wrong.finish(30s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, kEnded) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
    EXPECT_FALSE(fs::exists(sock));
  }
  EXPECT_EQ(fingerprint(), before);
  Child served(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey}, args));
  ASSERT_TRUE(wait_for_socket(sock));
  ::kill(served.pid(), SIGTERM);
  const auto r = served.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A journal under the test key whose chats' page is zeroed, as a lost block
// leaves it: the key check, on a page of its own, still proves the key.
// Listing, reading or searching the chats meets the zeroed page: each is
// answered with the store's error, and the connection goes on, answering
// the next command.
TEST(HostStartup, AReadThatMeetsAnUnreadablePageIsAnsweredAndTheConnectionGoesOn) {
  test_support::HostProcess host({}, {}, [](const fs::path& data) {
    {
      auto key = secure_store::MasterKey::from_hex(kTestKey);
      ASSERT_TRUE(key.has_value());
      auto store = secure_store::SecureStore::open_in_data_dir(data, *key);
      ASSERT_TRUE(store.has_value());
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(store->insert_thread("chat-" + std::to_string(i), "Chat", std::nullopt).has_value());
    }
    const fs::path journal = data / "journal.sqlite";
    const std::int64_t page_size = journal_number(journal, "PRAGMA page_size");
    const std::int64_t root = journal_number(journal, "SELECT rootpage FROM sqlite_master WHERE name = 'threads'");
    ASSERT_GT(page_size, 0);
    ASSERT_GT(root, 1);
    ASSERT_TRUE(write_page(journal, page_size, root, std::string(static_cast<std::size_t>(page_size), '\0')));
  });
  ASSERT_TRUE(host.ready());
  test_support::ZarkSession c(host.socket());
  const std::vector<std::pair<std::string, nlohmann::json>> reads = {
      {"thread.list", nlohmann::json::object()},
      {"thread.read", {{"threadId", "chat-1"}}},
      {"thread.search", {{"query", "Chat"}}},
  };
  for (const auto& [type, payload] : reads) {
    SCOPED_TRACE(type);
    const nlohmann::json answer = c.call(type, payload);
    EXPECT_EQ(answer["kind"], "response") << answer.dump();
    EXPECT_EQ(answer["type"], "error") << answer.dump();
    EXPECT_EQ(answer["payload"]["code"], "JOURNAL_UNREADABLE") << answer.dump();
    EXPECT_EQ(answer["payload"]["category"], "storage") << answer.dump();
    const nlohmann::json health = c.call("health.check", nlohmann::json::object());
    EXPECT_EQ(health["type"], "health.check") << health.dump();
  }
  EXPECT_TRUE(host.running());
}

// A page of a table's tree that stands above others: `cells` cells laid all
// over each other, each naming `child`, then the right child.
static std::string interior_page(std::int64_t page_size, std::uint32_t child, int cells, std::uint32_t right) {
  std::string b(static_cast<std::size_t>(page_size), '\0');
  const auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  };
  b[0] = 0x05;
  put(3, static_cast<std::uint32_t>(cells), 2);
  put(8, right, 4);
  // One cell, a child and its divider (rowid 1), that every cell pointer names.
  const std::size_t cell = b.size() - 5;
  put(cell, child, 4);
  b[cell + 4] = 1;
  put(5, static_cast<std::uint32_t>(cell), 2);
  for (int i = 0; i < cells; ++i) put(12 + 2 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(cell), 2);
  return b;
}

// How a start that is signalled with SIGTERM 1 s in ended: how long after
// the signal (zero when it ended before it), its status and its lines.
struct SignalledStart {
  std::chrono::milliseconds after_signal{0};
  test_support::ChildOutcome outcome;
};

// Whether process `pid` has a handler of its own for `sig`: before it has,
// the signal ends it by its default action, as any program's first
// instructions are, which a loaded, sanitized start may still be in a
// second in.
static bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

static SignalledStart signal_start_one_second_in(const std::vector<std::string>& cmd) {
  SignalledStart out;
  Child start(cmd);
  EXPECT_TRUE(start.started());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, start.pid(), 0));
  EXPECT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  bool ended_alone = ::poll(&ended, 1, 1000) == 1;
  // The start is signalled once it handles the signal, however long its
  // first instructions took.
  const auto handles_by = std::chrono::steady_clock::now() + 30s;
  while (!ended_alone && !catches(start.pid(), SIGTERM) && std::chrono::steady_clock::now() < handles_by)
    ended_alone = ::poll(&ended, 1, 5) == 1;
  ::close(pidfd);
  const auto signalled = std::chrono::steady_clock::now();
  if (!ended_alone) ::kill(start.pid(), SIGTERM);
  out.outcome = start.finish(30s);
  if (!ended_alone)
    out.after_signal =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  return out;
}

// Starts on damaged journals end soon whatever their pages claim, and a
// signal ends them within half a second: a journal of 40 MB of crafted pages
// above the events (10,240 of them, each of 680 cells laid over each other,
// naming the next), and a journal whose write-ahead log holds 1 GiB, as a
// host killed while it writes leaves it. A start that has not ended 1 s in
// is signalled; either way it ends as a refused start, and the next start
// with the right key serves.
TEST(HostStartup, StartsOnCraftedPagesOrAHugeLogEndWhenSignalled) {
  // Generous: the start ends on its own or within a few dozen reads of the
  // journal or its log (SQLite's own pass over the log included), but the
  // machine may be loaded.
  constexpr auto kEnded = test_support::sanitized_or<std::chrono::milliseconds>(2s, 10s);
  const auto journal_with_events = [](const fs::path& data) {
    auto key = secure_store::MasterKey::from_hex(kTestKey);
    auto store = secure_store::SecureStore::open_in_data_dir(data, *key);
    bool ok = store.has_value() && store->insert_thread("chat", "A chat", std::nullopt).has_value() &&
              store->insert_turn("turn", "chat", std::nullopt).has_value();
    for (int e = 0; ok && e < 200; ++e)
      ok = store->append_event("turn", "m-" + std::to_string(e), "message.delta", R"({"delta":"some text"})")
               .has_value();
    return ok;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> build;
  };
  const std::vector<Case> cases = {
      {"40 MB of crafted interior pages",
       [&](const fs::path& data) {
         ASSERT_TRUE(journal_with_events(data));
         const fs::path journal = data / "journal.sqlite";
         const std::int64_t page_size = journal_number(journal, "PRAGMA page_size");
         const std::int64_t root = journal_number(journal, "SELECT rootpage FROM sqlite_master WHERE name = 'events'");
         const auto pages = static_cast<std::uint32_t>(fs::file_size(journal) / static_cast<std::uint64_t>(page_size));
         const std::uint32_t first_leaf = static_cast<std::uint32_t>(
             journal_number(journal, "SELECT pageno FROM dbstat WHERE name = 'events' AND pagetype = 'leaf' LIMIT 1"));
         ASSERT_GT(first_leaf, 1u);
         constexpr std::uint32_t kCrafted = 10'240;
         ASSERT_TRUE(write_page(journal, page_size, root, interior_page(page_size, pages + 1, 680, pages + 1)));
         for (std::uint32_t i = 1; i <= kCrafted; ++i) {
           const std::uint32_t next = i == kCrafted ? first_leaf : pages + i + 1;
           ASSERT_TRUE(write_page(journal, page_size, pages + i, interior_page(page_size, next, 680, next)));
         }
         // The header's count of pages takes them in.
         std::string count(4, '\0');
         for (int b = 0; b < 4; ++b)
           count[static_cast<std::size_t>(b)] = static_cast<char>((pages + kCrafted) >> (24 - 8 * b));
         std::fstream f(journal, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(28);
         f.write(count.data(), 4);
         f.flush();
         ASSERT_TRUE(f.good());
         ASSERT_GE(fs::file_size(journal), std::uint64_t{40} << 20);
       }},
      {"a write-ahead log of 1 GiB",
       [&](const fs::path& data) {
         ASSERT_TRUE(journal_with_events(data));
         // A writer that ends without closing the journal, as a killed host
         // does, leaves its log whole.
         const pid_t writer = ::fork();
         if (writer == 0) {
           sqlite3* db = nullptr;
           const bool ok =
               sqlite3_open_v2((data / "journal.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
               sqlite3_exec(db,
                            "PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = OFF; BEGIN;"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 262144) "
                            "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                            "SELECT 'turn', 1000 + i, 'm', 'message.delta', zeroblob(4000), 'x' FROM n; COMMIT;",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
           ::_exit(ok ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(writer, &status, 0), writer);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         ASSERT_GE(fs::file_size(data / "journal.sqlite-wal"), std::uint64_t{1} << 30);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path data = t.path / "data";
    const fs::path sock = t.path / "host.sock";
    fs::create_directories(data);
    const auto building = std::chrono::steady_clock::now();
    c.build(data);
    if (HasFatalFailure()) return;
    // The start with the right key reads the whole log (SQLite's pass over
    // it and the host's own), and its stop folds the log into the journal:
    // on a busy disk each can take as long as writing the log did, so each
    // is given three times that, and a minute at least. A sanitized host
    // reads it with instrumented code where the writer's SQLite is not, and
    // a loaded machine slows the one more than the other: six times there.
    const auto built_in = std::chrono::steady_clock::now() - building;
    const auto serves_within = std::max<std::chrono::milliseconds>(
        60s, std::chrono::duration_cast<std::chrono::milliseconds>(test_support::sanitized_or(3, 6) * built_in));
    const std::vector<std::string> args{"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"};
    const auto started = std::chrono::steady_clock::now();
    const SignalledStart wrong =
        signal_start_one_second_in(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + std::string(64, 'b')}, args));
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("%s: a wrong key's start ended %lld ms after it began, %lld ms after the signal\n", c.name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(wrong.after_signal.count()));
    EXPECT_FALSE(wrong.outcome.timed_out);
    EXPECT_LT(wrong.after_signal, kEnded) << wrong.after_signal.count() << " ms";
    EXPECT_EQ(wrong.outcome.exit_code, 1);
    EXPECT_EQ(wrong.outcome.err, "mirkel-agent-host: secure store failed\n");
    EXPECT_FALSE(fs::exists(sock));

    Child served(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey}, args));
    ASSERT_TRUE(wait_for_socket(sock, serves_within)) << "not served within " << serves_within.count() << " ms";
    ::kill(served.pid(), SIGTERM);
    const auto r = served.finish(serves_within);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

// A desktop that stops the host it has just started: the signal is sent the
// moment the host catches it, before anything else of the start is under
// way. The start still hears it: one that then waits for its key ends at
// once, as a refused start. Ten starts for each signal, so that some
// land within the start's first microseconds.
TEST(HostStartup, ASignalSentTheMomentTheHostCatchesItEndsTheStart) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  // Descriptor 3 is the host's standard input, a pipe whose writer (this
  // test) stays open and writes nothing.
  const auto waits_for_key = cloud_start_keyed_by("&0", sock, data);
  // The host's own handler, never that of the shell that execs it. The
  // shell catches SIGINT, and an exec names the process before it resets
  // its handlers: for a moment the shell's handler shows under the host's
  // name, and a SIGINT then ends the host by its default action. A shell
  // that runs a command never catches SIGTERM, which the host catches first.
  const auto host_catches = [](pid_t pid, int sig) { return catches(pid, SIGTERM) && catches(pid, sig); };
  for (int signal : {SIGTERM, SIGINT}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      SCOPED_TRACE(std::to_string(signal) + ", start " + std::to_string(attempt));
      Child waiting(waits_for_key);
      ASSERT_TRUE(waiting.started());
      const auto by = std::chrono::steady_clock::now() + test_support::kHostWait;
      while (!host_catches(waiting.pid(), signal) && std::chrono::steady_clock::now() < by) {
      }
      ASSERT_TRUE(host_catches(waiting.pid(), signal)) << "the host never caught the signal";
      ASSERT_EQ(::kill(waiting.pid(), signal), 0);
      const auto r = waiting.finish(test_support::kHostWait);
      ASSERT_FALSE(r.timed_out) << "the start did not hear the signal";
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
      EXPECT_FALSE(fs::exists(sock));
    }
  }
}

// A launcher that names a descriptor it does not pass (a spawn call with one
// slot too few) gets its refusal at once: the host never reads one of its
// own descriptors that happens to take the number, as a key or as a broker.
// Nothing of the data directory is touched, and a start with the descriptor
// in place follows at once.
TEST(HostStartup, ADescriptorNeverPassedRefusesTheStartAtOnce) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  const fs::path key_file = t.path / "wrap.key";
  const fs::path plugin_file = t.path / "plugin.json";
  { std::FILE* f = std::fopen(key_file.c_str(), "w"); std::fputs(std::string(32, 'k').c_str(), f); std::fclose(f); }
  {
    std::FILE* f = std::fopen(plugin_file.c_str(), "w");
    std::fputs(R"({"port":8123,"token":"0f8fad5b-d9cb-469f-a165-70867728950e"})", f);
    std::fclose(f);
  }
  auto cloud_host = [&](const std::string& redirects, const std::vector<std::string>& args) {
    std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_AGENT_HOST_TEST_KEY", "MIRKEL_DESKTOP_CLOUD=1",
                                 "/bin/sh",      "-c", "exec \"$0\" \"$@\"" + redirects,
                                 kExe,           "--socket", sock.string(), "--data-dir", data.string(), "--force-mock"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  };
  const std::string key = " 3<'" + key_file.string() + "'";
  const std::string store = "mirkel-agent-host: secure store failed\n";
  const struct {
    const char* name;
    std::string redirects;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // 3 would be the event loop's own descriptor, 6 its signal pipe.
      {"key on 3", "", {"--wrap-fd", "3"}, store},
      {"key on 6", "", {"--wrap-fd", "6"}, store},
      // The broker's descriptor, moved to a number of the host's own, must
      // not land on the key's.
      {"key on 6 beside a plugin broker on 5", " 5<'" + plugin_file.string() + "'",
       {"--plugin-broker-fd", "5", "--wrap-fd", "6"}, store},
      {"plugin broker on 5", key, {"--wrap-fd", "3", "--plugin-broker-fd", "5"}, "app tools could not be opened\n"},
      {"model broker on 4", key, {"--wrap-fd", "3", "--model-broker-fd", "4"}, "model connection could not be opened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_child(cloud_host(c.redirects, c.args), "", test_support::kHostWait);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(r.timed_out) << "the start waited on a descriptor of its own";
    EXPECT_LT(took, kPromptly);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(sock));
  }

  // The key on a FIFO whose writer (this test) stays open after the key: the
  // host reads its 32 bytes and serves.
  const fs::path key_fifo = t.path / "wrap.fifo";
  ASSERT_EQ(::mkfifo(key_fifo.c_str(), 0600), 0);
  const int writer = ::open(key_fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, std::string(32, 'k').data(), 32), 32);
  Child served(cloud_host(" 3<'" + key_fifo.string() + "'", {"--wrap-fd", "3"}));
  EXPECT_TRUE(wait_for_socket(sock));
  ::kill(served.pid(), SIGTERM);
  const auto r = served.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ::close(writer);
}

// A key descriptor that can never be read, such as the write end of a pipe
// whose read end the launcher keeps, is refused at once as a key that cannot
// be read, with no signal needed; the read end of a pipe still gives the key.
TEST(HostStartup, AKeyDescriptorNotOpenForReadingIsRefusedAtOnce) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  auto cloud_host = [&](const std::string& redirect) {
    return std::vector<std::string>{"/usr/bin/env", "-u", "MIRKEL_AGENT_HOST_TEST_KEY", "MIRKEL_DESKTOP_CLOUD=1",
                                    "/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, kExe, "--socket",
                                    sock.string(), "--data-dir", data.string(), "--wrap-fd", "3", "--force-mock"};
  };
  int key_pipe[2];
  ASSERT_EQ(::pipe2(key_pipe, O_CLOEXEC), 0);
  const UniqueFd reader(key_pipe[0]);
  const UniqueFd writer(key_pipe[1]);
  const std::string ours = "/proc/" + std::to_string(::getpid()) + "/fd/";

  // Its standard output's pipe, and a pipe of the test's own: the test holds
  // each read end all along.
  for (const std::string& write_end : {std::string("3>&1"), "3>" + ours + std::to_string(writer.get())}) {
    SCOPED_TRACE(write_end);
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_child(cloud_host(write_end), "", test_support::kHostWait);
    EXPECT_FALSE(r.timed_out) << "the start waited for a key that could never come";
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
    EXPECT_FALSE(fs::exists(data));
  }

  ASSERT_EQ(::write(writer.get(), std::string(32, 'k').data(), 32), 32);
  Child served(cloud_host("3<" + ours + std::to_string(reader.get())));
  ASSERT_TRUE(wait_for_socket(sock)) << served.finish(1s).err;
  ::kill(served.pid(), SIGTERM);
  const auto r = served.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A policy still to come (a FIFO, a process substitution of a slow command)
// is waited for, but SIGTERM and SIGINT end that wait as they end the wait
// for the key: a refused start, whose lock goes with the process.
TEST(HostStartup, SignalEndsTheWaitForThePolicy) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  const fs::path fifo = t.path / "policy.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto host = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"};
    args.insert(args.end(), extra.begin(), extra.end());
    return command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey}, args);
  };
  for (bool writer_stays : {true, false}) {
    for (int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(writer_stays ? "a writer that sends nothing" : "no writer") + ", signal " +
                   std::to_string(signal));
      const int writer = writer_stays ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
      Child waiting(host({"--policy", fifo.string()}));
      ASSERT_TRUE(waiting.started());
      // The live marker is written just before the policy is read.
      const std::string live = R"({"pid":)" + std::to_string(waiting.pid()) + "}";
      ASSERT_TRUE(test_support::wait_until([&] { return test_support::read_file(data / "session.live") == live; }, test_support::kHostWait));
      expect_signal_ends_start(waiting, signal);
      if (writer >= 0) ::close(writer);
      EXPECT_FALSE(fs::exists(sock));
    }
  }
  Child served(host({}));
  ASSERT_TRUE(wait_for_socket(sock));
  ::kill(served.pid(), SIGTERM);
  const auto r = served.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A policy file that never ends is read only to its limit: no policy is that
// large, so the host serves at once under the deny-all policy, in little
// memory.
TEST(HostStartup, AnEndlessPolicyIsTheDenyAllPolicy) {
  constexpr auto kServing = test_support::sanitized_or<std::chrono::milliseconds>(2s, 10s);
  // The sanitizers keep shadow memory and a quarantine of their own.
  constexpr std::size_t kMemory = test_support::sanitized_or(std::size_t{64} << 20, std::size_t{512} << 20);
  const auto started = std::chrono::steady_clock::now();
  test_support::HostProcess host({}, {"--policy", "/dev/zero"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(host.ready());
  EXPECT_LT(took, kServing);

  test_support::ZarkSession::Options keep;
  keep.keep_frames = true;
  test_support::ZarkSession session(host.socket(), keep);
  std::string digest;
  for (const auto& body : session.frames) {
    const auto frame = nlohmann::json::parse(body);
    if (frame["type"] == "host.hello") digest = frame["payload"].value("policyDigest", "");
  }
  EXPECT_EQ(digest, "a979c991af43fdb2cd149bca32d99363a600b7f0db7df942ffd3565b2f2e0273");
  const std::size_t peak = test_support::peak_resident_bytes(host.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kMemory);
}

// What a second host must leave alone: each marker and journal file's bytes
// and modification time, or that it is absent.
static std::string data_dir_state(const fs::path& data) {
  std::string out;
  for (const char* name : {"session.live", "session.recovery.json", "session.crash", "journal.sqlite",
                           "journal.sqlite-wal", "master.key"}) {
    out += name;
    struct stat st {};
    if (::stat((data / name).c_str(), &st) != 0) {
      out += ": absent\n";
      continue;
    }
    // The journal's files by size and hash, so that a difference stays readable.
    const std::string bytes = test_support::read_file(data / name);
    out += ": " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           (std::string_view(name).substr(0, 7) == "journal"
                ? std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes))
                : bytes) +
           "\n";
  }
  return out;
}

// One host per data directory: a second one, with the right key or a wrong
// one, says so in one line and changes nothing; the first keeps serving, and
// once it is killed the next start reports the crash.
TEST(HostStartup, SecondHostOnADataDirectoryInUseChangesNothing) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "first.sock";
  const fs::path other_sock = t.path / "second.sock";
  Child first(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                      {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}));
  ASSERT_TRUE(wait_for_socket(sock));
  {
    test_support::ZarkSession c(sock);
    EXPECT_EQ(c.call("thread.merge", merged_chat(0))["payload"]["imported"], 2);
  }
  const std::string before = data_dir_state(data);
  const std::string rows_before = journal_rows(data / "journal.sqlite");
  ASSERT_EQ(before.find("session.live: absent"), std::string::npos);

  // A file inside the folder holds no lock: neither deleting one nor
  // renaming a new one over it, as a clean-up or a restore would, lets a
  // second host in.
  struct Attempt {
    const char* trace;
    std::string key;
    std::function<void()> before;
  };
  const fs::path lock_file = data / "host.lock";
  const Attempt attempts[] = {
      {"right key", kTestKey, [] {}},
      {"wrong key", std::string(64, 'b'), [] {}},
      {"lock file deleted", kTestKey, [&] { fs::remove(lock_file); }},
      {"new lock file renamed over it", kTestKey,
       [&] {
         { std::FILE* f = std::fopen((t.path / "restored.lock").c_str(), "w"); std::fclose(f); }
         fs::rename(t.path / "restored.lock", lock_file);
       }},
      {"and deleted again", kTestKey, [&] { fs::remove(lock_file); }},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.trace);
    a.before();
    const std::string& key = a.key;
    auto second = run_child(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + key},
                                    {"--socket", other_sock.string(), "--data-dir", data.string(), "--force-mock"}),
                            "", test_support::kHostWait);
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "mirkel-agent-host: data directory is in use by another host\n");
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(fs::exists(other_sock));
    EXPECT_EQ(data_dir_state(data), before);
    EXPECT_EQ(journal_rows(data / "journal.sqlite"), rows_before);
  }
  EXPECT_EQ(test_support::read_file(data / "session.live"), R"({"pid":)" + std::to_string(first.pid()) + "}");
  {
    test_support::ZarkSession c(sock);
    EXPECT_EQ(c.call("thread.list", nlohmann::json::object())["payload"]["threads"].size(), 1u);
  }

  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.finish(test_support::kHostWait).term_signal, SIGKILL);
  fs::remove(sock);
  Child next(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                     {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}));
  ASSERT_TRUE(wait_for_socket(sock));
  const nlohmann::json notice = nlohmann::json::parse(test_support::read_file(data / "session.recovery.json"));
  EXPECT_EQ(notice["unclean"], true) << notice.dump();
  EXPECT_EQ(notice["needed"], true) << notice.dump();
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.finish(test_support::kHostWait).exit_code, 0);
}

// The names in a folder, sorted.
static std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Either lock held by another process keeps a host out: the folder's, as a
// second host on this machine finds it, and the file's alone, as a host on
// another machine sharing the folder over a network file system holds it
// (its folder lock never reaches this machine). A file system that refuses
// the lock stops the start with a line of its own. None of them writes a
// marker or a journal, and once the locks are free the host starts.
TEST(HostStartup, EitherLockHeldElsewhereOrRefusedStopsTheStart) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all);
  const std::vector<std::string> host = command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                                                {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"});
  const std::string in_use = "mirkel-agent-host: data directory is in use by another host\n";
  {
    const int folder = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
    const auto r = run_child(host, "", test_support::kHostWait);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, in_use);
    EXPECT_EQ(entries_of(data), std::vector<std::string>{}) << "turned away before it made anything";
    ::close(folder);
  }
  {
    const int file = test_support::lock_host_file(data);
    ASSERT_GE(file, 0);
    const auto r = run_child(host, "", test_support::kHostWait);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, in_use);
    EXPECT_EQ(entries_of(data), std::vector<std::string>{"host.lock"});
    ::close(file);
  }
  if (test_support::kAuditArch != 0) {
    const auto r = test_support::run_refusing_fcntl(host, F_OFD_SETLK, ENOLCK);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirkel-agent-host: data directory could not be locked\n");
    EXPECT_EQ(entries_of(data), std::vector<std::string>{"host.lock"});
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));

  Child served(host);
  ASSERT_TRUE(wait_for_socket(sock));
  ::kill(served.pid(), SIGTERM);
  const auto r = served.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A host started on a journal sealed under another key stops before it
// writes anything; the journal still opens whole under its own key.
TEST(HostStartup, AnotherKeyStopsStartAndWritesNothing) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  const std::vector<std::string> args{"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"};
  auto serve = [&](const std::string& key, const std::function<void()>& talk) {
    // A stopped host leaves its socket file behind; the next start's is awaited.
    fs::remove(sock);
    Child host(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + key}, args));
    ASSERT_TRUE(wait_for_socket(sock));
    talk();
    ::kill(host.pid(), SIGTERM);
    auto r = host.finish(test_support::kHostWait);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  };
  constexpr int kChats = 3;
  serve(kTestKey, [&] {
    test_support::ZarkSession c(sock);
    for (int i = 0; i < kChats; ++i) EXPECT_EQ(c.call("thread.merge", merged_chat(i))["payload"]["imported"], 2);
  });

  const std::string before = journal_rows(data / "journal.sqlite");
  auto wrong = run_child(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + std::string(64, 'b')}, args), "", 20s);
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "mirkel-agent-host: secure store failed\n");
  EXPECT_EQ(journal_rows(data / "journal.sqlite"), before);

  serve(kTestKey, [&] {
    test_support::ZarkSession c(sock);
    nlohmann::json list = c.call("thread.list", nlohmann::json::object());
    ASSERT_EQ(list["payload"]["threads"].size(), static_cast<std::size_t>(kChats)) << list.dump();
    for (int i = 0; i < kChats; ++i) {
      const nlohmann::json chat = merged_chat(i);
      nlohmann::json read = c.call("thread.read", {{"threadId", chat["threadId"]}});
      ASSERT_EQ(read["type"], "thread.read") << read.dump();
      EXPECT_EQ(read["payload"]["title"], chat["title"]);
      const auto& messages = read["payload"]["messages"];
      ASSERT_EQ(messages.size(), 2u) << read.dump();
      EXPECT_EQ(messages[0]["text"], chat["messages"][0]["text"]);
      EXPECT_EQ(messages[1]["text"], chat["messages"][1]["text"]);
    }
  });
}

// A key file that is not a regular file, and a journal that can only be
// read, each stop start-up with the store's line instead of hanging or
// serving a host whose every write fails.
TEST(HostStartup, UnusableKeyFileOrJournalStopsStart) {
  {
    SCOPED_TRACE("fifo key file");
    TempDir t;
    const fs::path data = t.path / "data";
    fs::create_directories(data);
    ASSERT_EQ(::mkfifo((data / "master.key").c_str(), 0600), 0);
    auto r = run_child(command({}, {"--socket", (t.path / "s").string(), "--data-dir", data.string(), "--force-mock"}),
                       "", 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
  }
  {
    SCOPED_TRACE("read-only journal");
    TempDir t;
    const fs::path data = t.path / "data";
    {
      auto key = secure_store::MasterKey::from_hex(kTestKey);
      ASSERT_TRUE(key.has_value());
      auto store = secure_store::SecureStore::open_in_data_dir(data, *key);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(store->insert_thread("chat-1", "kept", std::nullopt).has_value());
    }
    ASSERT_EQ(::chmod((data / "journal.sqlite").c_str(), 0444), 0);
    std::vector<std::string> cmd =
        command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                {"--socket", (t.path / "s").string(), "--data-dir", data.string(), "--force-mock"});
    if (::geteuid() == 0) {
      // Root writes whatever the modes say: the host runs as nobody instead.
      if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
      for (const auto& entry : fs::recursive_directory_iterator(t.path))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::lchown(t.path.c_str(), 65534, 65534), 0);
      cmd.insert(cmd.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const std::string before = journal_rows(data / "journal.sqlite");
    auto r = run_child(cmd, "", 20s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
    EXPECT_EQ(journal_rows(data / "journal.sqlite"), before);
  }
}

// A journal reached through a link keeps its log beside the file the link
// leads to, where SQLite opens it: a pipe there refuses the start at once,
// and once it is gone the journal serves as it was.
TEST(HostStartup, APipeBesideALinkedJournalsFileRefusesTheStart) {
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path other = t.path / "other";
  const fs::path sock = t.path / "host.sock";
  {
    auto key = secure_store::MasterKey::from_hex(kTestKey);
    ASSERT_TRUE(key.has_value());
    auto store = secure_store::SecureStore::open_in_data_dir(other, *key);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->insert_thread("chat-kept", "kept", std::nullopt).has_value());
  }
  fs::create_directory(data);
  fs::create_symlink(other / "journal.sqlite", data / "journal.sqlite");
  const fs::path log = other / "journal.sqlite-wal";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  const std::string before = journal_rows(other / "journal.sqlite");
  const std::vector<std::string> host =
      command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
              {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"});
  const auto started = std::chrono::steady_clock::now();
  const auto r = run_child(host, "", test_support::kHostWait);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(r.timed_out) << "the start waited on the pipe";
  EXPECT_LT(took, test_support::sanitized_or<std::chrono::milliseconds>(2s, 5s));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mirkel-agent-host: secure store failed\n");
  EXPECT_FALSE(fs::exists(sock));

  fs::remove(log);
  EXPECT_EQ(journal_rows(other / "journal.sqlite"), before);
  Child served(host);
  ASSERT_TRUE(wait_for_socket(sock));
  {
    test_support::ZarkSession c(sock);
    const nlohmann::json list = c.call("thread.list", nlohmann::json::object());
    ASSERT_EQ(list["payload"]["threads"].size(), 1u) << list.dump();
    EXPECT_EQ(list["payload"]["threads"][0]["threadId"], "chat-kept");
  }
  ::kill(served.pid(), SIGTERM);
  EXPECT_EQ(served.finish(test_support::kHostWait).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(data / "journal.sqlite"));
}

// Other local users can neither list the data directory the host makes nor
// read its journal files; a folder that already exists keeps its mode.
TEST(HostStartup, DataDirectoryAndJournalFilesArePrivate) {
  TempDir t;
  const mode_t old_umask = ::umask(022);
  fs::create_directory(t.path / "existing");
  ::chmod((t.path / "existing").c_str(), 0755);
  for (const fs::path& data : {t.path / "made/for/host", t.path / "existing"}) {
    SCOPED_TRACE(data);
    const fs::path sock = data.parent_path() / (data.filename().string() + ".sock");
    Child host(command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                       {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}));
    ASSERT_TRUE(wait_for_socket(sock));
    if (data.filename() == "host") {
      for (const fs::path& folder : {t.path / "made", t.path / "made/for", data}) EXPECT_EQ(mode_of(folder), 0700u);
    } else {
      EXPECT_EQ(mode_of(data), 0755u);
    }
    for (const char* file : {"journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm"})
      EXPECT_EQ(mode_of(data / file), 0600u) << file;
    ::kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.finish(test_support::kHostWait).exit_code, 0);
  }
  ::umask(old_umask);
}

// The worker threads cannot start (no room for their stacks): the host says
// so and stops before it builds or binds anything.
TEST(HostStartup, WorkerThreadsThatCannotStartStopTheHost) {
  if (test_support::kSanitized) GTEST_SKIP() << "a sanitizer runtime cannot start under an address-space limit";
  TempDir t;
  const fs::path data = t.path / "data";
  const fs::path sock = t.path / "host.sock";
  // Every thread asks for a stack as large as the stack limit, which the
  // address-space limit cannot hold.
  std::vector<std::string> cmd{"/bin/sh", "-c", "ulimit -s 4194304 && ulimit -v 1048576 && exec \"$0\" \"$@\""};
  for (const std::string& a : command({"MIRKEL_AGENT_HOST_TEST_KEY=" + kTestKey},
                                      {"--socket", sock.string(), "--data-dir", data.string(), "--force-mock"}))
    cmd.push_back(a);
  auto r = run_child(cmd, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("failed to start runtime: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(sock));
}
