// Staged file restores: the side files of one restored target (its slot) and
// the directory-relative renames that swap content in and out without ever
// leaving a target half-written or overwriting a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "recovery_guard.hpp"
#include "unique_fd.hpp"
#include "zark/json.hpp"

namespace restore_files {

// The three side files of one target of one restore, all directly in the
// slot directory, and that directory's identity when the slot was named.
struct RestoreSlot {
  std::filesystem::path staged;    // <dir>/<base>.tmp: the content to put in place
  std::filesystem::path saved;     // <dir>/<base>.saved: the file that was displaced
  std::filesystem::path conflict;  // <dir>/<base>.conflict: restored content that was backed out
  recovery_guard::FileIdentity identity;

  // <base> is ".mirkel-restore-<change id>-<index>". None when the directory
  // cannot be examined.
  static std::optional<RestoreSlot> create(const std::filesystem::path& directory, std::string_view change_id,
                                           std::uint64_t index);

  // Deletes the three files through a handle on the recorded directory; a
  // file that is already gone counts as deleted.
  [[nodiscard]] bool remove_copies() const;

  bool operator==(const RestoreSlot&) const = default;
};

// Object {"staged","saved","conflict","identity"}; the reader also takes an
// array of the four values in that order.
zark::json::Status read_value(const zark::json::Node& n, RestoreSlot& out);
void write_value(zark::json::Writer& w, const RestoreSlot& v);

// One target's restore in progress. It owns handles on the target's parent
// directory and on the slot directory, verified once by `prepare`; every
// later step goes through them. Discarding it closes the handles and deletes
// nothing.
class FileRestore {
 public:
  // Checks both directories against the fingerprint and the slot, checks that
  // no slot file exists, and writes the staged copy when `desired` is given.
  // `mode` (masked with 0777) replaces the staged copy's 0600. None on any
  // failure; a partly written staged copy stays on disk.
  static std::optional<FileRestore> prepare(const std::filesystem::path& target,
                                            const recovery_guard::Fingerprint& fingerprint,
                                            const std::optional<std::string>& desired,
                                            std::optional<std::uint32_t> mode, RestoreSlot slot);

  FileRestore(FileRestore&&) noexcept = default;
  FileRestore& operator=(FileRestore&&) noexcept = default;

  // Puts the target into its desired state; the displaced file becomes
  // `saved`. Steps done before a failure stay done. `exchanged`, when given,
  // is called between the exchange of target and staged copy and the move of
  // the displaced file to its saved name.
  [[nodiscard]] bool install(const std::function<void()>& exchanged = {});
  // Backs out an installed target that had a file: the displaced file goes
  // back, installed content becomes `conflict`.
  [[nodiscard]] bool restore_displaced();

  const std::filesystem::path& target() const { return target_; }
  const RestoreSlot& slot() const { return slot_; }
  bool current() const { return current_; }
  bool desired() const { return desired_; }
  // Whether any rename of this restore has happened, so that its target or
  // slot may no longer be as `prepare` found them.
  bool moved() const { return moved_; }

 private:
  FileRestore() = default;

  // A new, empty staged file opened for writing; -1 on failure.
  int create_staged();
  bool sync_parent();
  bool rename(const std::filesystem::path& source, const std::filesystem::path& destination, bool exchange);

  std::filesystem::path target_;
  RestoreSlot slot_;
  UniqueFd parent_fd_;
  UniqueFd slot_fd_;
  bool current_ = false;
  bool desired_ = false;
  bool moved_ = false;
};

}  // namespace restore_files
