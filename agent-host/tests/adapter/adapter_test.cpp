/*
 * Tests the adapter's pure helpers (error words, building JSON-RPC objects, reading ids and
 * incoming lines) and then its transport against a child process started from the
 * ADAPTER_TEST_PEER program. IoPool runs one io_context on four threads. Peer spawns the child
 * with piped standard streams and hands those pipes to AppServerAdapter::attach. TempDir holds the
 * script the child replays and the log of every line it receives, which tests compare afterwards.
 * Each test declares the pool, then the peer, then the adapter, so they are destroyed adapter
 * first: the child sees its input end and exits, and only then does IoPool check that no work is
 * left.
 */
#include "adapter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace json = zark::json;
using adapter::AdapterError;
using adapter::AdapterResult;
using adapter::AppServerAdapter;
using adapter::Awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

// Records a test failure naming the text if it does not parse, and returns a default Value so the
// test can go on.
json::Value value_of(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::to_value(*doc) : json::Value();
}

// The text of a message delta; the test peer reports its own events that way.
std::string delta_text(const std::optional<adapter::RuntimeNotice>& n) {
  // An empty optional or any other kind of notice gives "<not a delta>", so a failed comparison
  // still prints something readable.
  const auto* delta = n ? n->get<adapter::RuntimeNotice::MessageDelta>() : nullptr;
  return delta ? delta->text : std::string("<not a delta>");
}

// ------------------------------------------------------------------ helpers

TEST(AdapterHelpers, ErrorWords) {
  // Every error kind is paired with the word error_word must give for it.
  const std::pair<AdapterError, std::string_view> cases[] = {
      {AdapterError::Spawn, "spawn"},       {AdapterError::Integrity, "integrity"},
      {AdapterError::Protocol, "protocol"}, {AdapterError::Closed, "closed"},
      {AdapterError::Timeout, "timeout"},
  };
  for (const auto& [e, word] : cases) EXPECT_EQ(adapter::error_word(e), word);
  // Pins the numeric value of the last enumerator, so inserting or reordering kinds shows up here.
  EXPECT_EQ(static_cast<int>(AdapterError::Timeout), 4);
}

// rpc_object output has its members sorted by bytes at every depth: "a" comes before "b" in
// params, and "y" before "z" inside it.
TEST(AdapterHelpers, RpcObjectMembersInByteOrder) {
  const json::Value params = value_of(R"({"b":1,"a":{"z":true,"y":null}})");
  struct Case {
    bool omit;
    std::optional<json::Value> id;
    std::optional<std::string_view> method;
    std::optional<json::Value> params, result;
    std::string_view text;
  };
  // The first field is the omit flag; when it is false, "jsonrpc":"2.0" appears in byte order
  // between "id" and "method". An absent id or method leaves that member out entirely.
  const Case cases[] = {
      {true, json::Value(7u), "turn/start", params, std::nullopt,
       R"({"id":7,"method":"turn/start","params":{"a":{"y":null,"z":true},"b":1}})"},
      {false, json::Value(7u), "turn/start", params, std::nullopt,
       R"({"id":7,"jsonrpc":"2.0","method":"turn/start","params":{"a":{"y":null,"z":true},"b":1}})"},
      {true, std::nullopt, "initialized", json::Value::object(), std::nullopt, R"({"method":"initialized","params":{}})"},
      {false, std::nullopt, "initialized", json::Value::object(), std::nullopt,
       R"({"jsonrpc":"2.0","method":"initialized","params":{}})"},
      {true, json::Value("srv-1"), std::nullopt, std::nullopt, value_of(R"({"decision":"accept"})"),
       R"({"id":"srv-1","result":{"decision":"accept"}})"},
  };
  for (const auto& c : cases) {
    auto text = json::to_text(adapter::rpc_object(c.omit, c.id, c.method, c.params, c.result));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

// json_id gives the text of an integer or string id; id_as_u64 gives a counter only for a
// non-negative integer up to UINT64_MAX, or for a string of an optional '+' and then digits. So
// "007" gives 7, while "7.0", a negative value, or one past UINT64_MAX gives no counter. A float
// or a non-id type gives no text either.
TEST(AdapterHelpers, IdTextAndCounterValue) {
  struct Case {
    std::string_view id;
    std::optional<std::string> text;
    std::optional<std::uint64_t> counter;
  };
  const Case cases[] = {
      {"7", "7", 7},
      {"0", "0", 0},
      {"18446744073709551615", "18446744073709551615", UINT64_MAX},
      {"-7", "-7", std::nullopt},
      {"-9223372036854775808", "-9223372036854775808", std::nullopt},
      {"7.0", std::nullopt, std::nullopt},
      {"7.5", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {R"("7")", "7", 7},
      {R"("+7")", "+7", 7},
      {R"("007")", "007", 7},
      {R"("18446744073709551615")", "18446744073709551615", UINT64_MAX},
      {R"("18446744073709551616")", "18446744073709551616", std::nullopt},
      {R"("7.0")", "7.0", std::nullopt},
      {R"("-7")", "-7", std::nullopt},
      {R"("+")", "+", std::nullopt},
      {R"("++7")", "++7", std::nullopt},
      {R"("")", "", std::nullopt},
      {R"(" 7")", " 7", std::nullopt},
      {R"("7 ")", "7 ", std::nullopt},
      {R"("abc")", "abc", std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[7]", std::nullopt, std::nullopt},
      {R"({"id":7})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json::Value v = value_of(c.id);
    EXPECT_EQ(adapter::json_id(v), c.text) << c.id;
    EXPECT_EQ(adapter::id_as_u64(v), c.counter) << c.id;
  }
  // Integers built in memory are signed; non-negative ones still count.
  EXPECT_EQ(adapter::id_as_u64(json::Value(std::int64_t{5})), 5u);
  EXPECT_EQ(adapter::json_id(json::Value(std::int64_t{-5})), "-5");

  // A null id counts the same as no id, while 0 and strings are kept as they are.
  EXPECT_EQ(adapter::normalize_rpc_id(std::nullopt), std::nullopt);
  EXPECT_EQ(adapter::normalize_rpc_id(json::Value(nullptr)), std::nullopt);
  EXPECT_EQ(adapter::normalize_rpc_id(json::Value(0u)), json::Value(0u));
  EXPECT_EQ(adapter::normalize_rpc_id(json::Value("x")), json::Value("x"));
}

// The object form keeps id, params, result and error as the exact source text, spacing included,
// and treats null as absent. Repeated unknown keys such as "extra" are allowed.
TEST(AdapterHelpers, ReadIncoming) {
  // Members present, spans exact, null counted as absent, others ignored.
  auto in = adapter::read_incoming(
      R"({"jsonrpc":"2.0","id":3,"extra":1,"extra":2,"params":null,"result":{ "a" : [1, 2] },"error":null})");
  ASSERT_TRUE(in.has_value()) << in.error().description;
  EXPECT_EQ(in->jsonrpc, "2.0");
  ASSERT_TRUE(in->id);
  EXPECT_EQ(in->id, "3");
  EXPECT_FALSE(in->method);
  EXPECT_FALSE(in->params);
  EXPECT_EQ(in->result, R"({ "a" : [1, 2] })");
  EXPECT_FALSE(in->error);

  // The array form must have exactly six elements, read in the order jsonrpc, id, method, params,
  // result, error. A string id keeps its quotes in the text.
  auto positional = adapter::read_incoming(R"([null,"x","item/started",{"k":1},null,"e"])");
  ASSERT_TRUE(positional.has_value()) << positional.error().description;
  EXPECT_FALSE(positional->jsonrpc);
  ASSERT_TRUE(positional->id);
  EXPECT_EQ(positional->id, R"("x")");
  EXPECT_EQ(positional->method, "item/started");
  EXPECT_EQ(positional->params, R"({"k":1})");
  EXPECT_FALSE(positional->result);
  EXPECT_EQ(positional->error, R"("e")");

  auto nulls = adapter::read_incoming(R"({"id":null,"method":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->id);
  EXPECT_FALSE(nulls->method);

  // Each refused line is paired with a fragment that must appear in the failure description.
  struct Refused {
    std::string_view line;
    std::string_view description;  // a part of the failure description
  };
  // Repeated known members, wrong member types, trailing text, non-object scalars, arrays of five
  // or seven elements, and truncated input are all refused.
  const Refused refused[] = {
      {R"({"method":"a","method":"b"})", "duplicate field `method`"},
      {R"({"id":1,"result":2,"id":1})", "duplicate field `id`"},
      {R"({"method":5})", "invalid type: integer, expected a string"},
      {R"({"jsonrpc":2})", "invalid type: integer, expected a string"},
      {R"({"id":1} x)", "trailing characters"},
      {R"("text")", "expected struct Incoming"},
      {"7", "expected struct Incoming"},
      {R"([null,1,"m",null,null])", "expected struct Incoming with 6 elements"},
      {R"([null,1,"m",null,null,null,null])", "expected struct Incoming with 6 elements"},
      {R"([null,1,2,null,null,null])", "invalid type: integer, expected a string"},
      {"{", "EOF while parsing"},
  };
  // The check is a substring search, so the full descriptions can carry more context without
  // breaking these cases.
  for (const auto& r : refused) {
    auto got = adapter::read_incoming(r.line);
    ASSERT_FALSE(got.has_value()) << r.line;
    EXPECT_NE(got.error().description.find(r.description), std::string::npos)
        << r.line << ": " << got.error().description;
  }
}

// ---------------------------------------------------------------- harness

// A thread pool running one io_context, like the host's.
class IoPool {
 public:
  // The work guard keeps run() from returning while there are no handlers. With four threads,
  // adapter handlers really do run concurrently. Ignoring SIGPIPE makes a write to a closed pipe
  // fail with an error instead of ending the test process.
  IoPool() : guard_(asio::make_work_guard(io)) {
    ::signal(SIGPIPE, SIG_IGN);  // as in the host
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // Releasing the guard lets run() return only once no work is queued. Waiting up to five seconds
  // for that checks that the adapter, already destroyed by now, left no tasks behind; stop() and
  // join() then end the threads either way.
  ~IoPool() {
    guard_.reset();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!io.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(io.stopped()) << "tasks still running after the adapter was released";
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs a coroutine on the pool and blocks the test thread for its result; get() rethrows any
  // exception from the coroutine. On timeout it aborts the whole process instead of hanging the
  // test run.
  template <class T>
  T run(Awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "adapter test timed out\n");
      std::abort();
    }
    return done.get();
  }

  // Public so that tests can co_spawn onto it and pass it to attach.
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class TempDir {
 public:
  // The name combines the pid with a process-wide counter, so concurrent test processes and
  // several TempDirs in one test get separate directories.
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("adapter-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Splits on '\n' only: a trailing '\r' stays in the line, and a last line without a line feed is
// still returned.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls every 2 ms for up to 10 s and returns true as soon as the file has at least count lines.
bool wait_for_lines(const std::string& path, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (read_lines(path).size() >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The scripted runtime child, started with piped standard streams. Stopped
// by its pid and reaped.
class Peer {
 public:
  // All three pipes are created with O_CLOEXEC, so only the dup2'd copies on descriptors 0, 1 and
  // 2 reach the child. When asked, the stderr pipe is resized; fcntl returns the size actually
  // set, or -1, which the test checks.
  explicit Peer(const std::vector<std::string>& args, int stderr_pipe_size = 0) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    if (stderr_pipe_size > 0) stderr_pipe_size_ = ::fcntl(err[0], F_SETPIPE_SZ, stderr_pipe_size);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The argument list is the peer program's path followed by args, and the child gets an empty
    // environment. If spawning fails, pid_ becomes -1 and the EXPECT below records it.
    std::vector<std::string> argv_text{ADAPTER_TEST_PEER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, ADAPTER_TEST_PEER, &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
    // Closing the child's ends in this process means each side sees end-of-file once the other
    // closes its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Order is stdin write end, stdout read end, stderr read end, as the adapter's ChildPipes
    // expects.
    pipes_ = {in[1], out[0], err[0]};
    EXPECT_GT(pid_, 0);
  }
  // Kills and reaps the child if it is still running, then closes any pipe ends that were never
  // handed to an adapter.
  ~Peer() {
    kill();
    for (int fd : {pipes_.stdin_fd, pipes_.stdout_fd, pipes_.stderr_fd})
      if (fd >= 0) ::close(fd);
  }

  // Hands the pipes over and leaves a default ChildPipes in their place, so ownership passes to
  // whoever receives them.
  adapter::ChildPipes take_pipes() { return std::exchange(pipes_, adapter::ChildPipes{}); }
  int stderr_pipe_size() const { return stderr_pipe_size_; }

  // SIGKILL followed by a blocking waitpid reaps the child. Setting pid_ to -1 makes repeated
  // calls, and the destructor's call, do nothing.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Waits for the peer to end on its own (it does at the end of its input).
  bool wait_exit() {
    // Polls waitpid with WNOHANG every millisecond for up to ten seconds. It also returns true if
    // the child was already reaped, for example by kill().
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
  adapter::ChildPipes pipes_;
  int stderr_pipe_size_ = 0;
};

// The options are brace-initialised: the omit flag, then the callback that may answer server
// requests itself, with the remaining fields left default. A failed attach aborts, since every
// later step needs the adapter.
AppServerAdapter attach(IoPool& pool, Peer& peer, bool omit_jsonrpc = true,
                        std::function<std::optional<adapter::SelfReply>(const adapter::ServerRequest&)> answer = {}) {
  auto attached = AppServerAdapter::attach(pool.io, peer.take_pipes(), {omit_jsonrpc, std::move(answer), {}, {}, {}});
  if (!attached) std::abort();
  return std::move(*attached);
}

// Each entry becomes "id<TAB>line\n"; for example {{7, "x"}} gives "7\tx\n". The peer sends the
// line in answer to the request with that id, and the tests use 0 for lines the peer sends without
// being asked.
std::string script_of(const std::vector<std::pair<int, std::string>>& entries) {
  std::string text;
  for (const auto& [id, line] : entries) text += std::to_string(id) + "\t" + line + "\n";
  return text;
}

// --------------------------------------------------------------- transport

TEST(AdapterTransport, AttachNeedsInputAndOutput) {
  // Stdout is given as -1, so attach must refuse with Spawn.
  IoPool pool;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Even a refused attach takes ownership of the descriptors it was given and closes them, which
  // the two fcntl checks confirm.
  auto attached = AppServerAdapter::attach(pool.io, {fds[1], -1, fds[0]}, {});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), AdapterError::Spawn);
  // Both descriptors were taken over and closed.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

TEST(AdapterTransport, RequestsAndNotificationsInBothDialects) {
  struct Case {
    bool omit_jsonrpc;
    std::vector<std::string> lines;
  };
  // The logged initialize params have "capabilities" before "clientInfo", although the call passes
  // them the other way round, because the written object is sorted.
  const Case cases[] = {
      {true,
       {R"({"id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"n"}}})",
        R"({"method":"initialized","params":{}})"}},
      {false,
       {R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"n"}}})",
        R"({"jsonrpc":"2.0","method":"initialized","params":{}})"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The scripted answer to id 1 has spaces inside its result, to show that the call returns the
    // member's text untouched.
    write_file(dir.file("script"), script_of({{1, R"({"id":1,"result":{ "a" : [1, 2] } })"}}));
    IoPool pool;
    Peer peer({"--log", dir.file("log"), "--script", dir.file("script")});
    std::optional<AppServerAdapter> a = attach(pool, peer, c.omit_jsonrpc);
    struct Out {
      AdapterResult<std::string> result;
      AdapterResult<void> notified, unserialisable;
      bool closed;
    };
    Out out = pool.run([&]() -> Awaitable<Out> {
      auto result = co_await a->call("initialize", value_of(R"({"clientInfo":{"name":"n"},"capabilities":{}})"));
      auto notified = co_await a->notify("initialized", json::Value::object());
      // The string cannot be serialised, so write_json fails with Protocol; the check below shows
      // that this does not close the transport.
      auto unserialisable = co_await a->write_json(json::Value(std::string("\xff")));
      co_return Out{result, notified, unserialisable, a->is_closed()};
    }());
    ASSERT_TRUE(out.result.has_value());
    // The result is the exact text of the member, spacing included.
    EXPECT_EQ(*out.result, R"({ "a" : [1, 2] })");
    EXPECT_TRUE(out.notified.has_value());
    ASSERT_FALSE(out.unserialisable.has_value());
    EXPECT_EQ(out.unserialisable.error(), AdapterError::Protocol);
    EXPECT_FALSE(out.closed);
    // Destroying the adapter closes the child's input, so the child exits and its log is complete
    // before it is read.
    a.reset();
    ASSERT_TRUE(peer.wait_exit());
    EXPECT_EQ(read_lines(dir.file("log")), c.lines);
  }
}

// The six warm-up calls take ids 1 to 6, so the target call is id 7. The scripted line is sent
// first, then a fallback answer of "late". A line that matches id 7 answers the call; a line that
// does not is dropped, and the fallback answers instead.
TEST(AdapterTransport, ResponsesMatchOnlyCounterValues) {
  struct Case {
    std::string line;  // the runtime's answer to call 7, before a plain one
    std::optional<std::string> result;
    AdapterError error = AdapterError::Protocol;
  };
  const std::string late = R"("late")";
  // Spacing, a trailing '\r' and the array form still match, and "+7" and "007" match because
  // their counter value is 7. A line that is not a counter, carries a method, repeats id, has no
  // id, or is blank falls through to "late". A null or missing result, or any error member, fails
  // the call with Protocol, while "error":null counts as absent.
  const Case cases[] = {
      {R"({"id":"7","result":"hit"})", R"("hit")"},
      {R"({"id":"+7","result":"hit"})", R"("hit")"},
      {R"({"id":"007","result":"hit"})", R"("hit")"},
      {R"({"id":7,"result":"hit"})" "\r", R"("hit")"},
      {R"(  {"id":7,"result":"hit"}   )", R"("hit")"},
      {R"(["2.0",7,null,null,"hit",null])", R"("hit")"},
      {R"({"id":7,"result":{ "k" : [ 1 ,2 ] }})", R"({ "k" : [ 1 ,2 ] })"},
      {R"({"id":7,"result":1,"error":null})", "1"},
      {R"({"id":"7.0","result":"hit"})", late},
      {R"({"id":-7,"result":"hit"})", late},
      {R"({"id":7.5,"result":"hit"})", late},
      {R"({"id":"-7","result":"hit"})", late},
      {R"({"id":7,"method":"item/started","result":"hit"})", late},
      {R"({"id":7,"result":"hit","id":7})", late},
      {R"({"result":"hit"})", late},
      {"   ", late},
      {R"({"id":7,"result":null})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"id":7,"error":{"code":-32600}})", std::nullopt},
      {R"({"id":7,"result":"hit","error":{"code":-32600}})", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("script"), script_of({{7, c.line}, {7, R"({"id":7,"result":"late"})"}}));
    IoPool pool;
    Peer peer({"--echo", "--script", dir.file("script")});
    AppServerAdapter a = attach(pool, peer);
    auto got = pool.run([&]() -> Awaitable<AdapterResult<std::string>> {
      // The warm-up calls are answered by --echo; any failure is returned at once, so the test
      // reports the real error instead of a misleading one on the target call.
      for (int k = 1; k <= 6; ++k) {
        auto echoed = co_await a.call("warm", json::Value::object());
        if (!echoed) co_return echoed;
      }
      // A bounded wait, so a reply that should have matched fails as Timeout.
      co_return co_await a.call_with_timeout("target", json::Value::object(), 10s);
    }());
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << c.line << " -> " << adapter::error_word(got.error());
      EXPECT_EQ(*got, *c.result) << c.line;
    } else {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error(), c.error) << c.line;
    }
    // A failed reply does not close the transport.
    EXPECT_FALSE(a.is_closed()) << c.line;
  }
}

// Builds a response line exactly size bytes long. With id 1 the head is 18 bytes and the tail 2,
// so a size of 100 holds 80 fill bytes; size must be at least head plus tail.
std::string response_of_size(int id, char fill, std::size_t size) {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"result":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

TEST(AdapterTransport, LineLimitExcludesTheLineEnd) {
  constexpr std::size_t kLimit = adapter::kMaxLineBytes;
  TempDir dir;
  // Exactly kMaxLineBytes is accepted and one byte more is dropped, with a later line then
  // answering the call. A trailing '\r' is not counted towards the limit, and an over-long line of
  // only spaces is also dropped without closing the transport.
  write_file(dir.file("script"), script_of({
                                     {1, response_of_size(1, 'a', kLimit)},
                                     {2, response_of_size(2, 'b', kLimit + 1)},
                                     {2, R"({"id":2,"result":"next"})"},
                                     {3, response_of_size(3, 'c', kLimit) + "\r"},
                                     {4, response_of_size(4, 'd', kLimit + 1) + "\r"},
                                     {4, R"({"id":4,"result":"after"})"},
                                     {5, std::string(3 * kLimit, ' ')},
                                     {5, R"({"id":5,"result":"blank"})"},
                                 }));
  IoPool pool;
  Peer peer({"--script", dir.file("script")});
  AppServerAdapter a = attach(pool, peer);
  auto results = pool.run([&]() -> Awaitable<std::vector<AdapterResult<std::string>>> {
    std::vector<AdapterResult<std::string>> out;
    for (int k = 1; k <= 5; ++k) out.push_back(co_await a.call_with_timeout("long", json::Value::object(), 10s));
    co_return out;
  }());
  ASSERT_EQ(results.size(), 5u);
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << adapter::error_word(r.error());
  // The result is the quoted fill: kLimit - 20 fill bytes plus two quotes, which is kLimit - 18
  // bytes, the length of this frame.
  const std::size_t frame = std::string_view(R"({"id":1,"result":})").size();
  EXPECT_EQ(results[0]->size(), kLimit - frame);
  // The first and last characters are the quotes, and everything between them is 'a'.
  EXPECT_EQ(results[0]->find_first_not_of('a', 1), results[0]->size() - 1);
  EXPECT_EQ(*results[1], R"("next")");
  EXPECT_EQ(results[2]->size(), kLimit - frame);
  EXPECT_EQ(*results[3], R"("after")");
  EXPECT_EQ(*results[4], R"("blank")");
}

TEST(AdapterTransport, LastLineWithoutLineFeedCounts) {
  TempDir dir;
  // The "@nolf" line ends without a line feed and the peer then exits, so the final unterminated
  // line must still answer call 1.
  write_file(dir.file("script"), script_of({{1, R"(@nolf {"id":1,"result":"tail"})"}, {1, "@exit"}}));
  IoPool pool;
  Peer peer({"--script", dir.file("script")});
  AppServerAdapter a = attach(pool, peer);
  auto [tail, after, notice] =
      pool.run([&]() -> Awaitable<std::tuple<AdapterResult<std::string>, AdapterResult<std::string>,
                                             std::optional<adapter::RuntimeNotice>>> {
        auto tail = co_await a.call("one", json::Value::object());
        // With the output ended, next_notice gives an empty optional instead of waiting.
        auto notice = co_await a.next_notice();  // none: the output has ended
        auto after = co_await a.call("two", json::Value::object());
        co_return std::make_tuple(tail, after, notice);
      }());
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, R"("tail")");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), AdapterError::Closed);
  EXPECT_FALSE(notice.has_value());
}

TEST(AdapterTransport, InvalidUtf8ClosesLikeTheEndOfOutput) {
  TempDir dir;
  // The reply carries invalid UTF-8. The test expects Closed rather than Protocol, and expects the
  // second call never to reach the child.
  write_file(dir.file("script"), script_of({{1, "{\"id\":1,\"result\":\"\xff\"}"}}));
  IoPool pool;
  Peer peer({"--log", dir.file("log"), "--script", dir.file("script")});
  std::optional<AppServerAdapter> a = attach(pool, peer);
  auto [first, later] =
      pool.run([&]() -> Awaitable<std::pair<AdapterResult<std::string>, AdapterResult<std::string>>> {
        auto first = co_await a->call("one", json::Value::object());
        auto later = co_await a->call("two", json::Value::object());
        co_return std::make_pair(first, later);
      }());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), AdapterError::Closed);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), AdapterError::Closed);
  EXPECT_TRUE(a->is_closed());
  a.reset();
  ASSERT_TRUE(peer.wait_exit());  // the child still ran: only the line closed the transport
  // Only "one" was ever written, because the transport was already closed when "two" was issued.
  EXPECT_EQ(read_lines(dir.file("log")).size(), 1u);
}

TEST(AdapterTransport, OneTimeoutClosesTheAdapter) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  IoPool pool;
  // There is no script, so the peer answers nothing and the 100 ms limit must expire.
  Peer peer({"--log", dir.file("log")});
  std::optional<AppServerAdapter> a = attach(pool, peer);
  struct Out {
    AdapterResult<std::string> timed, concurrent, later;
    AdapterResult<void> notified;
  };
  const auto started = std::chrono::steady_clock::now();
  // The && operator runs both calls at once. The timeout on one must close the adapter and fail
  // the other with Closed, rather than leaving it waiting.
  Out out = pool.run([&]() -> Awaitable<Out> {
    auto [timed, concurrent] = co_await (a->call_with_timeout("slow", json::Value::object(), 100ms) &&
                                         a->call("other", json::Value::object()));
    auto later = co_await a->call("later", json::Value::object());
    auto notified = co_await a->notify("later/note", json::Value::object());
    co_return Out{timed, concurrent, later, notified};
  }());
  // Finishing well under ten seconds shows that the concurrent call was failed promptly rather
  // than left to wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(out.timed.has_value());
  EXPECT_EQ(out.timed.error(), AdapterError::Timeout);
  ASSERT_FALSE(out.concurrent.has_value());
  EXPECT_EQ(out.concurrent.error(), AdapterError::Closed);
  ASSERT_FALSE(out.later.has_value());
  EXPECT_EQ(out.later.error(), AdapterError::Closed);
  ASSERT_FALSE(out.notified.has_value());
  EXPECT_EQ(out.notified.error(), AdapterError::Closed);
  EXPECT_TRUE(a->is_closed());
  a.reset();
  ASSERT_TRUE(peer.wait_exit());
  // Nothing was written after the timeout.
  auto lines = read_lines(dir.file("log"));
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::string> methods;
  // The two calls were in flight together, so their order in the log varies; comparing method sets
  // ignores that order.
  for (const auto& line : lines) methods.insert(value_of(line)["method"].get<std::string>());
  EXPECT_EQ(methods, (std::set<std::string>{"slow", "other"}));
}

TEST(AdapterTransport, KillingTheChildFailsEveryWaitingCall) {
  TempDir dir;
  IoPool pool;
  Peer peer({"--log", dir.file("log")});
  AppServerAdapter a = attach(pool, peer);
  std::vector<std::future<AdapterResult<std::string>>> calls;
  // The calls run from futures, so this thread can kill the child while they wait.
  for (int k = 0; k < 3; ++k)
    calls.push_back(asio::co_spawn(pool.io, a.call("wait", json::Value::object()), asio::use_future));
  // Once all three requests are in the log, every call is waiting for an answer when the kill
  // happens.
  ASSERT_TRUE(wait_for_lines(dir.file("log"), 3));
  peer.kill();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto r = call.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AdapterError::Closed);
  }
  EXPECT_TRUE(a.is_closed());
  // After the close, next_notice returns empty at once.
  EXPECT_FALSE(pool.run(a.next_notice()).has_value());
}

TEST(AdapterTransport, WriteFailureClosesTheAdapter) {
  IoPool pool;
  // The peer closes its input and then reports "peer/ready", so the next write meets a pipe with
  // no reader and fails with an error rather than a signal.
  Peer peer({"--close-stdin"});
  AppServerAdapter a = attach(pool, peer);
  auto [ready, called, notified] = pool.run(
      [&]() -> Awaitable<std::tuple<std::optional<adapter::RuntimeNotice>, AdapterResult<std::string>,
                                    AdapterResult<void>>> {
        auto ready = co_await a.next_notice();
        auto called = co_await a.call_with_timeout("x", json::Value::object(), 10s);
        auto notified = co_await a.notify("y", json::Value::object());
        co_return std::make_tuple(ready, called, notified);
      }());
  EXPECT_EQ(delta_text(ready), "peer/ready");
  ASSERT_FALSE(called.has_value());
  EXPECT_EQ(called.error(), AdapterError::Closed);
  ASSERT_FALSE(notified.has_value());
  EXPECT_EQ(notified.error(), AdapterError::Closed);
  EXPECT_TRUE(a.is_closed());
}

TEST(AdapterTransport, AbandonedCallLeavesTheAdapterOpen) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  // "@ignore" makes the peer never answer id 1, so only the timer can win the race below.
  write_file(dir.file("script"), script_of({{1, "@ignore"}}));
  IoPool pool;
  Peer peer({"--echo", "--script", dir.file("script")});
  AppServerAdapter a = attach(pool, peer);
  auto [first, closed, echoed] =
      pool.run([&]() -> Awaitable<std::tuple<std::size_t, bool, AdapterResult<std::string>>> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
        // The || operator cancels the losing call when the 50 ms timer finishes first, so index 1
        // means the timer won. The adapter must survive that cancelled call, and the next call, id
        // 2, must still be echoed.
        auto first = co_await (a.call("interrupt", json::Value::object()) || limit.async_wait(asio::use_awaitable));
        bool closed = a.is_closed();
        auto echoed = co_await a.call("echo", value_of(R"({"n":2})"));
        co_return std::make_tuple(first.index(), closed, echoed);
      }());
  EXPECT_EQ(first, 1u);
  EXPECT_FALSE(closed);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, R"({"n":2})");
}

// Eight clients of 1250 calls each make the 10,000 concurrent calls of the test below.
constexpr int kClients = 8;
constexpr int kCallsEach = 1250;

// One Tally is shared by all of a client's calls. left counts down to the last finisher, and right
// counts answers that matched. The channel holds one message, so the last call can signal without
// waiting for a receiver.
struct Tally {
  explicit Tally(const asio::any_io_executor& ex) : done(ex, 1) {}
  std::atomic<int> left{kCallsEach};
  std::atomic<int> right{0};
  asio::experimental::concurrent_channel<void(error_code)> done;
};

Awaitable<void> echo_call(AppServerAdapter& a, int c, int i, std::shared_ptr<Tally> tally) {
  // The tag is unique across clients; client 2, call 3 gives "c2503". The expected value is the
  // serialised params, which --echo should send back byte for byte.
  json::Value params = {{"client", c}, {"seq", i}, {"tag", "c" + std::to_string(c * kCallsEach + i)}};
  const std::string expected = *json::to_text(params);
  auto r = co_await a.call("echo", std::move(params));
  if (r && *r == expected) tally->right.fetch_add(1);
  // fetch_sub returns the old value, so only the call that sees 1 is the last one, and only it
  // sends the signal.
  if (tally->left.fetch_sub(1) == 1) tally->done.try_send(error_code{});
}

// One client: all of its calls in flight at once.
Awaitable<int> echo_client(AppServerAdapter& a, int c) {
  auto ex = co_await asio::this_coro::executor;
  auto tally = std::make_shared<Tally>(ex);
  // Every call is started before any is awaited, so all 1250 are in flight together; each holds
  // the shared Tally alive.
  for (int i = 0; i < kCallsEach; ++i) asio::co_spawn(ex, echo_call(a, c, i, tally), asio::detached);
  // as_tuple delivers an error code instead of throwing, so a failed receive cannot escape the
  // client.
  co_await tally->done.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return tally->right.load();
}

TEST(AdapterTransport, TenThousandCallsInFlightGetTheirOwnAnswers) {
  IoPool pool;
  // With --reverse added to --echo, the total of right answers must still reach 10,000, so each
  // call got the echo of its own params.
  Peer peer({"--echo", "--reverse"});
  AppServerAdapter a = attach(pool, peer);
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(asio::co_spawn(pool.io, echo_client(a, c), asio::use_future));
  int right = 0;
  for (auto& f : clients) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    right += f.get();
  }
  EXPECT_EQ(right, kClients * kCallsEach);
  EXPECT_FALSE(a.is_closed());
}

// However much the child writes to its error output, the host reads it to
// the end and keeps none of it: every write succeeds (none meets a closed
// pipe), and the transport goes on.
TEST(AdapterTransport, StderrIsDrainedToItsEnd) {
  IoPool pool;
  // The stderr pipe is shrunk to 4096 bytes, so a reader that stopped draining would block the
  // child almost at once.
  Peer peer({"--stderr-flood", "--echo"}, 4096);
  ASSERT_GT(peer.stderr_pipe_size(), 0);
  AppServerAdapter a = attach(pool, peer);
  auto [report, echoed] =
      pool.run([&]() -> Awaitable<std::pair<std::optional<adapter::RuntimeNotice>, AdapterResult<std::string>>> {
        auto report = co_await a.next_notice();
        auto echoed = co_await a.call("ping", value_of(R"({"p":1})"));
        co_return std::make_pair(report, echoed);
      }());
  // The report is "peer/stderr " followed by the byte count; substr(12) skips those twelve
  // characters, and 8u << 20 is 8,388,608 bytes.
  const std::string report_text = delta_text(report);
  ASSERT_TRUE(report_text.starts_with("peer/stderr ")) << report_text;
  // The peer's whole flood, far past 64 KiB.
  EXPECT_EQ(std::stoull(report_text.substr(12)), 8u << 20);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, R"({"p":1})");
}

// Answers only "peer/ask", with a decline; every other request gets nullopt and is handed on as a
// notice.
std::optional<adapter::SelfReply> decline_asks(const adapter::ServerRequest& n) {
  if (n.method != "peer/ask") return std::nullopt;
  return adapter::SelfReply{"result", R"({"action":"decline","content":null})"};
}

TEST(AdapterTransport, MessagesWithAMethodAreHandedOnInOrder) {
  using N = adapter::RuntimeNotice;
  TempDir dir;
  // The script sends an ask, a turn start whose numeric turnId becomes the text "4", a delta, a
  // line with a repeated method, a turn failure whose id and params are null, and a method that
  // maps to nothing.
  write_file(dir.file("script"),
             script_of({
                 {0, R"({"jsonrpc":"2.0","id":"srv-1","method":"peer/ask","params":{"q":1}})"},
                 {0, R"({"jsonrpc":"2.0","method":"turn/started","params":{ "threadId" : "th", "turnId" : 4 }})"},
                 {0, R"({"id":9,"method":"agent/message/delta","params":{"delta":"nine"}})"},
                 {0, R"({"method":"x","method":"y"})"},
                 {0, R"({"id":null,"method":"turn/failed","params":null})"},
                 {0, R"({"method":"last","params":[]})"},
             }));
  // The loop reads four notices: the repeated-method line is refused by the reader and produces
  // none, so the fourth notice is the Ignored "last".
  IoPool pool;
  Peer peer({"--log", dir.file("log"), "--echo", "--script", dir.file("script")});
  // A mock adapter: its requests carry "jsonrpc", the reader's replies never do.
  std::optional<AppServerAdapter> a = attach(pool, peer, false, decline_asks);
  auto notices = pool.run([&]() -> Awaitable<std::vector<N>> {
    std::vector<N> out;
    for (int k = 0; k < 4; ++k) {
      auto n = co_await a->next_notice();
      if (!n) break;
      out.push_back(*n);
    }
    (void)co_await a->call("echo", json::Value::object());
    co_return out;
  }());
  // The answered request is not handed on; an unanswered one is, as its
  // notice; a message without params is read as "{}"; one that maps to
  // nothing still arrives, as Ignored.
  EXPECT_EQ(notices, (std::vector<N>{
                         N{N::TurnStarted{"th", "4"}},
                         N{N::MessageDelta{"nine", std::nullopt}},
                         N{N::TurnFailed{"", "runtime", "turn failed"}},
                         N{N::Ignored{}},
                     }));
  // Destroying the adapter ends the child's input, so the log below is final.
  a.reset();
  ASSERT_TRUE(peer.wait_exit());
  EXPECT_EQ(read_lines(dir.file("log")),
            (std::vector<std::string>{R"({"id":"srv-1","result":{"action":"decline","content":null}})",
                                      R"({"id":1,"jsonrpc":"2.0","method":"echo","params":{}})"}));
}

TEST(AdapterTransport, ReaderKeepsReadingWhileTheChildIsBlockedWriting) {
  // The child writes every request before it reads a byte; the host's
  // replies fill the input pipe long before that, so only a reader that
  // never waits on its own writes gets to the end.
  constexpr int kRequests = 5000;
  TempDir dir;
  IoPool pool;
  // --flood-requests makes the peer write kRequests requests before it reads, and then report
  // "peer/flooded".
  Peer peer({"--log", dir.file("log"), "--echo", "--flood-requests", std::to_string(kRequests)});
  std::optional<AppServerAdapter> a = attach(pool, peer, false, decline_asks);
  auto [flooded, echoed] =
      pool.run([&]() -> Awaitable<std::pair<std::optional<adapter::RuntimeNotice>, AdapterResult<std::string>>> {
        auto flooded = co_await a->next_notice();
        auto echoed = co_await a->call("echo", value_of(R"({"z":1})"));
        co_return std::make_pair(flooded, echoed);
      }());
  EXPECT_EQ(delta_text(flooded), "peer/flooded");
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, R"({"z":1})");
  // The log must hold every reply plus the echo call before the adapter is destroyed, or lines
  // could be lost.
  ASSERT_TRUE(wait_for_lines(dir.file("log"), kRequests + 1));
  a.reset();
  ASSERT_TRUE(peer.wait_exit());
  // The replies went out in the order of the requests; the call's own line
  // may sit anywhere between them.
  std::vector<std::string> replies, others;
  // Replies are recognised by their id prefix "f"; any other line is the call's own request.
  for (auto& line : read_lines(dir.file("log")))
    (line.rfind(R"({"id":"f)", 0) == 0 ? replies : others).push_back(std::move(line));
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
  // Reply k must answer request "f" followed by k, so the replies left in request order.
  for (int k = 0; k < kRequests; ++k)
    ASSERT_EQ(replies[k], R"({"id":"f)" + std::to_string(k) + R"(","result":{"action":"decline","content":null}})");
  EXPECT_EQ(others, (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"echo","params":{"z":1}})"}));
}

}  // namespace

namespace {

TEST(AdapterTransport, ApprovalsAreKeptUnderHostIdsAndAnsweredOnce) {
  using N = adapter::RuntimeNotice;
  using zark::commands::ApprovalDecision;
  // The elicitation params name a specific server in form mode, with an approval kind in _meta;
  // the other elicitation names a different server.
  const std::string browser =
      R"({"serverName":"mirkel_browser","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"},)"
      R"("threadId":"th","turnId":"tu","requestedSchema":{"type":"object","properties":{}}})";
  TempDir dir;
  // The requests are: a command approval with id 7 and its own approvalId, elicitations e1 and e2,
  // an elicitation with no id, a command approval with id 8 in turn "gone", and then that turn's
  // completion.
  write_file(dir.file("script"),
             script_of({
                 {0, R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"command":"ls","turnId":"tu","threadId":"th","approvalId":"rt"}})"},
                 {0, R"({"id":"e1","method":"mcpServer/elicitation/request","params":)" + browser + "}"},
                 {0, R"({"id":"e2","method":"mcpServer/elicitation/request","params":{"serverName":"other"}})"},
                 {0, R"({"method":"mcpServer/elicitation/request","params":)" + browser + "}"},
                 {0, R"({"id":8,"method":"item/commandExecution/requestApproval","params":{"command":"pwd","turnId":"gone","threadId":"th"}})"},
                 {0, R"({"method":"turn/completed","params":{"turnId":"gone"}})"},
             }));
  IoPool pool;
  Peer peer({"--log", dir.file("log"), "--echo", "--script", dir.file("script")});
  // No answer callback is given, so every request is either handed on or answered by the adapter
  // itself.
  std::optional<AppServerAdapter> a = attach(pool, peer, true, {});
  pool.run([&]() -> Awaitable<void> {
    std::vector<N> notices;
    for (int k = 0; k < 5; ++k) {
      auto n = co_await a->next_notice();
      if (!n) break;
      notices.push_back(*n);
    }
    EXPECT_EQ(notices.size(), 5u);
    if (notices.size() != 5) co_return;
    // The elicitation with no id yields no notice, so index 3 is the request for turn "gone", and
    // index 2 is e2, which is handed on as Ignored.
    const auto* command = notices[0].get<N::ApprovalRequested>();
    const auto* elicited = notices[1].get<N::ApprovalRequested>();
    const auto* purged = notices[3].get<N::ApprovalRequested>();
    EXPECT_TRUE(command && elicited && purged && notices[2].is<N::Ignored>() && notices[4].is<N::TurnCompleted>());
    if (!command || !elicited || !purged) co_return;
    // The approval id is issued by the host, not copied from the runtime's approvalId.
    EXPECT_NE(command->request.approval_id, "rt");

    // Deny is sent as "decline". A second resolve of the same id fails with Protocol, so each
    // approval is answered once.
    auto first = co_await a->approval_resolve(command->request.approval_id, ApprovalDecision::Deny);
    EXPECT_TRUE(first);
    auto repeat = co_await a->approval_resolve(command->request.approval_id, ApprovalDecision::Deny);
    EXPECT_TRUE(!repeat && repeat.error() == adapter::AdapterError::Protocol);

    // AllowSession is refused for the elicitation and does not use it up: AllowOnce then succeeds
    // and is sent as "accept".
    auto wide = co_await a->approval_resolve(elicited->request.approval_id, ApprovalDecision::AllowSession);
    EXPECT_TRUE(!wide && wide.error() == adapter::AdapterError::Protocol);
    auto once = co_await a->approval_resolve(elicited->request.approval_id, ApprovalDecision::AllowOnce);
    EXPECT_TRUE(once);

    // The approval for turn "gone" was dropped when that turn completed, so resolving it fails, as
    // does an id that was never issued.
    auto ended = co_await a->approval_resolve(purged->request.approval_id, ApprovalDecision::AllowOnce);
    EXPECT_TRUE(!ended && ended.error() == adapter::AdapterError::Protocol);
    auto unknown = co_await a->approval_resolve("never-issued", ApprovalDecision::AllowOnce);
    EXPECT_TRUE(!unknown && unknown.error() == adapter::AdapterError::Protocol);
    (void)co_await a->call("echo", json::Value::object());
  }());
  a.reset();
  ASSERT_TRUE(peer.wait_exit());
  // e2 was declined by the adapter before any resolve, id 8 got no reply, and omit_jsonrpc is
  // true, so the echo request carries no "jsonrpc".
  EXPECT_EQ(read_lines(dir.file("log")),
            (std::vector<std::string>{R"({"id":"e2","result":{"action":"decline","content":null}})",
                                      R"({"id":7,"result":{"decision":"decline"}})",
                                      R"({"id":"e1","result":{"action":"accept","content":null}})",
                                      R"({"id":1,"method":"echo","params":{}})"}));
}

}  // namespace
