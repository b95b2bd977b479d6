// The self-test: its conversation against a scripted peer on a socket pair,
// the journal key, the scratch folder, and the built executable's
// `--self-test` run from outside.
#include "self_test.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "child_process.hpp"
#include "host_process.hpp"
#include "zark/envelope.hpp"
#include "zark/framing.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace zc = zark::commands;
namespace ze = zark::events;
using asio::local::stream_protocol;
using namespace std::chrono_literals;
using self_test::Conversation;
using self_test::Limits;
using test_support::TempDir;

namespace {

// Each awaited operation with this token yields an (error_code, result) tuple in place of
// throwing, so a closed or failed socket reaches Peer as an error code, which it turns into false
// or an empty optional.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Command = zark::ids::ParsedMessage::Command;

// The host's side of the socket pair, written and read by hand. Arguments
// are views of the caller's named objects: g++ 12 can destroy a temporary
// inside a co_await expression twice.
struct Peer {
  // Bound to the socket that converse_with owns; a Peer and every coroutine using it must not
  // outlive that call.
  stream_protocol::socket& sock;

  // True only when no error came and every byte went out; an empty view writes nothing and so
  // reports true unless the write itself fails.
  framed::Awaitable<bool> write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), kTuple);
    co_return !ec && n == bytes.size();
  }
  // Puts the body behind its 4-byte length prefix and holds the result in a named local before
  // awaiting, per the struct's rule.
  framed::Awaitable<bool> frame(std::string_view body) {
    const std::string bytes = framed_bytes(body);
    co_return co_await write(bytes);
  }
  // The next command the conversation sent; none when it sent nothing more.
  framed::Awaitable<std::optional<Command>> command() {
    // async_read waits for all four bytes, so a peer that closes after a partial prefix gives an
    // error and no command.
    unsigned char prefix[4];
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(prefix), kTuple);
    if (ec) co_return std::nullopt;
    // The body buffer is sized from the prefix as sent, with no upper bound of its own on this
    // side.
    std::string body(zark::framing::decode_length(prefix), '\0');
    auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(body), kTuple);
    if (ec2) co_return std::nullopt;
    // A body that fails to parse, or parses to something other than a command such as an event,
    // ends the read with no command, exactly as a closed socket does; scripts cannot tell these
    // cases apart.
    auto parsed = zark::ids::parse_json_body(body);
    if (!parsed) co_return std::nullopt;
    auto* cmd = std::get_if<Command>(&parsed->value);
    if (cmd == nullptr) co_return std::nullopt;
    co_return std::move(*cmd);
  }
  // An empty session id sends the event header without one, which the scripts use to check that
  // the conversation keeps its earlier id.
  framed::Awaitable<bool> event(const ze::EventPayload& payload, std::string_view session_id = "") {
    const std::string bytes = event_bytes(payload, session_id);
    co_return co_await write(bytes);
  }
  framed::Awaitable<bool> response(std::string_view type, const Command& to, std::string_view payload,
                                   std::string_view session_id = "") {
    // The correlation id is the command's own message id, which is how an answer is tied to the
    // command it answers; the text starts with a comma because it is spliced after the envelope's
    // other fields.
    const std::string extra = R"(,"correlationId":")" + to.header.message_id + "\"";
    const std::string body = envelope("response", type, session_id, payload, extra);
    co_return co_await frame(body);
  }

  // The body size is cast to 32 bits to match the 4-byte prefix.
  static std::string framed_bytes(std::string_view body) {
    return test_support::FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
  }
  // The header's type is taken from the payload's own type name; when encoding fails the result is
  // empty, so nothing is written.
  static std::string event_bytes(const ze::EventPayload& payload, std::string_view session_id) {
    const auto header = zark::EnvelopeHeader::make(zark::MessageKind::Event, std::string(payload.type_name()),
                                                   std::string(session_id));
    auto bytes = zark::ids::encode_event(header, payload);
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
  }
  // Each envelope gets a fresh message id with an "m-" prefix, so hand-made frames and responses
  // never repeat an id.
  static std::string envelope(std::string_view kind, std::string_view type, std::string_view session_id,
                              std::string_view payload, std::string_view extra = "") {
    return test_support::envelope_body(kind, type, "m-" + zark::ids::new_message_id(), payload, session_id, extra);
  }

};

// One conversation against `script`, which plays the host on the other end.
struct Talk {
  // What self_test::converse returned, read by the verdict and the tests.
  Conversation conversation;
  // Each name handed to the print callback, in the order the conversation printed it.
  std::vector<std::string> printed;
  // Wall time from just before the conversation starts until its future is ready, including any
  // waits the script causes.
  std::chrono::milliseconds took{};
};

// Runs the script and the conversation on one io_context in this thread: one end of a connected
// pair goes to the FramedClient, the other to the Peer. The script runs detached, so its findings
// reach the test only through what it records itself.
template <class Script>
Talk converse_with(Script script, Limits limits) {
  asio::io_context io;
  stream_protocol::socket mine(io), theirs(io);
  // Two connected local stream sockets with no file on disk, so no path has to be cleaned up.
  asio::local::connect_pair(mine, theirs);
  framed::FramedClient client(std::move(mine));
  Talk run;
  Peer peer{theirs};
  asio::co_spawn(io, script(peer), asio::detached);
  const auto began = std::chrono::steady_clock::now();
  // Started with use_future so the loop below can check whether the conversation has ended without
  // blocking on it.
  auto done = asio::co_spawn(
      io, self_test::converse(client, [&run](std::string_view name) { run.printed.emplace_back(name); }, limits),
      asio::use_future);
  // The peer script may still wait for a command that never comes.
  while (done.wait_for(0s) != std::future_status::ready) {
    // Runs one handler at a time rather than io.run(), which would not return while the script's
    // read is still pending; a 30-second stretch with no handler run ends the loop.
    if (io.run_one_for(30s) == 0) break;
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // With no result to return the test cannot go on, so the whole test binary is stopped after the
  // failure is recorded.
  if (done.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the conversation did not end";
    std::abort();
  }
  run.conversation = done.get();
  return run;
}

// Long enough for a loaded machine; a conversation that ends on an answer
// takes far less.
constexpr Limits kQuick{1000ms, 15000ms};

// How a scripted host answers one conversation. The defaults make a passing
// run; each test changes what it is about.
struct Host {
  // Sends turn.failed after the approval and then expects no further command.
  bool fail_turn = false;          // turn.failed in place of turn.completed
  // When false, thread.list goes unanswered and the script only watches for an unexpected command.
  bool answer_list = true;         // a thread.list answer comes
  // The thread.read answer's payload; this default has a user message, then an assistant one, and
  // a completed task run for turn U, which counts as a restored turn.
  std::string read_payload = R"({"threadId":"T","messages":[{"role":"user","text":"hello"},)"
                             R"({"role":"assistant","text":"hi"}],"taskRun":{"turnId":"U","state":"completed"}})";
  // What the conversation sent, in order, as checked by the script.
  std::vector<std::string>* failures = nullptr;

  // Returns void, so `co_return fail(...)` records the finding and ends the script in one step.
  void fail(std::string what) const { failures->push_back(std::move(what)); }

  // Plays the host for one whole conversation: hello, thread.create, turn.create,
  // approval.resolve, thread.list and thread.read, each command checked in turn and answered with
  // the events and responses that should lead to the next. The first wrong or missing command
  // records one failure and ends the script.
  framed::Awaitable<void> operator()(Peer& p) const {
    const Events e = events();
    // Handshake.
    auto hello = co_await p.command();
    if (!hello) co_return fail("no hello");
    const auto* h = std::get_if<zc::ClientHello>(&hello->payload.value);
    // The hello must offer exactly version 1.1 and carry the fixed app version, platform, profile
    // and nonce, with no session id in its header yet.
    if (h == nullptr || h->supported_versions.size() != 1 || h->supported_versions[0] != "1.1" ||
        h->app_version != "0.1.0" || h->platform != "linux" || h->requested_profile != "local" ||
        h->nonce != "self-test-nonce" || !hello->header.session_id.empty() || hello->header.version != "1.1")
      fail("hello as sent");
    // The session id "S" comes both in the answer's payload and in its header.
    co_await p.response("client.hello", *hello, R"({"sessionId":"S"})", "S");
    co_await p.event(e.host_hello);  // no session id: "S" stays
    co_await p.event(e.session_ready, "S");
    // From the host and of no interest to the client: ignored.
    co_await p.frame(e.host_command);
    // An unknown event type is still printed (custom.thing is in kPassingEvents) but leads to no
    // command.
    co_await p.frame(e.unknown_event);

    auto create = co_await p.command();
    const auto* created = create ? std::get_if<zc::ThreadCreate>(&create->payload.value) : nullptr;
    if (created == nullptr || create->header.session_id != "S" || !(*created == zc::ThreadCreate{}))
      co_return fail("thread.create as sent");
    // An error answer correlated to thread.create comes before the real one; a passing run shows
    // the conversation goes on and still uses the thread id from the answer that follows.
    co_await p.response("error", *create, R"({"code":"X","category":"internal","message":"m"})", "S");
    co_await p.response("thread.create", *create, R"({"threadId":"T"})", "S");
    co_await p.event(e.thread_created, "S");

    auto turn = co_await p.command();
    const auto* turn_payload = turn ? std::get_if<zc::TurnCreate>(&turn->payload.value) : nullptr;
    // The turn must name thread T, from the thread.create answer, with input "hello".
    if (turn_payload == nullptr || turn->header.session_id != "S" || !(*turn_payload == e.want_turn))
      co_return fail("turn.create as sent");
    // A new session id on an event is taken from then on.
    co_await p.event(e.turn_started, "S2");
    co_await p.event(e.delta, "S2");
    // Approval A with hash H, which the conversation must echo back with AllowOnce.
    co_await p.event(e.approval, "S2");

    auto resolve = co_await p.command();
    const auto* resolved = resolve ? std::get_if<zc::ApprovalResolve>(&resolve->payload.value) : nullptr;
    if (resolved == nullptr || resolve->header.session_id != "S2" || !(*resolved == e.want_resolve))
      co_return fail("approval.resolve as sent");
    if (fail_turn) {
      co_await p.event(e.turn_failed, "S2");
      // Nothing more is sent: the conversation waits out one receive.
      if (auto extra = co_await p.command()) fail("a command after turn.failed: " + extra->header.type);
      co_return;
    }
    co_await p.event(e.turn_completed, "S2");

    auto list = co_await p.command();
    const auto* listed = list ? std::get_if<zc::ThreadList>(&list->payload.value) : nullptr;
    if (listed == nullptr || list->header.session_id != "S2" || !(*listed == zc::ThreadList{}))
      co_return fail("thread.list as sent");
    // Without an answer the conversation waits out one receive and must not go on to thread.read.
    if (!answer_list) {
      if (auto extra = co_await p.command()) fail("a command without a list answer: " + extra->header.type);
      co_return;
    }
    co_await p.response("thread.list", *list, R"({"threads":[]})", "S2");

    auto read = co_await p.command();
    const auto* read_payload_sent = read ? std::get_if<zc::ThreadRead>(&read->payload.value) : nullptr;
    if (read_payload_sent == nullptr || read->header.session_id != "S2" || !(*read_payload_sent == e.want_read))
      co_return fail("thread.read as sent");
    // The restore verdict depends only on this payload, as TheRestoreCheck's cases show.
    co_await p.response("thread.read", *read, read_payload, "S2");
    // Anything after the thread read's answer is not read.
    co_await p.event(e.delta, "S2");
  }

  // Built outside the coroutine.
  struct Events {
    ze::EventPayload host_hello, session_ready, thread_created, turn_started, delta, approval, turn_failed,
        turn_completed;
    std::string host_command, unknown_event;
    zc::TurnCreate want_turn;
    zc::ApprovalResolve want_resolve;
    zc::ThreadRead want_read;
  };
  // Turn U here must match the task run's turnId in read_payload; a run for turn V does not count
  // as restored.
  static Events events() {
    Events e;
    e.host_hello = {ze::HostHello{}};
    e.session_ready = {ze::SessionReady{}};
    e.thread_created = {ze::ThreadCreated{"T"}};
    e.turn_started = {ze::TurnStarted{"T", "U"}};
    e.delta = {ze::MessageDelta{"hi"}};
    ze::ApprovalRequested approval;
    approval.approval_id = "A";
    approval.action_hash = "H";
    e.approval = {approval};
    e.turn_failed = {ze::TurnFailed{"T", "U", "runtime_failed", "no"}};
    e.turn_completed = {ze::TurnCompleted{"T", "U", "completed", {}, std::nullopt}};
    // Hand-made frames under session S that the conversation is expected to pass over.
    e.host_command = Peer::envelope("command", "health.check", "S", "{}");
    e.unknown_event = Peer::envelope("event", "custom.thing", "S", R"({"x":1})");
    e.want_turn.thread_id = "T";
    e.want_turn.input = "hello";
    e.want_resolve = {"A", "H", zc::ApprovalDecision::AllowOnce};
    e.want_read.thread_id = "T";
    return e;
  }
};

// Host is taken by value so the failures pointer is set on this copy; the lambda captures that
// copy, and it lives in converse_with's script argument for the whole run.
Talk converse_with_host(Host host, Limits limits, std::vector<std::string>& failures) {
  host.failures = &failures;
  return converse_with([host](Peer& p) { return host(p); }, limits);
}

// Eight names in the order a passing conversation prints them: no health.check, and only the first
// message.delta.
const std::vector<std::string> kPassingEvents = {
    "host.hello",    "session.ready", "custom.thing",       "thread.created",
    "turn.started",  "message.delta", "approval.requested", "turn.completed",
};

TEST(SelfTestConversation, AScriptedHostPasses) {
  std::vector<std::string> failures;
  Talk run = converse_with_host(Host{}, kQuick, failures);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_FALSE(run.conversation.error.has_value());
  EXPECT_TRUE(run.conversation.turn_completed);
  EXPECT_TRUE(run.conversation.thread_restored);
  EXPECT_TRUE(self_test::verdict(run.conversation).has_value());
  EXPECT_EQ(run.printed, kPassingEvents);
  // It ends on the thread read's answer, not on a time-out.
  EXPECT_LT(run.took, kQuick.receive);
}

// After turn.failed the conversation stops, prints that event last and the verdict names the
// unfinished turn.
TEST(SelfTestConversation, AFailedTurnDoesNotComplete) {
  std::vector<std::string> failures;
  Host host;
  host.fail_turn = true;
  Talk run = converse_with_host(host, kQuick, failures);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_FALSE(run.conversation.turn_completed);
  auto v = self_test::verdict(run.conversation);
  ASSERT_TRUE(v.has_error());
  EXPECT_EQ(v.error(), "turn did not complete");
  EXPECT_EQ(run.printed.back(), "turn.failed");
}

// Default limits: the unanswered list costs one full receive, 5 s scaled by kLimitScale, and the
// run must end within 1.5 s after that.
TEST(SelfTestConversation, NoListAnswerEndsAfterFiveSeconds) {
  std::vector<std::string> failures;
  Host host;
  host.answer_list = false;
  Talk run = converse_with_host(host, Limits{}, failures);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(run.conversation.turn_completed);
  auto v = self_test::verdict(run.conversation);
  ASSERT_TRUE(v.has_error());
  EXPECT_EQ(v.error(), "thread.read did not restore the turn");
  // Five seconds; three times that in a sanitized build.
  const auto receive = Limits{}.receive;
  EXPECT_EQ(receive, 5000ms * self_test::kLimitScale);
  EXPECT_GE(run.took, receive);
  EXPECT_LT(run.took, receive + 1500ms);
}

// In these cases a turn counts as restored only when a user message comes before an assistant one,
// not necessarily next to it, and the task run is for turn U and completed; the last case is not
// JSON at all.
TEST(SelfTestConversation, TheRestoreCheck) {
  const std::string user = R"({"role":"user","text":"hello"})";
  const std::string assistant = R"({"role":"assistant","text":"hi"})";
  const std::string run_ok = R"("taskRun":{"turnId":"U","state":"completed"})";
  struct Case {
    const char* name;
    std::string payload;
    bool restored;
  } cases[] = {
      {"user then assistant", "{\"messages\":[" + user + "," + assistant + "]," + run_ok + "}", true},
      {"the answer later on", "{\"messages\":[" + user + "," + user + "," + assistant + "]," + run_ok + "}", true},
      {"one message", "{\"messages\":[" + user + "]," + run_ok + "}", false},
      {"no messages", "{" + run_ok + "}", false},
      {"messages not a list", "{\"messages\":{\"a\":" + user + "}," + run_ok + "}", false},
      {"assistant first", "{\"messages\":[" + assistant + "," + user + "]," + run_ok + "}", false},
      {"no answer", "{\"messages\":[" + user + "," + user + "]," + run_ok + "}", false},
      {"no task run", "{\"messages\":[" + user + "," + assistant + "]}", false},
      {"task run failed",
       "{\"messages\":[" + user + "," + assistant + R"(],"taskRun":{"turnId":"U","state":"failed"}})", false},
      {"another turn's run",
       "{\"messages\":[" + user + "," + assistant + R"(],"taskRun":{"turnId":"V","state":"completed"}})", false},
      {"role not a text", "{\"messages\":[{\"role\":1}," + assistant + "]," + run_ok + "}", false},
      {"not JSON", "{\"messages\":", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> failures;
    Host host;
    host.read_payload = c.payload;
    Talk run = converse_with_host(host, kQuick, failures);
    EXPECT_EQ(failures, std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(run.conversation.turn_completed) << c.name;
    EXPECT_EQ(run.conversation.thread_restored, c.restored) << c.name;
    // The answer ends the conversation either way.
    EXPECT_LT(run.took, kQuick.receive) << c.name;
  }
}

// After reading the hello the peer writes the given bytes and closes; the conversation must stop
// with that client error, and the verdict's text must be error_text of the same error.
TEST(SelfTestConversation, ClientFailuresStopAtOnce) {
  struct Case {
    const char* name;
    std::string bytes;  // after the hello, then the peer closes
    framed::ClientError want;
  } cases[] = {
      {"closed", "", framed::ClientError::Io},
      {"a length past the limit", test_support::FramedClient::prefix(1'048'577), framed::ClientError::Frame},
      {"another protocol",
       [] {
         std::string body = Peer::envelope("event", "host.hello", "", "{}");
         // Replaces the six-character quoted protocol name with a shorter one; the prefix is
         // computed afterwards so the length still matches.
         body.replace(body.find("\"zark\""), 6, "\"x\"");
         return test_support::FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
       }(),
       framed::ClientError::Frame},
  };
  for (const Case& c : cases) {
    Talk run = converse_with(
        [&c](Peer& p) -> framed::Awaitable<void> {
          (void)co_await p.command();
          co_await p.write(c.bytes);
          boost::system::error_code ec;
          // The error_code overload, so closing never throws inside the coroutine.
          p.sock.close(ec);
        },
        kQuick);
    ASSERT_TRUE(run.conversation.error.has_value()) << c.name;
    EXPECT_EQ(*run.conversation.error, c.want) << c.name;
    auto v = self_test::verdict(run.conversation);
    ASSERT_TRUE(v.has_error());
    EXPECT_EQ(v.error(), framed::error_text(c.want)) << c.name;
  }
  {
    // The hello cannot even be written.
    Talk run = converse_with(
        [](Peer& p) -> framed::Awaitable<void> {
          boost::system::error_code ec;
          p.sock.close(ec);
          co_return;
        },
        kQuick);
    ASSERT_TRUE(run.conversation.error.has_value());
    EXPECT_EQ(*run.conversation.error, framed::ClientError::Io);
  }
}

// Two hundred events 10 ms apart is about 2 s of traffic, each gap far inside the 500 ms receive
// limit, so only the 300 ms overall deadline can end the run; at about one event per 10 ms at
// least 10 get printed.
TEST(SelfTestConversation, TheOverallDeadlineEndsAChattyHost) {
  // Events keep coming, each well within one receive's limit.
  Talk run = converse_with(
      [](Peer& p) -> framed::Awaitable<void> {
        (void)co_await p.command();
        // On the socket's executor, the same io_context, so the waits interleave with the
        // conversation in the one thread.
        asio::steady_timer t(p.sock.get_executor());
        const ze::EventPayload delta{ze::MessageDelta{"x"}};
        for (int i = 0; i < 200; ++i) {
          const bool sent = co_await p.event(delta);
          // Stops once a write fails, such as after the other end has closed.
          if (!sent) co_return;
          t.expires_after(10ms);
          co_await t.async_wait(kTuple);
        }
      },
      Limits{500ms, 300ms});
  EXPECT_FALSE(run.conversation.error.has_value());
  EXPECT_FALSE(run.conversation.turn_completed);
  EXPECT_GE(run.took, 300ms);
  EXPECT_LT(run.took, 1000ms);
  EXPECT_GE(run.printed.size(), 10u);
}

// Field order is error, turn_completed, thread_restored; the cases show the verdict checks them in
// that order, so an error wins even when both flags are set.
TEST(SelfTestVerdict, TextsInOrder) {
  struct Case {
    Conversation c;
    std::optional<std::string> want;
  } cases[] = {
      {{std::nullopt, true, true}, std::nullopt},
      {{std::nullopt, false, true}, "turn did not complete"},
      {{std::nullopt, false, false}, "turn did not complete"},
      {{std::nullopt, true, false}, "thread.read did not restore the turn"},
      {{framed::ClientError::Encode, true, true}, "failed to encode command"},
  };
  for (const Case& c : cases) {
    auto v = self_test::verdict(c.c);
    if (c.want) {
      ASSERT_TRUE(v.has_error());
      EXPECT_EQ(v.error(), *c.want);
    } else {
      EXPECT_TRUE(v.has_value());
    }
  }
}

// ------------------------------------------------------------------ the key

// Puts the variable back as it was when the test began.
struct SavedVariable {
  std::string name;
  std::optional<std::string> value;
  // The value is read once, at construction; the destructor restores it or, if it was unset,
  // removes it.
  explicit SavedVariable(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) value = v;
  }
  ~SavedVariable() {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// ensure_test_key replaces the variable only when it is unset or not valid UTF-8, writing 64
// lowercase hexadecimal characters; any other value, even one that is not a key, is kept as it is.
TEST(SelfTestKey, OnlyAMissingOrUnreadableValueIsReplaced) {
  const std::string var = "MIRKEL_AGENT_HOST_TEST_KEY";
  SavedVariable saved(var);
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool kept;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"not UTF-8", std::string("\xff\xfe", 2), false},
      {"a valid key", std::string(64, 'b'), true},
      {"not a key, but text", "abc", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    // Each case sets its own starting state; SavedVariable restores the caller's value after all
    // cases.
    if (c.before)
      ::setenv(var.c_str(), c.before->c_str(), 1);
    else
      ::unsetenv(var.c_str());
    self_test::ensure_test_key();
    const char* after = std::getenv(var.c_str());
    // Whatever the starting state, the variable is set afterwards.
    ASSERT_NE(after, nullptr) << c.name;
    if (c.kept) {
      EXPECT_EQ(after, *c.before) << c.name;
    } else {
      const std::string key = after;
      EXPECT_EQ(key.size(), 64u) << c.name;
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    }
  }
}

// ------------------------------------------------------------ scratch folder

mode_t mode_of(const fs::path& p) {
  // lstat, so a link reports its own mode and not its target's; 0 when nothing is at the path,
  // which lets the before and after values be compared.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A real folder, not a link, with permission bits exactly 0700, owned by the effective user and
// empty.
bool is_private_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 &&
         st.st_uid == ::geteuid() && fs::is_empty(p);
}

// Each leftover this user can own must give way to an empty private folder, and the file behind
// any link must survive, showing removal never follows a link.
TEST(SelfTestScratch, WhatThisUserLeftIsReplaced) {
  TempDir tmp;
  const fs::path scratch = tmp.path / "mirkel-agent-host-self-test-1";
  const fs::path elsewhere = tmp.path / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "keep";
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"nothing", [] {}},
      {"a folder with files",
       [&] {
         fs::create_directories(scratch / "data" / "deep");
         std::ofstream(scratch / "data" / "deep" / "journal") << "old";
         std::ofstream(scratch / "stale") << "old";
         // Mode 0777 here, so the 0700 result shows the mode is set afresh rather than kept.
         fs::permissions(scratch, fs::perms::all);
       }},
      {"a file", [&] { std::ofstream(scratch) << "old"; }},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, scratch); }},
      {"a link inside", [&] {
         fs::create_directories(scratch);
         fs::create_directory_symlink(elsewhere, scratch / "link");
       }},
  };
  for (const Case& c : cases) {
    c.leave();
    auto made = self_test::prepare_scratch(scratch);
    ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error();
    EXPECT_TRUE(is_private_folder(scratch)) << c.name;
    EXPECT_TRUE(fs::exists(elsewhere / "keep")) << c.name;  // never followed
    // Cleared after each case so the next one starts from nothing at the path.
    fs::remove_all(scratch);
  }
  // Parents are made as needed.
  const fs::path nested = tmp.path / "a" / "b" / "mirkel-agent-host-self-test-2";
  ASSERT_TRUE(self_test::prepare_scratch(nested).has_value());
  EXPECT_TRUE(is_private_folder(nested));
}

// As root, files under the name are given to uid and gid 65534; prepare_scratch must refuse with a
// fixed message and change nothing, not even the mode.
TEST(SelfTestScratch, AnotherUsersNameIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir tmp;
  const fs::path scratch = tmp.path / "mirkel-agent-host-self-test-1";
  const fs::path target = tmp.path / "target";
  fs::create_directories(target);
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"a folder with a file",
       [&] {
         fs::create_directories(scratch);
         std::ofstream(scratch / "theirs") << "theirs";
         ASSERT_EQ(::chown((scratch / "theirs").c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
         fs::permissions(scratch, fs::perms::all);
       }},
      {"a link", [&] {
         fs::create_directory_symlink(target, scratch);
         ASSERT_EQ(::lchown(scratch.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    c.leave();
    const mode_t before = mode_of(scratch);
    auto made = self_test::prepare_scratch(scratch);
    ASSERT_TRUE(made.has_error()) << c.name;
    EXPECT_EQ(made.error(), "scratch directory is not a private directory of this user") << c.name;
    EXPECT_EQ(mode_of(scratch), before) << c.name;
    // symlink_status, so the link case is not followed; only the real folder is checked for the
    // other user's file.
    if (fs::is_directory(fs::symlink_status(scratch))) {
      EXPECT_TRUE(fs::exists(scratch / "theirs")) << c.name;
    }
    // Nothing was written through the link into its target.
    EXPECT_TRUE(fs::is_empty(target)) << c.name;
    fs::remove_all(scratch);
  }
}

// ------------------------------------------------------ the built executable

const std::string kExe = MIRKEL_HOST_EXE;

// The self-test under a private temporary folder and exactly the given
// variables.
test_support::ChildOutcome self_test_run(const fs::path& tmp, std::vector<std::string> env = {},
                                         std::vector<std::string> wrap = {}) {
  // env drops two variables and points TMPDIR at the test's folder, so the executable's scratch
  // folder lands there; extra assignments follow, then either the executable with --self-test or a
  // wrapper command.
  std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_DESKTOP_CLOUD", "-u", "MIRKEL_AGENT_HOST_TEST_KEY",
                               "TMPDIR=" + tmp.string()};
  cmd.insert(cmd.end(), env.begin(), env.end());
  if (wrap.empty()) {
    cmd.push_back(kExe);
    cmd.push_back("--self-test");
  } else {
    cmd.insert(cmd.end(), wrap.begin(), wrap.end());
  }
  // A 60 s limit, or 180 s in a sanitized build.
  return test_support::run_child(cmd, "", test_support::sanitized_or<std::chrono::milliseconds>(60s, 180s));
}

// A pass is exit 0, an empty stderr, output ending in a newline with "OK" as the last line, every
// earlier line a known event name, the required events present, and host.hello first.
void expect_passing_output(const test_support::ChildOutcome& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const auto lines = test_support::split_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "OK");
  const std::set<std::string> catalogue = {
      "task.question.requested", "task.question.submitted", "task.question.answered", "task.question.closed",
      "host.hello",              "session.ready",           "runtime.status",         "thread.created",
      "turn.started",            "message.delta",           "message.completed",      "subagent.started",
      "subagent.updated",        "subagent.finished",       "task.activity",          "approval.requested",
      "approval.resolved",       "child.interaction.requested", "child.interaction.resolved",
      "turn.completed",          "turn.failed",             "browser.op"};
  // The bound i + 1 < size leaves out the final "OK".
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(catalogue.count(lines[i])) << lines[i];
  const std::set<std::string> seen(lines.begin(), lines.end());
  for (const char* must : {"host.hello", "session.ready", "runtime.status", "thread.created", "turn.started",
                           "approval.requested", "turn.completed"})
    EXPECT_TRUE(seen.count(must)) << must;
  EXPECT_EQ(lines.front(), "host.hello");
}

TEST(SelfTestExecutable, PassesAndLeavesNothingBehind) {
  TempDir tmp;
  const auto began = std::chrono::steady_clock::now();
  auto r = self_test_run(tmp.path);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  expect_passing_output(r);
  // An empty TMPDIR shows the self-test removed its scratch folder.
  EXPECT_TRUE(fs::is_empty(tmp.path));
  std::printf("self-test wall time: %lld ms\n", static_cast<long long>(took.count()));
}

// A 64-character key is used as given; "abc" is kept by the key check, so the run then fails in
// the secure store with exit 1 and only that line on stderr.
TEST(SelfTestExecutable, APresetKeyIsUsed) {
  {
    TempDir tmp;
    auto r = self_test_run(tmp.path, {"MIRKEL_AGENT_HOST_TEST_KEY=" + std::string(64, 'c')});
    expect_passing_output(r);
    EXPECT_TRUE(fs::is_empty(tmp.path));
  }
  {
    TempDir tmp;
    auto r = self_test_run(tmp.path, {"MIRKEL_AGENT_HOST_TEST_KEY=abc"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "self-test failed: secure store failed\n");
  }
}

TEST(SelfTestExecutable, ALeftoverOfTheSameProcessIdIsReplaced) {
  TempDir tmp;
  // The shell leaves the folder under its own pid, which the self-test
  // keeps when the shell becomes it.
  auto r = self_test_run(tmp.path, {},
                         {"/bin/sh", "-c",
                          "d=\"$TMPDIR/mirkel-agent-host-self-test-$$\"; mkdir -p \"$d/data\" && "
                          "echo stale > \"$d/stale\" && echo stale > \"$d/data/journal.db\" && "
                          "exec \"$0\" --self-test",
                          kExe});
  expect_passing_output(r);
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

// Root makes the folder under the shell's pid, then the shell drops to nobody via setpriv and
// execs the self-test under the same pid, so the name is already taken by another user.
TEST(SelfTestExecutable, ANameTakenByAnotherUserStopsTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the self-test as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  TempDir tmp;
  // Everything on the way must be reachable for nobody: the folders, and a
  // copy of the executable it may run.
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path shared = tmp.path / "shared";
  fs::create_directories(shared);
  // World-writable with the sticky bit, so nobody can create entries there but cannot remove
  // root's folder.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path exe = tmp.path / "mirkel-agent-host";
  // The copy with mode 0755 is one nobody can read and run.
  fs::copy_file(kExe, exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);

  auto r = self_test_run(shared, {},
                         {"/bin/sh", "-c",
                          "mkdir \"$TMPDIR/mirkel-agent-host-self-test-$$\" && "
                          "exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups \"$0\" --self-test",
                          exe.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "self-test failed: scratch directory is not a private directory of this user\n");
  // Only root's folder is there, as root made it, and empty.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(shared)) entries.push_back(e.path());
  // Nobody's run made nothing: the only entry is root's folder, still root's and still empty.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename().string().rfind("mirkel-agent-host-self-test-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(entries[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(fs::is_empty(entries[0]));
}

}  // namespace
