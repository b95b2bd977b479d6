// Turn-scoped approval rules of one session: an approved command may run
// again within the same turn without asking the user a second time.
//
// The store belongs to one session, whose inputs are handled one at a time,
// so it has no lock. Nothing here is persisted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zark/commands.hpp"
#include "zark/events.hpp"

namespace approval_rules {

inline constexpr std::size_t kMaxRules = 128;
inline constexpr std::size_t kMaxRuleArgs = 128;
// Sum of the argument lengths in bytes; separators are not counted.
inline constexpr std::size_t kMaxRuleArgBytes = 16'384;

class ApprovalRules {
 public:
  // Only command actions of bounded size, naming a real command, may become
  // rules. Reads no stored state.
  static bool supports(const zark::events::StructuredAction& action);

  // The stored rule for (thread, turn, hash): an existing key returns its
  // rule unchanged (the action is not compared); a new key is stored with a
  // fresh UUIDv7 id. None for an empty key part, an unsupported action or a
  // full store.
  std::optional<zark::commands::ApprovalRule> grant(std::string_view thread_id, std::string_view turn_id,
                                                    std::string_view action_hash,
                                                    const zark::events::StructuredAction& action);

  // The first rule, in grant order, with exactly this key.
  std::optional<zark::commands::ApprovalRule> matching(std::string_view thread_id, std::string_view turn_id,
                                                       std::string_view action_hash) const;

  // Removes every rule with this thread, turn and rule id; true when any was.
  bool revoke(std::string_view thread_id, std::string_view turn_id, std::string_view rule_id);

  // The thread's rules in grant order.
  std::vector<zark::commands::ApprovalRule> for_thread(std::string_view thread_id) const;

  void clear() { rules_.clear(); }
  std::size_t size() const { return rules_.size(); }

 private:
  std::vector<zark::commands::ApprovalRule> rules_;
};

}  // namespace approval_rules
