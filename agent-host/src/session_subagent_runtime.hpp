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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapter.hpp"
#include "recovery_guard.hpp"
#include "zark/commands.hpp"
#include "zark/events.hpp"

namespace session {

// ------------------------------------------------------------ one-shot channel
//
// One value from one task to another, or the news that the sender went away
// without sending. Either end may live on any thread; the receiver learns the
// outcome through one callback, run on the thread that sent or dropped.
namespace oneshot {

template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool done = false;           // sent, or the sender dropped
  bool receiver_gone = false;
  std::function<void(std::optional<T>)> ready;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> s) : state_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // False when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!state_) return false;
    std::function<void(std::optional<T>)> ready;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done || state_->receiver_gone) return false;
      state_->done = true;
      if (state_->ready)
        ready = std::exchange(state_->ready, nullptr);
      else
        state_->value.emplace(std::move(value));
    }
    if (ready) ready(std::optional<T>(std::move(value)));
    state_.reset();
    return true;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void close() {
    if (!state_) return;
    std::function<void(std::optional<T>)> ready;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->done = true;
        ready = std::exchange(state_->ready, nullptr);
      }
    }
    if (ready) ready(std::nullopt);
    state_.reset();
  }
  std::shared_ptr<State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // `ready` runs once: with the value, or with none when the sender was
  // dropped unsent. At once when that already happened. A receiver without
  // a channel counts as a dropped sender.
  void on_ready(std::function<void(std::optional<T>)> ready) {
    if (!state_) return ready(std::nullopt);
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->ready = std::move(ready);
        return;
      }
      value = std::exchange(state_->value, std::nullopt);
    }
    ready(std::move(value));
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->ready = nullptr;
  }
  std::shared_ptr<State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

struct Signal {};

}  // namespace oneshot

// ------------------------------------------------------------ child messages

// The session's answer to one forwarded interaction.
struct SubagentInteractionDecision {
  struct Answers {
    std::map<std::string, std::vector<std::string>> answers;  // question id -> selected option labels
    std::map<std::string, std::string> custom_texts;
    oneshot::Sender<bool> ack;
  };
  struct Decision {
    zark::commands::ApprovalDecision decision = zark::commands::ApprovalDecision::Deny;
    oneshot::Sender<bool> ack;
  };
  std::variant<Answers, Decision> value;
};

// What a child task sends to its session, always with the child id.
struct SubagentChildEvent {
  struct Progress {
    std::string text;
  };
  struct Final {
    std::optional<std::string> final_text;
    std::optional<zark::events::SubagentErrorCode> error_code;
    zark::events::SubagentStatus status = zark::events::SubagentStatus::Failed;
  };
  struct Interaction {
    zark::events::ChildInteractionRequested request;
    std::optional<std::vector<recovery_guard::FileTarget>> file_targets;
    std::optional<std::string> runtime_item_id;
    oneshot::Sender<SubagentInteractionDecision> reply;
  };
  struct FileChanges {
    std::vector<adapter::RuntimeFileChange> changes;
    std::optional<std::string> item_id;
    std::optional<std::vector<std::string>> paths;
  };
  std::variant<Progress, Final, Interaction, FileChanges> value;
};

// The session's end of the child-event channel: false once it is closed
// (the event is then dropped). Must never block.
using ChildEventSink = std::function<bool(const std::string& child_id, SubagentChildEvent event)>;

// ------------------------------------------------------------ text rules

inline constexpr std::size_t kSubagentFinalTextLimit = 16'384;
inline constexpr std::size_t kSubagentLiveTextLimit = 8'192;
inline constexpr std::uint16_t kMaxSubagentProgress = 64;
inline constexpr std::size_t kProgressGrowthBytes = 255;
inline constexpr std::chrono::seconds kSubagentDecisionLimit{600};
inline constexpr std::int64_t kChildInteractionExpirySeconds = 600;

// The longest prefix of `text`, control characters (C0 but tab, LF, CR; DEL
// and C1) left out, that fits in `limit` bytes without cutting a character.
// Invalid UTF-8 sequences are dropped.
std::string bounded_subagent_text(std::string_view text, std::size_t limit);
// At most 128 bytes, not blank, no C0, DEL or C1 control characters.
bool valid_child_runtime_id(std::string_view text);
// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t child_now();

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
  virtual void kill_tree() = 0;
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
                                                      SubagentClock& clock, ChildEventSink events,
                                                      oneshot::Receiver<oneshot::Signal>& stop);

// Everything a child task is given.
struct SubagentTaskInputs {
  std::filesystem::path data_dir;
  std::string parent_session_id;
  std::string child_id;
  std::string child_session_id;
  std::string role;
  std::string task;
  std::optional<std::string> cwd;
  adapter::HostSandboxMode sandbox_mode = adapter::HostSandboxMode::Default;
  // Where the runtime is looked for and how its start is checked: the
  // host's own unless a test stands in others.
  std::optional<adapter::PinSearch> pin_search;
  adapter::SpawnOptions spawn_options;
};

// `<data>/runtime/subagents/<parent session id>/<child id>`; none when
// either id is not one plain path component.
std::optional<std::filesystem::path> subagent_child_folder(const std::filesystem::path& data_dir,
                                                           std::string_view parent_session_id,
                                                           std::string_view child_id);
// "Role:\n" + role + "\n\nTask:\n" + task.
std::string subagent_input_text(std::string_view role, std::string_view task);

// Starts the child's pinned runtime, its thread and its turn, then runs the
// loop. Every failure is an outcome.
adapter::Awaitable<SubagentOutcome> run_subagent_runtime(boost::asio::io_context& io, SubagentTaskInputs inputs,
                                                         ChildEventSink events,
                                                         oneshot::Receiver<oneshot::Signal> stop,
                                                         std::unique_ptr<SubagentClock> clock = nullptr);
// The child task, left running: the run, then its outcome as `Final`
// (dropped when the channel is closed).
void start_subagent_task(boost::asio::io_context& io, SubagentTaskInputs inputs, ChildEventSink events,
                         oneshot::Receiver<oneshot::Signal> stop);

}  // namespace session
