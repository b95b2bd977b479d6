// The control of `make asan`: the undefined-behaviour peer started as the
// suite starts its processes. As a runtime child, through the adapter's own
// start (a cleared environment, standard error into a pipe nobody reads); as
// an end-to-end test starts a host (standard error dropped), also with its
// descriptor table full; and as another user. Each must leave its report in
// reports/, which fails the target; the tests themselves only see the peer
// end.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

// The host's own sources have these from their precompiled header.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/result.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "child_process.hpp"
#include "host_process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using adapter::AdapterResult;
using adapter::AppServerAdapter;
using namespace std::chrono_literals;

}  // namespace

TEST(SanitizerControl, AsARuntimeChild) {
  test_support::TempDir dir;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto start = [&]() -> adapter::Awaitable<std::optional<AdapterResult<AppServerAdapter>>> {
    co_return co_await AppServerAdapter::spawn_mock(io, UNDEFINED_PEER, dir.path / "home", 20s);
  };
  auto started = asio::co_spawn(asio::make_strand(io), start(), asio::use_future);
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  const auto spawned = started.get();
  EXPECT_FALSE(spawned && spawned->has_value()) << "the peer answered its handshake";
  guard.reset();
  runner.join();
}

TEST(SanitizerControl, AsAHostOfAnEndToEndTest) {
  const auto r = test_support::run_child(
      {"/usr/bin/env", "-i", "/bin/sh", "-c", "exec \"$0\" 2>/dev/null", UNDEFINED_PEER}, "a line\n", 30s);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(SanitizerControl, AsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  const auto r = test_support::run_child({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                          "/bin/sh", "-c", "exec \"$0\" 2>/dev/null", UNDEFINED_PEER},
                                         "a line\n", 30s);
  EXPECT_EQ(r.exit_code, 1);
}

// As a host that a test has left with no descriptor to spare: the report
// cannot be opened then, and must have been opened before.
TEST(SanitizerControl, AsAHostWithItsDescriptorTableFull) {
  const auto r = test_support::run_child(
      {"/usr/bin/env", "-i", "/bin/sh", "-c", "exec \"$0\" --full-table 2>/dev/null", UNDEFINED_PEER}, "a line\n",
      30s);
  EXPECT_EQ(r.exit_code, 1);
}

// The same host meeting a wrong type in its own code: the dynamic type check
// goes on after it, and is suppressed only in the library code it misreads
// at a full table, so this finding too must reach reports/.
TEST(SanitizerControl, AsAHostWithItsDescriptorTableFullMeetingAWrongType) {
  const auto r = test_support::run_child({"/usr/bin/env", "-i", "/bin/sh", "-c",
                                          "exec \"$0\" --full-table --wrong-type 2>/dev/null", UNDEFINED_PEER},
                                         "a line\n", 30s);
  EXPECT_EQ(r.exit_code, 0);
}
