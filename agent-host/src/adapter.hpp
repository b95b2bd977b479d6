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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "recovery_guard.hpp"
#include "zark/commands.hpp"
#include "zark/events.hpp"
#include "zark/json.hpp"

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

// ----------------------------------------------------------------- approvals
//
// The runtime's approval requests and MCP elicitations as the host reads
// them, and the replies it writes back. Pure and synchronous.

inline constexpr std::string_view kLegacyApprovalMethod = "approval/requested";
inline constexpr std::string_view kCommandApprovalMethod = "item/commandExecution/requestApproval";
inline constexpr std::string_view kFileChangeApprovalMethod = "item/fileChange/requestApproval";
inline constexpr std::string_view kElicitationMethod = "mcpServer/elicitation/request";
// Preview size bound of a synthetic new-file diff, and its cut marker.
inline constexpr std::size_t kMaxPreviewBytes = 32'768;
inline constexpr std::string_view kPreviewTruncated = "\n[truncated]\n";

// The thread and turn an approval request names, both non-empty.
struct ApprovalScope {
  std::string thread_id;
  std::string turn_id;
  bool operator==(const ApprovalScope&) const = default;
};

// How runtime paths and diffs are shown and classified; supplied by the
// path-alias module. Every member must be set.
struct ApprovalPathRules {
  std::string (*alias)(std::string_view path);
  std::string (*sanitize_diff)(std::string_view diff, std::string_view alias);
  std::string_view (*change_kind)(std::string_view word);
  bool (*sensitive)(std::string_view path);
  std::optional<std::vector<recovery_guard::FileTarget>> (*recovery_targets)(const zark::json::Value& params);
};

// One approval request ready for the session. The last three members are
// set for file-change requests only.
struct ApprovalRequest {
  zark::events::ApprovalRequested request;
  std::optional<ApprovalScope> scope;
  std::optional<std::string> target_path;  // absolute, NUL-free, as the runtime wrote it
  std::optional<std::vector<recovery_guard::FileTarget>> recovery_targets;
  std::optional<std::string> item_id;
  bool operator==(const ApprovalRequest&) const = default;
};

// The three approval methods. None when the params are not JSON (or for any
// other method); every missing or ill-typed member takes its default.
std::optional<ApprovalRequest> read_approval_request(std::string_view method, std::string_view params,
                                                     const ApprovalPathRules& paths);

// Lowercase hexadecimal SHA-256 of the action's compact JSON.
std::string canonical_action_hash(const zark::events::StructuredAction& action);

// A path in the form in which grants compare it: lossy UTF-8, the Windows
// extended-length prefix dropped, trailing separators removed (a root stays a
// root, a bare drive gets its "\").
std::string grant_path_key(std::string_view path);
bool same_grant_path(std::string_view a, std::string_view b);

// Whether an elicitation is nothing more than an empty confirmation form for
// one tool call of `server_name`.
bool is_tool_permission(std::string_view params, std::string_view server_name);

enum class ElicitationOutcome : std::uint8_t {
  Accept,   // the desktop's own tool server, with a plugin broker: accepted unasked
  Ask,      // the built-in browser server: offered to the user as an approval
  Decline,  // anything else
};
inline constexpr std::string_view kAppsServer = "mirkel_apps";
inline constexpr std::string_view kBrowserServer = "mirkel_browser";
ElicitationOutcome elicitation_outcome(std::string_view params, bool have_plugin_broker);
// The result object answered at once: {"action":"accept","content":{}} or
// {"action":"decline","content":null}; none for Ask.
std::optional<zark::json::Value> elicitation_result(ElicitationOutcome outcome);
// The approval offered for a browser tool permission; none for anything else.
std::optional<ApprovalRequest> parse_browser_elicitation(std::string_view params);

// A runtime request waiting for the user's decision.
struct PendingRpcApproval {
  std::string method;
  std::string turn_id;     // id text of params.turnId; empty when absent
  zark::json::Value id;    // the JSON-RPC id exactly as received

  // {"id": id, "result": ...}, never with "jsonrpc". An elicitation takes only
  // allow_once, deny and cancel_turn; any other decision there is Protocol.
  AdapterResult<zark::json::Value> response(zark::commands::ApprovalDecision decision) const;
};

// Params of the mock runtime's "approval/resolve" call.
zark::json::Value approval_resolve_params(std::string_view approval_id, zark::commands::ApprovalDecision decision);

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
};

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

  struct Shared;

 private:
  explicit AppServerAdapter(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace adapter
