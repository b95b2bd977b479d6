/*
 * Answers the client's recovery.manage requests over the change journal: listing changes, handing
 * out a copy in hex chunks, recording that a slot copy was exported, deleting restore slot copies,
 * and passing restores on to `restore`. `handle` takes the write side of the process-wide
 * `FileAccess` lock for every operation but "list". It then decodes all journal records through
 * `load` and settles a restore that stopped midway before dispatching. Each operation finds its
 * change by id, thread and revision through `find`. Every store update goes through `persist`, a
 * compare-and-swap on the record's revision. Answers are JSON objects with "ok" set, or a refusal
 * carrying a `reason_text`.
 */
#include "recovery_history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "recovery.hpp"
#include "restore_files.hpp"
#include "zark/hex.hpp"

namespace recovery_history {

namespace fs = std::filesystem;
namespace json = zark::json;
using change_history::ChangeData;
using secure_store::RecoveryChange;
using secure_store::RecoveryState;
using secure_store::SecureStore;

// The constructor is private, so every instance is owned by a shared_ptr, which the guards'
// `shared_from_this` calls need.
std::shared_ptr<FileAccess> FileAccess::create() { return std::shared_ptr<FileAccess>(new FileAccess()); }

// A failed compare_exchange_weak reloads `cur`, so the loop retries with the latest count; for
// example, 2 readers become 3, while -1 (a writer) ends the loop with none.
std::optional<FileAccess::ReadGuard> FileAccess::try_read() {
  long cur = state_.load(std::memory_order_relaxed);
  do {
    if (cur < 0) return std::nullopt;
  } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return ReadGuard(shared_from_this());
}

// Succeeds only from 0 (no reader, no writer) to -1; it never waits.
std::optional<FileAccess::WriteGuard> FileAccess::try_write() {
  long expected = 0;
  if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
    return std::nullopt;
  return WriteGuard(shared_from_this());
}

// The release ordering pairs with the acquire in try_read/try_write, so a later writer sees
// everything this reader did.
void FileAccess::unlock_read() { state_.fetch_sub(1, std::memory_order_release); }

void FileAccess::unlock_write() { state_.store(0, std::memory_order_release); }

// The guard's own hold is given back first; otherwise overwriting `lock_` would leave the count
// raised for good.
FileAccess::ReadGuard& FileAccess::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void FileAccess::ReadGuard::release() {
  // `exchange` nulls `lock_`, so a second release, or the destructor after an early release,
  // unlocks nothing; a moved-from guard holds a null pointer and does the same.
  if (auto lock = std::exchange(lock_, nullptr)) lock->unlock_read();
}

FileAccess::WriteGuard& FileAccess::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void FileAccess::WriteGuard::release() {
  if (auto lock = std::exchange(lock_, nullptr)) lock->unlock_write();
}

std::shared_ptr<FileAccess> file_access() {
  // A function-local static, initialised once even under concurrent first calls, so all callers
  // share one counter.
  static const std::shared_ptr<FileAccess> lock = FileAccess::create();
  return lock;
}

// ------------------------------------------------------------ operations

std::string_view reason_text(Reason r) {
  switch (r) {
    case Reason::Busy:
      return "busy";
    case Reason::Unavailable:
      return "unavailable";
    case Reason::Stale:
      return "stale";
    case Reason::Expired:
      return "expired";
    case Reason::Unverified:
      return "unverified";
    case Reason::Conflict:
      return "conflict";
    case Reason::Unchanged:
      return "unchanged";
    case Reason::ExportFirst:
      return "export_first";
    case Reason::Full:
      return "full";
    case Reason::Location:
      return "location";
  }
  // Reached only for a value outside the listed enumerators.
  return "unavailable";
}

namespace {

// Also fixes the order of "savedCopies" in list answers and the order in which
// copies_need_no_export checks a slot's files.
constexpr std::array<std::string_view, 3> kSlotSources = {"staged", "saved", "conflict"};

json::Value refusal(Reason r) {
  json::Value v = json::Value::object();
  v["ok"] = false;
  v["reason"] = std::string(reason_text(r));
  return v;
}

json::Value accepted() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

// Null for any other source; callers that iterate kSlotSources always get a path.
const fs::path* slot_file(const restore_files::RestoreSlot& slot, std::string_view source) {
  if (source == "staged") return &slot.staged;
  if (source == "saved") return &slot.saved;
  if (source == "conflict") return &slot.conflict;
  return nullptr;
}

// A regular file at the name itself; a symbolic link does not count.
bool regular_file_at(const fs::path& path) {
  // `c_str` would cut the name at an embedded NUL and stat a different path, so such a name never
  // counts.
  if (path.native().find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For example, index 2 and "saved" give "2:saved", the key under which `saved_exports` stores the
// exported digest.
std::string export_key(std::uint64_t index, std::string_view source) {
  return std::to_string(index) + ":" + std::string(source);
}

// The change that the request names, in the request's thread, at the
// revision the client last saw.
Outcome<const LoadedChange*> find(const std::vector<LoadedChange>& loaded, const zark::commands::RecoveryManage& req) {
  for (const LoadedChange& change : loaded) {
    if (change.record.id != req.id || change.record.thread_id != req.thread_id) continue;
    // Same id and thread but another revision means the client acted on an outdated view.
    if (change.record.revision != req.revision) return Reason::Stale;
    return &change;
  }
  return Reason::Unavailable;
}

// A record without restore copies any more: its slots and exports go, and a
// restore that never finished can no longer finish.
Outcome<RecoveryChange> drop_copies(const SecureStore& store, const LoadedChange& change) {
  ChangeData data = change.data;
  // The slot files are assumed already removed by the caller; only the record's references go
  // here.
  data.slots.clear();
  data.saved_exports.clear();
  // Restoring turns into Conflict, and the record is stored with `retained` false.
  const RecoveryState state =
      change.record.state == RecoveryState::Restoring ? RecoveryState::Conflict : change.record.state;
  return persist(store, change.record, state, data, false);
}

// Whether the client can still read these bytes back as the "before" copy of
// a change of the thread. A slot copy that holds a known state may go
// unexported only then: the recovery copy of that state may have been pruned
// since, and the slot copy would be the last one.
bool readable_as_before(const fs::path& data_dir, const std::vector<LoadedChange>& loaded,
                        const std::string& thread_id, std::uint64_t size, const std::string& digest,
                        const LoadedChange* leaving) {
  for (const LoadedChange& change : loaded) {
    // `leaving` is the change about to be removed, so its own targets cannot vouch for its copies.
    if (change.record.thread_id != thread_id || &change == leaving) continue;
    for (const recovery_guard::PreparedTarget& target : change.data.prepared.targets) {
      const auto& file = target.fingerprint.file;
      // `desired` tests true only when the recovery copy still exists and matches this
      // fingerprint.
      if (file && file->size == size && file->sha256 == digest && desired(data_dir, target)) return true;
    }
  }
  return false;
}

json::Value list_changes(const fs::path& data_dir, const std::vector<LoadedChange>& loaded,
                                  const std::string& thread_id) {
  std::set<std::string> copies;
  // Only recovery copies still listed in the data directory count as available.
  for (recovery::RecoveryPublic& copy : recovery::list(data_dir)) copies.insert(std::move(copy.id));

  json::Value items = json::Value::array();
  for (const LoadedChange& change : loaded) {
    if (change.record.thread_id != thread_id) continue;
    const ChangeData& data = change.data;
    // This starts from the same condition under which `restore` refuses with Unverified.
    bool can_restore =
        (change.record.state == RecoveryState::Confirmed || change.record.state == RecoveryState::Restored) &&
        data.after.has_value();
    json::Value files = json::Value::array();
    for (std::size_t i = 0; i < data.prepared.targets.size(); ++i) {
      const recovery_guard::PreparedTarget& target = data.prepared.targets[i];
      const bool copy_listed = target.snapshot_id && copies.count(*target.snapshot_id) != 0;
      // Only a file that existed needs its copy to be put back.
      if (target.fingerprint.file && !copy_listed) can_restore = false;
      json::Value saved = json::Value::array();
      // `slots` may be empty after a clear, in which case every file lists no saved copies.
      if (i < data.slots.size())
        for (std::string_view source : kSlotSources)
          if (regular_file_at(*slot_file(data.slots[i], source))) saved.push_back(std::string(source));
      json::Value file = json::Value::object();
      file["displayName"] = target.display_name;
      file["savedCopies"] = std::move(saved);
      file["snapshotId"] = copy_listed ? json::Value(*target.snapshot_id) : json::Value(nullptr);
      files.push_back(std::move(file));
    }
    json::Value item = json::Value::object();
    item["canRestore"] = can_restore;
    item["createdAt"] = change.record.created_at;
    item["files"] = std::move(files);
    item["hasSavedCopies"] = !data.slots.empty();
    item["id"] = change.record.id;
    item["revision"] = change.record.revision;
    item["state"] = std::string(secure_store::recovery_state_text(change.record.state));
    item["undoOf"] = data.undo_of ? json::Value(*data.undo_of) : json::Value(nullptr);
    items.push_back(std::move(item));
  }
  json::Value out = accepted();
  out["items"] = std::move(items);
  return out;
}

json::Value read_copy(const fs::path& data_dir, const std::vector<LoadedChange>& loaded,
                               const zark::commands::RecoveryManage& req) {
  auto found = find(loaded, req);
  if (!found) return refusal(found.error());
  const ChangeData& data = (*found)->data;
  auto bytes = copy_bytes(data_dir, data, req.file_index, req.source);
  if (!bytes) return refusal(bytes.error());
  const std::string digest = recovery::sha256_hex(*bytes);

  // It keeps `chunk * kReadChunkBytes` within 64 bits, since 2^47 times 2^17 would reach 2^64.
  if (req.chunk >= (std::uint64_t{1} << 47)) return refusal(Reason::Unavailable);
  // For example, a 300000-byte copy: chunk 2 gives start 262144 and end 300000, with done true,
  // while chunk 3 starts at 393216 > size and is refused.
  const std::uint64_t start = req.chunk * kReadChunkBytes;
  const std::uint64_t size = bytes->size();
  if (start > size) return refusal(Reason::Unavailable);
  const std::uint64_t end = std::min(start + kReadChunkBytes, size);

  json::Value out = accepted();
  out["displayName"] = data.prepared.targets[req.file_index].display_name;
  // When the size is an exact multiple, the chunk ending at the size already reports done; for
  // 262144 bytes, chunk 1 is the last one.
  out["done"] = size <= start + kReadChunkBytes;
  out["hex"] = zark::to_hex(std::string_view(*bytes).substr(start, end - start));
  // The digest of the whole copy is repeated in every chunk, so the client can check what it
  // assembled.
  out["sha256"] = digest;
  out["size"] = size;
  return out;
}

json::Value record_export(const SecureStore& store, const fs::path& data_dir,
                                   const std::vector<LoadedChange>& loaded, const zark::commands::RecoveryManage& req) {
  auto found = find(loaded, req);
  if (!found) return refusal(found.error());
  const LoadedChange& change = **found;
  auto bytes = copy_bytes(data_dir, change.data, req.file_index, req.source);
  if (!bytes) return refusal(bytes.error());
  const std::string digest = recovery::sha256_hex(*bytes);
  // The recovery copy is kept by the host anyway; only restore copies can be
  // exported before they are deleted.
  if (req.source == "before" || req.sha256 != digest) return refusal(Reason::Conflict);

  ChangeData data = change.data;
  // A repeated export of the same copy replaces the stored digest.
  data.saved_exports[export_key(req.file_index, req.source)] = digest;
  // State and `retained` stay as they were; only the export table changes.
  auto updated = persist(store, change.record, change.record.state, data, change.record.retained);
  if (!updated) return refusal(updated.error());
  return accepted();
}

json::Value clear_copies(const SecureStore& store, const fs::path& data_dir,
                                  const std::vector<LoadedChange>& loaded, const zark::commands::RecoveryManage& req) {
  auto found = find(loaded, req);
  if (!found) return refusal(found.error());
  const LoadedChange& change = **found;
  const ChangeData& data = change.data;

  // Checked before any file is deleted; a copy that cannot be read refuses the whole clear.
  auto unexported = copies_need_no_export(data_dir, loaded, change);
  if (!unexported) return refusal(unexported.error());
  if (!*unexported) return refusal(Reason::ExportFirst);
  // Removal stops at the first slot that fails, and the record then keeps all its slots even
  // though earlier slots' files may be gone.
  for (const restore_files::RestoreSlot& slot : data.slots)
    if (!slot.remove_copies()) return refusal(Reason::Unavailable);
  auto updated = drop_copies(store, change);
  if (!updated) return refusal(updated.error());
  return accepted();
}

json::Value purge_copies(const SecureStore& store, const std::vector<LoadedChange>& loaded,
                                  const zark::commands::RecoveryManage& req) {
  // Purge runs only under this thread id, and then walks the records of every thread.
  if (req.thread_id != "local-profile") return refusal(Reason::Unavailable);
  // A slot that cannot be emptied (something that is not a file sits at its
  // name) keeps its record as it is; every other record is purged all the
  // same, and the answer says that not everything went.
  bool all_removed = true;
  for (const LoadedChange& change : loaded) {
    if (change.data.slots.empty()) continue;
    bool removed = true;
    for (const restore_files::RestoreSlot& slot : change.data.slots)
      if (!slot.remove_copies()) removed = false;
    if (!removed) {
      all_removed = false;
      continue;
    }
    auto updated = drop_copies(store, change);
    // A store failure ends the purge there; records handled before it stay purged.
    if (!updated) return refusal(updated.error());
  }
  return all_removed ? accepted() : refusal(Reason::Unavailable);
}

}  // namespace

// Checks slot by slot, skipping names with no regular file. A copy passes when it matches its
// known state and `readable_as_before`, or when the client exported exactly these bytes.
Outcome<bool> copies_need_no_export(const fs::path& data_dir, const std::vector<LoadedChange>& loaded,
                                    const LoadedChange& change, const LoadedChange* leaving) {
  const ChangeData& data = change.data;
  // A copy may go unexported only when it holds a state the host knows and
  // can still hand out: the file as it was ("saved"), or the content a
  // restore put back.
  for (std::size_t i = 0; i < data.slots.size(); ++i) {
    for (std::string_view source : kSlotSources) {
      if (!regular_file_at(*slot_file(data.slots[i], source))) continue;
      auto bytes = copy_bytes(data_dir, data, i, source);
      if (!bytes) return bytes.error();
      const std::string digest = recovery::sha256_hex(*bytes);
      std::optional<recovery_guard::FileState> reference;
      const recovery_guard::PreparedTarget& target = data.prepared.targets[i];
      // "saved" holds the displaced file, compared to the target's observed file; "staged" and
      // "conflict" are compared to the post-image.
      if (source == "saved") {
        if (target.fingerprint.file)
          reference = recovery_guard::FileState::file(target.fingerprint.file->size, target.fingerprint.file->sha256);
      } else if (target.postimage && !target.postimage->is_missing()) {
        reference = target.postimage;
      }
      if (reference && reference->bytes == bytes->size() && reference->sha256 == digest &&
          readable_as_before(data_dir, loaded, change.record.thread_id, bytes->size(), digest, leaving))
        continue;
      const auto exported = data.saved_exports.find(export_key(i, source));
      // An export of different bytes, for example of a copy that has changed since, does not
      // count.
      if (exported == data.saved_exports.end() || exported->second != digest) return false;
    }
  }
  return true;
}

json::Value handle(const SecureStore& store, const fs::path& data_dir, const fs::path& data_dir_name,
                   zark::commands::RecoveryManage request) {
  // Listing the records and decoding them both map a failure to a Reason.
  auto read_all = [&]() -> Outcome<std::vector<LoadedChange>> {
    auto records = store.list_recovery_changes();
    if (!records) return Reason::Unavailable;
    return load(*records);
  };
  // The guard lives until `handle` returns, so the operation runs entirely under the write side.
  std::optional<FileAccess::WriteGuard> held;
  if (request.operation != "list") {
    held = file_access()->try_write();
    if (!held) return refusal(Reason::Busy);
  }
  auto loaded = read_all();
  if (!loaded) return refusal(loaded.error());
  // A restore that stopped with its process is settled before anything reads
  // the records. "list" takes no lock, so it settles only when the write side
  // is free at once: while a restore holds it, what looks interrupted is that
  // restore at work. The records are read again under the lock.
  if (restore_interrupted(*loaded)) {
    // "list" tries the lock only now; if a restore holds it, the records are listed as read,
    // unsettled.
    if (!held) held = file_access()->try_write();
    if (held) {
      // "list" read its records without the lock, so they may have moved on before the lock was
      // taken.
      if (request.operation == "list") loaded = read_all();
      // A settle that changed the store leaves `loaded` out of date, so it is read again.
      if (loaded && settle_interrupted(store, data_dir, *loaded)) loaded = read_all();
      if (!loaded) return refusal(loaded.error());
      // "list" drops the lock before answering, so it never blocks a restore longer than the
      // settling takes.
      if (request.operation == "list") held.reset();
    }
  }

  const std::string& op = request.operation;
  if (op == "list") return list_changes(data_dir, *loaded, request.thread_id);
  if (op == "read") return read_copy(data_dir, *loaded, request);
  if (op == "copied") return record_export(store, data_dir, *loaded, request);
  if (op == "clear") return clear_copies(store, data_dir, *loaded, request);
  if (op == "purge") return purge_copies(store, *loaded, request);
  if (op == "restore") {
    auto undo_id = restore(store, data_dir, data_dir_name, *loaded, request);
    if (!undo_id) return refusal(undo_id.error());
    json::Value out = accepted();
    out["id"] = std::move(*undo_id);
    return out;
  }
  // An unknown operation name is refused.
  return refusal(Reason::Unavailable);
}

Outcome<std::vector<LoadedChange>> load(const std::vector<RecoveryChange>& records) {
  std::vector<LoadedChange> loaded;
  loaded.reserve(records.size());
  for (const RecoveryChange& record : records) {
    // The record's metadata bytes are viewed as chars for decoding, without a copy.
    const std::string_view bytes(reinterpret_cast<const char*>(record.metadata.data()), record.metadata.size());
    auto data = ChangeData::decode(bytes);
    if (!data) return Reason::Unavailable;
    const std::size_t count = data->prepared.targets.size();
    // A change must have between 1 and kMaxTargets targets, and an after-state, when present, must
    // have one entry per target.
    if (data->version != 1 || count < 1 || count > recovery_guard::kMaxTargets ||
        (data->after && data->after->size() != count))
      return Reason::Unavailable;
    loaded.push_back(LoadedChange{record, std::move(*data)});
  }
  return loaded;
}

Outcome<std::string> copy_bytes(const fs::path& data_dir, const ChangeData& data, std::uint64_t index,
                                std::string_view source) {
  // For example, index 3 of a three-target change is refused before any file is touched.
  if (index >= data.prepared.targets.size()) return Reason::Unavailable;
  if (source == "before") {
    auto bytes = desired(data_dir, data.prepared.targets[index]);
    if (!bytes) return bytes.error();
    if (!*bytes) return Reason::Unavailable;
    return std::move(**bytes);
  }
  // After a clear the slots are empty, so every slot source is Unavailable.
  if (index >= data.slots.size()) return Reason::Unavailable;
  const restore_files::RestoreSlot& slot = data.slots[index];
  const fs::path* path = slot_file(slot, source);
  if (path == nullptr) return Reason::Unavailable;
  // Read only through the slot directory that was recorded.
  auto seen = recovery_guard::fingerprint(*path, path->parent_path(), false);
  // A slot directory replaced since recording has a different identity and is refused, as is a
  // missing or unreadable file.
  if (!seen || seen->fingerprint.parent_identity != slot.identity || !seen->fingerprint.file || !seen->bytes)
    return Reason::Unavailable;
  return std::move(*seen->bytes);
}

Outcome<std::optional<std::string>> desired(const fs::path& data_dir, const recovery_guard::PreparedTarget& target) {
  const auto& file = target.fingerprint.file;
  // An empty optional means the target had no file before, so a restore removes it.
  if (!file) return std::optional<std::string>();
  if (!target.snapshot_id) return Reason::Expired;
  auto copy = recovery::read_bytes(data_dir, *target.snapshot_id);
  // A recovery copy that was pruned or no longer matches the recorded size and digest makes the
  // before-state Expired.
  if (!copy || copy->bytes.size() != file->size || recovery::sha256_hex(copy->bytes) != file->sha256)
    return Reason::Expired;
  return std::optional<std::string>(std::move(copy->bytes));
}

Outcome<RecoveryChange> persist(const SecureStore& store, const RecoveryChange& record, RecoveryState state,
                                const ChangeData& data, bool retained) {
  const auto bytes = data.encode();
  // A store error maps to Unavailable, while a refused swap (the revision moved on) maps to Stale.
  if (!bytes) return Reason::Unavailable;
  auto updated = store.update_recovery_change(record, state, secure_store::as_bytes(*bytes), retained);
  if (!updated) return Reason::Unavailable;
  if (!*updated) return Reason::Stale;
  return std::move(**updated);
}

}  // namespace recovery_history
