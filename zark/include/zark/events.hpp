// Event payload records: the approval vocabulary with its two events, the
// session and runtime status events, and the turn, message and activity
// events. Their compact JSON is also what the journal stores, and the
// compact JSON of a StructuredAction is hashed, so member order and escaping
// are fixed. Further down: subagent lifecycles, child interactions and the
// browser operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zark/json.hpp"
#include "zark/output_receipt.hpp"
#include "zark/questions.hpp"

namespace zark::commands {
// Defined with its wire names in zark/commands.hpp.
enum class ApprovalDecision : std::uint8_t;
}  // namespace zark::commands

namespace zark::events {

// ------------------------------------------------------------ approvals

// What an approval is about. On the wire an object tagged by `kind`, which
// may stand anywhere among the members.
struct StructuredAction {
  struct Command {
    std::vector<std::string> argv;
    std::string cwd_alias;
    bool operator==(const Command&) const = default;
  };
  struct FileWrite {
    std::string path_alias;
    std::optional<std::string> unified_diff;
    std::optional<std::string> diff_digest;
    std::optional<std::string> recovery_id;
    std::optional<std::string> change_kind;
    bool operator==(const FileWrite&) const = default;
  };
  struct Network {
    std::string destination_alias;
    bool operator==(const Network&) const = default;
  };
  struct Other {
    std::string category;  // free text, not an ApprovalCategory
    std::string summary;
    bool operator==(const Other&) const = default;
  };

  std::variant<Command, FileWrite, Network, Other> value;

  bool operator==(const StructuredAction&) const = default;
};

enum class ApprovalCategory : std::uint8_t {
  Command,
  FileWrite,
  FileDelete,
  Network,
  BrowserSubmit,
  ConnectorWrite,
  Publish,
  SecretUse,
};

// From least to most severe.
enum class Risk : std::uint8_t { Low, Medium, High, Critical };

struct ApprovalRequested {
  bool preview_complete = false;
  std::string approval_id;
  ApprovalCategory category = ApprovalCategory::Command;
  Risk risk = Risk::Low;
  std::string human_summary;
  StructuredAction structured_action;
  std::string action_hash;
  std::string expires_at;
  std::vector<commands::ApprovalDecision> allowed_decisions;

  bool operator==(const ApprovalRequested&) const = default;
};

struct ApprovalResolved {
  std::string approval_id;
  std::optional<std::string> action_hash;
  commands::ApprovalDecision decision{};

  bool operator==(const ApprovalResolved&) const = default;
};

json::Status read_value(const json::Node& n, StructuredAction& out);
void write_value(json::Writer& w, const StructuredAction& v);
json::Status read_value(const json::Node& n, ApprovalRequested& out);
void write_value(json::Writer& w, const ApprovalRequested& v);
json::Status read_value(const json::Node& n, ApprovalResolved& out);
void write_value(json::Writer& w, const ApprovalResolved& v);

// The compact array [actionHash, action, commitment] whose SHA-256 binds a
// file-write approval to exactly the files the guard prepared. None when a
// text is not valid UTF-8 (its bytes could not be written faithfully).
std::optional<std::string> action_binding_input(std::string_view action_hash, const StructuredAction& action,
                                                std::string_view commitment);
// Lowercase hexadecimal SHA-256 of action_binding_input.
std::optional<std::string> action_binding_hash(std::string_view action_hash, const StructuredAction& action,
                                               std::string_view commitment);

// ------------------------------------------------- session and runtime status

struct HostHello {
  std::string selected_version;
  std::string host_version;
  std::string runtime_version;
  std::vector<std::string> capabilities;
  std::string effective_network_profile;
  std::string policy_digest;
  std::string nonce_proof;

  bool operator==(const HostHello&) const = default;
};

struct SessionReady {
  std::string policy_digest;
  std::vector<std::string> capabilities;
  std::string network_profile;

  bool operator==(const SessionReady&) const = default;
};

enum class RuntimeState : std::uint8_t { Starting, Ready, Degraded, Stopped };

struct RuntimeStatus {
  RuntimeState status = RuntimeState::Starting;
  std::optional<std::string> detail;
  std::optional<std::string> model_kind;
  std::optional<std::string> model_id;

  bool operator==(const RuntimeStatus&) const = default;
};

json::Status read_value(const json::Node& n, HostHello& out);
void write_value(json::Writer& w, const HostHello& v);
json::Status read_value(const json::Node& n, SessionReady& out);
void write_value(json::Writer& w, const SessionReady& v);
json::Status read_value(const json::Node& n, RuntimeStatus& out);
void write_value(json::Writer& w, const RuntimeStatus& v);

// ------------------------------------------------ turns, messages, activity

struct ThreadCreated {
  std::string thread_id;
  bool operator==(const ThreadCreated&) const = default;
};

struct TurnStarted {
  std::string thread_id;
  std::string turn_id;
  bool operator==(const TurnStarted&) const = default;
};

struct MessageDelta {
  std::string text;
  bool operator==(const MessageDelta&) const = default;
};

struct MessageCompleted {
  std::string text;
  bool operator==(const MessageCompleted&) const = default;
};

struct TaskActivity {
  std::string activity_id;
  std::string kind;
  std::string state;
  bool operator==(const TaskActivity&) const = default;
};

struct CompletedFileChange {
  std::string display_name;
  std::string change_kind;
  std::string diff;
  std::optional<std::string> content_text;
  std::optional<std::string> content_sha256;
  std::optional<std::string> output_path;
  bool operator==(const CompletedFileChange&) const = default;
};

struct TurnCompleted {
  std::string thread_id;
  std::string turn_id;
  std::string outcome;
  std::vector<CompletedFileChange> file_changes;  // left out of the JSON when empty
  // The turn's output manifest: none and an empty list are written apart.
  std::optional<std::vector<commands::OutputReceipt>> published_outputs;
  bool operator==(const TurnCompleted&) const = default;
};

struct TurnFailed {
  std::string thread_id;
  std::string turn_id;
  std::string code;
  std::string safe_message;
  bool operator==(const TurnFailed&) const = default;
};

json::Status read_value(const json::Node& n, ThreadCreated& out);
void write_value(json::Writer& w, const ThreadCreated& v);
json::Status read_value(const json::Node& n, TurnStarted& out);
void write_value(json::Writer& w, const TurnStarted& v);
json::Status read_value(const json::Node& n, MessageDelta& out);
void write_value(json::Writer& w, const MessageDelta& v);
json::Status read_value(const json::Node& n, MessageCompleted& out);
void write_value(json::Writer& w, const MessageCompleted& v);
json::Status read_value(const json::Node& n, TaskActivity& out);
void write_value(json::Writer& w, const TaskActivity& v);
json::Status read_value(const json::Node& n, CompletedFileChange& out);
void write_value(json::Writer& w, const CompletedFileChange& v);
json::Status read_value(const json::Node& n, TurnCompleted& out);
void write_value(json::Writer& w, const TurnCompleted& v);
json::Status read_value(const json::Node& n, TurnFailed& out);
void write_value(json::Writer& w, const TurnFailed& v);

}  // namespace zark::events

template <>
struct zark::json::EnumNames<zark::events::ApprovalCategory> {
  using E = zark::events::ApprovalCategory;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Command, "command"},
      {E::FileWrite, "file_write"},
      {E::FileDelete, "file_delete"},
      {E::Network, "network"},
      {E::BrowserSubmit, "browser_submit"},
      {E::ConnectorWrite, "connector_write"},
      {E::Publish, "publish"},
      {E::SecretUse, "secret_use"},
  };
};

template <>
struct zark::json::EnumNames<zark::events::Risk> {
  using E = zark::events::Risk;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Low, "low"},
      {E::Medium, "medium"},
      {E::High, "high"},
      {E::Critical, "critical"},
  };
};

template <>
struct zark::json::EnumNames<zark::events::RuntimeState> {
  using E = zark::events::RuntimeState;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Starting, "starting"},
      {E::Ready, "ready"},
      {E::Degraded, "degraded"},
      {E::Stopped, "stopped"},
  };
};

// ============================================ subagents, child interactions, browser ops

namespace zark::events {

enum class SubagentStatus : std::uint8_t { Queued, Running, Completed, Failed, Cancelled, Interrupted };

// Why a child ended without completing; an interrupted child has a status but
// no error code.
enum class SubagentErrorCode : std::uint8_t { Failed, Cancelled };

enum class ChildInteractionKind : std::uint8_t { Question, Approval };

}  // namespace zark::events

template <>
struct zark::json::EnumNames<zark::events::SubagentStatus> {
  using E = zark::events::SubagentStatus;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Queued, "queued"},       {E::Running, "running"},     {E::Completed, "completed"},
      {E::Failed, "failed"},       {E::Cancelled, "cancelled"}, {E::Interrupted, "interrupted"},
  };
};

template <>
struct zark::json::EnumNames<zark::events::SubagentErrorCode> {
  using E = zark::events::SubagentErrorCode;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Failed, "failed"},
      {E::Cancelled, "cancelled"},
  };
};

template <>
struct zark::json::EnumNames<zark::events::ChildInteractionKind> {
  using E = zark::events::ChildInteractionKind;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Question, "question"},
      {E::Approval, "approval"},
  };
};

namespace zark::events {

// Payload of "subagent.started", "subagent.updated" and "subagent.finished",
// the `child` of the subagent responses, and the form in which the session
// journals a child. Unknown keys are refused. Times are whole Unix seconds.
//
// Two forms with the same rules: compact text (`json::to_text`,
// `json::read_text`) and the in-memory value (`to_value` below, read back
// with `json::from_value<SubagentLifecycle>`), whose keys come out sorted.
struct SubagentLifecycle {
  std::string child_id;
  std::string agent_name;
  SubagentStatus status = SubagentStatus::Queued;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> progress;
  std::optional<std::string> final_text;
  std::optional<SubagentErrorCode> error_code;
  bool operator==(const SubagentLifecycle&) const = default;
};

json::Status read_value(const json::Node& n, SubagentLifecycle& out);
void write_value(json::Writer& w, const SubagentLifecycle& v);
json::Value to_value(const SubagentLifecycle& v);

// Payload of "browser.op": one operation for the desktop's browser. Values
// are not checked here; the relay has normalised them. Unknown keys are
// skipped. A copy shares nothing with its source.
struct BrowserOp {
  std::string op;
  std::optional<std::string> ref;
  std::optional<std::string> url;
  std::optional<std::string> text;
  std::optional<std::int64_t> delta_y;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> file_id;
  bool operator==(const BrowserOp&) const = default;
};

json::Status read_value(const json::Node& n, BrowserOp& out);
void write_value(json::Writer& w, const BrowserOp& v);

// What a child runtime asks of the client: a question set or an approval. On
// the wire just the held record's object, with no tag; a reader tries the
// question first, so an object that is both reads as a question.
struct ChildInteractionRequest {
  using Question = questions::QuestionRequested;
  using Approval = ApprovalRequested;
  std::variant<Question, Approval> value;
  bool operator==(const ChildInteractionRequest&) const = default;
};

json::Status read_value(const json::Node& n, ChildInteractionRequest& out);
void write_value(json::Writer& w, const ChildInteractionRequest& v);

// Payload of "child.interaction.requested". The ids, hashes and lists repeat
// what the held request says, so that a client can answer without opening it.
// Unknown keys are refused; nothing relates `kind` to `request`. A copy shares
// nothing with its source.
struct ChildInteractionRequested {
  std::string child_id;
  std::string child_session_id;
  std::string child_thread_id;
  std::string child_turn_id;
  ChildInteractionKind kind = ChildInteractionKind::Question;
  ChildInteractionRequest request;
  std::optional<std::string> request_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> request_hash;
  std::optional<std::string> action_hash;
  std::vector<questions::UserQuestion> questions;  // left out when empty
  std::optional<std::string> text;
  std::optional<std::string> expires_at;
  std::vector<commands::ApprovalDecision> allowed_decisions;  // left out when empty
  bool operator==(const ChildInteractionRequested&) const = default;
};

// Payload of "child.interaction.resolved": the answer the child runtime
// applied. Same keys as the "child.interaction.respond" command, but no text
// rules. Unknown keys are refused; the maps are left out when empty.
struct ChildInteractionResolved {
  std::string child_id;
  std::string child_session_id;
  std::string child_thread_id;
  std::string child_turn_id;
  ChildInteractionKind kind = ChildInteractionKind::Question;
  std::optional<std::string> request_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> request_hash;
  std::optional<std::string> action_hash;
  std::map<std::string, std::vector<std::string>> selected_options;
  std::map<std::string, std::string> custom_text;
  std::optional<commands::ApprovalDecision> decision;
  bool operator==(const ChildInteractionResolved&) const = default;
};

json::Status read_value(const json::Node& n, ChildInteractionRequested& out);
void write_value(json::Writer& w, const ChildInteractionRequested& v);
json::Status read_value(const json::Node& n, ChildInteractionResolved& out);
void write_value(json::Writer& w, const ChildInteractionResolved& v);

}  // namespace zark::events

// ======================================== end of subagents, child interactions, browser ops

// ========================================================= event catalogue

namespace zark::events {

// An event payload, chosen by the envelope's type; the position of a variant
// is its index. Three variants share QuestionStatus and three share
// SubagentLifecycle: each derives its own type from the record, so the
// variant, not the record, tells which event it is. `Unsupported` stands for
// a type outside the catalogue and for a payload that did not read; it keeps
// only the type.
struct EventPayload {
  using QuestionRequested = questions::QuestionRequested;
  struct QuestionSubmitted : questions::QuestionStatus {};
  struct QuestionAnswered : questions::QuestionStatus {};
  struct QuestionClosed : questions::QuestionStatus {};
  using HostHello = events::HostHello;
  using SessionReady = events::SessionReady;
  using RuntimeStatus = events::RuntimeStatus;
  using ThreadCreated = events::ThreadCreated;
  using TurnStarted = events::TurnStarted;
  using MessageDelta = events::MessageDelta;
  using MessageCompleted = events::MessageCompleted;
  struct SubagentStarted : SubagentLifecycle {};
  struct SubagentUpdated : SubagentLifecycle {};
  struct SubagentFinished : SubagentLifecycle {};
  using TaskActivity = events::TaskActivity;
  using ApprovalRequested = events::ApprovalRequested;
  using ApprovalResolved = events::ApprovalResolved;
  using ChildInteractionRequested = events::ChildInteractionRequested;
  using ChildInteractionResolved = events::ChildInteractionResolved;
  using TurnCompleted = events::TurnCompleted;
  using TurnFailed = events::TurnFailed;
  using BrowserOp = events::BrowserOp;
  // Written as {"type_name": type}.
  struct Unsupported {
    std::string type;
    bool operator==(const Unsupported&) const = default;
  };

  std::variant<QuestionRequested, QuestionSubmitted, QuestionAnswered, QuestionClosed, HostHello, SessionReady,
               RuntimeStatus, ThreadCreated, TurnStarted, MessageDelta, MessageCompleted, SubagentStarted,
               SubagentUpdated, SubagentFinished, TaskActivity, ApprovalRequested, ApprovalResolved,
               ChildInteractionRequested, ChildInteractionResolved, TurnCompleted, TurnFailed, BrowserOp, Unsupported>
      value;

  // Never fails: an unknown type or a payload that does not read as the
  // type's record gives Unsupported with the type as given.
  static EventPayload from_type(std::string_view type, std::string_view text);

  // The catalogue name, or the type an Unsupported carries.
  std::string_view type_name() const;
  // Writes the payload object, without the type.
  void serialize(json::Writer& w) const;

  bool operator==(const EventPayload&) const = default;
};

inline void write_value(json::Writer& w, const EventPayload& v) { v.serialize(w); }

// Reads the payload text as variant V into a fresh record; any failure gives
// Unsupported with the type.
template <class V>
EventPayload parse_or_unsupported(std::string_view type, std::string_view text) {
  auto r = json::read_text<V>(text);
  if (!r) return EventPayload{EventPayload::Unsupported{std::string(type)}};
  return EventPayload{std::move(*r)};
}

}  // namespace zark::events
