#include "self_test.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter.hpp"
#include "server_listener.hpp"
#include "strand_spawn.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace self_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace zc = zark::commands;
namespace ze = zark::events;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kKeyVar = "MIRKEL_AGENT_HOST_TEST_KEY";
// Seals only the scratch journal, which is thrown away with its folder.
constexpr std::string_view kBuiltInKey = "5e1f7e575e1f7e575e1f7e575e1f7e575e1f7e575e1f7e575e1f7e575e1f7e57";
constexpr auto kSocketPoll = 20ms;
constexpr auto kSocketLimit = 5s * kLimitScale;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The members the checks read; a payload that is not JSON reads as an empty
// object, so every member is then missing.
zark::json::Document payload_of(const std::string& text) {
  auto doc = zark::json::parse(text);
  if (!doc) return {};
  return std::move(*doc);
}

std::optional<std::string_view> string_member(const zark::json::Node& n, std::string_view key) {
  const zark::json::Node* v = n.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->text();
}

bool has_role(const zark::json::Node& message, std::string_view role) {
  return string_member(message, "role") == role;
}

// The thread read gives back the turn: the user's message first, an
// answer among them, and the turn's task run completed.
bool restores_turn(const zark::json::Node& payload, const std::string& turn_id) {
  const zark::json::Node* messages = payload.find("messages");
  if (messages == nullptr || messages->kind != zark::json::Kind::Array || messages->items().size() < 2) return false;
  if (!has_role(messages->items().front(), "user")) return false;
  if (std::none_of(messages->items().begin(), messages->items().end(),
                   [](const zark::json::Node& m) { return has_role(m, "assistant"); }))
    return false;
  const zark::json::Node* run = payload.find("taskRun");
  if (run == nullptr) return false;
  return string_member(*run, "state") == "completed" && string_member(*run, "turnId") == turn_id;
}

using Received = std::optional<framed::ClientResult<zark::ids::ParsedMessage>>;

// A default-constructible form of one receive, for the race with the timer.
framed::Awaitable<Received> receive(framed::FramedClient& client) { co_return co_await client.recv(); }

// Built outside coroutines: g++ 12 refuses a braced list of strings inside one.
zc::CommandPayload hello() { return {zc::ClientHello{{"1.1"}, "0.1.0", "linux", "local", "self-test-nonce"}}; }

zc::CommandPayload create_thread() { return {zc::ThreadCreate{}}; }
zc::CommandPayload list_threads() { return {zc::ThreadList{}}; }

zc::CommandPayload turn_create(std::string thread_id) {
  zc::TurnCreate t;
  t.thread_id = std::move(thread_id);
  t.input = "hello";
  t.work_type = zc::WorkType::Ask;
  return {std::move(t)};
}

zc::CommandPayload thread_read(std::string thread_id) {
  zc::ThreadRead r;
  r.thread_id = std::move(thread_id);
  r.task_history_only = false;
  return {std::move(r)};
}

zc::CommandPayload approval_resolve(const ze::ApprovalRequested& a) {
  zc::ApprovalResolve r;
  r.approval_id = a.approval_id;
  r.action_hash = a.action_hash;
  r.decision = zc::ApprovalDecision::AllowOnce;
  return {std::move(r)};
}

// Removes the folder only when it is ours: what another user put at the
// name is not touched.
void remove_if_ours(const fs::path& scratch) {
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

// The host's listener until `stop` is cancelled. Both wait on the executor
// this runs on, so a strand keeps the cancel and the accepts apart.
asio::awaitable<void> listen_until_stopped(asio::io_context& io, fs::path socket, server::HostContext ctx,
                                           std::shared_ptr<asio::steady_timer> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (server::run_listener(io, socket, std::move(ctx)) || stop->async_wait(kTuple));
}

}  // namespace

void ensure_test_key() {
  const std::string name(kKeyVar);
  const char* current = std::getenv(name.c_str());
  if (current != nullptr && zark::unicode::is_valid_utf8(current)) return;
  ::setenv(name.c_str(), std::string(kBuiltInKey).c_str(), 1);
}

fs::path scratch_path() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("mirkel-agent-host-self-test-" + std::to_string(::getpid()));
}

Outcome prepare_scratch(const fs::path& scratch) {
  // The name is predictable in a shared folder: whatever another user made
  // there first stays as it is, and the run stops below.
  remove_if_ours(scratch);
  if (scratch.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(scratch.parent_path(), ec);
    if (ec) return ec.message();
  }
  if (::mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) return os_text(errno);
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) != 0) return os_text(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::string("scratch directory is not a private directory of this user");
  return {};
}

framed::Awaitable<Conversation> converse(framed::FramedClient& client, std::function<void(std::string_view)> print,
                                         Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  Conversation c;
  std::string session_id, thread_id, turn_id;

  // Sends one command; false (with the error kept) when the client failed.
  auto send = [&](zc::CommandPayload payload) -> framed::Awaitable<bool> {
    auto sent = co_await client.send_command(std::move(payload), session_id);
    if (!sent) c.error = sent.error();
    co_return sent.has_value();
  };

  // Every payload is a named local before it is awaited on: g++ 12 can
  // destroy a temporary inside a co_await expression twice.
  zc::CommandPayload greeting = hello();
  const bool said_hello = co_await send(std::move(greeting));
  if (!said_hello) co_return c;
  const auto deadline = std::chrono::steady_clock::now() + limits.overall;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(limits.receive);
    auto raced = co_await (receive(client) || timer.async_wait(kTuple));
    if (raced.index() == 1) break;  // nothing came in time
    Received got = std::move(std::get<0>(raced));
    if (!got) break;
    if (!*got) {
      c.error = got->error();
      co_return c;
    }
    zark::ids::ParsedMessage& message = **got;

    if (auto* event = std::get_if<zark::ids::ParsedMessage::Event>(&message.value)) {
      print(event->payload.type_name());
      if (!event->header.session_id.empty()) session_id = event->header.session_id;
      const auto& p = event->payload.value;
      if (const auto* created = std::get_if<ze::ThreadCreated>(&p)) {
        thread_id = created->thread_id;
      } else if (const auto* started = std::get_if<ze::TurnStarted>(&p)) {
        thread_id = started->thread_id;
        turn_id = started->turn_id;
      } else if (const auto* approval = std::get_if<ze::ApprovalRequested>(&p)) {
        zc::CommandPayload answer = approval_resolve(*approval);
        const bool sent = co_await send(std::move(answer));
        if (!sent) co_return c;
      } else if (std::holds_alternative<ze::TurnCompleted>(p)) {
        c.turn_completed = true;
        zc::CommandPayload list = list_threads();
        const bool sent = co_await send(std::move(list));
        if (!sent) co_return c;
      }
      continue;
    }

    const auto* response = std::get_if<zark::ids::ParsedMessage::Response>(&message.value);
    if (response == nullptr) continue;  // a command from the host
    const std::string& type = response->header.type;
    const zark::json::Document payload = payload_of(response->payload);
    if (type == "client.hello") {
      if (auto sid = string_member(payload, "sessionId")) session_id = *sid;
      zc::CommandPayload create = create_thread();
      const bool sent = co_await send(std::move(create));
      if (!sent) co_return c;
    } else if (type == "thread.create") {
      if (auto tid = string_member(payload, "threadId")) thread_id = *tid;
      if (!thread_id.empty()) {
        zc::CommandPayload turn = turn_create(thread_id);
        const bool sent = co_await send(std::move(turn));
        if (!sent) co_return c;
      }
    } else if (type == "thread.list") {
      if (c.turn_completed && !thread_id.empty()) {
        zc::CommandPayload read = thread_read(thread_id);
        const bool sent = co_await send(std::move(read));
        if (!sent) co_return c;
      }
    } else if (type == "thread.read") {
      c.thread_restored = restores_turn(payload, turn_id);
      break;
    }
  }
  co_return c;
}

Outcome verdict(const Conversation& c) {
  if (c.error) return std::string(framed::error_text(*c.error));
  if (!c.turn_completed) return std::string("turn did not complete");
  if (!c.thread_restored) return std::string("thread.read did not restore the turn");
  return {};
}

framed::Awaitable<Outcome> run_async(asio::io_context& io) {
  const fs::path scratch = scratch_path();
  if (auto made = prepare_scratch(scratch); !made) co_return made.error();

  server::HostConfig config;
  config.socket = scratch / "host.sock";
  config.data_dir = scratch / "data";
  config.executable = adapter::current_executable();
  config.force_mock = true;
  auto ctx = server::build_context(config);
  if (!ctx) co_return std::string(server::error_text(ctx.error()));

  // The listener accepts on a strand of its own, where it is also
  // cancelled; its connections run on the whole pool.
  auto strand = asio::make_strand(io);
  auto stop = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  async_util::spawn_on(strand, listen_until_stopped(io, config.socket, std::move(*ctx), stop), asio::detached);

  const auto wait_began = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    struct stat st {};
    if (::stat(config.socket.c_str(), &st) == 0) break;
    if (std::chrono::steady_clock::now() - wait_began > kSocketLimit)
      co_return std::string(server::error_text(server::ServerError::Bind));
    timer.expires_after(kSocketPoll);
    co_await timer.async_wait(kTuple);
  }

  // The listener bound this path, so it fits a socket address.
  asio::local::stream_protocol::socket stream(io);
  const asio::local::stream_protocol::endpoint endpoint(config.socket.native());
  auto [connect_ec] = co_await stream.async_connect(endpoint, kTuple);
  if (connect_ec) co_return connect_ec.message();
  framed::FramedClient client(std::move(stream));

  std::function<void(std::string_view)> print = [](std::string_view name) {
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputc('\n', stdout);
  };
  const Conversation c = co_await converse(client, std::move(print));
  if (c.error) co_return std::string(framed::error_text(*c.error));

  asio::post(strand, [stop] { stop->cancel(); });
  std::error_code removed;
  fs::remove_all(scratch, removed);

  auto checked = verdict(c);
  if (!checked) co_return checked;
  std::fputs("OK\n", stdout);
  std::fflush(stdout);
  co_return Outcome{};
}

Outcome run() {
  ensure_test_key();
  try {
    asio::io_context io;
    std::promise<Outcome> finished;
    // The conversation races its reads against timers: on a strand.
    async_util::spawn_on_new_strand(io, run_async(io), [&finished](std::exception_ptr e, Outcome r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::system_error& err) {
          r = err.code().message();
        } catch (const std::exception& err) {
          r = std::string(err.what());
        } catch (...) {
          r = std::string("self-test stopped unexpectedly");
        }
      }
      finished.set_value(std::move(r));
    });
    auto work = asio::make_work_guard(io);
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    workers.reserve(n);
    auto stop_workers = [&] {
      work.reset();
      io.stop();
      for (auto& t : workers) t.join();
    };
    try {
      for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });
    } catch (const std::system_error& err) {
      stop_workers();
      return err.code().message();
    }
    Outcome outcome = finished.get_future().get();
    // What is still running (the host's sessions and their runtime
    // children) goes with the pool.
    stop_workers();
    return outcome;
  } catch (const std::system_error& err) {
    return err.code().message();
  }
}

}  // namespace self_test
