// Command payload records and the member validators they read with.
//
// Every record reads with `json::read_text<T>` (or `read_value` on a node) and
// writes with `json::to_text` (or `write_value`). Records whose command takes
// an empty, blank or "null" payload have a static `empty_payload()` giving the
// value used then; a record without one has no such value and an empty payload
// must be read like any other text, so that it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "zark/error.hpp"
#include "zark/events.hpp"
#include "zark/json.hpp"
#include "zark/output_receipt.hpp"
#include "zark/questions.hpp"

namespace zark::commands {

enum class WorkType : std::uint8_t { Ask, Do, Project };

}  // namespace zark::commands

template <>
struct zark::json::EnumNames<zark::commands::WorkType> {
  static constexpr std::pair<commands::WorkType, std::string_view> names[] = {
      {commands::WorkType::Ask, "ask"},
      {commands::WorkType::Do, "do"},
      {commands::WorkType::Project, "project"},
  };
};

namespace zark::commands {

// ------------------------------------------------- handshake and session

// "client.hello": no default, every member required.
struct ClientHello {
  std::vector<std::string> supported_versions;
  std::string app_version;
  std::string platform;
  std::string requested_profile;
  std::string nonce;
  bool operator==(const ClientHello&) const = default;
};

// "health.check": any object, every key ignored; written as {}.
struct HealthCheck {
  static HealthCheck empty_payload() { return {}; }
  bool operator==(const HealthCheck&) const = default;
};

// "session.open". An object without `profile` reads as "local", while an
// empty payload gives the empty profile; the two are not the same request.
struct SessionOpen {
  std::string profile = "local";
  static SessionOpen empty_payload() { return SessionOpen{""}; }
  bool operator==(const SessionOpen&) const = default;
};

// "session.close": like HealthCheck.
struct SessionClose {
  static SessionClose empty_payload() { return {}; }
  bool operator==(const SessionClose&) const = default;
};

json::Status read_value(const json::Node& n, ClientHello& out);
json::Status read_value(const json::Node& n, HealthCheck& out);
json::Status read_value(const json::Node& n, SessionOpen& out);
json::Status read_value(const json::Node& n, SessionClose& out);
void write_value(json::Writer& w, const ClientHello& v);
void write_value(json::Writer& w, const HealthCheck& v);
void write_value(json::Writer& w, const SessionOpen& v);
void write_value(json::Writer& w, const SessionClose& v);

// --------------------------------------------------------------- threads
// Thread records skip unknown keys.

struct ThreadCreate {
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  static ThreadCreate empty_payload() { return {}; }
  bool operator==(const ThreadCreate&) const = default;
};

struct ThreadList {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  static ThreadList empty_payload() { return {}; }
  bool operator==(const ThreadList&) const = default;
};

// The two paging members differ in type on purpose: task history pages by a
// text position, task activity by a sequence number.
struct ThreadRead {
  std::string thread_id;
  std::optional<std::string> output_manifest_turn_id;
  std::optional<std::string> task_history_before;
  bool task_history_only = false;
  std::optional<std::string> task_activity_turn_id;
  std::optional<std::uint64_t> task_activity_before;
  std::optional<std::string> event_replay_turn_id;
  std::optional<std::uint64_t> event_replay_after_sequence;
  std::optional<std::uint64_t> event_replay_through_sequence;
  bool operator==(const ThreadRead&) const = default;
};

struct ThreadRename {
  std::string thread_id;
  std::string title;
  bool operator==(const ThreadRename&) const = default;
};

struct ThreadDelete {
  std::string thread_id;
  bool operator==(const ThreadDelete&) const = default;
};

struct ThreadTruncate {
  std::string thread_id;
  std::string from_message_id;
  bool operator==(const ThreadTruncate&) const = default;
};

// One message of a thread: read inside "thread.merge", written in responses.
// `partial` is left out when false; `plan_only` is always written.
struct ThreadMessage {
  std::optional<std::string> question_request_id;
  std::optional<std::string> turn_id;
  bool partial = false;
  std::string id;
  std::string role;
  std::string text;
  std::string created_at;
  bool plan_only = false;
  bool operator==(const ThreadMessage&) const = default;
};

struct ThreadMerge {
  std::string thread_id;
  std::optional<std::string> title;
  std::vector<ThreadMessage> messages;
  bool operator==(const ThreadMerge&) const = default;
};

struct ThreadSearch {
  std::string query;
  std::uint32_t limit = 0;
  static ThreadSearch empty_payload() { return {}; }
  bool operator==(const ThreadSearch&) const = default;
};

json::Status read_value(const json::Node& n, ThreadCreate& out);
json::Status read_value(const json::Node& n, ThreadList& out);
json::Status read_value(const json::Node& n, ThreadRead& out);
json::Status read_value(const json::Node& n, ThreadRename& out);
json::Status read_value(const json::Node& n, ThreadDelete& out);
json::Status read_value(const json::Node& n, ThreadTruncate& out);
json::Status read_value(const json::Node& n, ThreadMessage& out);
json::Status read_value(const json::Node& n, ThreadMerge& out);
json::Status read_value(const json::Node& n, ThreadSearch& out);
void write_value(json::Writer& w, const ThreadCreate& v);
void write_value(json::Writer& w, const ThreadList& v);
void write_value(json::Writer& w, const ThreadRead& v);
void write_value(json::Writer& w, const ThreadRename& v);
void write_value(json::Writer& w, const ThreadDelete& v);
void write_value(json::Writer& w, const ThreadTruncate& v);
void write_value(json::Writer& w, const ThreadMessage& v);
void write_value(json::Writer& w, const ThreadMerge& v);
void write_value(json::Writer& w, const ThreadSearch& v);

// ----------------------------------------------------------------- turns

inline constexpr std::size_t kMaxSavedSubagents = 24;

// Rejects unknown keys; name and role are validated while read.
struct SavedSubagent {
  std::string name;
  std::string role;
  bool operator==(const SavedSubagent&) const = default;
};

struct TurnCreate {
  // A secret: it reaches only the runtime's configuration, never an error.
  std::optional<std::string> browser_task_token;
  std::string thread_id;
  std::string input;
  std::optional<std::string> workflow_instructions;
  std::optional<std::string> memory_instructions;
  std::optional<std::string> memory_context_key;
  std::optional<std::string> cwd;
  WorkType work_type = WorkType::Ask;
  std::vector<std::string> attachment_paths;  // left out when empty
  std::optional<std::string> sandbox_mode;
  // An empty list is not none: it is written back as [].
  std::optional<std::vector<SavedSubagent>> saved_subagents;
  bool operator==(const TurnCreate&) const = default;
};

struct TurnInterrupt {
  std::string thread_id;
  std::string turn_id;
  bool operator==(const TurnInterrupt&) const = default;
};

// Rejects unknown keys.
struct TurnSteer {
  std::string thread_id;
  std::string turn_id;
  std::string input;
  bool operator==(const TurnSteer&) const = default;
};

struct TurnResume {
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  bool discard = false;
  static TurnResume empty_payload() { return {}; }
  bool operator==(const TurnResume&) const = default;
};

json::Status read_value(const json::Node& n, SavedSubagent& out);
json::Status read_value(const json::Node& n, TurnCreate& out);
json::Status read_value(const json::Node& n, TurnInterrupt& out);
json::Status read_value(const json::Node& n, TurnSteer& out);
json::Status read_value(const json::Node& n, TurnResume& out);
void write_value(json::Writer& w, const SavedSubagent& v);
void write_value(json::Writer& w, const TurnCreate& v);
void write_value(json::Writer& w, const TurnInterrupt& v);
void write_value(json::Writer& w, const TurnSteer& v);
void write_value(json::Writer& w, const TurnResume& v);

// Member reader of `savedSubagents`: null is none; every entry is validated
// before the count (at most kMaxSavedSubagents) and then name uniqueness.
json::Status deserialize_saved_subagents(const json::Node& n, std::optional<std::vector<SavedSubagent>>& out);

// The compact [{"name":..,"role":..},...] text that the subagent tool server
// reads; none only when a text holds invalid UTF-8.
std::optional<std::string> write_saved_subagents(const std::vector<SavedSubagent>& list);

// The profile list the subagent tool server reads, and the host checks before
// it configures that server: a JSON array of at most kMaxSavedSubagents
// entries, each a record as above or the short form ["name","role"] held to
// the same member rules, with unique names. Kept as given, in order; none on
// any failure.
std::optional<std::vector<SavedSubagent>> read_saved_subagents(std::string_view text);

// ------------------------------------------- outputs, recovery, evidence
// The six command records reject unknown keys; OutputReceipt skips them.
// Lists of receipts read and write through the JSON layer's vector and
// optional support (`outputs`, `publishedOutputs`).

struct TaskEvidence {
  std::string thread_id;
  std::string turn_id;
  bool operator==(const TaskEvidence&) const = default;
};

// Carries what any recovery operation needs; always written with all nine
// members. `operation` is not checked here.
struct RecoveryManage {
  std::string operation;
  std::string thread_id;
  std::string id;
  std::uint64_t revision = 0;
  std::vector<std::string> backup_roots;
  std::uint64_t file_index = 0;
  std::string source;
  std::uint64_t chunk = 0;
  std::string sha256;
  bool operator==(const RecoveryManage&) const = default;
};

struct OutputCapture {
  std::string thread_id;
  std::string turn_id;
  std::string relative_path;
  bool operator==(const OutputCapture&) const = default;
};

struct OutputList {
  std::string thread_id;
  bool operator==(const OutputList&) const = default;
};

struct OutputRead {
  std::string thread_id;
  std::string turn_id;
  std::string output_id;
  std::uint64_t chunk_index = 0;
  bool operator==(const OutputRead&) const = default;
};

struct OutputAck {
  std::string thread_id;
  std::string turn_id;
  std::string output_id;
  std::string sha256;
  bool operator==(const OutputAck&) const = default;
};

json::Status read_value(const json::Node& n, TaskEvidence& out);
json::Status read_value(const json::Node& n, RecoveryManage& out);
json::Status read_value(const json::Node& n, OutputCapture& out);
json::Status read_value(const json::Node& n, OutputList& out);
json::Status read_value(const json::Node& n, OutputRead& out);
json::Status read_value(const json::Node& n, OutputAck& out);
void write_value(json::Writer& w, const TaskEvidence& v);
void write_value(json::Writer& w, const RecoveryManage& v);
void write_value(json::Writer& w, const OutputCapture& v);
void write_value(json::Writer& w, const OutputList& v);
void write_value(json::Writer& w, const OutputRead& v);
void write_value(json::Writer& w, const OutputAck& v);

// ------------------------------------------------------------ validators

// Member readers that validate while a command record is read. A refusal's
// description starts with the validator's own message.
json::Status validate_nonblank_bounded(const json::Node& n, std::string& out, std::size_t max_chars);

template <std::size_t N>
json::Status deserialize_nonblank_bounded(const json::Node& n, std::string& out) {
  return validate_nonblank_bounded(n, out, N);
}
json::Status deserialize_subagent_child_id(const json::Node& n, std::string& out);
// Use with Fields::optional: null is none.
json::Status deserialize_optional_hash(const json::Node& n, std::string& out);
json::Status deserialize_saved_subagent_name(const json::Node& n, std::string& out);

}  // namespace zark::commands

// ------------------------------------------------------------ approval commands

namespace zark::commands {

enum class ApprovalDecision : std::uint8_t {
  AllowOnce,
  AllowTurn,
  AllowSession,
  AllowPolicyScope,
  Deny,
  CancelTurn,
};

// Payload of "approval.resolve". `action_hash` is empty when the client sent
// none; it is always written.
struct ApprovalResolve {
  std::string approval_id;
  std::string action_hash;
  ApprovalDecision decision = ApprovalDecision::AllowOnce;
  bool operator==(const ApprovalResolve&) const = default;
};

// Payload of "approval.revoke"; unknown keys are refused.
struct ApprovalRevoke {
  std::string rule_id;
  std::string thread_id;
  std::string turn_id;
  bool operator==(const ApprovalRevoke&) const = default;
};

// Payload of "context.revoke"; unknown keys are refused.
struct ContextRevoke {
  std::string grant_path;
  bool operator==(const ContextRevoke&) const = default;
};

// A stored approval rule as reported to the client; written only.
struct ApprovalRule {
  std::string id;
  std::string thread_id;
  std::string turn_id;
  std::string action_hash;
  events::StructuredAction structured_action;
  bool operator==(const ApprovalRule&) const = default;
};

json::Status read_value(const json::Node& n, ApprovalResolve& out);
void write_value(json::Writer& w, const ApprovalResolve& v);
json::Status read_value(const json::Node& n, ApprovalRevoke& out);
void write_value(json::Writer& w, const ApprovalRevoke& v);
json::Status read_value(const json::Node& n, ContextRevoke& out);
void write_value(json::Writer& w, const ContextRevoke& v);
void write_value(json::Writer& w, const ApprovalRule& v);

}  // namespace zark::commands

template <>
struct zark::json::EnumNames<zark::commands::ApprovalDecision> {
  using E = zark::commands::ApprovalDecision;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::AllowOnce, "allow_once"},
      {E::AllowTurn, "allow_turn"},
      {E::AllowSession, "allow_session"},
      {E::AllowPolicyScope, "allow_policy_scope"},
      {E::Deny, "deny"},
      {E::CancelTurn, "cancel_turn"},
  };
};

namespace zark::commands {

// ------------------------------------------------------------- subagents
// The command records refuse unknown keys and have no empty-payload value.

// "subagent.start". The texts are kept untrimmed; `agent_name` is not held to
// the saved-subagent name rule.
struct SubagentStart {
  std::string child_id;
  std::string tool_call_id;
  std::string agent_name;
  std::string role;
  std::string task;
  bool operator==(const SubagentStart&) const = default;
};

// "subagent.observe": a page of the child's transcript from `after_sequence`
// (inclusive) of at most `limit` lines; `limit` is 1 to 100 when given.
struct SubagentObserve {
  std::string child_id;
  std::optional<std::uint64_t> after_sequence;
  std::optional<std::uint32_t> limit;
  bool operator==(const SubagentObserve&) const = default;
};

inline constexpr std::uint32_t kMaxObserveLimit = 100;

// "subagent.stop".
struct SubagentStop {
  std::string child_id;
  bool operator==(const SubagentStop&) const = default;
};

// One numbered line of a child's transcript; written only, always with all
// four members.
struct SubagentTranscriptMessage {
  std::uint64_t sequence = 0;
  std::string role;
  std::string text;
  std::string created_at;
  bool operator==(const SubagentTranscriptMessage&) const = default;
};

// "child.interaction.respond": the client's answer for a child runtime.
// `request_id` and `approval_id` take any text; the hashes are checked when
// given. Nothing relates the members to `kind`; the session matches them
// against its pending interaction.
struct ChildInteractionRespond {
  std::string child_id;
  std::string child_session_id;
  std::string child_thread_id;
  std::string child_turn_id;
  events::ChildInteractionKind kind = events::ChildInteractionKind::Question;
  std::optional<std::string> request_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> request_hash;
  std::optional<std::string> action_hash;
  std::map<std::string, std::vector<std::string>> selected_options;  // left out when empty
  std::map<std::string, std::string> custom_text;                    // left out when empty
  std::optional<ApprovalDecision> decision;
  bool operator==(const ChildInteractionRespond&) const = default;
};

json::Status read_value(const json::Node& n, SubagentStart& out);
json::Status read_value(const json::Node& n, SubagentObserve& out);
json::Status read_value(const json::Node& n, SubagentStop& out);
void write_value(json::Writer& w, const SubagentStart& v);
void write_value(json::Writer& w, const SubagentObserve& v);
void write_value(json::Writer& w, const SubagentStop& v);
json::Status read_value(const json::Node& n, ChildInteractionRespond& out);
void write_value(json::Writer& w, const ChildInteractionRespond& v);
void write_value(json::Writer& w, const SubagentTranscriptMessage& v);

// ------------------------------------------------------ browser op results
// Both records skip unknown keys; no value is checked here.

// One open tab: no address, path or query of its page, only its host name.
struct BrowserTabInfo {
  std::optional<std::string> id;
  std::string host;
  std::string title;
  bool operator==(const BrowserTabInfo&) const = default;
};

// "browser.op.result". A present but empty `tabs` is written as [].
struct BrowserOpResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> snapshot;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> bytes;
  std::optional<std::vector<BrowserTabInfo>> tabs;
  bool operator==(const BrowserOpResult&) const = default;
};

json::Status read_value(const json::Node& n, BrowserTabInfo& out);
json::Status read_value(const json::Node& n, BrowserOpResult& out);
void write_value(json::Writer& w, const BrowserTabInfo& v);
void write_value(json::Writer& w, const BrowserOpResult& v);
// The in-memory object handed to the browser relay: the same members and
// omissions as the compact form, keys in ascending byte order.
json::Value to_value(const BrowserOpResult& v);

}  // namespace zark::commands

// ------------------------------------------------------ command catalogue

namespace zark::commands {

// A command payload, chosen by the envelope's type. The position of a variant
// is its index and the position of its answer in ResponsePayload (except
// "client.hello", answered at 30).
struct CommandPayload {
  using QuestionReply = questions::QuestionReply;
  using TaskEvidence = commands::TaskEvidence;
  using RecoveryManage = commands::RecoveryManage;
  using ClientHello = commands::ClientHello;
  using HealthCheck = commands::HealthCheck;
  using SessionOpen = commands::SessionOpen;
  using SessionClose = commands::SessionClose;
  using ThreadCreate = commands::ThreadCreate;
  using ThreadList = commands::ThreadList;
  using ThreadRead = commands::ThreadRead;
  using ThreadRename = commands::ThreadRename;
  using ThreadDelete = commands::ThreadDelete;
  using ThreadTruncate = commands::ThreadTruncate;
  using ThreadMerge = commands::ThreadMerge;
  using ThreadSearch = commands::ThreadSearch;
  using TurnCreate = commands::TurnCreate;
  using TurnInterrupt = commands::TurnInterrupt;
  using TurnSteer = commands::TurnSteer;
  using TurnResume = commands::TurnResume;
  using SubagentStart = commands::SubagentStart;
  using SubagentObserve = commands::SubagentObserve;
  using SubagentStop = commands::SubagentStop;
  using ChildInteractionRespond = commands::ChildInteractionRespond;
  using ApprovalResolve = commands::ApprovalResolve;
  using ApprovalRevoke = commands::ApprovalRevoke;
  using ContextRevoke = commands::ContextRevoke;
  using OutputCapture = commands::OutputCapture;
  using OutputList = commands::OutputList;
  using OutputRead = commands::OutputRead;
  using OutputAck = commands::OutputAck;
  using BrowserOpResult = commands::BrowserOpResult;

  std::variant<QuestionReply, TaskEvidence, RecoveryManage, ClientHello, HealthCheck, SessionOpen, SessionClose,
               ThreadCreate, ThreadList, ThreadRead, ThreadRename, ThreadDelete, ThreadTruncate, ThreadMerge,
               ThreadSearch, TurnCreate, TurnInterrupt, TurnSteer, TurnResume, SubagentStart, SubagentObserve,
               SubagentStop, ChildInteractionRespond, ApprovalResolve, ApprovalRevoke, ContextRevoke, OutputCapture,
               OutputList, OutputRead, OutputAck, BrowserOpResult>
      value;

  // Reads the payload text of a command of this type. Refuses "host.hello"
  // (INVALID_DIRECTION), a type outside the catalogue (UNKNOWN_COMMAND) and a
  // payload that does not read as the type's record (INVALID_ENVELOPE).
  static boost::system::result<CommandPayload, ZarkError> from_type(std::string_view type, std::string_view text);

  // The command type written into the envelope.
  std::string_view type_name() const;
  // Writes the held record as the payload object.
  void serialize(json::Writer& w) const;

  bool operator==(const CommandPayload&) const = default;
};

inline void write_value(json::Writer& w, const CommandPayload& v) { v.serialize(w); }

// INVALID_ENVELOPE with "payload validation failed: " and the description.
ZarkError payload_validation_failed(std::string_view description);

// An empty, blank or "null" payload text (after trimming Unicode white space).
bool is_empty_payload(std::string_view text);

// Reads a payload text as one command record, always into a fresh value.
template <class T>
boost::system::result<T, ZarkError> parse(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r) return payload_validation_failed(r.error().description);
  return std::move(*r);
}

// The same, except that an empty payload gives the record's empty-payload value.
template <class T>
boost::system::result<T, ZarkError> parse_or_empty(std::string_view text) {
  if (is_empty_payload(text)) return T::empty_payload();
  return parse<T>(text);
}

}  // namespace zark::commands
