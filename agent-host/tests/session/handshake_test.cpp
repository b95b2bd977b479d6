// client.hello over the real socket, with the built-in mock runtime as the
// session's runtime child.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "process_tree.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

// Reads one frame and parses it; a missing frame is recorded as a failure and gives a null json,
// so the caller's field checks then fail as mismatches.
json next(FramedClient& c) {
  auto body = c.read_frame();
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

// Builds the body of a client.hello command. `versions` is spliced in as raw JSON text, so callers
// pass an array literal such as ["1.0","1.1"]. With the default empty session id the host picks
// the id (a fresh UUIDv7 in the first test); a non-empty one is adopted as given.
std::string hello(std::string_view id, std::string_view versions, std::string_view session_id = "",
                  std::string_view nonce = "n") {
  // The nonce is inserted without escaping, so it must not hold a quote or backslash.
  return command_body("client.hello", id,
                      std::string(R"({"supportedVersions":)") + std::string(versions) +
                          R"(,"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":")" +
                          std::string(nonce) + "\"}",
                      session_id);
}

// Counts every descendant of the host process, not only its direct children, as a runtime child.
// With one session this is 1 while a runtime runs and 0 once it is stopped.
std::size_t runtime_children(const HostProcess&, pid_t host_pid) {
  return process_tree::descendant_pids(static_cast<std::uint32_t>(host_pid)).size();
}


}  // namespace

// One hello yields four frames in a fixed order: the reply to client.hello, host.hello,
// session.ready and runtime.status.
TEST(Handshake, StartsTheMockRuntimeAndAnnouncesTheSession) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  ASSERT_TRUE(c.send_frame(hello("h1", R"(["1.0","1.1"])")));

  json r = next(c);
  EXPECT_EQ(r["type"], "client.hello");
  // The highest version both sides know is chosen: an offer of 1.0 and 1.1 gives 1.1.
  EXPECT_EQ(r["version"], "1.1");
  EXPECT_EQ(r["correlationId"], "h1");
  const std::string sid = r["payload"]["sessionId"];
  // 36 characters is the hyphenated UUID text; index 14 is its version digit.
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid[14], '7');  // a fresh UUIDv7
  EXPECT_EQ(r["sessionId"], sid);

  json hh = next(c);
  EXPECT_EQ(hh["type"], "host.hello");
  // host.hello is sent without a sequence number.
  EXPECT_FALSE(hh.contains("sequence"));
  EXPECT_EQ(hh["payload"]["selectedVersion"], "1.1");
  EXPECT_EQ(hh["payload"]["hostVersion"], "0.1.0");
  EXPECT_EQ(hh["payload"]["runtimeVersion"], "mock-0.1.0");
  EXPECT_EQ(hh["payload"]["capabilities"].size(), 13u);
  // Only the length is checked, since the proof differs per session (see
  // FrameOrderKeyOrderAndFreshProofs).
  EXPECT_EQ(hh["payload"]["nonceProof"].get<std::string>().size(), 64u);

  json ready = next(c);
  EXPECT_EQ(ready["type"], "session.ready");
  // session.ready must repeat host.hello's digest and profile, and its envelope's policyVersion
  // carries the same digest.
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
  r = next(c);
  // The refusal comes before any version check, so even an offer of "9" gets HANDSHAKE_DONE rather
  // than a version error.
  EXPECT_EQ(r["payload"]["code"], "HANDSHAKE_DONE");
  EXPECT_EQ(r["payload"]["safeMessage"], "handshake already completed");

  ASSERT_TRUE(c.send_frame(command_body("health.check", "h3", "{}", sid)));
  EXPECT_EQ(next(c)["payload"]["handshakeComplete"], true);
}

// Three offers are refused with the same message: an unknown version, an empty list, and " 1.1"
// with a leading space, which is not trimmed. No session id is assigned to any of them.
TEST(Handshake, VersionRefusalsAndAdoptedSessionId) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  int n = 0;
  for (std::string_view versions : {R"(["2.0"])", R"([])", R"([" 1.1"])"}) {
    ASSERT_TRUE(c.send_frame(hello("v" + std::to_string(++n), versions)));
    json r = next(c);
    EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE") << versions;
    EXPECT_EQ(r["payload"]["safeMessage"], "client does not support ZARK 1.0 or 1.1");
    EXPECT_EQ(r["sessionId"], "");
  }
  // Before a handshake, health.check is still answered, in version 1.0.
  ASSERT_TRUE(c.send_frame(command_body("health.check", "hc", "{}")));
  json h = next(c);
  EXPECT_EQ(h["version"], "1.0");
  EXPECT_EQ(h["payload"]["handshakeComplete"], false);

  // A refused hello leaves no state behind: a later 1.0 hello succeeds and adopts the client's own
  // session id.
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
  for (int i = 0; i < 4; ++i) next(first);
  // The runtime counts as started once exactly one descendant exists.
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 1; }));

  // session.close with a null payload and no session id still closes the current session.
  ASSERT_TRUE(first.send_frame(command_body("session.close", "close", "null")));
  EXPECT_EQ(next(first)["payload"], json::parse(R"({"closed":true})"));
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 0; }));
  ASSERT_TRUE(first.send_frame(command_body("thread.list", "after", "{}")));
  // Once closed, the connection must shake hands again before other commands.
  EXPECT_EQ(next(first)["payload"]["code"], "HANDSHAKE_REQUIRED");

  // A new hello starts a runtime again; a second client then takes the hub
  // over, and the first connection ends with its runtime.
  ASSERT_TRUE(first.send_frame(hello("again", R"(["1.1"])")));
  for (int i = 0; i < 4; ++i) next(first);
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 1; }));

  // A second connection takes the hub over: it is served, the first connection is closed by the
  // host, and the first session's runtime is stopped.
  FramedClient second(host.socket());
  ASSERT_TRUE(second.send_frame(command_body("health.check", "s1", "{}")));
  EXPECT_EQ(next(second)["correlationId"], "s1");
  EXPECT_TRUE(first.closed_by_host());
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, pid) == 0; }));
}

TEST(Handshake, FrameOrderKeyOrderAndFreshProofs) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::vector<std::string> proofs;
  for (int round = 0; round < 2; ++round) {
    FramedClient c(host.socket());
    // Both rounds send the same nonce, on separate connections.
    ASSERT_TRUE(c.send_frame(hello("k" + std::to_string(round), R"(["1.1"])", "", "same-nonce")));
    std::vector<std::string> raw;
    for (int i = 0; i < 4; ++i) raw.push_back(c.read_frame().value_or(""));
    // Payload keys in their declared order (the envelope's own order is the
    // wire core's, covered by its tests).
    auto payload_of = [](const std::string& frame) { return frame.substr(frame.find("\"payload\":")); };
    // rfind with position 0 is a starts-with test: the reply's payload must begin with sessionId.
    EXPECT_EQ(payload_of(raw[0]).rfind(R"("payload":{"sessionId":")", 0), 0u) << raw[0];
    const std::string hh = payload_of(raw[1]);
    const char* keys[] = {"selectedVersion",         "hostVersion",  "runtimeVersion", "capabilities",
                          "effectiveNetworkProfile", "policyDigest", "nonceProof"};
    // `at` holds the position of the previous key; each key must be found after it, so the seven
    // keys appear in the listed order.
    std::size_t at = 0;
    for (const char* k : keys) {
      const auto found = hh.find(std::string("\"") + k + "\"");
      ASSERT_NE(found, std::string::npos) << k;
      EXPECT_GT(found, at) << k;
      at = found;
    }
    EXPECT_NE(payload_of(raw[2]).find(R"({"policyDigest":)"), std::string::npos);
    // An exact match on the tail: the runtime.status payload is the envelope's last field, closed
    // by the envelope's own brace.
    EXPECT_EQ(payload_of(raw[3]), R"("payload":{"status":"ready","modelKind":"preview"}})");
    proofs.push_back(json::parse(raw[1])["payload"]["nonceProof"]);
  }
  // The same nonce yields a different proof in each session.
  EXPECT_NE(proofs[0], proofs[1]);
}

TEST(Handshake, DisconnectStopsTheRuntime) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  {
    FramedClient c(host.socket());
    ASSERT_TRUE(c.send_frame(hello("d", R"(["1.1"])")));
    for (int i = 0; i < 4; ++i) next(c);
    EXPECT_TRUE(wait_until([&] { return runtime_children(host, host.pid()) == 1; }));
  }
  // Dropping the connection at the end of the block is enough to stop the runtime, within 1.5 s.
  EXPECT_TRUE(wait_until([&] { return runtime_children(host, host.pid()) == 0; }, 1500ms));
}

TEST(Handshake, SessionIdsThatAreNotOneFolderNameAreRefused) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  int n = 0;
  // Each id is refused because it is not a single plain folder name: a parent step, an absolute
  // path, a bare "..", or a nested path.
  for (const char* id : {"../x", "/abs", "..", "a/b"}) {
    ASSERT_TRUE(c.send_frame(hello("p" + std::to_string(++n), R"(["1.1"])", id)));
    json r = next(c);
    EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE") << id;
  }
  // A refused id creates no folder: none under the data dir, under runtime, nor the runtime home
  // root itself.
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "x"));
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "runtime" / "x"));
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "runtime" / "codex-home"));
  // A plain name on the same connection is accepted afterwards.
  ASSERT_TRUE(c.send_frame(hello("ok", R"(["1.1"])", "plain-id")));
  EXPECT_EQ(next(c)["payload"]["sessionId"], "plain-id");
}

TEST(Handshake, UnpinnedRuntimeFailsToStart) {
  TempDir t;
  const auto fake = t.path / "codex-app-server";
  {
    std::FILE* f = std::fopen(fake.c_str(), "w");
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
  }
  // owner_all makes the stub script executable, so only its unpinned digest can stop the start.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // Without --force-mock: the override names a file whose digest is not pinned.
  HostProcess host({"MIRKEL_CODEX_APP_SERVER=" + fake.string()}, {}, {}, /*force_mock=*/false);
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  ASSERT_TRUE(c.send_frame(hello("u", R"(["1.1"])")));
  json r = next(c);
  // The failed start is reported as an error reply to the hello, and the handshake stays
  // incomplete.
  EXPECT_EQ(r["payload"]["code"], "runtime.start_failed");
  EXPECT_EQ(r["payload"]["safeMessage"], "isolated runtime failed to start");
  ASSERT_TRUE(c.send_frame(command_body("health.check", "hc", "{}")));
  EXPECT_EQ(next(c)["payload"]["handshakeComplete"], false);
}
