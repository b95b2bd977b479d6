// Cloud sessions over the real socket: a session that outlives its
// connection, keyed by its session id, one per data directory.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "crash.hpp"
#include "host_process.hpp"
#include "process_tree.hpp"
#include "sanitized.hpp"
#include "server.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

constexpr std::string_view kX = "0191e4a2-7c3b-7d2e-9f10-123456789abc";
constexpr std::string_view kY = "0191e4a2-7c3b-7d2e-9f10-cba987654321";

std::string hello(std::string_view id, std::string_view session_id) {
  return command_body("client.hello", id,
                      R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux",)"
                      R"("requestedProfile":"local","nonce":"n"})",
                      session_id);
}

json next(FramedClient& c) {
  auto body = c.read_frame();
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

std::vector<std::uint32_t> runtimes(const HostProcess& host) {
  return process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
}


}  // namespace

TEST(CloudSession, SessionIdMustBeCanonicalLowercaseUuid) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0191e4a2-7c3b-7d2e-9f10-123456789abc", true},
           {"0191E4A2-7C3B-7D2E-9F10-123456789ABC", false},
           {"{0191e4a2-7c3b-7d2e-9f10-123456789abc}", false},
           {"urn:uuid:0191e4a2-7c3b-7d2e-9f10-123456789abc", false},
           {"0191e4a27c3b7d2e9f10123456789abc", false},
           {"0191e4a2-7c3b-7d2e-9f10-123456789ab", false},
           {"0191e4a2+7c3b-7d2e-9f10-123456789abc", false},
           {"0191e4a2-7c3b-7d2e-9f10-123456789abg", false},
           {"", false},
       })
    EXPECT_EQ(server::valid_cloud_session_id(c.id), c.valid) << c.id;
}

TEST(CloudSession, RefusesBadFirstFramesAndOtherIdsWhileOneLives) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());

  std::string upper(kX);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& first : {hello("u", upper), hello("e", ""),
                                   command_body("health.check", "hc", "{}", std::string(kX)), std::string("{")}) {
    FramedClient c(host.socket());
    ASSERT_TRUE(c.send_frame(first));
    EXPECT_TRUE(c.closed_by_host()) << first;
  }

  FramedClient x(host.socket());
  ASSERT_TRUE(x.send_frame(hello("x1", kX)));
  EXPECT_EQ(next(x)["payload"]["sessionId"], kX);

  FramedClient y(host.socket());
  ASSERT_TRUE(y.send_frame(hello("y1", kY)));
  EXPECT_TRUE(y.closed_by_host());
}

TEST(CloudSession, ReconnectKeepsTheRuntimeAndCloseEndsTheSession) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());

  std::vector<std::uint32_t> first_runtime;
  {
    FramedClient a(host.socket());
    ASSERT_TRUE(a.send_frame(hello("a1", kX)));
    for (const char* type : {"client.hello", "host.hello", "session.ready", "runtime.status"})
      EXPECT_EQ(next(a)["type"], type);
    ASSERT_TRUE(wait_until([&] { return runtimes(host).size() == 1; }));
    first_runtime = runtimes(host);
  }
  // Detached: the runtime keeps running, and another id is still refused.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runtimes(host), first_runtime);
  {
    FramedClient y(host.socket());
    ASSERT_TRUE(y.send_frame(hello("y1", kY)));
    EXPECT_TRUE(y.closed_by_host());
  }

  FramedClient b(host.socket());
  ASSERT_TRUE(b.send_frame(hello("b1", kX)));
  json r = next(b);
  EXPECT_EQ(r["correlationId"], "b1");
  EXPECT_EQ(r["payload"]["sessionId"], kX);
  EXPECT_EQ(next(b)["type"], "host.hello");
  EXPECT_EQ(next(b)["type"], "session.ready");
  EXPECT_EQ(runtimes(host), first_runtime);

  // While b is attached, another connection for X is dropped and b keeps it.
  {
    FramedClient c(host.socket());
    ASSERT_TRUE(c.send_frame(hello("c1", kX)));
    EXPECT_TRUE(c.closed_by_host());
  }
  ASSERT_TRUE(b.send_frame(command_body("health.check", "b2", "{}", kX)));
  EXPECT_EQ(next(b)["payload"]["handshakeComplete"], true);

  ASSERT_TRUE(b.send_frame(command_body("session.close", "b3", "null", kX)));
  EXPECT_EQ(next(b)["payload"], json::parse(R"({"closed":true})"));
  EXPECT_TRUE(b.closed_by_host());
  EXPECT_TRUE(wait_until([&] { return runtimes(host).empty(); }));

  // The ended session freed its key: the same id, or another, starts anew.
  FramedClient d(host.socket());
  ASSERT_TRUE(d.send_frame(hello("d1", kY)));
  for (const char* type : {"client.hello", "host.hello", "session.ready", "runtime.status"})
    EXPECT_EQ(next(d)["type"], type);
  ASSERT_TRUE(wait_until([&] { return runtimes(host).size() == 1; }));
  EXPECT_NE(runtimes(host), first_runtime);
}

namespace {

// Runs this thread and every thread of `host` on one CPU, the first this
// thread may use, while it lives; where that is not allowed, nothing changes.
class OneCpu {
 public:
  explicit OneCpu(pid_t host) {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_)) ++cpu;
    if (cpu == CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned_ = true;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(host) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
      ::sched_setaffinity(std::stoi(it->path().filename()), sizeof one, &one);
  }
  ~OneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace

// A session that ends frees its key before its client sees the connection
// close: a client that says "session.close" and, the moment its connection
// ends, comes back under the same id gets a new session at its first try.
// The new connection is open before the close and its hello leaves as soon as
// the end of the old one is seen, so the host reads it as early as it can.
// A host that freed the key only after the close would be caught only when
// the thread closing the connection is held up between the two; with the
// host and this client on one CPU, the client woken by the close often
// takes that CPU right there, and a few rounds in many catch it.
TEST(CloudSession, AClosedSessionsIdIsFreeTheMomentItsConnectionEnds) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  const OneCpu shared(host.pid());
  constexpr int kRounds = 40;
  auto client = std::make_unique<FramedClient>(host.socket());
  ASSERT_TRUE(client->send_frame(hello("r0", kX)));
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = std::to_string(round);
    json r = next(*client);
    ASSERT_EQ(r["type"], "client.hello") << round << ": " << r.dump();
    EXPECT_EQ(r["payload"]["sessionId"], kX);
    for (const char* type : {"host.hello", "session.ready", "runtime.status"})
      ASSERT_EQ(next(*client)["type"], type) << round;

    auto again = std::make_unique<FramedClient>(host.socket());
    ASSERT_TRUE(again->connected());
    ASSERT_TRUE(client->send_frame(command_body("session.close", "c" + tag, "null", kX)));
    EXPECT_EQ(next(*client)["payload"], json::parse(R"({"closed":true})")) << round;
    ASSERT_TRUE(client->closed_by_host()) << round;
    ASSERT_TRUE(again->send_frame(hello("r" + std::to_string(round + 1), kX)));
    client = std::move(again);
  }
  EXPECT_EQ(next(*client)["type"], "client.hello");
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

TEST(CloudSession, PipelinedCommandBehindTheHelloIsServed) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  for (int round = 0; round < 2; ++round) {
    // The first round starts the session, the second re-attaches to it once
    // the session has seen the first client go.
    if (round > 0) std::this_thread::sleep_for(100ms);
    FramedClient c(host.socket());
    const std::string h = hello("p" + std::to_string(round), kX);
    const std::string hc = command_body("health.check", "q" + std::to_string(round), "{}", kX);
    ASSERT_TRUE(c.send_raw(FramedClient::prefix(static_cast<std::uint32_t>(h.size())) + h +
                           FramedClient::prefix(static_cast<std::uint32_t>(hc.size())) + hc));
    bool answered = false;
    for (int i = 0; i < 6 && !answered; ++i) {
      json f = next(c);
      if (f.is_null()) break;
      answered = f["correlationId"] == "q" + std::to_string(round);
      if (answered) {
        EXPECT_EQ(f["payload"]["handshakeComplete"], true);
      }
    }
    EXPECT_TRUE(answered) << round;
  }
}

// Reconnects of one cloud session that come faster than the session sees
// its clients go: each is taken or refused, a dropped client's reader ends
// before its socket closes, and the session still answers afterwards.
TEST(CloudSession, RapidReconnectsLeaveTheSessionServing) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  {
    FramedClient first(host.socket());
    ASSERT_TRUE(first.send_frame(hello("first", kX)));
    EXPECT_EQ(next(first)["type"], "client.hello");
  }
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        FramedClient c(host.socket());
        const std::string tag = std::to_string(t) + "-" + std::to_string(round);
        std::string burst;
        const std::string h = hello("h" + tag, kX);
        burst += FramedClient::prefix(static_cast<std::uint32_t>(h.size())) + h;
        for (int i = 0; i < 20; ++i) {
          const std::string body = command_body("health.check", "q" + tag + "-" + std::to_string(i), "{}", kX);
          burst += FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
        }
        if (c.send_raw(burst) && round % 2 == 0) c.read_frame(100ms);
      }
    });
  }
  for (auto& c : clients) c.join();

  // The last client's going may not have been seen yet: a refused attach is
  // tried again.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    FramedClient c(host.socket());
    ASSERT_TRUE(c.send_frame(hello("after" + std::to_string(attempt), kX)));
    auto body = c.read_frame(2s);
    served = body && json::parse(*body)["payload"]["sessionId"] == kX;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

namespace {

}  // namespace

// More idle connections than the host has descriptors: the accepts that fail
// for want of them are waited out, and once the connections go the host
// answers again, its cloud session and the turn awaiting approval intact.
TEST(CloudSession, AFullDescriptorTableIsWaitedOutAndTheLiveTurnKept) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  std::string approval_id, action_hash;
  {
    ZarkSession::Options o;
    o.hello_id = "a1";
    o.session_id = std::string(kX);
    ZarkSession a(host.socket(), o);
    const std::string thread = a.new_thread();
    ASSERT_FALSE(thread.empty());
    json r = a.call("turn.create", {{"threadId", thread}, {"input", "hello"}});
    ASSERT_EQ(r["type"], "turn.create") << r.dump();
    json asked;
    for (const json& e : a.events)
      if (e["type"] == "approval.requested") asked = e;
    for (int i = 0; i < 20 && asked.is_null(); ++i)
      if (json e = a.next(); e["type"] == "approval.requested") asked = e;
    ASSERT_FALSE(asked.is_null());
    approval_id = asked["payload"].value("approvalId", "");
    action_hash = asked["payload"].value("actionHash", "");
  }  // the client hangs up; the session and its turn wait, detached

  constexpr rlim_t kLimit = 64;
  const rlimit lowered{kLimit, kLimit};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  {
    std::vector<std::unique_ptr<FramedClient>> idle;
    for (rlim_t i = 0; i < 2 * kLimit; ++i) {
      idle.push_back(std::make_unique<FramedClient>(host.socket()));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // The table fills; the rest wait in the backlog while the listener backs
    // off and tries again.
    EXPECT_TRUE(wait_until([&] { return descriptor_count(host.pid()) >= kLimit - 2; }));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(host.running());
  }
  EXPECT_TRUE(wait_until([&] { return descriptor_count(host.pid()) < kLimit / 2; }));

  // A hello is answered again, at the first try, by the same session, whose
  // turn still waits.
  auto b = std::make_unique<FramedClient>(host.socket());
  ASSERT_TRUE(b->send_frame(hello("b", kX)));
  const json attached = next(*b);
  ASSERT_EQ(attached["type"], "client.hello") << attached.dump();
  ASSERT_EQ(attached["payload"]["sessionId"], kX) << attached.dump();
  const json decision = {{"approvalId", approval_id}, {"actionHash", action_hash}, {"decision", "allow_once"}};
  ASSERT_TRUE(b->send_frame(command_body("approval.resolve", "b-resolve", decision.dump(), kX)));
  bool resolved = false;
  std::string outcome;
  for (int i = 0; i < 50 && outcome.empty(); ++i) {
    json e = next(*b);
    if (e.is_null()) break;
    if (e["correlationId"] == "b-resolve") resolved = e["type"] == "approval.resolve";
    if (e["type"] == "turn.completed") outcome = e["payload"].value("outcome", "");
  }
  EXPECT_TRUE(resolved);
  EXPECT_EQ(outcome, "completed");

  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / crash::kLiveFile, ec));
}

// A chat on a cloud desktop goes on with the built-in runtime. From its
// second turn on, the host lets go of the runtime thread and opens it again
// before the turn starts; the runtime answers both at once, so each turn
// ends long before the call time-out that an unanswered request would cost
// it, and the session answers a health check between turns.
TEST(CloudSession, EveryTurnOfAChatEndsPromptlyWithTheBuiltInRuntime) {
  constexpr auto kTurnLimit = test_support::sanitized_or<std::chrono::milliseconds>(2s, 6s);
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  ZarkSession::Options o;
  o.hello_id = "a1";
  o.session_id = std::string(kX);
  o.clear_events = true;
  ZarkSession a(host.socket(), o);
  const std::string thread = a.new_thread();
  ASSERT_FALSE(thread.empty());
  // The next event of `type`, among those already read or those to come.
  const auto event = [&](std::string_view type) {
    for (const json& e : a.events)
      if (e["type"] == type) return e;
    for (int i = 0; i < 50; ++i) {
      const json e = a.next();
      if (e.is_null() || e["type"] == type) return e;
    }
    return json();
  };
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const auto began = std::chrono::steady_clock::now();
    const json created = a.call("turn.create", {{"threadId", thread}, {"input", "turn " + std::to_string(n)}});
    ASSERT_EQ(created["type"], "turn.create") << created.dump();
    const std::string turn = created["payload"].value("turnId", "");
    const json asked = event("approval.requested");
    ASSERT_FALSE(asked.is_null());
    const json resolved = a.call("approval.resolve", {{"approvalId", asked["payload"].value("approvalId", "")},
                                                      {"actionHash", asked["payload"].value("actionHash", "")},
                                                      {"decision", "allow_once"}});
    ASSERT_EQ(resolved["type"], "approval.resolve") << resolved.dump();
    const json completed = event("turn.completed");
    ASSERT_FALSE(completed.is_null());
    EXPECT_EQ(completed["turnId"], turn);
    EXPECT_EQ(completed["payload"].value("outcome", ""), "completed");
    EXPECT_LT(std::chrono::steady_clock::now() - began, kTurnLimit);
    EXPECT_EQ(a.call("health.check", json::object())["payload"]["handshakeComplete"], true);
  }
}
