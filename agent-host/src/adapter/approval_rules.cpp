/*
 * Keeps one session's approved commands as rules keyed by thread, turn and action hash, stored in
 * a vector in grant order. grant vets the action with supports, returns any rule already held for
 * the key through matching, and otherwise appends a new rule while fewer than kMaxRules are
 * stored. revoke and for_thread scan the same vector by thread and turn, so every lookup is linear
 * in the number of rules.
 */
#include "approval_rules.hpp"

#include <algorithm>
#include <variant>

#include "zark/ids.hpp"

namespace approval_rules {

using zark::commands::ApprovalRule;
using zark::events::StructuredAction;

bool ApprovalRules::supports(const StructuredAction& action) {
  // An action that does not hold the Command alternative is refused here, whatever else it
  // carries.
  const auto* command = std::get_if<StructuredAction::Command>(&action.value);
  if (!command) return false;
  const auto& argv = command->argv;
  // ["command"] is what an approval request that named no command yields.
  if (argv.empty() || argv.size() > kMaxRuleArgs) return false;
  if (argv.size() == 1 && argv.front() == "command") return false;
  // The running total is checked after each argument, so the loop stops at the first argument that
  // takes the sum past kMaxRuleArgBytes; for example, 16,000 bytes followed by 500 bytes fails on
  // the second argument.
  std::size_t total = 0;
  for (const auto& arg : argv) {
    total += arg.size();
    if (total > kMaxRuleArgBytes) return false;
  }
  return true;
}

namespace {

bool same_key(const ApprovalRule& r, std::string_view thread_id, std::string_view turn_id,
              std::string_view action_hash) {
  return r.thread_id == thread_id && r.turn_id == turn_id && r.action_hash == action_hash;
}

}  // namespace

std::optional<ApprovalRule> ApprovalRules::grant(std::string_view thread_id, std::string_view turn_id,
                                                 std::string_view action_hash, const StructuredAction& action) {
  if (thread_id.empty() || turn_id.empty() || action_hash.empty() || !supports(action)) return std::nullopt;
  // This is checked before the size cap, so granting a key that is already held still succeeds
  // when the store is full.
  if (auto held = matching(thread_id, turn_id, action_hash)) return held;
  if (rules_.size() >= kMaxRules) return std::nullopt;
  ApprovalRule rule;
  rule.id = zark::ids::new_message_id();
  rule.thread_id = thread_id;
  rule.turn_id = turn_id;
  rule.action_hash = action_hash;
  rule.structured_action = action;
  rules_.push_back(rule);
  return rule;
}

std::optional<ApprovalRule> ApprovalRules::matching(std::string_view thread_id, std::string_view turn_id,
                                                    std::string_view action_hash) const {
  for (const auto& r : rules_)
    if (same_key(r, thread_id, turn_id, action_hash)) return r;
  return std::nullopt;
}

bool ApprovalRules::revoke(std::string_view thread_id, std::string_view turn_id, std::string_view rule_id) {
  const auto removed = std::erase_if(rules_, [&](const ApprovalRule& r) {
    return r.thread_id == thread_id && r.turn_id == turn_id && r.id == rule_id;
  });
  return removed > 0;
}

std::vector<ApprovalRule> ApprovalRules::for_thread(std::string_view thread_id) const {
  std::vector<ApprovalRule> out;
  for (const auto& r : rules_)
    if (r.thread_id == thread_id) out.push_back(r);
  return out;
}

}  // namespace approval_rules
