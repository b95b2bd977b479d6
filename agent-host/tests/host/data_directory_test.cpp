// What the host finds in its data directory, driven from outside: files
// there that are not what the host wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "host_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HostProcess;
using test_support::ZarkSession;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and slower start come on top.
constexpr auto kStartLimit = 6s;
constexpr long kMemoryLimitKiB = 512 * 1024;
#else
constexpr auto kStartLimit = 2s;
constexpr long kMemoryLimitKiB = 64 * 1024;
#endif

// The peak resident size of a process, in KiB; -1 when it cannot be read.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ------------------------------------------------- markers that never end

// A checkpoint that is a link to an endless device or a huge sparse file is
// a damaged marker: the start reads no further than a marker's size, binds
// at once, and reports no turn in flight.
TEST(DataDirectoryMarkers, AnEndlessCheckpointNeitherHoldsTheStartNorFillsMemory) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a sparse file of 3 GB",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "{\"threadId\":\"";
         fs::resize_file(p, 3ull << 30);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    HostProcess host({}, {}, [&](const fs::path& data) { c.make(data / "session.crash"); });
    ASSERT_TRUE(host.ready());
    EXPECT_LT(std::chrono::steady_clock::now() - started, kStartLimit);
    const long peak = peak_kib(host.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMemoryLimitKiB);
    const json notice = json::parse(test_support::read_file(host.data_dir() / "session.recovery.json"));
    EXPECT_EQ(notice["inProgress"], false) << notice.dump();
    // Left where it was, as any damaged checkpoint is.
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(host.data_dir() / "session.crash", ec)));
    ZarkSession s(host.socket());
    EXPECT_EQ(s.call("thread.list", json::object())["type"], "thread.list");
    EXPECT_EQ(host.stop().exit_code, 0);
  }
}

// The same checkpoint appearing while the host serves: the turn's check
// before it starts reads no further either, and the turn is answered.
TEST(DataDirectoryMarkers, AnEndlessCheckpointBeforeATurnIsAnsweredAndServedOn) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const std::string thread = s.new_thread();
  ASSERT_FALSE(thread.empty());
  fs::create_symlink("/dev/zero", host.data_dir() / "session.crash");

  const auto asked = std::chrono::steady_clock::now();
  const json r = s.call("turn.create", {{"threadId", thread}, {"input", "hello"}});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStartLimit);
  EXPECT_EQ(r["type"], "turn.create") << r.dump();
  const long peak = peak_kib(host.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMemoryLimitKiB);
  EXPECT_EQ(s.call("thread.list", json::object())["type"], "thread.list");
  EXPECT_TRUE(fs::is_symlink(host.data_dir() / "session.crash"));
  EXPECT_EQ(host.stop().exit_code, 0);
}

}  // namespace
