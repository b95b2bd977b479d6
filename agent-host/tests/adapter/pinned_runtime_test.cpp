// End to end with a pinned runtime that exists here: the fake runtime of the
// tests, started by the adapter with its own digest pinned, and by the test
// host (a build of the host that pins the fake) over its real socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "fake_runtime.hpp"
#include "host_process.hpp"
#include "process_tree.hpp"

namespace {

namespace fs = std::filesystem;
using adapter::AdapterResult;
using adapter::AppServerAdapter;
using adapter::Awaitable;
using adapter::RuntimeNotice;
using nlohmann::json;
using test_support::command_body;
using test_support::FramedClient;
using test_support::HostProcess;
using test_support::pinned_host;
using test_support::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kDefaultMessage = "Hello from the pinned test runtime.";
constexpr std::string_view kChatAnswer = "Hello from the test chat server.";

std::string fake_digest() {
  auto digest = adapter::sha256_file_hex(FAKE_PINNED_RUNTIME);
  EXPECT_TRUE(digest.has_value());
  return digest ? *digest : std::string();
}

using test_support::wait_until;

using test_support::read_file;

using test_support::endpoint_port;

using test_support::loopback_accepts;

// A loopback port that nothing listens on (bound, then released).
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A local chat server: every POST gets `kChatAnswer` as a streamed chat
// completion in two pieces. It keeps the bodies it was sent.
class ChatServer {
 public:
  ChatServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChatServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string got;
    char buf[8192];
    std::size_t head_end = std::string::npos, length = 0;
    while (head_end == std::string::npos || got.size() < head_end + length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        std::smatch m;
        const std::string head = got.substr(0, head_end);
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
          length = std::stoul(m[1]);
      }
    }
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(json::parse(got.substr(head_end, length), nullptr, false));
    }
    const std::string half(kChatAnswer.substr(0, 10)), rest(kChatAnswer.substr(10));
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    for (const std::string& piece : {half, rest})
      response += "data: " + json{{"choices", json::array({{{"delta", {{"content", piece}}}}})}}.dump() + "\n\n";
    response += "data: [DONE]\n\n";
    (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<json> bodies_;
};

// ------------------------------------------------- through the adapter

using Env = std::map<std::string, std::string>;

local_provider::EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A start: its result is not default-constructible, which co_spawn needs.
AdapterResult<AppServerAdapter> start(fake_runtime::IoPool& pool, Awaitable<AdapterResult<AppServerAdapter>> task) {
  auto wrapped = [](Awaitable<AdapterResult<AppServerAdapter>> t)
      -> Awaitable<std::optional<AdapterResult<AppServerAdapter>>> { co_return co_await std::move(t); };
  return std::move(*pool.run(wrapped(std::move(task))));
}

// The fake, started as the pinned runtime with its own digest pinned.
struct PinnedFake {
  explicit PinnedFake(Env model_env) {
    digest = fake_digest();
    manifest = json::parse(std::string(adapter::embedded_runtime_manifest()));
    manifest["platforms"]["linux-x64"]["binarySha256"] = digest;
    adapter::SpawnOptions options;
    options.manifest = &manifest;
    options.compiled_sha256 = digest;
    options.choice.env = lookup(std::move(model_env));
    options.config = local_provider::ProviderConfigInputs{lookup({}), std::nullopt};
    auto started = start(pool, AppServerAdapter::spawn_pinned(pool.io, FAKE_PINNED_RUNTIME, dir.path / "home",
                                                              dir.path / "workspace", options));
    if (started) runtime.emplace(std::move(*started));
  }
  ~PinnedFake() { runtime.reset(); }

  // The turn's notices up to its end, Ignored left out.
  std::vector<RuntimeNotice> until_turn_ends(AppServerAdapter::NoticeStream& stream) {
    std::vector<RuntimeNotice> out;
    for (;;) {
      auto n = pool.run(stream.next());
      if (!n) return out;
      if (n->is<RuntimeNotice::Ignored>()) continue;
      out.push_back(std::move(*n));
      if (out.back().is<RuntimeNotice::TurnCompleted>() || out.back().is<RuntimeNotice::TurnFailed>()) return out;
    }
  }

  TempDir dir;
  fake_runtime::IoPool pool;
  std::string digest;
  json manifest;
  std::optional<AppServerAdapter> runtime;
};

TEST(PinnedFakeRuntime, TurnsAsTheRuntimeReportsThem) {
  ChatServer chat;
  struct Case {
    const char* name;
    Env model_env;
    std::string input;
    std::string message;  // empty: the turn fails
  };
  const Case cases[] = {
      {"no word", {{"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}}, "hello there", std::string(kDefaultMessage)},
      {"preview model", {{"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}}, "please ask-model now", "local-ok"},
      {"chat model", {{"MIRKEL_LOCAL_CHAT_URL", chat.url()}}, "ask-model\nwhat is up", std::string(kChatAnswer)},
      {"chat model not running",
       {{"MIRKEL_LOCAL_CHAT_URL", "http://127.0.0.1:" + std::to_string(unused_port())}},
       "ask-model",
       "The local model is not running."},
      // The word must stand alone.
      {"word inside another", {{"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}}, "dont-ask-model", std::string(kDefaultMessage)},
  };
  for (const Case& c : cases) {
    PinnedFake fake(c.model_env);
    ASSERT_TRUE(fake.runtime) << c.name;
    auto stream = fake.runtime->notice_stream();
    auto thread = fake.pool.run(fake.runtime->thread_start());
    ASSERT_TRUE(thread.has_value()) << c.name;
    auto turn = fake.pool.run(fake.runtime->turn_start(*thread, c.input, {}, std::nullopt,
                                                       adapter::HostSandboxMode::Default));
    ASSERT_TRUE(turn.has_value()) << c.name;
    const adapter::RuntimeScope scope{*thread, *turn};
    const std::vector<RuntimeNotice> want = {
        RuntimeNotice{RuntimeNotice::TurnStarted{*thread, *turn}},
        RuntimeNotice{RuntimeNotice::MessageDelta{c.message, scope}},
        RuntimeNotice{RuntimeNotice::MessageCompleted{c.message, scope}},
        RuntimeNotice{RuntimeNotice::TurnCompleted{*turn, "completed"}},
    };
    EXPECT_EQ(fake.until_turn_ends(stream), want) << c.name;
  }
  // The chat server was asked with the configured model and the turn's input.
  const auto bodies = chat.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "mirkel-test");
  EXPECT_EQ(bodies[0]["messages"].back(), (json{{"content", "ask-model\nwhat is up"}, {"role", "user"}}));
}

TEST(PinnedFakeRuntime, HeldTurnEndsOnInterruptAndResumeKeepsTheThread) {
  PinnedFake fake(Env{{"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}});
  ASSERT_TRUE(fake.runtime);
  auto stream = fake.runtime->notice_stream();
  auto thread = fake.pool.run(fake.runtime->thread_start());
  ASSERT_TRUE(thread.has_value());
  auto resumed = fake.pool.run(fake.runtime->thread_resume_for_task_with_subagents(
      *thread, std::nullopt, adapter::HostSandboxMode::Default, std::nullopt, {}));
  EXPECT_TRUE(resumed.has_value());

  auto turn = fake.pool.run(
      fake.runtime->turn_start(*thread, "hold", {}, std::nullopt, adapter::HostSandboxMode::Default));
  ASSERT_TRUE(turn.has_value());
  auto started = fake.pool.run(stream.next());
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (RuntimeNotice{RuntimeNotice::TurnStarted{*thread, *turn}}));
  EXPECT_TRUE(fake.pool.run(fake.runtime->turn_interrupt(*thread, *turn)).has_value());
  EXPECT_EQ(fake.until_turn_ends(stream),
            (std::vector<RuntimeNotice>{RuntimeNotice{RuntimeNotice::TurnCompleted{*turn, "cancelled"}}}));
}

// The runtime refuses an approval policy it does not know; each of the modes
// that send one opens and resumes its thread.
TEST(PinnedFakeRuntime, EveryModeWithAnApprovalPolicyOpensItsThread) {
  PinnedFake fake(Env{{"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}});
  ASSERT_TRUE(fake.runtime);
  for (auto mode : {adapter::HostSandboxMode::Default, adapter::HostSandboxMode::Edit,
                    adapter::HostSandboxMode::DangerFullAccess}) {
    auto thread = fake.pool.run(fake.runtime->thread_start_for_task(std::nullopt, mode, std::nullopt));
    ASSERT_TRUE(thread.has_value()) << static_cast<int>(mode);
    auto resumed = fake.pool.run(
        fake.runtime->thread_resume_for_task_with_subagents(*thread, std::nullopt, mode, std::nullopt, {}));
    EXPECT_TRUE(resumed.has_value()) << static_cast<int>(mode);
  }
}

TEST(PinnedFakeRuntime, ExitsAtOnceWithoutItsConfiguration) {
  TempDir dir;
  const fs::path home = dir.path / "home";
  fs::create_directories(home);
  fake_runtime::IoPool pool;
  auto started = start(pool, adapter::spawn_with_args(pool.io, FAKE_PINNED_RUNTIME, adapter::pinned_stdio_args(),
                                                      std::nullopt, home, home, true));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), adapter::AdapterError::Closed);
}

// ------------------------------------------------- through the test host

json next(FramedClient& c) {
  auto body = c.read_frame();
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

std::string hello(std::string_view id, std::string_view session_id) {
  return command_body(
      "client.hello", id,
      R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})",
      session_id);
}

std::vector<std::uint32_t> children_of(const HostProcess& host) {
  return process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
}

// The hello, then host.hello, session.ready and runtime.status; the status.
json handshake(FramedClient& c, std::string_view session_id) {
  EXPECT_TRUE(c.send_frame(hello("h", session_id)));
  const json r = next(c);
  EXPECT_EQ(r["payload"]["sessionId"], session_id) << r.dump();
  const json hh = next(c);
  EXPECT_EQ(hh["payload"]["runtimeVersion"], "codex-app-server-0.152.1");
  EXPECT_EQ(next(c)["type"], "session.ready");
  const json status = next(c);
  EXPECT_EQ(status["type"], "runtime.status");
  return status["payload"];
}

// The response to one command; events before it are dropped.
json call(FramedClient& c, std::string_view type, const json& payload, std::string_view sid) {
  static int counter = 0;
  const std::string id = "m" + std::to_string(++counter);
  EXPECT_TRUE(c.send_frame(command_body(type, id, payload.dump(), sid)));
  for (int i = 0; i < 50; ++i) {
    json r = next(c);
    if (r.is_null() || (r["kind"] == "response" && r["correlationId"] == id)) return r;
  }
  return json();
}

// A new thread and one turn of `input` in it: the turn's message texts, and
// the type of the frame that ended it.
struct TurnResult {
  std::vector<std::string> messages;
  std::string ended_by;
};

TurnResult run_turn(FramedClient& c, std::string_view sid, std::string_view input) {
  const json thread = call(c, "thread.create", json::object(), sid);
  EXPECT_EQ(thread["type"], "thread.create") << thread.dump();
  const std::string tid = thread["payload"].value("threadId", "");
  const json turn = call(c, "turn.create", {{"threadId", tid}, {"input", input}}, sid);
  EXPECT_EQ(turn["type"], "turn.create") << turn.dump();
  const std::string turn_id = turn["payload"].value("turnId", "");
  TurnResult out;
  for (int i = 0; i < 50 && out.ended_by.empty(); ++i) {
    const json e = next(c);
    if (e.is_null()) break;
    const std::string type = e.value("type", "");
    if (type == "message.completed") {
      EXPECT_EQ(e["turnId"], turn_id);
      out.messages.push_back(e["payload"].value("text", ""));
    }
    if (type == "turn.completed" || type == "turn.failed") out.ended_by = type;
  }
  return out;
}

// The soft and hard open-file limits of process `pid`; none when unreadable.
std::optional<std::pair<std::string, std::string>> open_file_limits(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/limits");
  const std::size_t at = text.find("Max open files");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(text.substr(at + 14, text.find('\n', at) - at - 14));
  std::string soft, hard;
  if (!(line >> soft >> hard)) return std::nullopt;
  return std::pair{soft, hard};
}

// Started with a soft open-file limit of 1,024 under a hard one of 20,000,
// the host raises its own to the hard one and gives its runtime, the pinned
// one or the built-in one, the soft limit it found.
TEST(PinnedHost, TheRuntimeGetsTheOpenFileLimitTheHostFound) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const bool may_raise = ::geteuid() == 0;
  if (!may_raise && saved.rlim_max < 20'000) GTEST_SKIP() << "needs a hard open-file limit of 20,000";
  // Only root can raise a hard limit again: anyone else keeps its own.
  const rlimit started{1024, may_raise ? 20'000 : saved.rlim_max};
  const std::string hard = std::to_string(started.rlim_max);
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned runtime" : "built-in runtime");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
    HostProcess started_host = pinned ? pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"}) : HostProcess();
    HostProcess* host = &started_host;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(host->ready());
    test_support::ZarkSession s(host->socket());
    ASSERT_FALSE(s.sid().empty());
    const auto runtimes = children_of(*host);
    ASSERT_EQ(runtimes.size(), 1u);
    EXPECT_EQ(open_file_limits(host->pid()), std::pair(hard, hard));
    EXPECT_EQ(open_file_limits(static_cast<pid_t>(runtimes[0])), std::pair(std::string("1024"), hard));
    // And the runtime runs its own program, not the host's.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(runtimes[0]) + "/exe", ec);
    EXPECT_EQ(exe, fs::canonical(pinned ? FAKE_PINNED_RUNTIME : MIRKEL_HOST_EXE)) << exe;
  }
}

// The folder that holds the pinned runtime is swapped by rename, every few
// milliseconds, for a folder whose file of the same name is another
// program, a script that notes that it ran. Every start runs the verified
// runtime or nothing; the other program never runs. With no open-file limit
// to give back, and with one (the host's image then lowers it first).
// Starts go on until both roads were taken, a start that ran the runtime
// and one that was refused: a loaded machine once refused a whole round of
// starts, so after a round without a verified start the swaps' pause doubles
// and another round runs. What refused them is kept for a failure's message.
TEST(PinnedHost, AFolderSwappedUnderTheRuntimeNeverStartsAnotherProgram) {
  constexpr int kStarts = 100;
  constexpr int kMaxRounds = 8;  // the pause grows from 2 ms to 256 ms
  TempDir dir;
  const fs::path here = dir.path / "here", away = dir.path / "away", ran = dir.path / "other-ran";
  fs::create_directories(here);
  fs::create_directories(away);
  fs::copy_file(FAKE_PINNED_RUNTIME, here / "codex-app-server");
  {
    std::ofstream script(away / "codex-app-server");
    script << "#!/bin/sh\necho $$ >> '" << ran.string() << "'\n";
  }
  fs::permissions(away / "codex-app-server", fs::perms::owner_all);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 64u);
  for (const bool give_back : {false, true}) {
    SCOPED_TRACE(give_back ? "a limit to give back" : "no limit to give back");
    const rlimit started{give_back ? std::min<rlim_t>(1024, saved.rlim_max - 1) : saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
    HostProcess host({"MIRKEL_CODEX_APP_SERVER=" + (here / "codex-app-server").string(), "MIRKEL_FORCE_LOCAL_PREVIEW=1"},
                     {}, {}, /*force_mock=*/false, /*cloud=*/false, MIRKEL_FAKE_PIN_HOST_EXE);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(host.ready());
    fs::remove(ran);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::atomic<int> pause_ms{2};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, here.c_str(), AT_FDCWD, away.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms.load()));
      }
    });
    int verified = 0, refused = 0;
    std::map<std::string, int> refusals;  // by code, for the failure's message
    for (int round = 0; round < kMaxRounds && (verified == 0 || refused == 0); ++round) {
      if (round > 0 && verified == 0) pause_ms = pause_ms.load() * 2;
      for (int i = 0; i < kStarts; ++i) {
        FramedClient c(host.socket());
        ASSERT_TRUE(c.send_frame(hello("h", "swap-" + std::to_string(round) + "-" + std::to_string(i))));
        json r = next(c);
        if (r["type"] == "client.hello" && r["kind"] == "response") {
          ++verified;
        } else {
          ++refused;
          const json& payload = r["payload"];
          ++refusals[payload.is_object() ? payload.value("code", "no code") : r.dump().substr(0, 200)];
        }
      }
    }
    stop = true;
    swapper.join();
    // Starts found the runtime in place, and others found the script there.
    std::string refused_as;
    for (const auto& [code, count] : refusals) refused_as += " " + code + " x" + std::to_string(count);
    EXPECT_GT(verified, 0) << "pause " << pause_ms.load() << " ms, " << swaps.load() << " swaps, refused:" << refused_as;
    EXPECT_GT(refused, 0) << swaps.load() << " swaps";
    EXPECT_EQ(read_file(ran), "") << "the other program ran";
    EXPECT_EQ(host.stop().exit_code, 0);
  }
}

TEST(PinnedHost, PreviewModelAndTheEndpointEndsWithTheSession) {
  HostProcess host = pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"});
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  EXPECT_EQ(handshake(c, "preview-session"), json::parse(R"({"status":"ready","modelKind":"preview"})"));

  // The one child is the fake itself, in the session's own home.
  const auto children = children_of(host);
  ASSERT_EQ(children.size(), 1u);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(children[0]) + "/exe", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(fs::equivalent(exe, FAKE_PINNED_RUNTIME, ec)) << exe;
  const fs::path home = host.data_dir() / "runtime" / "codex-home" / "preview-session";
  const std::uint16_t port = endpoint_port(home);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(loopback_accepts(port));

  const TurnResult turn = run_turn(c, "preview-session", "please ask-model");
  EXPECT_EQ(turn.messages, std::vector<std::string>{"local-ok"});
  EXPECT_EQ(turn.ended_by, "turn.completed");

  ASSERT_TRUE(c.send_frame(command_body("session.close", "close", "null", "preview-session")));
  EXPECT_EQ(next(c)["payload"], json::parse(R"({"closed":true})"));
  EXPECT_TRUE(wait_until([&] { return children_of(host).empty(); }));
  EXPECT_TRUE(wait_until([&] { return !loopback_accepts(port); }));
}

TEST(PinnedHost, LocalChatServerIsTheModel) {
  ChatServer chat;
  HostProcess host = pinned_host({"MIRKEL_LOCAL_CHAT_URL=" + chat.url()});
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  EXPECT_EQ(handshake(c, "chat-session"),
            json::parse(R"({"status":"ready","modelKind":"test","modelId":"mirkel-test"})"));
  EXPECT_EQ(children_of(host).size(), 1u);

  const TurnResult turn = run_turn(c, "chat-session", "ask-model about the weather");
  EXPECT_EQ(turn.messages, std::vector<std::string>{std::string(kChatAnswer)});
  EXPECT_EQ(turn.ended_by, "turn.completed");
  const auto bodies = chat.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "mirkel-test");
  EXPECT_EQ(bodies[0]["messages"].back()["content"], "ask-model about the weather");
}

// ------------------------------------------- the host's own MCP servers

constexpr std::string_view kCloudSid = "0191e4a2-7c3b-7d2e-9f10-0000000000d7";
const std::string kTaskToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";

// A cloud test host with the fake as its pinned runtime and the host's own
// executable as the subagent and output servers. The servers reach the
// host's control socket through `control`, a link that the test makes once
// the host's data directory exists. The desktop that starts the host names
// the saved subagents that its control socket lets through.
HostProcess cloud_pinned_host(const fs::path& control) {
  const std::string broker = "[9,\"" + std::string(64, 'b') + "\",\"broker-model\"]";
  const json subagent_args = {"--subagent-mcp", "--control-sock", control.string()};
  const json output_args = {"--output-mcp", "--control-sock", control.string()};
  return HostProcess({std::string("MIRKEL_CODEX_APP_SERVER=") + FAKE_PINNED_RUNTIME,
                      std::string("MIRKEL_SUBAGENT_MCP_COMMAND=") + MIRKEL_FAKE_PIN_HOST_EXE,
                      "MIRKEL_SUBAGENT_MCP_ARGS=" + subagent_args.dump(),
                      std::string("MIRKEL_OUTPUT_MCP_COMMAND=") + MIRKEL_FAKE_PIN_HOST_EXE,
                      "MIRKEL_OUTPUT_MCP_ARGS=" + output_args.dump(),
                      R"(MIRKEL_SUBAGENT_PROFILES=[{"name":"writer","role":"You write."}])"},
                     {}, {}, /*force_mock=*/false, /*cloud=*/true, MIRKEL_FAKE_PIN_HOST_EXE, broker);
}

// A command with envelope extras; its response, earlier events dropped.
json call_with(FramedClient& c, std::string_view type, const json& payload, std::string_view extra) {
  static int counter = 0;
  const std::string id = "cm" + std::to_string(++counter);
  EXPECT_TRUE(c.send_frame(command_body(type, id, payload.dump(), kCloudSid, extra)));
  for (int i = 0; i < 50; ++i) {
    json r = next(c);
    if (r.is_null() || (r["kind"] == "response" && r["correlationId"] == id)) return r;
  }
  return json();
}

// A new thread and one turn in it: the turn's frames up to its end (a
// subagent's child runs within it, so the wait is longer than one frame's).
struct CloudTurn {
  std::string thread_id, turn_id;
  std::vector<json> frames;
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json& f : frames) out.push_back(f.value("type", ""));
    return out;
  }
  json last(std::string_view type) const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if ((*it)["type"] == type) return *it;
    return json();
  }
};

CloudTurn run_cloud_turn(FramedClient& c, json turn) {
  CloudTurn out;
  out.thread_id = call_with(c, "thread.create", json::object(), "")["payload"].value("threadId", "");
  turn["threadId"] = out.thread_id;
  const json created = call_with(c, "turn.create", turn, "");
  EXPECT_EQ(created["type"], "turn.create") << created.dump();
  out.turn_id = created["payload"].value("turnId", "");
  for (int i = 0; i < 100; ++i) {
    auto body = c.read_frame(60s);
    if (!body) break;
    out.frames.push_back(json::parse(*body));
    const std::string type = out.frames.back().value("type", "");
    if (type == "turn.completed" || type == "turn.failed") break;
  }
  return out;
}

// The runtime starts the host's own servers as it starts any stdio MCP
// server: the entry's command and arguments, and nothing in the environment
// but the entry's "env". In Default mode it asks before every tool call.
TEST(PinnedCloudHost, DefaultModeTurnStartsASubagentAndPublishesAnOutput) {
  TempDir links, work;
  const fs::path control = links.path / "ctl.sock";
  HostProcess host = cloud_pinned_host(control);
  ASSERT_TRUE(host.ready());
  fs::create_symlink(host.data_dir() / "browser-ctl.sock", control);
  FramedClient c(host.socket());
  handshake(c, kCloudSid);

  const CloudTurn sub =
      run_cloud_turn(c, {{"input", "use-subagent @writer"},
                         {"savedSubagents", json::array({{{"name", "writer"}, {"role", "You write."}}})}});
  const auto types = sub.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "approval.requested"), 0) << json(types).dump();
  const json started = sub.last("subagent.started");
  ASSERT_FALSE(started.is_null()) << (sub.frames.empty() ? std::string() : sub.frames.back().dump());
  EXPECT_EQ(started["turnId"], sub.turn_id);
  EXPECT_EQ(started["payload"]["agentName"], "writer");
  ASSERT_EQ(sub.last("turn.completed")["payload"]["outcome"], "completed") << sub.frames.back().dump();
  // The tool's text, as the model got it: the child's answer.
  const json tool = json::parse(sub.last("message.completed")["payload"].value("text", ""), nullptr, false);
  EXPECT_EQ(tool["ok"], true) << tool.dump();
  EXPECT_EQ(tool["result"]["childId"], started["payload"]["childId"]) << tool.dump();
  EXPECT_EQ(tool["result"]["status"], "completed") << tool.dump();
  EXPECT_EQ(tool["result"]["text"], "done") << tool.dump();

  const fs::path folder = fs::canonical(work.path);
  { std::ofstream(folder / "report.pdf", std::ios::binary) << kPdf; }
  const CloudTurn out = run_cloud_turn(c, {{"input", "publish-output report.pdf"},
                                           {"workType", "do"},
                                           {"cwd", folder.string()},
                                           {"browserTaskToken", kTaskToken}});
  const auto out_types = out.types();
  EXPECT_EQ(std::count(out_types.begin(), out_types.end(), "approval.requested"), 0) << json(out_types).dump();
  ASSERT_EQ(out.last("turn.completed")["payload"]["outcome"], "completed") << out.frames.back().dump();
  const json receipt = json::parse(out.last("message.completed")["payload"].value("text", ""), nullptr, false);
  EXPECT_EQ(receipt["ok"], true) << receipt.dump();
  EXPECT_EQ(receipt["relativePath"], "report.pdf") << receipt.dump();
  EXPECT_EQ(receipt["sizeBytes"], kPdf.size()) << receipt.dump();
  const std::string scope = R"(,"threadId":")" + out.thread_id + "\"";
  const json listed = call_with(c, "output.list", {{"threadId", out.thread_id}}, scope);
  ASSERT_EQ(listed["payload"]["outputs"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["payload"]["outputs"][0]["outputId"], receipt["outputId"]);
  EXPECT_EQ(listed["payload"]["outputs"][0]["turnId"], out.turn_id);
}

TEST(PinnedHost, CloudDesktopWithoutBrokerStartsNoRuntime) {
  // "yes" counts for the model choice, while the host itself stays a local one.
  HostProcess host = pinned_host({"MIRKEL_DESKTOP_CLOUD=yes"});
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  ASSERT_TRUE(c.send_frame(hello("h", "cloud-session")));
  const json r = next(c);
  EXPECT_EQ(r["payload"]["code"], "runtime.start_failed");
  EXPECT_EQ(r["payload"]["safeMessage"], "isolated runtime failed to start");

  const fs::path home = host.data_dir() / "runtime" / "codex-home" / "cloud-session";
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_TRUE(fs::is_directory(host.data_dir() / "runtime" / "workspace" / "cloud-session"));
  EXPECT_FALSE(fs::exists(home / "config.toml"));
  EXPECT_TRUE(children_of(host).empty());
  ASSERT_TRUE(c.send_frame(command_body("health.check", "hc", "{}")));
  EXPECT_EQ(next(c)["payload"]["handshakeComplete"], false);
}

}  // namespace
