// A folder held by its descriptor: the real path it is handed out by, and
// the watch that tells when that path may no longer reach it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "held_dir.hpp"
#include "host_process.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::wait_until;

namespace {

UniqueFd open_folder(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The real path follows the folder, never a link's name, and there is none
// once the folder has no path left.
TEST(HeldDir, TheRealPathIsTheFoldersOwnWhereverItIs) {
  TempDir t;
  const fs::path base = fs::canonical(t.path);
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  const UniqueFd fd = open_folder(base / "link");
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(held_dir::real_path(fd.get()), base / "real");

  fs::rename(base / "real", base / "moved");
  EXPECT_EQ(held_dir::real_path(fd.get()), base / "moved");
  EXPECT_FALSE(held_dir::still_named(base / "real", fd.get()));
  EXPECT_TRUE(held_dir::still_named(base / "moved", fd.get()));

  fs::remove(base / "moved");
  EXPECT_FALSE(held_dir::real_path(fd.get()));
  EXPECT_FALSE(held_dir::real_path(-1));
}

// An io_context run by one thread until the test is done with it.
struct Runner {
  Runner() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Runner() {
    guard.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

// Each subscriber that holds its subscription hears of every move of the
// folder; one that dropped it hears nothing.
TEST(HeldDir, TheWatchTellsItsSubscribersOfEveryMove) {
  TempDir t;
  const fs::path base = fs::canonical(t.path);
  fs::create_directories(base / "held");
  const UniqueFd fd = open_folder(base / "held");
  ASSERT_TRUE(fd.valid());
  Runner runner;
  auto watch = held_dir::MoveWatch::open(fd.get());
  ASSERT_TRUE(watch);
  std::atomic<int> kept{0}, dropped{0};
  auto keep = watch->subscribe(runner.io, [&] { ++kept; });
  auto drop = watch->subscribe(runner.io, [&] { ++dropped; });
  drop.reset();

  fs::rename(base / "held", base / "moved");
  EXPECT_TRUE(wait_until([&] { return kept.load() == 1; }, 2s));
  fs::create_directories(base / "away");
  fs::rename(base / "moved", base / "away" / "again");
  EXPECT_TRUE(wait_until([&] { return kept.load() == 2; }, 2s));
  EXPECT_EQ(dropped.load(), 0);
  keep.reset();
  watch.reset();
}

TEST(HeldDir, NoWatchWithoutAFolder) { EXPECT_FALSE(held_dir::MoveWatch::open(-1)); }

}  // namespace
