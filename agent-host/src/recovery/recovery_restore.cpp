// The "restore" operation: puts every file of one confirmed change back into
// its state before the change, recorded as a new undo change, through staged
// copies and renames that never replace a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "recovery.hpp"
#include "recovery_history.hpp"
#include "restore_files.hpp"
#include "unique_fd.hpp"
#include "zark/ids.hpp"

namespace recovery_history {

namespace fs = std::filesystem;
using change_history::ChangeData;
using recovery_guard::FileState;
using recovery_guard::Fingerprint;
using recovery_guard::Observed;
using recovery_guard::PreparedTarget;
using restore_files::FileRestore;
using restore_files::RestoreSlot;
using secure_store::RecoveryChange;
using secure_store::RecoveryState;
using secure_store::SecureStore;

namespace {

// Slot files of all records, times three, stay within this.
constexpr std::size_t kMaxSlotFiles = 128;
// Slot files, current files and the contents to put back, in bytes.
constexpr std::uint64_t kMaxRestoreBytes = 268435456;
constexpr std::size_t kMaxBackupRoots = 16;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// What a slot name holds, by its size: 0 when nothing is there. None when it
// cannot be examined; `stray` when it holds something other than a regular
// file, which has no size worth counting.
std::optional<std::uint64_t> slot_file_size(const fs::path& path, bool& stray) {
  stray = false;
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    stray = true;
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Whether any file of the slots may still exist.
bool slot_files_remain(const std::vector<RestoreSlot>& slots) {
  for (const RestoreSlot& slot : slots) {
    for (const fs::path* file : {&slot.staged, &slot.saved, &slot.conflict}) {
      if (has_nul(*file)) return true;
      struct stat st {};
      if (::lstat(file->c_str(), &st) == 0 || errno != ENOENT) return true;
    }
  }
  return false;
}

FileState state_of(const std::optional<recovery_guard::FileFacts>& file) {
  if (!file) return FileState::missing();
  return FileState::file(file->size, file->sha256);
}

using PathKey = std::vector<std::string>;

PathKey key_of(const fs::path& path) { return recovery::path_components(path.native()); }

// The newest recorded state of every path: the first record met wins, and
// only a confirmed or restored record with an after-state makes it known. An
// undo record that never touched its files says nothing.
std::map<PathKey, std::optional<Fingerprint>> latest_states(const std::vector<LoadedChange>& loaded) {
  std::map<PathKey, std::optional<Fingerprint>> latest;
  for (const LoadedChange& change : loaded) {
    const ChangeData& data = change.data;
    if (data.undo_of && !data.touched) continue;
    const bool known = (change.record.state == RecoveryState::Confirmed ||
                        change.record.state == RecoveryState::Restored) &&
                       data.after.has_value();
    for (std::size_t i = 0; i < data.prepared.targets.size(); ++i) {
      std::optional<Fingerprint> state;
      if (known) state = (*data.after)[i];
      latest.emplace(key_of(data.prepared.targets[i].path), std::move(state));
    }
  }
  return latest;
}

// The candidate folder, when it is a private directory of ours on `device`.
// None to try the next one; Location when its device cannot be read.
Outcome<bool> usable_backup_folder(const fs::path& candidate, std::uint64_t device) {
  if (!candidate.is_absolute() || has_nul(candidate)) return false;
  if (::mkdir(candidate.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Every later look goes through one handle, so a name swapped in between
  // cannot redirect the mode change.
  const UniqueFd dir(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir.valid()) return false;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec || !recovery::same_path(canonical, candidate)) return false;
  if (st.st_uid != ::geteuid()) return false;
  if (::fchmod(dir.get(), 0700) != 0) return false;
  struct stat now {};
  if (::fstat(dir.get(), &now) != 0) return Reason::Location;
  return static_cast<std::uint64_t>(now.st_dev) == device;
}

// The file at a slot's saved name is the very file that the restore observed
// at the target: same inode, size, modification time, digest and mode.
bool displaced_as_observed(const fs::path& saved, const Fingerprint& expected) {
  auto moved = recovery_guard::fingerprint(saved, saved.parent_path(), false);
  return moved && moved->fingerprint.file == expected.file && moved->fingerprint.permissions == expected.permissions;
}

// Every target of an undo change is in its expected post-image, in the folder
// observed, with the restored change's "before" mode; the fingerprints.
Outcome<std::vector<Fingerprint>> verify(const ChangeData& undo, const std::vector<PreparedTarget>& restored) {
  std::vector<Fingerprint> after;
  after.reserve(undo.prepared.targets.size());
  for (std::size_t i = 0; i < undo.prepared.targets.size(); ++i) {
    const PreparedTarget& target = undo.prepared.targets[i];
    auto seen = recovery_guard::fingerprint(target.path, target.fingerprint.parent, false);
    if (!seen || !target.postimage || i >= restored.size()) return Reason::Conflict;
    const Fingerprint& fp = seen->fingerprint;
    if (state_of(fp.file) != *target.postimage || !recovery::same_path(fp.parent, target.fingerprint.parent) ||
        fp.parent_identity != target.fingerprint.parent_identity || fp.permissions != restored[i].fingerprint.permissions)
      return Reason::Conflict;
    after.push_back(fp);
  }
  return after;
}

// Whether the files of an undo change are exactly as its restore found them:
// every target the very file observed (or still missing), and nothing at a
// saved or conflict name. So no rename of the restore has taken effect; a
// file that cannot be examined counts as moved.
bool nothing_moved(const ChangeData& undo) {
  for (const PreparedTarget& target : undo.prepared.targets)
    if (!current(target.path, target.fingerprint)) return false;
  for (const RestoreSlot& slot : undo.slots) {
    for (const fs::path* file : {&slot.saved, &slot.conflict}) {
      if (has_nul(*file)) return false;
      struct stat st {};
      if (::lstat(file->c_str(), &st) == 0 || errno != ENOENT) return false;
    }
  }
  return true;
}

const LoadedChange* find_id(const std::vector<LoadedChange>& loaded, const std::string& id) {
  for (const LoadedChange& change : loaded)
    if (change.record.id == id) return &change;
  return nullptr;
}

class Settler {
 public:
  Settler(const SecureStore& store, const fs::path& data_dir, const std::vector<LoadedChange>& loaded)
      : store_(store), data_dir_(data_dir), loaded_(loaded) {}

  bool run() {
    std::set<std::string> seen;
    for (const LoadedChange& change : loaded_) {
      if (change.record.state != RecoveryState::Restoring || !change.data.restored_by) continue;
      seen.insert(*change.data.restored_by);
      settle_restored(change, find_id(loaded_, *change.data.restored_by));
    }
    // An undo change whose restored change was put back, but which could not
    // be marked itself.
    for (const LoadedChange& change : loaded_) {
      if (change.record.state != RecoveryState::Restoring || !change.data.undo_of || change.data.restored_by ||
          seen.count(change.record.id) != 0)
        continue;
      if (!change.data.touched || nothing_moved(change.data))
        (void)drop_unmoved(change);
      else
        mark(persist(store_, change.record, RecoveryState::Conflict, change.data, true));
    }
    return changed_;
  }

 private:
  void mark(bool updated) { changed_ = changed_ || updated; }
  template <class T>
  void mark(const Outcome<T>& updated) {
    mark(updated.has_value());
  }

  // Each undo change is settled before its restored change, so that a stop
  // in between leaves a case that the next load settles the same way.
  void settle_restored(const LoadedChange& original, const LoadedChange* undo) {
    if (undo == nullptr) {
      // Stopped between marking the change and storing its undo change:
      // nothing was staged or moved.
      put_back(original);
      return;
    }
    if (undo->data.undo_of != original.record.id) return;
    if (undo->data.after) {
      // Verified and confirmed; only the mark of the restored change is missing.
      if (undo->record.state != RecoveryState::Conflict)
        mark(persist(store_, original.record, RecoveryState::Restored, original.data, original.record.retained));
      return;
    }
    // `touched` is written before the first rename, so a touched change may
    // still have moved nothing: the files tell.
    const bool live = undo->record.state == RecoveryState::Restoring;
    if (!undo->data.touched || (live && nothing_moved(undo->data))) {
      if (drop_unmoved(*undo)) put_back(original);
      return;
    }
    if (!live) return;  // a conflict already: what a failure while applying leaves
    auto after = finished_after(*undo, original);
    if (!after) {
      mark(persist(store_, undo->record, RecoveryState::Conflict, undo->data, true));
      return;
    }
    ChangeData finished = undo->data;
    finished.after = std::move(*after);
    const bool retained = slot_files_remain(finished.slots);
    if (!retained) finished.slots.clear();
    auto confirmed = persist(store_, undo->record, RecoveryState::Confirmed, finished, retained);
    mark(confirmed);
    if (confirmed)
      mark(persist(store_, original.record, RecoveryState::Restored, original.data, original.record.retained));
  }

  // Every rename of the undo change took place and verifies: each displaced
  // file is in its saved name as observed, each target in its post-image.
  std::optional<std::vector<Fingerprint>> finished_after(const LoadedChange& undo, const LoadedChange& original) {
    const ChangeData& data = undo.data;
    if (data.slots.size() != data.prepared.targets.size()) return std::nullopt;
    for (std::size_t i = 0; i < data.prepared.targets.size(); ++i) {
      const Fingerprint& observed = data.prepared.targets[i].fingerprint;
      if (observed.file && !displaced_as_observed(data.slots[i].saved, observed)) return std::nullopt;
    }
    auto after = verify(data, original.data.prepared.targets);
    if (!after) return std::nullopt;
    return std::move(*after);
  }

  // Removes an undo change that moved no file. Its copies go by "clear"'s
  // rule, looked up without the change itself; while one needs an export or
  // cannot be read, the change stays as a conflict that moved nothing, so
  // the client can read, export and clear it. Whether it is out of the way.
  bool drop_unmoved(const LoadedChange& undo) {
    ChangeData data = undo.data;
    data.touched = false;
    auto unexported = copies_need_no_export(data_dir_, loaded_, undo, &undo);
    bool removable = unexported && *unexported;
    for (const RestoreSlot& slot : data.slots)
      if (removable && !slot.remove_copies()) removable = false;
    if (!removable) {
      if (undo.record.state == RecoveryState::Conflict && !undo.data.touched) return true;
      auto kept = persist(store_, undo.record, RecoveryState::Conflict, data, true);
      mark(kept);
      return kept.has_value();
    }
    data.slots.clear();
    data.saved_exports.clear();
    auto emptied = persist(store_, undo.record, RecoveryState::Conflict, data, false);
    mark(emptied);
    if (!emptied) return false;
    auto deleted = store_.delete_recovery_change(*emptied);
    return deleted && *deleted;
  }

  // The restored change in the state it had before the restore: restored
  // when an earlier restore of it went through, otherwise confirmed.
  void put_back(const LoadedChange& original) {
    ChangeData data = original.data;
    const std::string undo_id = data.restored_by.value_or("");
    data.restored_by.reset();
    RecoveryState state = RecoveryState::Confirmed;
    for (const LoadedChange& change : loaded_) {
      if (change.record.id == undo_id || change.data.undo_of != original.record.id || !change.data.after) continue;
      state = RecoveryState::Restored;
      data.restored_by = change.record.id;  // newest first: the last restore that went through
      break;
    }
    mark(persist(store_, original.record, state, data, original.record.retained));
  }

  const SecureStore& store_;
  const fs::path& data_dir_;
  const std::vector<LoadedChange>& loaded_;
  bool changed_ = false;
};

}  // namespace

bool restore_interrupted(const std::vector<LoadedChange>& loaded) {
  return std::any_of(loaded.begin(), loaded.end(), [&](const LoadedChange& change) {
    if (change.record.state != RecoveryState::Restoring) return false;
    if (!change.data.restored_by) return change.data.undo_of.has_value();
    // A restored change stays restoring for good once its undo change moved
    // files and became a conflict; that is settled already.
    const LoadedChange* undo = find_id(loaded, *change.data.restored_by);
    return undo == nullptr || undo->record.state != RecoveryState::Conflict || !undo->data.touched;
  });
}

bool settle_interrupted(const SecureStore& store, const fs::path& data_dir, const std::vector<LoadedChange>& loaded) {
  return Settler(store, data_dir, loaded).run();
}

Outcome<Observed> current(const fs::path& path, const Fingerprint& expected) {
  auto seen = recovery_guard::fingerprint(path, expected.parent, false);
  if (!seen) return Reason::Conflict;
  const Fingerprint& now = seen->fingerprint;
  if (!recovery::same_path(now.parent, expected.parent) || now.parent_identity != expected.parent_identity ||
      now.file != expected.file || now.permissions != expected.permissions)
    return Reason::Conflict;
  return std::move(*seen);
}

Outcome<fs::path> backup_parent(const fs::path& data_dir, const fs::path& data_dir_name,
                                const std::vector<std::string>& roots,
                                const recovery_guard::PreparedFileChanges& prepared, std::uint64_t device) {
  std::error_code ec;
  if (has_nul(data_dir) || has_nul(data_dir_name)) return Reason::Location;
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return Reason::Location;
  std::vector<fs::path> candidates{data / "recovery-saved"};
  // Named after the data directory as the host was started, so that two
  // hosts sharing a backup root keep apart.
  const std::string folder =
      ".mirkel-recovery-" + recovery::sha256_hex(recovery::lossy_utf8(data_dir_name.native())).substr(0, 16);
  for (std::size_t i = 0; i < roots.size() && i < kMaxBackupRoots; ++i) {
    if (roots[i].find('\0') != std::string::npos) return Reason::Location;
    const fs::path root = fs::canonical(fs::path(roots[i]), ec);
    if (ec) return Reason::Location;
    candidates.push_back(root / folder);
  }

  for (const fs::path& candidate : candidates) {
    // Never inside the folders whose files are being restored.
    if (prepared.root && recovery::starts_with_path(candidate, *prepared.root)) continue;
    if (std::any_of(prepared.targets.begin(), prepared.targets.end(), [&](const PreparedTarget& t) {
          return recovery::starts_with_path(candidate, t.fingerprint.parent);
        }))
      continue;
    auto usable = usable_backup_folder(candidate, device);
    if (!usable) return usable.error();
    if (*usable) return candidate;
  }
  return Reason::Location;
}

Outcome<std::string> restore(const SecureStore& store, const fs::path& data_dir, const fs::path& data_dir_name,
                             const std::vector<LoadedChange>& loaded, const zark::commands::RecoveryManage& request,
                             const RestoreHook& hook) {
  // ---- planning: nothing reaches the journal or the targets

  const LoadedChange* found = nullptr;
  for (const LoadedChange& change : loaded) {
    if (change.record.id == request.id && change.record.thread_id == request.thread_id) {
      found = &change;
      break;
    }
  }
  if (found == nullptr) return Reason::Unavailable;
  const RecoveryChange& original = found->record;
  const ChangeData& original_data = found->data;
  if (original.revision != request.revision) return Reason::Stale;
  if ((original.state != RecoveryState::Confirmed && original.state != RecoveryState::Restored) ||
      !original_data.after)
    return Reason::Unverified;

  const auto latest = latest_states(loaded);
  const std::string undo_id = zark::ids::new_message_id();
  const std::vector<PreparedTarget>& targets = original_data.prepared.targets;

  std::vector<std::optional<std::string>> put_back;
  put_back.reserve(targets.size());
  for (const PreparedTarget& target : targets) {
    auto bytes = desired(data_dir, target);
    if (!bytes) return bytes.error();
    put_back.push_back(std::move(*bytes));
  }

  std::size_t slot_count = targets.size();
  for (const LoadedChange& change : loaded) slot_count += change.data.slots.size();
  if (slot_count * 3 > kMaxSlotFiles) return Reason::Full;

  std::uint64_t total = 0;
  for (const LoadedChange& change : loaded) {
    for (const RestoreSlot& slot : change.data.slots) {
      for (const fs::path* file : {&slot.staged, &slot.saved, &slot.conflict}) {
        bool stray = false;
        const auto size = slot_file_size(*file, stray);
        if (!size) return Reason::Unavailable;
        // Something that is not a file at another change's slot name is that
        // change's trouble, not every restore's.
        if (stray && &change == found) return Reason::Unavailable;
        total = add_saturating(total, *size);
      }
    }
  }

  std::vector<Observed> now;
  std::vector<RestoreSlot> slots;
  now.reserve(targets.size());
  slots.reserve(targets.size());
  bool differs = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const PreparedTarget& target = targets[i];
    const auto known = latest.find(key_of(target.path));
    if (known == latest.end() || !known->second) return Reason::Unverified;
    auto seen = current(target.path, *known->second);
    if (!seen) return seen.error();
    const Fingerprint& was = target.fingerprint;
    if (state_of(seen->fingerprint.file) != state_of(was.file) || seen->fingerprint.permissions != was.permissions)
      differs = true;
    if (seen->fingerprint.file) total = add_saturating(total, seen->fingerprint.file->size);
    if (put_back[i]) total = add_saturating(total, put_back[i]->size());
    if (total > kMaxRestoreBytes) return Reason::Full;
    auto folder = backup_parent(data_dir, data_dir_name, request.backup_roots, original_data.prepared,
                                seen->fingerprint.parent_identity.device);
    if (!folder) return folder.error();
    auto slot = RestoreSlot::create(*folder, undo_id, i);
    if (!slot) return Reason::Unavailable;
    now.push_back(std::move(*seen));
    slots.push_back(std::move(*slot));
  }
  if (!differs) return Reason::Unchanged;

  // Whatever the restore displaces stays in the recovery-copy store too.
  std::vector<std::optional<std::string>> displaced_copies;
  displaced_copies.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::optional<std::string> id;
    if (now[i].bytes) {
      id = recovery::snapshot_bytes(data_dir, targets[i].display_name, *now[i].bytes, "restore");
      if (!id) return Reason::Unavailable;
    }
    displaced_copies.push_back(std::move(id));
  }

  ChangeData undo;
  undo.version = 1;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    undo.prepared.targets.push_back(PreparedTarget{targets[i].path, targets[i].display_name, now[i].fingerprint,
                                                   displaced_copies[i], state_of(targets[i].fingerprint.file)});
  }
  undo.prepared.root = original_data.prepared.root;
  undo.prepared.broad = false;
  undo.undo_of = original.id;
  undo.slots = slots;
  undo.touched = false;
  if (hook) hook(RestoreStep::Planned, 0);

  // ---- recording

  ChangeData marked = original_data;
  marked.restored_by = undo_id;
  auto restoring = persist(store, original, RecoveryState::Restoring, marked, original.retained);
  if (!restoring) return restoring.error();
  // Every later update of the original must start from this revision.
  const RecoveryChange original_now = std::move(*restoring);
  auto put_original_back = [&] {
    (void)persist(store, original_now, original.state, original_data, original.retained);
  };

  const auto undo_bytes = undo.encode();
  if (!undo_bytes) {
    put_original_back();
    return Reason::Unavailable;
  }
  auto inserted = store.insert_recovery_change(undo_id, original.thread_id, original.turn_id, RecoveryState::Restoring,
                                               secure_store::as_bytes(*undo_bytes), true);
  if (!inserted) {
    put_original_back();
    return Reason::Unavailable;
  }
  RecoveryChange undo_record = std::move(*inserted);
  if (hook) hook(RestoreStep::Recorded, 0);

  // ---- applying

  std::vector<FileRestore> restores;
  restores.reserve(targets.size());
  auto fail = [&](Reason reason) -> Outcome<std::string> {
    // `touched` is written ahead of the first rename: a journal commit and a
    // rename cannot be one step, and of the two orders only this one leaves
    // a stop in between harmless. Written after, a stop between would leave
    // a moved file under a change that says nothing moved; written before,
    // the worst is a change that says "touched" over files that are all as
    // observed, which the next load can check exactly (nothing_moved). So
    // `touched` means "a rename may have happened". A failure before any
    // rename took place leaves every file as it was: the mark goes, and the
    // change can be restored again once whatever stopped it has passed.
    if (std::none_of(restores.begin(), restores.end(), [](const FileRestore& r) { return r.moved(); }))
      undo.touched = false;
    (void)persist(store, undo_record, RecoveryState::Conflict, undo, true);
    if (!undo.touched) put_original_back();
    return reason;
  };

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const PreparedTarget& target = undo.prepared.targets[i];
    auto prepared = FileRestore::prepare(target.path, target.fingerprint, put_back[i],
                                         targets[i].fingerprint.permissions, slots[i]);
    if (!prepared) return fail(Reason::Unavailable);
    restores.push_back(std::move(*prepared));
  }
  if (hook) hook(RestoreStep::Staged, 0);
  for (const PreparedTarget& target : undo.prepared.targets)
    if (!current(target.path, target.fingerprint)) return fail(Reason::Conflict);

  undo.touched = true;
  auto touched = persist(store, undo_record, RecoveryState::Restoring, undo, true);
  if (!touched) return fail(touched.error());
  undo_record = std::move(*touched);

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Fingerprint& expected = undo.prepared.targets[i].fingerprint;
    if (!current(undo.prepared.targets[i].path, expected)) return fail(Reason::Conflict);
    if (hook) hook(RestoreStep::Install, i);
    std::function<void()> exchanged;
    if (hook) exchanged = [&hook, i] { hook(RestoreStep::Exchanged, i); };
    if (!restores[i].install(exchanged)) return fail(Reason::Conflict);
    // The displaced file must be the very file that was observed. Anything
    // else swapped in at the last moment goes back where it was found, above
    // all what cannot be read and so could never be handed out.
    if (expected.file && !displaced_as_observed(restores[i].slot().saved, expected)) {
      (void)restores[i].restore_displaced();
      return fail(Reason::Conflict);
    }
    if (hook) hook(RestoreStep::Installed, i);
  }

  auto after = verify(undo, targets);
  if (!after) return fail(after.error());
  undo.after = std::move(*after);
  if (hook) hook(RestoreStep::Verified, 0);

  ChangeData finished = undo;
  const bool retained = slot_files_remain(finished.slots);
  if (!retained) finished.slots.clear();
  auto confirmed = persist(store, undo_record, RecoveryState::Confirmed, finished, retained);
  if (!confirmed) return fail(confirmed.error());
  undo_record = std::move(*confirmed);
  undo = std::move(finished);
  if (hook) hook(RestoreStep::Confirmed, 0);

  // The files are restored and verified, and the undo change says so. Should
  // the mark fail, the undo change stays confirmed: the next load finishes
  // the mark instead of calling a verified restore a conflict.
  auto restored = persist(store, original_now, RecoveryState::Restored, marked, original.retained);
  if (!restored) return restored.error();

  return undo_id;
}

}  // namespace recovery_history
