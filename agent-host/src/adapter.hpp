// The host's side of the coding runtime: one child process spoken to in
// JSON-RPC lines over its standard input and output.
//
// Asio stays out of this header: the adapter is a handle to shared state that
// lives in adapter.cpp, and its asynchronous operations are declared through
// a forward declaration of `boost::asio::awaitable`. Callers that co_await
// them include Asio themselves.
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
#include <vector>

#include <boost/system/result.hpp>

#include "zark/json.hpp"

namespace zark::commands {
struct SavedSubagent;
}

namespace boost::asio {
class io_context;
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace adapter {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// Why a runtime operation failed. Only the kind reaches the caller.
enum class AdapterError : std::uint8_t { Spawn, Integrity, Protocol, Closed, Timeout };

// "spawn", "integrity", "protocol", "closed", "timeout".
std::string_view error_word(AdapterError e);

template <class T>
using AdapterResult = boost::system::result<T, AdapterError>;

// Longest runtime output line accepted, line end excluded.
inline constexpr std::size_t kMaxLineBytes = 1'048'576;
// Time limit of every call the host makes.
inline constexpr std::chrono::seconds kCallLimit{60};

// ------------------------------------------------------------------ messages

// Outgoing message object. Members appear in ascending byte order of their
// names; "jsonrpc" "2.0" only when `omit_jsonrpc` is false.
zark::json::Value rpc_object(bool omit_jsonrpc, const std::optional<zark::json::Value>& id,
                             std::optional<std::string_view> method,
                             const std::optional<zark::json::Value>& params,
                             const std::optional<zark::json::Value>& result);

// Id text: a string unchanged, a 64-bit integer (signed or unsigned) in
// decimal; anything else gives none.
std::optional<std::string> json_id(const zark::json::Value& id);
// The request id a response refers to: an integer 0..2^64-1, or a text of
// decimal digits with at most one leading "+" that fits in 64 bits.
std::optional<std::uint64_t> id_as_u64(const zark::json::Value& id);
// None for an absent or null id, the id itself otherwise.
std::optional<zark::json::Value> normalize_rpc_id(const std::optional<zark::json::Value>& id);

// One runtime output line. Every member is optional and null counts as
// absent; "params", "result" and "error" stay the exact text of their value.
struct Incoming {
  std::optional<std::string> jsonrpc;
  std::optional<zark::json::Node> id;
  std::optional<std::string> method;
  std::optional<std::string> params;
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// Reads a line as an object, or as an array of exactly six members in the
// order jsonrpc, id, method, params, result, error. A repeated member, a
// member of the wrong type or trailing text makes the line unreadable.
zark::json::ReadResult<Incoming> read_incoming(std::string_view line);

// ------------------------------------------------------------------- notices

// A message with a method as the reader hands it on: a notification, or a
// server request when `id` is present. The typed runtime notice replaces
// this record; until then the session receives the message as it came.
struct RawNotice {
  std::string method;
  std::optional<std::string> id;  // the id's JSON text as received
  std::string params;             // JSON text; "{}" when the message had none
};
using RuntimeNotice = RawNotice;

// The reader's own answer to a server request: an object with the request's
// id and one more member, `member` ("result" or "error") holding the JSON
// text `value_json`. It never carries "jsonrpc".
struct SelfReply {
  std::string member;
  std::string value_json;
};

// ----------------------------------------------------------------- transport

// Descriptors of the child's standard streams, host ends. The adapter owns
// them from `attach` on; -1 for a stream that is not piped.
struct ChildPipes {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct TransportOptions {
  // True for the pinned runtime: requests and notifications then carry no
  // "jsonrpc" member. The mock runtime is sent "2.0".
  bool omit_jsonrpc = true;
  // Server requests (messages with a method and an id) that the adapter
  // answers itself: a reply returned here is written by the reader and the
  // request is not handed on. Empty: every message is handed on.
  std::function<std::optional<SelfReply>(const RawNotice&)> answer_request;
  // Canonical path of the runtime executable (the host's own for the mock
  // runtime), and the embedded bubblewrap manifest that the restricted modes
  // check the sandbox tool against.
  std::filesystem::path executable;
  std::string bubblewrap_manifest;
};

// ------------------------------------------- threads, turns and questions

// The sandbox mode of a runtime thread. 3 to 6 are the restricted modes,
// which run under a named permission profile.
enum class HostSandboxMode : std::uint8_t { Default, Edit, DangerFullAccess, Sample, Schedule, Plan, Recipe };

namespace user_questions {
class PendingQuestions;
}

// The JSON value converts from nearly anything, the error kind included, so
// a result holding one is built explicitly.
inline AdapterResult<zark::json::Value> value_ok(zark::json::Value v) {
  return AdapterResult<zark::json::Value>(boost::system::in_place_value, std::move(v));
}
inline AdapterResult<zark::json::Value> value_error(AdapterError e) {
  return AdapterResult<zark::json::Value>(boost::system::in_place_error, e);
}

// One runtime child's transport. Owned by one session; not copyable. Its
// operations may be awaited from any task of any thread; they run on the
// adapter's own strand.
class AppServerAdapter {
 public:
  // Takes over the pipes, starts the reader of standard output and the drain
  // of standard error. Fails with Spawn when standard input or output is
  // missing (the given descriptors are closed).
  static AdapterResult<AppServerAdapter> attach(boost::asio::io_context& io, ChildPipes pipes,
                                                TransportOptions options);

  AppServerAdapter(AppServerAdapter&&) noexcept;
  AppServerAdapter& operator=(AppServerAdapter&&) noexcept;
  AppServerAdapter(const AppServerAdapter&) = delete;
  AppServerAdapter& operator=(const AppServerAdapter&) = delete;
  // Closes the transport: waiting calls fail with Closed, notices still
  // queued are dropped and the host's ends of the pipes are released.
  ~AppServerAdapter();

  // Writes one value as a line. Protocol when it cannot be serialised
  // (nothing written); Closed when the adapter is closed or the write fails,
  // which closes the adapter.
  Awaitable<AdapterResult<void>> write_json(zark::json::Value value);
  Awaitable<AdapterResult<void>> notify(std::string method, zark::json::Value params);
  // The raw JSON text of the response's "result". A response with "error" or
  // without a result is Protocol. Timeout or Closed closes the adapter and
  // fails every other waiting call with Closed. A call abandoned by its
  // caller (cancellation) gives up quietly and leaves the adapter open.
  Awaitable<AdapterResult<std::string>> call(std::string method, zark::json::Value params);
  Awaitable<AdapterResult<std::string>> call_with_timeout(std::string method, zark::json::Value params,
                                                          std::chrono::steady_clock::duration limit);

  // The next notice in the order the runtime wrote them; none once the
  // runtime's output has ended and every notice was taken. One receiver. A
  // wait that its caller cancels takes nothing and gives none.
  Awaitable<std::optional<RuntimeNotice>> next_notice();

  bool is_closed() const;

  // ----- threads, turns and questions
  const std::filesystem::path& executable_path() const;
  bool omits_jsonrpc() const;
  const std::string& bubblewrap_manifest() const;
  user_questions::PendingQuestions& pending_questions() const;

  // The params of "thread/start" and "thread/resume".
  AdapterResult<zark::json::Value> thread_params(const std::optional<std::string>& cwd, HostSandboxMode mode,
                                                 const std::optional<std::string>& browser_task_token,
                                                 const std::vector<zark::commands::SavedSubagent>& subagents) const;

  Awaitable<AdapterResult<std::string>> thread_start();
  Awaitable<AdapterResult<std::string>> thread_start_for_task(std::optional<std::string> cwd, HostSandboxMode mode,
                                                              std::optional<std::string> browser_task_token);
  Awaitable<AdapterResult<std::string>> thread_start_for_task_with_subagents(
      std::optional<std::string> cwd, HostSandboxMode mode, std::optional<std::string> browser_task_token,
      std::vector<zark::commands::SavedSubagent> subagents);
  Awaitable<AdapterResult<void>> thread_resume_for_task_with_subagents(
      std::string thread_id, std::optional<std::string> cwd, HostSandboxMode mode,
      std::optional<std::string> browser_task_token, std::vector<zark::commands::SavedSubagent> subagents);
  // Resumes for history work with every host MCP server switched off.
  Awaitable<AdapterResult<void>> thread_resume_without_apps(std::string thread_id, std::optional<std::string> cwd,
                                                            HostSandboxMode mode);
  Awaitable<AdapterResult<void>> thread_unsubscribe(std::string thread_id);
  // Every turn id of the thread in ascending order (at most 10000).
  Awaitable<AdapterResult<std::vector<std::string>>> thread_turn_ids(std::string thread_id);
  Awaitable<AdapterResult<std::string>> turn_start(std::string thread_id, std::string text,
                                                   std::vector<zark::json::Value> items,
                                                   std::optional<std::string> cwd, HostSandboxMode mode);
  Awaitable<AdapterResult<void>> turn_steer(std::string thread_id, std::string expected_turn_id, std::string text);
  // Drops the turn's pending approvals, then its questions, then asks the
  // runtime to interrupt it; the drops stand whatever the request gives.
  Awaitable<AdapterResult<void>> turn_interrupt(std::string thread_id, std::string turn_id);

  // Answers a pending question (plain "answers", or the rich maps), or
  // refuses it. Protocol when it is not pending or the answers do not fit.
  Awaitable<AdapterResult<void>> answer_question(std::string question_id, std::map<std::string, std::string> answers,
                                                 std::map<std::string, std::vector<std::string>> selected_options,
                                                 std::map<std::string, std::string> custom_texts);
  Awaitable<AdapterResult<void>> reject_question(std::string question_id);
  // -----

  struct Shared;

 private:
  explicit AppServerAdapter(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace adapter
