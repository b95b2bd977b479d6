/*
 * Reads and writes the JSON form of every command payload record, plus some records that travel
 * inside them. Each read_value describes a record as a json::Fields table naming every key,
 * whether it is required, optional, defaulted or read by a custom function, and whether keys it
 * does not name are skipped or rejected; most of them run that table through read_fresh on a new
 * record. Each write_value emits an object with the same keys through json::Writer. The validators
 * at the end enforce text shapes, such as nonblank strings bounded in characters, path-safe child
 * ids, hexadecimal hashes and saved subagent names, and are passed into the Fields tables as
 * custom readers.
 */
#include "zark/commands.hpp"

#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zark/unicode.hpp"

namespace zark::commands {

namespace {

using json::Fields;
using json::Unknown;
using Presence = json::Fields::Presence;

// Reads into a fresh record so that defaults never depend on what `out` held
// and nothing of a failed read is left behind.
template <class T, class Table>
json::Status read_fresh(T& out, Table table) {
  T v{};
  // The table fills the fresh record `v`; only on success is it moved into `out`, so a failed read
  // returns its status and leaves `out` exactly as it was.
  if (auto s = table(v); !s) return s;
  out = std::move(v);
  return {};
}

}  // namespace

// ------------------------------------------------- handshake and session

json::Status read_value(const json::Node& n, ClientHello& out) {
  return read_fresh(out, [&](ClientHello& r) {
    // All five keys are required; with Unknown::Skip, keys the record does not name are ignored
    // instead of failing the read.
    return Fields(Unknown::Skip)
        .required("supportedVersions", r.supported_versions)
        .required("appVersion", r.app_version)
        .required("platform", r.platform)
        .required("requestedProfile", r.requested_profile)
        .required("nonce", r.nonce)
        .read(n);
  });
}

// Names no keys, so with Unknown::Skip whatever keys the object carries are ignored.
json::Status read_value(const json::Node& n, HealthCheck&) { return Fields(Unknown::Skip).read(n); }

json::Status read_value(const json::Node& n, SessionOpen& out) {
  // The only key is defaulted, so an object without "profile" still reads.
  return read_fresh(out, [&](SessionOpen& r) { return Fields(Unknown::Skip).defaulted("profile", r.profile).read(n); });
}

json::Status read_value(const json::Node& n, SessionClose&) { return Fields(Unknown::Skip).read(n); }

// Emits the same keys the reader above accepts, in the same order.
void write_value(json::Writer& w, const ClientHello& v) {
  w.begin_object();
  w.field("supportedVersions", v.supported_versions);
  w.field("appVersion", v.app_version);
  w.field("platform", v.platform);
  w.field("requestedProfile", v.requested_profile);
  w.field("nonce", v.nonce);
  w.end_object();
}

// The record has no members, so it is always written as an empty object.
void write_value(json::Writer& w, const HealthCheck&) {
  w.begin_object();
  w.end_object();
}

void write_value(json::Writer& w, const SessionOpen& v) {
  w.begin_object();
  w.field("profile", v.profile);
  w.end_object();
}

void write_value(json::Writer& w, const SessionClose&) {
  w.begin_object();
  w.end_object();
}

// --------------------------------------------------------------- threads

json::Status read_value(const json::Node& n, ThreadCreate& out) {
  return read_fresh(out, [&](ThreadCreate& r) {
    // Both keys are optional, so an empty object reads as a thread with neither title nor cwd.
    return Fields(Unknown::Skip).optional("title", r.title).optional("cwd", r.cwd).read(n);
  });
}

json::Status read_value(const json::Node& n, ThreadList& out) {
  return read_fresh(out, [&](ThreadList& r) {
    return Fields(Unknown::Skip).optional("limit", r.limit).optional("cursor", r.cursor).read(n);
  });
}

json::Status read_value(const json::Node& n, ThreadRead& out) {
  return read_fresh(out, [&](ThreadRead& r) {
    // Only threadId is required; taskHistoryOnly is defaulted and every other key is optional.
    return Fields(Unknown::Skip)
        .required("threadId", r.thread_id)
        .optional("outputManifestTurnId", r.output_manifest_turn_id)
        .optional("taskHistoryBefore", r.task_history_before)
        .defaulted("taskHistoryOnly", r.task_history_only)
        .optional("taskActivityTurnId", r.task_activity_turn_id)
        .optional("taskActivityBefore", r.task_activity_before)
        .optional("eventReplayTurnId", r.event_replay_turn_id)
        .optional("eventReplayAfterSequence", r.event_replay_after_sequence)
        .optional("eventReplayThroughSequence", r.event_replay_through_sequence)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, ThreadRename& out) {
  return read_fresh(out, [&](ThreadRename& r) {
    return Fields(Unknown::Skip).required("threadId", r.thread_id).required("title", r.title).read(n);
  });
}

json::Status read_value(const json::Node& n, ThreadDelete& out) {
  return read_fresh(out, [&](ThreadDelete& r) { return Fields(Unknown::Skip).required("threadId", r.thread_id).read(n); });
}

json::Status read_value(const json::Node& n, ThreadTruncate& out) {
  return read_fresh(out, [&](ThreadTruncate& r) {
    return Fields(Unknown::Skip).required("threadId", r.thread_id).required("fromMessageId", r.from_message_id).read(n);
  });
}

json::Status read_value(const json::Node& n, ThreadMessage& out) {
  return read_fresh(out, [&](ThreadMessage& r) {
    // Read as a record in its own right; id, role and text are required, while partial, createdAt
    // and planOnly are defaulted.
    return Fields(Unknown::Skip)
        .optional("questionRequestId", r.question_request_id)
        .optional("turnId", r.turn_id)
        .defaulted("partial", r.partial)
        .required("id", r.id)
        .required("role", r.role)
        .required("text", r.text)
        .defaulted("createdAt", r.created_at)
        .defaulted("planOnly", r.plan_only)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, ThreadMerge& out) {
  return read_fresh(out, [&](ThreadMerge& r) {
    // threadId is required, title is optional and messages is defaulted, so a merge without a
    // messages key still reads.
    return Fields(Unknown::Skip)
        .required("threadId", r.thread_id)
        .optional("title", r.title)
        .defaulted("messages", r.messages)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, ThreadSearch& out) {
  return read_fresh(out, [&](ThreadSearch& r) {
    // Both keys are defaulted, so an empty object is a valid search.
    return Fields(Unknown::Skip).defaulted("query", r.query).defaulted("limit", r.limit).read(n);
  });
}

void write_value(json::Writer& w, const ThreadCreate& v) {
  w.begin_object();
  w.field("title", v.title);
  w.field("cwd", v.cwd);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadList& v) {
  w.begin_object();
  w.field("limit", v.limit);
  w.field("cursor", v.cursor);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadRead& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("outputManifestTurnId", v.output_manifest_turn_id);
  w.field("taskHistoryBefore", v.task_history_before);
  w.field("taskHistoryOnly", v.task_history_only);
  w.field("taskActivityTurnId", v.task_activity_turn_id);
  w.field("taskActivityBefore", v.task_activity_before);
  w.field("eventReplayTurnId", v.event_replay_turn_id);
  w.field("eventReplayAfterSequence", v.event_replay_after_sequence);
  w.field("eventReplayThroughSequence", v.event_replay_through_sequence);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadRename& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("title", v.title);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadDelete& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadTruncate& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("fromMessageId", v.from_message_id);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadMessage& v) {
  w.begin_object();
  w.field("questionRequestId", v.question_request_id);
  w.field("turnId", v.turn_id);
  // A false partial is left out of the output; the reader defaults the key, so its absence reads
  // back as the record's default.
  if (v.partial) w.field("partial", true);
  w.field("id", v.id);
  w.field("role", v.role);
  w.field("text", v.text);
  w.field("createdAt", v.created_at);
  w.field("planOnly", v.plan_only);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadMerge& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("title", v.title);
  w.field("messages", v.messages);
  w.end_object();
}

void write_value(json::Writer& w, const ThreadSearch& v) {
  w.begin_object();
  w.field("query", v.query);
  w.field("limit", v.limit);
  w.end_object();
}

// ----------------------------------------------------------------- turns

json::Status read_value(const json::Node& n, SavedSubagent& out) {
  return read_fresh(out, [&](SavedSubagent& r) {
    // Unknown::Reject means any key other than name and role fails the read; role must be nonblank
    // and at most 2000 characters.
    return Fields(Unknown::Reject)
        .required("name", r.name, &deserialize_saved_subagent_name)
        .required("role", r.role, &deserialize_nonblank_bounded<2000>)
        .read(n);
  });
}

namespace {

// The set holds views into the list's own strings, which stay valid for this call; the first
// repeated name returns false, so ["a","b","a"] fails on its third entry.
bool names_unique(const std::vector<SavedSubagent>& list) {
  std::set<std::string_view> names;
  for (const SavedSubagent& s : list)
    if (!names.insert(s.name).second) return false;
  return true;
}

// One entry of a profile list: the record, or the short form ["name","role"]
// checked by the record's member rules.
json::Status read_profile_entry(const json::Node& n, SavedSubagent& out) {
  // A non-array entry is read as the full record; an array must hold exactly two items and is
  // checked with the same name and role validators, so both forms keep the same rules. For
  // example, ["reviewer","Checks diffs"] reads like {"name":"reviewer","role":"Checks diffs"}.
  if (n.kind != json::Kind::Array) return read_value(n, out);
  if (n.items().size() != 2) return json::fail_at(n, "a profile pair holds a name and a role");
  // The name is checked before the role; when the role then fails, the caller discards the partly
  // filled `out`.
  if (auto s = deserialize_saved_subagent_name(n.items()[0], out.name); !s) return s;
  return deserialize_nonblank_bounded<2000>(n.items()[1], out.role);
}

}  // namespace

json::Status deserialize_saved_subagents(const json::Node& n, std::optional<std::vector<SavedSubagent>>& out) {
  // An explicit null leaves the member with no list at all, which differs from an empty array.
  if (n.is_null()) {
    out.reset();
    return {};
  }
  // Entries first, so a long list with a bad entry reports the entry.
  std::vector<SavedSubagent> list;
  if (auto s = json::read_value(n, list); !s) return s;
  // The count limit and the name check come only after every entry has read, so these two messages
  // apply to a list whose entries are each well formed.
  if (list.size() > kMaxSavedSubagents) return json::fail_at(n, "too many saved subagents");
  if (!names_unique(list)) return json::fail_at(n, "saved subagent names must be unique");
  // `out` is set only after all three checks pass.
  out = std::move(list);
  return {};
}

std::optional<std::string> write_saved_subagents(const std::vector<SavedSubagent>& list) {
  return json::to_text(list, 2 + list.size() * 64);
}

// Reads a stored list back. Every failure gives nullopt with no description: text that does not
// parse, a value other than an array, more than kMaxSavedSubagents items, a bad entry or a
// repeated name.
std::optional<std::vector<SavedSubagent>> read_saved_subagents(std::string_view text) {
  auto doc = json::parse(text);
  // Unlike deserialize_saved_subagents, the item count is checked before any entry is read, so an
  // overlong list is refused without reading its entries.
  if (!doc || doc->kind != json::Kind::Array || doc->items().size() > kMaxSavedSubagents) return std::nullopt;
  std::vector<SavedSubagent> list;
  list.reserve(doc->items().size());
  for (const json::Node& item : doc->items()) {
    SavedSubagent p;
    // Entries go through read_profile_entry, so stored text may mix full records and
    // ["name","role"] pairs.
    if (!read_profile_entry(item, p)) return std::nullopt;
    list.push_back(std::move(p));
  }
  if (!names_unique(list)) return std::nullopt;
  return list;
}

json::Status read_value(const json::Node& n, TurnCreate& out) {
  return read_fresh(out, [&](TurnCreate& r) {
    // threadId and input are required and unknown keys are skipped; savedSubagents goes through
    // the custom reader so its count limit, entry rules and unique names apply, and an explicit
    // null there yields no list.
    return Fields(Unknown::Skip)
        .optional("browserTaskToken", r.browser_task_token)
        .required("threadId", r.thread_id)
        .required("input", r.input)
        .optional("workflowInstructions", r.workflow_instructions)
        .optional("memoryInstructions", r.memory_instructions)
        .optional("memoryContextKey", r.memory_context_key)
        .optional("cwd", r.cwd)
        .defaulted("workType", r.work_type)
        .defaulted("attachmentPaths", r.attachment_paths)
        .optional("sandboxMode", r.sandbox_mode)
        .custom("savedSubagents", Presence::Optional,
                [&r](const json::Node& m) { return deserialize_saved_subagents(m, r.saved_subagents); })
        .read(n);
  });
}

json::Status read_value(const json::Node& n, TurnInterrupt& out) {
  return read_fresh(out, [&](TurnInterrupt& r) {
    return Fields(Unknown::Skip).required("threadId", r.thread_id).required("turnId", r.turn_id).read(n);
  });
}

json::Status read_value(const json::Node& n, TurnSteer& out) {
  return read_fresh(out, [&](TurnSteer& r) {
    // Unlike TurnInterrupt, which skips unknown keys, steering rejects any key other than its
    // three required ones.
    return Fields(Unknown::Reject)
        .required("threadId", r.thread_id)
        .required("turnId", r.turn_id)
        .required("input", r.input)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, TurnResume& out) {
  return read_fresh(out, [&](TurnResume& r) {
    // Every key is optional or defaulted, so an empty object is a valid resume request.
    return Fields(Unknown::Skip)
        .optional("threadId", r.thread_id)
        .optional("turnId", r.turn_id)
        .defaulted("discard", r.discard)
        .read(n);
  });
}

void write_value(json::Writer& w, const SavedSubagent& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("role", v.role);
  w.end_object();
}

void write_value(json::Writer& w, const TurnCreate& v) {
  w.begin_object();
  w.field("browserTaskToken", v.browser_task_token);
  w.field("threadId", v.thread_id);
  w.field("input", v.input);
  w.field("workflowInstructions", v.workflow_instructions);
  w.field("memoryInstructions", v.memory_instructions);
  w.field("memoryContextKey", v.memory_context_key);
  w.field("cwd", v.cwd);
  w.field("workType", v.work_type);
  // An empty attachment list is left out, and the defaulted reader turns the missing key back into
  // an empty list.
  if (!v.attachment_paths.empty()) w.field("attachmentPaths", v.attachment_paths);
  w.field("sandboxMode", v.sandbox_mode);
  w.field("savedSubagents", v.saved_subagents);
  w.end_object();
}

void write_value(json::Writer& w, const TurnInterrupt& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.end_object();
}

void write_value(json::Writer& w, const TurnSteer& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("input", v.input);
  w.end_object();
}

void write_value(json::Writer& w, const TurnResume& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("discard", v.discard);
  w.end_object();
}

// ------------------------------------------- outputs, recovery, evidence

json::Status read_value(const json::Node& n, TaskEvidence& out) {
  return read_fresh(out, [&](TaskEvidence& r) {
    // Both keys are required and any other key is rejected.
    return Fields(Unknown::Reject).required("threadId", r.thread_id).required("turnId", r.turn_id).read(n);
  });
}

json::Status read_value(const json::Node& n, RecoveryManage& out) {
  return read_fresh(out, [&](RecoveryManage& r) {
    // operation and threadId are required and every other key is defaulted, so a request need
    // carry only the fields its operation uses; keys outside this list fail the read.
    return Fields(Unknown::Reject)
        .required("operation", r.operation)
        .required("threadId", r.thread_id)
        .defaulted("id", r.id)
        .defaulted("revision", r.revision)
        .defaulted("backupRoots", r.backup_roots)
        .defaulted("fileIndex", r.file_index)
        .defaulted("source", r.source)
        .defaulted("chunk", r.chunk)
        .defaulted("sha256", r.sha256)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, OutputCapture& out) {
  return read_fresh(out, [&](OutputCapture& r) {
    // The output commands from here on all reject unknown keys; each key they name is required.
    return Fields(Unknown::Reject)
        .required("threadId", r.thread_id)
        .required("turnId", r.turn_id)
        .required("relativePath", r.relative_path)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, OutputList& out) {
  return read_fresh(out, [&](OutputList& r) { return Fields(Unknown::Reject).required("threadId", r.thread_id).read(n); });
}

json::Status read_value(const json::Node& n, OutputRead& out) {
  return read_fresh(out, [&](OutputRead& r) {
    return Fields(Unknown::Reject)
        .required("threadId", r.thread_id)
        .required("turnId", r.turn_id)
        .required("outputId", r.output_id)
        .required("chunkIndex", r.chunk_index)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, OutputAck& out) {
  return read_fresh(out, [&](OutputAck& r) {
    return Fields(Unknown::Reject)
        .required("threadId", r.thread_id)
        .required("turnId", r.turn_id)
        .required("outputId", r.output_id)
        .required("sha256", r.sha256)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, OutputReceipt& out) {
  return read_fresh(out, [&](OutputReceipt& r) {
    // Unlike the output commands above, which reject unknown keys, this reader skips them; all
    // seven keys are required.
    return Fields(Unknown::Skip)
        .required("outputId", r.output_id)
        .required("threadId", r.thread_id)
        .required("turnId", r.turn_id)
        .required("relativePath", r.relative_path)
        .required("mimeType", r.mime_type)
        .required("sizeBytes", r.size_bytes)
        .required("sha256", r.sha256)
        .read(n);
  });
}

void write_value(json::Writer& w, const TaskEvidence& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.end_object();
}

void write_value(json::Writer& w, const RecoveryManage& v) {
  w.begin_object();
  w.field("operation", v.operation);
  w.field("threadId", v.thread_id);
  w.field("id", v.id);
  w.field("revision", v.revision);
  w.field("backupRoots", v.backup_roots);
  w.field("fileIndex", v.file_index);
  w.field("source", v.source);
  w.field("chunk", v.chunk);
  w.field("sha256", v.sha256);
  w.end_object();
}

void write_value(json::Writer& w, const OutputCapture& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("relativePath", v.relative_path);
  w.end_object();
}

void write_value(json::Writer& w, const OutputList& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.end_object();
}

void write_value(json::Writer& w, const OutputRead& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("outputId", v.output_id);
  w.field("chunkIndex", v.chunk_index);
  w.end_object();
}

void write_value(json::Writer& w, const OutputAck& v) {
  w.begin_object();
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("outputId", v.output_id);
  w.field("sha256", v.sha256);
  w.end_object();
}

void write_value(json::Writer& w, const OutputReceipt& v) {
  w.begin_object();
  w.field("outputId", v.output_id);
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("relativePath", v.relative_path);
  w.field("mimeType", v.mime_type);
  w.field("sizeBytes", v.size_bytes);
  w.field("sha256", v.sha256);
  w.end_object();
}

// ------------------------------------------------------------ validators

namespace {

// ASCII ranges only, with no locale, so any byte of a multi-byte UTF-8 character fails these
// tests.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Length is counted in Unicode scalar values, not bytes: "é" is two bytes but one character. With
// max_chars 0 every string fails, since a nonblank string holds at least one character.
json::Status validate_nonblank_bounded(const json::Node& n, std::string& out, std::size_t max_chars) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  // Blankness uses Unicode White_Space, so a string holding only spaces or U+00A0 is refused along
  // with the empty string.
  if (!unicode::is_nonblank(n.text()) || unicode::scalar_count(n.text()) > max_chars)
    return json::fail_at(n, "string must be nonblank and within bounds");
  out = n.text();
  return {};
}

json::Status deserialize_subagent_child_id(const json::Node& n, std::string& out) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  const std::string_view s = n.text();
  // Child ids become path components: no separator, and no "." or ".." since
  // the first character must be a letter or digit.
  bool ok = !s.empty() && s.size() <= 128 && ascii_alnum(s[0]);
  // Once `ok` is false it stays false; every byte, the first included, must be a letter, digit,
  // '-', '.' or '_'.
  for (char c : s) ok = ok && (ascii_alnum(c) || c == '-' || c == '.' || c == '_');
  if (!ok) return json::fail_at(n, "subagent child id is invalid");
  out = s;
  return {};
}

// Used as the custom reader for optional hash keys, so the shape is checked only when the key is
// present; uppercase hex such as "ABCD..." fails.
json::Status deserialize_optional_hash(const json::Node& n, std::string& out) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  const std::string_view s = n.text();
  bool ok = s.size() == 64;
  // A string that is not 64 bytes long already sets `ok` to false, so the loop cannot turn it
  // true.
  for (char c : s) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return json::fail_at(n, "hash must be 64 lowercase hexadecimal characters");
  out = s;
  return {};
}

json::Status deserialize_saved_subagent_name(const json::Node& n, std::string& out) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  const std::string_view s = n.text();
  // Between 1 and 33 bytes, starting with a lowercase ASCII letter, then lowercase letters, digits
  // or '-': "code-reviewer2" passes, while "2x", "Reviewer" and "a_b" fail.
  bool ok = !s.empty() && s.size() <= 33 && s[0] >= 'a' && s[0] <= 'z';
  for (char c : s) ok = ok && (ascii_lower_or_digit(c) || c == '-');
  if (!ok) return json::fail_at(n, "saved subagent name is invalid");
  out = s;
  return {};
}

}  // namespace zark::commands

// ------------------------------------------------------------ approval commands

namespace zark::commands {

json::Status read_value(const json::Node& n, ApprovalResolve& out) {
  // Reads straight into `out` without read_fresh; approvalId and decision are required, actionHash
  // is defaulted and unknown keys are skipped.
  return json::Fields(json::Unknown::Skip)
      .required("approvalId", out.approval_id)
      .defaulted("actionHash", out.action_hash)
      .required("decision", out.decision)
      .read(n);
}

void write_value(json::Writer& w, const ApprovalResolve& v) {
  w.begin_object();
  w.field("approvalId", v.approval_id);
  w.field("actionHash", v.action_hash);
  w.field("decision", v.decision);
  w.end_object();
}

json::Status read_value(const json::Node& n, ApprovalRevoke& out) {
  // All three keys are required and any other key is rejected.
  return json::Fields(json::Unknown::Reject)
      .required("ruleId", out.rule_id)
      .required("threadId", out.thread_id)
      .required("turnId", out.turn_id)
      .read(n);
}

void write_value(json::Writer& w, const ApprovalRevoke& v) {
  w.begin_object();
  w.field("ruleId", v.rule_id);
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.end_object();
}

json::Status read_value(const json::Node& n, ContextRevoke& out) {
  // grantPath is the only key accepted.
  return json::Fields(json::Unknown::Reject).required("grantPath", out.grant_path).read(n);
}

void write_value(json::Writer& w, const ContextRevoke& v) {
  w.begin_object();
  w.field("grantPath", v.grant_path);
  w.end_object();
}

// ApprovalRule is only written here; no reader for it appears.
void write_value(json::Writer& w, const ApprovalRule& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("threadId", v.thread_id);
  w.field("turnId", v.turn_id);
  w.field("actionHash", v.action_hash);
  w.field("structuredAction", v.structured_action);
  w.end_object();
}

}  // namespace zark::commands

namespace zark::commands {

// ------------------------------------------------------------- subagents

namespace {

// The range is checked on the value read as u32, so a fraction, a negative
// number or a text fails as a wrong type before this message can apply.
json::Status read_observe_limit(const json::Node& n, std::uint32_t& out) {
  std::uint32_t v = 0;
  // The value is first read as u32, so a fraction, a negative number or a string fails there as a
  // wrong type.
  if (auto s = json::read_value(n, v); !s) return s;
  // Zero fails the lower bound; `out` is set only for a value in range.
  if (v < 1 || v > kMaxObserveLimit) return json::fail_at(n, "limit must be between 1 and 100");
  out = v;
  return {};
}

}  // namespace

json::Status read_value(const json::Node& n, SubagentStart& out) {
  return read_fresh(out, [&](SubagentStart& r) {
    // Unknown keys are rejected. childId uses the path-component rule, and the other bounds are in
    // characters: toolCallId 256, agentName 128, role 8192, task 32768.
    return Fields(Unknown::Reject)
        .required("childId", r.child_id, &deserialize_subagent_child_id)
        .required("toolCallId", r.tool_call_id, &deserialize_nonblank_bounded<256>)
        .required("agentName", r.agent_name, &deserialize_nonblank_bounded<128>)
        .required("role", r.role, &deserialize_nonblank_bounded<8192>)
        .required("task", r.task, &deserialize_nonblank_bounded<32768>)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, SubagentObserve& out) {
  return read_fresh(out, [&](SubagentObserve& r) {
    // limit is optional, but when present it must pass read_observe_limit's range check;
    // afterSequence has no extra rule.
    return Fields(Unknown::Reject)
        .required("childId", r.child_id, &deserialize_subagent_child_id)
        .optional("afterSequence", r.after_sequence)
        .optional("limit", r.limit, &read_observe_limit)
        .read(n);
  });
}

json::Status read_value(const json::Node& n, SubagentStop& out) {
  return read_fresh(out, [&](SubagentStop& r) {
    return Fields(Unknown::Reject).required("childId", r.child_id, &deserialize_subagent_child_id).read(n);
  });
}

void write_value(json::Writer& w, const SubagentStart& v) {
  w.begin_object();
  w.field("childId", v.child_id);
  w.field("toolCallId", v.tool_call_id);
  w.field("agentName", v.agent_name);
  w.field("role", v.role);
  w.field("task", v.task);
  w.end_object();
}

void write_value(json::Writer& w, const SubagentObserve& v) {
  w.begin_object();
  w.field("childId", v.child_id);
  w.field("afterSequence", v.after_sequence);
  w.field("limit", v.limit);
  w.end_object();
}

void write_value(json::Writer& w, const SubagentStop& v) {
  w.begin_object();
  w.field("childId", v.child_id);
  w.end_object();
}

json::Status read_value(const json::Node& n, ChildInteractionRespond& out) {
  return read_fresh(out, [&](ChildInteractionRespond& r) {
    // The three child identifiers beside childId are nonblank and at most 128 characters; the two
    // hashes are checked only when present; selectedOptions and customText are defaulted; any
    // other key is rejected.
    return Fields(Unknown::Reject)
        .required("childId", r.child_id, &deserialize_subagent_child_id)
        .required("childSessionId", r.child_session_id, &deserialize_nonblank_bounded<128>)
        .required("childThreadId", r.child_thread_id, &deserialize_nonblank_bounded<128>)
        .required("childTurnId", r.child_turn_id, &deserialize_nonblank_bounded<128>)
        .required("kind", r.kind)
        .optional("requestId", r.request_id)
        .optional("approvalId", r.approval_id)
        .optional("requestHash", r.request_hash, &deserialize_optional_hash)
        .optional("actionHash", r.action_hash, &deserialize_optional_hash)
        .defaulted("selectedOptions", r.selected_options)
        .defaulted("customText", r.custom_text)
        .optional("decision", r.decision)
        .read(n);
  });
}

void write_value(json::Writer& w, const ChildInteractionRespond& v) {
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
  // An empty option list and empty custom text are left out; their readers are defaulted, so they
  // read back empty.
  if (!v.selected_options.empty()) w.field("selectedOptions", v.selected_options);
  if (!v.custom_text.empty()) w.field("customText", v.custom_text);
  w.field("decision", v.decision);
  w.end_object();
}

void write_value(json::Writer& w, const SubagentTranscriptMessage& v) {
  w.begin_object();
  w.field("sequence", v.sequence);
  w.field("role", v.role);
  w.field("text", v.text);
  w.field("createdAt", v.created_at);
  w.end_object();
}

// ------------------------------------------------------ browser op results

json::Status read_value(const json::Node& n, BrowserTabInfo& out) {
  return read_fresh(out, [&](BrowserTabInfo& r) {
    // Unknown keys are skipped; id is optional, while host and title are defaulted.
    return Fields(Unknown::Skip).optional("id", r.id).defaulted("host", r.host).defaulted("title", r.title).read(n);
  });
}

json::Status read_value(const json::Node& n, BrowserOpResult& out) {
  return read_fresh(out, [&](BrowserOpResult& r) {
    // Only ok is required; every other key is optional, and unknown keys are skipped.
    return Fields(Unknown::Skip)
        .required("ok", r.ok)
        .optional("error", r.error)
        .optional("snapshot", r.snapshot)
        .optional("filename", r.filename)
        .optional("bytes", r.bytes)
        .optional("tabs", r.tabs)
        .read(n);
  });
}

void write_value(json::Writer& w, const BrowserTabInfo& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("host", v.host);
  w.field("title", v.title);
  w.end_object();
}

void write_value(json::Writer& w, const BrowserOpResult& v) {
  w.begin_object();
  w.field("ok", v.ok);
  w.field("error", v.error);
  w.field("snapshot", v.snapshot);
  w.field("filename", v.filename);
  w.field("bytes", v.bytes);
  w.field("tabs", v.tabs);
  w.end_object();
}

// Builds a json::Value tree instead of writing to a stream: ok is always present, each optional
// member is added only when it holds a value, and each tab always carries host and title but
// carries id only when it is set.
json::Value to_value(const BrowserOpResult& v) {
  json::Value o = json::Value::object();
  o["ok"] = v.ok;
  if (v.error) o["error"] = *v.error;
  if (v.snapshot) o["snapshot"] = *v.snapshot;
  if (v.filename) o["filename"] = *v.filename;
  if (v.bytes) o["bytes"] = *v.bytes;
  if (v.tabs) {
    json::Value tabs = json::Value::array();
    for (const BrowserTabInfo& t : *v.tabs) {
      json::Value tab = json::Value::object();
      if (t.id) tab["id"] = *t.id;
      tab["host"] = t.host;
      tab["title"] = t.title;
      tabs.push_back(std::move(tab));
    }
    o["tabs"] = std::move(tabs);
  }
  return o;
}

}  // namespace zark::commands
