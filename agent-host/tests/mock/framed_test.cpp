// The framed client against raw bytes on a socket pair, and against a real
// host with the mock runtime.
#include "framed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "host_process.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;
using framed::ClientError;
using framed::ClientResult;
using framed::FramedClient;
using namespace std::chrono_literals;

namespace {

// Exercises the framed client from both ends. A Pair joins the client to a bare peer socket over a
// local socket pair, so a test can feed it exact bytes or drain what it wrote, and the last test
// connects it to a spawned host instead. Every client coroutine goes through run, which spawns it
// on the test's io_context with a future, runs the context for at most 20 seconds, and aborts the
// process if the coroutine has not finished. Frames are a four-byte length followed by a JSON
// body. The tests pin the length limits, which failures count as Io, Frame or Encode, and the
// shape of each command envelope sent.
template <class T>
T run(asio::io_context& io, framed::Awaitable<T> task) {
  // use_future carries the coroutine's result, or its exception rethrown by get, back to this
  // thread.
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work stays stopped, so restart is needed before every run after the
  // first on the same Pair or connection.
  io.restart();
  // Returns as soon as the context has no work left, or after 20 seconds if something still waits,
  // such as a recv whose bytes never come.
  io.run_for(20s);
  // An unfinished task still refers to sockets its caller owns; aborting ends the run instead of
  // blocking forever in get().
  if (done.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "client task did not finish";
    std::abort();
  }
  return done.get();
}

// A recv's outcome, held in a default-constructible form for co_spawn.
using RecvOutcome = std::optional<ClientResult<zark::ids::ParsedMessage>>;

// The optional is always engaged once this coroutine finishes, so callers dereference the result
// directly.
framed::Awaitable<RecvOutcome> recv_once(FramedClient& client) { co_return co_await client.recv(); }

// io is declared first, so it is built before and destroyed after the sockets that use it. client
// is optional so a test can destroy it to close its end of the pair.
struct Pair {
  asio::io_context io;
  stream_protocol::socket peer{io};
  std::optional<FramedClient> client;
  Pair() {
    stream_protocol::socket mine(io);
    // connect_pair joins the two local sockets; one end is moved into the client and the other
    // stays with the test as peer.
    asio::local::connect_pair(mine, peer);
    client.emplace(std::move(mine));
  }

  // Writes `bytes` from the peer while the client reads one frame.
  ClientResult<zark::ids::ParsedMessage> feed_and_recv(std::string bytes) {
    // The writer runs detached on the same io_context, so its write and the client's read progress
    // together inside run; writing a body of about a megabyte synchronously before recv starts
    // would block with nobody reading.
    asio::co_spawn(
        io,
        [](stream_protocol::socket& s, std::string b) -> framed::Awaitable<void> {
          // The write's error and count are dropped: the test judges only what recv returns.
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          (void)ec;
          (void)n;
        }(peer, std::move(bytes)),
        asio::detached);
    return *run(io, recv_once(*client));
  }

  // Every byte the client wrote, once the client's side is shut for writing.
  std::string drain() {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    // Blocks until read_some fails, which happens at end of stream only after the client has been
    // destroyed; called earlier, this would hang.
    for (;;) {
      std::size_t n = peer.read_some(asio::buffer(buf), ec);
      // Any error, end of stream included, ends the loop; bytes read before it are kept.
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
};

// Built outside coroutines: g++ 12 refuses a braced list of strings inside one.
zark::commands::CommandPayload hello_payload(std::string nonce) {
  // The values fill ClientHello in member order; the nonce is the only one these tests vary.
  return {zark::commands::ClientHello{{"1.1"}, "0.1.0", "linux", "local", std::move(nonce)}};
}

std::string prefix(std::uint32_t n) { return test_support::FramedClient::prefix(n); }

// A health.check command whose body is exactly `size` bytes; the payload's
// keys are ignored by the reader, so one of them pads.
std::string health_check_of_size(std::size_t size) {
  // Measures the envelope around an empty pad first. Because the pad's 'x' bytes need no escaping,
  // adding size - shell.size() of them makes the body exactly size bytes; with an 80-byte shell
  // and size 1,048,576 that is 1,048,496 pad bytes. size must be at least the shell's length.
  const std::string shell = test_support::command_body("health.check", "m1", R"({"pad":""})");
  std::string padded = test_support::command_body(
      "health.check", "m1", R"({"pad":")" + std::string(size - shell.size(), 'x') + R"("})");
  EXPECT_EQ(padded.size(), size);
  return padded;
}

}  // namespace

TEST(FramedClient, FrameLengthsAtAndPastTheLimits) {
  {
    Pair p;
    // A zero-length frame is refused.
    auto r = p.feed_and_recv(prefix(0));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), ClientError::Frame);
  }
  {
    // Refused on the prefix alone: nothing more is read, so the peer need
    // not send the body.
    Pair p;
    auto r = p.feed_and_recv(prefix(1'048'577));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), ClientError::Frame);
  }
  {
    Pair p;
    // The largest accepted body, 1,048,576 bytes; with its prefix, 1,048,580 bytes go over the
    // socket.
    const std::string body = health_check_of_size(1'048'576);
    auto r = p.feed_and_recv(prefix(1'048'576) + body);
    ASSERT_TRUE(r.has_value()) << framed::error_text(r.error());
    const auto* cmd = std::get_if<zark::ids::ParsedMessage::Command>(&r->value);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->header.message_id, "m1");
    EXPECT_TRUE(std::holds_alternative<zark::commands::HealthCheck>(cmd->payload.value));
  }
  {
    // The smallest frame carries one byte, which is no envelope.
    Pair p;
    auto r = p.feed_and_recv(prefix(1) + "{");
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), ClientError::Frame);
  }
}

TEST(FramedClient, ShortReadsAreIoAndRefusedBodiesAreFrame) {
  const std::string good = test_support::command_body("health.check", "m1", "{}");
  std::string wrong_protocol = good;
  // Swaps the six bytes of the quoted protocol name for another string. The length prefix is then
  // computed from the edited body, so only the protocol check can fail.
  wrong_protocol.replace(wrong_protocol.find("\"zark\""), 6, "\"x\"");
  struct Case {
    const char* name;
    std::string bytes;  // then the peer closes
    ClientError want;
  } cases[] = {
      {"nothing", "", ClientError::Io},
      {"part of the prefix", std::string("\x05\x00", 2), ClientError::Io},
      {"part of the body", prefix(static_cast<std::uint32_t>(good.size())) + good.substr(0, 10), ClientError::Io},
      {"bad json", prefix(5) + "{\"a\":", ClientError::Frame},
      {"protocol x", prefix(static_cast<std::uint32_t>(wrong_protocol.size())) + wrong_protocol, ClientError::Frame},
  };
  // The peer closes after each case's bytes, so running out mid-prefix or mid-body meets end of
  // stream and is Io, while a complete body the client refuses is Frame.
  for (auto& c : cases) {
    Pair p;
    asio::write(p.peer, asio::buffer(c.bytes));
    p.peer.close();
    auto r = *run(p.io, recv_once(*p.client));
    ASSERT_TRUE(r.has_error()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  {
    // A well-formed frame still reads when nothing follows it.
    Pair p;
    asio::write(p.peer, asio::buffer(prefix(static_cast<std::uint32_t>(good.size())) + good));
    p.peer.close();
    auto r = *run(p.io, recv_once(*p.client));
    EXPECT_TRUE(r.has_value());
    // The second recv meets end of stream at a frame boundary, which is still Io.
    r = *run(p.io, recv_once(*p.client));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), ClientError::Io);
  }
}

TEST(FramedClient, SendsAFreshCommandEnvelope) {
  Pair p;
  // On success send yields the generated messageId; the wrapping optional exists only for
  // co_spawn.
  auto send = [&](zark::commands::CommandPayload payload, std::string sid) {
    return run(p.io, [](FramedClient& c, zark::commands::CommandPayload pl,
                        std::string s) -> framed::Awaitable<std::optional<ClientResult<std::string>>> {
      co_return co_await c.send_command(std::move(pl), std::move(s));
    }(*p.client, std::move(payload), std::move(sid)));
  };
  auto first = send({zark::commands::HealthCheck{}}, "");
  ASSERT_TRUE(first && first->has_value());
  auto second = send(hello_payload("n"), "sid-1");
  ASSERT_TRUE(second && second->has_value());
  // Each command gets a fresh message id.
  EXPECT_NE(**first, **second);

  // A payload too large for one frame is refused before anything is written.
  auto big = send(hello_payload(std::string(1'048'576, 'n')), "");
  ASSERT_TRUE(big && big->has_error());
  EXPECT_EQ(big->error(), ClientError::Encode);

  // Destroying the client closes its socket, which is what lets drain reach end of stream.
  p.client.reset();  // closes the client's end
  const std::string bytes = p.drain();
  std::size_t at = 0;
  std::vector<nlohmann::json> bodies;
  // Walks the written bytes as frames: a four-byte length, then that many body bytes. The ASSERT
  // stops a truncated body from being read past the end.
  while (at + 4 <= bytes.size()) {
    const auto n = zark::framing::decode_length(reinterpret_cast<const unsigned char*>(bytes.data() + at));
    ASSERT_LE(at + 4 + n, bytes.size());
    bodies.push_back(nlohmann::json::parse(bytes.substr(at + 4, n)));
    at += 4 + n;
  }
  // No stray bytes follow the last frame, and only two frames exist, so the refused payload wrote
  // nothing.
  EXPECT_EQ(at, bytes.size());
  ASSERT_EQ(bodies.size(), 2u);
  const nlohmann::json& hc = bodies[0];
  EXPECT_EQ(hc["protocol"], "zark");
  EXPECT_EQ(hc["version"], "1.1");
  EXPECT_EQ(hc["kind"], "command");
  EXPECT_EQ(hc["type"], "health.check");
  EXPECT_EQ(hc["messageId"], **first);
  // A command always carries sessionId, empty when none was given, and never correlationId or
  // sequence.
  ASSERT_TRUE(hc.contains("sessionId"));
  EXPECT_EQ(hc["sessionId"], "");
  EXPECT_FALSE(hc.contains("correlationId"));
  EXPECT_FALSE(hc.contains("sequence"));
  EXPECT_EQ(hc["payload"], nlohmann::json::object());
  const nlohmann::json& hello = bodies[1];
  EXPECT_EQ(hello["type"], "client.hello");
  EXPECT_EQ(hello["messageId"], **second);
  EXPECT_EQ(hello["sessionId"], "sid-1");
  EXPECT_EQ(hello["payload"]["nonce"], "n");
}

TEST(FramedClient, SendIntoAClosedPeerIsIo) {
  Pair p;
  // The peer is closed before the send, so the client's write fails and is reported as Io.
  p.peer.close();
  auto r = run(p.io, [](FramedClient& c) -> framed::Awaitable<std::optional<ClientResult<std::string>>> {
    co_return co_await c.send_command({zark::commands::HealthCheck{}}, "");
  }(*p.client));
  ASSERT_TRUE(r && r->has_error());
  EXPECT_EQ(r->error(), ClientError::Io);
}

TEST(FramedClient, TalksToARealHost) {
  test_support::HostProcess host;
  ASSERT_TRUE(host.ready());
  asio::io_context io;
  stream_protocol::socket s(io);
  boost::system::error_code ec;
  // HostProcess starts a host with the mock runtime; the client connects to the socket path it
  // reports.
  s.connect(stream_protocol::endpoint(host.socket().string()), ec);
  ASSERT_FALSE(ec) << ec.message();
  FramedClient client(std::move(s));

  struct Seen {
    std::string health_id, hello_id, session_id;
    bool handshake_complete_before = true;
    std::vector<std::string> types;  // of what followed the hello
    std::optional<ClientError> error;
  };
  // When a reply does not match, the conversation stops early without setting error, and the
  // checks after run then fail on the fields left unset.
  auto conversation = [](FramedClient& c) -> framed::Awaitable<Seen> {
    Seen seen;
    auto hid = co_await c.send_command({zark::commands::HealthCheck{}}, "");
    if (!hid) {
      seen.error = hid.error();
      co_return seen;
    }
    seen.health_id = *hid;
    auto health = co_await c.recv();
    if (!health) {
      seen.error = health.error();
      co_return seen;
    }
    const auto* hr = std::get_if<zark::ids::ParsedMessage::Response>(&health->value);
    if (hr == nullptr || hr->header.correlation_id != seen.health_id) co_return seen;
    // A missing handshakeComplete reads as true, which fails the check that the handshake was not
    // yet complete before the hello.
    seen.handshake_complete_before = nlohmann::json::parse(hr->payload).value("handshakeComplete", true);

    auto helloid = co_await c.send_command(hello_payload("framed"), "");
    if (!helloid) {
      seen.error = helloid.error();
      co_return seen;
    }
    seen.hello_id = *helloid;
    // Exactly four messages are read after the hello: its response, then three events in the order
    // checked at the end.
    for (int i = 0; i < 4; ++i) {
      auto m = co_await c.recv();
      if (!m) {
        seen.error = m.error();
        co_return seen;
      }
      if (const auto* r = std::get_if<zark::ids::ParsedMessage::Response>(&m->value)) {
        if (r->header.correlation_id != seen.hello_id) co_return seen;
        // The session id comes from the hello's response, so that response must arrive before the
        // events that are matched against it.
        seen.session_id = nlohmann::json::parse(r->payload).value("sessionId", std::string());
        seen.types.push_back("response " + r->header.type);
      } else if (const auto* e = std::get_if<zark::ids::ParsedMessage::Event>(&m->value)) {
        seen.types.push_back(e->header.type);
        if (e->header.session_id != seen.session_id) co_return seen;
      }
    }
    co_return seen;
  };
  Seen seen = run(io, conversation(client));
  ASSERT_FALSE(seen.error.has_value()) << framed::error_text(*seen.error);
  EXPECT_FALSE(seen.handshake_complete_before);
  EXPECT_NE(seen.health_id, seen.hello_id);
  // 36 is the length of a hyphenated UUID string.
  EXPECT_EQ(seen.session_id.size(), 36u);
  EXPECT_EQ(seen.types, (std::vector<std::string>{"response client.hello", "host.hello", "session.ready",
                                                  "runtime.status"}));
}
