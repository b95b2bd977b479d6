// The mock runtime's contract fixtures driven through the host over the real
// socket: what the client sees of notices for other turns, and of a turn whose
// approval makes the runtime write files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "secure_store/secure_store.hpp"

using namespace test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class Client {
 public:
  explicit Client(HostProcess& host) : client_(host.socket()) {
    EXPECT_TRUE(client_.send_frame(command_body(
        "client.hello", "h1",
        R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})")));
    json r = next();
    EXPECT_EQ(r["type"], "client.hello") << r.dump();
    sid_ = r["payload"].value("sessionId", "");
    for (const char* type : {"host.hello", "session.ready", "runtime.status"}) EXPECT_EQ(next()["type"], type);
  }

  json next() {
    auto body = client_.read_frame();
    EXPECT_TRUE(body.has_value());
    if (!body) return json();
    seen.push_back(*body);
    return json::parse(*body);
  }
  // The reply to one command; the events before it are kept in `events`.
  json call(std::string_view type, const json& payload) {
    const std::string id = "m" + std::to_string(++counter_);
    EXPECT_TRUE(client_.send_frame(command_body(type, id, payload.dump(), sid_)));
    for (int i = 0; i < 100; ++i) {
      json r = next();
      if (r.is_null()) return r;
      if (r["kind"] == "response") {
        EXPECT_EQ(r["correlationId"], id);
        return r;
      }
      events.push_back(r);
    }
    return json();
  }
  // Events until one of `type` (kept in `events` too); null when none came.
  json wait_for(std::string_view type) {
    for (const json& e : events)
      if (e.value("type", "") == type) return e;
    for (int i = 0; i < 100; ++i) {
      json r = next();
      if (r.is_null()) return r;
      events.push_back(r);
      if (r.value("type", "") == type) return r;
    }
    return json();
  }
  std::string new_thread() { return call("thread.create", json::object())["payload"].value("threadId", ""); }
  std::string start_turn(json payload) {
    json r = call("turn.create", payload);
    EXPECT_EQ(r["type"], "turn.create") << r.dump();
    return r["payload"].value("turnId", "");
  }

  std::vector<json> events;
  std::vector<std::string> seen;  // every frame body as it came

 private:
  FramedClient client_;
  std::string sid_;
  int counter_ = 0;
};

secure_store::SecureStore open_journal(const fs::path& data_dir) {
  auto key = secure_store::MasterKey::from_hex(HostProcess::key());
  EXPECT_TRUE(key.has_value());
  auto store = secure_store::SecureStore::open_in_data_dir(data_dir, *key);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

std::size_t count_type(const std::vector<json>& events, std::string_view type, std::string_view turn_id) {
  std::size_t n = 0;
  for (const json& e : events)
    if (e.value("type", "") == type && e.value("turnId", "") == turn_id) ++n;
  return n;
}

TEST(MockFixturesHost, StaleNoticesNeverReachTheClient) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::string old_turn, fresh_turn;
  {
    Client c(host);
    const std::string thread = c.new_thread();
    old_turn = c.start_turn({{"threadId", thread}, {"input", "Tidy the notes"}});
    json r = c.call("turn.interrupt", {{"threadId", thread}, {"turnId", old_turn}});
    ASSERT_EQ(r["type"], "turn.interrupt") << r.dump();
    ASSERT_EQ(count_type(c.events, "turn.completed", old_turn), 1u);

    // The runtime writes the interrupted turn's notices, a foreign thread's
    // and an unscoped set before this turn starts, then this turn as usual.
    c.events.clear();
    fresh_turn = c.start_turn({{"threadId", thread}, {"input", "Go on with stale-notices-contract please"}});
    const json delta = c.wait_for("message.delta");
    ASSERT_FALSE(delta.is_null());
    EXPECT_EQ(delta["turnId"], fresh_turn);
    EXPECT_EQ(delta["payload"]["text"], "Hello from the local runtime.");
    // The stale lines came before the delta; a round trip more lets anything
    // the host made of them arrive.
    EXPECT_EQ(c.call("health.check", json::object())["type"], "health.check");

    for (const std::string& body : c.seen) {
      EXPECT_EQ(body.find("STALE-CONTENT"), std::string::npos) << body;
      EXPECT_EQ(body.find("stale-command"), std::string::npos) << body;
      EXPECT_EQ(body.find("stale.txt"), std::string::npos) << body;
      EXPECT_EQ(body.find("stale failure"), std::string::npos) << body;
      EXPECT_EQ(body.find("foreign-thread"), std::string::npos) << body;
    }
    for (const std::string type : {"turn.completed", "turn.failed"}) {
      EXPECT_EQ(count_type(c.events, type, old_turn), 0u) << type;
      EXPECT_EQ(count_type(c.events, type, fresh_turn), 0u) << type;
    }
  }
  host.stop();
  // The journal of the old turn ends once; the new one holds nothing stale.
  auto store = open_journal(host.data_dir());
  auto old_events = store.events_for_turn(old_turn);
  ASSERT_TRUE(old_events.has_value());
  std::size_t ends = 0;
  for (const auto& e : *old_events) {
    if (e.event_type == "turn.completed" || e.event_type == "turn.failed") ++ends;
  }
  EXPECT_EQ(ends, 1u);
  auto fresh_events = store.events_for_turn(fresh_turn);
  ASSERT_TRUE(fresh_events.has_value());
  for (const auto& e : *fresh_events) EXPECT_EQ(e.payload.find("STALE"), std::string::npos) << e.payload;
}

}  // namespace
