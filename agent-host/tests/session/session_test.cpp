// Session helpers and the revert gate.
#include "session.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_util.hpp"
#include "recovery.hpp"

namespace asio = boost::asio;

// The cases require a complete JSON object with a single string messageId member. Arrays and
// objects before it are skipped, while null, a number, a truncated body or a top-level array all
// give no id.
TEST(Session, ExtractMessageId) {
  struct Case {
    const char* body;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"messageId":"abc","protocol":"x"})", "abc"},
      {R"({"a":[1,{"b":2}],"messageId":"m"})", "m"},
      {R"({"messageId":null})", std::nullopt},
      {R"({"messageId":5})", std::nullopt},
      {R"({"messageId":"a","messageId":"b"})", std::nullopt},  // a repeated member is an error
      {R"({"messageId":"abc")", std::nullopt},                 // truncated
      {"{", std::nullopt},
      {R"(["abc"])", std::nullopt},
  };
  // The body is streamed into the failure message so a failing case names its input.
  for (const auto& c : cases) EXPECT_EQ(session::extract_message_id(c.body), c.id) << c.body;
}

TEST(Session, HeaderScopeMismatch) {
  zark::EnvelopeHeader h;
  // With an empty header, a mismatch is expected whenever either expected id is empty, and none
  // when both are set.
  EXPECT_TRUE(session::header_scope_mismatch(h, "t", ""));
  EXPECT_TRUE(session::header_scope_mismatch(h, "", "u"));
  EXPECT_FALSE(session::header_scope_mismatch(h, "t", "u"));
  h.thread_id = "t";
  EXPECT_FALSE(session::header_scope_mismatch(h, "t", "u"));
  // Once a header field is set it must equal the expected value: turn v against u, or thread other
  // against t, is a mismatch.
  h.turn_id = "v";
  EXPECT_TRUE(session::header_scope_mismatch(h, "t", "u"));
  h.turn_id = "u";
  h.thread_id = "other";
  EXPECT_TRUE(session::header_scope_mismatch(h, "t", "u"));
}

TEST(Session, RecoveryOperationsThatChangeFiles) {
  for (const char* op : {"clear", "copied", "restore"}) EXPECT_TRUE(session::recovery_operation_blocked(op));
  // Matching is exact and case-sensitive, so "Restore" and the empty string are not blocked.
  for (const char* op : {"list", "read", "Restore", ""}) EXPECT_FALSE(session::recovery_operation_blocked(op));
}

TEST(RevertGate, OneGatePerDataDirAndThreadWhileHeld) {
  asio::io_context io;
  // Gates are shared per pair of data directory and thread id. So a and b are one object, while a
  // different directory or thread gives a separate gate.
  auto a = session::revert_gate(io.get_executor(), "/data/one", "thread");
  auto b = session::revert_gate(io.get_executor(), "/data/one", "thread");
  auto other_dir = session::revert_gate(io.get_executor(), "/data/two", "thread");
  auto other_thread = session::revert_gate(io.get_executor(), "/data/one", "thread2");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other_dir);
  EXPECT_NE(a, other_thread);

  // try_lock returns a holder that tests false when the gate is already held, which is why b fails
  // while a holds it.
  auto held = a->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(b->try_lock());
  EXPECT_TRUE(other_dir->try_lock());  // independent, released at once

  // Once the last holder lets go the gate is gone and a new one is made.
  held.release();
  const auto* old = a.get();
  // Dropping every handle leaves the registry entries expired, so the next lookup must build a new
  // gate.
  a.reset();
  b.reset();
  other_dir.reset();
  other_thread.reset();
  auto fresh = session::revert_gate(io.get_executor(), "/data/one", "thread");
  // The count of 1 shows lookup discards all three expired entries, not just the one being
  // replaced.
  EXPECT_EQ(session::revert_gate_entries(), 1u);  // dead entries were removed
  EXPECT_TRUE(fresh->try_lock());
  (void)old;
}

TEST(RevertGate, WaitersRunOneAfterAnother) {
  asio::io_context io;
  auto gate = session::revert_gate(io.get_executor(), "/data/serial", "t");
  std::atomic<int> inside{0}, most{0}, done{0};
  // Each coroutine looks the gate up itself, so serialisation relies on the registry handing back
  // the object the test keeps alive in gate.
  auto edit = [&]() -> asio::awaitable<void> {
    auto g = session::revert_gate(co_await asio::this_coro::executor, "/data/serial", "t");
    auto held = co_await g->lock();
    // inside counts current holders, and the compare-exchange loop raises most to the highest
    // count seen. A peak above 1 would mean two holders at once.
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Waiting 2 ms while holding the lock gives the other threads time to enter if the gate failed
    // to exclude them.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    --inside;
    ++done;
  };
  for (int i = 0; i < 20; ++i) asio::co_spawn(io, edit(), asio::detached);
  std::vector<std::thread> threads;
  // Four threads run the same io_context so coroutines resume concurrently; each run call returns
  // once all 20 have finished.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(most.load(), 1);
}

TEST(Handshake, CapabilitiesByVersionAndDesktop) {
  // The base list has 13 entries. The 4 extra appear only for version exactly "1.1" with the
  // second argument true, and a leading space is not trimmed.
  EXPECT_EQ(session::session_capabilities("1.1", false).size(), 13u);
  EXPECT_EQ(session::session_capabilities("1.0", true).size(), 13u);
  EXPECT_EQ(session::session_capabilities(" 1.1", true).size(), 13u);
  auto cloud = session::session_capabilities("1.1", true);
  ASSERT_EQ(cloud.size(), 17u);
  EXPECT_EQ(cloud.front(), "thread.create");
  EXPECT_EQ(cloud[12], "browser.op");
  EXPECT_EQ(cloud.back(), "child.interaction.respond");
}

TEST(Handshake, NonceProofAndStatus) {
  // SHA-256 of "abc|def".
  EXPECT_EQ(session::nonce_proof("abc", "def"), recovery::sha256_hex("abc|def"));
  // The proof is the SHA-256 hex of both inputs joined by a bar, so it is 64 characters even for
  // an empty nonce.
  EXPECT_EQ(session::nonce_proof("", "x").size(), 64u);
  EXPECT_NE(session::nonce_proof("n", "a"), session::nonce_proof("n", "b"));

  // Without model info the kind falls back to "preview" and the id and detail stay unset. With
  // info, kind and id come from its two fields.
  auto preview = session::runtime_status_event(zark::events::RuntimeState::Ready, std::nullopt);
  EXPECT_EQ(preview.model_kind, "preview");
  EXPECT_FALSE(preview.model_id.has_value());
  EXPECT_FALSE(preview.detail.has_value());
  auto chat = session::runtime_status_event(zark::events::RuntimeState::Ready, session::ModelInfo{"ollama", "llama3"});
  EXPECT_EQ(chat.model_kind, "ollama");
  EXPECT_EQ(chat.model_id, "llama3");

  auto e = session::runtime_start_failed();
  EXPECT_EQ(e.code, "runtime.start_failed");
  EXPECT_EQ(e.category, zark::ErrorCategory::Runtime);
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(e.safe_message, "isolated runtime failed to start");
}
