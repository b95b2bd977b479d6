/*
 * Tests the approval rules store: which structured actions it accepts, and how grant keys a rule
 * by thread, turn and action hash. It also covers how matching, revoke, for_thread and clear read
 * or change the stored rules. Two helpers build command actions and check generated ids. The tests
 * show that a repeated key returns the stored rule, that new keys stop at kMaxRules, and that
 * listing keeps grant order.
 */
#include "approval_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using approval_rules::ApprovalRules;
using zark::events::StructuredAction;

// Every command gets the same second field, "project", so two actions built here differ only by
// argv.
StructuredAction command(std::vector<std::string> argv) {
  return StructuredAction{StructuredAction::Command{std::move(argv), "project"}};
}

// Accepts only the 36-character form with hyphens at indexes 8, 13, 18 and 23, the digit '7' at
// index 14, and lowercase hex elsewhere, so uppercase hex fails.
bool is_uuid_v7(const std::string& id) {
  if (id.size() != 36 || id[14] != '7') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(ApprovalRules, SupportsOnlyBoundedRealCommands) {
  const std::string kb(128, 'a');  // 128 args of 128 bytes: exactly 16,384 bytes
  struct Case {
    const char* name;
    StructuredAction action;
    bool supported;
  };
  // The cases sit on both sides of each limit. 128 args are accepted and 129 refused. A
  // 16,384-byte total is accepted, while 16,384 bytes plus "b" is refused. A bare "command" is
  // refused, but "command -v" is accepted. File write, network and other actions are refused.
  const std::vector<Case> cases = {
      {"ls", command({"ls"}), true},
      {"placeholder command", command({"command"}), false},
      {"command with an argument", command({"command", "-v"}), true},
      {"empty argv", command({}), false},
      {"128 args, 16384 bytes", command(std::vector<std::string>(128, kb)), true},
      {"129 args", command(std::vector<std::string>(129, "a")), false},
      {"16385 bytes", command({std::string(16'384, 'a'), "b"}), false},
      {"one arg of 16384 bytes", command({std::string(16'384, 'a')}), true},
      {"file write", StructuredAction{StructuredAction::FileWrite{"p/a.txt", {}, {}, {}, {}}}, false},
      {"network", StructuredAction{StructuredAction::Network{"example"}}, false},
      {"other", StructuredAction{StructuredAction::Other{"command", "ls"}}, false},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(ApprovalRules::supports(c.action), c.supported) << c.name;
}

TEST(ApprovalRules, GrantRefusesEmptyKeysAndUnsupportedActions) {
  ApprovalRules rules;
  // Refusals for an empty key part or an unsupported action store nothing, so size stays 0
  // afterwards.
  EXPECT_FALSE(rules.grant("", "u", "h", command({"ls"})));
  EXPECT_FALSE(rules.grant("t", "", "h", command({"ls"})));
  EXPECT_FALSE(rules.grant("t", "u", "", command({"ls"})));
  EXPECT_FALSE(rules.grant("t", "u", "h", command({"command"})));
  EXPECT_FALSE(rules.grant("t", "u", "h", command(std::vector<std::string>(129, "a"))));
  EXPECT_EQ(rules.size(), 0u);

  auto rule = rules.grant("t", "u", "h", command({"ls"}));
  ASSERT_TRUE(rule);
  EXPECT_TRUE(is_uuid_v7(rule->id)) << rule->id;
  EXPECT_EQ(rule->thread_id, "t");
  EXPECT_EQ(rule->turn_id, "u");
  EXPECT_EQ(rule->action_hash, "h");
  EXPECT_EQ(rule->structured_action, command({"ls"}));
}

TEST(ApprovalRules, SameKeyReturnsTheStoredRule) {
  ApprovalRules rules;
  auto first = rules.grant("t", "u", "h", command({"ls"}));
  // The key matches the first grant, so the earlier rule comes back unchanged and the new action
  // is dropped.
  auto second = rules.grant("t", "u", "h", command({"rm", "-rf", "x"}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(second->structured_action, command({"ls"}));
  EXPECT_EQ(rules.size(), 1u);
  // Any differing key part is a new rule, even for the same action.
  auto other_turn = rules.grant("t", "u2", "h", command({"ls"}));
  ASSERT_TRUE(other_turn);
  EXPECT_NE(other_turn->id, first->id);
  EXPECT_EQ(rules.size(), 2u);
}

TEST(ApprovalRules, FullStoreReturnsOnlyExistingKeys) {
  ApprovalRules rules;
  std::vector<std::string> ids;
  // Distinct hashes "h0", "h1" and so on fill the store exactly to kMaxRules.
  for (std::size_t i = 0; i < approval_rules::kMaxRules; ++i) {
    auto r = rules.grant("t", "u", "h" + std::to_string(i), command({"ls"}));
    ASSERT_TRUE(r) << i;
    ids.push_back(r->id);
  }
  // When the store is full, a new key is refused. An existing key, "h7" from the eighth grant,
  // still returns its rule without growing the store.
  EXPECT_FALSE(rules.grant("t", "u", "new", command({"ls"})));
  auto held = rules.grant("t", "u", "h7", command({"ls"}));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->id, ids[7]);
  EXPECT_EQ(rules.size(), approval_rules::kMaxRules);
  // Room again after a revoke.
  EXPECT_TRUE(rules.revoke("t", "u", ids[0]));
  EXPECT_TRUE(rules.grant("t", "u", "new", command({"ls"})));
}

TEST(ApprovalRules, MatchingIsExactAndFirstInGrantOrder) {
  ApprovalRules rules;
  auto a = rules.grant("t", "u", "h", command({"ls"}));
  ASSERT_TRUE(a);
  auto m = rules.matching("t", "u", "h");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, a->id);
  // Matching compares each key part exactly, so a change of case or a trailing space misses.
  EXPECT_FALSE(rules.matching("t", "u", "H"));
  EXPECT_FALSE(rules.matching("t", "u ", "h"));
  EXPECT_FALSE(rules.matching("T", "u", "h"));
  rules.clear();
  EXPECT_FALSE(rules.matching("t", "u", "h"));
  EXPECT_TRUE(rules.for_thread("t").empty());
}

TEST(ApprovalRules, RevokeNeedsTheWholeTriple) {
  ApprovalRules rules;
  auto a = rules.grant("t", "u", "h1", command({"ls"}));
  auto b = rules.grant("t", "u", "h2", command({"pwd"}));
  auto c = rules.grant("t", "u", "h3", command({"id"}));
  ASSERT_TRUE(a && b && c);
  // The call succeeds only when thread, turn and id all match one stored rule. Revoking the same
  // id again returns false.
  EXPECT_FALSE(rules.revoke("t", "u", "not-an-id"));
  EXPECT_FALSE(rules.revoke("t", "other", b->id));
  EXPECT_FALSE(rules.revoke("other", "u", b->id));
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules.revoke("t", "u", b->id));
  EXPECT_FALSE(rules.revoke("t", "u", b->id));
  auto left = rules.for_thread("t");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, a->id);
  EXPECT_EQ(left[1].id, c->id);
}

TEST(ApprovalRules, ForThreadKeepsGrantOrderAndOnlyThatThread) {
  ApprovalRules rules;
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    // Grants alternate between threads: i = 0, 2 and 4 go to "even", so want holds three ids in
    // grant order.
    const std::string thread = i % 2 ? "odd" : "even";
    auto r = rules.grant(thread, "u", "h" + std::to_string(i), command({"ls"}));
    ASSERT_TRUE(r);
    if (thread == "even") want.push_back(r->id);
  }
  std::vector<std::string> got;
  for (const auto& r : rules.for_thread("even")) got.push_back(r.id);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(rules.for_thread("none").empty());
}

}  // namespace
