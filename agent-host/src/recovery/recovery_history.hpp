// Recovery history: the client's "recovery.manage" operations on the change
// history (list, read back and export copies, delete restore copies, restore
// files), and the process-wide lock that keeps file restores and running
// turns apart.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "change_history.hpp"
#include "recovery_guard.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/commands.hpp"
#include "zark/json.hpp"

namespace recovery_history {

// A reader-writer lock that is only ever tried, never waited for. Guards are
// plain values: a turn's read guard may be moved to, and dropped on, any
// thread.
class FileAccess : public std::enable_shared_from_this<FileAccess> {
 public:
  class ReadGuard;
  class WriteGuard;

  static std::shared_ptr<FileAccess> create();

  // None while a writer holds the lock.
  std::optional<ReadGuard> try_read();
  // None while any reader or writer holds the lock.
  std::optional<WriteGuard> try_write();

 private:
  FileAccess() = default;
  void unlock_read();
  void unlock_write();

  // Number of readers, or -1 while the writer holds the lock.
  std::atomic<long> state_{0};
};

class FileAccess::ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }
  // Gives the read side back early; later calls do nothing.
  void release();

 private:
  friend class FileAccess;
  explicit ReadGuard(std::shared_ptr<FileAccess> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<FileAccess> lock_;
};

class FileAccess::WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }
  void release();

 private:
  friend class FileAccess;
  explicit WriteGuard(std::shared_ptr<FileAccess> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<FileAccess> lock_;
};

// The one lock of the process, created on first use.
std::shared_ptr<FileAccess> file_access();

// ------------------------------------------------------------ operations

// Why an operation was refused; sent as {"ok":false,"reason":<text>}.
enum class Reason : std::uint8_t {
  Busy,
  Unavailable,
  Stale,
  Expired,
  Unverified,
  Conflict,
  Unchanged,
  ExportFirst,
  Full,
  Location,
};
// "busy", "unavailable", ..., "export_first", "full", "location".
std::string_view reason_text(Reason r);

template <class T>
using Outcome = boost::system::result<T, Reason>;

// Bytes of a copy handed out per "read".
inline constexpr std::uint64_t kReadChunkBytes = 131072;

// A journal record with its decoded metadata.
struct LoadedChange {
  secure_store::RecoveryChange record;
  change_history::ChangeData data;
};

// Answers one "recovery.manage" request: a result, or a refusal object.
// Every operation but "list" runs under the write side of `file_access`.
// `data_dir` reaches the data directory's files; `data_dir_name` is the
// name the host was started with, which names its folders in backup roots.
zark::json::Value handle(const secure_store::SecureStore& store, const std::filesystem::path& data_dir,
                         const std::filesystem::path& data_dir_name, zark::commands::RecoveryManage request);

// Decodes every record; one that is not a well-formed version 1 change
// refuses the whole list.
Outcome<std::vector<LoadedChange>> load(const std::vector<secure_store::RecoveryChange>& records);

// The bytes of one copy of target `index`: its recovery copy ("before") or a
// restore slot file ("staged", "saved", "conflict").
Outcome<std::string> copy_bytes(const std::filesystem::path& data_dir, const change_history::ChangeData& data,
                                std::uint64_t index, std::string_view source);

// The content that the target had before its change, checked against the
// fingerprint; none when it had no file.
Outcome<std::optional<std::string>> desired(const std::filesystem::path& data_dir,
                                            const recovery_guard::PreparedTarget& target);

// Compare-and-swap update of `record`; the updated record, whose revision
// the next update of the same record must be given.
Outcome<secure_store::RecoveryChange> persist(const secure_store::SecureStore& store,
                                              const secure_store::RecoveryChange& record,
                                              secure_store::RecoveryState state,
                                              const change_history::ChangeData& data, bool retained);

// The target observed now, when it is exactly as `expected`; else Conflict.
Outcome<recovery_guard::Observed> current(const std::filesystem::path& path,
                                          const recovery_guard::Fingerprint& expected);

// The folder for a restore's side files on device `device`: recovery-saved
// in the data directory (wherever `data_dir` reaches it now), else a folder
// named after the data directory's name `data_dir_name` in one of the
// first 16 backup roots.
Outcome<std::filesystem::path> backup_parent(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& data_dir_name,
                                             const std::vector<std::string>& roots,
                                             const recovery_guard::PreparedFileChanges& prepared,
                                             std::uint64_t device);

// Whether every slot copy of `change` that exists may be deleted without the
// client exporting it first ("clear"'s rule): it holds a state the host knows
// and can still hand out as the "before" copy of a change of the thread other
// than `leaving`. False when one needs an export; a reason when one cannot be
// read.
Outcome<bool> copies_need_no_export(const std::filesystem::path& data_dir, const std::vector<LoadedChange>& loaded,
                                    const LoadedChange& change, const LoadedChange* leaving = nullptr);

// Whether a restore left `loaded` half-done. Only a caller that holds the
// write side of `file_access` knows that no restore is running; only it may
// settle.
bool restore_interrupted(const std::vector<LoadedChange>& loaded);

// Settles what a restore that stopped with its process left behind. A
// restored change whose undo change is missing, or never moved a file, goes
// back to its earlier state, and the undo change goes, its copies by
// "clear"'s rule (it stays, as a conflict, while one needs an export). An
// undo change that moved files is finished when every file verifies, and
// otherwise becomes a conflict; a verified one has its restored change
// marked. Whether the store was changed. Call only under the write side of
// `file_access`.
bool settle_interrupted(const secure_store::SecureStore& store, const std::filesystem::path& data_dir,
                        const std::vector<LoadedChange>& loaded);

// Where a restore can be observed from tests, in the order they come:
// planned (its recovery copies saved, nothing recorded yet), recorded (the
// undo change stored), every target staged, just before target `index` is
// installed, between the exchange of target `index` with its staged copy and
// the displaced file's move to its saved name, just after it is installed,
// every target verified, and the undo change confirmed before the restored
// change is marked.
enum class RestoreStep : std::uint8_t { Planned, Recorded, Staged, Install, Exchanged, Installed, Verified, Confirmed };
using RestoreHook = std::function<void(RestoreStep step, std::size_t index)>;

// Puts every target of the requested change back into its state before the
// change, recorded as a new undo change; the undo change's id.
Outcome<std::string> restore(const secure_store::SecureStore& store, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& data_dir_name, const std::vector<LoadedChange>& loaded,
                                   const zark::commands::RecoveryManage& request, const RestoreHook& hook = {});

}  // namespace recovery_history
