// The change history: one journal record per file change that the user
// allowed, holding the guard's preparation of the change, what the targets
// looked like once the runtime reported it done, and the bookkeeping that
// restores add later.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recovery_guard.hpp"
#include "restore_files.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/json.hpp"

namespace change_history {

// Each change is one of the journal's recovery records.
using secure_store::RecoveryChange;
using secure_store::RecoveryState;
using secure_store::SecureStore;

// ------------------------------------------------------------ change data

inline constexpr std::size_t kMaxRuntimeItemIdBytes = 200;

struct ChangeData {
  std::uint32_t version = 1;
  std::optional<std::string> runtime_item_id;
  recovery_guard::PreparedFileChanges prepared;
  std::optional<std::vector<recovery_guard::Fingerprint>> after;  // one per target, in target order
  std::optional<std::string> undo_of;      // on a restore's record: the change it undid
  std::optional<std::string> restored_by;  // on a restored change: the restore's record
  std::vector<restore_files::RestoreSlot> slots;
  bool touched = false;
  std::map<std::string, std::string> saved_exports;

  // One compact JSON object; none when a path is not UTF-8.
  std::optional<std::string> encode() const;
  static zark::json::ReadResult<ChangeData> decode(std::string_view bytes);

  bool operator==(const ChangeData&) const = default;
};

zark::json::Status read_value(const zark::json::Node& n, ChangeData& out);
void write_value(zark::json::Writer& w, const ChangeData& v);

// ------------------------------------------------------------- operations

// Records an allowed change in state `authorized`; the new change id (UUIDv7),
// or none when encoding fails or the store refuses.
std::optional<std::string> authorize(const SecureStore& store, const recovery_guard::PreparedFileChanges& prepared,
                                     std::string_view thread_id, std::string_view turn_id,
                                     const std::optional<std::string>& runtime_item_id);

// Moves every `authorized` change of this thread, turn and runtime item whose
// targets are exactly the reported paths to `confirmed` or `conflict`. Never
// reports anything: the first failure ends it, leaving the rest as they are.
void confirm(const SecureStore& store, std::string_view thread_id, std::string_view turn_id,
             const std::optional<std::string>& runtime_item_id,
             const std::optional<std::vector<std::string>>& reported_paths);

struct Observation {
  RecoveryState state = RecoveryState::Conflict;  // Confirmed or Conflict
  std::optional<std::vector<recovery_guard::Fingerprint>> after;
};

// Observes the targets of a change against their expected post-images.
Observation observe(const ChangeData& data);

}  // namespace change_history
