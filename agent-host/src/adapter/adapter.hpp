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
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "adapter_pins.hpp"
#include "local_provider.hpp"
#include "recovery_guard.hpp"
#include "unique_fd.hpp"
#include "zark/commands.hpp"
#include "zark/events.hpp"
#include "zark/json.hpp"
#include "zark/questions.hpp"

namespace zark::commands {
struct SavedSubagent;
}

namespace held_dir {
class MoveWatch;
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
// The time limit of every call the host makes is `call_limit()`, which
// the build pins (adapter_pins.hpp).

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
// absent; "id", "params", "result" and "error" stay the exact text of their
// value.
struct Incoming {
  std::optional<std::string> jsonrpc;
  std::optional<std::string> id;
  std::optional<std::string> method;
  std::optional<std::string> params;
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// Reads a line as an object, or as an array of exactly six members in the
// order jsonrpc, id, method, params, result, error. A repeated member, a
// member of the wrong type or trailing text makes the line unreadable.
zark::json::ReadResult<Incoming> read_incoming(std::string_view line);

// --------------------------------------------- path aliases, diffs, targets

// The short name under which a runtime path is shown: the last component,
// with its parent folder in front when that one is fit to show too; "file"
// stands for a component that is not. Never the full path.
std::string opaque_path_alias(std::string_view path);
// 1 to 80 bytes, no "..", "\\", NUL or ":", and not starting with ".".
bool is_safe_alias_part(std::string_view part);

// Size bound of a sanitised diff, and what follows a diff that was cut there.
inline constexpr std::size_t kMaxSanitizedDiffBytes = 32'768;
inline constexpr std::string_view kTruncatedMarker = "\n[truncated]\n";
// NUL bytes removed, "---" and "+++" headers naming only `alias`, LF line
// ends, at most kMaxSanitizedDiffBytes (cut on a character boundary) plus
// kTruncatedMarker.
std::string sanitize_unified_diff(std::string_view diff, std::string_view alias);

// "add", "delete" or "update" for a free-form change word.
std::string_view change_kind_from(std::string_view word);

// Whether a change to `path` touches credentials, shell start-up files,
// version-control or tool folders or system directories. An absolute path is
// also tested in its canonical form (or that of its parent), so a link into a
// system folder counts; the empty path counts.
bool sensitive_file_target(std::string_view path);
// The textual test alone, on the path as given.
bool sensitive_path_pattern(std::string_view path);

// The runtime's list of changes as targets for the file-change guard: 1 to 16
// entries giving at most 16 targets (a move adds its destination). None when
// any entry is unusable: the guard then refuses the whole change.
std::optional<std::vector<recovery_guard::FileTarget>> recovery_targets(const zark::json::Value& params);

// ------------------------------------------------------------------- notices

// The thread and turn a runtime message belongs to; both are non-empty.
struct RuntimeScope {
  std::string thread_id;
  std::string turn_id;
  bool operator==(const RuntimeScope&) const = default;
};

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

using ApprovalScope = RuntimeScope;

// How runtime paths and diffs are shown and classified. Every member must be
// set; the reader uses default_approval_paths(), tests may stand in others.
struct ApprovalPathRules {
  std::string (*alias)(std::string_view path);
  std::string (*sanitize_diff)(std::string_view diff, std::string_view alias);
  std::string_view (*change_kind)(std::string_view word);
  bool (*sensitive)(std::string_view path);
  std::optional<std::vector<recovery_guard::FileTarget>> (*recovery_targets)(const zark::json::Value& params);
};

// The path-alias functions of this module.
const ApprovalPathRules& default_approval_paths();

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
  Accept,   // the desktop's own tool server with a plugin broker, or the host's
            // subagent and output servers: accepted unasked
  Ask,      // the built-in browser server: offered to the user as an approval
  Decline,  // anything else
};
inline constexpr std::string_view kAppsServer = "mirkel_apps";
inline constexpr std::string_view kBrowserServer = "mirkel_browser";
inline constexpr std::string_view kResultServer = "mirkel_result";
inline constexpr std::string_view kSubagentsServer = "mirkel_subagents";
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

// One changed file of a completed file-change item. The first six members
// are those of the client's completed-file-change record; the three optional
// ones are left for the session to fill.
struct RuntimeFileChange {
  std::string display_name;  // alias of the path, never the path itself
  std::string change_kind;   // "add", "delete" or "update"
  std::string diff;          // sanitised, at most kMaxFileChangeDiffChars characters
  std::optional<std::string> content_text;
  std::optional<std::string> content_sha256;
  std::optional<std::string> output_path;
  std::string path;  // exactly as the runtime gave it; empty when it gave none
  bool operator==(const RuntimeFileChange&) const = default;
};

// What the reader hands to the session for every runtime message with a method.
struct RuntimeNotice {
  struct TurnStarted {
    std::string thread_id;  // either may be empty
    std::string turn_id;
    bool operator==(const TurnStarted&) const = default;
  };
  struct MessageDelta {
    std::string text;
    std::optional<RuntimeScope> scope;
    bool operator==(const MessageDelta&) const = default;
  };
  struct MessageCompleted {
    std::string text;
    std::optional<RuntimeScope> scope;
    bool operator==(const MessageCompleted&) const = default;
  };
  struct QuestionRequested {
    std::string question_id;  // made by the host
    RuntimeScope scope;
    std::vector<zark::questions::UserQuestion> questions;
    bool operator==(const QuestionRequested&) const = default;
  };
  // A runtime approval request: the client's approval payload with the
  // scope, target path, recovery targets and item id.
  using ApprovalRequested = ApprovalRequest;
  struct TurnCompleted {
    std::string turn_id;
    std::string status;
    bool operator==(const TurnCompleted&) const = default;
  };
  struct TurnFailed {
    std::string turn_id;
    std::string code;
    std::string safe_message;
    bool operator==(const TurnFailed&) const = default;
  };
  struct TaskActivity {
    std::string activity_id;
    std::string kind;
    std::string state;
    RuntimeScope scope;
    bool operator==(const TaskActivity&) const = default;
  };
  struct FileChangesCompleted {
    std::vector<RuntimeFileChange> changes;  // 1 to kMaxFileChangesPerItem
    std::optional<RuntimeScope> scope;
    std::optional<std::string> item_id;
    std::optional<std::vector<std::string>> target_paths;  // move destinations included
    bool operator==(const FileChangesCompleted&) const = default;
  };
  // The message maps to nothing; sent all the same and discarded by the session.
  struct Ignored {
    bool operator==(const Ignored&) const = default;
  };

  std::variant<TurnStarted, MessageDelta, MessageCompleted, QuestionRequested, ApprovalRequested, TurnCompleted,
               TurnFailed, TaskActivity, FileChangesCompleted, Ignored>
      value{Ignored{}};

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const RuntimeNotice&) const = default;
};

// Message deltas longer than this many bytes are cut to as many characters.
inline constexpr std::size_t kMaxDeltaBytes = 65'536;
// A completed file-change item yields at most this many changes, each diff
// cut to this many characters.
inline constexpr std::size_t kMaxFileChangesPerItem = 16;
inline constexpr std::size_t kMaxFileChangeDiffChars = 4'096;

// "threadId" and "turnId" of a params object, both as non-empty id text.
std::optional<RuntimeScope> runtime_scope(const zark::json::Value& params);

// The mappings below take the method name and the raw params text ("{}" for
// a message without params) and never fail: what cannot be read is Ignored.
RuntimeNotice notice_from_method(std::string_view method, std::string_view params);
// "item/started" and "item/completed" of a tool item: TaskActivity or Ignored.
RuntimeNotice parse_task_activity(std::string_view method, std::string_view params);
// "agent/message/completed" and "item/completed": MessageCompleted,
// FileChangesCompleted, TaskActivity or Ignored.
RuntimeNotice parse_message_completed(std::string_view method, std::string_view params);
// One element of a completed file-change item's "changes".
RuntimeFileChange parse_file_change(const zark::json::Value& change);
// The three approval methods (read_approval_request with the module's path
// rules); Ignored when the params do not parse.
RuntimeNotice parse_approval_requested(std::string_view method, std::string_view params);

// The reader's memory of in-progress file-change items, keyed by thread, turn
// and item id, so that a later file-change approval request can be completed
// from the item the runtime announced. Owned by one reader; not thread-safe.
class FileApprovalItems {
 public:
  static constexpr std::size_t kMaxItems = 32;
  // Items announced in larger params are not remembered.
  static constexpr std::size_t kMaxParamsBytes = 262'144;

  FileApprovalItems();
  FileApprovalItems(FileApprovalItems&&) noexcept;
  FileApprovalItems& operator=(FileApprovalItems&&) noexcept;
  ~FileApprovalItems();

  // The reader's one entry point for a message with a method: updates the
  // memory, then maps the message.
  RuntimeNotice notice(std::string_view method, std::string_view params);
  std::size_t size() const;

 private:
  struct Items;
  std::unique_ptr<Items> items_;
};

// A server request (a message with a method and an id) as the reader sees it
// before it decides whether to answer it itself.
struct ServerRequest {
  std::string method;
  std::string id;      // the id's JSON text as received
  std::string params;  // JSON text; "{}" when the message had none
};

// The reader's own answer to a server request: an object with the request's
// id and one more member, `member` ("result" or "error") holding the JSON
// text `value_json`. It never carries "jsonrpc".
struct SelfReply {
  std::string member;
  std::string value_json;
};

// ------------------------------------------------ runtime location and pin
//
// The host runs one pinned build of the runtime. It is looked up on disk and
// accepted only when its SHA-256 matches both the embedded runtime manifest
// and the digest compiled into the host; both are build inputs.

inline constexpr std::string_view kPlatformKey = "linux-x64";
inline constexpr std::string_view kInstallName = "codex-app-server";
// Below an ancestor directory of the host executable or the working directory.
inline constexpr std::string_view kRelativeInstallPath = "runtime/codex/linux-x64/codex-app-server";


// The embedded runtime manifest, parsed on first use and shared for the
// life of the process.
const zark::json::Value& manifest_json();

// The manifest's "binarySha256" of `platform`, ASCII-lowercased; none when a
// step of the way is missing or the digest is not a text.
std::optional<std::string> expected_pinned_sha256(std::string_view platform,
                                                  const zark::json::Value& manifest = manifest_json());

// Lowercase hexadecimal SHA-256 of a file, read in 64 KiB pieces. Spawn when
// it cannot be opened or read.
AdapterResult<std::string> sha256_file_hex(const std::filesystem::path& path);

// A file's identity and contents as far as stat tells: the same values when
// it was hashed and right before it starts mean nobody rewrote it between.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file as it was verified: the descriptor that was hashed, which is the
// one a start runs, and its stamp then.
struct VerifiedFile {
  UniqueFd fd;
  FileStamp stamp;
};

// Spawn when `path` is not a regular file (links followed), cannot be read,
// or the manifest has no digest for the platform; Integrity unless the
// manifest's digest, the compiled-in one and the file's agree. On success,
// the file that was hashed, held open.
AdapterResult<VerifiedFile> verify_pinned_file(const std::filesystem::path& path,
                                            const zark::json::Value& manifest = manifest_json(),
                                            std::string_view compiled_sha256 = compiled_pinned_sha256());
AdapterResult<void> verify_pinned_exe(const std::filesystem::path& path,
                                      const zark::json::Value& manifest = manifest_json(),
                                      std::string_view compiled_sha256 = compiled_pinned_sha256());

// Where the runtime is looked for.
struct PinSearch {
  std::optional<std::string> override_value;            // raw MIRKEL_CODEX_APP_SERVER
  std::optional<std::filesystem::path> executable;      // the host's own executable
  std::optional<std::filesystem::path> working_dir;
  // The process's own environment, executable and working directory.
  static PinSearch from_process();
};

// First match: the trimmed override alone when it is set, valid UTF-8 and not
// blank; the install name beside the host executable; the walk up from the
// executable's directory; the walk up from the working directory.
std::optional<std::filesystem::path> find_pinned_app_server(const PinSearch& where = PinSearch::from_process());
// `<dir>/runtime/codex/linux-x64/codex-app-server` for `start` and each of
// its ancestors in turn: the first regular file (links followed).
std::optional<std::filesystem::path> walk_ancestors_for_pin(const std::optional<std::filesystem::path>& start);

// The running executable as the system reports it.
std::optional<std::filesystem::path> current_executable();

// "--listen" "stdio://".
std::vector<std::string> pinned_stdio_args();

// A session's runtime folders: `<data>/runtime/codex-home/<id>` and
// `<data>/runtime/workspace/<id>`. None when the id is not one plain path
// component (empty, ".", "..", or holding "/" or NUL), so that no id places
// them elsewhere.
std::optional<std::filesystem::path> runtime_home_dir(const std::filesystem::path& data_dir,
                                                      std::string_view session_id);
std::optional<std::filesystem::path> runtime_workspace_dir(const std::filesystem::path& data_dir,
                                                           std::string_view session_id);

// {"capabilities":{"experimentalApi":false},"clientInfo":{"name","title","version"}}.
zark::json::Value initialize_params();

// The held folder a runtime's folders lie in. The runtime resolves them by
// name on every file it opens, so once `root` no longer reaches the folder
// open on `fd` (moved, or deleted) the runtime is stopped as if it had
// exited: before anything more is written to it, and as soon as `watch`
// reports the folder moved. The runtime's home lies under `root`.
struct FolderGuard {
  std::filesystem::path root;
  int fd = -1;
  std::shared_ptr<held_dir::MoveWatch> watch;  // may be none: then only the check before each line
};

// How a start is checked and bounded. The defaults are the host's own.
struct SpawnOptions {
  // The pin: none means the embedded manifest and the compiled-in digest.
  // A manifest given here must outlive the start.
  const zark::json::Value* manifest = nullptr;
  std::optional<std::string> compiled_sha256;
  // The local model provider's choice and configuration (pinned runtime).
  local_provider::ChoiceInputs choice;
  local_provider::ProviderConfigInputs config;
  std::chrono::steady_clock::duration handshake_limit = call_limit();
  std::optional<FolderGuard> guard;
};

class AppServerAdapter;

// Starts `executable` with `args` in a new process group, with a cleared
// environment (the allowlist, HOME and CODEX_HOME = `home`, and the plugin
// broker's token), piped standard streams, descriptors above 2 closed and
// default signal dispositions, in `workspace`; then the handshake. The file
// is opened once and that descriptor is what runs; with `verified`, it is
// the verified file's own descriptor (whatever `executable` names by now),
// and a file changed since it was hashed does not start (Integrity).
// Arguments refused by the command-line guard,
// or exactly "exec", are Spawn; so is a `guard` whose folder has moved.
//
// The child's exit ends the transport as the end of its output does, even
// while a process it started still holds its output: its process group is
// stopped, the output left in the pipe is read, and every waiting call fails
// with Closed. Once the transport is closed for any reason, the child's
// whole tree is stopped at once.
Awaitable<AdapterResult<AppServerAdapter>> spawn_with_args(
    boost::asio::io_context& io, std::filesystem::path executable, std::vector<std::string> args,
    std::optional<local_provider::LocalProvider> provider, std::filesystem::path home,
    std::filesystem::path workspace, bool omit_jsonrpc, std::optional<VerifiedFile> verified = std::nullopt,
    std::chrono::steady_clock::duration handshake_limit = call_limit(),
    std::optional<FolderGuard> guard = std::nullopt);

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
  // request's notice is not handed on. Empty: every notice is handed on.
  std::function<std::optional<SelfReply>(const ServerRequest&)> answer_request;
  // Canonical path of the runtime executable (the host's own for the mock
  // runtime), and the embedded bubblewrap manifest that the restricted modes
  // check the sandbox tool against.
  std::filesystem::path executable;
  std::string bubblewrap_manifest;
  // Whether the folder the runtime was handed is still reached by its path;
  // once it is not, nothing more is written and the transport closes (see
  // FolderGuard). Empty: no such check.
  std::function<bool()> folder_reached;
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


  // Answers the runtime request kept under `approval_id`. Pinned runtime:
  // Protocol unless it is pending (never issued, answered or purged) or when
  // the decision does not fit it (the entry then stays); the reply line's
  // write result otherwise. Mock runtime: the "approval/resolve" call.
  Awaitable<AdapterResult<void>> approval_resolve(std::string approval_id, zark::commands::ApprovalDecision decision);
  // Drops the turn's runtime approvals still waiting for the user; they are
  // never answered.
  void forget_turn_approvals(std::string_view turn_id);

  bool is_closed() const;

  // Whether the runtime was stopped because the folder it was handed is no
  // longer reached by the path it was given (see FolderGuard).
  bool folder_lost() const;
  // Looks now whether that folder is still reached; once it is not, the
  // runtime is stopped as above and this stays false. True without a guard.
  bool folder_in_place();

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
  // The notices as a handle of their own, for a task that forwards them: it
  // keeps no process alive, and yields none once the adapter is dropped.
  class NoticeStream {
   public:
    Awaitable<std::optional<RuntimeNotice>> next();

   private:
    friend class AppServerAdapter;
    std::shared_ptr<Shared> shared_;
  };
  NoticeStream notice_stream() const;

  // ---------------------------------------------- the runtime child
  // Verifies the pinned runtime, creates `home` and `workspace`, starts the
  // local model provider with its config.toml in `home`, then starts the
  // runtime with "--listen" "stdio://" in `workspace`; no "jsonrpc" member.
  static Awaitable<AdapterResult<AppServerAdapter>> spawn_pinned(boost::asio::io_context& io,
                                                                 std::filesystem::path executable,
                                                                 std::filesystem::path home,
                                                                 std::filesystem::path workspace,
                                                                 SpawnOptions options = {});
  // Creates `home` and starts `executable` with "--mock-app-server" there,
  // with no model provider; "jsonrpc" "2.0" is sent.
  static Awaitable<AdapterResult<AppServerAdapter>> spawn_mock(
      boost::asio::io_context& io, std::filesystem::path executable, std::filesystem::path home,
      std::chrono::steady_clock::duration handshake_limit = call_limit(),
      std::optional<FolderGuard> guard = std::nullopt);

  // "initialize" with initialize_params(), then "initialized" with {}.
  Awaitable<AdapterResult<void>> handshake(std::chrono::steady_clock::duration limit = call_limit());

  // Stops the child's descendants (TERM, 80 ms, KILL); the child keeps
  // running. Repeatable; only the caller waits out the grace period.
  Awaitable<void> kill_descendants() const;
  // Stops the whole tree once (at least 160 ms) and reaps the child; only
  // the caller waits. Dropping an adapter hands the same stop to the
  // process's reaper when this was not called, and returns at once.
  Awaitable<void> kill_tree();

  // The child's process id, which is also its process group; none once the
  // tree was killed or for an adapter without a child.
  std::optional<std::uint32_t> process_group() const;
  // The canonical path of the child's executable.
  std::optional<std::filesystem::path> executable() const;
  // The local model provider's kind and model; none without a provider.
  std::optional<local_provider::LocalModelInfo> local_model_info() const;
  // Aborts the provider's requests in flight; nothing without a provider.
  void cancel_model_requests() const;

  struct Child;

 private:
  explicit AppServerAdapter(std::shared_ptr<Shared> shared);
  friend Awaitable<AdapterResult<AppServerAdapter>> spawn_with_args(
      boost::asio::io_context&, std::filesystem::path, std::vector<std::string>,
      std::optional<local_provider::LocalProvider>, std::filesystem::path, std::filesystem::path, bool,
      std::optional<VerifiedFile>, std::chrono::steady_clock::duration, std::optional<FolderGuard>);
  // Ties the child `pid` to the transport: its exit ends the transport, a
  // closed transport stops its tree through `stop` (which runs its argument
  // once the child is reaped; `at_once` kills it without a grace), and a
  // report of `watch` has the transport look at its folder at once.
  void bind_child(boost::asio::io_context& io, std::uint32_t pid,
                  std::function<void(std::function<void()> reaped, bool at_once)> stop,
                  std::shared_ptr<held_dir::MoveWatch> watch);

  // Hands the child's tree to its stop (when that was not done yet; killed
  // without a grace with `at_once`) and runs `after_first_look` once the
  // stop has looked at the tree.
  static void release_child(Child& child, std::function<void()> after_first_look, bool at_once);

  std::shared_ptr<Shared> shared_;
  // The runtime child and what lives as long as it; none for an adapter
  // attached to pipes alone. Released before the transport.
  std::shared_ptr<Child> child_;
};

}  // namespace adapter
