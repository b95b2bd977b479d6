/*
 * Keeps one journal record per allowed file change. authorize stores the guard's preparation as
 * JSON in state Authorized. confirm later picks the Authorized records of a thread, turn and
 * runtime item whose targets equal the reported paths, runs observe on them and rewrites each
 * record as Confirmed or Conflict, together with the fingerprints it saw. Paths are compared as
 * sorted, de-duplicated component lists.
 */
#include "change_history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "recovery.hpp"
#include "zark/ids.hpp"

namespace change_history {

namespace fs = std::filesystem;
namespace json = zark::json;
using recovery_guard::Fingerprint;
using recovery_guard::FileIdentity;
using recovery_guard::PreparedTarget;

namespace {

using PathKey = std::vector<std::string>;

// Paths as sorted, de-duplicated lists of components, so that "a//b",
// "a/./b" and "a/b/" all name "a/b".
std::vector<PathKey> path_set(std::vector<PathKey> keys) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// ["a/./b", "a/b/"] becomes the single key ["a", "b"], so a file reported twice still matches one
// target.
std::vector<PathKey> reported_set(const std::vector<std::string>& paths) {
  std::vector<PathKey> keys;
  keys.reserve(paths.size());
  for (const std::string& p : paths) keys.push_back(recovery::path_components(p));
  return path_set(std::move(keys));
}

std::vector<PathKey> target_set(const std::vector<PreparedTarget>& targets) {
  std::vector<PathKey> keys;
  keys.reserve(targets.size());
  for (const PreparedTarget& t : targets) keys.push_back(recovery::path_components(t.path.native()));
  return path_set(std::move(keys));
}

// The recorded parent is still the same directory at the same canonical place.
bool parent_unchanged(const fs::path& parent, const FileIdentity& identity) {
  const std::string& raw = parent.native();
  if (raw.find('\0') != std::string::npos) return false;
  struct stat st {};
  // lstat does not follow a final symlink, so a link put where the directory was is refused.
  if (::lstat(raw.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent, ec);
  // If any ancestor now resolves elsewhere, the canonical path differs from the recorded one and
  // the parent counts as changed.
  if (ec || !recovery::same_path(canonical, parent)) return false;
  // Matching device and inode numbers refuse a new directory made at the same path.
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == identity;
}

// One target observed after the change; none when it does not match.
std::optional<Fingerprint> observe_target(const PreparedTarget& target) {
  const Fingerprint& before = target.fingerprint;
  // The parent is checked on both sides of the fingerprint, so a parent that is not the recorded
  // directory at either moment gives no observation.
  if (!parent_unchanged(before.parent, before.parent_identity)) return std::nullopt;
  auto seen = recovery_guard::fingerprint(target.path, before.parent, false);
  if (!seen) return std::nullopt;
  if (!parent_unchanged(before.parent, before.parent_identity)) return std::nullopt;

  Fingerprint now = std::move(seen->fingerprint);
  // A new file may have come with new folders below the recorded parent; an
  // existing one must still sit in exactly the same folder.
  if (!recovery::starts_with_path(now.parent, before.parent)) return std::nullopt;
  if (before.file &&
      (!recovery::same_path(now.parent, before.parent) || now.parent_identity != before.parent_identity))
    return std::nullopt;

  // This is non-empty, because observe returns before calling this function for a target without a
  // post-image.
  const recovery_guard::FileState& expected = *target.postimage;
  // A missing post-image means the change deletes the file, so any file found here is a conflict;
  // otherwise both size and SHA-256 must match.
  if (expected.is_missing()) {
    if (now.file) return std::nullopt;
  } else {
    if (!now.file || now.file->size != expected.bytes || now.file->sha256 != expected.sha256) return std::nullopt;
  }
  return now;
}

}  // namespace

// ------------------------------------------------------------ change data

std::optional<std::string> ChangeData::encode() const { return json::to_text(*this, 1024); }

json::ReadResult<ChangeData> ChangeData::decode(std::string_view bytes) { return json::read_text<ChangeData>(bytes); }

// Fields go into a fresh value that is moved into out only on success, so a failed read, including
// one with a repeated key, leaves out untouched.
json::Status read_value(const json::Node& n, ChangeData& out) {
  if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
  ChangeData v;
  if (auto s = json::Fields(json::Unknown::Skip)
                   .required("version", v.version)
                   .optional("runtime_item_id", v.runtime_item_id)
                   .required("prepared", v.prepared)
                   .optional("after", v.after)
                   .optional("undo_of", v.undo_of)
                   .optional("restored_by", v.restored_by)
                   .defaulted("slots", v.slots)
                   .defaulted("touched", v.touched)
                   .defaulted("saved_exports", v.saved_exports)
                   .read(n);
      !s)
    return s;
  out = std::move(v);
  return {};
}

void write_value(json::Writer& w, const ChangeData& v) {
  w.begin_object();
  w.field("version", v.version);
  w.key("runtime_item_id");
  write_value(w, v.runtime_item_id);
  w.field("prepared", v.prepared);
  w.key("after");
  write_value(w, v.after);
  w.key("undo_of");
  write_value(w, v.undo_of);
  w.key("restored_by");
  write_value(w, v.restored_by);
  w.field("slots", v.slots);
  w.field("touched", v.touched);
  w.field("saved_exports", v.saved_exports);
  w.end_object();
}

// ------------------------------------------------------------- operations

std::optional<std::string> authorize(const SecureStore& store, const recovery_guard::PreparedFileChanges& prepared,
                                     std::string_view thread_id, std::string_view turn_id,
                                     const std::optional<std::string>& runtime_item_id) {
  // A runtime item id longer than kMaxRuntimeItemIdBytes, say 201 bytes, is dropped. confirm needs
  // a non-empty stored id equal to its own, so confirm never moves such a record.
  ChangeData data;
  data.version = 1;
  if (runtime_item_id && !runtime_item_id->empty() && runtime_item_id->size() <= kMaxRuntimeItemIdBytes)
    data.runtime_item_id = runtime_item_id;
  data.prepared = prepared;
  data.touched = true;

  std::string id = zark::ids::new_message_id();
  const auto bytes = data.encode();
  if (!bytes) return std::nullopt;
  auto inserted = store.insert_recovery_change(id, thread_id, turn_id, RecoveryState::Authorized,
                                               secure_store::as_bytes(*bytes), false);
  if (!inserted) return std::nullopt;
  return id;
}

// The first target that does not match ends the walk with Conflict and the record's previous
// after; otherwise after holds one fingerprint per target.
Observation observe(const ChangeData& data) {
  std::vector<Fingerprint> after;
  after.reserve(data.prepared.targets.size());
  for (const PreparedTarget& target : data.prepared.targets) {
    // Nothing was promised about this target, so nothing more can be
    // checked; what was observed so far is not kept either.
    if (!target.postimage) return {RecoveryState::Confirmed, data.after};
    auto now = observe_target(target);
    if (!now) return {RecoveryState::Conflict, data.after};
    after.push_back(std::move(*now));
  }
  return {RecoveryState::Confirmed, std::move(after)};
}

void confirm(const SecureStore& store, std::string_view thread_id, std::string_view turn_id,
             const std::optional<std::string>& runtime_item_id,
             const std::optional<std::vector<std::string>>& reported_paths) {
  if (!runtime_item_id || runtime_item_id->empty() || !reported_paths) return;
  const std::vector<PathKey> reported = reported_set(*reported_paths);

  auto records = store.list_recovery_changes();
  if (!records) return;
  for (const RecoveryChange& record : *records) {
    // Confirmed and Conflict records are never rewritten here.
    if (record.thread_id != thread_id || record.turn_id != turn_id || record.state != RecoveryState::Authorized)
      continue;
    const std::string_view bytes(reinterpret_cast<const char*>(record.metadata.data()), record.metadata.size());
    auto data = ChangeData::decode(bytes);
    if (!data) return;
    const std::size_t count = data->prepared.targets.size();
    // A decoded record with another version, no targets, more than kMaxTargets, or an after list
    // of the wrong length ends the pass just as a decode failure does.
    if (data->version != 1 || count < 1 || count > recovery_guard::kMaxTargets ||
        (data->after && data->after->size() != count))
      return;
    if (data->runtime_item_id != runtime_item_id) continue;
    // Set equality: reported ["a/./b", "a/b"] matches a change whose only target is "a/b", but
    // "/a/b" would not, because its leading "/" is a component of its own.
    if (target_set(data->prepared.targets) != reported) continue;

    Observation seen = observe(*data);
    data->after = std::move(seen.after);
    const auto encoded = data->encode();
    if (!encoded) return;
    auto updated = store.update_recovery_change(record, seen.state, secure_store::as_bytes(*encoded), false);
    // Both a failed call and a false answer stop the loop.
    if (!updated || !*updated) return;
  }
}

}  // namespace change_history
