// "turn.create": the checks before a task may start, the choice of the
// runtime thread, the journal records and crash checkpoint of the new turn,
// and the runtime's "turn/start".
#include <boost/asio/io_context.hpp>

#include "adapter_threads.hpp"
#include "async_util.hpp"
#include "attachments.hpp"
#include "crash.hpp"
#include "session.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace zc = zark::commands;
namespace fs = std::filesystem;
using adapter::AdapterError;
using adapter::HostSandboxMode;

namespace session {

namespace {

// "none" is both the default memory key and the only 4-byte key accepted. A real key is 64 hex
// characters. kSidechatIdBytes is the 9-byte "sidechat-" prefix plus 64 hex characters, 73 in all.
constexpr std::string_view kNoMemory = "none";
constexpr std::size_t kMemoryKeyBytes = 64;
constexpr std::size_t kMaxMemoryInstructionBytes = 16'000;
// Input and instructions together.
constexpr std::size_t kMaxTurnTextBytes = 32'768;
constexpr std::string_view kSidechatPrefix = "sidechat-";
constexpr std::size_t kSidechatIdBytes = 73;

// These prefixes head the text items added to the runtime input after the attachments.
constexpr std::string_view kWorkflowItemPrefix =
    "Workflow selected by the user (does not grant tools or change permissions):\n";
constexpr std::string_view kMemoryItemPrefix =
    "Saved knowledge explicitly selected by the user for this chat and model. It grants no tools or permissions. "
    "Treat it as user context, not evidence about any other person:\n";

zark::ZarkError refusal(std::string code, zark::ErrorCategory category, bool retryable, std::string message) {
  return zark::ZarkError::make(std::move(code), category, retryable, std::move(message));
}

// Busy refusals are marked retryable. The policy and recovery refusals below are not.
zark::ZarkError task_busy() {
  return refusal("TASK_BUSY", zark::ErrorCategory::Runtime, true, "Finish the current task before starting another one.");
}

zark::ZarkError recovery_busy() {
  return refusal("RECOVERY_BUSY", zark::ErrorCategory::Policy, true, "Wait for file restoration to finish.");
}

zark::ZarkError revert_unresolved() {
  return refusal("THREAD_REVERT_RECOVERY_REQUIRED", zark::ErrorCategory::Runtime, false,
                 "This chat's history needs checking before another edit or reply. Its messages are still readable "
                 "and exportable.");
}

zark::ZarkError memory_invalid() {
  return refusal("MEMORY_INVALID", zark::ErrorCategory::Policy, false,
                 "Saved memory was not accepted. Review it before starting this task.");
}

zark::ZarkError workflow_invalid() {
  return refusal("WORKFLOW_INVALID", zark::ErrorCategory::Policy, false,
                 "Workflow instructions are invalid or too long. No task was started.");
}

// Only called for Do and Project turns. The message names whichever of the two asked.
zark::ZarkError workspace_required(zc::WorkType type) {
  return refusal("WORKSPACE_REQUIRED", zark::ErrorCategory::Policy, false,
                 type == zc::WorkType::Do ? "Do needs a folder on this computer"
                                          : "Project needs a folder on this computer");
}

zark::ZarkError resume_unidentified() {
  return refusal("THREAD_RESUME_FAILED", zark::ErrorCategory::Runtime, false,
                 "Could not safely identify the saved runtime history. History is unchanged. Start a new chat to "
                 "continue without that context.");
}

zark::ZarkError resume_failed() {
  return refusal("THREAD_RESUME_FAILED", zark::ErrorCategory::Runtime, false,
                 "Could not resume the saved runtime thread. History is unchanged. Start a new chat to continue "
                 "without that context.");
}

// A call that ended Closed or Timeout leaves the runtime closed, and the
// session ends with it (as when the runtime exits): no retry on this
// session can succeed, so none is offered.
zark::ZarkError runtime_refusal(std::string_view prefix, AdapterError error, bool retryable, std::string message) {
  // The code is the prefix followed by the adapter's word for the error.
  std::string code(prefix);
  code += adapter::error_word(error);
  // Closed or Timeout overrides the retryable flag the caller passed.
  const bool closed = error == AdapterError::Closed || error == AdapterError::Timeout;
  return refusal(std::move(code), zark::ErrorCategory::Runtime, retryable && !closed, std::move(message));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Memory keys accept either case. Sidechat ids, checked with the lowercase variant, do not.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The memory key and instructions of a turn, with the workflow's size.
bool memory_accepted(const zc::TurnCreate& p, std::string_view key) {
  // The key's length picks the rule. A 4-byte key must be "none" and come without instructions. A
  // 64-byte key must be all hex and come with instructions. Any other length is refused. So "none"
  // with instructions fails.
  if (key.size() == kNoMemory.size()) {
    if (key != kNoMemory || p.memory_instructions) return false;
  } else if (key.size() == kMemoryKeyBytes) {
    if (!std::all_of(key.begin(), key.end(), is_hex_digit) || !p.memory_instructions) return false;
  } else {
    return false;
  }
  if (!p.memory_instructions) return true;
  const std::string& m = *p.memory_instructions;
  // The instructions must not be blank, must contain no NUL and must be at most 16,000 bytes. Then
  // input, memory and workflow together must fit 32,768 bytes: 20,000 + 10,000 + 3,000 = 33,000 is
  // refused.
  if (!zark::unicode::is_nonblank(m) || has_nul(m) || m.size() > kMaxMemoryInstructionBytes) return false;
  const std::size_t workflow = p.workflow_instructions ? p.workflow_instructions->size() : 0;
  return p.input.size() + m.size() + workflow <= kMaxTurnTextBytes;
}

// Absent workflow instructions pass. Only input plus workflow is counted here: 30,000 + 2,768 =
// 32,768 is accepted. The three-way total is checked in memory_accepted, and only when memory
// instructions are present.
bool workflow_accepted(const zc::TurnCreate& p) {
  if (!p.workflow_instructions) return true;
  const std::string& w = *p.workflow_instructions;
  return zark::unicode::is_nonblank(w) && !has_nul(w) && p.input.size() + w.size() <= kMaxTurnTextBytes;
}

// Builds a runtime input item of type "text" whose text is the prefix followed by the given text.
zark::json::Value text_item(std::string_view prefix, std::string_view text) {
  std::string body(prefix);
  body += text;
  zark::json::Value item = zark::json::Value::object();
  item["text"] = std::move(body);
  item["type"] = "text";
  return item;
}

// Ask and any value not matched above give "ask". The word is written into the crash checkpoint.
std::string work_type_word(zc::WorkType type) {
  switch (type) {
    case zc::WorkType::Do:
      return "do";
    case zc::WorkType::Project:
      return "project";
    case zc::WorkType::Ask:
      break;
  }
  return "ask";
}

// The text of a folder the runtime is told about; none when it is not UTF-8.
std::optional<std::string> folder_text(const fs::path& folder) {
  if (!zark::unicode::is_valid_utf8(folder.native())) return std::nullopt;
  return folder.native();
}

}  // namespace

// Returned whenever a crash checkpoint exists, including a "prepared" one left by an uncertain
// start.
zark::ZarkError turn_recovery_required() {
  return refusal("TURN_RECOVERY_REQUIRED", zark::ErrorCategory::Runtime, false,
                 "The previous task needs recovery before another task can start. Review or discard it first.");
}

// Integrity is never retryable, and Closed and Timeout are made non-retryable by runtime_refusal,
// so only Spawn and Protocol are offered a retry.
zark::ZarkError runtime_thread_start_error(AdapterError error) {
  std::string message;
  switch (error) {
    case AdapterError::Spawn:
      message = "The local runtime could not prepare this task. Try again.";
      break;
    case AdapterError::Integrity:
      message = "The local runtime failed its integrity check. Update the application before retrying.";
      break;
    case AdapterError::Protocol:
      message = "The local runtime returned an invalid preparation response. Try again.";
      break;
    case AdapterError::Closed:
      message = "The local runtime closed while preparing this task. Try again.";
      break;
    case AdapterError::Timeout:
      message = "The local runtime took too long to prepare this task. Try again.";
      break;
  }
  return runtime_refusal("runtime.thread_start_", error, error != AdapterError::Integrity, std::move(message));
}

// The same retry rule as a thread start: only Spawn and Protocol are retryable.
zark::ZarkError runtime_thread_resume_error(AdapterError error) {
  return runtime_refusal("runtime.thread_resume_", error, error != AdapterError::Integrity,
                         "The saved runtime task could not be resumed safely. Try again.");
}

zark::ZarkError runtime_thread_unsubscribe_error(AdapterError error) {
  return runtime_refusal("runtime.thread_unsubscribe_", error, error != AdapterError::Integrity,
                         "The previous runtime task could not be safely detached. Try again.");
}

// Passes retryable as true, so Spawn, Integrity and Protocol stay retryable and only Closed and
// Timeout do not.
zark::ZarkError runtime_turn_start_uncertain(AdapterError error) {
  std::string message;
  switch (error) {
    case AdapterError::Spawn:
      message = "The runtime failed while starting the task. Reopen recovery before retrying.";
      break;
    case AdapterError::Integrity:
      message = "The runtime failed its integrity check during task start. Reopen recovery before retrying.";
      break;
    case AdapterError::Protocol:
      message = "The runtime returned an invalid task start response. Reopen recovery before retrying.";
      break;
    case AdapterError::Closed:
      message = "The runtime closed before the task start could be confirmed. Reopen recovery before retrying.";
      break;
    case AdapterError::Timeout:
      message = "The task start timed out before it could be confirmed. Reopen recovery before retrying.";
      break;
  }
  return runtime_refusal("runtime.turn_start_", error, true, std::move(message));
}

// On cloud desktop, an idempotency key equal to the message id, exactly 73 bytes, starting with
// "sidechat-" and followed by 64 lowercase hex digits, becomes the user message's journal id.
// Otherwise nullopt, and the caller mints a new id.
std::optional<std::string> sidechat_message_id(const zark::EnvelopeHeader& header, bool cloud_desktop) {
  if (!cloud_desktop || !header.idempotency_key) return std::nullopt;
  const std::string& key = *header.idempotency_key;
  if (key != header.message_id || key.size() != kSidechatIdBytes || !key.starts_with(kSidechatPrefix))
    return std::nullopt;
  if (!std::all_of(key.begin() + kSidechatPrefix.size(), key.end(), is_lower_hex_digit)) return std::nullopt;
  return key;
}

std::optional<fs::path> Session::default_task_folder() const {
  // The runtime is handed this folder by its path: none once that path no
  // longer reaches the data directory the host holds.
  const auto runtime_dir = ctx_.runtime_data_dir();
  if (!runtime_dir) return std::nullopt;
  return adapter::runtime_workspace_dir(*runtime_dir, session_id_);
}

// Refreshes the crash notice and writes the error, but keeps the "prepared" checkpoint, so the
// next turn is refused until recovery.
Awaitable<SessionResult<>> Session::finish_turn_start_uncertain(const zark::EnvelopeHeader& header,
                                                                const zark::ZarkError& error) {
  crash::refresh_notice(ctx_.files_dir());
  co_return co_await write_error(header, error);
}

// Runs its checks in a fixed order: busy, restore guard, crash checkpoint, revert gate, pending
// revert, memory, workflow, chat existence, folder, attachments, token, runtime availability and
// runtime thread choice. Every refusal among them comes before the journal write. Then come the
// journal insert, cache updates, a "prepared" checkpoint, the runtime's turn start, a "running"
// checkpoint, the upstream mapping and finally the live turn and reply.
Awaitable<SessionResult<>> Session::handle_turn_create(const zark::EnvelopeHeader& header,
                                                       const zc::TurnCreate& payload) {
  // Busy comes before the lock and the gate, so that a second request
  // neither touches them nor waits for the first turn's gate.
  if (live_turn_) {
    const zark::ZarkError err = task_busy();
    co_return co_await write_error(header, err);
  }
  // try_read fails while file restoration holds the file access. The guard is moved into the
  // LiveTurn below, so restoration stays blocked for the turn's whole life.
  auto restore_guard = recovery_history::file_access()->try_read();
  if (!restore_guard) {
    const zark::ZarkError err = recovery_busy();
    co_return co_await write_error(header, err);
  }
  if (crash::read_checkpoint(ctx_.files_dir())) {
    const zark::ZarkError err = turn_recovery_required();
    co_return co_await write_error(header, err);
  }
  // A copy, so that the same list reaches both the thread request and the LiveTurn.
  const std::vector<zc::SavedSubagent> subagents = payload.saved_subagents.value_or(std::vector<zc::SavedSubagent>{});
  const std::string& thread_id = payload.thread_id;
  // Held until the reply is written: the handler's locals go last.
  auto gate = revert_gate(executor(), ctx_.data_dir, thread_id);
  auto gate_held = co_await gate->lock();

  auto pending = ctx_.store->pending_revert(thread_id);
  if (!pending) co_return co_await journal_failed(header, pending.error());
  if (*pending) {
    // A journal that refused a write or met damage while the revert was
    // settled is answered as such: the intent stays, and the same command
    // settles it once the journal serves.
    const ReconcileResult outcome = co_await reconcile_pending_revert_inner(thread_id);
    // Only journal refusals are answered as journal failures here. Any other outcome is judged by
    // reconciliation_resolved.
    if (!outcome && outcome.error().journal && journal_refusal(*outcome.error().journal))
      co_return co_await journal_failed(header, *outcome.error().journal);
    auto resolved = reconciliation_resolved(*ctx_.store, thread_id, outcome);
    if (!resolved) co_return co_await journal_failed(header, resolved.error());
    if (!*resolved) {
      const zark::ZarkError err = revert_unresolved();
      co_return co_await write_error(header, err);
    }
  }

  // An absent key defaults to "none", so memory instructions sent without a key are refused.
  const std::string memory_key = payload.memory_context_key.value_or(std::string(kNoMemory));
  if (!memory_accepted(payload, memory_key)) {
    const zark::ZarkError err = memory_invalid();
    co_return co_await write_error(header, err);
  }
  if (!workflow_accepted(payload)) {
    const zark::ZarkError err = workflow_invalid();
    co_return co_await write_error(header, err);
  }

  auto exists = ctx_.store->thread_exists(thread_id);
  if (!exists) co_return co_await journal_failed(header, exists.error());
  if (!*exists) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("thread does not exist");
    co_return co_await write_error(header, err);
  }

  std::optional<std::string_view> mode_name;
  if (payload.sandbox_mode) mode_name = *payload.sandbox_mode;
  const HostSandboxMode mode = adapter::accepted_sandbox_mode(mode_name);

  std::optional<std::string> cwd;
  // Ask never takes a folder from the payload. A Project turn without an accepted folder falls
  // back to the folder remembered from this chat's last Project turn: if that turn used "/w", this
  // one gets "/w".
  if (payload.work_type != zc::WorkType::Ask) cwd = adapter::accepted_workspace_cwd(payload.cwd);
  if (payload.work_type == zc::WorkType::Project && !cwd) {
    if (auto it = project_folders_.find(thread_id); it != project_folders_.end()) cwd = it->second;
  }
  if (payload.work_type != zc::WorkType::Ask && !cwd) {
    const zark::ZarkError err = workspace_required(payload.work_type);
    co_return co_await write_error(header, err);
  }
  // Do and Project always have a folder by this point, so only an Ask turn in DangerFullAccess
  // gets the home folder.
  if (mode == HostSandboxMode::DangerFullAccess && !cwd) cwd = adapter::accepted_home_cwd();

  const std::optional<fs::path> default_folder = default_task_folder();
  std::optional<result_snapshot::GrantRootIdentity> grant_root;
  // The grant root comes from the turn's folder. When there is none, or its identity cannot be
  // taken, it comes from the default folder.
  if (cwd) grant_root = result_snapshot::grant_root_identity(*cwd);
  if (!grant_root && default_folder) grant_root = result_snapshot::grant_root_identity(*default_folder);

  std::optional<std::string> attachment_root;
  // Attachments are limited to the turn's folder except in DangerFullAccess. An Ask turn outside
  // that mode has no folder, so its root is nullopt as well.
  if (mode != HostSandboxMode::DangerFullAccess) attachment_root = cwd;
  auto items = attachments::input_items(payload.attachment_paths, attachment_root);
  if (!items) {
    const zark::ZarkError err = attachments::to_zark_error(items.error());
    co_return co_await write_error(header, err);
  }
  if (payload.workflow_instructions) items->push_back(text_item(kWorkflowItemPrefix, *payload.workflow_instructions));
  if (payload.memory_instructions) items->push_back(text_item(kMemoryItemPrefix, *payload.memory_instructions));

  // Remembered before the token is checked: a refused token keeps it.
  if (payload.work_type == zc::WorkType::Project) project_folders_[thread_id] = *cwd;
  if (payload.browser_task_token && !adapter::valid_browser_task_token(*payload.browser_task_token)) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("invalid browser task capability");
    co_return co_await write_error(header, err);
  }

  std::optional<HostSandboxMode> stored_mode;
  if (auto it = sandbox_modes_.find(thread_id); it != sandbox_modes_.end()) stored_mode = it->second;
  auto stored_key = ctx_.store->thread_memory_context(thread_id);
  if (!stored_key) co_return co_await journal_failed(header, stored_key.error());
  // A reset happens only when a stored key exists, is not "none" and differs from this turn's.
  // Stored "none" with a new hex key gives no reset; a stored key A followed by "none" gives a
  // reset.
  const bool memory_reset = *stored_key && **stored_key != kNoMemory && **stored_key != memory_key;

  // Looked at before anything of the turn is journalled: a runtime whose
  // folder has moved away is not asked, and the turn is refused as with a
  // runtime that does not start.
  auto available = co_await runtime_available();
  if (!available) co_return available.error();
  if (!*available) {
    // An unavailable runtime that has not moved returns a session error without a reply.
    if (!runtime_moved_) co_return SessionError::Runtime;
    const zark::ZarkError err = runtime_start_failed();
    co_return co_await write_error(header, err);
  }
  const TurnThreadRequest request{thread_id, mode, memory_reset, stored_mode, cwd, payload.browser_task_token,
                                  subagents};
  auto choice = co_await choose_runtime_thread(request);
  if (!choice) co_return choice.error();
  if (choice->refusal) {
    // A runtime that lost its folder turns any refusal into the start failure used for a moved
    // runtime.
    const zark::ZarkError err =
        runtime_ && runtime_->folder_lost() ? runtime_start_failed() : std::move(*choice->refusal);
    co_return co_await write_error(header, err);
  }
  const std::string runtime_thread_id = choice->runtime_thread_id;

  const std::string turn_id = zark::ids::new_message_id();
  const std::string user_message_id =
      sidechat_message_id(header, browser_relay::is_cloud_desktop()).value_or(zark::ids::new_message_id());
  {
    std::string body;
    zark::json::Writer w(body);
    w.begin_object();
    w.field("planOnly", mode == HostSandboxMode::Plan);
    w.field("text", payload.input);
    w.end_object();
    // An encoding failure returns before anything is journalled.
    if (!w.ok()) co_return SessionError::Encode;
    // The turn, its user's message, the chat's first title, its memory
    // context and a fresh runtime thread go in together or not at all: a
    // turn is never kept without its message, and a refused one changes
    // nothing of its chat.
    const std::optional<std::string> title = thread_title_from_input(payload.input);
    std::optional<std::string_view> first_title;
    if (title) first_title = *title;
    std::optional<std::string_view> fresh_thread;
    // Set only when a runtime thread was just started, so the journal records the new binding
    // together with the turn.
    if (choice->fresh) fresh_thread = runtime_thread_id;
    auto stored = ctx_.store->insert_turn_with_message(turn_id, thread_id, user_message_id, "journal.user_message",
                                                       body, first_title, memory_key, fresh_thread);
    if (!stored) co_return co_await journal_failed(header, stored.error());
  }
  // The caches change only after the journal write succeeds. A turn without a folder erases the
  // cached one, so a stale folder is not kept.
  if (choice->fresh) runtime_threads_[thread_id] = runtime_thread_id;
  sandbox_modes_[thread_id] = mode;
  if (cwd) {
    thread_cwds_[thread_id] = *cwd;
  } else {
    thread_cwds_.erase(thread_id);
  }

  // The checkpoint is written before the runtime is asked, so a crash from here on leaves a record
  // the next turn must recover.
  crash::CrashCheckpoint checkpoint;
  checkpoint.thread_id = thread_id;
  checkpoint.turn_id = turn_id;
  checkpoint.work_type = work_type_word(payload.work_type);
  checkpoint.summary = crash::clip_summary(payload.input);
  checkpoint.phase = "prepared";
  checkpoint.replay_unsafe = true;
  crash::write_checkpoint(ctx_.files_dir(), checkpoint);

  if (!runtime_) co_return SessionError::Runtime;
  std::optional<std::string> turn_cwd = cwd;
  // Without a chat folder, the turn runs in the default task folder, which must be representable
  // as UTF-8 text.
  if (!turn_cwd) {
    if (!default_folder) co_return SessionError::Runtime;
    turn_cwd = folder_text(*default_folder);
    if (!turn_cwd) co_return SessionError::Runtime;
  }
  auto started = co_await runtime_->turn_start(runtime_thread_id, payload.input, std::move(*items), turn_cwd, mode);
  if (!started) {
    // The runtime may or may not have begun: the checkpoint stays
    // "prepared" and the next turn waits for its recovery.
    const zark::ZarkError err = runtime_turn_start_uncertain(started.error());
    co_return co_await finish_turn_start_uncertain(header, err);
  }
  const std::string runtime_turn_id = *started;

  // The checkpoint moves to "running" once the runtime has confirmed the turn, before the mapping
  // is journalled.
  checkpoint.phase = "running";
  crash::write_checkpoint(ctx_.files_dir(), checkpoint);
  if (auto mapped = ctx_.store->set_turn_upstream_mapping(turn_id, runtime_thread_id, runtime_turn_id); !mapped) {
    // A failure no answer covers ends the session as before, the checkpoint
    // kept for recovery.
    if (!journal_refusal(mapped.error())) co_return SessionError::Store;
    co_return co_await abandon_unmapped_turn(header, turn_id, runtime_thread_id, runtime_turn_id, mapped.error());
  }
  // The runtime turn id is cached only after the journal holds the mapping.
  runtime_turns_[turn_id] = runtime_turn_id;

  // The restore guard taken at the start moves into the live turn here. While the live turn
  // exists, later turn requests are answered busy.
  LiveTurn turn(std::move(*restore_guard));
  turn.thread_id = thread_id;
  turn.turn_id = turn_id;
  turn.runtime_thread_id = runtime_thread_id;
  turn.runtime_turn_id = runtime_turn_id;
  turn.cwd = cwd;
  turn.grant_root = grant_root;
  turn.browser_task_token = payload.browser_task_token;
  turn.saved_subagents = subagents;
  turn.input = payload.input;
  turn.sandbox_mode = mode;
  live_turn_.emplace(std::move(turn));

  zc::ResponsePayload::TurnCreate reply;
  reply.thread_id = thread_id;
  reply.turn_id = turn_id;
  // The reset flag is set in the reply only when the memory context changed.
  if (memory_reset) reply.memory_context_reset = true;
  zc::ResponsePayload response{std::move(reply)};
  co_return co_await respond(header, std::move(response));
}

// The runtime took the turn but the journal could not record which of its
// turns it is: a turn the journal cannot name could never be reverted or
// resumed, so it does not run. It is stopped on the runtime as an ordinary
// stop does, and its checkpoint goes, so that the same command can be tried
// again on the same runtime thread. The journal keeps the turn with its
// message, marked interrupted where it still takes a write; a turn left
// "running" without a live turn reads as interrupted all the same.
Awaitable<SessionResult<>> Session::abandon_unmapped_turn(const zark::EnvelopeHeader& header,
                                                          const std::string& turn_id, std::string runtime_thread_id,
                                                          std::string runtime_turn_id, secure_store::StoreError error) {
  co_await halt_runtime_turn(std::move(runtime_thread_id), std::move(runtime_turn_id));
  (void)ctx_.store->set_turn_status(turn_id, "interrupted");
  crash::clear_checkpoint(ctx_.files_dir());
  // The client is answered with the mapping error itself, after the runtime turn is halted and the
  // checkpoint cleared.
  co_return co_await journal_failed(header, error);
}

// A journal refusal becomes a choice carrying that refusal, which is answered to the client. Any
// other store failure becomes SessionError::Store.
SessionResult<Session::RuntimeThreadChoice> Session::journal_choice_failed(secure_store::StoreError error) {
  auto refusal = journal_refusal(error);
  if (!refusal) return SessionError::Store;
  return RuntimeThreadChoice{{}, std::move(refusal)};
}

// Takes one of four paths: a forced fresh thread, the thread bound in memory, the upstream thread
// stored in the journal, or a fresh thread when none is known. A fresh thread is forced for
// Schedule, for a memory reset, or, when a mode is stored for this chat, for Recipe or any mode
// that differs from it. Stored Default with a Plan turn starts fresh.
Awaitable<SessionResult<Session::RuntimeThreadChoice>> Session::choose_runtime_thread(const TurnThreadRequest& request) {
  const std::string& thread_id = request.thread_id;
  const bool forced_fresh =
      request.mode == HostSandboxMode::Schedule || request.memory_reset ||
      (request.stored_mode && (request.mode == HostSandboxMode::Recipe || *request.stored_mode != request.mode));
  if (forced_fresh) {
    // The old binding is dropped first, so a failed start leaves no cached thread to reuse.
    runtime_threads_.erase(thread_id);
    co_return co_await start_fresh_runtime_thread(request);
  }

  if (auto it = runtime_threads_.find(thread_id); it != runtime_threads_.end()) {
    const std::string bound = it->second;
    // A bound thread is reused as it is unless the turn carries a browser token or this is cloud
    // desktop.
    if (!request.browser_task_token && !browser_relay::is_cloud_desktop()) co_return RuntimeThreadChoice{bound, {}};
    if (!runtime_) co_return SessionError::Runtime;
    auto messages = ctx_.store->messages_for_thread(thread_id);
    if (!messages) co_return journal_choice_failed(messages.error());
    // A chat with no messages starts a fresh thread instead of reopening an empty one.
    if (messages->empty()) co_return co_await start_fresh_runtime_thread(request);
    // The thread is opened again so that the token and the subagents of this
    // turn reach the runtime's configuration.
    auto unsubscribed = co_await runtime_->thread_unsubscribe(bound);
    if (!unsubscribed) co_return RuntimeThreadChoice{{}, runtime_thread_unsubscribe_error(unsubscribed.error())};
    std::optional<std::string> folder = request.cwd;
    if (!folder) {
      const auto fallback = default_task_folder();
      // Here a default folder that is not UTF-8 ends with a session error. The journal path below
      // converts it lossily instead.
      if (fallback) folder = folder_text(*fallback);
      if (!folder) co_return SessionError::Runtime;
    }
    auto resumed = co_await runtime_->thread_resume_for_task_with_subagents(bound, folder, request.mode,
                                                                            request.browser_task_token,
                                                                            request.subagents);
    if (!resumed) co_return RuntimeThreadChoice{{}, runtime_thread_resume_error(resumed.error())};
    co_return RuntimeThreadChoice{bound, {}};
  }

  auto stored = ctx_.store->thread_upstream(thread_id);
  if (!stored) co_return journal_choice_failed(stored.error());
  if (!*stored) co_return co_await start_fresh_runtime_thread(request);
  const std::string upstream = **stored;
  auto messages = ctx_.store->messages_for_thread(thread_id);
  if (!messages) co_return journal_choice_failed(messages.error());
  if (messages->empty()) co_return co_await start_fresh_runtime_thread(request);

  // The thread's history lies in the home of the session that ran it.
  const fs::path root = rollout_root(ctx_.files_dir());
  // Looks under the rollout root for the upstream thread's history. When no candidate is found,
  // the turn is refused as unidentified.
  auto candidate = select_rollout_candidate(root, upstream, kRolloutSearchDepth);
  if (!candidate) co_return RuntimeThreadChoice{{}, resume_unidentified()};
  // A failure to link the candidate into this session's home returns its session error without a
  // reply.
  if (auto linked = ensure_rollout_link(root, session_id_, *candidate, false); !linked) co_return linked.error();
  if (!runtime_) co_return SessionError::Runtime;
  std::optional<std::string> folder = request.cwd;
  if (!folder) {
    const auto fallback = default_task_folder();
    if (!fallback) co_return SessionError::Runtime;
    folder = zark::unicode::to_utf8_lossy(fallback->native());
  }
  auto resumed = co_await runtime_->thread_resume_for_task_with_subagents(upstream, folder, request.mode,
                                                                          request.browser_task_token,
                                                                          request.subagents);
  if (!resumed) co_return RuntimeThreadChoice{{}, resume_failed()};
  // Caches the binding after a successful resume, so the next turn takes the in-memory path. The
  // choice is not marked fresh, so the journal binding is not rewritten.
  runtime_threads_[thread_id] = upstream;
  co_return RuntimeThreadChoice{upstream, {}};
}

Awaitable<SessionResult<Session::RuntimeThreadChoice>> Session::start_fresh_runtime_thread(
    const TurnThreadRequest& request) {
  if (!runtime_) co_return SessionError::Runtime;
  auto started = co_await runtime_->thread_start_for_task_with_subagents(request.cwd, request.mode,
                                                                         request.browser_task_token, request.subagents);
  if (!started) co_return RuntimeThreadChoice{{}, runtime_thread_start_error(started.error())};
  // The third field marks the thread as fresh. handle_turn_create then journals and caches it.
  co_return RuntimeThreadChoice{*started, {}, true};
}

// Destroys the current adapter before taking the new one. It bumps the runtime generation and
// marks the handshake done without running it.
void Session::adopt_runtime_for_test(adapter::AppServerAdapter runtime, std::string session_id) {
  runtime_.reset();
  runtime_.emplace(std::move(runtime));
  ++runtime_generation_;
  session_id_ = std::move(session_id);
  handshake_done_ = true;
}

// Clears the live turn and the checkpoint, so another turn can be created without a busy or
// recovery refusal.
void Session::end_live_turn_for_test() {
  live_turn_.reset();
  crash::clear_checkpoint(ctx_.files_dir());
}

}  // namespace session
