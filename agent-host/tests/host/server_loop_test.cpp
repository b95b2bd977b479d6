// The IPC listener, frame reader and dispatcher, driven over the real socket.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_process.hpp"
#include "process_tree.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

json parse(const std::optional<std::string>& body) {
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

}  // namespace

TEST(ServerLoop, FrameLengthLimits) {
  HostProcess host;
  ASSERT_TRUE(host.ready());

  for (std::uint32_t bad : {0u, 1'048'577u}) {
    FramedClient c(host.socket());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_raw(FramedClient::prefix(bad)));
    EXPECT_TRUE(c.closed_by_host()) << bad;  // closed without a reply
  }

  // A body of exactly 1,048,576 bytes is read and answered.
  FramedClient c(host.socket());
  std::string body = R"({"messageId":"big")";
  body += std::string(1'048'576 - body.size() - 1, ' ');
  body += "}";
  ASSERT_EQ(body.size(), 1'048'576u);
  ASSERT_TRUE(c.send_frame(body));
  json reply = parse(c.read_frame());
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["correlationId"], "big");
}

TEST(ServerLoop, AnUnknownTypeFillingAWholeFrameIsAnsweredShortened) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  const std::string shell = command_body("", "long-type", "{}");
  const std::string type(1'048'576 - shell.size(), 'q');
  const std::string body = command_body(type, "long-type", "{}");
  ASSERT_EQ(body.size(), 1'048'576u);
  ASSERT_TRUE(c.send_frame(body));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["correlationId"], "long-type");
  EXPECT_EQ(r["payload"]["code"], "UNKNOWN_COMMAND");
  EXPECT_EQ(r["payload"]["safeMessage"], "unknown command type rejected: " + std::string(128, 'q') + "...");
  ASSERT_TRUE(c.send_frame(command_body("health.check", "after", "{}")));
  EXPECT_EQ(parse(c.read_frame())["correlationId"], "after");
}

TEST(ServerLoop, ParseErrorsAreAnsweredAndTheConnectionStays) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());

  ASSERT_TRUE(c.send_frame("{"));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["kind"], "response");
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["version"], "1.1");
  EXPECT_EQ(r["correlationId"], "");
  EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE");
  EXPECT_EQ(r["payload"]["safeMessage"].get<std::string>().rfind("envelope is not valid JSON: ", 0), 0u);

  // A readable messageId is salvaged from an envelope that fails.
  ASSERT_TRUE(c.send_frame(R"({"protocol":"nope","messageId":"abc"})"));
  r = parse(c.read_frame());
  EXPECT_EQ(r["correlationId"], "abc");
  // A numeric messageId is not.
  ASSERT_TRUE(c.send_frame(R"({"messageId":5})"));
  EXPECT_EQ(parse(c.read_frame())["correlationId"], "");

  // A response or event from the client gets no reply; the next command does.
  std::string response = command_body("health.check", "r1", "{}");
  response.replace(response.find("\"command\""), 9, "\"response\"");
  ASSERT_TRUE(c.send_frame(response));
  ASSERT_TRUE(c.send_frame(command_body("health.check", "h1", "{}")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["correlationId"], "h1");
}

TEST(ServerLoop, SplitFrameIsDispatchedOnce) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  const std::string body = command_body("health.check", "split", "{}");
  const std::string frame = FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
  ASSERT_TRUE(c.send_raw(frame.substr(0, 2)));  // inside the length prefix
  std::this_thread::sleep_for(1100ms);           // a tick passes in between
  ASSERT_TRUE(c.send_raw(frame.substr(2, 30)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send_raw(frame.substr(32)));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["correlationId"], "split");
  EXPECT_FALSE(c.read_frame(300ms).has_value());  // exactly one reply
}

TEST(ServerLoop, HandshakeGateAndDuplicates) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());

  ASSERT_TRUE(c.send_frame(command_body("health.check", "m1", "{}")));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["type"], "health.check");
  EXPECT_EQ(r["version"], "1.0");  // nothing negotiated yet
  EXPECT_EQ(r["sessionId"], "");
  EXPECT_EQ(r["payload"], json::parse(R"({"ok":true,"handshakeComplete":false})"));

  ASSERT_TRUE(c.send_frame(command_body("thread.list", "m2", "{}")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["version"], "1.1");
  EXPECT_EQ(r["payload"]["code"], "HANDSHAKE_REQUIRED");
  EXPECT_EQ(r["payload"]["category"], "auth");
  EXPECT_EQ(r["payload"]["retryable"], true);

  // The id was recorded before the gate refused it.
  ASSERT_TRUE(c.send_frame(command_body("health.check", "m2", "{}")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["payload"]["code"], "DUPLICATE_MESSAGE_ID");
  EXPECT_EQ(r["correlationId"], "m2");

  ASSERT_TRUE(c.send_frame(command_body("session.close", "m3", "null")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["payload"], json::parse(R"({"closed":true})"));
  ASSERT_TRUE(c.send_frame(command_body("session.open", "m4", "{}")));
  EXPECT_EQ(parse(c.read_frame())["payload"]["code"], "HANDSHAKE_REQUIRED");
}

// A newer local connection ends the session before it while that session's
// reader still waits on its socket: clients that connect, send a burst and
// reconnect at once make that happen many times a second.
TEST(ServerLoop, ReconnectingClientsLeaveTheHostServing) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::atomic<int> connections{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        FramedClient c(host.socket());
        if (!c.connected()) continue;
        ++connections;
        std::string burst;
        for (int i = 0; i < 50; ++i) {
          const std::string id = "c" + std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(i);
          const std::string body = command_body("health.check", id, "{}");
          burst += FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
        }
        // Either side may end first: a refused send or an early close is
        // part of the run.
        if (c.send_raw(burst) && round % 2 == 0) c.read_frame(200ms);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_GT(connections.load(), 8);

  ZarkSession after(host.socket());
  EXPECT_FALSE(after.sid().empty());
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// The runtime exits while the client is half-way through a frame: the
// session ends, its connection is closed, and the host takes the next one.
TEST(ServerLoop, RuntimeExitEndsTheSessionWhileItsReaderIsMidFrame) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  for (int round = 0; round < 3; ++round) {
    ZarkSession s(host.socket());
    ASSERT_FALSE(s.sid().empty());
    ASSERT_TRUE(s.client().send_raw(FramedClient::prefix(64).substr(0, 2)));
    const auto runtimes = process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
    ASSERT_FALSE(runtimes.empty());
    for (std::uint32_t pid : runtimes) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(s.client().closed_by_host()) << round;
  }
  ZarkSession after(host.socket());
  EXPECT_FALSE(after.sid().empty());
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// The shutdown closes the listener before it stops the descendants: once
// the runtime has been signalled, no connection is taken any more.
TEST(ServerLoop, ShutdownStopsAcceptingBeforeItStopsTheRuntimes) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const auto runtimes = process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
  ASSERT_EQ(runtimes.size(), 1u);
  const std::string stat = "/proc/" + std::to_string(runtimes[0]) + "/stat";
  // Gone, or a zombie that the host has not reaped.
  auto runtime_ended = [&] {
    const std::string text = read_file(stat);
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
  };
  ASSERT_FALSE(runtime_ended());
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until(runtime_ended, 10s));
  FramedClient late(host.socket());
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(host.stop().exit_code, 0);
}
