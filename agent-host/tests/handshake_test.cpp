// client.hello over the real socket, with the built-in mock runtime as the
// session's runtime child.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "process_tree.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

// Reads one frame and parses it; a missing frame fails the test without aborting and yields a null
// json, so the checks after it fail instead of crashing.
json next(FramedClient& c) {
  auto body = c.read_frame();
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

// The versions text is spliced raw into the payload, so it must already be a JSON array; an empty
// session_id offers no session id.
std::string hello(std::string_view id, std::string_view versions, std::string_view session_id = "",
                  std::string_view nonce = "n") {
  return command_body("client.hello", id,
                      std::string(R"({"supportedVersions":)") + std::string(versions) +
                          R"(,"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":")" +
                          std::string(nonce) + "\"}",
                      session_id);
}

// Counts every descendant of the host, not only its direct children; the HostProcess argument is
// not used.
std::size_t runtime_children(const HostProcess&, pid_t host_pid) {
  return process_tree::descendant_pids(static_cast<std::uint32_t>(host_pid)).size();
}

// Polls every 10 ms until ok() holds or the limit passes, then checks once more, so a condition
// met right at the deadline still counts.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

}  // namespace

TEST(Handshake, StartsTheMockRuntimeAndAnnouncesTheSession) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  ASSERT_TRUE(c.send_frame(hello("h1", R"(["1.0","1.1"])")));

  json r = next(c);
  EXPECT_EQ(r["type"], "client.hello");
  // Offered 1.0 and 1.1, the host selects the higher, and the reply already carries it.
  EXPECT_EQ(r["version"], "1.1");
  EXPECT_EQ(r["correlationId"], "h1");
  const std::string sid = r["payload"]["sessionId"];
  // A canonical hyphenated UUID is 36 characters, and index 14 holds its version digit.
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid[14], '7');  // a fresh UUIDv7
  EXPECT_EQ(r["sessionId"], sid);

  json hh = next(c);
  EXPECT_EQ(hh["type"], "host.hello");
  // host.hello carries no sequence field, unlike what the host sends later.
  EXPECT_FALSE(hh.contains("sequence"));
  EXPECT_EQ(hh["payload"]["selectedVersion"], "1.1");
  EXPECT_EQ(hh["payload"]["hostVersion"], "0.1.0");
  EXPECT_EQ(hh["payload"]["runtimeVersion"], "mock-0.1.0");
  EXPECT_EQ(hh["payload"]["capabilities"].size(), 13u);
  EXPECT_EQ(hh["payload"]["nonceProof"].get<std::string>().size(), 64u);

  json ready = next(c);
  EXPECT_EQ(ready["type"], "session.ready");
  // session.ready repeats host.hello's policy digest and network profile, and its envelope-level
  // policyVersion is that same digest.
  EXPECT_EQ(ready["payload"]["policyDigest"], hh["payload"]["policyDigest"]);
  EXPECT_EQ(ready["payload"]["networkProfile"], hh["payload"]["effectiveNetworkProfile"]);
  EXPECT_EQ(ready["policyVersion"], hh["payload"]["policyDigest"]);

  json status = next(c);
  EXPECT_EQ(status["type"], "runtime.status");
  EXPECT_EQ(status["payload"], json::parse(R"({"status":"ready","modelKind":"preview"})"));

  // The runtime's home is the session's own.
  EXPECT_TRUE(std::filesystem::is_directory(host.data_dir() / "runtime" / "codex-home" / sid));

  // A second hello on a local session is refused, whatever it offers.
  ASSERT_TRUE(c.send_frame(hello("h2", R"(["9"])")));
  // The refusal comes even though "9" would otherwise fail version matching, so the completed
  // handshake is checked first.
  r = next(c);
  EXPECT_EQ(r["payload"]["code"], "HANDSHAKE_DONE");
  EXPECT_EQ(r["payload"]["safeMessage"], "handshake already completed");

  ASSERT_TRUE(c.send_frame(command_body("health.check", "h3", "{}", sid)));
  EXPECT_EQ(next(c)["payload"]["handshakeComplete"], true);
}

TEST(Handshake, VersionRefusalsAndAdoptedSessionId) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  int n = 0;
  // Refused offers are an unknown version, an empty list and " 1.1" with a leading space, so
  // versions match exactly; no session is assigned to any of them.
  for (std::string_view versions : {R"(["2.0"])", R"([])", R"([" 1.1"])"}) {
    ASSERT_TRUE(c.send_frame(hello("v" + std::to_string(++n), versions)));
    json r = next(c);
    EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE") << versions;
    EXPECT_EQ(r["payload"]["safeMessage"], "client does not support ZARK 1.0 or 1.1");
    EXPECT_EQ(r["sessionId"], "");
  }
  // Before any handshake, health.check is still answered, at version 1.0, reporting the handshake
  // as incomplete.
  ASSERT_TRUE(c.send_frame(command_body("health.check", "hc", "{}")));
  json h = next(c);
  EXPECT_EQ(h["version"], "1.0");
  EXPECT_EQ(h["payload"]["handshakeComplete"], false);

  // On a local hello, a client-chosen session id is adopted as given, without the UUID check cloud
  // sessions apply.
  ASSERT_TRUE(c.send_frame(hello("ok", R"(["1.0"])", "client-chosen-id")));
  json r = next(c);
  EXPECT_EQ(r["version"], "1.0");
  EXPECT_EQ(r["payload"]["sessionId"], "client-chosen-id");
}

TEST(Handshake, SessionCloseAndTakeOverStopTheRuntime) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  const pid_t pid = host.pid();

  FramedClient first(host.socket());
  ASSERT_TRUE(first.send_frame(hello("a", R"(["1.1"])")));
  // Drains the four frames each hello yields: the hello reply, host.hello, session.ready and
  // runtime.status.
  for (int i = 0; i < 4; ++i) next(first);
  // The runtime child appears asynchronously, so its count is polled rather than read once.
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 1; }));

  ASSERT_TRUE(first.send_frame(command_body("session.close", "close", "null")));
  EXPECT_EQ(next(first)["payload"], json::parse(R"({"closed":true})"));
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 0; }));
  // After session.close, commands need a new handshake on the same connection.
  ASSERT_TRUE(first.send_frame(command_body("thread.list", "after", "{}")));
  EXPECT_EQ(next(first)["payload"]["code"], "HANDSHAKE_REQUIRED");

  // A new hello starts a runtime again; a second client then takes the hub
  // over, and the first connection ends with its runtime.
  ASSERT_TRUE(first.send_frame(hello("again", R"(["1.1"])")));
  for (int i = 0; i < 4; ++i) next(first);
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 1; }));

  FramedClient second(host.socket());
  // The new connection is answered without a hello, and connecting is what takes the hub from the
  // first client, whose socket the host then closes.
  ASSERT_TRUE(second.send_frame(command_body("health.check", "s1", "{}")));
  EXPECT_EQ(next(second)["correlationId"], "s1");
  EXPECT_TRUE(first.closed_by_host());
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 0; }));
}
