/*
 * Tests FileAccess, a lock that never waits: try_read and try_write hand back a guard or nothing,
 * readers share, and a writer excludes everyone. A side is freed when its guard is released,
 * destroyed or moved from, on any thread, and releasing twice or destroying a moved-from guard
 * frees nothing extra. recovery_history::file_access returns the same lock on each call.
 */
#include "recovery_history.hpp"

#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

using recovery_history::FileAccess;

TEST(FileAccess, SidesExcludeEachOtherWithoutWaiting) {
  auto lock = FileAccess::create();
  {
    auto r1 = lock->try_read();
    auto r2 = lock->try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock->try_write());
    r1.reset();
    // r2 is still held, so the write side stays shut until every reader is gone.
    EXPECT_FALSE(lock->try_write());
  }
  {
    auto w = lock->try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock->try_read());
    EXPECT_FALSE(lock->try_write());
    w->release();
    w->release();  // a second release changes nothing
    EXPECT_TRUE(lock->try_read());
  }
  EXPECT_TRUE(lock->try_write());
}

TEST(FileAccess, ReadGuardDroppedOnAnotherThreadFreesTheWriteSide) {
  auto lock = FileAccess::create();
  auto guard = lock->try_read();
  ASSERT_TRUE(guard);
  std::thread worker([g = std::move(*guard)]() mutable { g.release(); });
  guard.reset();  // the moved-from guard holds nothing
  worker.join();
  EXPECT_TRUE(lock->try_write());
}

TEST(FileAccess, MovedGuardsReleaseOnce) {
  auto lock = FileAccess::create();
  auto w = lock->try_write();
  ASSERT_TRUE(w);
  FileAccess::WriteGuard moved = std::move(*w);
  w.reset();
  EXPECT_FALSE(lock->try_read());
  {
    FileAccess::WriteGuard sink = std::move(moved);
  }
  auto r = lock->try_read();
  ASSERT_TRUE(r);
  // The guard moved into the lambda is destroyed when the thread finishes.
  std::thread([g = std::move(*r)] {}).join();  // destroyed on the other thread
  EXPECT_TRUE(lock->try_write());
}

TEST(FileAccess, OneLockPerProcess) {
  auto a = recovery_history::file_access();
  auto b = recovery_history::file_access();
  EXPECT_EQ(a, b);
  auto r = a->try_read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(b->try_write());
}

}  // namespace
