/*
 * Serializes command responses to JSON. Record writers cover thread reads (task runs, steps,
 * activities, event replay), thread summaries, search hits and turn creation. ResponsePayload
 * holds a variant of response kinds. type_name looks up the wire name for the active alternative
 * in a table indexed by variant position. serialize visits the variant with ResponseWriter to emit
 * the body. Several alternatives reuse a shared record writer through a base-class cast, and some
 * share small object shapes such as {"accepted": …} or {"sessionId": …}.
 */
#include "zark/responses.hpp"

#include <array>

namespace zark::commands {

// ----------------------------------------------------------- thread.read

void write_value(json::Writer& w, const ThreadTaskStep& v) {
  w.begin_object();
  w.field("state", v.state);
  w.field("at", v.at);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadTaskActivity& v) {
  w.begin_object();
  w.field("sequence", v.sequence);
  w.field("at", v.at);
  w.field("activityId", v.activity_id);
  w.field("kind", v.kind);
  w.field("state", v.state);
  w.end_object();
}

// steps is always written, while activities is omitted when empty.
void write_value(json::Writer& w, const ThreadTaskRun& v) {
  w.begin_object();
  w.field("failureCode", v.failure_code);
  w.field("turnId", v.turn_id);
  w.field("state", v.state);
  w.field("planOnly", v.plan_only);
  w.field("steps", v.steps);
  if (!v.activities.empty()) w.field("activities", v.activities);
  w.field("activityNext", v.activity_next);
  w.end_object();
}

// The payload is the only member passed to w.raw instead of field, under a key written separately.
void write_value(json::Writer& w, const EventReplayEntry& v) {
  w.begin_object();
  w.field("messageId", v.message_id);
  w.field("type", v.type);
  w.field("timestamp", v.timestamp);
  w.field("sequence", v.sequence);
  w.key("payload");
  w.raw(v.payload_json);
  w.end_object();
}

void write_value(json::Writer& w, const EventReplay& v) {
  w.begin_object();
  w.field("events", v.events);
  w.field("nextSequence", v.next_sequence);
  w.field("highWaterSequence", v.high_water_sequence);
  w.field("hasMore", v.has_more);
  w.end_object();
}

// Only recoveryRequired (written only when true) and the taskRuns, taskActivities, approvalRules
// and pendingApprovals lists (written only when non-empty) can be absent. Every other key is
// always written.
void write_value(json::Writer& w, const ThreadReadResponse& v) {
  w.begin_object();
  w.field("pendingUserQuestion", v.pending_user_question);
  w.field("threadId", v.thread_id);
  if (v.recovery_required) w.field("recoveryRequired", true);
  w.field("title", v.title);
  w.field("messages", v.messages);
  w.field("taskRun", v.task_run);
  w.field("publishedOutputs", v.published_outputs);
  if (!v.task_runs.empty()) w.field("taskRuns", v.task_runs);
  w.field("taskHistoryNext", v.task_history_next);
  w.field("taskActivityTurnId", v.task_activity_turn_id);
  if (!v.task_activities.empty()) w.field("taskActivities", v.task_activities);
  w.field("taskActivityNext", v.task_activity_next);
  if (!v.approval_rules.empty()) w.field("approvalRules", v.approval_rules);
  if (!v.pending_approvals.empty()) w.field("pendingApprovals", v.pending_approvals);
  w.field("eventReplay", v.event_replay);
  w.end_object();
}

std::optional<std::string> to_json_bytes(const ThreadReadResponse& v) {
  // The second argument grows with the message count: 10 messages give 256 + 10 × 128 = 1536. The
  // result is whatever json::to_text returns.
  return json::to_text(v, 256 + v.messages.size() * 128);
}

// ------------------------------------------------- lists, search, turns

void write_value(json::Writer& w, const ThreadSummary& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("createdAt", v.created_at);
  w.field("updatedAt", v.updated_at);
  w.field("title", v.title);
  w.end_object();
}

// threadId and title are always written. messageId and snippet appear only when non-empty.
void write_value(json::Writer& w, const ThreadSearchHit& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("title", v.title);
  if (!v.message_id.empty()) w.field("messageId", v.message_id);
  if (!v.snippet.empty()) w.field("snippet", v.snippet);
  w.end_object();
}

void write_value(json::Writer& w, const TurnCreateResponse& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("memoryContextReset", v.memory_context_reset);
  w.end_object();
}

// ------------------------------------------------------ response payloads

namespace {

using R = ResponsePayload;

// Indexed by variant position.
constexpr std::array<std::string_view, std::variant_size_v<decltype(R::value)>> kResponseTypes = {
    "task.question.reply",
    "task.evidence",
    "recovery.manage",
    "error",
    "health.check",
    "session.open",
    "session.close",
    "thread.create",
    "thread.list",
    "thread.read",
    "thread.rename",
    "thread.delete",
    "thread.truncate",
    "thread.merge",
    "thread.search",
    "turn.create",
    "turn.interrupt",
    "turn.steer",
    "turn.resume",
    "subagent.start",
    "subagent.observe",
    "subagent.stop",
    "child.interaction.respond",
    "approval.resolve",
    "approval.revoke",
    "context.revoke",
    "output.capture",
    "output.list",
    "output.read",
    "output.ack",
    "client.hello",
    "browser.op.result",
};

// A std::visit visitor bound to one writer. std::visit needs a callable overload for every
// alternative of R::value, so adding an alternative without an operator() here fails to compile.
struct ResponseWriter {
  json::Writer& w;

  // Variants that are a record of their own write it with its writer.
  void operator()(const R::QuestionReply& v) const { write_value(w, static_cast<const questions::QuestionStatus&>(v)); }
  void operator()(const R::Error& v) const { write_value(w, static_cast<const ZarkError&>(v)); }
  void operator()(const R::ThreadRead& v) const { write_value(w, static_cast<const ThreadReadResponse&>(v)); }
  void operator()(const R::TurnCreate& v) const { write_value(w, static_cast<const TurnCreateResponse&>(v)); }
  // TurnSteer shares TurnCreate's record, so both produce the same threadId, turnId and
  // memoryContextReset object.
  void operator()(const R::TurnSteer& v) const { write_value(w, static_cast<const TurnCreateResponse&>(v)); }
  void operator()(const R::OutputCapture& v) const { write_value(w, static_cast<const OutputReceipt&>(v)); }
  // RecoveryManage carries no record of its own here; its inner value is written through
  // json::write_value.
  void operator()(const R::RecoveryManage& v) const { json::write_value(w, v.value); }

  void operator()(const R::TaskEvidence& v) const {
    w.begin_object();
    w.field("threadId", v.thread_id);
    w.field("turnId", v.turn_id);
    w.field("completed", v.completed);
    w.field("messages", v.messages);
    w.end_object();
  }
  void operator()(const R::HealthCheck& v) const {
    w.begin_object();
    w.field("ok", v.ok);
    w.field("handshakeComplete", v.handshake_complete);
    w.end_object();
  }
  // SessionOpen and ClientHello both produce {"sessionId": …} through the shared helper below.
  void operator()(const R::SessionOpen& v) const { session_id(v.session_id); }
  void operator()(const R::SessionClose& v) const {
    w.begin_object();
    w.field("closed", v.closed);
    w.end_object();
  }
  void operator()(const R::ThreadCreate& v) const {
    w.begin_object();
    w.field("threadId", v.thread_id);
    w.end_object();
  }
  void operator()(const R::ThreadList& v) const {
    w.begin_object();
    w.field("threads", v.threads);
    w.end_object();
  }
  void operator()(const R::ThreadRename& v) const {
    w.begin_object();
    w.field("threadId", v.thread_id);
    w.field("title", v.title);
    w.end_object();
  }
  void operator()(const R::ThreadDelete& v) const {
    w.begin_object();
    w.field("threadId", v.thread_id);
    w.field("deleted", v.deleted);
    w.end_object();
  }
  void operator()(const R::ThreadTruncate& v) const {
    w.begin_object();
    w.field("threadId", v.thread_id);
    w.field("fromMessageId", v.from_message_id);
    w.field("truncated", v.truncated);
    w.end_object();
  }
  void operator()(const R::ThreadMerge& v) const {
    w.begin_object();
    w.field("threadId", v.thread_id);
    w.field("created", v.created);
    w.field("imported", v.imported);
    w.end_object();
  }
  void operator()(const R::ThreadSearch& v) const {
    w.begin_object();
    w.field("query", v.query);
    w.field("hits", v.hits);
    w.end_object();
  }
  // TurnInterrupt, SubagentStop, ChildInteractionRespond and BrowserOpResult all produce the same
  // {"accepted": bool} object.
  void operator()(const R::TurnInterrupt& v) const { accepted(v.accepted); }
  void operator()(const R::TurnResume& v) const {
    w.begin_object();
    w.field("restored", v.restored);
    w.field("replayed", v.replayed);
    w.field("discarded", v.discarded);
    w.field("threadId", v.thread_id);
    w.field("turnId", v.turn_id);
    w.field("outcome", v.outcome);
    // messages is omitted when empty, while the other turn-resume fields are always written.
    if (!v.messages.empty()) w.field("messages", v.messages);
    w.end_object();
  }
  void operator()(const R::SubagentStart& v) const {
    w.begin_object();
    w.field("child", v.child);
    w.end_object();
  }
  void operator()(const R::SubagentObserve& v) const {
    w.begin_object();
    w.field("child", v.child);
    // transcript is omitted when empty, but nextSequence and hasMore are always present.
    if (!v.transcript.empty()) w.field("transcript", v.transcript);
    w.field("nextSequence", v.next_sequence);
    w.field("hasMore", v.has_more);
    w.end_object();
  }
  void operator()(const R::SubagentStop& v) const { accepted(v.accepted); }
  void operator()(const R::ChildInteractionRespond& v) const { accepted(v.accepted); }
  void operator()(const R::ApprovalResolve& v) const {
    w.begin_object();
    w.field("approvalId", v.approval_id);
    w.field("decision", v.decision);
    w.field("rule", v.rule);
    w.end_object();
  }
  void operator()(const R::ApprovalRevoke& v) const {
    w.begin_object();
    w.field("ruleId", v.rule_id);
    w.field("revoked", v.revoked);
    w.end_object();
  }
  void operator()(const R::ContextRevoke& v) const {
    w.begin_object();
    w.field("revoked", v.revoked);
    w.end_object();
  }
  void operator()(const R::OutputList& v) const {
    w.begin_object();
    w.field("outputs", v.outputs);
    w.field("chunkBytes", v.chunk_bytes);
    w.end_object();
  }
  void operator()(const R::OutputRead& v) const {
    w.begin_object();
    w.field("outputId", v.output_id);
    w.field("chunkIndex", v.chunk_index);
    w.field("hex", v.hex);
    w.end_object();
  }
  void operator()(const R::OutputAck& v) const {
    w.begin_object();
    w.field("outputId", v.output_id);
    w.field("acknowledged", v.acknowledged);
    w.end_object();
  }
  void operator()(const R::ClientHello& v) const { session_id(v.session_id); }
  void operator()(const R::BrowserOpResult& v) const { accepted(v.accepted); }

 private:
  void accepted(bool a) const {
    w.begin_object();
    w.field("accepted", a);
    w.end_object();
  }
  void session_id(const std::string& id) const {
    w.begin_object();
    w.field("sessionId", id);
    w.end_object();
  }
};

}  // namespace

// kResponseTypes is indexed by value.index(), so entry i must name alternative i of R::value.
// Reordering either one without the other mislabels every response after the change.
std::string_view ResponsePayload::type_name() const { return kResponseTypes[value.index()]; }

// Writes only the response body. The wire name comes separately from type_name, so a caller that
// needs both calls both.
void ResponsePayload::serialize(json::Writer& w) const { std::visit(ResponseWriter{w}, value); }

}  // namespace zark::commands
