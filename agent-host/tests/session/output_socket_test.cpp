// "output.list", "output.read" and "output.ack" over the real socket, with
// outputs saved into the host's journal before it starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "recovery.hpp"
#include "secure_store/master_key.hpp"
#include "secure_store/secure_store.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

// Reads one frame and parses it; a missing frame is recorded as a failure and gives a null json.
json next(FramedClient& c) {
  auto body = c.read_frame();
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

// Set by save_output before the host starts and read by the test; it is a file-scope variable
// because the hook is passed as a plain function.
std::string output_id;

// Writes into the journal with the host's own key. The thread and then the turn are inserted
// first, because the output is saved under them. An ASSERT here only returns from this function.
void save_output(const std::filesystem::path& data) {
  auto key = secure_store::MasterKey::from_hex(HostProcess::key());
  ASSERT_TRUE(key);
  auto store = secure_store::SecureStore::open_in_data_dir(data, *key);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_thread("th", std::nullopt, std::nullopt));
  ASSERT_TRUE(store->insert_turn("tu", "th", std::nullopt));
  auto saved = store->save_binary_output("th", "tu", "report.txt", "text/plain", secure_store::as_bytes("0123456789"));
  ASSERT_TRUE(saved);
  output_id = saved->id;
}

}  // namespace

TEST(OutputSocket, ListReadAndAcknowledge) {
  // The third argument runs save_output on the data dir before the host is started.
  HostProcess host({}, {}, save_output);
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  ASSERT_TRUE(c.send_frame(command_body(
      "client.hello", "h",
      R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"l","requestedProfile":"x","nonce":"n"})", "s1")));
  for (int i = 0; i < 4; ++i) next(c);

  // An envelope scoped to a turn is refused; the plain list is served.
  ASSERT_TRUE(c.send_frame(
      command_body("output.list", "l1", R"({"threadId":"th"})", "s1", R"(,"threadId":"th","turnId":"tu")")));
  json r = next(c);
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["payload"]["safeMessage"], "output scope is unavailable");
  ASSERT_TRUE(c.send_frame(command_body("output.list", "l2", R"({"threadId":"th"})", "s1", R"(,"threadId":"th")")));
  r = next(c);
  EXPECT_EQ(r["type"], "output.list") << r.dump();
  // Reads are served in chunks of 262144 bytes (256 KiB), so the ten-byte output has only chunk 0.
  EXPECT_EQ(r["payload"]["chunkBytes"], 262144);
  ASSERT_EQ(r["payload"]["outputs"].size(), 1u);
  EXPECT_EQ(r["payload"]["outputs"][0]["outputId"], output_id);

  const std::string scope = R"(,"threadId":"th","turnId":"tu")";
  const std::string ids = R"("threadId":"th","turnId":"tu","outputId":")" + output_id + "\"";
  ASSERT_TRUE(c.send_frame(command_body("output.read", "r0", "{" + ids + R"(,"chunkIndex":0})", "s1", scope)));
  r = next(c);
  // Chunk 0 carries all ten saved bytes as hex; chunk 1 lies past the end and is refused.
  EXPECT_EQ(r["payload"]["hex"], "30313233343536373839");
  ASSERT_TRUE(c.send_frame(command_body("output.read", "r1", "{" + ids + R"(,"chunkIndex":1})", "s1", scope)));
  EXPECT_EQ(next(c)["type"], "error");

  const std::string digest = recovery::sha256_hex("0123456789");
  ASSERT_TRUE(c.send_frame(
      command_body("output.ack", "a0", "{" + ids + R"(,"sha256":")" + std::string(64, '0') + "\"}", "s1", scope)));
  EXPECT_EQ(next(c)["type"], "error");
  ASSERT_TRUE(
      c.send_frame(command_body("output.ack", "a1", "{" + ids + R"(,"sha256":")" + digest + "\"}", "s1", scope)));
  EXPECT_EQ(next(c)["payload"]["acknowledged"], true);
  ASSERT_TRUE(
      c.send_frame(command_body("output.ack", "a2", "{" + ids + R"(,"sha256":")" + digest + "\"}", "s1", scope)));
  // A repeated acknowledgement with the right digest is not an error, but reports false as nothing
  // new was acknowledged.
  EXPECT_EQ(next(c)["payload"]["acknowledged"], false);
}
