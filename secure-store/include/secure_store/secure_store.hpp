// The encrypted journal: one SQLite database whose content columns are sealed
// with ChaCha20-Poly1305 under the master key. One store serves the whole
// process; every call is synchronous and holds the store's one mutex for its
// whole run, except the search, which reads on a connection of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "secure_store/error.hpp"
#include "secure_store/master_key.hpp"

namespace secure_store {

namespace detail {
struct StoreAccess;
}

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A sealed value is the nonce, the ciphertext and the tag.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

// $XDG_DATA_HOME/mirkel-agent-host, else $HOME/.local/share/mirkel-agent-host,
// else mirkel-agent-host in the temporary directory.
std::filesystem::path default_data_dir(const Environment& env = process_environment());

// Makes `dir` and every missing folder above it with mode 0700 (less the
// umask): the journal's folder is no one else's to list. Folders that exist
// keep their mode. Fails unless `dir` is a folder afterwards.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Current UTC time in RFC 3339 ("Z", fraction only when not whole).
std::string now_rfc3339();

// The string member `name` of the JSON object in `json`; none when the bytes
// are not a JSON object or the member is missing or not a string.
std::optional<std::string> json_string_field(std::string_view json, std::string_view name);

// One row of the thread list.
struct ThreadRecord {
  std::string id;
  std::string created_at;
  std::optional<std::string> title;
  // Creation time of the newest turn, else of the thread.
  std::string updated_at;
};

// A turn with the ids the runtime gave it.
struct UpstreamTurnMapping {
  std::string turn_id;
  std::optional<std::string> upstream_thread_id;
  std::optional<std::string> upstream_turn_id;
};

// One journalled event as read back.
struct EventRecord {
  std::string turn_id;
  std::int64_t sequence = 0;
  std::string message_id;
  std::string event_type;
  std::string payload;  // the bytes as appended (JSON text), unchecked
  std::string created_at;
};

// One page of a turn's events after a cursor.
struct EventReplayPage {
  std::vector<EventRecord> events;  // ascending sequence, at most the limit
  // The last returned sequence when more remain, else the bound.
  std::uint64_t next_sequence = 0;
  // The turn's highest sequence, or the through-sequence when lower.
  std::uint64_t high_water_sequence = 0;
  bool has_more = false;
};

// ---- task activity and task runs

// One tool step of a turn, read back from its "task.activity" event. The
// texts are returned exactly as stored.
struct JournalTaskActivity {
  std::uint64_t sequence = 0;  // the event's sequence within its turn
  std::string at;              // the event's creation time
  std::string activity_id;     // 64 hexadecimal digits, either case
  std::string kind;
  std::string state;
};

// A page of task activities holds at most this many rows; callers show one
// fewer and take the last shown row's sequence as the next (exclusive) bound
// when the page is full.
inline constexpr std::size_t kTaskActivityPageRows = 21;

// One lifecycle step of a task run: the phase the turn entered, and when.
struct JournalTaskRunStep {
  std::string phase;
  std::string at;
};

// The task run of one turn, projected from the turn row and its events.
struct JournalTaskRun {
  // Only for a failed turn whose newest failure names a known code.
  std::optional<std::string> failure_code;
  std::string turn_id;
  std::string status;  // the stored turn status, unchanged
  std::string created_at;
  std::vector<JournalTaskRunStep> steps;        // oldest first, from "starting"
  std::vector<JournalTaskActivity> activities;  // newest first, at most 20
  bool plan_only = false;
  // When older activities exist: the bound for the next activity page.
  std::optional<std::uint64_t> activity_next;
};

// ---- messages, search and task evidence
// One message of a thread as the client sees it, projected from the events.
struct JournalMessage {
  std::string id;    // the event's message id, or "<turn>:partial-<n>"
  std::string role;  // "user" or "assistant"
  std::string text;
  std::string created_at;
  std::optional<std::string> question_request_id;
  std::string turn_id;
  bool partial = false;  // made from streamed text the turn never completed
  bool plan_only = false;

  bool operator==(const JournalMessage&) const = default;
};

// A message held elsewhere, copied into a thread as a completed turn of its
// own with a single event.
struct ImportedMessage {
  std::string turn_id;
  std::string message_id;
  std::string event_type;
  std::string payload;
  std::string created_at;  // blank: the current time
};

// What a merge did: whether it made the thread, and how many messages it
// copied.
struct MergeOutcome {
  bool created = false;
  std::uint32_t imported = 0;

  bool operator==(const MergeOutcome&) const = default;
};

// One thread that matched a search; message id and snippet are empty when
// only the title matched.
struct SearchHit {
  std::string thread_id;
  std::optional<std::string> title;
  std::string message_id;
  std::string snippet;

  bool operator==(const SearchHit&) const = default;
};

// The query without control characters and surrounding white space; none
// when 2 to 120 characters do not remain or the rest looks like a path.
std::optional<std::string> clip_search_query(std::string_view query);
// Contains a slash or a backslash, or "file:" in any ASCII case.
bool looks_path_like(std::string_view text);
// Up to 140 characters of `text` (white space collapsed) around the first
// case-insensitive match of `query`, with U+2026 at each end that was cut.
std::optional<std::string> snippet_around(std::string_view text, std::string_view query);
// ---- binary outputs
namespace detail {
class Connection;
}

// The metadata of one output file a turn published; stored sealed, its
// content in sealed chunks of 256 KiB.
struct BinaryOutput {
  std::string id;  // UUIDv7, made by the store
  std::string thread_id;
  std::string turn_id;
  std::string relative_path;  // "/"-separated, inside the task folder
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const BinaryOutput&) const = default;
};

namespace binary_outputs {

// The associated data that ties one sealed part of an output to its output,
// thread and turn: "mirkel-output-v1", then the three ids and the part
// ("metadata", or the chunk index in decimal), each after a NUL byte.
std::string binding(std::string_view output_id, std::string_view thread_id, std::string_view turn_id,
                    std::string_view part);

}  // namespace binary_outputs
// ---- pending reverts and recovery-change records

// A durable revert intent: the thread is cut at the user message
// `message_id` of turn `local_turn_id` once the runtime has dropped the same
// turns. One per thread at most; `generation` names this one intent.
struct PendingRevert {
  std::string thread_id;
  std::string message_id;
  std::string local_turn_id;
  std::string upstream_thread_id;
  std::string upstream_turn_id;
  // Runtime turn ids before the cut, which the revert keeps.
  std::vector<std::string> upstream_prefix_turn_ids;
  // The runtime's state folder name; stored as given, empty included.
  std::string runtime_session_id;
  std::string generation;

  bool operator==(const PendingRevert&) const = default;
};

// The runtime's rollout file of `runtime_thread_id`, as recorded in
// "state_5.sqlite" under `root`/`subdirectory`. The database is opened
// read-only on a short-lived connection of its own and is never created;
// a symbolic link, a missing file or a thread that is not paginated give
// none. The returned path is the runtime's own text: it is only checked to
// name a regular file (without following a link) and returned, never opened
// or written here. Uses neither a store nor its lock.
StoreResult<std::optional<std::filesystem::path>> authoritative_runtime_rollout_path(
    const std::filesystem::path& root, std::string_view subdirectory, std::string_view runtime_thread_id);

enum class RecoveryState : std::uint8_t { Authorized = 0, Confirmed = 1, Restoring = 2, Restored = 3, Conflict = 4 };

// "authorized", "confirmed", "restoring", "restored", "conflict".
std::string_view recovery_state_text(RecoveryState state);

// One record of a guarded file change. The store never looks inside
// `metadata`; it is sealed bound to every other member, so a row altered
// in the database no longer opens.
struct RecoveryChange {
  std::string id;
  std::string thread_id;
  std::string turn_id;
  std::uint64_t revision = 0;
  RecoveryState state = RecoveryState::Authorized;
  std::string created_at;
  Bytes metadata;
  bool retained = false;

  bool operator==(const RecoveryChange&) const = default;
};

namespace recovery_changes {
// The associated data that binds a record's sealed metadata to its row.
Bytes binding(const RecoveryChange& record);
}  // namespace recovery_changes

// Why an open left a journal it found cut short as it was, for now.
struct SalvageDeferred {
  enum class Why : std::uint8_t {
    // Nothing was deferred: the journal was whole, or it was salvaged.
    None,
    // The journal is shorter than its header counts, or was found cut
    // before, and its write-ahead log holds writes the file lacks: whether
    // it is cut is told once they are in the file.
    LogHoldsWrites,
    // The file system refused the journal a second name (a hard link), by
    // which the damaged journal is kept while the new one takes its name.
    LinksRefused,
    // Its disk has no room for the new journal: `needed` bytes, `free` left.
    NoRoom,
    // Writing the new journal, or putting it in place, failed.
    WriteFailed,
    // The journal is as long as its header counts, and a cut recorded
    // beside it by an earlier release names no byte: the page it names ends
    // in zeros, as a page the cut fell inside would, or as a whole page may.
    // The record stays, and the journal is read as it is.
    RecordUnclear,
  };
  Why why = Why::None;
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
};

class SecureStore {
 public:
  // Opens (creating when missing) "journal.sqlite" in `data_dir`.
  static StoreResult<SecureStore> open_in_data_dir(const std::filesystem::path& data_dir, const MasterKey& key,
                                                   int give_up_fd = -1);
  // Opens the journal at `path`, creating its folder, bringing the schema up
  // to date. The store keeps its own copy of the key. InvalidKey when the
  // journal was sealed under another key; Database when it can only be read.
  // The key is proved against what the journal holds first, which on a
  // large journal with a wrong key reads every sealed value: once
  // `give_up_fd` (not -1) is readable the proof ends there, KeyUnavailable,
  // with nothing written, as a wait for the key ends.
  // A journal cut short (shorter than the pages its header counts) is
  // salvaged once the key is proved: what its pages still hold is copied
  // into a new journal that takes its name, and the damaged file is kept
  // beside it under a name of its own. What the salvage needs (no log of
  // newer writes, a second name for the damaged file, room for the copy)
  // is checked first; where one is missing, or the copy fails, the damaged
  // journal is opened as it is, and the cut is remembered beside it
  // ("<name>.cut") before anything written could hide it, so that the
  // first open that can make the salvage makes it.
  static StoreResult<SecureStore> open(const std::filesystem::path& path, const MasterKey& key, int give_up_fd = -1);

  // The file name (in the journal's folder) the damaged journal was kept
  // under when this open salvaged it; empty otherwise.
  const std::string& kept_damaged_journal() const;
  // Why this open left a journal it found cut short as it was.
  const SalvageDeferred& salvage_deferred() const;

  SecureStore(SecureStore&&) noexcept;
  SecureStore& operator=(SecureStore&&) noexcept;
  ~SecureStore();

  // Seals under the store's key with a fresh random nonce; 28 bytes longer
  // than the plaintext. Needs no lock.
  StoreResult<Bytes> encrypt(ByteView plaintext) const;
  StoreResult<Bytes> decrypt(ByteView sealed) const;

  // Threads. Titles, runtime ids and memory-context keys are stored sealed.
  StoreResult<void> insert_thread(std::string_view thread_id, std::optional<std::string_view> title,
                                  std::optional<std::string_view> upstream_thread_id) const;
  StoreResult<bool> thread_exists(std::string_view thread_id) const;
  // Newest activity first; at most `limit` of them when one is given.
  StoreResult<std::vector<ThreadRecord>> list_threads(std::optional<std::uint32_t> limit = std::nullopt) const;
  // None both for a thread without a title and for an unknown id.
  StoreResult<std::optional<std::string>> thread_title(std::string_view thread_id) const;
  // True when a row changed.
  StoreResult<bool> set_thread_title(std::string_view thread_id, std::string_view title) const;
  StoreResult<bool> set_thread_title_if_empty(std::string_view thread_id, std::string_view title) const;
  // Events, turns and the thread in one transaction; false for an unknown id.
  StoreResult<bool> delete_thread(std::string_view thread_id) const;
  StoreResult<std::optional<std::string>> thread_upstream(std::string_view thread_id) const;
  StoreResult<void> set_thread_upstream(std::string_view thread_id, std::string_view upstream_thread_id) const;
  StoreResult<std::optional<std::string>> thread_memory_context(std::string_view thread_id) const;
  StoreResult<void> set_thread_memory_context(std::string_view thread_id, std::string_view context_key) const;

  // Turns. A new turn is "running".
  StoreResult<void> insert_turn(std::string_view turn_id, std::string_view thread_id,
                                std::optional<std::string_view> upstream_turn_id) const;
  // A new turn with the message that opens it (its first event) and, for a
  // thread that has none, `title`; the thread's memory context key and its
  // runtime thread become `memory_context` and `upstream_thread` when given.
  // All in one transaction, so that no turn is ever kept without its
  // message, and a turn refused keeps nothing of what it changed.
  StoreResult<void> insert_turn_with_message(std::string_view turn_id, std::string_view thread_id,
                                             std::string_view message_id, std::string_view event_type,
                                             std::string_view payload, std::optional<std::string_view> title,
                                             std::optional<std::string_view> memory_context = std::nullopt,
                                             std::optional<std::string_view> upstream_thread = std::nullopt) const;
  StoreResult<void> set_turn_status(std::string_view turn_id, std::string_view status) const;
  // Records both runtime ids once; RevertMismatch for an empty id, an unknown
  // turn, or ids already recorded.
  StoreResult<void> set_turn_upstream_mapping(std::string_view turn_id, std::string_view upstream_thread_id,
                                              std::string_view upstream_turn_id) const;
  // Oldest first (creation time, then turn id).
  StoreResult<std::vector<UpstreamTurnMapping>> upstream_turn_mappings_for_thread(std::string_view thread_id) const;

  // Events. The sequence of an append is one more than the turn's highest.
  StoreResult<std::int64_t> append_event(std::string_view turn_id, std::string_view message_id,
                                         std::string_view event_type, std::string_view payload) const;
  StoreResult<std::vector<EventRecord>> events_for_turn(std::string_view turn_id) const;
  // Turn by turn (creation time, then turn id), each in sequence order.
  StoreResult<std::vector<EventRecord>> events_for_thread(std::string_view thread_id) const;
  // Events after `after_sequence` up to the bound (the highest sequence, or
  // `through_sequence` when lower), at most `limit` (0 counts as 1).
  // NotFound when the turn is not in the thread.
  StoreResult<EventReplayPage> event_replay_page(std::string_view thread_id, std::string_view turn_id,
                                                 std::uint64_t after_sequence,
                                                 std::optional<std::uint64_t> through_sequence,
                                                 std::size_t limit) const;

  // ---- task activity and task runs
  // The turn's task activities below `before_sequence` (exclusive) when
  // given, highest sequence first, at most kTaskActivityPageRows. Empty when
  // the turn is not one of the thread's. One bad row fails the whole page.
  StoreResult<std::vector<JournalTaskActivity>> task_activities_before(
      std::string_view thread_id, std::string_view turn_id, std::optional<std::uint64_t> before_sequence) const;
  // The thread's task runs (turns that are running or have a start, finish or
  // failure event), newest first by creation time then id, strictly before
  // the cursor turn when given; the limit is clamped to 1..21.
  StoreResult<std::vector<JournalTaskRun>> task_runs_before(std::string_view thread_id,
                                                            std::optional<std::string_view> cursor_turn_id,
                                                            std::size_t limit) const;
  // The thread's newest task run, or none.
  StoreResult<std::optional<JournalTaskRun>> latest_task_run(std::string_view thread_id) const;
  // ---- messages, search and task evidence
  // The thread's user and assistant messages in journal order; streamed text
  // of a finished turn that never completed becomes a partial message.
  StoreResult<std::vector<JournalMessage>> messages_for_thread(std::string_view thread_id) const;
  // Any event of the thread with that message id; false for an empty id.
  StoreResult<bool> message_exists(std::string_view thread_id, std::string_view message_id) const;
  // Copies one message into the thread as a completed turn of its own with a
  // single event. False (nothing written) for an empty id or a message the
  // thread already has. A blank `created_at` stores the current time.
  StoreResult<bool> import_journal_message(std::string_view thread_id, std::string_view turn_id,
                                           std::string_view message_id, std::string_view event_type,
                                           std::string_view payload, std::string_view created_at) const;
  // Messages held elsewhere copied into a thread in one transaction: the
  // thread is made (with `title`) when missing, or given `title` when it has
  // none, and each message it does not have yet is imported as
  // import_journal_message does it. On failure nothing of it is kept.
  StoreResult<MergeOutcome> merge_journal_messages(std::string_view thread_id, std::optional<std::string_view> title,
                                                   const std::vector<ImportedMessage>& messages) const;
  // Threads (newest activity first, at most 1000 looked at) whose title or a
  // message matches; at most `limit` hits, 0 counting as 1, at most 40. A
  // refused query gives no hits. Runs beside the other calls, not between
  // them: it reads the last committed journal without the store's mutex.
  StoreResult<std::vector<SearchHit>> search_messages(std::string_view query, std::size_t limit) const;
  // The user and final assistant messages of a turn that started and
  // completed without failing, whole or not at all: EvidenceTooLarge past
  // 32 messages, 64 KiB sealed or 32 KiB of text; NotFound for a turn that
  // does not qualify.
  StoreResult<std::vector<JournalMessage>> task_evidence(std::string_view thread_id, std::string_view turn_id) const;
  // ---- binary outputs
  // Stores a turn's output file: sealed metadata and sealed 256 KiB chunks,
  // all or nothing. An identical output (path, MIME type and digest) still
  // pending for the same turn is returned as it is. InvalidOutput for bad
  // ids, path or MIME type or empty content; QuotaExceeded over 32 MiB, or
  // when the store already holds 256 pending outputs or the pending sizes
  // would pass 512 MiB; NotFound unless the turn belongs to the thread.
  StoreResult<BinaryOutput> save_binary_output(std::string_view thread_id, std::string_view turn_id,
                                               std::string_view relative_path, std::string_view mime_type,
                                               ByteView content) const;
  // The checked record of one pending output (receipts are not looked at);
  // none when there is no such row. The caller holds the store's mutex and
  // passes its connection.
  StoreResult<std::optional<BinaryOutput>> output_record(detail::Connection& connection, std::string_view thread_id,
                                                         std::string_view turn_id, std::string_view output_id) const;
  // Sealing with associated data; needs no lock.
  StoreResult<Bytes> encrypt_output(ByteView plaintext, ByteView associated_data) const;
  StoreResult<Bytes> decrypt_output(ByteView sealed, ByteView associated_data) const;
  // The content bytes of one chunk of a pending output. NotFound when the
  // output is not pending under these ids; InvalidOutput for an index past
  // the end.
  StoreResult<Bytes> read_binary_output_chunk(std::string_view thread_id, std::string_view turn_id,
                                              std::string_view output_id, std::uint64_t chunk_index) const;
  // Turns a pending output into a receipt and deletes its content. False when
  // no such output is pending; InvalidOutput unless `sha256` is exactly the
  // recorded digest; QuotaExceeded when the turn already holds 256 receipts
  // or their sizes would pass 512 MiB.
  StoreResult<bool> acknowledge_binary_output(std::string_view thread_id, std::string_view turn_id,
                                              std::string_view output_id, std::string_view sha256) const;
  // Oldest first; QuotaExceeded past 256 outputs or 512 MiB.
  StoreResult<std::vector<BinaryOutput>> binary_outputs_for_turn(std::string_view thread_id,
                                                                 std::string_view turn_id) const;
  // The first 256, oldest first, over all the thread's turns.
  StoreResult<std::vector<BinaryOutput>> binary_outputs_for_thread(std::string_view thread_id) const;
  // The turn's receipts in the order of acknowledgement; QuotaExceeded past
  // 256 receipts or 512 MiB.
  StoreResult<std::vector<BinaryOutput>> published_binary_outputs_for_turn(std::string_view thread_id,
                                                                           std::string_view turn_id) const;
  // ---- pending reverts and recovery-change records
  // The thread's stored intent, or none.
  StoreResult<std::optional<PendingRevert>> pending_revert(std::string_view thread_id) const;
  // Stores an intent after checking its ids and that the message is a user
  // message of that turn with those runtime ids; RevertPending when the
  // thread already has one.
  StoreResult<void> begin_pending_revert(const PendingRevert& intent) const;
  // False when none is stored; RevertMismatch for another generation.
  StoreResult<bool> clear_pending_revert(std::string_view thread_id, std::string_view generation) const;
  // Cuts the thread at the intent's message (that turn and every later one)
  // and deletes the intent, in one transaction.
  StoreResult<bool> commit_pending_revert(std::string_view thread_id, std::string_view generation) const;

  // The 64 newest records of all threads, newest first, metadata opened.
  StoreResult<std::vector<RecoveryChange>> list_recovery_changes() const;
  // Revision 1, created now. Keeps at most 64 records by pruning the oldest
  // that are neither restoring nor retained; RecoveryFull when too few may go.
  StoreResult<RecoveryChange> insert_recovery_change(std::string_view id, std::string_view thread_id,
                                                     std::string_view turn_id, RecoveryState state, ByteView metadata,
                                                     bool retained) const;
  // Compare-and-swap on the record as last read; none when the stored row
  // no longer matches it. The new record has the next revision.
  StoreResult<std::optional<RecoveryChange>> update_recovery_change(const RecoveryChange& current, RecoveryState state,
                                                                    ByteView metadata, bool retained) const;
  // Deletes the record as last read, compare-and-swap like the update; false
  // when the stored row no longer matches it. A retained record is refused
  // by the journal itself (Database): its copies must be cleared first.
  StoreResult<bool> delete_recovery_change(const RecoveryChange& current) const;
  // Seals `record.metadata` bound to the record's other members.
  StoreResult<Bytes> encrypt_recovery(const RecoveryChange& record) const;
  // Opens `sealed` bound to `record` and puts the bytes into its metadata.
  StoreResult<RecoveryChange> decode_recovery(RecoveryChange record, ByteView sealed) const;

  struct Impl;

 private:
  friend struct detail::StoreAccess;
  explicit SecureStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace secure_store
