// Response payloads: the records that carry a thread's history, lists and
// search results back to the client, and `ResponsePayload`, the union of
// every response the host writes. Everything here is written only; a client
// reads a response's payload from its raw text itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One member holds any JSON value, so the value type must be complete here.
#include <nlohmann/json.hpp>

#include "zark/commands.hpp"
#include "zark/error.hpp"
#include "zark/events.hpp"
#include "zark/json.hpp"
#include "zark/output_receipt.hpp"
#include "zark/questions.hpp"

namespace zark::commands {

// ----------------------------------------------------------- thread.read

struct ThreadTaskStep {
  std::string state;
  std::string at;
  bool operator==(const ThreadTaskStep&) const = default;
};

struct ThreadTaskActivity {
  std::uint64_t sequence = 0;  // journal sequence of the activity's event
  std::string at;
  std::string activity_id;
  std::string kind;
  std::string state;
  bool operator==(const ThreadTaskActivity&) const = default;
};

// One turn seen as a task run. `steps` is always written; `activities` is
// left out when empty.
struct ThreadTaskRun {
  std::optional<std::string> failure_code;
  std::string turn_id;
  std::string state;
  bool plan_only = false;
  std::vector<ThreadTaskStep> steps;
  std::vector<ThreadTaskActivity> activities;
  std::optional<std::uint64_t> activity_next;
  bool operator==(const ThreadTaskRun&) const = default;
};

// One journalled event as replayed. `payload_json` is the event's payload as
// JSON text (one value, checked by whoever fills it), written byte for byte:
// a client that compares or hashes it finds what it was sent.
struct EventReplayEntry {
  std::string message_id;
  std::string type;
  std::string timestamp;
  std::uint64_t sequence = 0;
  std::string payload_json;
  bool operator==(const EventReplayEntry&) const = default;
};

struct EventReplay {
  std::vector<EventReplayEntry> events;  // always written, in sequence order
  std::uint64_t next_sequence = 0;
  std::uint64_t high_water_sequence = 0;
  bool has_more = false;
  bool operator==(const EventReplay&) const = default;
};

// Payload of the "thread.read" response. Absent content is left out by four
// rules: `recovery_required` when false; the optional members when none; the
// plain lists other than `messages` when empty. `thread_id` and `messages`
// are always written, and `published_outputs` tells none (left out) from
// empty ([]).
struct ThreadReadResponse {
  std::optional<questions::QuestionRequested> pending_user_question;
  std::string thread_id;
  bool recovery_required = false;
  std::optional<std::string> title;
  std::vector<ThreadMessage> messages;
  std::optional<ThreadTaskRun> task_run;
  std::optional<std::vector<OutputReceipt>> published_outputs;
  std::vector<ThreadTaskRun> task_runs;
  std::optional<std::string> task_history_next;
  std::optional<std::string> task_activity_turn_id;
  std::vector<ThreadTaskActivity> task_activities;
  std::optional<std::uint64_t> task_activity_next;
  std::vector<ApprovalRule> approval_rules;
  std::vector<events::ApprovalRequested> pending_approvals;
  std::optional<EventReplay> event_replay;
  bool operator==(const ThreadReadResponse&) const = default;
};

// ------------------------------------------------- lists, search, turns

struct ThreadSummary {
  std::string thread_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> title;
  bool operator==(const ThreadSummary&) const = default;
};

// `message_id` and `snippet` are left out when empty; an empty `title` that
// is present is written.
struct ThreadSearchHit {
  std::string thread_id;
  std::optional<std::string> title;
  std::string message_id;
  std::string snippet;
  bool operator==(const ThreadSearchHit&) const = default;
};

// Payload of the "turn.create" and "turn.steer" responses; a present false
// `memory_context_reset` is written.
struct TurnCreateResponse {
  std::string thread_id;
  std::string turn_id;
  std::optional<bool> memory_context_reset;
  bool operator==(const TurnCreateResponse&) const = default;
};

void write_value(json::Writer& w, const ThreadTaskStep& v);
void write_value(json::Writer& w, const ThreadTaskActivity& v);
void write_value(json::Writer& w, const ThreadTaskRun& v);
void write_value(json::Writer& w, const EventReplayEntry& v);
void write_value(json::Writer& w, const EventReplay& v);
void write_value(json::Writer& w, const ThreadReadResponse& v);
void write_value(json::Writer& w, const ThreadSummary& v);
void write_value(json::Writer& w, const ThreadSearchHit& v);
void write_value(json::Writer& w, const TurnCreateResponse& v);

// The compact bytes of a thread.read payload, exactly as inside the response,
// for measuring it before it is sent; none when a text is not valid UTF-8.
std::optional<std::string> to_json_bytes(const ThreadReadResponse& v);

// ------------------------------------------------------ response payloads

// The payload of every response, one variant per command plus "error". The
// position of a variant is its index; each is written under the type name of
// that position (`type_name`), which is the answered command's name except
// for `Error`. Variants that carry a record of their own derive from it.
struct ResponsePayload {
  struct QuestionReply : questions::QuestionStatus {};
  struct TaskEvidence {
    std::string thread_id;
    std::string turn_id;
    bool completed = false;
    std::vector<ThreadMessage> messages;
    bool operator==(const TaskEvidence&) const = default;
  };
  // Built by the recovery operations; an object's keys come out sorted.
  struct RecoveryManage {
    json::Value value;
    bool operator==(const RecoveryManage&) const = default;
  };
  struct Error : ZarkError {};
  struct HealthCheck {
    bool ok = false;
    bool handshake_complete = false;
    bool operator==(const HealthCheck&) const = default;
  };
  struct SessionOpen {
    std::string session_id;
    bool operator==(const SessionOpen&) const = default;
  };
  struct SessionClose {
    bool closed = false;
    bool operator==(const SessionClose&) const = default;
  };
  struct ThreadCreate {
    std::string thread_id;
    bool operator==(const ThreadCreate&) const = default;
  };
  struct ThreadList {
    std::vector<ThreadSummary> threads;
    bool operator==(const ThreadList&) const = default;
  };
  struct ThreadRead : ThreadReadResponse {};
  struct ThreadRename {
    std::string thread_id;
    std::string title;
    bool operator==(const ThreadRename&) const = default;
  };
  struct ThreadDelete {
    std::string thread_id;
    bool deleted = false;
    bool operator==(const ThreadDelete&) const = default;
  };
  struct ThreadTruncate {
    std::string thread_id;
    std::string from_message_id;
    bool truncated = false;
    bool operator==(const ThreadTruncate&) const = default;
  };
  struct ThreadMerge {
    std::string thread_id;
    bool created = false;
    std::uint32_t imported = 0;
    bool operator==(const ThreadMerge&) const = default;
  };
  struct ThreadSearch {
    std::string query;
    std::vector<ThreadSearchHit> hits;
    bool operator==(const ThreadSearch&) const = default;
  };
  struct TurnCreate : TurnCreateResponse {};
  struct TurnInterrupt {
    bool accepted = false;
    bool operator==(const TurnInterrupt&) const = default;
  };
  struct TurnSteer : TurnCreateResponse {};
  // `thread_id`, `turn_id` left out when none, `messages` when empty.
  struct TurnResume {
    bool restored = false;
    bool replayed = false;
    bool discarded = false;
    std::optional<std::string> thread_id;
    std::optional<std::string> turn_id;
    std::string outcome;
    std::vector<ThreadMessage> messages;
    bool operator==(const TurnResume&) const = default;
  };
  struct SubagentStart {
    events::SubagentLifecycle child;
    bool operator==(const SubagentStart&) const = default;
  };
  // `transcript` left out when empty.
  struct SubagentObserve {
    events::SubagentLifecycle child;
    std::vector<SubagentTranscriptMessage> transcript;
    std::uint64_t next_sequence = 0;
    bool has_more = false;
    bool operator==(const SubagentObserve&) const = default;
  };
  struct SubagentStop {
    bool accepted = false;
    bool operator==(const SubagentStop&) const = default;
  };
  struct ChildInteractionRespond {
    bool accepted = false;
    bool operator==(const ChildInteractionRespond&) const = default;
  };
  // `rule` left out when none.
  struct ApprovalResolve {
    std::string approval_id;
    ApprovalDecision decision = ApprovalDecision::AllowOnce;
    std::optional<ApprovalRule> rule;
    bool operator==(const ApprovalResolve&) const = default;
  };
  struct ApprovalRevoke {
    std::string rule_id;
    bool revoked = false;
    bool operator==(const ApprovalRevoke&) const = default;
  };
  struct ContextRevoke {
    bool revoked = false;
    bool operator==(const ContextRevoke&) const = default;
  };
  struct OutputCapture : OutputReceipt {};
  struct OutputList {
    std::vector<OutputReceipt> outputs;
    std::uint64_t chunk_bytes = 0;
    bool operator==(const OutputList&) const = default;
  };
  struct OutputRead {
    std::string output_id;
    std::uint64_t chunk_index = 0;
    std::string hex;
    bool operator==(const OutputRead&) const = default;
  };
  struct OutputAck {
    std::string output_id;
    bool acknowledged = false;
    bool operator==(const OutputAck&) const = default;
  };
  struct ClientHello {
    std::string session_id;
    bool operator==(const ClientHello&) const = default;
  };
  struct BrowserOpResult {
    bool accepted = false;
    bool operator==(const BrowserOpResult&) const = default;
  };

  std::variant<QuestionReply, TaskEvidence, RecoveryManage, Error, HealthCheck, SessionOpen, SessionClose,
               ThreadCreate, ThreadList, ThreadRead, ThreadRename, ThreadDelete, ThreadTruncate, ThreadMerge,
               ThreadSearch, TurnCreate, TurnInterrupt, TurnSteer, TurnResume, SubagentStart, SubagentObserve,
               SubagentStop, ChildInteractionRespond, ApprovalResolve, ApprovalRevoke, ContextRevoke, OutputCapture,
               OutputList, OutputRead, OutputAck, ClientHello, BrowserOpResult>
      value;

  // The response type written into the envelope.
  std::string_view type_name() const;
  // Writes the payload object (or, for RecoveryManage, the held value).
  void serialize(json::Writer& w) const;

  bool operator==(const ResponsePayload&) const = default;
};

inline void write_value(json::Writer& w, const ResponsePayload& v) { v.serialize(w); }

}  // namespace zark::commands
