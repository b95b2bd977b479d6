// A saved subagent's child runtime: the task that runs one child turn on a
// pinned runtime of its own and reports to its parent session through
// channels only. Asio stays out of this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapter.hpp"
#include "oneshot.hpp"
#include "session.hpp"
#include "zark/commands.hpp"
#include "zark/events.hpp"

namespace session {

// ------------------------------------------------------------ text rules

inline constexpr std::size_t kSubagentFinalTextLimit = 16'384;
inline constexpr std::size_t kSubagentLiveTextLimit = 8'192;
inline constexpr std::uint16_t kMaxSubagentProgress = 64;
inline constexpr std::size_t kProgressGrowthBytes = 255;
inline constexpr std::chrono::seconds kSubagentDecisionLimit{600};
inline constexpr std::int64_t kChildInteractionExpirySeconds = 600;

// At most 128 bytes, not blank, no C0, DEL or C1 control characters.
bool valid_child_runtime_id(std::string_view text);

// The progress policy of one run: what a delta or a completed message sends.
class SubagentProgress {
 public:
  explicit SubagentProgress(std::chrono::steady_clock::time_point turn_started) : last_sent_time_(turn_started) {}
  // The progress text to send now, if any.
  std::optional<std::string> on_delta(std::string_view delta, std::chrono::steady_clock::time_point now);
  std::optional<std::string> on_completed(std::string_view text);
  const std::optional<std::string>& final_text() const { return final_text_; }
  const std::string& live_text() const { return live_text_; }
  std::uint16_t count() const { return count_; }

 private:
  std::string live_text_;
  std::size_t last_sent_length_ = 0;
  std::chrono::steady_clock::time_point last_sent_time_;
  std::uint16_t count_ = 0;
  std::optional<std::string> final_text_;
};

// ------------------------------------------------------------ seams

// The child's runtime as the run loop uses it.
class SubagentRuntimeCalls {
 public:
  virtual ~SubagentRuntimeCalls() = default;
  // The next notice; none once the runtime's output ended. The source must
  // stay safe to call after the runtime was dropped (it then gives none).
  virtual std::function<adapter::Awaitable<std::optional<adapter::RuntimeNotice>>()> notice_source() = 0;
  virtual adapter::Awaitable<bool> turn_interrupt(std::string thread_id, std::string turn_id) = 0;
  virtual adapter::Awaitable<bool> answer_question(std::string question_id,
                                                   std::map<std::string, std::vector<std::string>> selected,
                                                   std::map<std::string, std::string> custom_texts) = 0;
  virtual adapter::Awaitable<bool> reject_question(std::string question_id) = 0;
  virtual adapter::Awaitable<bool> approval_resolve(std::string approval_id,
                                                    zark::commands::ApprovalDecision decision) = 0;
  // Stops the runtime's process tree and reaps it; the run waits for it.
  virtual adapter::Awaitable<void> kill_tree() = 0;
};

// The run's clocks and its one decision timer.
class SubagentClock {
 public:
  virtual ~SubagentClock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::chrono::system_clock::time_point system_now() = 0;
  // Calls `fire` once after `limit` unless disarmed first; one timer at a time.
  virtual void arm(std::chrono::seconds limit, std::function<void()> fire) = 0;
  virtual void disarm() = 0;
};
std::unique_ptr<SubagentClock> real_subagent_clock(boost::asio::io_context& io);

// ------------------------------------------------------------ the run

struct SubagentOutcome {
  zark::events::SubagentStatus status = zark::events::SubagentStatus::Failed;
  std::optional<zark::events::SubagentErrorCode> error_code;
  std::optional<std::string> final_text;
};

struct SubagentRunIds {
  std::string child_id;
  std::string child_session_id;
  std::string thread_id;  // the child's runtime thread
  std::string turn_id;    // the child's runtime turn
};

// The main loop from a started turn to its end, the process tree killed.
adapter::Awaitable<SubagentOutcome> run_subagent_turn(SubagentRunIds ids, SubagentRuntimeCalls& runtime,
                                                      SubagentClock& clock, const ChildEventSender& events,
                                                      oneshot::Receiver<oneshot::Signal>& stop);

// Where the child's runtime is looked for, how its start is checked, and
// its clock: the host's own unless a test stands in others.
struct SubagentStartOptions {
  std::optional<adapter::PinSearch> pin_search;
  adapter::SpawnOptions spawn_options;
  std::unique_ptr<SubagentClock> clock;
};

// `<data>/runtime/subagents/<parent session id>/<child id>`; none when
// either id is not one plain path component.
std::optional<std::filesystem::path> subagent_child_folder(const std::filesystem::path& data_dir,
                                                           std::string_view parent_session_id,
                                                           std::string_view child_id);
// "Role:\n" + role + "\n\nTask:\n" + task.
std::string subagent_input_text(std::string_view role, std::string_view task);

// Starts the child's pinned runtime, its thread and its turn, then runs the
// loop. Every failure is an outcome. Sends no `Final`.
adapter::Awaitable<SubagentOutcome> run_subagent_runtime(boost::asio::io_context& io, SubagentRunInputs& inputs,
                                                         SubagentStartOptions options = {});
// The child task, left running: the run, then its outcome as `Final`
// (dropped when the channel is closed), then the event sender goes.
void start_subagent_task(boost::asio::io_context& io, SubagentRunInputs inputs, SubagentStartOptions options = {});

}  // namespace session
