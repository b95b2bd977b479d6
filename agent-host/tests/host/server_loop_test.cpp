// The IPC listener, frame reader and dispatcher, driven over the real socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_process.hpp"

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
