/*
 * Reads and writes the JSON bodies of event messages: approvals, session and runtime status, turns
 * and messages, and subagent, child-interaction and browser traffic. Each record has a read_value
 * built on json::Fields, which lists required, optional and defaulted members, and a write_value
 * that emits the same wire names through json::Writer. The approval, session and turn readers skip
 * unknown members, while the subagent and child-interaction readers reject them and go through
 * read_fresh, so a failed read leaves the target untouched. StructuredAction is a variant chosen
 * by its kind member, and action_binding_hash takes a SHA-256 over it serialized together with an
 * action hash and a commitment.
 */
#include "zark/events.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "zark/commands.hpp"
#include "zark/hex.hpp"

namespace zark::events {

// ------------------------------------------------------------ approvals

namespace {

// Wire tag of a StructuredAction; it lives in an anonymous namespace, so only this translation
// unit maps it to and from its names.
enum class ActionKind : std::uint8_t { Command, FileWrite, Network, Other };

}  // namespace
}  // namespace zark::events

template <>
struct zark::json::EnumNames<zark::events::ActionKind> {
  using E = zark::events::ActionKind;
  // Pairs each ActionKind with the wire name that json::read_value accepts for kind and that
  // ActionWriter writes by hand below; the two must stay in step.
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Command, "command"},
      {E::FileWrite, "file_write"},
      {E::Network, "network"},
      {E::Other, "other"},
  };
};

namespace zark::events {

json::Status read_value(const json::Node& n, StructuredAction& out) {
  if (!n.is_object()) return json::invalid_type(n, "an object");
  // The tag may stand anywhere, so find it before reading the variant.
  const json::Node* kind_node = nullptr;
  // Scans every member instead of stopping at the first match, so a second kind is rejected rather
  // than one of the two silently winning.
  for (const json::Member& m : n.members()) {
    if (m.key != "kind") continue;
    if (kind_node) return json::fail_at(m.value, "duplicate field `kind`");
    kind_node = &m.value;
  }
  if (!kind_node) return json::fail_at(n, "missing field `kind`");
  // Value-initialized only so it has a defined value; it is used only after the read below
  // succeeds.
  ActionKind kind{};
  if (auto s = json::read_value(*kind_node, kind); !s) return s;

  // `kind` itself and members of other variants are skipped as unknown.
  switch (kind) {
    // Command takes the snake_case names argv and cwd_alias only, with no camelCase spelling,
    // unlike the other variants.
    case ActionKind::Command: {
      StructuredAction::Command v;
      if (auto s = json::Fields(json::Unknown::Skip)
                       .required("argv", v.argv)
                       .required("cwd_alias", v.cwd_alias)
                       .read(n);
          !s)
        return s;
      // out is assigned only after the whole variant has parsed, so a failed read leaves out.value
      // as it was.
      out.value = std::move(v);
      return {};
    }
    case ActionKind::FileWrite: {
      StructuredAction::FileWrite v;
      // Each camelCase name is followed by an alias for its snake_case spelling, so either form of
      // a member is read into the same field.
      if (auto s = json::Fields(json::Unknown::Skip)
                       .required("pathAlias", v.path_alias)
                       .alias("path_alias")
                       .optional("unifiedDiff", v.unified_diff)
                       .alias("unified_diff")
                       .optional("diffDigest", v.diff_digest)
                       .alias("diff_digest")
                       .optional("recoveryId", v.recovery_id)
                       .alias("recovery_id")
                       .optional("changeKind", v.change_kind)
                       .alias("change_kind")
                       .read(n);
          !s)
        return s;
      out.value = std::move(v);
      return {};
    }
    case ActionKind::Network: {
      StructuredAction::Network v;
      if (auto s = json::Fields(json::Unknown::Skip)
                       .required("destinationAlias", v.destination_alias)
                       .alias("destination_alias")
                       .read(n);
          !s)
        return s;
      out.value = std::move(v);
      return {};
    }
    case ActionKind::Other: {
      StructuredAction::Other v;
      if (auto s = json::Fields(json::Unknown::Skip)
                       .required("category", v.category)
                       .required("summary", v.summary)
                       .read(n);
          !s)
        return s;
      out.value = std::move(v);
      return {};
    }
  }
  // Reached only if kind holds a value none of the four cases covers, because every case returns.
  return json::fail_at(*kind_node, "unknown variant");
}

namespace {

// Visitor that writes the kind tag and then the variant's members into an object already opened by
// write_value; it holds only a reference to the writer.
struct ActionWriter {
  json::Writer& w;
  // Writes cwd_alias in snake_case because that is the only name read_value accepts for Command.
  void operator()(const StructuredAction::Command& v) const {
    w.field("kind", "command");
    w.field("argv", v.argv);
    w.field("cwd_alias", v.cwd_alias);
  }
  // Writes only camelCase names; the snake_case aliases are accepted on read but never produced.
  void operator()(const StructuredAction::FileWrite& v) const {
    w.field("kind", "file_write");
    w.field("pathAlias", v.path_alias);
    w.field("unifiedDiff", v.unified_diff);
    w.field("diffDigest", v.diff_digest);
    w.field("recoveryId", v.recovery_id);
    w.field("changeKind", v.change_kind);
  }
  void operator()(const StructuredAction::Network& v) const {
    w.field("kind", "network");
    w.field("destinationAlias", v.destination_alias);
  }
  void operator()(const StructuredAction::Other& v) const {
    w.field("kind", "other");
    w.field("category", v.category);
    w.field("summary", v.summary);
  }
};

}  // namespace

// The kind member is always written first, though read_value finds it wherever it stands.
void write_value(json::Writer& w, const StructuredAction& v) {
  w.begin_object();
  std::visit(ActionWriter{w}, v.value);
  w.end_object();
}

// previewComplete is defaulted and may be absent; every other member must be present.
json::Status read_value(const json::Node& n, ApprovalRequested& out) {
  return json::Fields(json::Unknown::Skip)
      .defaulted("previewComplete", out.preview_complete)
      .required("approvalId", out.approval_id)
      .required("category", out.category)
      .required("risk", out.risk)
      .required("humanSummary", out.human_summary)
      .required("structuredAction", out.structured_action)
      .required("actionHash", out.action_hash)
      .required("expiresAt", out.expires_at)
      .required("allowedDecisions", out.allowed_decisions)
      .read(n);
}

void write_value(json::Writer& w, const ApprovalRequested& v) {
  w.begin_object();
  w.field("previewComplete", v.preview_complete);
  w.field("approvalId", v.approval_id);
  w.field("category", v.category);
  w.field("risk", v.risk);
  w.field("humanSummary", v.human_summary);
  w.field("structuredAction", v.structured_action);
  w.field("actionHash", v.action_hash);
  w.field("expiresAt", v.expires_at);
  w.field("allowedDecisions", v.allowed_decisions);
  w.end_object();
}

// Only actionHash may be absent; approvalId and decision are required.
json::Status read_value(const json::Node& n, ApprovalResolved& out) {
  return json::Fields(json::Unknown::Skip)
      .required("approvalId", out.approval_id)
      .optional("actionHash", out.action_hash)
      .required("decision", out.decision)
      .read(n);
}

void write_value(json::Writer& w, const ApprovalResolved& v) {
  w.begin_object();
  w.field("approvalId", v.approval_id);
  w.field("actionHash", v.action_hash);
  w.field("decision", v.decision);
  w.end_object();
}

// Builds the exact bytes to be hashed as a JSON array of the action hash, the action object and
// the commitment. The member order inside the action comes from ActionWriter, so changing that
// order, a wire name or the kind strings changes every binding hash computed from it.
std::optional<std::string> action_binding_input(std::string_view action_hash, const StructuredAction& action,
                                                std::string_view commitment) {
  std::string out;
  // Reserves room for both strings plus 256 bytes for the action and punctuation; a larger action
  // simply grows the string.
  out.reserve(action_hash.size() + commitment.size() + 256);
  json::Writer w(out);
  w.begin_array();
  w.string(action_hash);
  write_value(w, action);
  w.string(commitment);
  w.end_array();
  // Any writer failure yields nullopt instead of a partial input, so no hash is taken over
  // truncated JSON.
  if (!w.ok()) return std::nullopt;
  return out;
}

std::optional<std::string> action_binding_hash(std::string_view action_hash, const StructuredAction& action,
                                               std::string_view commitment) {
  // Hashes exactly the bytes action_binding_input produced; when they could not be built, the
  // nullopt passes straight through.
  auto input = action_binding_input(action_hash, action, commitment);
  if (!input) return std::nullopt;
  // The raw digest is crypto_hash_sha256_BYTES long and is returned only as hex text.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input->data()), input->size());
  return to_hex(digest);
}

// ------------------------------------------------- session and runtime status

json::Status read_value(const json::Node& n, HostHello& out) {
  // All seven members are required; nonceProof and policyDigest are only parsed here, not checked
  // against anything.
  return json::Fields(json::Unknown::Skip)
      .required("selectedVersion", out.selected_version)
      .required("hostVersion", out.host_version)
      .required("runtimeVersion", out.runtime_version)
      .required("capabilities", out.capabilities)
      .required("effectiveNetworkProfile", out.effective_network_profile)
      .required("policyDigest", out.policy_digest)
      .required("nonceProof", out.nonce_proof)
      .read(n);
}

void write_value(json::Writer& w, const HostHello& v) {
  w.begin_object();
  w.field("selectedVersion", v.selected_version);
  w.field("hostVersion", v.host_version);
  w.field("runtimeVersion", v.runtime_version);
  w.field("capabilities", v.capabilities);
  w.field("effectiveNetworkProfile", v.effective_network_profile);
  w.field("policyDigest", v.policy_digest);
  w.field("nonceProof", v.nonce_proof);
  w.end_object();
}

// Reads the profile as networkProfile, while HostHello carries it as effectiveNetworkProfile; the
// two wire names differ.
json::Status read_value(const json::Node& n, SessionReady& out) {
  return json::Fields(json::Unknown::Skip)
      .required("policyDigest", out.policy_digest)
      .required("capabilities", out.capabilities)
      .required("networkProfile", out.network_profile)
      .read(n);
}

void write_value(json::Writer& w, const SessionReady& v) {
  w.begin_object();
  w.field("policyDigest", v.policy_digest);
  w.field("capabilities", v.capabilities);
  w.field("networkProfile", v.network_profile);
  w.end_object();
}

// Only status is required; detail, modelKind and modelId may be absent.
json::Status read_value(const json::Node& n, RuntimeStatus& out) {
  return json::Fields(json::Unknown::Skip)
      .required("status", out.status)
      .optional("detail", out.detail)
      .optional("modelKind", out.model_kind)
      .optional("modelId", out.model_id)
      .read(n);
}

void write_value(json::Writer& w, const RuntimeStatus& v) {
  w.begin_object();
  w.field("status", v.status);
  w.field("detail", v.detail);
  w.field("modelKind", v.model_kind);
  w.field("modelId", v.model_id);
  w.end_object();
}

// ------------------------------------------------ turns, messages, activity

json::Status read_value(const json::Node& n, ThreadCreated& out) {
  return json::Fields(json::Unknown::Skip).required("threadId", out.thread_id).read(n);
}

void write_value(json::Writer& w, const ThreadCreated& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.end_object();
}

json::Status read_value(const json::Node& n, TurnStarted& out) {
  return json::Fields(json::Unknown::Skip)
      .required("threadId", out.thread_id)
      .required("turnId", out.turn_id)
      .read(n);
}

void write_value(json::Writer& w, const TurnStarted& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.end_object();
}

// MessageDelta and MessageCompleted share the same single required text member but stay separate
// types.
json::Status read_value(const json::Node& n, MessageDelta& out) {
  return json::Fields(json::Unknown::Skip).required("text", out.text).read(n);
}

void write_value(json::Writer& w, const MessageDelta& v) {
  w.begin_object();
  w.field("text", v.text);
  w.end_object();
}

json::Status read_value(const json::Node& n, MessageCompleted& out) {
  return json::Fields(json::Unknown::Skip).required("text", out.text).read(n);
}

void write_value(json::Writer& w, const MessageCompleted& v) {
  w.begin_object();
  w.field("text", v.text);
  w.end_object();
}

json::Status read_value(const json::Node& n, TaskActivity& out) {
  return json::Fields(json::Unknown::Skip)
      .required("activityId", out.activity_id)
      .required("kind", out.kind)
      .required("state", out.state)
      .read(n);
}

void write_value(json::Writer& w, const TaskActivity& v) {
  w.begin_object();
  w.field("activityId", v.activity_id);
  w.field("kind", v.kind);
  w.field("state", v.state);
  w.end_object();
}

// displayName, changeKind and diff are required; contentText, contentSha256 and outputPath may be
// absent.
json::Status read_value(const json::Node& n, CompletedFileChange& out) {
  return json::Fields(json::Unknown::Skip)
      .required("displayName", out.display_name)
      .required("changeKind", out.change_kind)
      .required("diff", out.diff)
      .optional("contentText", out.content_text)
      .optional("contentSha256", out.content_sha256)
      .optional("outputPath", out.output_path)
      .read(n);
}

void write_value(json::Writer& w, const CompletedFileChange& v) {
  w.begin_object();
  w.field("displayName", v.display_name);
  w.field("changeKind", v.change_kind);
  w.field("diff", v.diff);
  w.field("contentText", v.content_text);
  w.field("contentSha256", v.content_sha256);
  w.field("outputPath", v.output_path);
  w.end_object();
}

// fileChanges is defaulted so its absence is accepted, which is what write_value produces for an
// empty list; publishedOutputs is optional.
json::Status read_value(const json::Node& n, TurnCompleted& out) {
  return json::Fields(json::Unknown::Skip)
      .required("threadId", out.thread_id)
      .required("turnId", out.turn_id)
      .required("outcome", out.outcome)
      .defaulted("fileChanges", out.file_changes)
      .optional("publishedOutputs", out.published_outputs)
      .read(n);
}

void write_value(json::Writer& w, const TurnCompleted& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("outcome", v.outcome);
  // An empty list is left out rather than written as an empty array.
  if (!v.file_changes.empty()) w.field("fileChanges", v.file_changes);
  w.field("publishedOutputs", v.published_outputs);
  w.end_object();
}

// All four members are required, including safeMessage.
json::Status read_value(const json::Node& n, TurnFailed& out) {
  return json::Fields(json::Unknown::Skip)
      .required("threadId", out.thread_id)
      .required("turnId", out.turn_id)
      .required("code", out.code)
      .required("safeMessage", out.safe_message)
      .read(n);
}

void write_value(json::Writer& w, const TurnFailed& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("code", v.code);
  w.field("safeMessage", v.safe_message);
  w.end_object();
}

}  // namespace zark::events

// ============================================ subagents, child interactions, browser ops

namespace zark::events {

namespace {

using json::Fields;
using json::Unknown;

// Reads into a fresh record so that nothing of a failed read is left behind.
template <class T, class Table>
json::Status read_fresh(T& out, Table table) {
  // A value-initialized T gives each attempt clean defaults, and out is move-assigned only after
  // table succeeds.
  T v{};
  // On failure the status is returned and out is untouched, whatever table had already written
  // into v.
  if (auto s = table(v); !s) return s;
  out = std::move(v);
  return {};
}

}  // namespace

json::Status read_value(const json::Node& n, SubagentLifecycle& out) {
  return read_fresh(out, [&](SubagentLifecycle& r) {
    // Unknown::Reject makes any member not listed here fail the read, unlike the approval and turn
    // readers that skip such members.
    return Fields(Unknown::Reject)
        .required("childId", r.child_id)
        .required("agentName", r.agent_name)
        .required("status", r.status)
        .required("createdAt", r.created_at)
        .required("updatedAt", r.updated_at)
        .optional("progress", r.progress)
        .optional("finalText", r.final_text)
        .optional("errorCode", r.error_code)
        .read(n);
  });
}

void write_value(json::Writer& w, const SubagentLifecycle& v) {
  w.begin_object();
  w.field("childId", v.child_id);
  w.field("agentName", v.agent_name);
  w.field("status", v.status);
  w.field("createdAt", v.created_at);
  w.field("updatedAt", v.updated_at);
  w.field("progress", v.progress);
  w.field("finalText", v.final_text);
  w.field("errorCode", v.error_code);
  w.end_object();
}

// Builds an in-memory json::Value rather than streaming text: enums become their wire-name
// strings, and optional members are added only when they hold a value.
json::Value to_value(const SubagentLifecycle& v) {
  json::Value o = json::Value::object();
  o["childId"] = v.child_id;
  o["agentName"] = v.agent_name;
  // Stored as the wire-name string, not as the enum's numeric value.
  o["status"] = std::string(json::wire_name(v.status));
  // Kept as unsigned numbers so that times past 2^63 survive whole.
  o["createdAt"] = v.created_at;
  o["updatedAt"] = v.updated_at;
  // An absent optional is left out of the object entirely rather than set to null.
  if (v.progress) o["progress"] = *v.progress;
  if (v.final_text) o["finalText"] = *v.final_text;
  if (v.error_code) o["errorCode"] = std::string(json::wire_name(*v.error_code));
  return o;
}

// Only op is required; which of the other members a given op needs is not checked here.
json::Status read_value(const json::Node& n, BrowserOp& out) {
  return read_fresh(out, [&](BrowserOp& r) {
    return Fields(Unknown::Skip)
        .required("op", r.op)
        .optional("ref", r.ref)
        .optional("url", r.url)
        .optional("text", r.text)
        .optional("deltaY", r.delta_y)
        .optional("timeoutMs", r.timeout_ms)
        .optional("fileId", r.file_id)
        .read(n);
  });
}

void write_value(json::Writer& w, const BrowserOp& v) {
  w.begin_object();
  w.field("op", v.op);
  w.field("ref", v.ref);
  w.field("url", v.url);
  w.field("text", v.text);
  w.field("deltaY", v.delta_y);
  w.field("timeoutMs", v.timeout_ms);
  w.field("fileId", v.file_id);
  w.end_object();
}

json::Status read_value(const json::Node& n, ChildInteractionRequest& out) {
  // Each try reads into a fresh record: a failed one leaves nothing behind.
  if (ChildInteractionRequest::Question q; read_value(n, q)) {
    out.value = std::move(q);
    return {};
  }
  if (ChildInteractionRequest::Approval a; read_value(n, a)) {
    out.value = std::move(a);
    return {};
  }
  // When neither shape parses, the two failure statuses are dropped and a single no-variant error
  // is returned instead.
  return json::no_variant_matched(n, "ChildInteractionRequest");
}

void write_value(json::Writer& w, const ChildInteractionRequest& v) {
  // The held alternative is written with no tag, so a reader can tell Question from Approval only
  // by their members.
  std::visit([&w](const auto& held) { write_value(w, held); }, v.value);
}

json::Status read_value(const json::Node& n, ChildInteractionRequested& out) {
  return read_fresh(out, [&](ChildInteractionRequested& r) {
    // kind and request are both required, but this reader does not check that kind agrees with the
    // alternative request parsed as.
    return Fields(Unknown::Reject)
        .required("childId", r.child_id)
        .required("childSessionId", r.child_session_id)
        .required("childThreadId", r.child_thread_id)
        .required("childTurnId", r.child_turn_id)
        .required("kind", r.kind)
        .required("request", r.request)
        .optional("requestId", r.request_id)
        .optional("approvalId", r.approval_id)
        .optional("requestHash", r.request_hash)
        .optional("actionHash", r.action_hash)
        .defaulted("questions", r.questions)
        .optional("text", r.text)
        .optional("expiresAt", r.expires_at)
        .defaulted("allowedDecisions", r.allowed_decisions)
        .read(n);
  });
}

void write_value(json::Writer& w, const ChildInteractionRequested& v) {
  w.begin_object();
  w.field("childId", v.child_id);
  w.field("childSessionId", v.child_session_id);
  w.field("childThreadId", v.child_thread_id);
  w.field("childTurnId", v.child_turn_id);
  w.field("kind", v.kind);
  w.field("request", v.request);
  w.field("requestId", v.request_id);
  w.field("approvalId", v.approval_id);
  w.field("requestHash", v.request_hash);
  w.field("actionHash", v.action_hash);
  // questions and allowedDecisions are left out when empty, and the reader's defaulted entries
  // accept their absence.
  if (!v.questions.empty()) w.field("questions", v.questions);
  w.field("text", v.text);
  w.field("expiresAt", v.expires_at);
  if (!v.allowed_decisions.empty()) w.field("allowedDecisions", v.allowed_decisions);
  w.end_object();
}

json::Status read_value(const json::Node& n, ChildInteractionResolved& out) {
  return read_fresh(out, [&](ChildInteractionResolved& r) {
    // Unknown members are rejected; selectedOptions and customText are defaulted, and decision and
    // the id and hash members are optional.
    return Fields(Unknown::Reject)
        .required("childId", r.child_id)
        .required("childSessionId", r.child_session_id)
        .required("childThreadId", r.child_thread_id)
        .required("childTurnId", r.child_turn_id)
        .required("kind", r.kind)
        .optional("requestId", r.request_id)
        .optional("approvalId", r.approval_id)
        .optional("requestHash", r.request_hash)
        .optional("actionHash", r.action_hash)
        .defaulted("selectedOptions", r.selected_options)
        .defaulted("customText", r.custom_text)
        .optional("decision", r.decision)
        .read(n);
  });
}

void write_value(json::Writer& w, const ChildInteractionResolved& v) {
  w.begin_object();
  w.field("childId", v.child_id);
  w.field("childSessionId", v.child_session_id);
  w.field("childThreadId", v.child_thread_id);
  w.field("childTurnId", v.child_turn_id);
  w.field("kind", v.kind);
  w.field("requestId", v.request_id);
  w.field("approvalId", v.approval_id);
  w.field("requestHash", v.request_hash);
  w.field("actionHash", v.action_hash);
  if (!v.selected_options.empty()) w.field("selectedOptions", v.selected_options);
  // An empty customText string is omitted just as an empty list is, so on the wire an empty string
  // and an absent member look the same.
  if (!v.custom_text.empty()) w.field("customText", v.custom_text);
  w.field("decision", v.decision);
  w.end_object();
}

}  // namespace zark::events

// ======================================== end of subagents, child interactions, browser ops
