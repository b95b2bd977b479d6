// Frames that come a few bytes at a time, through the built host over its
// real socket.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "zark/framing.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::command_body;
using test_support::FramedClient;
using test_support::HostProcess;
using test_support::ZarkSession;

// A "health.check" of exactly `size` bytes, padded with a member of the
// envelope that the host reads past.
std::string padded_health_check(std::size_t size, std::string_view id, std::string_view session_id) {
  const auto with = [&](std::size_t pad) {
    return command_body("health.check", id, "{}", session_id, R"(,"padding":")" + std::string(pad, 'p') + "\"");
  };
  const std::size_t bare = with(0).size();
  return size < bare ? std::string() : with(size - bare);
}

TEST(HostFramePieces, TheLargestFrameSentThreeBytesAtATimeIsAnswered) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  ZarkSession session(host.socket());
  ASSERT_FALSE(session.sid().empty());

  const std::string body = padded_health_check(zark::framing::kMaxFrameBody, "pieces", session.sid());
  ASSERT_EQ(body.size(), zark::framing::kMaxFrameBody);
  const std::string whole = FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
  // Each piece is a send of its own; the socket's buffer holds only so many
  // of them, so the host reads them in small parts as they come.
  const std::string_view bytes = whole;
  for (std::size_t at = 0; at < bytes.size(); at += 3)
    ASSERT_TRUE(session.client().send_raw(bytes.substr(at, 3))) << "the host closed the connection at byte " << at;

  nlohmann::json reply;
  for (int i = 0; i < 50 && !reply.is_object(); ++i) {
    const auto frame = session.client().read_frame(120s);
    ASSERT_TRUE(frame.has_value()) << "no answer to the large frame";
    nlohmann::json r = nlohmann::json::parse(*frame);
    if (r["kind"] == "response") reply = std::move(r);
  }
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["type"], "health.check") << reply.dump();
  EXPECT_EQ(reply["correlationId"], "pieces");
  EXPECT_EQ(reply["payload"]["handshakeComplete"], true) << reply.dump();

  // The host goes on serving this connection and others.
  EXPECT_EQ(session.call("health.check", nlohmann::json::object())["type"], "health.check");
  ZarkSession other(host.socket());
  EXPECT_EQ(other.call("health.check", nlohmann::json::object())["type"], "health.check");
  EXPECT_TRUE(host.running());
}

}  // namespace
