// `--self-test`: one thread and one turn against a private host and the
// built-in mock runtime, in this process. Standard output gets each event's
// type name, one per line, then "OK".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "framed.hpp"

namespace boost::asio {
class io_context;
}

namespace self_test {

using Outcome = boost::system::result<void, std::string>;

// The mode's entry: sets the journal key (while the process still has one
// thread), then runs `run_async` on a pool of worker threads. Nothing on
// success, else the failure text.
Outcome run();

// The test itself, on `io`.
framed::Awaitable<Outcome> run_async(boost::asio::io_context& io);

// Sets MIRKEL_AGENT_HOST_TEST_KEY to the built-in key when it is unset or
// not valid UTF-8; a value that reads as text is kept as it is. Call only
// while no other thread may read the environment.
void ensure_test_key();

// Removes what this user left at `scratch` and makes it again as an empty
// folder of mode 0700 (its parents as needed), which must then be a real
// directory owned by the effective user. Anything else there, such as a
// folder or a link of another user, is left untouched and fails the run.
Outcome prepare_scratch(const std::filesystem::path& scratch);

// The self-test's scratch folder: "mirkel-agent-host-self-test-<pid>" in
// the system's temporary folder.
std::filesystem::path scratch_path();

// A sanitized build (never shipped) runs the host and the mock runtime it
// starts several times slower, the runtime's start above all, which the
// first receive waits for: its self-test waits three times as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kLimitScale = 3;
#else
inline constexpr int kLimitScale = 1;
#endif

struct Limits {
  std::chrono::milliseconds receive{5000 * kLimitScale};   // one receive
  std::chrono::milliseconds overall{15000 * kLimitScale};  // after the handshake is written
};

// What one conversation ended with.
struct Conversation {
  std::optional<framed::ClientError> error;  // a send or receive failed
  bool turn_completed = false;
  bool thread_restored = false;
};

// Says hello over `client`, creates a thread, runs one "hello" turn,
// allows its approvals, then lists and reads the thread back. Hands each
// event's type name to `print` in arrival order. Ends at the thread read's
// answer, a receive time-out, the overall deadline or a client failure.
framed::Awaitable<Conversation> converse(framed::FramedClient& client, std::function<void(std::string_view)> print,
                                         Limits limits = {});

// "turn did not complete", "thread.read did not restore the turn", the
// client error's text, or nothing.
Outcome verdict(const Conversation& c);

}  // namespace self_test
