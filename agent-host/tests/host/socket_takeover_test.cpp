// A newer host taking over the socket path, driven from outside: what it
// leaves to the host it displaces, and what it leaves beside the path and in
// its data directory.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "host_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Child;
using test_support::HostProcess;
using test_support::TempDir;
using test_support::wait_until;
using test_support::ZarkSession;

namespace {

constexpr std::string_view kCloudSession = "0192a0b0-0000-7000-8000-0000000000d1";

// A local host of the test's own on `socket` and `data`, with the mock
// runtime; `wrap` runs it inside a command (a namespace, say).
std::vector<std::string> host_command(const fs::path& socket, const fs::path& data,
                                      const std::vector<std::string>& wrap = {}) {
  std::vector<std::string> cmd = wrap;
  const std::vector<std::string> host{"/usr/bin/env",
                                      "-u",
                                      "MIRKEL_DESKTOP_CLOUD",
                                      "MIRKEL_AGENT_HOST_TEST_KEY=" + HostProcess::key(),
                                      MIRKEL_HOST_EXE,
                                      "--socket",
                                      socket.string(),
                                      "--data-dir",
                                      data.string(),
                                      "--force-mock"};
  cmd.insert(cmd.end(), host.begin(), host.end());
  return cmd;
}

ino_t inode_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// Waits until a socket other than `before` stands at `p`, without ever
// connecting to whatever stands there.
bool replaced(const fs::path& p, ino_t before) {
  return wait_until([&] { return inode_at(p) != 0 && inode_at(p) != before; }, 10s);
}

std::vector<std::string> staging_folders(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(".mirkel-sock-", 0) == 0) out.push_back(e.path().filename());
  return out;
}

void stop(Child& host) {
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  const auto r = host.finish(test_support::kHostWait);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The next event of `type` on `s`, among those already read or those to come.
json event(ZarkSession& s, std::string_view type) {
  for (const json& e : s.events)
    if (e["type"] == type) return e;
  for (int i = 0; i < 50; ++i) {
    const json e = s.next();
    if (e.is_null() || e["type"] == type) return e;
  }
  return json();
}

}  // namespace

// A second host started on the first one's socket path takes the path over
// and serves there, while the first host's client, connected all along, is
// left exactly as it was: its turn, which waited for an approval, goes on
// when the client allows it.
TEST(SocketTakeover, TheDisplacedHostKeepsItsClientAndItsTurn) {
  for (const bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    HostProcess a({}, {}, {}, true, cloud);
    ASSERT_TRUE(a.ready());
    ZarkSession::Options o;
    if (cloud) o.session_id = std::string(kCloudSession);
    ZarkSession client(a.socket(), o);
    const std::string thread = client.new_thread();
    ASSERT_FALSE(thread.empty());
    const json created = client.call("turn.create", {{"threadId", thread}, {"input", "Tidy the notes"}});
    ASSERT_EQ(created["type"], "turn.create") << created.dump();
    const json asked = event(client, "approval.requested");
    ASSERT_FALSE(asked.is_null());

    const ino_t a_socket = inode_at(a.socket());
    ASSERT_NE(a_socket, 0u);
    TempDir b_dir;
    Child b(host_command(a.socket(), b_dir.path / "data"));
    ASSERT_TRUE(replaced(a.socket(), a_socket)) << b.finish(1s).err;
    {
      ZarkSession at_path(a.socket());
      EXPECT_EQ(at_path.call("health.check", json::object())["payload"]["handshakeComplete"], true);
    }
    EXPECT_TRUE(staging_folders(a.socket().parent_path()).empty());

    client.events.clear();
    const json resolved = client.call("approval.resolve", {{"approvalId", asked["payload"].value("approvalId", "")},
                                                           {"actionHash", asked["payload"].value("actionHash", "")},
                                                           {"decision", "allow_once"}});
    ASSERT_EQ(resolved["type"], "approval.resolve") << resolved.dump();
    const json completed = event(client, "turn.completed");
    ASSERT_FALSE(completed.is_null());
    EXPECT_EQ(completed["turnId"], created["payload"]["turnId"]);
    EXPECT_EQ(completed["payload"].value("outcome", ""), "completed");
    EXPECT_EQ(client.call("health.check", json::object())["payload"]["handshakeComplete"], true);
    stop(b);
  }
}

// Without /proc the socket displaced by the exchange is still told apart
// through its staging folder's own path: a start over a stale socket leaves
// no staging folder beside the path, start after start, and each serves.
TEST(SocketTakeover, WithoutProcNoStagingFolderIsLeftBesideThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (test_support::run_child({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}, "", 10s)
          .exit_code != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  TempDir t;
  const fs::path sock = t.path / "run" / "host.sock";
  fs::create_directories(sock.parent_path());
  ASSERT_TRUE(test_support::stale_socket(sock));
  const std::vector<std::string> without_proc{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                              "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const ino_t stale = inode_at(sock);
    ASSERT_NE(stale, 0u);
    Child host(host_command(sock, t.path / "data", without_proc));
    ASSERT_TRUE(replaced(sock, stale)) << host.finish(1s).err;
    {
      // Without /proc the built-in runtime cannot be found for a hello; the
      // host answers before one.
      test_support::FramedClient c(sock);
      ASSERT_TRUE(c.send_frame(test_support::command_body("health.check", "hc", "{}")));
      const auto body = c.read_frame();
      ASSERT_TRUE(body.has_value());
      const json r = json::parse(*body);
      EXPECT_EQ(r["type"], "health.check") << r.dump();
      EXPECT_EQ(r["correlationId"], "hc");
    }
    EXPECT_TRUE(wait_until([&] { return staging_folders(sock.parent_path()).empty(); }))
        << staging_folders(sock.parent_path()).front();
    // Stopped, it leaves its socket behind, stale, for the next start.
    stop(host);
    EXPECT_EQ(inode_at(sock) != 0, true);
  }
}

// A start killed while it placed the control socket leaves a staging folder
// in the data directory. The next start, holding the folder, removes such a
// folder when it holds nothing but a dead socket; one that holds anything
// else stays. In the folder of the IPC socket, where another host may be
// placing its own socket, nothing is removed.
TEST(SocketTakeover, AbandonedStagingFoldersInTheDataDirectoryAreRemovedAtStart) {
  const auto leave = [](const fs::path& data) {
    for (const char* name : {".mirkel-sock-Dead01", ".mirkel-sock-Kept01"}) {
      fs::create_directories(data / name);
      ASSERT_TRUE(test_support::stale_socket(data / name / "s"));
    }
    std::ofstream(data / ".mirkel-sock-Kept01" / "notes") << "kept";
  };
  for (const bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    HostProcess host({}, {}, leave, true, cloud);
    ASSERT_TRUE(host.ready());
    ZarkSession::Options o;
    if (cloud) o.session_id = std::string(kCloudSession);
    ZarkSession s(host.socket(), o);
    EXPECT_EQ(s.call("health.check", json::object())["payload"]["handshakeComplete"], true);
    EXPECT_EQ(staging_folders(host.data_dir()), std::vector<std::string>{".mirkel-sock-Kept01"});
    EXPECT_EQ(test_support::read_file(host.data_dir() / ".mirkel-sock-Kept01" / "notes"), "kept");
  }

  TempDir t;
  const fs::path data = t.path / "data";
  fs::create_directories(data);
  leave(data);
  const fs::path sock = data / "host.sock";
  Child host(host_command(sock, data));
  ASSERT_TRUE(replaced(sock, 0)) << host.finish(1s).err;
  {
    ZarkSession s(sock);
    EXPECT_EQ(s.call("health.check", json::object())["payload"]["handshakeComplete"], true);
  }
  // Its own staging folder goes right after the socket is placed.
  const auto left = [&] {
    std::vector<std::string> names = staging_folders(data);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_TRUE(wait_until([&] { return left().size() == 2; })) << left().size();
  EXPECT_EQ(left(), (std::vector<std::string>{".mirkel-sock-Dead01", ".mirkel-sock-Kept01"}));
  stop(host);
}
