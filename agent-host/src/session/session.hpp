// One client of the host: the state machine that a connection loop (or a
// cloud session) drives one input at a time, and every frame it writes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "adapter.hpp"
#include "approval_rules.hpp"
#include "oneshot.hpp"
#include "browser_relay.hpp"
#include "host_context.hpp"
#include "recovery_guard.hpp"
#include "recovery_history.hpp"
#include "result_snapshot.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/envelope.hpp"
#include "zark/error.hpp"
#include "zark/ids.hpp"
#include "zark/responses.hpp"

namespace boost::asio {
class io_context;
class any_io_executor;
}  // namespace boost::asio

namespace async_util {
class AsyncMutex;
}

namespace server {
// A client connection handed to a living cloud session (defined by the server).
struct CloudConnection;
}  // namespace server

namespace session {

template <class T>
using Awaitable = adapter::Awaitable<T>;

// Why a session operation stopped. Never sent to the client: it ends the
// connection (or the cloud session).
enum class SessionError : std::uint8_t { Io, Encode, Runtime, Store };

template <class T = void>
using SessionResult = boost::system::result<T, SessionError>;

// The write half of a client connection behind one asynchronous mutex. A
// local writer reports a failed write; a cloud writer is a slot that empties
// on failure (the client is detached) and drops frames while empty.
class ClientWriter;
std::shared_ptr<ClientWriter> make_local_writer(boost::asio::io_context& io, int fd);

// Saved subagents: the running child, the kept histories, what a child task
// reports to its session and the session's answers to its interactions.
struct SubagentInteractionDecision {
  struct Answers {
    std::map<std::string, std::vector<std::string>> answers;  // question id -> selected option labels
    std::map<std::string, std::string> custom_texts;           // question id -> text
    oneshot::Sender<bool> ack;  // true when the child's runtime took the answers
  };
  struct Decision {
    zark::commands::ApprovalDecision decision{};
    oneshot::Sender<bool> ack;  // true when the child's runtime took the decision
  };
  std::variant<Answers, Decision> value;
};
struct SubagentChildEvent {
  struct Progress {
    std::string text;
  };
  // Sent once, after the run ended.
  struct Final {
    std::optional<std::string> final_text;
    std::optional<zark::events::SubagentErrorCode> error_code;
    zark::events::SubagentStatus status = zark::events::SubagentStatus::Failed;
  };
  // An approval or a question of the child's runtime; the session answers on `reply`.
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
// The sending end of a session's child-event channel (unbounded). Copies
// share the channel.
class ChildEventSender {
 public:
  using Push = std::function<bool(std::string child_id, SubagentChildEvent event)>;
  ChildEventSender() = default;
  explicit ChildEventSender(Push push) : push_(std::move(push)) {}
  // False when the session no longer takes child events (the event is dropped).
  bool send(std::string child_id, SubagentChildEvent event) const {
    return push_ && push_(std::move(child_id), std::move(event));
  }

 private:
  Push push_;
};
// The session's running child.
struct ActiveSubagent {
  std::string child_id;
  std::string child_session_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
  std::string tool_call_id;
  std::string task_hash;
  zark::events::SubagentLifecycle lifecycle;
  std::vector<zark::commands::SubagentTranscriptMessage> transcript;  // in sequence order
  std::vector<std::string> waiting_request_ids;                       // at most kMaxSubagentWaiters
  std::optional<oneshot::Sender<oneshot::Signal>> stop_signal;        // until "subagent.stop" takes it
  std::uint16_t updates_sent = 0;
};
// A finished or rebuilt child that the session keeps.
struct SubagentHistory {
  std::string parent_session_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
  std::string tool_call_id;
  std::string task_hash;
  zark::events::SubagentLifecycle lifecycle;
  std::vector<zark::commands::SubagentTranscriptMessage> transcript;
};
// An earlier call found again.
struct SubagentCallSnapshot {
  zark::events::SubagentLifecycle lifecycle;
  std::string task_hash;
  bool active = false;  // the running child, else a kept history
};
// What a child task is started with.
struct SubagentRunInputs {
  server::HostContext ctx;
  std::string parent_session_id;
  std::string child_id;
  std::string child_session_id;
  std::string role;
  std::string task;
  std::optional<std::string> cwd;
  adapter::HostSandboxMode sandbox_mode = adapter::HostSandboxMode::Default;
  ChildEventSender events;
  oneshot::Receiver<oneshot::Signal> stop;
};
inline constexpr std::size_t kMaxSubagentWaiters = 8;
inline constexpr std::size_t kMaxSubagentHistories = 64;
inline constexpr std::size_t kMaxSubagentTranscript = 100;
inline constexpr std::size_t kMaxSubagentTaskBytes = 16384;
inline constexpr std::size_t kMaxSubagentText = 16384;
// A child's "subagent.updated" events stop after this many; its lifecycle
// still follows later progress.
inline constexpr std::uint16_t kMaxSubagentUpdates = 64;
// A saved subagent of the live turn: its name and its role.
struct SubagentProfile {
  std::string name;
  std::string role;
  bool operator==(const SubagentProfile&) const = default;
};
// Whether `input` mentions "@name" (see the session's profile lookup).
bool mentions_subagent(std::string_view input, std::string_view name);
// Lower-case letters, digits and "-"; a letter first, a letter or digit last.
bool valid_subagent_name(std::string_view name);
// The first saved subagent of `saved` that the name rule, a mention in `input`
// and the name select; none otherwise.
std::optional<SubagentProfile> find_subagent_profile(const std::vector<zark::commands::SavedSubagent>& saved,
                                                     std::string_view input, std::string_view name);
bool valid_subagent_tool_call_id(std::string_view id);
// Lower-case hexadecimal SHA-256 of the task's bytes.
std::string subagent_task_hash(std::string_view task);
bool valid_lower_sha256(std::string_view text);
// A prefix of the text without control characters (tab, line feed and
// carriage return stay), at most `limit` bytes, never cut inside a character.
std::string bounded_subagent_text(std::string_view text, std::size_t limit);

// One item of a session's inbox, in the order the connection loop handles
// them. Producers post from any thread; the loop takes one at a time. The
// client's frames are not among them: the loop reads those itself.
struct Input {
  // A reconnecting client of a cloud session: its connection and its hello.
  struct Attach {
    std::shared_ptr<server::CloudConnection> connection;
  };
  // A runtime notice from the session's runtime of the given generation;
  // none when that runtime's notices have ended.
  struct Notice {
    std::uint64_t generation = 0;
    std::optional<adapter::RuntimeNotice> notice;
  };
  // Requests of the relay hub.
  struct BrowserOp {
    browser_relay::BrowserOpRequest request;
  };
  struct OutputCapture {
    browser_relay::OutputCaptureRequest request;
  };
  struct SubagentTool {
    browser_relay::SubagentToolRequest request;
  };
  // One report of a child task.
  struct SubagentEvent {
    std::string child_id;
    SubagentChildEvent event;
  };
  // A relay or child channel closed: the loop ends.
  struct SourceClosed {};
  struct Tick {};

  std::variant<Notice, BrowserOp, OutputCapture, SubagentTool, SourceClosed, Tick, Attach, SubagentEvent> value;
};

// The held folder a runtime is started in, guarded: a runtime started on
// `ctx` is stopped once the folder has moved from its real path. None in a
// context built without the lock.
std::optional<adapter::FolderGuard> runtime_folder_guard(const server::HostContext& ctx);

// The `messageId` of a frame that did not parse, when it can be read.
std::optional<std::string> extract_message_id(std::string_view body);

// Whether a command envelope's scope disagrees with the thread and turn that
// its payload names.
bool header_scope_mismatch(const zark::EnvelopeHeader& header, std::string_view thread_id, std::string_view turn_id);

// The thread's revert gate: one asynchronous mutex per data directory and
// host thread, alive while anyone holds a handle to it. History edits of the
// thread (delete, merge, turn creation, file-changing recovery) hold it.
std::shared_ptr<async_util::AsyncMutex> revert_gate(const boost::asio::any_io_executor& ex,
                                                    const std::filesystem::path& data_dir, std::string_view thread_id);
// Entries of the gate registry, dead ones included (for tests).
std::size_t revert_gate_entries();

// The handshake's pure parts.
std::vector<std::string> session_capabilities(std::string_view version, bool cloud_desktop);
// Lowercase hex SHA-256 of the nonce, "|" and `other`.
std::string nonce_proof(std::string_view nonce, std::string_view other);
// Model info: the kind word and the model name, as the runtime adapter reports them.
struct ModelInfo {
  std::string kind;  // "preview", "ollama", "lmstudio", "test" or "connected"
  std::optional<std::string> model;
};
zark::events::RuntimeStatus runtime_status_event(zark::events::RuntimeState state, const std::optional<ModelInfo>& info);
zark::ZarkError runtime_start_failed();

// A journal message as the client sees it, field for field.
zark::commands::ThreadMessage thread_message(const secure_store::JournalMessage& m);

// "clear", "copied" and "restore": the recovery operations that change files.
bool recovery_operation_blocked(std::string_view operation);

// Text rules of threads.
// A title set by the user: first line, no control characters or slashes,
// white space collapsed, at most 72 characters; none when nothing is left.
std::optional<std::string> sanitize_thread_title(std::string_view text);
// A title made from a turn's input: first line, white space collapsed, 69
// characters and "..." when longer than 72; none when nothing is left.
std::optional<std::string> thread_title_from_input(std::string_view text);
// A message text imported by a merge; empty means "drop the message".
std::string sanitize_merged_text(std::string_view text);
// Trimmed, 1 to 128 bytes, no "/", "\\" or NUL.
std::optional<std::string> sanitize_message_id(std::string_view text);
// As `sanitize_message_id`, and at least 8 bytes.
std::optional<std::string> sanitize_sync_id(std::string_view text);
// Hits a search asks the store for: the limit when 1 to 39, else 40.
std::size_t effective_search_limit(std::uint32_t limit);

// Thread read, event replay, truncation and pending-revert reconciliation.
// Replay sequences and the activity cursor stay within exact JSON integers.
inline constexpr std::uint64_t kMaxReplaySequence = 9'007'199'254'740'991;
// A read that replays events keeps its payload this far below the frame limit.
inline constexpr std::size_t kReplayResponseLimit = 1'044'480;
// The first refusal of a "thread.read" request's parameters, checked before
// the journal is asked anything.
std::optional<zark::ZarkError> thread_read_parameter_error(const zark::EnvelopeHeader& header,
                                                           const zark::commands::ThreadRead& read, bool cloud_desktop);
// The state a client sees of a task run. `live`: the run is the session's live
// turn; `waits_on_user`: one of its questions is still open and unanswered.
std::string task_run_state(const secure_store::JournalTaskRun& run, bool live, bool waits_on_user);
zark::commands::ThreadTaskRun thread_task_run(const secure_store::JournalTaskRun& run, std::string state);
// A question request as a "1.0" client knows it: no `multiSelect`,
// `customInput` or option `value`.
void project_legacy_question_request(zark::json::Value& payload);
// One page (64 stored events) of a turn's journalled client events; Store when
// the turn is not the thread's or a payload does not parse. Where the
// journal's own call failed, `failed` (when given) says how.
SessionResult<zark::commands::EventReplay> thread_event_replay_page(
    const secure_store::SecureStore& store, std::string_view thread_id, std::string_view turn_id, std::uint64_t after,
    std::optional<std::uint64_t> through, bool legacy, std::optional<secure_store::StoreError>* failed = nullptr);
// EVENT_REPLAY_TOO_LARGE when the payload's JSON passes kReplayResponseLimit;
// Encode when it cannot be written at all.
SessionResult<std::optional<zark::ZarkError>> replay_size_refusal(const zark::commands::ThreadReadResponse& response);
zark::ZarkError truncate_unsupported();
zark::ZarkError thread_read_too_large();
zark::ZarkError thread_list_too_large();
// A call to the journal that met damage: a part it cannot read, or a value
// that does not open.
zark::ZarkError journal_unreadable();
// A write of the journal that the disk or SQLite refused for now (full, an
// I/O error, busy): retryable, and nothing of it was kept.
zark::ZarkError journal_not_saved();
// A write of the journal whose sync failed: it may or may not be kept (a
// restart may find it), so it is not retryable: the client reads the chat
// again to learn what it holds before it asks again.
zark::ZarkError journal_save_unconfirmed();
// journal_unreadable for the store's failures that damage causes (Database,
// Decrypt), journal_not_saved for a call refused for now (Unavailable),
// journal_save_unconfirmed for a write whose sync failed (Unconfirmed); none
// for the others, which are the store's refusals.
std::optional<zark::ZarkError> journal_refusal(secure_store::StoreError error);
zark::ZarkError revert_recovery_required();

namespace revert_reconcile {
enum class Classification : std::uint8_t { Unchanged, Applied, Inconclusive };
// The runtime turn ids the journal expects the runtime thread to hold, in
// order; none when a bound turn lacks its id, an id is empty or repeats, or
// there are more than 10,000.
std::optional<std::vector<std::string>> expected_turn_ids(const std::vector<secure_store::UpstreamTurnMapping>& mappings,
                                                          std::string_view runtime_thread_id);
Classification classify_revert(const secure_store::PendingRevert& intent,
                               const std::vector<secure_store::UpstreamTurnMapping>& mappings,
                               const std::vector<std::string>& runtime_turn_ids);
}  // namespace revert_reconcile
boost::system::result<void, secure_store::StoreError> resolve_unchanged_revert(
    const secure_store::SecureStore& store, std::string_view thread_id, std::string_view generation);

// Runtime rollout files: a runtime thread's history file, found anywhere under
// the runtime root (`<data>/runtime/codex-home`, one home per session) and
// hard-linked into this session's home so that its runtime can resume it.
inline constexpr std::size_t kRolloutSearchDepth = 6;  // the root and five levels below
inline constexpr std::size_t kMaxRolloutCandidates = 10'000;
inline constexpr std::uint64_t kMaxRolloutDigestBytes = 64ull << 20;
enum class RolloutError : std::uint8_t {
  InvalidId,    // no UUID, or a search depth of 0
  Unreadable,   // a folder, entry or file that could not be read
  TooMany,      // more than kMaxRolloutCandidates
  NotFound,     // no candidate
  Ambiguous,    // candidates that are not one and the same history
  Unavailable,  // a file too large to digest, or one that changed while read
};
template <class T = void>
using RolloutResult = boost::system::result<T, RolloutError>;
using RolloutDigest = std::array<std::uint8_t, 32>;
// `<data>/runtime/codex-home`.
std::filesystem::path rollout_root(const std::filesystem::path& data_dir);
// Hyphenated, 32 plain hexadecimal digits, braced or "urn:uuid:"; either case.
bool is_uuid_text(std::string_view text);
// Appends the rollout files of the thread found in `dir` and, depth allowing,
// below it (symbolic links are never followed); depth 0 finds nothing.
RolloutResult<> collect_rollout_candidates(const std::filesystem::path& dir, std::string_view runtime_thread_id,
                                           std::size_t depth, std::vector<std::filesystem::path>& out);
// The thread's one history: every candidate the same file as the first, or
// of identical content; the first in component order is chosen.
RolloutResult<std::filesystem::path> select_rollout_candidate(const std::filesystem::path& root,
                                                              std::string_view runtime_thread_id, std::size_t depth);
// As above at full depth, but every candidate must be the very same file.
RolloutResult<std::filesystem::path> select_revert_rollout_candidate(const std::filesystem::path& root,
                                                                     std::string_view runtime_thread_id);
// SHA-256 of a regular file of exactly `expected_size` bytes (at most 64 MiB).
RolloutResult<RolloutDigest> rollout_digest(const std::filesystem::path& path, std::uint64_t expected_size);
// Hard-links `candidate` (below `root`) to the same place under
// `root`/`session_id`, creating missing folders one plain name at a time and
// never through a link. An existing target must be the same file, or, with
// `same_file_only` off, a file of identical content. Never replaces anything.
SessionResult<> ensure_rollout_link(const std::filesystem::path& root, std::string_view session_id,
                                    const std::filesystem::path& candidate, bool same_file_only);
SessionResult<> ensure_revert_rollout(const std::filesystem::path& data_dir, std::string_view session_id,
                                      std::string_view runtime_thread_id);
// Whether the runtime's own state database names, as the thread's history,
// the very file that the revert selection finds. Any failure is false.
// `data_dir` reaches the folders; `runtime_names` are the paths a runtime
// may have been handed for it, under one of which it recorded its
// rollout's path.
bool fresh_host_rollout_matches_authoritative_pointer(const std::filesystem::path& data_dir,
                                                      const std::vector<std::filesystem::path>& runtime_names,
                                                      const secure_store::PendingRevert& intent);

// Turn creation: the refusals that name a runtime failure, and the one of a
// crash checkpoint left behind.
zark::ZarkError turn_recovery_required();
zark::ZarkError runtime_thread_start_error(adapter::AdapterError error);
zark::ZarkError runtime_thread_resume_error(adapter::AdapterError error);
zark::ZarkError runtime_thread_unsubscribe_error(adapter::AdapterError error);
zark::ZarkError runtime_turn_start_uncertain(adapter::AdapterError error);
// The journal id of a turn's user message: the command's idempotency key
// when a cloud desktop sends a side chat's own id ("sidechat-" and 64
// lower-case hexadecimal digits, equal to the message id); else none.
std::optional<std::string> sidechat_message_id(const zark::EnvelopeHeader& header, bool cloud_desktop);

// Pending-revert reconciliation: how it ended, as `reconciliation_resolved`
// reads it.
enum class Reconciliation : std::uint8_t { NoneStored, Discarded, Committed, Inconclusive, Unconfirmed };
// Why a reconciliation stopped. A journal call that failed keeps the store's
// kind, so that a command can answer damage or a write the disk refused as
// such instead of ending the session.
struct ReconcileFailure {
  ReconcileFailure() = default;
  ReconcileFailure(SessionError e) : error(e) {}  // NOLINT(google-explicit-constructor)
  ReconcileFailure(secure_store::StoreError kind)  // NOLINT(google-explicit-constructor)
      : journal(kind) {}
  SessionError error = SessionError::Store;
  std::optional<secure_store::StoreError> journal;
  friend bool operator==(const ReconcileFailure& f, SessionError e) { return f.error == e; }
};
using ReconcileResult = boost::system::result<Reconciliation, ReconcileFailure>;
// Resolved exactly when an intent was committed or discarded and the journal
// no longer holds one for the thread; the journal's failure when it cannot
// say.
boost::system::result<bool, secure_store::StoreError> reconciliation_resolved(
    const secure_store::SecureStore& journal, std::string_view thread_id, const ReconcileResult& result);

// The session's one running turn. Never copied; dropping it releases the
// turn's read side of the file-restore lock.
struct LiveTurn {
  recovery_history::FileAccess::ReadGuard restore_guard;
  std::string thread_id;          // host ids: the client and the journal use them
  std::string turn_id;
  std::string runtime_thread_id;  // runtime notices are matched against these
  std::string runtime_turn_id;
  // The task folder; when none, readers use the session's default task folder.
  std::optional<std::string> cwd;
  std::optional<result_snapshot::GrantRootIdentity> grant_root;
  std::vector<zark::events::CompletedFileChange> file_changes;
  std::map<std::string, zark::events::TaskActivity> open_activities;
  std::set<std::string> finished_activities;
  // A secret of the relay: browser and output requests must carry it.
  std::optional<std::string> browser_task_token;
  std::vector<zark::commands::SavedSubagent> saved_subagents;
  std::string input;
  adapter::HostSandboxMode sandbox_mode = adapter::HostSandboxMode::Default;

  explicit LiveTurn(recovery_history::FileAccess::ReadGuard guard) : restore_guard(std::move(guard)) {}
  LiveTurn(LiveTurn&&) = default;
  LiveTurn& operator=(LiveTurn&&) = default;
  LiveTurn(const LiveTurn&) = delete;
  LiveTurn& operator=(const LiveTurn&) = delete;
};

// Runtime notice bridge, task activities and end of turn: the pure parts.

// What one live turn keeps of the file changes the runtime reports done.
inline constexpr std::size_t kMaxTurnFileChanges = 16;
inline constexpr std::uint64_t kMaxTurnSnapshotBytes = 65'536;
inline constexpr std::uint64_t kMaxFileSnapshotBytes = 32'768;
// Bounds of a turn's output manifest.
inline constexpr std::size_t kMaxManifestOutputs = 256;
inline constexpr std::uint64_t kMaxManifestBytes = 536'870'912;

// Whether a runtime notice belongs to the live turn that runs under these
// runtime ids. An ignored notice never does.
bool notice_in_turn_scope(const adapter::RuntimeNotice& notice, std::string_view runtime_thread_id,
                          std::string_view runtime_turn_id);
// Lowercase hex SHA-256 of the host turn id, ":" and the runtime activity id.
std::string task_activity_id(std::string_view host_turn_id, std::string_view runtime_activity_id);
// Changes a turn holding `held` may still record, and the text its snapshots
// may still add.
std::size_t free_file_change_slots(const std::vector<zark::events::CompletedFileChange>& held);
std::uint64_t snapshot_budget(const std::vector<zark::events::CompletedFileChange>& held);
// Appends the reported changes to `held` within those bounds, each with a text
// snapshot of its file below `root` (at most 32,768 bytes); a deletion, a
// file that cannot be read, or every file when there is no root, keeps the
// change's own values.
void record_completed_file_changes(std::vector<zark::events::CompletedFileChange>& held,
                                   const std::optional<std::filesystem::path>& root,
                                   const std::optional<result_snapshot::GrantRootIdentity>& identity,
                                   const std::vector<adapter::RuntimeFileChange>& changes);
enum class ManifestError : std::uint8_t { Store, Conflict, TooLarge };
template <class T>
using ManifestResult = boost::system::result<T, ManifestError>;
// The receipts of one turn, pending outputs first: another turn's records are
// skipped, an equal repeat is kept once, sorted by output id. Conflict when
// two records of one id differ; TooLarge past 256 receipts or 512 MiB.
ManifestResult<std::vector<zark::commands::OutputReceipt>> merge_terminal_outputs(
    const std::vector<secure_store::BinaryOutput>& pending, const std::vector<secure_store::BinaryOutput>& published,
    std::string_view turn_id);

// Turn control and user questions.
// Longest clarification that "turn.steer" passes on, in bytes.
inline constexpr std::size_t kMaxClarificationBytes = 32'768;
// How long a stop waits for the runtime to take "turn/interrupt".
inline constexpr std::chrono::milliseconds kInterruptLimit{800};
// A turn asks at most this many questions; the session keeps this many
// records before it prunes those of ended turns.
inline constexpr std::size_t kMaxQuestionsPerTurn = 8;
inline constexpr std::size_t kQuestionPruneAt = 128;
// How long a question waits for its answer.
inline constexpr std::chrono::seconds kQuestionLifetime{600};

// One question request of the runtime that the session accepted.
struct PendingQuestion {
  zark::questions::QuestionRequested request;
  std::string thread_id;  // host ids of the turn that asked
  std::string turn_id;
  // "submitted" once a reply was accepted, "answered" once the runtime took it.
  std::optional<zark::questions::QuestionStatus> status;
  std::optional<std::string> answer_hash;
  std::chrono::steady_clock::time_point deadline;
  bool closed = false;

  // Neither closed nor replied to.
  bool waiting() const { return !closed && !status; }
};

// The request as a "1.0" client reads it: option values, multiSelect and
// customInput left out.
zark::questions::QuestionRequested project_legacy_request(zark::questions::QuestionRequested request);
// Lowercase hex SHA-256 of ["thread","turn","request",questions] in compact
// JSON; none when a text is not valid UTF-8.
std::optional<std::string> question_hash(std::string_view thread_id, std::string_view turn_id,
                                         std::string_view request_id,
                                         const std::vector<zark::questions::UserQuestion>& questions);
// Lowercase hex SHA-256 of [answers, selectedOptions, customText] in compact
// JSON; none when a text is not valid UTF-8.
std::optional<std::string> answer_hash(const zark::questions::QuestionReply& reply);
// Selected options or custom texts given, or no plain answers at all.
bool is_rich_reply(const zark::questions::QuestionReply& reply);
// "header: answer" for each answered question in question order, joined by
// blank lines; a rich answer is its labels and then its custom text, joined
// by ", ".
std::string answer_summary(const std::vector<zark::questions::UserQuestion>& questions,
                           const std::map<std::string, std::string>& answers);
std::string answer_summary(const std::vector<zark::questions::UserQuestion>& questions,
                           const std::map<std::string, zark::questions::NormalizedQuestionAnswer>& answers);

// Approvals: one runtime request waiting for the client's decision.
inline constexpr std::chrono::seconds kApprovalLifetime{600};
struct PendingApproval {
  std::string action_hash;  // a resolution must quote it; the request's actionHash
  std::string thread_id;    // host ids of the live turn that asked
  std::string turn_id;
  std::vector<zark::commands::ApprovalDecision> allowed_decisions;
  zark::events::ApprovalRequested request;  // as last sent to the client
  std::optional<std::string> runtime_item_id;
  // None for approvals without a file-write action; else the guard's record,
  // or the guard error that blocked the approval.
  std::variant<std::monostate, recovery_guard::PreparedFileChanges, recovery_guard::GuardError> preparation;
  zark::events::StructuredAction action;
  std::chrono::steady_clock::time_point deadline;

  // Whether a resolution quoting `action_hash` with `decision` at `now` may
  // use this entry under the command's envelope.
  bool accepts(const zark::EnvelopeHeader& header, std::string_view quoted_hash,
               zark::commands::ApprovalDecision decision, std::chrono::steady_clock::time_point now) const;
};
// Cuts an approval whose files cannot be guarded down to "deny" and
// "cancel_turn", shows the guard's text and rebinds its action hash.
void block_file_approval(zark::events::ApprovalRequested& payload, recovery_guard::GuardError error);
// What the guard made of an approval's files: nothing for an action that
// writes no file, else the prepared record or the error that blocked it.
using ApprovalPreparation =
    std::variant<std::monostate, recovery_guard::PreparedFileChanges, recovery_guard::GuardError>;
// Prepares the files of a file-write approval of `turn` (its folder as the
// grant root, broad under full access) and binds the payload's recovery id
// and action hash to them, or blocks the payload. Other actions stay as they are.
ApprovalPreparation prepare_file_approval(const std::filesystem::path& data_dir, const LiveTurn& turn,
                                          zark::events::ApprovalRequested& payload,
                                          const std::optional<std::vector<recovery_guard::FileTarget>>& targets);

// Child interactions: a child runtime's approvals and questions waiting for
// the client's answer.
inline constexpr std::size_t kMaxChildInteractions = 16;
inline constexpr std::chrono::seconds kChildInteractionLifetime{600};
// How long an answer waits for the child to say it applied it.
inline constexpr std::chrono::seconds kChildAckLimit{5};
struct PendingSubagentInteraction {
  zark::events::ChildInteractionRequested request;  // as shown to the client
  std::optional<std::string> runtime_item_id;
  ApprovalPreparation prepared;
  std::chrono::steady_clock::time_point deadline;
  oneshot::Sender<SubagentInteractionDecision> reply;
};
// The child id, ":", "approval" or "question", ":" and the approval or request id.
std::string child_interaction_key(std::string_view child_id, zark::events::ChildInteractionKind kind,
                                  std::string_view id);
// The monotonic instant of an RFC 3339 `expiresAt` that lies more than 0 and
// at most 600 s after `utc_now`; none otherwise.
std::optional<std::chrono::steady_clock::time_point> child_interaction_deadline(
    std::string_view expires_at, std::chrono::system_clock::time_point utc_now,
    std::chrono::steady_clock::time_point steady_now);
std::optional<std::chrono::steady_clock::time_point> child_interaction_deadline(std::string_view expires_at);
// Whether an answer names exactly the pending request, in the form its kind takes.
bool child_interaction_response_matches(const PendingSubagentInteraction& pending,
                                        const zark::commands::ChildInteractionRespond& response);
zark::events::ChildInteractionResolved child_interaction_resolution(
    const PendingSubagentInteraction& pending, std::map<std::string, std::vector<std::string>> selected_options,
    std::map<std::string, std::string> custom_text, std::optional<zark::commands::ApprovalDecision> decision);

class Session {
 public:
  // `strand` is the connection's own: the session's helper tasks, timers and
  // channel waits run there, as must every caller of its operations.
  Session(boost::asio::io_context& io, const boost::asio::any_io_executor& strand, server::HostContext ctx,
          std::shared_ptr<ClientWriter> writer);
  // The same on a new strand of its own.
  Session(boost::asio::io_context& io, server::HostContext ctx, std::shared_ptr<ClientWriter> writer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Detaches from the relay hub, then releases the runtime (its process tree
  // is stopped) and the live turn.
  ~Session();

  // The next input for the connection loop; none when the inbox was closed.
  Awaitable<std::optional<Input>> next_input();
  // The next queued input without waiting; none when there is none.
  std::optional<Input> try_next_input();
  bool input_pending() const;
  // For a loop that waits on its client's socket besides the inbox: once
  // armed, the next input calls `wake` (on the posting thread, which may hold
  // the relay hub's lock: it must only schedule the wake-up). Set it before
  // the first arming.
  void set_input_waker(std::function<void()> wake);
  // Arms the waker; false (not armed) when an input is already queued.
  bool arm_input_waker();
  void disarm_input_waker();
  // Posts into this session's inbox (thread-safe).
  void post(Input input);
  // A poster that outlives the session; posting after the session ended is
  // a no-op that returns false. For the producers of the connection loop
  // (reader, tick).
  std::function<bool(Input)> poster() const;
  // The session's strand.
  const boost::asio::any_io_executor& executor() const;

  // Handlers of the connection loop's inputs. Any error ends the session.
  Awaitable<SessionResult<>> on_command(const zark::EnvelopeHeader& header, zark::commands::CommandPayload payload);
  Awaitable<SessionResult<>> on_runtime_notice(adapter::RuntimeNotice notice);
  Awaitable<SessionResult<>> expire_user_questions();
  // A subagent tool call of the relay; every refusal is an answer to the
  // relay. Only a failure to emit an event is an error.
  Awaitable<SessionResult<>> handle_subagent_request(browser_relay::SubagentToolRequest request);
  // Whether a notice of that generation still belongs to the current runtime.
  bool current_runtime(std::uint64_t generation) const { return runtime_ && generation == runtime_generation_; }
  // One runtime input: a notice for the bridge, or the end of the runtime's
  // notices. False when the session ends: a runtime that ended (it exited,
  // or was stopped once its transport closed) ends the session as it always
  // has, the journal and crash checkpoint keeping a live turn for
  // "turn.resume"; one stopped because its folder moved away is let go and
  // the session goes on from the journal.
  Awaitable<bool> on_runtime_input(Input::Notice input);

  // Writers. Each sends exactly one whole frame on success.
  Awaitable<SessionResult<>> write_frame(std::vector<std::uint8_t> frame);
  Awaitable<SessionResult<>> respond(const zark::EnvelopeHeader& command, zark::commands::ResponsePayload payload);
  // The response, or the error reply `too_large` in its place when the
  // response cannot be framed.
  Awaitable<SessionResult<>> respond_within_frame(const zark::EnvelopeHeader& command,
                                                  zark::commands::ResponsePayload payload,
                                                  const zark::ZarkError& too_large);
  Awaitable<SessionResult<>> write_error(const zark::EnvelopeHeader& command, const zark::ZarkError& error);
  // A call to the journal that failed: where damage made it fail (a page
  // that cannot be read, a value that does not open) or the disk refused it
  // (full, an I/O error, busy), the command is answered as journal_refusal
  // says and the session goes on; any other failure ends it.
  Awaitable<SessionResult<>> journal_failed(const zark::EnvelopeHeader& command, secure_store::StoreError error);
  Awaitable<SessionResult<>> write_parse_error(std::string_view body, const zark::ZarkError& error);
  Awaitable<SessionResult<>> emit(zark::events::EventPayload payload, std::optional<std::string> thread_id,
                                  std::optional<std::string> turn_id);
  zark::EnvelopeHeader new_header(zark::MessageKind kind, std::string type) const;

  const std::string& session_id() const { return session_id_; }
  bool handshake_done() const { return handshake_done_; }
  bool has_runtime() const { return runtime_.has_value(); }
  bool is_cloud() const { return cloud_; }

  // For tests: a runtime attached by hand in place of the handshake's, and
  // the end of the live turn as the runtime bridge does it (the turn taken
  // out, its read guard released, the crash checkpoint cleared).
  void adopt_runtime_for_test(adapter::AppServerAdapter runtime, std::string session_id);
  void end_live_turn_for_test();
  const std::optional<LiveTurn>& live_turn() const { return live_turn_; }

  // Turns the session's writer into a cloud slot that outlives a client.
  void into_cloud();
  // Fills the empty cloud slot with the write half `fd` (taken in every
  // case); false when the slot still holds a client or this is no cloud
  // session.
  Awaitable<bool> attach_cloud_writer(int fd);
  // Empties the slot (the write half is closed).
  Awaitable<void> detach_cloud_writer();
  // Whether the slot holds a client (a failed write empties it).
  Awaitable<bool> cloud_writer_attached();

  // Browser operations and output capture for the relay.
  // Forwards a browser operation of the live turn to the client as a
  // "browser.op" event and leaves a watcher that cuts the client's connection
  // off if the operation is not answered in time. Refusals are answers to
  // the hub; an error ends the session.
  Awaitable<SessionResult<>> emit_browser_op(browser_relay::BrowserOpRequest request);
  // Captures a result file of the live turn for the hub; every outcome is an
  // answer to the hub (none for a request that is no longer live).
  void capture_output(const browser_relay::OutputCaptureRequest& request);

 private:
  Awaitable<SessionResult<>> handle_browser_op_result(const zark::EnvelopeHeader& header,
                                                      const zark::commands::BrowserOpResult& payload);
  Awaitable<SessionResult<>> handle_output_capture(const zark::EnvelopeHeader& header,
                                                   const zark::commands::OutputCapture& payload);
  // Whether a relay request's token is the live turn's browser task token.
  bool holds_browser_lease(const std::optional<std::string>& task_token) const;
  // The live turn's folder, else the session's default task folder.
  std::filesystem::path capture_folder() const;
  Awaitable<SessionResult<>> forward_browser_op_cloud(browser_relay::BrowserOpRequest request);
  Awaitable<SessionResult<>> forward_browser_op_local(browser_relay::BrowserOpRequest request);

 private:
  Awaitable<SessionResult<>> handle_hello(const zark::EnvelopeHeader& header, const zark::commands::ClientHello& hello);
  Awaitable<SessionResult<>> announce(const zark::EnvelopeHeader& header, const std::string& nonce,
                                      bool with_runtime_status);
  // Starts the task that forwards the current runtime's notices into the inbox.
  void pump_notices();
  Awaitable<SessionResult<>> handle_session_open(const zark::EnvelopeHeader& header);
  Awaitable<SessionResult<>> handle_session_close(const zark::EnvelopeHeader& header);
  Awaitable<SessionResult<>> handle_task_evidence(const zark::EnvelopeHeader& header,
                                                  const zark::commands::TaskEvidence& payload);
  Awaitable<SessionResult<>> handle_recovery_manage(const zark::EnvelopeHeader& header,
                                                    const zark::commands::RecoveryManage& payload);
  // "output.list", "output.read" and "output.ack".
  Awaitable<SessionResult<>> handle_output_handoff(const zark::EnvelopeHeader& header,
                                                   zark::commands::CommandPayload payload);

  // Turn creation.
  Awaitable<SessionResult<>> handle_turn_create(const zark::EnvelopeHeader& header,
                                                const zark::commands::TurnCreate& payload);
  Awaitable<SessionResult<>> finish_turn_start_uncertain(const zark::EnvelopeHeader& header,
                                                         const zark::ZarkError& error);
  // A turn the runtime took whose runtime ids the journal refused: stopped,
  // its checkpoint cleared, the command answered with the journal's error.
  Awaitable<SessionResult<>> abandon_unmapped_turn(const zark::EnvelopeHeader& header, const std::string& turn_id,
                                                   std::string runtime_thread_id, std::string runtime_turn_id,
                                                   secure_store::StoreError error);
  // The runtime thread of a new turn: the thread's own on this runtime, a
  // stored one resumed, or a fresh one (`fresh`: recorded as the thread's
  // with the turn itself); or the refusal to answer with.
  struct RuntimeThreadChoice {
    std::string runtime_thread_id;
    std::optional<zark::ZarkError> refusal;
    bool fresh = false;
  };
  // A journal call of the choice that failed: damage or a refused write
  // refuses the turn, any other failure ends the session.
  static SessionResult<RuntimeThreadChoice> journal_choice_failed(secure_store::StoreError error);
  struct TurnThreadRequest {
    const std::string& thread_id;
    adapter::HostSandboxMode mode;
    bool memory_reset;
    std::optional<adapter::HostSandboxMode> stored_mode;
    const std::optional<std::string>& cwd;
    const std::optional<std::string>& browser_task_token;
    const std::vector<zark::commands::SavedSubagent>& subagents;
  };
  Awaitable<SessionResult<RuntimeThreadChoice>> choose_runtime_thread(const TurnThreadRequest& request);
  Awaitable<SessionResult<RuntimeThreadChoice>> start_fresh_runtime_thread(const TurnThreadRequest& request);
  // `<data>/runtime/workspace/<session id>`, where a turn without a folder
  // runs; none once the data directory has moved from the path its runtime
  // was handed.
  std::optional<std::filesystem::path> default_task_folder() const;
  // The paths a runtime may have been handed for the data directory: the
  // held folder's real path, and the name the host was started with (which
  // runtimes of earlier hosts were handed).
  std::vector<std::filesystem::path> runtime_names() const;
  // Whether the runtime may be asked something. A runtime whose folder has
  // moved from the path it was handed is let go here (see `on_runtime_input`),
  // and then there is none.
  Awaitable<SessionResult<bool>> runtime_available();
  // Lets go of a runtime that was stopped because its folder moved: the
  // session goes on from the journal. A live turn ends as a runtime's end
  // leaves it: its questions and activities end as interrupted, its
  // approvals go, and the journal and the crash checkpoint keep it for
  // "turn.resume".
  Awaitable<SessionResult<>> let_go_of_moved_runtime();

  // Pending-revert reconciliation of a thread, with its gate held.
  Awaitable<ReconcileResult> reconcile_pending_revert_inner(const std::string& thread_id);

  // Thread commands.
  Awaitable<SessionResult<>> handle_thread_create(const zark::EnvelopeHeader& header,
                                                  const zark::commands::ThreadCreate& payload);
  Awaitable<SessionResult<>> handle_thread_list(const zark::EnvelopeHeader& header,
                                                const zark::commands::ThreadList& payload);
  Awaitable<SessionResult<>> handle_thread_rename(const zark::EnvelopeHeader& header,
                                                  const zark::commands::ThreadRename& payload);
  Awaitable<SessionResult<>> handle_thread_delete(const zark::EnvelopeHeader& header,
                                                  const zark::commands::ThreadDelete& payload);
  Awaitable<SessionResult<>> handle_thread_merge(const zark::EnvelopeHeader& header,
                                                 const zark::commands::ThreadMerge& payload);
  Awaitable<SessionResult<>> handle_thread_search(const zark::EnvelopeHeader& header,
                                                  const zark::commands::ThreadSearch& payload);
  // Stops the live turn of a thread that is being deleted, without events.
  Awaitable<void> stop_live_turn_of_deleted_thread(const std::string& thread_id);

  // Thread read, event replay, truncation and pending-revert reconciliation.
  Awaitable<SessionResult<>> handle_thread_read(const zark::EnvelopeHeader& header,
                                                const zark::commands::ThreadRead& payload);
  Awaitable<SessionResult<>> handle_thread_truncate(const zark::EnvelopeHeader& header,
                                                    const zark::commands::ThreadTruncate& payload);
  // Reconciles the thread's pending revert (`pending`: the journal holds one)
  // when its gate is free at once; true while the thread's history needs
  // recovery.
  Awaitable<boost::system::result<bool, secure_store::StoreError>> read_recovery_required(const std::string& thread_id,
                                                                                          bool pending);
  // What the live turn waits on, read from the session's pending questions,
  // pending approvals and approval rules.
  std::optional<zark::questions::QuestionRequested> read_waiting_question(const std::string& thread_id) const;
  std::vector<zark::events::ApprovalRequested> read_pending_approvals(const std::string& thread_id) const;
  bool read_turn_waits_on_user(const std::string& turn_id) const;
  std::vector<zark::commands::ApprovalRule> read_approval_rules(const std::string& thread_id) const;
  // Stops the thread's live turn `turn_id` for a revert; false when it is not
  // the live turn.
  Awaitable<SessionResult<bool>> stop_live_turn_for_revert(const std::string& thread_id, const std::string& turn_id);
  friend struct ReconcileTestAccess;

  // Runtime notice bridge, task activities and end of turn.
  Awaitable<SessionResult<>> refuse_foreign_notice(adapter::RuntimeNotice notice);
  Awaitable<SessionResult<>> bridge_live_notice(adapter::RuntimeNotice notice);
  Awaitable<SessionResult<>> file_changes_done(adapter::RuntimeNotice::FileChangesCompleted done);
  Awaitable<SessionResult<>> turn_completed(std::string status);
  Awaitable<SessionResult<>> turn_failed(std::string code, std::string safe_message);
  // Takes the live turn out at its end, with its approvals and the crash
  // checkpoint; none when no turn is live.
  std::optional<LiveTurn> take_ending_turn();
  // The turn's folder: its working directory, else the session's default
  // task folder (none once that has moved away).
  std::optional<std::filesystem::path> task_folder(const LiveTurn& turn) const;
  Awaitable<SessionResult<>> emit_task_activity(std::string runtime_activity_id, std::string kind, std::string state);
  Awaitable<SessionResult<>> finish_task_activities(std::string final_state);
  // Writes the turn's status, sends its terminal event and drops the turn.
  Awaitable<SessionResult<>> emit_terminal_turn(LiveTurn turn, std::string status);
  // None off a cloud desktop; else the turn's receipts.
  ManifestResult<std::optional<std::vector<zark::commands::OutputReceipt>>> terminal_output_manifest(
      std::string_view thread_id, std::string_view turn_id) const;
  friend struct SessionTestAccess;

  // Turn control and user questions.
  // Ends the live turn from the host side when it is that turn: true when
  // it was stopped, false when there was nothing to stop.
  Awaitable<SessionResult<bool>> stop_live_turn(std::string thread_id, std::string turn_id);
  // Asks the runtime to stop its turn (bounded by kInterruptLimit, outcome
  // ignored), cancels model requests and kills the runtime's descendants.
  Awaitable<void> halt_runtime_turn(std::string runtime_thread_id, std::string runtime_turn_id);
  Awaitable<SessionResult<>> handle_interrupt(const zark::EnvelopeHeader& header,
                                              const zark::commands::TurnInterrupt& payload);
  Awaitable<SessionResult<>> handle_turn_steer(const zark::EnvelopeHeader& header,
                                               const zark::commands::TurnSteer& payload);
  Awaitable<SessionResult<>> handle_turn_resume(const zark::EnvelopeHeader& header,
                                                const zark::commands::TurnResume& payload);
  Awaitable<SessionResult<>> request_user_questions(std::string request_id,
                                                    std::vector<zark::questions::UserQuestion> questions);
  // Journals one question event and then sends it; nothing is sent when the
  // journal refuses it, on any session.
  Awaitable<SessionResult<>> emit_question(std::string thread_id, std::string turn_id, std::string message_id,
                                           zark::events::EventPayload payload);
  Awaitable<SessionResult<>> close_user_questions(std::string reason);
  Awaitable<SessionResult<>> handle_question_reply(const zark::EnvelopeHeader& header,
                                                   const zark::questions::QuestionReply& reply);
  std::map<std::string, PendingQuestion> pending_questions_;  // by request id
  // Question deadlines are read from this clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> question_clock_ = [] {
    return std::chrono::steady_clock::now();
  };

  // Approvals.
  // Answers an approval of the live turn by its rule, or keeps and shows it.
  Awaitable<SessionResult<>> request_approval(zark::events::ApprovalRequested payload,
                                              std::optional<std::vector<recovery_guard::FileTarget>> targets,
                                              std::optional<std::string> runtime_item_id);
  Awaitable<SessionResult<>> handle_approval_resolve(const zark::EnvelopeHeader& header,
                                                     const zark::commands::ApprovalResolve& payload);
  Awaitable<SessionResult<>> handle_approval_revoke(const zark::EnvelopeHeader& header,
                                                    const zark::commands::ApprovalRevoke& payload);
  Awaitable<SessionResult<>> handle_context_revoke(const zark::EnvelopeHeader& header,
                                                   const zark::commands::ContextRevoke& payload);
  // After an "allow_turn": answers the other waiting entries its rule covers.
  Awaitable<SessionResult<>> resolve_covered_approvals(std::string thread_id, std::string turn_id,
                                                       std::string action_hash);
  // A turn's end drops its approvals and every approval rule.
  void drop_turn_approvals(const std::string& turn_id);
  friend struct ApprovalTestAccess;
  std::map<std::string, PendingApproval> pending_approvals_;  // by approval id
  approval_rules::ApprovalRules approval_rules_;
  // Approval deadlines are read from this clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> approval_clock_ = [] {
    return std::chrono::steady_clock::now();
  };

  // Saved subagents: requests, binding and transcript records, histories.
 public:
  // Starts the child task of a queued child and leaves it running.
  void start_subagent_runtime(SubagentRunInputs inputs);
  // Current UTC time in whole Unix seconds; 0 before 1970.
  static std::uint64_t child_now();
  const std::optional<ActiveSubagent>& active_subagent() const { return active_subagent_; }
  const std::map<std::string, SubagentHistory>& subagent_histories() const { return subagent_histories_; }

 private:
  std::optional<SubagentProfile> subagent_profile(std::string_view name) const;
  std::optional<SubagentCallSnapshot> existing_subagent_call(std::string_view thread_id, std::string_view turn_id,
                                                             std::string_view tool_call_id) const;
  void rehydrate_subagent_call(const std::string& thread_id, const std::string& turn_id,
                               const std::string& tool_call_id);
  struct SubagentView {
    const zark::events::SubagentLifecycle& lifecycle;
    const std::vector<zark::commands::SubagentTranscriptMessage>& transcript;
  };
  std::optional<SubagentView> subagent_snapshot_in_scope(std::string_view child_id, std::string_view thread_id,
                                                         std::string_view turn_id) const;
  // The new child's first lifecycle, or none when refused (no effect then).
  std::optional<zark::events::SubagentLifecycle> queue_subagent(std::string child_id, std::string tool_call_id,
                                                                std::string agent_name, std::string role,
                                                                std::string task,
                                                                std::vector<std::string> waiting_ids);
  Awaitable<SessionResult<>> emit_subagent(zark::events::EventPayload payload, std::optional<std::string> thread_id,
                                           std::optional<std::string> turn_id);
  Awaitable<SessionResult<>> handle_subagent_start(const zark::EnvelopeHeader& header,
                                                   const zark::commands::SubagentStart& payload);
  Awaitable<SessionResult<>> handle_subagent_observe(const zark::EnvelopeHeader& header,
                                                     const zark::commands::SubagentObserve& payload);
  Awaitable<SessionResult<>> handle_subagent_stop(const zark::EnvelopeHeader& header,
                                                  const zark::commands::SubagentStop& payload);
  // Fires the running child's stop signal, once.
  void signal_subagent_stop();
  // Stops and forgets the running child of a thread being deleted; what it
  // reports later is dropped.
  void drop_subagent_of_deleted_thread(const std::string& thread_id);
  void complete_subagent_tool(const std::string& request_id, const zark::events::SubagentLifecycle& lifecycle);
  void retain_subagent_history(std::string child_id, std::string parent_thread_id, std::string parent_turn_id,
                               std::string tool_call_id, std::string task_hash,
                               zark::events::SubagentLifecycle lifecycle,
                               std::vector<zark::commands::SubagentTranscriptMessage> transcript);
  SessionResult<> append_subagent_binding(const std::string& parent_turn_id, const std::string& child_id,
                                          const std::string& parent_thread_id, const std::string& tool_call_id,
                                          const std::string& task_hash,
                                          const zark::events::SubagentLifecycle& lifecycle);
  SessionResult<zark::commands::SubagentTranscriptMessage> append_subagent_transcript(
      const std::string& parent_turn_id, const std::string& child_id, const std::string& parent_thread_id,
      std::uint64_t sequence, const std::string& role, std::string_view text);
  void rehydrate_subagent_history(const std::string& child_id, const std::string& thread_id,
                                  const std::string& turn_id);
  friend struct SubagentTestAccess;
  std::optional<ActiveSubagent> active_subagent_;
  std::map<std::string, SubagentHistory> subagent_histories_;
  ChildEventSender child_event_tx_;

  // Child interactions.
  // Checks, prepares, keeps and shows one interaction of the child `child_id`;
  // a refused one is dropped, its reply sender with it. Only a failed emit is
  // an error.
  Awaitable<SessionResult<>> handle_child_interaction_requested(std::string child_id,
                                                                SubagentChildEvent::Interaction interaction);
  Awaitable<SessionResult<>> handle_child_interaction_respond(const zark::EnvelopeHeader& header,
                                                              const zark::commands::ChildInteractionRespond& payload);
  // An "allow_once" whose files failed the guard: the child is told "deny".
  Awaitable<SessionResult<>> refuse_guarded_child_approval(const zark::EnvelopeHeader& header,
                                                           PendingSubagentInteraction entry,
                                                           recovery_guard::GuardError error);
  friend struct ChildInteractionTestAccess;
  std::map<std::string, PendingSubagentInteraction> pending_child_interactions_;  // by child_interaction_key
  // Interaction deadlines are read from this clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> child_interaction_clock_ = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds child_ack_limit_ = kChildAckLimit;
  // Subagent events: a child task's reports turned into events and history.
 public:
  // One report of a child task; a failed emit is the only error.
  Awaitable<SessionResult<>> handle_subagent_event(std::string child_id, SubagentChildEvent event);

 private:
  Awaitable<SessionResult<>> report_subagent_progress(std::string text);
  Awaitable<SessionResult<>> finish_subagent(SubagentChildEvent::Final report);
  Awaitable<SessionResult<>> handle_subagent_files_changed(std::string child_id,
                                                           SubagentChildEvent::FileChanges report);
  friend struct SubagentEventTestAccess;

 private:
  boost::asio::io_context& io_;
  server::HostContext ctx_;
  std::shared_ptr<ClientWriter> writer_;
  bool cloud_ = false;
  std::string session_id_;
  std::string protocol_version_ = "1.0";
  zark::ids::MessageIdSet seen_message_ids_;
  std::optional<adapter::AppServerAdapter> runtime_;
  std::uint64_t runtime_generation_ = 0;
  // The runtime was let go because its folder moved: what needs one is
  // refused as a runtime that does not start.
  bool runtime_moved_ = false;
  bool handshake_done_ = false;
  bool mock_runtime_ = false;
  std::optional<LiveTurn> live_turn_;
  // Keyed by host ids, never runtime ids.
  std::map<std::string, std::string> runtime_threads_;  // host thread -> runtime thread
  std::map<std::string, std::string> runtime_turns_;    // host turn -> runtime turn
  std::map<std::string, std::string> project_folders_;  // thread -> folder of its last "project" turn
  std::map<std::string, std::string> thread_cwds_;      // thread -> working directory of its runtime thread
  std::map<std::string, adapter::HostSandboxMode> sandbox_modes_;

  struct Inbox;
  std::shared_ptr<Inbox> inbox_;
  browser_relay::AttachmentId relay_attachment_;
};

}  // namespace session
